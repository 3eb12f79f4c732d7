"""Password checks under floods of wrong logins, on a server of several
processes over TLS: a login from an address that has not failed is checked
before most of a flood's checks, whether the flood comes from many
addresses at once (first logins, which cannot be told from good ones
before their check) or from one address.  One check thread per process,
so that the order of the checks is what is seen; each check costs what a
stored password of the installation's rounds costs."""
import collections
import socket
import ssl
import threading
import time

import pytest

import vkdb
from serverkit import Client, Server, client_context, make_certs, mods_fixture, password_hash, write_profile

db36 = vkdb.database_fixture(36)
mods = mods_fixture()

ITERATIONS = 400000   # about 0.15 s a check on an idle core
NAME, PASSWORD = "Jürgen Größe-李", "pässwört-Ω"
WRONG = "Das Passwort ist falsch."
FLOOD = 200


@pytest.fixture(scope="module")
def server(mods, db36, tmp_path_factory):
    db36.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (41, %s, %s, 'enabled') "
                 "ON DUPLICATE KEY UPDATE userpass=VALUES(userpass)", (NAME, password_hash(PASSWORD, ITERATIONS)))
    folder = str(tmp_path_factory.mktemp("floods"))
    make_certs(folder)
    s = Server(mods, folder, write_profile(mods, folder, db36), processes=4,
               settings=("check_threads=1", "login_delay_free=100000"),
               env={"VELKORN_PASSWORD_ITERATIONS": str(ITERATIONS)})
    yield s
    s.stop()


def raw(s, source):
    sock = socket.create_connection(("127.0.0.1", s.port), timeout=120, source_address=(source, 0))
    return client_context().wrap_socket(sock)


def wrong_login(mods, i):
    """A wrong login of the flood: a wrong password of the user, or a user
    name nobody has (in other scripts), in turn."""
    name = NAME if i % 2 else ("Ωmega-%d" % i, "ивана-%d" % i, "سارا-%d" % i)[i % 3]
    return mods.xml.create_xml_request(reqtype="reqAuthenticate", profile="demo", parameter=name,
                                       data=mods.base.VelkornBaseCon._velencrypt(None, "falsch-%d-ö" % i))


def unanswered(sock, kept):
    """No answer has arrived on `sock` yet (what did arrive is kept)."""
    sock.setblocking(False)
    try:
        data = sock.recv(65536)
    except (BlockingIOError, ssl.SSLWantReadError):
        return True
    finally:
        sock.setblocking(True)
    kept[sock] = kept.get(sock, b"") + data
    return False


def answer_of(mods, sock, kept, timeout=600):
    buf = kept.pop(sock, b"")
    sock.settimeout(timeout)
    while not buf.lower().endswith(b"</kvqreq>"):
        chunk = sock.recv(65536)
        assert chunk, "connection closed after %r" % buf
        buf += chunk
    return mods.xml.xml_to_object(buf.decode("utf-8"))


def many_addresses(i):
    return "127.0.%d.%d" % (1 + i // 250, 1 + i % 250)


def one_address(i):
    return "127.0.3.1"


@pytest.mark.parametrize("source", [many_addresses, one_address], ids=["many addresses", "one address"])
def test_a_new_address_logs_in_before_most_of_a_flood_of_wrong_logins(server, source, request):
    newcomer = "127.0.4.%d" % (1 + request.node.callspec.indices["source"])
    flood = []
    for i in range(FLOOD):
        sock = raw(server, source(i))
        sock.sendall(wrong_login(server.mods, i))
        flood.append(sock)
    c = Client(server.mods, raw(server, newcomer))
    a = c.login("demo", NAME, PASSWORD)
    assert a.reqtype == "respAuth", a.data
    kept = {}
    waiting = sum(unanswered(sock, kept) for sock in flood)
    # checked within its first few: without the turns it waited for the
    # flood's checks queued before it on its process (all of them)
    assert waiting > FLOOD // 2, "%d of %d wrong logins still in check" % (waiting, FLOOD)
    # the session works, on another connection
    other = Client(server.mods, raw(server, newcomer))
    other.send(reqtype="reqQueueCount", profile="demo", userid=a.userid, sessionid=a.sid)
    assert other.answer(timeout=60).reqtype == "respOK"
    other.close()
    c.close()
    answers = collections.Counter()
    for sock in flood:
        answer = answer_of(server.mods, sock, kept)
        answers[(answer.reqtype, answer.data)] += 1
        sock.close()
    # every wrong login is refused as such, none turned away for the flood
    assert answers == {("respAuthError", WRONG): FLOOD}


def test_a_new_network_logs_in_promptly_while_a_flood_keeps_coming_from_new_addresses(server):
    # A flood that goes on: as soon as a wrong login is answered, the next
    # comes from an address never seen, so there is always a newer address
    # than the newcomer's and the checks of new addresses wait in turn.
    # The flood's addresses come from two networks; once a few addresses
    # of a network were refused, its further ones go behind the others, and
    # a login from a network that has not failed waits for a check or two
    # on its process, not for the flood queued there.
    clients = 32
    done, lock, stop = [], threading.Lock(), threading.Event()
    count = iter(range(10 ** 6))

    def flood():
        while not stop.is_set():
            with lock:
                i = next(count)
            try:
                sock = raw(server, "127.0.%d.%d" % (10 + i // 250 % 2, 1 + i % 250))
                sock.sendall(wrong_login(server.mods, i))
                answer_of(server.mods, sock, {})
                sock.close()
            except (OSError, AssertionError):
                continue
            with lock:
                done.append(time.monotonic())

    threads = [threading.Thread(target=flood, daemon=True) for _ in range(clients)]
    for t in threads:
        t.start()
    try:
        time.sleep(4)   # the flood's first logins, queued before any was refused, are through
        behind = []
        for k in range(5):
            c = Client(server.mods, raw(server, "127.0.12.%d" % (1 + k)))
            start = time.monotonic()
            a = c.login("demo", NAME, PASSWORD)
            end = time.monotonic()
            c.close()
            assert a.reqtype == "respAuth", a.data
            with lock:
                behind.append(sum(start < t <= end for t in done))
            time.sleep(0.5)
        # flood checks answered (on all four processes) while each login waited:
        # with the flood queued before it on its process, about half the
        # clients' checks each time
        assert max(behind) < clients // 2, behind
        assert len(done) > 3 * clients, "the flood was not served meanwhile"
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=120)

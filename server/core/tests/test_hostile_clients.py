"""The running server (the launcher process, TLS, four workers) against
clients that do not play by the rules, each from a loopback address of its
own (127.0.0.2 ...), beside a well-behaved client on 127.0.0.1 that must
still log in and be answered (each answer awaited with the test clients'
generous deadline)."""
import base64
import collections
import glob
import os
import signal
import socket
import ssl
import subprocess
import time

import pytest

import vkdb
from imagekit import huge_png
from serverkit import Client, client_context, free_port, make_certs, mods_fixture, password_hash, write_profile

db36 = vkdb.database_fixture(36)
PASSWORD = "pw-good"
SECRET = "SCRAMBLED-SECRET-4711"


mods = mods_fixture()


class Launched:
    def __init__(self, mods, folder, profile, settings=()):
        build = os.environ.get("VK_BUILD_DIR") or os.path.join(vkdb.SOURCE_DIR, "build")
        exe = os.path.join(build, "bin", "velkorn-server")
        assert os.path.exists(exe), "launcher not built: " + exe
        self.mods, self.folder = mods, folder
        self.log_folder = os.path.join(folder, "log")
        self.port = free_port()
        args = [exe, "--home", folder, "--log-folder", self.log_folder, "--port", str(self.port),
                "--workers", "4"]
        for s in settings:
            # "--option value" goes to the launcher as it is, anything else is a setting
            args += s.split(" ", 1) if s.startswith("--") else ["--set", s]
        env = dict(os.environ)
        env["velkorn-archiv"] = folder
        self.out = open(os.path.join(folder, "stdout.txt"), "wb")
        self.p = subprocess.Popen(args + [profile], env=env, stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while True:
            try:
                self.client().close()
                break
            except OSError:
                assert self.p.poll() is None and time.time() < deadline, self.output()
                time.sleep(0.1)

    def output(self):
        with open(os.path.join(self.folder, "stdout.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log(self):
        text = ""
        for path in sorted(glob.glob(os.path.join(self.log_folder, "velkorn-server.log*")), reverse=True):
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def raw(self, source="127.0.0.1", tls=True, timeout=10):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout, source_address=(source, 0))
        return client_context().wrap_socket(s) if tls else s

    def client(self, source="127.0.0.1"):
        return Client(self.mods, self.raw(source))

    def rss_kib(self):
        with open("/proc/%d/status" % self.p.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS")

    def good_login(self):
        """The well-behaved client logs in and is answered; each answer is
        awaited with the client's deadline (a server held by the others
        would not answer it)."""
        c = self.client()
        a = c.login("demo", "good", PASSWORD)
        assert a.reqtype == "respAuth", a.__dict__
        c.send(reqtype="reqQueueCount", profile="demo", userid=a.userid, sessionid=a.sid)
        assert c.answer().reqtype == "respOK"
        c.close()

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(30)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.out.close()


@pytest.fixture
def server(mods, db36, tmp_path):
    db36.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (5, 'good', %s, 'enabled') "
                 "ON DUPLICATE KEY UPDATE userpass=VALUES(userpass)", (password_hash(PASSWORD),))
    folder = str(tmp_path)
    make_certs(folder)
    started = []

    def start(*settings):
        try:
            s = Launched(mods, folder, write_profile(mods, folder, db36), settings)
        except AssertionError as err:
            # Seldom the database refuses the new process's first connects
            # right after many loopback connections closed; once more.
            if "Can't connect to server" not in str(err):
                raise
            time.sleep(2)
            s = Launched(mods, folder, write_profile(mods, folder, db36), settings)
        started.append(s)
        return s
    yield start
    for s in started:
        s.stop()


def sync(c):
    """Waits until the server has read everything sent on `c`: a request
    sent after a pause is answered unless it was read together with what
    came before (then it was refused with it, and the next one is tried)."""
    for _ in range(20):
        time.sleep(0.3)
        c.send(reqtype="reqQueueCount", profile="demo")
        try:
            return c.answer(timeout=3)
        except (socket.timeout, TimeoutError):
            continue
    raise AssertionError("the server did not catch up")


def test_rejected_frames_leave_the_process_flat_and_the_log_clean(server):
    s = server()
    # A login frame with a refused declaration, a password, a session id and
    # a line of its own for the log.
    frame = ("<?xml version='1.0' encoding='utf-8'?><kvqReq><_kvqReq__reqtype>reqAuthenticate</_kvqReq__reqtype>"
             "<parameter>admin</parameter><lang>x\n2026-12-18 00:00:00,000 CRITICAL Main FORGED</lang>"
             "<sessionid>SID-0815</sessionid>"
             "<_kvqReq__data>%s</_kvqReq__data>%s</kvqReq>" % (SECRET, "y" * 3800)).encode()
    first = s.raw("127.0.0.3")
    first.sendall(frame)
    sync(Client(s.mods, first))
    first.close()

    bad = s.client("127.0.0.2")
    assert bad.login("demo", "good", PASSWORD).reqtype == "respAuth"

    def burst(n):
        for _ in range(n):
            bad.sock.sendall(frame)
        sync(bad)

    burst(1000)
    before = s.rss_kib()
    for _ in range(10):
        burst(1000)
    grown = s.rss_kib() - before
    # the leak was up to 4 KiB per frame, 40 MB here
    assert grown < 8 * 1024, "process grew by %d KiB over 10,000 rejected frames" % grown
    s.good_login()
    bad.close()

    log = s.log()
    assert SECRET not in log and "SID-0815" not in log
    assert not any(line.startswith("2026-12-18 00:00:00,000 CRITICAL") for line in log.splitlines())
    assert "FORGED" in log
    assert log.count("verwerfe unbekannten Request") == 2, "logged once per connection"
    dumps = glob.glob(os.path.join(s.log_folder, "unknown_*.dat"))
    assert 0 < len(dumps) <= 100
    for d in dumps:
        assert os.stat(d).st_mode & 0o777 == 0o600
        with open(d, "rb") as f:
            body = f.read()
        assert SECRET.encode() not in body and b"SID-0815" not in body


def idle_tls(s, source, n):
    """`n` connections that complete the TLS handshake and send nothing."""
    out = []
    for _ in range(n):
        try:
            # a generous handshake deadline: on a loaded machine a slow
            # handshake must not pass for a refusal
            out.append(s.raw(source, timeout=60))
        except OSError:
            out.append(None)   # refused: closed by the server at once
    return out


def closed_by_server(sock, wait=5.0):
    if sock is None:
        return True
    sock.settimeout(wait)
    try:
        return sock.recv(1) == b""
    except (ConnectionError, OSError):
        return True


def test_idle_connections_lock_nobody_out(server):
    # the idle connections must outlive their own opening, also on a loaded machine
    s = server("first_byte_timeout=12", "max_clients_per_address=110")
    held = []
    try:
        for i in range(2, 7):
            held += idle_tls(s, "127.0.0.%d" % i, 104)   # 520 in all, 501 places
        s.good_login()
        assert "ohne Anmeldung beendet, um Platz zu schaffen" in s.log()
        # one address may hold 110 connections, no more
        extra = idle_tls(s, "127.0.0.7", 111)
        assert closed_by_server(extra[-1])
        assert "Zuviele Verbindungen von 127.0.0.7" in s.log()
        s.good_login()
        # connections that never send a request do not stay
        assert closed_by_server(extra[0], wait=40)
    finally:
        for c in held:
            if c is not None:
                c.close()
    s.good_login()


def test_clients_that_pipeline_and_never_read(server):
    s = server("client_timeout=2")
    mods = s.mods
    frames = {
        "login": mods.xml.create_xml_request(reqtype="reqAuthenticate", profile="demo", parameter="nobody",
                                             data="x"),
        "session-free": mods.xml.create_xml_request(reqtype="reqGetOCRText", profile="demo", gdocid=1),
        # the answer repeats the profile name: large answers, fast
        "large answers": mods.xml.create_xml_request(reqtype="reqQueueCount", profile="p" * 30000),
    }
    gone = "Client scheint weg zu sein"
    held = []
    for n, (what, frame) in enumerate(frames.items()):
        bad = []
        for i in range(4):
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)   # reads nothing, holds little
            # an address of its own: refused logins hold their address back
            sock.bind(("127.0.0.%d" % (13 + n), 0))
            sock.connect(("127.0.0.1", s.port))
            sock = client_context().wrap_socket(sock)
            sock.setblocking(False)
            sent = 0
            deadline = time.monotonic() + 3
            while sent < 4 << 20 and time.monotonic() < deadline:
                try:
                    sent += sock.send(frame)
                except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    time.sleep(0.01)
                except OSError:
                    break
            bad.append(sock)
        s.good_login()
        s.good_login()
        held += bad
        assert s.p.poll() is None, what
    # A client that takes no answers is disconnected once a send has waited
    # client_timeout. The clients stay connected until then: closed early, a
    # send on a slow machine would fail for the closed socket instead.
    deadline = time.monotonic() + 30
    while gone not in s.log() and time.monotonic() < deadline:
        time.sleep(0.2)
    for sock in held:
        sock.close()
    assert gone in s.log()


def test_costly_requests_do_not_stall_others(server):
    s = server()
    c = s.client("127.0.0.9")
    a = c.login("demo", "good", PASSWORD)
    # 100,000 attributes on one element
    attrs = " ".join('a%d="1"' % i for i in range(100000))
    c.sock.sendall(('<kvqReq><reqtype typ="str" %s>reqQueueCount</reqtype><profile typ="str">demo</profile>'
                    '<userid typ="int">%d</userid><sessionid typ="str">%s</sessionid></kvqReq>'
                    % (attrs, a.userid, a.sid)).encode())
    s.good_login()
    c.answer(timeout=30)
    # a rejected frame of several MiB made of session-id starts
    c.sock.sendall(b"<x>" + b"<sessionid>" * (6 << 20 // 11) + b"</kvqReq>")
    s.good_login()
    c.send(reqtype="reqQueueCount", profile="demo")
    c.answer(timeout=30)
    c.close()


def test_refused_logins_slow_their_address_down(server):
    s = server("login_delay_free=2", "login_delay_base=0.4")
    c = s.client("127.0.0.10")
    took = []
    for _ in range(5):
        t0 = time.monotonic()
        assert c.login("demo", "good", "wrong").reqtype == "respAuthError"
        took.append(time.monotonic() - t0)
    # the connection was held back before its 4th and 5th tries
    assert took[3] >= 0.35 and took[4] >= 0.7, took
    # a new connection from that address waits as well (1.6 s after the 5th)
    t0 = time.monotonic()
    assert s.client("127.0.0.10").login("demo", "good", "wrong").reqtype == "respAuthError"
    assert time.monotonic() - t0 >= 1.0
    s.good_login()
    assert "Das Passwort ist falsch. good" in s.log() and "(Client 127.0.0.10)" in s.log()
    # 3,000 wrong logins sent at once and abandoned
    frame = s.mods.xml.create_xml_request(reqtype="reqAuthenticate", profile="demo", parameter="good",
                                          data=s.mods.base.VelkornBaseCon._velencrypt(None, "wrong"))
    for i in range(30):
        sock = s.raw("127.0.0.11")
        sock.sendall(frame * 100)
        sock.close()
    s.good_login()
    c.close()


def test_sigterm_under_trickling_client(server):
    s = server()
    trickle = s.raw("127.0.0.12")
    frame = s.mods.xml.create_xml_request(reqtype="reqQueueCount", profile="demo")
    s.good_login()
    s.p.send_signal(signal.SIGTERM)
    for b in frame[:-1]:
        if s.p.poll() is not None:
            break
        try:
            trickle.sendall(bytes([b]))
        except OSError:
            break
        time.sleep(0.1)
    # the trickling client does not hold the stop: the server ends on its own
    assert s.p.wait(60) == 0
    assert "Server beendet" in s.log()
    trickle.close()


def test_a_second_signal_ends_at_once(server):
    # workers that look for the stop only every 5 s keep the first stop busy,
    # which would wait an hour for them: only the second signal ends it
    s = server("worker_queue_wait=5", "shutdown_timeout=3600")
    s.good_login()
    s.p.send_signal(signal.SIGTERM)
    time.sleep(0.5)
    s.p.send_signal(signal.SIGINT)
    assert s.p.wait(60) == 1
    assert "erneut erhalten" in s.log()


def ended_while_running(sock, s):
    """The server ended the connection (its end or a reset came) while it
    still runs: not silence until the process is gone."""
    sock.settimeout(10)
    try:
        got = sock.recv(1) == b""
    except (socket.timeout, TimeoutError):
        return False
    except OSError:
        got = True
    return got and s.p.poll() is None


@pytest.mark.parametrize("processes", [1, 3])
def test_the_drain_refuses_new_connections_at_once(server, processes):
    # workers that look for the stop only every 30 s keep the drain going
    # (the second signal below ends it)
    s = server("worker_queue_wait=30", "shutdown_timeout=3600", "--processes %d" % processes)
    idle = s.client()
    assert idle.login("demo", "good", PASSWORD).reqtype == "respAuth"
    s.good_login()
    s.p.send_signal(signal.SIGTERM)
    deadline = time.time() + 20
    while True:
        try:
            sock = socket.create_connection(("127.0.0.1", s.port), timeout=5)
        except (ConnectionRefusedError, ConnectionResetError):
            break  # refused, or reset while queued on the socket being shut
        # taken before the stop reached the socket: ended, never left waiting
        assert ended_while_running(sock, s), "a connection made during the drain was left unserved"
        sock.close()
        assert time.time() < deadline
        time.sleep(0.05)
    # a logged-in connection without a request is ended as well
    assert ended_while_running(idle.sock, s)
    s.p.send_signal(signal.SIGINT)
    assert s.p.wait(60) == 1


def flood_logins(s, source, n, name="nobody"):
    """`n` connections from `source` that each send one wrong login and read nothing yet."""
    frame = s.mods.xml.create_xml_request(reqtype="reqAuthenticate", profile="demo", parameter=name,
                                          data=s.mods.base.VelkornBaseCon._velencrypt(None, "wrong"))
    socks = []
    for _ in range(n):
        sock = s.raw(source, timeout=120)
        sock.sendall(frame)
        socks.append(sock)
    return socks


EARLY = {}


def unanswered(sock):
    """No answer has arrived on `sock` yet (what did arrive is kept for answer_of)."""
    sock.setblocking(False)
    try:
        data = sock.recv(65536)
    except (BlockingIOError, ssl.SSLWantReadError):
        return True
    finally:
        sock.setblocking(True)
    EARLY[sock] = EARLY.get(sock, b"") + data
    return False


def answer_of(mods, sock, timeout=600):
    buf = EARLY.pop(sock, b"")
    sock.settimeout(timeout)
    while not buf.lower().endswith(b"</kvqreq>"):
        chunk = sock.recv(65536)
        assert chunk, "connection closed after %r" % buf
        buf += chunk
    return mods.xml.xml_to_object(buf.decode("utf-8"))


@pytest.mark.parametrize("addresses", [1, 3])
def test_login_floods_delay_only_their_own_address(server, addresses):
    # one check thread: every check waits for the ones before it
    s = server("check_threads=1", "login_delay_free=100000", "max_checks_per_address=30")
    floods = [flood_logins(s, "127.0.0.%d" % (20 + i), 60) for i in range(addresses)]
    time.sleep(1)   # the floods are read and queued before the well-behaved login
    s.good_login()
    # answered while every flooding address still waits for checks of its own
    for socks in floods:
        assert any(unanswered(sock) for sock in socks)
    answers = []
    for socks in floods:
        for sock in socks:
            answers.append(answer_of(s.mods, sock))
            sock.close()
    assert all(a.reqtype == "respAuthError" for a in answers)
    texts = collections.Counter(a.data for a in answers)
    # at most a few checks per address: the rest are refused at once
    busy = "Zu viele Anmeldungen von dieser Adresse, bitte später erneut versuchen."
    assert texts[busy] > 0 and texts[busy] + texts["Das Passwort ist falsch."] == len(answers)


def test_unknown_user_costs_a_password_check(server):
    s = server("login_delay_free=100000")

    def refusal_time(name, source):
        c = s.client(source)
        t0 = time.monotonic()
        a = c.login("demo", name, "wrong")
        took = time.monotonic() - t0
        c.close()
        assert a.reqtype == "respAuthError"
        return took

    # a stored hash of the server's own cost, as a real user has it
    s.good_login()
    wrong = min(refusal_time("good", "127.0.0.30") for _ in range(3))
    unknown = min(refusal_time("nobody-%d" % i, "127.0.0.31") for i in range(3))
    assert unknown >= 0.4 * wrong, (unknown, wrong)


def wait_log(s, text, wait=30, count=1):
    """`text` appears `count` times in the server's log (written by another
    process)."""
    deadline = time.monotonic() + wait
    while s.log().count(text) < count:
        assert time.monotonic() < deadline, text
        time.sleep(0.2)


def test_one_user_cannot_fill_the_server(server, db36):
    db36.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (6, 'mallory', %s, 'enabled') "
                 "ON DUPLICATE KEY UPDATE userpass=VALUES(userpass)", (password_hash("pw-m"),))
    s = server("max_connections_per_user=4", "max_clients=6", "login_delay_free=100000")

    def login(name, password, source):
        c = s.client(source)
        return c, c.login("demo", name, password)

    held = [login("mallory", "pw-m", "127.0.0.40") for _ in range(4)]
    assert all(a.reqtype == "respAuth" for _, a in held)
    extra, a = login("mallory", "pw-m", "127.0.0.40")
    assert (a.reqtype, a.data) == ("respAuthError", "Zu viele angemeldete Verbindungen dieses Benutzers.")
    ended = s.log().count("+++ Verbindung zu 127.0.0.40 auf")
    extra.close()
    # Its end handled before the place is needed: else the server may pick
    # the refused connection to make room, find it already closed by its
    # client and have nothing to report.
    wait_log(s, "+++ Verbindung zu 127.0.0.40 auf", count=ended + 1)
    # full of idle connections: one without a session makes room first ...
    idle = idle_tls(s, "127.0.0.41", 2)
    s.good_login()
    wait_log(s, "ohne Anmeldung beendet, um Platz zu schaffen")
    for sock in idle:
        sock.close()
    # ... and when every place is logged in, the one idle longest
    own = [login("good", PASSWORD, "127.0.0.1") for _ in range(2)]
    s.good_login()
    wait_log(s, "Ruhende angemeldete Verbindung")
    assert closed_by_server(held[0][0].sock, wait=30)
    for c, _ in held[1:] + own:
        c.close()


def test_a_handshake_in_progress_makes_room_before_a_logged_in_connection(server):
    s = server("max_clients=4", "login_delay_free=100000")
    own = []
    for _ in range(3):
        c = s.client("127.0.0.60")
        a = c.login("demo", "good", PASSWORD)
        assert a.reqtype == "respAuth"
        own.append((c, a))
    # connected, but no TLS byte yet: its handshake is in progress
    waiting = s.raw("127.0.0.61", tls=False)
    s.good_login()
    assert closed_by_server(waiting, wait=30)
    wait_log(s, "ohne Anmeldung beendet, um Platz zu schaffen")
    assert "Ruhende angemeldete Verbindung" not in s.log()
    for c, a in own:
        c.send(reqtype="reqQueueCount", profile="demo", userid=a.userid, sessionid=a.sid)
        assert c.answer().reqtype == "respOK"
        c.close()


# the tray program's OCR of an image of 13,000 x 13,000 pixels in 61 KB
OCR_OF_A_HUGE_IMAGE = {"reqtype": "reqGetOCRText", "gdocid": 7, "filename": ".png",
                       "data": base64.b64encode(huge_png(13000, 13000)).decode()}


@pytest.mark.parametrize("request_fields", [{"reqtype": "reqCheckUpdates"}, OCR_OF_A_HUGE_IMAGE],
                         ids=["updates", "ocr"])
def test_sessionless_work_is_limited_per_address(server, request_fields):
    s = server("sessionless_rate=0.01", "sessionless_burst=3")
    refused = "Zu viele Anfragen ohne Anmeldung, bitte später erneut versuchen."
    flood = s.client("127.0.0.50")
    texts = []
    for _ in range(40):
        flood.send(profile="demo", **request_fields)
        texts.append(flood.answer(timeout=60).data)
    assert refused not in texts[:3] and texts[3:] == [refused] * 37
    # the flooding address stays refused while others are served
    s.good_login()
    other = s.client("127.0.0.51")
    other.send(profile="demo", **request_fields)
    assert other.answer(timeout=60).data != refused
    flood.send(profile="demo", **request_fields)
    assert flood.answer(timeout=60).data == refused
    # a logged-in client is not counted against its address
    a = flood.login("demo", "good", PASSWORD)
    flood.send(profile="demo", userid=a.userid, sessionid=a.sid, **request_fields)
    assert flood.answer(timeout=60).data != refused
    # the refusals do not fill the log
    assert s.log().count("Zu viele Anfragen ohne Anmeldung") <= 20
    flood.close()
    other.close()


@pytest.fixture
def many_rows(db36):
    """200,000 documents that user 'good' may list (one INSERT ... SELECT)."""
    db36.execute("INSERT INTO sys_arc (arcid, lgrid, arcname, `type`) VALUES (90, 0, 'Viele', 1) "
                 "ON DUPLICATE KEY UPDATE arcname = VALUES(arcname)")
    db36.execute("INSERT IGNORE INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (90, 5, 0, 'list,read')")
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, userid, docdate, docname) "
                 "SELECT 1000000 + seq, 90, 5, '2024-01-02 03:04:05', CONCAT('Dokument Nummer ', seq) "
                 "FROM seq_1_to_200000")
    yield
    db36.execute("DELETE FROM sys_doc WHERE arcid = 90")
    db36.execute("DELETE FROM sys_arcxs WHERE arcid = 90")
    db36.execute("DELETE FROM sys_arc WHERE arcid = 90")


def test_searches_of_every_row_are_cut(server, many_rows):
    s = server()
    mods = s.mods
    c = s.client("127.0.0.60")
    a = c.login("demo", "good", PASSWORD)
    everything = mods.doc.VelkornSearch()
    everything.selected_cols = "gdocid,docname,docdate"

    def search(client):
        client.send(reqtype="reqSearch", profile="demo", userid=a.userid, sessionid=a.sid, data=everything)
        return client.answer(timeout=300)

    first = search(c)
    assert first.reqtype == "respSearch" and len(first.data) == 10000 and first.truncated is True
    before = s.rss_kib()
    # four at once, again and again, while a well-behaved client logs in
    attackers = [s.client("127.0.0.61") for _ in range(4)]
    for _ in range(3):
        for other in attackers:
            other.send(reqtype="reqSearch", profile="demo", userid=a.userid, sessionid=a.sid, data=everything)
        s.good_login()
        for other in attackers:
            answer = other.answer(timeout=300)
            assert len(answer.data) == 10000 and answer.truncated is True
    grown = s.rss_kib() - before
    # a whole answer of 200,000 rows took +400 MiB, four at once +880 MiB
    assert grown < 150 * 1024, "process grew by %d KiB" % grown
    for other in attackers + [c]:
        other.close()


def test_a_broken_stored_search_is_logged_once(server, db36):
    broken = "<bookmark><fav name='x'>" + "<sqlwhere>" * 10 + "x" * (10 << 20)
    db36.execute("DELETE FROM sys_bookmarks WHERE userid = 5")
    db36.execute("INSERT INTO sys_bookmarks (`type`, userid, groupid, `name`, bookmark) VALUES (1, 5, 0, 'n', %s)",
                 (broken,))
    try:
        s = server()
        c = s.client("127.0.0.62")
        a = c.login("demo", "good", PASSWORD)
        s.good_login()
        before = len(s.log())
        for n in range(12):
            c.send(reqtype="reqGetBookmarks", profile="demo", userid=a.userid, sessionid=a.sid, parameter="locale")
            assert c.answer(timeout=120).reqtype == "respGetBookmarks"
            if n % 4 == 0:
                s.good_login()
        log = s.log()
        # one cut line with its trace, not 12 x 10 MB
        assert log.count("Fehler beim Lesen des lesezeichens") == 1
        assert len(log) - before < 64 * 1024, len(log) - before
        assert "x" * 2048 not in log
        c.close()
    finally:
        db36.execute("DELETE FROM sys_bookmarks WHERE userid = 5")


# names of other scripts in the refused requests
NAMES = ["jürgen", "zoë", "Ωmega", "łucja", "سارا", "ивана", "李雷", "søren", "ğül", "Ärne", "núria", "ξένια",
         "þóra", "mañana", "čeněk", "ümit"]


def test_the_log_lines_of_refused_requests_are_bounded_over_all_processes(server):
    s = server("--processes 4", "reject_log_limit=3", "reject_log_window=600", "sessionless_rate=0.001",
               "sessionless_burst=1")
    # refused frames and requests the reader cannot read, each on a
    # connection of its own (logged once per connection), so that every
    # process takes some
    for i, name in enumerate(NAMES):
        c = s.client("127.0.0.70")
        if i % 2:
            c.sock.sendall(("<unbekannt><user>%s</user></kvqReq>" % name).encode())
            sync(c)
        else:
            c.sock.sendall(('<kvqReq><reqtype typ="int">%s</reqtype></kvqReq>' % name).encode())
            assert c.answer(timeout=60).data.startswith("Anfrage nicht lesbar")
        c.close()
    # requests without a session beyond their address's share, each on a
    # new connection
    refused = "Zu viele Anfragen ohne Anmeldung, bitte später erneut versuchen."
    answers = []
    for name in NAMES:
        c = s.client("127.0.0.71")
        c.send(reqtype="reqCheckUpdates", profile="demo", parameter=name)
        answers.append(c.answer(timeout=60).data)
        c.close()
    assert answers[1:] == [refused] * (len(NAMES) - 1)
    log = s.log()
    # one window for all processes: with one each, every process would log
    # three lines of each kind
    assert log.count("verwerfe unbekannten Request") + log.count("nicht lesbar:") == 3
    assert log.count("Zu viele Anfragen ohne Anmeldung von") == 3

"""Bounds against hostile clients on a server of several processes: what a
setting allows holds for all processes together (never a share of each),
every table of the processes' store refuses clearly when it is full and the
server goes on serving and stops, and one client's flood leaves others
answered within seconds."""
import glob
import os
import socket
import ssl
import sys
import threading
import time

import pytest

import vkdb

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(vkdb.SOURCE_DIR, "server", "core", "tests"))
import serverkit  # noqa: E402
from serverkit import Client, client_context, load_mods, password_hash, write_profile  # noqa: E402
from test_launcher import PASSWORD, db36, db_tls_lines, home, mods  # noqa: E402,F401
from test_processes import Server, ask, docs  # noqa: E402,F401

PROCESSES = 3
FREE_REFUSAL = "Zu viele Anfragen ohne Anmeldung, bitte später erneut versuchen."
BUSY = "Der Server ist ausgelastet, bitte später erneut versuchen."
# Seconds within which a well-behaved client beside an attack is answered.
PROMPT = 10


class Drained(Server):
    """The launcher with its output read all the time (a flood's log lines
    must never fill the pipe and stall the processes)."""

    def __init__(self, home, *settings, processes=PROCESSES, args=()):
        extra = [a for kv in settings for a in ("--set", kv)] + list(args)
        super().__init__(home, *extra, processes=processes)
        self.out = list(self.lines)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in iter(self.p.stdout.readline, b""):
            self.out.append(line.decode("utf-8", "replace"))

    def stop(self, sig=None):
        import signal
        if self.p.poll() is None:
            self.p.send_signal(sig or signal.SIGTERM)
        self.p.wait(timeout=90)
        self.reader.join(timeout=10)
        return "".join(self.out)

    def log(self):
        return "".join(self.out)


def connect_from(port, ip, timeout=30):
    """A TLS client whose connection comes from the loopback address `ip`."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(ip, 0))
    return Client(load_mods(), client_context().wrap_socket(s))


def refused(port, ip, wait=3):
    """True when the server ends a new connection from `ip` at once (before
    or after its TLS handshake); False when it keeps it open."""
    try:
        client = connect_from(port, ip, timeout=30)
    except (ssl.SSLError, OSError):
        return True
    client.sock.settimeout(wait)
    try:
        return client.sock.recv(1) == b""
    except (socket.timeout, TimeoutError):
        return False
    except (ssl.SSLError, OSError):
        return True
    finally:
        client.close()


def logged_in(server, ip="127.0.0.1", name=("admin", PASSWORD)):
    c = connect_from(server.port, ip)
    a = c.login("demo", *name)
    assert a.reqtype == "respAuth", a.data
    c.uid, c.sid = a.userid, a.sid
    return c


def prompt(client, reqtype="reqReadArchives"):
    """The well-behaved client's request, answered within PROMPT seconds."""
    req = client.mods.xml.create_request(profile="demo", userid=client.uid, sessionid=client.sid)
    req._kvqReq__reqtype = reqtype
    client.send_obj(req)
    a = client.answer(timeout=PROMPT)
    assert a.reqtype not in ("respAuthError", "respError"), a.data
    return a


def free_request(client, reqtype, **kw):
    req = client.mods.xml.create_request(profile="demo", **kw)
    req._kvqReq__reqtype = reqtype
    client.send_obj(req)
    return client.answer(timeout=60)


def stops_on_sigint(s):
    import signal
    out = s.stop(signal.SIGINT)
    assert s.p.returncode == 0, out[-3000:]
    return out


def test_bounds_per_address_hold_for_all_processes_together(home):
    # Four connections per address and a burst of three session-free
    # requests: each address gets the whole of both, whichever processes
    # serve its connections (a share per process would allow one request in
    # a row on a connection, and more connections than set).
    s = Drained(home, "max_clients_per_address=4", "sessionless_burst=3", "sessionless_rate=0.1")
    try:
        for i in range(10):
            c = connect_from(s.port, "127.0.0.%d" % (10 + i))
            for reqtype, kw in (("reqCheckUpdates", {}), ("reqSendUpdates", {"parameter": ""})):
                a = free_request(c, reqtype, **kw)
                assert a.data != FREE_REFUSAL, (i, reqtype)
            c.close()
        # the burst holds over the address's connections on every process
        answers = []
        for _ in range(6):
            c = connect_from(s.port, "127.0.0.30")
            answers.append(free_request(c, "reqCheckUpdates").data)
            c.close()
        assert answers.count(FREE_REFUSAL) >= 3, answers
        # four connections of an address, spread over the processes, and no
        # fifth until one of them has gone
        kept = [connect_from(s.port, "127.0.0.40") for _ in range(4)]
        assert len({serving(s, c) for c in kept}) > 1
        assert refused(s.port, "127.0.0.40")
        kept[0].close()
        deadline = time.time() + 30
        while refused(s.port, "127.0.0.40"):
            assert time.time() < deadline
            time.sleep(0.3)
    finally:
        out = s.stop()
    assert s.p.returncode == 0, out[-3000:]


def serving(s, client):
    from test_processes import serving_process
    return serving_process(s.pids, s.port, client)


def test_logins_again_on_one_connection_count_it_once(home):
    # twenty logins again on one connection, beyond the user's bound of
    # sessions too: each one replaces the connection's earlier session
    s = Drained(home, "max_connections_per_user=4", "max_sessions_per_user=8")
    try:
        c = logged_in(s)
        for _ in range(20):
            a = c.login("demo", "admin", PASSWORD)
            assert a.reqtype == "respAuth", a.data
        # while it lives it counts once: three more ...
        more = [logged_in(s, "127.0.0.%d" % (50 + i)) for i in range(3)]
        refused = connect_from(s.port, "127.0.0.60").login("demo", "admin", PASSWORD)
        assert refused.data == "Zu viele angemeldete Verbindungen dieses Benutzers."
        # ... and once it is closed, none
        c.close()
        for m in more:
            m.close()
        deadline = time.time() + 30
        while True:
            try:
                fresh = [logged_in(s, "127.0.0.%d" % (70 + i)) for i in range(4)]
                break
            except AssertionError:
                assert time.time() < deadline, "the closed connections still count"
                time.sleep(0.5)
        for f in fresh:
            prompt(f)
    finally:
        out = s.stop()
    assert s.p.returncode == 0, out[-3000:]


def test_an_office_behind_one_address_logs_in_during_a_flood_of_another(home, db36):
    # 64 users log in at once from one address while another address sends
    # wrong passwords; a third address's login is answered within seconds
    # all the while.  Every check costs what a stored password's does.
    hashed = db36.query("SELECT userpass FROM sys_user WHERE userid = 1")[0][0]
    users = [(100 + i, "buero%d" % i) for i in range(64)]
    for uid, name in users:
        db36.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (%s, %s, %s, 'enabled') "
                     "ON DUPLICATE KEY UPDATE userpass=VALUES(userpass)", (uid, name, hashed))
    s = Drained(home, "check_threads=2", "login_delay_free=1000000")
    stop = threading.Event()

    def flood():
        while not stop.is_set():
            try:
                c = connect_from(s.port, "127.0.0.90", timeout=60)
                c.login("demo", "admin", "falsch")
                c.close()
            except (OSError, AssertionError):
                pass

    floods = [threading.Thread(target=flood, daemon=True) for _ in range(8)]
    results = {}

    def office(name):
        try:
            c = connect_from(s.port, "127.0.0.80", timeout=120)
            results[name] = c.login("demo", name, PASSWORD)
            c.close()
        except OSError as err:
            results[name] = err

    try:
        for t in floods:
            t.start()
        started = time.time()
        threads = [threading.Thread(target=office, args=(name,)) for _, name in users]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            c = connect_from(s.port, "127.0.0.95")
            t0 = time.time()
            a = c.login("demo", "admin", PASSWORD)
            assert a.reqtype == "respAuth" and time.time() - t0 < PROMPT, a.data
            c.close()
            assert time.time() - started < 120, "the office's logins take too long"
            time.sleep(0.5)
        bad = {n: getattr(a, "data", a) for n, a in results.items() if getattr(a, "reqtype", None) != "respAuth"}
        assert not bad and len(results) == len(users), bad
    finally:
        stop.set()
        for t in floods:
            t.join(timeout=60)
        out = s.stop()
    assert s.p.returncode == 0, out[-3000:]


def test_unknown_users_and_wrong_passwords_get_one_answer(home):
    s = Drained(home)
    try:
        texts = set()
        for name, pw in (("admin", "falsch"), ("niemand", "falsch"), ("niemand", PASSWORD)):
            a = connect_from(s.port, "127.0.0.2").login("demo", name, pw)
            assert a.reqtype == "respAuthError"
            texts.add(a.data)
        assert texts == {"Das Passwort ist falsch."}
    finally:
        out = s.stop()
    assert s.p.returncode == 0, out[-3000:]
    # the log keeps them apart
    assert "Der Benutzer ist nicht vorhanden." in out and "Das Passwort ist falsch." in out


def test_a_full_counter_table_refuses_new_addresses_and_the_server_goes_on(home):
    # Wrong logins from many addresses, each keeping its connection: their
    # counts fill the small table; the next address is refused (logged
    # once), the logged-in client is served all the while, and SIGINT stops
    # the server.
    s = Drained(home, "store_counters=64", "login_delay_free=1000000")
    try:
        good = logged_in(s)
        kept, refused = [], 0
        for i in range(120):
            try:
                c = connect_from(s.port, "127.0.%d.%d" % (1 + i // 200, 1 + i % 200))
                a = c.login("demo", "admin", "falsch")
                assert a.reqtype == "respAuthError"
                kept.append(c)
            except (AssertionError, OSError, ssl.SSLError):
                refused += 1
            if i % 10 == 0:
                prompt(good)
        assert refused > 0 and len(kept) < 64
        prompt(good)
        for c in kept:
            c.close()
        deadline = time.time() + 30
        while True:   # room again once the connections have gone
            try:
                logged_in(s, "127.0.3.1").close()
                break
            except (AssertionError, OSError, ssl.SSLError):
                assert time.time() < deadline
                time.sleep(0.5)
    finally:
        out = stops_on_sigint(s)
    assert out.count("Tabelle der Zähler im gemeinsamen Speicher voll") == 1, out[-3000:]


def test_a_full_session_table_refuses_logins_clearly_and_the_server_goes_on(home, db36):
    # Each user logs in on ten connections (a session each): a user holds
    # at most eight sessions, and the small table fills with the sessions
    # of several users; new logins are refused with a clear answer, never
    # granted a session that does not work.
    hashed = db36.query("SELECT userpass FROM sys_user WHERE userid = 1")[0][0]
    for uid in range(200, 208):
        db36.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (%s, %s, %s, 'enabled') "
                     "ON DUPLICATE KEY UPDATE userpass=VALUES(userpass)", (uid, "viel%d" % uid, hashed))
    s = Drained(home, "store_sessions=32", "max_sessions_per_user=8", "login_delay_free=1000000")
    try:
        good = logged_in(s)
        conns, answers = [], []
        for uid in range(200, 208):
            for _ in range(10):
                c = connect_from(s.port, "127.0.1.%d" % (uid - 199))
                conns.append(c)
                a = c.login("demo", "viel%d" % uid, PASSWORD)
                answers.append(a.data if a.reqtype != "respAuth" else "ok")
                if a.reqtype == "respAuth":
                    assert prompt(Session(c, a))   # every session granted works
            prompt(good)
        assert "Zu viele Sitzungen dieses Benutzers." in answers
        assert BUSY in answers
        assert set(answers) <= {"ok", BUSY, "Zu viele Sitzungen dieses Benutzers."}
        for c in conns:
            c.close()
        deadline = time.time() + 30
        while True:
            try:
                logged_in(s, "127.0.2.1").close()
                break
            except AssertionError:
                assert time.time() < deadline
                time.sleep(0.5)
        prompt(good)
    finally:
        out = stops_on_sigint(s)
    assert out.count("Tabelle der Sitzungen im gemeinsamen Speicher voll") == 1, out[-3000:]


class Session:
    """The client `c` with the session of the login answer `a`."""

    def __init__(self, c, a):
        self.mods, self.uid, self.sid = c.mods, a.userid, a.sid
        self.send_obj, self.answer = c.send_obj, c.answer


def test_a_full_edit_table_refuses_edits_clearly_and_the_server_goes_on(docs, db36):
    # Users put many documents in edit at once: one holds at most ten (and
    # a slot for their count), the small table of 31 slots fills with those
    # of three; the fourth user's edit that needs a slot is
    # refused with a clear answer, never a server error, and the cancels
    # end normally.
    x = db36.execute
    x("INSERT INTO sys_doc (gdocid, arcid, docname) VALUES " +
      ", ".join("(%d, 10, 'D%d')" % (g, g) for g in range(100, 220)))
    for uid in (3, 4, 5, 6):
        x("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (%s, %s, %s, 'enabled') "
          "ON DUPLICATE KEY UPDATE userpass=VALUES(userpass)", (uid, "edit%d" % uid, password_hash("pw")))
        x("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (10, %s, 'list,read,modify')", (uid,))
    s = Drained(docs, "store_entries=32", "max_edits_per_user=10")
    try:
        good = logged_in(s)
        editors = [logged_in(s, "127.0.4.%d" % uid, ("edit%d" % uid, "pw")) for uid in (3, 4, 5, 6)]
        answers = []
        for n, e in enumerate(editors):
            first = 100 + 30 * n
            further = ";".join(str(g) for g in range(first + 1, first + 30))
            a = ask(e, "reqEdit", e.uid, e.sid, gdocid=first, parameter=further)
            answers.append((a.reqtype, a.data if a.reqtype != "respAccess" else len(str(a.parameter).split(";"))))
            prompt(good)
        assert answers[0] == ("respAccess", 9), answers   # ten in all
        assert ("respError", BUSY) in answers, answers
        a = ask(good, "reqEdit", good.uid, good.sid, gdocid=7)
        assert a.reqtype in ("respAccess", "respError"), a.data
        for n, e in enumerate(editors):
            first = 100 + 30 * n
            further = ";".join(str(g) for g in range(first + 1, first + 30))
            assert ask(e, "reqCancel", e.uid, e.sid, gdocid=first, parameter=further).reqtype == "respOK"
            e.close()
        deadline = time.time() + 30
        while ask(good, "reqEdit", good.uid, good.sid, gdocid=7).reqtype != "respAccess":
            assert time.time() < deadline, "the table stays full after the editors left"
            time.sleep(0.5)
    finally:
        out = stops_on_sigint(s)
    assert out.count("Tabelle der Einträge im gemeinsamen Speicher voll") == 1, out[-3000:]


def test_a_session_ends_with_its_last_connection_from_any_address(mods, db36, home):
    var, srv, _ = home
    profile = write_profile(mods, srv, db36, server="auto_reconnect=0\n", connection=db_tls_lines())
    s = Drained((var, srv, profile))
    try:
        for ip in ("127.0.0.1", "127.0.0.7"):
            a = logged_in(s, ip)
            b = connect_from(s.port, "127.0.0.8")
            assert ask(b, "reqReadArchives", a.uid, a.sid).reqtype != "respAuthError"
            a.close()
            deadline = time.time() + 30
            while ask(b, "reqReadArchives", a.uid, a.sid).reqtype != "respAuthError":
                assert time.time() < deadline, "the session of %s outlives its connection" % ip
                time.sleep(0.3)
            b.close()
    finally:
        out = s.stop()
    assert s.p.returncode == 0, out[-3000:]


def test_dumps_of_rejected_frames_carry_no_session_id_and_are_bounded_together(home):
    var, srv, _ = home
    s = Drained(home, "max_dump_files=4")
    try:
        good = logged_in(s)
        sid = good.sid
        served = set()
        # each probe stays connected until all are placed: a new connection
        # goes to the process with the fewest, so probes closed one by one
        # may all land on the same process
        probes = []
        for i in range(12):
            c = connect_from(s.port, "127.0.0.%d" % (100 + i))
            probes.append(c)
            served.add(serving(s, c))
            # frames the server cannot take, their session id elements damaged
            for frame in ("x<sesionid>%s</sessionid>y</kvqReq>", "x<SessionId>%s</SessionId >y</kvqReq>"):
                c.sock.sendall((frame % sid).encode())
            time.sleep(0.1)
        for c in probes:
            c.close()
        assert len(served) > 1
        prompt(good)
        time.sleep(1)
        dumps = glob.glob(os.path.join(srv, "log", "unknown_*.dat"))
        assert 0 < len(dumps) <= 4, dumps
        for d in dumps:
            data = open(d, "rb").read()
            assert sid.encode() not in data and b"sessionid" not in data.lower(), data
    finally:
        out = s.stop()
    assert s.p.returncode == 0, out[-3000:]


def with_updates(home):
    """The installation `home` with two update files, a large and a small
    one, that clients may fetch (reqSendUpdates)."""
    var, srv, con = home
    with open(os.path.join(srv, "Big.bin"), "wb") as f:
        f.write(os.urandom(16 << 20))
    with open(os.path.join(srv, "Small.bin"), "wb") as f:
        f.write(b"small")
    with open(con, "a", encoding="utf-8") as f:
        f.write("\n[Updater]\nupdate_files=Big.bin;Small.bin\n")
    return home


def send_updates(c, name, session=True):
    """Asks for the update archive of `name` (not read here)."""
    kw = dict(userid=c.uid, sessionid=c.sid) if session else {}
    req = c.mods.xml.create_request(profile="demo", parameter=name, **kw)
    req._kvqReq__reqtype = "reqSendUpdates"
    c.send_obj(req)


def small_downloads_on_processes(s, ip, n):
    """The processes that served `n` prompt downloads of the small update
    archive, each on a new logged-in connection from `ip`.  Each stays
    connected until all are placed: a new connection goes to the process
    with the fewest, so one closed at once would free the same place for
    the next."""
    served, probes = set(), []
    try:
        for _ in range(n):
            c = logged_in(s, ip)
            probes.append(c)
            served.add(serving(s, c))
            send_updates(c, "Small.bin")
            head, data = serverkit.read_answer(c.mods, c.sock, timeout=PROMPT)
            assert head.reqtype == "respDoc" and data, head.data
    finally:
        for c in probes:
            c.close()
    return served


def test_document_loads_are_no_transfers(docs):
    # A user at his bound of transfers (one, held by a download he does not
    # read) still loads documents: a load sends an answer, not a file.
    s = Drained(with_updates(docs), "max_transfers_per_user=1", "transfer_grace=300")
    try:
        vera = ("vera", "pw-vera-processes")
        held = logged_in(s, "127.0.7.1", vera)
        send_updates(held, "Big.bin")
        time.sleep(1)
        for i in range(4):
            c = logged_in(s, "127.0.7.%d" % (2 + i), vera)
            a = ask(c, "reqDoc", c.uid, c.sid, gdocid=7)
            assert a.reqtype == "respDoc", a.data
            # while another download of his waits for its turn
            send_updates(c, "Small.bin")
            head, _ = serverkit.read_answer(c.mods, c.sock, timeout=PROMPT)
            assert head.data == "Zu viele gleichzeitige Übertragungen, bitte später erneut versuchen."
            c.close()
        held.close()
    finally:
        out = s.stop()
    assert s.p.returncode == 0, out[-3000:]


def test_session_free_transfers_leave_logged_in_users_their_share(mods, db36, home):
    # Clients without a session ask for a large update archive from many
    # addresses and never read it: they hold at most half of each process's
    # transfer workers (the rest are refused at once), so a logged-in user's
    # transfer is served within seconds on every process.
    s = Drained(with_updates(home), "transfer_workers=2", "transfer_grace=300", "sessionless_burst=100")
    attackers, answers = [], []
    try:
        for i in range(12):
            c = connect_from(s.port, "127.0.5.%d" % (1 + i))
            req = c.mods.xml.create_request(profile="demo", parameter="Big.bin")
            req._kvqReq__reqtype = "reqSendUpdates"
            c.send_obj(req)
            attackers.append(c)
        time.sleep(2)
        assert len(small_downloads_on_processes(s, "127.0.5.100", 8)) > 1
        # the attackers beyond the share got their refusal
        for c in attackers:
            c.sock.settimeout(0.5)
            try:
                head = c.sock.recv(65536)
            except (socket.timeout, TimeoutError):
                continue
            answers.append(b"Zu viele gleichzeitige" in head)
        assert any(answers), "no session-free transfer was refused"
    finally:
        for c in attackers:
            c.close()
        out = s.stop()
    assert s.p.returncode == 0, out[-3000:]


def office_users(db36, count, first=300):
    """`count` ordinary users (names with umlauts), each with the
    administrator's password."""
    hashed = db36.query("SELECT userpass FROM sys_user WHERE userid = 1")[0][0]
    users = [(first + i, "Sachbearbeiterin Müller-%d" % i) for i in range(count)]
    for uid, name in users:
        db36.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (%s, %s, %s, 'enabled') "
                     "ON DUPLICATE KEY UPDATE userpass=VALUES(userpass), username=VALUES(username)",
                     (uid, name, hashed))
    return [(name, PASSWORD) for _, name in users]


def test_users_holding_slow_downloads_leave_the_next_user_a_transfer_worker(docs, db36):
    # Eight users hold four downloads each that they do not read (every
    # bound of theirs kept), far more than the two transfer workers of each
    # process: the administrator's download still starts within seconds on
    # every process, and the users' downloads that found no worker wait in
    # turn and are served whole once read, none refused.
    users = office_users(db36, 8)
    s = Drained(with_updates(docs), "transfer_workers=2", "transfer_workers_max=12", "transfer_grace=300")
    holders = []
    try:
        for i, user in enumerate(users):
            for k in range(4):
                c = logged_in(s, "127.0.9.%d" % (1 + i), user)
                send_updates(c, "Big.bin")
                holders.append(c)
        time.sleep(2)
        assert len(small_downloads_on_processes(s, "127.0.9.100", 6)) > 1
        # one user's four downloads, each whole
        for c in holders[:4]:
            head, data = serverkit.read_answer(c.mods, c.sock, timeout=120)
            assert head.reqtype == "respDoc" and len(data) > 16 << 20, head.data
    finally:
        for c in holders:
            c.close()
        out = s.stop()
    assert s.p.returncode == 0, out[-3000:]
    assert "Zu viele gleichzeitige" not in out


def memory_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for process %d" % (key, pid))


def raw_answer(c, timeout=120):
    """The bytes of one whole answer that carries no data after it."""
    c.sock.settimeout(timeout)
    buf = bytearray()
    while not bytes(buf[-64:]).rstrip().lower().endswith(b"</kvqreq>"):
        chunk = c.sock.recv(1 << 20)
        assert chunk, "closed after %d bytes" % len(buf)
        buf += chunk
    return bytes(buf)


def ask_search(c, **kw):
    o = c.mods.doc.VelkornSearch()
    for k, v in kw.items():
        setattr(o, k, v)
    req = c.mods.xml.create_request(profile="demo", userid=c.uid, sessionid=c.sid, data=o)
    req._kvqReq__reqtype = "reqSearch"
    c.send_obj(req)


def cut_burst(pid_conns, cols):
    """One search on each of the connections at once (`pid_conns`: the
    serving process of each), read whole side by side: the answers, the
    growth of the processes' peak memory over their resident size before
    (bytes, added up over the processes), and that size before per process
    (KiB)."""
    time.sleep(3)    # idle: freed memory went back (trim_idle)
    pids = sorted({pid for pid, _ in pid_conns})
    before = {}
    for pid in pids:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")     # the peak starts again from here
        before[pid] = memory_kib(pid, "VmRSS")
    for _, c in pid_conns:
        ask_search(c, selected_cols=cols)
    answers = [None] * len(pid_conns)

    def read(k):
        answers[k] = raw_answer(pid_conns[k][1])
    readers = [threading.Thread(target=read, args=(k,)) for k in range(len(pid_conns))]
    for t in readers:
        t.start()
    for t in readers:
        t.join()
    assert all(a is not None for a in answers)
    grown = sum(memory_kib(pid, "VmHWM") - before[pid] for pid in pids) * 1024
    return answers, grown, before


def test_searches_cut_at_the_byte_bound_cost_about_their_answers(docs, db36):
    # 4,000 documents of about 1.3 KB of row each, more than twice the byte
    # bound.  Searches cut at the bound, four at once on one process and
    # eight at once over all processes, raise the processes' peak memory by
    # less than 1.5 times their answers: the rows are read off the link
    # packed and become Python rows block by block, and the answer is
    # written into its bytes in place while each row goes once written
    # (0.5 to 0.8 measured here, 1.0 to 1.1 at the default bound; with the
    # rows held as read, as Python rows, and the answer as text and bytes
    # it was 1.9 to 2.0 here and 2.8 at the default bound).  Every worker
    # has made one such search before: a worker's first large search leaves
    # a few MiB with its thread (its heap, its link's buffers), once per
    # thread and not per answer.  After each burst the memory goes back,
    # also over rounds.
    name = "CONCAT(REPEAT('Grüße aus Köln, Ελλάδα ', 9), seq)"
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, docname) SELECT 1000 + seq, 10, %s "
                 "FROM seq_1_to_4000" % name)
    bound = 2 << 20
    s = Drained(docs, "max_search_bytes=%d" % bound, "trim_idle=1", args=("--workers", "4"))
    cols = "gdocid,docname,docname as n1,docname as n2,docname as n3"
    try:
        # connections until every process serves four, one per worker (new
        # connections go to the process with the fewest)
        by_pid = {}
        while len(by_pid) < PROCESSES or min(len(v) for v in by_pid.values()) < 4:
            c = logged_in(s)
            by_pid.setdefault(serving(s, c), []).append(c)
        every = [(p, c) for p, v in by_pid.items() for c in v[:4]]
        pid = next(iter(by_pid))
        one = [(pid, c) for c in by_pid[pid][:4]]
        # eight over all processes, as evenly as they are spread
        spread = []
        while len(spread) < 8:
            for p, v in by_pid.items():
                taken = sum(1 for q, _ in spread if q == p)
                if taken < len(v) and len(spread) < 8:
                    spread.append((p, v[taken]))
        assert len({p for p, _ in spread}) == PROCESSES
        cut_burst(every, cols)   # each worker of every process once
        for what, conns, rounds in (("four on one process", one, 1),
                                    ("eight over the processes", spread, 3)):
            for round_ in range(1, rounds + 1):
                answers, grown, before = cut_burst(conns, cols)
                if round_ == 1:
                    start = before
                total = sum(len(a) for a in answers)
                assert all(len(a) > bound for a in answers), [len(a) for a in answers]
                assert all(b"truncated" in a for a in answers)
                print("%s (round %d): answers %.1f MiB, peak memory +%.1f MiB (%.2f of the "
                      "answers)" % (what, round_, total / 2 ** 20, grown / 2 ** 20, grown / total))
                assert grown < 1.5 * total, (what, round_, grown, total)
                time.sleep(3)
                # given back after the burst, and nothing piles up over rounds
                kept = sum(memory_kib(p, "VmRSS") - start[p] for p in start) * 1024
                print("  resident afterwards: %+.1f MiB" % (kept / 2 ** 20))
                assert kept < total / 4, (what, round_, kept, total)
        for v in by_pid.values():
            for c in v:
                c.close()
    finally:
        out = s.stop()
    assert s.p.returncode == 0, out[-3000:]


def noise_png(side, blank=False):
    import base64
    import io
    from PIL import Image
    img = Image.new("L", (side, side), 255) if blank else Image.frombytes("L", (side, side), os.urandom(side * side))
    buf = io.BytesIO()
    img.save(buf, "PNG")
    return base64.b64encode(buf.getvalue()).decode()


def test_recognition_jobs_are_bounded_per_user_and_leave_short_requests_alone(docs):
    # One user sends recognitions of large images from many connections:
    # four of his run at a time (on the transfer workers), the rest are
    # refused at once, and another user's short requests are answered
    # within seconds on every process.
    image = noise_png(2000)
    s = Drained(docs, "ocr_timeout=15")
    try:
        heavy = [logged_in(s, "127.0.6.%d" % (1 + i)) for i in range(12)]
        for c in heavy:
            req = c.mods.xml.create_request(profile="demo", userid=c.uid, sessionid=c.sid,
                                            data=(image, ".png"), filename=".tif")
            req._kvqReq__reqtype = "reqImgOcr"
            c.send_obj(req)
        time.sleep(1)
        probes = set()
        held = []  # kept connected until all are placed
        for _ in range(6):
            good = logged_in(s, "127.0.6.100", ("vera", "pw-vera-processes"))
            held.append(good)
            probes.add(serving(s, good))
            prompt(good)
        for good in held:
            good.close()
        assert len(probes) > 1
        answers = [c.answer(timeout=120) for c in heavy]
        refused = [a for a in answers if a.data == "Zu viele gleichzeitige Aufträge, bitte später erneut versuchen."]
        assert 0 < len(refused) <= 8, [(a.reqtype, a.data) for a in answers]
    finally:
        out = s.stop()
    assert s.p.returncode == 0, out[-3000:]


def test_a_recognition_beyond_the_jobs_memory_is_refused_before_it_is_read(docs):
    # The jobs' memory is 16 MiB here: small images are recognised, a blank
    # one (quick to recognise) whose header announces more than the bound
    # is refused at once with the request's error (its pixels are never
    # decoded), and the server goes on.
    s = Drained(docs, "job_memory=16777216", "ocr_timeout=30")
    try:
        c = logged_in(s, "127.0.6.200")
        answers = []
        for side in (200, 2000, 200):
            req = c.mods.xml.create_request(profile="demo", userid=c.uid, sessionid=c.sid,
                                            data=(noise_png(side, blank=True), ".png"), filename="Übersicht.tif")
            req._kvqReq__reqtype = "reqImgOcr"
            c.send_obj(req)
            answers.append(c.answer(timeout=60))
        assert [a.reqtype for a in answers] == ["respOcr", "respImgOcrError", "respOcr"], \
            [(a.reqtype, a.data) for a in answers]
        prompt(c)
        c.close()
    finally:
        out = s.stop()
    assert s.p.returncode == 0, out[-3000:]
    assert "job_memory" in out


def test_one_user_logging_in_again_and_again_never_fills_the_session_table(mods, db36, home):
    # Sessions outlive their connections here (auto_reconnect=1): each new
    # login of the user beyond eight ends the one of his that has rested
    # longest, so forty logins leave room for everybody else.
    var, srv, _ = home
    profile = write_profile(mods, srv, db36, server="auto_reconnect=1\nuser_timeout=3600\n",
                            connection=db_tls_lines())
    s = Drained((var, srv, profile), "store_sessions=32", "max_sessions_per_user=8", "login_delay_free=1000000")
    try:
        first = None
        for i in range(40):
            c = logged_in(s, "127.0.8.%d" % (1 + i % 4))
            first = first or (c.uid, c.sid)
            last = (c.uid, c.sid)
            c.close()
        other = connect_from(s.port, "127.0.8.100")
        assert ask(other, "reqReadArchives", *last).reqtype != "respAuthError"
        assert ask(other, "reqReadArchives", *first).reqtype == "respAuthError"   # ended first
        other.close()
    finally:
        out = stops_on_sigint(s)
    assert "im gemeinsamen Speicher voll" not in out, out[-3000:]

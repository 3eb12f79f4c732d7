"""A server of several processes (launcher --processes): what a client does
on a connection that one process serves holds on every other one (logins,
logouts, session time-outs, edit locks), a process that dies is started
again, and SIGTERM stops them all."""
import os
import signal
import socket
import sys
import time

import pytest

import vkdb

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(vkdb.SOURCE_DIR, "server", "core", "tests"))
import serverkit  # noqa: E402
from serverkit import connect, free_port, load_mods, password_hash, write_profile  # noqa: E402
from test_launcher import PASSWORD, db36, db_tls_lines, home, launch, mods, wait_for_line  # noqa: E402,F401

PROCESSES = 3
VERA = ("vera", "pw-vera-processes")


def children(pid):
    """The launcher's server processes (not the holder of its installation lock)."""
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        pids = sorted(int(x) for x in f.read().split())
    return [p for p in pids if open("/proc/%d/comm" % p).read().strip() != "velkorn-lock"]


def socket_inodes(pid):
    out = set()
    folder = "/proc/%d/fd" % pid
    for fd in os.listdir(folder):
        try:
            link = os.readlink(os.path.join(folder, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            out.add(link[8:-1])
    return out


def serving_process(pids, port, client):
    """The server process that holds the far end of `client`'s connection."""
    mine = client.sock.getsockname()[1]
    deadline = time.time() + 30
    while time.time() < deadline:
        inode = None
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                local, remote = cols[1], cols[2]
                if int(local.split(":")[1], 16) == port and int(remote.split(":")[1], 16) == mine:
                    inode = cols[9]
        if inode:
            for pid in pids:
                if inode in socket_inodes(pid):
                    return pid
        time.sleep(0.1)
    raise AssertionError("no server process holds the connection from port %d" % mine)


class Server:
    """The launcher with its processes, and clients placed on them."""

    def __init__(self, home, *extra, processes=PROCESSES):
        self.var, self.srv, self.profile = home
        self.port = free_port()
        self.p = launch(self.srv, self.profile, self.port, "--processes", str(processes), *extra)
        self.lines = wait_for_line(self.p, "Serverprozesse laufen")
        self.pids = children(self.p.pid)
        assert len(self.pids) == processes

    def client(self, other_than=None):
        """A TLS client on any process, or on one other than the process
        `other_than` serves (new connections until one lands elsewhere)."""
        mods = load_mods()
        # the ones that landed on `other_than` stay connected until one lands
        # elsewhere: a new connection goes to the process with the fewest,
        # so one closed at once frees the same place for the next
        misses = []
        try:
            for _ in range(200):
                c = connect(mods, self.port, tls=True, timeout=30)
                c.pid = serving_process(self.pids, self.port, c)
                if other_than is None or c.pid != other_than.pid:
                    return c
                misses.append(c)
        finally:
            for c in misses:
                c.close()
        raise AssertionError("every connection landed on process %d" % other_than.pid)

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
        out, _ = self.p.communicate(timeout=90)
        return out.decode("utf-8", "replace")


def ask(client, reqtype, userid, sid, profile="demo", **kw):
    req = client.mods.xml.create_request(profile=profile, userid=userid, sessionid=sid, **kw)
    req._kvqReq__reqtype = reqtype
    client.send_obj(req)
    return client.answer(timeout=60)


def logged_in(server, name=("admin", PASSWORD), other_than=None):
    c = server.client(other_than)
    a = c.login("demo", *name)
    assert a.reqtype == "respAuth", a.data
    c.uid, c.sid = a.userid, a.sid
    return c


@pytest.fixture
def docs(home, db36):
    x = db36.execute
    x("DELETE FROM sys_doc")
    x("DELETE FROM sys_arcxs")
    x("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (2, %s, %s, 'enabled') "
      "ON DUPLICATE KEY UPDATE userpass=VALUES(userpass)", (VERA[0], password_hash(VERA[1])))
    x("INSERT IGNORE INTO sys_arc (arcid, arcname, tblname, type) VALUES (10, 'Akten', 'akten', 1)")
    x("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (10, 1, 'list,read,modify'), "
      "(10, 2, 'list,read,modify')")
    x("INSERT INTO sys_doc (gdocid, arcid, docname) VALUES (7, 10, 'Sieben')")
    return home


def test_sessions_and_edit_locks_hold_on_every_process(docs):
    s = Server(docs)
    try:
        # New connections go to the process with the fewest.
        spread = [s.client() for _ in range(4 * PROCESSES)]
        served = [c.pid for c in spread]
        assert all(served.count(pid) >= 2 for pid in s.pids), served
        for c in spread:
            c.close()
        # A login on one process serves a request that another one takes.
        a = logged_in(s)
        b = s.client(other_than=a)
        assert ask(b, "reqReadArchives", a.uid, a.sid).reqtype != "respAuthError"
        # A document in edit by one user is refused to another whose
        # connection another process serves, and free after the cancel.
        vera = logged_in(s, VERA, other_than=a)
        assert ask(a, "reqEdit", a.uid, a.sid, gdocid=7).reqtype == "respAccess"
        denied = ask(vera, "reqEdit", vera.uid, vera.sid, gdocid=7)
        assert denied.reqtype == "respEditDenied" and denied.userid == a.uid
        assert ask(a, "reqCancel", a.uid, a.sid, gdocid=7).reqtype == "respOK"
        assert ask(vera, "reqEdit", vera.uid, vera.sid, gdocid=7).reqtype == "respAccess"
        # The end of the last connection holding a session ends it on every
        # process, and the documents its user held in edit are free.
        vera.close()
        other = logged_in(s, other_than=b)
        deadline = time.time() + 30
        while ask(other, "reqEdit", other.uid, other.sid, gdocid=7).reqtype != "respAccess":
            assert time.time() < deadline, "the edit lock of a closed session stays"
            time.sleep(0.2)
        a.close()
        deadline = time.time() + 30
        while ask(b, "reqReadArchives", a.uid, a.sid).reqtype != "respAuthError":
            assert time.time() < deadline, "the session of a closed connection stays"
            time.sleep(0.2)
        # A logout (reqDisconnectUser) ends it at once everywhere.
        c = logged_in(s)
        d = s.client(other_than=c)
        assert ask(d, "reqReadArchives", c.uid, c.sid).reqtype != "respAuthError"
        req = c.mods.xml.create_request(profile="demo", userid=c.uid, sessionid=c.sid)
        req._kvqReq__reqtype = "reqDisconnectUser"
        c.send_obj(req)
        deadline = time.time() + 30
        while ask(d, "reqReadArchives", c.uid, c.sid).reqtype != "respAuthError":
            assert time.time() < deadline, "the session of a logout stays"
            time.sleep(0.2)
    finally:
        out = s.stop()
    assert s.p.returncode == 0, out


def test_clients_that_come_one_by_one_are_shared_out_evenly(home):
    # Each process that takes a client leaves the next ones to the others
    # until all have one: it must take its turn again then, however long ago
    # it first left one (connections keep coming meanwhile).
    s = Server(home, processes=8)
    try:
        kept = []
        for _ in range(3 * 8):
            kept.append(connect(load_mods(), s.port, tls=True, timeout=30))
            time.sleep(0.01)
        served = [serving_process(s.pids, s.port, c) for c in kept]
        counts = sorted(served.count(pid) for pid in s.pids)
        assert counts[-1] - counts[0] <= 1, counts
        for c in kept:
            c.close()
    finally:
        out = s.stop()
    assert s.p.returncode == 0, out


def test_a_database_edit_mark_ends_with_its_holders_logout_on_every_process(docs):
    s = Server(docs)
    try:
        a = logged_in(s)
        vera = logged_in(s, VERA, other_than=a)
        assert ask(a, "reqEdit2", a.uid, a.sid, gdocid=7).reqtype == "respAccess"
        denied = ask(vera, "reqEdit2", vera.uid, vera.sid, gdocid=7)
        assert denied.reqtype == "respEditDenied" and denied.userid == a.uid
        req = a.mods.xml.create_request(profile="demo", userid=a.uid, sessionid=a.sid)
        req._kvqReq__reqtype = "reqDisconnectUser"
        a.send_obj(req)
        deadline = time.time() + 30
        while ask(vera, "reqEdit2", vera.uid, vera.sid, gdocid=7).reqtype != "respAccess":
            assert time.time() < deadline, "the edit mark of a logged-out holder stays"
            time.sleep(0.5)
    finally:
        out = s.stop()
    assert s.p.returncode == 0, out


def test_session_time_out_counts_activity_on_every_process(mods, db36, home):
    # The profile reader allows no shorter time-out than a minute.
    var, srv, _ = home
    profile = write_profile(mods, srv, db36, server="auto_reconnect=1\nuser_timeout=60\n",
                            connection=db_tls_lines())
    s = Server((var, srv, profile))
    try:
        a = logged_in(s)
        b = s.client(other_than=a)
        # Requests on the other process keep the session alive past its
        # time-out on the process that logged it in ...
        start = time.time()
        for at in (25, 50, 72):
            time.sleep(max(0, start + at - time.time()))
            assert ask(b, "reqReadArchives", a.uid, a.sid).reqtype != "respAuthError"
        assert ask(a, "reqReadArchives", a.uid, a.sid).reqtype != "respAuthError"
        # ... and without any, it ends on every process (b, which never
        # logged in, is closed as idle meanwhile: a new connection asks).
        time.sleep(66)
        c = s.client(other_than=a)
        assert ask(c, "reqReadArchives", a.uid, a.sid).reqtype == "respAuthError"
        assert ask(a, "reqReadArchives", a.uid, a.sid).reqtype == "respAuthError"
    finally:
        out = s.stop()
    assert s.p.returncode == 0, out


def test_a_killed_process_is_started_again_and_sigterm_stops_all(home):
    s = Server(home)
    try:
        a = logged_in(s)
        b = s.client(other_than=a)
        os.kill(b.pid, signal.SIGKILL)
        s.lines += wait_for_line(s.p, "neu gestartet")
        deadline = time.time() + 60
        while True:
            now = children(s.p.pid)
            if len(now) == PROCESSES and b.pid not in now:
                break
            assert time.time() < deadline, now
            time.sleep(0.2)
        s.lines += wait_for_line(s.p, "Serverprozess %d läuft wieder" % s.pids.index(b.pid))
        s.pids = now
        # The session of a surviving process is served by the new one too.
        started = [pid for pid in now if pid not in (a.pid,)]
        c = s.client(other_than=a)
        assert c.pid in started
        assert ask(c, "reqReadArchives", a.uid, a.sid).reqtype != "respAuthError"
    finally:
        pids = children(s.p.pid)
        out = s.stop()
    assert s.p.returncode == 0, out
    assert "Server beendet" in out
    for pid in pids:
        assert not os.path.exists("/proc/%d" % pid) or open("/proc/%d/stat" % pid).read().split()[2] == "Z"


def test_the_processes_rotate_one_log_together(home):
    # Every process writes velkorn-server.log: a rotation by one is seen by
    # the others, so no rotated file leaves half empty (which would throw
    # the record away early) and none grows past the size.
    size = 4096
    s = Server(home, "--set", "log_max_bytes=%d" % size, "--set", "log_backups=200")
    folder = os.path.join(s.srv, "log")
    try:
        for _ in range(30):
            for c in [s.client() for _ in range(2 * PROCESSES)]:
                c.close()
            time.sleep(0.05)
        deadline = time.time() + 30
        while len([n for n in os.listdir(folder) if n.startswith("velkorn-server.log.")]) < 4:
            assert time.time() < deadline, os.listdir(folder)
            time.sleep(0.2)
    finally:
        out = s.stop()
    assert s.p.returncode == 0, out
    rotated = sorted(n for n in os.listdir(folder) if n.startswith("velkorn-server.log."))
    sizes = {n: os.path.getsize(os.path.join(folder, n)) for n in rotated}
    longest = max(len(line) for n in rotated for line in open(os.path.join(folder, n), "rb"))
    assert all(size - longest <= v <= size + PROCESSES * longest for v in sizes.values()), sizes



def test_a_line_goes_to_the_file_at_the_path_after_another_process_rotated(tmp_path):
    # Two handlers of the shared log, as two processes hold it, one line
    # formatter each as every process has: after the other one rotated,
    # this one's next line lands in the new file, and every line is in the
    # files once, as it was logged.
    import logging
    import velkorn_server
    path = tmp_path / "velkorn-server.log"
    mine, other = (velkorn_server.SharedRotatingFileHandler(str(path), encoding="utf-8", maxBytes=200,
                                                            backupCount=20) for _ in range(2))
    for h in (mine, other):
        h.setFormatter(velkorn_server.LineFormatter("%(levelname)s %(message)s"))
    sent = []

    def line(h, text):
        sent.append("INFO " + text)
        h.handle(logging.makeLogRecord({"msg": "%s", "args": (text,), "levelno": logging.INFO,
                                        "levelname": "INFO"}))
    try:
        line(mine, "eins")
        line(other, "zwei")
        for i in range(12):
            line(other, "%02d %s" % (i, "x" * 30))
        line(mine, "drei")
        line(mine, "vier")
    finally:
        mine.close()
        other.close()
    assert path.read_text(encoding="utf-8").splitlines()[-2:] == ["INFO drei", "INFO vier"]
    files = list(tmp_path.glob("velkorn-server.log*"))
    assert len(files) > 2
    written = [x for f in files for x in f.read_text(encoding="utf-8").splitlines()]
    assert sorted(written) == sorted(sent)


def test_one_formatter_shared_by_the_console_and_the_file_gives_each_record_its_own_line(tmp_path):
    # The console and the log file share one line formatter, which formats
    # a record once for both: records in a row, with the same message and
    # other values, and one with an exception, each reach both handlers as
    # their own line, also while earlier records are still alive (a queue
    # or a waiting reader holds them).
    import io
    import logging
    import velkorn_server
    fmt = velkorn_server.LineFormatter("%(levelname)s %(message)s")
    kept = []

    class Keep(logging.Handler):
        def emit(self, record):
            kept.append(record)
    console = logging.StreamHandler(io.StringIO())
    path = tmp_path / "velkorn-server.log"
    shared = velkorn_server.SharedRotatingFileHandler(str(path), encoding="utf-8", maxBytes=1 << 20)
    log = logging.getLogger("test.shared.formatter")
    log.propagate = False
    log.addHandler(Keep())
    for h in (console, shared):
        h.setFormatter(fmt)
        log.addHandler(h)
    try:
        for text in ("eins", "zwei", "zwei", "drei"):
            log.warning("Anfrage %s", text)
        try:
            raise ValueError("kaputt")
        except ValueError:
            log.exception("Fehler %d", 7)
        log.warning("Anfrage %s", "vier")
    finally:
        for h in list(log.handlers):
            log.removeHandler(h)
        shared.close()
    assert len(kept) == 6
    on_console = console.stream.getvalue().splitlines()
    in_file = path.read_text(encoding="utf-8").splitlines()
    assert on_console == in_file
    lines = [x for x in in_file if x.startswith("WARNING") or x.startswith("ERROR")]
    assert lines == ["WARNING Anfrage eins", "WARNING Anfrage zwei", "WARNING Anfrage zwei", "WARNING Anfrage drei",
                     "ERROR Fehler 7", "WARNING Anfrage vier"]
    assert "ValueError: kaputt" in in_file





NO_IMPORT = "Keine Berechtigung, in diesem Archiv ein leeres Dokument zu erzeugen."
LIST, READ, MODIFY, IMPORT = 1, 2, 4, 128


def test_an_administration_save_holds_for_the_next_request_on_another_process(docs):
    """Once the administrator has the answer of a save, a request that any
    process serves obeys the new configuration: here the administrator's own
    import right on an archive, taken away and given back, which every
    process keeps with the user's rights."""
    s = Server(docs)
    try:
        a = logged_in(s)
        readers = [logged_in(s, other_than=a) for _ in range(PROCESSES)]
        readers = [r for r in readers if r.pid != a.pid]

        def refusal(reader):
            answer = ask(reader, "reqCreateEmptyDoc", reader.uid, reader.sid, parameter="10;TEXT")
            return answer.data if answer.reqtype == "respError" else None

        for r in readers:
            assert refusal(r) == NO_IMPORT
        # Several saves in a row, each answer followed at once by requests on
        # the other processes: a process that learns of a save only some
        # time after its answer is caught.
        for n in range(6):
            may = n % 2 == 0
            arc = serverkit.changed(a.mods.doc.VelkornArchive, id=10, modified=False, modified_user=True)
            arc.rights_list = [serverkit.changed(a.mods.doc.VelkornRights, arcid=10, userid=1,
                                                 rights=LIST | READ | MODIFY | (IMPORT if may else 0))]
            saved = ask(a, "reqSaveAdmin", a.uid, a.sid, data=[arc])
            assert saved.reqtype == "respSaveAdmin", saved.data
            for r in readers:
                assert (refusal(r) != NO_IMPORT) == may, (n, r.pid)
    finally:
        out = s.stop()
    assert s.p.returncode == 0, out


def test_a_process_started_again_clears_what_the_ended_one_left(home):
    """The temporary file of an upload that a killed process was receiving
    goes when the launcher starts that process again; the other processes'
    entries stay."""
    var, srv, _ = home
    s = Server(home)
    try:
        journal = os.path.join(srv, ".transfers")
        victim, other = s.pids[1], s.pids[2]
        made = {}
        for pid in (victim, other):
            part = os.path.join(srv, "temp", ".upload-p%d" % pid)
            open(part, "wb").close()
            link = os.path.join(journal, "t-%d-1" % pid)
            os.symlink(part, link)
            made[pid] = (part, link)
        os.kill(victim, signal.SIGKILL)
        deadline = time.time() + 60
        while os.path.exists(made[victim][0]) and time.time() < deadline:
            time.sleep(0.1)
        assert not os.path.exists(made[victim][0]) and not os.path.lexists(made[victim][1])
        assert os.path.exists(made[other][0]) and os.path.lexists(made[other][1])
        os.remove(made[other][1])
        os.remove(made[other][0])
    finally:
        out = s.stop()
    assert s.p.returncode == 0, out


def test_older_revisions_come_from_the_version_control_that_scripts_ini_names(docs, db36):
    """Every process reads scripts.ini at its start: an older revision comes
    from the program its [svn] svnpath names, whichever process serves it."""
    var, srv, profile = docs
    store = os.path.join(srv, "store")
    os.makedirs(store, exist_ok=True)
    with open(os.path.join(store, "7.txt"), "wb") as f:
        f.write(b"current")
    fake = os.path.join(srv, "fake-svn")
    with open(fake, "w") as f:  # svn cat -r N FILE: the revision's text, or an error
        f.write('#!/bin/sh\ncase "$4" in *7.txt) echo "revision $3";; *) echo "no such file" >&2; exit 1;; esac\n')
    os.chmod(fake, 0o755)
    with open(os.path.join(srv, "scripts.ini"), "w", newline="") as f:
        f.write("[svn]\r\nsvnpath = %s\r\n" % fake)
    with open(profile, "a") as f:
        f.write("[Scripts]\nstorages=%s\n" % store)
    db36.execute("UPDATE sys_doc SET oriloc = %s, docloc = %s WHERE gdocid = 7",
                 ("%velkorn-archiv%\\store\\7.txt", "%velkorn-archiv%\\store\\7.txt"))
    s = Server(docs)
    try:
        a = logged_in(s)
        for revision, want in ((2, b"revision 2\n"), (5, b"revision 5\n")):
            b = s.client(other_than=a)
            req = b.mods.xml.create_request(profile="demo", userid=a.uid, sessionid=a.sid, gdocid=7)
            req._kvqReq__reqtype, req.revision, req.version = "reqOri", revision, "%d.0" % revision
            b.send_obj(req)
            head, data = serverkit.read_answer(b.mods, b.sock, timeout=60)
            assert (head.reqtype, data) == ("respDoc", want), (revision, head.data)
            b.close()
    finally:
        out = s.stop()
    assert s.p.returncode == 0, out
    assert "SVN-Konfiguration ist fehlerhaft" not in out

"""Expiry dates through the running server: reqCalculateExpiredDate without a
session (and the address setting), reqResetDLM with its answer sequences,
the two internal archive-wide jobs queued as the administration save queues
them, and those job types refused from a client."""
import datetime
import time

import pytest

import vkdb
from serverkit import history_refused, InProcessServer, Server, Session, write_profile

db36 = vkdb.database_fixture(36)
PW = "pw-dlm"


@pytest.fixture(scope="module")
def mods():
    import kvqServerCore  # noqa: F401
    from serverkit import load_mods
    return load_mods()


def fill(db36):
    for t in ("sys_doc", "sys_arc", "sys_arcxs", "sys_user", "sys_history", "sys_config", "sys_doclifecycle"):
        db36.execute("DELETE FROM %s" % t)
    db36.execute("INSERT INTO sys_arc (arcid, arcname, duration, `interval`) VALUES (7, 'Belege', 2, 'd'),"
                 " (8, 'Leer', 1, 'c'), (9, 'Ohne', 0, 'c')")
    for uid, name, flags in [(1, "admin", "enabled,admin"), (2, "vera", "enabled"), (3, "otto", "enabled")]:
        db36.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (%s, %s, %s, %s)",
                     (uid, name, PW, flags))
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (7, 2, 'read,admin'), (7, 3, 'read'),"
                 " (8, 2, 'read'), (8, 3, 'read')")
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, docdate) VALUES (70, 7, '2031-03-03 08:00'),"
                 " (71, 7, '2031-03-03 08:00'), (80, 8, '2024-01-01')")
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, docdate, expired, expired_setby) VALUES"
                 " (72, 7, '2024-01-01', '2099-01-01', 0)")


@pytest.fixture(scope="module")
def launched(mods, db36, tmp_path_factory):
    fill(db36)
    folder = str(tmp_path_factory.mktemp("expiry"))
    s = Server(mods, folder, write_profile(mods, folder, db36), workers=1)
    yield s
    s.stop()


@pytest.fixture
def server(launched, db36):
    """The documents, archives and users as each test starts from."""
    fill(db36)
    return launched


@pytest.fixture
def inproc(mods, db36, tmp_path):
    """In-process, for the archive-wide jobs put on the request queue as the
    administration save puts them (clients cannot send them; the archive
    table and the workers' pause set)."""
    fill(db36)
    s = InProcessServer(mods, str(tmp_path), write_profile(mods, str(tmp_path), db36), workers=1)
    s.srv.archives = {"demo": {7: type("Arc", (), {"arcname": "Belege"})()}}
    mods.core.VelkornWorkerThread.expiry_job_pause = 0.01
    yield s
    mods.core.VelkornWorkerThread.expiry_job_pause = 1.0
    s.stop()


def history(db, taskid=None):
    sql = "SELECT gdocid, taskid, userid, value1, value2 FROM sys_history"
    if taskid:
        sql += " WHERE taskid = %d" % taskid
    return db.query(sql + " ORDER BY historyid")


def calc(c, mods, gdocid, **kw):
    """reqCalculateExpiredDate as the import program sends it: no session, built
    with the ordinary request builder (its type must survive the type setter)."""
    c.send(reqtype="reqCalculateExpiredDate", profile="demo", gdocid=gdocid, **kw)
    return c.answer()


def test_calculate_without_session(mods, db36, tmp_path):
    # servers of their own, one per address setting (--calc-expiry-from);
    # each request on a connection of its own
    def on(addresses, ask):
        fill(db36)
        s = Server(mods, str(tmp_path), write_profile(mods, str(tmp_path), db36), workers=1,
                   args=("--calc-expiry-from", addresses) if addresses else ())
        try:
            return ask(s)
        finally:
            s.stop()

    # an import host the setting names is told what came of it
    def named(s):
        a = calc(s.client(), mods, 70, userid=5)
        assert (a.reqtype, a.gdocid, a.data) == ("respOK", 70, "reqCalculateExpiredDate ausgeführt")
        assert db36.query("SELECT expired FROM sys_doc WHERE gdocid = 70") == [
            (datetime.datetime(2031, 3, 5, 8, 0),)]
        assert history(db36) == [(70, 115, 1, "05.03.2031", "")]
        # asked again without a session: the date stays, so no second history row
        assert calc(s.client(), mods, 70).reqtype == "respOK"
        assert len(history(db36)) == 1
        # no document, a fixed date: respError without text, no history
        for gdocid in (999, 72):
            a = calc(s.client(), mods, gdocid)
            assert (a.reqtype, a.gdocid, a.data) == ("respError", gdocid, None)
        assert len(history(db36)) == 1
        assert db36.query("SELECT expired FROM sys_doc WHERE gdocid = 72") == [(datetime.datetime(2099, 1, 1),)]
    on("127.0.0.1", named)
    # an address the setting does not list
    assert on("10.1.2.3", lambda s: calc(s.client(), mods, 71).reqtype) == "respAuthError"
    assert on("10.1.2.3, 127.0.0.1", lambda s: calc(s.client(), mods, 71).reqtype) == "respOK"
    # any other client gets one answer whatever came of it: it cannot tell
    # which documents exist (the work is done all the same, after the answer;
    # a second request on the same connection is answered alike)
    def unnamed(s):
        out = {}
        for g in (70, 999, 72, "Ärger"):
            c = s.client()
            out[g] = [calc(c, mods, g), calc(c, mods, g)]
            c.close()
        wait_for(lambda: history(db36) == [(70, 115, 1, "05.03.2031", "")], "the recalculation after the answer")
        return out
    got = on(None, unnamed)
    assert {(a.reqtype, a.gdocid, a.data) for g in got for a in got[g]} == {
        ("respOK", g if isinstance(g, int) else None, "reqCalculateExpiredDate angenommen") for g in got}
    assert db36.query("SELECT expired FROM sys_doc WHERE gdocid = 70") == [(datetime.datetime(2031, 3, 5, 8, 0),)]
    assert db36.query("SELECT expired FROM sys_doc WHERE gdocid = 72") == [(datetime.datetime(2099, 1, 1),)]


def answers(s, parameter):
    """All answers of one reqResetDLM, up to the final one (several may
    arrive in one read)."""
    s.send("reqResetDLM", parameter=parameter)
    out, buf = [], b""
    s.c.sock.settimeout(10)
    while True:
        end = buf.lower().find(b"</kvqreq>")
        if end < 0:
            chunk = s.c.sock.recv(65536)
            assert chunk, "connection closed"
            buf += chunk
            continue
        a = s.mods.xml.xml_to_object(buf[:end + 9].decode("utf-8"))
        buf = buf[end + 9:]
        out.append(a)
        if a.reqtype != "respPending":
            assert buf == b""
            return out


def test_reset_answer_sequences(server, db36):
    db36.execute("UPDATE sys_doc SET expired = '2050-01-01', expired_setby = 0 WHERE gdocid = 71")
    admin, vera, otto = (Session(server, n, PW) for n in ("admin", "vera", "otto"))
    # the administration right on the document's archive; the date comes back from the archive standard
    got = answers(vera, "71")
    assert [a.reqtype for a in got] == ["respPending", "respOK"] and got[-1].data == "reqResetDLM ausgeführt"
    assert db36.query("SELECT expired, expired_setby FROM sys_doc WHERE gdocid = 71") == [
        (datetime.datetime(2031, 3, 5, 8, 0), None)]
    assert history(db36, 119) == [(71, 119, 2, "05.03.2031", "")]
    # refused, then mixed: a pending answer after every reset document, the refusals together
    got = answers(otto, "70;71")
    assert [a.reqtype for a in got] == ["respResetDLMError"]
    assert got[0].data == ("Keine Berechtigung, die Lebensdauer des Dokuments [70] zurück zu setzen."
                           "Keine Berechtigung, die Lebensdauer des Dokuments [71] zurück zu setzen.")
    assert got[0].datatype == "text"
    got = answers(vera, "80;70")
    assert [a.reqtype for a in got] == ["respPending", "respResetDLMError"]
    # the administrator flag: every document; a cleared date writes "leer"
    got = answers(admin, "80;70;999")
    assert [a.reqtype for a in got] == ["respPending"] * 3 + ["respOK"]
    assert (80, 119, 1, "leer", "") in history(db36, 119)
    # an empty piece after the first reset: the general error follows
    got = answers(admin, "70;")
    assert [a.reqtype for a in got] == ["respPending", "respError"]
    for s in (admin, vera, otto):
        s.close()


def wait_for(pred, what):
    deadline = time.time() + 30
    while time.time() < deadline:
        if pred():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def queue_job(server, mods, **fields):
    job = mods.doc.kvqReq()
    for k, v in fields.items():
        setattr(job, k, v)
    server.srv.requestqueue.put(job)


def test_recalculate_for_archives(inproc, mods, db36):
    server = inproc
    queue_job(server, mods, reqtype="recalculate_expired_for_archives", profile="demo", parameter=[7, 9, 12],
              userid=1)
    wait_for(lambda: history(db36, 129), "the closing entry")
    rows = [(g, t, u, v1, v2) for g, t, u, v1, v2 in history(db36)]
    assert rows[0] == (0, 128, 1, "3", "")
    assert sorted(r for r in rows if r[1] == 115) == [(70, 115, 1, "05.03.2031", ""),
                                                       (71, 115, 1, "05.03.2031", "")]
    assert [r[1:] for r in rows if r[1] != 115][1:] == [
        (127, 1, "Belege", "7"), (130, 1, "9", ""), (130, 1, "12", ""), (129, 1, "unbekannt", "12")]
    # the fixed date was not recalculated and lost its flag; nothing else stays flagged
    assert db36.query("SELECT count(*) FROM sys_doc WHERE expired_flags = 1") == [(0,)]


@pytest.mark.parametrize("unit, duration, docdate, want, shown", [
    ("m", 1, "2024-01-31 10:15:00", datetime.datetime(2024, 2, 29, 10, 15), "29.02.2024"),
    ("y", 1, "2024-02-29 00:00:00", datetime.datetime(2025, 2, 28), "28.02.2025"),
    ("w", 2, "2024-03-01 00:00:00", datetime.datetime(2024, 3, 15), "15.03.2024"),
    ("d", 3, "2024-03-01 23:59:59", datetime.datetime(2024, 3, 4, 23, 59, 59), "04.03.2024"),
    ("c", 1, "2024-03-01 00:00:00", None, "leer"),
    ("", 1, "2024-03-01 00:00:00", None, "leer"),
    ("x", 1, "2024-03-01 00:00:00", None, "leer"),
])
def test_set_expired_for_archive(inproc, mods, db36, unit, duration, docdate, want, shown):
    server = inproc
    db36.execute("UPDATE sys_doc SET docdate = %s, expired = '2099-01-01' WHERE gdocid = 70", (docdate,))
    db36.execute("UPDATE sys_doc SET expired_setby = 3, expired = '2098-01-01' WHERE gdocid = 71")
    queue_job(server, mods, reqtype="set_expired_for_archive", profile="demo", arcid=7, parameter=[duration, unit])
    wait_for(lambda: history(db36, 129), "the closing entry")
    assert db36.query("SELECT gdocid, expired, expired_flags, expired_userid FROM sys_doc WHERE arcid = 7"
                      " ORDER BY gdocid") == [(70, want, None, 1), (71, datetime.datetime(2098, 1, 1), None, None),
                                              (72, datetime.datetime(2099, 1, 1), None, None)]
    assert [r[1:4] for r in history(db36)] == [(131, 1, "Belege"), (120, 1, shown), (129, 1, "Belege")]
    assert db36.query("SELECT count(*) FROM sys_config") == [(0,)]


def test_failed_job_leaves_its_marker_for_the_daily_run(inproc, mods, db36):
    server = inproc
    # the flag update fails (its column gone for the moment): the marker stays
    db36.execute("ALTER TABLE sys_doc CHANGE expired_flags expired_flags_x TINYINT NULL")
    try:
        queue_job(server, mods, reqtype="set_expired_for_archive", profile="demo", arcid=7, parameter=[1, "y"])
        wait_for(lambda: history(db36, 129), "the closing entry")
    finally:
        db36.execute("ALTER TABLE sys_doc CHANGE expired_flags_x expired_flags TINYINT NULL")
    assert db36.query("SELECT name, value FROM sys_config") == [("recalculate_" + server.workers[0].name, "7")]
    assert history(db36, 120) == []
    # the daily run completes the archive from the rules and removes the marker
    t = mods.core.VelkornDLMCheck(server.srv)
    t.clock = lambda: datetime.datetime(2024, 3, 7, 23, 0)

    class Keep(mods.core.VelkornDLMCheck):
        def expire_document(self, *a):
            return False

    t = Keep(server.srv)
    t.clock = lambda: datetime.datetime(2024, 3, 7, 23, 0)
    t.check_dlm("demo")
    assert db36.query("SELECT count(*) FROM sys_config") == [(0,)]
    assert db36.query("SELECT expired FROM sys_doc WHERE gdocid = 70") == [(datetime.datetime(2031, 3, 5, 8, 0),)]


def test_internal_jobs_refused_from_a_client(server, db36):
    admin = Session(server, "admin", PW)
    admin.send("set_expired_for_archive", arcid=7, parameter="1;y")
    admin.send("recalculate_expired_for_archives", parameter="7")
    time.sleep(0.5)
    admin.close()
    assert history(db36) == [] and db36.query("SELECT count(*) FROM sys_config") == [(0,)]
    assert db36.query("SELECT count(*) FROM sys_doc WHERE expired IS NOT NULL OR expired_flags IS NOT NULL") == [(1,)]


def test_a_reset_whose_history_is_refused_changes_nothing(server, db36):
    db36.execute("UPDATE sys_doc SET expired = '2050-01-01', expired_setby = 0 WHERE gdocid = 71")
    vera = Session(server, "vera", PW)
    with history_refused(db36):
        got = answers(vera, "71")
    assert [a.reqtype for a in got] == ["respPending", "respResetDLMError"]
    assert got[-1].data == "Die Lebensdauer des Dokuments [71] konnte nicht zurückgesetzt werden."
    assert db36.query("SELECT expired, expired_setby FROM sys_doc WHERE gdocid = 71") == [
        (datetime.datetime(2050, 1, 1), 0)]
    vera.close()

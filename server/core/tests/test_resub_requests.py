"""Resubmission, subscription and absence requests through the running
server (real sockets, the test database, an SMTP server on loopback), and the
workflow end file byte for byte."""
import datetime
import email
import os
import types

import pytest

import vkdb
from serverkit import (history_refused, InProcessServer, mods_fixture, Server, server_object, session, StandIn,
                       write_profile)
from smtpsink import Sink, certs  # noqa: F401 (fixture)

db36 = vkdb.database_fixture(36)

TABLES = ("sys_arc", "sys_doc", "sys_arcxs", "sys_docxs", "sys_history", "sys_user", "sys_group", "sys_groupuser",
          "sys_timer", "sys_timerhist", "sys_holiday", "sys_symlink", "sys_abo", "sys_superior")
PW = "pw-resub"


mods = mods_fixture()


@pytest.fixture
def data(db36):
    for t in TABLES:
        db36.execute("DELETE FROM %s" % t)
    db36.execute("INSERT INTO sys_user (userid, username, userpass, usermail, displayname, flags) VALUES "
                 "(1, 'admin', %s, '', 'Admin', 'enabled,admin'), (2, 'vera', %s, 'vera@example.org', 'Vera', "
                 "'enabled'), (3, 'otto', %s, 'otto@example.org', 'Otto', 'enabled'), "
                 "(4, 'ida', %s, '', 'Ida', 'enabled,superior'), (5, 'max', %s, '', 'Max', 'enabled'), "
                 "(6, 'off', %s, '', 'Off', '')", (PW,) * 6)
    db36.execute("INSERT INTO sys_group (groupid, groupname, flags, email) VALUES "
                 "(7, 'team', 'enabled', 'team@example.org')")
    db36.execute("INSERT INTO sys_groupuser (groupid, userid) VALUES (7, 3)")
    db36.execute("INSERT INTO sys_superior (sup_userid, inf_userid) VALUES (4, 3)")
    db36.execute("INSERT INTO sys_arc (arcid, arcname) VALUES (10, 'Rechnungen'), (11, 'Personal')")
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, docstate_0) VALUES (100, 10, 4), (101, 10, 0), (102, 11, 0)")
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES "
                 "(10, 0, 0, 'list,read'), (11, 1, 0, 'read')")
    return db36


def start(cls, mods, data, certs, tmp_path, monkeypatch):
    monkeypatch.setenv("VELKORN_SMTP_CAFILE", certs.ca)
    sink = Sink(certs).__enter__()
    folder = str(tmp_path)
    spool = tmp_path / "spool"
    spool.mkdir()
    path = write_profile(mods, folder, data)
    with open(path, "a") as f:
        f.write("[Scripts]\nsmtpserver=localhost\nsmtpport=%d\nsendername=archiv@example.org\n"
                "uncclientspooler=%s\n" % (sink.port, spool))
    s = cls(mods, folder, path, workers=1)
    s.sink, s.db, s.spool = sink, data, spool
    return s


@pytest.fixture
def server(mods, data, certs, tmp_path, monkeypatch):
    s = start(Server, mods, data, certs, tmp_path, monkeypatch)
    yield s
    s.stop()
    s.sink.__exit__()


@pytest.fixture
def inproc(mods, data, certs, tmp_path, monkeypatch):
    """In-process: for a worker's clock, its results queue and its check of
    subscriptions called directly."""
    s = start(InProcessServer, mods, data, certs, tmp_path, monkeypatch)
    yield s
    s.stop()
    s.sink.__exit__()


def wf(mods, **kw):
    w = mods.doc.VelkornWorkflow()
    for k, v in kw.items():
        setattr(w, k, v)
    return w


def rows(db, sql, *args):
    return db.query(sql, args or None)


def hist(db):
    return rows(db, "SELECT gdocid, taskid, value1, value2, value3 FROM sys_history ORDER BY historyid")


def flag(db, gdocid):
    return rows(db, "SELECT docstate_0 FROM sys_doc WHERE gdocid = %s", gdocid)[0][0]


# ------------------------------------------------------------------ save request

def test_create_forward_complete(inproc, mods):
    server = inproc
    db = server.db
    vera = session(server, "vera", PW)
    when = datetime.datetime(2030, 5, 4, 9, 0, 0)
    new = wf(mods, gdocid=100, info="Bitte prüfen", comment="dringend", users="3;99", groups="7", options=64,
             date=when)
    r = vera("reqSaveResub", parameter="create", data=[new], gdocid=100)
    assert (r.reqtype, r.data) == ("respOK", None), r.data
    got = rows(db, "SELECT timref, userid_work, groupid, userid_shed, options, info FROM sys_timer ORDER BY timid")
    # one row for otto, one for him as member of the group; the unknown user 99 adds nobody
    assert [g[1:] for g in got] == [(3, 0, 3, 64, "Bitte prüfen"), (3, 7, 3, 64, "Bitte prüfen")]
    assert flag(db, 100) == 5                         # bit 1 set, bit 4 kept
    h = hist(db)
    assert [t for _, t, *_ in h] == [401, 402, 413, 414, 415]
    assert h[0][2:4] == ("Bitte prüfen", "otto") and h[1][3] == "team"
    assert h[4][3] == "Einer für Alle, Benachrichtigung versenden"
    msg = email.message_from_bytes(server.sink.messages[-1].data)
    assert msg["Subject"] == "velkorn Archiv: Sie haben eine neue Wiedervorlage"
    assert server.sink.messages[-1].rcpt == ["otto@example.org", "team@example.org"]

    # otto forwards his entry to vera, with a notice
    otto = session(server, "otto", PW)
    mine = rows(db, "SELECT timid FROM sys_timer WHERE userid_work = 3")[0][0]
    r = otto("reqSaveResub", parameter="forward", data=wf(mods, tim_id=mine, gdocid=100, info="Bitte prüfen",
                                                           users="2", options=64))
    assert r.reqtype == "respOK", r.data
    assert [t for _, t, *_ in hist(db)][5:] == [403]
    assert email.message_from_bytes(server.sink.messages[-1].data)["Subject"] == \
        "velkorn Archiv: Ihnen wurde eine Wiedervorlage weitergeleitet"

    # every open entry set done: the last completion hands the document over
    server.workers[0].clock = lambda: datetime.datetime(2030, 1, 2, 3, 4, 5, 678901)
    [(tim,)] = rows(db, "SELECT timid FROM sys_timer WHERE userid_work = 2")
    r = vera("reqSaveResub", parameter="set_done;asjson", data=wf(mods, tim_id=tim, gdocid=100))
    assert r.reqtype == "respOK" and r.parameter == "json", r.data
    # the forward closed otto's distribution; vera's completion was the last one
    assert rows(db, "SELECT COUNT(*) FROM sys_timer WHERE gdocid = 100 AND (`status` & 4) = 0")[0][0] == 0
    assert flag(db, 100) == 4
    assert [t for _, t, *_ in hist(db)][6:] == [406]
    [end] = os.listdir(server.spool)
    assert end == "02012030030405678901" + server.workers[0].name[7:] + ".wfend"
    assert (server.spool / end).read_bytes() == (
        b"10.100\r\n1\r\nArchivname=Rechnungen\r\nDokumenttitel:=\r\nDocLoc:=\r\nuserid:=2\r\n"
        b"Zusatzfelder=0\r\nZusatzstatus=2\r\nAusgecheckt=0\r\nin Bearbeitung=1")


def test_refusals_and_answer_lines(server, mods):
    db = server.db
    vera = session(server, "vera", PW)
    cases = [
        # parameter, data, expected error text (None: respOK)
        (";create", [wf(mods, gdocid=100, users="3")], "Unbekannter Parameter \n"),
        ("create", [wf(mods, gdocid=100, userid_work=3, info="x")], "Kein Empfänger für Wiedervorlage info=x\n"),
        # a document she may not read: no resubmission that would open it to her
        ("create", [wf(mods, gdocid=102, users="2", info="x")],
         "Keine Leseberechtigung für das Dokument 102, Wiedervorlage nicht angelegt\n"),
        ("create", ["no workflow"], None),
    ]
    for param, objs, want in cases:
        r = vera("reqSaveResub", parameter=param, data=objs)
        assert (r.reqtype, r.data) == (("respOK", None) if want is None else ("respError", want)), param
    assert rows(db, "SELECT COUNT(*) FROM sys_timer")[0][0] == 0
    assert flag(db, 102) == 0


def test_partial_completion_and_cancel(server, mods):
    db = server.db
    # each of vera and otto completes his own entry ("Jeder einzeln")
    db.execute("INSERT INTO sys_timer (timid, timref, gdocid, groupid, userid_work, userid_shed, `status`, options, "
               "info, histid) VALUES (40, 40, 101, 0, 2, 1, 0, 65, 'je', 0), (41, 40, 101, 0, 3, 1, 0, 65, 'je', 0)")
    db.execute("UPDATE sys_doc SET docstate_0 = 1 WHERE gdocid = 101")
    r = session(server, "vera", PW)("reqSaveResub", parameter="set_done", data=wf(mods, tim_id=40, gdocid=101))
    assert r.reqtype == "respOK", r.data
    assert hist(db) == [(101, 416, "je", "Benachrichtigung versenden", "")]
    assert flag(db, 101) == 1 and os.listdir(server.spool) == []
    r = session(server, "otto", PW)("reqSaveResub", parameter="cancel", data=wf(mods, tim_id=41, gdocid=101))
    assert r.reqtype == "respOK", r.data
    assert hist(db)[1:] == [(101, 405, "je", "", "")]
    assert flag(db, 101) == 0
    [end] = os.listdir(server.spool)
    assert (server.spool / end).read_bytes().endswith(b"in Bearbeitung=1\r\n\r\nAbbruch\r\n")



def test_refused_save_hands_over_nothing(server, mods):
    """A save whose transaction rolls back leaves no hand-over file (nor a
    temporary one) for the workflow check and sends no notice; the same save
    committed afterwards does both."""
    db = server.db
    db.execute("INSERT INTO sys_timer (timid, timref, gdocid, groupid, userid_work, userid_shed, `status`, options, "
               "info, histid) VALUES (41, 41, 101, 0, 2, 1, 0, 64, 'je', 0)")
    db.execute("UPDATE sys_doc SET docstate_0 = 1 WHERE gdocid = 101")
    vera = session(server, "vera", PW)
    sent = len(server.sink.messages)
    before = rows(db, "SELECT timid, `status` FROM sys_timer ORDER BY timid")
    with history_refused(db):
        for param, obj in [("cancel", wf(mods, tim_id=41, gdocid=101)),
                           ("create", wf(mods, gdocid=100, info="neu", users="3", options=64))]:
            r = vera("reqSaveResub", parameter=param, data=obj)
            assert r.reqtype == "respError", (param, r.data)
            assert os.listdir(server.spool) == [], param
            assert rows(db, "SELECT timid, `status` FROM sys_timer ORDER BY timid") == before, param
            assert flag(db, 101) == 1 and flag(db, 100) == 4, param
    assert len(server.sink.messages) == sent and hist(db) == []

    r = vera("reqSaveResub", parameter="cancel", data=wf(mods, tim_id=41, gdocid=101))
    assert r.reqtype == "respOK", r.data
    [end] = os.listdir(server.spool)
    assert end.endswith(".wfend")
    assert (server.spool / end).read_bytes().endswith(b"\r\nAbbruch\r\n")
    r = vera("reqSaveResub", parameter="create", data=wf(mods, gdocid=100, info="neu", users="3", options=64))
    assert r.reqtype == "respOK", r.data
    assert len(server.sink.messages) == sent + 1

def test_access_to_existing_entries(server, mods):
    db = server.db
    # a resubmission of vera for otto (ref 50) and one of admin for max (ref 60)
    db.execute("INSERT INTO sys_timer (timid, timref, gdocid, groupid, userid_work, userid_shed, `status`, info, "
               "histid) VALUES (50, 50, 101, 0, 3, 2, 0, 'a', 0), (60, 60, 101, 0, 5, 1, 0, 'b', 9)")
    db.execute("INSERT INTO sys_timerhist (histid, timref, userid, shedid) VALUES (9, 60, 1, 2)")
    today = datetime.date.today()
    db.execute("INSERT INTO sys_holiday (userid_src, userid_dst, `start`, `end`) VALUES (5, 2, %s, %s)",
               (today - datetime.timedelta(days=1), today + datetime.timedelta(days=1)))
    cases = [
        # user, entry, allowed
        ("otto", 50, True),    # worker
        ("vera", 50, True),    # scheduler
        ("max", 50, False),
        ("ida", 50, True),     # otto's superior
        ("vera", 60, True),    # stands in for max today; also an earlier scheduler
        ("otto", 60, False),
    ]
    for name, tim, allowed in cases:
        ask = session(server, name, PW)
        r = ask("reqSaveResub", parameter="change", data=wf(mods, tim_id=tim, gdocid=101, info="neu-%s" % name))
        denied = "Kein Zugriff auf den Workflow mit der timid=%s\n" % tim
        assert (r.data != denied) == allowed, (name, tim, r.data)
    # an earlier scheduler counts only while the entry has a history id
    db.execute("DELETE FROM sys_holiday")
    db.execute("UPDATE sys_timer SET histid = 0 WHERE timid = 60")
    vera = session(server, "vera", PW)
    r = vera("reqSaveResub", parameter="change", data=wf(mods, tim_id=60, gdocid=101, info="x"))
    assert r.data == "Kein Zugriff auf den Workflow mit der timid=60\n"
    # naming her own entry with another resubmission's reference changes her own only
    otto = session(server, "otto", PW)
    db.execute("UPDATE sys_timer SET `status` = 4")  # only finished entries are deleted
    r = otto("reqSaveResub", parameter="delete", data=wf(mods, tim_id=50, tim_ref=60, gdocid=101))
    assert r.reqtype == "respOK", r.data
    assert rows(db, "SELECT timid FROM sys_timer ORDER BY timid") == [(60,)]
    assert [t for _, t, *_ in hist(db)][-1] == 407


def test_need_reconnect_is_only_ever_set(inproc, mods):
    server = inproc
    worker = server.workers[0]
    real = worker.kvqWorkflow
    codes = iter([mods.core.EC_NEEDRECONNECT, mods.core.EC_NOUSERORGROUPERROR])

    class Failing:
        def __getattr__(self, name):
            return getattr(real, name)

        def create_resub(self, doc, *a):
            doc.error = next(codes)
            return 0

    worker.kvqWorkflow = Failing()
    try:
        vera = session(server, "vera", PW)
        objs = [wf(mods, gdocid=100, users="3", info="a"), wf(mods, gdocid=100, users="3", info="b")]
        r = vera("reqSaveResub", parameter="create", data=objs)
        job = server.srv.resultqueue.get(timeout=10)
        while job.reqtype != "reqSaveResub":
            job = server.srv.resultqueue.get(timeout=10)
    finally:
        worker.kvqWorkflow = real
    assert r.data.count("Die Wiedervorlage konnte nicht angelegt werden\n") == 2
    assert job.need_reconnect is True


# ------------------------------------------------------------------ workflow end file

def test_wfend_file_bytes(mods, data, tmp_path):
    folder = str(tmp_path)
    spool = tmp_path / "spool"
    spool.mkdir()
    path = write_profile(mods, folder, data)
    with open(path, "a") as f:
        f.write("[Scripts]\nuncclientspooler=%s\n" % spool)
    w = mods.core.VelkornWorkerThread(server_object(mods, folder, path))
    w._job = mods.xml.create_request(reqtype="reqSaveResub", profile="demo", userid=2)
    stamps = iter([datetime.datetime(2024, 12, 16, 12, 5, 3, 123456)] * 2 +
                  [datetime.datetime(2024, 12, 16, 12, 5, 3, 123457)])
    w.clock = lambda: next(stamps)
    F = lambda name, type_, value: types.SimpleNamespace(name=name, type=type_, value=value)  # noqa: E731
    S = lambda name, mask, value: types.SimpleNamespace(name=name, bitmask=mask, value=value)  # noqa: E731

    def load(doc, gdocid, levels, logid=""):
        assert levels == ["base", "paths", "fields"]
        if gdocid != 100:
            return False
        doc.arcid, doc.gdocid, doc.archive, doc.title = 10, 100, "Rechnungen", "Müller\r\nAbbruch"
        doc.docloc, doc.is_checkout, doc.states = "%velkorn-archiv%\\a.tif", False, [3]
        doc.fields = {1: F("Kunde", 0, "Zoë €"), 2: F("Datum", 1, datetime.datetime(2024, 1, 2, 3, 4, 5)),
                      3: F("Art", 2, None), 4: F("Tags", 3, ""), 5: F("Tabelle", 6, "x"), 6: F("Nr", 1, "☃")}
        doc.statefields = {1: S("Geprüft", 8, True), 2: S("Bezahlt", 16, False)}
        return True

    w.kvqProcessing = StandIn(w.kvqProcessing, load=load)
    res = wf(mods, gdocid=100, tim_ref=77, userid=2, profile="demo")
    # the first name is taken: a later stamp is used, the other file untouched
    taken = spool / "161220241205031234569.wfend"
    name = "16122024120503123456" + w.name[7:] + ".wfend"
    taken = spool / name
    taken.write_bytes(b"other")
    assert w.write_wfendfile(res, True) is True
    assert taken.read_bytes() == b"other"
    [new] = [p for p in os.listdir(spool) if p != name]
    assert new == "16122024120503123457" + w.name[7:] + ".wfend"
    want = ("10.100\r\n77\r\nArchivname=Rechnungen\r\nDokumenttitel:=Müller  Abbruch\r\n"
            "DocLoc:=%velkorn-archiv%\\a.tif\r\nuserid:=2\r\nZusatzfelder=6\r\nKunde:=Zoë €\r\n"
            "Datum:=2024-01-02 03:04:05\r\nArt:=\r\nTags:=\r\nNr:=?\r\nZusatzstatus=4\r\nAusgecheckt=0\r\n"
            "in Bearbeitung=1\r\nGeprüft=8\r\nBezahlt=0\r\n\r\nAbbruch\r\n")
    assert (spool / new).read_bytes() == want.encode("cp1252")
    # without cancel: no line end after the last line
    for p in os.listdir(spool):
        os.remove(spool / p)
    stamps = iter([datetime.datetime(2024, 12, 16, 12, 5, 4)])
    assert w.write_wfendfile(res) is True
    [only] = os.listdir(spool)
    assert (spool / only).read_bytes().endswith(b"Bezahlt=0")
    # a document that cannot be loaded, a profile without spool folder: no file
    assert w.write_wfendfile(wf(mods, gdocid=5, profile="demo")) is False
    w.kvqserver.con["demo"].uncclientspooler = None
    assert w.write_wfendfile(res) is False
    assert os.listdir(spool) == [only]


# ------------------------------------------------------------------ admin deletion

def test_admin_deletion(server, mods):
    db = server.db
    db.execute("INSERT INTO sys_timer (timref, gdocid, groupid, userid_work, userid_shed, `status`) VALUES "
               "(70, 100, 0, 5, 1, 0), (70, 100, 0, 3, 1, 0), (70, 100, 7, 3, 1, 0), (80, 100, 0, 2, 1, 0), "
               "(90, 101, 7, 3, 1, 0)")
    db.execute("UPDATE sys_doc SET docstate_0 = 5 WHERE gdocid = 100")
    db.execute("UPDATE sys_doc SET docstate_0 = 1 WHERE gdocid = 101")
    vera = session(server, "vera", PW)
    assert vera("reqDeleteResub", parameter="70,100").reqtype == "respDenied"
    admin = session(server, "admin", PW)
    r = admin("reqDeleteResub", parameter="70,100")
    assert (r.reqtype, r.data) == ("respOK", "reqDeleteResub ausgeführt")
    assert rows(db, "SELECT timref FROM sys_timer ORDER BY timid") == [(80,), (90,)]
    assert flag(db, 100) == 5            # document 100 still has resubmission 80 open
    h = hist(db)
    assert [(g, t, v1, v3) for g, t, v1, _, v3 in h] == [(0, 103, "70", "7"), (100, 103, "70", "7")]
    assert sorted(h[0][3].split(",")) == ["3", "5"]
    r = admin("reqDeleteResub", parameter=["90,101", "80,100"])
    assert r.reqtype == "respOK" and (flag(db, 100), flag(db, 101)) == (4, 0)
    assert hist(db)[2][3:] == ("", "7")
    assert admin("reqDeleteResub", parameter=[]).reqtype == "respOK"
    assert admin("reqDeleteResub", parameter="90").reqtype == "respError"   # no comma: general error


# ------------------------------------------------------------------ subscriptions

def test_subscriptions_and_notices(inproc, mods):
    server = inproc
    db = server.db
    vera = session(server, "vera", PW)
    # one document she may not read: nothing stored
    r = vera("reqDocAbo", parameter="bitte melden;100;102")
    assert (r.reqtype, r.userid, r.gdocid) == ("respDenied", 0, 102)
    assert rows(db, "SELECT COUNT(*) FROM sys_abo")[0][0] == 0
    for comment in ("bitte melden", "neu"):
        r = vera("reqDocAbo", parameter="%s;100; 101" % comment)
        assert (r.reqtype, r.data) == ("respOK", "reqDocAbo ausgeführt")
    assert rows(db, "SELECT gdocid, userid, info FROM sys_abo ORDER BY gdocid") == [(100, 2, "neu"), (101, 2, "neu")]
    assert vera("reqDocAbo", parameter="nur Text").reqtype == "respOK"
    db.execute("INSERT INTO sys_abo (gdocid, userid, info) VALUES (100, 3, 'otto'), (100, 6, 'aus')")
    r = vera("reqDeleteAbo", parameter="101;102")
    assert (r.reqtype, r.data) == ("respOK", "reqDeleteAbo ausgeführt")
    assert [t for _, t, *_ in hist(db)] == [204, 204, 204, 204, 205, 205]

    # a change by otto: vera and the disabled user are subscribers, otto himself is not told
    worker = server.workers[0]
    db.execute("DELETE FROM sys_history")
    worker._job = mods.xml.create_request(reqtype="reqSave", profile="demo", userid=3)
    try:
        for ids in ("100", [100]):
            worker.check_abo(ids)
    finally:
        worker._job = None
    notes = rows(db, "SELECT userid_work, options, info, comment, `status` FROM sys_timer")
    assert notes == [(2, 256, "Dieses abonnierte Dokument wurde geändert", "neu", 0)]
    assert [(g, t, v1) for g, t, v1, *_ in hist(db)] == [(100, 14, "Vera"), (100, 14, "Vera")]


# ------------------------------------------------------------------ absences

def test_absences(server, mods):
    db = server.db
    vera = session(server, "vera", PW)
    admin = session(server, "admin", PW)
    today = datetime.date.today()
    d = lambda n: (today + datetime.timedelta(days=n)).isoformat()  # noqa: E731
    cases = [
        (vera, "reqSaveHoliday", "2;3;%s" % d(1), ("respError", "Fehler beim Anlegen einer Urlaubsvertretung")),
        (vera, "reqSaveHoliday", "2;3;%s;%s;x" % (d(0), d(1)), ("respError", None)),
        (vera, "reqSaveHoliday", "3;2;%s;%s" % (d(0), d(1)), ("respDenied", None)),
        (vera, "reqSaveHoliday", "2;3;%s;%s" % (d(0), d(0)), ("respOK", "reqSaveHoliday ausgeführt")),
        (vera, "reqSaveHoliday", "2;5;%s;%s" % (d(-3), d(-1)), ("respOK", None)),
        (admin, "reqSaveHoliday", "3;2;%s;%s" % (d(30), d(40)), ("respOK", None)),
    ]
    for ask, req, param, (rtype, text) in cases:
        r = ask(req, parameter=param)
        assert r.reqtype == rtype and (text is None or r.data == text), (req, param, r.data)
    ids = [h for (h,) in rows(db, "SELECT holid FROM sys_holiday ORDER BY holid")]
    assert len(ids) == 3
    # otto's absence cannot be taken over by vera, even naming herself as absent
    r = vera("reqModifyHoliday", parameter="%s;2;3;%s;%s" % (ids[2], d(1), d(2)))
    assert r.reqtype == "respDenied"
    r = vera("reqModifyHoliday", parameter="%s;2;3;%s;%s" % (ids[0], d(0), d(5)))
    assert r.reqtype == "respOK"
    # listing: today's and next month's, not the one that ended; plain and list form
    r = vera("reqGetHoliday", parameter="x;asjson")
    assert r.parameter == "json"
    assert sorted(r.data) == sorted([[ids[0], 2, 3, d(0), d(5)], [ids[2], 3, 2, d(30), d(40)]])
    r = vera("reqGetHoliday", parameter="ASJSON")
    assert r.parameter is None and len(r.data) == 2
    r = vera("reqDeleteHoliday", parameter="%s;2" % ids[0])
    assert (r.reqtype, r.data) == ("respOK", "reqDeleteHoliday ausgeführt")
    h = [(g, t, v1, v2, v3) for g, t, v1, v2, v3 in hist(db)]
    assert h[0] == (0, 137, "2", "3", "%s - %s" % (d(0), d(0)))
    assert h[2][1:3] == (137, "3") and h[3][1:] == (138, "2", "3", "%s - %s" % (d(0), d(5)))
    assert h[4][1:4] == (139, "2", " - ")

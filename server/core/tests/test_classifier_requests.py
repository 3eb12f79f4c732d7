"""Re-OCR command files, the document classifier and the naming-rule
requests through the running server; the classifier is a fake that records
its calls (the real one lies outside the system)."""
import datetime
import os
import re
import threading
import time

import pytest

import vkdb
from serverkit import mods_fixture, InProcessServer, Server, session, write_profile

db36 = vkdb.database_fixture(36)

TABLES = ("sys_arc", "sys_doc", "sys_doctxt", "sys_arcxs", "sys_docxs", "sys_history", "sys_user", "sys_timer",
          "sys_abo", "sys_symlink", "sys_holiday", "sys_groupuser")
PW = "pw-class"


class FakeClassifier:
    """Records every call with its thread's start and end time; training
    calls take a while so that overlaps would show."""

    def __init__(self):
        self.calls, self.lock = [], threading.Lock()
        self.fail_remove = False

    def _note(self, *call):
        start = time.monotonic()
        if call[0] in ("add_class_doc", "remove_classdoc"):
            time.sleep(0.3)
        elif call[0] == "classify":
            time.sleep(0.05)
        with self.lock:
            self.calls.append((call, start, time.monotonic()))

    def get_classes(self):
        self._note("get_classes")
        return []

    def remove_classdoc(self, gdocid):
        self._note("remove_classdoc", gdocid)
        if self.fail_remove:
            raise RuntimeError("Klasse gesperrt")

    def add_class_doc(self, gdocid, text, classname, rules, calc, db=None):
        self._note("add_class_doc", gdocid, text, classname, rules, calc, db is not None)

    def classify(self, text):
        self._note("classify", text)
        if text == "kaputt":
            raise KeyError("kein Modell")
        return "Rechnung"

    def create_naming_rules(self, fulltxt, fields):
        self._note("create_naming_rules", fulltxt)
        return [{"feld": "Müller", "n": 1}, "\U0001d11e"]


mods = mods_fixture()


@pytest.fixture
def data(db36):
    for t in TABLES:
        db36.execute("DELETE FROM %s" % t)
    db36.execute("INSERT INTO sys_user (userid, username, userpass, displayname, flags) VALUES "
                 "(2, 'vera', %s, 'Vera', 'enabled'), (3, 'otto', %s, 'Otto', 'enabled')", (PW, PW))
    db36.execute("INSERT INTO sys_arc (arcid, arcname) VALUES (10, 'Rechnungen'), (11, 'Personal')")
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, docloc, extloc, oriloc) VALUES "
                 "(100, 10, '%velkorn-archiv%/a/Ärger.tif', '', '/o/100.pdf'), (101, 10, '/a/101.tif', '/a/101.png', ''), "
                 "(102, 11, '/a/102.tif', '', '')")
    db36.execute("INSERT INTO sys_doctxt (gdocid, doctxt) VALUES (100, 'Rechnung Nr 7'), (102, 'geheim')")
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (10, 0, 0, 'list,read')")
    return db36


def start(mods, data, tmp_path, classifier=None, spool=True, workers=1, launcher=False):
    """The server with the spool folder tmp_path/spool (made when `spool`):
    the launcher, or in-process with `classifier` given to its workers."""
    folder = str(tmp_path)
    path = write_profile(mods, folder, data)
    spooldir = tmp_path / "spool"
    if spool:
        spooldir.mkdir()
    with open(path, "a") as f:
        f.write("[Scripts]\nuncclientspooler=%s\n" % spooldir)
    if launcher:
        s = Server(mods, folder, path, workers=workers)
    else:
        # In-process: the workers get a fake classifier object of the test's
        # own (the launcher loads none).
        s = InProcessServer(mods, folder, path, workers=workers, classifier=classifier)
    s.spool, s.db = spooldir, data
    return s


@pytest.fixture
def server(mods, data, tmp_path, monkeypatch):
    monkeypatch.setenv("velkorn-archiv", "/opt/velkorn")
    s = start(mods, data, tmp_path, FakeClassifier())
    yield s
    s.stop()


@pytest.fixture
def launched(mods, data, tmp_path, monkeypatch):
    monkeypatch.setenv("velkorn-archiv", "/opt/velkorn")
    s = start(mods, data, tmp_path, launcher=True)
    yield s
    s.stop()


def files(spool):
    return sorted(os.listdir(spool)) if spool.exists() else []


def kom(s):
    return sorted((s.spool / f).read_bytes() for f in files(s.spool))


# ------------------------------------------------------------------ re-OCR

def test_reocr_command_files(launched):
    server = launched
    db = server.db
    db.execute("INSERT INTO sys_abo (gdocid, userid, info) VALUES (100, 3, 'bitte')")
    vera = session(server, "vera", PW)
    # the user field names someone else: the file carries the login name
    r = vera("reqReOCR", parameter="rev 1 €;otto;100; 101 ")
    assert (r.reqtype, r.data, r.userid) == ("respOK", "ReOCR durchgeführt.", 0)
    names = files(server.spool)
    # the time to the microsecond, then the number of the worker that wrote it
    assert len(names) == 2 and all(re.fullmatch(r"\d{20}\d+\.kom", n) for n in names), names
    body = ("[Version]\r\nVersion=3.0\r\n[Command]\r\nCommand=ReOCRFile\r\n"
            "doc_loc=%s\r\next_loc=%s\r\nori_loc=%s\r\nProfil=demo\r\nBenutzer=vera\r\nSvnInfo=rev 1 €\r\ngdocid=%s")
    assert kom(server) == sorted([
        (body % ("/opt/velkorn/a/Ärger.tif", "", "/o/100.pdf", "100")).encode("cp1252"),
        (body % ("/a/101.tif", "/a/101.png", "", " 101 ")).encode("cp1252")])
    # otto subscribed to 100: he is told (history 14 after the document's 229)
    assert db.query("SELECT gdocid, taskid, userid FROM sys_history ORDER BY historyid") == [
        (100, 229, 2), (100, 14, 2), (101, 229, 2)]
    assert db.query("SELECT gdocid, userid_work, options FROM sys_timer") == [(100, 3, 256)]


def test_reocr_refusals(launched):
    server = launched
    vera = session(server, "vera", PW)
    cases = [
        # parameter, answer (reqtype, data, gdocid), command files written
        ("svn;vera", ("respError", "Fehler bei Dokument aktualisieren.", None), 0),
        ("svn;vera;100;999", ("respError", "Dokument [999] konnte nicht geladen werden.", None), 1),
        ("svn;vera;101;102", ("respError", "Dokument [102] konnte nicht geladen werden.", None), 1),  # unreadable
        ("svn;vera;100;", ("respError", "Allgemeiner Serverfehler", None), 1),
        ("svn ☃;vera;100", ("respError", None, 100), 0),                 # outside cp1252
        ("svn\nCommand=DeleteFile;vera;100", ("respError", "Fehler beim Erzeugen der komfile-Datei.", None), 0),
    ]
    for param, want, n in cases:
        for f in files(server.spool):
            os.remove(server.spool / f)
        r = vera("reqReOCR", parameter=param)
        assert (r.reqtype, r.data, r.gdocid) == want, param
        assert len(files(server.spool)) == n, param
    hist = server.db.query("SELECT gdocid FROM sys_history ORDER BY historyid")
    assert hist == [(100,), (101,), (100,)]       # only for files that were written


def test_reocr_without_spool_folder(mods, data, tmp_path):
    s = start(mods, data, tmp_path, spool=False, launcher=True)
    try:
        r = session(s, "vera", PW)("reqReOCR", parameter="svn;vera;100")
        assert (r.reqtype, r.gdocid) == ("respError", 100)
        assert files(s.spool) == [] and data.query("SELECT COUNT(*) FROM sys_history")[0][0] == 0
    finally:
        s.stop()


# ------------------------------------------------------------------ classifier

def test_classifier_answers(server, mods):
    fake = server.workers[0].classifier
    vera = session(server, "vera", PW)
    r = vera("reqGetClasses")
    assert (r.reqtype, r.data) == ("respGetClasses", [])
    r = vera("reqClassify", gdocid=100, data="ignoriert")
    assert (r.reqtype, r.data) == ("respClassify", "Rechnung")
    r = vera("reqClassify", data="kaputt")
    assert (r.reqtype, r.data) == ("respError", "KeyError: 'kein Modell'")
    r = vera("reqClassify")
    assert r.reqtype == "respError" and r.data.startswith("ValueError: ")
    r = vera("reqAddClassDoc", gdocid=100, data=["Rechnung", "r", "c"])
    assert r.reqtype == "respAddClassDoc"
    r = vera("reqAddClassDoc", data=["Text", "Rechnung", "r", "c"])
    assert r.reqtype == "respAddClassDoc"
    r = vera("reqAddClassDoc", gdocid=999, data=["x"])       # the read gate comes first
    assert (r.reqtype, r.gdocid) == ("respDenied", 999)
    r = vera("reqAddClassDoc", gdocid=100, data=["Text", "Rechnung", "r", "c"])
    assert (r.reqtype, r.data) == ("respError", "Allgemeiner Serverfehler")
    # documents she may not read: denied, nothing reaches the classifier
    for req in ("reqClassify", "reqAddClassDoc", "reqCreateNamingRule"):
        r = vera(req, gdocid=102, data=["a", "b", "c"])
        assert (r.reqtype, r.userid, r.gdocid) == ("respDenied", 0, 102), req
    r = vera("reqCreateNamingRule", gdocid=100)
    assert (r.reqtype, r.data) == ("respCreateNamingRule", '[{"feld": "M\\u00fcller", "n": 1}, "\\ud834\\udd1e"]')
    assert [c[0] for c, *_ in fake.calls] == ["get_classes", "classify", "classify", "add_class_doc",
                                              "add_class_doc", "create_naming_rules"]
    assert [c for c, *_ in fake.calls][3:5] == [("add_class_doc", 100, "Rechnung Nr 7", "Rechnung", "r", "c", True),
                                                ("add_class_doc", None, "Text", "Rechnung", "r", "c", True)]
    assert "geheim" not in repr(fake.calls)
    # removal: none without a document id, an answer also after a failure, the lock free again
    fake.fail_remove = True
    vera.send("reqRemoveClassDoc")
    vera.client.silent(0.5)
    r = vera("reqRemoveClassDoc", gdocid=100)
    assert r.reqtype == "respRemoveClassDoc"
    assert vera("reqAddClassDoc", data=["T", "K", "r", "c"]).reqtype == "respAddClassDoc"
    # naming acknowledgements
    assert (vera("reqAddNamingRule").reqtype, vera("reqAutoname", gdocid=100).data) == \
        ("respAddNamingRule", "response von reqAutoname")
    assert vera("reqAutoname", gdocid=999).reqtype == "respDocError"
    assert vera("reqCreateNamingRule").reqtype == "respDocError"


def test_without_classifier(mods, data, tmp_path):
    s = start(mods, data, tmp_path, launcher=True)
    try:
        vera = session(s, "vera", PW)
        for req in ("reqGetClasses", "reqRemoveClassDoc", "reqAddClassDoc", "reqClassify"):
            r = vera(req)
            assert (r.reqtype, r.data) == ("respDocError", "classifier not loaded"), req
        # after its rights check, the same answer instead of the general error
        r = vera("reqCreateNamingRule", gdocid=100)
        assert (r.reqtype, r.data) == ("respDocError", "classifier not loaded")
    finally:
        s.stop()


def test_training_calls_never_overlap(mods, data, tmp_path):
    fake = FakeClassifier()
    s = start(mods, data, tmp_path, fake, workers=3)
    try:
        asks = [session(s, "vera", PW) for _ in range(3)]
        answers = []

        def run(ask, req, **kw):
            answers.append(ask(req, **kw).reqtype)
        threads = [threading.Thread(target=run, args=(asks[0], "reqAddClassDoc"), kwargs={"gdocid": 100,
                                                                                           "data": ["K", "r", "c"]}),
                   threading.Thread(target=run, args=(asks[1], "reqAddClassDoc"), kwargs={"data": ["T", "K", "r", "c"]})]
        for t in threads:
            t.start()
        time.sleep(0.1)
        for _ in range(4):
            run(asks[2], "reqClassify", data="Text")
        for t in threads:
            t.join(30)
    finally:
        s.stop()
    assert sorted(answers) == ["respAddClassDoc"] * 2 + ["respClassify"] * 4
    train = sorted((a, b) for c, a, b in fake.calls if c[0] == "add_class_doc")
    assert train[0][1] <= train[1][0]               # one after the other
    classify = [(a, b) for c, a, b in fake.calls if c[0] == "classify"]
    # classifications ran while a training call was under way
    assert any(train[0][0] < a < train[-1][1] for a, _ in classify)

"""Creates, check-ins and small edits when the storage or the database
fails through the running server: a full and a read-only storage folder (a
small tmpfs mounted over it, as root) refuse the create and the check-in
with an error and leave no row, no file and no temporary behind, and the
check-out is kept; a statement that fails late in a request takes back the
request's earlier statements."""
import contextlib
import os
import subprocess

import pytest

import serverkit
import vkdb
from serverkit import (add_users, history_refused, home_fixture, in_process, mods_fixture, Server,
                       storage_profile, Upload, users_fixture)

db36 = vkdb.database_fixture(36)

USERS = {1: ("admin", "pw-sf-admin"), 4: ("vera", "pw-sf-vera")}


mods = mods_fixture()
home = home_fixture("faults", "store/rs", "store/nrs", "spool")


@pytest.fixture(scope="module")
def server(mods, db36, home):
    add_users(db36, USERS)
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (10, 4, 'list,read,modify,import,awrite,move'), "
                 "(11, 4, 'list,read,import')")
    path = storage_profile(mods, home, db36, "rs", "nrs")
    s = Server(mods, str(home), path, workers=2)
    yield s
    s.stop()


@pytest.fixture
def inproc(mods, server, home):
    """In-process: for a worker whose database link is replaced by a failing one."""
    with in_process(mods, home, home / "demo.con", USERS) as s:
        yield s


users = users_fixture(USERS)


@contextlib.contextmanager
def mounted(folder, size="64k"):
    """A tmpfs of `size` over `folder` while the block runs; skips where
    mounting is not allowed (no root, no mount namespace rights)."""
    folder.mkdir(parents=True, exist_ok=True)
    if os.geteuid() != 0:
        pytest.skip("mounting a small storage needs root")
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size, "tmpfs", str(folder)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip("tmpfs cannot be mounted here: %s" % r.stderr.strip())
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", str(folder)], check=True)


def fill(folder):
    """Takes every free byte of the file system of `folder`."""
    fd = os.open(folder / "filler", os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        while os.write(fd, b"\0" * 4096) > 0:
            pass
    except OSError:
        pass
    finally:
        os.close(fd)


def read_only(folder):
    subprocess.run(["mount", "-o", "remount,ro", str(folder)], check=True)


def files_below(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file() and p.name != "filler")


def journal(home):
    folder = home / ".transfers"
    return sorted(os.listdir(folder)) if folder.exists() else []


def create(server, user, size):
    """reqCreateDocument of one file of `size` bytes into archive 10."""
    u = Upload(server, user, "reqCreateDocument", shortxml=False, gdocid=1,
               parameter=["10", "AltDMS", 5, ["docloc", size, ".tif", ""]])
    a = u.answer()
    if a.reqtype == "respSendFile":
        u.body([b"t" * size])
        a = u.answer()
    return a


@pytest.fixture
def no_docs(db36):
    for t in ("sys_doc", "sys_history"):
        db36.execute("DELETE FROM %s" % t)
    return db36


def fail(folder, fault):
    fill(folder) if fault == "full" else read_only(folder)


@pytest.mark.parametrize("fault", ["full", "read-only"])
def test_create_on_a_faulty_storage_leaves_nothing(server, users, no_docs, home, fault):
    vera, db36 = users[4], no_docs
    with mounted(home / "store" / "rs") as rs:
        # the dated folder exists already; then the storage fails
        assert create(server, vera, 10).reqtype == "respOK"
        db36.execute("DELETE FROM sys_doc")
        for p in rs.rglob("*.tif"):
            p.unlink()
        fail(rs, fault)
        a = create(server, vera, 200000)
        assert (a.reqtype, a.data) == ("respError", "Fehler beim Speichern der Datei"), fault
        assert db36.query("SELECT gdocid FROM sys_doc") == []
        assert db36.query("SELECT taskid FROM sys_history WHERE taskid = 134") == [(134,)]  # the first one only
        assert files_below(rs) == [] and journal(home) == []
    # the storage back: the same create goes through
    assert create(server, vera, 200000).reqtype == "respOK"


class LostCommit:
    """A worker's connection whose commit loses its answer: the commit is
    carried out (or not) on the real link, then fails as a broken link does."""

    def __init__(self, mods, real, carried_out):
        self.mods, self.real, self.carried_out, self.lost = mods, real, carried_out, False

    def commit(self):
        (self.real.commit if self.carried_out else self.real.rollback)()
        self.lost = True
        raise self.mods.proc.sql.OperationalError(2013, "Lost connection to server during query")

    @property
    def last_failure_reached_server(self):
        return self.lost or self.real.last_failure_reached_server

    def __getattr__(self, name):
        return getattr(self.real, name)


@pytest.mark.parametrize("carried_out", [True, False])
def test_a_commit_without_answer_is_answered_neither_way(inproc, no_docs, home, mods, carried_out, caplog):
    """The link breaks after the create's COMMIT was sent: the server cannot
    know whether the document is stored, so it answers neither success nor
    failure (the connection ends) and removes nothing; the placed file stays
    noted for the start-up cleanup, which keeps it when its row is there."""
    server, users = inproc
    vera, db36 = users[4], no_docs
    for f in (home / "store" / "rs").rglob("*.tif"):
        f.unlink()
    real = [w.db["demo"] for w in server.workers]
    for w, conn in zip(server.workers, real):
        w.db["demo"] = LostCommit(mods, conn, carried_out)
    try:
        u = Upload(server, vera, "reqCreateDocument", shortxml=False, gdocid=1,
                   parameter=["10", "AltDMS", 5, ["docloc", 3000, ".tif", ""]])
        assert u.answer().reqtype == "respSendFile"
        u.body([b"t" * 3000])
        assert u.closed_by_server()
    finally:
        for w, conn in zip(server.workers, real):
            w.db["demo"] = conn
    assert "beim Commit verloren" in caplog.text and "Allgemeiner Serverfehler" not in caplog.text
    rows = db36.query("SELECT docloc FROM sys_doc")
    assert len(rows) == (1 if carried_out else 0)
    placed = list((home / "store" / "rs").rglob("*.tif"))
    assert [p.read_bytes() for p in placed] == [b"t" * 3000]
    notes = [home / ".transfers" / n for n in journal(home)]
    assert [os.path.realpath(n) for n in notes] == [os.path.realpath(placed[0])]
    for f in notes + placed:
        f.unlink()
    # the worker goes on with the next request
    assert create(server, vera, 10).reqtype == "respOK"


@pytest.mark.parametrize("fault", ["full", "read-only"])
def test_checkin_on_a_faulty_storage_keeps_the_checkout(server, users, no_docs, home, fault):
    vera, db36 = users[4], no_docs
    with mounted(home / "store" / "nrs") as nrs:
        (nrs / "7.docx").write_bytes(b"orig 7")
        stored = "%velkorn-archiv%\\store\\nrs\\7.docx"
        db36.execute("INSERT INTO sys_doc (gdocid, arcid, docname, filename, oriloc, docloc, checkout) VALUES "
                     "(7, 10, 'Doc 7', 'Brief 7', %s, %s, 4)", (stored, stored))
        copy = home / "checkout" / "7" / "Brief 7.docx"
        copy.parent.mkdir(parents=True, exist_ok=True)
        copy.write_bytes(b"edited 7" * 20000)
        fail(nrs, fault)
        a = vera.ask("reqCheckin", gdocid=7)
        assert (a.reqtype, a.data) == (
            "respError", "Die eingecheckte Datei konnte nicht im Archiv gespeichert werden"), fault
        assert (nrs / "7.docx").read_bytes() == b"orig 7" and copy.exists()
        assert files_below(nrs) == ["7.docx"] and journal(home) == []
        assert db36.query("SELECT checkout FROM sys_doc WHERE gdocid = 7") == [(4,)]
        assert db36.query("SELECT taskid FROM sys_history") == []
    copy.unlink()


def test_a_late_failing_statement_takes_back_the_request(server, users, db36):
    """A trigger refuses the history entry that each request writes last:
    the request answers an error and its earlier statements are gone."""
    vera = users[4]
    x = db36.execute
    for t in ("sys_doc", "sys_history", "sys_com", "sys_doclink", "sys_doctxt"):
        x("DELETE FROM %s" % t)
    x("INSERT INTO sys_doc (gdocid, arcid, docname) VALUES (7, 10, 'Alt'), (8, 10, 'Acht')")
    x("INSERT INTO sys_doctxt (gdocid, doctags) VALUES (7, 'a'), (8, 'b')")
    with history_refused(db36):
        state = lambda: (db36.query("SELECT gdocid, arcid, docname FROM sys_doc ORDER BY gdocid"),
                         db36.query("SELECT gdocid, doctags FROM sys_doctxt ORDER BY gdocid"),
                         db36.query("SELECT COUNT(*) FROM sys_com")[0][0],
                         db36.query("SELECT COUNT(*) FROM sys_doclink")[0][0])
        before = state()
        cases = [  # request, fields -> the answer's type
            ("reqSaveDocName", dict(parameter="7;8", data="Neu"), "respError"),
            ("reqSaveTags", dict(parameter="7;8", data="x;y"), "respError"),
            ("reqCreateCommentary", dict(gdocid=7, data="Kommentar"), "respError"),
            ("reqCreateNewLink", dict(parameter="Akte;7,8"), "respError"),
            ("reqMoveDoc", dict(parameter="7,10,11"), "respError"),
        ]
        for reqtype, fields, answer in cases:
            a = vera.ask(reqtype, **fields)
            assert a.reqtype == answer, (reqtype, a.data)
            assert state() == before, reqtype
    # without the trigger the same requests change what they should
    assert vera.ask("reqSaveDocName", parameter="7;8", data="Neu").reqtype == "respOK"
    assert db36.query("SELECT docname FROM sys_doc ORDER BY gdocid") == [("Neu",), ("Neu",)]


def test_refused_history_takes_back_absences_subscriptions_and_resubmissions(server, users, db36):
    vera, admin = users[4], users[1]
    x = db36.execute
    for t in ("sys_doc", "sys_history", "sys_holiday", "sys_abo", "sys_timer"):
        x("DELETE FROM %s" % t)
    x("INSERT INTO sys_doc (gdocid, arcid, docname, docstate_0) VALUES (7, 10, 'Sieben', 1), (8, 10, 'Acht', 0)")
    x("INSERT INTO sys_holiday (holid, userid_src, userid_dst, `start`, `end`) VALUES "
      "(50, 4, 1, '2026-01-01', '2026-01-10')")
    x("INSERT INTO sys_abo (gdocid, userid, info) VALUES (8, 4, 'alt')")
    x("INSERT INTO sys_timer (timid, timref, gdocid, userid_work, groupid, `status`) VALUES (70, 70, 7, 4, 0, 0)")

    def note(gdocid, taskid):
        h = server.mods.doc.VelkornHistory()
        h.gdocid, h.taskid, h.userid, h.value1 = gdocid, taskid, 4, "v"
        return h
    state = lambda: [db36.query(q) for q in (
        "SELECT holid, userid_src, userid_dst, `start`, `end` FROM sys_holiday ORDER BY holid",
        "SELECT gdocid, userid, info FROM sys_abo ORDER BY gdocid",
        "SELECT timid, gdocid FROM sys_timer",
        "SELECT gdocid, docstate_0 FROM sys_doc ORDER BY gdocid",
        "SELECT COUNT(*) FROM sys_history")]
    cases = [  # who, request, fields, the error text
        (vera, "reqSaveHoliday", dict(parameter="4;1;2026-02-01;2026-02-05"),
         "Fehler beim Speichern einer Urlaubsvertretung"),
        (vera, "reqModifyHoliday", dict(parameter="50;4;1;2026-03-01;2026-03-05"),
         "Fehler beim Ändern einer Urlaubsvertretung"),
        (vera, "reqDeleteHoliday", dict(parameter="50;4"), "Fehler beim Löschen einer Urlaubsvertretung"),
        # the first entry refused: the list ends there, nothing stays
        (vera, "reqDocAbo", dict(parameter="neu;7;8"), "Fehler beim Speichern eines Abonnements [7]"),
        (vera, "reqDeleteAbo", dict(parameter="8"), "Fehler beim Löschen eines Abonnements [8]"),
        (admin, "reqDeleteResub", dict(parameter="70,7"), "Fehler beim Löschen einer Wiedervorlage (Admin)"),
        (vera, "reqSaveHistory", dict(history=[note(7, 900)], data=[note(8, 901)]),
         "Fehler beim Schreiben der Historie"),
    ]
    before = state()
    with history_refused(db36):
        for who, reqtype, fields, text in cases:
            a = who.ask(reqtype, **fields)
            assert (a.reqtype, a.data) == ("respError", text), reqtype
            assert state() == before, reqtype
    # without the trigger the same requests go through
    for who, reqtype, fields, _ in cases:
        assert who.ask(reqtype, **fields).reqtype == "respOK", reqtype
    assert db36.query("SELECT gdocid, docstate_0 FROM sys_doc ORDER BY gdocid") == [(7, 0), (8, 0)]
    assert db36.query("SELECT COUNT(*) FROM sys_holiday")[0][0] == 1


def test_admin_archive_steps_are_all_or_nothing(server, users, db36, mods):
    admin = users[1]
    x = db36.execute
    x("DELETE FROM sys_history")
    x("DELETE FROM sys_arc WHERE arcid > 11")
    arcs = lambda: db36.query("SELECT arcid, arcname, tblname FROM sys_arc ORDER BY arcid")
    arc = lambda **kw: serverkit.changed(mods.doc.VelkornArchive, **kw)
    before = arcs()
    # a new archive without a table name is refused and writes nothing,
    # with or without the key that would hand back its id
    for new in (dict(id=40, tempid="{a}", arcname="Ohne", type=1),
                dict(id=5, arcname="Ohne Schluessel", type=1)):
        a = admin.ask("reqSaveAdmin", data=arc(lgrid=0, flags=1, modified_user=True, **new))
        assert a.reqtype == "respSaveAdminError", new
        assert a.data.startswith("Fehler beim Ändern eines Archivs ["), a.data
        assert arcs() == before and db36.query("SELECT COUNT(*) FROM sys_history")[0][0] == 0
    # the record's history refused: the renamed row goes back, the answer says so
    with history_refused(db36):
        a = admin.ask("reqSaveAdmin", data=arc(id=10, lgrid=0, arcname="Umbenannt", flags=1, type=1))
        assert a.reqtype == "respSaveAdminError"
        assert arcs() == before
    a = admin.ask("reqSaveAdmin", data=arc(id=40, tempid="{a}", lgrid=0, arcname="Mit", tblname="mit", type=1))
    assert (a.reqtype, a.parameter) == ("respSaveAdmin", "{a},40")
    assert (40, "Mit", "mit") in arcs()

"""Document file requests through the running server: check-out, the list of
check-outs, check-in with its re-OCR command file, and the synchronisation of
a checked-out file, with raw client sockets for the bodies."""
import contextlib
import datetime
import os
import re
import shutil
import time

import pytest

import vkdb
from serverkit import (add_users, edit_table, history_refused, home_fixture, in_process, mods_fixture, read_answer,
                       release_edits, Server, Session, storage_profile, Upload, upload, users_fixture, write_profile)

db36 = vkdb.database_fixture(36)

USERS = {1: ("admin", "pw-fr-admin"), 4: ("vera", "pw-fr-vera"), 5: ("otto", "pw-fr-otto"),
         6: ("ida", "pw-fr-ida")}


mods = mods_fixture()
home = home_fixture("files", "store/rsarchiv", "store/nrs", "spool")


@pytest.fixture(scope="module")
def server(mods, db36, home):
    add_users(db36, USERS)
    s = Server(mods, str(home), profiles(mods, db36, home), workers=2, transfers=2)
    yield s
    s.stop()


def profiles(mods, db, home):
    """The profile of the tests, and "ohnespool" of the same database without
    the folder of the command files."""
    path = storage_profile(mods, home, db, "rsarchiv", "nrs")
    bare = write_profile(mods, str(home), db, name="ohnespool")
    with open(bare, "a") as f:
        f.write("[Scripts]\narchive_rs=rsarchiv\narchive_nrs=nrs\nstorages=%s\n" % (home / "store"))
    return [path, bare]


@contextlib.contextmanager
def bounded(mods, home, **bounds):
    """In-process, beside the module's server (a second launcher on the same
    database is refused): the workers' class attributes `bounds` set while
    the block runs; the server and its sessions."""
    W = mods.core.VelkornWorkerThread
    saved = {k: getattr(W, k) for k in bounds}
    for k, v in bounds.items():
        setattr(W, k, v)
    try:
        with in_process(mods, home, home / "demo.con", USERS, transfers=2) as s:
            yield s
    finally:
        for k, v in saved.items():
            setattr(W, k, v)


users = users_fixture(USERS)


def original(home, gdocid, rs=False):
    return home / "store" / ("rsarchiv" if rs else "nrs") / ("%d.docx" % gdocid)


@pytest.fixture
def docs(server, db36, home):
    """Documents 7, 12, 13 (archive 10; vera and otto read and change, ida
    reads, admin administers), 14 stored revision-safe; originals hold
    b"orig <id>"; nothing checked out, no check-out copies, an empty spool."""
    for t in ("sys_doc", "sys_arcxs", "sys_history"):
        db36.execute("DELETE FROM %s" % t)
    for gdocid, rs in ((7, False), (12, False), (13, False), (14, True)):
        f = original(home, gdocid, rs)
        if f.exists():
            f.chmod(0o644)
        f.write_bytes(b"orig %d" % gdocid)
        stored = "%%velkorn-archiv%%\\store\\%s\\%d.docx" % ("rsarchiv" if rs else "nrs", gdocid)
        db36.execute("INSERT INTO sys_doc (gdocid, arcid, docname, filename, oriloc, docloc, docdate) VALUES "
                     "(%s, 10, %s, %s, %s, %s, '2026-01-02 08:00:00')",
                     (gdocid, "Doc %d" % gdocid, "Brief %d" % gdocid, stored, stored))
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (10, 4, 'list,read,modify'), "
                 "(10, 5, 'list,read,modify'), (10, 6, 'list,read'), (10, 1, 'list,read,modify,admin')")
    for p in (home / "spool").iterdir():
        p.unlink()
    co = home / "checkout"
    if co.exists():
        for d in co.iterdir():
            if not d.is_dir():  # the mark of a copy handed out
                d.unlink()
                continue
            for f in d.iterdir():
                f.unlink()
            d.rmdir()
    release_edits(server, *USERS[1])
    return db36


def history(db):
    return db.query("SELECT gdocid, taskid, userid FROM sys_history ORDER BY historyid")


def checkout_copy(home, gdocid, content, name=None):
    folder = home / "checkout" / str(gdocid)
    folder.mkdir(parents=True, exist_ok=True)
    f = folder / (name or "Brief %d.docx" % gdocid)
    f.write_bytes(content)
    return f


# ------------------------------------------------------------------ check-out and list

def test_checkout_and_list(server, users, docs):
    vera, otto, ida = users[4], users[5], users[6]
    assert otto.ask("reqEdit", gdocid=12).reqtype == "respAccess"
    cases = [  # user, document, answer, text
        (vera, 7, "respOK", "reqCheckout ausgeführt"),
        (vera, 7, "respOK", "reqCheckout ausgeführt"),         # again: still his
        (otto, 7, "respError", "Das Dokument wurde von einem anderen Benutzer ausgecheckt."),
        (vera, 12, "respError", "Das Dokument wird von einem anderen Benutzer bearbeitet."),
        (otto, 12, "respOK", "reqCheckout ausgeführt"),         # his own edit
        (ida, 13, "respDenied", None),                          # read only
        (vera, 13, "respOK", "reqCheckout ausgeführt"),
    ]
    for user, gdocid, reqtype, text in cases:
        a = user.ask("reqCheckout", gdocid=gdocid)
        assert (a.reqtype, a.gdocid, a.data) == (reqtype, gdocid, text), (user.userid, gdocid)
    assert docs.query("SELECT gdocid, checkout FROM sys_doc WHERE checkout IS NOT NULL ORDER BY gdocid") == [
        (7, 4), (12, 5), (13, 4)]
    assert history(docs) == [(7, 202, 4), (7, 202, 4), (12, 202, 5), (13, 202, 4)]
    a = vera.ask("reqGetCheckouts")
    assert (a.reqtype, a.data, a.gdocid) == ("respGetCheckouts", "7;13", None)
    a = ida.ask("reqGetCheckouts", gdocid=3)
    assert (a.reqtype, a.data, a.gdocid) == ("respGetCheckouts", None, 3)


def test_checkout_of_a_held_row_or_a_failing_write_is_refused_plainly(server, users, docs):
    """A document whose row another database session holds, and a database
    that refuses the write (as a full disk does): the check-out is refused
    with its own text, not the general error after the lock waits, and
    leaves neither the holder nor a history entry."""
    vera = users[4]
    holder = vkdb.connect(docs.name)
    try:
        cur = holder.cursor()
        cur.execute("BEGIN")
        cur.execute("SELECT gdocid FROM sys_doc WHERE gdocid = 7 FOR UPDATE")
        a = vera.ask("reqCheckout", gdocid=7)
        assert (a.reqtype, a.data) == ("respError", "Das Dokument wird von einem anderen Benutzer bearbeitet.")
        holder.rollback()
    finally:
        holder.close()
    docs.execute("CREATE TRIGGER full_disk BEFORE UPDATE ON sys_doc FOR EACH ROW "
                 "SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = 1021, MESSAGE_TEXT = 'Disk full (Prüfung)'")
    try:
        a = vera.ask("reqCheckout", gdocid=12)
        assert (a.reqtype, a.data) == ("respError", "Das Dokument konnte nicht ausgecheckt werden.")
    finally:
        docs.execute("DROP TRIGGER full_disk")
    assert docs.query("SELECT gdocid FROM sys_doc WHERE checkout IS NOT NULL") == []
    assert history(docs) == []
    # both go through once the row is free and the disk has room
    for gdocid in (7, 12):
        assert vera.ask("reqCheckout", gdocid=gdocid).reqtype == "respOK"
    assert history(docs) == [(7, 202, 4), (12, 202, 4)]


# ------------------------------------------------------------------ check-in

def kom_files(home):
    return sorted((home / "spool").iterdir())


def test_checkin_cases(server, users, docs, home):
    vera, otto, admin = users[4], users[5], users[1]
    docs.execute("UPDATE sys_doc SET checkout = 5 WHERE gdocid IN (7, 12, 14)")
    docs.execute("UPDATE sys_doc SET checkout = 4 WHERE gdocid = 13")
    assert vera.ask("reqCheckin", gdocid=99).reqtype == "respError"
    docs.execute("INSERT INTO sys_doc (gdocid, arcid) VALUES (20, 10)")
    a = vera.ask("reqCheckin", gdocid=20)
    assert (a.reqtype, a.data) == ("respError", "Das Dokument war nicht ausgecheckt")
    a = vera.ask("reqCheckin", gdocid=7)
    assert (a.reqtype, a.data) == ("respError", "Das Dokument wurde von einem anderen Benutzer ausgecheckt")
    # an administrator checks in otto's document; the copy goes back over the original
    copy = checkout_copy(home, 7, b"edited 7")
    a = admin.ask("reqCheckin", gdocid=7, parameter="5;rev 12;otto")
    assert (a.reqtype, a.data, a.gdocid) == ("respOK", "ReOCR durchgeführt.", None)
    assert original(home, 7).read_bytes() == b"edited 7" and not copy.exists() and not copy.parent.exists()
    (kom,) = kom_files(home)
    # the time to the microsecond, then the number of the worker's thread
    assert re.fullmatch(r"\d{20}\d+\.kom", kom.name), kom.name
    ori = str(home / "store" / "nrs" / "7.docx")
    assert kom.read_bytes() == ("[Version]\r\nVersion=3.0\r\n[Command]\r\nCommand=ReOCRFile\r\n"
                                "doc_loc=%s\r\next_loc=\r\nori_loc=%s\r\nProfil=demo\r\nBenutzer=admin\r\n"
                                "SvnInfo=rev 12\r\ngdocid=7" % (ori, ori)).encode("cp1252")
    assert history(docs) == [(7, 203, 1), (7, 229, 1)]
    assert docs.query("SELECT checkout FROM sys_doc WHERE gdocid = 7") == [(None,)]
    # a control character in a line: no command file, but the check-in itself is done and
    # answered so; the copy is still removed
    docs.execute("DELETE FROM sys_history")
    copy = checkout_copy(home, 13, b"edited 13")
    a = vera.ask("reqCheckin", gdocid=13, parameter="4;a\tb;vera")
    assert (a.reqtype, a.data) == ("respOK", "reqCheckin ausgeführt")
    assert len(kom_files(home)) == 1 and original(home, 13).read_bytes() == b"edited 13"
    assert not copy.exists() and history(docs) == [(13, 203, 4)]
    assert docs.query("SELECT checkout FROM sys_doc WHERE gdocid = 13") == [(None,)]
    # a read-only original stays intact; the copy stays; the check-out is kept (nothing was stored)
    docs.execute("DELETE FROM sys_history")
    original(home, 12).chmod(0o444)
    copy = checkout_copy(home, 12, b"edited 12")
    a = otto.ask("reqCheckin", gdocid=12)
    assert (a.reqtype, a.data) == ("respError", "Die eingecheckte Datei konnte nicht im Archiv gespeichert werden")
    assert original(home, 12).read_bytes() == b"orig 12" and copy.exists()
    assert history(docs) == []
    assert docs.query("SELECT checkout FROM sys_doc WHERE gdocid = 12") == [(5,)]
    # once the original is writable again the same check-in goes through
    original(home, 12).chmod(0o644)
    koms = kom_files(home)
    a = otto.ask("reqCheckin", gdocid=12)
    assert a.reqtype == "respOK" and original(home, 12).read_bytes() == b"edited 12" and not copy.exists()
    new_koms = [k for k in kom_files(home) if k not in koms]
    assert len(new_koms) == 1
    new_koms[0].unlink()
    assert docs.query("SELECT checkout FROM sys_doc WHERE gdocid = 12") == [(None,)]
    assert history(docs)[-2:] == [(12, 203, 5), (12, 229, 5)]
    # revision-safe: only released, original and copy untouched
    copy = checkout_copy(home, 14, b"edited 14")
    a = otto.ask("reqCheckin", gdocid=14)
    assert (a.reqtype, a.data) == ("respOK", "reqCheckin ausgeführt")
    assert original(home, 14, rs=True).read_bytes() == b"orig 14" and copy.exists()
    # no copy at all: released, nothing else
    docs.execute("UPDATE sys_doc SET checkout = 5 WHERE gdocid = 7")
    a = otto.ask("reqCheckin", gdocid=7)
    assert (a.reqtype, a.data) == ("respOK", "reqCheckin ausgeführt") and len(kom_files(home)) == 1
    # a profile without the command files' folder: refused before anything
    # changes, naming the setting; no file anywhere
    bare = Session(server, *USERS[5], profile="ohnespool")
    try:
        docs.execute("UPDATE sys_doc SET checkout = 5 WHERE gdocid = 7")
        copy = checkout_copy(home, 7, b"edited again")
        a = bare.ask("reqCheckin", gdocid=7)
        assert (a.reqtype, a.data) == ("respError",
                                       "Im Profil ohnespool ist kein Ordner uncclientspooler eingestellt.")
        assert original(home, 7).read_bytes() == b"edited 7" and copy.exists() and len(kom_files(home)) == 1
        assert docs.query("SELECT checkout FROM sys_doc WHERE gdocid = 7") == [(5,)]
    finally:
        bare.close()


def test_checkin_after_the_whole_copy_folder_went(server, users, docs, home):
    """A copy handed out with the file (reqOri with "checkout") whose whole
    folder was removed behind the server's back: the check-in keeps the
    check-out and says the copy is missing, as for the copy alone.  A
    check-out that never handed out a copy is released as before, also
    after an earlier one of the document did."""
    vera = users[4]
    vera.send("reqOri", gdocid=7, parameter="base;paths;checkout")
    head, data = read_answer(vera.mods, vera.c.sock, timeout=30)
    assert (head.reqtype, data) == ("respDoc", b"orig 7")
    shutil.rmtree(home / "checkout" / "7")
    a = vera.ask("reqCheckin", gdocid=7)
    assert (a.reqtype, a.data) == ("respError", "Die ausgecheckte Datei fehlt, das Dokument bleibt ausgecheckt")
    assert docs.query("SELECT checkout FROM sys_doc WHERE gdocid = 7") == [(4,)]
    assert original(home, 7).read_bytes() == b"orig 7" and history(docs) == []
    # released beside the server; checked out again without a copy
    docs.execute("UPDATE sys_doc SET checkout = NULL WHERE gdocid = 7")
    assert vera.ask("reqCheckout", gdocid=7).reqtype == "respOK"
    a = vera.ask("reqCheckin", gdocid=7)
    assert (a.reqtype, a.data) == ("respOK", "reqCheckin ausgeführt")
    assert docs.query("SELECT checkout FROM sys_doc WHERE gdocid = 7") == [(None,)]
    assert original(home, 7).read_bytes() == b"orig 7"


def test_checkin_without_holder_field_and_with_a_lost_copy(server, users, docs, home):
    """An administrator's check-in of another user's check-out needs no
    holder in parameter; a copy removed behind the server's back (its
    folder left) keeps the holder's check-out, and the administrator's
    check-in frees the document, storing nothing and saying so."""
    otto, admin = users[5], users[1]
    docs.execute("UPDATE sys_doc SET checkout = 5 WHERE gdocid IN (7, 13)")
    copy = checkout_copy(home, 7, b"edited by otto")
    for parameter in (None, ""):
        docs.execute("UPDATE sys_doc SET checkout = 5 WHERE gdocid = 7")
        copy = checkout_copy(home, 7, b"edited by otto")
        a = admin.ask("reqCheckin", gdocid=7, **({} if parameter is None else {"parameter": parameter}))
        assert (a.reqtype, a.data) == ("respOK", "ReOCR durchgeführt."), a.data
        assert original(home, 7).read_bytes() == b"edited by otto" and not copy.exists()
        assert docs.query("SELECT checkout FROM sys_doc WHERE gdocid = 7") == [(None,)]
    copy = checkout_copy(home, 13, b"edited 13")
    copy.unlink()
    a = otto.ask("reqCheckin", gdocid=13)
    assert (a.reqtype, a.data) == ("respError", "Die ausgecheckte Datei fehlt, das Dokument bleibt ausgecheckt")
    assert docs.query("SELECT checkout FROM sys_doc WHERE gdocid = 13") == [(5,)]
    a = admin.ask("reqCheckin", gdocid=13)
    assert (a.reqtype, a.data) == ("respOK", "Eingecheckt; die ausgecheckte Datei fehlte, es wurde nichts Neues "
                                             "gespeichert, das Original bleibt unverändert")
    assert docs.query("SELECT checkout FROM sys_doc WHERE gdocid = 13") == [(None,)]
    assert original(home, 13).read_bytes() == b"orig 13" and not copy.parent.exists()
    for k in kom_files(home):
        k.unlink()


# ------------------------------------------------------------------ synchronisation

def test_sync_uploads(server, users, docs, home, mods, db36):
    vera, otto = users[4], users[5]
    docs.execute("UPDATE sys_doc SET checkout = 4 WHERE gdocid IN (7, 12)")
    target = home / "checkout" / "7" / "Brief 7.docx"
    body = [b"a" * 5000, b"b" * 3, b"c" * 9000, b"d"]
    full = b"".join(body)
    INCOMPLETE = "Fehler beim Empfangen der Datei, Daten unvollständig."
    cases = [  # what the client does -> final answer, file content afterwards
        (dict(pieces=body), ("respOK", "reqSyncDoc ausgeführt"), full),
        (dict(pieces=[b"x" * 4096]), ("respOK", "reqSyncDoc ausgeführt"), b"x" * 4096),
        (dict(pieces=[b"short"], datalen=8000, close=True), ("respError", INCOMPLETE), b"x" * 4096),
        (dict(pieces=[], datalen=10, close=True), ("respError", "Fehler: leere Datei erhalten."), b"x" * 4096),
        (dict(pieces=[b"12345", b"surplus"], datalen=5), ("respOK", "reqSyncDoc ausgeführt"), b"12345"),
        # the surplus is already waiting when the server answers: the close is still orderly
        (dict(pieces=[b"54321surplus"], datalen=5), ("respOK", "reqSyncDoc ausgeführt"), b"54321"),
        (dict(pieces=[b"half"], datalen=8, timeout=0.5), ("respError", INCOMPLETE), b"54321"),
        (dict(pieces=[b"y" * 200], limit=100), ("respError", "Fehler beim Speichern der Datei"), b"54321"),
    ]
    # the bounds of an upload's pauses and size: in-process, its workers' own
    with bounded(mods, home, upload_idle_timeout=0.5, upload_max_size=100) as (inproc, on_bounded):
        for kw, want, content in cases:
            asked = "limit" not in kw     # a size above the limit is refused before the body
            bound = kw.pop("timeout", None) or kw.pop("limit", None)
            s, user = (inproc, on_bounded[4]) if bound else (server, vera)
            first, final, closed = upload(s, user, **kw)
            assert (final.reqtype, final.data) == want, kw
            assert (first is not None) == asked, kw
            assert target.read_bytes() == content, kw
            assert closed, kw
            assert [p.name for p in target.parent.iterdir()] == ["Brief 7.docx"]
    assert history(docs) == [(7, 224, 4)] * 4
    # the outdated test works on whole seconds
    stamp = datetime.datetime(2026, 1, 2, 10, 0, 0, 900000).timestamp()
    os.utime(target, (stamp, stamp))
    _, final, _ = upload(server, vera, [b"neu"], filedate=datetime.datetime(2026, 1, 2, 10, 0, 0))
    assert final.reqtype == "respOK" and target.read_bytes() == b"neu"
    os.utime(target, (stamp, stamp))
    _, final, _ = upload(server, vera, [b"alt"], filedate=datetime.datetime(2026, 1, 2, 9, 59, 59))
    assert (final.reqtype, final.data) == ("respError", "Gesendetes Dokument veraltet. Bitte erneut auschecken")
    # refusals before any body; a name with folders lands in the check-out folder
    _, final, _ = upload(server, vera, [b"x"], gdocid=13)
    assert (final.reqtype, final.data) == ("respError", "Das Dokument war nicht ausgecheckt")
    _, final, _ = upload(server, vera, [b"x"], filename="..")
    assert (final.reqtype, final.data) == ("respError", "Fehler beim Speichern der Datei")
    _, final, _ = upload(server, vera, [b"ordner"], gdocid=12, filename="..\\..\\x\\Brief 12.docx")
    assert final.reqtype == "respOK"
    assert (home / "checkout" / "12" / "Brief 12.docx").read_bytes() == b"ordner"
    # the edit entry goes only when the requester holds it
    # (otto takes 7 in edit while nobody has it checked out)
    docs.execute("UPDATE sys_doc SET checkout = NULL WHERE gdocid = 7")
    assert otto.ask("reqEdit", gdocid=7).reqtype == "respAccess"
    docs.execute("UPDATE sys_doc SET checkout = 4 WHERE gdocid = 7")
    assert vera.ask("reqEdit", gdocid=12).reqtype == "respAccess"
    upload(server, vera, [b"z"])
    upload(server, vera, [b"z"], gdocid=12, filename="Brief 12.docx")
    assert edit_table(server, *USERS[1]) == {7: 5}
    # synchronisation with check-in: one answer, the check-in's
    first, final, closed = upload(server, vera, [b"fertig"], parameter="checkin")
    assert (final.reqtype, final.data) == ("respOK", "ReOCR durchgeführt.") and closed
    assert original(home, 7).read_bytes() == b"fertig"
    assert docs.query("SELECT checkout FROM sys_doc WHERE gdocid = 7") == [(None,)]


# ------------------------------------------------------------------ previews

def test_preview_upload(server, users, docs, home):
    vera, ida = users[4], users[6]
    docs.execute("UPDATE sys_doc SET docloc = %s WHERE gdocid = 7", (r"%velkorn-archiv%\store\RSarchiv\Sub\7.TIF",))

    def preview(**kw):
        return upload(server, kw.pop("user", vera), reqtype="reqSavePreview", filename=None, **kw)

    def extloc(gdocid):
        return docs.query("SELECT extloc FROM sys_doc WHERE gdocid = %s", (gdocid,))[0][0]

    # the display file's place, moved to the non-revision-safe area: only the
    # area's folder changes, the rest keeps its case (the file system tells it)
    first, final, closed = preview(pieces=[b"PDF", b"1"], datatype=".pdf")
    assert (final.reqtype, final.data, final.gdocid) == ("respOK", "reqSavePreview ausgeführt", 7) and closed
    assert extloc(7) == "%velkorn-archiv%\\store\\nrs\\Sub\\7.pdf"
    made = home / "store" / "nrs" / "Sub" / "7.pdf"
    assert made.read_bytes() == b"PDF1" and history(docs) == [(7, 223, 4)]
    # a failed upload keeps the preview it would have replaced
    first, final, _ = preview(pieces=[b"xx"], datalen=10, close=True, datatype=".pdf")
    assert first is not None and (final.reqtype, final.data) == ("respError", "Fehler beim Speichern des Dokuments.")
    assert made.read_bytes() == b"PDF1" and len(history(docs)) == 1
    assert [p.name for p in made.parent.iterdir()] == ["7.pdf"]
    # refused before the body: a type that is no plain extension, no right to change
    for kw, want in ((dict(datatype="./../x"), ("respError", "Fehler beim Speichern des Dokuments.")),
                     (dict(datatype=".toolongextension"), ("respError", "Fehler beim Speichern des Dokuments.")),
                     (dict(user=ida, datatype=".pdf"), ("respDenied", None))):
        first, final, _ = preview(pieces=[b"z"], **kw)
        assert first is None and (final.reqtype, final.data) == want, kw
    # the candidate is taken (the original itself): a fresh name in the dated folder
    first, final, _ = preview(pieces=[b"e"], gdocid=12)
    assert final.reqtype == "respOK"
    stored = extloc(12)
    assert stored.endswith(".docx") and "\\nrs\\12.docx" not in stored
    assert original(home, 12).read_bytes() == b"orig 12"
    assert open(stored, "rb").read() == b"e"
    # a display file outside the storage: the preview goes to the document's
    # dated folder of the other area; no folder is made beside the file
    outside = home / "elsewhere" / "rsarchiv"
    docs.execute("UPDATE sys_doc SET docloc = %s, extloc = NULL WHERE gdocid = 13", (str(outside / "13.TIF"),))
    first, final, _ = preview(pieces=[b"o"], gdocid=13, datatype=".pdf")
    assert final.reqtype == "respOK", final.data
    assert not (home / "elsewhere").exists()
    assert extloc(13).startswith(str(home / "store" / "nrs") + "/") and open(extloc(13), "rb").read() == b"o"


def test_preview_reset(server, users, docs, home):
    vera, ida = users[4], users[6]
    (home / "store" / "nrs" / "p7.pdf").write_bytes(b"p")
    docs.execute("UPDATE sys_doc SET extloc = %s WHERE gdocid = 7", (r"%velkorn-archiv%\store\nrs\p7.pdf",))
    docs.execute("UPDATE sys_doc SET extloc = docloc WHERE gdocid = 12")
    docs.execute("UPDATE sys_doc SET extloc = %s WHERE gdocid = 13", (r"%velkorn-archiv%\store\RSARCHIV\p13.pdf",))
    a = ida.ask("reqResetPreview", parameter="7")
    assert (a.reqtype, a.data) == ("respError", "Keine Berechtigung auf das Dokument [7]\n")
    # the document that is not there is named among the failures; the others are reset
    a = vera.ask("reqResetPreview", parameter="13;7;99;12")
    assert (a.reqtype, a.data) == ("respError", "Dokument [13] liegt revisionssicher."
                                                "Dokument [99] konnte nicht geladen werden.\n")
    assert not (home / "store" / "nrs" / "p7.pdf").exists() and original(home, 12).exists()
    assert docs.query("SELECT gdocid FROM sys_doc WHERE extloc IS NOT NULL") == [(13,)]
    assert history(docs) == [(7, 232, 4), (12, 232, 4)]
    docs.execute("UPDATE sys_doc SET extloc = 'x' WHERE gdocid = 7")
    a = vera.ask("reqResetPreview", parameter="7")
    assert (a.reqtype, a.data) == ("respOK", "reqresetPreview ausgeführt")


def test_revision_safe_copies(server, users, docs, home):
    vera, otto = users[4], users[5]
    docs.execute("UPDATE sys_arcxs SET rights = 'list,read,modify,revsave' WHERE userid = 4")
    a = vera.ask("reqAuditProof", parameter="7;14;99;12")
    assert (a.reqtype, a.data) == ("respError", "Das Dokument [14] liegt bereits revisionssicher.\n"
                                                "Das Dokument [99] konnte nicht geladen werden.\n")
    folder = home / "store" / "rsarchiv" / "2026" / "01" / "02"
    rows = dict((g, (o, d)) for g, o, d in docs.query("SELECT gdocid, oriloc, docloc FROM sys_doc"))
    for gdocid in (7, 12):
        ori, doc = rows[gdocid]
        # the same stored path twice: the second copy gets a generated name
        assert ori == str(folder / ("%d.docx" % gdocid)) and doc != ori and doc.endswith("_%x.docx" % gdocid)
        assert open(ori, "rb").read() == open(doc, "rb").read() == b"orig %d" % gdocid
        assert original(home, gdocid).exists()
    assert history(docs) == [(7, 230, 4), (12, 230, 4)]
    a = otto.ask("reqAuditProof", parameter="13")
    assert (a.reqtype, a.data) == ("respError", "Keine Berechtigung, das Dokument [13] revisionssicher abzulegen.\n")
    a = vera.ask("reqAuditProof", parameter="13")
    assert (a.reqtype, a.data) == ("respOK", "Dokument revisionssicher abgelegt.")


def test_refused_revision_safe_copy_leaves_nothing(server, users, docs, home):
    """The history entry refused: the paths stay the old ones and the
    copies in the revision-safe area are removed; without the refusal the
    same request goes through."""
    vera = users[4]
    docs.execute("UPDATE sys_arcxs SET rights = 'list,read,modify,revsave' WHERE userid = 4")
    rs = home / "store" / "rsarchiv"
    files = lambda: sorted(str(p) for p in rs.rglob("*") if p.is_file()) if rs.exists() else []
    state = lambda: (docs.query("SELECT gdocid, oriloc, docloc FROM sys_doc ORDER BY gdocid"), files(),
                     sorted(os.listdir(home / ".transfers")) if (home / ".transfers").exists() else [])
    before = state()
    with history_refused(docs):
        a = vera.ask("reqAuditProof", parameter="7;12")
        assert (a.reqtype, a.data) == ("respError", "Die geänderten Pfade konnte nicht in der Datenbank "
                                                    "gespeichert werden [7]Die geänderten Pfade konnte nicht "
                                                    "in der Datenbank gespeichert werden [12]")
        assert state() == before
    assert history(docs) == []
    a = vera.ask("reqAuditProof", parameter="7;12")
    assert a.reqtype == "respOK", a.data
    assert history(docs) == [(7, 230, 4), (12, 230, 4)] and len(files()) == len(before[1]) + 4


# ------------------------------------------------------------------ slow transfers

def start_upload(server, user):
    """An upload of 1 MB that sends ten bytes and then nothing."""
    u = Upload(server, user, "reqSyncDoc", gdocid=7, filename="Brief 7.docx", datalen=1 << 20)
    return u, u.answer(30), lambda: u.c.sock.sendall(b"0123456789")


def start_download(server, user):
    """A download of a large original by a client that reads nothing after
    its first byte (which shows the transfer under way, on whichever
    process took it)."""
    u = Upload(server, user, "reqOri", gdocid=12)
    u.c.sock.settimeout(30)
    u.pending.extend(u.c.sock.recv(1))
    assert u.pending
    return u, None, lambda: None


@pytest.mark.parametrize("start, asked", [(start_upload, "respSendFile"), (start_download, None)])
def test_slow_transfers_are_bounded(server, docs, home, mods, caplog, start, asked):
    # In-process: a high minimum rate with a short grace, two transfers per
    # user (a second launcher on the same database is refused).
    docs.execute("UPDATE sys_doc SET checkout = 4 WHERE gdocid = 7")   # the uploads' target
    # larger than what the socket buffers of a client that reads nothing take in
    original(home, 12).write_bytes(bytes(96 << 20))
    caplog.set_level("WARNING")
    with bounded(mods, home, transfer_min_rate=8 << 20, transfer_grace=10.0, max_transfers_per_user=2) as (
            inproc, users):
        slow_transfers(inproc, users[4], users[5], start, asked, home, caplog)


def slow_transfers(server, vera, otto, start, asked, home, caplog):
    try:
        slow = []
        for _ in range(2):
            u, first, trickle = start(server, vera)
            assert first is None or first.reqtype == asked
            trickle()
            slow.append(u)
        # a third transfer of the same user is refused before its body
        extra = start(server, vera)[0] if asked is None else Upload(
            server, vera, "reqSyncDoc", gdocid=7, filename="Brief 7.docx", datalen=1 << 20)
        a = extra.answer(30)
        assert (a.reqtype, a.data) == ("respError", "Zu viele gleichzeitige Übertragungen, bitte später erneut "
                                                    "versuchen.")
        # both transfer workers are held, yet another user's request is answered
        assert otto.ask("reqGetCheckouts").reqtype == "respGetCheckouts"
        for u in slow:   # ... while the slow ones still run
            u.c.sock.setblocking(False)
            if asked:
                with pytest.raises(BlockingIOError):
                    u.c.sock.recv(1)
            u.c.sock.setblocking(True)
        # below the minimum rate, each is ended and logged once
        deadline = time.monotonic() + 120
        while caplog.text.count("unter der Mindestrate") < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert caplog.text.count("unter der Mindestrate") == 2
        for u in slow:
            if asked:
                final = u.answer(60)
                assert final.reqtype == "respError"
            u.c.sock.settimeout(60)
            try:
                while u.c.sock.recv(1 << 20):
                    pass
            except ConnectionError:
                pass
            u.c.close()
        # the slots are free again
        assert otto.ask("reqGetCheckouts").reqtype == "respGetCheckouts"
        if asked:
            first, final, closed = upload(server, vera, [b"fertig"])
            assert final.reqtype == "respOK" and closed
    finally:
        original(home, 12).write_bytes(b"orig 12")

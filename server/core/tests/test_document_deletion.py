"""Deletion of documents that are not stored revision-safe, through the
running server: each refusal with its text, the files and rows removed,
the administrator history entry, and one answer for the whole request."""
import uuid

import pytest

import serverkit
import vkdb
from serverkit import mods_fixture, Server, write_profile

db36 = vkdb.database_fixture(36)
PW = "pw" + uuid.uuid4().hex[:8]
TABLES = ("sys_doc", "sys_arc", "sys_arcxs", "sys_user", "sys_groupuser", "sys_history", "sys_timer",
          "sys_annotations", "sys_symlink", "sys_doclink", "sys_docidx_0")


mods = mods_fixture()


@pytest.fixture
def setup(mods, db36, tmp_path):
    for t in TABLES:
        db36.execute("DELETE FROM %s" % t)
    db36.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (4, 'vera', %s, 'enabled'), "
                 "(5, 'otto', %s, 'enabled')", (PW, PW))
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (10, 4, 0, 'list,read,delete'), "
                 "(11, 4, 0, 'list,read'), (10, 5, 0, 'list,read,modify')")
    files = tmp_path / "files"
    files.mkdir()

    def doc(gdocid, arcid=10, names=("o", "d", "e"), checkout=None, folder=None):
        locs = []
        for n in names:
            if n is None:
                locs.append(None)
                continue
            f = (folder or files) / ("%d%s.tif" % (gdocid, n))
            f.parent.mkdir(parents=True, exist_ok=True)
            f.write_bytes(b"x")
            locs.append(str(f).replace("/", "\\") if n == "d" else str(f))
        db36.execute("INSERT INTO sys_doc (gdocid, arcid, oriloc, docloc, extloc, checkout) VALUES "
                     "(%s, %s, %s, %s, %s, %s)", (gdocid, arcid, *locs, checkout))
        for t in ("sys_history", "sys_annotations", "sys_symlink", "sys_docidx_0"):
            col = {"sys_history": "taskid", "sys_annotations": "layer, page", "sys_symlink": "arcid"}.get(t)
            if col:
                db36.execute("INSERT INTO %s (gdocid, %s) VALUES (%%s, %s)" % (t, col, ", ".join(["1"] * len(col.split(",")))), (gdocid,))
            else:
                db36.execute("INSERT INTO sys_docidx_0 (gdocid) VALUES (%s)", (gdocid,))
        return locs

    path = write_profile(mods, str(tmp_path), db36)
    with open(path, "a") as f:  # the storage root the documents' files lie in
        f.write("[Scripts]\narchive_rs=RSarchiv\nstorages=%s\n" % files)
    s = Server(mods, str(tmp_path), path, workers=1)
    yield s, doc, files, db36
    s.stop()


def rows(db, gdocid):
    return [db.query("SELECT count(*) FROM %s WHERE gdocid = %%s" % t, (gdocid,))[0][0]
            for t in ("sys_doc", "sys_history", "sys_annotations", "sys_symlink", "sys_docidx_0")]


def test_deletion_cases(setup):
    server, doc, files, db = setup
    plain = doc(1)
    doc(2, checkout=5)
    doc(3, folder=files / "rsarchiv")                        # stored revision-safe
    doc(4)
    otto = serverkit.Session(server, "otto", PW)              # stays logged in: 4 in edit
    assert otto.ask("reqEdit", gdocid=4).reqtype == "respAccess"
    doc(5)
    db.execute("INSERT INTO sys_timer (gdocid, userid_work, groupid, status) VALUES (5, 4, 0, 0), (6, 4, 0, 4), "
               "(6, 0, 2, 0)")
    doc(6)                                                    # only closed or group resubmissions
    doc(7, names=("o", None, "e"))
    db.execute("UPDATE sys_doc SET extloc = 'C:\\\\RSARCHIV\\\\x\\\\7e.tif' WHERE gdocid = 7")  # a copy under it
    doc(8)
    (files / "8o.tif").unlink()                               # a file already gone
    doc(9, arcid=11)                                          # no delete right
    doc(10, folder=files / "nrsarchiv")                       # holds the name only inside a longer one
    vera = serverkit.Session(server, "vera", PW)
    a = vera.ask("reqDeleteDoc", parameter="1;2;3;4;5;6;7;8;9;10;999")
    assert a.reqtype == "respError"
    assert a.data == ("Dokument [2] ist ausgecheckt.\n"
                      "Dokument [3] liegt revisionssicher.\n"
                      "Dokument [4] ist in Bearbeitung.\n"
                      "Dokument [5] liegt auf Wiedervorlage."
                      "Dokument [7] liegt revisionssicher."
                      "Keine Berechtigung auf das Dokument [9]\n"
                      "Dokument [999] konnte nicht geladen werden.\n")
    for gone in (1, 6, 8, 10):
        assert rows(db, gone) == [0] * 5, gone
    for kept in (2, 3, 4, 5, 7, 9):
        assert rows(db, kept) == [1] * 5, kept
    assert not any(__import__("os").path.exists(p) for p in (plain[0], plain[2]))
    assert not (files / "1d.tif").exists() and (files / "2o.tif").exists()
    assert db.query("SELECT gdocid, userid, taskid, value1, value2 FROM sys_history WHERE taskid = 231 "
                    "ORDER BY historyid") == [(0, 4, 231, "1", "4"), (0, 4, 231, "6", "4"), (0, 4, 231, "8", "4"),
                                              (0, 4, 231, "10", "4")]
    # all fine: the plain answer
    doc(20)
    ok = vera.ask("reqDeleteDoc", parameter="20")
    assert (ok.reqtype, ok.data) == ("respOK", "reqDeleteDoc ausgeführt")
    # unknown resubmissions keep the document
    doc(21)
    db.execute("ALTER TABLE sys_timer RENAME COLUMN groupid TO groupid_x")
    try:
        e = vera.ask("reqDeleteDoc", parameter="21")
    finally:
        db.execute("ALTER TABLE sys_timer RENAME COLUMN groupid_x TO groupid")
    assert (e.reqtype, e.data) == ("respError", "Fehler beim Abfragen der sys_timer [21]\n")
    assert rows(db, 21) == [1] * 5
    # a trailing ";": the general error, after the documents before it
    doc(22)
    e = vera.ask("reqDeleteDoc", parameter="22;")
    assert (e.reqtype, e.data) == ("respError", "Allgemeiner Serverfehler")
    assert rows(db, 22) == [0] * 5

"""Moving documents between archives through the running server: rights in
both archives, the named source checked against where the document lies,
links in the target, the default document name, the link row of the
source, history, and the ".move" spool file byte for byte."""
import os
import re
import uuid

import pytest

import serverkit
import vkdb
from serverkit import mods_fixture, Server, write_profile

db36 = vkdb.database_fixture(36)
PW = "pw" + uuid.uuid4().hex[:8]


mods = mods_fixture()


def start(mods, db36, tmp_path, spooler=True):
    for t in ("sys_doc", "sys_arc", "sys_arcxs", "sys_user", "sys_history", "sys_symlink", "sys_docidx_0"):
        db36.execute("DELETE FROM %s" % t)
    db36.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (4, 'vera', %s, 'enabled')", (PW,))
    db36.execute("INSERT INTO sys_arc (arcid, lgrid, arcname, `type`, defdocname) VALUES (10, 0, 'Akten', 1, NULL), "
                 "(20, 0, 'Ziel', 1, 'Neu'), (30, 0, 'Ablage', 1, ''), (40, 0, 'Nur lesen', 1, NULL), "
                 "(50, 0, 'Kein Import', 1, NULL)")
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES "
                 "(10, 4, 0, 'list,read,move,import'), (20, 4, 0, 'list,read,move,import'), "
                 "(30, 4, 0, 'list,read,move,import'), (40, 4, 0, 'list,read'), (50, 4, 0, 'list,read,move')")
    for gdocid, arcid in ((100, 10), (101, 10), (102, 10), (103, 10), (104, 30), (105, 40), (106, 10)):
        db36.execute("INSERT INTO sys_doc (gdocid, arcid, docname, docloc, extloc) VALUES (%s, %s, %s, %s, %s)",
                     (gdocid, arcid, "Titel %d" % gdocid, "C:\\store\\scan.%d.tif" % gdocid, ""))
    db36.execute("INSERT INTO sys_symlink (gdocid, arcid) VALUES (103, 30), (104, 10)")
    spool = tmp_path / "spool"
    spool.mkdir()
    path = write_profile(mods, str(tmp_path), db36)
    if spooler:
        with open(path, "a") as f:
            f.write("[Scripts]\nuncclientspooler=%s\n" % spool)
    return Server(mods, str(tmp_path), path, workers=1), spool


@pytest.fixture
def setup(mods, db36, tmp_path):
    s, spool = start(mods, db36, tmp_path)
    yield s, db36, spool
    s.stop()


def history(db):
    return db.query("SELECT gdocid, taskid, value1, value2 FROM sys_history ORDER BY historyid")


def test_moves(setup):
    server, db, spool = setup
    vera = serverkit.Session(server, "vera", PW)
    a = vera.ask("reqMoveDoc", parameter="100,10,30;101,10,20")
    assert (a.reqtype, a.data) == ("respOK", "Dokument verschoben.")
    assert db.query("SELECT gdocid, arcid, docname FROM sys_doc WHERE gdocid IN (100, 101) ORDER BY gdocid") == [
        (100, 30, "Titel 100"), (101, 20, "Neu")]
    h = [e for e in history(db) if e[1] in (201, 217)]
    assert h == [(100, 201, "Akten", "Ablage"), (101, 201, "Akten", "Ziel"), (101, 217, "Titel 101", "Neu")]
    files = sorted(os.listdir(spool))
    assert len(files) == 2 and all(re.fullmatch(r"scan\.10[01]\d+\.\d+\.move", f) for f in files), files
    body = (spool / [f for f in files if f.startswith("scan.100")][0]).read_bytes()
    assert body == (b"[Version]\r\nVersion = 3.0\r\n[Archiv]\r\nProfil = demo\r\nName = Ablage\r\nTabelle = 30\r\n"
                    b"[Document]\r\nDOCID = 30.100\r\ngdoc_id = 100\r\nOrginal = C:\\store\\scan.100.tif\r\n"
                    b"Kopie = \r\nQuelle = C:\\store\\scan.100.tif\r\n[SVN]\r\nSVN_Link = \r\nSVN_Version = \r\n"
                    b"SVN_Revision = \r\n[Zusatzfelder]\r\nFelder = 0\r\n")
    # a link that sits in the source archive is moved; the document row stays
    assert vera.ask("reqMoveDoc", parameter="104,10,20").reqtype == "respOK"
    assert db.query("SELECT arcid FROM sys_symlink WHERE gdocid = 104") == [(20,)]
    assert db.query("SELECT arcid FROM sys_doc WHERE gdocid = 104") == [(30,)]


def test_without_the_folder_of_the_move_files_nothing_moves(mods, db36, tmp_path):
    # and nothing lands in "/", the server's working folder or the spool folder
    server, spool = start(mods, db36, tmp_path, spooler=False)
    try:
        vera = serverkit.Session(server, "vera", PW)
        before = set(os.listdir("/")), set(os.listdir(tmp_path)), set(os.listdir(spool))
        a = vera.ask("reqMoveDoc", parameter="102,10,20")
        assert (a.reqtype, a.data) == ("respError", "Im Profil demo ist kein Ordner uncclientspooler eingestellt.")
        assert db36.query("SELECT arcid FROM sys_doc WHERE gdocid = 102") == [(10,)]
        assert (set(os.listdir("/")), set(os.listdir(tmp_path)), set(os.listdir(spool))) == before
    finally:
        server.stop()


@pytest.mark.parametrize("param,text", [
    ("105,40,10", "Sie haben kein Verschiebenrecht im Quellarchiv"),
    ("106,10,50", "Sie haben kein Importrecht im Ziellarchiv"),
    ("103,10,30", "Das Dokument ist als Symbolic Link in diesem Archiv schon vorhanden. [103]\n"),
    # a source the document does not lie in moves nothing
    ("102,30,20", "Das Dokument [102] liegt nicht im Archiv [30]\n"),
    # malformed entries are answered as such, whatever their form
] + [(param, "Ungültiger Eintrag [%s]: erwartet werden Dokument-ID, Quellarchiv-ID und Zielarchiv-ID als ganze "
             "Zahlen größer 0, durch Komma getrennt\n" % param)
     for param in ("102,10", "102,10,20,30", "Akte-102,10,20", "102,-10,20", "102,10,99999999999999999999",
                   "0,10,20", "102,ß,20")] + [
    ("", "Kein Eintrag übergeben: der Parameter muss Einträge als Text enthalten, durch Semikolon getrennt\n"),
    (["102,10,20"], "Kein Eintrag übergeben: der Parameter muss Einträge als Text enthalten, durch Semikolon "
                    "getrennt\n"),
])
def test_refusals_change_nothing(setup, param, text):
    server, db, _ = setup
    before = db.query("SELECT gdocid, arcid, docname FROM sys_doc ORDER BY gdocid")
    a = serverkit.Session(server, "vera", PW).ask("reqMoveDoc", parameter=param)
    assert (a.reqtype, a.data) == ("respError", text)
    assert db.query("SELECT gdocid, arcid, docname FROM sys_doc ORDER BY gdocid") == before
    assert history(db) == []


def test_trailing_separator_and_early_end(setup):
    server, db, _ = setup
    vera = serverkit.Session(server, "vera", PW)
    # an empty entry after a trailing ";" is no entry
    e = vera.ask("reqMoveDoc", parameter="100,10,30;")
    assert (e.reqtype, e.data) == ("respOK", "Dokument verschoben.")
    assert db.query("SELECT arcid FROM sys_doc WHERE gdocid = 100") == [(30,)]
    # the first entry's refusal ends the request at the second entry
    e = vera.ask("reqMoveDoc", parameter="102,30,20;101,10,20")
    assert e.data == "Das Dokument [102] liegt nicht im Archiv [30]\n"
    assert db.query("SELECT arcid FROM sys_doc WHERE gdocid = 101") == [(10,)]

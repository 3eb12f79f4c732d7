"""Import requests through the running server: import templates of archives
(administrators only) and empty documents made from a template."""
import os

import pytest

import vkdb
from serverkit import add_users, archive_home, load_mods, logged_in, Server, Session, write_profile

db36 = vkdb.database_fixture(36)

USERS = {1: ("admin", "pw-ir-admin"), 4: ("vera", "pw-ir-vera")}


@pytest.fixture(scope="module")
def mods():
    return load_mods()


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    folder = tmp_path_factory.mktemp("imports")
    (folder / "templates").mkdir()
    (folder / "tpl").mkdir()
    (folder / "tpl" / "brief.docx").write_bytes(b"DOCX")
    (folder / "tpl" / "bild.tif").write_bytes(b"BILD")
    (folder / "empty.tif").write_bytes(b"TIFEMPTY")
    with archive_home(folder):
        yield folder


@pytest.fixture(scope="module")
def server(mods, db36, home):
    add_users(db36, USERS)
    db36.execute("INSERT INTO sys_arc (arcid, arcname, tblname, type) VALUES (12, 'Akten', 'akten2', 1), "
                 "(13, 'A/b:c', 'abc', 1), (15, 'Lager', 'lager', 0)")
    db36.execute("ALTER TABLE sys_docidx_0 ADD COLUMN add_1 VARCHAR(255) NULL")
    db36.execute("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, indextableid) VALUES "
                 "(1, 'add_1', 'Betreff', 0, 0)")
    path = write_profile(mods, str(home), db36)
    with open(path, "a") as f:
        f.write("[Scripts]\narchive_rs=rs\narchive_nrs=nrs\nstorages=%s\n"
                "[EmptyDocs]\nbrief=%%velkorn-archiv%%/tpl/brief.docx\nbild=%%velkorn-archiv%%/tpl/bild.tif\n"
                % (home / "store"))
    s = Server(mods, str(home), path, workers=2)
    yield s
    s.stop()


@pytest.fixture(scope="module")
def users(server):
    with logged_in(server, USERS) as u:
        yield u


@pytest.fixture
def rights(db36):
    for t in ("sys_arcxs", "sys_history", "sys_doc", "sys_addfieldxs", "sys_docidx_0"):
        db36.execute("DELETE FROM %s" % t)
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (10, 4, 'list,read,modify,import'), "
                 "(11, 4, 'list,read,admin'), (15, 4, 'list,import'), (99, 4, 'import')")
    return db36


def test_import_templates(server, users, rights, home):
    admin, vera = users[1], users[4]
    folder = home / "templates"
    rights.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, rights) VALUES (12, 1, 'read')")
    a = admin.ask("reqWriteTemplate")
    assert (a.reqtype, a.data) == ("respError", "Fehler beim Erstellen der Importvorlagen. Kein Archiv übergeben.")
    # a name borne twice gets the id; "/" and ":" are dropped; -1 and unknown ids are reported
    a = admin.ask("reqWriteTemplate", parameter="10;12;13;-1;99")
    assert (a.reqtype, a.data) == (
        "respError", "Template kann nur für bereits gespeicherte Archive erstellt werden. Arcid -1\n"
                     "Die Arcid 99 konnte nicht gefunden werden.\n")
    assert sorted(p.name for p in folder.iterdir()) == ["Abc.tpl", "Akten_10.tpl", "Akten_12.tpl"]
    tpl = folder / "Akten_12.tpl"
    # an existing template keeps what was entered, but not its field values
    text = tpl.read_bytes().decode("cp1252")
    assert "ZusFeld1 = add_1" in text
    tpl.write_bytes(text.replace("Titel = ", "Titel = Vorlage").replace("ZusWert1 = ", "ZusWert1 = alt")
                    .encode("cp1252"))
    a = admin.ask("reqWriteTemplate", parameter="12")
    assert (a.reqtype, a.data) == ("respOK", "reqWriteTemplate ausgeführt")
    text = tpl.read_bytes().decode("cp1252")
    assert "Titel = Vorlage" in text and "ZusWert1 = \r\n" in text
    assert sorted(p.name for p in folder.iterdir()) == ["Abc.tpl", "Akten_10.tpl", "Akten_12.tpl"]
    # no administrator: only the archive with the admin right
    a = vera.ask("reqWriteTemplate", parameter="10;11")
    assert (a.reqtype, a.data) == ("respError", "Keine Berechtigung für Arcid 10\n")
    assert (folder / "Fremd.tpl").exists()
    assert vera.ask("reqWriteTemplate", parameter="10;").reqtype == "respError"
    for p in folder.iterdir():
        p.unlink()
    folder.rmdir()
    try:
        a = admin.ask("reqWriteTemplate", parameter="10")
        assert (a.reqtype, a.data) == ("respError", "Fehler beim Erstellen der Importvorlagen. "
                                                    "Templatesverzeichnis nicht vorhanden.")
    finally:
        folder.mkdir()


def expand(path):
    return path.replace("%velkorn-archiv%", os.environ["velkorn-archiv"]).replace("\\", "/")


def test_empty_documents(server, users, rights, home):
    vera, mods = users[4], server.mods

    def doc(gdocid):
        (row,) = rights.query("SELECT arcid, docname, filetype, oriloc, docloc FROM sys_doc WHERE gdocid = %s",
                              (gdocid,))
        return row

    a = vera.ask("reqCreateEmptyDoc", parameter="10;TEXT")
    assert (a.reqtype, a.data) == ("respOK", "Leeres TEXT Dokument angelegt.")
    arcid, title, filetype, ori, loc = doc(a.gdocid)
    assert (arcid, title, filetype) == (10, "TEXT", ".txt")
    assert open(expand(ori), "rb").read() == b"\n" and open(expand(loc), "rb").read() == b"TIFEMPTY"
    # no deletion rule of the archive: the standard date is none ("leer")
    assert rights.query("SELECT taskid, value1, value2 FROM sys_history WHERE gdocid = %s", (a.gdocid,)) == [
        (222, "TEXT", "Akten"), (115, "leer", "")]
    # a configured template, found whatever the case; a .tif template ends as the empty preview
    a = vera.ask("reqCreateEmptyDoc", parameter="10;Brief")
    _, _, filetype, ori, _ = doc(a.gdocid)
    assert filetype == ".docx" and open(expand(ori), "rb").read() == b"DOCX"
    a = vera.ask("reqCreateEmptyDoc", parameter="10;bild")
    _, _, filetype, ori, loc = doc(a.gdocid)
    assert filetype == ".tif" and ori == loc and open(expand(ori), "rb").read() == b"TIFEMPTY"
    # values sent along are saved with their history
    rights.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, rights) VALUES (10, 1, 4, 'read,modify')")
    f = mods.doc.VelkornAddfield()
    f.id, f.name, f.value, f.modified = 1, "Betreff", "Anfang", True
    a = vera.ask("reqCreateEmptyDoc", parameter="10;text", data=[f])
    assert a.reqtype == "respOK"
    assert rights.query("SELECT add_1 FROM sys_docidx_0 WHERE gdocid = %s", (a.gdocid,)) == [("Anfang",)]
    assert rights.query("SELECT taskid FROM sys_history WHERE gdocid = %s ORDER BY historyid", (a.gdocid,)) == [
        (222,), (115,), (227,)]
    cases = [
        ("10;vorlage", "Die Vorlage vorlage konnte nicht gefunden werden."),
        ("12;text", "Keine Berechtigung, in diesem Archiv ein leeres Dokument zu erzeugen."),
        ("99;text", "Archiv-ID nicht vorhanden."),
        ("15;text", "Dokumente können nicht in Lager erzeugt werden."),
    ]
    for param, text in cases:
        a = vera.ask("reqCreateEmptyDoc", parameter=param)
        assert (a.reqtype, a.data) == ("respError", text), param
    assert vera.ask("reqCreateEmptyDoc", parameter="10;text;x").reqtype == "respError"

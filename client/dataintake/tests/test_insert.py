"""New documents from job files against the test database, through
kvq_intake_tool: the document row, index values, texts where the server
reads them, annotation files, SAP records, history, links and resubmission
tasks; and the running server showing and finding such a document."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from test_steps import Program, lines, mods  # noqa: E402,F401

import serverkit  # noqa: E402
import vkdb  # noqa: E402

db36 = vkdb.database_fixture(36)
DE = dict(os.environ, LANG="de_DE.UTF-8", LC_ALL="de_DE.UTF-8")

FIELDS = [(1, "t_text", 0, 0, None, "VARCHAR(255)"), (2, "d_date", 1, 0, None, "DATE"),
          (3, "n_num", 7, 0, None, "VARCHAR(64)"), (4, "c_fix", 2, 8, "Ja;Nein", "VARCHAR(255)"),
          (5, "m_fix", 3, 8, "A;B;C", "VARCHAR(255)"), (6, "l_open", 3, 0, "x", "VARCHAR(255)"),
          (7, "r_link", 0, 2, None, "VARCHAR(255)"), (8, "i_int", 5, 0, None, "VARCHAR(64)"),
          (9, "Pos", 14, 0, None, "VARCHAR(1024)"), (10, "Artikel", 14, 0, None, "VARCHAR(1024)"),
          (11, "Raster", 13, 0, None, "VARCHAR(255)")]
GRID = ('<?xml version="1.0" encoding="utf-8"?><VelkornGridConfig><columns typ="list">'
        '<item><name>P</name><fieldname>Pos</fieldname></item>'
        '<item><name>A</name><fieldname>Artikel</fieldname></item></columns></VelkornGridConfig>')
USERS = [(2, "anna", "Anna A.", "enabled"), (3, "bert", "Bert B.", "enabled"), (4, "carl", "Carl C.", "enabled"),
         (5, "dora", "Dora D.", ""), (6, "eve", "Eve E.", "enabled,deleted"), (1, "admin", "Admin", "enabled,admin")]
PW = "pw-intake"


@pytest.fixture(scope="module")
def archive(db36):
    x = db36.execute
    x("INSERT INTO sys_arc (arcid, arcname, tblname, defdocname, options) VALUES"
      " (3, 'Rechnungen', 'rechnungen', 'Rechnung', 0), (4, 'Akten', 'akten', '', 2)")
    x("ALTER TABLE sys_docidx_0 " + ", ".join("ADD COLUMN %s %s NULL" % (vkdb.quote_name(f[1]), f[5])
                                              for f in FIELDS))
    for fid, name, typ, opt, items, _ in FIELDS:
        x("INSERT INTO sys_addfields (addfieldid, fieldname, `type`, options, items, values_query, indextableid)"
          " VALUES (%s, %s, %s, %s, %s, %s, 0)", (fid, name, typ, opt, items, GRID if typ == 13 else None))
        x("INSERT INTO sys_addfieldxs (arcid, fieldid, pos, rights) VALUES (3, %s, %s, 'read')", (fid, fid))
    for uid, name, display, flags in USERS:
        x("INSERT INTO sys_user (userid, username, displayname, userpass, flags) VALUES (%s, %s, %s, %s, %s)",
          (uid, name, display, PW, flags))
    x("INSERT INTO sys_group (groupid, groupname, flags) VALUES (1, 'Team', 'enabled'),"
      " (2, 'Leer', 'enabled'), (3, 'Buchhaltung', 'enabled')")
    x("INSERT INTO sys_groupuser (groupid, userid) VALUES (1, 2), (1, 3), (1, 4), (1, 5), (2, 5), (3, 2), (3, 3)")
    x("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (3, 2, 0, 'list,read')")
    x("INSERT INTO sys_statefields (stateid, displayname, bitmask, indexcolumnid, addfieldid, `function`)"
      " VALUES (1, 'Geprüft', 4, 0, 1, 4)")
    return db36


def clean(db):
    for t in ("sys_doc", "sys_docidx_0", "sys_doctxt", "sys_history", "sys_doclink", "sys_sap", "sys_timer",
              "sys_annotations"):
        db.execute("DELETE FROM %s" % t)


def insert(p, body, *steps, env=DE, name="new.job"):
    rc, out, rec = p.run(p.job(body, name=name), "connect", "oldstatus", "userid", "2", "insert", *steps, env=env)
    return rc, lines(out)[1:], rec


def history(db, gdocid):
    return db.query("SELECT taskid, value1, value2 FROM sys_history WHERE gdocid = %s ORDER BY historyid",
                    (gdocid,))


def test_full_document(tmp_path, mods, archive):
    clean(archive)
    p = Program(tmp_path, mods, archive)
    (tmp_path / "text.txt").write_bytes("Volltext mit Lieferschein\r\nzweite Zeile C:\\x\r\n".encode("cp1252"))
    (tmp_path / "tags.txt").write_bytes(b"Rechnung\r\n\r\nit's;\r\nC:\\tmp\r\n")
    body = ("[Archiv]\nTabelle=rechnungen\n[Document]\nTitel=Dokument\nOrginal=C:\\arch\\0001.tif\n"
            "Kopie=C:\\kopie\\0001.tif\nQuelle=C:\\in\\scan.PDF\nDatum=2024-05-17 10:11:12\npages=3\n"
            "Status=0:4\nStatStr=geprüft\nBenutzer=anna\nVolltext=%s\nSchlagworte=%s\n"
            "[Zusatzfelder]\nFelder=9\nZusFeld1=t_text\nZusWert1=Haus  Nord\nZusFeld2=d_date\nZusWert2=31.12.2024 10:00\n"
            "ZusFeld3=n_num\nZusWert3=12,5\nZusFeld4=c_fix\nZusWert4=ja\nZusFeld5=m_fix\nZusWert5=C;X;A\n"
            "ZusFeld6=l_open\nZusWert6=y;x\nZusFeld7=r_link\nZusWert7=L1;L2\nZusFeld8=Raster\n"
            "ZusWert8=Pos;Artikel|1;Stift|2;Block\nZusFeld9=i_int\nZusWert9=   \n"
            "[Hash]\nSHA1=abc\n[SAP]\nsapid=S1\ncontrep=R\ncompdatec=2024-05-17 10:00:00\n[Referenz]\nAnzahl=1\nReferenz1=Vertrag\n"
            % (tmp_path / "text.txt", tmp_path / "tags.txt"))
    rc, out, rec = insert(p, body)
    assert rc == 0 and rec["inserted"] == 1, out
    g = rec["Gdocid"]
    assert (rec["Arcid"], rec["Name"]) == (3, "Rechnungen")
    row = archive.query("SELECT arcid, userid, docname, docloc, extloc, oriloc, CAST(docdate AS CHAR), filetype,"
                        " sha1, modified_userid, pagecount, docstate_0 FROM sys_doc WHERE gdocid = %s", (g,))
    assert row == [(3, 2, "Rechnung", "C:\\arch\\0001.tif", "C:\\kopie\\0001.tif", "C:\\in\\scan.PDF",
                    "2024-05-17 10:11:12", ".PDF", "abc", 2, 3, 4)]
    idx = archive.query("SELECT t_text, CAST(d_date AS CHAR), n_num, c_fix, m_fix, l_open, r_link, i_int, Pos,"
                        " Artikel, Raster FROM sys_docidx_0 WHERE gdocid = %s", (g,))
    # t_text was stamped with the user afterwards: its state field Geprüft (bit 4) was set
    assert idx == [("anna", "2024-12-31", "12.5", "ja", "C;A", "y;x", "L1;L2", None, "1;2",
                    "Stift;Block", None)]
    assert archive.query("SELECT items FROM sys_addfields WHERE fieldname = 'l_open'") == [("x;y",)]
    texts = archive.query("SELECT doctxt, doctags, fieldtxt, annotxt FROM sys_doctxt WHERE gdocid = %s", (g,))
    # bound values are stored as they are: no escaping of quotes or backslashes
    assert texts == [("Volltext mit Lieferschein\r\nzweite Zeile C:\\x\r\n", "Rechnung\nit's\nC:\\tmp",
                      "Haus  Nord\r\n31.12.2024\r\n12.5\r\nja\r\nC;A\r\ny;x\r\nL1;L2\r\n1;2\r\nStift;Block", None)]
    assert archive.query("SELECT doctxt FROM sys_doc WHERE gdocid = %s", (g,)) == [(None,)]
    assert archive.query("SELECT compid, docid, contrep, docprot, docstatus, tstampc, content_path, content_type"
                         " FROM sys_sap WHERE gdocid = %s ORDER BY sapid", (g,)) == [
        ("header", "S1", "R", "rcud", "online", "2024-05-17 10:00:00", None, None),
        ("data", "S1", "R", "rcud", "online", "2024-05-17 10:00:00", "C:\\in\\scan.PDF", "application/pdf")]
    # the link field's links come first and take the state text with them (row 4)
    assert history(archive, g) == [(4, "geprüft", ""), (13, "L1", ""), (13, "L2", ""), (19, "", ""),
                                   (8, "Rechnungen", ""), (13, "Vertrag", "")]
    assert [r[0] for r in archive.query("SELECT refname FROM sys_doclink WHERE gdocid = %s ORDER BY refid",
                                        (g,))] == ["L1", "L2", "Vertrag"]


def test_state_text_history_and_sap(tmp_path, mods, archive):
    """Without a link field the state text reaches the SAP row 19 and its own
    row 4, before row 8; a TIFF gets its content type."""
    clean(archive)
    p = Program(tmp_path, mods, archive)
    rc, out, rec = insert(p, "[Archiv]\nArcid=3\n[Document]\nOrginal=C:\\a\\b.TIF\nStatStr=geprüft\n"
                             "[SAP]\ndocid=D1\nsdocprot=r\n")
    g = rec["Gdocid"]
    assert rc == 0 and rec["inserted"] == 1 and out == [], out
    assert history(archive, g) == [(19, "geprüft", ""), (4, "geprüft", ""), (8, "Rechnungen", "")]
    assert archive.query("SELECT compid, docid, docprot, content_path, content_type FROM sys_sap"
                         " WHERE gdocid = %s ORDER BY sapid", (g,)) == [
        ("header", "D1", "r", None, None), ("data", "D1", "r", "C:\\a\\b.TIF", "image/tiff")]
    assert rec["StatStr"] == ""


@pytest.mark.parametrize("body,arcid,docname,tags,hist8", [
    ("[Archiv]\nArcid=3\n[Document]\nTitel=dokument\n", 3, "dokument", None, "Rechnungen"),
    ("[Archiv]\nArcid=4\n[Document]\nTitel=Document\n", 4, "Akten", "Akten", "Akten"),
    ("[Archiv]\nArcid=4\n[Document]\nTitel= a;b \n", 4, "ab", "Akten", "Akten"),
])
def test_archive_and_title(tmp_path, mods, archive, body, arcid, docname, tags, hist8):
    clean(archive)
    p = Program(tmp_path, mods, archive)
    rc, out, rec = insert(p, body)
    assert rc == 0 and rec["inserted"] == 1 and out == [], out
    g = rec["Gdocid"]
    assert archive.query("SELECT arcid, docname, docdate IS NOT NULL, filetype FROM sys_doc WHERE gdocid = %s",
                         (g,)) == [(arcid, docname, 1, None)]
    assert archive.query("SELECT doctags FROM sys_doctxt WHERE gdocid = %s", (g,)) == ([(tags,)] if tags else [])
    assert history(archive, g) == [(8, hist8, "")]


@pytest.mark.parametrize("archiv,said", [
    ("Tabelle=fehlt\n", "Fehler: Das Archiv mit dem Tabellennamen <fehlt> existiert nicht. Es wurde nichts archiviert."),
    ("Arcid=99\n", "Fehler: Das Archiv mit der ArcID 99 existiert nicht. Es wurde nichts archiviert."),
    ("", "Fehler: Die Jobdatei nennt kein Archiv (Arcid oder Tabelle). Es wurde nichts archiviert."),
])
def test_insert_into_an_unknown_archive_writes_nothing(tmp_path, mods, archive, archiv, said):
    # a document in no archive would be invisible to everyone
    clean(archive)
    p = Program(tmp_path, mods, archive)
    rc, out, rec = insert(p, "[Archiv]\n%s[Document]\nTitel=x\nStatus=Neu\n" % archiv)
    assert (rc, out, rec["inserted"]) == (7, [said], 0)
    for t in ("sys_doc", "sys_history", "sys_doctxt", "sys_docidx_0"):
        assert archive.query("SELECT COUNT(*) FROM %s" % t) == [(0,)], t


def test_failed_insert_and_long_file_type(tmp_path, mods, archive):
    clean(archive)
    p = Program(tmp_path, mods, archive)
    rc, out, rec = insert(p, "[Archiv]\nArcid=3\n[Document]\nDatum=kein Datum\n")
    assert rc == 0 and rec["inserted"] == 0 and rec["Gdocid"] == 0
    assert out[0].startswith("Fehler: Beim Einfügen in die Archiv tabelle! ")
    assert out[1].startswith("Fehler: SQL-Command! insert into sys_doc (")
    assert archive.query("SELECT COUNT(*) FROM sys_doc") == [(0,)]
    assert archive.query("SELECT COUNT(*) FROM sys_history") == [(0,)]
    rc, out, rec = insert(p, "[Archiv]\nArcid=3\n[Document]\nOrginal=C:\\x.tiff-scan-archive\n")
    assert archive.query("SELECT filetype FROM sys_doc WHERE gdocid = %s", (rec["Gdocid"],)) == [(".tiff-scan-arch",)]


def test_texts_without_text_table(tmp_path, mods, archive):
    clean(archive)
    p = Program(tmp_path, mods, archive)
    (tmp_path / "text.txt").write_text("eins\n")
    archive.execute("RENAME TABLE sys_doctxt TO sys_doctxt_away")
    try:
        rc, out, rec = insert(p, "[Archiv]\nArcid=3\n[Document]\nVolltext=%s\n" % (tmp_path / "text.txt"))
        assert rc == 0 and rec["inserted"] == 1, out
        assert archive.query("SELECT doctxt, doctags, fieldtxt, annotxt FROM sys_doc WHERE gdocid = %s",
                             (rec["Gdocid"],)) == [("eins\r\n", None, None, None)]
    finally:
        archive.execute("RENAME TABLE sys_doctxt_away TO sys_doctxt")


def test_annotation_files(tmp_path, mods, archive):
    clean(archive)
    archive.execute("ALTER TABLE sys_doc AUTO_INCREMENT = 3000000000")
    kopie, nrs = tmp_path / "c" / "Kopie", tmp_path / "nrs" / "A"
    kopie.mkdir(parents=True)
    nrs.mkdir(parents=True)
    files = {"00012345_1.iev": b"\x00one", "00012345_2.IEV": b"two\xff", "00012345.iev": b"x",
             "00012346_1.iev": b"x", "00012345_1_2.iev": b"twelve", "00012345-1.iev": b"minus",
             "00012345_a.iev": b"x", "00012345_3.txt": b"x"}
    for name, data in files.items():
        (kopie / name).write_bytes(data)
    (nrs / "Doc_1.iev").write_bytes(b"other area")
    p = Program(tmp_path / "prog", mods, archive,
                connection="ssl_ca=%s\n[Scripts]\narchive_rs=\\\\srv\\RS\narchive_nrs=\\\\SRV\\nrs\n" % os.path.join(
                    vkdb.SSL_DIR, "ca-cert.pem"))
    with open(os.path.join(p.folder, "pathmap.ini"), "w") as f:
        f.write("[PathMap]\nC:=%s\n\\\\srv\\nrs=%s\n" % (tmp_path / "c", tmp_path / "nrs"))
    rc, out, rec = insert(p, "[Archiv]\nArcid=3\n[Document]\nKopie=C:\\kopie\\00012345.tif\n")
    assert rc == 0 and rec["inserted"] == 1, out
    g = rec["Gdocid"]
    assert g > 2 ** 31
    rows = archive.query("SELECT gdocid, layer, page, iev FROM sys_annotations ORDER BY page")
    assert rows == [(g, 0, -1, b"minus"), (g, 0, 1, b"\x00one"), (g, 0, 2, b"two\xff"), (g, 0, 12, b"twelve")]
    assert sorted(l for l in out if l.startswith("Annotation eingefügt")) == [
        "Annotation eingefügt, Seite:-1", "Annotation eingefügt, Seite:1", "Annotation eingefügt, Seite:12",
        "Annotation eingefügt, Seite:2"]
    assert out.count("img.ObjectsCount: 0") == 4 and out.count("annotxt: ") == 4
    # no copy: beside the document file in the other archive area, found
    # whatever the case of the stored path and of the folders
    archive.execute("DELETE FROM sys_annotations")
    rc, out, rec = insert(p, "[Archiv]\nArcid=3\n[Document]\nOrginal=\\\\Srv\\rs\\a\\DOC.tif\n")
    assert archive.query("SELECT gdocid, page, iev FROM sys_annotations") == [(rec["Gdocid"], 1, b"other area")]
    # a folder that is not there: nothing, no line
    archive.execute("DELETE FROM sys_annotations")
    rc, out, rec = insert(p, "[Archiv]\nArcid=3\n[Document]\nKopie=C:\\fehlt\\x.tif\n")
    assert rc == 0 and out == [] and archive.query("SELECT COUNT(*) FROM sys_annotations") == [(0,)]
    archive.execute("ALTER TABLE sys_doc AUTO_INCREMENT = 1")


TASK = "[Archiv]\nArcid=3\n[Document]\nDocID=%d.%d\n[Tasks]\nTermin=17.05.2024\nAlarm=%s\nBearbeiter=%s\n" \
       "TimerOptionen=%d\nNotiz=Bitte prüfen\n"


def task(p, db, gdocid, who, options=0, alarm="", old0=0, arcid=3):
    db.execute("DELETE FROM sys_timer")
    db.execute("DELETE FROM sys_history")
    db.execute("UPDATE sys_doc SET docstate_0 = %s WHERE gdocid = %s", (old0, gdocid))
    rc, out, rec = p.run(p.job(TASK % (arcid, gdocid, alarm, who, options), name="task.job"), "connect", "oldstatus",
                         "userid", "1", "task", env=DE)
    rows = db.query("SELECT timid, timref, groupid, gdocid, userid_work, userid_shed, options, info,"
                    " CAST(`date` AS CHAR), CAST(alarm AS CHAR) FROM sys_timer ORDER BY timid")
    return rc, lines(out)[1:], rec, rows


def test_resubmission_tasks(tmp_path, mods, archive):
    clean(archive)
    archive.execute("INSERT INTO sys_doc (gdocid, arcid) VALUES (3000000123, 3), (77, 99)")
    g = 3000000123
    p = Program(tmp_path, mods, archive)
    rc, out, rec, rows = task(p, archive, g, "anna", 6)
    assert rc == 0, out
    assert len(rows) == 1 and rows[0][1] == rows[0][0] and rows[0][2:8] == (0, g, 2, 1, 6, "Bitte prüfen")
    assert rows[0][8].startswith("2024-05-17 ") and rows[0][9] is None
    assert rec["WfID"] == rows[0][0]
    assert out == ["Wiedervorlage übergeben: Die Liste der Benutzer war:", "anna", "Wvl wird für Benutzer anna angelegt"]
    h = history(archive, g)
    assert [r[0] for r in h] == [16, 415, 17]
    assert h[1][1:] == ("Bitte prüfen", "Einer für Alle, nach Erledigung zurück, Erinnerungsmail senden")
    assert h[2][1] == "Bearbeiter: anna" and h[2][2].startswith("17.05.2024 ")
    assert archive.query("SELECT docstate_0 FROM sys_doc WHERE gdocid = %s", (g,)) == [(1,)]

    # a group: its three enabled members share the first row's id
    rc, out, rec, rows = task(p, archive, g, "§Team;anna")
    assert [(r[2], r[4], r[6]) for r in rows] == [(1, 2, 1), (1, 3, 1), (1, 4, 1), (0, 2, 1)]
    assert {r[1] for r in rows[:3]} == {rows[0][0]} and rows[3][1] == rows[3][0]
    assert rec["WfID"] == rows[3][0]
    assert "Gruppen-Wvl für Benutzer carl angelegt" in out

    rc, out, rec, rows = task(p, archive, g, "anna;;Carl C.")
    assert rc == 6 and [r[4] for r in rows] == [2, 4]
    assert "Fehler: Der Bearbeiter -  wurde nicht gefunden. (2 von 3)" in out

    rc, out, rec, rows = task(p, archive, g, "#Buchhaltung;carl")
    assert history(archive, g)[-1][1] == "Gruppe: Buchhaltung ( anna bert),  Bearbeiter: carl"

    for who, line in (("#Leer", "Fehler: Leere Gruppe ausgewählt: Leer (1 von 1)"),
                      ("#Fehlt", "Fehler: Die Benutzergruppe Fehlt wurde nicht gefunden. (1 von 1)"),
                      ("eve;dora", "Fehler: Der Bearbeiter - dora wurde nicht gefunden. (2 von 2)")):
        for old0, after in ((5, 5), (4, 4)):
            rc, out, rec, rows = task(p, archive, g, who, old0=old0)
            assert (rc, rows, history(archive, g)) == (6, [], []), who
            assert line in out
            assert archive.query("SELECT docstate_0 FROM sys_doc WHERE gdocid = %s", (g,)) == [(after,)]

    # mended: the reminder read in its own form
    rc, out, rec, rows = task(p, archive, g, "anna", alarm="2024-05-16")
    assert rows[0][8][:10] == "2024-05-17" and rows[0][9][:10] == "2024-05-16"

    # an archive that does not exist
    rc, out, rec, rows = task(p, archive, 77, "anna", arcid=99)
    assert rc == 7 and rows == []
    assert out == ["Fehler: Die ArcID:=99referenziert ein Archiv das nicht existiert. sdocid 99.77idocid:=77"]


def test_server_shows_and_finds_the_document(tmp_path, mods, archive):
    clean(archive)
    # an archive with one plain field
    archive.execute("DELETE FROM sys_addfieldxs WHERE arcid = 4")
    archive.execute("DELETE FROM sys_arcxs WHERE arcid = 4")
    archive.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, pos, rights) VALUES (4, 1, 1, 'read')")
    archive.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (4, 2, 0, 'list,read')")
    folder = tmp_path / "server"
    folder.mkdir()
    # In-process: the test reads the workers' links.
    server = serverkit.InProcessServer(mods, str(folder), serverkit.write_profile(mods, str(folder), archive), workers=1)
    try:
        p = Program(tmp_path / "prog", mods, archive)
        (tmp_path / "text.txt").write_text("Quittung Zauberwort Ende\n")
        rc, out, rec = insert(p, "[Archiv]\nArcid=4\n[Document]\nTitel=Beleg\nVolltext=%s\n[Zusatzfelder]\n"
                                 "Felder=1\nZusFeld1=t_text\nZusWert1=Wert\n[Referenz]\nAnzahl=1\nReferenz1=Bezug\n"
                              % (tmp_path / "text.txt"))
        assert rec["inserted"] == 1, out
        g = rec["Gdocid"]
        import velkorn_doc as vd
        doc = vd.VelkornDocument()
        assert server.workers[0].kvqProcessing.load(doc, g, ["base", "fields", "text", "links"]) is True
        assert (doc.title, doc.arcid, doc.archive) == ("Beleg", 4, "Akten")
        assert doc.tags == ["Akten"]
        assert doc.fields["t_text"].value == "Wert"
        assert "Zauberwort" in doc.fulltxt and doc.links == ["Bezug"]
        anna = serverkit.Session(server, "anna", PW)
        s = vd.VelkornSearch()
        s.sqlwhere = 'doctxt like "%Zauberwort%"'
        a = anna.ask("reqSearch", data=s)
        assert a.reqtype == "respSearch" and [r[0] for r in a.data] == [g]
    finally:
        server.stop()

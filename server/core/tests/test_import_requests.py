"""Import requests through the running server: import templates of archives
(administrators only), empty documents made from a template, uploads into
the archiving spool and documents created with their files from another
document system (raw client sockets for the bodies)."""
import collections
import datetime
import io
import os
import re

import pytest

import vkdb
from serverkit import (add_users, archive_home, history_refused, in_process, mods_fixture, Server,
                       Session, set_up_storage, Upload, upload, users_fixture, write_profile)

db36 = vkdb.database_fixture(36)

USERS = {1: ("admin", "pw-ir-admin"), 4: ("vera", "pw-ir-vera")}


mods = mods_fixture()


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    folder = tmp_path_factory.mktemp("imports")
    (folder / "templates").mkdir()
    (folder / "spool").mkdir()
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
    db36.execute("INSERT INTO sys_statefields (stateid, displayname, bitmask, indexcolumnid) VALUES (3, 'Erledigt', 8, 2)")
    db36.execute("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, indextableid) VALUES "
                 "(1, 'add_1', 'Betreff', 0, 0)")
    path = write_profile(mods, str(home), db36)
    with open(path, "a") as f:
        set_up_storage(home / "store")
        f.write("[Scripts]\narchive_rs=rs\narchive_nrs=nrs\nstorages=%s\nclientspooler=%%velkorn-archiv%%\\spool\n"
                "[EmptyDocs]\nbrief=%%velkorn-archiv%%/tpl/brief.docx\nbild=%%velkorn-archiv%%/tpl/bild.tif\n"
                % (home / "store"))
    s = Server(mods, str(home), path, workers=2)
    s.profile_path = path
    yield s
    s.stop()


@pytest.fixture(scope="module")
def inproc(mods, server, home):
    """In-process, for the uploads into the spool: their names carry the
    time and the worker's number, so the workers run on a clock of the
    tests' own (and some tests change the profile object or the development
    flag between cases). The server and its sessions."""
    with in_process(mods, home, server.profile_path, USERS) as s:
        yield s


users = users_fixture(USERS)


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


def test_empty_document_deletion_date(server, users, rights):
    """With a standard period of its archive, the empty document gets its
    deletion date, and history 115 shows it."""
    vera = users[4]
    rights.execute("UPDATE sys_arc SET duration = 2, `interval` = 'y' WHERE arcid = 10")
    try:
        a = vera.ask("reqCreateEmptyDoc", parameter="10;text")
    finally:
        rights.execute("UPDATE sys_arc SET duration = NULL, `interval` = NULL WHERE arcid = 10")
    assert a.reqtype == "respOK"
    ((docdate, expired),) = rights.query("SELECT docdate, expired FROM sys_doc WHERE gdocid = %s", (a.gdocid,))
    assert expired.date() == docdate.date().replace(year=docdate.year + 2)
    assert rights.query("SELECT taskid, value1 FROM sys_history WHERE gdocid = %s ORDER BY historyid",
                        (a.gdocid,)) == [(222, "text"), (115, expired.strftime("%d.%m.%Y"))]

# ------------------------------------------------------------------ uploads into the spool

STAMP = datetime.datetime(2024, 3, 5, 14, 7, 9, 12345)


@pytest.fixture
def spool(inproc, rights, home):
    """An empty spool and temp folder, the workers on a fixed clock."""
    server = inproc[0]
    folders = (home / "spool", home / "temp")
    for folder in folders:
        for p in folder.iterdir():
            p.unlink()
    for w in server.workers:
        w.clock = lambda: STAMP
    yield home / "spool"
    for w in server.workers:
        del w.clock


def spool_doc(mods, arcid=10, **attrs):
    doc = mods.doc.VelkornDocument()
    doc.arcid = arcid
    for k, v in attrs.items():
        setattr(doc, k, v)
    return doc


def annotation(mods, page, layer, data=None):
    a = mods.doc.VelkornAnnotation()
    a.page, a.layer = page, layer
    if data is not None:
        a.iev = mods.doc.VelkornStream()
        a.iev.stream = io.BytesIO(data)
    return a


def statefield(mods, sid, bitmask=None):
    f = mods.doc.VelkornStatefield()
    f.id, f.name, f.value = sid, "S%d" % sid, True
    if bitmask is not None:
        f.bitmask = bitmask
    return f


def statefields(*fields):
    return collections.OrderedDict((f.name, f) for f in fields)


def worker_suffixes(server):
    return {w.name[7:] for w in server.workers}


def test_spool_upload(inproc, spool, home):
    server, users = inproc
    vera, mods = users[4], server.mods
    doc = spool_doc(mods, profile="anders", userid=1, tags=["2024"], doctags="Kunde;2024;;Kunde;Zeile\neins\tzwei",
                    links="a;b", docloc="x:\\alt.tif",
                    statefields=statefields(statefield(mods, 3), statefield(mods, 99, bitmask=16)),
                    annotations=[annotation(mods, 1, 0, b"\x00IEV1\r\n"), annotation(mods, 2, 0),
                                 annotation(mods, 3, 2, b"IEV3P2")])
    body = [b"%PDF" * 3000, b"-", b"end"]
    first, final, closed = upload(server, vera, body, gdocid=77, filename="C:\\Scans\\Rechnung.pdf",
                                  parameter="..\\..\\x:.pdf", data=doc, reqtype="reqArchive")
    assert first.reqtype == "respSendFile" and first.gdocid is None
    assert (final.reqtype, final.data, final.gdocid) == ("respOK", "reqArchive ausgeführt", 77) and closed
    # one spool name for every file: the plain file name, the time, the worker's number
    names = sorted(p.name for p in spool.iterdir())
    base = names[0][:-len(".job")] if names[0].endswith(".job") else os.path.commonprefix(names)
    m = re.fullmatch(r"Rechnung\.pdf05032024140709012345(\d+)", base)
    assert m and m.group(1) in worker_suffixes(server), names
    assert names == sorted(base + s for s in (".job", ".slw", ".pdf", "1.iev", "3P2.iev"))
    assert (spool / (base + ".pdf")).read_bytes() == b"".join(body)
    assert (spool / (base + "1.iev")).read_bytes() == b"\x00IEV1\r\n"
    assert (spool / (base + "3P2.iev")).read_bytes() == b"IEV3P2"
    # keywords: the tags, then the new items of doctags, line feed and tab kept
    assert (spool / (base + ".slw")).read_bytes() == (
        b"Dateiname=C:\\Scans\\Rechnung.pdf\r\n2024\r\nKunde\r\nZeile\neins\tzwei\r\n\r\n")
    job = (spool / (base + ".job")).read_bytes().decode("cp1252")
    # the request's profile and user, no file locations, no keywords; the state field's bits from its definition
    assert "Profil = demo\r\n" in job and "userid = 4\r\n" in job and "anders" not in job
    assert "x:\\alt.tif" not in job and "Kunde" not in job and "Schlagworte = \r\n" in job
    assert "Referenz1 = a\r\nReferenz2 = b\r\n" in job
    # the defined state field gets its bits (8 in column 2); one with bits of its own is not looked up
    assert "Status = 2:8;0:16\r\n" in job
    assert list(home.joinpath("temp").iterdir()) == []


def test_spool_job_takes_no_client_path_and_no_line_break(inproc, spool, home):
    server, users = inproc
    # A title or field text with a line break would start further keys for
    # the import program (ahead of the server's own); a full-text path of
    # the client would make it read any file as the new document's text.
    vera, mods = users[4], server.mods
    secret = home / "demo.con"
    ftx = mods.doc.VelkornFulltext()
    ftx.text = "erste Zeile\nzweite Zeile"
    cases = [  # document attributes -> answer, full-text file content (None: none)
        (dict(title="Brief\nVolltext=%s" % secret), "respError", None),
        (dict(title="Brief\r\n[Document]\r\nQuelle=/etc/shadow"), "respError", None),
        (dict(title="'''Brief"), "respError", None),
        (dict(title="Brief", txtloc=str(secret)), "respOK", None),
        (dict(title="Brief", txtloc=str(secret), ftx=ftx), "respOK", b"erste Zeile\r\nzweite Zeile"),
    ]
    for attrs, reqtype, fulltext in cases:
        for p in spool.iterdir():
            p.unlink()
        first, final, _ = upload(server, vera, [b"%PDF"], filename="Brief.pdf", parameter=".pdf",
                                 data=spool_doc(mods, **attrs), reqtype="reqArchive")
        assert final.reqtype == reqtype, attrs
        if reqtype == "respError":
            # refused before anything is handed over
            assert first is None and list(spool.iterdir()) == [], attrs
            continue
        (job,) = spool.glob("*.job")
        text = job.read_bytes().decode("cp1252")
        assert str(secret) not in text, attrs
        lines = [line.split(" = ", 1) for line in text.split("\r\n") if " = " in line]
        (volltext,) = [v for k, v in lines if k == "Volltext"]
        if fulltext is None:
            assert volltext == "" and not list(spool.glob("*.txt")), attrs
        else:
            # the server's own file beside the job
            assert volltext == str(spool / (job.name[:-len(".job")] + ".txt")), attrs
            assert open(volltext, "rb").read() == fulltext


def test_spool_upload_names_and_keywords(inproc, spool):
    server, users = inproc
    vera, mods = users[4], server.mods
    cases = [  # request fields -> spool name prefix, keyword file
        (dict(filename="Rechnung.pdf", parameter=".pdf;fast", data=spool_doc(mods, tags=["Kunde", "2024"])),
         "fast", b"Dateiname=Rechnung.pdf\r\nKunde\r\n2024\r\n\r\n"),
        (dict(filename=None, parameter=".tif", data=spool_doc(mods)), "", b"\r\n"),
        # a keyword Windows-1252 cannot hold ends the keyword file; the upload goes on
        (dict(filename="a/b/c.txt", parameter=".txt", data=spool_doc(mods, tags=["eins", "\u4e2d", "drei"])),
         "c.txt", b"Dateiname=a/b/c.txt\r\neins\r\n"),
        # the client's name made a file name by the one rule
        (dict(filename="C:\\Scans\\.Rechnung *Größe* <請求書> 📄?.pdf", parameter=".pdf", data=spool_doc(mods)),
         "Rechnung Größe 請求書 📄.pdf", None),
        (dict(filename="..", parameter=".pdf", data=spool_doc(mods)), "unbenannt", None),
    ]
    for fields, prefix, slw in cases:
        first, final, _ = upload(server, vera, [b"data"], reqtype="reqArchive", **fields)
        assert final.reqtype == "respOK", fields
        (jobfile,) = spool.glob("*.job")
        base = jobfile.name[:-4]
        assert re.fullmatch(re.escape(prefix) + r"05032024140709012345\d+", base), base
        if slw is not None:
            assert (spool / (base + ".slw")).read_bytes() == slw, fields
        ext = fields["parameter"].split(";")[0]
        assert (spool / (base + ext)).read_bytes() == b"data"
        for p in spool.iterdir():
            p.unlink()
    # a name of 300 bytes: every file of the job has a name the file system takes
    first, final, _ = upload(server, vera, [b"data"], reqtype="reqArchive", filename="Ä" * 150 + ".pdf",
                             parameter=".pdf", data=spool_doc(mods))
    assert final.reqtype == "respOK"
    names = sorted(p.name for p in spool.iterdir())
    assert len(names) == 3 and all(n.startswith("Ä" * 100) and len(n.encode()) <= 255 for n in names), names
    for p in spool.iterdir():
        p.unlink()
    # an empty document file
    first, final, _ = upload(server, vera, [], datalen=0, filename="leer", parameter=".pdf",
                             data=spool_doc(mods), reqtype="reqArchive")
    assert first is not None and final.reqtype == "respOK"
    (pdf,) = spool.glob("*.pdf")
    assert pdf.read_bytes() == b""


def test_spool_upload_taken_name(inproc, spool):
    server, users = inproc
    vera, mods = users[4], server.mods
    stamps = iter([STAMP, STAMP, STAMP.replace(microsecond=999)])
    for w in server.workers:
        w.clock = lambda: next(stamps)
        for n in worker_suffixes(server):
            (spool / ("05032024140709012345%s.job" % n)).write_bytes(b"taken")
    stamps = iter([STAMP, STAMP.replace(microsecond=999)])
    _, final, _ = upload(server, vera, [b"x"], filename=None, parameter=".pdf", data=spool_doc(mods),
                         reqtype="reqArchive")
    assert final.reqtype == "respOK"
    assert len(list(spool.glob("05032024140709000999*.pdf"))) == 1
    assert {p.read_bytes() for p in spool.glob("05032024140709012345*.job")} == {b"taken"}


def test_spool_upload_refusals(inproc, spool, home):
    server, users = inproc
    vera, mods = users[4], server.mods
    prof = server.srv.con.connections["demo"]
    setting = prof.clientspooler
    DEFECT = "Fehler: Defekte oder leere Datei übertragen."
    CONFIG = "Fehler in der Konfiguration, Archivierung nicht möglich."

    def no_spool():
        prof.clientspooler = None

    def no_temp():
        (home / "temp").rename(home / "temp.away")

    def restore():
        prof.clientspooler = setting
        if (home / "temp.away").exists():
            (home / "temp.away").rename(home / "temp")

    cases = [  # archive, what is missing, datalen -> answer
        (11, no_spool, 4, ("respDenied", "Keine Berechtigung, das Dokument zu Archivieren")),  # rights come first
        (10, no_spool, 4, ("respError", CONFIG)),
        (10, no_temp, 4, ("respError", CONFIG)),
        (10, None, None, ("respError", DEFECT)),
        (10, None, -4, ("respError", DEFECT)),
    ]
    try:
        for arcid, missing, datalen, want in cases:
            if missing:
                missing()
            u = Upload(server, vera, "reqArchive", filename="x.pdf", parameter=".pdf",
                       data=spool_doc(mods, arcid=arcid), **({} if datalen is None else {"datalen": datalen}))
            a = u.answer()
            restore()
            assert (a.reqtype, a.data) == want, (arcid, missing, datalen)
            assert u.closed_by_server()
            assert list(spool.iterdir()) == []
        # the client goes before the whole file is there: nothing stays behind
        first, final, closed = upload(server, vera, [b"abc"], datalen=100, close=True, filename="x.pdf",
                                      parameter=".pdf", data=spool_doc(mods), reqtype="reqArchive")
        assert first is not None and (final.reqtype, final.data) == ("respError", "Archivierung wurde abgebrochen.")
        assert list(spool.iterdir()) == [] and list((home / "temp").iterdir()) == []
        # no spool folder at all: the job file cannot be written
        prof.clientspooler = str(home / "nirgends")
        _, final, _ = upload(server, vera, [b"abc"], filename="x.pdf", parameter=".pdf", data=spool_doc(mods),
                             reqtype="reqArchive")
        assert (final.reqtype, final.data) == ("respError", "Fehler beim Speichern der Job-Datei.")
    finally:
        restore()


def test_spool_upload_development_copy(inproc, spool, tmp_path, monkeypatch):
    """In development mode the request is kept as "reqArchive.xml" in the
    working folder, also when it is then refused."""
    server, users = inproc
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(server.srv, "develop", True)
    u = Upload(server, users[4], "reqArchive", filename="x.pdf", parameter=".pdf", datalen=4,
               data=spool_doc(server.mods, arcid=11))
    assert u.answer().reqtype == "respDenied"
    req = server.mods.xml.xml_to_object((tmp_path / "reqArchive.xml").read_text())
    assert (req.reqtype, req.filename, req.data.arcid) == ("reqArchive", "x.pdf", 11)
    assert list(spool.iterdir()) == []


def test_spool_upload_other_file_system(inproc, spool, home, tmp_path_factory):
    """The temp and the spool folder on different file systems: the document
    file is copied to a hidden name in the spool and renamed there."""
    server, users = inproc
    shm = "/dev/shm"
    if not os.path.isdir(shm) or os.stat(shm).st_dev == os.stat(home).st_dev:
        pytest.skip("no second file system")
    import tempfile
    other = tempfile.mkdtemp(dir=shm)
    prof = server.srv.con.connections["demo"]
    setting, prof.clientspooler = prof.clientspooler, other
    try:
        _, final, _ = upload(server, users[4], [b"weit", b"weg"], filename=None, parameter=".pdf",
                             data=spool_doc(server.mods), reqtype="reqArchive")
        assert final.reqtype == "respOK"
        names = os.listdir(other)
        (pdf,) = [n for n in names if n.endswith(".pdf")]
        assert open(os.path.join(other, pdf), "rb").read() == b"weitweg"
        assert not [n for n in names if n.startswith(".")] and list((home / "temp").iterdir()) == []
    finally:
        prof.clientspooler = setting
        for n in os.listdir(other):
            os.unlink(os.path.join(other, n))
        os.rmdir(other)


# ------------------------------------------------------------------ documents from another document system

def create_document(server, user, parameter, bodies, gdocid=987654, close_last=False):
    """reqCreateDocument: each respSendFile is answered with the next body;
    returns (the respSendFile answers, the final answer, closed in order)."""
    u = Upload(server, user, "reqCreateDocument", shortxml=False, gdocid=gdocid, parameter=parameter)
    asked = []
    bodies = list(bodies)
    while True:
        a = u.answer()
        if a.reqtype != "respSendFile":
            return asked, a, u.closed_by_server()
        asked.append(a)
        body = bodies.pop(0)
        u.body([body] if body else [], close=close_last and not bodies)


def test_create_document(server, users, rights, home):
    vera, mods = users[4], server.mods
    entries = [["docloc", 5, ".tif", ""], ["oriloc", 3, ".pdf", "nrs"], ["extloc", 4, "_v.pdf", ""],
               ["andere", 2, "..\\..\\x:y.txt", ""], ["srcloc", 0, "", ""]]
    bodies = [b"TIF01", b"PDF", b"VIEW", b"zz", b""]
    asked, final, closed = create_document(server, vera, ["10", "AltDMS", 4711] + entries, bodies)
    # every respSendFile carries the request's own id; the new one comes with the final answer
    assert [a.gdocid for a in asked] == [987654] * 5 and closed
    assert (final.reqtype, final.datatype) == ("respOK", "VelkornDocument")
    new = final.gdocid
    assert new != 987654 and final.data.gdocid == new and final.data.arcid == 10
    (row,) = rights.query("SELECT arcid, docloc, oriloc, extloc, srcloc, modified_userid, userid FROM sys_doc "
                          "WHERE gdocid = %s", (new,))
    assert row[0] == 10 and row[5] == 4 and row[6] == 4     # the creating user owns it
    docloc, oriloc, extloc, srcloc = row[1:5]
    assert (final.data.docloc, final.data.oriloc, final.data.extloc, final.data.srcloc) == row[1:5]
    base = os.path.basename(expand(docloc))[:-len(".tif")]
    assert base.endswith("_%x" % new)
    # the first file lies revision-safe; from the one marked "nrs" on, all lie in the other area
    assert "/rs/" in expand(docloc)
    for path, suffix in ((oriloc, ".pdf"), (extloc, "_v.pdf"), (srcloc, "")):
        assert "/nrs/" in expand(path) and os.path.basename(expand(path)) == base + suffix
    assert [open(expand(p), "rb").read() for p in (docloc, oriloc, extloc, srcloc)] == [b"TIF01", b"PDF", b"VIEW", b""]
    # an unknown location stores its file (a plain name in the folder) and records nothing
    assert open(os.path.join(os.path.dirname(expand(srcloc)), "y.txt"), "rb").read() == b"zz"
    assert rights.query("SELECT taskid, userid, value1, value2 FROM sys_history WHERE gdocid = %s", (new,)) == [
        (134, 4, "AltDMS", "4711")]


def test_create_document_refusals(server, users, rights, home, inproc):
    vera = users[4]

    def count():
        return rights.query("SELECT COUNT(*) FROM sys_doc")[0][0]

    cases = [  # parameter -> answer text; a refused create leaves no document
        (["10"], "Parameter src_profile fehlt"),
        (["10", "dms"], "Parameter src_id fehlt"),
        (["10", "dms", 1], "Nicht genügend Parameter"),
        (["11", "dms", 1, ["docloc", 1, ".tif", ""]], "Keine Berechtigung auf das Archiv 11"),
        (["10", "dms", 1, ["docloc", 1]], "Nicht genügend Parameter"),
        (["10", "dms", 1, ["docloc", 1, "/", ""]], "Fehler beim Speichern der Datei"),
    ]
    for parameter, text in cases:
        before = count()
        asked, final, closed = create_document(server, vera, parameter, [])
        assert (asked, final.reqtype, final.data) == ([], "respError", text), parameter
        assert count() == before and closed, parameter
    # a size above the limit is refused before the body (in-process beside the
    # module's server with the workers' limit: a second launcher on the same database is refused)
    W = server.mods.core.VelkornWorkerThread
    W.upload_max_size = 100
    try:
        bounded, on_bounded = inproc
        asked, final, _ = create_document(bounded, on_bounded[4], ["10", "dms", 1, ["docloc", 200, ".tif", ""]], [])
        assert (asked, final.data) == ([], "Fehler beim Speichern der Datei")
    finally:
        W.upload_max_size = 2147483648.0
    # a body cut short: neither the document nor any of its files stays
    before = count()
    files = lambda: sorted(str(p) for p in (home / "store").rglob("*") if p.is_file())
    stored = files()
    top = rights.query("SELECT COALESCE(MAX(gdocid), 0) FROM sys_doc")[0][0]
    asked, final, closed = create_document(server, vera, ["10", "dms", 9, ["docloc", 3, ".tif", ""],
                                                          ["oriloc", 10, ".pdf", ""]], [b"TIF", b"PDF"],
                                           close_last=True)
    assert len(asked) == 2 and (final.reqtype, final.data) == ("respError", "Fehler beim Speichern der Datei")
    assert count() == before and files() == stored
    assert rights.query("SELECT taskid FROM sys_history WHERE gdocid > %s AND taskid = 134", (top,)) == []


# ------------------------------------------------------------------ duplicates

@pytest.fixture
def originals(rights, home):
    """Documents 21 (archive 10, with files, an index value and an
    annotation), 22 (archive 11) and 23 (archive 12); vera may move and
    read annotations in 10, import into 10 and 12, only read in 11, and move
    and import in 13 (where none of them lies)."""
    rights.execute("DELETE FROM sys_arcxs")
    rights.execute("DELETE FROM sys_annotations")
    rights.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (10, 4, 'list,read,modify,import,move,aread'), "
                   "(11, 4, 'list,read'), (12, 4, 'list,read,import'), (13, 4, 'list,read,import,move')")
    rights.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, rights) VALUES (10, 1, 4, 'read,modify'), "
                   "(12, 1, 4, 'read,modify')")
    src = home / "store" / "alt"
    src.mkdir(parents=True, exist_ok=True)
    for gdocid, arcid in ((21, 10), (22, 11), (23, 12)):
        for ext in (".tif", ".pdf"):
            (src / ("%d%s" % (gdocid, ext))).write_bytes(b"%d%s" % (gdocid, ext.encode()))
        loc = "%%velkorn-archiv%%\\store\\alt\\%d" % gdocid
        rights.execute("INSERT INTO sys_doc (gdocid, arcid, docname, docloc, oriloc) VALUES (%s, %s, %s, %s, %s)",
                       (gdocid, arcid, "Doc %d" % gdocid, loc + ".tif", loc + ".pdf"))
        rights.execute("INSERT INTO sys_docidx_0 (gdocid, add_1) VALUES (%s, %s)", (gdocid, "Wert %d" % gdocid))
    rights.execute("INSERT INTO sys_annotations (gdocid, layer, page, iev) VALUES (21, 0, 1, 'IEV21')")
    return rights


def copies(db, before):
    return db.query("SELECT gdocid, arcid, docloc, oriloc FROM sys_doc WHERE gdocid > %s ORDER BY gdocid", (before,))


def test_duplicates(server, users, originals):
    vera, db = users[4], originals
    top = 100
    db.execute("ALTER TABLE sys_doc AUTO_INCREMENT = 101")
    # the same archive and another one; "public" with the annotation read right carries the annotations
    a = vera.ask("reqDuplicateDoc", parameter="21,10,10;public;21,10,12")
    made = copies(db, top)
    assert (a.reqtype, a.data) == ("respOK", ";".join(str(r[0]) for r in made))
    assert [r[1] for r in made] == [10, 12]
    for gdocid, _, docloc, oriloc in made:
        assert docloc != "%velkorn-archiv%\\store\\alt\\21.tif"
        assert open(expand(docloc), "rb").read() == b"21.tif" and open(expand(oriloc), "rb").read() == b"21.pdf"
        assert db.query("SELECT add_1 FROM sys_docidx_0 WHERE gdocid = %s", (gdocid,)) == [("Wert 21",)]
        assert db.query("SELECT page, iev FROM sys_annotations WHERE gdocid = %s", (gdocid,)) == [(1, b"IEV21")]
        assert db.query("SELECT taskid, userid, value1 FROM sys_history WHERE gdocid = %s", (gdocid,)) == [
            (239, 4, "21")]
    assert db.query("SELECT taskid, value1 FROM sys_history WHERE gdocid = 21 ORDER BY historyid") == [
        (240, str(made[0][0])), (240, str(made[1][0]))]
    # the source stays as it was
    assert db.query("SELECT arcid, docloc, oriloc FROM sys_doc WHERE gdocid = 21") == [
        (10, "%velkorn-archiv%\\store\\alt\\21.tif", "%velkorn-archiv%\\store\\alt\\21.pdf")]
    # without "public" no annotations; values sent along are saved on the duplicate
    f = server.mods.doc.VelkornAddfield()
    f.id, f.name, f.value, f.modified = 1, "Betreff", "Neu", True
    top = made[-1][0]
    a = vera.ask("reqDuplicateDoc", parameter="21,10,12", data=[f])
    (new,) = copies(db, top)
    assert (a.reqtype, a.data) == ("respOK", str(new[0]))
    assert db.query("SELECT COUNT(*) FROM sys_annotations WHERE gdocid = %s", (new[0],)) == [(0,)]
    assert db.query("SELECT add_1 FROM sys_docidx_0 WHERE gdocid = %s", (new[0],)) == [("Neu",)]


def test_duplicate_refusals(server, users, originals):
    vera, db = users[4], originals
    db.execute("ALTER TABLE sys_doc AUTO_INCREMENT = 201")
    # 22 lies in 11 (no move right there): naming 13 as its archive changes nothing; the archive ids
    # are numbers (12 and 012 are one archive, no move right needed); the failing entries do not
    # stop the others, whose ids are then not sent
    a = vera.ask("reqDuplicateDoc", parameter="22,13,12;21,10,12;99,10,10;23,12,012;21,10,11")
    assert (a.reqtype, a.data) == ("respDuplicateError", "Fehler beim Duplizieren\n"
                                   "Sie haben kein Verschiebenrecht im Quellarchiv\n"
                                   "Das Dokument [99] konnte nicht geladen werden\n"
                                   "Sie haben kein Importrecht im Zielarchiv\n")
    made = copies(db, 200)
    assert [r[1] for r in made] == [12, 12]
    assert db.query("SELECT value1 FROM sys_history WHERE taskid = 239 ORDER BY historyid") == [("21",), ("23",)]
    assert db.query("SELECT COUNT(*) FROM sys_history WHERE gdocid = 22") == [(0,)]
    # malformed entries are answered as such (the source archive, which is not read, is not judged);
    # a good entry beside them is made
    top = max(r[0] for r in copies(db, 200))
    a = vera.ask("reqDuplicateDoc", parameter="21,10;x21,10,12;21,10,12,1;21,10,-12;99999999999999999999,10,12;"
                                              "21,beliebig,12")
    expected = "Dokument-ID, Quellarchiv-ID und Zielarchiv-ID als ganze Zahlen größer 0, durch Komma getrennt\n"
    assert (a.reqtype, a.data) == ("respDuplicateError", "Fehler beim Duplizieren\n" + "".join(
        "Ungültiger Eintrag [%s]: erwartet werden %s" % (e, expected)
        for e in ("21,10", "x21,10,12", "21,10,12,1", "21,10,-12", "99999999999999999999,10,12")))
    assert [r[1] for r in copies(db, top)] == [12]
    for parameter in ("", ["21,10,12"]):
        a = vera.ask("reqDuplicateDoc", parameter=parameter)
        assert a.reqtype == "respDuplicateError" and a.data.startswith("Fehler beim Duplizieren\nKein Eintrag"), a.data
    assert [r[1] for r in copies(db, top)] == [12]
    # no entry: nothing to do is said, not answered as done
    a = vera.ask("reqDuplicateDoc", parameter="public")
    assert (a.reqtype, a.data) == ("respDuplicateError", "Fehler beim Duplizieren\nKein Eintrag übergeben: der "
                                   "Parameter muss Einträge als Text enthalten, durch Semikolon getrennt\n")


def test_refused_creates_leave_no_row_and_no_file(server, users, originals, home):
    """The history entry refused: empty documents and duplicates answer an
    error and leave neither a row nor a file (nor a temporary or a journal
    link); without the refusal the same requests go through."""
    vera, db = users[4], originals
    files = lambda: sorted(str(p.relative_to(home)) for p in home.rglob("*")
                           if p.is_file() and not p.name.endswith(".log"))
    state = lambda: (db.query("SELECT gdocid FROM sys_doc ORDER BY gdocid"),
                     db.query("SELECT COUNT(*) FROM sys_docidx_0")[0][0], files(),
                     sorted(os.listdir(home / ".transfers")) if (home / ".transfers").exists() else [])
    cases = [  # request, parameter, the answer's type, the start of its text
        ("reqCreateEmptyDoc", "10;text", "respError", "Es konnte kein leeres Dokument erzeugt werden."),
        ("reqCreateEmptyDoc", "10;Brief", "respError", "Es konnte kein leeres Dokument erzeugt werden."),
        ("reqDuplicateDoc", "21,10,10;21,10,12", "respDuplicateError", "Fehler beim Duplizieren\nDas duplizierte"),
    ]
    before = state()
    with history_refused(db):
        for reqtype, param, answer, text in cases:
            a = vera.ask(reqtype, parameter=param)
            assert a.reqtype == answer and a.data.startswith(text), (reqtype, param, a.data)
            assert state() == before, (reqtype, param)
    assert db.query("SELECT COUNT(*) FROM sys_history")[0][0] == 0
    for reqtype, param, _, _ in cases:
        assert vera.ask(reqtype, parameter=param).reqtype == "respOK", (reqtype, param)
    assert len(db.query("SELECT gdocid FROM sys_doc")) == len(before[0]) + 4


def test_a_state_field_without_a_bit_is_harmless(server, users, rights, home):
    """A state-field definition with bit mask 0 (which no administration
    save makes; a row written by hand) beside another in the same state
    word: documents are still created in its archive."""
    rights.execute("INSERT INTO sys_statefields (stateid, displayname, bitmask, indexcolumnid) VALUES "
                   "(20, 'Vier', 4, 0), (21, 'Null', 0, 0)")
    rights.execute("INSERT INTO sys_statefieldxs (arcid, fieldid, userid, groupid, pos, rights) VALUES "
                   "(10, 20, 0, 0, 0, 'read,write,modify'), (10, 21, 0, 0, 1, 'read,write,modify')")
    try:
        a = users[4].ask("reqCreateEmptyDoc", parameter="10;TEXT")
        assert (a.reqtype, a.data) == ("respOK", "Leeres TEXT Dokument angelegt."), a.data
        assert rights.query("SELECT docstate_0 FROM sys_doc WHERE gdocid = %s", (a.gdocid,)) == [(0,)]
    finally:
        rights.execute("DELETE FROM sys_statefieldxs WHERE fieldid IN (20, 21)")
        rights.execute("DELETE FROM sys_statefields WHERE stateid IN (20, 21)")

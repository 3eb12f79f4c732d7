"""Job files and templates: the exact bytes the writer puts into a file,
the reader's table, sections it does not know surviving a read and a write,
templates from the database, and queue folders."""
import datetime
import decimal
import logging
import os

import pytest

import velkorn_configobj
import velkorn_doc as vd
import velkorn_proc as p
from test_docproc import profiles  # noqa: F401  (fixture)


@pytest.fixture
def proc(profiles, db36):
    cons = profiles(("haupt", db36.name, 36))
    return p.VelkornDocProcessing(cons, name="W1")


def crlf(*lines):
    return ("\r\n".join(lines) + "\r\n").encode("cp1252")


def field(name, add, type_, value=None):
    f = vd.VelkornAddfield()
    f.name, f.add, f.type = name, add, type_
    if value is not None:
        f.value = value
    return f


def state(value, column, mask):
    s = vd.VelkornStatefield()
    s.value, s.indexcolumnid, s.bitmask = value, column, mask
    return s


def full_doc(version=36):
    d = vd.VelkornDocument()
    d.version, d.profile, d.archive, d.arcid = version, "haupt", "Rechnungen", 12
    d.gdocid, d._docid = 88001, 4711
    d.title = "Preis € 5 – #1; a,b \"q\" 'x' ✓"
    d.docloc, d.user, d.userid = "/srv/a.pdf", "anna", 7
    d.date = datetime.datetime(2024, 3, 1, 14, 5, 9)
    d.tags, d.in_resub, d.in_progress = ["a", "b"], True, 1
    d.statefields["Erledigt"] = state(True, 2, 4)
    d.statefields["Neu"] = state(False, 0, 2)
    for f in (field("Betrag", "add_1", 8, decimal.Decimal("1234.5")),
              field("Datum", "add_2", 1, datetime.date(2024, 3, 1)),
              field("Notiz", "add_3", 0, "Grüße ✓"),
              field("Liste", "add_4", 7, [1.5, 2]),
              field("Text", "add_5", 1, "bald")):
        d.fields[f.add] = f
    d.target_date, d.alarm = datetime.datetime(2024, 3, 1), 3
    d.links = ["gdocid:5"]
    d.params["Quelle"] = "scan"
    return d


def test_version36_golden(proc, tmp_path):
    d = full_doc()
    path = str(tmp_path / "a")
    assert proc.write_to_file(d, path) is True
    assert open(path + ".job", "rb").read() == crlf(
        "[Version]", "Version = 36",
        "[Archiv]", "Profil = haupt", "Name = Rechnungen", "Tabelle = ", "Arcid = 12",
        "[Document]", "DOCID = 12.88001", "gdoc_id = 88001",
        "Titel = Preis € 5 – #1; a,b \"q\" 'x' ?", "Orginal = /srv/a.pdf", "Benutzer = anna", "userid = 7",
        "Status = 2:4;0:1", "Schlagworte = a;b", "Datum = 2024-03-01 14:05:09",
        "[Referenz]", "Anzahl = 1", "Referenz1 = gdocid:5",
        "[Tasks]", "Termin = 2024-03-01 00:00:00", "Alarm = 2024-03-04 00:00:00",
        "[Zusatzfelder]", "Felder = 5",
        "ZusTitel1 = Betrag", "ZusFeld1 = add_1", "ZusWert1 = 1234,5",
        "ZusTitel2 = Datum", "ZusFeld2 = add_2", "ZusWert2 = 01.03.2024",
        "ZusTitel3 = Notiz", "ZusFeld3 = add_3", "ZusWert3 = Grüße ?",
        "ZusTitel4 = Liste", "ZusFeld4 = add_4", "ZusWert4 = 1,5;2",
        "ZusTitel5 = Text", "ZusFeld5 = add_5", "ZusWert5 = bald",
        "[Parameter]", "Quelle = scan")
    assert d.states == {2: 4, 0: 1} and d.status == 3
    # the profile's usestatus35: a number (1 in progress + 2 for the first state)
    assert proc.write_to_file(full_doc(), path, usestatus35=True)
    assert b"Status = 3\r\n" in open(path + ".job", "rb").read()


def test_legacy_versions(proc, tmp_path):
    for version in (35, "35", "3.0"):
        d = full_doc(version)
        d.statusdict["Erledigt"] = True
        d.statusdict["Neu"] = False
        d.fields["add_3"].value = "Grüße"
        path = str(tmp_path / "legacy.job")
        assert proc.write_to_file(d, path)
        text = open(path, "rb").read()
        assert text.startswith(crlf("[Version]", "Version = %s" % version))
        # legacy id (archive and id within it), a number for the states
        assert b"DOCID = 12.4711\r\n" in text and b"Status = 3\r\n" in text and d.status == 3
    # the old field form writes free text as it is: a character the code page
    # lacks makes the write fail
    d = full_doc(35)
    assert proc.write_to_file(d, path) is False


def test_empty_values_wanted_golden(proc, tmp_path):
    d = vd.VelkornDocument()
    d.write_empty_values = True
    d.title = "Nur"
    path = str(tmp_path / "leer.job")
    assert proc.write_to_file(d, path)
    assert open(path, "rb").read() == crlf(
        "[Version]", "Version = 36",
        "[Archiv]", "Profil = ", "Name = ", "Tabelle = ", "Arcid = ",
        "[Document]", "DOCID = ", "gdoc_id = ", "Titel = Nur", "Orginal = ", "Kopie = ", "Quelle = ",
        "Benutzer = ", "userid = ", "Volltext = ", "Status = ", "StatStr = ", "OCR_QF = -1", "OCR_Typ = OMP",
        "Schlagworte = ", "Datum = ", "Filter = ", "Pages = ",
        "[Hash]", "SHA1 = ",
        "[Referenz]", "Anzahl = 0",
        "[SVN]", "SVN_Link = ", "SVN_Version = ", "SVN_Revision = ", "SVN_Datum = ", "SVN_Info = ",
        "[Tasks]", "Termin = ", "Alarm = ", "Bearbeiter = ", "Notiz = ", "TimerOptionen = 0",
        "[Zusatzfelder]", "Felder = 0",
        "[Parameter]")
    # without empty values: only what has a value
    d = vd.VelkornDocument()
    d.title = "Nur"
    assert proc.write_to_file(d, path)
    assert open(path, "rb").read() == crlf("[Version]", "Version = 36", "[Document]", "DOCID = ", "Titel = Nur",
                                           "Status = ")


GRID = ('<?xml version="1.0" encoding="us-ascii"?><VelkornGridConfig><columns><VelkornColumnConfig>'
        '<name>Menge</name><fieldname>add_g1</fieldname></VelkornColumnConfig><VelkornColumnConfig>'
        '<name>Preis</name><fieldname>add_g2</fieldname></VelkornColumnConfig></columns></VelkornGridConfig>')


def test_grid_columns_names_and_failures(proc, tmp_path, logs):
    from test_fields import grid_xml
    for version, added in [(36, ["add_g2"]), (35, [])]:
        d = vd.VelkornDocument()
        d.version = version
        grid = field("Tabelle", "add_9", 13)
        grid.values_query = grid_xml(("Menge", "add_g1"), ("Preis", "add_g2"))
        d.fields["add_g1"] = field("Menge", "add_g1", 14)
        d.fields["add_9"] = grid
        assert proc.write_to_file(d, str(tmp_path / "g"))
        assert [k for k in d.fields if k not in ("add_g1", "add_9")] == added
        text = open(str(tmp_path / "g.job"), "rb").read()
        assert (b"ZusTitel3 = Preis\r\nZusFeld3 = add_g2\r\nZusWert3 = \r\n" in text) == bool(added)
    # names: an extension is kept, a dot-name counts as none; no name at all
    d = vd.VelkornDocument()
    for name, written in [("t.tpl", "t.tpl"), (".hidden", ".hidden.job"), ("x", "x.job")]:
        assert proc.write_to_file(d, str(tmp_path / name)) and os.path.exists(str(tmp_path / written))
    assert proc.write_to_file(vd.VelkornDocument()) is False and "kein Job.tempname vorhanden" in logs.text
    assert proc.write_to_file(None, "x") is False
    assert proc.write_to_file(d, str(tmp_path / "fehlt" / "x")) is False
    assert "Fehler beim Jobfile%s" % (tmp_path / "fehlt" / "x.job") in logs.text


def test_read_table(proc, tmp_path):
    job = tmp_path / "r.job"
    job.write_bytes(crlf(
        "[Version]", "Version = 3.6", "[Document]", "DOCID = 12.4711", "Titel = Gr\xfc\xdfe # 1; 2",
        "Status = 5", "Volltext = /t.txt", "Schlagworte = a;b", "Filter = x;;y", "OCR_QF = -1",
        "Herkunft = scan", "Dateiname = a.pdf", "type = pdf", "gdoc_id = 99",
        "[Tasks]", "Termin = 2024-03-01", "Alarm = 3", "TimerOptionen = 0",
        "[Referenz]", "Anzahl = 3", "Referenz2 = gdocid:5",
        "[Zusatzfelder]", "Felder = 2", "ZusTitel1 = Kunde", "ZusFeld1 = add_1", "ZusWert1 = a;;b",
        "ZusTitel2 = Ort", "ZusFeld2 = add_2", "ZusWert2 = a,b",
        "[Parameter]", "eins = 1", "zwei = ",
        "[Fremd]", "behalten = ja"))
    d = vd.VelkornDocument()
    assert proc.read_from_file(d, str(job)) is None
    assert (d.version, d.arcid, d._docid, d.gdocid, d.status) == (35, 12, 4711, None, 5)
    assert d.title == "Grüße # 1; 2" and d.txtloc == "/t.txt" and d.tagloc == "a;b"
    assert d.filter == ["x", "", "y"] and d.ocrqf == "-1" and (d.origin, d.filename, d.filetype) == ("scan", "a.pdf", "pdf")
    assert (d.target_date, d.alarm, d.timeroptions) == ("2024-03-01", "3", "0")
    assert d.links == ["gdocid:5"] and d.params == {"eins": "1", "zwei": ""}
    assert list(d.fields) == ["Kunde", "Ort"] and d.fields["Kunde"].value == ["a", "", "b"]
    assert d.fields["Ort"].value == "a,b" and d.fields["Kunde"].add == "add_1"
    assert d.path == str(job) and isinstance(d.date, datetime.datetime) and d.date.microsecond == 0
    # the read alarm days are text and the target date too: writing them
    # back is the caller's error, as for any value of the wrong kind
    out = str(tmp_path / "w.job")
    with pytest.raises(TypeError):
        proc.write_to_file(d, out)
    # an unknown section survives the next write, unchanged
    d.alarm = None
    assert proc.write_to_file(d, out)
    assert crlf("[Fremd]", "behalten = ja") in open(out, "rb").read()


@pytest.mark.parametrize("lines, attrs", [
    (["[Version]", "Version = 36", "[Document]", "Status = 2:4;0:1;x", "Datum = 2024-03-01"],
     {"version": 36, "states": {2: 4, 0: 1}, "date": None}),
    (["[Version]", "Version = 3.0", "[Document]", "Status = ", "DOCID = 4711"],
     {"version": 35, "status": 0, "_docid": 4711, "arcid": None}),
    (["[Version]", "Version = 40", "[Document]", "Status = 0:1", "DOCID = ",
      "Datum = 2024-03-01 10:00:00"],
     {"version": 40, "status": 0, "_docid": None, "date": datetime.datetime(2024, 3, 1, 10)}),
    (["[Version]", "Version = 4.0", "[Tasks]", "Notiz = n"], {"version": 4, "info": "n", "date": None}),
])
def test_read_versions_status_and_dates(proc, tmp_path, lines, attrs):
    job = tmp_path / "v.job"
    job.write_bytes(crlf(*lines))
    d = vd.VelkornDocument()
    proc.read_from_file(d, str(job))
    assert {k: getattr(d, k) for k in attrs} == attrs


def test_read_failures(proc, tmp_path, logs):
    d = vd.VelkornDocument()
    assert proc.read_from_file(d) is None and "self.tempname ist leer" in logs.text
    assert proc.read_from_file(d, str(tmp_path / "nix.job")) is False
    d.tempname = str(tmp_path / "t")
    (tmp_path / "t.job").write_bytes(crlf("[Document]", "Titel = aus tempname"))
    assert proc.read_from_file(d, str(tmp_path / "nix.job")) is None and d.title == "aus tempname"
    (tmp_path / "kaputt.job").write_bytes(b"[Document\r\nx\r\n")
    assert proc.read_from_file(vd.VelkornDocument(), str(tmp_path / "kaputt.job")) is False
    assert "konnte nicht gelesen werden" in logs.text
    for bad in (["[Version]", "Version = "], ["[Document]", "DOCID = 12.x"], ["[Referenz]", "Anzahl = x"]):
        (tmp_path / "b.job").write_bytes(crlf(*bad))
        with pytest.raises(ValueError):
            proc.read_from_file(vd.VelkornDocument(), str(tmp_path / "b.job"))
    assert proc.read_from_file(vd.kvqReq(), str(tmp_path / "t.job")) is None


# ---------------------------------------------------------------- database

@pytest.fixture
def arc36(profiles, db36):
    db36.execute("DELETE FROM sys_arc")
    db36.execute("DELETE FROM sys_addfields")
    db36.execute("DELETE FROM sys_addfieldxs")
    db36.execute("INSERT INTO sys_arc (arcid, arcname, tblname) VALUES (7, 'unverteilt', 't7'), (8, 'Belege 2.0', 't8'),"
                 " (9, '../weg', 't9')")
    db36.execute("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`) VALUES"
                 " (1, 'add_1', 'Kunde', 0), (2, 'add_2', 'Betrag', 8)")
    db36.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, pos, rights) VALUES (7, 1, 1, 'read'), (7, 2, 2, 'read'),"
                 " (8, 1, 1, 'read')")
    cons = profiles(("haupt", db36.name, 36))
    return p.VelkornDocProcessing(cons, name="W1")


def test_read_archive_lookup(arc36, tmp_path):
    job = tmp_path / "a.job"
    for name, want in [("Belege 2.0", 8), ("gibtsnicht", 5)]:
        job.write_bytes(crlf("[Archiv]", "Name = %s" % name, "Profil = anderes"))
        d = vd.VelkornDocument()
        d.arcid = 5
        arc36.read_from_file(d, str(job))
        assert d.arcid == want and d.profile == "anderes"


def test_templates(arc36, tmp_path, logs):
    main = arc36.con.main
    folder = str(tmp_path)
    # by id into a folder: the archive's name, which has an extension already
    assert arc36.create_new_template(8, fpath=folder) is True
    text = open(os.path.join(folder, "Belege 2.0"), "rb").read()
    assert b"[Archiv]\r\nProfil = \r\nName = Belege 2.0\r\nTabelle = t8\r\nArcid = 8\r\n" in text
    assert b"Felder = 1\r\nZusTitel1 = Kunde\r\nZusFeld1 = add_1\r\nZusWert1 = \r\n" in text
    # the default archive by id, then by name; values of the document carried over
    main.undistributed_arcid = 7
    d = vd.VelkornDocument()
    d.fields["x"] = field("Betrag", "add_2", 8, 12.5)
    d.fields["y"] = field("Alt", "add_0", 0, "weg")
    assert arc36.create_new_template(None, os.path.join(folder, "t"), doc=d) is True
    text = open(os.path.join(folder, "t.tpl"), "rb").read()
    assert b"ZusTitel2 = Betrag\r\nZusFeld2 = add_2\r\nZusWert2 = 12,5\r\n" in text and b"Alt" not in text
    main.undistributed_arcid, main.undistributed = None, "unverteilt"
    assert arc36.create_new_template(0, os.path.join(folder, "u.TPL")) is True
    assert b"Arcid = 7" in open(os.path.join(folder, "u.TPL"), "rb").read()
    # no archive, an unknown one, the text "0"
    main.undistributed = None
    for arcid, shown in [(None, "None"), (99, "99"), ("0", "0")]:
        logs.clear()
        assert arc36.create_new_template(arcid, os.path.join(folder, "n")) is False
        assert "Arcid %s nicht gefunden" % shown in logs.text
    # an archive name that is no plain file name never leaves the folder
    logs.clear()
    assert arc36.create_new_template(9, fpath=folder) is False
    assert "Das Template konnte nicht erstellt werden arcid=9" in logs.text
    assert not os.path.exists(os.path.join(str(tmp_path.parent), "weg"))
    # neither folder nor file name
    assert arc36.create_new_template(8) is False


# ---------------------------------------------------------------- queue folders

def test_queue_folders(proc, tmp_path, monkeypatch, logs):
    monkeypatch.setattr(vd, "FIFO_PAUSE", 0.001, raising=False)
    q = tmp_path / "queue"
    q.mkdir()
    proc.con.main.queue = str(q)
    # an empty queue: temp00001; after temp00041 comes temp00042
    d = vd.VelkornDocument()
    d.title = "eins"
    proc.create_new_jobfile(d)
    assert d.tempname == str(q / "temp00001") and (q / "temp00001.job").exists()
    (q / "temp00041.job").write_bytes(crlf("[Document]", "Titel = vierzig"))
    proc.create_new_jobfile(vd.VelkornDocument())
    assert (q / "temp00042.job").exists()
    # a path of the caller: used when free, else the next free name in its folder
    inbox = tmp_path / "in"
    inbox.mkdir()
    for path, want in [(str(inbox / "rech"), "rech.job"), (str(inbox / "rech"), "temp00001.job"),
                       (str(inbox) + "/", "temp00002.job"), ("rech", None), (str(tmp_path / "nix" / "a"), None)]:
        d = vd.VelkornDocument()
        proc.create_new_jobfile(d, path)
        if want:
            assert d.tempname + ".job" == str(inbox / want)
        else:
            assert os.path.dirname(d.tempname) == str(q)
    # reading: the first job by name, X.JOB counts, a missing folder falls back to the queue
    jobs = tmp_path / "jobs"
    jobs.mkdir()
    (jobs / "B.job").write_bytes(crlf("[Document]", "Titel = B"))
    (jobs / "A.JOB").write_bytes(crlf("[Document]", "Titel = A"))
    d = vd.VelkornDocument()
    proc.get_from_dir(d, str(jobs))
    assert d.tempname == str(jobs / "A") and "Job gefunden" in logs.text
    assert sorted(os.listdir(str(jobs))) == ["A.JOB", "B.job"]
    d = vd.VelkornDocument()
    proc.get_from_dir(d, str(tmp_path / "fehlt"))
    assert d.tempname == str(q / "temp00001") and d.title == "eins"
    empty = tmp_path / "leer"
    empty.mkdir()
    logs.clear()
    d = vd.VelkornDocument()
    proc.get_from_dir(d, str(empty))
    assert d.tempname == "" and "Job gefunden" not in logs.text

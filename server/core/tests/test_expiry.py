"""The end of an expired document against a small installation in a
temporary folder: its package in the day folder, then the removal of its
files (both storage areas, the version-control original, the check-out
folder, annotation files) and of its rows."""
import datetime
import os
import subprocess
import time
import zipfile

import pytest

import vkdb
from serverkit import load_mods, server_object, write_profile

db36 = vkdb.database_fixture(36)


@pytest.fixture(scope="module")
def mods():
    import kvqServerCore  # noqa: F401
    return load_mods()




class Inst:
    """rs/ and nrs/ storage roots (nrs is a svn working copy), a day folder."""

    def __init__(self, mods, db, tmp, monkeypatch):
        self.tmp = tmp
        self.rs, self.nrs = str(tmp / "Archiv" / "RS"), str(tmp / "Archiv" / "NRS")
        self.day = str(tmp / "expired" / "2024_03_07")
        os.makedirs(self.rs)
        os.makedirs(self.day)
        repo = str(tmp / "repo")
        subprocess.run(["svnadmin", "create", repo], check=True)
        subprocess.run(["svn", "checkout", "-q", "file://" + repo, self.nrs], check=True)
        self.repo = repo
        monkeypatch.setenv("velkorn-archiv", str(tmp))
        for table in ("sys_doc", "sys_history", "sys_timer", "sys_timerhist", "sys_doctxt", "sys_docxs",
                      "sys_abo", "sys_doclink", "sys_annotations", "sys_com", "sys_arc"):
            db.execute("DELETE FROM %s" % table)
        db.execute("INSERT INTO sys_arc (arcid, arcname) VALUES (3, 'Belege')")
        path = write_profile(mods, str(tmp), db)
        self.srv = server_object(mods, str(tmp), [path])
        self.srv.keep_resubs = 30
        self.t = mods.core.VelkornDLMCheck(self.srv)
        self.con = self.srv.con.connections["demo"]
        self.con.archive_rs, self.con.archive_nrs = self.rs, self.nrs
        self.con.ini = {"svn": {"svnpath": "/usr/bin/svn"}}
        self.db = db

    def file(self, path, data=b"x", mtime=None):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        if mtime:
            os.utime(path, (mtime, mtime))
        return path

    def doc(self, gdocid, **paths):
        cols = ", ".join(["gdocid", "arcid", "docdate"] + list(paths))
        marks = ", ".join(["%s"] * (3 + len(paths)))
        self.db.execute("INSERT INTO sys_doc (%s) VALUES (%s)" % (cols, marks),
                        (gdocid, 3, datetime.datetime(2024, 1, 2, 3, 4, 5)) + tuple(paths.values()))

    def expire(self, gdocid):
        return self.t.expire_document("demo", self.con, (gdocid, datetime.datetime(2024, 3, 1)), [], self.day)

    def close(self):
        for c in self.srv.con.connections.values():
            c.dispose_engine()


@pytest.fixture
def inst(mods, db36, tmp_path, monkeypatch):
    i = Inst(mods, db36, tmp_path, monkeypatch)
    yield i
    i.close()


def svn(*args, cwd=None):
    return subprocess.run(["svn"] + list(args), check=True, capture_output=True, text=True, cwd=cwd).stdout


def test_package_and_removal(inst, records, db36):
    t0 = time.mktime((2023, 5, 6, 7, 8, 10, 0, 0, -1))
    rs_dir = os.path.join(inst.rs, "0001")
    # stored with other letter case and the other separator than on disk
    inst.file(os.path.join(rs_dir, "12.tif"), b"tif", t0)
    inst.file(os.path.join(rs_dir, "12.ocr_xml"), b"ocr", t0)
    inst.file(os.path.join(rs_dir, "12.txt"), b"txt")
    nrs_dir = os.path.join(inst.nrs, "0001")
    inst.file(os.path.join(nrs_dir, "12.tif"), b"copy")
    for n in ("12_1_0.iev", "12_2_1.IEV", "123_1_0.iev"):
        inst.file(os.path.join(nrs_dir, n))
    ori = inst.file(os.path.join(nrs_dir, "orig.docx"), b"docx", t0)
    svn("add", "-q", nrs_dir)
    svn("commit", "-q", "-m", "init", inst.nrs)
    checkout = inst.file(str(inst.tmp / "checkout" / "12" / "x.tif"))
    stored = (inst.rs + "/0001/12.TIF").replace("/", "\\").replace("RS", "rs")
    inst.doc(12, docloc=stored, oriloc=ori)
    db36.execute("INSERT INTO sys_history (gdocid, taskid) VALUES (12, 1)")
    db36.execute("INSERT INTO sys_timer (timid, gdocid, userid_work) VALUES (501, 12, 1)")
    db36.execute("INSERT INTO sys_timerhist (timref, userid) VALUES (501, 1)")
    db36.execute("INSERT INTO sys_doctxt (gdocid, doctxt) VALUES (12, 'geheim')")
    db36.execute("INSERT INTO sys_docxs (gdocid, userid) VALUES (12, 4)")
    db36.execute("INSERT INTO sys_abo (gdocid, userid) VALUES (12, 4)")
    db36.execute("INSERT INTO sys_doclink (gdocid, refname) VALUES (12, 'r')")
    assert inst.expire(12) is True
    # the package: stored members in order, their times from the sources
    with zipfile.ZipFile(os.path.join(inst.day, "12.zip")) as z:
        infos = z.infolist()
        assert [i.filename for i in infos] == ["12.TIF", "orig.docx", "12.ocr_xml", "12.xml"]
        assert {i.compress_type for i in infos} == {zipfile.ZIP_STORED}
        assert infos[0].date_time == (2023, 5, 6, 7, 8, 10) and z.read("12.TIF") == b"tif"
        dump = z.read("12.xml")
    assert dump.startswith(b"<?xml version='1.0' encoding='us-ascii'?><VelkornDocument")
    assert sorted(os.listdir(inst.day)) == ["12.zip"]
    # both areas, companions, annotation files of this document only, check-out folder
    assert sorted(os.listdir(rs_dir)) == []
    assert sorted(n for n in os.listdir(nrs_dir) if not n.startswith(".")) == ["123_1_0.iev"]
    assert not os.path.exists(os.path.dirname(checkout))
    # version control: the original deleted and committed with the five words
    log = svn("log", "-v", "file://" + inst.repo)
    assert "D /0001/orig.docx" in log and "--force-log" in log
    # the rows, in one transaction; then the history record about the document
    for table in ("sys_doc", "sys_timer", "sys_timerhist", "sys_doctxt", "sys_docxs", "sys_abo", "sys_doclink"):
        assert db36.query("SELECT count(*) FROM %s" % table) == [(0,)], table
    assert db36.query("SELECT gdocid, taskid, userid, value1, value2, value3 FROM sys_history") == [
        (0, 118, 1, "12", "2024-01-02 03:04:05", "3")]
    assert "Das Dokument 12 wurde gelöscht." in records.text


def test_same_names_shared_files_and_failing_copies(inst, records, db36):
    a = inst.file(os.path.join(inst.rs, "a", "x.pdf"), b"one")
    b = inst.file(os.path.join(inst.rs, "b", "x.pdf"), b"two")
    inst.doc(20, docloc=a, oriloc=b)
    assert inst.expire(20) is True
    with zipfile.ZipFile(os.path.join(inst.day, "20.zip")) as z:
        assert z.namelist() == ["x.pdf", "x_2.pdf", "20.xml"]
        assert (z.read("x.pdf"), z.read("x_2.pdf")) == (b"one", b"two")
    # a file another document names (here its srcloc, in other letter case): refused
    c = inst.file(os.path.join(inst.rs, "c", "y.pdf"))
    d = inst.file(os.path.join(inst.rs, "c", "z.pdf"))
    inst.doc(21, docloc=c, srcloc=d)
    inst.doc(22, docloc=inst.file(os.path.join(inst.rs, "c", "w.pdf")), extloc=d.upper().replace("/", "\\"))
    records.clear()
    assert inst.expire(21) is False and os.path.exists(c) and os.path.exists(d)
    assert "Achtung, der srcloc Pfad %s des zu löschenden Dokuments [21] wird auch von [22] verwendet" % d in records.text
    assert db36.query("SELECT count(*) FROM sys_doc WHERE gdocid = 21") == [(1,)]
    # a missing source is left out; a folder in place of a file fails the copy: nothing removed
    e = inst.file(os.path.join(inst.rs, "e", "doc.pdf"))
    inst.doc(23, docloc=e, oriloc=os.path.join(inst.rs, "e", "fehlt.pdf"))
    assert inst.expire(23) is True and "Die Datei %s konnte nicht gefunden werden" % os.path.join(
        inst.rs, "e", "fehlt.pdf") in records.text
    f = inst.file(os.path.join(inst.rs, "f", "doc.pdf"))
    g = os.path.join(inst.rs, "f", "ordner.pdf")
    os.makedirs(g)
    inst.doc(24, docloc=f, oriloc=g)
    assert inst.expire(24) is False and os.path.exists(f)
    assert "Fehler beim Löschen des Dokuments 24" in records.text
    assert db36.query("SELECT count(*) FROM sys_doc WHERE gdocid = 24") == [(1,)]


def test_a_check_out_folder_that_stays_keeps_the_document(inst, records, db36):
    # a file where the check-out folder would be: the removal cannot take it
    a = inst.file(os.path.join(inst.rs, "k", "doc.pdf"))
    inst.file(str(inst.tmp / "checkout" / "25"))
    inst.doc(25, docloc=a)
    assert inst.expire(25) is False
    assert "Fehler beim Löschen der Datei im checkout-Verzeichnis" in records.text
    assert "Fehler beim Löschen des Dokuments 25" in records.text
    assert db36.query("SELECT count(*) FROM sys_doc WHERE gdocid = 25") == [(1,)]


def test_rows_in_one_transaction(inst, records, db36):
    a = inst.file(os.path.join(inst.rs, "t", "doc.pdf"))
    inst.doc(30, docloc=a)
    db36.execute("INSERT INTO sys_abo (gdocid, userid) VALUES (30, 4)")
    db36.execute("RENAME TABLE sys_timerhist TO sys_timerhist_weg")
    try:
        assert inst.expire(30) is False
    finally:
        db36.execute("RENAME TABLE sys_timerhist_weg TO sys_timerhist")
    assert db36.query("SELECT count(*) FROM sys_doc WHERE gdocid = 30") == [(1,)]
    assert db36.query("SELECT count(*) FROM sys_abo WHERE gdocid = 30") == [(1,)]
    assert db36.query("SELECT count(*) FROM sys_history WHERE taskid = 118") == [(0,)]
    assert "Fehler beim Löschen des Dokuments in der Datenbank" in records.text


def test_roots_and_version_control_failures(inst, records, db36):
    # one root the beginning of the other: counterparts by whole folder names
    inst.con.archive_rs, inst.con.archive_nrs = str(inst.tmp / "arc"), str(inst.tmp / "arc_nrs")
    a = inst.file(str(inst.tmp / "arc_nrs" / "1" / "d.pdf"))
    b = inst.file(str(inst.tmp / "arc" / "1" / "d.pdf"))
    inst.doc(40, docloc=a)
    # a missing client program: a warning, the rest as usual
    inst.con.ini = {"svn": {"svnpath": "/nicht/da/svn"}}
    inst.doc(41, docloc=inst.file(str(inst.tmp / "arc" / "2" / "e.pdf")), oriloc=b)
    db36.execute("UPDATE sys_doc SET oriloc = %s WHERE gdocid = 41", (str(inst.tmp / "arc" / "2" / "o.pdf"),))
    inst.file(str(inst.tmp / "arc" / "2" / "o.pdf"))
    assert inst.expire(40) is True and not os.path.exists(a) and not os.path.exists(b)
    assert inst.expire(41) is True and "SVN konfiguriert aber konnte /nicht/da/svn nicht finden" in records.text
    # an empty root removes nothing, one entry per run
    inst.con.archive_nrs = ""
    c = inst.file(str(inst.tmp / "arc" / "3" / "f.pdf"))
    inst.doc(42, docloc=c)
    inst.doc(43, docloc=c + "x")
    records.clear()
    assert inst.expire(42) is False and inst.expire(43) is False and os.path.exists(c)
    assert records.text.count("keinen Pfad archive_rs oder archive_nrs") == 1


def test_removal_list_and_a_failing_version_control_delete(inst, records, db36, tmp_path):
    # docloc in the non-revision-safe area: its counterpart and companions in
    # the other area go too; extloc equal to docloc is removed once, quietly
    nrs_doc = inst.file(os.path.join(inst.nrs, "5", "d.pdf"))
    rs_doc = inst.file(os.path.join(inst.rs, "5", "d.pdf"))
    rs_txt = inst.file(os.path.join(inst.rs, "5", "d.txt"))
    elsewhere = inst.file(str(tmp_path / "fremd" / "d.pdf"))
    # a client program whose delete fails (the query finds a revision)
    fake = tmp_path / "svn"
    fake.write_text("#!/bin/sh\nif [ \"$1\" = info ]; then echo 'Revision: 7'; exit 0; fi\n"
                    "echo \"$@\" >> %s\nexit 1\n" % (tmp_path / "calls"))
    fake.chmod(0o755)
    inst.con.ini = {"svn": {"svnpath": str(fake)}}
    ori = inst.file(os.path.join(inst.nrs, "5", "o.docx"))
    inst.doc(50, docloc=nrs_doc, extloc=nrs_doc, oriloc=ori)
    inst.doc(51, docloc=elsewhere)
    assert inst.expire(50) is True
    assert not any(os.path.exists(p) for p in (nrs_doc, rs_doc, rs_txt, ori))
    assert open(str(tmp_path / "calls")).read() == "delete --force %s\n" % ori   # no commit after it
    assert "Fehler beim Löschen der Originaldatei im SVN im SVN, output = " in records.text
    # a path outside the storage is neither packed nor removed: the document stays
    assert inst.expire(51) is False and open(elsewhere, "rb").read() == b"x"
    assert "liegt außerhalb der Ablage, es wird nicht gelöscht" in records.text
    assert db36.query("SELECT gdocid FROM sys_doc WHERE gdocid IN (50, 51)") == [(51,)]

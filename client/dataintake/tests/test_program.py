"""The dataintake program, copied with its profile into a folder of its
own, against the test database and the running server: command line, exit
codes, console bytes, database rows and the job file after the run."""
import os
import shutil
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from test_steps import lines, mods  # noqa: E402,F401

import serverkit  # noqa: E402
import vkdb  # noqa: E402

BUILD_DIR = os.environ.get("VK_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..", "build")
PROGRAM = os.path.join(BUILD_DIR, "bin", "dataintake")
CA = os.path.join(vkdb.SSL_DIR, "ca-cert.pem")
DE = dict(os.environ, LANG="de_DE.UTF-8", LC_ALL="de_DE.UTF-8")
BANNER = ["velkorn Archiv V3 -  Datenbank Import Tool"]
db36 = vkdb.database_fixture(36)


@pytest.fixture(scope="module")
def archive(db36):
    x = db36.execute
    x("INSERT INTO sys_arc (arcid, arcname, tblname, defdocname, options, duration, `interval`) VALUES"
      " (3, 'Rechnungen', 'rechnungen', 'Rechnung', 0, 2, 'd'), (4, 'Akten', 'akten', '', 2, 0, 'c')")
    x("ALTER TABLE sys_docidx_0 ADD COLUMN n_num VARCHAR(64) NULL, ADD COLUMN d_date DATE NULL,"
      " ADD COLUMN m_fix VARCHAR(255) NULL, ADD COLUMN r_link VARCHAR(255) NULL, ADD COLUMN t_text VARCHAR(255) NULL")
    for fid, name, typ, opt, items in ((1, "n_num", 7, 0, None), (2, "d_date", 1, 0, None), (3, "m_fix", 3, 8, "A;B;C"),
                                       (4, "r_link", 0, 2, None), (5, "t_text", 0, 0, None)):
        x("INSERT INTO sys_addfields (addfieldid, fieldname, `type`, options, items, indextableid)"
          " VALUES (%s, %s, %s, %s, %s, 0)", (fid, name, typ, opt, items))
    x("INSERT INTO sys_user (userid, username, displayname, flags) VALUES (2, 'anna', 'Anna', 'enabled'),"
      " (3, 'weg', 'Weg', 'enabled,deleted')")
    return db36


class Program:
    def __init__(self, folder, mods, db, server="NoSSL=1\nPort=1\n"):
        self.folder = str(folder)
        os.makedirs(self.folder, exist_ok=True)
        self.exe = os.path.join(self.folder, "dataintake")
        shutil.copy(PROGRAM, self.exe)
        serverkit.write_profile(mods, self.folder, db, server=server, connection="ssl_ca=%s\n" % CA)
        # The program reads local files only in mapped folders: the test's own.
        with open(os.path.join(self.folder, "pathmap.ini"), "w") as f:
            f.write("[PathMap]\nL:=%s\n" % os.path.dirname(self.folder))

    def job(self, text, name="job.job"):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(("[Version]\nVersion=36\n[Archiv]\nProfil=demo\n" + text).replace("\n", "\r\n").encode("cp1252"))
        return path

    def run(self, *args, cwd=None, env=DE):
        r = subprocess.run([self.exe, *args], capture_output=True, timeout=120, cwd=cwd or self.folder, env=env)
        return r.returncode, r.stdout


def body(out):
    """The lines after the banner, the version, the date pattern and the language."""
    got = lines(out)
    assert got[:1] == BANNER and got[1].startswith("Version ")
    return [l for l in got[2:] if not l.startswith(("DateFormat:", "LanguageID:", "Connection to Server "))]


def test_command_line(tmp_path, mods, archive):
    p = Program(tmp_path / "prog", mods, archive)
    for args in ((), ("a.job", "b.job")):
        rc, out = p.run(*args)
        assert rc == 1
        got = lines(out)
        assert got[2].startswith("Version: ") and got[3:] == [
            "Fehler: Nicht genuegend Parameter angegeben!", "        Aufrufen mit: dataintake <job-datei>"]
    rc, out = p.run("fehlt.job", cwd=str(tmp_path))
    assert (rc, body(out)) == (5, ["Fehler: Kann Jobdatei <fehlt.job> nicht finden."])
    p.job("", name="v.job")
    with open(os.path.join(p.folder, "v.job"), "wb") as f:
        f.write(b"[Version]\r\nVersion=35\r\n")
    rc, out = p.run("v.job", cwd=str(tmp_path))  # the bare name: in the program's folder
    assert rc == 3 and body(out) == [
        "Fehler: Falsche Version der JOB Datei! Benötigt werden Jobdateien der Version 36"]
    rc, out = p.run(p.job("[Document]\nOrginal=C:\\" + "a" * 260 + "\n"))
    assert rc == 11 and body(out) == ["Fehler: Pfadlänge überschritten (255)"]
    rc, out = p.run(p.job("[Document]\nDocID=x.345\n"))
    assert rc == 255 and body(out)[-1] == "Fehler: Folgender Fehler ist aufgetreten: 'x' ist kein gültiger Integerwert"
    # the database does not answer
    q = Program(tmp_path / "q", mods, archive)
    prof = os.path.join(q.folder, "demo.con")
    text = open(prof).read().replace("Port=%d" % vkdb.PORT, "Port=%d" % serverkit.free_port())
    open(prof, "w").write(text)
    rc, out = q.run(q.job(""))
    assert rc == 4 and body(out)[-1].startswith("Fehler: Beim Auslesen der .CON Datei! ")


def test_busy_job_file(tmp_path, mods, archive):
    p = Program(tmp_path, mods, archive)
    job = p.job("[Archiv]\nArcid=3\n")
    before = open(job, "rb").read()
    holder = subprocess.Popen(["sleep", "30"], stdin=open(job, "rb"))
    try:
        rc, out = p.run(job)
        assert rc == 13
        assert body(out) == ["Fehler: Die Jobdatei <%s> wird noch von einem anderen Programm verwendet." % job]
        assert open(job, "rb").read() == before
    finally:
        holder.kill()
        holder.wait()


def docs(db):
    return db.query("SELECT gdocid FROM sys_doc ORDER BY gdocid")


@pytest.fixture
def server(tmp_path, mods, archive):
    for t in ("sys_doc", "sys_history", "sys_sap", "sys_timer", "sys_doclink", "sys_docidx_0", "sys_doctxt", "sys_svn"):
        archive.execute("DELETE FROM %s" % t)
    folder = tmp_path / "server"
    folder.mkdir()
    # In-process: the tests set the server's archive table.
    s = serverkit.InProcessServer(mods, str(folder), serverkit.write_profile(mods, str(folder), archive), workers=1)
    s.srv.archives = {"demo": {3: type("Arc", (), {"arcname": "Rechnungen"})()}}
    yield s
    s.stop()


def test_new_document(tmp_path, mods, archive, server):
    p = Program(tmp_path / "prog", mods, archive, server="NoSSL=1\nServer=localhost\nPort=%d\n" % server.port)
    job = p.job("[Archiv]\nArcid=3\n[Document]\nDOCID=\nTitel=Beleg\nBenutzer=weg\nDatum=2031-03-03 08:00\nStatus=0\n"
                "[Tasks]\nTermin=\n[SVN]\nSVN_Revision=7\nSVN_Version=1\nSVN_Link=l\n; a comment stays\n")
    rc, out = p.run(job)
    assert rc == 0, out
    g = docs(archive)[-1][0]
    assert body(out) == ["DocID:3.%d" % g, "WfID:0", "gdoc_id:%d" % g, "Das Dokument wurde erfolgreich archiviert."] \
        or body(out)[-4:] == ["DocID:3.%d" % g, "WfID:0", "gdoc_id:%d" % g, "Das Dokument wurde erfolgreich archiviert."]
    assert archive.query("SELECT userid, modified_userid FROM sys_doc WHERE gdocid = %s", (g,)) == [(1, 1)]
    text = open(job, "rb").read().decode("cp1252")
    assert "\r\nDOCID=3.%d\r\n" % g in text or "\r\nDocID=3.%d\r\n" % g in text
    assert "gdoc_id=%d\r\n" % g in text and "; a comment stays\r\n" in text
    assert text.count("DocID") + text.count("DOCID") == 1
    # the server stored the deletion date with its history row (after its
    # answer: the program has no session and is no import host the server names)
    deadline = time.time() + 30
    while not archive.query("SELECT 1 FROM sys_history WHERE gdocid = %s AND taskid = 115", (g,)) \
            and time.time() < deadline:
        time.sleep(0.05)
    assert archive.query("SELECT taskid, value1 FROM sys_history WHERE gdocid = %s AND taskid = 115", (g,)) == \
        [(115, "05.03.2031")]
    assert archive.query("SELECT svn_revision, svn_link FROM sys_svn WHERE gdocid = %s", (g,)) == [(7, "l")]


def test_failures_of_a_new_document(tmp_path, mods, archive, server):
    p = Program(tmp_path / "prog", mods, archive)
    job = p.job("[Archiv]\nArcid=3\n[Document]\nDatum=kein Datum\n")
    before = open(job, "rb").read()
    rc, out = p.run(job)
    got = body(out)
    assert rc == 8
    assert got[0].startswith("Fehler: Beim Einfügen in die Archiv tabelle! ")
    assert "Fehler: Es konnte kein neuer Eintrag erzeugt werden" in got
    assert got[-1] == "Bei der Archivierung in die Datenbank trat ein Fehler auf."
    assert open(job, "rb").read() == before
    rc, out = p.run(p.job("[Archiv]\nArcid=3\n[SVN]\nSVN_Revision=zwölf\n"))
    assert rc == 10 and "Fehler: Es konnte kein SVN-Eintrag erzeugt werden" in body(out)


def update(p, gdocid, text, name="upd.job", arcid=3):
    job = p.job("[Document]\nDocID=%d.%d\n%s" % (arcid, gdocid, text), name=name)
    rc, out = p.run(job)
    return rc, body(out), open(job, "rb").read().decode("cp1252")


def test_update(tmp_path, mods, archive, server):
    archive.execute("INSERT INTO sys_doc (gdocid, arcid, userid, docname) VALUES (500, 3, 9, 'alt'), (501, 4, 9, 'alt')")
    archive.execute("INSERT INTO sys_doctxt (gdocid, doctags) VALUES (500, 'A\nb')")
    archive.execute("INSERT INTO sys_docidx_0 (gdocid, r_link) VALUES (500, 'L1')")
    archive.execute("INSERT INTO sys_doclink (gdocid, refname) VALUES (500, 'L1')")
    p = Program(tmp_path / "prog", mods, archive, server="NoSSL=1\nServer=localhost\nPort=%d\n" % server.port)
    (tmp_path / "tags.txt").write_bytes(b"a\r\nC\r\n\r\nO'Brien\r\nC:\\tmp\r\n")
    rc, out, text = update(p, 500, "Titel=Dokument\nOrginal=C:\\x.abcdefghijklmnopqrs\nSchlagworte=%s\n"
                                   "[Zusatzfelder]\nFelder=5\nZusFeld1=n_num\nZusWert1=12,5\nZusFeld2=d_date\n"
                                   "ZusWert2=31.12.2024 10:00\nZusFeld3=m_fix\nZusWert3=C;X;A\nZusFeld4=r_link\n"
                                   "ZusWert4=#delete#\nZusFeld5=t_text\nZusWert5=   \n"
                                   "[SAP]\nsapid=S1\ncontrep=R\n" % (tmp_path / "tags.txt"))
    assert rc == 0, out
    assert out[-4:] == ["DocID:3.500", "WfID:0", "gdoc_id:500", "Das Dokument wurde erfolgreich aktualisiert."]
    assert "DocID=3.500\r\n" in text and "gdoc_id=500\r\n" in text
    assert archive.query("SELECT docname, userid, modified_userid, filetype, docloc FROM sys_doc WHERE gdocid = 500") \
        == [("Rechnung", 9, 1, ".abcdefghijklmn", "C:\\x.abcdefghijklmnopqrs")]
    assert archive.query("SELECT doctags, fieldtxt FROM sys_doctxt WHERE gdocid = 500") == \
        [("A\nb\nC\nO'Brien\nC:\\tmp", "12.5\r\n31.12.2024\r\nC;A")]
    assert archive.query("SELECT n_num, CAST(d_date AS CHAR), m_fix, r_link, t_text FROM sys_docidx_0"
                         " WHERE gdocid = 500") == [("12.5", "2024-12-31", "C;A", None, None)]
    assert archive.query("SELECT COUNT(*) FROM sys_doclink WHERE gdocid = 500") == [(0,)]
    assert archive.query("SELECT compid, content_path FROM sys_sap WHERE gdocid = 500 ORDER BY sapid") == \
        [("header", None), ("data", "C:\\x.abcdefghijklmnopqrs")]
    hist = [r[0] for r in archive.query("SELECT taskid FROM sys_history WHERE gdocid = 500 ORDER BY historyid")]
    assert hist[:2] == [20, 19]
    # again: the SAP rows are updated, "1.234,5" stays as written
    rc, out, text = update(p, 500, "[Zusatzfelder]\nFelder=1\nZusFeld1=n_num\nZusWert1=1.234,5\n[SAP]\nsapid=S2\n")
    assert rc == 0
    assert archive.query("SELECT compid, docid FROM sys_sap WHERE gdocid = 500 ORDER BY sapid") == \
        [("header", "S2"), ("data", "S2")]
    assert archive.query("SELECT n_num FROM sys_docidx_0 WHERE gdocid = 500") == [("1.234,5",)]
    # the archive name as title and tag, once over two runs
    for _ in range(2):
        rc, out, text = update(p, 501, "Titel=Document\n", arcid=4)
        assert rc == 0
    assert archive.query("SELECT docname FROM sys_doc WHERE gdocid = 501") == [("Akten",)]
    assert archive.query("SELECT doctags FROM sys_doctxt WHERE gdocid = 501") == [("Akten",)]
    # a failed update still writes the ids back
    rc, out, text = update(p, 500, "Datum=kein Datum\n", name="bad.job")
    assert rc == 8 and "Fehler: Update der Datenbank fehlgeschlagen" in out
    assert out[-1] == "gdoc_id:500" and "DocID=3.500\r\n" in text
    rc, out, text = update(p, 0, "", name="zero.job")
    assert rc == 8 and "Fehler: Es kann kein Dokument mit gdocid 0 aktualisiert werden." in out


def test_tasks_only(tmp_path, mods, archive, server):
    archive.execute("INSERT INTO sys_doc (gdocid, arcid) VALUES (600, 3), (601, 99)")
    p = Program(tmp_path / "prog", mods, archive, server="NoSSL=1\nServer=localhost\nPort=%d\n" % server.port)
    rc, out, text = update(p, 600, "[Tasks]\nTermin=2024-06-01\nBearbeiter=anna\n")
    assert rc == 0, out
    timid = archive.query("SELECT timid FROM sys_timer WHERE gdocid = 600")[0][0]
    assert out[-4:] == ["DocID:3.600", "WfID:%d" % timid, "gdoc_id:600", "Das Dokument wurde erfolgreich archiviert."]
    assert archive.query("SELECT COUNT(*) FROM sys_history WHERE gdocid = 600 AND taskid = 115") == [(0,)]
    rc, out, text = update(p, 600, "[Tasks]\nTermin=2024-06-01\nBearbeiter=niemand\n")
    assert rc == 6
    rc, out, text = update(p, 601, "[Tasks]\nTermin=2024-06-01\nBearbeiter=anna\n", arcid=99)
    assert rc == 7


WRITTEN = ("sys_doc", "sys_history", "sys_docidx_0", "sys_doctxt", "sys_svn", "sys_timer")


def rows(db):
    return {t: db.query("SELECT COUNT(*) FROM %s" % t)[0][0] for t in WRITTEN}


@pytest.mark.parametrize("text,code,said", [
    ("[Archiv]\nArcid=99\n[Document]\nTitel=x\n", 7,
     "Fehler: Das Archiv mit der ArcID 99 existiert nicht. Es wurde nichts archiviert."),
    ("[Archiv]\nTabelle=unbekannt\n[Document]\nTitel=x\n", 7,
     "Fehler: Das Archiv mit dem Tabellennamen <unbekannt> existiert nicht. Es wurde nichts archiviert."),
    ("[Document]\nTitel=x\n", 7,
     "Fehler: Die Jobdatei nennt kein Archiv (Arcid oder Tabelle). Es wurde nichts archiviert."),
    ("[Document]\nDocID=3.9999\nTitel=x\nStatus=Neu\n[Zusatzfelder]\nFelder=1\nZusFeld1=t_text\nZusWert1=v\n", 14,
     "Fehler: Das Dokument 3.9999 existiert nicht. Es wurde nichts geändert."),
    # a multi-line value is refused whole: its lines never become keys
    ("[Archiv]\nArcid=3\n[Document]\nTitel='''Beleg\r\nDocID=3.9999\r\n'''\n", 255,
     "Fehler: Folgender Fehler ist aufgetreten: mehrzeiliger Wert in der Jobdatei: [Document] Titel"),
])
def test_refused_jobs_write_nothing(tmp_path, mods, archive, server, text, code, said):
    p = Program(tmp_path / "prog", mods, archive, server="NoSSL=1\nServer=localhost\nPort=%d\n" % server.port)
    job = p.job(text + "[SVN]\nSVN_Revision=7\n")
    before, stored = open(job, "rb").read(), rows(archive)
    rc, out = p.run(job)
    assert (rc, body(out)) == (code, [said])
    assert rows(archive) == stored and open(job, "rb").read() == before


def test_stored_without_deletion_date(tmp_path, mods, archive, server):
    # nobody answers for the deletion date: the document stays, the exit code says what is missing
    p = Program(tmp_path / "prog", mods, archive, server="NoSSL=1\nServer=localhost\nPort=%d\n" % serverkit.free_port())
    job = p.job("[Archiv]\nArcid=3\n[Document]\nTitel=Beleg\n")
    rc, out = p.run(job)
    g = docs(archive)[-1][0]
    assert rc == 15
    assert body(out)[-6:] == [
        "Fehler: es konnte keine Verbindung zum kvqServer aufgebaut werden, Löschdatum kann nicht berechnet werden.",
        "DocID:3.%d" % g, "WfID:0", "gdoc_id:%d" % g, "Das Dokument wurde erfolgreich archiviert.",
        "Fehler: Das Löschdatum des Dokuments wurde nicht berechnet."]
    assert archive.query("SELECT docname FROM sys_doc WHERE gdocid = %s", (g,)) == [("Beleg",)]
    assert "gdoc_id=%d\r\n" % g in open(job, "rb").read().decode("cp1252")
    rc, out, text = update(p, g, "Titel=Neu\n")
    assert rc == 15 and out[-2:] == ["Das Dokument wurde erfolgreich aktualisiert.",
                                     "Fehler: Das Löschdatum des Dokuments wurde nicht berechnet."]
    assert archive.query("SELECT docname FROM sys_doc WHERE gdocid = %s", (g,)) == [("Neu",)]


def test_a_refused_value_is_no_success(tmp_path, mods, archive, server):
    """An index value the database refuses: the document and its other values
    are stored, the exit code says that not all of the job was done, and the
    field text holds only the stored values."""
    archive.execute("ALTER TABLE sys_docidx_0 ADD COLUMN IF NOT EXISTS b_betrag DECIMAL(15, 2) NULL")
    archive.execute("INSERT IGNORE INTO sys_addfields (addfieldid, fieldname, `type`, options, indextableid)"
                    " VALUES (6, 'b_betrag', 8, 0, 0)")
    p = Program(tmp_path / "prog", mods, archive, server="NoSSL=1\nServer=localhost\nPort=%d\n" % server.port)
    job = p.job("[Archiv]\nArcid=3\n[Document]\nTitel=Beleg\n[Zusatzfelder]\nFelder=2\n"
                "ZusFeld1=b_betrag\nZusWert1=sieben Euro\nZusFeld2=t_text\nZusWert2=gespeichert\n")
    rc, out = p.run(job)
    g = docs(archive)[-1][0]
    got = body(out)
    assert rc == 16, got
    assert any(l.startswith("Fehler beim Insert von b_betrag = sieben Euro: ") for l in got), got
    assert got[-1] == "Das Dokument wurde archiviert, aber nicht alle Zusatzfeldwerte wurden gespeichert.", got
    assert archive.query("SELECT b_betrag, t_text FROM sys_docidx_0 WHERE gdocid = %s", (g,)) == [(None, "gespeichert")]
    assert archive.query("SELECT fieldtxt FROM sys_doctxt WHERE gdocid = %s", (g,)) == [("gespeichert",)]
    assert "gdoc_id=%d\r\n" % g in open(job, "rb").read().decode("cp1252")

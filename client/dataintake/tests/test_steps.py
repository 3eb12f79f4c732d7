"""Import steps on job files against the test database and the running
server, through kvq_intake_tool copied with its profile into a folder of its
own (the folder the program takes its profile and path map from)."""
import json
import os
import shutil
import socket
import subprocess
import sys
import threading

import pytest

SOURCE = os.environ.get("VK_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "server", "core", "tests"))
import serverkit  # noqa: E402
import vkdb  # noqa: E402

BUILD_DIR = os.environ.get("VK_BUILD_DIR") or os.path.join(SOURCE, "build")
TOOL = os.path.join(BUILD_DIR, "client", "dataintake", "kvq_intake_tool")
CA = os.path.join(vkdb.SSL_DIR, "ca-cert.pem")
db36 = vkdb.database_fixture(36)


@pytest.fixture(scope="module")
def mods():
    return serverkit.load_mods()


class Program:
    """The tool in a folder of its own with the profile "demo"."""

    def __init__(self, folder, mods, db, server="", connection="ssl_ca=%s\n" % CA):
        self.folder = str(folder)
        os.makedirs(self.folder, exist_ok=True)
        self.tool = os.path.join(self.folder, "kvq_intake_tool")
        shutil.copy(TOOL, self.tool)
        self.profile = serverkit.write_profile(mods, self.folder, db, server=server, connection=connection)
        # The program reads local files only in mapped folders: the test's own.
        with open(os.path.join(self.folder, "pathmap.ini"), "w") as f:
            f.write("[PathMap]\nL:=%s\n" % os.path.dirname(self.folder))

    def job(self, text, name="job.job", profile="demo"):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(("[Version]\nVersion=36\n[Archiv]\nProfil=%s\n" % profile + text).replace("\n", "\r\n")
                    .encode("cp1252"))
        return path

    def run(self, job, *steps, timeout_ms=None, env=None):
        args = [self.tool] + (["--timeout=%d" % timeout_ms] if timeout_ms else []) + [job, *steps]
        r = subprocess.run(args, capture_output=True, timeout=120, env=env)
        out, _, rec = r.stdout.partition(b"@record ")
        return r.returncode, out, json.loads(rec)


def lines(out):
    """Console lines: UTF-8, each ended by CR LF."""
    assert out == b"" or out.endswith(b"\r\n"), out
    return out.decode("utf-8").split("\r\n")[:-1]


CONNECTED = "Connection to Server %s with DB %s"


def test_old_status(tmp_path, mods, db36):
    db36.execute("ALTER TABLE sys_doc ADD COLUMN docstate_1 VARCHAR(30) NULL,"
                 " ADD COLUMN docstate_2 VARCHAR(30) NULL, ADD COLUMN docstate_3 BIGINT UNSIGNED NULL")
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, docstate_0, docstate_1, docstate_2, docstate_3) VALUES"
                 " (345, 12, 5, NULL, 'abc', 18446744073709551615),"
                 " (346, 12, NULL, '12x', ' -7', 0), (347, 12, 4, '0x10', '$ff', 9223372036854775808)")
    try:
        check_old_status(tmp_path, mods, db36)
    finally:
        db36.execute("ALTER TABLE sys_doc DROP COLUMN docstate_1, DROP COLUMN docstate_2,"
                     " DROP COLUMN IF EXISTS docstate_3, DROP COLUMN IF EXISTS docstate_9")


def check_old_status(tmp_path, mods, db36):
    p = Program(tmp_path, mods, db36)
    head = [CONNECTED % (vkdb.HOST, db36.name)]
    skip = "Fehler: Status %s ist kein gültiger Integer. Wird übersprungen... "
    cases = [
        ("345", 3, 345, [5, 0, 0, -1], True, [skip % "", skip % "abc"]),
        ("12.346", 12, 346, [0, 12, -7, 0], False, [skip % "", skip % "12x"]),
        ("12.347", 12, 347, [4, 16, 255, -2 ** 63], False, []),
        ("12.", 12, -1, [0, 0, 0, 0], False, []),
        ("", 3, -1, [0, 0, 0, 0], False, []),
        ("12.999", 12, 999, [0, 0, 0, 0], False, []),
    ]
    for docid, arcid, gdocid, states, bit0, extra in cases:
        rc, out, rec = p.run(p.job("[Archiv]\nArcid=3\n[Document]\nDocID=%s\n" % docid), "connect", "oldstatus")
        assert rc == 0, out
        assert lines(out) == head + extra, docid
        assert (rec["Arcid"], rec["Gdocid"], rec["OldStates"], rec["NewStates"], rec["OldState0Bit0"]) == \
            (arcid, gdocid, states, [0] * 4, bit0), docid
    # a part that is no whole number ends the run, naming the value
    rc, out, rec = p.run(p.job("[Document]\nDocID=x.345\n"), "connect", "oldstatus")
    assert rc == 255
    assert lines(out) == head + ["Fehler: Folgender Fehler ist aufgetreten: 'x' ist kein gültiger Integerwert"]
    # a database error is written and the run goes on
    db36.execute("ALTER TABLE sys_doc CHANGE docstate_3 docstate_9 BIGINT UNSIGNED NULL")
    rc, out, rec = p.run(p.job("[Document]\nDocID=12.347\n"), "connect", "oldstatus")
    assert rc == 0
    assert lines(out)[1].startswith("Fehler bei Get_OldStatus: ")
    assert rec["OldStates"][:3] == [4, 16, 255]


def test_version_control_row(tmp_path, mods, db36):
    p = Program(tmp_path, mods, db36)
    job = p.job("[Document]\nDocID=1.77\n[SVN]\nSVN_Link=svn://h/r\nSVN_Version=3\nSVN_Revision=41\n"
                "SVN_Datum=2024-05-17 10:11:12\nSVN_Info=it's \\o/\n")
    rc, out, _ = p.run(job, "connect", "oldstatus", "svn")
    assert rc == 0, out
    assert db36.query("SELECT gdocid, svn_link, svn_version, svn_revision, CAST(svn_date AS CHAR), svn_info"
                      " FROM sys_svn") == [(77, "svn://h/r", 3, 41, "2024-05-17 10:11:12", "it's \\o/")]
    bad = p.job("[Document]\nDocID=1.78\n[SVN]\nSVN_Revision=zwölf\n")
    rc, out, _ = p.run(bad, "connect", "oldstatus", "svn")
    assert rc == 10
    assert lines(out)[-1].startswith("Error in InsertSVN ")
    db36.execute("RENAME TABLE sys_svn TO sys_svn_away")
    try:
        rc, out, _ = p.run(bad, "connect", "oldstatus", "svn")
        assert rc == 0 and len(lines(out)) == 1
    finally:
        db36.execute("RENAME TABLE sys_svn_away TO sys_svn")


def test_connect_archive_database(tmp_path, mods, db36):
    enc = mods.base.VelkornBaseCon._velencrypt
    p = Program(tmp_path / "p", mods, db36, server="Port=50123\nNoSSL=TRUE\n",
                connection="ssl_ca=%s\n[Scripts]\narchive_rs=\\\\srv\\rs\narchive_nrs=C:\\nrs\n" % CA)
    rc, out, rec = p.run(p.job(""), "connect")
    assert rc == 0 and lines(out) == [CONNECTED % (vkdb.HOST, db36.name)]
    assert rec["server"] == ["127.0.0.1", 50123, 1, 10000]
    assert (rec["ArchiveRs"], rec["ArchiveNrs"]) == ("\\\\srv\\rs", "C:\\nrs")
    # NoSSL: "true" in any case or exactly "1" is plain; anything else TLS
    for value, kind in (("1", 1), ("yes", 0), ("True", 1), ("0", 0)):
        q = Program(tmp_path / ("n" + value), mods, db36, server="NoSSL=%s\n" % value)
        assert q.run(q.job(""), "connect")[2]["server"][2] == kind, value
    # without a [Server] section: this machine, port 50001, TLS
    with open(p.profile) as f:
        text = f.read()
    with open(p.profile, "w") as f:
        f.write(text[text.index("[Connection]"):])
    rc, out, rec = p.run(p.job(""), "connect")
    assert rc == 0 and rec["server"] == ["localhost", 50001, 0, 10000]

    # the certificate check: the test authority found by the server's rule
    # below the program's folder; a foreign one, and the system's store,
    # refuse the connection
    q = Program(tmp_path / "q", mods, db36, connection="")
    os.makedirs(os.path.join(q.folder, "bin", "certs"))
    shutil.copy(CA, os.path.join(q.folder, "bin", "certs", "ca.pem"))
    assert q.run(q.job(""), "connect")[0] == 0
    os.remove(os.path.join(q.folder, "bin", "certs", "ca.pem"))
    rc, out, _ = q.run(q.job(""), "connect")
    assert rc == 4
    assert lines(out)[1].startswith("Fehler: Beim Auslesen der .CON Datei! ")
    f = Program(tmp_path / "f", mods, db36, connection="ssl_ca=/etc/ssl/certs/ca-certificates.crt\n")
    assert f.run(f.job(""), "connect")[0] == 4

    # scrambled values that do not read, a refused password, a missing or
    # unnamed profile: exit code 4 with a text naming the file
    cases = [("User=" + enc(None, vkdb.USER), "User=zz", "p.con"),
             ("Pass=" + enc(None, vkdb.PASSWORD), "Pass=" + enc(None, "falsch"), "denied")]
    for old, new, named in cases:
        b = Program(tmp_path / "b", mods, db36)
        with open(b.profile) as fh:
            text = fh.read()
        with open(b.profile, "w") as fh:
            fh.write(text.replace(old, new))
        rc, out, rec = b.run(b.job(""), "connect")
        assert rc == 4, out
        assert lines(out)[-1].startswith("Fehler: Beim Auslesen der .CON Datei! ")
        assert "server" not in rec
    for profil in ("nirgends", "../q/demo", ""):
        job = p.job("", name="other.job", profile=profil)
        rc, out, _ = p.run(job, "connect")
        assert rc == 4
        assert lines(out) == [lines(out)[0]] and lines(out)[0].startswith("Fehler: Beim Auslesen der .CON Datei! ")
    # a database that does not answer
    d = Program(tmp_path / "d", mods, db36)
    with open(d.profile) as fh:
        text = fh.read()
    with open(d.profile, "w") as fh:
        fh.write(text.replace("Port=%d" % vkdb.PORT, "Port=%d" % serverkit.free_port()))
    rc, out, _ = d.run(d.job(""), "connect")
    assert rc == 4
    # a profile name in another case is found
    os.rename(p.profile, os.path.join(p.folder, "Demo.con"))
    assert p.run(p.job(""), "connect")[0] == 0


@pytest.fixture
def archive(db36):
    for t in ("sys_doc", "sys_arc", "sys_history"):
        db36.execute("DELETE FROM %s" % t)
    db36.execute("INSERT INTO sys_arc (arcid, arcname, duration, `interval`) VALUES (7, 'Belege', 2, 'd')")
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, docdate) VALUES (70, 7, '2031-03-03 08:00')")
    return db36


@pytest.mark.parametrize("tls", [False, True])
def test_deletion_date_through_the_server(tmp_path, mods, archive, tls):
    folder = tmp_path / "server"
    folder.mkdir()
    if tls:
        serverkit.make_certs(str(folder))
    # In-process: the tests set the server's archive table.
    server = serverkit.InProcessServer(mods, str(folder), serverkit.write_profile(mods, str(folder), archive), workers=1)
    # the import host is one the server names: it is told what came of it
    mods.core.VelkornWorkerThread.calc_expiry_addresses = "127.0.0.1"
    try:
        server.srv.archives = {"demo": {7: type("Arc", (), {"arcname": "Belege"})()}}
        settings = "Server=localhost\nPort=%d\n%s" % (server.port, "" if tls else "NoSSL=1\n")
        p = Program(tmp_path / "prog", mods, archive, server=settings)
        if tls:  # the server's certificate where the program looks for it
            shutil.copytree(folder / "certs", os.path.join(p.folder, "certs"))
        head = [CONNECTED % (vkdb.HOST, archive.name)]
        rc, out, _ = p.run(p.job("[Document]\nDocID=7.70\n"), "connect", "oldstatus", "expire")
        assert (rc, lines(out)) == (0, head)
        assert archive.query("SELECT gdocid, taskid, value1 FROM sys_history") == [(70, 115, "05.03.2031")]
        # no id (a new document that was never created): the server refuses
        rc, out, _ = p.run(p.job(""), "connect", "oldstatus", "expire")
        assert rc == 0
        assert out == ("\r\n".join(head) + "\r\nFehler: der Server konnte kein Löschdatum setzen, oder es "
                       "wurde keins definiert.\r\n").encode("utf-8")
        if tls:
            # a certificate the program does not trust: no connection
            shutil.rmtree(os.path.join(p.folder, "certs"))
            serverkit.make_certs(p.folder)
            rc, out, _ = p.run(p.job("[Document]\nDocID=7.70\n"), "connect", "oldstatus", "expire")
            assert rc == 15  # the date was never asked for
            assert lines(out)[-1].startswith("Fehler: es konnte keine Verbindung zum kvqServer aufgebaut")
    finally:
        mods.core.VelkornWorkerThread.calc_expiry_addresses = None
        server.stop()


def test_deletion_date_without_server(tmp_path, mods, db36):
    # nobody listening
    p = Program(tmp_path / "a", mods, db36, server="Port=%d\nNoSSL=1\n" % serverkit.free_port())
    rc, out, _ = p.run(p.job("[Document]\nDocID=7.70\n"), "connect", "expire")
    assert rc == 15  # the date was never asked for
    assert lines(out)[-1] == ("Fehler: es konnte keine Verbindung zum kvqServer aufgebaut werden, "
                              "Löschdatum kann nicht berechnet werden.")
    # a peer that accepts and never answers: its line after the read time-out
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(1)
    held = []
    t = threading.Thread(target=lambda: held.append(silent.accept()), daemon=True)
    t.start()
    try:
        q = Program(tmp_path / "b", mods, db36, server="Port=%d\nNoSSL=1\n" % silent.getsockname()[1])
        rc, out, rec = q.run(q.job("[Document]\nDocID=7.70\n"), "connect", "expire", timeout_ms=300)
        assert rc == 15
        assert rec["server"][3] == 300
        assert lines(out)[-1] == "Fehler: keine Antwort vom Server auf CalculateExpiredDate"
    finally:
        t.join(5)
        for conn, _ in held:
            conn.close()
        silent.close()

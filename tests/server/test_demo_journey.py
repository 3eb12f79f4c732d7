"""A user's whole day on the run command's own demo installation: the
installation scripts/run-server.sh makes (its profile, its demo database,
its MariaDB) in a folder below the build folder, reached through real
sockets.  Every step must answer with its success answer."""
import contextlib
import datetime
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import threading
import time
import types

import pytest

import vkdb

sys.path.insert(0, os.path.join(vkdb.SOURCE_DIR, "server", "core", "tests"))
from serverkit import Upload, changed, connect, free_port, load_mods, read_answer  # noqa: E402

RUN = os.path.join(vkdb.SOURCE_DIR, "scripts", "run-server.sh")
MARIADB = os.path.join(vkdb.SOURCE_DIR, "scripts", "mariadb.sh")
VAR = os.path.join(vkdb.BUILD_DIR, "journey")
ORIGINAL = b"Rechnung R-2026-001\r\nBetrag 12,50\r\n"
CHANGED = b"Rechnung R-2026-001 (korrigiert)\r\nBetrag 15,00\r\n"


def run_env(port=None, var=VAR):
    """The run command's environment: its own folder and ports; nothing of
    the tests' own services."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VK_DB_", "VK_LDAP"))}
    env.update(VK_VAR=var, VK_BUILD=vkdb.BUILD_DIR, VK_SKIP_BUILD="1", VK_DB_FAST="1", VK_WORKERS="2")
    env.pop("velkorn-archiv", None)
    if port:
        env["VK_SERVER_PORT"] = str(port)
    return env


def mariadb(*args, var=VAR):
    return subprocess.run(["sh", MARIADB, *args], env=run_env(var=var), capture_output=True, text=True,
                          timeout=300)


def sql(statement, var=VAR):
    p = mariadb("client", "velkorn_demo", "-N", "-B", "-e", statement, var=var)
    assert p.returncode == 0, p.stderr
    return p.stdout


@contextlib.contextmanager
def run_command(prepare, var=VAR, run=RUN, fresh=True):
    """The run command `run` started on the fresh folder `var`, after
    `prepare()` has set up its database: (port, admin password, server
    folder). The server and its MariaDB are stopped at the end. With
    `fresh` false the folder is taken as it is, and the password is None
    when its database holds one already."""
    if fresh:
        mariadb("stop", var=var)  # a server left by an aborted run of this test
        shutil.rmtree(var, ignore_errors=True)
    p, lines = None, []
    try:
        started = mariadb("start", var=var)
        assert started.returncode == 0, started.stderr
        prepare()
        port = free_port()
        # unbuffered, so that select() sees every line not yet read (a
        # buffered reader may hold the ready line while select() waits)
        p = subprocess.Popen(["sh", run], env=run_env(port, var), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             bufsize=0)
        password, deadline = None, time.time() + 600
        while time.time() < deadline:
            if not select.select([p.stdout], [], [], 1)[0]:
                continue
            line = p.stdout.readline().decode("utf-8", "replace")
            if not line:
                break
            lines.append(line)
            m = re.search(r"user admin, password (\S+)", line)
            if m:
                password = m.group(1)
            if "läuft auf" in line:
                break
        assert (password or not fresh) and lines and "läuft auf" in lines[-1], "".join(lines)
        # the console log is read on, so the server never waits for it
        reader = threading.Thread(target=lambda: lines.extend(x.decode("utf-8", "replace") for x in p.stdout),
                                  daemon=True)
        reader.start()
        yield port, password, os.path.join(var, "server")
    finally:
        if p is not None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        stopped = mariadb("stop", var=var)
        assert stopped.returncode == 0, stopped.stderr
    assert p.returncode == 0, "".join(lines[-30:])


@pytest.fixture(scope="module")
def installation():
    def second_archive():
        # the database first, with a second archive to move into, as an
        # administrator sets one up (the server reads the archives at its start)
        sql("INSERT INTO sys_arc (arcid, lgrid, arcname, tblname, flags, icon, `type`, options, storageid) "
            "VALUES (2, 0, 'Erledigt', 'erledigt', 1, 0, 1, 0, 0); "
            "INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (2, 1, 0, 4194303)")

    with run_command(second_archive) as running:
        yield running


class User:
    """A logged-in client of the demo profile."""

    def __init__(self, mods, port, name, password):
        self.mods, self.port = mods, port
        self.c = connect(mods, port, tls=True, timeout=60)
        a = self.c.login("demo", name, password)
        assert a.reqtype == "respAuth", a.data
        self.userid, self.sid = a.userid, a.sid

    def send(self, reqtype, **kw):
        taken = ("profile", "userid", "arcid", "data", "datatype", "datalen", "gdocid", "filename", "parameter")
        extra = {k: kw.pop(k) for k in list(kw) if k not in taken}
        req = self.mods.xml.create_request(profile="demo", userid=self.userid, sessionid=self.sid, **kw)
        for k, v in extra.items():
            setattr(req, k, v)
        req._kvqReq__reqtype = reqtype
        self.c.send_obj(req)

    def ask(self, reqtype, **kw):
        self.send(reqtype, **kw)
        return self.c.answer(timeout=120)

    def fetch(self, reqtype, **kw):
        self.send(reqtype, **kw)
        return read_answer(self.mods, self.c.sock, timeout=120)

    def upload(self, reqtype, bodies, **fields):
        """An upload request on a connection of its own: each respSendFile
        gets the next body; the final answer."""
        server = types.SimpleNamespace(mods=self.mods, client=lambda: connect(self.mods, self.port, tls=True,
                                                                             timeout=60))
        u = Upload(server, self, reqtype, shortxml=False, **fields)
        bodies = list(bodies)
        while True:
            a = u.answer(120)
            if a.reqtype != "respSendFile":
                u.c.close()
                return a
            u.body([bodies.pop(0)])


def field(mods, fid, add, value):
    f = mods.doc.VelkornAddfield()
    f.id, f.add, f.value, f.modified = fid, add, value, True
    return f


def values(doc):
    fields = doc.fields.values() if isinstance(doc.fields, dict) else doc.fields
    return {f.add: f.value for f in fields}


def found(admin, mods, number):
    s = mods.doc.VelkornSearch()
    s.sqlwhere = 'add_1 = "%s"' % number
    a = admin.ask("reqSearch", data=s)
    assert a.reqtype == "respSearch", a.data
    return sorted(r[0] for r in a.data or [])


def test_a_whole_day_on_the_demo_installation(installation):
    port, password, srv = installation
    mods = load_mods()
    admin = User(mods, port, "admin", password)

    # a user the administration creates (it puts him into the default group)
    anna = changed(mods.doc.VelkornUser, id=0, tempid="{a}", name="anna", flags=1,
                   password=mods.base.VelkornBaseCon._velencrypt(None, "Anna-Pass-1"))
    a = admin.ask("reqSaveAdmin", data=[anna], gdocid=0)
    assert a.reqtype == "respSaveAdmin", a.data

    # the catalogue, for the administrator and the new user: the archive's three index fields
    for who in (admin, User(mods, port, "anna", "Anna-Pass-1")):
        a = who.ask("reqReadAddfields", arcid=1)
        assert a.reqtype == "respAddfields", a.data
        assert sorted(f.add for f in a.data or []) == ["add_1", "add_2", "add_3"], who.userid
        a = who.ask("reqReadArchives")
        assert a.reqtype == "respArchives"
        (arc,) = [x for x in a.data if x.id == 1]
        assert sorted(f.add for f in arc.addfields or []) == ["add_1", "add_2", "add_3"], who.userid

    # a new document with its file, then its index values
    new = admin.upload("reqCreateDocument", [ORIGINAL, ORIGINAL], gdocid=0, parameter=[
        "1", "Posteingang", 1, ["oriloc", len(ORIGINAL), ".txt", "nrs"], ["docloc", len(ORIGINAL), "_v.txt", "nrs"]])
    assert new.reqtype == "respOK", new.data
    gdocid = new.gdocid
    files = [new.data.oriloc, new.data.docloc]
    assert all(os.path.isfile(f) and f.startswith(os.path.join(srv, "store") + "/") for f in files), files
    a = admin.ask("reqSave", gdocid=gdocid, data=[field(mods, 1, "add_1", "R-2026-001")])
    assert a.reqtype == "respOK", a.data
    assert found(admin, mods, "R-2026-001") == [gdocid]

    # loaded with its values, the file byte for byte
    head, data = admin.fetch("reqOri", gdocid=gdocid, parameter="base;paths;fields")
    assert head.reqtype == "respDoc" and data == ORIGINAL
    assert values(head.data)["add_1"] == "R-2026-001"

    # checked out, a value changed, the changed file checked in
    a = admin.ask("reqCheckout", gdocid=gdocid)
    assert a.reqtype == "respOK", a.data
    head, data = admin.fetch("reqOri", gdocid=gdocid)  # the holder gets his own copy
    assert head.reqtype == "respDoc" and data == ORIGINAL
    (copy,) = os.listdir(os.path.join(srv, "checkout", str(gdocid)))
    a = admin.ask("reqSave", gdocid=gdocid, data=[field(mods, 1, "add_1", "R-2026-002")])
    assert a.reqtype == "respOK", a.data
    a = admin.upload("reqSyncDoc", [CHANGED], gdocid=gdocid, filename=copy, datalen=len(CHANGED),
                     parameter="checkin")
    assert a.reqtype == "respOK", a.data
    head, data = admin.fetch("reqOri", gdocid=gdocid, parameter="base;paths;fields")
    assert head.reqtype == "respDoc" and data == CHANGED
    assert values(head.data)["add_1"] == "R-2026-002" and not head.data.is_checkout
    assert found(admin, mods, "R-2026-002") == [gdocid] and found(admin, mods, "R-2026-001") == []
    # the metadata and the file at the default levels, as most clients ask for them
    a = admin.ask("reqDoc", gdocid=gdocid)
    assert a.reqtype == "respDoc" and a.data.gdocid == gdocid and not a.data.is_checkout, a.data
    head, data = admin.fetch("reqOri", gdocid=gdocid)
    assert head.reqtype == "respDoc" and data == CHANGED and head.data.gdocid == gdocid

    # a resubmission to himself, completed: the document is handed over (a
    # workflow end file in the spool)
    resub = mods.doc.VelkornWorkflow()
    resub.gdocid, resub.info, resub.users, resub.options = gdocid, "Bitte prüfen", "1", 0
    resub.date = datetime.datetime.now() + datetime.timedelta(days=1)
    a = admin.ask("reqSaveResub", parameter="create", data=[resub], gdocid=gdocid)
    assert a.reqtype == "respOK", a.data
    (timid,) = sql("SELECT timid FROM sys_timer WHERE gdocid = %d" % gdocid).split()
    done = mods.doc.VelkornWorkflow()
    done.tim_id, done.gdocid = int(timid), gdocid
    a = admin.ask("reqSaveResub", parameter="set_done", data=done)
    assert a.reqtype == "respOK", a.data
    assert any(n.endswith(".wfend") for n in os.listdir(os.path.join(srv, "spool")))

    # its history, a move to the second archive
    a = admin.ask("reqHistory", gdocid=gdocid)
    assert a.reqtype == "respHistory" and len(a.data) >= 4, a.data
    a = admin.ask("reqMoveDoc", parameter="%d,1,2" % gdocid)
    assert (a.reqtype, a.data) == ("respOK", "Dokument verschoben."), a.data
    assert sql("SELECT arcid FROM sys_doc WHERE gdocid = %d" % gdocid).split() == ["2"]
    assert any(n.endswith(".move") for n in os.listdir(os.path.join(srv, "spool")))

    # deleted: no longer found, its files gone
    a = admin.ask("reqDeleteDoc", parameter=str(gdocid))
    assert (a.reqtype, a.data) == ("respOK", "reqDeleteDoc ausgeführt"), a.data
    assert found(admin, mods, "R-2026-002") == []
    assert not any(os.path.exists(f) for f in files)
    admin.c.close()


def test_a_second_start_on_the_same_installation_is_refused(installation):
    port, password, srv = installation
    p = subprocess.run(["sh", RUN], env=run_env(free_port()), capture_output=True, text=True, timeout=300)
    assert p.returncode != 0, p.stdout + p.stderr
    assert "is in use by the running server pid" in p.stderr and "on 127.0.0.1:%d" % port in p.stderr, p.stderr
    # the running server's profile is left as it was
    with open(os.path.join(srv, "demo.con"), encoding="cp1252") as f:
        assert "Port=%d\n" % port in f.read()


def test_a_start_on_the_port_of_the_running_server_names_its_launcher(installation, tmp_path):
    port, password, srv = installation
    launcher = open(os.path.join(srv, "run-server.pid")).read().split()[1]
    # another installation on the port: the launcher, not one of its processes
    p = subprocess.run(["sh", RUN], env=run_env(port, var=str(tmp_path / "other")), capture_output=True, text=True,
                       timeout=300)
    assert p.returncode != 0
    assert "port %d is in use by the archive server velkorn-server (launcher pid %s)" % (port, launcher) in p.stderr, \
        p.stderr
    # this installation's pid file names it: the message says so
    own = tmp_path / "own" / "server"
    own.mkdir(parents=True)
    (own / "run-server.pid").write_text("pid %s on 127.0.0.1:%d\n" % (launcher, port))
    p = subprocess.run(["sh", RUN], env=run_env(port, var=str(tmp_path / "own")), capture_output=True, text=True,
                       timeout=300)
    assert p.returncode != 0
    assert "port %d is in use by this installation's server: launcher pid %s (pid file %s)" % (
        port, launcher, own / "run-server.pid") in p.stderr, p.stderr


def test_the_start_logs_each_of_its_events_once(installation):
    """The run command's default of one process per core (at most 16): the
    listening line, the renderer choice and the processes' shared start-up
    notes appear once; every line names its process."""
    port, password, srv = installation
    with open(os.path.join(srv, "log", "velkorn-server.log"), encoding="utf-8") as f:
        lines = f.read().splitlines()
    expected = min(os.cpu_count() or 1, 16)
    start = [line for line in lines if "Velkorn-Server läuft auf" in line]
    assert len(start) == 1 and start[0].endswith(
        " L Main Velkorn-Server läuft auf 127.0.0.1:%d, alle %d Serverprozesse laufen" % (port, expected)), start
    for event in ("verwende lokalen Renderer", "Grid-Bibliothek geladen", "Keine Annotationstext-Bibliothek"):
        assert sum(event in line for line in lines) == 1, (event, [line for line in lines if event in line])
    assert not any("Socket erstellt" in line for line in lines)
    untagged = [line for line in lines if not re.match(r"\S+ \S+ +[A-Z]+ +(L|P\d{1,2}) ", line)]
    assert not untagged, untagged[:5]

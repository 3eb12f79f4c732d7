"""The real server modules (connector, login thread, workers) against a
test database, driven over real sockets, plain and TLS, and the launcher
as a process."""
import os
import signal
import socket
import subprocess
import time
import uuid

import pytest

import vkdb
from serverkit import Client, InProcessServer, Server, client_context, free_port, load_mods, make_certs, write_profile

db36 = vkdb.database_fixture(36)

ADMIN_PW = "pw-" + uuid.uuid4().hex[:8]


@pytest.fixture(scope="module")
def mods():
    import kvqServerCore  # noqa: F401  (a broken import fails, never skips)
    return load_mods()


@pytest.fixture
def plain(mods, db36, tmp_path):
    db36.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (1, 'admin', %s, 'enabled,admin') "
                 "ON DUPLICATE KEY UPDATE userpass=VALUES(userpass)", (ADMIN_PW,))
    # In-process: the tests look at the server object and the workers' database links.
    s = InProcessServer(mods, str(tmp_path), write_profile(mods, str(tmp_path), db36))
    yield s
    s.stop()


def login(c):
    c.send(reqtype="reqAuthenticate", profile="demo", parameter="admin", data=ADMIN_PW)
    a = c.answer()
    assert a.reqtype == "respAuth", a.__dict__
    # The session id travels scrambled with the profile's key.
    return a.userid, c.mods.base.VelkornBaseCon._veldecrypt(None, a.sessionid)


def test_connector_answers_and_routing(plain, mods):
    srv = plain.srv
    srv.queue_counts["demo"].update({"Queueserver 01": 1, "Hauptserver": 5})
    c = plain.client()
    c.send(reqtype="reqQueueCount", profile="DEMO")
    a = c.answer()
    assert (a.reqtype, a.data) == ("respOK", "Hauptserver: 5;Queueserver 01: 1")
    c.send(reqtype="reqQueueCount", profile="elsewhere")
    a = c.answer()
    assert a.reqtype == "respAuthError" and "elsewhere" in a.data
    # refused frame: no answer, the connection stays usable
    c.sock.sendall(b"<?xml version='1.0' encoding='utf-8'?><kvqReq></kvqReq>")
    c.silent()
    # session refused
    c.send(reqtype="reqSearch", profile="demo", userid=1, sessionid="nope")
    a = c.answer()
    assert a.reqtype == "respAuthError" and "Userid 1 nicht an Profil demo" in a.data
    # a session-free request reaches a worker without any session
    c.send(reqtype="reqGetOCRText", profile="demo", gdocid=77)
    c.answer()
    job = srv.resultqueue.get(timeout=5)
    assert job.reqtype == "reqGetOCRText" and job.sock is not None and not hasattr(job, "sessionid")
    # the same carrying a task needs a session
    req = mods.xml.create_request(reqtype="reqGetOCRText", profile="demo", userid=1, sessionid="x")
    t = mods.doc.VelkornTask()
    t.task = "reqSearch"
    req.tasks = [t]
    c.send_obj(req)
    a = c.answer()
    assert a.reqtype == "respAuthError"


def test_sessions_tasks_and_internal_jobs(plain, mods):
    srv = plain.srv
    c = plain.client()
    uid, sid = login(c)
    key = (uid, sid)
    # heartbeat: refreshed, not answered
    srv.active_user["demo"][key] = None
    c.send(reqtype="reqHeartBeat", profile="demo", userid=uid, sessionid=sid)
    c.silent()
    assert srv.active_user["demo"][key] is not None
    # repeated login on the same socket
    c.send(reqtype="reqAuthenticate", profile="demo", userid=uid, sessionid=sid, parameter="admin", data=ADMIN_PW)
    a = c.answer()
    assert a.reqtype == "respAuth" and a.data == "Neuanmeldung erfolgreich"
    # a task name is dispatched to task operations only
    req = mods.xml.create_request(reqtype="reqGetOCRText", profile="demo", userid=uid, sessionid=sid)
    t = mods.doc.VelkornTask()
    t.task = "reqSaveAdmin"
    req.tasks = [t]
    c.send_obj(req)
    a = c.answer()
    assert a.reqtype == "respError"
    job = srv.resultqueue.get(timeout=5)
    while job.reqtype != "reqGetOCRText":
        job = srv.resultqueue.get(timeout=5)
    assert job.error == mods.core.EC_FUNCTIONNOTFOUND and "reqSaveAdmin" in job.errortext
    # a request type without handler: the general error answer
    c.send(reqtype="reqNoSuchHandler", profile="demo", userid=uid, sessionid=sid, gdocid=77)
    a = c.answer()
    assert (a.reqtype, a.data, a.userid) == ("respError", "Allgemeiner Serverfehler", 0)
    # internal job types never from a socket
    c.send(reqtype="set_expired_for_archive", profile="demo", userid=uid, sessionid=sid)
    a = c.answer()
    assert a.reqtype == "respError"
    # disconnect: not answered; the login thread ends the session with its last socket
    c.send(reqtype="reqDisconnectUser", profile="demo", userid=uid, sessionid=sid)
    c.silent()
    deadline = time.time() + 5
    while key in srv.authuser["demo"] and time.time() < deadline:
        time.sleep(0.02)
    assert key not in srv.authuser["demo"] and key not in srv.active_user["demo"]
    assert uid not in srv.user["demo"]


def test_workers_build_their_document_processing(plain, mods):
    for w in plain.workers:
        proc = w.kvqProcessing
        assert type(proc) is mods.proc.VelkornDocProcessing
        # the worker's own map, shared: a reconnect of the worker reaches it
        assert proc.db is w.db and proc.db["main"] is w.db["demo"]
        assert (proc.con, proc.name, proc.gridfieldlock, proc.version) == (plain.srv.con, w.name, w.gridfieldlock, 36)


def test_invalidated_connection_is_replaced_before_the_job(plain, db36):
    c = plain.client()
    uid, sid = login(c)
    olds = {}
    for w in plain.workers:
        old = w.db["demo"]
        olds[id(w)] = old
        db36.execute("KILL %d" % old.execute("SELECT CONNECTION_ID()").scalar())
        with pytest.raises(Exception):
            old.execute("SELECT 1")
        assert old.invalidated
    search = {id(w): w.search_db.get("main") for w in plain.workers}
    for _ in plain.workers:
        c.send(reqtype="reqNoSuchHandler", profile="demo", userid=uid, sessionid=sid)
        assert c.answer().reqtype == "respError"
    served = [w for w in plain.workers if w.db["demo"] is not olds[id(w)]]
    assert served, "no worker reconnected"
    for w in served:
        assert w.db["demo"].invalidated is False and w.db["main"] is w.db["demo"]
        assert w.kvqWorkflow.db is w.db  # the workflow processing sees the new connection
        assert w.search_db.get("main") is search[id(w)]  # the search connection stays
        assert w.db["demo"].execute("SELECT 1").scalar() == 1


def test_tls(mods, db36, tmp_path):
    make_certs(str(tmp_path))
    s = Server(mods, str(tmp_path), write_profile(mods, str(tmp_path), db36), workers=1)
    try:
        assert s.tls
        c = s.client(tls=True)
        c.send(reqtype="reqQueueCount", profile="demo")
        assert c.answer().reqtype == "respOK"
        # a plain client on the TLS server gets nothing, the server goes on
        p = s.client(tls=False)
        p.sock.sendall(mods.xml.create_xml_request(reqtype="reqQueueCount"))
        with pytest.raises((ConnectionError, OSError, AssertionError)):
            p.answer(timeout=2)
        c.send(reqtype="reqQueueCount", profile="demo")
        assert c.answer().reqtype == "respOK"
        # on a new connection (another process) as well
        c.close()
        c = s.client(tls=True)
        c.send(reqtype="reqQueueCount", profile="demo")
        assert c.answer().reqtype == "respOK"
        c.close()
    finally:
        s.stop()


def test_launcher_serves_and_stops_on_sigterm(mods, db36, tmp_path):
    build = os.environ.get("VK_BUILD_DIR") or os.path.join(vkdb.SOURCE_DIR, "build")
    exe = os.path.join(build, "bin", "velkorn-server")
    assert os.path.exists(exe), "launcher not built: " + exe
    folder = str(tmp_path)
    make_certs(folder)
    profile = write_profile(mods, folder, db36)
    port = free_port()
    env = dict(os.environ)
    env["velkorn-archiv"] = folder
    p = subprocess.Popen([exe, "--home", folder, "--log-folder", os.path.join(folder, "log"), "--port", str(port),
                          "--workers", "2", "--keep-resubs", "30", profile], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        deadline = time.time() + 20
        while True:
            try:
                sock = socket.create_connection(("127.0.0.1", port), timeout=1)
                break
            except OSError:
                assert p.poll() is None and time.time() < deadline, p.stdout.read().decode()
                time.sleep(0.1)
        c = Client(mods, client_context().wrap_socket(sock))
        c.send(reqtype="reqQueueCount", profile="demo")
        assert c.answer().reqtype == "respOK"
        c.sock.close()
        p.send_signal(signal.SIGTERM)
        out, _ = p.communicate(timeout=20)
        assert p.returncode == 0, out.decode()
        assert "Server beendet" in out.decode(), out.decode()
        # the lifecycle thread ran beside the others and was stopped with them
        assert "Stopsignal erhalten, Queue leer, beende Thread (2)" in out.decode(), out.decode()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def test_worker_local_renderer(plain, mods, tmp_path, caplog):
    srv = plain.srv
    srv.useremoterenderer = False
    srv.mypath = str(tmp_path)
    with caplog.at_level("INFO", logger="Main.VelkornWorkerThread"):
        w = mods.core.VelkornWorkerThread(srv)
    assert not hasattr(w, "renderer")
    crit = [r.getMessage() for r in caplog.records if r.levelname == "CRITICAL"]
    assert any("Renderer konnte nicht gestartet werden" in m for m in crit)
    assert any(os.path.join(str(tmp_path), "renderer.cfg") in m for m in crit)
    (tmp_path / "renderer.cfg").write_text("[renderer]\n")
    w = mods.core.VelkornWorkerThread(srv)
    assert w.renderer.cfgfile == os.path.join(str(tmp_path), "renderer.cfg")
    srv.useremoterenderer = None  # unset: no local renderer
    assert not hasattr(mods.core.VelkornWorkerThread(srv), "renderer")


def test_search_connections_use_the_application_account(plain):
    # the profile's search account is the desktop program's, with no right
    # to search (db/search_grants.sql)
    for w in plain.workers:
        who = w.search_db.get("main").execute("SELECT CURRENT_USER()").scalar()
        assert who.rsplit("@", 1)[0] == vkdb.USER

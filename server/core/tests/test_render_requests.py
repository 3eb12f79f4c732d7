"""Whole documents as TIFF through the running server: the dispatch by the
server's setting, the stored file sent unchanged without a layer, renderings
by the workers' own engine and by a converter host on loopback, and the
host queue after every way out."""
import logging
import os
import subprocess
import time

import pytest

import Renderer
import vkdb
from imagekit import tiff_bytes
from serverkit import Server, Session, add_users, load_mods, read_answer, write_profile

db36 = vkdb.database_fixture(36)

USERS = {1: ("admin", "pw-rr-admin"), 5: ("otto", "pw-rr-otto")}
BUILD = os.environ.get("VK_BUILD_DIR", "build")


@pytest.fixture(scope="module")
def mods():
    return load_mods()


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    folder = tmp_path_factory.mktemp("render")
    old = os.environ.get("velkorn-archiv")
    os.environ["velkorn-archiv"] = str(folder)
    (folder / "store").mkdir()
    (folder / "work").mkdir()
    (folder / "renderer.cfg").write_text("[renderer]\ntempdir=%s\npdf_dpi=72\n" % (folder / "work"))
    yield folder
    if old is None:
        os.environ.pop("velkorn-archiv", None)
    else:
        os.environ["velkorn-archiv"] = old


@pytest.fixture(scope="module")
def host(home):
    p = subprocess.Popen([os.path.join(BUILD, "bin", "velkorn-converter"), "--port", "0", "--root", str(home),
                          "--timeout", "10"], stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    assert line.startswith("listening on "), line
    yield line.split()[-1]
    p.terminate()
    p.wait()


@pytest.fixture(scope="module")
def server(mods, db36, home, host):
    add_users(db36, USERS)
    s = Server(mods, str(home), write_profile(mods, str(home), db36), workers=2)
    for w in s.workers:  # the engine a worker builds when local rendering is on
        w.renderer = Renderer.Renderer(str(home / "renderer.cfg"))
    yield s
    s.stop()
    mods.core.VelkornWorkerThread.converter_wait = 300.0


@pytest.fixture(scope="module")
def users(server):
    u = {uid: Session(server, *USERS[uid]) for uid in USERS}
    yield u
    for s in u.values():
        s.close()


@pytest.fixture
def docs(server, db36, home, host):
    """Document 12: a 3-page TIFF with annotations of layer 1 on pages 0
    (twice) and 2, and one of layer 2; document 13: bytes no engine reads,
    with a layer-1 annotation and a display copy; admin reads, otto not."""
    for t in ("sys_doc", "sys_arcxs", "sys_annotations"):
        db36.execute("DELETE FROM %s" % t)
    (home / "store" / "Doc12.TIF").write_bytes(tiff_bytes(3, 8, 8))
    (home / "store" / "junk.bin").write_bytes(b"no document")
    (home / "store" / "view13.bin").write_bytes(b"display copy")
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, docname, docloc, extloc) VALUES "
                 "(12, 10, 'Brief.tif', '%velkorn-archiv%\\\\store\\\\doc12.tif', ''), "
                 "(13, 10, 'Junk', '%velkorn-archiv%\\\\store\\\\junk.bin', NULL), "
                 "(14, 10, 'View', '%velkorn-archiv%\\\\store\\\\junk.bin', '%velkorn-archiv%\\\\store\\\\view13.bin')")
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (10, 1, 'list,read,modify')")
    for gdocid, layer, page, iev in ((12, 1, 0, b"first"), (12, 1, 2, b"two"), (12, 1, 0, b"later"),
                                     (12, 2, 1, b"other"), (13, 1, 0, b"x")):
        db36.execute("INSERT INTO sys_annotations (gdocid, layer, page, iev) VALUES (%s, %s, %s, %s)",
                     (gdocid, layer, page, iev))
    srv = server.srv
    while not srv.converterhosts.empty():
        srv.converterhosts.get_nowait()
    srv.converterhosts.put((host, False))
    srv.useremoterenderer = False
    return db36


def ask(session, reqtype, gdocid, **kw):
    session.send(reqtype, gdocid=gdocid, **kw)
    return read_answer(session.mods, session.c.sock, timeout=30)


def settled(q, n=1, deadline=10):
    """True once the queue holds `n` entries (a failure answer goes out
    while its entry is still taken)."""
    end = time.time() + deadline
    while q.qsize() != n and time.time() < end:
        time.sleep(0.01)
    return q.qsize() == n


def pages(path):
    out = subprocess.run([os.path.join(BUILD, "bin", "pagetally"), str(path)], capture_output=True, text=True)
    return int(out.stdout.rsplit(":", 1)[1])


def test_dispatch_and_the_stored_file(server, users, docs, home, caplog):
    admin = users[1]
    stored = (home / "store" / "Doc12.TIF").read_bytes()
    cases = [(True, "reqtifremote"), (False, "reqtiflocal"), (1, "reqtiflocal"), ("x", "reqtiflocal"),
             (None, "reqtiflocal")]
    for setting, variant in cases:
        server.srv.useremoterenderer = setting
        caplog.clear()
        with caplog.at_level(logging.DEBUG, logger="Main.VelkornWorkerThread"):
            head, data = ask(admin, "reqTif", 12)
        assert (head.reqtype, head.filename, head.datatype, data) == ("respTif", "Brief.tif.tif", "tif", stored)
        assert any(r.getMessage().endswith(" " + variant) for r in caplog.records), setting
    # a variant sent directly; the display copy is the source; a layer without annotations
    for reqtype, gdocid, kw, want in [("reqtifremote", 14, {}, b"display copy"),
                                      ("reqtiflocal", 12, {"parameter": {"ievlayer": 7}}, stored),
                                      ("reqtiflocal", 12, {"parameter": {"ievlayer": "1"}}, stored),
                                      ("reqtifremote", 12, {"parameter": {"ievlayer": None}}, stored)]:
        head, data = ask(admin, reqtype, gdocid, **kw)
        assert (head.reqtype, data) == ("respTif", want), (reqtype, kw)
    assert server.srv.converterhosts.qsize() == 1
    # no read right: refused
    head, data = ask(users[5], "reqTif", 12)
    assert head.reqtype == "respAuthError" and data == b""


def test_local_rendering(server, users, docs, home, caplog):
    admin = users[1]
    with caplog.at_level(logging.WARNING):
        head, data = ask(admin, "reqTif", 12, parameter={"ievlayer": 1})
    assert head.reqtype == "respTif" and int(head.datalen) == len(data)
    out = home / "out.tif"
    out.write_bytes(data)
    assert pages(out) == 3 and data != (home / "store" / "Doc12.TIF").read_bytes()
    assert "Anmerkungen werden nicht eingezeichnet: iev_0, iev_2" in caplog.text
    # the engine fails on the source: an error answer, no working folder left
    head, data = ask(admin, "reqTif", 13, parameter={"ievlayer": 1})
    assert (head.reqtype, data) == ("respDocError", b"")
    assert os.listdir(home / "work") == []


def test_remote_rendering_and_the_host_queue(server, users, docs, home, host, caplog):
    admin = users[1]
    server.srv.useremoterenderer = True
    q = server.srv.converterhosts
    for isolated in (False, True, None):
        q.get()
        q.put((host, isolated))
        head, data = ask(admin, "reqTif", 12, parameter={"ievlayer": 1})
        assert head.reqtype == "respTif", isolated
        out = home / "remote.tif"
        out.write_bytes(data)
        assert pages(out) == 3 and q.qsize() == 1
    # the host fails: an error answer, the entry back
    head, data = ask(admin, "reqTif", 13, parameter={"ievlayer": 1})
    assert (head.reqtype, head.data) == ("respDocError", "Voransicht konnte nicht gerendert werden.")
    assert settled(q)
    # a host that is down
    q.get()
    q.put(("127.0.0.1:1", True))
    head, data = ask(admin, "reqTif", 12, parameter={"ievlayer": 1})
    assert head.reqtype == "respDocError" and settled(q)
    # no host free: the wait ends, the request is answered
    q.get()
    server.mods.core.VelkornWorkerThread.converter_wait = 0.2
    with caplog.at_level(logging.WARNING):
        head, data = ask(admin, "reqTif", 12, parameter={"ievlayer": 1})
    assert (head.reqtype, head.data) == ("respDocError", "Voransicht konnte nicht gerendert werden.")
    assert "Kein Konverter-Host frei" in caplog.text and q.qsize() == 0

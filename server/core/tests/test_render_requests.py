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
from imagekit import huge_png, pdf_bytes, slow_pdf, tiff_bytes
from serverkit import add_users, set_up_storage, archive_home, mods_fixture, read_answer, InProcessServer, Session, users_fixture, write_profile

db36 = vkdb.database_fixture(36)

USERS = {1: ("admin", "pw-rr-admin"), 5: ("otto", "pw-rr-otto")}
BUILD = os.environ.get("VK_BUILD_DIR", "build")


mods = mods_fixture()


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    folder = tmp_path_factory.mktemp("render")
    (folder / "store").mkdir()
    (folder / "work").mkdir()
    (folder / "renderer.cfg").write_text("[renderer]\ntempdir=%s\npdf_dpi=72\n" % (folder / "work"))
    with archive_home(folder):
        yield folder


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
    path = write_profile(mods, str(home), db36)
    with open(path, "a") as f:  # the storage root the documents' files lie in
        f.write("[Scripts]\nstorages=%s\n" % (home / "store"))
    set_up_storage(home / "store")
    # In-process: the tests replace the workers' rendering engine and fill the converter hosts' queue.
    s = InProcessServer(mods, str(home), path, workers=2)
    for w in s.workers:  # the engine a worker builds when local rendering is on
        w.renderer = Renderer.Renderer(str(home / "renderer.cfg"))
    yield s
    s.stop()
    mods.core.VelkornWorkerThread.converter_wait = 300.0


users = users_fixture(USERS)


@pytest.fixture
def docs(server, db36, home, host):
    """Document 12: a 3-page TIFF with annotations of layer 1 on pages 0
    (twice) and 2, and one of layer 2; document 13: bytes no engine reads,
    with a layer-1 annotation and a display copy; admin reads, otto not."""
    for t in ("sys_doc", "sys_arcxs", "sys_annotations"):
        db36.execute("DELETE FROM %s" % t)
    (home / "store" / "Doc12.TIF").write_bytes(tiff_bytes(3, 8, 8))
    (home / "store" / "junk.bin").write_bytes(b"no document")
    (home / "store" / "view13.bin").write_bytes(tiff_bytes(1, 4, 4))  # a display copy in TIFF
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
    view = (home / "store" / "view13.bin").read_bytes()
    for reqtype, gdocid, kw, want in [("reqtifremote", 14, {}, view),
                                      ("reqtiflocal", 12, {"parameter": {"ievlayer": 7}}, stored),
                                      ("reqtiflocal", 12, {"parameter": {"ievlayer": "1"}}, stored),
                                      ("reqtifremote", 12, {"parameter": {"ievlayer": None}}, stored)]:
        head, data = ask(admin, reqtype, gdocid, **kw)
        assert (head.reqtype, data) == ("respTif", want), (reqtype, kw)
    assert server.srv.converterhosts.qsize() == 1
    # no read right: refused
    head, data = ask(users[5], "reqTif", 12)
    assert head.reqtype == "respAuthError" and data == b""


@pytest.mark.parametrize("title, name", [
    ("Scan Größe: 請求書/📄 <2>", "Scan Größe 請求書📄 2.tif"),
    ("..\\..\\etc", "etc.tif"),
    ("", "unbenannt.tif"),
    (None, "unbenannt.tif"),
    ("Ä" * 200, "Ä" * 125 + ".tif"),
])
def test_file_name_of_the_rendering_is_made_from_the_title(server, users, docs, title, name):
    docs.execute("UPDATE sys_doc SET docname = %s WHERE gdocid = 12", (title,))
    head, data = ask(users[1], "reqtiflocal", 12)
    assert (head.reqtype, head.filename) == ("respTif", name)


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


# ------------------------------------------------------------------ page images

def previews(server):
    root = server.srv.httppreviewdir
    return {os.path.relpath(os.path.join(d, f), root).split(os.sep)[0] + "/" + f: os.path.join(d, f)
            for d, _, files in os.walk(root) for f in files}


def test_page_images_and_the_preview_cache(server, users, docs, home, caplog):
    import glob
    import shutil
    shutil.rmtree(server.srv.httppreviewdir)
    os.makedirs(server.srv.httppreviewdir)
    admin = users[1]
    head, data = ask(admin, "reqImg", 12)  # defaults: page 0, layer 0 (none there), png
    assert (head.reqtype, head.filename, head.datatype) == ("respImg", "Brief.tif.png", "png")
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and int(head.datalen) == len(data)
    assert set(previews(server)) == {"demo/12_0_None.png"}
    cases = [  # parameter, answer, data, preview file made
        ({"page": 2, "ievlayer": 1}, "respImg", None, "12_2_1.png"),
        ({"page": 1, "ievlayer": 1}, "respImg", None, "12_1_None.png"),
        ({"page": 0, "ievlayer": None}, "respImg", None, "12_0_None.png"),
        ({"page": 0, "imgtype": "jpg"}, "respImg", None, "12_0_None.jpg"),
        ({"page": 3}, "respDocError", "no such page", None),
        ({"page": -1}, "respDocError", "no such page", None),
        ({"imgtype": "../../x"}, "respDocError", None, None),
        ({"imgtype": "png/x"}, "respDocError", None, None),
    ]
    for param, reqtype, text, made in cases:
        head, data = ask(admin, "reqimglocal", 12, parameter=param)
        assert (head.reqtype, head.data if text else None) == (reqtype, text), param
        if made:
            path = glob.glob(os.path.join(server.srv.httppreviewdir, "demo", "**", made), recursive=True)
            assert len(path) == 1 and open(path[0], "rb").read() == data, param
    assert not glob.glob(os.path.join(str(home), "**", "x"), recursive=True)
    # freshness: current, older than the document, forced (only by the boolean true)
    preview = glob.glob(os.path.join(server.srv.httppreviewdir, "**", "12_0_None.png"), recursive=True)[0]
    source = home / "store" / "Doc12.TIF"
    t = os.stat(source).st_mtime_ns   # to the nanosecond, as the server compares
    for when, force, rendered in [(t, None, False), (t - 1000, None, True), (t, 1, False), (t, "True", False),
                                  (t, True, True)]:
        os.utime(preview, ns=(when, when))
        caplog.clear()
        param = {"page": 0} if force is None else {"page": 0, "forcerendering": force}
        with caplog.at_level(logging.DEBUG, logger="Main.VelkornWorkerThread"):
            head, _ = ask(admin, "reqImg", 12, parameter=param)
        assert head.reqtype == "respImg"
        assert ("vorhanden und aktuell" not in caplog.text) == rendered, (when, force)
    # the engine fails: error answer, logged with its trace
    with caplog.at_level(logging.ERROR):
        head, _ = ask(admin, "reqImg", 13, parameter={"page": 0, "ievlayer": 1})
    assert head.reqtype == "respDocError" and "Fehler beim Erstellen der Voransicht" in caplog.text
    # no read right
    head, _ = ask(users[5], "reqImg", 12)
    assert head.reqtype == "respDenied"


def test_remote_page_images(server, users, docs, home, host, caplog):
    import glob
    server.srv.useremoterenderer = True
    q = server.srv.converterhosts
    docs.execute("UPDATE sys_doc SET pagecount = 3 WHERE gdocid = 12")
    head, _ = ask(users[1], "reqImg", 13, parameter={"page": 1})  # a stored count of 0 is counted again: 1
    assert (head.reqtype, head.data) == ("respDocError", "no such page")
    docs.execute("UPDATE sys_doc SET pagecount = 1 WHERE gdocid = 13")
    for f in glob.glob(os.path.join(server.srv.httppreviewdir, "**", "12_2_1.png"), recursive=True):
        os.remove(f)
    with caplog.at_level(logging.DEBUG, logger="Main.VelkornWorkerThread"):
        head, data = ask(users[1], "reqImg", 12, parameter={"page": 2, "ievlayer": 1})
    assert head.reqtype == "respImg", caplog.text
    assert data[:4] == b"\x89PNG" and settled(q)
    assert glob.glob(os.path.join(server.srv.httppreviewdir, "**", "12_2_1.png"), recursive=True)
    head, data = ask(users[1], "reqImg", 13, parameter={"page": 0, "forcerendering": True})
    assert (head.reqtype, head.data) == ("respDocError", "Voransicht konnte nicht gerendert werden.")
    assert settled(q)


def test_rendering_jobs_are_bounded(server, users, docs, home, caplog):
    """Pages beyond the workers' pixel bound and a job beyond their time
    limit get the rendering error, logged once each, while another client is
    answered; the workers go on."""
    W = server.mods.core.VelkornWorkerThread
    files = {15: ("slow.pdf", slow_pdf()), 16: ("wide.pdf", pdf_bytes(1, 2000, 2000)),   # 4 million pixels at 72 dpi
             17: ("huge.png", huge_png(16000, 16000)), 18: ("huge.pdf", pdf_bytes(1, 14400, 14400))}
    for gdocid, (name, data) in files.items():
        (home / "store" / name).write_bytes(data)
        docs.execute("INSERT INTO sys_doc (gdocid, arcid, docname, docloc) VALUES (%s, 10, %s, %s)",
                     (gdocid, name, "%velkorn-archiv%\\store\\" + name))
    other = Session(server, *USERS[1])
    W.render_timeout = 3.0
    try:
        with caplog.at_level(logging.ERROR):
            users[1].send("reqImg", gdocid=15, parameter={"page": 0, "forcerendering": True})
            # the other worker answers meanwhile
            head, data = ask(other, "reqImg", 12, parameter={"page": 0, "forcerendering": True})
            assert head.reqtype == "respImg" and data[:4] == b"\x89PNG"
            head, _ = read_answer(server.mods, users[1].c.sock, timeout=60)
            assert head.reqtype == "respDocError"
            assert sum("rendering took longer than 3 s" in r.getMessage() for r in caplog.records) == 1
            # 16,000 x 16,000 pixels announced in a few bytes, 200 inches square at 72 dpi
            for gdocid, text in [(17, "PNG: bad image size"), (18, "PDF: bad page size")]:
                head, _ = ask(other, "reqImg", gdocid, parameter={"page": 0})
                assert head.reqtype == "respDocError"
                assert sum(text in r.getMessage() for r in caplog.records) == 1, text
            # the bound is a setting
            W.max_image_pixels = 1000000
            head, _ = ask(other, "reqImg", 16, parameter={"page": 0})
            assert head.reqtype == "respDocError"
            assert sum("PDF: bad page size" in r.getMessage() for r in caplog.records) == 2
        W.max_image_pixels = 1 << 26
        head, data = ask(users[1], "reqImg", 16, parameter={"page": 0})
        assert head.reqtype == "respImg" and data[:4] == b"\x89PNG"
        assert os.listdir(home / "work") == []
    finally:
        W.render_timeout, W.max_image_pixels = 120.0, 1 << 26


def test_a_document_that_is_no_tiff_goes_out_as_a_tiff_of_its_pages(server, users, docs, home):
    """reqTif of a PDF renders it, with and without a layer, by the workers'
    engine and by a converter host; a file no engine reads gets the
    rendering error, never its own bytes under a TIFF name."""
    (home / "store" / "two.pdf").write_bytes(pdf_bytes(2))
    docs.execute("INSERT INTO sys_doc (gdocid, arcid, docname, docloc) VALUES "
                 "(19, 10, 'Zwei', '%velkorn-archiv%\\\\store\\\\two.pdf')")
    cases = [  # renderer setting, request, parameter, answer, pages of the TIFF
        (False, "reqTif", None, "respTif", 2),
        (False, "reqTif", {"ievlayer": 0}, "respTif", 2),
        (False, "reqTif", {"forcerendering": True}, "respTif", 2),
        (True, "reqTif", None, "respTif", 2),
        (True, "reqtifremote", {"ievlayer": 0}, "respTif", 2),
    ]
    for remote, reqtype, param, want, count in cases:
        server.srv.useremoterenderer = remote
        kw = {"parameter": param} if param else {}
        head, data = ask(users[1], reqtype, 19, **kw)
        assert (head.reqtype, head.filename, head.datatype) == (want, "Zwei.tif", "tif"), (remote, param)
        assert data[:4] == b"II*\x00" and int(head.datalen) == len(data), (remote, param)
        out = home / "pdf.tif"
        out.write_bytes(data)
        assert pages(out) == count, (remote, param)
    for remote in (False, True):
        server.srv.useremoterenderer = remote
        head, data = ask(users[1], "reqTif", 13)  # bytes no engine reads
        assert (head.reqtype, data) == ("respDocError", b""), remote
    assert settled(server.srv.converterhosts)


def test_page_counts_come_from_the_file_at_every_level(server, users, docs, home):
    """Without a stored count, reqDoc counts the pages of the file whatever
    the levels asked for and whatever the file's name, and a page image of
    the last page of a PDF is served."""
    (home / "store" / "two.pdf").write_bytes(pdf_bytes(2))
    (home / "store" / "three").write_bytes(tiff_bytes(3, 8, 8))  # a TIFF without its extension
    docs.execute("INSERT INTO sys_doc (gdocid, arcid, docname, docloc, pagecount) VALUES "
                 "(19, 10, 'Zwei', '%velkorn-archiv%\\\\store\\\\two.pdf', 0), "
                 "(20, 10, 'Drei', '%velkorn-archiv%\\\\store\\\\three', 0)")
    server.srv.useremoterenderer = False
    for gdocid, count in ((12, 3), (19, 2), (20, 3), (13, 1)):
        for levels in ("base", "base;paths", "base;fields", None):
            kw = {"parameter": levels} if levels else {}
            a = users[1].ask("reqDoc", gdocid=gdocid, **kw)
            assert (a.reqtype, a.data.pages) == ("respDoc", count), (gdocid, levels)
    for remote in (False, True):
        server.srv.useremoterenderer = remote
        head, data = ask(users[1], "reqImg", 19, parameter={"page": 1, "forcerendering": True})
        assert head.reqtype == "respImg" and data[:4] == b"\x89PNG", remote
        head, _ = ask(users[1], "reqImg", 19, parameter={"page": 2})
        assert (head.reqtype, head.data) == ("respDocError", "no such page"), remote

"""OCR requests through the running server, on documents whose files are
TIFF images rendered with words: hit positions from the stored XML result
and from hOCR, the download of the stored result, area OCR of an archived
page with the real engine and the real page cutter, and OCR of images that
clients send."""
import base64
import io
import os
import shutil
import stat
import tempfile
import uuid

import pytest
from PIL import Image, ImageDraw, ImageFont

import serverkit
import velkorn_xml
import vkdb
from serverkit import mods_fixture, InProcessServer, Server, write_profile

db36 = vkdb.database_fixture(36)
PW = "pw" + uuid.uuid4().hex[:8]
BUILD = os.environ.get("VK_BUILD_DIR") or os.path.join(vkdb.SOURCE_DIR, "build")
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


mods = mods_fixture()


def render(lines, size=(800, 400)):
    """A page with the words at their places: [(text, (x, y))]."""
    im = Image.new("L", size, 255)
    d = ImageDraw.Draw(im)
    font = ImageFont.truetype(FONT, 40)
    for text, at in lines:
        d.text(at, text, font=font, fill=0)
    return im


def save_tiff(path, *pages):
    pages[0].save(path, save_all=True, append_images=list(pages[1:]), dpi=(300, 300))


def ocr_xml(words, sizex=100, sizey=160):
    """An engine result: one page of 500 x 800 page units, words at (x, y)
    in page units."""
    body = "".join('<wd l="%d" t="%d" r="%d" b="%d">%s</wd>' % (x, y, x + 50, y + 50, w) for w, x, y in words)
    return ('<?xml version="1.0" encoding="UTF-16"?>\r\n<document xmlns="%s">\r\n<page><description>p</description>'
            '<source sizex="%d" sizey="%d" orientation="0" dpix="300" dpiy="300"/>'
            '<theoreticalPage width="500" height="800"/>%s</page></document>\r\n' % (velkorn_xml.OcrXmlParser.DOCUMENT_NS, sizex, sizey, body))


HOCR = """<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">
<html xmlns="http://www.w3.org/1999/xhtml"><body>
<div class="ocr_page" title="bbox 0 0 800 400"><span class="ocrx_word" title="bbox 50 200 200 240; x_wconf 90">Kunde</span>
<span class="ocrx_word" title="bbox 50 50 300 90; x_wconf 90">Kundennummer</span></div>
<div class="ocr_page" title="bbox 0 0 800 400"><span class="ocrx_word" title="bbox 10 20 30 40">KUNDE</span></div>
</body></html>
"""


@pytest.fixture
def home(tmp_path, monkeypatch):
    """The installation folder with the page cutter, the documents' files,
    and a temporary folder of the test's own."""
    h = tmp_path / "home"
    docs = h / "docs"
    docs.mkdir(parents=True)
    shutil.copy(os.path.join(BUILD, "bin", "imagesieve4"), h / "imagesieve4")
    # a.tif: 200 x 320 pixels (twice the size the result file records), two pages
    page1 = render([("Rechnung", (20, 20))], (200, 320))
    page2 = render([("Nummer 4711", (50, 50)), ("Kunde Meier", (50, 200))])
    save_tiff(docs / "a.tif", page1, page2)
    (docs / "a.ocr_xml").write_bytes(ocr_xml([("Rechnung", 100, 200), ("Rechnungen", 100, 100)]).encode("utf-16"))
    (docs / "a.hocr").write_text(HOCR)
    save_tiff(docs / "b.prev.tif", render([("x", (0, 0))]))
    (docs / "b.prev.ocr_xml").write_bytes(ocr_xml([("Vorschau", 10, 10)]).encode("utf-16"))
    (docs / "b.ocr_xml").write_bytes(ocr_xml([("Ablage", 10, 10)]).encode("utf-16"))
    (docs / "c.ocr_xml").write_bytes(ocr_xml([("Ablage", 10, 10)]).encode("utf-16"))
    (docs / "d.hocr").write_text(HOCR)
    (docs / ".e.ocr_xml").write_bytes("\ufeff<x>big</x>\r\n".encode("utf-16-be"))
    (docs / "f.ocr_xml").write_bytes(b"")
    (docs / "g.ocr_xml").mkdir()
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setitem(os.environ, "velkorn-archiv", str(h))
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    return h, temp


DOCS = [  # gdocid, arcid, docloc, extloc
    (100, 10, "%velkorn-archiv%\\docs\\a.tif", ""),
    (101, 10, "%velkorn-archiv%/docs/b.pdf", "%velkorn-archiv%/docs/b.prev.tif"),
    (102, 10, "${velkorn-archiv}/docs/c.pdf", "%velkorn-archiv%/docs/c.prev.tif"),
    (103, 10, "%velkorn-archiv%/docs/d.tif", None),
    (104, 10, "%velkorn-archiv%/docs/none.tif", None),
    (105, 10, "%velkorn-archiv%/docs/.e", None),
    (106, 10, "%velkorn-archiv%/docs/f.tif", None),
    (107, 10, "%velkorn-archiv%/docs/g.tif", None),
    (108, 10, "$velkorn_unset/docs/a.tif", None),
    (200, 11, "%velkorn-archiv%/docs/a.tif", None),
]


@pytest.fixture
def data(db36):
    for t in ("sys_doc", "sys_arc", "sys_arcxs", "sys_user", "sys_groupuser"):
        db36.execute("DELETE FROM %s" % t)
    db36.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (4, 'vera', %s, 'enabled'), "
                 "(5, 'otto', %s, 'enabled')", (PW, PW))
    db36.execute("INSERT INTO sys_arc (arcid, lgrid, arcname, `type`) VALUES (10, 0, 'A', 1), (11, 0, 'B', 1)")
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (10, 4, 0, 'list,read'), "
                 "(11, 5, 0, 'list,read')")
    for d in DOCS:
        db36.execute("INSERT INTO sys_doc (gdocid, arcid, docloc, extloc) VALUES (%s, %s, %s, %s)", d)
    return db36


@pytest.fixture
def server(mods, data, home, tmp_path):
    # In-process: the tests that take it replace a worker's document
    # loading, the TIFF reader's presence or the folder removal.
    s = InProcessServer(mods, str(tmp_path), write_profile(mods, str(tmp_path), data), workers=1)
    yield s
    s.stop()


def launch(mods, data, home, tmp_path, settings=()):
    """The launcher for the installation folder of `home`; its processes'
    temporary files go where TMPDIR says (the caller sets home's own)."""
    folder = tmp_path / "launched"
    folder.mkdir(exist_ok=True)
    return Server(mods, str(folder), write_profile(mods, str(folder), data), workers=1, settings=settings)


@pytest.fixture
def launched(mods, data, home, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(home[1]))
    s = launch(mods, data, home, tmp_path)
    yield s
    s.stop()


def Session(server, name="vera"):
    return serverkit.Session(server, name, PW)


def unloadable(server, monkeypatch):
    """The document store reports that the document cannot be loaded (a
    document deleted between the rights check and the load)."""
    w = server.workers[0]
    monkeypatch.setattr(w, "kvqProcessing", serverkit.StandIn(w.kvqProcessing, load=lambda *a, **kw: False))


def corners(posmap):
    return {page: [(h["tl"], h["br"]) for h in hits] for page, hits in (posmap or {}).items()}


# ------------------------------------------------------------------ hit positions

def test_hit_positions_from_the_xml_result(launched):
    vera = Session(launched)
    a = vera.ask("reqFtxPos", gdocid=100, data="Rechnung  rechnung\t Rechnung")
    assert (a.reqtype, a.gdocid) == ("respFtxPos", 100)
    assert list(a.data) == ["Rechnung", "", "rechnung\t"]
    # 500 page units on a page of 200 pixels: factor 0.4; ordered by top
    both = {1: [((40, 40), (60, 60)), ((40, 80), (60, 100))]}
    assert corners(a.data["Rechnung"]) == both and corners(a.data["rechnung\t"]) == both
    assert not a.data[""]
    a = vera.ask("reqFtxPos", gdocid=100, data=["Rechnungen", "fehlt"])
    assert corners(a.data["Rechnungen"]) == {1: [((40, 40), (60, 60))]} and not a.data["fehlt"]
    # the preview's result first, then the one beside the stored file
    assert list(vera.ask("reqFtxPos", gdocid=101, data="Vorschau Ablage").data["Vorschau"]) == [1]
    assert list(vera.ask("reqFtxPos", gdocid=102, data="Ablage").data["Ablage"]) == [1]
    # search data of another kind: no words
    assert not vera.ask("reqFtxPos", gdocid=100, data=None).data


def test_hit_positions_without_the_tiff_reader(server, mods, monkeypatch):
    # the sizes in the result file count (100 pixels: factor 0.2)
    monkeypatch.setattr(mods.core, "thtiflibimported", False)
    a = Session(server).ask("reqFtxPos", gdocid=100, data="Rechnungen")
    assert corners(a.data["Rechnungen"]) == {1: [((20, 20), (30, 30))]}


def test_hit_positions_from_hocr_and_refusals(launched):
    vera = Session(launched)
    a = vera.ask("reqFtxPos", gdocid=103, data="kunde fehlt")
    assert list(a.data) == ["kunde"]
    assert corners(a.data["kunde"]) == {1: [((50, 50), (300, 90)), ((50, 200), (200, 240))],
                                        2: [((10, 20), (30, 40))]}
    # a word with blanks around it is looked up trimmed but answered by its own name: not found
    assert not vera.ask("reqFtxPos", gdocid=103, data=[" kunde"]).data
    e = vera.ask("reqFtxPos", gdocid=104, data="x")
    assert (e.reqtype, e.data) == ("respFtxPosError", "ocr_xml/hocr not found")
    d = vera.ask("reqFtxPos", gdocid=200, data="x")
    assert (d.reqtype, d.userid, d.gdocid) == ("respDenied", 0, 200)


def test_requests_on_a_document_that_cannot_be_loaded(server, monkeypatch):
    vera = Session(server)
    unloadable(server, monkeypatch)
    assert vera.ask("reqFtxPos", gdocid=100, data="x").reqtype == "respDocError"
    e = vera.ask("reqDocOcr", gdocid=100, data=(0, (0, 0), (1, 1)))
    assert (e.reqtype, e.data) == ("respDocOcrError", None)


# ------------------------------------------------------------------ result download

def test_result_download(launched, home):
    server = launched
    vera = Session(server)
    a = vera.ask("reqOcrXml", gdocid=100)
    # the whole text, its CR LF line ends included
    want = ocr_xml([("Rechnung", 100, 200), ("Rechnungen", 100, 100)])
    assert a.reqtype == "respOcrXml" and a.data == want
    assert vera.ask("reqOcrXml", gdocid=101).data.count("Vorschau") == 1
    assert vera.ask("reqOcrXml", gdocid=105).data == "<x>big</x>\r\n"      # big-endian, mark dropped
    empty = vera.ask("reqOcrXml", gdocid=106)
    assert (empty.reqtype, empty.data) == ("respOcrXml", None)
    for gdocid in (104, 107, 108):              # none, a folder of that name, an unset variable
        e = vera.ask("reqOcrXml", gdocid=gdocid)
        assert (e.reqtype, e.data) == ("respError", "ocr.xml not found")
    (home[0] / "docs" / "f.ocr_xml").write_bytes(b"\xff\xfe<\x00x")       # odd byte count
    assert vera.ask("reqOcrXml", gdocid=106).data == "Allgemeiner Serverfehler"
    assert Session(server, "otto").ask("reqOcrXml", gdocid=100).reqtype == "respDenied"


# ------------------------------------------------------------------ area OCR

FAKE = "#!/bin/sh\n%s\n"


def test_area_ocr(launched, mods, data, home, tmp_path):
    h, temp = home
    vera = Session(launched)
    a = vera.ask("reqDocOcr", gdocid=100, data=(1, (40, 190), (450, 260)))
    assert (a.reqtype, a.gdocid, a.data.strip()) == ("respOcr", 100, "Kunde Meier")
    # corners in the wrong order cut the same rectangle
    a = vera.ask("reqDocOcr", gdocid=100, data=[1, [450, 260], [40, 190]])
    assert a.data.strip() == "Kunde Meier"
    d = Session(launched, "otto").ask("reqDocOcr", gdocid=100, data=(1, (0, 0), (10, 10)))
    assert (d.reqtype, d.userid) == ("respDenied", 0)
    assert os.listdir(temp) == []
    launched.stop()
    # the cutter failing, timing out, writing nothing
    prog = h / "imagesieve4"
    server = launch(mods, data, home, tmp_path, settings=("filter_timeout=0.5",))
    vera = Session(server)
    cases = [("echo bad page >&2; exit 1",
              "error on reqDocOcr ImageSieve4!, timeout/rc/output: False/1/('', 'bad page\\n')"),
             ("sleep 30", "error on reqDocOcr ImageSieve4!, timeout/rc/output: True/-1/('', '')"),
             ("exit 0", "error on reqDocOcr ImageSieve4, outputfile not found.")]
    for script, text in cases:
        prog.unlink()
        prog.write_text(FAKE % script)
        prog.chmod(0o755)
        e = vera.ask("reqDocOcr", gdocid=100, data=(0, (0, 0), (10, 10)))
        assert (e.reqtype, e.data) == ("respDocOcrError", text), script
    vera.close()
    server.stop()
    assert os.listdir(temp) == []


# ------------------------------------------------------------------ image OCR

def image_b64(fmt="TIFF"):
    buf = io.BytesIO()
    # compressed: before login a request may hold 64 KiB
    extra = {"compression": "tiff_lzw"} if fmt == "TIFF" else {}
    render([("Lieferschein", (30, 30))], (600, 150)).save(buf, fmt, **extra)
    text = base64.b64encode(buf.getvalue()).decode()
    return "\n".join(text[i:i + 76] for i in range(0, len(text), 76))


def test_image_ocr(launched, home):
    server = launched
    temp = home[1]
    # the tray program's request needs no session
    c = server.client()
    c.send(reqtype="reqGetOCRText", profile="demo", gdocid=7, data=image_b64(), filename=".tif")
    a = c.answer(timeout=30)
    assert (a.reqtype, a.gdocid, a.data.strip()) == ("respOcr", 7, "Lieferschein")
    vera = Session(server)
    a = vera.ask("reqImgOcr", data=(image_b64("PNG"), ".png"), filename=".tif")
    assert (a.reqtype, a.data.strip()) == ("respOcr", "Lieferschein")
    bad = [("reqGetOCRText", dict(data="QUJ", filename=".tif")),              # wrong padding
           ("reqImgOcr", dict(data=[image_b64(), ".png"])),                  # a list is no pair
           ("reqImgOcr", dict(data=(image_b64(), ".png", "x"))),
           ("reqImgOcr", dict(data=image_b64(), filename="/../x.tif")),
           ("reqGetOCRText", dict(data=image_b64(), filename="..\\x.tif")),
           ("reqImgOcr", dict(data="\u00e4QUJD"))]
    for reqtype, kw in bad:
        e = vera.ask(reqtype, **kw)
        assert (e.reqtype, e.data) == ("respDocOcrError", "ocr exception"), (reqtype, kw)
    # bytes that are no image: the engine fails
    junk = base64.b64encode(b"no image at all").decode()
    e = vera.ask("reqGetOCRText", data=junk, filename=".tif")
    assert (e.reqtype, e.data) == ("respImgOcrError", "Fehler bei Bereichs-OCR")
    e = vera.ask("reqImgOcr", data=junk, filename=".tif")
    assert (e.reqtype, e.data) == ("respImgOcrError", "ocr exception")
    assert os.listdir(temp) == []


def test_one_answer_when_the_folder_cannot_be_removed(server, mods, home, monkeypatch, caplog):
    vera = Session(server)
    real = shutil.rmtree

    def failing(path, *a, **kw):
        if os.path.basename(str(path)).startswith(("kvq_img_ocr_", "kvq_ocr_")):
            raise OSError("busy")
        return real(path, *a, **kw)

    monkeypatch.setattr(shutil, "rmtree", failing)
    junk = base64.b64encode(b"no image").decode()
    assert vera.ask("reqImgOcr", data=junk, filename=".tif").reqtype == "respImgOcrError"
    assert vera.ask("reqDocOcr", gdocid=100, data=(0, (5000, 5000), (5010, 5010))).reqtype == "respDocOcrError"
    assert vera.ask("reqDocOcr", gdocid=100, data=(1, (40, 190), (450, 260))).reqtype == "respOcr"
    vera.c.silent()
    assert caplog.text.count("could not be removed") == 3
    monkeypatch.setattr(shutil, "rmtree", real)
    for p in os.listdir(home[1]):
        real(os.path.join(home[1], p))
    # a client gone before the answer: the folder goes all the same
    vera.send("reqImgOcr", data=image_b64(), filename=".tif")
    vera.c.close()
    other = Session(server)
    assert other.ask("reqImgOcr", data=junk, filename=".tif").reqtype == "respImgOcrError"
    assert os.listdir(home[1]) == []


def test_huge_images_are_refused_before_reading(launched):
    server = launched
    # a PNG that announces 13,000 x 13,000 pixels in a few bytes
    import struct
    import zlib

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 13000, 13000, 8, 0, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(b"\x00" * 13001 * 50)) + chunk(b"IEND", b""))
    c = server.client()
    c.send(reqtype="reqGetOCRText", profile="demo", gdocid=7, data=base64.b64encode(png).decode(), filename=".png")
    a = c.answer(timeout=60)
    assert (a.reqtype, a.data) == ("respImgOcrError", "Fehler bei Bereichs-OCR")
    assert "image too large (13000 x 13000 pixels)" in server.log()
    c.close()


def test_ocr_bounds_are_settings(mods, data, home, tmp_path, monkeypatch):
    """The workers' pixel bound and recognition time limit reach every
    engine: beyond them each request gets its OCR error and one log line."""
    monkeypatch.setenv("TMPDIR", str(home[1]))
    # the image sent is 600 x 150, page 2 of a.tif 800 x 400
    server = launch(mods, data, home, tmp_path, settings=("max_image_pixels=%d" % (600 * 150 - 1),))
    try:
        vera = Session(server)
        a = vera.ask("reqImgOcr", data=(image_b64("PNG"), ".png"), filename=".tif")
        assert (a.reqtype, a.data) == ("respImgOcrError", "ocr exception")
        assert server.log().count("image too large (600 x 150 pixels)") == 1
        a = vera.ask("reqDocOcr", gdocid=100, data=(1, (40, 190), (450, 260)))
        assert a.reqtype == "respDocOcrError" and "page 1 too large (800 x 400 pixels)" in a.data
        vera.close()
    finally:
        server.stop()
    server = launch(mods, data, home, tmp_path, settings=("ocr_timeout=0.001",))
    try:
        vera = Session(server)
        a = vera.ask("reqImgOcr", data=(image_b64("PNG"), ".png"), filename=".tif")
        assert (a.reqtype, a.data) == ("respImgOcrError", "ocr exception")
        assert server.log().count("took longer than 0.001 s") == 1
        vera.close()
    finally:
        server.stop()
    # within the defaults the same requests are read
    server = launch(mods, data, home, tmp_path)
    vera = Session(server)
    a = vera.ask("reqImgOcr", data=(image_b64("PNG"), ".png"), filename=".tif")
    assert (a.reqtype, a.data.strip()) == ("respOcr", "Lieferschein")
    assert vera.ask("reqDocOcr", gdocid=100, data=(1, (40, 190), (450, 260))).reqtype == "respOcr"
    vera.close()
    server.stop()

"""Our OCR components: the engine over tesseract (orientation included),
the page cutter, the TIFF page reader and the hOCR reader on hostile
files."""
import os
import subprocess

import pytest
from PIL import Image, ImageDraw, ImageFont

import kvq_hocr
import kvq_tessocr
import thtiflib

BUILD = os.environ.get("VK_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..", "build")
CUTTER = os.path.join(BUILD, "bin", "imagesieve4")
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def page(text, size=(700, 200), at=(30, 60)):
    im = Image.new("L", size, 255)
    d = ImageDraw.Draw(im)
    for i, line in enumerate(text.split("\n")):
        d.text((at[0], at[1] + 60 * i), line, font=ImageFont.truetype(FONT, 40), fill=0)
    return im


def test_engine_reads_upright_and_turned_pages(tmp_path):
    upright, turned = tmp_path / "u.png", tmp_path / "t.tif"
    page("Eingangsrechnung 2024").save(upright)
    # orientation needs a few lines to decide
    text = "Eingangsrechnung 2024\nKunde Meier GmbH\nBetrag zahlbar sofort"
    page(text, (800, 300)).rotate(90, expand=True).save(turned, dpi=(300, 300))
    e = kvq_tessocr.KvqTessOCR(logid="w-ocr", logger=None)
    assert e.ocr(str(upright), outformat=["txt"]) == {"txt": "Eingangsrechnung 2024\n"}
    assert e.ocr(str(turned), addorientation=True, numproc=1).split("\n")[0] == "Eingangsrechnung 2024"
    with pytest.raises(RuntimeError, match="cannot read"):
        e.ocr(str(tmp_path / "missing.tif"))


def test_cutter_and_page_sizes(tmp_path):
    src, out = tmp_path / "s.tif", tmp_path / "o.tif"
    page("eins").save(src, save_all=True, append_images=[page("zwei", (300, 400))])
    tif = thtiflib.Tiff(str(src), withmeta=True)
    assert [(d["fields"]["ImageWidth"], d["fields"]["ImageLength"]) for d in tif.ifds] == [
        ((700,), (200,)), ((300,), (400,))]
    assert tif.pagecount() == 2
    with pytest.raises(OSError):
        thtiflib.Tiff(str(tmp_path / "none.tif"), withmeta=True)

    def cut(*args):
        return subprocess.run([CUTTER, "-in=%s" % src, *args, "-out=%s" % out], capture_output=True)

    ok = cut("-page=1", "-cutleft=250", "-cuttop=300", "-cutwidth=-200", "-cutheight=-100", "-savepage=1")
    assert ok.returncode == 0, ok.stderr
    assert [d["fields"]["ImageWidth"] + d["fields"]["ImageLength"] for d in thtiflib.Tiff(str(out), withmeta=True).ifds] == [
        (200, 100)]
    for args, code in ((("-page=2", "-cutleft=0", "-cuttop=0", "-cutwidth=5", "-cutheight=5", "-savepage=2"), 1),
                       (("-page=0", "-cutleft=900", "-cuttop=0", "-cutwidth=5", "-cutheight=5", "-savepage=0"), 1),
                       (("-page=x", "-cutleft=0", "-cuttop=0", "-cutwidth=5", "-cutheight=5", "-savepage=0"), 2),
                       (("-page=0",), 2)):
        r = cut(*args)
        assert r.returncode == code and r.stderr.startswith(b"imagesieve4: "), args


HOCR = ('<?xml version="1.0"?>%s<html><body><div class="ocr_page"><span class="ocrx_word" '
        'title="bbox 1 2 3 4">%s</span></div></body></html>')


def test_hocr_reader_refuses_declared_entities(tmp_path):
    f = tmp_path / "x.hocr"
    f.write_text(HOCR % ('<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0//EN" "http://127.0.0.1:1/x.dtd">', "Wort"))
    assert kvq_hocr.KvqHocr(str(f), parse_word_pos=True).get_wordpos("wor") == {"wor": {1: [{"tl": (1, 2),
                                                                                          "br": (3, 4)}]}}
    assert kvq_hocr.KvqHocr(str(f), parse_word_pos=True).get_wordpos("x")["x"] == []
    for doctype, body in (('<!DOCTYPE html [<!ENTITY e "boom">]>', "&e;"),
                          ('<!DOCTYPE html [<!ENTITY e SYSTEM "file:///etc/passwd">]>', "&e;")):
        f.write_text(HOCR % (doctype, body))
        with pytest.raises(Exception):
            kvq_hocr.KvqHocr(str(f), parse_word_pos=True)

"""Reading OCR engine result files into page tables."""
import pytest

import velkorn_xml as X
from ocrhelp import BOX, ENGINE_TAG, NS, SOURCE, THEO, document, page, wd, write

P = X.OcrXmlParser


def src(sizex=100, sizey=160, orientation="0"):
    o = "" if orientation is None else ' orientation="%s"' % orientation
    return '<source sizex="%s" sizey="%s" dpix="300" dpiy="300"%s/>' % (sizex, sizey, o)


def read(*pages, **kw):
    p = P()
    assert p.readfile(document(*pages), **kw) is None
    return p


# source, theoreticalPage, resolution -> theoreticalsize, factor, word position, ln box
SCALING = [
    ("upright", src(), THEO, None, [500, 800], [0.2, 0.2], [(24, 91), (46, 113)], [(24, 91), (46, 113)]),
    ("resolution", src(), THEO, [(50, 80)], [500, 800], [0.1, 0.1], [(12, 45), (23, 56)], [(12, 45), (23, 56)]),
    ("offsets", src(), '<theoreticalPage width="550" height="880" offsetX="50" offsetY="80"/>', None,
     [500, 800], [0.2, 0.2], [(24, 91), (46, 113)], [(24, 91), (46, 113)]),
    ("180", src(orientation="180"), THEO, None, [500, 800], [0.2, 0.2], [(54, 47), (76, 69)], [(24, 91), (46, 113)]),
    ("90", src(160, 100, "90"), THEO, None, [800, 500], [0.2, 0.2], [(91, 54), (113, 76)], [(24, 91), (46, 113)]),
    ("270", src(160, 100, "270"), THEO, None, [800, 500], [0.2, 0.2], [(47, 24), (69, 46)], [(24, 91), (46, 113)]),
    ("45", src(orientation="45"), THEO, None, [500, 800], [0.2, 0.2], None, [(24, 91), (46, 113)]),
    ("no orientation", src(orientation=None), THEO, None, [500, 800], [0.2, 0.2], [(24, 91), (46, 113)],
     [(24, 91), (46, 113)]),
]


@pytest.mark.parametrize("name,source,theo,resolution,ts,factor,pos,ln", SCALING, ids=[s[0] for s in SCALING])
def test_scaling_and_turning(name, source, theo, resolution, ts, factor, pos, ln):
    p = read(page("<ln %s>%s</ln>" % (BOX, wd("Rechnung")), source, theo), resolution=resolution)
    e = p.pages[1]
    assert list(e) == ["sections", "orientation", "columns", "tables", "paras", "lns", "words", "size",
                       "dpi", "theoreticalsize", "factor"]
    assert e["theoreticalsize"] == ts and e["factor"] == factor
    assert e["words"] == {"Rechnung": [pos]}
    assert e["lns"] == [ln]
    assert e["dpi"] == [300, 300]
    assert e["orientation"] == ("0" if "orientation" not in source else source.split('orientation="')[1][:-3])
    assert type(e["lns"][0][0]) is tuple and type(e["lns"][0][0][0]) is int


def test_layout_lists_and_word_order():
    body = "".join("<%s %s/>" % (t, BOX) for t in ("section", "column", "table", "para")) + (
        wd("Haus") + wd("Rat", 'l="0" t="0" r="5" b="5"') + wd("Haus", 'l="5" t="5" r="10" b="10"'))
    e = read(page(body)).pages[1]
    for key in ("sections", "columns", "tables", "paras"):
        assert e[key] == [[(24, 91), (46, 113)]]
    assert list(e["words"].items()) == [("Haus", [[(24, 91), (46, 113)], [(1, 1), (2, 2)]]), ("Rat", [[(0, 0), (1, 1)]])]


WORD_TEXTS = [
    (" Rechnung\t", {"Rechnung": 1}),
    ("   ", {}),
    ("<c>Rech</c><c>nung</c>", {"Rechnung": 1}),
    (" <c>Rech</c><c>nung</c>", {}),
    ("Rech<!-- cut -->nung", {"Rechnung": 1}),
    ("<c>Rech<x/>tail</c>", {"Rech": 1}),
    ("\u00a0Stra\u00dfe\u2003", {"Stra\u00dfe": 1}),
]


@pytest.mark.parametrize("inner,expected", WORD_TEXTS)
def test_word_texts(inner, expected):
    words = read(page(wd(inner))).pages[1]["words"]
    assert {k: len(v) for k, v in words.items()} == expected


def test_numbers_as_python_reads_them():
    box = 'l=" 1.23e2 " t="4_56" r="+234" b="567.0"'
    source = '<source sizex=" 100 " sizey="1_60" orientation="0" dpix="+300" dpiy="300"/>'
    e = read(page(wd("x", box), source)).pages[1]
    assert e["size"] == [100, 160] and e["dpi"] == [300, 300]
    assert e["words"]["x"] == [[(24, 91), (46, 113)]]
    # Integer attributes refuse fractions: the size keeps its value.
    e = read(page("", '<source sizex="100.0" sizey="160" dpix="3e2" dpiy="300"/>')).pages[1]
    assert e["size"] is None and e["dpi"] is None and e["factor"] is None
    # Negative products are truncated toward zero.
    assert read(page(wd("n", 'l="-7" t="-7" r="7" b="7"'))).pages[1]["words"]["n"] == [[(-1, -1), (1, 1)]]


READ_ERRORS = [
    ("empty child", wd("<c>Re</c><c/>"), TypeError),
    ("missing l", wd("x", 't="1" r="2" b="3"'), KeyError),
    ("not a number", '<ln l="1" t="x" r="2" b="3"/>', ValueError),
    ("infinite", wd("x", 'l="inf" t="1" r="2" b="3"'), OverflowError),
]


@pytest.mark.parametrize("name,body,error", READ_ERRORS, ids=[e[0] for e in READ_ERRORS])
def test_errors_end_the_read_and_keep_earlier_pages(name, body, error):
    p = P()
    with pytest.raises(error):
        p.readfile(document(page(wd("first")), page(wd("before") + body + wd("after"))))
    assert p.pages[1]["words"] == {"first": [[(24, 91), (46, 113)]]}
    assert list(p.pages[2]["words"]) == ["before"] + (["x"] if name in ("missing l", "infinite") else [])
    assert p.t is not None


@pytest.mark.parametrize("source,theo", [("", THEO), (SOURCE, ""), (THEO, SOURCE),
                                         (SOURCE, '<theoreticalPage width="0" height="800"/>')])
def test_page_without_factor_fails_at_first_box(source, theo):
    p = P()
    with pytest.raises(TypeError):
        p.readfile(document("<page>%s%s%s</page>" % (source, theo, wd("x"))))
    assert p.pages[1]["factor"] is None


def test_zero_extent_keeps_theoretical_size():
    e = read(page("", theo='<theoreticalPage width="0" height="800"/>')).pages[1]
    assert e["theoreticalsize"] == [0, 800] and e["factor"] is None


def test_later_reads_replace_pages_and_failed_reads_keep_them():
    p = read(page(wd("a")), page(wd("b")), page(wd("c")))
    assert p.readfile(document(page(wd("z")))) is None
    assert [list(e["words"]) for e in p.pages.values()] == [["z"], ["b"], ["c"]]
    before = repr(p.pages)
    assert p.readfile("<document><page>") is False
    assert p.t is None and repr(p.pages) == before
    assert p.readfile(42) is False and p.xmlfilepath == 42


def test_resolution_per_page():
    p = read(page(wd("a")), page(wd("b")), page(wd("c")), resolution=[(50, 80)])
    assert [e["size"] for e in p.pages.values()] == [[50, 80], [100, 160], [100, 160]]
    for bad in ([(50,)], [(50, 80, 1)], [None], 7, [[]]):
        assert read(page(wd("a")), resolution=bad).pages[1]["size"] == [100, 160]


def test_pages_by_namespace(tmp_path):
    # With and without the engine's namespace; another namespace has no pages.
    assert list(read(page(wd("a"))).pages) == [1]
    p = P()
    assert p.readfile(document(page(wd("a")), ns=False)) is None and list(p.pages) == [1]
    p = P()
    assert p.readfile('<document xmlns="urn:other"><page>%s</page></document>' % wd("a")) is None
    assert p.pages == {}
    # Pages are direct children of the root; deeper ones are not pages.
    p = P()
    p.readfile("<document><x>%s</x></document>" % page(wd("a")))
    assert p.pages == {}


def test_text_and_file_reads(tmp_path):
    text = document(page(wd("a")))
    p = P()
    p.readfile(text)
    assert p.t.whole is False and p.xmlfilepath == text
    path = write(tmp_path / "r.ocr_xml", text)
    p.readfile(path)
    assert p.t.whole is True and p.xmlfilepath == path and list(p.pages[1]["words"]) == ["a"]
    # A missing file is taken as text, which does not parse.
    assert P().readfile(str(tmp_path / "missing.ocr_xml")) is False


@pytest.mark.parametrize("encoding,decl", [
    ("utf-16-be", ""), ("utf-8", '<?xml version="1.0" encoding="UTF-8"?>'),
    ("cp1252", '<?xml version="1.0" encoding="windows-1252"?>'),
    ("latin-1", '<?xml version="1.0" encoding="ISO-8859-1"?>'),
])
def test_encodings_from_the_document(tmp_path, encoding, decl):
    text = decl + document(page(wd("Gr\u00f6\u00dfe \u20ac" if encoding == "cp1252" else "Gr\u00f6\u00dfe")))
    raw = text.encode(encoding)
    if encoding == "utf-16-be":
        raw = b"\xfe\xff" + raw
    (tmp_path / "e.ocr_xml").write_bytes(raw)
    p = P()
    assert p.readfile(str(tmp_path / "e.ocr_xml")) is None
    assert list(p.pages[1]["words"])[0].startswith("Gr\u00f6\u00dfe")


def test_remove_ns(tmp_path):
    text = document(page(wd("\u00e4")))
    path = write(tmp_path / "r.ocr_xml", text)
    p = P()
    assert p.readfile(path, removens=True) is None
    raw = (tmp_path / "r.ocr_xml").read_bytes()
    assert raw == b"\xff\xfe" + text.replace(ENGINE_TAG, "<document>").encode("utf-16-le")
    assert list(p.pages[1]["words"]) == ["\u00e4"]
    # A big-endian file is rewritten little-endian.
    path = tmp_path / "be.ocr_xml"
    path.write_bytes(b"\xfe\xff" + text.encode("utf-16-be"))
    P().remove_ns(str(path))
    assert path.read_bytes() == raw
    # Declarations in another order: untouched, read with the namespace.
    other = text.replace(ENGINE_TAG, '<document xmlns:xsi="%s" xmlns="%s">' % (ENGINE_TAG.split('"')[3], NS))
    path = write(tmp_path / "o.ocr_xml", other)
    before = (tmp_path / "o.ocr_xml").read_bytes()
    p = P()
    assert p.readfile(path, removens=True) is None and list(p.pages) == [1]
    assert (tmp_path / "o.ocr_xml").read_bytes() == before
    # Not UTF-16: the removal fails, the read gives False, the file stays.
    path = tmp_path / "u8.ocr_xml"
    path.write_bytes(b"<document>\xff</document>!")
    assert P().readfile(str(path), removens=True) is False
    assert path.read_bytes() == b"<document>\xff</document>!"
    assert list(tmp_path.iterdir()).__len__() == 4   # no temporary files left


def test_calcrepos_on_python_values():
    c = P().calcrepos
    box = [(24, 91), (46, 113)]
    assert c(box, "0", 100, 160) is box
    assert c(box, "180", 100, 160) == [(54, 47), (76, 69)]
    assert c(box, 90, 100, 160) is None
    assert c([(1.5, 2), (3, 4)], "270", 10.0, 0) == [(6.0, 1.5), (8.0, 3)]

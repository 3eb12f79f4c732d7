"""The DOM-based reader, the reduced copy, the orientation change and
hostile result files."""
import os

import pytest

import velkorn_xml as X
from ocrhelp import NS, SOURCE, THEO, document, page, wd, write

P = X.OcrXmlParser
ParseError = X.eTree.ParseError


# ------------------------------------------------------------- DOM reader

def dom(tmp_path, text):
    p = P()
    assert p.readfile_minidom(write(tmp_path / "d.ocr_xml", text)) is None
    return p


@pytest.mark.parametrize("source,theo,factor,pos,ln", [
    (SOURCE, THEO, [0.2, 0.2], [(24, 91), (46, 113)], [(24, 91), (46, 113)]),
    (SOURCE, '<theoreticalPage width="550" height="880" offsetX="50" offsetY="80"/>',
     [100 / 550, 160 / 880], [(22, 82), (42, 103)], [(22, 82), (42, 103)]),
    ('<source sizex="160" sizey="100" dpix="1" dpiy="2" orientation="90"/>', THEO, [0.32, 0.125],
     [(57, 26), (70, 61)], [(39, 57), (74, 70)]),
    ('<source sizex="160" sizey="100" dpix="1" dpiy="2" orientation="270"/>', THEO, [0.32, 0.125],
     [(90, 39), (103, 74)], [(39, 57), (74, 70)]),
])
def test_dom_examples(tmp_path, source, theo, factor, pos, ln):
    body = '<ln l="123" t="456" r="234" b="567"/>' + wd("Rechnung")
    p = dom(tmp_path, document(page(body, source, theo)))
    e = p.pages[1]
    assert list(e) == ["size", "dpi", "theoreticalsize", "factor", "sections", "columns", "tables",
                       "paras", "lns", "words"]
    assert e["factor"] == factor and e["words"] == {"Rechnung": [pos]} and e["lns"] == [ln]
    assert p.xmldom.whole and p.t is None and not hasattr(p, "xmlfilepath")


def test_dom_word_keys_and_left_out_elements(tmp_path):
    body = (wd(" Rech ") + wd("<c>x</c>") + wd("y", 'l="1.5" t="1" r="2" b="3"') +
            '<ln l="1" t="2" r="3"/><ln l="5" t="5" r="10" b="10"/>')
    p = dom(tmp_path, document(page(body), "<x>%s</x>" % page(wd("deep"))))
    assert p.pages[1]["words"] == {" Rech ": [[(24, 91), (46, 113)]], None: [[(24, 91), (46, 113)]]}
    assert p.pages[1]["lns"] == [[(1, 1), (2, 2)]]
    assert list(p.pages[2]["words"]) == ["deep"] and p.orientation == 0
    # A turn that cannot be made leaves the word out.
    p = dom(tmp_path, document(page(wd("w"), '<source sizex="1" sizey="1" dpix="1" dpiy="1" orientation="45"/>')))
    assert p.pages[1]["words"] == {} and p.orientation == 45


@pytest.mark.parametrize("body,error,keys", [
    ("<page>%s</page>" % THEO, IndexError, []),
    (page("", '<source sizex="1" sizey="1" dpix="1"/>'), ValueError, ["size"]),
    (page("", theo='<theoreticalPage width="0" height="1"/>'), ZeroDivisionError,
     ["size", "dpi", "theoreticalsize"]),
    (page('<wd l="1" t="1" r="1" b="1"/>'), AttributeError, None),
])
def test_dom_errors(tmp_path, body, error, keys):
    p = P()
    p.pages[7] = "kept"
    with pytest.raises(error):
        p.readfile_minidom(write(tmp_path / "d.ocr_xml", document(page(wd("a")), body)))
    assert list(p.pages[1]["words"]) == ["a"] and p.pages[7] == "kept"
    if keys is not None:
        assert list(p.pages[2]) == keys


def test_dom_missing_file_changes_nothing(tmp_path):
    p = P()
    p.readfile_minidom(str(tmp_path / "none.ocr_xml"))
    assert p.pages == {} and p.xmldom is None and not hasattr(p, "orientation")


# ----------------------------------------------------------- reduced copy

def test_reduce_namespaced(tmp_path):
    body = "\n" + wd("Gr\u00f6\u00dfe &amp; mehr") + " \t" + '<ln l="1" t="1" r="1" b="1">' + wd("B", 'l="1" t="2" r="3" b="4" x="a&quot;b"') + "\n</ln>"
    text = document(page(body), "<page><section/></page>")
    src = write(tmp_path / "a.ocr_xml", text)
    (tmp_path / "a.ocr.xml").write_text("old")
    p = P()
    target = p.reduce_xmlfile(src)
    assert target == str(tmp_path / "a.ocr.xml") and sorted(os.listdir(tmp_path)) == ["a.ocr.xml"]
    assert (tmp_path / "a.ocr.xml").read_bytes() == (
        '<?xml version="1.0" encoding="UTF-8"?>\n<document xmlns="%s"><page>'
        "<description>p</description>"
        '<wd l="123" t="456" r="234" b="567">Gr\u00f6\u00dfe &amp; mehr</wd> \t'
        '<wd l="1" t="2" r="3" b="4" x="a&quot;b">B</wd>\n'
        "</page><page /></document>" % NS).encode("utf-8")
    assert p.t.whole and p.pages == {}


def test_reduce_plain_and_removens(tmp_path):
    src = write(tmp_path / "b.OCR_XML", document(page(wd("x")), ns=False))
    assert P().reduce_xmlfile(src) == src
    assert (tmp_path / "b.OCR_XML").read_bytes() == (
        b'<?xml version="1.0" encoding="UTF-8"?>\n<document><page><description>p</description>'
        b'<wd l="123" t="456" r="234" b="567">x</wd></page></document>')
    src = write(tmp_path / "c.ocr_xml", document())
    assert P().reduce_xmlfile(src, removens=True) == str(tmp_path / "c.ocr.xml")
    assert (tmp_path / "c.ocr.xml").read_bytes() == b'<?xml version="1.0" encoding="UTF-8"?>\n<document />'


@pytest.mark.parametrize("content", [
    document(page(wd("x"))).encode("utf-16")[:-3],
    b'<!DOCTYPE d [<!ENTITY e "x">]><document/>',
])
def test_reduce_failures_leave_the_source(tmp_path, content):
    (tmp_path / "a.ocr_xml").write_bytes(content)
    p = P()
    p.t = "before"
    src = str(tmp_path / "a.ocr_xml")
    assert p.reduce_xmlfile(src) == src
    assert (tmp_path / "a.ocr_xml").read_bytes() == content and os.listdir(tmp_path) == ["a.ocr_xml"]
    assert p.t == "before"
    missing = str(tmp_path / "none.ocr_xml")
    assert p.reduce_xmlfile(missing) == missing and p.t == "before"


# ----------------------------------------------------- orientation change

def two_pages(tmp_path, ns=True, word="x"):
    s = '<source sizex="1" sizey="1" orientation="0"/>'
    text = document("<page>%s<x>%s</x></page>" % (s, s), "<page><x>%s</x>%s%s</page>" % ('<source sizex="1" sizey="1"/>', THEO, wd(word)), ns=ns)
    return write(tmp_path / "o.ocr_xml", text)


def orientations(path):
    p = P()
    p.readfile(path)
    return p.t, open(path, "rb").read().decode("utf-16").count


@pytest.mark.parametrize("pagedict,expected", [
    ({}, ['"0"', '"0"', None]),
    ({"all": 90, 2: 180}, ['"90"', '"90"', '"90"']),
    ({2: 270}, ['"0"', '"0"', '"270"']),
    ({"2": 270}, ['"0"', '"0"', None]),
])
def test_change_orientation(tmp_path, pagedict, expected):
    path = two_pages(tmp_path)
    p = P()
    p.readfile(path, removens=True)
    assert p.changeOrientation(pagedict) is None
    raw = open(path, "rb").read()
    assert raw[:2] == b"\xff\xfe" and not raw.decode("utf-16").startswith("<?xml")
    text = raw.decode("utf-16")
    got = [part.split("/>")[0].split("orientation=")[1].strip() if "orientation=" in part.split("/>")[0] else None
           for part in text.split("<source")[1:]]
    assert got == expected
    assert os.listdir(tmp_path) == ["o.ocr_xml"]
    q = P()
    q.readfile(path)
    assert q.pages[2]["orientation"] == (expected[2].strip('"') if expected[2] else "0")


def test_change_orientation_bytes_and_failures(tmp_path):
    assert P().changeOrientation() is False
    path = two_pages(tmp_path, word="\u00e4&lt;")
    p = P()
    p.readfile(path, removens=True)
    p.changeOrientation({1: "180"})
    assert open(path, "rb").read() == b"\xff\xfe" + (
        '<document><page><source sizex="1" sizey="1" orientation="180" /><x><source sizex="1" sizey="1" '
        'orientation="180" /></x></page><page><x><source sizex="1" sizey="1" /></x><theoreticalPage width="500" height="800" /><wd l="123" t="456" r="234" b="567">&#228;&lt;'
        "</wd></page></document>").encode("utf-16-le")
    # Read without the namespace removal: no plain pages, the tree goes back
    # with its namespace as the default one.
    path = two_pages(tmp_path)
    p = P()
    p.readfile(path)
    p.changeOrientation({"all": 90})
    text = open(path, "rb").read().decode("utf-16")
    assert text.startswith('<document xmlns="%s"><page><source sizex="1" sizey="1" orientation="0" />' % NS)
    # Text reads and unread parsers raise.
    p = P()
    p.readfile(document(page(wd("x"))))
    with pytest.raises(OSError):
        p.changeOrientation()
    p = P()
    p.t = object()
    with pytest.raises(AttributeError):
        p.changeOrientation()


# -------------------------------------------------------- hostile input

BOMB = ('<?xml version="1.0"?><!DOCTYPE d [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;">]>'
        "<document><page>&b;</page></document>")
HOSTILE = [
    ("entity declaration", BOMB.encode("utf-16")),
    ("external entity", '<!DOCTYPE d [<!ENTITY x SYSTEM "file:///etc/passwd">]><document>&x;</document>'.encode("utf-16")),
    ("external DTD", b'<!DOCTYPE d SYSTEM "http://127.0.0.1:1/d.dtd"><document/>'),
    ("undefined entity", "<document><page>&x;</page></document>".encode("utf-16")),
    ("deep nesting", ("<document>" + "<x>" * (X.XML_MAX_DEPTH + 1) + "</x>" * (X.XML_MAX_DEPTH + 1) + "</document>").encode("utf-16")),
    ("truncated UTF-16", document(page(wd("x"))).encode("utf-16")[:-1]),
    ("cut short", document(page(wd("x"))).encode("utf-16")[:-40]),
    ("empty", b""),
    ("unknown encoding", b'<?xml version="1.0" encoding="x-none"?><document/>'),
    ("multi-byte encoding", b'<?xml version="1.0" encoding="shift_jis"?><document/>'),
]


@pytest.mark.parametrize("name,raw", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_files(tmp_path, name, raw):
    path = tmp_path / "h.ocr_xml"
    path.write_bytes(raw)
    p = P()
    assert p.readfile(str(path)) is False and p.pages == {} and p.t is None
    assert p.reduce_xmlfile(str(path)) == str(path) and path.read_bytes() == raw
    with pytest.raises(ParseError):
        p.readfile_minidom(str(path))
    assert p.xmldom is None


def test_size_limit(tmp_path, monkeypatch):
    path = write(tmp_path / "s.ocr_xml", document(page(wd("x"))))
    monkeypatch.setattr(X, "XML_MAX_SIZE", 100)
    assert P().readfile(path) is False
    assert P().readfile(document(page(wd("x")))) is False
    assert P().reduce_xmlfile(path) == path
    with pytest.raises(ParseError):
        P().readfile_minidom(path)


# ------------------------------------------------------- failed writes

@pytest.fixture
def small_files():
    """Files may grow to 64 bytes only: a longer write fails (the runtime
    ignores SIGXFSZ), even for root."""
    import resource
    old = resource.getrlimit(resource.RLIMIT_FSIZE)

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (64, old[1]))
    yield limit
    resource.setrlimit(resource.RLIMIT_FSIZE, old)


def test_failed_writes_leave_the_stored_file(tmp_path, small_files):
    path = two_pages(tmp_path)
    ns_path = write(tmp_path / "n.ocr_xml", document(page(wd("x"))))
    p = P()
    p.readfile(path, removens=True)
    before = open(path, "rb").read()
    small_files()
    with pytest.raises(OSError):
        p.changeOrientation({"all": 90})
    files = sorted(os.listdir(tmp_path))
    assert open(path, "rb").read() == before and files == ["n.ocr_xml", "o.ocr_xml"]
    assert p.reduce_xmlfile(path) == path
    assert open(path, "rb").read() == before and sorted(os.listdir(tmp_path)) == files
    # The namespace removal fails the same way: the read gives False.
    raw = open(ns_path, "rb").read()
    assert P().readfile(ns_path, removens=True) is False
    assert open(ns_path, "rb").read() == raw and sorted(os.listdir(tmp_path)) == ["n.ocr_xml", "o.ocr_xml"]

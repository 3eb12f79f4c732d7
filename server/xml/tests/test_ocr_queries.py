"""Word position queries on a read page table."""
import pytest

import velkorn_xml as X
from ocrhelp import document, page, wd

P = X.OcrXmlParser


def box(x, y):
    # Upright page, factor 0.2: page units five times the pixels.
    return 'l="%d" t="%d" r="%d" b="%d"' % (x * 5, y * 5, (x + 10) * 5, (y + 10) * 5)


def parser(*pages):
    p = P()
    p.readfile(document(*(page("".join(wd(t, box(x, y)) for t, x, y in words)) for words in pages)))
    return p


WORDS = [("Haus", 10, 50), ("AUSGANG", 10, 20), ("Klaus", 10, 80), ("Hausnummer", 10, 110),
         ("haus", 10, 140), ("Rathaus", 10, 150), ("Haus,", 20, 160), ("Stra\u00dfe", 10, 170),
         ("\u00e4", 10, 180), ("a\u0308", 10, 190), ("Ha us", 10, 200)]


def hit_texts(p, query, **flags):
    found = p.getWordPos(query, **flags)
    by_pos = {(x, y): t for t, x, y in WORDS}
    return [by_pos[pos[0]] for _, positions in found for pos in positions]


MATCHES = [
    ("aus", {}, ["AUSGANG", "Haus", "Klaus", "Hausnummer", "haus", "Rathaus", "Haus,"]),
    ("  aus\t", {}, ["AUSGANG", "Haus", "Klaus", "Hausnummer", "haus", "Rathaus", "Haus,"]),
    ("Haus", {"ignorecase": False}, ["Haus", "Hausnummer", "Haus,"]),
    ("HAUS", {"exact": True}, ["Haus", "haus"]),
    ("haus", {"exact": True, "ignorecase": False}, ["haus"]),
    ("STRASSE", {}, []),
    ("STRA\u00dfE", {}, ["Stra\u00dfe"]),
    ("\u00c4", {}, ["\u00e4"]),
    ("a us", {}, ["Ha us"]),
    ("   ", {}, []),
]


@pytest.mark.parametrize("query,flags,expected", MATCHES)
def test_matching(query, flags, expected):
    assert hit_texts(parser(WORDS), query, **flags) == expected


def test_forms_and_tie_order():
    # 'Rathaus' at top 100; on the line at top 300 'Haus' (x 50) before 'Rathaus' (x 400):
    # map order of the texts decides the tie, not the x position.
    p = parser([("Rathaus", 10, 100), ("Haus", 50, 300), ("Rathaus", 400, 300)], [("Haus", 1, 1)])
    got = p.getWordPos("haus", returndict=True)
    assert list(got) == [1, 2]
    assert [list(e) for e in got[1]] == [["tl", "br"]] * 3
    assert [e["tl"] for e in got[1]] == [(10, 100), (400, 300), (50, 300)]
    flat = p.getWordPos("haus")
    assert flat == [[1, [[(10, 100), (20, 110)], [(400, 300), (410, 310)], [(50, 300), (60, 310)]]],
                    [2, [[(1, 1), (11, 11)]]]]
    assert p.getWordPos("haus", pageno=2, returndict=True) == {2: [{"tl": (1, 1), "br": (11, 11)}]}
    for pageno in (0, 3):
        assert p.getWordPos("haus", pageno=pageno) == [] and p.getWordPos("haus", pageno=pageno, returndict=True) == {}
    assert p.getWordPos(" ", returndict=True) == {}
    assert P().getWordPos("haus") == []
    assert p.getdictresultKey(got[1][0]) == 100 and p.getflatresultKey(flat[0][1][2]) == 300


def test_ranges():
    p = parser([("Haus", 100, 150), ("Haus", 101, 150), ("Rathaus", 200, 200), ("Maus", 600, 150)],
               [("Haus", 0, 0)])
    area = ((100, 100), (500, 300))
    assert p.getWordPosInRange("haus", area) == [[1, [[(101, 150), (111, 160)], [(200, 200), (210, 210)]]]]
    assert p.getWordPosInRange("haus", ((500, 300), (100, 100))) == []
    assert p.getWordsInRange(area, 1) == ["Haus", "Rathaus"]
    assert p.getWordsInRange(((0, 0), (1000, 1000)), 1) == ["Haus", "Rathaus", "Maus"]
    with pytest.raises(KeyError):
        p.getWordsInRange(area, 3)
    with pytest.raises((TypeError, ValueError)):
        p.getWordPosInRange("haus", (100, 100, 500, 300))


def test_unturnable_positions_fail_when_read():
    p = P()
    p.readfile(document(page(wd("Haus") + wd("Maus"), source='<source sizex="100" sizey="160" orientation="45"/>')))
    assert p.pages[1]["words"] == {"Haus": [None], "Maus": [None]}
    assert p.getWordPos("xyz", returndict=True) == {}
    for call in (lambda: p.getWordPos("haus"), lambda: p.getWordPos("haus", returndict=True),
                 lambda: p.getWordsInRange(((0, 0), (9, 9)), 1)):
        with pytest.raises(TypeError):
            call()


class Node:
    def __init__(self, **attrs):
        self.attrs = attrs

    def getAttribute(self, name):
        return self.attrs.get(name, "")


@pytest.mark.parametrize("attrs,fx,fy,expected", [
    (dict(l="10", t="20", r="110", b="40"), 0.5, 0.25, [(5, 5), (55, 10)]),
    (dict(l="7", t="0", r=" 7 ", b="0"), 0.5, 1, [(3, 0), (3, 0)]),
    (dict(l="-7", t="0", r="0", b="0"), 0.5, 1, [(-3, 0), (0, 0)]),
    (dict(l="12.5", t="0", r="0", b="0"), 1, 1, False),
    (dict(l="1", t="0", r="0"), 1, 1, False),
    (dict(l="1", t="0", r="0", b="0"), "x", 1, False),
    (dict(l="1", t="0", r="0", b="0"), float("inf"), 1, False),
])
def test_get_position(attrs, fx, fy, expected):
    assert P().getPosition(Node(**attrs), fx, fy) == expected


def test_display_result_does_nothing():
    p = parser(WORDS)
    before = repr(p.pages)
    assert p.displayResult("x.png", [1], otherrects=[2]) is None and repr(p.pages) == before

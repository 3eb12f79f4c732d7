import datetime as dt
import enum
import io
from collections import OrderedDict
from decimal import Decimal

import pytest

import velkorn_doc as D
import velkorn_xml as X
from xmlhelp import DECL, bare, body, holder


class Outside:
    """A class the registry does not know."""

    def __str__(self):
        return "outside <1>"


Outside.__module__ = "pkg.sub"


class RowProxy(tuple):
    pass


class Colour(enum.IntEnum):
    RED = 1


class DerivedRect(D.VelkornRect):
    def __str__(self):
        return "derived"


UTC1 = dt.timezone(dt.timedelta(hours=1))

VALUE_TABLE = [
    ("Gr\u00f6\u00dfe <5> & mehr", '<v typ="str">Gr&#246;&#223;e &lt;5&gt; &amp; mehr</v>'),
    ("\U0001F600", '<v typ="str">&#128512;</v>'),
    ('say "x"', '<v typ="str">say "x"</v>'),
    (7, '<v typ="int">7</v>'),
    (-12, '<v typ="int">-12</v>'),
    (10**30, '<v typ="int">1000000000000000000000000000000</v>'),
    (True, '<v typ="bool">True</v>'),
    (100.0, '<v typ="float">100.0</v>'),
    (0.1, '<v typ="float">0.1</v>'),
    (1e-05, '<v typ="float">1e-05</v>'),
    (0.0001, '<v typ="float">0.0001</v>'),
    (1e16, '<v typ="float">1e+16</v>'),
    (123456789012345.6, '<v typ="float">123456789012345.6</v>'),
    (float("inf"), '<v typ="float">inf</v>'),
    (float("-inf"), '<v typ="float">-inf</v>'),
    (float("nan"), '<v typ="float">nan</v>'),
    (Decimal("12.50"), '<v typ="Decimal">12.50</v>'),
    (Decimal("1E+2"), '<v typ="Decimal">1E+2</v>'),
    (Decimal("0.0000001"), '<v typ="Decimal">1E-7</v>'),
    (dt.datetime(2013, 1, 31, 14, 42, 42), '<v typ="datetime">2013-01-31 14:42:42</v>'),
    (dt.datetime(2013, 1, 31, 14, 42, 42, 250000), '<v typ="datetime">2013-01-31 14:42:42.250000</v>'),
    (dt.datetime(5, 1, 2, 3, 4, 5, 6), '<v typ="datetime">0005-01-02 03:04:05.000006</v>'),
    (dt.datetime(2013, 1, 31, 14, 42, 42, tzinfo=UTC1), '<v typ="datetime">2013-01-31 14:42:42+01:00</v>'),
    (dt.date(2013, 1, 31), '<v typ="date">2013-01-31</v>'),
    (dt.time(9, 5, 7, 12), '<v typ="time">09:05:07.000012</v>'),
    (dt.timedelta(hours=5, seconds=7), '<v typ="timedelta">5:00:07</v>'),
    (dt.timedelta(days=1, microseconds=5), '<v typ="timedelta">1 day, 0:00:00.000005</v>'),
    (dt.timedelta(seconds=-1), '<v typ="timedelta">-1 day, 23:59:59</v>'),
    (b"a'b", '<v typ="bytes">b"a\'b"</v>'),
    (b"\x00\t\n\r\\\x7f'\"", "<v typ=\"bytes\">b'\\x00\\t\\n\\r\\\\\\x7f\\'\"'</v>"),
    (io.BytesIO(b"abc"), '<v typ="base64">YWJj</v>'),
    (io.BytesIO(b""), '<v typ="base64" />'),
    ([1, "a"], '<v typ="list"><item typ="int">1</item><item typ="str">a</item></v>'),
    ((), '<v typ="tuple" />'),
    ((1,), '<v typ="tuple"><item typ="int">1</item></v>'),
    ({3}, '<v typ="set"><item typ="int">3</item></v>'),
    (frozenset({"a"}), '<v typ="frozenset"><item typ="str">a</item></v>'),
    (OrderedDict(), '<v typ="OrderedDict" />'),
    (OrderedDict([(2, "b"), (1, "a")]),
     '<v typ="OrderedDict"><item typ="str" tagtyp="int" name="2">b</item>'
     '<item typ="str" tagtyp="int" name="1">a</item></v>'),
    ({dt.datetime(2013, 1, 31): 1, Decimal("1.0"): 2, 1.5: 3},
     '<v typ="dict"><item typ="int" tagtyp="datetime.datetime" name="2013-01-31 00:00:00">1</item>'
     '<item typ="int" tagtyp="decimal.Decimal" name="1.0">2</item>'
     '<item typ="int" tagtyp="float" name="1.5">3</item></v>'),
    ({"a": {"b": []}}, '<v typ="dict"><item typ="dict" tagtyp="str" name="a" /></v>'),
    (Outside(), '<v typ="sub">outside &lt;1&gt;</v>'),
    (Colour.RED, '<v typ="Colour">1</v>'),
    ([RowProxy((1, "x"))], '<v typ="list"><item typ="tuple"><item typ="int">1</item><item typ="str">x</item></item></v>'),
    (holder(a=1), '<v typ="VelkornRect"><a typ="int">1</a></v>'),
    (bare(), '<v typ="VelkornRect" />'),
]


@pytest.mark.parametrize("value,expected", VALUE_TABLE, ids=[repr(v)[:40] for v, _ in VALUE_TABLE])
def test_value_kinds(value, expected):
    assert body(X.object_to_xml(holder(v=value))) == expected


def test_subclass_of_registered_class_is_written_as_text():
    o = DerivedRect.__new__(DerivedRect)
    assert body(X.object_to_xml(holder(v=o))) == '<v typ="DerivedRect">derived</v>'
    assert X.object_to_xml(o) is None


# Which attributes the short form leaves out (None: absent).
SHORT_FORM = [
    (None, None, None),
    (False, None, '<v typ="bool">False</v>'),
    ("", None, '<v typ="str" />'),
    ([], None, '<v typ="list" />'),
    ({}, None, '<v typ="dict" />'),
    (0, '<v typ="int">0</v>', '<v typ="int">0</v>'),
    (0.0, '<v typ="float">0.0</v>', '<v typ="float">0.0</v>'),
    ((), '<v typ="tuple" />', '<v typ="tuple" />'),
    (set(), '<v typ="set" />', '<v typ="set" />'),
    (OrderedDict(), '<v typ="OrderedDict" />', '<v typ="OrderedDict" />'),
    (True, '<v typ="bool">True</v>', '<v typ="bool">True</v>'),
    (["a", "", None, "b"],
     '<v typ="list"><item typ="str">a</item><item typ="str">b</item></v>',
     '<v typ="list"><item typ="str">a</item><item typ="str" /><item typ="NoneType">None</item>'
     '<item typ="str">b</item></v>'),
    ({"k": None, "e": [], "f": False},
     '<v typ="dict"><item typ="bool" tagtyp="str" name="f">False</item></v>',
     '<v typ="dict"><item typ="NoneType" tagtyp="str" name="k">None</item>'
     '<item typ="list" tagtyp="str" name="e" /><item typ="bool" tagtyp="str" name="f">False</item></v>'),
]


@pytest.mark.parametrize("value,short,long", SHORT_FORM)
def test_short_form(value, short, long):
    for flag, want in ((True, short), (False, long)):
        text = X.object_to_xml(holder(v=value), shortxml=flag)
        if want is None:
            assert text == DECL + "<VelkornRect />"
        else:
            assert body(text) == want


def test_statefield_keeps_false_flags_rights_lose_private_booleans():
    s = bare("VelkornStatefield")
    s.__dict__.update(flag=False, n=None)
    assert X.object_to_xml(s) == DECL + '<VelkornStatefield><flag typ="bool">False</flag></VelkornStatefield>'
    for cls, prefix in (("VelkornRights", "_VelkornRights__"), ("VelkornFieldRight", "_VelkornFieldRight__")):
        r = bare(cls)
        r.__dict__.update({prefix + "read": True, prefix + "rights": 5, prefix + "user": "bob",
                           "modified": True, "other": False})
        text = X.object_to_xml(r)
        assert body(text, cls) == (
            '<{0}rights typ="int">5</{0}rights><{0}user typ="str">bob</{0}user>'
            '<modified typ="bool">True</modified>'.format(prefix))
        assert '<%sread typ="bool">True</%sread>' % (prefix, prefix) in X.object_to_xml(r, shortxml=False)


def test_worked_example_request():
    r = D.kvqReq()
    r.reqtype = "respOK"
    r.profile = "Archiv1"
    r.userid = 5
    r.gdocid = 1234
    r.parameter = {"Seiten": 3, "Datum": dt.datetime(2013, 1, 31, 14, 42, 42), 2: "x"}
    assert X.object_to_xml(r) == (
        DECL + '<kvqReq><_VelkornBaseObject__gdocid typ="int">1234</_VelkornBaseObject__gdocid>'
        '<profile typ="str">Archiv1</profile><version typ="int">36</version><prio typ="int">2</prio>'
        '<userid typ="int">5</userid><_kvqReq__reqtype typ="str">respOK</_kvqReq__reqtype>'
        '<page typ="int">0</page><revision typ="int">0</revision><parameter typ="dict">'
        '<item typ="int" tagtyp="str" name="Seiten">3</item>'
        '<item typ="datetime" tagtyp="str" name="Datum">2013-01-31 14:42:42</item>'
        '<item typ="str" tagtyp="int" name="2">x</item></parameter></kvqReq>')


def test_root_lists():
    assert X.object_to_xml([]) is None
    assert X.object_to_xml(["a", 1, None]) is None
    assert X.object_to_xml("text") is None
    assert X.object_to_xml((bare(),)) is None
    text = X.object_to_xml([bare(), "t", holder(a=1), RowProxy((1,)), DerivedRect.__new__(DerivedRect)])
    assert text == (DECL + '<objlist typ="list"><item typ="VelkornRect" />'
                    '<item typ="VelkornRect"><a typ="int">1</a></item>'
                    '<tuple typ="tuple"><item typ="int">1</item></tuple></objlist>')


def test_dictionary_keys_and_attribute_escaping():
    text = X.object_to_xml(holder(v={(1, 2): "t", "a": 1, 2: 2, 'q"\r\n\t<': 3}))
    assert body(text) == (
        '<v typ="dict"><item typ="int" tagtyp="str" name="a">1</item>'
        '<item typ="int" tagtyp="int" name="2">2</item>'
        '<item typ="int" tagtyp="str" name="q&quot;&#13;&#10;&#09;&lt;">3</item></v>')


CONTROLS = [
    # CR as a reference, so that a reader gives it back
    ("us-ascii", "a\r\nb\x01\x7fc\x85\u00e4", 'a&#13;\nb' + 'c&#133;&#228;'),
    ("utf-8", "a\r\nb\x01\x7fc\x85\u00e4", "a&#13;\nbc\u00e4"),
    ("us-ascii", "\ud800", "&#55296;"),
    ("utf-8", "\ud800x", "&#55296;x"),
]


@pytest.mark.parametrize("encoding,text,expected", CONTROLS)
def test_control_character_filter_and_encodings(encoding, text, expected):
    out = X.object_to_xml(holder(v=text), encoding=encoding)
    decl = DECL if encoding == "us-ascii" else '<?xml version="1.0"?>'
    assert out == decl + '<VelkornRect><v typ="str">' + expected + "</v></VelkornRect>"


def test_only_exact_us_ascii_gets_the_encoding_declaration():
    assert X.object_to_xml(holder(v="\u00e4"), encoding="US-ASCII") == (
        '<?xml version="1.0"?><VelkornRect><v typ="str">&#228;</v></VelkornRect>')
    # Other codecs: the element-tree serialiser's own declaration line follows;
    # the text must still decode as UTF-8.
    with pytest.raises(UnicodeDecodeError):
        X.object_to_xml(holder(v="\u00e4"), encoding="latin-1")
    assert X.object_to_xml(holder(v="x\u0100"), encoding="latin-1") == (
        '<?xml version="1.0"?><?xml version=\'1.0\' encoding=\'latin-1\'?>\n'
        '<VelkornRect><v typ="str">x&#256;</v></VelkornRect>')


def test_object_to_xmlfile(tmp_path):
    o = holder(v="a\r\nb\x01")
    path = tmp_path / "o.xml"
    ret = X.object_to_xmlfile(o, str(path))
    # CR as a reference: the file's CR LF line end reads back as LF, the
    # value's own CR from the reference
    assert ret == "<?xml version='1.0' encoding='us-ascii'?><VelkornRect><v typ=\"str\">a&#13;\nb</v></VelkornRect>"
    assert path.read_bytes() == (b"<?xml version='1.0' encoding='us-ascii'?><VelkornRect>"
                                 b"<v typ=\"str\">a&#13;\r\nb\x01</v></VelkornRect>")
    stream = io.StringIO()
    assert X.object_to_xmlfile(o, stream) == ret
    assert stream.getvalue() == "<?xml version='1.0' encoding='us-ascii'?><VelkornRect><v typ=\"str\">a&#13;\nb\x01</v></VelkornRect>"
    missing = tmp_path / "none.xml"
    assert X.object_to_xmlfile([], str(missing)) is None
    assert not missing.exists()


def test_cycles_are_refused_and_the_lock_released():
    o = bare()
    o.me = o
    with pytest.raises(RecursionError):
        X.object_to_xml(o)
    lst = []
    lst.append(lst)
    with pytest.raises(RecursionError):
        X.object_to_xml(holder(v=lst))
    assert not X.lock2.locked()


def test_errors_propagate_and_release_the_lock():
    class Bad:
        def __str__(self):
            raise ValueError("no text")

    with pytest.raises(ValueError, match="no text"):
        X.object_to_xml(holder(v=Bad()))
    assert not X.lock2.locked()


def test_element_tree_entry_points():
    root = X._object_to_xml(holder(a=1, b="x"), True)
    assert root.tag == "VelkornRect" and [c.tag for c in root] == ["a", "b"]
    assert X._object_to_xml("x", True) is None
    el = X._add_element("n", {"k": 1}, True)
    assert (el.tag, el.get("typ"), el[0].attrib) == ("n", "dict", {"typ": "int", "tagtyp": "str", "name": "k"})
    assert X._add_element("n", None, True) is None
    assert X._add_element(("t",), 1, True) is None
    import xml.etree.ElementTree as ET
    r = ET.Element("r")
    assert X._get_class_attributes(r, holder(a=1, b=None), False) is None
    assert [(c.tag, c.text) for c in r] == [("a", "1")]


# The escaping rule, character by character, as a reference for the writer's
# own escaper: which characters each place escapes, what the control filter
# removes, and how characters beyond ASCII are written for each encoding.
_ESC_TEXT = {"&": "&amp;", "<": "&lt;", ">": "&gt;", "\r": "&#13;"}
_ESC_ATTR = dict(_ESC_TEXT, **{'"': "&quot;", "\n": "&#10;", "\t": "&#09;"})
_ESC = {"text": _ESC_TEXT, "attr": _ESC_ATTR, "name": {}}


def ref_escape(s, place, ascii_out, filtered):
    out = []
    for ch in s:
        c = ord(ch)
        if c < 0x80:
            if ch in _ESC[place]:
                out.append(_ESC[place][ch])
            elif not (filtered and ((c < 0x20 and ch not in "\t\n") or c == 0x7F)):
                out.append(ch)
        elif ascii_out or 0xD800 <= c <= 0xDFFF:
            out.append("&#%d;" % c)
        elif not (filtered and c <= 0x9F):
            out.append(ch)
    return "".join(out)


def written_body(obj, encoding, filtered):
    """The root's content as object_to_xml (filtered) or the file writer
    (unfiltered) writes it."""
    if filtered:
        text = X.object_to_xml(obj, encoding=encoding)
        decl = DECL if encoding == "us-ascii" else '<?xml version="1.0"?>'
    else:
        stream = io.StringIO()
        X.object_to_xmlfile(obj, stream, encoding=encoding)
        text = stream.getvalue()
        decl = "<?xml version='1.0' encoding='%s'?>" % encoding
    head, tail = decl + "<VelkornRect>", "</VelkornRect>"
    assert text.startswith(head) and text.endswith(tail), text[:200]
    return text[len(head):-len(tail)]


ESCAPE_TEXTS = [
    "".join(map(chr, range(1, 128))),                       # every ASCII character
    "Gr\u00f6\u00dfe \x85\x9f\xa0\xff <&>",                  # one byte per character, beyond ASCII
    "\u20ac \u0100\x80 \ud7ff\ue000\ufffd \"q\"\r\n\t\x01",  # two bytes per character
    "\U0001F600 \U0010FFFF a<b \x9f\u20ac",                  # four bytes per character
    "\ud800x\udfff \u20ac",                                  # lone surrogates
    "\U0001F600\udc00&",
    "ab<\u20ac\x85" * 3000,                                  # longer than one slice of the escaper
    "x&\x1b\"" * 5000,
]


@pytest.mark.parametrize("encoding", ["us-ascii", "utf-8"])
@pytest.mark.parametrize("filtered", [True, False], ids=["filtered", "unfiltered"])
@pytest.mark.parametrize("text", ESCAPE_TEXTS, ids=[repr(t)[:24] for t in ESCAPE_TEXTS])
def test_escaping_of_text_attributes_and_names(text, encoding, filtered):
    ascii_out = encoding == "us-ascii"

    def ref(place):
        return ref_escape(text, place, ascii_out, filtered)

    assert written_body(holder(v=text), encoding, filtered) == '<v typ="str">%s</v>' % ref("text")
    assert written_body(holder(v={text: 1}), encoding, filtered) == (
        '<v typ="dict"><item typ="int" tagtyp="str" name="%s">1</item></v>' % ref("attr"))
    name = ref("name")
    assert written_body(holder(**{text: 1}), encoding, filtered) == (
        '<%s typ="int">1</%s>' % (name, name))


# Request bytes of every size around where a large text moves into its own
# bytes object, with text beyond ASCII: the same bytes as create_xml_request
# and as object_to_xml encoded, and a list handed over as `drop` is emptied
# member by member (to None) as it is written, while nothing else changes.
@pytest.mark.parametrize("rows", [0, 1, 2000, 4400, 4600, 30000])
def test_request_bytes_of_a_made_request_and_the_rows_let_go(rows):
    data = [(i, "Gr\u00fc\u00dfe aus K\u00f6ln, \u0395\u03bb\u03bb\u03ac\u03b4\u03b1 %d" % i, None,
             Decimal("1.50"), dt.date(2024, 2, 29)) for i in range(rows)]
    kw = dict(reqtype="respSearch", profile="Pr\u00fcfung", userid=3, data=data,
              parameter="xml", in_editmode="7,8", selected_cols="gdocid,docname")
    want = X.create_xml_request(shortxml=False, **kw)
    req = X.create_request(**kw)
    assert X._request_bytes(req, False) == want
    assert X.object_to_xml(req, shortxml=False).encode("utf-8") == want
    # (an empty list is no member at all, as create_request leaves it out)
    assert req.data is (data if rows else None) and all(r is not None for r in data)
    # a member set on the request after it was made is written as well
    req.truncated = True
    cut = X.object_to_xml(req, shortxml=False).encode("utf-8")
    kept = list(data)
    assert X._request_bytes(req, False, data) == cut
    assert data == [None] * rows
    assert b"truncated" in cut and len(kept) == rows
    assert X._request_bytes(X.create_request(**kw), True) == X.create_xml_request(**kw)

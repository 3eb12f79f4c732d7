import binascii
import datetime as dt
import decimal
import io
import math
import threading
import time
import xml.etree.ElementTree as ET
from collections import OrderedDict
from decimal import Decimal

import pytest

import velkorn_doc as D
import velkorn_xml as X
from xmlhelp import DECL, bare, holder


def roundtrip(value, shortxml=True):
    back = X.xml_to_object(X.object_to_xml(holder(v=value), shortxml=shortxml))
    assert type(back) is D.VelkornRect
    return back.__dict__.get("v", "<absent>")


SAME = [
    "text", "  two blanks  ", "Gr\u00f6\u00dfe <5> & \"mehr\"", "\U0001F600", "tab\tline\nend",
    0, -7, 10**30, True, 1.5, 1e-05, 1e16, float("inf"),
    Decimal("1.10"), Decimal("1E+2"),
    dt.datetime(2013, 1, 31, 14, 42, 42), dt.datetime(1, 1, 1),
    [1, "a", [2.5]], (1, "b"), (), {1, 2}, frozenset({"x"}), set(),
    {"a": 1, 2: "b", 1.5: 3, Decimal("2.0"): 4, dt.datetime(2013, 1, 31): 5},
    OrderedDict([("z", 1), ("a", 2)]), OrderedDict(),
    [(1, (2,)), {"k": frozenset({3})}],
]


@pytest.mark.parametrize("value", SAME, ids=[repr(v)[:30] for v in SAME])
def test_values_come_back_unchanged(value):
    back = roundtrip(value, shortxml=False)
    assert back == value and type(back) is type(value)
    if isinstance(value, dict):
        assert list(back) == list(value)


CHANGED = [
    (dt.datetime(2013, 1, 31, 14, 42, 42, 250000), None),
    (dt.datetime(2013, 1, 31, 14, 42, 42, tzinfo=dt.timezone.utc), None),
    (dt.date(2013, 1, 31), None),
    (dt.time(1, 2), None),
    (dt.timedelta(1), None),
    (b"abc", None),
    (object(), None),
    ({dt.date(2013, 1, 31): 1, b"k": 2}, {None: 2}),
    (["a", None, "", [], "b"], ["a", "b"]),
]


@pytest.mark.parametrize("value,expected", CHANGED)
def test_values_that_do_not_come_back(value, expected):
    assert roundtrip(value) == expected


def test_empty_text_long_form_reads_none_and_nan():
    assert roundtrip("", shortxml=False) is None
    assert math.isnan(roundtrip(float("nan")))


def test_byte_stream_comes_back_as_new_stream():
    src = io.BytesIO(b"\x00abc\xff")
    back = roundtrip(src)
    assert back is not src and back.getvalue() == b"\x00abc\xff" and back.tell() == 5


CREATE_VALUE = [
    ("True", "bool", True), ("False", "bool", False), ("true", "bool", False), ("1", "bool", False),
    (" 12 ", "int", 12), ("-5", "long", -5), ("+5", "int", 5), ("1_000", "int", 1000),
    (" 1.5e3 ", "float", 1500.0), ("-inf", "float", float("-inf")),
    ("1.10", "Decimal", Decimal("1.10")), ("1E+2", "decimal.Decimal", Decimal("1E+2")),
    ("  x ", "str", "  x "), ("u", "unicode", "u"),
    ("x", "NoneType", None), ("x", "date", None), ("x", "bytes", None), ("x", "Whatever", None),
    ("2013-01-31 14:42:42", "datetime", dt.datetime(2013, 1, 31, 14, 42, 42)),
    ("2013-01-31  14:42:42", "datetime.datetime", dt.datetime(2013, 1, 31, 14, 42, 42)),
    ("2013-1-5 4:2:2", "datetime", dt.datetime(2013, 1, 5, 4, 2, 2)),
    ("2013-01- 5 04:02:02", "datetime", dt.datetime(2013, 1, 5, 4, 2, 2)),
    ("2013-01-31\t14:42:42", "datetime", dt.datetime(2013, 1, 31, 14, 42, 42)),
    ("2013-01-31 14:42:42.250000", "datetime", None),
    ("2013-01-31 14:42:42+01:00", "datetime", None),
    ("2013-01-31T14:42:42", "datetime", None),
    ("2013-01-31 14:42", "datetime", None),
    (" 2013-01-31 14:42:42", "datetime", None),
    ("2013-01-31 14:42:42 ", "datetime", None),
    ("2013-02-30 14:42:42", "datetime", None),
    ("2013-13-01 14:42:42", "datetime", None),
    ("2013-01-31 24:00:00", "datetime", None),
    ("2013-01-31 23:59:60", "datetime", None),
    ("0000-01-01 00:00:00", "datetime", None),
    ("13-01-31 14:42:42", "datetime", None),
    ("\u0662\u0660\u0661\u0663-01-31 14:42:42", "datetime", dt.datetime(2013, 1, 31, 14, 42, 42)),
]


@pytest.mark.parametrize("text,typ,expected", CREATE_VALUE)
def test_create_value(text, typ, expected):
    got = X._create_value(text, typ)
    assert got == expected and type(got) is type(expected)


def test_create_value_base64_and_errors():
    s = X._create_value("YW Jj!", "base64")
    assert s.getvalue() == b"abc" and s.tell() == 3
    assert X._create_value(None, "int") is None
    for text, typ, err in (("1.5", "int", ValueError), ("x", "float", ValueError),
                           ("x", "Decimal", decimal.InvalidOperation), ("YWJ", "base64", binascii.Error)):
        with pytest.raises(err):
            X._create_value(text, typ)


def read(xml):
    return X.xml_to_object(xml)


def test_documents_and_roots():
    assert read(None) is None and read("") is None and read(5) is None and read(bytearray(b"<a/>")) is None
    assert read('<objlist typ="list"/>') == []
    assert read("<objlist><item typ='int'>1</item></objlist>") is None
    assert read('<x typ="int">5</x>') == 5
    assert read(b'<x typ="str">\xc3\xa4</x>') == "\u00e4"
    assert read("<VelkornSAPField/>") is None and read("<VelkornCommentary/>") is None
    assert read("<velkorndocument/>") is None
    lst = read('<objlist typ="list"><item typ="VelkornRect"><a typ="int">1</a></item>'
               '<item typ="VelkornRect"><a typ="int">2</a></item></objlist>')
    assert [type(o) for o in lst] == [D.VelkornRect] * 2 and [o.a for o in lst] == [1, 2]


def test_elements_inside_an_object():
    r = read('<kvqReq><gdocid>5</gdocid><page typ="int">3</page><x typ="str"/><y typ="str"></y>'
             '<zz typ="int">1<ignored typ="int">2</ignored></zz><_kvqReq__reqtype typ="str">notAType</_kvqReq__reqtype>'
             '<page typ="int">4</page></kvqReq>')
    assert type(r) is D.kvqReq
    keys = list(r.__dict__)
    fresh = list(D.kvqReq().__dict__)
    assert keys == fresh + ["gdocid", "x", "y", "zz"]
    assert (r.gdocid, r.__dict__["gdocid"], r.page, r.x, r.y, r.zz) == (None, None, 4, None, None, 1)
    assert r.reqtype == "notAType"          # stored as sent, without the setter's check
    assert r.version == 36 and r.history == []   # the constructor's defaults


def test_dictionary_items():
    d = read('<d typ="dict"><item typ="int" tagtyp="int" name="1">1</item><k typ="int">2</k>'
             '<item typ="int" tagtyp="int" name="1">3</item><item typ="int" tagtyp="bytes" name="b">4</item></d>')
    assert d == {1: 3, "k": 2, None: 4} and list(d) == [1, "k", None]
    od = read('<d typ="OrderedDict"><a typ="int">1</a><b typ="int">2</b><a typ="int">3</a></d>')
    assert type(od) is OrderedDict and list(od.items()) == [("a", 3), ("b", 2)]
    with pytest.raises(KeyError):
        read('<d typ="dict"><item typ="int" tagtyp="int">1</item></d>')
    with pytest.raises(TypeError):
        read('<s typ="set"><item typ="list"/></s>')


def test_bookmark_and_fav():
    b = read('<bookmark><fav><name typ="str">n</name></fav><VelkornSearch/><unknown/></bookmark>')
    assert [type(x) for x in b] == [D.VelkornSearch, D.VelkornSearch, type(None)]
    assert b[0].name == "n"


def test_rights_bits_go_through_the_property():
    want = D.VelkornRights()
    want.rights = 5
    r = read('<VelkornRights><_VelkornRights__rights typ="int">5</_VelkornRights__rights></VelkornRights>')
    assert r.__dict__ == want.__dict__
    fr = read('<VelkornFieldRight><_VelkornFieldRight__rights typ="int">3</_VelkornFieldRight__rights></VelkornFieldRight>')
    want = D.VelkornFieldRight()
    want.rights = 3
    assert fr.__dict__ == want.__dict__


def test_server_only_attributes_are_not_taken_from_xml():
    r = read('<kvqReq><need_reconnect typ="bool">True</need_reconnect>'
             '<_kvqReq__reqtype typ="str">set_expired_for_archive</_kvqReq__reqtype></kvqReq>')
    assert r.need_reconnect is False and r.reqtype is None
    r = read('<kvqReq><_kvqReq__reqtype typ="str">recalculate_expired_for_archives</_kvqReq__reqtype>'
             '<tasks typ="list"><item typ="VelkornTask"><task typ="str">set_expired_for_archive</task></item>'
             '<item typ="VelkornTask"><task typ="str">tasks_to_queue</task></item></tasks></kvqReq>')
    assert r.reqtype is None
    # the dropped value leaves whatever the constructor put there
    assert r.tasks[0].__dict__.get("task") == D.VelkornTask().__dict__.get("task")
    assert r.tasks[1].task == "tasks_to_queue"


def test_control_characters_are_removed_before_parsing():
    assert read('<x typ="str">a\r\n\x00\x01b\tc\x85</x>') == "a\nb\tc"


HOSTILE = [
    ("billion laughs",
     '<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;">]>'
     '<x typ="str">&lol2;</x>'),
    ("external entity",
     '<!DOCTYPE x [<!ENTITY xxe SYSTEM "file:///etc/passwd">]><x typ="str">&xxe;</x>'),
    ("external dtd", '<!DOCTYPE x SYSTEM "http://127.0.0.1:9/x.dtd"><x typ="str">a</x>'),
    ("undefined entity", '<x typ="str">&auml;</x>'),
    ("deep nesting", '<l typ="list">' * 100000 + "</l>" * 100000),
    ("malformed", '<kvqReq><a typ="int">1</kvqReq>'),
    ("two roots", '<a typ="int">1</a><b typ="int">2</b>'),
    ("duplicate attribute", '<x typ="str" typ="str">a</x>'),
    ("duplicate among many attributes",
     '<x typ="str" %s a3="">a</x>' % " ".join('a%d=""' % i for i in range(40))),
    ("only controls", "\x01\x02"),
    ("not xml", "hello"),
]


@pytest.mark.parametrize("name,xml", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_input_is_refused(name, xml):
    with pytest.raises(ET.ParseError) as ei:
        X.xml_to_object(xml)
    assert isinstance(ei.value.position, tuple)
    assert not X.lock.locked()


def test_other_refusals():
    with pytest.raises(ET.ParseError):
        X.xml_to_object(b"")
    with pytest.raises(UnicodeDecodeError):
        X.xml_to_object(b"<x typ='str'>\xff</x>")
    with pytest.raises(binascii.Error):
        X.xml_to_object('<x typ="base64">YWJ</x>')
    assert not X.lock.locked()


def test_limits_are_settings(monkeypatch):
    nested = '<l typ="list">' * 40 + "</l>" * 40
    assert type(X.xml_to_object(nested)) is list
    monkeypatch.setattr(X, "XML_MAX_DEPTH", 30)
    with pytest.raises(ET.ParseError, match="nesting too deep"):
        X.xml_to_object(nested)
    monkeypatch.setattr(X, "XML_MAX_SIZE", 100)
    with pytest.raises(ET.ParseError, match="too large"):
        X.xml_to_object('<x typ="str">' + "a" * 200 + "</x>")
    # the size counts after the control characters are gone
    assert X.xml_to_object('<x typ="str">' + "a\x01" * 40 + "</x>") == "a" * 40


def test_large_text_is_read():
    big = "\u00e4bc<&>" * 400000
    assert roundtrip(big) == big


def test_reads_wait_for_the_lock_without_the_gil():
    done = []
    X.lock.acquire()
    try:
        t = threading.Thread(target=lambda: done.append(X.xml_to_object('<x typ="int">1</x>')))
        t.start()
        time.sleep(0.2)
        assert not done            # waiting for the module lock ...
        # ... while this thread keeps running Python code; a write does not
        # need the reader's lock.
        assert X.object_to_xml(holder(v=1))
    finally:
        X.lock.release()
    t.join(5)
    assert done == [1]


def test_fromstring_and_tostring():
    assert X.fromstring(None) is None and X.fromstring("") is None and X.fromstring(b"<a/>") is None
    el = X.fromstring('<a k="v">t<b typ="int">1</b>tail</a>')
    assert (el.tag, el.attrib, el.text, el[0].tail) == ("a", {"k": "v"}, "t", "tail")
    assert X.tostring(el) == "<?xml version='1.0' encoding='us-ascii'?><a k=\"v\">t<b typ=\"int\">1</b>tail</a>"
    assert X.tostring(el, "utf-8") == '<a k="v">t<b typ="int">1</b>tail</a>'
    assert X.tostring(None) is None
    with pytest.raises(ET.ParseError):
        X.fromstring("<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>")
    assert not X.lock3.locked() and not X.lock4.locked()


def test_element_tree_entry_points_of_the_reader():
    el = ET.fromstring('<t typ="tuple"><item typ="int">1</item><item typ="str">a</item></t>')
    assert X._create_elem(el) == ()
    assert X._set_class_attributes((), el) == (1, "a")
    obj = bare()
    assert X._set_class_attributes(obj, ET.fromstring('<VelkornRect><a typ="int">1</a></VelkornRect>')) is obj
    assert obj.a == 1


UNESCAPE = [
    ("&#228;&#xE4;", "\u00e4\u00e4"),
    ("&amp;&lt;&nosuch;", "&<&nosuch;"),
    ("&#X41;", "&#X41;"),
    ("&#99999999;&#x110000;", "&#99999999;&#x110000;"),
    ("a & b;", "a & b;"),
    ("&#;x", "&#;x"),
    ("&auml;-&#65;", "\u00e4-A"),
]


@pytest.mark.parametrize("text,expected", UNESCAPE)
def test_unescape(text, expected):
    assert X._unescape(text) == expected


@pytest.mark.parametrize("text,expected", [
    ("a\x00\x08\t\n\x0b\r\x1f\x7f\x80\x9f\xa0z", "a\t\n\xa0z"),
    ("clean", "clean"),
    (b"\x00", b"\x00"),
    (None, None),
])
def test_parse_nonprintable(text, expected):
    assert X._parse_nonprintable(text) == expected

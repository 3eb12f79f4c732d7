import datetime as dt
import io
import logging
from collections import OrderedDict
from decimal import Decimal

import pytest

import velkorn_doc as D
import velkorn_xml as X
from xmlhelp import bare, holder


class RowProxy(tuple):
    pass


class DerivedRect(D.VelkornRect):
    pass


# ------------------------------------------------------------ dictionary form

def test_dict_form_of_attributes():
    inner = holder(z=1)
    other = DerivedRect.__new__(DerivedRect)
    stream = io.BytesIO(b"abc")
    o = holder(none=None, false=False, empty="", zero=0, fzero=0.0, true=True, lst=[None, "", False],
               d={}, od=OrderedDict([(2, "b"), (1, inner)]), inner=inner, other=other,
               stream=stream, when=dt.datetime(2013, 1, 31, 14, 42, 42, 500000), day=dt.date(2013, 1, 31),
               dec=Decimal("1.50"), tup=(1, RowProxy((2, 3))), s={1})
    got = X.obj_to_dict(o)
    assert list(got) == ["zero", "fzero", "true", "lst", "d", "od", "inner", "other", "stream", "when",
                         "day", "dec", "tup", "s"]
    assert got["lst"] == [None, "", False] and got["d"] == {}
    assert type(got["od"]) is dict and list(got["od"].items()) == [(2, "b"), (1, {"z": 1})]
    assert got["inner"] == {"z": 1} and got["other"] is other
    assert got["stream"] == "YWJj" and stream.tell() == 3
    assert got["when"] == "2013-01-31 14:42:42" and got["day"] == dt.date(2013, 1, 31)
    assert got["dec"] == Decimal("1.50") and got["tup"] == [1, [2, 3]] and got["s"] == {1}


def test_dict_form_top_level_shapes():
    assert X.obj_to_dict([]) == [] and X.obj_to_dict(()) == []
    assert X.obj_to_dict([holder(a=1), None]) == [{"a": 1}, None]
    assert X.obj_to_dict(RowProxy((1, holder(a=2)))) == [1, {"a": 2}]
    assert X.obj_to_dict(holder(a=None, b=False, c="")) == {}
    with pytest.raises(AttributeError):
        X.obj_to_dict({"a": 1})
    with pytest.raises(AttributeError):
        X.obj_to_dict(5)


def test_dict_form_of_rights():
    r = D.VelkornRights()
    assert list(X.obj_to_dict(r)) == ["_VelkornRights__userid", "_VelkornRights__groupid",
                                      "_VelkornRights__arcid", "_VelkornRights__gdocid",
                                      "_VelkornRights__rights"]
    r.__dict__.update(_VelkornRights__user="bob", userlist=["a"])
    assert X.obj_to_dict(r)["_VelkornRights__user"] == "bob" and X.obj_to_dict(r)["userlist"] == ["a"]
    fr = D.VelkornFieldRight()
    fr.__dict__["_VelkornFieldRight__user"] = "ann"
    got = X.obj_to_dict(fr)
    assert list(got)[:5] == ["_VelkornFieldRight__userid", "_VelkornFieldRight__groupid",
                             "_VelkornFieldRight__arcid", "_VelkornFieldRight__rights",
                             "_VelkornFieldRight__fieldpos"]
    assert got["_VelkornFieldRight__user"] == "ann"
    del r.__dict__["_VelkornRights__arcid"]
    with pytest.raises(KeyError):
        X.obj_to_dict(r)


def test_dict_form_logs_once(caplog):
    log = logging.getLogger("Main.test_xml")
    with caplog.at_level(logging.DEBUG, logger="Main.test_xml"):
        X.obj_to_dict(holder(a=holder(b=holder())), log)
    assert [r.getMessage() for r in caplog.records] == ["<class 'velkorn_doc.VelkornRect'>"]


def test_dict_form_refuses_cycles():
    o = bare()
    o.me = o
    with pytest.raises(RecursionError):
        X.obj_to_dict(o)


# ------------------------------------------------------------------ copies

@pytest.mark.parametrize("copy", [X.copy_velkornobj, X.copy_velkornobj_xml])
def test_copy_shapes(copy):
    assert copy([]) is None and copy(["a", 1, object()]) is None
    assert copy((bare(),)) is None and copy({"a": bare()}) is None and copy(5) is None and copy(None) is None
    assert copy(DerivedRect()) is None
    got = copy([holder(a=1), 3])
    assert len(got) == 1 and type(got[0]) is D.VelkornRect and got[0].a == 1


def test_direct_copy_rebuilds_lists_and_dicts_and_shares_the_rest():
    shared = holder(x=1)
    stream = io.BytesIO(b"s")
    od = OrderedDict(a=1)
    src = holder(lst=[1, shared], d={"k": [1, 2]}, stream=stream, od=od, t=(shared,), twice=shared)
    src.again = shared
    c = X.copy_velkornobj(src)
    assert type(c) is D.VelkornRect and c is not src
    assert c.lst[0] == 1 and c.lst is not src.lst
    assert type(c.lst[1]) is D.VelkornRect and c.lst[1] is not shared and c.lst[1].x == 1
    assert c.d == {"k": [1, 2]} and c.d is not src.d and c.d["k"] is not src.d["k"]
    assert c.stream is stream and c.od is od and c.t is src.t
    assert c.twice is not c.again       # no sharing preserved
    c.lst.append(9)
    assert src.lst == [1, shared]


def test_copy_keeps_constructor_entries_and_order():
    src = D.VelkornSearch.__new__(D.VelkornSearch)
    src.__dict__.update(extra=1, name="n")
    c = X._copy_obj(src)
    fresh = list(D.VelkornSearch().__dict__)
    assert list(c.__dict__) == fresh + ["extra"]
    assert c.name == "n" and c.profile is None


def test_xml_copy_goes_through_the_format():
    src = D.kvqReq()
    src.profile = None
    src.__dict__.update(stream=io.BytesIO(b"x"), text="a\rb", when=dt.date(2013, 1, 1))
    src.version = None
    c = X.copy_velkornobj_xml(src)
    assert type(c) is D.kvqReq and c.version == 36          # left out: the constructor's value
    assert c.stream is not src.stream and c.stream.getvalue() == b"x"
    assert c.text == "a\rb" and c.when is None


def test_copy_internals():
    assert X._create_obj(holder()).__class__ is D.VelkornRect
    assert X._create_obj(DerivedRect()) is None and X._copy_obj(5) is None
    assert X._get_value(7) == 7
    nested = X._get_value([holder(a=1), {"b": [holder()]}])
    assert type(nested[0]) is D.VelkornRect and type(nested[1]["b"][0]) is D.VelkornRect


def test_copy_refuses_cycles():
    o = bare()
    o.lst = [o]
    with pytest.raises(RecursionError):
        X.copy_velkornobj(o)

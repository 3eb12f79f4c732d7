import copy

import pytest

from velkorn_baseobj import VelkornBaseObject, kvqOrderedDict

ORDER = [
    "_VelkornBaseObject__arcid", "_VelkornBaseObject__gdocid", "profile", "version", "result",
    "q_id", "wf_id", "tim_id", "tim_ref", "prio", "debug", "userid", "groupid", "options",
    "required", "date", "alarm", "alarm_date", "created", "modified", "modified_date",
    "modified_userid", "error", "tasks", "attachments", "tempid",
    "_VelkornBaseObject__encoding", "_VelkornBaseObject__errortext",
]


def test_new_object_has_its_attributes_in_order_with_defaults():
    a, b = VelkornBaseObject(), VelkornBaseObject()
    assert list(a.__dict__) == ORDER
    special = {"version": 36, "prio": 2, "tasks": [], "attachments": [],
               "_VelkornBaseObject__errortext": ""}
    for name in ORDER:
        value = a.__dict__[name]
        if name in special:
            assert value == special[name] and type(value) is type(special[name]), name
        elif name in ("result", "debug", "modified", "error"):
            assert value is False, name
        else:
            assert value is None, name
    assert a.tasks is not b.tasks and a.attachments is not b.attachments
    assert (a.gdocid, a.arcid, a.encoding, a.errortext) == (None, None, None, "")
    assert a.error == 0  # still false, equal to EC_OK


def test_class_shape():
    assert VelkornBaseObject.__bases__ == (object,)
    assert VelkornBaseObject.__module__ == "velkorn_baseobj"
    assert VelkornBaseObject.__doc__.startswith("Basis-Klasse für VelkornDocument")
    assert "\n    von VelkornBaseObject erben" in VelkornBaseObject.__doc__
    for name in ("_get_gdocid", "_set_gdocid", "_del_gdocid", "_get_arcid", "_set_arcid",
                 "_get_errortext", "_set_errortext", "_get_encoding", "_set_encoding"):
        assert callable(getattr(VelkornBaseObject, name))


def test_derived_class_extends_and_copies_like_python():
    class Doc(VelkornBaseObject):
        def __init__(self):
            VelkornBaseObject.__init__(self)
            self.__own = 1

    d = Doc()
    d.gdocid = 9
    d.errortext = "x"
    assert list(d.__dict__) == ORDER + ["_Doc__own"]
    c = copy.deepcopy(d)
    assert type(c) is Doc and c.__dict__ == d.__dict__ and c.tasks is not d.tasks


@pytest.mark.parametrize(
    "steps, expected",
    [
        ([("set", 5), ("set", 7)], 5),                  # write-once
        ([("set", 5), ("set", None)], 5),
        ([("set", 5), ("del",), ("set", 7)], 7),        # deleting re-opens it
        ([("set", "5")], None),                         # exactly int only
        ([("set", True)], None),
        ([("set", 5.0)], None),
        ([("set", "5"), ("set", 8)], 8),                # None stored: writable again
        ([("call", 4), ("call", 6)], 4),                # the accessor follows the same rule
    ],
)
def test_gdocid_write_rules(steps, expected):
    o = VelkornBaseObject()
    for step in steps:
        if step[0] == "set":
            o.gdocid = step[1]
        elif step[0] == "call":
            assert o._set_gdocid(step[1]) is None
        else:
            del o.gdocid
    assert o.gdocid == expected and o._get_gdocid() == expected
    assert o._VelkornBaseObject__gdocid == expected


def test_int_subclass_is_refused():
    class MyInt(int):
        pass

    o = VelkornBaseObject()
    o.gdocid = MyInt(3)
    o.arcid = MyInt(3)
    assert o.gdocid is None and o.arcid is None


def test_arcid_replaces_and_drops_non_integers():
    o = VelkornBaseObject()
    o.arcid = 3
    assert o.arcid == 3
    o.arcid = 4
    assert o.arcid == 4
    o.arcid = "3"
    assert o.arcid is None


def test_errortext_appends_lines():
    o = VelkornBaseObject()
    o.errortext = "a"
    o.errortext = "b"
    assert o.errortext == "a\r\nb\r\n"
    o.errortext = None
    assert o.errortext == "a\r\nb\r\n"
    with pytest.raises(TypeError):
        o.errortext = 5
    assert o.errortext == "a\r\nb\r\n"
    o._VelkornBaseObject__errortext = None  # restored objects may carry None
    o.errortext = "c"
    assert o.errortext == "c\r\n"


def test_encoding_is_write_once_without_type_check():
    o = VelkornBaseObject()
    o.encoding = "cp1252"
    o.encoding = "utf-8"
    assert o.encoding == "cp1252"
    p = VelkornBaseObject()
    p.encoding = 5
    assert p.encoding == 5


@pytest.mark.parametrize("name", ["arcid", "errortext", "encoding"])
def test_only_gdocid_can_be_deleted(name):
    with pytest.raises(AttributeError):
        delattr(VelkornBaseObject(), name)


def test_accessors_need_the_base_constructor():
    class Bare(VelkornBaseObject):
        def __init__(self):
            pass

    b = Bare()
    for action in (lambda: b.gdocid, lambda: setattr(b, "gdocid", 1),
                   lambda: setattr(b, "errortext", "x"), lambda: setattr(b, "encoding", "x")):
        with pytest.raises(AttributeError):
            action()
    b.arcid = 2  # needs no earlier value
    assert b._VelkornBaseObject__arcid == 2


def test_constructor_again_resets_everything():
    o = VelkornBaseObject()
    o.gdocid, o.encoding, o.errortext = 1, "x", "y"
    o.tasks.append(1)
    VelkornBaseObject.__init__(o)
    assert (o.gdocid, o.encoding, o.errortext, o.tasks) == (None, None, "", [])


def test_ordered_dict_extends_lists_in_place():
    d = kvqOrderedDict()
    first = ["a"]
    d["k"] = first
    d["z"] = 1
    d["k"] = ["b"]
    assert d["k"] is first and first == ["a", "b"]
    assert list(d) == ["k", "z"]
    d["k"] = "x"
    assert d["k"] == "x"
    fresh = ["n"]
    d["new"] = fresh
    assert d["new"] is fresh
    # An entry that is no list (a key first written without a value) is replaced.
    d["none"] = None
    d["none"] = ["v"]
    assert d["none"] == ["v"]
    d["l"] = ["a"]
    d.update({"l": ["b"]})  # update stores through the same rule
    assert d["l"] == ["a", "b"]
    with pytest.raises(TypeError):
        d[[1]] = 1
    assert isinstance(d, __import__("collections").OrderedDict)
    assert kvqOrderedDict.__doc__ is None

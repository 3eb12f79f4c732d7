"""Constructors assign through the ordinary attribute protocol: what a
subclass defines (properties, __setattr__) takes effect, also when it is
added after the first objects were made; containers are new per object."""
import collections

import pytest

import velkorn_doc as vd
from velkorn_baseobj import VelkornBaseObject

# class, an attribute its constructor assigns, constructor arguments
CASES = [
    (VelkornBaseObject, "tasks", ()),
    (vd.kvqReq, "sessionid", ()),
    (vd.VelkornDocument, "tags", ()),
    (vd.VelkornAddfield, "items", ("latin-1",)),
    (vd.VelkornSearch, "addfields", ()),
    (vd.VelkornWorkflow, "wf_id", ()),
    (vd.VelkornArchive, "tblname", ()),
    (vd.VelkornUser, "grouplist", ()),
]


@pytest.mark.parametrize("cls,name,args", CASES, ids=[c[0].__name__ for c in CASES])
def test_subclass_property_and_setattr_take_effect(cls, name, args):
    class Sub(cls):
        pass

    plain = Sub(*args)
    order = list(vars(plain))
    assert name in order

    # a property added after objects were made: the constructor's value goes
    # through its setter and the instance table keeps everything else in order
    seen = []
    setattr(Sub, name, property(lambda self: "got", lambda self, v: seen.append(v)))
    obj = Sub(*args)
    assert seen == [vars(plain)[name]] and obj.__getattribute__(name) == "got"
    assert list(vars(obj)) == [n for n in order if n != name]

    # a setter that fails makes the constructor fail with its error
    def refuse(self, v):
        raise ValueError("no " + name)
    setattr(Sub, name, property(lambda self: None, refuse))
    with pytest.raises(ValueError, match="no " + name):
        Sub(*args)

    # __setattr__ of a subclass sees every assignment, in order
    delattr(Sub, name)
    names = []

    class Watched(cls):
        def __setattr__(self, key, value):
            names.append(key)
            super().__setattr__(key, value)

    watched = Watched(*args)
    assert list(vars(watched)) == order
    assert list(dict.fromkeys(names)) == order


@pytest.mark.parametrize("cls,name,args", CASES, ids=[c[0].__name__ for c in CASES])
def test_containers_are_new_per_object(cls, name, args):
    a, b = vars(cls(*args)), vars(cls(*args))
    assert list(a) == list(b)
    containers = [k for k, v in a.items()
                  if type(v) in (list, dict, collections.OrderedDict)]
    assert containers
    for k in containers:
        assert a[k] is not b[k] and a[k] == b[k], k
        a[k].clear()
    a["__probe"] = 1
    assert "__probe" not in vars(cls(*args))


def test_replaced_base_constructor_is_used():
    orig = VelkornBaseObject.__init__
    calls = []

    def init(self):
        calls.append(type(self).__name__)
        orig(self)

    VelkornBaseObject.__init__ = init
    try:
        req = vd.kvqReq()
        doc = vd.VelkornDocument()
    finally:
        VelkornBaseObject.__init__ = orig
    assert calls == ["kvqReq", "VelkornDocument"]
    assert req.version == 36 and doc.tasks == []


def test_constructor_without_parameters_refuses_arguments():
    with pytest.raises(TypeError):
        vd.kvqReq(1)
    with pytest.raises(TypeError):
        VelkornBaseObject(x=1)


def test_documents_made_alike_start_alike():
    # The common call (no arguments) starts from the first document's
    # finished table; it must give what the constructor's steps give, also
    # once the class or its base changes.
    class Sub(vd.VelkornDocument):
        pass

    def same(a, b):
        assert list(vars(a)) == list(vars(b))
        for k, v in vars(a).items():
            w = vars(b)[k]
            assert type(v) is type(w), k
            if isinstance(v, (list, dict)):
                assert v == w and v is not w, k
            elif type(v).__name__ == "VelkornFulltext":
                assert v is not w and vars(v).keys() == vars(w).keys()
            else:
                assert v == w, k

    first, second = vd.VelkornDocument(), vd.VelkornDocument()
    same(first, Sub())
    same(second, first)
    first.tags.append("x")
    first.fields["f"] = 1
    assert vd.VelkornDocument().tags == [] and not vd.VelkornDocument().fields
    # arguments and a second __init__ take the steps one by one
    assert vd.VelkornDocument(tempname="t").tempname == "t"
    second.title = "kept"
    second.__init__()
    assert second.title == ""

    seen = []
    vd.VelkornDocument.tags = property(lambda self: "got", lambda self, v: seen.append(v))
    try:
        changed = vd.VelkornDocument()
        assert seen == [[]] and "tags" not in vars(changed)
    finally:
        del vd.VelkornDocument.tags
    same(vd.VelkornDocument(), Sub())
    VelkornBaseObject.marker = 1
    try:
        same(vd.VelkornDocument(), Sub())
    finally:
        del VelkornBaseObject.marker



# class, its containers, a plain name with what it starts as
ALIKE = [(vd.kvqReq, ("tasks", "history"), "profile", None),
         (vd.VelkornHistory, (), "value1", "")]


@pytest.mark.parametrize("cls,containers,name,start", ALIKE, ids=[c[0].__name__ for c in ALIKE])
def test_objects_made_alike_start_alike(cls, containers, name, start):
    # Requests and history entries too start from the first one's finished
    # table: the same as the steps one by one (a subclass takes them),
    # containers new each time, and a class changed later is followed.
    class Sub(cls):
        pass

    def same(a, b):
        assert list(vars(a)) == list(vars(b))
        for k, v in vars(a).items():
            w = vars(b)[k]
            assert type(v) is type(w) and v == w, k
            if isinstance(v, (list, dict)):
                assert v is not w, k

    first = cls()
    for c in containers:
        getattr(first, c).append("x")
    second = cls()
    same(second, Sub())
    assert all(getattr(second, c) == [] for c in containers)
    setattr(second, name, "kept")
    second.__init__()  # a second __init__ takes the steps again
    assert getattr(second, name) == start

    seen = []
    setattr(cls, name, property(lambda self: "got", lambda self, v: seen.append(v)))
    try:
        changed = cls()
        assert seen == [start] and name not in vars(changed)
    finally:
        delattr(cls, name)
    same(cls(), Sub())

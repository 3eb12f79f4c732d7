import pytest

import velkorn_doc as vd

BASE_ATTRS = [
    "_VelkornBaseObject__arcid", "_VelkornBaseObject__gdocid", "profile", "version", "result",
    "q_id", "wf_id", "tim_id", "tim_ref", "prio", "debug", "userid", "groupid", "options",
    "required", "date", "alarm", "alarm_date", "created", "modified", "modified_date",
    "modified_userid", "error", "tasks", "attachments", "tempid",
    "_VelkornBaseObject__encoding", "_VelkornBaseObject__errortext",
]
REQ_ATTRS = [
    "_kvqReq__reqtype", "_kvqReq__anno", "_kvqReq__data", "_kvqReq__fields", "resubuser",
    "controllerid", "filename", "datalen", "filehash", "filedate", "datatype", "page",
    "revision", "annotype", "annouser", "sock", "parameter", "history", "lang", "fields_arcid",
    "symbolic_arcid", "in_editmode", "selected_cols", "need_reconnect", "sessionid",
]


def test_request_attribute_order_and_defaults():
    a, b = vd.kvqReq(), vd.kvqReq()
    assert list(a.__dict__) == BASE_ATTRS + REQ_ATTRS
    own = {k: v for k, v in a.__dict__.items() if k in REQ_ATTRS}
    assert own.pop("page") == 0 and own.pop("revision") == 0
    assert own.pop("need_reconnect") is False
    assert own.pop("history") == [] and a.history is not b.history
    assert all(v is None for v in own.values())
    assert a.version == 36 and vd.kvqReq.version == "v3.6.2"
    assert isinstance(a, vd.velkorn_baseobj.VelkornBaseObject)


@pytest.mark.parametrize("steps, want", [
    (["reqDoc"], "reqDoc"),
    (["reqDoc", "reqNoSuchThing"], "reqDoc"),
    (["reqDoc", None], "reqDoc"),
    (["reqpreview"], None),        # case matters
    (["reqIev"], "reqIev"),
    (["respOK "], None),           # trailing blank
    (["reqEdit2"], "reqEdit2"),    # served by the worker, so listed
    (["respCreateNamingRule"], "respCreateNamingRule"),
    (["reqDoc", ["not", "hashable"]], "reqDoc"),
])
def test_reqtype_setter_only_takes_listed_names(steps, want):
    r = vd.kvqReq()
    for s in steps:
        r.reqtype = s
    assert r.reqtype == want


class Text(str):
    """A text whose equality the list's own test asks."""

    def __eq__(self, other):
        return str.__eq__(self.lower(), other.lower() if isinstance(other, str) else other)

    __hash__ = str.__hash__


def _append(names):
    names.append("reqMadeUp")


def _remove(names):
    names.remove("reqDoc")


def _replace(names):
    names[names.index("reqDoc")] = "reqMadeUp"


@pytest.mark.parametrize("change, name, want", [
    (_append, "reqMadeUp", "reqMadeUp"),
    (_remove, "reqDoc", None),
    (_replace, "reqMadeUp", "reqMadeUp"),
    (_replace, "reqDoc", None),
    (lambda names: names.append(7), 7, 7),
    (lambda names: None, Text("REQDOC"), "REQDOC"),
    (lambda names: None, "REQDOC", None),
])
def test_reqtype_setter_follows_the_list(monkeypatch, change, name, want):
    # Each request and answer asks the list: a change of it (in place or a
    # new list) counts from the next write on.
    r = vd.kvqReq()
    r.reqtype = "reqDoc"                      # the list as it was, once
    names = list(vd.REQTYPELIST)
    monkeypatch.setattr(vd, "REQTYPELIST", names)
    r.reqtype = "respOK"
    assert r.reqtype == "respOK"
    change(names)
    r.set_reqtype()
    r.reqtype = name
    assert r.reqtype == want
    r.set_reqtype("reqSearch")                # the setter's full form the same
    assert r.reqtype == "reqSearch"
    monkeypatch.undo()
    r.reqtype = "reqMadeUp"
    assert r.reqtype == "reqSearch"


def test_reqtype_cleared_only_by_call_without_value():
    r = vd.kvqReq()
    r.reqtype = "respOK"
    r.set_reqtype()
    assert r._kvqReq__reqtype is None


def test_plain_setters_take_first_value():
    r = vd.kvqReq()
    r.set_data(1, 2)
    assert r.data == 1
    r.set_data()
    assert r.data is None
    r.fields = ["x"]
    r.anno = b"a"
    assert (r._kvqReq__fields, r._kvqReq__anno) == (["x"], b"a")


def test_incoming_request_keeps_unlisted_type():
    r = vd.kvqReq()
    r.__dict__["_kvqReq__reqtype"] = "reqNoSuchThing"
    assert r.reqtype == "reqNoSuchThing"


def test_reqtypelist():
    names = vd.REQTYPELIST
    assert len(names) == 186 and len(set(names)) == 186
    assert sum(n.startswith("req") for n in names) == 125
    assert sum(n.startswith("resp") for n in names) == 58
    for n in ("reqQueueCount", "reqQueuecount", "reqPreview", "reqPrevies", "reqIEV", "reqFile", "shutdownServer",
              "set_expired_for_archive", "recalculate_expired_for_archives"):
        assert n in names


def test_type_setter_follows_the_list_as_it_changes():
    names = vd.REQTYPELIST
    kept = list(names)

    class Text(str):
        pass

    def taken(t):
        r = vd.kvqReq()
        r.reqtype = t
        return r.reqtype
    try:
        assert taken("reqDoc") == "reqDoc" and taken("reqNoSuchThing") is None
        names.remove("reqDoc")                  # in place: the same list, every place moves
        assert taken("reqDoc") is None and taken("reqOri") == "reqOri"
        names.insert(0, "reqNew")
        assert taken("reqNew") == "reqNew" and taken("reqOri") == "reqOri"
        names[names.index("reqOri")] = "reqOther"   # same length, other text
        assert taken("reqOri") is None and taken("reqOther") == "reqOther"
        assert taken(Text("reqSearch")) == "reqSearch"
        names.append(1)                         # not only texts: the list's own scan
        assert taken("reqSearch") == "reqSearch" and taken(1) == 1
        vd.REQTYPELIST = ["reqOnly"]            # another list
        assert taken("reqSearch") is None and taken("reqOnly") == "reqOnly"
    finally:
        vd.REQTYPELIST = names
        names[:] = kept
    assert taken("reqDoc") == "reqDoc" and taken("reqNew") is None


def test_search_attributes_and_guid():
    s, t = vd.VelkornSearch(), vd.VelkornSearch()
    d = s.__dict__
    assert len(d) == 82
    keys = list(d)
    assert keys[:4] == ["profile", "selected_cols", "order", "name"]
    assert keys[75] == "_VelkornSearch__guid" and keys[-1] == "selectedcols_inresub"
    assert d["state"] == 0 and d["notstate"] == 0
    assert d["sqlwhere_only"] is False and d["ftx_booleanmode"] is False
    for lst in ("addfields", "statefields", "grouplist", "userlist"):
        assert d[lst] == [] and d[lst] is not t.__dict__[lst]
    s.guid = 5
    s.guid = None
    assert s.guid is None
    s.guid = "{A}"
    s.guid = "{B}"
    assert s.guid == "{A}"
    with pytest.raises(IndexError):
        t.set_guid()

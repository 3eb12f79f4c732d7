import datetime
import io
import sys
from decimal import Decimal

import pytest

import velkorn_doc as vd

TABLES = {
    "VelkornEmail": ["subject", "sender", "recipient", "cc", "bcc", "date", "delivery_date",
                     "email_content_type", "text_body", "text_charset", "text_transfer_encoding",
                     "html_body", "html_charset", "html_transfer_encoding", "messageid",
                     "rawheader"],
    "VelkornAttachment": ["attachment", "content_type", "name", "content_id", "filename",
                          "content_encoding", "inline", "from_email"],
    "VelkornAnnotation": ["text", "layer", "page", "authorid", "created", "modified_date", "iev",
                          "filepath", "svg", "modified", "rights", "history"],
    "VelkornRect": ["top", "bottom", "left", "right", "width", "height", "rotate", "dpi", "page",
                    "layer"],
    "VelkornStream": ["identifier", "stream", "_VelkornStream__size"],
    "VelkornHistory": ["_gdocid", "taskid", "userid", "_date", "_msg", "value1", "value2",
                       "value3", "username"],
    "VelkornSvnField": ["_gdocid", "_svn_id", "_svn_version", "_svn_revision", "_svn_date",
                        "svn_info", "_svn_userid", "_svn_link"],
    "VelkornSAPField": ["_gdocid", "_sap_id", "_sap_contrep", "_sap_docid", "_sap_compid",
                        "_sap_docprot", "_sap_docstatus", "_sap_tstampc", "_sap_tstampm",
                        "_sap_content_path", "_sap_content_type", "_sap_charset", "_sap_version"],
    "VelkornDLM": ["id", "name", "type", "fieldid", "item", "duration", "interval", "date", "prio",
                   "mode", "modified", "flags"],
    "VelkornCommentary": ["id", "gdocid", "userid", "tstamp", "comment", "modified"],
    "VelkornUser": ["name", "id", "src_userid", "displayname", "email", "flags", "password",
                    "profile", "rights", "role", "grouplist", "employees", "tempid"],
    "VelkornGroup": ["name", "id", "members", "profile", "rights", "role", "flags", "adpath",
                     "email", "tempid"],
    "VelkornBarcode": ["barcode", "keybarcode", "filebarcode", "stackbarcode", "dropbarcode",
                       "page", "type"],
    "VelkornArchive": ["arcname", "id", "lgrid", "tblname", "flags", "backpic", "icon", "type",
                       "options", "defdocname", "storageid", "rights", "addfields", "statefields",
                       "modified", "modified_user", "modified_addfields", "modified_statefields",
                       "tempid", "duration", "interval"],
    "VelkornADEntry": ["adclass", "adpath", "displayname", "samaccountname", "mail",
                       "useraccountcontrol", "has_user"],
    "VelkornDocClass": ["classname", "classid", "ngrams", "classdocs"],
    "VelkornPredictionResult": ["classid", "page", "guid"],
    "VelkornGridConfig": ["displayname", "showsummary", "showheader", "showgoupbybox",
                          "showindicator", "usepopups", "usecolumnnames", "export_addfields",
                          "export_unicode", "manualsorting", "alternate_rows", "multiselect",
                          "stamp_transparent", "stamp_size", "stamp_color", "searchfield",
                          "columns"],
    "VelkornColumnConfig": ["name", "columntype", "valuetype", "summarytype", "fieldname",
                            "readonly", "displayformat", "editformat", "expression",
                            "defaultvalue", "listtype", "listitems", "listaddfield", "listquery",
                            "colwidth"],
}


@pytest.mark.parametrize("name", sorted(TABLES))
def test_attribute_tables_and_own_containers(name):
    cls = getattr(vd, name)
    a, b = cls(), cls()
    assert list(a.__dict__) == TABLES[name]
    for key, value in a.__dict__.items():
        if isinstance(value, (list, dict, io.BytesIO)):
            assert value is not b.__dict__[key], key
        elif name not in ("VelkornHistory",):
            assert value in (None, False, 0, "", 100, "#000000"), key


@pytest.mark.parametrize("name, defaults", [
    ("VelkornAnnotation", {"layer": 0, "page": 0, "rights": 0, "modified": False}),
    ("VelkornArchive", {"id": 0, "flags": 0, "arcname": None, "modified_user": False}),
    ("VelkornGridConfig", {"stamp_size": 100, "stamp_color": "#000000", "showgoupbybox": False}),
    ("VelkornColumnConfig", {"colwidth": 0, "readonly": False}),
    ("VelkornADEntry", {"useraccountcontrol": 0, "has_user": False}),
    ("VelkornDocClass", {"ngrams": {}, "classdocs": []}),
    ("VelkornStream", {"identifier": ""}),
])
def test_defaults(name, defaults):
    obj = getattr(vd, name)()
    for k, v in defaults.items():
        assert getattr(obj, k) == v and type(getattr(obj, k)) is type(v), k


def test_version_constant_and_arguments():
    assert vd.VelkornEmail().version == "v3.6.2"
    assert not hasattr(vd.VelkornHistory(), "version")
    for name in ("VelkornEmail", "VelkornAttachment", "VelkornAnnotation", "VelkornStream",
                 "VelkornRect", "VelkornSvnField", "VelkornSAPField", "VelkornArchive"):
        with pytest.raises(TypeError):
            getattr(vd, name)(1)


def test_stream_size_keeps_the_position():
    s = vd.VelkornStream()
    assert s.size == 0
    s.stream.write(b"0123456789")
    assert s.size == 10 and s.stream.tell() == 10
    s.stream.seek(3)
    assert s.size == 10 and s.stream.tell() == 3 and s._VelkornStream__size == 10


def test_stream_is_closed_with_its_record(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    s = vd.VelkornStream()
    inner = s.stream
    del s
    assert inner.closed
    s = vd.VelkornStream()
    s.stream.close()
    with pytest.raises(ValueError):
        s.size
    s.stream = None                   # a failing close is dropped
    del s
    assert seen == []


def test_history():
    h = vd.VelkornHistory()
    assert (h.gdocid, h.taskid, h.userid, h.username, h.date, h.msg) == (None,) * 6
    assert (h.value1, h.value2, h.value3) == ("", "", "")
    h.gdocid = "15"
    assert h.gdocid == 15
    h.gdocid = 16
    assert h.gdocid == 15
    k = vd.VelkornHistory("7", 3, 4, "a", "b", "c", "u")
    assert k.gdocid == "7" and (k.taskid, k.userid, k.username) == (3, 4, "u")
    k.gdocid = 9
    assert k.gdocid == "7"
    for bad, err in (("x", ValueError), (None, TypeError)):
        h = vd.VelkornHistory()
        with pytest.raises(err):
            h.gdocid = bad
        assert h.gdocid is None
    h.gdocid = 3.9
    assert h.gdocid == 3
    with pytest.raises(AttributeError):
        h.msg = "m"


@pytest.mark.parametrize("value, stored", [
    ("42", 42), (" -7 ", -7), (3.9, 3), (-3.9, -3), (True, 1), (Decimal("8.5"), 8), (5, 5),
])
def test_integer_entries_convert_on_first_assignment(value, stored):
    for rec, prop in ((vd.VelkornSvnField(), "svn_id"), (vd.VelkornSvnField(), "svn_revision"),
                      (vd.VelkornSAPField(), "sap_id"), (vd.VelkornSAPField(), "gdocid")):
        setattr(rec, prop, value)
        assert getattr(rec, prop) == stored and type(getattr(rec, prop)) is int
        setattr(rec, prop, 99)
        assert getattr(rec, prop) == stored


@pytest.mark.parametrize("value, err", [("abc", ValueError), ("4.2", ValueError),
                                        (None, TypeError), ([1], TypeError)])
def test_integer_entries_refuse_bad_values_until_set(value, err):
    rec = vd.VelkornSvnField()
    with pytest.raises(err):
        rec.gdocid = value
    assert rec.gdocid is None
    rec.gdocid = 1
    rec.gdocid = value                 # ignored once set
    assert rec.gdocid == 1


def test_set_once_resets_and_the_free_entry():
    rec = vd.VelkornSvnField()
    assert all(v is None for v in rec.__dict__.values())
    rec.svn_id = "42"
    rec.svn_id = 7
    assert rec.svn_id == 42
    del rec.svn_id
    assert rec.svn_id is None and list(rec.__dict__) == TABLES["VelkornSvnField"]
    rec.svn_id = 7
    assert rec.svn_id == 7
    rec.svn_date = None
    d1, d2 = datetime.date(2024, 1, 1), datetime.date(2025, 1, 1)
    rec.svn_date = d1
    rec.svn_date = d2
    assert rec.svn_date is d1
    rec.svn_info = "a"
    rec.svn_info = "b"
    assert rec.svn_info == "b"
    with pytest.raises(AttributeError):
        del rec.svn_date

    sap = vd.VelkornSAPField()
    sap.sap_contrep, sap.sap_content_path = "A1", "/p/1"
    sap.sap_contrep, sap.sap_content_path = "B2", "/p/2"
    assert (sap.sap_contrep, sap.sap_content_path) == ("A1", "/p/1")
    del sap.sap_content_path
    sap.sap_content_path = "/p/3"
    assert sap.sap_content_path == "/p/3"
    with pytest.raises(AttributeError):
        del sap.sap_contrep


@pytest.mark.parametrize("attrs, text", [
    ({}, "VelkornUser([None] None)"),
    ({"id": 7, "name": "anna"}, "VelkornUser([7] anna)"),
])
def test_user_text_form(attrs, text):
    u = vd.VelkornUser()
    u.__dict__.update(attrs)
    assert str(u) == text


@pytest.mark.parametrize("name, members, text", [
    (None, [], "VelkornGroup(None)"),
    ("sales", [3, 5], "VelkornGroup(sales3,5)"),
    ("sales", "3;5", "VelkornGroup(sales3;5)"),
    ("sales", ["a", None], "VelkornGroup(salesa,None)"),
])
def test_group_text_form(name, members, text):
    g = vd.VelkornGroup()
    g.name, g.members = name, members
    assert str(g) == text

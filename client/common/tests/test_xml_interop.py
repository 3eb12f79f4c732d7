"""The client's message parser against the server's XML object format: the
server reads what the client writes, and the client reads what the server
writes."""
import datetime
import json
import os
import subprocess
import sys

import pytest

MODULE_DIR = os.environ.get("VK_MODULE_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "..", "build", "modules")
BUILD_DIR = os.environ.get("VK_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "..", "build")
TOOL = os.path.join(BUILD_DIR, "client", "common", "kvq_xml_tool")

sys.path.insert(0, MODULE_DIR)
import velkorn_doc  # noqa: E402
import velkorn_xml  # noqa: E402

SPECIAL = "Zeile 1\r\nZeile 2 & <b> \u00fc \u20ac \U0001F600"


def tool(*args, stdin=""):
    r = subprocess.run([TOOL, *args], input=stdin.encode("utf-8"), capture_output=True)
    assert r.returncode == 0, r.stderr.decode()
    return r.stdout.decode("utf-8")


@pytest.fixture(scope="module", params=["US-ASCII", "utf-8"])
def server_view(request):
    """The client's fixed object set as the server reads it."""
    text = tool("write", request.param)
    assert text.startswith('<?xml version="1.0" encoding="%s"?><objlist typ="list">' % request.param)
    assert "\n" not in text and "\r" not in text
    if request.param == "US-ASCII":
        assert text.isascii()
    objs = velkorn_xml.xml_to_object(text)
    assert [type(o).__name__ for o in objs] == [
        "VelkornAddfield", "VelkornStatefield", "VelkornHistory", "VelkornAnnotation",
        "VelkornWorkflow"]
    return objs


def test_server_reads_client_fields(server_view):
    add, state = server_view[0], server_view[1]
    assert add._VelkornAddfield__value == SPECIAL
    assert (add.add, add.id, add.type, add.items, add.modified) == (
        "Kunde", 3000000000, 0, "A B;C", True)
    assert add.name == "Kunde \u00c4"
    assert state._VelkornStatefield__value is True
    assert (state.id, state._VelkornStatefield__bitmask, state.name) == (5, 3000000000, "Erledigt")


def test_server_reads_client_records(server_view):
    hist, anno, wf = server_view[2], server_view[3], server_view[4]
    assert hist._msg == SPECIAL
    assert (hist._gdocid, hist.userid, hist.taskid, hist.username) == (
        3000000000, 7, 2, "J\u00fcrgen")
    assert hist._date == datetime.datetime(2024, 3, 5, 7, 8, 9)

    assert anno.text == SPECIAL
    assert (anno.filepath, anno.layer, anno.page, anno.modified) == ("/a/b.iev", 1, 2, True)
    assert type(anno.iev).__name__ == "VelkornStream"
    assert anno.iev.stream.getvalue() == bytes((i * 3) % 256 for i in range(100))
    assert [type(h).__name__ for h in anno.history] == ["VelkornHistory"]
    assert anno.history[0]._msg == "angelegt"

    assert wf.info == SPECIAL
    assert wf.comment == "Kommentar\nzweite Zeile"
    assert (wf.tim_id, wf.tim_ref, wf._VelkornBaseObject__gdocid, wf.status) == (
        3000000000, 5, 12, 3)
    assert (wf.users, wf.groups, wf.userid_work) == ("1;2", None, 4)
    assert wf.date == datetime.datetime(2024, 3, 5, 7, 8, 9)
    assert wf.alarm_date == datetime.datetime(2024, 4, 1)


def test_client_reads_server_fields():
    add = velkorn_doc.VelkornAddfield()
    add.add = "Datum"
    add.id = 3000000000
    add.type = 1
    add._VelkornAddfield__value = datetime.datetime(2024, 1, 31)
    add.valuehigh = "2,5"
    add.negated = True
    add.items = ["a", "b c"]
    state = velkorn_doc.VelkornStatefield()
    state.id = 3000000001
    state.name = "Erledigt"
    state._VelkornStatefield__value = True
    state._VelkornStatefield__bitmask = 2 ** 40
    dlm = velkorn_doc.VelkornDLM()
    dlm.id = 3000000002
    dlm.type = 2
    dlm.item = "Rechnung"
    dlm.date = datetime.datetime(2030, 1, 2, 3, 4, 5, 250000)
    got = json.loads(tool("read", stdin=velkorn_xml.object_to_xml([add, state, dlm])))
    assert [o["class"] for o in got] == ["AddField", "StateField", "DLM"]
    a, s, d = got
    # A "datetime" value is no "datetime.datetime": its text is kept as it stands.
    assert a["Value"] == "2024-01-31 00:00:00"
    assert (a["ID"], a["Name"], a["Typ"], a["Negate"], a["Items"]) == (
        3000000000, "Datum", 1, True, ["a", "b c"])
    assert (s["ID"], s["DisplayName"], s["Bitmask"], s["Value"], s["Typ"]) == (
        3000000001, "Erledigt", 2 ** 40, "True", 9)
    assert (d["ID"], d["Typ"], d["Item"], d["Date"]) == (3000000002, 2, "Rechnung", "2030-01-02  03:04:05")


def test_client_reads_server_records():
    h = velkorn_doc.VelkornHistory()
    h._msg = "zwei\r\nZeilen & \u20ac"
    h._gdocid = 3000000000
    h.userid = 3000000001
    h.taskid = 4
    h._date = datetime.datetime(2024, 3, 5, 7, 8, 9, 250000)
    h.username = "J\u00fcrgen"
    w = velkorn_doc.VelkornWorkflow()
    w.tim_id = 3000000000
    w.tim_ref = 3000000001
    w._VelkornBaseObject__gdocid = 3000000002
    w.status = 2
    w.info = "Info"
    w.date = datetime.datetime(2024, 1, 2, 3, 4, 5)
    w.alarm_date = datetime.datetime(2024, 1, 2, 3, 4, 5, 1)
    w.groupid = 6
    v = velkorn_doc.VelkornSvnField()
    v._svn_id = 3000000000
    v._gdocid = 3000000001
    v._svn_userid = 4
    v._svn_version = 2
    v._svn_date = datetime.datetime(2024, 1, 2, 3, 4, 5, 500000)
    v.svn_info = "erste Fassung"

    hist, = json.loads(tool("read-as", "history", stdin=velkorn_xml.object_to_xml(h)))
    # The server writes CR and LF as references: both come back.
    assert hist["Msg"] == "zwei\r\nZeilen & \u20ac"
    assert (hist["Gdocid"], hist["Userid"], hist["Taskid"], hist["UserName"]) == (
        3000000000, 3000000001, 4, "J\u00fcrgen")
    assert hist["Date"] == "2024-03-05  07:08:09"

    wf, = json.loads(tool("read-as", "workflow", stdin=velkorn_xml.object_to_xml(w)))
    assert (wf["TimID"], wf["TimRef"], wf["Gdocid"], wf["Status"], wf["GroupID"], wf["Info"]) == (
        3000000000, 3000000001, 3000000002, 2, 6, "Info")
    assert (wf["Date"], wf["AlarmDate"]) == ("2024-01-02  03:04:05", "2024-01-02  03:04:05")

    svn, = json.loads(tool("read-as", "svn", stdin=velkorn_xml.object_to_xml(v)))
    assert (svn["ID"], svn["Gdocid"], svn["Userid"], svn["Version"], svn["Info"]) == (
        3000000000, 3000000001, 4, 2, "erste Fassung")
    assert svn["Date"] == "2024-01-02  03:04:05"



# What the server reads of the client's fav form: every criterion the
# client's writer writes (the tool's first search), attribute by attribute.
CLIENT_SEARCH = {
    "name": SPECIAL, "userid": 7, "userlist": [7], "maxvalues": 25,
    "searchstring": "Rechnung & <Mahnung>", "ftx_fields": 3, "searchstring_negated": True,
    "arcid": [3, 4], "gdocid": [11, 12], "timref": 8, "grouplist": [1, 2],
    "guid": "{6F9619FF-8B86-D011-B42D-00C04FC964FF}", "selectedarcid": 3,
    "searchdate": datetime.datetime(2024, 3, 5, 7, 8, 9), "searchdatehigh": datetime.datetime(2024, 3, 6),
    "searchdate_negated": True, "searchdatetype": 1,
    "resubalarm": datetime.datetime(2024, 4, 1), "resubalarm_high": datetime.datetime(2024, 4, 2),
    "resubdate": datetime.datetime(2024, 5, 1), "resubdate_high": datetime.datetime(2024, 5, 2, 12),
    "resubuserid": 5, "resubcontrollerid": 6, "resubcontrollerid_negated": True,
    "resubstate": 2, "resubnotstate": 3, "searchtype": 0,
    "sqlwhere": "add_1 = 'x'", "sqlwhere_operator": "or", "count": True,
    "ftx_matchagainst": True, "ftx_booleanmode": True, "ftx_naturalmode": True,
    "ftx_withqueryexpansion": True, "refsearch": "R-1", "checkout": "1",
    "resubuserid_negated": True, "resubdate_negated": True, "resubalarm_negated": True,
    "resubstate_negated": True,
    "searchuserid": 4, "searchuser": "vera", "searchuser_negated": True,
    "searchgroupid": 2, "searchgroup": "g2", "searchgroup_negated": True,
    "docname": "O'Brien", "docname_negated": True, "order": "docname", "direction": "desc",
    "groupby": "arcid", "selected_cols": ["gdocid", "docname"], "rightsmask": 3,
    "verify": True, "dont_refresh_dataset": True, "dont_inheritate": True,
    # left at their defaults
    "constructive": False, "sqlwhere_only": False, "user_context": None, "inresub": False,
}


def assert_client_search(s, ident):
    assert type(s).__name__ == "VelkornSearch"
    got = {k: getattr(s, k) for k in CLIENT_SEARCH}
    assert got == CLIENT_SEARCH
    assert s.id == ident
    f9, f10 = s.addfields
    assert (type(f9).__name__, f9.id, f9.add, f9.value, f9.modified_search) == (
        "VelkornAddfield", 9, "add_9", SPECIAL, True)
    assert (f10.id, f10.type, f10.value) == (10, 1, datetime.datetime(2024, 1, 31))
    st, = s.statefields
    assert (type(st).__name__, st.id, st.bitmask, st.value, st.modified_search) == (
        "VelkornStatefield", 2, 4, True, True)


def test_server_reads_client_searches():
    import velkorn_proc  # noqa: F401  (its bookmark vocabulary reads the fav form)
    text = tool("write-fav")
    objs = velkorn_xml.xml_to_object(text)
    assert [type(o).__name__ for o in objs] == ["VelkornSearch", "VelkornSearch"]
    assert_client_search(objs[0], "0")
    assert (objs[1].name, objs[1].id, objs[1].searchstring, objs[1].addfields) == ("zweite", "1", None, [])
    # one search as the data of a search request
    req = velkorn_xml.xml_to_object(tool("write-fav-request"))
    assert req.reqtype == "reqSearch"
    assert_client_search(req.data, "40")
    # The same searches as a bookmark: fav elements without a type.
    body = text[text.index("<objlist"):]
    bookmark = '<?xml version="1.0" encoding="utf-8"?><bookmark>%s</bookmark>' % (
        body.replace('<objlist typ="list">', "").replace("</objlist>", "")
        .replace('<item typ="fav"', "<fav").replace("</item>", "</fav>"))
    marks = velkorn_xml.xml_to_object(bookmark)
    assert [type(o).__name__ for o in marks] == ["VelkornSearch", "VelkornSearch"]
    assert_client_search(marks[0], "0")
    # The client reads back what it wrote, from either form.
    for form in (text, bookmark.replace("<bookmark>", '<objlist typ="list">')
                 .replace("</bookmark>", "</objlist>")):
        back = json.loads(tool("read", stdin=form))
        assert [o.get("class") for o in back] == ["Search", "Search"]
        assert back[0]["Name"] == SPECIAL
        assert back[0]["SearchString"] == "Rechnung & <Mahnung>"
        assert back[0]["AddFields"] == 2
        assert (back[0]["ID"], back[1]["ID"]) == (0, 1)


def grid_json(text):
    got = json.loads(tool("read", stdin=text))
    assert len(got) == 1 and got[0]["class"] == "GridConfig"
    return got[0]


def test_grid_configuration_both_ways():
    text = tool("write-grid")
    cfg = velkorn_xml.xml_to_object(text)
    assert type(cfg).__name__ == "VelkornGridConfig"
    assert cfg.displayname == SPECIAL
    assert (cfg.showheader, cfg.showgoupbybox, cfg.multiselect, cfg.alternate_rows) == (
        True, True, True, False)
    assert (cfg.stamp_size, cfg.stamp_color, cfg.searchfield) == (-5, "#FF8000", "Menge")
    assert [c.name for c in cfg.columns] == ["Artikel", "Menge", "Preis"]
    art, menge, preis = cfg.columns
    assert (art.columntype, art.listtype, art.listitems, art.listaddfield, art.colwidth) == (
        4, 1, 'a b;"c;d";"""x""";', 0, 0)
    assert (menge.listaddfield, menge.colwidth) == (-1, -1)  # unset, as the client wrote it
    assert (menge.readonly, preis.valuetype, preis.summarytype, preis.defaultvalue) == (
        True, 4, 1, "1,5")

    # what the client wrote, read by the client, equals what the server
    # writes back when it rewrites the configuration ("False" flags,
    # alternate_rows and listquery added, its own declaration)
    mine = grid_json(text)
    cfg.alternate_rows = True
    cfg.columns[0].listquery = "SELECT 1"
    back = velkorn_xml.object_to_xml(cfg)
    assert "<alternate_rows" in back and "<listquery" in back
    theirs = grid_json(back)
    assert theirs["Displayname"].replace("\r\n", "\n") == mine["Displayname"].replace("\r\n", "\n")
    for key in mine:
        if key not in ("Displayname", "Columns"):
            assert theirs[key] == mine[key], key
    # columns equal field by field, a list field or width left unset (-1) included
    assert theirs["Columns"] == mine["Columns"]

    # flags switched off read back off through the server, the header (whose
    # reader default is on) included
    cfg.showheader = False
    cfg.showsummary = False
    off = grid_json(velkorn_xml.object_to_xml(cfg))
    assert (off["ShowHeader"], off["ShowSummary"], off["ShowIndicator"]) == (False, False, True)
    # and when the client itself wrote them off
    text_off = tool("write-grid", "off")
    cfg_off = velkorn_xml.xml_to_object(text_off)
    assert (cfg_off.showheader, cfg_off.multiselect) == (False, False)
    theirs, mine = grid_json(velkorn_xml.object_to_xml(cfg_off)), grid_json(text_off)
    for key in mine:
        if key != "Displayname":  # the server's writer sends a line break as LF alone
            assert theirs[key] == mine[key], key


def test_server_reads_client_admin_objects():
    user, arc = velkorn_xml.xml_to_object(tool("write-admin"))
    assert type(user).__name__ == "VelkornUser" and type(arc).__name__ == "VelkornArchive"
    assert (user.name, user.password, user.displayname, user.email, user.rights, user.modified) == (
        "neu", "PW", "Neu \u00c4", "neu@example.org", 1, True)
    assert (arc.id, arc.arcname, arc.tblname, arc.type, arc.modified_user) == (3, "Rechnungen", "re", 1, True)
    r, = arc.rights_list
    assert type(r).__name__ == "VelkornRights"
    assert (r._VelkornRights__arcid, r._VelkornRights__groupid, r._VelkornRights__userid,
            r._VelkornRights__rights, r.modified, r.deleted) == (3, 5, None, 7, True, False)
    f, = arc.addfields
    assert f.id == 20
    fr, = f.rights._rights
    assert type(fr).__name__ == "VelkornFieldRight"
    assert (fr._VelkornFieldRight__arcid, fr._VelkornFieldRight__fieldid,
            fr._VelkornFieldRight__userid, fr._VelkornFieldRight__rights, fr.modified) == (3, 20, 4, 2, True)


def test_client_reads_full_text_hits_the_server_writes():
    """The hit map of a full-text position answer: one hit per page of each
    word, in the word's colour by its position."""
    hits = {"Rechnung": {1: [{"tl": (10, 20), "br": (30, 40)}, {"tl": (1, 2), "br": (3, 4)}],
                         3: [{"tl": (5, 6), "br": (7, 8)}]},
            "Betrag": {2: [{"tl": (11, 21), "br": (31, 41)}]},
            "x": {}, "y": {},
            "Summe": {1: [{"tl": (0, 0), "br": (9, 9)}]}}
    text = velkorn_xml.create_xml_request(reqtype="respFtxPos", data=hits).decode()
    got = json.loads(tool("read", stdin=text))
    assert got[-1]["class"] == "Request" and got[-1]["ReqType"] == "respFtxPos"
    assert [(h["Word"], h["Color"], h["WordList"]) for h in got[:-1]] == [
        ("Rechnung", 0x1C44C7, [{"Page": 0, "Coordinates": [[10, 20, 30, 40], [1, 2, 3, 4]]}]),
        ("Rechnung", 0x1C44C7, [{"Page": 2, "Coordinates": [[5, 6, 7, 8]]}]),
        ("Betrag", 0xD8A275, [{"Page": 1, "Coordinates": [[11, 21, 31, 41]]}]),
        ("Summe", 0x1C44C7, [{"Page": 0, "Coordinates": [[0, 0, 9, 9]]}])]


def test_client_reads_a_document_the_server_writes():
    """Dates with fractions of a second, ids above 32 bits, links as items,
    index and state values: the server's own forms."""
    d = velkorn_doc.VelkornDocument()
    d._VelkornBaseObject__gdocid = 3000000000
    d.title = SPECIAL
    d.date = datetime.datetime(2024, 3, 5, 1, 2, 3, 456000)
    d.modified_date = datetime.datetime(2024, 3, 6, 1, 2, 3, 5)
    d.links = ["A", "B"]
    f = velkorn_doc.VelkornAddfield()
    f.id, f.add, f.name, f._VelkornAddfield__value = 1, "add_1", "Betreff", "x & y"
    d.fields["Betreff"] = f
    s = velkorn_doc.VelkornStatefield()
    s.id, s.name, s._VelkornStatefield__value = 2, "Erledigt", True
    d.statefields[2] = s
    text = velkorn_xml.create_xml_request(reqtype="respAccess", gdocid=3000000000, userid=3000000001,
                                          data=d).decode()
    doc, req = json.loads(tool("read", stdin=text))
    assert (req["ReqType"], req["Gdocid"], req["UserID"]) == ("respAccess", 3000000000, 3000000001)
    assert (doc["ID"], doc["DocName"], doc["Links"]) == (3000000000, SPECIAL, ["A", "B"])
    assert (doc["DocDate"], doc["ModifiedDate"]) == ({"date": "2024-03-05  01:02:03"},
                                                    {"date": "2024-03-06  01:02:03"})
    assert [(a["ID"], a["Name"], a["DisplayName"], a["Value"]) for a in doc["AddFields"]] == [
        (1, "add_1", "Betreff", "x & y")]
    assert [(x["ID"], x["DisplayName"], x["Value"]) for x in doc["StateFields"]] == [(2, "Erledigt", "True")]

"""Answers that say what was done, through the running server: the object
form of search conditions in searches and bookmarks (read, or refused with
the reason), bookmarks saved as one bare search, the bookmark list without
a parameter, requests the reader refuses answered with its reason, and no
answer that names a worker thread."""
import re
import zlib

import pytest

import vkdb
import serverkit
from serverkit import mods_fixture, Server, write_profile

db36 = vkdb.database_fixture(36)
mods = mods_fixture()
PW = "pw-true-answers"


@pytest.fixture(scope="module")
def server(mods, db36, tmp_path_factory):
    """Archive 10 with the text field add_1 "Betreff"; documents 7 ("alt")
    and 8 ("neu"); vera (4) reads both."""
    x = db36.execute
    serverkit.add_users(db36, {1: ("admin", PW), 4: ("vera", PW)}, archives=((10, "Akten"),))
    x("ALTER TABLE sys_docidx_0 ADD COLUMN add_1 VARCHAR(255) NULL")
    x("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, indextableid, flags) VALUES "
      "(1, 'add_1', 'Betreff', 0, 0, 'enabled')")
    x("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (10, 4, 0, 'list,read,modify')")
    x("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, rights) VALUES (10, 1, 4, 0, 'read,modify')")
    x("INSERT INTO sys_doc (gdocid, arcid, userid, docname) VALUES (7, 10, 4, 'Sieben'), (8, 10, 4, 'Acht')")
    x("INSERT INTO sys_docidx_0 (gdocid, add_1) VALUES (7, 'alt'), (8, 'neu')")
    folder = str(tmp_path_factory.mktemp("answers"))
    s = Server(mods, folder, write_profile(mods, folder, db36), workers=2)
    yield s
    s.stop()


@pytest.fixture
def vera(server):
    s = serverkit.Session(server, "vera", PW)
    yield s
    s.close()


def send_data(session, reqtype, data_xml, **kw):
    """A request whose data element is `data_xml` as it stands."""
    req = session.mods.xml.create_request(profile="demo", userid=session.userid, sessionid=session.sid,
                                          data="@", **kw)
    req._kvqReq__reqtype = reqtype
    text = session.mods.xml.object_to_xml(req)
    text = text.decode("ascii") if isinstance(text, bytes) else text
    head, tail = text.split('<_kvqReq__data typ="str">@</_kvqReq__data>')
    session.c.sock.sendall((head + data_xml + tail).encode("utf-8"))
    return session.c.answer()


def ids(answer):
    return sorted(r[0] for r in answer.data or [])


FIELD = '<add typ="str">add_1</add><_VelkornAddfield__value typ="str">alt</_VelkornAddfield__value>'
TYPED = '<type typ="int">0</type>' + FIELD
# (searchfields element, answer, found ids or a text the error holds)
CONDITIONS = [
    ('<searchfields><item typ="VelkornAddfield">%s</item></searchfields>' % TYPED, "respSearch", [7]),
    ('<searchfields><item typ="VelkornAddfield">%s</item></searchfields>' % FIELD, "respSearch", [7]),
    ('<searchfields><VelkornAddfield typ="VelkornAddfield">%s</VelkornAddfield></searchfields>' % TYPED,
     "respSearch", [7]),
    ('<searchfields><VelkornAddfield><add>add_1</add><value>alt</value></VelkornAddfield></searchfields>',
     "respSearch", [7]),
    ('<searchfields><item typ="VelkornAddfield">%s</item><item typ="VelkornAddfield"><add typ="str">add_1'
     '</add><_VelkornAddfield__value typ="str">neu</_VelkornAddfield__value><or_junction typ="bool">True'
     '</or_junction></item></searchfields>' % FIELD, "respSearch", [7, 8]),
    ('<searchfields><item typ="VelkornUser"><name typ="str">x</name></item></searchfields>', "respError",
     "VelkornUser"),
    ('<searchfields><_VelkornAddfield__value>alt</_VelkornAddfield__value></searchfields>', "respError",
     "outside a VelkornAddfield"),
]


@pytest.mark.parametrize("fields,reqtype,want", CONDITIONS)
def test_search_conditions_in_the_object_form(vera, fields, reqtype, want):
    # the clients' fav form with its values as texts, and, for entries in
    # the object form, the same search with every member typed (read member
    # by member)
    untyped = '<_kvqReq__data typ="fav"><arcid>10</arcid>%s</_kvqReq__data>' % fields
    typed = '<_kvqReq__data typ="fav"><arcid typ="int">10</arcid>%s</_kvqReq__data>' % (
        fields.replace("<searchfields>", '<searchfields typ="list">', 1))
    for form in (untyped, typed) if 'typ="Velkorn' in fields else (untyped,):
        a = send_data(vera, "reqSearch", form)
        if reqtype == "respSearch":
            assert (a.reqtype, ids(a)) == (reqtype, want), form
        else:
            assert a.reqtype == reqtype and want in a.data, (form, a.data)
    # the session goes on
    assert vera.ask("reqSearch", data=vera.mods.doc.VelkornSearch()).reqtype == "respSearch"


def test_bookmarks_hold_what_they_were_saved_with(server, vera, db36):
    db36.execute("DELETE FROM sys_bookmarks")
    typed = ('<bookmark><fav name_fav="Alt"><arcid>10</arcid><searchfields><item typ="VelkornAddfield">%s'
             '</item></searchfields></fav></bookmark>' % FIELD)
    bare = '<fav name_fav="Bare"><arcid>10</arcid><docname>Acht</docname></fav>'
    for param, text in (("1;4;0;typed", typed), ("2;4;0;bare", bare)):
        ok = vera.ask("reqSaveBookmarks", parameter=param, data=text)
        assert (ok.reqtype, ok.data) == ("respOK", "reqSaveBookmarks ausgeführt"), param
    # without a parameter: every kind the user sees
    listed = vera.ask("reqGetBookmarks")
    assert listed.reqtype == "respGetBookmarks"
    assert sorted((s.name, s.id.split(";")[0]) for s in listed.data) == [("Alt", "1,4,0,0"), ("Bare", "2,4,0,0")]
    for bookmark, want in (("1,4,0,0", [7]), ("2,4,0,0", [8])):
        a = vera.ask("reqExecuteBookmark", parameter=bookmark)
        assert (a.reqtype, ids(a)) == ("respSearch", want), bookmark
    # a text the bookmark reader cannot read is refused, nothing stored
    bad = vera.ask("reqSaveBookmarks", parameter="0;4;0;bad", data="<bookmark><fav>")
    assert bad.reqtype == "respError" and bad.data.startswith("Lesezeichen nicht lesbar: "), bad.data
    assert db36.query("SELECT COUNT(*) FROM sys_bookmarks") == [(2,)]


@pytest.mark.parametrize("frame,reason", [
    ('<?xml version="1.0" encoding="us-ascii"?><kvqReq><profile typ="str">demo</profile><a></kvqReq>', "mismatched tag"),
    ('<?xml version="1.0" encoding="us-ascii"?><kvqReq><profile typ="str">demo</profile><userid typ="int">abc</userid></kvqReq>',
     "invalid literal for int() with base 10: 'abc'"),
])
def test_a_request_the_reader_refuses_is_answered_with_its_reason(server, frame, reason):
    c = server.client()
    try:
        c.sock.sendall(frame.encode("ascii"))
        a = c.answer()
        assert a.reqtype == "respError" and a.data.startswith("Anfrage nicht lesbar: ") and reason in a.data, a.data
        # the connection serves the next request
        c.send(reqtype="reqQueueCount", profile="demo")
        assert c.answer().reqtype
    finally:
        c.close()


def test_a_save_without_objects_is_refused(vera, db36):
    before = db36.query("SELECT COUNT(*) FROM sys_history")
    a = vera.ask("reqSave", gdocid=7)
    assert (a.reqtype, a.data) == ("respSaveError", "Es wurden keine Objekte zum Speichern übergeben\n")
    assert db36.query("SELECT COUNT(*) FROM sys_history") == before


def test_a_value_with_line_ends_comes_back_unchanged(vera, db36):
    """A value stored with CR LF, a lone CR and LF is read back by a
    standard XML parser as it was sent."""
    import xml.etree.ElementTree as ET
    value = "eins\r\nzwei\rdrei\nvier\tf\u00fcnf"
    f = vera.mods.doc.VelkornAddfield()
    f.id, f.name, f.modified, f.value = 1, "Betreff", True, value
    assert vera.ask("reqSave", gdocid=8, data=[f]).reqtype == "respOK"
    assert db36.query("SELECT add_1 FROM sys_docidx_0 WHERE gdocid = 8") == [(value,)]
    raw = vera.raw("reqDoc", gdocid=8, parameter="base;fields")
    root = ET.fromstring(raw.split(b"?>", 1)[1])
    values = [e.text for e in root.iter("_VelkornAddfield__value")]
    assert value in values, values
    db36.execute("UPDATE sys_docidx_0 SET add_1 = 'neu' WHERE gdocid = 8")



# ------------------------------------------------------------------ no thread names

# Types whose answer ends the session or the connection, or that wait for
# more from the client (checked elsewhere); every other type the worker
# serves is asked.
NOT_ASKED = {"reqLogout", "reqLogoff", "reqSetUserStatus"}
THREAD_NAME = re.compile(r"\b\w*Thread-\d+\b")


def test_no_answer_names_a_worker_thread(server, db36):
    """Every type the worker serves, sent by a user without any right with
    no values, with values that are no ids, and with values that name
    nothing, in the xml and the json form: no answer carries the name of a
    thread (the log lines do)."""
    serverkit.add_users(db36, {6: ("nemo", PW)}, archives=())
    import kvqServerCore
    types = sorted(r["name"] for r in kvqServerCore.request_types()
                   if r["handler"] == "worker" and r["session"] and r["kind"] in ("plain", "download")
                   and r["name"] not in NOT_ASKED)
    assert len(types) > 60
    types.append("reqNoSuchThing")     # the worker's own error text, in the json form too
    nemo = serverkit.Session(server, "nemo", PW)
    forms = [{}, {"parameter": "x;Ärger,-1,;99999999999999999999", "gdocid": 999999, "data": "東京"},
             {"parameter": "asjson", "gdocid": 999999}, {"parameter": ["1", "2"], "arcid": 99}]
    named, silent = [], []
    try:
        for t in types:
            for kw in forms:
                try:
                    answer = nemo.raw(t, timeout=5, **kw)
                except (AssertionError, TimeoutError):
                    # the connection ended, or a type that answers no such request: nothing said
                    silent.append((t, kw))
                    continue
                text = answer.decode("utf-8", "replace") if answer[:2] != b"\x1f\x8b" else \
                    zlib.decompress(answer, wbits=31).decode("utf-8", "replace")
                if THREAD_NAME.search(text):
                    named.append((t, kw, THREAD_NAME.search(text).group(0)))
    finally:
        nemo.close()
    assert named == []
    assert len(silent) < len(types) * len(forms) // 4, silent
    # the log keeps its thread names
    assert THREAD_NAME.search(server.log())

"""Searches and stored searches through the running server: the search
request in its three answer forms, the preparation of the search object,
on whose behalf a search runs, and listing, running, saving and deleting
bookmarks."""
import gzip
import uuid

import pytest

import vkdb
import serverkit
from serverkit import mods_fixture, InProcessServer, Server, write_profile

db36 = vkdb.database_fixture(36)

TABLES = ("sys_doc", "sys_doctxt", "sys_arc", "sys_arcxs", "sys_docxs", "sys_user", "sys_group", "sys_groupuser",
          "sys_holiday", "sys_bookmarks", "sys_addfields", "sys_statefields", "sys_history")
# users: 1 administrator; 4 vera in group 1; 5 otto in group 2; 6 and 7 with
# names that only match themselves when escaped
USERS = [(1, "admin", "enabled,admin"), (4, "vera", "enabled"), (5, "otto", "enabled"),
         (6, 'a_b"q', "enabled"), (7, 'zaxb"qz', "enabled")]
PW = "pw" + uuid.uuid4().hex[:8]


mods = mods_fixture()


@pytest.fixture
def db(db36):
    for t in TABLES:
        db36.execute("DELETE FROM %s" % t)
    for uid, name, flags in USERS:
        db36.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (%s, %s, %s, %s)",
                     (uid, name, PW, flags))
    db36.execute("INSERT INTO sys_group (groupid, groupname, flags) VALUES (1, 'g1', 'enabled'), "
                  "(2, 'g2', 'enabled')")
    db36.execute("INSERT INTO sys_groupuser (groupid, userid) VALUES (1, 4), (2, 5)")
    db36.execute("INSERT INTO sys_arc (arcid, lgrid, arcname, `type`) VALUES (10, 0, 'A', 1), (11, 0, 'B', 1)")
    # vera and the name users read archive 10, otto archive 11
    for uid, arc in ((4, 10), (6, 10), (7, 10), (5, 11), (1, 10)):
        db36.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (%s, %s, 0, 'list,read')",
                     (arc, uid))
    docs = [(100, 10, 4, "2024-01-03", "c-doc"), (101, 10, 4, "2024-01-01", "a-doc"),
            (102, 10, 6, "2024-01-02", "b-doc"), (103, 10, 7, "2024-01-04", "d-doc"),
            (200, 11, 5, "2024-01-05", "otto-doc")]
    for d in docs:
        db36.execute("INSERT INTO sys_doc (gdocid, arcid, userid, docdate, docname) VALUES (%s, %s, %s, %s, %s)", d)
    db36.execute("INSERT INTO sys_doctxt (gdocid, doctxt) VALUES (100, 'alpha text')")
    return db36


@pytest.fixture
def server(mods, db, tmp_path):
    s = Server(mods, str(tmp_path), write_profile(mods, str(tmp_path), db), workers=1)
    yield s
    s.stop()


@pytest.fixture
def inproc(mods, db, tmp_path):
    """The server in the test's process, for a spy on a worker's search."""
    s = InProcessServer(mods, str(tmp_path), write_profile(mods, str(tmp_path), db), workers=1)
    yield s
    s.stop()


def Session(server, name):
    return serverkit.Session(server, name, PW)


def search(mods, **kw):
    s = mods.doc.VelkornSearch()
    for k, v in kw.items():
        setattr(s, k, v)
    return s


def ids(answer):
    return sorted(r[0] for r in answer.data or [])


# ------------------------------------------------------------------ search request

def test_search_answer_forms_and_documents_in_edit(server, mods, db):
    db.execute("UPDATE sys_arcxs SET rights = 'list,read,modify' WHERE arcid = 10 AND userid IN (4, 6)")
    vera, other = Session(server, "vera"), Session(server, 'a_b"q')   # both stay logged in
    assert other.ask("reqEdit", gdocid=102).reqtype == "respAccess"
    assert vera.ask("reqEdit", gdocid=100).reqtype == "respAccess"
    s = search(mods, selected_cols="gdocid,editmode", order="docname")
    a = vera.ask("reqSearch", data=s)
    assert (a.reqtype, a.parameter, a.in_editmode) == ("respSearch", "xml", "102,100")
    assert a.selected_cols == "gdocid,docname"
    assert [r[0] for r in a.data] == [101, 102, 100, 103]   # sorted by name, only archive 10
    # the dictionary form, plain and compressed; gzip alone changes nothing
    j = vera.ask("reqSearch", data=s, parameter="asjson")
    assert (j.parameter, j.selected_cols) == ("json", "gdocid,docname")
    assert len(j.data) == 4
    packed = vera.raw("reqSearch", data=s, parameter="asjson;gzip")
    z = mods.xml.xml_to_object(gzip.decompress(packed).decode("utf-8"))
    assert (z.reqtype, z.parameter, z.data, z.in_editmode) == ("respSearch", "json", j.data, "102,100")
    g = vera.raw("reqSearch", data=s, parameter="gzip")
    assert g.lower().endswith(b"</kvqreq>") and mods.xml.xml_to_object(g.decode()).parameter == "xml"
    # a failed search is an error, never an empty result
    bad = search(mods, sqlwhere="nosuchcolumn = 1")
    f = vera.ask("reqSearch", data=bad, parameter="asjson")
    assert (f.reqtype, f.data, f.parameter) == ("respError", "Fehler bei der Suche", "json")
    # no search object: no answer at all, the connection goes on
    for data in (None, "text", mods.doc.VelkornDocument()):
        vera.send("reqSearch", data=data, on_login_connection=True)
        vera.c.silent()
    vera.send("reqSearch", data=s, on_login_connection=True)
    assert vera.c.answer().reqtype == "respSearch"


@pytest.mark.parametrize("maxvalues, cap, got, cut", [
    (None, 3, [101, 102, 100], True),     # no limit asked: the server's cap, and the answer says so
    (0, 3, [101, 102, 100], True),
    (10, 3, [101, 102, 100], True),
    (2, 3, [101, 102], False),            # the client's own smaller limit is no cut
    (None, 4, [101, 102, 100, 103], False),   # exactly the cap: nothing was left out
    (None, 0, [101, 102, 100, 103], False),   # no cap
])
def test_search_rows_are_capped(mods, db, tmp_path, maxvalues, cap, got, cut):
    server = Server(mods, str(tmp_path), write_profile(mods, str(tmp_path), db), workers=1,
                    settings=("max_search_rows=%d" % cap,))
    vera = Session(server, "vera")
    try:
        a = vera.ask("reqSearch", data=search(mods, order="docname", maxvalues=maxvalues))
        assert [r[0] for r in a.data] == got
        assert getattr(a, "truncated", False) is cut
        j = vera.ask("reqSearch", data=search(mods, order="docname", maxvalues=maxvalues), parameter="asjson")
        assert len(j.data) == len(got) and getattr(j, "truncated", False) is cut
    finally:
        vera.close()
        server.stop()


def test_search_object_preparation(inproc, mods, db):
    """Columns from the condition, the order and index fields; the direction
    folded into the order; state-field bit masks looked up (the search
    object a worker hands on: in-process, for the spy)."""
    server = inproc
    db.execute("INSERT INTO sys_addfields (addfieldid, fieldname, `type`, indextableid) VALUES (3, 'add_3', 0, 0)")
    db.execute("ALTER TABLE sys_docidx_0 ADD COLUMN add_3 VARCHAR(50) NULL")
    # vera's group may read the field in archive 10
    db.execute("DELETE FROM sys_addfieldxs")
    db.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights) VALUES (10, 3, 0, 1, 1, 'read')")
    db.execute("INSERT INTO sys_statefields (stateid, bitmask, indexcolumnid) VALUES (9, 4, 2)")
    db.execute("INSERT INTO sys_docidx_0 (gdocid, add_3) VALUES (100, 'x'), (101, 'x')")
    db.execute("UPDATE sys_doc SET docstate_0 = 4 WHERE gdocid = 100")
    try:
        worker = server.workers[0]
        seen = []
        real = worker.SearchProc

        def spy(sobj):
            seen.append(sobj)
            return real.search(sobj)

        worker.SearchProc = serverkit.StandIn(real, search=spy)
        vera = Session(server, "vera")
        known, unknown = mods.doc.VelkornStatefield(), mods.doc.VelkornStatefield()
        known.id, unknown.id = 9, 99
        s = search(mods, sqlwhere='add_3 = "x" and doctxt like "%alpha%" or add_3 = "y"',
                   order="docdate desc,docname", direction="asc")
        a = vera.ask("reqSearch", data=s)
        assert a.selected_cols == "gdocid,doctxt,add_3,docdate,docname", a.data
        assert ids(a) == [100]
        got = seen[-1]
        assert got.selected_cols == "gdocid,doctxt,add_3:0,docdate,docname"
        assert (got.order, got.direction, got.searchdatetype, got.debug) == ("docdate desc,docname asc", None, 4, True)
        vera.ask("reqSearch", data=search(mods, statefields=[known, unknown]))
        assert [(f.bitmask, f.indexcolumnid) for f in seen[-1].statefields] == [(4, 2), (None, 0)]
        # a direction the order holds already stays; an empty order keeps it too
        for order, direction, want in (("docname desc", "desc", ("docname desc", "desc")),
                                       (None, "asc", (None, "asc"))):
            vera.ask("reqSearch", data=search(mods, order=order, direction=direction, usemodifieddate=True))
            assert (seen[-1].order, seen[-1].direction, seen[-1].searchdatetype) == want + (8,)
    finally:
        db.execute("ALTER TABLE sys_docidx_0 DROP COLUMN add_3")


def test_username_placeholder_matches_only_the_user(server, mods):
    # 6 is a_b"q: unescaped, the pattern would match zaxb"qz (user 7) or end the text
    user6 = Session(server, 'a_b"q')
    for cond in ('su.username like "%username%"', 'su.username = "%username%"'):
        a = user6.ask("reqSearch", data=search(mods, sqlwhere=cond))
        assert (a.reqtype, ids(a)) == ("respSearch", [102]), cond


# ------------------------------------------------------------------ on whose behalf

def test_search_runs_with_the_requesters_rights(server, mods, db):
    vera, otto, admin = Session(server, "vera"), Session(server, "otto"), Session(server, "admin")
    # otto's documents lie in archive 11, which vera may not read
    for forged in (dict(user_context=5), dict(userlist=[5]), dict(userlist="4,5"),
                   dict(grouplist=[2])):
        a = vera.ask("reqSearch", data=search(mods, **forged))
        assert 200 not in ids(a) and 100 in ids(a), forged
    # an administrator may search as somebody else
    assert ids(admin.ask("reqSearch", data=search(mods, user_context=5))) == [200]
    # and so may a substitute, while the substitution lasts
    db.execute("INSERT INTO sys_holiday (userid_src, userid_dst, `start`, `end`) "
               "VALUES (5, 4, CURDATE() - INTERVAL 1 DAY, CURDATE() + INTERVAL 1 DAY)")
    assert ids(vera.ask("reqSearch", data=search(mods, user_context=5))) == [200]
    assert ids(otto.ask("reqSearch", data=search(mods, user_context=4))) == [200]


# Index-field rights in a search through the users' groups: vera (4) in
# group 1, otto (5) only in group 2, which is deleted, user 6 in none, user
# 7 in groups 1 and 3.  The default rows (group 0) hold for users without a
# group that is not deleted.  Archive 11 is read through group 1 and the
# default row; add_3 is read in archive 10 through group 1 and a user row
# of user 6, in archive 11 through the default row and group 3.
GROUP_FIELD_CASES = [
    # user, hits of add_3 = "x", the add_3 column of every listed document
    ("vera", [100], {100: "x", 101: "y", 102: None, 103: None, 200: None}),
    ("otto", [200], {200: "x"}),
    ('a_b"q', [100, 200], {100: "x", 101: "y", 102: None, 103: None, 200: "x"}),
    ('zaxb"qz', [100, 200], {100: "x", 101: "y", 102: None, 103: None, 200: "x"}),
]


@pytest.fixture
def group_fields(db):
    db.execute("UPDATE sys_group SET flags = 'enabled,deleted' WHERE groupid = 2")
    db.execute("INSERT INTO sys_group (groupid, groupname, flags) VALUES (3, 'g3', 'enabled')")
    db.execute("INSERT INTO sys_groupuser (groupid, userid) VALUES (1, 7), (3, 7)")
    db.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (11, 0, 1, 'list,read'), "
               "(11, 0, 0, 'list,read')")
    db.execute("INSERT INTO sys_addfields (addfieldid, fieldname, `type`, indextableid) VALUES (3, 'add_3', 0, 0)")
    db.execute("ALTER TABLE sys_docidx_0 ADD COLUMN IF NOT EXISTS add_3 VARCHAR(50) NULL")
    db.execute("DELETE FROM sys_docidx_0")
    db.execute("DELETE FROM sys_addfieldxs")
    db.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights) VALUES "
               "(10, 3, 0, 1, 1, 'read'), (10, 3, 6, 0, 1, 'read'), (11, 3, 0, 0, 1, 'read'), "
               "(11, 3, 0, 3, 1, 'read')")
    db.execute("INSERT INTO sys_docidx_0 (gdocid, add_3) VALUES (100, 'x'), (101, 'y'), (200, 'x')")
    try:
        yield db
    finally:
        db.execute("DELETE FROM sys_addfieldxs")
        db.execute("DELETE FROM sys_docidx_0")
        db.execute("ALTER TABLE sys_docidx_0 DROP COLUMN IF EXISTS add_3")


@pytest.mark.parametrize("kind", ["launcher", "groups read alone"])
def test_field_rights_of_a_search_through_the_users_groups(mods, group_fields, tmp_path, kind):
    """The launcher's processes read the groups with the rights in one
    statement; with the profile's group resolution replaced, the worker
    reads them one by one.  Both answer as the table says, every request on
    a new connection."""
    profile = write_profile(mods, str(tmp_path), group_fields)
    if kind == "launcher":
        server = Server(mods, str(tmp_path), profile, workers=2)
    else:
        server = InProcessServer(mods, str(tmp_path), profile, workers=1)
        con = server.srv.con["demo"]
        asked = []

        def resolve_membership(**kw):
            asked.append(kw["userid"])
            return con.resolve_membership(**kw)

        server.srv.con.connections["demo"] = serverkit.StandIn(con, resolve_membership=resolve_membership)
    try:
        for name, hits, column in GROUP_FIELD_CASES:
            user = Session(server, name)
            f = mods.doc.VelkornAddfield()
            f.add, f.value = "add_3", "x"
            a = user.ask("reqSearch", data=search(mods, addfields=[f], selected_cols="gdocid,docname"))
            assert (a.reqtype, ids(a)) == ("respSearch", hits), name
            a = user.ask("reqSearch", data=search(mods, selected_cols="gdocid,add_3"))
            assert a.reqtype == "respSearch", a.data
            assert {r[0]: r[1] for r in a.data} == column, name
            user.close()
        if kind != "launcher":
            # the searches asked the replaced resolution (the logins ask it for
            # one user, not a list)
            assert sum(isinstance(a, list) for a in asked) == 2 * len(GROUP_FIELD_CASES)
    finally:
        server.stop()


@pytest.mark.parametrize("ftx, want", [
    (dict(searchstring="alpha", ftx_matchagainst=True), [100]),
    (dict(searchstring="+alpha", ftx_matchagainst=True, ftx_booleanmode=True), [100]),
    # documents without a text row are hits of the negation
    (dict(searchstring="alpha", ftx_matchagainst=True, searchstring_negated=True), [101, 102, 103]),
    (dict(searchstring="alpha", ftx_matchagainst=True, sqlwhere="gdocid = 102", sqlwhere_operator="OR"), [100, 102]),
])
def test_full_text_search(server, mods, ftx, want):
    vera = Session(server, "vera")
    assert ids(vera.ask("reqSearch", data=search(mods, **ftx))) == want


# ------------------------------------------------------------------ bookmarks

def fav(name, cond="", guid=None, constructive=False, dont=False, cols=None, arc=None):
    inner = ""
    if cond:
        inner += "<sqlwhere>%s</sqlwhere>" % cond.replace("&", "&amp;").replace("<", "&lt;").replace('"', "&quot;")
    if guid:
        inner += "<guid>%s</guid>" % guid
    if cols:
        inner += "<selected_cols>%s</selected_cols>" % cols
    if arc:
        inner += "<selectedarcid>%s</selectedarcid>" % arc
    inner += "<constructive>%s</constructive>" % constructive
    if dont:
        inner += "<dont_inheritate>True</dont_inheritate>"
    return '<fav name_fav="%s">%s</fav>' % (name.replace("&", "&amp;").replace('"', "&quot;"), inner)


def rows(db, *entries):
    for typ, uid, gid, favs in entries:
        db.execute("INSERT INTO sys_bookmarks (`type`, userid, groupid, `name`, bookmark) VALUES (%s, %s, %s, 'n', %s)",
                   (typ, uid, gid, "<bookmark>%s</bookmark>" % "".join(favs) if favs is not None else "<x/>"))


GUID = "5D0E6B2C-3A4B-4C5D-8E9F-0A1B2C3D4E5F"


def test_listing_kinds_groups_substitutes(server, mods, db):
    rows(db,
         (1, 4, 0, [fav("Own"), fav("Mine only", dont=True), fav("After")]),
         (0, 0, 1, [fav("Group", dont=True), fav("Group 2", constructive=True, arc=10)]),
         (0, 5, 0, [fav("Otto global"), fav("Otto private", dont=True)]),
         (1, 5, 0, [fav("Otto local")]),
         (2, 4, 0, [fav("Hist")]),
         (0, 0, 2, [fav("Other group")]),
         (2, 0, 1, None),            # no searches
         (0, 4, 0, []))
    db.execute("INSERT INTO sys_bookmarks (`type`, userid, groupid, bookmark) VALUES (1, 0, 1, '<bookmark><fav')")
    vera = Session(server, "vera")

    def listed(param):
        return [(s.name, s.id) for s in vera.ask("reqGetBookmarks", parameter=param).data or []]

    assert listed("locale") == [("Own", "1,4,0,0;strict;None"), ("Mine only", "1,4,0,1;strict;None"),
                                ("After", "1,4,0,2;strict;None")]
    assert listed("history;globale") == [("Group 2", "0,0,1,1;constructive;10"), ("Hist", "2,4,0,0;strict;None")]
    # a substitute sees the global searches of the user he stands in for
    db.execute("INSERT INTO sys_holiday (userid_src, userid_dst, `start`, `end`) "
               "VALUES (5, 4, CURDATE(), CURDATE())")
    assert sorted(listed("globale")) == [("Group 2", "0,0,1,1;constructive;10"),
                                         ("Otto global", "0,5,0,0;strict;None")]
    assert listed("nothing") == []
    j = vera.ask("reqGetBookmarks", parameter="locale;asjson")
    assert (j.parameter, j.data) == ("json", ["Own;1,4,0,0;strict;None", "Mine only;1,4,0,1;strict;None",
                                              "After;1,4,0,2;strict;None"])


def test_running_bookmarks(server, mods, db):
    rows(db,
         (1, 4, 0, [fav("Alpha", cond='doctxt like "%alpha%"'),
                    fav("By guid", cond="gdocid = 101", guid=GUID, cols="gdocid,username")]),
         (0, 0, 1, [fav("Hidden", dont=True), fav("Shared", cond="gdocid = 103")]),
         (1, 5, 0, [fav("Otto's")]),
         (0, 0, 2, [fav("Otto's group")]))
    vera = Session(server, "vera")
    a = vera.ask("reqExecuteBookmark", parameter="1,4,0,0;strict;None")
    assert (a.reqtype, ids(a)) == ("respSearch", [100])
    assert a.selected_cols == "gdocid,docname,username,docdate,doctxt"
    # by GUID, letter case ignored; a list holding username gets no su.username
    a = vera.ask("reqExecuteBookmark", parameter="1,4,0," + GUID.lower())
    assert (ids(a), a.selected_cols) == ([101], "gdocid,username,docname,docdate")
    # the position counts the hidden search of a group row: 1 is still "Shared"
    assert ids(vera.ask("reqExecuteBookmark", parameter="0,0,1,1")) == [103]
    not_found = "Lesezeichen konnte nicht gefunden werden."
    invalid = "Keine gültige ID des Lesezeichens übermittelt."
    cases = [("0,0,1,0", not_found),      # dont_inheritate from a group row
             ("1,5,0,0", not_found),      # another user's local row
             ("0,0,2,0", not_found),      # a group vera is not in
             ("1,4,0,2", not_found), ("1,4,0,-1", not_found), ("1,9,0,0", not_found),
             ("", invalid), ("1,4,0,x", invalid), ("1,4,0", invalid)]
    for param, text in cases:
        a = vera.ask("reqExecuteBookmark", parameter=param)
        assert (a.reqtype, a.data) == ("respError", text), param
    # a search naming a foreign bookmark runs on the client's own fields
    s = search(mods, bookmark="1,5,0,0", sqlwhere="gdocid = 101")
    assert ids(vera.ask("reqSearch", data=s)) == [101]


def test_bookmark_usercontext_token_is_checked(server, mods, db):
    rows(db, (1, 4, 0, [fav("All")]))
    vera = Session(server, "vera")
    assert 200 not in ids(vera.ask("reqExecuteBookmark", parameter="1,4,0,0;usercontext:5"))
    db.execute("INSERT INTO sys_holiday (userid_src, userid_dst, `start`, `end`) "
               "VALUES (5, 4, CURDATE(), CURDATE())")
    assert ids(vera.ask("reqExecuteBookmark", parameter="1,4,0,0;usercontext:5")) == [200]


def test_constructive_bookmark_in_a_search(server, mods, db):
    rows(db, (1, 4, 0, [fav("C", cond="gdocid = 100", constructive=True, cols="docname"), fav("S", cond="gdocid = 101")]))
    vera = Session(server, "vera")
    a = vera.ask("reqSearch", data=search(mods, bookmark="1,4,0,0"))
    assert (ids(a), a.selected_cols) == ([100], "gdocid,docname,username,docdate")
    # a strict one runs nothing
    a = vera.ask("reqSearch", data=search(mods, bookmark="1,4,0,1"))
    assert (a.reqtype, a.data, a.selected_cols) == ("respSearch", None, None)
    a = vera.ask("reqSearch", data=search(mods, bookmark="1,4,0"))
    assert a.reqtype == "respError"


def stored(db):
    return db.query("SELECT `type`, userid, groupid, `name`, bookmark FROM sys_bookmarks ORDER BY bookmarkid")


def test_saving_and_deleting(server, mods, db):
    vera, admin = Session(server, "vera"), Session(server, "admin")
    text = "<bookmark>" + fav("Quotes ' \" \\ 100% _x_") + "</bookmark>"
    ok = vera.ask("reqSaveBookmarks", parameter="1;4;0;first", data="<bookmark/>")
    assert (ok.reqtype, ok.data) == ("respOK", "reqSaveBookmarks ausgeführt")
    vera.ask("reqSaveBookmarks", parameter="1;4;0;second", data=text)
    vera.ask("reqSaveBookmarks", parameter="0;4;0;global", data=text)
    vera.ask("reqSaveBookmarks", parameter="0;0;1;group", data=text)
    assert stored(db) == [(1, 4, 0, "second", text), (0, 4, 0, "global", text), (0, 0, 1, "group", text)]
    assert [s.name for s in vera.ask("reqGetBookmarks", parameter="locale").data] == ["Quotes ' \" \\ 100% _x_"]
    # foreign rows: refused, nothing written
    for param in ("1;5;0;x", "0;0;2;x"):
        assert vera.ask("reqSaveBookmarks", parameter=param, data=text).reqtype == "respDenied", param
        assert vera.ask("reqDeleteGlobalBookmark", parameter=param.rsplit(";", 1)[0]).reqtype == "respDenied"
    assert len(stored(db)) == 3
    # errors: nothing sent, too many tokens, a bookmark that came as objects
    e = vera.ask("reqSaveBookmarks", parameter="1;4;0;x", data="")
    assert (e.reqtype, e.data) == ("respError", "Keine Lesezeichen übertragen")
    assert vera.ask("reqSaveBookmarks", parameter="1;4;0;a;b", data=text).reqtype == "respError"
    assert vera.ask("reqSaveBookmarks", parameter="1;4;0;x", data=[mods.doc.VelkornSearch()]).reqtype == "respError"
    assert stored(db)[0][3] == "second"
    # delete works on the row of the kind named, and a missing row is told
    d = vera.ask("reqDeleteGlobalBookmark", parameter="0;4;0")
    assert (d.reqtype, d.data) == ("respOK", "reqDeleteGlobalBookmark ausgeführt")
    assert [r[:3] for r in stored(db)] == [(1, 4, 0), (0, 0, 1)]
    d = vera.ask("reqDeleteGlobalBookmark", parameter="0;4;0")
    assert (d.reqtype, d.data) == ("respError", "Keine Lesezeichen zum Löschen gefunden")
    # an administrator acts for anybody
    assert admin.ask("reqSaveBookmarks", parameter="1;5;0;for otto", data=text).reqtype == "respOK"
    assert admin.ask("reqDeleteGlobalBookmark", parameter="0;0;1").reqtype == "respOK"
    assert [r[:3] for r in stored(db)] == [(1, 4, 0), (1, 5, 0)]


def test_search_in_the_clients_fav_form(server, mods, db):
    """The data of a search in the clients' own form (values as texts, no
    typ): found by its criteria; one the bookmark reader cannot read is an
    error answer and the session goes on."""
    db.execute("UPDATE sys_doc SET docname = %s WHERE gdocid = 102", ("O'Brien b-doc",))
    vera = Session(server, "vera")

    def ask_fav(fav):
        req = mods.xml.create_request(profile="demo", userid=vera.userid, sessionid=vera.sid, data="@")
        req._kvqReq__reqtype = "reqSearch"
        text = mods.xml.object_to_xml(req)
        text = text.decode("ascii") if isinstance(text, bytes) else text
        head, tail = text.split('<_kvqReq__data typ="str">@</_kvqReq__data>')
        vera.c.sock.sendall((head + fav + tail).encode("utf-8"))
        return vera.c.answer()

    a = ask_fav('<_kvqReq__data typ="fav" name_fav="Iren"><docname>O\'Brien</docname>'
                '<searchdate>2024-01-01  00:00:00</searchdate><searchdatehigh>2024-01-02  00:00:00'
                '</searchdatehigh><selected_cols>gdocid,docname</selected_cols></_kvqReq__data>')
    assert (a.reqtype, ids(a)) == ("respSearch", [102])
    bad = ask_fav('<_kvqReq__data typ="fav"><searchtype>drei</searchtype></_kvqReq__data>')
    assert bad.reqtype == "respError"
    assert vera.ask("reqSearch", data=search(mods, order="docname")).reqtype == "respSearch"

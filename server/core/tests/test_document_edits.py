"""Small edits of one document's data through the running server: last
change, private layer sharing, index values, tags, names, comments and
accounting rows, each under the document's rights."""
import decimal
import threading

import pytest

import vkdb
from serverkit import add_users, mods_fixture, Server, Session, users_fixture, write_profile

db36 = vkdb.database_fixture(36)

USERS = {1: ("admin", "pw-de-admin"), 4: ("vera", "pw-de-vera"), 5: ("otto", "pw-de-otto"),
         6: ("ida", "pw-de-ida")}
APWRITE, APREAD, APMODIFY = 8192, 16384, 2097152
RESET = ("sys_doc", "sys_doctxt", "sys_docidx_0", "sys_docidx_1", "sys_arcxs", "sys_docxs", "sys_addfieldxs",
         "sys_symlink", "sys_history", "sys_com", "sys_buchungscols", "sys_buchungsdaten")


mods = mods_fixture()


@pytest.fixture(scope="module")
def server(mods, db36, tmp_path_factory):
    x = db36.execute
    add_users(db36, USERS)
    x("CREATE TABLE sys_docidx_1 LIKE sys_docidx_0")
    x("ALTER TABLE sys_docidx_0 ADD COLUMN add_1 VARCHAR(255) NULL, ADD COLUMN add_4 VARCHAR(255) NULL, "
      "ADD COLUMN add_5 INT NULL")
    x("ALTER TABLE sys_docidx_1 ADD COLUMN add_2 VARCHAR(255) NULL")
    x("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, indextableid) VALUES "
      "(1, 'add_1', 'Betreff', 0, 0), (2, 'add_2', 'Kunde', 0, 1), (3, 'add_3', 'Fehlt', 0, 0), "
      "(4, 'add_4', 'Leer', 0, 0), (5, 'add_5', 'Zahl', 6, 0)")
    folder = str(tmp_path_factory.mktemp("docedits"))
    s = Server(mods, folder, write_profile(mods, folder, db36), workers=2)
    yield s
    s.stop()


users = users_fixture(USERS)


@pytest.fixture
def docs(server, db36):
    """Documents 7, 12, 13 in archive 10 (vera: write annotations, otto:
    change annotations, ida: read only), 30 in archive 11 (nobody)."""
    for t in RESET:
        db36.execute("DELETE FROM %s" % t)
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, docname) VALUES (7, 10, 'Sieben'), (12, 10, 'Zwölf'), "
                 "(13, 10, 'Dreizehn'), (30, 11, 'Dreißig')")
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (10, 4, 'list,read,modify,awrite'), "
                 "(10, 5, 'list,read,modify,amodify'), (10, 6, 'list,read'), (10, 1, 'list,read,modify')")
    return db36


def history(db, *cols):
    return db.query("SELECT %s FROM sys_history ORDER BY historyid" % ", ".join(cols))


def test_last_modification(users, docs):
    vera = users[4]
    a = vera.ask("reqLastModified", gdocid=0)
    assert (a.reqtype, a.data) == ("respError", "Keine Gdocid übergeben")
    a = vera.ask("reqLastModified", gdocid=99)
    assert (a.reqtype, a.data, a.userid) == ("respError", "Kein Dokument für die Gdocid 99", 0)
    a = vera.ask("reqLastModified", gdocid=7)
    assert (a.reqtype, a.userid, a.gdocid) == ("respLastModified", 4, 7)
    assert a.modified_date is not None and getattr(a, "modified_userid", None) is None
    docs.execute("UPDATE sys_doc SET modified_userid = 5 WHERE gdocid = 7")
    assert vera.ask("reqLastModified", gdocid=7).modified_userid == 5
    a = vera.ask("reqLastModified", gdocid=30)
    assert (a.reqtype, a.userid, a.gdocid) == ("respDenied", 0, 30)


def test_layer_sharing(server, users, docs):
    vera, mods = users[4], server.mods

    def user(uid, rights):
        u = mods.doc.VelkornUser()
        u.id, u.rights = uid, rights
        return u

    def rows():
        return dict(docs.query("SELECT userid, rights + 0 FROM sys_docxs WHERE gdocid = 7 AND src_userid = 4"))

    docs.execute("INSERT INTO sys_docxs (gdocid, src_userid, userid, rights) VALUES (7, 4, 5, 'read,apmodify')")
    cases = [  # elements -> rights of the rows afterwards
        ([user(5, APREAD | 2)], {5: 2 | APREAD}),                       # bits outside the layer stay as stored
        ([user(6, 0)], {5: 2 | APREAD, 6: 0}),                          # rights 0: a row without layer bits
        ([user(5, APWRITE), user(5, APMODIFY)], {5: 2 | APMODIFY, 6: 0}),  # the later one decides
        (user(6, APREAD), {5: 2 | APMODIFY, 6: APREAD}),                 # one element, not in a list
        ([], {5: 2 | APMODIFY, 6: APREAD}),                              # nothing to do, still answered
    ]
    for data, want in cases:
        a = vera.ask("reqShareLayer", gdocid=7, data=data)
        assert (a.reqtype, a.data) == ("respOK", "reqShareLayer ausgeführt"), data
        assert rows() == want, data
    # a third element without usable rights: the first two stay applied, its own withdrawal too
    bad = user(4, 0)
    bad.rights = "viel"
    a = vera.ask("reqShareLayer", gdocid=7, data=[user(5, 0), user(6, APWRITE), bad, user(1, APREAD)])
    assert a.reqtype == "respError"
    assert rows() == {5: 2, 6: APWRITE, 4: 0}


def test_index_values(users, docs):
    vera = users[4]
    docs.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, rights) VALUES (10, 1, 4, 'read'), "
                 "(10, 3, 4, 'read'), (10, 4, 4, 'read'), (10, 5, 4, 'read'), (11, 2, 4, 'read')")
    docs.execute("INSERT INTO sys_docidx_0 (gdocid, add_1, add_4, add_5) VALUES (7, 'Wert', '', 0), "
                 "(12, '0', NULL, 3)")
    docs.execute("INSERT INTO sys_docidx_1 (gdocid, add_2) VALUES (12, 'Zwei')")
    docs.execute("INSERT INTO sys_symlink (gdocid, arcid) VALUES (12, 11)")

    def values(gdocid, arcid):
        a = vera.ask("reqAddfields", gdocid=gdocid, arcid=arcid)
        assert a.reqtype == "respOK", a.data
        return [(f.id, f.value, f.modified) for f in a.data]

    # a missing column, "" and 0 stay unfilled; a stored text "0" fills
    assert values(7, 10) == [(1, "Wert", False), (3, None, False), (4, None, False), (5, None, False)]
    assert values(12, 10) == [(1, "0", False), (3, None, False), (4, None, False), (5, 3, False)]
    # another archive falls back to the document's own, and so does a link
    # archive where she may not read the document
    assert values(7, 11) == values(7, 10)
    assert values(12, 11) == values(12, 10)
    docs.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (11, 4, 'list')")
    assert values(12, 11) == values(12, 10)
    a = vera.ask("reqAddfields", gdocid=30, arcid=11)
    assert (a.reqtype, a.userid, a.gdocid) == ("respDenied", 0, 30)
    # a link archive where she reads it counts
    docs.execute("UPDATE sys_arcxs SET rights = 'list,read' WHERE arcid = 11")
    assert values(12, 11) == [(2, "Zwei", False)]
    # a field she may not read: its definition, without its value
    docs.execute("UPDATE sys_addfieldxs SET rights = 'write' WHERE fieldid = 1")
    assert values(12, 10) == [(1, None, False), (3, None, False), (4, None, False), (5, 3, False)]
    # no row in the index tables: every field unfilled
    docs.execute("DELETE FROM sys_docidx_0 WHERE gdocid = 7")
    assert [v for _, v, _ in values(7, 10)] == [None] * 4


def test_add_tag(server, users, docs):
    vera, otto = users[4], users[5]
    docs.execute("INSERT INTO sys_doctxt (gdocid, doctags) VALUES (7, 'a\nb'), (12, NULL), (13, 'x')")

    def tags(gdocid):
        return docs.query("SELECT doctags FROM sys_doctxt WHERE gdocid = %s", (gdocid,))[0][0]

    cases = [  # parameter -> (answer, gdocid of a refusal), tags of 7 and 12 afterwards
        ("c;7;12", ("respOK", None), "a\nb\nc", "c"),
        ("c;7;7", ("respOK", None), "a\nb\nc", "c"),          # already there: nothing written
        ("C;12", ("respOK", None), "a\nb\nc", "c\nC"),        # case counts
        (";7", ("respOK", None), "a\nb\nc\n", "c\nC"),        # an empty tag is a tag
        ("d;7;99;12", ("respDenied", 99), "a\nb\nc\n\nd", "c\nC"),  # stops at the unknown one
        ("e;30", ("respDenied", 30), "a\nb\nc\n\nd", "c\nC"),
    ]
    for param, (reqtype, refused), t7, t12 in cases:
        a = vera.ask("reqAddTag", parameter=param)
        assert (a.reqtype, a.gdocid if refused else None) == (reqtype, refused), param
        assert (tags(7), tags(12)) == (t7, t12), param
    assert vera.ask("reqAddTag", parameter="f;7;").reqtype == "respError"   # an empty id: nothing changes
    assert tags(7) == "a\nb\nc\n\nd"
    # two users adding tags to one document at the same time: every tag survives
    go = threading.Barrier(2)

    def add(user, prefix):
        go.wait()
        for i in range(15):
            assert user.ask("reqAddTag", parameter="%s%d;13" % (prefix, i)).reqtype == "respOK"

    threads = [threading.Thread(target=add, args=(u, p)) for u, p in ((vera, "v"), (otto, "o"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    got = tags(13).split("\n")
    assert sorted(got) == sorted(["x"] + ["v%d" % i for i in range(15)] + ["o%d" % i for i in range(15)])


def test_tag_replacement_and_names(users, docs):
    vera = users[4]
    docs.execute("INSERT INTO sys_doctxt (gdocid, doctags) VALUES (7, 'eins\nzwei'), (12, NULL)")
    a = vera.ask("reqSaveTags", parameter="7;12;30", data="x;;y")
    assert (a.reqtype, a.data) == ("respError", "Keine Berechtigung auf das Dokument [30]\n")
    # where the loader and the search read them
    assert docs.query("SELECT gdocid, doctags FROM sys_doctxt ORDER BY gdocid") == [(7, "x\n\ny"), (12, "x\n\ny")]
    assert history(docs, "gdocid", "taskid", "value1", "userid") == [(7, 218, "x,,y", 4), (12, 218, "x,,y", 4)]
    a = vera.ask("reqSaveTags", parameter="13")
    assert (a.reqtype, a.data) == ("respOK", "reqSaveTags ausgeführt")
    docs.execute("DELETE FROM sys_history")
    # names: the new name goes to the record, the history and the tags of sys_doctxt
    a = vera.ask("reqSaveDocName", parameter="7;30;12;13", data="Neu")
    assert a.reqtype == "respError"
    assert a.data == "Keine Berechtigung auf das Dokument [30]\n"
    assert docs.query("SELECT gdocid, docname FROM sys_doc ORDER BY gdocid") == [
        (7, "Neu"), (12, "Neu"), (13, "Neu"), (30, "Dreißig")]
    assert history(docs, "gdocid", "taskid", "value1", "value2") == [
        (7, 217, "Sieben", "Neu"), (12, 217, "Zwölf", "Neu"), (13, 217, "Dreizehn", "Neu")]
    assert docs.query("SELECT gdocid, doctags FROM sys_doctxt ORDER BY gdocid") == [
        (7, "x\n\ny\r\nNeu"), (12, "x\n\ny\r\nNeu"), (13, "Neu")]
    a = vera.ask("reqSaveDocName", parameter="7", data="Neu")     # unchanged: nothing written
    assert (a.reqtype, a.data) == ("respOK", "reqSaveDocName ausgeführt") and len(history(docs, "taskid")) == 3
    a = vera.ask("reqSaveDocName", parameter="12;13")
    assert (a.reqtype, a.data) == ("respError", "Kein Dokumententitel übergeben [12, 13]\n")


def test_tags_read_back_by_the_next_load(users, docs):
    vera = users[4]

    def loaded(gdocid):
        a = vera.ask("reqDoc", gdocid=gdocid, parameter="base;text")
        assert a.reqtype == "respDoc", a.data
        return list(a.data.tags)

    steps = [  # request, parameter, data -> tags of 7 and 12 as the next load shows them
        ("reqAddTag", "neu;7", None, ["neu"], []),                   # a document without a text row
        ("reqSaveTags", "7;12", "neu;zwei", ["neu", "zwei"], ["neu", "zwei"]),
        ("reqAddTag", "drei;7;12", None, ["neu", "zwei", "drei"], ["neu", "zwei", "drei"]),
        ("reqSaveTags", "7", "zwei", ["zwei"], ["neu", "zwei", "drei"]),   # removal of two
        ("reqSaveTags", "12", None, ["zwei"], []),                          # all removed
        ("reqAddTag", "O'Brien;12", None, ["zwei"], ["O'Brien"]),
        ("reqSaveDocName", "7", "Titel", ["zwei", "Titel"], ["O'Brien"]),
    ]
    for req, param, data, t7, t12 in steps:
        a = vera.ask(req, parameter=param, data=data)
        assert a.reqtype == "respOK", (req, param, a.data)
        assert (loaded(7), loaded(12)) == (t7, t12), (req, param)


def test_comments(users, docs):
    vera, otto, ida = users[4], users[5], users[6]
    text = "Er sagte: \"Rock 'n' Roll\" \\ C:\\temp\nzweite Zeile"

    def comments():
        return docs.query("SELECT commentid, userid, `comment` FROM sys_com ORDER BY commentid")

    assert vera.ask("reqCreateCommentary", gdocid=7, data=text).data == "reqCreateCommentary ausgeführt"
    assert otto.ask("reqCreateCommentary", gdocid=7, data="von otto").reqtype == "respOK"
    (v_id, _, got), (o_id, _, _) = comments()
    assert got == text
    cases = [  # user, request, comment id, answer; the history task when it changed something
        (ida, "reqCreateCommentary", None, "respDenied", None),     # read only: the gate
        (vera, "reqModifyCommentary", o_id, "respError", None),     # another's comment needs amodify
        (otto, "reqModifyCommentary", v_id, "respOK", 310),         # amodify changes any comment
        (vera, "reqModifyCommentary", v_id, "respOK", 310),         # one's own with awrite
        (vera, "reqModifyCommentary", 9999, "respError", None),     # unknown id
        (otto, "reqDeleteCommentary", v_id, "respError", None),     # only the author deletes
        (vera, "reqDeleteCommentary", v_id, "respOK", 311),
        (vera, "reqDeleteCommentary", v_id, "respError", None),     # gone already
    ]
    for user, req, cid, want, task in cases:
        docs.execute("DELETE FROM sys_history")
        a = user.ask(req, gdocid=7, parameter=cid, data=text + "!")
        assert a.reqtype == want, (user.userid, req, cid)
        assert history(docs, "taskid", "userid") == ([(task, user.userid)] if task else []), (user.userid, req, cid)
    assert comments() == [(o_id, 5, "von otto")]
    # a comment of another document is not this document's
    a = otto.ask("reqModifyCommentary", gdocid=12, parameter=o_id, data="x")
    assert (a.reqtype, a.data) == ("respError", "Fehler beim Ändern des Kommentars")


def test_accounting_rows(server, users, docs):
    vera, ida = users[4], users[6]
    docs.execute("INSERT INTO sys_buchungscols (tblname, gridname) VALUES ('betrag', 'Betrag'), "
                 "('konto', 'Konto'), ('geist', 'Geist'), ('konto`; drop table sys_doc; --', 'Böse')")

    def rows(gdocid=7):
        return docs.query("SELECT idsys_buchungsdaten, betrag, konto FROM sys_buchungsdaten WHERE gdocid = %s "
                          "ORDER BY idsys_buchungsdaten", (gdocid,))

    a = vera.ask("reqSaveAccountingData", shortxml=False, gdocid=7, data=[[None, [["Betrag", "12.50"], ["Konto", "4711"]]],
                                                          [None, [["Konto", "1"], ["Konto", "2"]]]])
    assert (a.reqtype, a.data) == ("respOK", "reqSaveAccountingData ausgeführt")
    (r1, b1, k1), (r2, b2, k2) = rows()
    assert (b1, k1, b2, k2) == (decimal.Decimal("12.50"), "4711", None, "2")
    docs.execute("INSERT INTO sys_buchungsdaten (gdocid, konto) VALUES (12, 'fremd')")
    (r3, _, _), = rows(12)
    a = vera.ask("reqSaveAccountingData", shortxml=False, gdocid=7, data=[[r1, [["Konto", "9"]]], [r3, [["Konto", "x"]]]])
    assert a.reqtype == "respOK"
    assert rows() == [(r1, b1, "9"), (r2, None, "2")] and rows(12) == [(r3, None, "fremd")]
    # a malformed entry anywhere writes nothing and is answered once, by the general error
    for bad in ([[None, [["Betrag", "1"]]], [None, [["Geist", "1"]]]],     # not a real column
                [[None, [["Betrag", "1"]]], [None, [["Böse", "1"]]]],
                [[None, [["Betrag", "1"]]], [None, []]],
                [[None, [["Betrag", "1"]]], [None]]):
        a = vera.ask("reqSaveAccountingData", shortxml=False, gdocid=7, data=bad)
        assert a.reqtype == "respError", bad
        vera.c.silent(0.2)
        assert len(rows()) == 2, bad
    vera.send("reqSaveAccountingData", shortxml=False, gdocid=0, data=[[None, [["Betrag", "1"]]]])
    vera.c.silent()
    a = ida.ask("reqSaveAccountingData", shortxml=False, gdocid=7, data=[[None, [["Betrag", "1"]]]])
    assert (a.reqtype, a.userid, a.gdocid) == ("respDenied", 0, 7)
    # loading: grid names; a grid name given to two columns keeps the later column's value
    a = vera.ask("reqLoadAccountingData", gdocid=7)
    assert (a.reqtype, a.gdocid) == ("respLoadAccountingData", 7)
    assert a.data == {r1: {"Betrag": b1, "Konto": "9"}, r2: {"Konto": "2"}}
    docs.execute("INSERT INTO sys_buchungscols (tblname, gridname) VALUES ('betrag', 'Konto')")
    a = vera.ask("reqLoadAccountingData", gdocid=7)
    assert a.data == {r1: {"Konto": "9"}, r2: {"Konto": "2"}}
    a = ida.ask("reqLoadAccountingData", gdocid=30)
    assert (a.reqtype, a.gdocid) == ("respDenied", 30)

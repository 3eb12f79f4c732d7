"""What users may read, through a server of several processes (each request
on a connection of its own): a search shows the content of a document
(full texts, index values, state bits) only to users who may read it and
an index or state field only to users with its read right, in reqSearch,
stored searches and reqDoc; a failed read of the stored searches is an
error, not a short list; a search answer is bounded in bytes; requests about documents a
user may not read answer as for missing ones and write nothing; TLS 1.2
offers only forward-secret AEAD suites."""
import os
import ssl
import socket
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from test_processes import Server, ask  # noqa: E402
from test_launcher import PASSWORD, db36, home, mods  # noqa: E402,F401
from serverkit import load_mods, password_hash  # noqa: E402

PW = "pw-read-rights"
# users without groups: reader and fieldless read archive 20, lister may
# only list it, dropbox list and import; fieldless lacks the read right on
# the field add_31
USERS = {"reader": 3, "lister": 4, "dropbox": 5, "fieldless": 6}
ARCHIVE_RIGHTS = {"reader": "list,read", "lister": "list", "dropbox": "list,import", "fieldless": "list,read"}
# user -> (may read the document, may read the field add_31)
MAY = {"reader": (True, True), "lister": (False, True), "dropbox": (False, True), "fieldless": (True, False)}
TEXT, FIELDTXT = "geheimer inhalt", "feldtext"


@pytest.fixture
def rights_db(home, db36):
    x = db36.execute
    for t in ("sys_doc", "sys_doctxt", "sys_arcxs", "sys_docxs", "sys_addfields", "sys_addfieldxs", "sys_bookmarks",
              "sys_history", "sys_docidx_0", "sys_groupuser", "sys_statefields", "sys_statefieldxs"):
        x("DELETE FROM %s" % t)
    for name, uid in USERS.items():
        x("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (%s, %s, %s, 'enabled') "
          "ON DUPLICATE KEY UPDATE userpass=VALUES(userpass)", (uid, name, password_hash(PW)))
        x("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (20, %s, %s)", (uid, ARCHIVE_RIGHTS[name]))
    x("INSERT IGNORE INTO sys_arc (arcid, arcname, tblname, type) VALUES (20, 'Vertraege', 'vertraege', 1)")
    x("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, indextableid) VALUES "
      "(30, 'add_30', 'Offen', 0, 0), (31, 'add_31', 'Geheim', 0, 0)")
    for f in ("add_30", "add_31"):
        x("ALTER TABLE sys_docidx_0 ADD COLUMN IF NOT EXISTS %s VARCHAR(50) NULL" % f)
    # add_30: the default row (users without groups); add_31: user rows
    x("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights) VALUES (20, 30, 0, 0, 1, 'read')")
    for name in ("reader", "lister", "dropbox"):
        x("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights) VALUES (20, 31, %s, 0, 2, 'read')",
          (USERS[name],))
    # the state field 40 (bit 1 of docstate_0): the same rights as add_31;
    # 41 (bit 2): the default row; bit 8 belongs to no state field
    x("INSERT INTO sys_statefields (stateid, displayname, bitmask, indexcolumnid) VALUES (40, 'Bezahlt', 1, 0), "
      "(41, 'Offen', 2, 0)")
    for name in ("reader", "lister", "dropbox"):
        x("INSERT INTO sys_statefieldxs (arcid, fieldid, userid, groupid, pos, rights) VALUES (20, 40, %s, 0, 1, 'read')",
          (USERS[name],))
    x("INSERT INTO sys_statefieldxs (arcid, fieldid, userid, groupid, pos, rights) VALUES (20, 41, 0, 0, 2, 'read')")
    x("INSERT INTO sys_doc (gdocid, arcid, docname, docdate, docstate_0) VALUES (70, 20, 'Vertrag', '2024-01-02', 11), "
      "(71, 20, 'Zweit', '2024-01-01', 2)")
    x("INSERT INTO sys_doctxt (gdocid, doctxt, fieldtxt) VALUES (70, %s, %s), (71, 'anderes', 'anderes')",
      (TEXT, FIELDTXT))
    x("INSERT INTO sys_docidx_0 (gdocid, add_30, add_31) VALUES (70, 'offen', 'geheim'), (71, 'offen', 'aaa')")
    for name, uid in USERS.items():
        x("INSERT INTO sys_bookmarks (`type`, userid, groupid, `name`, bookmark) VALUES (1, %s, 0, 'n', %s)",
          (uid, "<bookmark><fav name_fav=\"Spalten\"><sqlwhere>docname = &quot;Vertrag&quot;</sqlwhere>"
                "<selected_cols>gdocid,doctxt,add_31,docstate_0</selected_cols><constructive>False</constructive></fav>"
                "<fav name_fav=\"Feld\"><sqlwhere>add_31 = &quot;geheim&quot;</sqlwhere>"
                "<constructive>False</constructive></fav></bookmark>"))
    return home


def session(s, name, password=PW):
    """A login whose connection stays open (the session ends with it)."""
    c = s.client()
    a = c.login("demo", name, password)
    assert a.reqtype == "respAuth", a.data
    s.__dict__.setdefault("logins", []).append(c)
    return a.userid, a.sid


def on_new_connection(s, user, reqtype, **kw):
    """One request on a connection of its own (any process)."""
    c = s.client()
    try:
        return ask(c, reqtype, *user, **kw)
    finally:
        c.close()


def search_obj(s, **kw):
    o = s.mods.doc.VelkornSearch()
    for k, v in kw.items():
        setattr(o, k, v)
    return o


def table(answer):
    """The rows of a search answer as dicts by column name, by document."""
    assert answer.reqtype == "respSearch", answer.data
    names = answer.selected_cols.split(",") if answer.selected_cols else []
    return {r[0]: dict(zip(names, r)) for r in answer.data or []}, names


def test_search_and_load_show_only_what_the_user_may_read(rights_db):
    s = Server(rights_db)
    s.mods = load_mods()
    try:
        for name, (doc, field) in MAY.items():
            user = session(s, name)

            def search(**kw):
                return on_new_connection(s, user, "reqSearch", data=search_obj(s, **kw))

            # the columns: listing columns always, content only where he reads
            # (of docstate_0 the bits of the state fields he reads, and those of no field)
            rows, names = table(search(selected_cols="gdocid,docname,doctxt,fieldtxt,add_30,add_31,docstate_0",
                                       sqlwhere='docname = "Vertrag"'))
            assert ("add_31" in names) is field, (name, names)
            row = rows[70]
            states = 8 | (1 if doc and field else 0) | (2 if doc else 0)
            # (the field text of one without a field's right is made of the
            # fields he reads: here add_30 alone)
            want = {"gdocid": 70, "docname": "Vertrag", "doctxt": TEXT if doc else None,
                    "fieldtxt": (FIELDTXT if field else "offen") if doc else None,
                    "add_30": "offen" if doc else None,
                    "docstate_0": states}
            if field:
                want["add_31"] = "geheim" if doc else None
            assert row == want, (name, row)
            # filters on content find nothing he may not read
            add31 = s.mods.doc.VelkornAddfield()
            add31.add, add31.value = "add_31", "geheim"
            paid = s.mods.doc.VelkornStatefield()
            paid.id, paid.value = 40, True
            for kw, hit in (
                    (dict(sqlwhere='docname = "Vertrag"'), True),
                    (dict(sqlwhere='doctxt like "%geheim%"'), doc),
                    (dict(sqlwhere='fieldtxt like "%feld%"'), doc and field),
                    (dict(sqlwhere='add_30 = "offen" and docname = "Vertrag"'), doc),
                    (dict(sqlwhere='add_31 = "geheim"'), doc and field),
                    (dict(sqlwhere='add_31 = "geheim" or docname = "Vertrag"'), doc and field),
                    (dict(addfields=[add31]), doc and field),
                    (dict(statefields=[paid]), doc and field),
                    (dict(sqlwhere="docstate_0 = 11"), doc and field),
                    (dict(sqlwhere="sd.docstate_0 > 8 or docname = 'Vertrag'"), doc and field),
                    (dict(state=1), doc and field),
                    (dict(state=10), doc),  # bits of 41 and of no field
                    (dict(searchstring="geheim"), doc)):
                got = sorted(table(search(**kw))[0])
                assert got == ([70] if hit else []), (name, kw, got)
            # a sort key he may not read everywhere is dropped (default order: gdocid)
            for order in ("add_31 asc", "docstate_0 asc"):
                got = list(table(search(order=order))[0])
                assert got == ([71, 70] if doc and field else [70, 71]), (name, order, got)
            # stored searches run with the same rules
            a = on_new_connection(s, user, "reqExecuteBookmark", parameter="1,%d,0,0" % user[0])
            rows, names = table(a)
            assert ("add_31" in names) is field and rows[70]["doctxt"] == (TEXT if doc else None), (name, rows)
            assert rows[70]["docstate_0"] == states, (name, rows)
            a = on_new_connection(s, user, "reqExecuteBookmark", parameter="1,%d,0,1" % user[0])
            assert sorted(table(a)[0]) == ([70] if doc and field else []), name
            # the document's load: only for readers, only the fields they read
            a = on_new_connection(s, user, "reqDoc", gdocid=70, parameter="base;fields")
            if not doc:
                assert a.reqtype == "respDenied", (name, a.reqtype)
            else:
                assert a.reqtype == "respDoc", (name, a.reqtype)
                assert sorted(a.data.fields) == (["add_30", "add_31"] if field else ["add_30"]), name
                assert sorted(a.data.statefields) == (["Bezahlt", "Offen"] if field else ["Offen"]), name
                assert a.data.states[0] == states, (name, a.data.states)
    finally:
        out = s.stop()
    assert s.p.returncode == 0, out


def test_a_field_read_in_some_archives_only(rights_db, db36):
    # archive 21: everybody reads it, and its default row gives add_31 to
    # every user without a group (fieldless too)
    x = db36.execute
    x("INSERT IGNORE INTO sys_arc (arcid, arcname, tblname, type) VALUES (21, 'Offen', 'offen', 1)")
    for uid in USERS.values():
        x("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (21, %s, 'list,read')", (uid,))
    x("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights) VALUES (21, 31, 0, 0, 1, 'read')")
    x("INSERT INTO sys_statefieldxs (arcid, fieldid, userid, groupid, pos, rights) VALUES (21, 40, 0, 0, 1, 'read'), "
      "(21, 41, 0, 0, 2, 'read')")
    x("INSERT INTO sys_doc (gdocid, arcid, docname, docstate_0) VALUES (72, 21, 'Frei', 1)")
    x("INSERT INTO sys_docidx_0 (gdocid, add_31) VALUES (72, 'frei')")
    s = Server(rights_db)
    s.mods = load_mods()
    try:
        # the same for the state field 40 (bit 1 of docstate_0)
        for name, want, states in (("fieldless", {70: None, 71: None, 72: "frei"}, {70: 10, 71: 2, 72: 1}),
                                   ("reader", {70: "geheim", 71: "aaa", 72: "frei"}, {70: 11, 71: 2, 72: 1})):
            user = session(s, name)

            def search(**kw):
                return table(on_new_connection(s, user, "reqSearch", data=search_obj(s, **kw)))[0]

            rows = search(selected_cols="gdocid,add_31")
            assert {g: r["add_31"] for g, r in rows.items()} == want, name
            assert sorted(search(sqlwhere="add_31 is not null")) == sorted(g for g, v in want.items() if v), name
            # the sort key stays only for the one who reads it everywhere
            assert list(search(order="add_31 desc")) == ([70, 72, 71] if name == "reader" else [70, 71, 72]), name
            rows = search(selected_cols="gdocid,docstate_0 as st")
            assert {g: r["st"] for g, r in rows.items()} == states, name
            got = sorted(search(sqlwhere="docstate_0 < 3"))
            assert got == sorted(g for g, v in states.items() if v < 3 and (g == 72 or name == "reader")), (name, got)
            assert list(search(order="docstate_0 asc")) == ([72, 71, 70] if name == "reader" else [70, 71, 72]), name
    finally:
        out = s.stop()
    assert s.p.returncode == 0, out


def test_search_answer_is_bounded_in_bytes(rights_db, db36):
    for i in range(100, 160):
        db36.execute("INSERT INTO sys_doc (gdocid, arcid, docname) VALUES (%s, 20, %s)", (i, "x" * 200))
    s = Server(rights_db, "--set", "max_search_bytes=4000")
    s.mods = load_mods()
    try:
        user = session(s, "reader")
        a = on_new_connection(s, user, "reqSearch", data=search_obj(s, selected_cols="gdocid,docname"))
        # rows of 40 + 39 and 40 + 37 bytes, then of 40 + 232: 14 of them fit beside the first two
        assert a.reqtype == "respSearch" and len(a.data) == 16 and a.truncated is True
        assert [r[0] for r in a.data] == [70, 71] + list(range(100, 114))
        j = on_new_connection(s, user, "reqSearch", data=search_obj(s, selected_cols="gdocid,docname"),
                              parameter="asjson")
        assert len(j.data) == 16 and j.truncated is True
        # what fits is not cut
        a = on_new_connection(s, user, "reqSearch", data=search_obj(s, selected_cols="gdocid", maxvalues=5))
        assert len(a.data) == 5 and not getattr(a, "truncated", False)
    finally:
        out = s.stop()
    assert s.p.returncode == 0, out
    assert "Suchergebnis auf 4000 Bytes gekürzt" in open(os.path.join(rights_db[1], "log", "velkorn-server.log"),
                                                         encoding="utf-8").read()


def test_requests_on_unreadable_documents_answer_as_for_missing_ones(rights_db, db36):
    s = Server(rights_db)
    s.mods = load_mods()
    try:
        lister, reader = session(s, "lister"), session(s, "reader")

        def without_session(gdocid):
            c = s.client()
            try:
                c.send_obj(c.mods.xml.create_request(reqtype="reqCalculateExpiredDate", profile="demo",
                                                      gdocid=gdocid))
                return c.answer(timeout=60)
            finally:
                c.close()

        def seen(a):
            return a.reqtype, a.data, a.datatype

        # without a session nothing tells which documents exist
        assert seen(without_session(70)) == seen(without_session(99999))
        # with one, a document he may not read answers as a missing one
        assert seen(on_new_connection(s, lister, "reqCalculateExpiredDate", gdocid=70)) == \
            seen(on_new_connection(s, lister, "reqCalculateExpiredDate", gdocid=99999)) == ("respError", None, None)
        # a history entry for a document he may not read: refused, nothing written
        h = s.mods.doc.VelkornHistory()
        h.gdocid, h.taskid, h.value1 = 70, 900, "x"
        a = on_new_connection(s, lister, "reqSaveHistory", data=[h])
        assert a.reqtype == "respDenied", a.data
        assert db36.query("SELECT COUNT(*) FROM sys_history WHERE taskid = 900") == [(0,)]
        assert on_new_connection(s, reader, "reqSaveHistory", data=[h]).data == "History geschrieben"
        assert db36.query("SELECT userid FROM sys_history WHERE taskid = 900") == [(USERS["reader"],)]
        # a document name for an id that is no number gets the refusal of a
        # document he may not change (reader has no modify right), no server error
        a = on_new_connection(s, reader, "reqSaveDocName", parameter="abc;70", data="Neu")
        assert a.reqtype == "respError", a.data
        assert "Keine Berechtigung auf das Dokument [abc]" in a.data and "Keine Berechtigung auf das Dokument [70]" in a.data
        assert db36.query("SELECT docname FROM sys_doc WHERE gdocid = 70") == [("Vertrag",)]
        # the bookmark row of user 0 and group 0 (read by every user without
        # a group) is the administrator's alone
        a = on_new_connection(s, reader, "reqSaveBookmarks", parameter="1;0;0;alle", data="<bookmark/>")
        assert a.reqtype == "respDenied"
        assert db36.query("SELECT COUNT(*) FROM sys_bookmarks WHERE userid = 0 AND groupid = 0") == [(0,)]
        admin = session(s, "admin", PASSWORD)
        a = on_new_connection(s, admin, "reqSaveBookmarks", parameter="1;0;0;alle", data="<bookmark/>")
        assert a.reqtype == "respOK", a.data
    finally:
        out = s.stop()
    assert s.p.returncode == 0, out


def test_a_failed_bookmark_read_is_an_error_answer(rights_db, db36):
    s = Server(rights_db)
    try:
        user = session(s, "reader")

        def listed():
            a = on_new_connection(s, user, "reqGetBookmarks", parameter="globale;locale")
            return a.reqtype, [b.name for b in a.data or []] if a.reqtype == "respGetBookmarks" else a.data

        assert listed() == ("respGetBookmarks", ["Spalten", "Feld"])
        db36.execute("RENAME TABLE sys_bookmarks TO sys_bookmarks_away")
        try:
            # not an empty (or shortened) list that passes for the whole one
            assert listed() == ("respError", "Fehler beim Lesen der Lesezeichen")
        finally:
            db36.execute("RENAME TABLE sys_bookmarks_away TO sys_bookmarks")
        assert listed() == ("respGetBookmarks", ["Spalten", "Feld"])
    finally:
        out = s.stop()
    assert s.p.returncode == 0, out


def handshake(port, ciphers):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_ciphers(ciphers)
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        with ctx.wrap_socket(raw) as tls:
            return tls.cipher()[0]


def test_tls12_offers_only_forward_secret_aead_suites(rights_db):
    s = Server(rights_db)
    try:
        for weak in ("AES128-SHA:AES256-SHA", "AES128-GCM-SHA256:AES256-SHA256", "ECDHE-RSA-AES128-SHA"):
            with pytest.raises(ssl.SSLError):
                handshake(s.port, weak)
        assert handshake(s.port, "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305") in (
            "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-CHACHA20-POLY1305")
        # a normal client (TLS 1.3 included) logs in
        user = session(s, "reader")
        assert user[0] == USERS["reader"]
    finally:
        out = s.stop()
    assert s.p.returncode == 0, out

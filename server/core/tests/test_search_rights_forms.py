"""A search gives a user no more than his rights whatever form a condition
comes in, through a server of several processes over TLS (each request on
a connection of its own): an index- or state-field condition in every
member form a client may send (the private value, a plain `value`, a range,
wildcards, the search's `searchfields`, a stored search's typed entries)
confirms nothing for a user who may only list the document or who lacks
the field's right; the field text shows only the fields he reads, in a
search and in reqDoc, and a search over it confirms no hidden value; the
notes of a resubmission reach only its recipient and those who stand in
for him or share its group."""
import datetime

import pytest

import vkdb
import serverkit
from serverkit import Server, make_certs, mods_fixture, write_profile

db36 = vkdb.database_fixture(36)
mods = mods_fixture()

PW = "pw-fürs-Formular"
# jürgen reads the archive and every field; ólafur may only list it; søren
# reads it but not add_42 (nor the state field 50); zoë is away today and
# søren stands in for her; søren is in the group Prüfer
USERS = {21: "jürgen", 22: "ólafur", 23: "søren", 24: "zoë"}
ARC = 30
HIDDEN = "GEHEIM-ΑΛΦΑ"
STORED_FIELDTXT = "Straße\nGüte\n%s\n04.03.2026" % HIDDEN
SOREN_FIELDTXT = "Straße\nGüte\n04.03.2026"
# user -> (may read the document, may read add_42 and state field 50)
MAY = {"jürgen": (True, True), "ólafur": (False, True), "søren": (True, False)}


@pytest.fixture
def db(db36):
    x = db36.execute
    for t in ("sys_doc", "sys_doctxt", "sys_arc", "sys_arcxs", "sys_docxs", "sys_user", "sys_group",
              "sys_groupuser", "sys_holiday", "sys_bookmarks", "sys_addfields", "sys_addfieldxs",
              "sys_statefields", "sys_statefieldxs", "sys_timer", "sys_docidx_0"):
        x("DELETE FROM %s" % t)
    for uid, name in USERS.items():
        x("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (%s, %s, %s, 'enabled')", (uid, name, PW))
    x("INSERT INTO sys_arc (arcid, lgrid, arcname, `type`) VALUES (%s, 0, 'Verträge', 1)", (ARC,))
    for uid, rights in ((21, "list,read"), (22, "list"), (23, "list,read"), (24, "list,read")):
        x("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (%s, %s, 0, %s)", (ARC, uid, rights))
    x("INSERT INTO sys_group (groupid, groupname, flags) VALUES (7, 'Prüfer', 'enabled')")
    x("INSERT INTO sys_groupuser (groupid, userid) VALUES (7, 23)")
    today = datetime.date.today()
    x("INSERT INTO sys_holiday (userid_src, userid_dst, `start`, `end`) VALUES (24, 23, %s, %s)",
      (today - datetime.timedelta(days=1), today + datetime.timedelta(days=1)))
    x("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, indextableid) VALUES "
      "(41, 'add_41', 'Öffentlich', 0, 0), (42, 'add_42', 'Geheimnis', 0, 0), (43, 'add_43', 'Datum', 1, 0)")
    x("ALTER TABLE sys_docidx_0 ADD COLUMN IF NOT EXISTS add_41 VARCHAR(80) NULL, "
      "ADD COLUMN IF NOT EXISTS add_42 VARCHAR(80) NULL, ADD COLUMN IF NOT EXISTS add_43 DATETIME NULL")
    # (zoë reads no more than søren: a load counts the rights of those he
    # stands in for)
    for fid, readers in ((41, (21, 22, 23, 24)), (42, (21, 22)), (43, (21, 22, 23, 24))):
        for uid in readers:
            x("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights) VALUES (%s, %s, %s, 0, 1, "
              "'read')", (ARC, fid, uid))
    # state field 50: bit 1 of docstate_0, hidden from søren; 51: bit 2, read by all
    x("INSERT INTO sys_statefields (stateid, displayname, bitmask, indexcolumnid) VALUES (50, 'Geprüft', 1, 0), "
      "(51, 'Offen', 2, 0)")
    for fid, readers in ((50, (21, 22)), (51, (21, 22, 23, 24))):
        for uid in readers:
            x("INSERT INTO sys_statefieldxs (arcid, fieldid, userid, groupid, pos, rights) VALUES (%s, %s, %s, 0, 1, "
              "'read')", (ARC, fid, uid))
    x("INSERT INTO sys_doc (gdocid, arcid, userid, docname, docdate, docstate_0) VALUES "
      "(900, %s, 21, 'Vertrag Ä', '2026-03-04', 1)", (ARC,))
    x("INSERT INTO sys_docidx_0 (gdocid, add_41, add_42, add_43) VALUES (900, 'Straße;Güte', %s, '2026-03-04 10:00:00')",
      (HIDDEN,))
    x("INSERT INTO sys_doctxt (gdocid, doctxt, fieldtxt) VALUES (900, 'Vertragstext über Äpfel', %s)",
      (STORED_FIELDTXT,))
    # resubmissions: jürgen's own, zoë's (søren stands in for her), the group's
    x("INSERT INTO sys_timer (timid, gdocid, groupid, userid_work, userid_shed, info, `comment`) VALUES "
      "(1, 900, 0, 21, 24, 'Ínfo für Jürgen', 'Notiz für Jürgen'), "
      "(2, 900, 0, 24, 21, 'Ínfo für Zoë', 'Notiz für Zoë'), "
      "(3, 900, 7, 0, 21, 'Ínfo der Prüfer', 'Notiz der Prüfer')")
    # a stored search per user whose entry is in the typed object form with a plain `value`
    entry = ('<item typ="VelkornAddfield"><add typ="str">add_42</add><value typ="str">GEHEIM-Α*</value></item>')
    for uid in USERS:
        x("INSERT INTO sys_bookmarks (`type`, userid, groupid, `name`, bookmark) VALUES (1, %s, 0, 'n', %s)",
          (uid, '<bookmark><fav name_fav="Geheim"><constructive>False</constructive><searchfields>%s'
                '</searchfields></fav></bookmark>' % entry))
    yield db36
    x("ALTER TABLE sys_docidx_0 DROP COLUMN IF EXISTS add_41, DROP COLUMN IF EXISTS add_42, "
      "DROP COLUMN IF EXISTS add_43")


@pytest.fixture
def server(mods, db, tmp_path):
    make_certs(str(tmp_path))
    s = Server(mods, str(tmp_path), write_profile(mods, str(tmp_path), db), workers=1)
    assert s.tls
    yield s
    s.stop()


def sessions(server):
    return {name: serverkit.Session(server, name, PW) for name in MAY}


def search(mods, **kw):
    s = mods.doc.VelkornSearch()
    for k, v in kw.items():
        setattr(s, k, v)
    return s


def hits(answer):
    assert answer.reqtype == "respSearch", answer.data
    return sorted(r[0] for r in answer.data or [])


def ask_fav(session, fav):
    """reqSearch whose data is a search in the clients' fav form (`fav`,
    the element as they write it)."""
    mods = session.mods
    req = mods.xml.create_request(profile="demo", userid=session.userid, sessionid=session.sid, data="@")
    req._kvqReq__reqtype = "reqSearch"
    text = mods.xml.object_to_xml(req)
    text = text.decode("ascii") if isinstance(text, bytes) else text
    head, tail = text.split('<_kvqReq__data typ="str">@</_kvqReq__data>')
    c = session.fresh()
    c.sock.sendall((head + fav + tail).encode("utf-8"))
    return c.answer()


def addfield(mods, add, private=None, plain=None, high=None):
    """An index-field condition with its value in the private member, in a
    plain member `value` beside it (as the object reader takes a client's
    `<value>`), or both; `high` the upper end of a range."""
    f = mods.doc.VelkornAddfield()
    f.add = add
    if private is not None:
        f.value = private
    if plain is not None:
        f.__dict__["value"] = plain
    if high is not None:
        f.valuehigh = high
    return f


def statefield(mods, sid=None, private=None, plain=None, mask=None, column=None):
    f = mods.doc.VelkornStatefield()
    if sid is not None:
        f.id = sid
    if private is not None:
        f.value = private
    if plain is not None:
        f.__dict__["value"] = plain
    if mask is not None:
        f.__dict__["_VelkornStatefield__bitmask"] = mask
        f.__dict__["bitmask"] = mask
    if column is not None:
        f.indexcolumnid = column
    return f


# form -> the search's members; each finds document 900 only for a user who
# reads the document and add_42 (or the state field 50)
HIDDEN_FORMS = {
    "private value": lambda m: dict(addfields=[addfield(m, "add_42", private=HIDDEN)]),
    "private wildcard": lambda m: dict(addfields=[addfield(m, "add_42", private="GEHEIM-Α*")]),
    "plain value": lambda m: dict(addfields=[addfield(m, "add_42", plain=HIDDEN)]),
    "plain wildcard": lambda m: dict(addfields=[addfield(m, "add_42", plain="GEHEIM-?ΛΦΑ")]),
    "plain beside an empty private": lambda m: dict(addfields=[addfield(m, "add_42", private="", plain="GEHEIM-Α*")]),
    "plain range": lambda m: dict(addfields=[addfield(m, "ADD_42", plain="GEHEIM-Α", high="GEHEIM-Ω")]),
    "plain value in searchfields": lambda m: dict(searchfields=[addfield(m, "add_42", plain="GEHEIM-Α*")]),
    "state field, private": lambda m: dict(statefields=[statefield(m, 50, private=True)]),
    "state field, plain value": lambda m: dict(statefields=[statefield(m, 50, plain="True")]),
    "condition on the field text": lambda m: dict(sqlwhere='fieldtxt like "%ΑΛΦΑ%"'),
    "full text over the field text alone": lambda m: dict(searchstring="ΑΛΦΑ", ftx_fields=4),
    "full text over every text": lambda m: dict(searchstring="ΑΛΦΑ"),
    "full text by MATCH": lambda m: dict(searchstring="ΑΛΦΑ", ftx_matchagainst=True),
}
# found by every user who reads the document: nothing hidden in them
OPEN_FORMS = {
    "readable field, plain value": lambda m: dict(addfields=[addfield(m, "add_41", plain="Straße;Güte")]),
    "full text of the document": lambda m: dict(searchstring="Äpfel"),
}


def test_every_form_of_a_condition_confirms_only_what_he_reads(server, mods):
    users = sessions(server)
    for name, (doc, field) in MAY.items():
        ask = users[name].ask
        assert hits(ask("reqSearch", data=search(mods, docname="Vertrag"))) == [900], name
        for form, members in HIDDEN_FORMS.items():
            got = hits(ask("reqSearch", data=search(mods, **members(mods))))
            assert got == ([900] if doc and field else []), (name, form, got)
        for form, members in OPEN_FORMS.items():
            got = hits(ask("reqSearch", data=search(mods, **members(mods))))
            assert got == ([900] if doc else []), (name, form, got)
        # the clients' own form of a search (no typ), its field in `value`
        for value in ("GEHEIM-Α*", HIDDEN):
            got = hits(ask_fav(users[name], '<_kvqReq__data typ="fav" name_fav="Früh"><searchfields>'
                               '<VelkornAddfield><add>add_42</add><value>%s</value></VelkornAddfield>'
                               '</searchfields></_kvqReq__data>' % value))
            assert got == ([900] if doc and field else []), (name, "fav form", value, got)
        # a stored search whose typed entry carries a plain `value`
        got = hits(ask("reqExecuteBookmark", parameter="1,%d,0,0" % users[name].userid))
        assert got == ([900] if doc and field else []), (name, "bookmark", got)


def test_state_field_members_come_from_the_definition(server, mods):
    users = sessions(server)
    for name, (doc, field) in MAY.items():
        ask = users[name].ask
        # the id of a field he reads with the mask and column of one he does
        # not: the condition tests the bits of the id's field (bit 2, unset)
        got = hits(ask("reqSearch", data=search(mods, statefields=[statefield(mods, 51, private=True, mask=1,
                                                                               column=0)])))
        assert got == [], (name, got)
        got = hits(ask("reqSearch", data=search(mods, statefields=[statefield(mods, 51, private=False, mask=1)])))
        assert got == ([900] if doc else []), (name, got)
        # no id, or an entry of another class, is refused
        for entries in ([statefield(mods, None, private=True, mask=1)], [addfield(mods, "add_42", private=HIDDEN)]):
            a = ask("reqSearch", data=search(mods, statefields=entries))
            assert a.reqtype == "respError", (name, a.reqtype, a.data)
        a = ask("reqSearch", data=search(mods, addfields=[statefield(mods, 50, private=True)]))
        assert a.reqtype == "respError" and "VelkornAddfield" in a.data, (name, a.data)


def test_field_text_holds_only_the_fields_he_reads(server, mods):
    users = sessions(server)
    want = {"jürgen": STORED_FIELDTXT, "ólafur": None, "søren": SOREN_FIELDTXT}
    for name, text in want.items():
        ask = users[name].ask
        for cols in ("gdocid,fieldtxt", "gdocid,dt.fieldtxt as ft,docname"):
            a = ask("reqSearch", data=search(mods, selected_cols=cols))
            assert a.reqtype == "respSearch", a.data
            names = a.selected_cols.split(",")
            assert [dict(zip(names, r)).get("fieldtxt", dict(zip(names, r)).get("ft")) for r in a.data] == [text], \
                (name, cols, a.data)
        a = ask("reqDoc", gdocid=900, parameter="base;text")
        if text is None:
            assert a.reqtype == "respDenied", (name, a.reqtype)
        else:
            assert (a.reqtype, a.data.fieldtxt) == ("respDoc", text), name


# user -> the notes (info, comment) he sees of resubmissions 1, 2 and 3
NOTES = {
    "jürgen": {1: ("Ínfo für Jürgen", "Notiz für Jürgen"), 2: (None, None), 3: (None, None)},
    "ólafur": {1: (None, None), 2: (None, None), 3: (None, None)},
    "søren": {1: (None, None), 2: ("Ínfo für Zoë", "Notiz für Zoë"), 3: ("Ínfo der Prüfer", "Notiz der Prüfer")},
}


def test_resubmission_notes_reach_only_their_recipients(server, mods):
    users = sessions(server)
    for name, notes in NOTES.items():
        ask = users[name].ask
        for kind, members in (
                ("type 4", dict(searchtype=4, selected_cols="gdocid,timid,tmr.info,tmr.comment")),
                ("type 4 by worker", dict(searchtype=4, resubuserid=21, selected_cols="gdocid,timid,info,tmr.comment")),
                ("plain search", dict(resub=1, selected_cols="gdocid,tmr.timid,tmr.info,tmr.comment"))):
            a = ask("reqSearch", data=search(mods, **members))
            assert a.reqtype == "respSearch", (name, kind, a.data)
            got = {r[1]: (r[2], r[3]) for r in a.data}
            wanted = {t: n for t, n in notes.items() if kind != "type 4 by worker" or t == 1}
            assert got == wanted, (name, kind, got)
        # a condition or an order on the notes tells nothing either
        a = ask("reqSearch", data=search(mods, sqlwhere='tmr.comment like "%Jürgen%"', selected_cols="gdocid"))
        assert hits(a) == ([900] if name == "jürgen" else []), name
        # sorted by the notes: those he may not see sort as none (first)
        a = ask("reqSearch", data=search(mods, searchtype=4, selected_cols="gdocid,timid", order="tmr.comment asc,timid"))
        shown = sorted((n[1] or "", t) for t, n in notes.items())
        assert [r[1] for r in a.data] == [t for _, t in shown], (name, a.data)


# The texts of a search in the containers a client may send them in: the
# procedure receives a list, tuple or set of texts joined by ",", and the
# rights step reads that same text. form -> (members, what he must read to
# find or see anything hidden by it)
CONTAINED = {
    "full text as a list": (dict(searchstring=["Äpfel"], ftx_fields=1), "doc"),
    "full text as a tuple": (dict(searchstring=("Äpfel",)), "doc"),
    "hidden full text as a list": (dict(searchstring=["ΑΛΦΑ"], ftx_fields=4), "field"),
    "condition as a tuple": (dict(sqlwhere=("add_42 like 'GEHEIM%'",)), "field"),
    "condition as a list": (dict(sqlwhere=["doctxt like '%Äpfel%'"]), "doc"),
    "order as a tuple": (dict(order=("add_42 desc",), add_42=None), "field"),
}


def test_texts_in_containers_are_read_as_the_procedure_reads_them(server, mods):
    users = sessions(server)
    for name, (doc, field) in MAY.items():
        ask = users[name].ask
        for form, (members, needs) in CONTAINED.items():
            members = {k: v for k, v in members.items() if k != "add_42"}
            a = ask("reqSearch", data=search(mods, **members))
            if form.startswith("order"):
                # a sort by a hidden field is dropped, never refused or used
                assert hits(a) == [900], (name, form, a.data)
                continue
            want = doc and (field or needs == "doc")
            assert hits(a) == ([900] if want else []), (name, form, a.data)
        # the columns: as a tuple, a list or a set of texts they are the
        # usual list, with what he may not read emptied or left out
        for cols in (("gdocid", "doctxt", "add_42", "fieldtxt"), ["gdocid", "doctxt", "add_42", "fieldtxt"],
                     {"gdocid", "doctxt", "add_42", "fieldtxt"}):
            a = ask("reqSearch", data=search(mods, selected_cols=cols))
            assert a.reqtype == "respSearch", (name, cols, a.data)
            row = dict(zip(a.selected_cols.split(","), a.data[0]))
            assert row.get("doctxt") == ("Vertragstext über Äpfel" if doc else None), (name, cols, row)
            assert row.get("add_42") == (HIDDEN if doc and field else None), (name, cols, row)
            assert row.get("fieldtxt") == {"jürgen": STORED_FIELDTXT, "ólafur": None,
                                           "søren": SOREN_FIELDTXT}[name], (name, cols, row)
        # what is no text is refused with a clear text, never a server error
        for members in (dict(sqlwhere={"add_42": HIDDEN}), dict(searchstring=[1, 2]),
                        dict(selected_cols=["gdocid", 3]), dict(order={"add_42": "desc"})):
            a = ask("reqSearch", data=search(mods, **members))
            assert a.reqtype == "respError" and "kein Text" in (a.data or ""), (name, members, a.reqtype, a.data)
        # field lists of another kind than a list beside searchfields
        a = ask("reqSearch", data=search(mods, addfields={"a": 1},
                                         searchfields=[addfield(mods, "add_41", plain="Straße;Güte")]))
        assert a.reqtype == "respError" and "keine Liste" in (a.data or ""), (name, a.reqtype, a.data)

"""A search in the clients' fav form finds the same documents whatever form
its members come in: as plain texts, as the same texts with typ "str", or
as values of their own kind (typed members), through a server of several
processes over TLS, each request on a connection of its own.  A field
condition names its type by name or by number in every form; a bookmark
text with a search the reader cannot read is refused and the stored row
stays as it was."""
from xml.sax.saxutils import escape

import pytest

import vkdb
import serverkit
from serverkit import Server, make_certs, mods_fixture, write_profile

db36 = vkdb.database_fixture(36)
mods = mods_fixture()

PW = "pw-Quarkspeise-ü"
ARC, OTHER = 10, 11


@pytest.fixture
def db(db36):
    x = db36.execute
    for t in ("sys_doc", "sys_doctxt", "sys_arc", "sys_arcxs", "sys_docxs", "sys_user", "sys_group",
              "sys_groupuser", "sys_bookmarks", "sys_addfields", "sys_addfieldxs", "sys_statefields",
              "sys_statefieldxs", "sys_docidx_0", "sys_symlink", "sys_history"):
        x("DELETE FROM %s" % t)
    x("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (4, 'jürgen', %s, 'enabled'), "
      "(1, 'admin', %s, 'enabled,admin')", (PW, PW))
    x("INSERT INTO sys_arc (arcid, lgrid, arcname, tblname, `type`) VALUES (%s, 0, 'Küche', 'k', 1), "
      "(%s, 0, 'Keller', 'kel', 1)", (ARC, OTHER))
    for arc in (ARC, OTHER):
        x("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (%s, 4, 0, 'list,read,modify,import')",
          (arc,))
    x("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, indextableid) VALUES "
      "(1, 'add_1', 'Zutat', 0, 0)")
    x("ALTER TABLE sys_docidx_0 ADD COLUMN IF NOT EXISTS add_1 VARCHAR(80) NULL")
    for arc in (ARC, OTHER):
        x("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights) VALUES (%s, 1, 4, 0, 1, "
          "'read')", (arc,))
    docs = [(100, ARC, "Rezept Müller", "2026-01-02", 4), (101, ARC, "Einkauf Σαλάτα", "2026-02-03", 0),
            (102, ARC, "Zahnbürsten", "2026-03-04", 4), (200, OTHER, "Kellerliste 請求", "2026-01-05", 0)]
    for gdocid, arc, name, date, state in docs:
        x("INSERT INTO sys_doc (gdocid, arcid, userid, docname, docdate, docstate_0) VALUES (%s, %s, 4, %s, %s, "
          "%s)", (gdocid, arc, name, date, state))
    x("INSERT INTO sys_doctxt (gdocid, doctxt) VALUES (100, 'eine Quarkspeise mit Äpfeln'), "
      "(101, 'Salat'), (102, 'Bürsten'), (200, 'Quarkspeise im Keller')")
    x("INSERT INTO sys_docidx_0 (gdocid, add_1) VALUES (100, 'Zahnbürste'), (101, 'Gurke'), (102, 'Zahnbürste')")
    return db36


@pytest.fixture
def server(mods, db, tmp_path):
    make_certs(str(tmp_path))
    s = Server(mods, str(tmp_path), write_profile(mods, str(tmp_path), db), workers=2)
    assert s.tls
    yield s
    s.stop()


@pytest.fixture
def user(server):
    u = serverkit.Session(server, "jürgen", PW)
    yield u
    u.close()


def ask_xml(session, reqtype, data_xml, **kw):
    """A request whose data is the given XML (sent as a client writes it),
    on a new connection."""
    req = session.mods.xml.create_request(profile="demo", userid=session.userid, sessionid=session.sid, data="@", **kw)
    req._kvqReq__reqtype = reqtype
    text = session.mods.xml.object_to_xml(req)
    text = text.decode("ascii") if isinstance(text, bytes) else text
    head, tail = text.split('<_kvqReq__data typ="str">@</_kvqReq__data>')
    c = session.fresh()
    c.sock.sendall((head + data_xml + tail).encode("ascii", "xmlcharrefreplace"))
    return c.answer()


def ids(a):
    assert a.reqtype == "respSearch", a.data
    return sorted(r[0] for r in a.data or [])


def plain(members):
    return "".join("<%s>%s</%s>" % (k, escape(v), k) for k, v in members)


def typed_str(members):
    return "".join('<%s typ="str">%s</%s>' % (k, escape(v), k) for k, v in members)


def fav(body):
    return '<_kvqReq__data typ="fav" name_fav="Küche">%s</_kvqReq__data>' % body


COLS = [("selected_cols", "gdocid,docname")]

# members in their plain text, the same as typed members of their own kind,
# and the documents they find
CASES = [
    ("ftx", [("arcid", "10"), ("ftx", "Quarkspeise")],
     '<arcid typ="int">10</arcid><ftx typ="str">Quarkspeise</ftx>', [100]),
    ("slw", [("arcid", "10"), ("slw", "Quarkspeise")],
     '<arcid typ="int">10</arcid><slw typ="str">Quarkspeise</slw>', [100]),
    ("searchstring", [("arcid", "10,11"), ("searchstring", "Quarkspeise")],
     '<arcid typ="list"><item typ="int">10</item><item typ="int">11</item></arcid>'
     '<searchstring typ="str">Quarkspeise</searchstring>', [100, 200]),
    ("docname", [("arcid", "10"), ("docname", "Rezept Müller")],
     '<arcid typ="int">10</arcid><docname typ="str">Rezept Müller</docname>', [100]),
    ("gdocid", [("arcid", "10"), ("gdocid", "100,102")],
     '<arcid typ="int">10</arcid><gdocid typ="list"><item typ="int">100</item><item typ="int">102</item></gdocid>',
     [100, 102]),
    ("iStat", [("arcid", "10"), ("iStat", "4")], '<arcid typ="int">10</arcid><iStat typ="int">4</iStat>',
     [100, 102]),
    ("niStat", [("arcid", "10"), ("niStat", "4")], '<arcid typ="int">10</arcid><niStat typ="int">4</niStat>',
     [101]),
    ("searchdate", [("arcid", "10"), ("searchdate", "2026-02-01 00:00:00"),
                    ("searchdatehigh", "2026-02-28 00:00:00")],
     '<arcid typ="int">10</arcid><searchdate typ="datetime">2026-02-01 00:00:00</searchdate>'
     '<searchdatehigh typ="datetime">2026-02-28 00:00:00</searchdatehigh>', [101]),
    ("maxvalues", [("arcid", "10"), ("order", "gdocid"), ("maxvalues", "1")],
     '<arcid typ="int">10</arcid><order typ="str">gdocid</order><maxvalues typ="int">1</maxvalues>', [100]),
    # a field condition whose type is named, numbered or left out
    ("type by name", [("arcid", "10")],
     '<arcid typ="int">10</arcid><searchfields typ="list"><item typ="VelkornAddfield"><add typ="str">add_1</add>'
     '<type typ="str">Universal</type><_VelkornAddfield__value typ="str">Zahnbürste</_VelkornAddfield__value>'
     '</item></searchfields>', [100, 102]),
]

FIELD_ENTRIES = {
    "name": "<type>Universal</type>", "number": "<type>0</type>", "none": "",
}


@pytest.mark.parametrize("name, members, typed, found", CASES, ids=[c[0] for c in CASES])
def test_fav_members_in_every_form(user, name, members, typed, found):
    forms = [fav(plain(members + COLS)), fav(typed_str(members + COLS)), fav(typed + typed_str(COLS))]
    if name == "type by name":
        forms = [fav(plain(members + COLS) + "<searchfields><VelkornAddfield><add>add_1</add>%s"
                 "<value>Zahnbürste</value></VelkornAddfield></searchfields>" % t) for t in FIELD_ENTRIES.values()]
        forms.append(fav(typed + typed_str(COLS)))
        forms.append(fav(typed.replace("Universal", "0") + typed_str(COLS)))
    for f in forms:
        assert ids(ask_xml(user, "reqSearch", f)) == found, f


def test_a_condition_type_nobody_knows_is_refused(user):
    a = ask_xml(user, "reqSearch", fav('<arcid>10</arcid><searchfields><VelkornAddfield><add>add_1</add>'
                                       '<type>Unbekannt</type><value>x</value></VelkornAddfield></searchfields>'))
    assert a.reqtype == "respError" and "Unbekannt" in a.data, a.data
    # a search object with the type as a text of either kind
    for t in ("Universal", "0"):
        cond = serverkit.changed(user.mods.doc.VelkornAddfield, add="add_1", type=t, _VelkornAddfield__value="Gurke")
        s = user.mods.doc.VelkornSearch()
        s.arcid, s.selected_cols, s.addfields = 10, "gdocid", [cond]
        assert ids(user.ask("reqSearch", data=s)) == [101]


def stored(db):
    return db.query("SELECT `type`, userid, groupid, bookmark FROM sys_bookmarks ORDER BY `type`")


def listed(user):
    a = user.ask("reqGetBookmarks", parameter="locale")
    assert a.reqtype == "respGetBookmarks", a.data
    return sorted(b.name for b in a.data or [])


FIELD_FAV = ('<fav name_fav="Zahnbürsten %s"><arcid>10</arcid><searchfields><VelkornAddfield><add>add_1</add>'
             '%s<value>Zahnbürste</value></VelkornAddfield></searchfields></fav>')


def test_bookmark_conditions_by_type_name_and_number(user, db):
    text = "<bookmark>%s%s%s</bookmark>" % (FIELD_FAV % ("Name", "<type>Universal</type>"),
                                           FIELD_FAV % ("Zahl", "<type>0</type>"),
                                           '<fav name_fav="Küche alle"><arcid>10</arcid></fav>')
    a = user.ask("reqSaveBookmarks", parameter="1;4;0;Meine Ü", data=text)
    assert (a.reqtype, a.data) == ("respOK", "reqSaveBookmarks ausgeführt")
    assert listed(user) == ["Küche alle", "Zahnbürsten Name", "Zahnbürsten Zahl"]
    for index in (0, 1):
        a = user.ask("reqExecuteBookmark", parameter="1,4,0,%d" % index)
        assert ids(a) == [100, 102]


@pytest.mark.parametrize("bad", [
    FIELD_FAV % ("Fremd", "<type>Unbekannt</type>"),                # a type no table knows
    '<fav name_fav="Zahl"><searchtype>drei</searchtype></fav>',       # a number that is no number
    '<folder name="Ordner Ö">%s</folder>' % (FIELD_FAV % ("tief", "<type>Fließkomma!</type>")),
])
def test_an_unreadable_bookmark_text_keeps_the_row(user, db, bad):
    good = "<bookmark>%s</bookmark>" % (FIELD_FAV % ("Name", "<type>Universal</type>"))
    assert user.ask("reqSaveBookmarks", parameter="1;4;0;Meine", data=good).reqtype == "respOK"
    before = stored(db)
    a = user.ask("reqSaveBookmarks", parameter="1;4;0;Meine",
                 data="<bookmark>%s%s</bookmark>" % (FIELD_FAV % ("Neu", "<type>0</type>"), bad))
    assert a.reqtype == "respError" and a.data.startswith("Lesezeichen nicht lesbar: "), a.data
    assert stored(db) == before
    assert listed(user) == ["Zahnbürsten Name"]

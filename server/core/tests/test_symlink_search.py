"""A document linked into a further archive (reqCreateSymbolicLink) is found
by a search of that archive in every form a client sends (the typed search
object, its members under the class name "fav", the clients' plain fav, a
condition, an index-field condition, the full text), through a server of
several processes over TLS with each request on a connection of its own;
there the link archive's rights decide: a user who reads only the link
archive finds it, one who reads neither, or only the document's own
archive, does not. A search of both archives lists it once, and once the
link is removed the link archive no longer shows it."""
import pytest

import vkdb
from serverkit import Server, Session, make_certs, mods_fixture, write_profile

db36 = vkdb.database_fixture(36)
mods = mods_fixture()

PW = "pw-Verknüpfung"
OWN, LINK, OTHER = 60, 61, 62
# jörg reads both archives and makes the link; ünal reads only the link
# archive, björk only the document's own archive, çağla neither
USERS = {31: "jörg", 32: "ünal", 33: "çağla", 34: "björk"}
READS = {31: (OWN, LINK), 32: (LINK,), 33: (OTHER,), 34: (OWN,)}
LINKED, FILED = 950, 951  # filed in OWN (and linked into LINK), filed in LINK


@pytest.fixture
def db(db36):
    x = db36.execute
    for t in ("sys_doc", "sys_doctxt", "sys_arc", "sys_arcxs", "sys_docxs", "sys_user", "sys_groupuser",
              "sys_addfields", "sys_addfieldxs", "sys_symlink", "sys_docidx_0", "sys_history"):
        x("DELETE FROM %s" % t)
    for uid, name in USERS.items():
        x("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (%s, %s, %s, 'enabled')", (uid, name, PW))
    for arc, name in ((OWN, "Eingang Ä"), (LINK, "Ablage Ö"), (OTHER, "Fremd ß")):
        x("INSERT INTO sys_arc (arcid, lgrid, arcname, `type`) VALUES (%s, 0, %s, 1)", (arc, name))
    x("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, indextableid) VALUES "
      "(71, 'add_71', 'Fälligkeit', 0, 0)")
    x("ALTER TABLE sys_docidx_0 ADD COLUMN IF NOT EXISTS add_71 VARCHAR(80) NULL")
    for uid, arcs in READS.items():
        for arc in arcs:
            x("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (%s, %s, 0, %s)",
              (arc, uid, "list,read,modify,link,import,delete" if uid == 31 else "list,read,modify"))
            x("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights) VALUES "
              "(%s, 71, %s, 0, 1, 'read,write')", (arc, uid))
    for gdocid, arc, name, value, text in ((LINKED, OWN, "Bescheid Größe", "Frist März", "Kündigung zum Quartalsende"),
                                           (FILED, LINK, "Akte Ähre", "Frist April", "Mietvertrag")):
        x("INSERT INTO sys_doc (gdocid, arcid, userid, docname, docdate) VALUES (%s, %s, 31, %s, '2026-03-04')",
          (gdocid, arc, name))
        x("INSERT INTO sys_docidx_0 (gdocid, add_71) VALUES (%s, %s)", (gdocid, value))
        x("INSERT INTO sys_doctxt (gdocid, doctxt) VALUES (%s, %s)", (gdocid, text))
    yield db36
    x("ALTER TABLE sys_docidx_0 DROP COLUMN IF EXISTS add_71")


@pytest.fixture
def server(mods, db, tmp_path):
    make_certs(str(tmp_path))
    s = Server(mods, str(tmp_path), write_profile(mods, str(tmp_path), db), workers=1)
    assert s.tls
    yield s
    s.stop()


def search(mods, **kw):
    s = mods.doc.VelkornSearch()
    for k, v in kw.items():
        setattr(s, k, v)
    return s


def field(mods, value):
    f = mods.doc.VelkornAddfield()
    f.add = "add_71"
    f.value = value
    return f


def ask_text(session, data):
    """reqSearch whose data element is the text `data` as a client writes it."""
    m = session.mods
    req = m.xml.create_request(profile="demo", userid=session.userid, sessionid=session.sid, data="@")
    req._kvqReq__reqtype = "reqSearch"
    text = m.xml.object_to_xml(req)
    text = text.decode("ascii") if isinstance(text, bytes) else text
    head, tail = text.split('<_kvqReq__data typ="str">@</_kvqReq__data>')
    c = session.fresh()
    c.sock.sendall((head + data + tail).encode("utf-8"))
    return c.answer()


def typed_fav(session, sobj):
    """The search object's members under the class name "fav"."""
    m = session.mods
    req = m.xml.create_request(profile="demo", userid=session.userid, sessionid=session.sid, data=sobj)
    req._kvqReq__reqtype = "reqSearch"
    text = m.xml.object_to_xml(req)
    text = text.decode("utf-8") if isinstance(text, bytes) else text
    assert '<_kvqReq__data typ="VelkornSearch">' in text, text
    c = session.fresh()
    c.sock.sendall(text.replace('<_kvqReq__data typ="VelkornSearch">', '<_kvqReq__data typ="fav">').encode("utf-8"))
    return c.answer()


def ids(answer):
    assert answer.reqtype == "respSearch", answer.data
    return [r[0] for r in answer.data or []]


# form -> the answer of a search of the link archive (`arcid` the archives)
FORMS = {
    "search object": lambda s, arcid: s.ask("reqSearch", data=search(
        s.mods, arcid=arcid, selected_cols="gdocid,docname")),
    "search object, condition": lambda s, arcid: s.ask("reqSearch", data=search(
        s.mods, arcid=arcid, selected_cols="gdocid", sqlwhere="docname like '%Größe%'")),
    "search object, index field": lambda s, arcid: s.ask("reqSearch", data=search(
        s.mods, arcid=arcid, selected_cols="gdocid", addfields=[field(s.mods, "Frist März")])),
    "search object, full text": lambda s, arcid: s.ask("reqSearch", data=search(
        s.mods, arcid=arcid, selected_cols="gdocid", searchstring="Kündigung")),
    "search object, MATCH": lambda s, arcid: s.ask("reqSearch", data=search(
        s.mods, arcid=arcid, selected_cols="gdocid", searchstring="Kündigung", ftx_matchagainst=True)),
    "typed fav": lambda s, arcid: typed_fav(s, search(s.mods, arcid=arcid, docname="Größe")),
    "plain fav": lambda s, arcid: ask_text(s, '<_kvqReq__data typ="fav" name_fav="Ablage Ö"><arcid>%s</arcid>'
                                              '<docname>Größe</docname></_kvqReq__data>' % arcid),
    "plain fav, full text": lambda s, arcid: ask_text(s, '<_kvqReq__data typ="fav" name_fav="Ablage Ö">'
                                                         '<arcid>%s</arcid><ftx>Kündigung</ftx></_kvqReq__data>' % arcid),
}


def test_a_linked_document_is_found_in_the_link_archive_by_its_rights(server, mods, db):
    users = {uid: Session(server, name, PW) for uid, name in USERS.items()}
    jorg, unal, cagla, bjork = (users[u] for u in (31, 32, 33, 34))
    # before the link the link archive shows only its own document
    for form, run in FORMS.items():
        assert LINKED not in ids(run(unal, LINK)), form
    a = jorg.ask("reqCreateSymbolicLink", parameter="%d,%d,%d" % (LINKED, OWN, LINK))
    assert a.reqtype == "respOK", a.data
    a = jorg.ask("reqDoc", gdocid=LINKED)
    assert a.data.symlinks == "%d;%d" % (OWN, LINK), a.data.symlinks
    for form, run in FORMS.items():
        for who, finds in ((jorg, True), (unal, True), (cagla, False), (bjork, False)):
            got = ids(run(who, LINK))
            assert (LINKED in got) == finds, (form, who.userid, got)
            assert got.count(LINKED) <= 1, (form, who.userid, got)
        # in both archives: once (a list of archives in the object forms)
        if not form.startswith("plain"):
            assert ids(run(jorg, [OWN, LINK])).count(LINKED) == 1, form
        assert ids(run(bjork, OWN)).count(LINKED) == 1, form
        assert LINKED not in ids(run(cagla, OTHER)), form
    # the link archive's own documents as before, the linked one beside them
    assert sorted(ids(FORMS["search object"](unal, LINK))) == [LINKED, FILED]
    # what the row shows him: its name, and its index value and text by his
    # rights in the link archive, where he reads the document
    a = unal.ask("reqSearch", data=search(mods, arcid=LINK, selected_cols="gdocid,docname,add_71,doctxt"))
    assert a.reqtype == "respSearch", a.data
    assert (LINKED, "Bescheid Größe", "Frist März", "Kündigung zum Quartalsende") in [tuple(r) for r in a.data], a.data
    # the link removed: the link archive no longer shows it
    a = jorg.ask("reqDeleteSymbolicLink", parameter="%d,%d" % (LINKED, LINK))
    assert a.reqtype == "respOK", a.data
    assert db.query("SELECT COUNT(*) FROM sys_symlink WHERE gdocid = %s", (LINKED,)) == [(0,)]
    for form, run in FORMS.items():
        assert LINKED not in ids(run(unal, LINK)), form
        assert LINKED in ids(run(jorg, OWN)), form

"""Answers that tell what was done, through a server of several processes
over TLS, each request on a connection of its own: a state or index value
saved in the documented form is stored and its history names the field
(also when the client sent no name), a save of objects none of which is
marked as changed says so instead of answering success; deleting a
bookmark row works on the kind it names and says when there was none; an
update request without names is answered, not failed."""
import zipfile
import io

import pytest

import vkdb
import serverkit
from serverkit import Server, make_certs, mods_fixture, read_answer, write_profile

db36 = vkdb.database_fixture(36)
mods = mods_fixture()

PW = "pw-Größe-✓"
STATE_NAME, FIELD_NAME = "Geprüft ✓", "Straße/Ort"


@pytest.fixture
def db(db36):
    x = db36.execute
    for t in ("sys_doc", "sys_arc", "sys_arcxs", "sys_user", "sys_bookmarks", "sys_addfields", "sys_addfieldxs",
              "sys_statefields", "sys_statefieldxs", "sys_docidx_0", "sys_history"):
        x("DELETE FROM %s" % t)
    x("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (4, 'zoë', %s, 'enabled')", (PW,))
    x("INSERT INTO sys_arc (arcid, lgrid, arcname, `type`) VALUES (10, 0, 'Akten Ä', 1)")
    x("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (10, 4, 0, 'list,read,modify,write')")
    x("INSERT INTO sys_statefields (stateid, displayname, bitmask, indexcolumnid, flags) VALUES "
      "(3, %s, 8, 0, 'enabled')", (STATE_NAME,))
    x("INSERT INTO sys_statefieldxs (arcid, fieldid, userid, groupid, pos, rights) VALUES "
      "(10, 3, 4, 0, 1, 'read,modify')")
    x("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, indextableid) VALUES "
      "(1, 'add_1', %s, 0, 0)", (FIELD_NAME,))
    x("ALTER TABLE sys_docidx_0 ADD COLUMN IF NOT EXISTS add_1 VARCHAR(80) NULL")
    x("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights) VALUES "
      "(10, 1, 4, 0, 1, 'read,modify')")
    x("INSERT INTO sys_doc (gdocid, arcid, userid, docname, docdate, docstate_0) VALUES "
      "(7, 10, 4, 'Akte Müller', '2026-01-02', 0)")
    return db36


@pytest.fixture
def server(mods, db, tmp_path):
    make_certs(str(tmp_path))
    s = Server(mods, str(tmp_path), write_profile(mods, str(tmp_path), db), workers=2)
    assert s.tls
    yield s
    s.stop()


@pytest.fixture
def zoe(server):
    u = serverkit.Session(server, "zoë", PW)
    yield u
    u.close()


def state_bits(db):
    return db.query("SELECT docstate_0 FROM sys_doc WHERE gdocid = 7")[0][0]


def history(db):
    return db.query("SELECT taskid, value1, value2, value3 FROM sys_history WHERE gdocid = 7 AND taskid IN "
                    "(215, 216, 227) ORDER BY historyid")


def state(doc, **kw):
    s = doc.VelkornStatefield()
    s.id = 3
    for k, v in kw.items():
        setattr(s, k, v)
    return s


def value(doc, **kw):
    f = doc.VelkornAddfield()
    f.id = 1
    for k, v in kw.items():
        setattr(f, k, v)
    return f


# objects a client sends, what the state word and the index value then hold,
# and the history written
SAVES = [
    ("state as documented, no name", lambda d: [state(d, modified=True, _VelkornStatefield__value=True)],
     8, None, [(216, STATE_NAME, "nicht gesetzt", "gesetzt")]),
    ("state with its name", lambda d: [state(d, modified=True, name="Mein Name", _VelkornStatefield__value=True)],
     8, None, [(216, "Mein Name", "nicht gesetzt", "gesetzt")]),
    ("index value, no name", lambda d: [value(d, modified=True, _VelkornAddfield__value="Göteborg")],
     0, "Göteborg", [(227, FIELD_NAME, "Göteborg", "")]),
    ("both in a document", lambda d: [doc_with(d, state(d, modified=True, _VelkornStatefield__value=True),
                                               value(d, modified=True, _VelkornAddfield__value="Ørsted"))],
     8, "Ørsted", [(227, FIELD_NAME, "Ørsted", ""), (216, STATE_NAME, "nicht gesetzt", "gesetzt")]),
]


def doc_with(d, *members):
    doc = d.VelkornDocument()
    doc.fields = {"add_1": m for m in members if isinstance(m, d.VelkornAddfield)}
    doc.statefields = {"docstate": m for m in members if isinstance(m, d.VelkornStatefield)}
    return doc


@pytest.mark.parametrize("name, objects, bits, stored, written", SAVES, ids=[s[0] for s in SAVES])
def test_saved_values_are_stored_and_named(zoe, db, name, objects, bits, stored, written):
    a = zoe.ask("reqSave", gdocid=7, data=objects(zoe.mods.doc))
    assert a.reqtype == "respOK", a.data
    assert state_bits(db) == bits
    assert db.query("SELECT add_1 FROM sys_docidx_0 WHERE gdocid = 7") == ([(stored,)] if stored else [])
    assert [tuple(v if v is not None else "" for v in r) for r in history(db)] == written


@pytest.mark.parametrize("objects", [
    lambda d: [state(d, _VelkornStatefield__value=True)],                   # as the document showed it once
    lambda d: [value(d, _VelkornAddfield__value="x"), state(d, _VelkornStatefield__value=True)],
    lambda d: [doc_with(d, state(d, _VelkornStatefield__value=True))],
])
def test_a_save_of_nothing_marked_changed_says_so(zoe, db, objects):
    a = zoe.ask("reqSave", gdocid=7, data=objects(zoe.mods.doc))
    assert a.reqtype == "respSaveError"
    assert "modified" in a.data, a.data
    assert state_bits(db) == 0 and history(db) == []


def test_deleting_a_bookmark_row_of_each_kind(zoe, db):
    text = '<bookmark><fav name_fav="Müller"><docname>Akte Müller</docname></fav></bookmark>'
    for kind in (0, 1, 2):
        a = zoe.ask("reqSaveBookmarks", parameter="%d;4;0;Zeile %d" % (kind, kind), data=text)
        assert a.reqtype == "respOK", a.data
    kinds = lambda: sorted(r[0] for r in db.query("SELECT `type` FROM sys_bookmarks WHERE userid = 4"))
    cases = [  # parameter, answer, the kinds left
        ("1;4;0", ("respOK", "reqDeleteGlobalBookmark ausgeführt"), [0, 2]),
        ("1;4;0", ("respError", "Keine Lesezeichen zum Löschen gefunden"), [0, 2]),
        ("7;4;0", ("respError", "Unbekannte Art von Lesezeichen (0, 1 oder 2 erwartet)"), [0, 2]),
        ("2;4;0", ("respOK", "reqDeleteGlobalBookmark ausgeführt"), [0]),
        ("0;4;0", ("respOK", "reqDeleteGlobalBookmark ausgeführt"), []),
    ]
    for parameter, answer, left in cases:
        a = zoe.ask("reqDeleteGlobalBookmark", parameter=parameter)
        assert (a.reqtype, a.data) == answer, parameter
        assert kinds() == left, parameter
    # another user's row stays refused
    a = zoe.ask("reqDeleteGlobalBookmark", parameter="0;5;0")
    assert a.reqtype == "respDenied"


def test_update_request_without_names(server):
    """Sent without a session, as the updater does: no names is an archive of
    no files, a parameter of another kind a clear refusal."""
    for kw, want in [({}, "respDoc"), ({"parameter": ""}, "respDoc"), ({"parameter": ["a"]}, "respError")]:
        c = server.client()
        c.send(reqtype="reqSendUpdates", profile="demo", **kw)
        head, data = read_answer(server.mods, c.sock, timeout=30)
        c.close()
        assert head.reqtype == want, (kw, head.data)
        if want == "respDoc":
            assert zipfile.ZipFile(io.BytesIO(data)).namelist() == []
        else:
            assert head.data == "Die Update-Dateien werden als Text übergeben: Namen durch ; getrennt"

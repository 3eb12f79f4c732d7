"""Editing documents through the running server: edit locks, saving index
fields, state fields, annotations and the document record under the field and
document rights, and the history entries that clients have written."""
import os
import threading
import time

import pytest

import vkdb
from serverkit import (add_users, edit_table, in_process, mods_fixture, release_edits, Server, Session,
                       write_profile)

db36 = vkdb.database_fixture(36)

PASSWORDS = {1: ("admin", "pw-ed-admin"), 4: ("vera", "pw-ed-vera"), 5: ("otto", "pw-ed-otto")}
RESET = ("sys_doc", "sys_docidx_0", "sys_arcxs", "sys_docxs", "sys_addfieldxs", "sys_statefieldxs",
         "sys_history", "sys_annotations", "sys_doctxt")


mods = mods_fixture()


@pytest.fixture(scope="module")
def server(mods, db36, tmp_path_factory):
    x = db36.execute
    add_users(db36, PASSWORDS)
    x("ALTER TABLE sys_docidx_0 ADD COLUMN add_1 VARCHAR(255) NULL, ADD COLUMN add_2 VARCHAR(255) NULL")
    x("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, indextableid) VALUES "
      "(1, 'add_1', 'Betreff', 0, 0), (2, 'add_2', 'Kunde', 0, 0)")
    x("INSERT INTO sys_statefields (stateid, displayname, bitmask, indexcolumnid, flags) VALUES "
      "(1, 'Erledigt', 2, 0, 'enabled'), (2, 'Geprüft', 4, 0, 'enabled')")
    folder = str(tmp_path_factory.mktemp("editing"))
    s = Server(mods, folder, write_profile(mods, folder, db36), workers=2)
    s.profile_path = os.path.join(folder, "demo.con")
    yield s
    s.stop()


@pytest.fixture
def inproc(server, mods):
    """In-process, for a test that changes the server object or the table
    of documents in edit beside the requests: the server and its sessions."""
    with in_process(mods, server.folder, server.profile_path, PASSWORDS) as s:
        yield s


@pytest.fixture
def docs(server, db36):
    """Documents 7, 12, 15, 20 in archive 10 (vera and otto may read and
    change them), 30 in archive 11 (only read); no lock, no history."""
    for t in RESET:
        db36.execute("DELETE FROM %s" % t)
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, docname) VALUES (7, 10, 'Sieben'), (12, 10, 'Zwölf'), "
                 "(15, 10, 'Fünfzehn'), (20, 10, 'Zwanzig'), (30, 11, 'Dreißig')")
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (10, 4, 'list,read,modify,awrite'), "
                 "(10, 5, 'list,read,modify'), (11, 4, 'list,read'), (11, 5, 'list,read'), "
                 "(10, 1, 'list,read,modify')")
    release_edits(server, *PASSWORDS[1])
    return db36


class User(Session):
    def __init__(self, server, uid):
        super().__init__(server, *PASSWORDS[uid])


@pytest.fixture(scope="module")
def users(server):
    u = {uid: User(server, uid) for uid in PASSWORDS}
    yield u
    for user in u.values():
        user.c.close()


def table(server):
    return edit_table(server, *PASSWORDS[1])


def history(db, *cols):
    return db.query("SELECT %s FROM sys_history ORDER BY historyid" % ", ".join(cols))


# ------------------------------------------------------------------ edit locks

def test_edit_locks(server, users, docs):
    vera, otto, admin = users[4], users[5], users[1]
    a = vera.ask("reqEdit", gdocid=7)
    assert (a.reqtype, a.parameter or "", a.data.gdocid, a.data.in_progress) == ("respAccess", "", 7, 4)
    assert a.data.in_editmode == "7" and a.data.rights & 4
    # held by another user: refused, naming the holder; nothing changes
    a = otto.ask("reqEdit", gdocid=7, parameter="12")
    assert (a.reqtype, a.userid) == ("respEditDenied", 4)
    assert table(server) == {7: 4}
    # the holder takes it again, with further documents as a text or a list
    a = vera.ask("reqEdit", gdocid=7, parameter="12;15")
    assert (a.reqtype, a.parameter) == ("respAccess", "12;15")
    a = vera.ask("reqEdit", gdocid=7, parameter=[15, 12])
    assert (a.reqtype, a.parameter) == ("respAccess", "15;12")
    assert list(table(server)) == [7, 12, 15]
    # further documents held by another user or without the modify right are left out
    a = otto.ask("reqEdit", gdocid=20, parameter="12;30;20")
    assert (a.reqtype, a.parameter, a.data.in_editmode) == ("respAccess", "20", "7,12,15,20")
    # no modify right; an empty piece of the list fails the request before anything is taken
    a = otto.ask("reqEdit", gdocid=30)
    assert (a.reqtype, a.userid, a.data) == ("respDenied", 0, "Keine Berechtigung auf das Dokument")
    assert otto.ask("reqEdit", gdocid=20, parameter="12;").reqtype == "respError"
    assert table(server) == {7: 4, 12: 4, 15: 4, 20: 5}
    # checked out: by the requester himself it passes, by another user it is refused
    docs.execute("UPDATE sys_doc SET checkout = 5 WHERE gdocid = 20")
    docs.execute("UPDATE sys_doc SET checkout = 4 WHERE gdocid = 7")
    assert vera.ask("reqEdit", gdocid=7).reqtype == "respAccess"
    assert admin.ask("reqCancel", gdocid=20).reqtype == "respOK"
    a = vera.ask("reqEdit", gdocid=20)
    assert (a.reqtype, a.userid, a.data) == ("respEditDenied", 5,
                                            "Das Dokument wurde von einem anderen Benutzer ausgecheckt")
    assert 20 not in table(server)
    # release: only one's own entries; an administrator releases anybody's
    a = otto.ask("reqCancel", gdocid=7, parameter="12")
    assert (a.reqtype, a.data) == ("respOK", "reqCancel ausgeführt (2)")
    assert table(server) == {7: 4, 12: 4, 15: 4}
    assert vera.ask("reqCancel", gdocid=7, parameter="12;99").reqtype == "respOK"
    assert table(server) == {15: 4}
    assert admin.ask("reqCancel", gdocid=15).reqtype == "respOK"
    assert table(server) == {}


def test_database_edit_marks_end(inproc, docs):
    # In-process: the entries of the table go while the database marks stay,
    # and the marks' age limit changes between cases.
    server, users = inproc
    vera, admin, mods = users[4], users[1], server.mods
    W = mods.core.VelkornWorkerThread
    docs.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, rights) VALUES (10, 1, 4, 'read,modify')")
    mark = lambda: docs.query("SELECT editmode FROM sys_doc WHERE gdocid = 20")[0][0]

    def take(user):
        a = user.ask("reqEdit2", gdocid=20)
        with W.in_progresslock:
            server.srv.in_progress["demo"].clear()   # only the database mark is under test
        return a.reqtype, a.userid

    def end_by(how):
        if how == "cancel":
            assert vera.ask("reqCancel", gdocid=20).reqtype == "respOK"
        elif how == "administrator":
            assert admin.ask("reqCancel", gdocid=20).reqtype == "respOK"
        elif how == "save":
            assert vera.ask("reqSave", gdocid=20, data=[field(mods, 1, "x")]).reqtype == "respOK"
        elif how == "age":
            W.edit_mark_max_age = 0.0

    for how in ("cancel", "administrator", "save", "age"):
        other = users[5]
        assert take(vera)[0] == "respAccess" and mark() == 4, how
        assert take(other) == ("respEditDenied", 4), how
        end_by(how)
        try:
            assert take(other)[0] == "respAccess" and mark() == 5, how
        finally:
            W.edit_mark_max_age = 28800.0
        assert other.ask("reqCancel", gdocid=20).reqtype == "respOK" and mark() == 0, how
    # the holder logs out (his only session ends): his mark no longer keeps others out
    holder = users[5]
    assert take(holder)[0] == "respAccess" and mark() == 5
    assert take(vera) == ("respEditDenied", 5)
    holder.send("reqDisconnectUser", on_login_connection=True)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and take(vera)[0] != "respAccess":
        time.sleep(0.1)
    holder.close()
    assert mark() == 4


def test_load_racing_a_deletion_sees_the_whole_document_or_none(server, users, docs):
    vera = users[4]
    docs.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, rights) VALUES (10, 1, 4, 'read')")
    deleter = docs.connect()
    try:
        for round_ in range(25):
            docs.execute("INSERT INTO sys_doc (gdocid, arcid, docname) VALUES (40, 10, 'Vierzig')")
            docs.execute("INSERT INTO sys_docidx_0 (gdocid, add_1) VALUES (40, 'wert')")
            go = threading.Event()

            def delete():
                go.wait()
                cur = deleter.cursor()
                for table in ("sys_doc", "sys_docidx_0"):   # the deletion's own order
                    cur.execute("DELETE FROM %s WHERE gdocid = 40" % table)

            t = threading.Thread(target=delete)
            t.start()
            seen = []
            for i in range(40):
                if i == 2:
                    go.set()
                a = vera.ask("reqEdit", gdocid=40)
                if a.reqtype != "respAccess":
                    assert a.reqtype in ("respDocError", "respDenied"), a.reqtype
                    break
                values = [f.value for f in a.data.fields.values() if f.id == 1]
                seen.append(values)
                assert values == ["wert"], (round_, i, values)
            t.join(30)
            release_edits(server, *PASSWORDS[1])
    finally:
        deleter.close()


def test_load_racing_saves_gives_the_row_and_values_of_one_save(server, users, docs):
    # The title (document row) and the index value of a reqDoc come from
    # one state of the document while another connection saves both again
    # and again, each save in one transaction.
    vera = users[4]
    docs.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, rights) VALUES (10, 1, 4, 'read')")
    docs.execute("INSERT INTO sys_doc (gdocid, arcid, docname) VALUES (41, 10, 's-0')")
    docs.execute("INSERT INTO sys_docidx_0 (gdocid, add_1) VALUES (41, 's-0')")
    saver = docs.connect(autocommit=False)
    stop = threading.Event()

    def save():
        cur, n = saver.cursor(), 0
        while not stop.is_set() and n < 5000:
            n += 1
            cur.execute("UPDATE sys_doc SET docname = %s WHERE gdocid = 41", ("s-%d" % n,))
            cur.execute("UPDATE sys_docidx_0 SET add_1 = %s WHERE gdocid = 41", ("s-%d" % n,))
            saver.commit()

    t = threading.Thread(target=save)
    t.start()
    try:
        seen = set()
        for i in range(60):
            a = vera.ask("reqDoc", gdocid=41, parameter="base;paths;fields")
            assert a.reqtype == "respDoc", a.reqtype
            values = [f.value for f in a.data.fields.values() if f.id == 1]
            assert values == [a.data.title], (i, a.data.title, values)
            seen.add(a.data.title)
    finally:
        stop.set()
        t.join(30)
        saver.close()
    assert len(seen) > 1   # the saves did go on meanwhile


def test_two_clients_race_for_one_document(server, users, docs):
    vera, otto = users[4], users[5]
    for round_ in range(8):
        answers = {}
        go = threading.Barrier(2)

        def take(user):
            go.wait()
            user.send("reqEdit", gdocid=20)
            answers[user.userid] = user.c.answer()

        threads = [threading.Thread(target=take, args=(u,)) for u in (vera, otto)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(10)
        won = [uid for uid, a in answers.items() if a.reqtype == "respAccess"]
        assert len(won) == 1, (round_, {k: (a.reqtype, a.userid) for k, a in answers.items()})
        lost = [a for uid, a in answers.items() if uid not in won]
        assert (lost[0].reqtype, lost[0].userid) == ("respEditDenied", won[0])
        assert table(server) == {20: won[0]}
        assert users[won[0]].ask("reqCancel", gdocid=20).reqtype == "respOK"


def test_edit_with_database_mark(server, users, docs):
    vera, otto = users[4], users[5]
    marks = lambda: docs.query("SELECT gdocid, editmode FROM sys_doc WHERE editmode <> 0 ORDER BY gdocid")
    a = vera.ask("reqEdit2", gdocid=7, parameter="12;15")
    assert (a.reqtype, a.parameter) == ("respAccess", "12;15;7")
    assert marks() == [(7, 4), (12, 4), (15, 4)]
    # another holder in the table is refused, not overwritten
    a = otto.ask("reqEdit2", gdocid=7)
    assert (a.reqtype, a.userid) == ("respEditDenied", 4) and table(server)[7] == 4
    # a further document the requester holds already is left out
    assert vera.ask("reqEdit", gdocid=20).reqtype == "respAccess"
    docs.execute("UPDATE sys_doc SET editmode = 0")
    assert vera.ask("reqEdit2", gdocid=15, parameter="20").parameter == "15"
    # the database mark of another user refuses; the entries written are withdrawn
    vera.ask("reqCancel", gdocid=7, parameter="12;15;20")
    docs.execute("UPDATE sys_doc SET editmode = 5 WHERE gdocid = 20")
    a = vera.ask("reqEdit2", gdocid=20, parameter="12")
    assert (a.reqtype, a.userid) == ("respEditDenied", 5)
    assert table(server) == {}


# ------------------------------------------------------------------ saving index fields

def field(mods, fid, value, name="Betreff", **kw):
    f = mods.doc.VelkornAddfield()
    f.id, f.name = fid, name
    for k, v in kw.items():
        setattr(f, k, v)
    f.value = value
    f.modified = True
    return f


NONE, WRITE, MODIFY = "", "write", "modify"
ABSENT = object()


def test_index_field_rights_matrix(server, users, docs):
    vera, mods = users[4], server.mods
    cases = []
    for right in (NONE, WRITE, MODIFY):
        for stored in (ABSENT, None, "", "alt"):
            for new in ("none", "same", "other"):
                cases.append((right, stored, new))
    for right, stored, new in cases:
        docs.execute("DELETE FROM sys_addfieldxs")
        docs.execute("DELETE FROM sys_history")
        docs.execute("DELETE FROM sys_docidx_0")
        if right:
            docs.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, rights) VALUES (10, 1, 4, %s)",
                         ("read," + right,))
        if stored is not ABSENT:
            docs.execute("INSERT INTO sys_docidx_0 (gdocid, add_1) VALUES (7, %s)", (stored,))
        old = None if stored is ABSENT else stored
        value = {"none": None, "same": old, "other": "neu"}[new]
        if value == "":
            value = None   # an empty text travels as no value
        a = vera.ask("reqSave", gdocid=7, data=[field(mods, 1, value)])
        admitted = right == MODIFY or (right == WRITE and old is None)
        case = (right, stored if stored is not ABSENT else "absent", new)
        now = docs.query("SELECT add_1 FROM sys_docidx_0 WHERE gdocid = 7")
        if not admitted:
            assert (a.reqtype, a.data) == ("respSaveError", "Keine Berechtigung auf Zusatzfeld Betreff."), case
            assert now == ([] if stored is ABSENT else [(stored,)]) and history(docs, "taskid") == [], case
            continue
        assert (a.reqtype, a.data or "") == ("respOK", ""), case
        assert now in ([(value,)], [] if value is None else [(value,)]), case
        if old == value:
            want = []
        elif old is None:
            want = [(227, "Betreff", value or "", "")]
        elif value is None:
            want = [(234, "Betreff", "", "")]
        else:
            want = [(215, "Betreff", old, value)]
        got = [(t, v1, v2 or "", v3 or "") for t, v1, v2, v3 in history(docs, "taskid", "value1", "value2",
                                                                       "value3")]
        assert got == want, case


def test_save_on_further_documents_and_forged_columns(server, users, docs):
    vera, mods = users[4], server.mods
    docs.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, rights) VALUES (10, 1, 4, 'read,modify'), "
                 "(10, 2, 4, 'read')")
    docs.execute("INSERT INTO sys_docidx_0 (gdocid, add_1, add_2) VALUES (12, 'alt', 'bleibt')")
    # the client names the column and table of field 2 for field 1: the definition decides
    f = field(mods, 1, "neu", add="add_2", indextableid=5)
    a = vera.ask("reqSave", gdocid=7, parameter="12;7;15", data=[f])
    assert (a.reqtype, a.data or "") == ("respOK", "")
    assert docs.query("SELECT gdocid, add_1, add_2 FROM sys_docidx_0 ORDER BY gdocid") == [
        (7, "neu", None), (12, "neu", "bleibt"), (15, "neu", None)]
    assert history(docs, "gdocid", "taskid", "userid") == [(7, 227, 4), (12, 215, 4), (15, 227, 4)]
    # a document of another archive without the field right: partial save
    a = vera.ask("reqSave", gdocid=7, parameter="30", data=[field(mods, 1, "zwei")])
    assert (a.reqtype, a.data) == ("respOK", "Es konnten nicht alle Zusatzfelder gespeichert werden.")
    # a field id without definition fails the save: an error answer leaves every value as it was
    a = vera.ask("reqSave", gdocid=7, data=[field(mods, 99, "x", add="add_1"), field(mods, 1, "drei")])
    assert (a.reqtype, a.data) == ("respSaveError", "Es hat einen Fehler beim Speichern der Zusatzfelder gegeben.\n")
    assert docs.query("SELECT add_1 FROM sys_docidx_0 WHERE gdocid = 7") == [("zwei",)]


def test_apostrophes_saved_loaded_and_searched(server, users, docs):
    vera, mods = users[4], server.mods
    docs.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, rights) VALUES (10, 1, 4, 'read,modify')")
    docs.execute("INSERT INTO sys_docidx_0 (gdocid, add_1) VALUES (12, 'OBrien')")
    a = vera.ask("reqSave", gdocid=7, data=[field(mods, 1, " O'Brien ")])
    assert (a.reqtype, a.data or "") == ("respOK", "")
    assert docs.query("SELECT add_1 FROM sys_docidx_0 WHERE gdocid = 7") == [("O'Brien",)]
    # a client loads the document and saves its field back unchanged
    loaded = vera.ask("reqDoc", gdocid=7, parameter="base;fields")
    assert loaded.reqtype == "respDoc"
    (f,) = [x for x in loaded.data.fields.values() if x.id == 1]
    assert f.value == "O'Brien"
    f.modified = True
    assert vera.ask("reqSave", gdocid=7, data=[f]).reqtype == "respOK"
    assert docs.query("SELECT add_1 FROM sys_docidx_0 WHERE gdocid = 7") == [("O'Brien",)]
    # a search by the value finds it, and only it
    crit = mods.doc.VelkornAddfield()
    crit.id, crit.add, crit.value, crit.modified_search = 1, "add_1", "O'Brien", True
    s = mods.doc.VelkornSearch()
    s.addfields = [crit]
    a = vera.ask("reqSearch", data=s)
    assert a.reqtype == "respSearch" and sorted(r[0] for r in a.data or []) == [7]


def test_concurrent_saves_of_one_document_stay_whole(server, users, docs):
    vera, otto, mods = users[4], users[5], server.mods
    docs.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, rights) VALUES (10, 1, 4, 'read,modify'), "
                 "(10, 2, 4, 'read,modify'), (10, 1, 5, 'read,modify'), (10, 2, 5, 'read,modify')")
    docs.execute("INSERT INTO sys_docidx_0 (gdocid, add_1, add_2) VALUES (7, 'start', 'start')")
    for round_ in range(12):
        go = threading.Barrier(2)
        answers = {}

        def save(user, value):
            go.wait()
            user.send("reqSave", gdocid=7, data=[field(mods, 1, value), field(mods, 2, value, name="Kunde")])
            answers[user.userid] = user.c.answer()

        threads = [threading.Thread(target=save, args=(u, "%s-%d" % (u.userid, round_))) for u in (vera, otto)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert all(a.reqtype == "respOK" for a in answers.values()), answers
        # the stored values are those of one save, never a mix
        (a1, a2), = docs.query("SELECT add_1, add_2 FROM sys_docidx_0 WHERE gdocid = 7")
        assert a1 == a2 and a1.endswith("-%d" % round_)
    # each entry's old value is the value the save before it really stored
    for name in ("Betreff", "Kunde"):
        entries = docs.query("SELECT value2, value3 FROM sys_history WHERE taskid = 215 AND value1 = %s "
                             "ORDER BY historyid", (name,))
        assert len(entries) == 24
        for (old, _), (_, before) in zip(entries[1:], entries):
            assert old == before
        assert entries[0][0] == "start"


def test_a_held_document_row_answers_a_clear_error(server, users, docs):
    vera, mods = users[4], server.mods
    docs.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, rights) VALUES (10, 1, 4, 'read,modify')")
    other = docs.connect(autocommit=False)
    try:
        other.cursor().execute("SELECT gdocid FROM sys_doc WHERE gdocid = 7 FOR UPDATE")
        a = vera.ask("reqSave", gdocid=7, data=[field(mods, 1, "neu")], timeout=120)
        assert (a.reqtype, a.data) == ("respSaveError", "Das Dokument wird gerade bearbeitet")
        # the worker is free again while the row is still held
        assert vera.ask("reqQueueCount").reqtype == "respOK"
    finally:
        other.rollback()
        other.close()
    assert docs.query("SELECT add_1 FROM sys_docidx_0 WHERE gdocid = 7") == []
    assert history(docs, "taskid") == []
    assert vera.ask("reqSave", gdocid=7, data=[field(mods, 1, "neu")]).reqtype == "respOK"
    assert docs.query("SELECT add_1 FROM sys_docidx_0 WHERE gdocid = 7") == [("neu",)]


def test_state_fields(server, users, docs):
    vera, mods = users[4], server.mods
    docs.execute("INSERT INTO sys_statefieldxs (arcid, fieldid, userid, rights) VALUES (10, 1, 4, 'read,modify')")

    def state(sid, value, **kw):
        s = mods.doc.VelkornStatefield()
        s.id, s.name = sid, "Erledigt"
        for k, v in kw.items():
            setattr(s, k, v)
        s.value = value
        s.modified = True
        return s

    # the client's bit (that of state 2) is replaced by the definition's
    a = vera.ask("reqSave", gdocid=7, parameter="12", data=[state(1, True, bitmask=4, indexcolumnid=0)])
    assert (a.reqtype, a.data or "") == ("respOK", "")
    assert docs.query("SELECT gdocid, docstate_0 FROM sys_doc WHERE gdocid IN (7, 12) ORDER BY gdocid") == [
        (7, 2), (12, 2)]
    assert history(docs, "gdocid", "taskid", "value1", "value2", "value3") == [
        (7, 216, "Erledigt", "nicht gesetzt", "gesetzt"), (12, 216, "Erledigt", "nicht gesetzt", "gesetzt")]
    # already set: stored again, no entry
    vera.ask("reqSave", gdocid=7, data=[state(1, True)])
    assert len(history(docs, "taskid")) == 2
    # no right on state 2: refused by name; an unknown state fails as a whole
    a = vera.ask("reqSave", gdocid=7, data=[state(2, True), state(77, True)])
    assert a.data == ("Keine Berechtigung auf Statusfeld Erledigt."
                      "Es hat einen Fehler beim Speichern der Statusfelder gegeben\n")
    assert docs.query("SELECT docstate_0 FROM sys_doc WHERE gdocid = 7") == [(2,)]


# ------------------------------------------------------------------ annotations and the record

def test_annotation_layers(server, users, docs):
    vera, otto, mods = users[4], users[5], server.mods
    rows = [(7, layer, 1, b"x") for layer in (0, 4, 5, 6)]
    for r in rows:
        docs.execute("INSERT INTO sys_annotations (gdocid, layer, page, iev) VALUES (%s, %s, %s, %s)", r)
    docs.execute("INSERT INTO sys_docxs (gdocid, arcid, userid, src_userid, rights) VALUES "
                 "(7, 10, 4, 5, 'apread,apwrite'), (7, 10, 4, 6, 'apread')")

    def anno(layer):
        a = mods.doc.VelkornAnnotation()
        a.layer, a.page, a.modified = layer, 1, True   # no stream: the layer's page is removed
        return a

    layers = lambda: [l for (l,) in docs.query("SELECT layer FROM sys_annotations ORDER BY layer")]
    # otto: layer 0 needs an annotation right on the document; he has none
    a = otto.ask("reqSave", gdocid=7, data=[anno(0), anno(4)])
    assert (a.reqtype, a.data) == ("respSaveError", "Keine Berechtigung auf das Dokument" * 2)
    assert layers() == [0, 4, 5, 6]
    # vera: layer 0 (awrite), her own, otto's (granted apwrite); not ida's (read only)
    # refused: nothing of the request is stored
    a = vera.ask("reqSave", gdocid=7, data=[anno(0), anno(4), anno(5), anno(6)])
    assert (a.reqtype, a.data) == ("respSaveError", "Keine Berechtigung auf das Dokument")
    assert layers() == [0, 4, 5, 6]
    a = vera.ask("reqSave", gdocid=7, data=[anno(0), anno(4), anno(5)])
    assert (a.reqtype, a.data or "") == ("respOK", "")
    assert layers() == [6]


def test_document_record_and_texts_after_the_answer(inproc, docs):
    # In-process: the text library's hook is one of the test's own on the server object.
    server, users = inproc
    vera, otto, mods = users[4], users[5], server.mods
    docs.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, rights) VALUES (10, 1, 4, 'read,modify')")
    calls = []

    def annotext(*args):
        calls.append(args)
        return "Notiz aus der Ebene"

    doc = vera.ask("reqEdit", gdocid=7).data
    doc.title, doc.modified = "Neu", True
    # another document's record, and a record without the modify right, are refused
    other = otto.ask("reqEdit", gdocid=12).data
    other.title, other.modified = "Fremd", True
    a = vera.ask("reqSave", gdocid=7, data=[other])
    assert (a.reqtype, a.data) == ("respSaveError", "Keine Berechtigung auf das Dokument")
    docs.execute("UPDATE sys_arcxs SET rights = 'list,read' WHERE userid = 5")
    a = otto.ask("reqSave", gdocid=7, data=[doc])
    assert a.reqtype == "respSaveError"
    assert docs.query("SELECT docname FROM sys_doc WHERE gdocid IN (7, 12) ORDER BY gdocid") == [
        ("Sieben",), ("Zwölf",)]
    # the record, a field and an annotation with text; the texts follow the answer
    server.srv.get_annotext = annotext
    a1 = mods.doc.VelkornAnnotation()
    a1.layer, a1.page, a1.modified, a1.text = 0, 1, True, "gespeichert"
    a = vera.ask("reqSave", gdocid=7, data=[doc, field(mods, 1, "Betreffzeile"), a1])
    assert (a.reqtype, a.data or "") == ("respOK", "")
    assert docs.query("SELECT docname, modified_userid FROM sys_doc WHERE gdocid = 7") == [("Neu", 4)]
    deadline = time.time() + 10
    want = [("Notiz aus der Ebene",)]
    while time.time() < deadline and docs.query("SELECT annotxt FROM sys_doctxt WHERE gdocid = 7") != want:
        time.sleep(0.05)
    assert docs.query("SELECT annotxt FROM sys_doctxt WHERE gdocid = 7") == want
    (fieldtxt,), = docs.query("SELECT fieldtxt FROM sys_doctxt WHERE gdocid = 7")
    assert "Betreffzeile" in (fieldtxt or "")
    prof = server.srv.con.connections["demo"]
    assert calls == [(prof.server, prof.port, prof.db_name, prof.user, prof.password, 7)]
    # without the library the text that the annotation brought stays
    del server.srv.get_annotext
    a1.text = "ohne Bibliothek"
    assert vera.ask("reqSave", gdocid=7, data=[a1]).reqtype == "respOK"
    assert docs.query("SELECT annotxt FROM sys_doctxt WHERE gdocid = 7") == [("ohne Bibliothek",)]


# ------------------------------------------------------------------ history from clients

def entry(mods, gdocid, taskid=900, userid=1, value1="v"):
    h = mods.doc.VelkornHistory()
    h.gdocid, h.taskid, h.userid, h.value1 = gdocid, taskid, userid, value1
    return h


def named_entry(mods, member, gdocid, taskid=905, value1="Grüße aus 東京"):
    """An entry whose document id travels in `member` as a member of its own
    (the property's name, or the stored one), or not at all."""
    h = mods.doc.VelkornHistory()
    h.taskid, h.userid, h.value1 = taskid, 4, value1
    if member:
        h.__dict__[member] = gdocid
    return h


def test_client_history_entries_by_every_member_form(server, users, docs):
    vera, mods = users[4], server.mods
    docs.execute("DELETE FROM sys_history")
    # the id as the property's name, as the stored member, as a text: written for that document
    for member, gdocid in (("gdocid", 7), ("_gdocid", 12), ("gdocid", "7"), ("_gdocid", " 12 ")):
        for field in ("history", "data"):
            a = vera.ask("reqSaveHistory", **{field: [named_entry(mods, member, gdocid)]})
            assert (a.reqtype, a.data) == ("respOK", "History geschrieben"), (member, gdocid, field)
    assert history(docs, "gdocid", "taskid", "value1") == [(7, 905, "Grüße aus 東京")] * 2 + [
        (12, 905, "Grüße aus 東京")] * 2 + [(7, 905, "Grüße aus 東京")] * 2 + [(12, 905, "Grüße aus 東京")] * 2
    docs.execute("DELETE FROM sys_history")
    # no id, or one that is no document id, beside a good entry: nothing written, and said
    for bad in (named_entry(mods, None, None), named_entry(mods, "gdocid", "sieben"),
                named_entry(mods, "_gdocid", "7;12"), named_entry(mods, "gdocid", True)):
        a = vera.ask("reqSaveHistory", history=[named_entry(mods, "gdocid", 7)], data=[bad])
        assert (a.reqtype, a.data) == ("respError", "History-Eintrag ohne gültige Dokument-ID"), bad.__dict__
    # an entry the writer cannot write (no task): the other one is not kept either
    a = vera.ask("reqSaveHistory", history=[named_entry(mods, "gdocid", 7), named_entry(mods, "gdocid", 12, None)])
    assert (a.reqtype, a.data) == ("respError", "Fehler beim Schreiben der Historie")
    assert history(docs, "gdocid") == []


def test_client_history_entries(server, users, docs):
    vera, admin, mods = users[4], users[1], server.mods
    docs.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (12, 4, 'list')")
    docs.execute("INSERT INTO sys_doc (gdocid, arcid) VALUES (40, 12)")
    # a document without the read right, or the administrator history, refuse
    # the whole request: nothing is written
    for refused in (entry(mods, 40), entry(mods, 0)):
        a = vera.ask("reqSaveHistory", history=[entry(mods, 7), refused], data=[entry(mods, 12, 901)])
        assert (a.reqtype, a.data) == ("respDenied", "Keine Berechtigung, die Historie dieses Dokuments zu schreiben")
        assert history(docs, "gdocid", "taskid", "userid") == []
    # a forged user: written as the requester
    a = vera.ask("reqSaveHistory", history=[entry(mods, 7, userid=1)], data=[entry(mods, 12, 901)])
    assert (a.reqtype, a.data) == ("respOK", "History geschrieben")
    assert history(docs, "gdocid", "taskid", "userid") == [(7, 900, 4), (12, 901, 4)]
    a = admin.ask("reqSaveHistory", data=entry(mods, 0, 902, userid=4))
    assert (a.reqtype, a.data) == ("respOK", "History geschrieben")
    assert history(docs, "gdocid", "taskid", "userid")[-1] == (0, 902, 1)
    # nothing to write, or a text: said, never answered as written
    for kw in ({}, {"data": "kein Eintrag"}, {"history": []}):
        a = vera.ask("reqSaveHistory", **kw)
        assert (a.reqtype, a.data) == ("respError", "Keine History-Einträge übergeben"), kw
    assert len(history(docs, "gdocid")) == 3
    # the save request's own history and a field's template are vetted the same way
    docs.execute("DELETE FROM sys_history")
    docs.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, rights) VALUES (10, 1, 4, 'read,modify')")
    f = field(mods, 1, "x")
    f.history = entry(mods, 30, 777, userid=1, value1="Vorlage")
    a = vera.ask("reqSave", gdocid=7, data=[f], history=[entry(mods, 40, 903), entry(mods, 12, 904)])
    assert a.reqtype == "respOK"
    assert history(docs, "gdocid", "taskid", "userid", "value1") == [(7, 227, 4, "Betreff"), (12, 904, 4, "v")]

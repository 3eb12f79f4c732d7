"""State fields and lifecycle rules saved through the running server: ids,
bits and state columns of new fields, changed and deleted fields with their
lifecycle rows and history; rule lifetimes and priorities with their two
history records and the archives queued for recalculation (seen by what
the job writes when a worker of some process has run it); failing steps
that leave the other objects saved."""

import pytest

import vkdb
import serverkit
from serverkit import expiry_job_history, mods_fixture, Server, write_profile

db36 = vkdb.database_fixture(36, scope="function")
PW = "pw-state-1"


mods = mods_fixture()


@pytest.fixture
def db(db36):
    db36.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (1, 'admin', %s, 'enabled,admin')",
                 (PW,))
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, docstate_0) VALUES (100, 10, 3)")
    db36.execute("INSERT INTO sys_doclifecycle (id, `type`, fieldid, item, prio) VALUES "
                 "(1, 1, 7, 'A', 3), (2, 1, 7, 'B', 3), (3, 0, 7, NULL, 3), (4, 2, 8, NULL, 4)")
    return db36


@pytest.fixture
def server(mods, db, tmp_path):
    s = Server(mods, str(tmp_path), write_profile(mods, str(tmp_path), db), workers=2)
    yield s
    s.stop()


def state(mods, **kw):
    return serverkit.changed(mods.doc.VelkornStatefield, **kw)


def rule(mods, **kw):
    return serverkit.changed(mods.doc.VelkornDLM, **kw)


def history(db):
    """The saves' own entries (the recalculation job's left out)."""
    return db.query("SELECT taskid, value1, value2, value3 FROM sys_history WHERE gdocid = 0 AND taskid NOT IN %s "
                    "ORDER BY historyid" % (serverkit.EXPIRY_JOB_TASKS,))


def recalculations(db):
    """Once the first recalculation job has ended: (requester, number of
    archives) of each job begun, and the archives done in their order."""
    rows = expiry_job_history(db, 1)
    begun = [(r[1], int(r[2])) for r in rows if r[0] == 128]
    return begun, [int(r[3] if r[0] == 127 else r[2]) for r in rows if r[0] in (127, 130)]


def state_columns(db):
    return [r[0] for r in db.query(
        "SELECT COLUMN_NAME FROM information_schema.columns WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
        "'sys_doc' AND COLUMN_NAME LIKE 'docstate%%' ORDER BY ORDINAL_POSITION")]


def fields(db):
    return {r[0]: r[1:] for r in db.query(
        "SELECT stateid, displayname, bitmask, addfieldid, `function`, indexcolumnid, flags + 0 FROM sys_statefields")}


def lifecycle(db, type_, fieldid):
    return db.query("SELECT id, prio FROM sys_doclifecycle WHERE `type` = %s AND fieldid = %s ORDER BY id",
                    (type_, fieldid))


# ------------------------------------------------------------------ state fields

def test_new_state_fields_ids_bits_and_columns(server, mods, db):
    db.execute("INSERT INTO sys_arc (arcid, arcname, tblname, type) VALUES (10, 'Akten', 'akten', 1)")
    db.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (10, 1, 'list,read,modify')")
    admin = serverkit.Session(server, "admin", PW)
    data = [
        # the first of an empty table, a lifecycle field: its rule goes last in the priority order
        state(mods, id=0, tempid="{s1}", name="Geprueft", addfieldid=9, func=3, flags=5),
        state(mods, id=62, tempid="{s62}", name="Letzter", flags=1),      # the highest bit of column 0
        state(mods, id=63, tempid="{s63}", flags=0),                       # column 1, added behind docstate_0
        state(mods, id=200, tempid="{s200}", name="Weit", flags=1),        # column 3, with 2 before it
        state(mods, id=5, tempid="{s5}", name="Danach", flags=1),          # below the highest: 201
        state(mods, id=300, name="Ohne", modified=False),
    ]
    a = admin.ask("reqSaveAdmin", data=data)
    assert (a.reqtype, a.data) == ("respSaveAdmin", "reqSaveAdmin ausgeführt")
    assert a.parameter == "{s1},1,0;{s62},62,0;{s63},63,1;{s200},200,3;{s5},201,3"
    assert fields(db) == {
        1: ("Geprueft", 2, 9, 3, 0, 5), 62: ("Letzter", 2 ** 62, None, None, 0, 1), 63: (None, 1, None, None, 1, 0),
        200: ("Weit", 2048, None, None, 3, 1), 201: ("Danach", 4096, None, None, 3, 1)}
    assert state_columns(db) == ["docstate_0", "docstate_1", "docstate_2", "docstate_3"]
    # the server reads the new columns without a restart (on whichever process loads the document);
    # the bit of "Geprueft" (2) stays hidden from an editor without that state field's read right
    for _ in range(4):
        assert admin.ask("reqEdit", gdocid=100).data.states == {0: 1, 1: 0, 2: 0, 3: 0}
    assert db.query("SELECT docstate_0, docstate_1, docstate_2, docstate_3 FROM sys_doc") == [(3, 0, 0, 0)]
    assert lifecycle(db, 0, 1) == [(5, 5)]
    assert history(db) == [
        (57, "1", "Geprueft", "None"), (58, "1", "2", "0"), (59, "1", "9", "Zeitstempel"), (60, "1", "enabled,dlm", "None"),
        (57, "62", "Letzter", "None"), (58, "62", str(2 ** 62), "0"), (60, "62", "enabled", "None"),
        (58, "63", "1", "1"),
        (57, "200", "Weit", "None"), (58, "200", "2048", "3"), (60, "200", "enabled", "None"),
        (57, "201", "Danach", "None"), (58, "201", "4096", "3"), (60, "201", "enabled", "None"),
    ]


def test_changed_and_deleted_state_fields(server, mods, db):
    db.execute("ALTER TABLE sys_doc ADD COLUMN docstate_1 BIGINT(20) UNSIGNED NULL DEFAULT 0 AFTER docstate_0")
    db.execute("INSERT INTO sys_statefields (stateid, displayname, bitmask, addfieldid, `function`, indexcolumnid, "
               "flags) VALUES (5, 'Geprueft', 32, 0, NULL, 0, 'enabled'), (6, 'Frist', 64, 0, 0, 0, 'enabled,dlm'), "
               "(7, 'Alt', 128, 0, 0, 0, 'enabled,dlm'), (8, 'Halb', 256, 0, 0, 0, 'enabled,dlm')")
    db.execute("INSERT INTO sys_doclifecycle (`type`, fieldid, prio) VALUES (0, 6, 6), (0, 7, 7), (0, 8, 8), (1, 7, 2)")
    db.execute("INSERT INTO sys_statefieldxs (arcid, fieldid, userid, pos, rights) VALUES (10, 7, 4, 1, 1), "
               "(10, 6, 4, 2, 1)")
    admin = serverkit.Session(server, "admin", PW)
    data = [
        state(mods, id=5, name="Freigabe", addfieldid=0, func=3, flags=5),   # lifecycle switched on
        # switched off; name, index field and function sent as none are stored so
        state(mods, id=6, name=None, flags=1),
        state(mods, id=7, name="Alt", flags=7),                               # deleted (becomes 6)
        state(mods, id=8, name="Halb", flags=4),                              # not enabled, rule stays
        # the column of a new field exists already (an earlier save failed after adding it)
        state(mods, id=63, tempid="{n}", name="Neu", flags=1),
    ]
    a = admin.ask("reqSaveAdmin", data=data)
    assert (a.reqtype, a.parameter) == ("respSaveAdmin", "{n},63,1")
    assert "Statusspalte docstate_1 schon vorhanden" in server.log()
    assert state_columns(db) == ["docstate_0", "docstate_1"]
    rows = fields(db)
    assert rows[5] == ("Freigabe", 32, 0, 3, 0, 5) and rows[6] == (None, 64, None, None, 0, 1)
    assert rows[7] == ("Alt", 128, None, None, 0, 6) and rows[63] == ("Neu", 1, None, None, 1, 1)
    assert lifecycle(db, 0, 5) == [(9, 9)] and lifecycle(db, 0, 6) == [] and lifecycle(db, 0, 7) == []
    assert lifecycle(db, 0, 8) == [(7, 8)] and lifecycle(db, 1, 7) == [(1, 3), (2, 3), (8, 2)]
    assert db.query("SELECT fieldid FROM sys_statefieldxs") == [(6,)]
    assert history(db) == [
        (61, "5", "Geprueft", "Freigabe"), (63, "5", "0", "Zeitstempel"), (64, "5", "enabled", "enabled,dlm"),
        (64, "6", "enabled,dlm", "enabled"),
        (64, "7", "enabled,dlm", "deleted,dlm"),
        (64, "8", "enabled,dlm", "dlm"),
        (57, "63", "Neu", "None"), (58, "63", "1", "1"), (60, "63", "enabled", "None"),
    ]



def test_a_state_beyond_the_next_column_is_read_back(server, mods, db):
    # docstate_1 was left by an earlier failed save; the field needs column 3
    db.execute("ALTER TABLE sys_doc ADD COLUMN docstate_1 BIGINT(20) UNSIGNED NULL DEFAULT 0 AFTER docstate_0")
    db.execute("INSERT INTO sys_arc (arcid, arcname, tblname, type) VALUES (10, 'Akten', 'akten', 1)")
    db.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (10, 1, 'list,read,modify')")
    admin = serverkit.Session(server, "admin", PW)
    a = admin.ask("reqSaveAdmin", data=[state(mods, id=200, tempid="{w}", name="Weit", flags=1)])
    assert (a.reqtype, a.parameter) == ("respSaveAdmin", "{w},200,3")
    assert "Statusspalte docstate_1 schon vorhanden" in server.log()
    assert state_columns(db) == ["docstate_0", "docstate_1", "docstate_2", "docstate_3"]
    db.execute("INSERT INTO sys_statefieldxs (arcid, fieldid, userid, rights) VALUES (10, 200, 1, 'read,modify')")
    s = mods.doc.VelkornStatefield()
    s.id, s.name, s.value, s.modified = 200, "Weit", True, True
    a = admin.ask("reqSave", gdocid=100, data=[s])
    assert (a.reqtype, a.data or "") == ("respOK", "")
    assert db.query("SELECT docstate_0, docstate_3 FROM sys_doc WHERE gdocid = 100") == [(3, 2048)]
    # the document as the server loads it carries the state
    doc = admin.ask("reqEdit", gdocid=100).data
    assert doc.states == {0: 3, 1: 0, 2: 0, 3: 2048}
    assert doc.statefields["Weit"].value is True

# ------------------------------------------------------------------ lifecycle rules

def test_lifecycle_rules(server, mods, db):
    db.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, pos, rights) VALUES (10, 7, 4, 1, 1), "
               "(11, 8, 4, 1, 1)")
    db.execute("INSERT INTO sys_statefieldxs (arcid, fieldid, userid, pos, rights) VALUES (12, 5, 4, 1, 1), "
               "(10, 7, 4, 1, 1)")
    admin = serverkit.Session(server, "admin", PW)
    data = [
        # a new priority goes to every rule of the same kind and field, not to the state field 7
        rule(mods, id=1, type=1, fieldid=7, item="A", duration=2, interval="w", prio=5),
        rule(mods, id=4, type=2, fieldid=8, interval="y", prio=4),            # its own row only
        rule(mods, id=99, type=0, fieldid=5, duration=2, prio=9),             # no such row: inserted
        rule(mods, id=3, type=0, fieldid=7, duration=5, interval="c", prio=3),
        rule(mods, id=2, type=5, fieldid=7, duration=1, interval="d", prio=5),  # unknown kind: no history
        rule(mods, id=4, type=2, fieldid=8, duration=9, interval="y", prio=1, modified=False),
    ]
    a = admin.ask("reqSaveAdmin", data=data)
    assert (a.reqtype, a.data) == ("respSaveAdmin", "reqSaveAdmin ausgeführt")
    assert db.query("SELECT id, `type`, fieldid, item, duration, `interval`, prio FROM sys_doclifecycle "
                    "ORDER BY id") == [
        (1, 1, 7, "A", 2, "w", 5), (2, 1, 7, "B", 1, "d", 5), (3, 0, 7, None, 5, "c", 3),
        (4, 2, 8, None, None, "y", 4), (5, 0, 5, None, 2, None, 9)]
    assert history(db) == [
        (121, "1", "A", "2 Woche(n)"), (124, "1", "5", ""),
        (122, "4", "unkonfiguriert", ""), (125, "4", "4", ""),
        (123, "99", "2 ", ""), (126, "99", "9", ""),
        (123, "3", "Nie (leeren)", ""), (126, "3", "3", ""),
    ]
    # the archives of the rules' fields, each once
    assert recalculations(db) == ([(1, 3)], [10, 11, 12])


def test_failing_steps_leave_the_others_saved(server, mods, db):
    # a stored field names column 2, which sys_doc lacks: the next column cannot go behind it
    db.execute("INSERT INTO sys_statefields (stateid, displayname, bitmask, indexcolumnid, flags) VALUES "
               "(130, 'Spalte 2', 16, 2, 'enabled')")
    db.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, pos, rights) VALUES (10, 7, 4, 1, 1)")
    admin = serverkit.Session(server, "admin", PW)
    data = [
        state(mods, id=200, tempid="{s}", name="Drei", flags=1),
        rule(mods, id=1, type=1, fieldid=7, item="A", duration=2, interval="m", prio=2 ** 40),
        state(mods, id=0, tempid="{t}", name="Danach", flags=1),
    ]
    a = admin.ask("reqSaveAdmin", data=data)
    assert a.reqtype == "respSaveAdminError"
    assert a.data.split("\n") == ["Fehler beim Anlegen einer neuen Statusspalte",
                                  "Fehler beim Ändern eines DLM Konfiguration (bestehendes DLM Objekt)",
                                  "Fehler beim Ändern der Priorität eines bestehenden DLM Objekts"]
    # the id chosen for the abandoned field is still reported
    assert a.parameter == "{s},200,3;{t},131,2"
    assert sorted(fields(db)) == [130, 131] and state_columns(db) == ["docstate_0"]
    assert lifecycle(db, 1, 7) == [(1, 3), (2, 3)]
    assert history(db) == [(121, "1", "A", "2 Monat(e)"), (124, "1", str(2 ** 40), ""),
                           (57, "131", "Danach", "None"), (58, "131", "32", "2"), (60, "131", "enabled", "None")]
    assert recalculations(db) == ([(1, 1)], [10])


def test_a_rule_id_that_is_no_number_ends_the_request(server, mods, db):
    admin = serverkit.Session(server, "admin", PW)
    data = [rule(mods, id=1.9, type=1, fieldid=7, item="A", duration=1, interval="y", prio=3),   # read as 1
            rule(mods, id="x", type=1, fieldid=7, duration=1, interval="y", prio=3),
            rule(mods, id=4, type=2, fieldid=8, duration=1, interval="y", prio=4)]
    a = admin.ask("reqSaveAdmin", data=data)
    assert a.reqtype == "respError"
    # what came before stays saved, nothing after it is
    assert db.query("SELECT id, duration, `interval` FROM sys_doclifecycle WHERE id IN (1, 4) ORDER BY id") == [
        (1, 1, "y"), (4, None, None)]
    assert [h[0] for h in history(db)] == [121, 124]

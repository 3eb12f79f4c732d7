"""Index fields saved through the running server: ids and columns of new
fields, the index table with room (a further one when none has), type
changes in place and into a fresh column with the values carried over, the
search index, lifecycle rows, grid columns that become fields, the history
of every change; and the reset of one value in every document."""
import threading

import pytest

import vkdb
import serverkit
from serverkit import mods_fixture, InProcessServer, Server, write_profile

db36 = vkdb.database_fixture(36, scope="function")
PW = "pw-feld-1"
FILLERS = ", ".join("ADD COLUMN f%d VARCHAR(1024) NULL" % i for i in range(15))


mods = mods_fixture()


@pytest.fixture
def db(db36):
    db36.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (1, 'admin', %s, 'enabled,admin'),"
                 " (4, 'vera', %s, 'enabled')", (PW, PW))
    db36.execute("ALTER TABLE sys_docidx_0 ADD COLUMN add_9 VARCHAR(255) NULL, ADD COLUMN add_10 VARCHAR(255) NULL")
    db36.execute("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, options, flags) VALUES "
                 "(9, 'add_9', 'Nummer', 0, 1, 'enabled'), (10, 'add_10', 'Farbe', 2, 0, 'enabled')")
    db36.execute("INSERT INTO sys_docidx_0 (gdocid, add_9, add_10) VALUES (100, '12', 'rot'), (101, '7', 'rot'), "
                 "(102, NULL, 'O''Brien')")
    db36.execute("INSERT INTO sys_doclifecycle (`type`, fieldid, item, prio) VALUES (0, 99, NULL, 7)")
    return db36


def start(mods, db, tmp_path, connection=""):
    """The launcher; `connection` are further lines of the profile's [Connection]."""
    return Server(mods, str(tmp_path), write_profile(mods, str(tmp_path), db, connection=connection), workers=2)


@pytest.fixture
def server(mods, db, tmp_path):
    s = start(mods, db, tmp_path)
    yield s
    s.stop()


@pytest.fixture
def inproc(mods, db, tmp_path):
    """The server in the test's process, for tests of the allocation against
    the process's own description of the index tables (changed beside the
    server, then described to it by hand)."""
    s = InProcessServer(mods, str(tmp_path), write_profile(mods, str(tmp_path), db), workers=2)
    yield s
    s.stop()


def field(mods, **kw):
    return serverkit.changed(mods.doc.VelkornAddfield, **kw)


def column_type(db, table, column):
    rows = db.query("SELECT COLUMN_TYPE FROM information_schema.columns WHERE TABLE_SCHEMA = DATABASE() AND "
                    "TABLE_NAME = %s AND COLUMN_NAME = %s", (table, column))
    return rows[0][0] if rows else None


def has_index(db, table, name):
    return bool(db.query("SELECT 1 FROM information_schema.statistics WHERE TABLE_SCHEMA = DATABASE() AND "
                         "TABLE_NAME = %s AND INDEX_NAME = %s", (table, name)))


def history(db):
    return db.query("SELECT taskid, value1, value2, value3 FROM sys_history WHERE gdocid = 0 ORDER BY historyid")


def lifecycle(db, fieldid):
    return sorted(db.query("SELECT `type`, item, prio FROM sys_doclifecycle WHERE fieldid = %s", (fieldid,)),
                  key=lambda r: (r[0], r[1] or ""))


# ------------------------------------------------------------------ new and changed fields

def test_new_and_changed_fields(server, mods, db):
    admin = serverkit.Session(server, "admin", PW)
    data = [
        # a column name of the client's choice is not taken
        field(mods, id=-1, tempid="{f1}", add="add_x", name="Kunde", type=2, flags=1, items=["A", "B"]),
        field(mods, id=-1, tempid="{f2}", name="Ablauf", type=11, flags=1, items="rot;gruen"),
        field(mods, id=-1, tempid="{f3}", name="Frist", type=12, flags=1, mode=1),
        field(mods, id=9, name="Nr.", type=6, flags=1, options=3, add="add_10"),  # stored name stays
    ]
    a = admin.ask("reqSaveAdmin", data=data)
    assert (a.reqtype, a.parameter) == ("respSaveAdmin", "{f1},11,0;{f2},12,0;{f3},13,0"), a.data
    assert db.query("SELECT addfieldid, fieldname, items, indextableid FROM sys_addfields WHERE addfieldid > 10 "
                    "ORDER BY addfieldid") == [(11, "add_11", "A;B", 0), (12, "add_12", "rot;gruen", 0),
                                               (13, "add_13", None, 0)]
    assert [column_type(db, "sys_docidx_0", c) for c in ("add_11", "add_12", "add_13", "add_9")] == [
        "varchar(255)", "varchar(255)", "datetime", "bigint(20)"]
    assert db.query("SELECT add_9 FROM sys_docidx_0 ORDER BY gdocid") == [(12,), (7,), (None,)]
    assert has_index(db, "sys_docidx_0", "idx_add_11") and has_index(db, "sys_docidx_0", "idx_add_12")
    assert not has_index(db, "sys_docidx_0", "idx_add_13")
    assert lifecycle(db, 12) == [(1, "gruen", 8), (1, "rot", 8)]
    assert lifecycle(db, 13) == [(2, None, 9)]
    assert history(db) == [
        (43, "11", "Kunde", "None"), (44, "11", "Auswahl", "2"), (45, "11", "enabled", "None"),
        (43, "12", "Ablauf", "None"), (44, "12", "Document Lifecycle", "11"), (45, "12", "enabled", "None"),
        (43, "13", "Frist", "None"), (44, "13", "DLM Datum", "12"), (45, "13", "enabled", "None"),
        (47, "13", "Wortende", "None"),
        (50, "9", "Nummer", "Nr."), (51, "9", "Universal", "Ganzzahl"),
        (53, "9", "leer,Pflicht", "leer,Pflicht,Verknüpfung"),
    ]
    # saved again: the index is there already, the values follow in step
    a = admin.ask("reqSaveAdmin", data=[field(mods, id=11, name="Kunde", type=2, flags=1, items="A;B"),
                                        field(mods, id=12, name="Ablauf", type=11, flags=1, items="gruen;blau")])
    assert a.reqtype == "respSaveAdmin", a.data
    assert lifecycle(db, 12) == [(1, "blau", 8), (1, "gruen", 8)]
    # a type change between types of one column type keeps the column; the old rule rows go
    a = admin.ask("reqSaveAdmin", data=field(mods, id=12, name="Ablauf", type=2, flags=1, items="gruen;blau"))
    assert a.reqtype == "respSaveAdmin" and lifecycle(db, 12) == [] and column_type(db, "sys_docidx_0", "add_12") \
        == "varchar(255)"
    # deleted: rights rows and rule rows go, the history shows it
    db.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, rights) VALUES (1, 13, 4, 0, 'read')")
    a = admin.ask("reqSaveAdmin", data=field(mods, id=13, name="Frist", type=12, flags=3, mode=1))
    assert a.reqtype == "respSaveAdmin"
    assert lifecycle(db, 13) == [] and not db.query("SELECT 1 FROM sys_addfieldxs WHERE fieldid = 13")
    assert history(db)[-1] == (52, "13", "enabled", "deleted")


def test_id_allocation(inproc, mods, db):
    """The next id lies above every add_<n> column of the index tables and every stored id."""
    server = inproc
    prof = server.srv.con["demo"]
    admin = serverkit.Session(server, "admin", PW)
    steps = [  # statement before the save, expected new id
        ("ALTER TABLE sys_docidx_0 ADD COLUMN add_25 VARCHAR(255) NULL, ADD COLUMN xadd_90 INT NULL, "
         "ADD COLUMN Add_91 INT NULL", 26),
        ("INSERT INTO sys_addfields (addfieldid, fieldname, `type`) VALUES (40, 'add_40', 0)", 41),
        (None, 42),  # the field made before counts
    ]
    for sql, want in steps:
        if sql:
            db.execute(sql)
            prof.sys_docidx[0] = prof.meta.reflect_table("sys_docidx_0")
        a = admin.ask("reqSaveAdmin", data=field(mods, id=-1, tempid="{n}", name="N", type=0, flags=1))
        assert (a.reqtype, a.parameter) == ("respSaveAdmin", "{n},%d,0" % want), sql
    # a date field's rule row stays as it is when the field is saved again
    a = admin.ask("reqSaveAdmin", data=field(mods, id=-1, name="D", type=12, flags=1))
    db.execute("UPDATE sys_doclifecycle SET duration = 3, `interval` = 'y' WHERE fieldid = 43")
    a = admin.ask("reqSaveAdmin", data=field(mods, id=43, name="D", type=12, flags=1, items="x;y"))
    assert a.reqtype == "respSaveAdmin"
    assert db.query("SELECT `type`, item, duration, `interval` FROM sys_doclifecycle WHERE fieldid = 43") == [
        (2, None, 3, "y")]


def test_plain_user_cannot_define_fields(server, mods, db):
    vera = serverkit.Session(server, "vera", PW)
    a = vera.ask("reqSaveAdmin", data=field(mods, id=-1, name="X", type=0, flags=1))
    assert (a.reqtype, a.data) == ("respSaveAdminError", "Keine Berechtigung")
    assert db.query("SELECT count(*) FROM sys_addfields") == [(2,)]


def test_table_with_room(inproc, mods, db):
    """A table whose row length plus the column equals the limit has no room."""
    server = inproc
    prof = server.srv.con["demo"]
    admin = serverkit.Session(server, "admin", PW)
    need = mods.proc.calc_row_length(prof.sys_docidx[0].columns) + 1022
    prof.max_row_size = need + 1
    a = admin.ask("reqSaveAdmin", data=field(mods, id=-1, tempid="{a}", name="A", type=0, flags=1))
    assert a.parameter == "{a},11,0"
    prof.max_row_size = need + 1022  # now exactly full for the next one
    a = admin.ask("reqSaveAdmin", data=field(mods, id=-1, tempid="{b}", name="B", type=0, flags=1))
    assert (a.reqtype, a.parameter) == ("respSaveAdmin", "{b},12,1")
    assert db.query("SELECT TABLE_COLLATION FROM information_schema.tables WHERE TABLE_SCHEMA = DATABASE() AND "
                    "TABLE_NAME = 'sys_docidx_1'") == [("utf8mb4_unicode_ci",)]
    assert column_type(db, "sys_docidx_1", "add_12") == "varchar(255)" and list(prof.sys_docidx) == [0, 1]
    # a four-byte character fits the further table as well
    db.execute("INSERT INTO sys_docidx_1 (gdocid, add_12) VALUES (100, %s)", ("\U0001F600",))


def test_gap_in_the_table_numbers(mods, db, tmp_path):
    db.execute("CREATE TABLE sys_docidx_2 LIKE sys_docidx_0")
    s = start(mods, db, tmp_path, "max_row_size=100\n")  # no table has room: number 2 is taken already
    try:
        admin = serverkit.Session(s, "admin", PW)
        a = admin.ask("reqSaveAdmin", data=field(mods, id=-1, tempid="{g}", name="G", type=0, flags=1))
        assert (a.reqtype, a.data, a.parameter) == ("respSaveAdminError",
                                                    "Fehler beim Erstellen einer Metadaten-Tabelle", None)
        # the column comes first: without it no definition is written
        assert db.query("SELECT fieldname, flags FROM sys_addfields WHERE addfieldid = 11") == []
    finally:
        s.stop()


# ------------------------------------------------------------------ a type change the table has no room for

@pytest.mark.parametrize("room", ["estimate", "none"])
def test_refused_type_change(mods, db, tmp_path, room):
    """Fifteen wide columns leave no room for a VARCHAR(4096): the database
    refuses the change in place."""
    db.execute("ALTER TABLE sys_docidx_0 " + FILLERS)
    # "none": by the estimate the same table has room, the fresh column cannot be made there
    s = start(mods, db, tmp_path, "max_row_size=10000000\n" if room == "none" else "")
    try:
        admin = serverkit.Session(s, "admin", PW)
        a = admin.ask("reqSaveAdmin", data=field(mods, id=10, tempid="{t}", name="Farbe", type=14, flags=1))
        if room == "estimate":
            assert (a.reqtype, a.parameter) == ("respSaveAdmin", "{t},10,1"), a.data
            assert column_type(db, "sys_docidx_1", "add_10") == "varchar(4096)"
            assert column_type(db, "sys_docidx_0", "xadd_10") == "varchar(255)"
            assert db.query("SELECT gdocid, add_10 FROM sys_docidx_1 ORDER BY gdocid") == [
                (100, "rot"), (101, "rot"), (102, "O'Brien")]
            assert db.query("SELECT indextableid FROM sys_addfields WHERE addfieldid = 10") == [(1,)]
        else:
            assert a.reqtype == "respSaveAdminError"
            assert "Fehler beim Erstellen einer Spalte in der Metadaten-Tabelle" in a.data.split("\n")
            assert column_type(db, "sys_docidx_0", "add_10") == "varchar(255)"
            assert column_type(db, "sys_docidx_0", "xadd_10") is None
            assert db.query("SELECT add_10 FROM sys_docidx_0 ORDER BY gdocid") == [("rot",), ("rot",), ("O'Brien",)]
    finally:
        s.stop()


# ------------------------------------------------------------------ grid fields

GRID = ('<VelkornGridConfig><displayname typ="str">Posten</displayname><searchfield typ="str">new_1</searchfield>'
        '<columns typ="list">'
        '<item typ="VelkornColumnConfig"><name typ="str">Menge</name><fieldname typ="str">new_1</fieldname></item>'
        '<item typ="VelkornColumnConfig"><name typ="str">Preis</name><fieldname typ="str">add_41</fieldname></item>'
        '<item typ="VelkornColumnConfig"><name typ="str">Alt</name><fieldname typ="str">del_add_42</fieldname></item>'
        '</columns></VelkornGridConfig>')


def test_grid_columns_become_fields(inproc, mods, db):
    server = inproc
    srv = server.srv
    db.execute("ALTER TABLE sys_docidx_0 ADD COLUMN add_40 BIGINT NULL, ADD COLUMN add_41 VARCHAR(4096) NULL, "
               "ADD COLUMN add_42 VARCHAR(4096) NULL")
    db.execute("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, flags) VALUES "
               "(40, 'add_40', 'Posten', 13, 'enabled'), (41, 'add_41', 'Preis', 14, 'enabled'), "
               "(42, 'add_42', 'Alt', 14, 'enabled')")
    srv.con["demo"].sys_docidx[0] = srv.con["demo"].meta.reflect_table("sys_docidx_0")
    calls = []
    lock = mods.core.VelkornWorkerThread.gridfieldlock
    srv.gridfunc = True
    srv.gridload = lambda: calls.append(lock.locked())
    admin = serverkit.Session(server, "admin", PW)
    a = admin.ask("reqSaveAdmin", data=field(mods, id=40, name="Posten", type=13, flags=1, values_query=GRID))
    assert a.reqtype == "respSaveAdmin", a.data
    assert calls == [True]
    assert db.query("SELECT addfieldid, displayname, `type`, `mode`, flags, indextableid FROM sys_addfields "
                    "WHERE addfieldid = 43") == [(43, "Menge", 14, 3, "enabled", 0)]
    assert column_type(db, "sys_docidx_0", "add_43") == "varchar(4096)"
    assert db.query("SELECT flags FROM sys_addfields WHERE addfieldid IN (41, 42) ORDER BY addfieldid") == [
        ("enabled",), ("deleted",)]
    assert column_type(db, "sys_docidx_0", "add_42") == "varchar(4096)"  # its values stay
    config = mods.xml.xml_to_object(db.query("SELECT values_query FROM sys_addfields WHERE addfieldid = 40")[0][0])
    assert [c.fieldname for c in config.columns] == ["add_43", "add_41"] and config.searchfield == "add_43"
    # unchanged configuration: not written back, the library still reloads
    stored = db.query("SELECT values_query FROM sys_addfields WHERE addfieldid = 40")
    plain = GRID.replace("new_1", "add_43").replace(
        '<item typ="VelkornColumnConfig"><name typ="str">Alt</name><fieldname typ="str">del_add_42</fieldname>'
        '</item>', "")
    a = admin.ask("reqSaveAdmin", data=field(mods, id=40, name="Posten", type=13, flags=1, values_query=plain))
    assert a.reqtype == "respSaveAdmin" and calls == [True, True]
    assert db.query("SELECT values_query FROM sys_addfields WHERE addfieldid = 40") == [(plain,)] != stored


# ------------------------------------------------------------------ reset of one value

def reset(mods, add, old, new, name="Farbe", indextableid=0):
    f = field(mods, add=add, name=name, indextableid=indextableid, oldvalue=old)
    f.value = new
    return f


def test_reset_of_a_value(server, mods, db):
    admin = serverkit.Session(server, "admin", PW)
    # one object, not a list; the table number the client sends counts for nothing (the
    # field's setter drops apostrophes from a new value; an old one is looked up as it is)
    a = admin.ask("reqResetAddfields", data=reset(mods, "add_10", "rot", 'Blau "dunkel"', indextableid=7), gdocid=5)
    assert (a.reqtype, a.data, a.gdocid) == ("respOK", "reqResetAddfields ausgeführt", 5)
    assert db.query("SELECT gdocid, add_10 FROM sys_docidx_0 ORDER BY gdocid") == [
        (100, 'Blau "dunkel"'), (101, 'Blau "dunkel"'), (102, "O'Brien")]
    rows = db.query("SELECT gdocid, taskid, value1, value2, value3 FROM sys_history ORDER BY gdocid")
    assert rows == [(g, 136, "Farbe", "rot", 'Blau "dunkel"') for g in (0, 100, 101)]
    # cleared; a value nobody holds changes nothing
    a = admin.ask("reqResetAddfields", data=[reset(mods, "add_10", "O'Brien", ""), reset(mods, "add_9", "99", "1")])
    assert a.reqtype == "respOK"
    assert db.query("SELECT add_10 FROM sys_docidx_0 WHERE gdocid = 102") == [(None,)]
    assert db.query("SELECT value3 FROM sys_history WHERE gdocid = 102") == [("leer",)]
    assert len(db.query("SELECT 1 FROM sys_history")) == 5


def test_reset_refused(server, mods, db):
    vera = serverkit.Session(server, "vera", PW)
    a = vera.ask("reqResetAddfields", data=reset(mods, "add_10", "rot", "x"))
    assert (a.reqtype, a.data) == ("respError", "Keine Berechtigung")
    admin = serverkit.Session(server, "admin", PW)
    # columns that are no index field of a definition row
    bad = [reset(mods, "gdocid", "100", "1", name="A"), reset(mods, "add_77", "x", "y", name="B"),
           reset(mods, "add_9` = add_9 or `add_9", "x", "y", name="C")]
    a = admin.ask("reqResetAddfields", data=bad + [reset(mods, "add_9", "7", "8", name="Nummer")])
    assert a.reqtype == "respError"
    assert a.data == ";".join("Fehler beim Zurücksetzten des Zusatzfeldes %s" % n for n in "ABC")
    assert db.query("SELECT gdocid, add_9, add_10 FROM sys_docidx_0 ORDER BY gdocid") == [
        (100, "12", "rot"), (101, "8", "rot"), (102, None, "O'Brien")]


# ------------------------------------------------------------------ searches by the fields' values

def test_fields_saved_on_one_connection_are_searched_on_the_others(server, mods, db):
    """Every search below goes to the server on a connection of its own, so
    the processes that answer are others than the one that saved: the
    fields' search procedures live in the database, written by the saving
    process (and by the first one at start), and a search never depends
    on them being current."""
    db.execute("INSERT INTO sys_arc (arcid, lgrid, arcname, `type`) VALUES (10, 0, 'A', 1)")
    db.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (10, 4, 0, 'list,read')")
    # vera reads the fields there (a search by a field she may not read
    # finds nothing in that archive)
    db.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, rights)"
               " VALUES (10, 9, 4, 0, 'read'), (10, 10, 4, 0, 'read'), (10, 11, 4, 0, 'read')")
    for gdocid in (100, 101, 102):
        db.execute("INSERT INTO sys_doc (gdocid, arcid, userid, docname) VALUES (%s, 10, 4, %s)",
                   (gdocid, "d%d" % gdocid))

    def procedures():
        return dict(db.query("SELECT ROUTINE_NAME, ROUTINE_COMMENT FROM information_schema.ROUTINES WHERE"
                             " ROUTINE_SCHEMA = DATABASE() AND ROUTINE_NAME LIKE 'sp\\_search\\_add\\_%'"))

    def found(add, value, high=None):
        # the hits the same with a column list whose row the field's
        # procedure sends itself
        got = []
        for cols in ("gdocid", "gdocid,docname,docdate"):
            f = mods.doc.VelkornAddfield()
            f.add, f.value, f.valuehigh = add, value, high
            s = mods.doc.VelkornSearch()
            s.addfields, s.selected_cols, s.order = [f], cols, "gdocid"
            a = vera.ask("reqSearch", data=s)
            assert a.reqtype == "respSearch", a.data
            got.append([r[0] for r in a.data or []])
        assert got[0] == got[1], (add, value, high)
        return got[0]

    admin, vera = serverkit.Session(server, "admin", PW), serverkit.Session(server, "vera", PW)
    assert set(procedures()) == {"sp_search_add_9", "sp_search_add_10"}      # written at start
    assert found("add_9", "12") == [100] and found("add_10", "rot") == [100, 101]
    assert found("add_10", "O'Brien") == [102] and found("add_10", "r*") == [100, 101]
    # a new field, its values written beside the server
    a = admin.ask("reqSaveAdmin", data=field(mods, id=-1, tempid="{n}", name="Kunde", type=0, flags=1))
    assert (a.reqtype, a.parameter) == ("respSaveAdmin", "{n},11,0"), a.data
    assert "sp_search_add_11" in procedures()
    db.execute("UPDATE sys_docidx_0 SET add_11 = CASE gdocid WHEN 101 THEN 'K-1' ELSE 'K-2' END")
    assert found("add_11", "k-1") == [101] and found("add_11", "K-1", "K-9") == [100, 101, 102]
    # renamed and turned into a number: the column changes in place
    before = procedures()["sp_search_add_9"]
    a = admin.ask("reqSaveAdmin", data=field(mods, id=9, name="Nr.", type=6, flags=1, options=1))
    assert a.reqtype == "respSaveAdmin", a.data
    assert procedures()["sp_search_add_9"] != before
    assert found("add_9", "12") == [100] and found("add_9", "7", "12") == [100, 101]
    f = mods.doc.VelkornAddfield()
    f.add, f.value = "add_9", "zwölf"
    s = mods.doc.VelkornSearch()
    s.addfields = [f]
    assert vera.ask("reqSearch", data=s).reqtype == "respError"      # no number
    # deleted: its read rights go with it, so it finds nothing; its
    # definition stays (flagged), and with rights given again it finds again
    a = admin.ask("reqSaveAdmin", data=field(mods, id=11, name="Kunde", type=0, flags=3))
    assert a.reqtype == "respSaveAdmin", a.data
    assert found("add_11", "k-1") == []
    db.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, rights) VALUES (10, 11, 4, 0, 'read')")
    assert found("add_11", "k-1") == [101]
    # a definition changed beside the server: no procedure fits it, the
    # answers do
    db.execute("UPDATE sys_addfields SET `type` = 1 WHERE fieldname = 'add_11'")
    db.execute("UPDATE sys_docidx_0 SET add_11 = NULL")
    db.execute("ALTER TABLE sys_docidx_0 MODIFY add_11 DATETIME NULL")
    db.execute("UPDATE sys_docidx_0 SET add_11 = '2024-03-05 10:00' WHERE gdocid = 102")
    assert found("add_11", "05.03.2024") == [102]

"""What an administration save refuses of an index field leaves the field
as it was: a type change the column cannot take keeps the definition, the
column, the values and the searches by the field; a definition row that
cannot be written puts the changed column back; an id that is no whole
number (of a field, state field, archive, user or group) refuses the save
before anything is written; and a stored field name that is no add_<n>
keeps no other field from its search procedure."""
import pytest

import vkdb
import serverkit
from serverkit import mods_fixture, Server, write_profile

db36 = vkdb.database_fixture(36, scope="function")
mods = mods_fixture()
PW = "pw-feld-ä"
NAME = "Aktenzeichen Größe/東京"
LONG = "Müller-東京-Aktenzeichen-2026"
FILLERS = ", ".join("ADD COLUMN f%d VARCHAR(1024) NULL" % i for i in range(15))


@pytest.fixture
def db(db36):
    db36.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (1, 'admin', %s, 'enabled,admin'),"
                 " (4, 'Jürgen', %s, 'enabled')", (PW, PW))
    db36.execute("ALTER TABLE sys_docidx_0 ADD COLUMN add_9 VARCHAR(255) NULL, ADD COLUMN add_10 VARCHAR(255) NULL")
    db36.execute("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, options, flags) VALUES "
                 "(9, 'add_9', %s, 0, 1, 'enabled'), (10, 'add_10', 'Ψ-Zahl', 0, 0, 'enabled')", (NAME,))
    db36.execute("INSERT INTO sys_arc (arcid, lgrid, arcname, `type`) VALUES (10, 0, 'Akten Ä', 1)")
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (10, 4, 0, 'list,read')")
    db36.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, rights)"
                 " VALUES (10, 9, 4, 0, 'read'), (10, 10, 4, 0, 'read')")
    for gdocid, az, n in ((100, "AZ-77/2026", "12"), (101, LONG, "7"), (102, None, None)):
        db36.execute("INSERT INTO sys_doc (gdocid, arcid, userid, docname) VALUES (%s, 10, 4, %s)",
                     (gdocid, "Akte %d ü" % gdocid))
        db36.execute("INSERT INTO sys_docidx_0 (gdocid, add_9, add_10) VALUES (%s, %s, %s)", (gdocid, az, n))
    return db36


def start(mods, db, tmp_path):
    return Server(mods, str(tmp_path), write_profile(mods, str(tmp_path), db), workers=2)


@pytest.fixture
def server(mods, db, tmp_path):
    s = start(mods, db, tmp_path)
    yield s
    s.stop()


def field(mods, **kw):
    return serverkit.changed(mods.doc.VelkornAddfield, **kw)


def definitions(db):
    return db.query("SELECT addfieldid, fieldname, displayname, `type`, indextableid, flags + 0 FROM sys_addfields"
                    " ORDER BY addfieldid")


def columns(db):
    return db.query("SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE FROM information_schema.columns WHERE TABLE_SCHEMA ="
                    " DATABASE() AND TABLE_NAME LIKE 'sys\\_docidx\\_%' ORDER BY TABLE_NAME, ORDINAL_POSITION")


def procedures(db):
    return dict(db.query("SELECT ROUTINE_NAME, ROUTINE_COMMENT FROM information_schema.ROUTINES WHERE"
                         " ROUTINE_SCHEMA = DATABASE() AND ROUTINE_NAME LIKE 'sp\\_search\\_add\\_%'"))


def state(db):
    """All that a refused save must leave as it was."""
    return (definitions(db), columns(db), db.query("SELECT gdocid, add_9, add_10 FROM sys_docidx_0 ORDER BY gdocid"),
            db.query("SELECT count(*) FROM sys_history"), db.query("SELECT count(*) FROM sys_doclifecycle"))


def found(mods, session, add, value):
    """The documents a search by one field's value finds, as the user sees them."""
    f = mods.doc.VelkornAddfield()
    f.add, f.value = add, value
    s = mods.doc.VelkornSearch()
    s.addfields, s.selected_cols, s.order = [f], "gdocid,docname,docdate", "gdocid"
    a = session.ask("reqSearch", data=s)
    assert a.reqtype == "respSearch", a.data
    return [r[0] for r in a.data or []]


# ------------------------------------------------------------------ type changes the column cannot take

@pytest.mark.parametrize("new_type", [
    6,   # BIGINT: "AZ-77/2026" is no number
    7,   # DOUBLE
    8,   # DECIMAL
    1,   # a date
    5,   # VARCHAR(12): the long value does not fit
])
def test_refused_type_change_keeps_the_field(server, mods, db, new_type):
    admin, user = serverkit.Session(server, "admin", PW), serverkit.Session(server, "Jürgen", PW)
    assert found(mods, user, "add_9", "AZ-77/2026") == [100]
    before, procs = state(db), procedures(db)
    # the name changes in the same object: the whole definition stays
    a = admin.ask("reqSaveAdmin", data=field(mods, id=9, tempid="{t}", name="Nr. neu", type=new_type, flags=1,
                                             options=1))
    assert a.reqtype == "respSaveAdminError", a.data
    assert "Fehler beim Ändern des Zusatzfeldtyps" in a.data.split("\n"), a.data
    assert state(db) == before
    assert procedures(db) == procs
    # every process still searches by the field (each search on a connection of its own)
    for value, want in (("AZ-77/2026", [100]), (LONG, [101]), ("az-77*", [100])):
        assert found(mods, user, "add_9", value) == want
    # and a change the column can take goes through afterwards
    a = admin.ask("reqSaveAdmin", data=field(mods, id=10, name="Ψ-Zahl", type=6, flags=1))
    assert a.reqtype == "respSaveAdmin", a.data
    assert db.query("SELECT `type` FROM sys_addfields WHERE addfieldid = 10") == [(6,)]
    assert ("sys_docidx_0", "add_10", "bigint(20)") in columns(db)
    assert found(mods, user, "add_10", "12") == [100]


# ------------------------------------------------------------------ a definition row that cannot be written

@pytest.mark.parametrize("room", ["in place", "fresh column"])
def test_column_goes_back_when_the_row_fails(mods, db, tmp_path, room):
    """The column changes first; a definition row the database refuses
    (here by a trigger) puts it back as the row still describes it."""
    if room == "fresh column":
        db.execute("ALTER TABLE sys_docidx_0 " + FILLERS)  # no room for VARCHAR(4096) in place
    db.execute("CREATE TRIGGER refuse_type BEFORE UPDATE ON sys_addfields FOR EACH ROW "
               "IF NEW.`type` <> OLD.`type` THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF")
    s = start(mods, db, tmp_path)
    try:
        admin, user = serverkit.Session(s, "admin", PW), serverkit.Session(s, "Jürgen", PW)
        before = state(db)
        a = admin.ask("reqSaveAdmin", data=field(mods, id=10, tempid="{z}", name="Ψ-Zahl", type=14 if room ==
                                                 "fresh column" else 6, flags=1))
        assert a.reqtype == "respSaveAdminError", a.data
        assert a.data == "Fehler beim Ändern eines Zusatzfeldes" and not a.parameter
        assert state(db) == before
        assert found(mods, user, "add_10", "7") == [101]
        # the field is saved again once the database takes the row
        db.execute("DROP TRIGGER refuse_type")
        a = admin.ask("reqSaveAdmin", data=field(mods, id=10, tempid="{z}", name="Ψ-Zahl", type=14 if room ==
                                                 "fresh column" else 6, flags=1))
        assert a.reqtype == "respSaveAdmin", a.data
        assert found(mods, user, "add_10", "7") == [101]
    finally:
        s.stop()


def test_the_field_table_stays_the_servers(server, mods, db):
    """An existing field keeps the index table of its column, whatever
    number the client sends."""
    admin, user = serverkit.Session(server, "admin", PW), serverkit.Session(server, "Jürgen", PW)
    a = admin.ask("reqSaveAdmin", data=field(mods, id=9, tempid="{k}", name="Aktenzeichen neu ß", type=0, flags=1,
                                             options=1, indextableid=3))
    assert (a.reqtype, a.parameter) == ("respSaveAdmin", "{k},9,0"), a.data
    assert db.query("SELECT displayname, indextableid FROM sys_addfields WHERE addfieldid = 9") == [
        ("Aktenzeichen neu ß", 0)]
    assert found(mods, user, "add_9", "AZ-77/2026") == [100]


# ------------------------------------------------------------------ ids that are no whole numbers

BAD_IDS = ["302\n", " 301", "305`", "1e3", "-1", "٣٠٣", "9" * 400, "3.0", "1_0", "+7", "\uff13"]


@pytest.mark.parametrize("bad", BAD_IDS, ids=repr)
def test_field_id_that_is_no_whole_number_is_refused(server, mods, db, bad):
    admin, user = serverkit.Session(server, "admin", PW), serverkit.Session(server, "Jürgen", PW)
    before, procs = state(db), procedures(db)
    new = field(mods, id=bad, tempid="{b}", name="Ünterschrift ✓", type=0, flags=1)
    a = admin.ask("reqSaveAdmin", data=[new, field(mods, id=10, name="Ψ neu", type=0, flags=1)])
    assert a.reqtype == "respSaveAdminError", a.data
    assert a.data.startswith("Ungültige Kennung id eines VelkornAddfield: "), a.data
    assert "\n" not in a.data
    assert state(db) == before  # neither field is written
    assert procedures(db) == procs
    assert found(mods, user, "add_9", "AZ-77/2026") == [100]


def test_empty_field_id_never_names_a_column(server, mods, db):
    """The object format carries no empty text (nor none): an empty id
    arrives as a missing one, the field's default 0, which is a new field
    as -1 is; neither names the column add_0."""
    admin = serverkit.Session(server, "admin", PW)
    a = admin.ask("reqSaveAdmin", data=field(mods, id="", tempid="{e}", name="Leer ∅", type=0, flags=1))
    assert (a.reqtype, a.parameter) == ("respSaveAdmin", "{e},11,0"), a.data
    a = admin.ask("reqSaveAdmin", data=field(mods, id=-1, tempid="{n}", name="Neu ∅", type=0, flags=1))
    assert (a.reqtype, a.parameter) == ("respSaveAdmin", "{n},12,0"), a.data
    assert db.query("SELECT addfieldid, fieldname FROM sys_addfields WHERE addfieldid IN (0, 11, 12) ORDER BY 1") == [
        (11, "add_11"), (12, "add_12")]
    assert {"sp_search_add_11", "sp_search_add_12"} <= set(procedures(db))
    assert "sp_search_add_0" not in set(procedures(db))


@pytest.mark.parametrize("highest", [
    "INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, flags)"
    " VALUES (999999999, 'add_999999999', 'Letztes Feld Ω', 0, 'enabled')",   # the highest definition
    "ALTER TABLE sys_docidx_0 ADD COLUMN add_999999999 VARCHAR(255) NULL",      # the highest column
])
def test_new_field_beyond_the_highest_id_is_refused(mods, db, tmp_path, highest):
    """The next id would name a column add_1000000000, which the searches
    do not know: the new field is refused, nothing written."""
    db.execute(highest)
    server = start(mods, db, tmp_path)   # it reads the index tables' columns at its start
    try:
        refused_beyond_the_highest_id(server, mods, db)
    finally:
        server.stop()


def refused_beyond_the_highest_id(server, mods, db):
    admin, user = serverkit.Session(server, "admin", PW), serverkit.Session(server, "Jürgen", PW)
    before = state(db)
    # a new field comes with a negative id (the object format carries no none)
    for new in (field(mods, id=-1, tempid="{n}", name="Neu über ∞", type=0, flags=1),
                field(mods, id=-7, tempid="{m}", name="Ohne Kennung 東", type=0, flags=1)):
        a = admin.ask("reqSaveAdmin", data=new)
        assert a.reqtype == "respSaveAdminError", a.data
        assert a.data == ("Keine neue Zusatzfeld ID frei: die nächste wäre 1000000000, höchstens 999999999 "
                          "sind möglich"), a.data
        assert state(db) == before
        assert "sp_search_add_1000000000" not in procedures(db)
    assert found(mods, user, "add_9", "AZ-77/2026") == [100]


def test_ids_of_the_other_kinds(server, mods, db):
    """The same rule for users, groups, archives (with their entries) and
    state fields; a text of plain digits is the number."""
    doc = mods.doc
    admin = serverkit.Session(server, "admin", PW)
    rights = doc.VelkornRights()
    rights.groupid, rights.arcid = 0, 10
    rights._VelkornRights__userid = " 4"  # as a client may send it, past the setter
    cases = [
        (serverkit.changed(doc.VelkornUser, id="4\n", name="Jürgen"), "id eines VelkornUser"),
        (serverkit.changed(doc.VelkornGroup, id="٢", name="Gruppe ß"), "id eines VelkornGroup"),
        (serverkit.changed(doc.VelkornArchive, id="1e3", lgrid=0, arcname="Ärchiv"), "id eines VelkornArchive"),
        (serverkit.changed(doc.VelkornArchive, id=10, lgrid="0\n", arcname="Akten Ä"), "lgrid eines VelkornArchive"),
        (serverkit.changed(doc.VelkornArchive, id=10, lgrid=0, arcname="Akten Ä", rights_list=[rights],
                           modified_user=True), "userid eines VelkornRights"),
        (serverkit.changed(doc.VelkornStatefield, id="7`", name="Geprüft ✓"), "id eines VelkornStatefield"),
        (serverkit.changed(doc.VelkornStatefield, id=-1, addfieldid="9 ", name="Geprüft ✓"),
         "addfieldid eines VelkornStatefield"),
        (field(mods, id=9, name=NAME, type=0, flags=1, indextableid="0\n"), "indextableid eines VelkornAddfield"),
    ]
    before = state(db), db.query("SELECT * FROM sys_user"), db.query("SELECT * FROM sys_arc"), \
        db.query("SELECT * FROM sys_arcxs"), db.query("SELECT * FROM sys_statefields")
    for obj, what in cases:
        a = admin.ask("reqSaveAdmin", data=obj)
        assert (a.reqtype, a.data.partition(": ")[0]) == ("respSaveAdminError", "Ungültige Kennung " + what), a.data
        assert (state(db), db.query("SELECT * FROM sys_user"), db.query("SELECT * FROM sys_arc"),
                db.query("SELECT * FROM sys_arcxs"), db.query("SELECT * FROM sys_statefields")) == before, what
    # plain digits as text: the number itself
    a = admin.ask("reqSaveAdmin", data=field(mods, id="302", tempid="{d}", name="Dreihundertzwei", type=0, flags=1))
    assert (a.reqtype, a.parameter) == ("respSaveAdmin", "{d},302,0"), a.data
    assert ("sys_docidx_0", "add_302", "varchar(255)") in columns(db)
    assert "sp_search_add_302" in procedures(db)


# ------------------------------------------------------------------ a bad stored name

def test_bad_stored_name_keeps_no_other_field_from_its_procedure(mods, db, tmp_path):
    """A row an earlier save left with a name that is no add_<n>: at start
    and at every save the other fields get their procedures, and the log
    names the one left out."""
    db.execute("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, indextableid, flags) VALUES "
               "(302, 'add_302\n', 'Kaputt ✗', 0, 0, 'enabled'), (303, 'add_ 301', 'Lücke', 0, 0, 'enabled')")
    db.execute("DROP PROCEDURE IF EXISTS sp_search_add_9")
    s = start(mods, db, tmp_path)
    try:
        assert set(procedures(db)) == {"sp_search_add_9", "sp_search_add_10"}  # written at start
        admin, user = serverkit.Session(s, "admin", PW), serverkit.Session(s, "Jürgen", PW)
        a = admin.ask("reqSaveAdmin", data=field(mods, id=-1, tempid="{n}", name="Neu ñ", type=0, flags=1))
        assert (a.reqtype, a.parameter) == ("respSaveAdmin", "{n},304,0"), a.data
        assert set(procedures(db)) == {"sp_search_add_9", "sp_search_add_10", "sp_search_add_304"}
        db.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, rights) VALUES (10, 304, 4, 0, 'read')")
        db.execute("UPDATE sys_docidx_0 SET add_304 = 'Ñandú' WHERE gdocid = 102")
        assert found(mods, user, "add_304", "Ñandú") == [102]
        log = s.log()
        assert "Keine Suchprozedur für die Zusatzfelder 'add_ 301', 'add_302\\n' des Profils demo" in log, log[-3000:]
        assert "Keine Suchprozedur für die Zusatzfelder 'add_ 301', 'add_302\\n'" in log.split(
            "des Profils demo", 1)[1], log[-3000:]
    finally:
        s.stop()

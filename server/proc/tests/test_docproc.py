"""The document processing object: construction with its connection map,
the task hook, and the index fields and state fields of one document."""
import collections
import logging
import threading

import pytest

import vkdb
import velkorn_doc as vd
import velkorn_errors
import velkorn_proc as p
from test_fields import grid_xml
from test_fields35 import fields35  # noqa: F401  (fixture)
from test_users import Flaky

R, W, M = 1, 2, 4

# sys_addfields: (addfieldid, fieldname, displayname, type, items, values_query)
ADDFIELDS = [(1, "add_1", "Zeta", 2, "a;;b;", None), (2, "add_2", "Alpha", 0, None, None),
             (3, "add_3", "Tabelle", 13, None, grid_xml(("Menge", "add_g1"), ("Doppelt", "add_4"))),
             (4, "add_4", "Vier", 0, None, None), (5, "add_5", "Link", 0, None, None),
             (6, "add_6", "Extra", 0, None, None)]
# sys_addfieldxs: (arcid, fieldid, userid, groupid, pos, rights)
ADDXS = [(100, 1, 0, 0, 2, "read"), (100, 1, 7, 0, 2, "modify"), (100, 1, 0, 30, 2, None),
         (100, 2, 0, 0, 1, "read"), (100, 3, 0, 0, 3, "read"), (100, 4, 0, 0, 9, "write"),
         (300, 5, 0, 0, 4, "read"), (200, 6, 0, 0, 5, "read"), (300, 1, 0, 0, 8, "write")]
# sys_statefields: (stateid, displayname, bitmask, indexcolumnid, addfieldid, function, flags)
STATES = [(1, "Erledigt", 2, 0, 4, 3, "enabled,dlm"), (2, "Gelesen", 1, 1, 0, 0, "enabled"),
          (3, "Weg", 4, 0, 0, 0, "enabled,deleted"), (4, "Erledigt", 8, 0, 0, 0, ""),
          (5, "Ohne", 16, 0, 0, 0, "")]
STATEXS = [(100, 1, 0, 0, 2, "read"), (100, 1, 7, 0, 2, "write"), (100, 2, 0, 0, 1, None),
           (100, 3, 0, 0, 0, "read"), (300, 4, 0, 0, 5, "modify")]


@pytest.fixture(scope="module")
def doc36():
    db = vkdb.fresh_database(36, "docproc36")
    cur = db.conn.cursor()
    cur.executemany("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, items, values_query,"
                    " description) VALUES (%s, %s, %s, %s, %s, %s, 'd')", ADDFIELDS)
    cur.executemany("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights)"
                    " VALUES (%s, %s, %s, %s, %s, %s)", ADDXS)
    cur.executemany("INSERT INTO sys_statefields (stateid, displayname, bitmask, indexcolumnid, addfieldid,"
                    " `function`, flags) VALUES (%s, %s, %s, %s, %s, %s, %s)", STATES)
    cur.executemany("INSERT INTO sys_statefieldxs (arcid, fieldid, userid, groupid, pos, rights)"
                    " VALUES (%s, %s, %s, %s, %s, %s)", STATEXS)
    yield db
    db.drop()


@pytest.fixture
def profiles(make_profile):
    """profiles((name, database, version), ...) -> VelkornConnections with
    engines for the profiles whose database is given."""
    made = []

    def build(*specs):
        for name, db, version in specs:
            make_profile(name, db or "none", version)
        cons = p.VelkornConnections(*[s[0] for s in specs])
        for (name, db, _), con in zip(specs, cons.connections.values()):
            con.user, con.password = vkdb.USER, vkdb.PASSWORD
            if db:
                con.create_db_engine(bind_tables=False)
        made.append(cons)
        return cons

    yield build
    for cons in made:
        for con in cons.connections.values():
            con.dispose_engine()


@pytest.fixture
def proc36(profiles, doc36):
    cons = profiles(("haupt", doc36.name, 36))
    return p.VelkornDocProcessing(cons, name="W1")


def test_construction_without_map(profiles, doc36):
    cons = profiles(("haupt", doc36.name, 36), ("ohne", None, 36), ("zwei", doc36.name, 40))
    lock = threading.Lock()
    proc = p.VelkornDocProcessing(cons, name="W2", _gridfieldlock=lock, _gridfunc=len)
    assert list(vars(proc)) == ["con", "version", "name", "gridfieldlock", "gridfunc", "db"]
    assert (proc.con, proc.version, proc.name, proc.gridfieldlock, proc.gridfunc) == (cons, 36, "W2", lock, len)
    # the profile without an engine gets no connection; "main" is the main profile's
    assert list(proc.db) == ["haupt", "zwei", "main"]
    assert proc.db["main"] is proc.db["haupt"] and p.sql.is_connection(proc.db["zwei"])
    before = dict(vars(proc))
    assert proc.tasks_to_queue() is None and vars(proc) == before


@pytest.mark.parametrize("given,keys", [
    ({"haupt": "c1", "x": "c2"}, ["haupt", "x", "main"]),
    ({"x": "c2"}, ["x"]),
])
def test_construction_with_the_creators_map(profiles, doc36, given, keys):
    cons = profiles(("haupt", doc36.name, 36))
    proc = p.VelkornDocProcessing(cons, _con_db=given)
    assert proc.db is given and list(given) == keys and proc.name == "" and proc.gridfunc is None
    if "main" in given:
        assert given["main"] == "c1"


def test_construction_refusals(profiles, doc36):
    cons = profiles(("haupt", doc36.name, 36))
    with pytest.raises(velkorn_errors.NoneConnectionsError):
        p.VelkornDocProcessing(cons.main)
    # a map of another type is not taken: the object opens its own connections
    proc = p.VelkornDocProcessing(cons, _con_db=collections.OrderedDict(haupt="c1"))
    assert p.sql.is_connection(proc.db["main"])

    class Engine:
        def connect(self):
            return "no connection"

    real, cons.main.engine = cons.main.engine, Engine()
    try:
        with pytest.raises(velkorn_errors.DatabaseConError) as e:
            p.VelkornDocProcessing(cons)
    finally:
        cons.main.engine = real
    assert e.value.args == (cons.main.confile,)


def document(arcid=100, fields_arcid=None, symlinks="", **attrs):
    d = vd.VelkornDocument()
    d.arcid = arcid
    d.fields_arcid = fields_arcid
    d.symlinks = symlinks
    for k, v in attrs.items():
        setattr(d, k, v)
    return d


def fieldlist(fields):
    return [(k, f.add, f.type, f.pos, sorted((r.userid, r.groupid, r.rights) for r in f.rights))
            for k, f in fields.items()]


ZETA = ("add_1", "add_1", 2, 2, [(0, 0, R), (0, 30, 0), (7, 0, M)])
ALPHA = ("add_2", "add_2", 0, 1, [(0, 0, R)])
GRID = ("add_3", "add_3", 13, 3, [(0, 0, R)])
VIER = ("add_4", "add_4", 0, 9, [(0, 0, W)])

GET_ADDFIELDS_CASES = [
    (document(), {}, [ALPHA, ZETA, GRID, VIER]),
    (document(), dict(orderbyname=True), [ALPHA, GRID, VIER, ZETA]),
    # link archives (once each) and the asked-for archive add their fields and rows
    (document(symlinks="300;100;300"), {},
     [ALPHA, ZETA[:4] + (sorted(ZETA[4] + [(0, 0, W)]),), GRID, ("add_5", "add_5", 0, 4, [(0, 0, R)]), VIER]),
    (document(fields_arcid=200), {}, [ALPHA, ZETA, GRID, ("add_6", "add_6", 0, 5, [(0, 0, R)]), VIER]),
    (document(), dict(userid=7), [ZETA[:4] + ([(7, 0, M)],)]),
    (document(), dict(userid=7, groupid=30), [ZETA[:4] + ([(7, 0, M)],)]),
    (document(), dict(userid=0), [ALPHA, ZETA[:4] + ([(0, 0, R), (0, 30, 0)],), GRID, VIER]),
    (document(), dict(groupid=30), [ZETA[:4] + ([(0, 30, 0)],)]),
    # grid columns come before their grid field; the access row of add_4 lands on its column
    (document(), dict(with_gridcolumns=True),
     [ALPHA, ZETA, ("add_g1", "add_g1", 14, 0, []), ("add_4", "add_4", 14, 0, [(0, 0, W)]), GRID]),
    (document(arcid=None), {}, []),
    (None, {}, []),
]


@pytest.mark.parametrize("doc,kwargs,expected", GET_ADDFIELDS_CASES)
def test_get_addfields(proc36, doc, kwargs, expected):
    got = proc36.get_addfields(proc36.con.main, proc36.db["main"], doc, **kwargs)
    assert type(got) is collections.OrderedDict
    assert fieldlist(got) == expected


def test_get_addfields_details(proc36):
    con, db = proc36.con.main, proc36.db["main"]
    plain = proc36.get_addfields(con, db, document())
    assert plain["add_1"].items == [] and plain["add_1"].value is None and plain["add_1"].id == 1
    assert type(plain["add_3"].values_query) is vd.VelkornGridConfig
    assert proc36.get_addfields(con, db, document(), load_items=True)["add_1"].items == ["a", "", "b", ""]
    grid = proc36.get_addfields(con, db, document(), with_gridcolumns=True)
    assert (grid["add_g1"].name, grid["add_4"].name) == ("Menge", "Doppelt")
    with pytest.raises(ValueError):
        proc36.get_addfields(con, db, document(symlinks="300;x"))


def test_get_addfields_failure_gives_empty_mapping(proc36, caplog):
    got = proc36.get_addfields(proc36.con.main, Flaky(proc36.db["main"], times=5), document(), logid="W1")
    assert got == collections.OrderedDict()
    errors = [r for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(errors) == 1 and errors[0].getMessage().startswith("W1 Fehler bei der Datenbankabfrage select")


def test_get_addfield(proc36):
    assert proc36.get_addfield() is None
    assert proc36.get_addfield(name="Alpha").id == 2
    assert proc36.get_addfield(addid=4, profile="").add == "add_4"


def statelist(states):
    return [(k, f.id, f.value, f.modified, f.pos, f.flags, f.bitmask, f.indexcolumnid, f.func, f.arcid, f.gdocid,
             sorted((r.userid, r.groupid, r.rights) for r in f.rights)) for k, f in states.items()]


@pytest.mark.parametrize("kwargs,expected", [
    # same display name in the link archive: one entry with the rights of both; deleted and unassigned left out
    ({}, [("Gelesen", 2, None, False, 1, 1, 1, 1, 0, 100, 55, [(0, 0, 0)]),
          ("Erledigt", 1, True, False, 2, 5, 2, 0, 3, 100, 55, [(0, 0, R), (0, 0, M), (7, 0, W)])]),
    (dict(orderbyname=True, links=""), [("Erledigt", 1, True, False, 2, 5, 2, 0, 3, 100, 55, [(0, 0, R), (7, 0, W)]),
                              ("Gelesen", 2, None, False, 1, 1, 1, 1, 0, 100, 55, [(0, 0, 0)])]),
    (dict(userid=7), [("Erledigt", 1, True, False, 2, 5, 2, 0, 3, 100, 55, [(7, 0, W)])]),
    (dict(userid=7, groupid=0), [("Erledigt", 1, True, False, 2, 5, 2, 0, 3, 100, 55, [(7, 0, W)])]),
])
def test_get_statefields(proc36, kwargs, expected):
    doc = document(symlinks=kwargs.pop("links", "300"), gdocid=55, states={0: 3})
    got = proc36.get_statefields(proc36.con.main, proc36.db["main"], doc, **kwargs)
    assert type(got) is collections.OrderedDict and statelist(got) == expected


def test_get_statefields_value_from_state_word(proc36):
    doc = document(states={0: 1, 1: 1})
    got = proc36.get_statefields(proc36.con.main, proc36.db["main"], doc)
    assert (got["Erledigt"].value, got["Gelesen"].value) == (False, True)


def test_other_schemas(profiles, doc36, fields35):  # noqa: F811
    cons = profiles(("neu", doc36.name, 40))
    proc = p.VelkornDocProcessing(cons)
    assert proc.get_addfields(cons.main, proc.db["main"], document()) == {}
    assert proc.get_statefields(cons.main, proc.db["main"], document()) == {}
    cons = profiles(("alt", fields35.name, 35))
    proc = p.VelkornDocProcessing(cons)
    con, db = cons.main, proc.db["main"]
    doc = document(arcid=1)
    fields = proc.get_addfields(con, db, doc, load_items=True)
    assert doc.tblname == "a1"
    assert [(k, f.name, f.type, f.pos, f.items, len(f.rights)) for k, f in fields.items()] == [
        ("kunde", "Kunde", 2, 2, ["x", "", "y", ""], 0), ("datum", "Datum", 1, 1, [], 0)]
    assert list(proc.get_addfields(con, db, document(arcid=None, tblname="a2"))) == ["kunde2"]
    assert proc.get_addfields(con, db, document(arcid=None)) == {}
    missing = document(arcid=3)
    assert proc.get_addfields(con, db, missing) == {} and missing.tblname == "a3"
    states = proc.get_statefields(con, db, document(tblname="a1", status=2 | 8))
    assert list(states.items()) == [("Zwei", True), ("Vier", False), ("Neun", True)]
    assert proc.get_statefields(con, db, document(tblname="a2")) == {}

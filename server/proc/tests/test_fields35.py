"""Field-definition readers on a schema-35 database: one definition and one
state table per archive, restrictions in sys_cfgxs and sys_stsxs."""
import pytest

import vkdb

R, M = 1, 4

ARCS = [(1, "Eins", "a1"), (2, "Zwei", "a2"), (3, "Drei", "a3"), (4, "Leer", "")]
# cfg_<stem>: (CFG_ID, Disp_Name, Feld_Name, Typ, Werte, Pos)
CFG = {"a1": [(1, "Kunde", "kunde", 2, "x;;y;", 2), (2, "Datum", "datum", 1, None, 1)],
       "a2": [(1, "Kunde", "kunde2", 0, "", 5)]}
# sys_cfgxs: (arc_id, cfg_id, usr_id, grp_id)
CFGXS = [(1, 0, 0, 0), (1, 1, 4, 0), (1, 1, 4, 0), (1, 1, 3, 0), (1, 1, 0, 0), (1, 1, 0, 20), (1, 1, 0, 20),
         (2, 1, 4, 0)]
# sts_a1: (sts_id, sts_Name, sts_ZusName, sts_ZusFeldID, sts_Func)
STS = [(4, "Vier", "datum", 2, 2), (2, "Zwei", None, None, None), (9, "Neun", None, None, None)]
STSXS = [(1, 0, 0, 0), (1, 2, 4, 0), (1, 2, 4, 0), (1, 2, 0, 20), (1, 2, 99, 0)]


@pytest.fixture(scope="module")
def fields35():
    db = vkdb.fresh_database(35, "fields35", archives35=("a1", "a2", "a3"))
    cur = db.conn.cursor()
    cur.execute("DROP TABLE cfg_a3")
    cur.execute("DROP TABLE sts_a2")
    cur.executemany("INSERT INTO sys_arc (ARC_ID, ARC_Name, ARC_TBLName) VALUES (%s, %s, %s)", ARCS)
    for stem, rows in CFG.items():
        cur.executemany("INSERT INTO cfg_%s (CFG_ID, Disp_Name, Feld_Name, Typ, Werte, Pos)"
                        " VALUES (%%s, %%s, %%s, %%s, %%s, %%s)" % stem, rows)
    cur.executemany("INSERT INTO sys_cfgxs (arc_id, cfg_id, usr_id, grp_id) VALUES (%s, %s, %s, %s)", CFGXS)
    cur.executemany("INSERT INTO sts_a1 (sts_id, sts_Name, sts_ZusName, sts_ZusFeldID, sts_Func)"
                    " VALUES (%s, %s, %s, %s, %s)", STS)
    cur.executemany("INSERT INTO sys_stsxs (arc_id, sts_id, usr_id, grp_id) VALUES (%s, %s, %s, %s)", STSXS)
    cur.executemany("INSERT INTO sys_usr (usr_id, usr_name, usr_pass, Flags) VALUES (%s, %s, %s, %s)",
                    [(4, "vera", "pw", "enabled"), (3, "alt", "pw", "")])
    cur.execute("INSERT INTO sys_grp (grp_id, grp_name) VALUES (20, 'zwanzig')")
    yield db
    db.drop()


@pytest.fixture
def con(make_profile, fields35):
    c = make_profile("alt", fields35.name, version=35)
    c.create_db_engine(bind_tables=False)
    c.connect_db()
    yield c
    c.dispose_engine()


def without(con, *tables):
    con.tables = [t for t in con.tables if t not in tables]


def entries(field):
    return [(r.arcid, r.fieldpos, r.rights, r.user and r.user.name, r.group and r.group.id) for r in field.rights]


KUNDE = [(1, 2, R, None, None), (1, 2, M, "vera", None), (1, 2, M, "vera", None), (1, 2, M, None, 20)]
DATUM = [(1, 1, R, None, None)]
KUNDE2 = [(2, 5, M, None, None), (2, 5, M, "vera", None)]


@pytest.mark.parametrize("reader,kwargs,expected", [
    # a user on two rows of a field: two rights; the disabled user and user 0 none
    ("read_addfields", {}, [("kunde", KUNDE), ("datum", DATUM), ("kunde2", KUNDE2)]),
    ("read_addfields", dict(userid=3, groupid=20, no_fielditems=True),
     [("kunde", KUNDE), ("datum", DATUM), ("kunde2", KUNDE2)]),
    ("read_addfields", dict(arcid=2), [("kunde2", KUNDE2)]),
    ("read_addfields", dict(arcid=4), []),
    # the second reader gives a user one right per field
    ("read_addfields2", {}, [("kunde", KUNDE[:2] + KUNDE[3:]), ("datum", DATUM), ("kunde2", KUNDE2)]),
])
def test_addfields(con, reader, kwargs, expected):
    got = getattr(con, reader)(**kwargs)
    assert [(f.add, entries(f)) for f in got] == expected
    for f in got:
        assert all(r.user is None or r.user.password == "" for r in f.rights)
        assert (f.id, f.indextableid, f.description, f.values_query, f.flags) == (0, 0, None, None, None)


def test_addfield_attributes_and_missing_restrictions(con):
    kunde = con.read_addfields()[0]
    assert [kunde.name, kunde.type, kunde.items, kunde.pos] == ["Kunde", 2, ["x", "", "y", ""], 2]
    without(con, "sys_cfgxs")
    got = con.read_addfields()
    assert [(f.add, entries(f)) for f in got] == [("kunde", [(1, 2, M, None, 0)]), ("datum", [(1, 1, M, None, 0)]),
                                                  ("kunde2", [(2, 5, M, None, 0)])]


@pytest.mark.parametrize("reader,vera", [("read_statefields", 1), ("read_statefields2", 2)])
def test_statefields(con, reader, vera):
    got = getattr(con, reader)(userid=9)
    # positions count in id order; the first state field of the archive is id 2
    assert [(f.id, f.name, f.addfield, f.addfieldid, f.func) for f in got] == [
        (2, "Zwei", None, None, None), (4, "Vier", "datum", 2, 2), (9, "Neun", None, None, None)]
    assert entries(got[0]) == [(1, 1, R, None, None)] + [(1, 1, M, "vera", None)] * vera + [(1, 1, M, None, 20)]
    assert entries(got[2]) == [(1, 3, R, None, None)]
    assert got[0].bitmask is None and got[0].indexcolumnid == 0
    without(con, "sys_stsxs")
    assert [entries(f) for f in getattr(con, reader)()] == [[(1, p, M, None, None)] for p in (1, 2, 3)]


@pytest.mark.parametrize("kwargs,found", [
    (dict(name="Kunde"), ("kunde", 1)),     # the first archive with a match
    (dict(addid=1), ("kunde", 1)),
    (dict(addid=2, name="Kunde"), ("datum", 1)),
    (dict(name="Nichts"), None),
])
def test_addfield(con, kwargs, found):
    f = con.read_addfield(**kwargs)
    assert (f if f is None else (f.add, f.rights[0].arcid)) == found
    if f is not None:
        assert f.rights[0].rights == M and f.id == 0 and f.values_query is None


def test_addfield_skips_archives_without_table(con):
    without(con, "cfg_a1")
    f = con.read_addfield(name="Kunde")
    assert (f.add, f.pos, f.rights[0].arcid) == ("kunde2", 5, 2)
    assert con.read_statefield(stateid=2) is None

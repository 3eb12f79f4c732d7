"""Field-definition readers of the profile on a schema-36 database: index
fields and state fields of an archive or of all archives with the rights
rows that apply to a user or a group, and single definitions."""
import logging

import pytest

import vkdb
import velkorn_doc as vd
import velkorn_xml
from test_users import Flaky

R, W, M = 1, 2, 4


def grid_xml(*columns):
    g = vd.VelkornGridConfig()
    for name, fieldname in columns:
        c = vd.VelkornColumnConfig()
        c.name, c.fieldname = name, fieldname
        g.columns.append(c)
    return velkorn_xml.object_to_xml(g)


GRID = grid_xml(("Menge", "add_g1"), ("Preis", "add_g2"))

# sys_addfields: (addfieldid, fieldname, displayname, type, items, values_query, flags)
ADDFIELDS = [(1, "add_1", "Alpha", 2, "a;;b;", None, "enabled,dlm"),
             (2, "add_2", "Beta", 0, None, "select 1", ""),
             (3, "add_3", "Tabelle", 13, None, GRID, ""),
             (4, "add_4", "Leer", 13, "", "", ""),
             (5, "add_1", "Alpha", 0, "x", None, ""),      # second definition of add_1
             (6, "add_6", "Ohne", 0, None, None, "")]
# sys_addfieldxs: (arcid, fieldid, userid, groupid, pos, rights)
ADDXS = [(100, 1, 0, 0, 2, "read"), (100, 1, 1, 0, 5, "modify"), (100, 1, 0, 10, 3, "write"),
         (100, 1, 2, 5, 4, "read"), (100, 2, 0, 11, 1, "read,modify"), (101, 2, 0, 0, 7, "read"),
         (100, 3, 0, 0, 6, None), (100, 4, 0, 0, 8, "read"), (101, 5, 0, 0, 1, "read"),
         (101, 6, 2, 0, 9, "write"), (100, 0, 0, 0, 0, "read")]
# sys_statefields: (stateid, displayname, bitmask, addfieldid, function, indexcolumnid, flags)
STATES = [(1, "Erledigt", 1, 2, 2, 0, "enabled"), (2, "Geprüft", 0, 0, 0, 1, ""),
          (3, "Alt", 4, 0, 0, 0, "deleted")]
STATEXS = [(100, 1, 0, 0, 3, "read"), (100, 1, 0, 5, 4, "write"), (100, 1, 9, 0, 5, "read,modify"),
           (101, 2, 0, 0, 1, "write,modify"), (100, 1, 9, 5, 6, "read")]
USERS = [(1, "anna", "geheim", "enabled"), (2, "bert", None, "enabled"), (9, "ida", None, "enabled")]
GROUPS = [(10, "zehn"), (11, "elf"), (5, "fuenf")]
MEMBERS = [(10, 1), (11, 1)]


@pytest.fixture(scope="module")
def fields36():
    db = vkdb.fresh_database(36, "fields36")
    cur = db.conn.cursor()
    cur.executemany("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, items, values_query,"
                    " flags, indextableid, description) VALUES (%s, %s, %s, %s, %s, %s, %s, 1, 'd')", ADDFIELDS)
    cur.executemany("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights)"
                    " VALUES (%s, %s, %s, %s, %s, %s)", ADDXS)
    cur.executemany("INSERT INTO sys_statefields (stateid, displayname, bitmask, addfieldid, `function`,"
                    " indexcolumnid, flags) VALUES (%s, %s, %s, %s, %s, %s, %s)", STATES)
    cur.executemany("INSERT INTO sys_statefieldxs (arcid, fieldid, userid, groupid, pos, rights)"
                    " VALUES (%s, %s, %s, %s, %s, %s)", STATEXS)
    cur.executemany("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (%s, %s, %s, %s)", USERS)
    cur.executemany("INSERT INTO sys_group (groupid, groupname) VALUES (%s, %s)", GROUPS)
    cur.executemany("INSERT INTO sys_groupuser (groupid, userid) VALUES (%s, %s)", MEMBERS)
    yield db
    db.drop()


@pytest.fixture
def con(make_profile, fields36):
    c = make_profile("felder", fields36.name)
    c.create_db_engine(bind_tables=False)
    c.connect_db()
    yield c
    c.dispose_engine()


def rights(field):
    """The field's rights as sorted (arcid, userid, groupid, pos, rights)."""
    return sorted((r.arcid, r.userid, r.groupid, r.fieldpos, r.rights) for r in field.rights)


def listing(fields):
    return [(f.id, f.add, rights(f)) for f in fields]


A1D, A1U1, A1G10, A1U2G5 = (100, 0, 0, 2, R), (100, 1, 0, 5, M), (100, 0, 10, 3, W), (100, 2, 5, 4, R)
B100G11, B101D = (100, 0, 11, 1, R | M), (101, 0, 0, 7, R)
C100D, D100D, E101D, F101U2 = (100, 0, 0, 6, 0), (100, 0, 0, 8, R), (101, 0, 0, 1, R), (101, 2, 0, 9, W)

# read_addfields without an archive: (arguments, [(id, add, rights)])
ADDFIELDS_CASES = [
    ({}, [(1, "add_1", [A1G10, A1D, A1U1, A1U2G5]), (2, "add_2", [B100G11, B101D]), (3, "add_3", [C100D]),
          (4, "add_4", [D100D]), (6, "add_6", [F101U2])]),
    # groups 10 and 11: own rows of any group, and the group rows
    (dict(userid=1), [(1, "add_1", [A1G10, A1U1]), (2, "add_2", [B100G11])]),
    (dict(userid=1, groupid=5), [(1, "add_1", [A1G10, A1U1]), (2, "add_2", [B100G11])]),
    # no groups: only own rows with group 0; the default rows do not count
    (dict(userid=2), [(6, "add_6", [F101U2])]),
    # user 0 has no groups: the default rows; add_1 of definition 5 loses to definition 1
    (dict(userid=0), [(1, "add_1", [A1D]), (2, "add_2", [B101D]), (3, "add_3", [C100D]), (4, "add_4", [D100D])]),
    (dict(groupid=10), [(1, "add_1", [A1G10])]),
    (dict(groupid=0), [(1, "add_1", [A1D]), (2, "add_2", [B101D]), (3, "add_3", [C100D]), (4, "add_4", [D100D])]),
    # an archive: only its rows; the first definition of a name wins there too
    (dict(arcid=101), [(2, "add_2", [B101D]), (5, "add_1", [E101D]), (6, "add_6", [F101U2])]),
    (dict(arcid=101, userid=2), [(6, "add_6", [F101U2])]),
]


@pytest.mark.parametrize("kwargs,expected", ADDFIELDS_CASES)
def test_read_addfields_rows(con, kwargs, expected):
    got = con.read_addfields(**kwargs)
    if "arcid" in kwargs:
        got = sorted(got, key=lambda f: f.id)
    assert listing(got) == [(i, a, sorted(r)) for i, a, r in expected]


def test_read_addfields_attributes(con):
    f = {f.id: f for f in con.read_addfields()}
    assert [f[1].name, f[1].type, f[1].items, f[1].flags, f[1].pos, f[1].indextableid, f[1].description] == \
        ["Alpha", 2, ["a", "", "b", ""], 5, 0, 1, "d"]
    assert f[2].items == [] and f[2].values_query == "select 1"
    grid = f[3].values_query
    assert type(grid) is vd.VelkornGridConfig and [c.fieldname for c in grid.columns] == ["add_g1", "add_g2"]
    assert f[4].values_query is None
    assert all(f.items == [] for f in con.read_addfields(no_fielditems=True))
    # a rights row with no rights reads as 0; no right carries user or group objects
    assert [(r.rights, r.read, r.user, r.group) for r in f[3].rights] == [(0, False, None, None)]


def test_read_addfields_archive_positions(con):
    by_id = {f.id: f for f in con.read_addfields(arcid=100)}
    assert sorted(by_id) == [1, 2, 3, 4]
    assert by_id[1].pos in (2, 3, 4, 5) and by_id[3].pos == 6
    assert rights(by_id[1]) == sorted([A1G10, A1D, A1U1, A1U2G5])
    # read for user 1: the field carries only user 1's rows
    assert rights(next(f for f in con.read_addfields(arcid=100, userid=1) if f.id == 1)) == [A1G10, A1U1]


# read_addfields2: each field's own rows; no group look-up, defaults count
ADDFIELDS2_CASES = [
    ({}, [(1, "add_1", [A1D]), (2, "add_2", [B101D]), (3, "add_3", [C100D]), (4, "add_4", [D100D]),
          (5, "add_1", [E101D]), (6, "add_6", [])]),
    (dict(userid=1), [(1, "add_1", [A1D, A1U1]), (2, "add_2", [B101D]), (3, "add_3", [C100D]),
                      (4, "add_4", [D100D]), (5, "add_1", [E101D])]),
    (dict(userid=2), [(1, "add_1", [A1D]), (2, "add_2", [B101D]), (3, "add_3", [C100D]), (4, "add_4", [D100D]),
                      (5, "add_1", [E101D]), (6, "add_6", [F101U2])]),
    (dict(groupid=10), [(1, "add_1", [A1G10, A1D]), (2, "add_2", [B101D]), (3, "add_3", [C100D]),
                        (4, "add_4", [D100D]), (5, "add_1", [E101D])]),
    (dict(groupid=11, userid=9), [(1, "add_1", [A1D]), (2, "add_2", [B101D]), (3, "add_3", [C100D]),
                                  (4, "add_4", [D100D]), (5, "add_1", [E101D])]),
    # one archive: each assigned field once; a field without default row there keeps empty rights
    (dict(arcid=100), [(1, "add_1", [A1D]), (2, "add_2", []), (3, "add_3", [C100D]), (4, "add_4", [D100D])]),
    (dict(arcid=100, groupid=11), [(1, "add_1", [A1D]), (2, "add_2", [B100G11]), (3, "add_3", [C100D]),
                                   (4, "add_4", [D100D])]),
]


@pytest.mark.parametrize("kwargs,expected", ADDFIELDS2_CASES)
def test_read_addfields2_rows(con, kwargs, expected):
    got = sorted(con.read_addfields2(**kwargs), key=lambda f: f.id)
    assert listing(got) == [(i, a, sorted(r)) for i, a, r in expected]


def test_read_addfields2_attributes(con):
    f = {f.id: f for f in con.read_addfields2(arcid=100)}
    assert f[1].flags is None and f[1].items == ["a", "", "b", ""] and f[1].pos in (2, 3, 4, 5)
    assert type(f[3].values_query) is vd.VelkornGridConfig


# read_addfield: (arguments, (id, name) or None)
ADDFIELD_CASES = [
    (dict(addid=2), (2, "Beta")),
    (dict(name="Beta"), (2, "Beta")),
    (dict(addid=2, name="Alpha"), (2, "Beta")),     # the id decides
    (dict(name="Alpha"), (1, "Alpha")),             # shared name: smallest id
    (dict(addid=0, name="Beta"), (2, "Beta")),
    (dict(addid=99), None),
    (dict(), None),
    (dict(addid=0), None),                          # no usable key: no look-up at all
    (dict(addid="", name=""), None),
]


@pytest.mark.parametrize("kwargs,expected", ADDFIELD_CASES)
def test_read_addfield(con, kwargs, expected):
    f = con.read_addfield(**kwargs)
    assert (f if f is None else (f.id, f.name)) == expected
    if f is not None:
        assert f.pos == 0 and [(r.rights, r.modify, r.arcid) for r in f.rights] == [(M, True, None)]


def test_read_addfield_without_key_makes_no_query(con):
    flaky = Flaky(con.db, times=0)
    assert con.read_addfield(flaky, addid=0, name="") is None
    assert con.read_addfield(flaky) is None
    assert flaky.statements == []
    assert con.read_addfield(flaky, addid=4).values_query is None
    assert con.read_addfield(flaky, addid=1).items == ["a", "", "b", ""]


S1D, S1G5, S1U9, S1U9G5, S2D = (100, 0, 0, 3, R), (100, 0, 5, 4, W), (100, 9, 0, 5, R | M), (100, 9, 5, 6, R), \
    (101, 0, 0, 1, W | M)

STATEFIELDS_CASES = [
    ("read_statefields", {}, [(1, [S1D, S1G5, S1U9, S1U9G5]), (2, [S2D]), (3, [])]),
    # ida has no groups: her own rows with group 0 only
    ("read_statefields", dict(userid=9), [(1, [S1U9])]),
    ("read_statefields", dict(userid=9, groupid=5), [(1, [S1U9])]),
    ("read_statefields", dict(groupid=5), [(1, [S1G5])]),
    ("read_statefields", dict(groupid=0), [(1, [S1D]), (2, [S2D])]),
    ("read_statefields2", {}, [(1, [S1D]), (2, [S2D]), (3, [])]),
    ("read_statefields2", dict(userid=9), [(1, [S1D, S1U9]), (2, [S2D])]),
    ("read_statefields2", dict(userid=0), [(1, [S1D]), (2, [S2D])]),
    ("read_statefields2", dict(groupid=5), [(1, [S1D, S1G5]), (2, [S2D])]),
]


@pytest.mark.parametrize("reader,kwargs,expected", STATEFIELDS_CASES)
def test_read_statefields_rows(con, reader, kwargs, expected):
    got = getattr(con, reader)(**kwargs)
    assert [(f.id, rights(f)) for f in got] == [(i, sorted(r)) for i, r in expected]


def test_read_statefields_attributes(con):
    one, two, three = con.read_statefields()
    assert [one.name, one.bitmask, one.addfieldid, one.func, one.indexcolumnid] == ["Erledigt", 1, 2, 2, 0]
    assert two.bitmask is None and two.indexcolumnid == 1 and three.name == "Alt"
    assert con.read_statefields2()[1].indexcolumnid == 0


@pytest.mark.parametrize("reader,kwargs,rights_each", [
    # one entry per (user, group) pair of the archive, each with the same rights
    ("read_statefields", dict(userid=9), [S1U9]),
    ("read_statefields", dict(groupid=7), None),
    ("read_statefields2", dict(userid=9), [S1D, S1U9]),
    ("read_statefields2", dict(groupid=7), [S1D]),
])
def test_read_statefields_archive(con, reader, kwargs, rights_each):
    got = getattr(con, reader)(arcid=100, **kwargs)
    if rights_each is None:
        assert got == []
        return
    assert sorted(f.pos for f in got) == [3, 4, 5, 6]
    assert all(f.id == 1 and rights(f) == rights_each for f in got)
    assert len({id(f.rights) for f in got}) == 4


@pytest.mark.parametrize("stateid,expected", [(1, ("Erledigt", 1)), (2, ("Geprüft", None)), (0, None),
                                              (None, None), (42, None)])
def test_read_statefield(con, stateid, expected):
    f = con.read_statefield(stateid=stateid)
    assert (f if f is None else (f.name, f.bitmask)) == expected
    if f is not None:
        assert len(f.rights) == 0 and f.addfield is None and f.indexcolumnid == 0


@pytest.mark.parametrize("reader,marker,message", [
    ("read_addfields", "sys_addfieldxs where", "r1 Fehler bei read_addfieldxs"),
    ("read_addfields", "from sys_addfields f", "r1 Fehler bei read_addfields"),
    ("read_addfields2", "from sys_addfields f", "r1 Fehler bei read_addfields2"),
    ("read_statefields", "sys_statefieldxs where", "r1 Fehler bei read_statefieldxs"),
    ("read_statefields", "from sys_statefields f", "r1 Fehler bei read_statefields"),
    ("read_statefields2", "where fieldid = :fid", "r1 Fehler bei read_statefields"),
])
def test_failed_query_is_logged_and_run_again(con, records, reader, marker, message):
    expected = getattr(con, reader)()
    flaky = Flaky(con.db, times=1, marker=marker)
    got = getattr(con, reader)(flaky, logid="r1")
    assert [(f.id, rights(f)) for f in got] == [(f.id, rights(f)) for f in expected]
    errors = [r for r in records.records if r.levelno >= logging.ERROR]
    assert [r.getMessage() for r in errors] == [message] and errors[0].exc_info


def test_single_reads_retry(con, records):
    flaky = Flaky(con.db, times=1)
    assert con.read_addfield(flaky, addid=2, logid="x").id == 2
    assert con.read_statefield(Flaky(con.db, times=1), stateid=1, logid="x").id == 1
    assert [r.getMessage() for r in records.records if r.levelno >= logging.ERROR] == \
        ["x Fehler bei read_addfield", "x Fehler bei read_statefield"]


def test_other_schemas_and_no_connection(make_profile, fields36):
    c = make_profile("anders", fields36.name, version=40)
    c.create_db_engine(bind_tables=False)
    c.connect_db()
    assert c.read_addfields() == [] and c.read_statefields2() == [] and c.read_addfield(addid=1) is None
    c.dispose_engine()
    c36 = make_profile("ohne", fields36.name)
    assert c36.read_addfields() == [] and c36.read_addfield(addid=1) is None and c36.read_statefield(stateid=1) is None

"""The archive tree of a user: rights rows merged per node, rights and branch
filters, connecting ancestors, and per-node copies of the field definitions."""
import copy
import logging

import pytest

import vkdb
import velkorn_doc as vd
from test_fields import GRID
from test_fields35 import fields35  # noqa: F401  (fixture)
from test_users import Flaky

LIST, READ, WRITE, MAIL = 1, 2, 8, 16

# (arcid, lgrid, arcname, flags, type)
ARCS = [(1, 0, "Wurzel", 1, 0), (2, 1, "A", 1, 1), (3, 1, "S", 1, 0), (4, 3, "B", 5, 1),
        (5, 1, "D", 3, 0), (6, 5, "C", 1, 1), (7, 1, "E", 1, 1), (8, 1, "X", 3, 1)]
# (arcid, userid, groupid, rights)
ARCXS = [(2, 1, 0, "list,read"), (2, 0, 10, "write"), (4, 0, 10, "read"), (6, 1, 0, "list"),
         (8, 1, 0, "list,read"), (7, 0, 0, "mail"), (4, 2, 0, None)]
USERS = [(1, "anna", "enabled"), (2, "bert", "enabled"), (3, "carl", ""), (4, "cora", "enabled")]
# index fields: (addfieldid, fieldname, type, items, values_query)
ADDFIELDS = [(1, "add_1", 13, "a;b", GRID), (2, "add_2", 0, None, None), (3, "add_3", 0, None, None)]
# (arcid, fieldid, userid, groupid, pos, rights)
ADDXS = [(2, 1, 0, 0, 5, "read"), (4, 1, 0, 10, 7, "write"), (2, 2, 1, 0, 1, "modify"), (4, 1, 0, 0, 8, "read")]
STATEXS = [(4, 1, 0, 10, 2, "read")]


@pytest.fixture(scope="module")
def tree36():
    db = vkdb.fresh_database(36, "arctree36")
    cur = db.conn.cursor()
    cur.executemany("INSERT INTO sys_arc (arcid, lgrid, arcname, flags, `type`, tblname, storageid)"
                    " VALUES (%s, %s, %s, %s, %s, 't', 3)", ARCS)
    cur.executemany("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (%s, %s, %s, %s)", ARCXS)
    cur.executemany("INSERT INTO sys_user (userid, username, flags, userpass) VALUES (%s, %s, %s, 'pw')", USERS)
    cur.execute("INSERT INTO sys_group (groupid, groupname) VALUES (10, 'zehn'), (12, 'zwoelf')")
    # cora's only group holds no rights
    cur.execute("INSERT INTO sys_groupuser (groupid, userid) VALUES (10, 1), (12, 4)")
    cur.executemany("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, items, values_query)"
                    " VALUES (%s, %s, %s, %s, %s, %s)", [(a, f, f.upper(), t, i, v) for a, f, t, i, v in ADDFIELDS])
    cur.executemany("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights)"
                    " VALUES (%s, %s, %s, %s, %s, %s)", ADDXS)
    cur.execute("INSERT INTO sys_statefields (stateid, displayname, bitmask) VALUES (1, 'Fertig', 1)")
    cur.executemany("INSERT INTO sys_statefieldxs (arcid, fieldid, userid, groupid, pos, rights)"
                    " VALUES (%s, %s, %s, %s, %s, %s)", [(a, f, u, g, p, r) for a, f, u, g, p, r in STATEXS])
    yield db
    db.drop()


@pytest.fixture
def con(make_profile, tree36):
    c = make_profile("baum", tree36.name)
    c.create_db_engine(bind_tables=False)
    c.connect_db()
    yield c
    c.dispose_engine()


def right(bits):
    r = vd.VelkornRights()
    r.rights = bits
    return r


def nodes(tree):
    return [(a.id, a.rights.rights, a.rights.userid) for a in tree]


def copies(tree, kind="addfields"):
    return {a.id: [(f.add if kind == "addfields" else f.name, f.pos,
                    [(r.arcid, r.userid, r.groupid, r.rights) for r in f.rights]) for f in getattr(a, kind)]
            for a in tree if getattr(a, kind)}


TREE_CASES = [
    # own and group rows merged per node; ancestors (a deleted store too) follow with empty rights
    (dict(user=1), [(2, LIST | READ | WRITE, 1), (4, READ, 1), (6, LIST, 1), (1, 0, None), (3, 0, None),
                    (5, 0, None)]),
    (dict(user=1, right=right(0)), [(2, 11, 1), (4, READ, 1), (6, LIST, 1), (1, 0, None), (3, 0, None),
                                    (5, 0, None)]),
    # each row is tested alone: the bits of two rows together do not pass
    (dict(user=1, right=right(LIST | READ)), [(2, LIST | READ, 1), (1, 0, None)]),
    (dict(user=1, right=right(LIST | WRITE)), []),
    (dict(user=1, rootid=3), [(4, READ, 1), (3, 0, None), (1, 0, None)]),
    (dict(user=1, rootid=0), [(2, 11, 1), (4, READ, 1), (6, LIST, 1), (1, 0, None), (3, 0, None), (5, 0, None)]),
    (dict(user=1, rootid=2), [(2, 11, 1), (1, 0, None)]),
    # without groups the user counts as a member of group 0; a row without rights shows the node
    (dict(user=2), [(4, 0, 2), (7, MAIL, 2), (3, 0, None), (1, 0, None)]),
    # no user: every node that is not deleted, and ancestors of those
    (dict(), [(1, 0, None), (2, 0, None), (3, 0, None), (4, 0, None), (6, 0, None), (7, 0, None), (5, 0, None)]),
    (dict(right=right(MAIL)), [(1, 0, None), (2, 0, None), (3, 0, None), (4, 0, None), (6, 0, None), (7, 0, None),
                               (5, 0, None)]),
    (dict(user=3), []),
    (dict(user=4), []),
    (dict(user="anna"), []),
]


@pytest.mark.parametrize("kwargs,expected", TREE_CASES)
def test_nodes(con, kwargs, expected):
    assert nodes(con.read_arctree(**kwargs)) == expected


def test_node_attributes_and_user_object(con):
    user = vd.VelkornUser()
    user.id = 2
    tree = con.read_arctree(user=user)
    assert user.grouplist == [0]
    b = tree[0]
    assert (b.arcname, b.lgrid, b.flags, b.enabled, b.type, b.tblname, b.storageid) == ("B", 3, 5, 5, 1, "t", 3)
    assert isinstance(b.rights, vd.VelkornRights)


def test_field_copies(con):
    tree = con.read_arctree(user=1)
    # user 1 sees the rows of group 10 and his own, not the default rows
    assert copies(tree) == {2: [("add_2", 1, [(2, 1, 0, 4)])], 4: [("add_1", 7, [(4, 0, 10, 2)])]}
    assert copies(tree, "statefields") == {4: [("Fertig", 2, [(4, 0, 10, 1)])]}
    whole = con.read_arctree()
    assert copies(whole) == {2: [("add_1", 5, [(2, 0, 0, 1)]), ("add_2", 1, [(2, 1, 0, 4)])],
                             4: [("add_1", 7, [(4, 0, 10, 2), (4, 0, 0, 1)])]}
    two, four = next(a for a in whole if a.id == 2), next(a for a in whole if a.id == 4)
    a, b = two.addfields[0], four.addfields[0]
    # independent deep copies, the nested grid configuration included
    assert a is not b and a.items == b.items == ["a", "b"] and a.items is not b.items
    assert a.values_query is not b.values_query and type(a.values_query) is vd.VelkornGridConfig
    assert [c.fieldname for c in a.values_query.columns] == ["add_g1", "add_g2"]
    assert list(vars(a)) == list(vars(vd.VelkornAddfield()))
    assert all(not x.addfields and not x.statefields for x in whole if x.id not in (2, 4))


def graph(value, seen=None):
    """The whole object graph below `value`: classes, attribute names in
    their order, values, and which mutable objects are one and the same."""
    seen = {} if seen is None else seen
    if value is None or isinstance(value, (int, float, str, bytes)):
        return value
    if id(value) in seen:
        return ("same as", seen[id(value)])
    seen[id(value)] = len(seen)
    if type(value) is list:
        return ["list"] + [graph(v, seen) for v in value]
    return (type(value).__name__, [(k, graph(v, seen)) for k, v in vars(value).items()])


def test_field_copies_are_deep_copies_of_the_definitions(con):
    # each copy is what copy.deepcopy makes of the definition, with the
    # node's own rights container and position in their places
    definitions = {f.add: f for f in con.read_addfields()}
    states = {f.id: f for f in con.read_statefields()}
    checked = 0
    for a in con.read_arctree():
        for c, d in [(c, definitions[c.add]) for c in a.addfields] + [(c, states[c.id]) for c in a.statefields]:
            want = copy.deepcopy(d)
            want.rights, want.pos = c.rights, c.pos
            assert graph(c) == graph(want)
            checked += 1
    assert checked == 4


def test_field_copies_follow_a_class_copy_protocol(con, monkeypatch):
    made = []

    def own_copy(self, memo):
        made.append(self)
        return "eigene Kopie"
    monkeypatch.setattr(vd.VelkornGridConfig, "__deepcopy__", own_copy, raising=False)
    grids = [f.values_query for a in con.read_arctree() for f in a.addfields if f.type == 13]
    assert grids == ["eigene Kopie"] * 2 and len(made) == 2


def test_field_rights_as_their_class_makes_them(con, tree36):
    # every access row (one without rights, one with all of them among
    # them) gives a right equal, in every stored value and its order, to one
    # made through the class's own properties
    extra = [(6, 3, 1, 0, 4, None), (6, 2, 0, 10, 3, "read,write,modify")]
    cur = tree36.conn.cursor()
    cur.executemany("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights)"
                    " VALUES (%s, %s, %s, %s, %s, %s)", extra)
    try:
        for table, fields in (("sys_addfieldxs", con.read_addfields()), ("sys_statefieldxs", con.read_statefields())):
            cur.execute("SELECT fieldid, arcid, userid, groupid, pos, rights+0 FROM %s" % table)
            want = {}
            for fieldid, arcid, userid, groupid, pos, bits in cur.fetchall():
                e = vd.VelkornFieldRight()
                e.rights, e.arcid, e.fieldpos, e.userid, e.groupid = bits or 0, arcid, pos, userid, groupid
                want.setdefault(fieldid, []).append(list(vars(e).items()))
            got = {f.id: [list(vars(r).items()) for r in f.rights] for f in fields if len(f.rights)}
            assert got == want
    finally:
        cur.execute("DELETE FROM sys_addfieldxs WHERE arcid = 6")


def test_field_copies_left_out(con):
    tree = con.read_arctree(user=1, no_addfields=True)
    assert copies(tree) == {} and copies(tree, "statefields") != {}
    tree = con.read_arctree(user=1, no_addfields=True, no_statefields=True)
    assert copies(tree) == {} and copies(tree, "statefields") == {}
    tree = con.read_arctree(no_fielditems=True)
    assert all(f.items == [] for a in tree for f in a.addfields)


def test_no_rights_reads_no_fields(con):
    flaky = Flaky(con.db, times=0)
    assert con.read_arctree(flaky, user=4) == []
    assert not any("sys_addfields" in s or "sys_statefields" in s for s in flaky.statements)
    flaky = Flaky(con.db, times=0)
    assert con.read_arctree(flaky, user=1, right=right(LIST | WRITE)) == []
    assert any("sys_addfields" in s for s in flaky.statements)


def test_ancestors_are_read_a_level_at_a_time(con):
    # user 1's nodes hang below 1, 3 and 5 (one level), the root below 0
    flaky = Flaky(con.db, times=0)
    assert nodes(con.read_arctree(flaky, user=1)) == TREE_CASES[0][1]
    assert len([s for s in flaky.statements if "from sys_arc where arcid in" in s]) == 2


def test_failed_ancestor_read_is_logged_and_run_again(con, records):
    flaky = Flaky(con.db, times=1, marker="from sys_arc where arcid in")
    assert nodes(con.read_arctree(flaky, user=1)) == TREE_CASES[0][1]
    assert [r.getMessage() for r in records.records if r.levelno >= logging.ERROR] == [" Fehler bei read_archives"]


def test_failed_query_is_logged_and_run_again(con, records):
    flaky = Flaky(con.db, times=1, marker="sys_arcxs x")
    assert nodes(con.read_arctree(flaky, user=1))[:1] == [(2, 11, 1)]
    assert [r.getMessage() for r in records.records if r.levelno >= logging.ERROR] == [" Fehler bei read_arctree"]


def test_other_schemas_give_none(make_profile, tree36, fields35):  # noqa: F811
    for version, db, user in ((40, tree36, 1), (35, fields35, 4)):
        c = make_profile("alt", db.name, version=version)
        c.create_db_engine(bind_tables=False)
        c.connect_db()
        assert c.read_arctree() is None and c.read_arctree(user=user) is None
        c.dispose_engine()
    assert make_profile("ohne", tree36.name).read_arctree() == []

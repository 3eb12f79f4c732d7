"""Directory readers of the profile on a schema-36 database: users, groups,
memberships, staff, holiday substitutes, archive and document rights,
resubmission rights, grants between users, archives and tree walks."""
import datetime
import decimal
import logging
import threading
import time
import types

import pytest

import vkdb
import velkorn_doc as vd
import velkorn_proc as p
from velkorn_proc import sql

TODAY = datetime.date.today()
DAY = datetime.timedelta(days=1)

# rights bits
LIST, READ, WRITE, MAIL, PRINT, LINK = 1, 2, 8, 16, 32, 64
HISTORY, APREAD, DELETE, EXPORT = 256, 16384, 262144, 524288

# Users: 1 anna (superior of 2, 3, 4), 2 bert, 3 carl (deleted), 4 dora
# (disabled), 5 emil (no groups), 6 fritz (only in a deleted group), 7 gina.
USERS = [
    (1, "anna", "geheim", "anna@x.de", "enabled,superior", "Anna A", "list,read"),
    (2, "bert", None, None, "enabled", None, ""),
    (3, "carl", None, None, "enabled,deleted", "Carl", ""),
    (4, "dora", None, None, "", "Dora", ""),
    (5, "emil", None, None, "enabled", "Emil", ""),
    (6, "fritz", None, None, "enabled", "Fritz", ""),
    (7, "gina", None, None, "enabled", "Gina", ""),
]
GROUPS = [(10, "zehn", "read", "enabled,from_ad", "CN=zehn", "z@x.de"),
          (11, "elf", "", "enabled", None, None),
          (12, "weg", "", "deleted", None, None),
          (13, None, "", "", None, None)]
MEMBERS = [(10, 1), (10, 2), (11, 1), (12, 6), (10, 3), (10, 4)]
SUPERIORS = [(1, 2), (1, 3), (1, 4)]
# archive entries: (arcid, userid, groupid, rights)
ARCXS = [(100, 1, 0, "list"), (100, 0, 10, "read"), (100, 0, 0, "mail"), (100, 0, 11, "write"),
         (100, 5, 0, None), (100, 2, 0, ""), (101, 0, 10, "print"), (102, 2, 0, "read")]
DOCS = [(500, 100), (501, 101), (502, 102)]
# document entries: (gdocid, arcid, userid, groupid, src_userid, rights)
DOCXS = [(500, 100, 2, 0, 1, "apread,read"), (500, 100, 2, 0, 5, "link"),
         (500, 100, 0, 11, 1, "delete"), (500, 100, 5, 0, 2, "export"),
         (500, 100, 7, 0, 1, ""), (500, 100, 0, 0, 1, "history")]
# resubmissions: (gdocid, userid_work, userid_shed, status)
TIMERS = [(500, 7, 5, 0), (500, 7, 2, 8), (500, 7, 1, 12), (501, 7, 1, 0), (501, 6, 5, 0)]
# archive tree: (arcid, lgrid, name, flags, type)
ARCS = [(1, 0, "root", 1, 0), (2, 1, "A", 1, 1), (3, 1, "S", 1, 0), (4, 3, "B", 5, 1),
        (5, 1, "D", 3, 0), (6, 5, "in D", 1, 1), (7, 1, "odd", 1, 2), (8, 7, "under odd", 1, 1),
        (9, 10, "X", 1, 0), (10, 9, "Y", 1, 0)]


@pytest.fixture(scope="module")
def dir36():
    db = vkdb.fresh_database(36, "users36")
    db.conn.cursor().executemany(
        "INSERT INTO sys_user (userid, username, userpass, usermail, flags, displayname, `role`)"
        " VALUES (%s, %s, %s, %s, %s, %s, %s)", USERS)
    db.conn.cursor().executemany(
        "INSERT INTO sys_group (groupid, groupname, `role`, flags, adpath, email) VALUES (%s, %s, %s, %s, %s, %s)",
        GROUPS)
    db.conn.cursor().executemany("INSERT INTO sys_groupuser (groupid, userid) VALUES (%s, %s)", MEMBERS)
    db.conn.cursor().executemany("INSERT INTO sys_superior (sup_userid, inf_userid) VALUES (%s, %s)", SUPERIORS)
    db.conn.cursor().executemany(
        "INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (%s, %s, %s, %s)", ARCXS)
    db.conn.cursor().executemany("INSERT INTO sys_doc (gdocid, arcid) VALUES (%s, %s)", DOCS)
    db.conn.cursor().executemany(
        "INSERT INTO sys_docxs (gdocid, arcid, userid, groupid, src_userid, rights) VALUES (%s, %s, %s, %s, %s, %s)",
        DOCXS)
    db.conn.cursor().executemany(
        "INSERT INTO sys_timer (gdocid, userid_work, userid_shed, `status`) VALUES (%s, %s, %s, %s)", TIMERS)
    db.conn.cursor().executemany(
        "INSERT INTO sys_arc (arcid, lgrid, arcname, flags, `type`) VALUES (%s, %s, %s, %s, %s)", ARCS)
    holidays = [(2, 1, TODAY - DAY, TODAY + DAY),     # 1 stands in for 2 ...
                (5, 2, TODAY, TODAY),                 # ... and through 2 for 5
                (2, 5, TODAY - DAY, TODAY + DAY),     # 5 for 2: a cycle
                (2, 1, TODAY, TODAY + 2 * DAY),       # a second absence of 2
                (4, 1, TODAY, TODAY),                 # 4 is disabled ...
                (7, 4, TODAY, TODAY),                 # ... so 7 is not reached
                (6, 1, TODAY - 3 * DAY, TODAY - DAY),  # over
                (6, 1, TODAY + DAY, TODAY + 3 * DAY),  # not begun
                (7, 2, datetime.date(2030, 1, 5), datetime.date(2030, 1, 8)),
                (6, 2, datetime.date(2030, 1, 5), datetime.date(2030, 1, 12))]
    db.conn.cursor().executemany(
        "INSERT INTO sys_holiday (userid_src, userid_dst, `start`, `end`) VALUES (%s, %s, %s, %s)", holidays)
    yield db
    db.drop()


@pytest.fixture
def con(make_profile, dir36):
    c = make_profile("verz", dir36.name)
    c.create_db_engine(bind_tables=False)
    c.connect_db()
    yield c
    c.dispose_engine()


@pytest.fixture
def errors(records):
    """Messages of the error entries logged so far."""
    return lambda: [r.getMessage() for r in records.records if r.levelno >= logging.ERROR]


class Flaky:
    """A connection whose statements fail `times` times (those containing
    `marker`, or all), then run on the real connection; counts statements."""

    def __init__(self, real, times=1, marker=""):
        self.real, self.times, self.marker, self.statements = real, times, marker, []

    def execute(self, st, *args, **kwargs):
        self.statements.append(str(st))
        if self.times and self.marker in str(st):
            self.times -= 1
            raise sql.OperationalError(1205, "Lock wait timeout exceeded")
        return self.real.execute(st, *args, **kwargs)

    def __getattr__(self, name):
        return getattr(self.real, name)


class Refusing:
    """A connection that must not be used."""

    def execute(self, *args, **kwargs):
        raise AssertionError("no statement expected")

    invalidated = False


def ids(objs):
    return [o.id for o in objs]


# ---------------------------------------------------------------- users

@pytest.mark.parametrize("kwargs, expected", [
    ({"userid": 1}, 1), ({"userid": "1"}, 1), ({"name": "anna"}, 1),
    ({"userid": 2, "name": "anna"}, 2),           # the id wins
    ({"userid": 3}, 3),                           # enabled and deleted: read_user takes it
    ({"userid": 4}, None), ({"name": "dora"}, None),   # disabled
    ({"userid": 99}, None), ({}, None),
])
def test_read_user_lookup(con, kwargs, expected):
    u = con.read_user(**kwargs)
    assert (u.id if u is not None else None) == expected


def test_read_user_record(con):
    anna = con.read_user(userid=1)
    assert type(anna) is vd.VelkornUser
    assert (anna.name, anna.displayname, anna.email, anna.password) == ("anna", "Anna A", "anna@x.de", "geheim")
    assert anna.flags == ["enabled", "superior"] and anna.role == LIST | READ and anna.profile == con.profile
    assert sorted(anna.grouplist) == [10, 11]
    # 3 is deleted, 4 disabled but still staff
    assert sorted(anna.employees) == [2, 4]
    bert = con.read_user(name="bert")
    assert (bert.displayname, bert.email, bert.flags, bert.role) == ("", "", ["enabled"], 0)
    assert bert.grouplist == [10] and bert.employees == []
    assert con.read_user(userid=6).grouplist == []     # only a deleted group


def test_read_user_staff_query_only_for_superiors(con):
    flaky = Flaky(con.db, times=0)
    con.read_user(db=flaky, userid=2)
    assert not any("sys_superior" in s for s in flaky.statements)
    con.read_user(db=flaky, userid=1)
    assert any("sys_superior" in s for s in flaky.statements)


@pytest.mark.parametrize("table, vocabulary", [("sys_user", vd.FLAGS), ("sys_group", vd.FLAGS_GROUP)])
def test_flag_bits_of_the_table_follow_the_vocabulary(dir36, table, vocabulary):
    # the statements test the enabled and deleted bits on the number of the set
    column_type = dir36.query("SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = %s"
                              " AND TABLE_NAME = %s AND COLUMN_NAME = 'flags'", (dir36.name, table))[0][0]
    members = column_type[len("set("):-1].replace("'", "").split(",")
    assert {1 << i: name for i, name in enumerate(members)} == vocabulary


def test_read_users_lists_all_but_deleted(con):
    users = {u.id: u for u in con.read_users()}
    assert sorted(users) == [1, 2, 4, 5, 6, 7]
    assert users[4].flags == [] and users[1].grouplist == [] and users[1].employees == []
    assert users[1].role == LIST | READ


# ---------------------------------------------------------------- memberships and staff

@pytest.mark.parametrize("userid, expected", [
    (1, [10, 11]), ("2", [10]), ([1, 2, 3], [10, 11]), ((2, 3), [10]), (6, []), (5, []), (None, []), ([], []),
])
def test_resolve_membership(con, userid, expected):
    got = con.resolve_membership(userid=userid)
    assert sorted(got) == expected and len(got) == len(set(got))


def test_empty_id_list_sends_no_statement(con):
    assert con.resolve_membership(db=Refusing(), userid=[]) == []


@pytest.mark.parametrize("userid, expected", [(1, [2, 4]), ("1", [2, 4]), ("eins", []), (2, []), (None, [])])
def test_resolve_employees(con, userid, expected):
    assert sorted(con.resolve_employees(userid=userid)) == expected


# ---------------------------------------------------------------- holiday substitutes

def test_holidaylist_follows_chains_once_each(con):
    assert con.get_holidaylist(user=1) == [1, 2, 5]
    assert con.get_holidaylist(user=5) == [5, 2]
    assert con.get_holidaylist(user=6) == [6]
    assert con.get_holidaylist(user="1") == []
    assert con.get_holidaylist(user=None) == []


def test_holidaylist_object_form(con):
    anna = con.read_user(userid=1)
    got = con.get_holidaylist(user=anna)
    assert got[0] is anna and ids(got) == [1, 2, 5]
    assert all(type(u) is vd.VelkornUser for u in got) and got[1].grouplist == [10]


@pytest.mark.parametrize("start, end, expected", [
    (datetime.date(2030, 1, 1), datetime.date(2030, 1, 10), [2, 6]),   # 5th to 8th ends too early
    (datetime.date(2030, 1, 6), datetime.date(2030, 1, 7), [2, 7, 6]),
    (datetime.datetime(2030, 1, 12, 0, 0), datetime.datetime(2030, 1, 12, 0, 0), [2, 6]),
])
def test_holidaylist_window(con, start, end, expected):
    assert con.get_holidaylist(user=2, start=start, end=end) == expected


# ---------------------------------------------------------------- groups

def test_read_group(con):
    g = con.read_group(groupid=10)
    assert type(g) is vd.VelkornGroup
    assert (g.id, g.name, g.role, g.flags, g.adpath, g.email, g.profile) == \
        (10, "zehn", READ, ["enabled", "from_ad"], "CN=zehn", "z@x.de", con.profile)
    assert sorted(g.members) == [1, 2, 3, 4]
    assert con.read_group(name="elf", groupid=10).id == 10
    assert con.read_group(name="elf").email == ""
    assert con.read_group(groupid=13).name == ""
    assert con.read_group(groupid=12).flags == ["deleted"]     # deleted groups are read too
    assert con.read_group(groupid=99) is None and con.read_group() is None
    # as objects: 3 (deleted but enabled) is read, 4 (disabled) is not
    assert sorted(ids(con.read_group(groupid=10, get_objects=True).members)) == [1, 2, 3]


def test_read_groups_and_groups2(con):
    plain = {g.id: g for g in con.read_groups()}
    objs = {g.id: g for g in con.read_groups2()}
    assert sorted(plain) == sorted(objs) == [10, 11, 12, 13]
    assert sorted(plain[10].members) == [1, 2, 3, 4]
    assert sorted(ids(objs[10].members)) == [1, 2, 3]
    assert plain[13].members == [] and objs[13].members == []
    assert con.sys_group is not None and con.sys_group.name == "sys_group"


def test_read_groups_member_failure(con, errors):
    flaky = Flaky(con.db, marker="sys_groupuser")
    assert sorted(g.id for g in con.read_groups(db=flaky, logid="T1")) == [11, 12, 13]
    assert errors()[-1].startswith("T1 Fehler beim Lesen der Gruppenmitglieder select distinct userid")
    flaky = Flaky(con.db, marker="sys_groupuser")
    assert sorted(g.id for g in con.read_groups2(db=flaky, logid="T1")) == [10, 11, 12, 13]


def test_resolve_group(con):
    assert sorted(con.resolve_group(10)) == [1, 2, 3, 4]
    with pytest.raises(ValueError):
        con.resolve_group(99)
    with pytest.raises(TypeError):
        con.resolve_group("10")
    u5 = vd.VelkornUser()
    u5.id = 5
    g = vd.VelkornGroup()
    g.members = [u5, 5]
    assert con.resolve_group(g) == [5, 5]
    g.members = [5, u5]
    assert con.resolve_group(g) == [5]
    inner = vd.VelkornGroup()
    inner.members = [7, 8]
    g.members = [3, inner, 9]
    assert con.resolve_group(g) == [3, 7, 8, 9]
    # a group that holds itself, directly or through another, ends
    inner.members = [7, g]
    g.members = [3, inner, g, 9]
    assert con.resolve_group(g) == [3, 7, 9]


# ---------------------------------------------------------------- rights

def rights_of(result):
    assert len(result) == 1
    return result[0].rights


@pytest.mark.parametrize("kwargs, expected", [
    # own entries and those of the groups; group 0 only for users without groups
    ({"user": 1, "arcid": 100}, LIST | READ | WRITE),
    ({"user": 2, "arcid": "100"}, READ),                 # its own entry grants nothing
    ({"user": 5, "arcid": [100]}, MAIL),                 # no groups: group 0
    ({"user": 6, "arcid": 100}, MAIL),                   # only a deleted group
    ({"user": 1, "arcid": [100, 101]}, LIST | READ | WRITE | PRINT),
    ({"user": 2, "gdocid": 501}, PRINT),                 # archive of the document
    ({"user": 1, "arcid": 100, "grouplist": [11]}, LIST | WRITE),
    ({"group": 10, "arcid": 100}, READ),
    # with the document entries: only those of the user and the user's groups
    ({"user": 2, "gdocid": 500, "doc_rights": True}, READ | APREAD | LINK),
    ({"user": 5, "gdocid": 500, "doc_rights": True}, MAIL | EXPORT | HISTORY),
    ({"user": 1, "gdocid": 500, "doc_rights": True}, LIST | READ | WRITE | DELETE),
    ({"group": 11, "gdocid": 500, "doc_rights": True}, WRITE | DELETE),
])
def test_effective_rights(con, kwargs, expected):
    assert rights_of(con.read_rights(**kwargs)) == expected


def test_document_grant_to_another_user_does_not_leak(con):
    # 2 holds read and apread on document 500 by grant; 5 holds export
    mine = rights_of(con.read_rights(user=5, gdocid=500, doc_rights=True))
    assert not mine & (APREAD | LINK) and mine & EXPORT
    bert = vd.VelkornUser()
    bert.id, bert.grouplist = 2, [10]
    theirs = rights_of(con.read_rights(user=bert, arcid=100, gdocid=500, doc_rights=True))
    assert not theirs & EXPORT and theirs & APREAD


def test_effective_object(con):
    u = vd.VelkornUser()
    u.id, u.grouplist = 1, [10, 11]
    r = con.read_rights(user=u, arcid=[100, 101], grouplist=[9])[0]
    assert r.grouplist == [10, 11] and r.userlist == [1]
    assert r.arcid in (100, 101) and r.gdocid is None and r.user is None
    r = con.read_rights(user=2, arcid=100, gdocid=500, doc_rights=True)[0]
    assert (r.arcid, r.gdocid) == (100, 500) and r.userlist == [2] and r.grouplist == [10]
    # rows that all grant nothing still give one object, with no rights
    assert rights_of(con.read_rights(user=2, arcid=100, grouplist=[77])) == 0


def test_single_entries(con):
    entries = con.read_rights(user=1, arcid=100, single_rights=True)
    got = sorted((e.user.id, e.group.id if e.group else None, e.rights) for e in entries)
    assert got == [(0, 10, READ), (0, 11, WRITE), (1, None, LIST)]
    own = next(e for e in entries if e.user.id == 1)
    assert (own.user.name, own.user.email, own.user.flags) == ("anna", "anna@x.de", ["enabled", "superior"])
    assert own.userlist == [1] and own.arcid == 100 and sorted(own.grouplist) == [10, 11]
    group = next(e for e in entries if e.user.id == 0)
    assert type(group.group) is vd.VelkornGroup and group.userlist == [1] and group.user.email == ""
    # group 0 names no group: no group object
    e5 = con.read_rights(user=5, arcid=100, single_rights=True)
    assert [(e.user.id, e.group, e.rights) for e in e5] == [(0, None, MAIL)]
    # every entry of a document, to whomever it went
    docs = con.read_rights(gdocid=500, doc_rights=True, single_rights=True)
    assert sorted((e.user.id, e.rights) for e in docs) == sorted(
        [(2, READ | APREAD), (2, LINK), (0, DELETE), (5, EXPORT), (0, HISTORY)])
    assert all(e.gdocid == 500 for e in docs)


def test_listing_of_an_archive(con):
    entries = con.read_rights(arcid=100, single_rights=True)
    assert sorted((e.user.id, e.rights) for e in entries) == sorted(
        [(1, LIST), (0, MAIL), (0, READ), (0, WRITE)])


@pytest.mark.parametrize("kwargs", [
    {}, {"user": 2, "gdocid": 999}, {"user": 2, "arcid": 100, "single_rights": True, "grouplist": [77]},
    {"user": 1, "group": 10, "arcid": 100},
])
def test_rights_empty_cases(con, kwargs):
    assert con.read_rights(**kwargs) == []


def test_rights_query_failure_gives_empty_list(con, errors):
    flaky = Flaky(con.db, marker="sys_arcxs")
    assert con.read_rights(db=flaky, user=1, arcid=100, gdocid=500, logid="W2") == []
    assert errors()[-1] == "W2 Fehler bei der Rechteabfrage"


def test_resubmission_rights(con):
    # open entries of 7 on 500: controllers 5 and 2 (status 8 is open, 12 is done)
    r = con.read_resubright(user=7, gdocid=500)
    assert type(r) is vd.VelkornRights
    assert r.rights == (MAIL | EXPORT | HISTORY) | (READ | APREAD | LINK)
    gina = vd.VelkornUser()
    gina.id = 7
    assert con.read_resubright(user=gina, gdocid=500).rights == r.rights
    # a controller without any rights: an object with no rights
    assert con.read_resubright(user=6, gdocid=501).rights == 0
    assert con.read_resubright(user=1, gdocid=500) is None
    assert con.read_resubright(user=7) is None and con.read_resubright(gdocid=500) is None


@pytest.mark.parametrize("masks, expected", [
    ((READ, LINK), READ | LINK),
    ((None, EXPORT), EXPORT),                            # a row without a mask grants nothing
    ((decimal.Decimal(READ), HISTORY), READ | HISTORY),  # any number int() takes
    ((READ, 2 ** 64), OverflowError),
    ((-1, READ), OverflowError),
])
def test_resubmission_rights_merge_masks(con, monkeypatch, masks, expected):
    # 7 has two open resubmissions on 500: one rights entry per controller
    given = iter(masks)
    monkeypatch.setattr(con, "read_rights",
                        lambda **kw: [types.SimpleNamespace(rights=next(given))], raising=False)
    if expected is OverflowError:
        with pytest.raises(OverflowError):
            con.read_resubright(user=7, gdocid=500)
    else:
        assert con.read_resubright(user=7, gdocid=500).rights == expected
    assert next(given, "used up") == "used up"


def test_document_grants(con):
    got = con.read_docrights(gdocid=500, user=2)
    assert sorted((r.user.id, r.user.src_userid, r.rights) for r in got) == [(2, 1, READ | APREAD), (2, 5, LINK)]
    assert all(r.gdocid == 500 and r.group is None and r.apread == (r.user.src_userid == 1) for r in got)
    made = con.read_docrights(gdocid=500, user=99, src_userid=1)
    assert sorted((r.user.id, r.rights) for r in made) == sorted([(0, DELETE), (0, HISTORY), (2, READ | APREAD)])
    assert [r.group.name for r in made if r.rights == DELETE] == ["elf"]
    assert con.read_docrights(gdocid=500, user=7) == []     # a grant of nothing
    assert con.read_docrights(gdocid=500) == [] and con.read_docrights(user=2) == []


# ---------------------------------------------------------------- archives

def test_read_archives(con):
    con.sys_arc = None
    arcs = {a.id: a for a in con.read_archives()}
    assert sorted(arcs) == [a[0] for a in ARCS] and con.sys_arc is not None
    a4 = arcs[4]
    assert (a4.lgrid, a4.arcname, a4.flags, a4.enabled, a4.type) == (3, "B", 5, 5, 1)
    assert type(a4.rights) is vd.VelkornRights and a4.rights.rights == 0 and a4.rights.user is None
    assert arcs[5].flags == 3 and arcs[7].type == 2
    assert ids(con.read_archives(arcid=3)) == [3]
    assert con.read_archives(arcid=99) == []


@pytest.mark.parametrize("start, expected", [
    (1, [1, 2, 3, 4]),      # deleted store and odd kinds are left out with their subtrees
    (5, [5, 6]),            # a deleted start node is listed
    (2, [2]),
    (9, [9, 10]),           # a cycle of stores ends
])
def test_archives_below(con, start, expected):
    assert con._get_archives_recurse(con.db, [], start) == expected


@pytest.mark.parametrize("lgrid, expected", [(3, [3, 1]), (6, [6, 5, 1]), (0, []), (99, []), (9, [9, 10])])
def test_parent_chain(con, lgrid, expected):
    ret = []
    assert con._get_parents_recurse(con.db, ret, lgrid, "") is ret
    assert ids(ret) == expected


# ---------------------------------------------------------------- failures, versions, connections

@pytest.mark.parametrize("call, text", [
    (lambda c, db: c.read_user(db=db, userid=2, logid="L"), "L Fehler beim Lesen der Benutzer select"),
    (lambda c, db: c.read_users(db=db, logid="L"), "L Fehler beim Lesen der Benutzer select"),
    (lambda c, db: c.resolve_membership(db=db, userid=[1, 2], logid="L"), "L Fehler bei der Gruppenauflösung select"),
    (lambda c, db: c.resolve_employees(db=db, userid=1, logid="L"), "L Fehler bei der Mitarbeiterauflösung select"),
    (lambda c, db: c.get_holidaylist(db=db, user=1, logid="L"), "L Fehler bei _add_holidayuser"),
    (lambda c, db: c.read_group(db=db, groupid=10), "Fehler beim Lesen der Gruppen select"),
    (lambda c, db: c.read_groups(db=db, logid="L"), "L Fehler beim Lesen der Gruppen select"),
    (lambda c, db: c.read_resubright(db=db, user=7, gdocid=500), "Fehler bei der Abfrage der Wiedervorlageberechtigung"),
    (lambda c, db: c.read_docrights(db=db, user=2, gdocid=500, logid="L"), "L Fehler bei read_docrights"),
    (lambda c, db: c.read_archives(db=db), " Fehler bei read_archives"),
])
def test_first_failure_is_logged_once_and_retried(con, errors, call, text):
    expected = call(con, con.db)
    before = len(errors())
    flaky = Flaky(con.db)
    got = call(con, flaky)
    assert repr(_plain(got)) == repr(_plain(expected))
    new = errors()[before:]
    assert len(new) == 1 and new[0].startswith(text)
    assert "geheim" not in new[0]


def _plain(value):
    if isinstance(value, list):
        return [_plain(v) for v in value]
    if hasattr(value, "__dict__"):
        return sorted((k, _plain(v)) for k, v in vars(value).items())
    return value


def test_second_failure_reaches_the_caller(con):
    with pytest.raises(sql.OperationalError):
        con.read_user(db=Flaky(con.db, times=2), userid=1)


def test_unserved_version_runs_nothing(con):
    con.version = 40
    db = Refusing()
    assert con.read_user(db=db, userid=1) is None and con.read_users(db=db) == []
    assert con.resolve_membership(db=db, userid=1) == [] and con.resolve_employees(db=db, userid=1) == []
    assert con.read_group(db=db, groupid=10) is None and con.read_groups(db=db) == []
    assert con.read_groups2(db=db) == [] and con.read_archives(db=db) == []
    assert con.read_rights(db=db, user=1, arcid=100) is None
    assert con.read_resubright(db=db, user=7, gdocid=500) is None
    assert con.read_docrights(db=db, user=2, gdocid=500) == []
    # the absence table is still read, but no user can be
    con.version = 40
    assert con.get_holidaylist(user=1) == [1]


def test_no_connection(con):
    con.disconnect_db()
    assert con.read_user(userid=1) is None and con.read_users() == [] and con.read_rights(user=1, arcid=1) == []
    assert con.get_holidaylist(user=1) == [] and con.read_group(groupid=10) is None


class Watch:
    """A connection that records how many threads use it at once."""

    def __init__(self, real):
        self.real, self.busy, self.most, self.guard = real, 0, 0, threading.Lock()

    def execute(self, *args, **kwargs):
        with self.guard:
            self.busy += 1
            self.most = max(self.most, self.busy)
        time.sleep(0.005)
        try:
            return self.real.execute(*args, **kwargs)
        finally:
            with self.guard:
                self.busy -= 1

    def __getattr__(self, name):
        return getattr(self.real, name)


def test_own_connection_serves_one_thread_at_a_time(con):
    watch = Watch(con.db)
    con.db = watch
    results, failures = [], []

    def work():
        try:
            for _ in range(3):
                results.append(sorted(con.resolve_group(10)))
                results.append(sorted(ids(con.read_group(groupid=11, get_objects=True).members)))
        except Exception as e:   # pragma: no cover - reported below
            failures.append(e)

    threads = [threading.Thread(target=work) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures and watch.most == 1
    assert results.count([1, 2, 3, 4]) == 18 and results.count([1]) == 18

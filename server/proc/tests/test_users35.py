"""Directory readers of the profile on a schema-35 database (the old table
set): users, groups, holiday substitutes, archive and document rights and
archives."""
import datetime
import logging

import pytest

import vkdb
import velkorn_doc as vd
from test_users import Flaky, ids

TODAY = datetime.date.today()
LIST, READ, WRITE, MAIL, PRINT, LINK = 1, 2, 8, 16, 32, 64
HISTORY, APREAD, DELETE, EXPORT = 256, 16384, 262144, 524288

USERS = [(1, "anna", "pw", "anna@x.de", None, "enabled,superior"),
         (2, "bert", None, None, None, "enabled"),
         (3, "carl", None, None, None, "enabled,deleted"),
         (4, "dora", None, None, None, "")]
GROUPS = [(20, "zwanzig"), (21, None)]
MEMBERS = [(20, 1), (20, 2), (21, 2)]
GDOCIDS = [(700, 30, 7), (701, 31, 8)]
# (arc_id, usr_id, grp_id, rights)
ARCXS = [(30, 1, 0, "list,read"), (30, 1, 20, "write"), (30, 0, 20, "mail"), (30, 2, 0, "print"),
         (31, 1, 0, "history"), (30, 0, 0, "link")]
# (arc_id, doc_id, usr_id, grp_id, rights)
DOCXS = [(30, 7, 2, 0, "apread"), (30, 7, 1, 0, "export"), (30, 7, 0, 20, "delete"), (30, 7, 0, 0, "history")]
ARCS = [(30, 0, "Rechnungen", "a1", 1, 3, 1, "bg.png", 4, "Dok"), (31, 30, "Alt", "a1", 0, 0, 1, None, 0, None)]


@pytest.fixture(scope="module")
def dir35():
    db = vkdb.fresh_database(35, "users35")
    cur = db.conn.cursor()
    cur.executemany("INSERT INTO sys_usr (usr_id, usr_name, usr_pass, usr_mail, usr_unused, Flags)"
                    " VALUES (%s, %s, %s, %s, %s, %s)", USERS)
    cur.executemany("INSERT INTO sys_grp (grp_id, grp_name) VALUES (%s, %s)", GROUPS)
    cur.executemany("INSERT INTO sys_grpusr (grp_id, usr_id) VALUES (%s, %s)", MEMBERS)
    cur.executemany("INSERT INTO sys_gdocid (gdoc_id, arc_id, doc_id) VALUES (%s, %s, %s)", GDOCIDS)
    cur.executemany("INSERT INTO sys_arcxs (arc_id, usr_id, grp_id, rights) VALUES (%s, %s, %s, %s)", ARCXS)
    cur.executemany("INSERT INTO sys_docxs (arc_id, doc_id, usr_id, grp_id, rights) VALUES (%s, %s, %s, %s, %s)",
                    DOCXS)
    cur.executemany("INSERT INTO sys_arc (ARC_ID, LGR_ID, ARC_Name, ARC_TBLName, ARC_Enabled, Icon, `Type`,"
                    " Arc_BackPic, Options, DefDocname) VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s)", ARCS)
    cur.executemany("INSERT INTO sys_holyday (usr_id_src, usr_id_dst, `START`, `END`) VALUES (%s, %s, %s, %s)",
                    [(2, 1, TODAY, TODAY), (1, 2, TODAY, TODAY), (4, 1, TODAY, TODAY)])
    yield db
    db.drop()


@pytest.fixture
def con(make_profile, dir35):
    c = make_profile("alt", dir35.name, version=35)
    c.create_db_engine(bind_tables=False)
    c.connect_db()
    yield c
    c.dispose_engine()


@pytest.fixture
def errors(records):
    return lambda: [r.getMessage() for r in records.records if r.levelno >= logging.ERROR]


def test_users(con):
    anna = con.read_user(userid=1)
    assert (anna.id, anna.name, anna.displayname, anna.password, anna.email) == (1, "anna", "anna", "pw", "anna@x.de")
    assert anna.flags == ["enabled", "superior"] and anna.role == 0
    assert anna.grouplist == [] and anna.employees == [] and anna.profile == con.profile
    assert con.read_user(name="bert").email == ""
    assert con.read_user(userid=3).id == 3 and con.read_user(name="dora") is None
    assert sorted(ids(con.read_users())) == [1, 2, 4]
    assert con.resolve_membership(userid=1) == [] and con.resolve_employees(userid=1) == []


def test_groups(con):
    g = con.read_group(groupid=20)
    assert (g.id, g.name, g.role, g.flags, g.email, g.adpath) == (20, "zwanzig", 0, None, None, None)
    assert sorted(g.members) == [1, 2]
    assert con.read_group(name="zwanzig").id == 20 and con.read_group(groupid=21).name == ""
    assert sorted(ids(con.read_group(groupid=20, get_objects=True).members)) == [1, 2]
    for groups in (con.read_groups(), con.read_groups2()):
        assert {g.id: sorted(ids(g.members)) for g in groups} == {20: [1, 2], 21: [2]}
    assert sorted(con.resolve_group(20)) == [1, 2]


def test_group_list_failures(con, errors):
    before = len(errors())
    # the list statement is retried; only read_groups2 logs it
    assert len(con.read_groups(db=Flaky(con.db, marker="select * from sys_grp"))) == 2
    assert len(errors()) == before
    assert len(con.read_groups2(db=Flaky(con.db, marker="select * from sys_grp"), logid="T")) == 2
    assert errors()[-1].startswith("T Fehler beim Lesen der Gruppen select * from sys_grp")
    # a failing member statement: read_groups keeps the group without members
    groups = con.read_groups(db=Flaky(con.db, marker="sys_grpusr"))
    assert {g.id: ids(g.members) for g in groups} == {20: [], 21: [2]}
    assert errors()[-1].startswith("Fehler beim Lesen der Gruppenmitgliedschaft select distinct usr_id")
    groups = con.read_groups2(db=Flaky(con.db, marker="sys_grpusr"))
    assert sorted(ids(groups[0].members)) == [1, 2]


def test_holidaylist(con):
    assert con.get_holidaylist(user=1) == [1, 2]
    assert ids(con.get_holidaylist(user=con.read_user(userid=2))) == [2, 1]


def entries(result):
    return sorted(e.rights for e in result)


# Which row lends its user and group columns to a row the database combines
# is the database's choice: the combined cases compare rights only.
@pytest.mark.parametrize("kwargs, expected", [
    # only the user's own entries, combined by the database into one row
    ({"user": 1, "arcid": 30}, [LIST | READ | WRITE]),
    ({"user": 1, "arcid": "30", "single_rights": True}, [LIST | READ, WRITE]),
    ({"group": 20, "arcid": 30}, [WRITE | MAIL]),
    ({"group": 20, "arcid": [30], "single_rights": True}, [WRITE]),
    ({"user": 4, "arcid": 30}, []),
    # the document decides the archive
    ({"user": 1, "arcid": [30], "gdocid": 701}, [HISTORY]),
    ({"user": 1, "arcid": [31], "gdocid": 999}, [HISTORY]),
    # the document entries follow the archive entries, also without doc_rights,
    # but only those of the user and of group 0
    ({"user": 1, "gdocid": 700}, [HISTORY, EXPORT, LIST | READ | WRITE]),
    ({"user": 2, "gdocid": 700, "doc_rights": True}, [HISTORY, PRINT, APREAD]),
    ({"group": 20, "gdocid": 700}, [DELETE, WRITE | MAIL]),
    ({"gdocid": 700, "doc_rights": True}, [HISTORY, DELETE, EXPORT, APREAD]),
])
def test_rights(con, kwargs, expected):
    got = con.read_rights(**kwargs)
    assert entries(got) == sorted(expected)
    gdocid = kwargs.get("gdocid")
    assert all(e.gdocid == (gdocid if gdocid in (700, 701) else None) for e in got)


def test_rights_objects(con):
    own, grp = sorted(con.read_rights(user=1, arcid=30, single_rights=True), key=lambda e: e.rights)
    assert (own.arcid, own.user.name, own.user.email, own.user.flags) == (30, "anna", "anna@x.de",
                                                                          ["enabled", "superior"])
    assert own.userlist == [1] and own.grouplist == [0]
    assert type(grp.group) is vd.VelkornGroup and grp.group.name == "zwanzig"
    listing = con.read_rights(arcid=30)
    assert len(listing) == 4 and {e.user.id for e in listing if e.group is None} == {0, 1, 2}


def test_rights_failure_is_retried(con, errors):
    expected = entries(con.read_rights(user=1, arcid=30))
    assert entries(con.read_rights(db=Flaky(con.db, marker="sys_arcxs"), user=1, arcid=30)) == expected
    assert errors()[-1] == "Fehler bei Abfrage der Archivberechtigung"


def test_schema36_only_readers(con):
    assert con.read_resubright(user=1, gdocid=700) is None
    assert con.read_docrights(user=1, gdocid=700) == []


def test_archives(con):
    con.sys_arc = None
    arcs = {a.id: a for a in con.read_archives()}
    assert sorted(arcs) == [30, 31] and con.sys_arc is not None
    a = arcs[30]
    assert (a.lgrid, a.arcname, a.tblname, a.enabled, a.icon, a.type, a.backpic, a.options, a.defdocname) == \
        (0, "Rechnungen", "a1", 1, 3, 1, "bg.png", 4, "Dok")
    assert getattr(a, "flags", 0) == 0 and getattr(a, "storageid", 0) == 0
    assert arcs[31].enabled == 0 and type(a.rights) is vd.VelkornRights
    assert ids(con.read_archives(arcid=31)) == [31]
    ret = []
    assert ids(con._get_parents_recurse(con.db, ret, 31, "")) == [31, 30]


def test_failure_raised_by_the_database(con, errors):
    # a schema-36 reader on the old tables: the statement fails in the server
    con.version = 36
    assert con.read_rights(user=1, arcid=30, grouplist=(1,), logid="Z") == []
    assert errors()[-1] == "Z Fehler bei der Rechteabfrage"
    with pytest.raises(Exception, match="1146"):
        con.read_user(userid=1, logid="Z")
    assert errors()[-1].startswith("Z Fehler beim Lesen der Benutzer select")

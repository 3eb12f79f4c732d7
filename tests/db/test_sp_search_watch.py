"""The search account (the desktop program's) on a profile database with the
rights of db/search_grants.sql: it runs the resubmission watch's procedure,
which gives the ids of one user's open resubmissions and of those he stands
in for, and nothing else; the search procedure and the tables are closed to
it, and giving the rights again takes back what an earlier version gave."""

import datetime
import re

import MySQLdb
import pytest

import vkdb
from test_sp_search import NAMES

db = vkdb.database_fixture(36)

TODAY = datetime.date.today()
DAY = datetime.timedelta(days=1)
END = TODAY + 3 * DAY  # the day the watch asks up to
# 5 Jürgen watches; he stands in for Ζωή (7), through her for Øyvind (9),
# and Øyvind for him (a ring); his stand-in for Åsa (11) is over. 李娜 (13)
# stands in for Đorđe (15). Jürgen and 李娜 form the group "Einkäufer" (3).
USERS = [(5, "Jürgen Weiß"), (7, "Ζωή Παπαδάκη"), (9, "Øyvind"), (11, "Åsa"), (13, "李娜"), (15, "Đorđe")]
HOLIDAYS = [(7, 5, TODAY - DAY, TODAY + DAY), (9, 7, TODAY, TODAY), (5, 9, TODAY, TODAY + 9 * DAY),
            (11, 5, TODAY - 9 * DAY, TODAY - DAY), (15, 13, TODAY - DAY, TODAY)]
# Jürgen may list archive 1 only; documents 1 and 2 lie there, 3 in archive 2
DOCS = [(1, 1, "Rechnung März"), (2, 1, "Angebot Ölpumpe"), (3, 2, "Geheimakte")]
T = datetime.datetime.combine(TODAY, datetime.time(9, 30))
# timid, gdocid, groupid, worker, status, day, comment, info
TIMERS = [
    (1, 1, 0, 5, 0, T, "Bitte prüfen", "für Jürgen"),
    (2, 1, 0, 5, 4, T, "erledigt", None),                        # done
    (3, 2, 0, 7, 0, T, "Vertretung Ζωή", None),                  # for whom he stands in
    (4, 2, 0, 9, 1, T, "über Ζωή", None),                        # through the chain; not done
    (5, 1, 0, 11, 0, T, "Åsa ist zurück", None),                 # his stand-in is over
    (6, 1, 0, 13, 0, T, "李娜 privat", "nur für 李娜"),             # another user's
    (7, 1, 0, 15, 0, T, "Đorđe", None),                          # another user's principal
    (8, 1, 0, 5, 0, T + 4 * DAY, "zu spät", None),                # after the day
    (9, 1, 0, 5, 0, None, "ohne Tag", None),
    (10, 999, 0, 5, 0, T, "Dokument fehlt", None),               # no such document
    (11, 2, 0, 5, 6, T, "erledigt und mehr", None),              # done among other bits
    (12, 3, 0, 5, 0, T, "Geheimakte an Jürgen", "intern"),       # addressed to him, archive unlisted
    (13, 1, 0, 5, 0, datetime.datetime.combine(END, datetime.time(23, 59, 59)), "am letzten Tag", None),
    (30, 3, 3, 5, 0, T, "an Einkäufer", None),                   # a group's row for him
    (31, 3, 3, 13, 0, T, "an Einkäufer", None),                  # ... and for 李娜
    (32, 1, 3, 0, 0, T, "an Einkäufer, niemandem zugeteilt", None),
]


@pytest.fixture(scope="module")
def docs(db):
    cur = db.conn.cursor()
    vkdb.insert_rows(cur, "sys_user", "userid, username", USERS)
    cur.execute("INSERT INTO sys_group (groupid, groupname) VALUES (3, 'Einkäufer')")
    vkdb.insert_rows(cur, "sys_groupuser", "groupid, userid", [(3, 5), (3, 13)])
    cur.execute("INSERT INTO sys_arc (arcid, arcname, tblname) VALUES (1, 'Rechnungen', 'a'), (2, 'Personal', 'b')")
    cur.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (1, 5, 0, 'list,read')")
    vkdb.insert_rows(cur, "sys_doc", "gdocid, arcid, docname", DOCS)
    cur.execute("INSERT INTO sys_doctxt (gdocid, doctxt) VALUES (3, 'streng vertraulich')")
    vkdb.insert_rows(cur, "sys_timer", "timid, gdocid, groupid, userid_work, `status`, `date`, `comment`, info",
                     TIMERS)
    vkdb.insert_rows(cur, "sys_holiday", "userid_src, userid_dst, `start`, `end`", HOLIDAYS)
    db.grant_search_account()
    return db


@pytest.fixture
def account(docs):
    conn = vkdb.connect(docs.name, user=vkdb.SEARCH_USER, password=vkdb.SEARCH_PASSWORD, tcp=True)
    yield conn
    conn.close()


def watch(conn, userid, day=END):
    cur = conn.cursor()
    try:
        cur.callproc("sp_search_watch", (userid, day))
        names = [d[0] for d in cur.description]
        rows = [r[0] for r in cur.fetchall()]
        while cur.nextset():
            assert cur.description is None, "a second result"
    finally:
        cur.close()
    assert names == ["timid"]
    return rows


@pytest.mark.parametrize("userid,day,expected", [
    # his own, those of Ζωή and Øyvind (by document, then id), his row of
    # the group's; the ring ends
    (5, END, [1, 13, 3, 4, 12, 30]),
    (5, END.isoformat(), [1, 13, 3, 4, 12, 30]),
    (5, TODAY - DAY, []),
    (5, TODAY, [1, 3, 4, 12, 30]),
    (13, END, [6, 7, 31]),            # his own, Đorđe's, his row of the group's
    (7, END, [1, 13, 3, 4, 12, 30]),  # Ζωή stands in for Øyvind, he for Jürgen
    (11, END, [5]),
    (15, END, [7]),
    (0, END, []), (-1, END, []), (4711, END, []),
])
def test_the_ids_of_the_users_open_resubmissions(account, userid, day, expected):
    assert watch(account, userid, day) == expected


@pytest.mark.parametrize("day,message", [(None, "no day"), ("morgen", "Incorrect date value")])
def test_a_day_that_is_none_fails_the_call(account, day, message):
    with pytest.raises(MySQLdb.Error, match=message):
        watch(account, 5, day)


def poll_ids(conn, userid, workers):
    """The ids the watch's former poll got through sp_search (search type 4
    with the desktop program's values), on the application account."""
    args = [None] * len(NAMES)
    values = dict(searchtype=4, version=36, userid=userid, resubuserid_list=workers, resubdate_high=END.isoformat(),
                  resubstate=4, resubstate_negated=1, gdocid_with_symlink=0,
                  selected_cols="gdocid,editmode,arcid,timid,tmr.timref,date,alarm,tmr.modified,tmr.groupid,"
                                "userid_shed,userid_work, IF (tmr.groupid <> 0, grwork.groupname, suwork.username)"
                                " AS user_work, sushed.username as user_shed, status, tmr.options")
    for k, v in values.items():
        args[NAMES.index("prm_" + k)] = v
    cur = conn.cursor()
    cur.callproc("sp_search", args)
    ids = [r[3] for r in cur.fetchall()]
    while cur.nextset():
        pass
    cur.close()
    return ids


@pytest.mark.parametrize("userid,workers", [(5, "5,7,9"), (13, "13,15"), (11, "11"), (7, "7,9,5")])
def test_the_same_ids_as_the_former_poll(docs, account, userid, workers):
    # `workers`: the user and those he stands in for today, as the desktop
    # program worked them out itself before
    assert watch(account, userid) == poll_ids(docs.conn, userid, workers)


def refused(conn, statement):
    cur = conn.cursor()
    try:
        cur.execute(statement)
        cur.fetchall()
    except MySQLdb.OperationalError as e:
        return e.args[0] in (1142, 1143, 1370), e.args  # table, column, routine denied
    finally:
        cur.close()
    return False


SP_SEARCH = "CALL sp_search(%s)" % ", ".join(
    {"prm_userid": "1", "prm_searchtype": "0", "prm_selected_cols": "'gdocid, doctxt, fieldtxt'"}.get(n, "NULL")
    for n in NAMES)


@pytest.mark.parametrize("statement", [
    SP_SEARCH,                                                     # search as anyone
    "CALL sp_search_general(%s)" % ", ".join(["NULL"] * 77),
    "CALL sp_search_poll(NULL, NULL, 5, '5', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,"
    " NULL, 4, 1, NULL, '5', @d)",
    "CALL sp_search_fields()",
    "SELECT * FROM sys_timer",
    "SELECT timid FROM sys_timer",
    "SELECT `comment`, info FROM sys_timer WHERE userid_work = 13",
    "SELECT * FROM sys_holiday",
    "SELECT * FROM sys_doc",
    "SELECT doctxt FROM sys_doctxt",
    "SELECT * FROM sys_arc",
    "SELECT * FROM sys_arcxs",
    "SELECT * FROM sys_groupuser",
    "SELECT userpass FROM sys_user",
    "SELECT * FROM sys_user",
    "DELETE FROM sys_timer",
])
def test_the_search_account_is_refused(account, statement):
    assert refused(account, statement)


def test_the_search_account_finds_its_user_by_name(account):
    cur = account.cursor()
    cur.execute("SELECT userid, username FROM sys_user WHERE username = %s", ("李娜",))
    assert cur.fetchall() == ((13, "李娜"),)
    cur.close()


def grants(db, account=None):
    c = vkdb.connect()
    try:
        cur = c.cursor()
        out = {}
        for host in ("localhost", "127.0.0.1"):
            cur.execute("SHOW GRANTS FOR %s@%s", (account or vkdb.SEARCH_USER, host))
            out[host] = sorted(g for (g,) in cur.fetchall() if db.name in g)
        return out
    finally:
        c.close()


def test_giving_the_rights_again_takes_back_earlier_ones(docs):
    """An installation of an earlier version: its search account ran
    sp_search and read the tables of the former watch; giving the rights
    again (at every start and upgrade) leaves exactly the watch's."""
    name = vkdb.unique_name("w")[:32]
    hosts = ("localhost", "127.0.0.1")
    q = vkdb.quote_name(docs.name)
    for host in hosts:
        docs.execute("CREATE USER %s@%s IDENTIFIED BY 'früher'", (name, host))
    try:
        for host in hosts:
            docs.execute("GRANT EXECUTE ON PROCEDURE %s.sp_search TO %%s@%%s" % q, (name, host))
            for table in ("sys_groupuser", "sys_arc", "sys_arcxs", "sys_holiday", "sys_timer"):
                docs.execute("GRANT SELECT ON %s.%s TO %%s@%%s" % (q, table), (name, host))
            docs.execute("GRANT SELECT (userid, username) ON %s.sys_user TO %%s@%%s" % q, (name, host))
        docs.execute("GRANT SELECT, INSERT ON %s.* TO %%s@%%s WITH GRANT OPTION" % q, (name, "localhost"))
        docs.execute("GRANT SELECT ON %s.sys_doc TO %%s@%%s WITH GRANT OPTION" % q, (name, "127.0.0.1"))
        expected = ["GRANT EXECUTE ON PROCEDURE %s.`sp_search_watch` TO `%s`@`%s`" % (q, name, host)
                    for host in hosts]
        for _ in range(2):  # and once more, on rights it gave itself
            vkdb.grant_search_account(docs.name, name)
            now = grants(docs, name)
            for host, want in zip(hosts, expected):
                assert want in now[host]
                rest = [g for g in now[host] if g != want]
                assert len(rest) == 1 and re.fullmatch(
                    r"GRANT SELECT \(`user(id|name)`, `user(id|name)`\) ON %s\.`sys_user` TO `%s`@`%s`"
                    % (re.escape(q), name, re.escape(host)), rest[0]), now
        conn = vkdb.connect(docs.name, user=name, password="früher", tcp=True)
        try:
            assert refused(conn, SP_SEARCH) and refused(conn, "SELECT * FROM sys_timer")
            assert watch(conn, 5) == [1, 13, 3, 4, 12, 30]
        finally:
            conn.close()
    finally:
        for host in hosts:
            docs.execute("DROP USER IF EXISTS %s@%s", (name, host))

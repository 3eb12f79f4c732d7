"""The tray program's resubmission poll (search type 4 with its column list,
one user, the workers, the week's end and the done bit) is read by
sp_search_poll in one fixed statement; every other resubmission search by
sp_search_general. Both give the same rows in the same order, the same
column names and the same refusals: each search below runs through
sp_search on the search account and through sp_search_general on the
application account, for users with archive, group and document entries,
substitutes (also through a chain, and absences that are over or still to
come), groups of their own and none, with and without any document entry."""

import datetime

import MySQLdb
import pytest

import vkdb
from test_sp_search_filters import account, call  # noqa: F401 (fixture, on this module's documents)
from test_sp_search_usual import general, readings

db = vkdb.database_fixture(36)

TODAY = datetime.date.today()
DAY = datetime.timedelta(days=1)
# 1 anna (group 10), 2 bert (11), 3 carl (none), 4 dora (10 and 11), 5 eve (10), 7 gina, 8 hans, 9 ida (none)
USERS = [(1, "anna"), (2, "bert"), (3, "carl"), (4, "dora"), (5, "eve"), (7, "gina"), (8, "hans"), (9, "ida")]
MEMBERS = [(10, 1), (11, 2), (10, 4), (11, 4), (10, 5)]
GROUPS = [(10, "Einkauf"), (11, "Verkauf")]
# anna lists archive 1, group 10 archive 2, users without a group archive 3;
# bert may read archive 4 but not list it
ARCXS = [(1, 1, 0, "list"), (2, 0, 10, "list,read"), (3, 0, 0, "list"), (4, 2, 0, "read")]
# 401 of archive 4 for anna, 402 for group 11, 403 for bert without "list"
DOCXS = [(401, 4, 1, 0, 2, "list"), (402, 4, 0, 11, 2, "list,read"), (403, 4, 2, 0, 1, "read")]
DOCS = [(101, 1), (102, 1), (201, 2), (202, 2), (301, 3), (401, 4), (402, 4), (403, 4), (404, 4)]
W = "2024-03-1"   # the week of the poll: Monday 11th to Sunday 17th
# gdocid, groupid, userid_work, userid_shed, status, date, alarm; several
# rows per document, so that the order within a document shows
TIMERS = [
    (101, 0, 1, 2, 0, W + "1 09:00", W + "0 00:00"), (101, 0, 1, 2, 4, W + "2 00:00", None),
    (101, 0, 7, 1, 0, W + "3 00:00", None), (101, 0, 2, 1, 2, W + "7 23:59", W + "6 12:00"),
    (102, 10, 0, 2, 0, W + "8 00:00", None), (102, 0, 8, 1, 16, W + "4 00:00", None),
    (102, 0, 1, 1, 8, W + "5 00:00", None), (102, 0, 1, 3, 6, None, None),
    (201, 0, 2, 1, 0, W + "1 00:00", None), (201, 0, 5, 1, 0, W + "2 00:00", W + "1 08:00"),
    (201, 11, 0, 1, 0, W + "3 00:00", None), (201, 0, 7, 2, 2, W + "4 00:00", None),
    (202, 0, 9, 1, 0, W + "2 00:00", None), (202, 0, 4, 1, 0, "2024-03-05 00:00", None),
    (301, 0, 3, 1, 0, W + "1 00:00", None), (301, 0, 1, 3, 4, W + "6 00:00", None),
    (301, 0, 1, 2, 0, W + "3 00:00", None),
    (401, 0, 2, 1, 0, W + "1 00:00", None), (401, 0, 8, 1, 0, W + "2 00:00", None),
    (402, 0, 2, 1, 0, W + "3 00:00", None), (402, 0, 5, 1, 0, W + "4 00:00", None),
    (403, 0, 2, 1, 0, W + "5 00:00", None), (403, 10, 0, 1, 0, W + "6 00:00", None),
    (404, 0, 7, 1, 0, W + "1 00:00", None), (404, 0, 9, 2, 0, W + "2 00:00", None),
    (404, 0, 1, 2, 0, W + "3 00:00", None), (404, 11, 0, 2, 0, W + "4 00:00", None),
]
# away, substitute, first and last day: anna stands in for gina, and
# through her for hans; her substitution for ida is over and the one for
# dora still to come; carl stands in for bert
HOLIDAYS = [(7, 1, TODAY - 2 * DAY, TODAY + 2 * DAY), (8, 7, TODAY, TODAY),
            (9, 1, TODAY - 9 * DAY, TODAY - DAY), (4, 1, TODAY + DAY, TODAY + 5 * DAY),
            (2, 3, TODAY - DAY, TODAY + DAY)]

COLS = ("gdocid,editmode,arcid,timid,tmr.timref,date,alarm,tmr.modified,tmr.groupid,userid_shed,userid_work,"
        " IF (tmr.groupid <> 0, grwork.groupname, suwork.username) AS user_work, sushed.username as user_shed,"
        " status, tmr.options")


@pytest.fixture(scope="module")
def docs(db):
    cur = db.conn.cursor()
    vkdb.insert_rows(cur, "sys_user", "userid, username", USERS)
    vkdb.insert_rows(cur, "sys_group", "groupid, groupname", GROUPS)
    vkdb.insert_rows(cur, "sys_groupuser", "groupid, userid", MEMBERS)
    cur.executemany("INSERT INTO sys_arc (arcid, arcname, tblname) VALUES (%s, %s, 't')",
                    [(a, "Archiv %d" % a) for a in range(1, 5)])
    vkdb.insert_rows(cur, "sys_arcxs", "arcid, userid, groupid, rights", ARCXS)
    vkdb.insert_rows(cur, "sys_docxs", "gdocid, arcid, userid, groupid, src_userid, rights", DOCXS)
    cur.executemany("INSERT INTO sys_doc (gdocid, arcid, userid, docname, editmode) VALUES (%s, %s, 1, 'd', %s)",
                    [(d, a, d % 3) for d, a in DOCS])
    cur.executemany("INSERT INTO sys_timer (timid, timref, gdocid, groupid, userid_work, userid_shed, `status`,"
                    " `date`, alarm, options) VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s)",
                    [(900 - i, 7000 + i, *t, i % 4) for i, t in enumerate(TIMERS)])
    cur.executemany("INSERT INTO sys_holiday (userid_src, userid_dst, `start`, `end`) VALUES (%s, %s, %s, %s)",
                    HOLIDAYS)


def poll(workers, **values):
    """The tray program's values (as its search library sends them), with
    the worker list and changes."""
    base = dict(searchtype=4, version=36, arcid="", sqlwhere="", sqlwhere_operator="and", selected_cols=COLS,
                resubdate_high="2024-03-17", resubstate=4, resubstate_negated=1, resubuserid_list=workers,
                searchuserid=-1, searchgroupid=-1, ftx_fields=-1, limit=-1, resubnotstate=-1, resubuserid=-1,
                resubcontrollerid=-1, gdocid="", timref="", resubdate="", resubalarm="", resubalarm_high="",
                addfield_xml="", stsfield_xml="", debug=1, gdocid_with_symlink=0, count=0)
    base.update(values)
    return base


# (searching user, the poll's values, whether sp_search_poll reads it)
SEARCHES = [
    # each user with himself and those he stands in for today
    (dict(userid=1, userlist="1"), poll("1,7,8"), True),
    (dict(userid=1), poll("1,7,8", userlist=None), True),
    (dict(userid=1, userlist="-1"), poll("1, 7, 8"), True),
    (dict(userid=2), poll("2"), True),
    (dict(userid=3), poll("3,2"), True),
    (dict(userid=4), poll("4"), True),
    (dict(userid=5), poll("5"), True),
    (dict(userid=9), poll("9"), True),
    (dict(userid=9), poll("1,7"), True),              # others' rows he may list
    (dict(userid=1), poll("007,2"), True),
    (dict(userid=1), poll("6"), True),                # nobody's: an empty result
    # rows of a group (no worker): anna's group 10, bert's 11, none for carl
    (dict(userid=1), poll("0,1,7"), True),
    (dict(userid=2), poll("0,2"), True),
    (dict(userid=3), poll("0,3"), True),
    (dict(userid=3), poll("1,3"), True),             # anna's row in archive 3, by group 0
    (dict(userid=1), poll(",".join(str(u) for u in (1, 2, 3, 4, 5, 7, 8, 9, 6, 1))), True),
    # the filters the poll may set
    (dict(userid=1), poll("1,7,8", resubdate_high=""), True),
    (dict(userid=1), poll("1,7,8", resubdate="2024-03-12", resubdate_high="13.03.2024 18:00"), True),
    (dict(userid=1), poll("1,7,8", resubdate="2024-03-12"), True),
    (dict(userid=1), poll("1,7,8", resubdate_negated=1), True),
    (dict(userid=1), poll("1,7,8", resubdate_negated=2), True),
    (dict(userid=1), poll("1,2,7,8", resubalarm="2024-03-10", resubalarm_high="2024-03-11"), True),
    (dict(userid=1), poll("1,2,7,8", resubalarm_high="2024-03-10", resubalarm_negated=1), True),
    (dict(userid=1), poll("1,7,8", resubstate_negated=0), True),
    (dict(userid=1), poll("1,7,8", resubstate=6), True),
    (dict(userid=1), poll("1,7,8", resubstate=-4), True),
    (dict(userid=1), poll("1,2,7,8", resubstate=0, resubnotstate=2), True),
    (dict(userid=1), poll("1,2,7,8", limit=3), True),       # the first document's three rows
    (dict(userid=1), poll("1,7,8", limit=0, direction="asc"), True),
    (dict(userid=1, rightsmask=0), poll("1,7,8"), True),
    (dict(userid=1, rightsmask=1), poll("1,7,8"), True),
    # the general reading's: order, direction, a rights mask, another user
    # list, columns, more workers, another filter
    (dict(userid=1), poll("1,7,8", order="timid"), False),
    (dict(userid=1), poll("1,7,8", order="gdocid desc,timid"), False),
    (dict(userid=1), poll("1,7,8", direction="desc"), False),
    (dict(userid=4, rightsmask=2), poll("4"), False),
    (dict(userid=1, userlist="1,3"), poll("1,3"), False),
    (dict(userid=1, grouplist="10"), poll("1"), False),
    (dict(userid=1), poll("1,7,8", selected_cols=COLS.replace(", status", ",status")), False),
    (dict(userid=1), poll("1,7,8", selected_cols="timid"), False),
    (dict(userid=1), poll(",".join(["1"] * 11)), False),
    (dict(userid=1), poll(""), False),
    (dict(userid=1), poll("1,7,8", resubuserid_negated=1), False),
    (dict(userid=1), poll("1,7,8", resubuserid=2), False),
    (dict(userid=1), poll("1,7,8", arcid="1,2"), False),
    (dict(userid=1), poll("1,7,8", timref="7001"), False),
    (dict(userid=1), poll("1,7,8", count=1), False),
    (dict(userid=1), poll("1,7,8", resubcontrollerid=2), False),
    (dict(userid=1), poll("1,7,8", searchtype=1), False),
]


def same(got, want, key):
    """The same columns and rows, and the same order as far as the search
    orders them (key: the order's columns of a row; rows of the same key
    come in any order, in both readings)."""
    assert got[1] == want[1]
    assert sorted(got[0], key=repr) == sorted(want[0], key=repr)
    assert [key(r) for r in got[0]] == [key(r) for r in want[0]]


def compare(db, account, user, values):
    values = dict(values, **user)
    order = values.get("order") or "gdocid"
    key = {"gdocid": lambda r: r[0], "timid": lambda r: r[3], "gdocid desc,timid": lambda r: (r[0], r[3])}[order]
    if not values["selected_cols"].startswith("gdocid"):
        key = lambda r: None   # noqa: E731 (the order's column is not in the result)
    want = general(db.conn, **values)
    got = call(account, **values)
    same(got, want, key)
    return got


@pytest.mark.parametrize("user,values,short", SEARCHES)
def test_polls_give_the_general_readings_rows(db, account, user, values, short):
    before = readings(account)
    rows, names = compare(db, account, user, values)
    after = readings(account)
    # the poll's reading runs a fixed statement; the general one prepares it
    assert (after[0] - before[0], after[1] - before[1]) == ((0, 0) if short else (0, 1))
    if short:
        assert names == ["gdocid", "editmode", "arcid", "timid", "timref", "date", "alarm", "modified", "groupid",
                         "userid_shed", "userid_work", "user_work", "user_shed", "status", "options"]
        # and within a document by resubmission
        assert [(r[0], r[3]) for r in rows] == sorted((r[0], r[3]) for r in rows)
    # without any document entry the archives decide alone
    db.execute("DELETE FROM sys_docxs")
    try:
        compare(db, account, user, values)
    finally:
        db.conn.cursor().executemany(
            "INSERT INTO sys_docxs (gdocid, arcid, userid, groupid, src_userid, rights)"
            " VALUES (%s, %s, %s, %s, %s, %s)", DOCXS)


def test_the_poll_sees_what_its_user_may_see(account):
    # anna's open rows of the week: her own, gina's and (through gina)
    # hans's anywhere, the others' where she may list the document (archives
    # 1 and 2, and 401 by its own entry), her group's anywhere; not ida's
    # (absence over), not dora's (absence to come), not group 11's elsewhere
    rows, _ = call(account, **dict(poll("0,1,7,8,9,4,2"), userid=1))
    seen = sorted((r[0], r[10], r[8]) for r in rows)
    assert seen == sorted([(101, 1, 0), (101, 7, 0), (101, 2, 0), (102, 8, 0), (201, 2, 0), (201, 7, 0),
                           (201, 0, 11), (202, 9, 0), (202, 4, 0), (102, 1, 0), (401, 2, 0), (401, 8, 0), (403, 0, 10),
                           (301, 1, 0), (404, 7, 0), (404, 1, 0)]), seen
    assert [r[0] for r in rows] == sorted(r[0] for r in rows)


def test_a_deleted_groups_document_entry_shows_no_poll_row(db, account):
    # anna in a deleted group whose entry would let her list 404: its
    # rows for others stay hidden, in the poll's reading and the general one
    cur = db.conn.cursor()
    cur.execute("INSERT INTO sys_group (groupid, groupname, flags) VALUES (12, 'Gelöscht – Ä', 'deleted')")
    cur.execute("INSERT INTO sys_groupuser (groupid, userid) VALUES (12, 1)")
    cur.execute("INSERT INTO sys_docxs (gdocid, arcid, userid, groupid, src_userid, rights)"
                " VALUES (404, 4, 0, 12, 2, 'list,read')")
    try:
        rows, _ = compare(db, account, dict(userid=1), poll("0,1,7,8,9,4,2"))
        assert sorted((r[0], r[10]) for r in rows if r[0] == 404) == [(404, 1), (404, 7)], rows
    finally:
        cur.execute("DELETE FROM sys_docxs WHERE groupid = 12")
        cur.execute("DELETE FROM sys_groupuser WHERE groupid = 12")
        cur.execute("DELETE FROM sys_group WHERE groupid = 12")


@pytest.mark.parametrize("values,message", [
    (poll("1,7", resubdate_high="17.3.24"), "invalid date"),
    (poll("1,7", resubalarm="morgen"), "invalid date"),
    # a day ends where its text ends: a newline after it is no day
    (poll("1,7", resubdate_high="2024-03-17\n"), "invalid date"),
    (poll("1,7", resubdate="17.03.2024\n", resubdate_high=""), "invalid date"),
    (poll("1;7"), "invalid resubmission user list"),
    (poll("1,7", sqlwhere_operator="xor"), "condition operator"),
])
def test_polls_refuse_what_the_general_reading_refuses(db, account, values, message):
    refusals = []
    for conn, run in ((account, call), (db.conn, general)):
        with pytest.raises(MySQLdb.Error, match=message) as refused:
            run(conn, **dict(values, userid=1))
        refusals.append(refused.value.args)
    assert refusals[0] == refusals[1]
    cur = account.cursor()
    cur.execute("SELECT @sp_search_args, @sp_search_arcr, @sp_search_absent, @sp_search_workers")
    assert cur.fetchall() == ((None, None, None, None),)
    cur.close()


def outcome(run, conn, values):
    try:
        return run(conn, **values)
    except MySQLdb.Error as e:
        return e.args


@pytest.mark.parametrize("day", ["2024-03-17", "2024-02-29", "2023-02-29", "2024-02-30", "2024-04-31", "2024-12-31",
                                 "2024-3-17", " 2024-03-17 ", "2024-03-17T10:00", "0000-01-01", "0001-01-01",
                                 "17.03.2024", "2024-13-01", "2024-00-10", "2024-01-00", "  "])
def test_days_are_read_alike(db, account, day):
    # each form of a day, and a day that is none, as the general reading
    # reads it (a day that is none fails both alike); the tray program's
    # form is read without the general reading's function
    for values in (poll("1,7,8", resubdate_high=day), poll("1,7,8", resubdate=day, resubdate_high="")):
        values = dict(values, userid=1)
        assert outcome(call, account, values) == outcome(general, db.conn, values)


@pytest.mark.parametrize("userid,workers,row", [
    # anna's archives "1,2,3" (with an entry of her own on archive 3), her
    # group "10" and those she stands in for "7,8" do not fit: a cut list
    # would drop rows (carl's on archive 3 first)
    (1, "1,7,8,3", 301),
    # only dora's groups "10,11" do not fit: a cut list would drop group
    # 11's rows
    (4, "0,4", 201),
])
def test_lists_longer_than_a_list_holds_are_not_cut(db, account, userid, workers, row):
    db.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (3, 1, 0, 'list')")
    cur = account.cursor()
    try:
        want = call(account, **dict(poll(workers), userid=userid))
        assert row in [r[0] for r in want[0]]
        cur.execute("SET SESSION group_concat_max_len = 4")  # the least it takes
        try:
            got = call(account, **dict(poll(workers), userid=userid))
        except MySQLdb.Error as e:
            assert "too many" in str(e)
            got = None
        assert got in (None, want)
    finally:
        cur.execute("SET SESSION group_concat_max_len = DEFAULT")
        cur.close()
        db.execute("DELETE FROM sys_arcxs WHERE arcid = 3 AND userid = 1")

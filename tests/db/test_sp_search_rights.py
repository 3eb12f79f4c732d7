"""The search procedure keeps users' documents apart and takes a client's
condition only in its checked form. Every call here runs on the search
account, which may only read and call the procedure."""

import contextlib
import secrets

import MySQLdb
import pytest

import vkdb
from test_sp_search import NAMES

db = vkdb.database_fixture(36)

# users: 1 anna (group 10), 2 bert (group 11), 3 carl (no group), 4 dora (10 and 11)
USERS = [(1, "anna"), (2, "bert"), (3, "carl"), (4, "dora")]
MEMBERS = [(10, 1), (11, 2), (10, 4), (11, 4)]
ARCHIVES = [(1, "A"), (2, "B"), (3, "C")]
# archive entries: (arcid, userid, groupid, rights)
ARCXS = [(1, 1, 0, "list,read"), (2, 0, 10, "list"), (2, 0, 11, "read"),
         (3, 2, 0, "read"), (3, 0, 0, "list")]
# documents: (gdocid, arcid, creator, docname, pagecount, add_1)
DOCS = [(101, 1, 1, "Rechnung", 1, "r1"), (102, 2, 2, "Angebot", 2, "a2"),
        (103, 3, 2, "alpha", 1, "k1"), (104, 3, 1, "it's", 2, "k2"),
        (105, 3, 3, "back\\slash", 3, None), (106, 1, 1, "verlinkt", 5, None),
        (107, 3, 4, "50%", 4, "k4")]
# document entries: (gdocid, arcid, userid, groupid, src_userid, rights)
DOCXS = [(104, 3, 2, 0, 1, "list"), (105, 3, 0, 11, 1, "list,read"), (107, 3, 1, 0, 3, "read")]
SYMLINKS = [(106, 2)]


def shows_links(arcid):
    """Whether a search of these archives (a text of ids) finds documents
    through their links: one of SYMLINKS leads into one of them."""
    named = {int(a) for a in str(arcid or "").split(",") if a.strip().isdigit()}
    return any(a in named for _, a in SYMLINKS)


@pytest.fixture(scope="module")
def docs(db):
    cur = db.conn.cursor()
    vkdb.insert_rows(cur, "sys_user", "userid, username", USERS)
    vkdb.insert_rows(cur, "sys_groupuser", "groupid, userid", MEMBERS)
    cur.executemany("INSERT INTO sys_arc (arcid, arcname, tblname) VALUES (%s, %s, 't')", ARCHIVES)
    vkdb.insert_rows(cur, "sys_arcxs", "arcid, userid, groupid, rights", ARCXS)
    db.execute("INSERT INTO sys_addfields (addfieldid, fieldname, `type`, indextableid) VALUES (1, 'add_1', 0, 0)")
    db.execute("ALTER TABLE sys_docidx_0 ADD COLUMN add_1 VARCHAR(255) NULL")
    for gdocid, arcid, creator, name, pages, add1 in DOCS:
        db.execute("INSERT INTO sys_doc (gdocid, arcid, userid, docname, pagecount) VALUES (%s, %s, %s, %s, %s)",
                   (gdocid, arcid, creator, name, pages))
        db.execute("INSERT INTO sys_docidx_0 (gdocid, add_1) VALUES (%s, %s)", (gdocid, add1))
    vkdb.insert_rows(cur, "sys_docxs", "gdocid, arcid, userid, groupid, src_userid, rights", DOCXS)
    vkdb.insert_rows(cur, "sys_symlink", "gdocid, arcid", SYMLINKS)


@contextlib.contextmanager
def search_account(db):
    """A connection of an account with exactly the search account's grants
    on a profile database: EXECUTE on sp_search and SELECT on the three
    tables the server's archive resolution reads."""
    name = vkdb.unique_name("s")[:32]
    password = secrets.token_hex(12)
    hosts = ("localhost", "127.0.0.1")
    q = vkdb.quote_name(db.name)
    for host in hosts:
        db.execute("CREATE USER %s@%s IDENTIFIED BY %s", (name, host, password))
        db.execute("GRANT EXECUTE ON PROCEDURE %s.sp_search TO %%s@%%s" % q, (name, host))
        for table in ("sys_groupuser", "sys_arc", "sys_arcxs"):
            db.execute("GRANT SELECT ON %s.%s TO %%s@%%s" % (q, table), (name, host))
    try:
        conn = vkdb.connect(db.name, user=name, password=password, tcp=True)
        yield conn
        conn.close()
    finally:
        for host in hosts:
            db.execute("DROP USER IF EXISTS %s@%s", (name, host))


@pytest.fixture(scope="module")
def account(db, docs):
    with search_account(db) as conn:
        yield conn


def test_the_account_reads_documents_only_through_the_procedure(account):
    cur = account.cursor()
    for statement in ["SELECT COUNT(*) FROM sys_doc", "DELETE FROM sys_arcxs", "CALL sp_search_column('gdocid', NULL, 0, @n, @f, @j, @t, @x)"]:
        with pytest.raises(MySQLdb.OperationalError):
            cur.execute(statement)
    cur.close()


def hits(conn, **values):
    args = [None] * len(NAMES)
    values.setdefault("selected_cols", "gdocid")
    for k, v in values.items():
        args[NAMES.index("prm_" + k)] = v
    cur = conn.cursor()
    try:
        cur.callproc("sp_search", args)
        rows = [r[0] for r in cur.fetchall()]
        while cur.nextset():
            pass
    finally:
        cur.close()
    return rows


def state(db):
    """What a refused call must leave as it was."""
    return (db.query("SELECT COUNT(*) FROM sys_doc"), db.query("SELECT COUNT(*) FROM sys_user"),
            db.query("SELECT COUNT(*) FROM sys_arcxs"))


@pytest.mark.parametrize("values,expected", [
    (dict(userid=1), [101, 102, 106]),              # own entry on A, group 10 on B
    (dict(userid=2), [104, 105]),                   # a document entry and one of group 11
    (dict(userid=3), [103, 104, 105, 107]),         # no group: the group-0 entry of C
    (dict(userid=4), [102, 105]),
    (dict(userid=4, gdocid_with_symlink=1), [102, 105, 106]),   # 106 is linked into B
    (dict(userid=2, gdocid_with_symlink=1), [104, 105]),        # B gives user 2 no list right
    (dict(userid=9), [103, 104, 105, 107]),         # unknown: a user without groups
    (dict(userid=0), []), (dict(), []),             # nobody
    (dict(userid=3, userlist="1,2"), [101, 102, 104, 105, 106]),  # the list replaces prm_userid
    (dict(userid=1, userlist=""), [101, 102, 106]),
    (dict(userid=1, userlist="-1"), [101, 102, 106]),   # an unset user of the client programs
    (dict(userid=4, grouplist="11"), [105]),        # the group list narrows ...
    (dict(userid=2, grouplist="10"), [104]),        # ... and never widens
    (dict(userid=3, grouplist="0"), [103, 104, 105, 107]),
    (dict(userid=1, rightsmask=2), [101, 106]),     # list and read
    (dict(userid=2, rightsmask=2), [104, 105]),   # 104: list by its own entry, read by C's
    (dict(userid=1, rightsmask=-1), [101, 102, 106]),
    (dict(userid=1, arcid="2,3"), [102, 106]),      # the archive list narrows (106 is shown in B) ...
    (dict(userid=2, arcid="1,2,3"), [104, 105]),    # ... and never widens
    # a search of B finds 106 through its link, by B's rights: user 1
    # lists B (group 10) and 106's own archive A, user 4 lists B only,
    # user 2 reads B without the list right, user 3 has no entry of B
    (dict(userid=1, arcid="2"), [102, 106]), (dict(userid=4, arcid="2"), [102, 106]),
    (dict(userid=2, arcid="2"), []), (dict(userid=3, arcid="2"), []),
    (dict(userid=4, arcid="2", rightsmask=2), [102, 106]),   # list and read in B (groups 10 and 11)
    (dict(userid=1, arcid="2", rightsmask=2), []),          # B gives user 1 no read right ...
    (dict(userid=1, arcid="1", rightsmask=2), [101, 106]),  # ... his own archive A does
    (dict(userid=4, arcid="1"), []),                         # a link never opens the own archive
    (dict(userid=1, arcid="1,2"), [101, 102, 106]),          # in both: one row
    (dict(userid=4, arcid="2", docname="verlinkt"), [106]),  # beside the filters
    (dict(userid=4, arcid="02", sqlwhere="docname = 'verlinkt'"), [106]),
    (dict(userid=2, gdocid="101,104"), [104]),
])
def test_rights(account, values, expected):
    assert hits(account, **values) == expected


@pytest.mark.parametrize("user", [0, 1, 2, 3, 4, 9])
@pytest.mark.parametrize("groups", [None, "10", "11", "0", "10,11", "12"])
def test_one_user_and_a_list_of_that_user_see_the_same(account, user, groups):
    # one user is read by key, a list through a table: the same rights
    for extra in (dict(), dict(gdocid_with_symlink=1), dict(rightsmask=2)):
        one = hits(account, userlist=str(user), grouplist=groups, **extra)
        assert hits(account, userlist="%d,%d" % (user, user), grouplist=groups, **extra) == one
        assert hits(account, userid=user, grouplist=groups, **extra) == one


def test_archive_rights_decide_alone_only_without_document_entries(db, account):
    # Without a document entry for the user or for any group the archives
    # decide alone; an entry of one user keeps his reading whole, also
    # next to users who then read by archive.
    insert = ("INSERT INTO sys_docxs (gdocid, arcid, userid, groupid, src_userid, rights)"
              " VALUES (%s, %s, %s, %s, %s, %s)")
    db.execute("DELETE FROM sys_docxs")
    try:
        db.execute(insert, (104, 3, 2, 0, 1, "list"))
        for values, expected in [
                (dict(userid=1), [101, 102, 106]), (dict(userid=1, rightsmask=2), [101, 106]),
                (dict(userid=2), [104]), (dict(userid=3), [103, 104, 105, 107]),
                (dict(userid=4), [102]), (dict(userid=4, gdocid_with_symlink=1), [102, 106]),
                (dict(userid=4, grouplist="11"), []), (dict(userlist="1,3"), [101, 102, 103, 104, 105, 106, 107]),
                (dict(userid=1, sqlwhere="pagecount > 1"), [102, 106])]:
            assert hits(account, **values) == expected, values
        db.execute("DELETE FROM sys_docxs")
        assert hits(account, userid=2) == []
    finally:
        db.execute("DELETE FROM sys_docxs")
        db.conn.cursor().executemany(insert, DOCXS)


def test_a_user_in_many_groups(db, account):
    # more groups than the statement takes as bound values
    db.execute("INSERT INTO sys_user (userid, username) VALUES (5, 'emil')")
    db.conn.cursor().executemany("INSERT INTO sys_groupuser (groupid, userid) VALUES (%s, 5)",
                                 [(g,) for g in [10] + list(range(1000, 1150))])
    try:
        assert hits(account, userid=5) == [102]
        assert hits(account, userid=5, gdocid_with_symlink=1) == [102, 106]
        assert hits(account, userlist="5,3") == [102, 103, 104, 105, 107]
        assert hits(account, userid=5, grouplist="11") == []
    finally:
        db.execute("DELETE FROM sys_groupuser WHERE userid = 5")
        db.execute("DELETE FROM sys_user WHERE userid = 5")


@pytest.mark.parametrize("values", [
    dict(userid=1, userlist="1,2 OR 1=1"), dict(userid=1, userlist="1;2"), dict(userid=1, grouplist="10)"),
    dict(userid=1, sqlwhere="pagecount = 1", sqlwhere_operator="XOR"),
    dict(userid=1, sqlwhere="pagecount = 1", sqlwhere_operator="and 1=1"),
])
def test_malformed_lists_and_operators_fail(db, account, values):
    before = state(db)
    with pytest.raises(MySQLdb.Error):
        hits(account, **values)
    assert state(db) == before


# Conditions for user 3, who sees 103, 104, 105 and 107.
@pytest.mark.parametrize("where,expected", [
    ("", [103, 104, 105, 107]),
    ("  ", [103, 104, 105, 107]),
    ("pagecount > 2", [105, 107]),
    ("pagecount >= 2 AND pagecount <= 3", [104, 105]),
    ("pagecount <> 2 and pagecount != 3", [103, 107]),
    ("pagecount between 2 and 3", [104, 105]),
    ("pagecount NOT BETWEEN 2 AND 3", [103, 107]),
    ("pagecount = -1", []),
    ("pagecount = 1.0", [103]),
    ("DocName = 'alpha'", [103]),
    ("docname = 'alpha' or docname = \"it's\"", [103, 104]),
    ("docname = 'it''s'", [104]),
    ("docname = 'it\\'s'", [104]),
    ("docname = 'back\\\\slash'", [105]),
    ("docname like 'a%'", [103]),
    ("docname like '50\\%'", [107]),
    ("docname not like '%a%'", [104, 107]),
    ("gdocid in (103, 105, 999)", [103, 105]),
    ("gdocid not in (103)", [104, 105, 107]),
    ("add_1 is null", [105]),
    ("add_1 is not null and not (add_1 = 'k2')", [103, 107]),
    ("((((pagecount = 1))))", [103]),
    ("not not pagecount = 1", [103]),
    ("username = 'bert'", [103]),
    ("su.username = 'anna' or sa.arcname = 'X'", [104]),
    ("sg.groupid = 10", [104, 107]),                 # creators in group 10
    ("sg.groupid = 11 and pagecount < 4", [103]),
    ("sg.groupid is null", [105]),                   # a creator without groups
    ("docname = 'x' OR 1 = 1", [103, 104, 105, 107]),  # the rights still hold
    ("docname = ' OR 1=1 -- '", []),
    ("docname = 'a; DROP TABLE sys_doc'", []),
])
def test_accepted_conditions(account, where, expected):
    assert hits(account, userid=3, sqlwhere=where, sqlwhere_operator="and") == expected


REFUSED = [
    "1=1; DROP TABLE sys_doc",                        # statement stacking
    "pagecount = 1; DELETE FROM sys_user",
    "sleep(1) = 0", "pagecount = sleep(1)", "benchmark(1000000, md5('a')) = 0",
    "concat(docname) = 'a'", "char(65) = docname",
    "docname = 'a' -- x", "docname = 'a' # x", "docname = 'a' /* x */", "pagecount = 1 --",
    "docname = (select userpass from sys_user limit 1)", "pagecount in (select 1)",
    "exists (select 1 from sys_user)",
    "docname = 'a' union select userpass from sys_user",
    "userpass = 'x'", "sys_user.userpass = 'x'", "su.userpass = 'x'", "nicht_da = 1", "sd.nicht_da = 1",
    "@x = 1", "@@version = 1", "docname = @x",
    "`docname` = 'a'",
    "docname = 'unterminated", "docname = 'a\\'", "docname = \"a'",
    "docname = 0x41", "docname = x'41'", "docname = _utf8mb4'a'", "docname = N'a'",
    "pagecount = 1e3", "pagecount = 1.", "pagecount = --1",
    "docname == 'a'", "docname <=> 'a'", "docname regexp 'a'", "docname is 'a'", "pagecount = true",
    "docname = 'a' or", "and docname = 'a'", "(docname = 'a'", "docname = 'a')", "docname", "()",
    "pagecount between 1", "pagecount in ()", "pagecount in (1,)", "pagecount = 1 pagecount = 2",
    "docname = 'a' \\", "docname = 'a' \x00", "pagecount = 1 and not",
    "pagecount \uff1d 1", "docname = \uff07a\uff07", "pagecount\u00a0= 1",
    "(" * 33 + "pagecount = 1" + ")" * 33,             # nested too deeply
    "pagecount = 1 or " * 600 + "pagecount = 1",     # too long
]


@pytest.mark.parametrize("where", REFUSED)
def test_refused_conditions_fail_the_search_and_change_nothing(db, account, where):
    before = state(db)
    with pytest.raises(MySQLdb.Error, match="sp_search"):
        hits(account, userid=3, sqlwhere=where, sqlwhere_operator="and")
    assert state(db) == before
    # the link keeps nothing of the failed call and serves the next one
    cur = account.cursor()
    cur.execute("SELECT @sp_search_args, @sp_search_arcids, @sp_search_gdocids, @sp_search_need, @sp_search_sql")
    assert cur.fetchall() == ((None,) * 5,)
    cur.close()
    assert hits(account, userid=3, gdocid="103") == [103]


@pytest.mark.parametrize("where", ["", "docname = 'a'; x"])
def test_no_temporary_table_outlives_the_call(db, docs, where):
    # (on the application account: the search account may not even look)
    try:
        hits(db.conn, userid=3, sqlwhere=where)
    except MySQLdb.Error:
        pass
    for table in ("sp_search_users", "sp_search_groups", "sp_search_arcs", "sp_search_workers",
                  "sp_search_absent"):
        with pytest.raises(MySQLdb.ProgrammingError, match="doesn't exist"):
            db.query("SELECT * FROM %s" % table)


def test_deepest_allowed_nesting_and_many_values(account):
    assert hits(account, userid=3, sqlwhere="(" * 32 + "pagecount = 1" + ")" * 32) == [103]
    values = ", ".join(str(i) for i in range(1000))
    assert hits(account, userid=3, sqlwhere="pagecount in (%s)" % values) == [103, 104, 105, 107]
    cur = account.cursor()
    cur.execute("SELECT @sp_search_args, @sp_search_need")
    assert cur.fetchall() == ((None, None),)
    cur.close()
    with pytest.raises(MySQLdb.Error, match="too many"):
        hits(account, userid=3, sqlwhere="pagecount in (%s, 1000)" % values)


@pytest.mark.parametrize("values,expected", [
    (dict(gdocid="101", sqlwhere="docname = 'Angebot'", sqlwhere_operator="or"), [101, 102]),
    (dict(gdocid="101", sqlwhere="docname = 'Angebot'", sqlwhere_operator="AND"), []),
    (dict(gdocid="101", sqlwhere="docname = 'Angebot'"), []),                  # no operator: AND
    (dict(gdocid="101", sqlwhere="docname = 'Angebot'", sqlwhere_only=1), [102]),
    (dict(gdocid="101", sqlwhere="", sqlwhere_only=1), [101, 102, 106]),
    # the archive list and the rights stay in force next to the condition
    (dict(arcid="1", gdocid="101", sqlwhere="docname = 'Angebot'", sqlwhere_operator="or"), [101]),
    (dict(arcid="1", sqlwhere="1 = 1", sqlwhere_only=1), [101, 106]),
    (dict(sqlwhere="docname = 'alpha'", sqlwhere_only=1), []),                 # 103 is not anna's
])
def test_condition_operator_and_only(account, values, expected):
    assert hits(account, userid=1, **values) == expected


def test_index_columns_of_a_named_table(account):
    cur = account.cursor()
    args = [None] * len(NAMES)
    args[NAMES.index("prm_userid")] = 1
    args[NAMES.index("prm_gdocid")] = "101"
    args[NAMES.index("prm_selected_cols")] = "gdocid,add_1:0,add_1:7,add_9:0"
    cur.callproc("sp_search", args)
    assert [d[0] for d in cur.description] == ["gdocid", "add_1"]
    assert list(cur.fetchall()) == [(101, "r1")]
    while cur.nextset():
        pass
    cur.close()

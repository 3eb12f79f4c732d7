"""The search procedure: its parameter list and the first body's results."""

import MySQLdb
import pytest

import vkdb

db = vkdb.database_fixture(36)

# name, SQL type of the callers ("NCHAR" = any text type)
PARAMS = [
    ("prm_searchtype", "int"), ("prm_version", "int"), ("prm_arcid", "NCHAR"),
    ("prm_order", "NCHAR"), ("prm_direction", "NCHAR"), ("prm_limit", "int"),
    ("prm_userid", "bigint"), ("prm_searchuserid", "bigint"), ("prm_searchuser", "NCHAR"),
    ("prm_searchuser_negated", "smallint"), ("prm_sqlwhere_only", "smallint"),
    ("prm_sqlwhere", "NCHAR"), ("prm_sqlwhere_operator", "NCHAR"), ("prm_ftx", "NCHAR"),
    ("prm_ftx_negated", "smallint"), ("prm_matchagainst", "smallint"),
    ("prm_natural_mode", "smallint"), ("prm_boolean_mode", "smallint"),
    ("prm_with_query_expansion", "smallint"), ("prm_ftx_fields", "int"),
    ("prm_result_type", "NCHAR"), ("prm_selected_cols", "NCHAR"),
    ("prm_addfield_xml", "NCHAR"), ("prm_stsfield_xml", "NCHAR"), ("prm_xmlpath", "NCHAR"),
    ("prm_count", "smallint"), ("prm_searchdate", "NCHAR"), ("prm_searchdate_high", "NCHAR"),
    ("prm_searchdate_negated", "smallint"), ("prm_checkout", "smallint"),
    ("prm_state", "int"), ("prm_notstate", "int"), ("prm_searchgroupid", "bigint"),
    ("prm_searchgroup", "NCHAR"), ("prm_searchgroup_negated", "smallint"),
    ("prm_gdocid", "NCHAR"), ("prm_gdocid_with_symlink", "smallint"),
    ("prm_refsearch", "NCHAR"), ("prm_refsearch_negated", "smallint"),
    ("prm_timref", "NCHAR"), ("prm_resubdate", "NCHAR"), ("prm_resubdate_high", "NCHAR"),
    ("prm_resubalarm", "NCHAR"), ("prm_resubalarm_high", "NCHAR"), ("prm_resubstate", "int"),
    ("prm_resubuserid", "bigint"), ("prm_resubuserid_negated", "smallint"),
    ("prm_resubcontrollerid", "bigint"), ("prm_resubcontrollerid_negated", "smallint"),
    ("prm_resubdate_negated", "smallint"), ("prm_resubalarm_negated", "smallint"),
    ("prm_grouptype", "int"), ("prm_usertype", "int"), ("prm_root", "int"),
    ("prm_mandant", "int"), ("prm_store", "int"), ("prm_archive", "int"),
    ("prm_recordarchive", "int"), ("prm_dmsadmin", "int"), ("prm_docname", "NCHAR"),
    ("prm_docname_negated", "smallint"), ("prm_grouplist", "NCHAR"),
    ("prm_searchdatetype", "int"), ("prm_filetype", "NCHAR"),
    ("prm_filetype_negated", "smallint"), ("prm_resub", "smallint"),
    ("prm_resubstate_negated", "smallint"), ("prm_resubuserid_list", "NCHAR"),
    ("prm_debug", "smallint"), ("prm_abo_userid", "int"), ("prm_usesearch35", "smallint"),
    ("prm_resubnotstate", "int"), ("prm_userlist", "NCHAR"), ("prm_resub_negated", "smallint"),
    ("prm_rightsmask", "bigint"), ("prm_groupby", "smallint"),
    ("prm_selectedcols_inresub", "smallint"),
]
NAMES = [n for n, _ in PARAMS]
# The twelve parameters the client programs leave NULL.
CLIENT_UNSET = {"prm_archive", "prm_groupby", "prm_selectedcols_inresub", "prm_grouptype",
                "prm_searchuser", "prm_store", "prm_mandant", "prm_usertype",
                "prm_searchgroup", "prm_dmsadmin", "prm_recordarchive", "prm_root"}

# The longest texts callers pass: comma lists of ids and XML.
MIN_TEXT_LENGTH = {"prm_arcid": 65535, "prm_gdocid": 65535, "prm_sqlwhere": 65535,
                   "prm_addfield_xml": 16777215, "prm_stsfield_xml": 16777215,
                   "prm_selected_cols": 4096, "prm_userlist": 65535,
                   "prm_grouplist": 65535, "prm_resubuserid_list": 65535, "prm_timref": 65535}


def test_parameter_list_names_order_and_types(db):
    rows = db.query(
        "SELECT ORDINAL_POSITION, PARAMETER_MODE, PARAMETER_NAME, DATA_TYPE,"
        " CHARACTER_MAXIMUM_LENGTH, CHARACTER_SET_NAME FROM information_schema.PARAMETERS"
        " WHERE SPECIFIC_SCHEMA = %s AND SPECIFIC_NAME = 'sp_search' AND ROUTINE_TYPE = 'PROCEDURE'"
        " ORDER BY ORDINAL_POSITION", (db.name,))
    assert [r[2] for r in rows] == NAMES
    assert [r[0] for r in rows] == list(range(1, 78))
    assert {r[1] for r in rows} == {"IN"}
    for (_, _, name, dtype, length, charset), (_, want) in zip(rows, PARAMS):
        if want == "NCHAR":
            # a text long enough for every value, never a one-character NCHAR
            assert dtype in ("varchar", "text", "mediumtext", "longtext"), name
            assert length >= max(16, MIN_TEXT_LENGTH.get(name, 16)), name
            assert charset == "utf8mb4", name
        else:
            assert dtype == want, name


def test_client_sets_65_names():
    assert len(set(NAMES) - CLIENT_UNSET) == 65


@pytest.fixture(scope="module")
def docs(db):
    db.execute("INSERT INTO sys_user (userid, username, flags) VALUES (1, 'admin', 9), (2, 'bea', 1)")
    db.execute("INSERT INTO sys_group (groupid, groupname) VALUES (4, 'buero')")
    db.execute("INSERT INTO sys_arc (arcid, arcname, tblname) VALUES (1, 'A', 'a'), (2, 'B', 'b')")
    # user 1 may list both archives; the searches below run on its behalf
    db.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (1, 1, 0, 'list'), (2, 1, 0, 'list')")
    db.execute("INSERT INTO sys_addfields (addfieldid, fieldname, `type`, indextableid)"
               " VALUES (1, 'add_1', 0, 0), (2, 'add_2', 0, 1)")
    db.execute("ALTER TABLE sys_docidx_0 ADD COLUMN add_1 VARCHAR(255) NULL")
    db.execute("CREATE TABLE sys_docidx_1 LIKE sys_docidx_0")
    db.execute("ALTER TABLE sys_docidx_1 DROP COLUMN add_1, ADD COLUMN add_2 VARCHAR(255) NULL")
    # gdocid, arcid, docname, add_1, add_2
    rows = [(1, 1, "beta", "k3", "m1"), (2, 1, "alpha", "k9", "m2"), (3, 2, "gamma", "k1", None),
            (4, 1, "delta", "k5", "m4"), (5, 1, "Epsilon", None, "m5")]
    for gdocid, arcid, name, a1, a2 in rows:
        db.execute("INSERT INTO sys_doc (gdocid, arcid, userid, docname) VALUES (%s, %s, 1, %s)",
                   (gdocid, arcid, name))
        db.execute("INSERT INTO sys_docidx_0 (gdocid, add_1) VALUES (%s, %s)", (gdocid, a1))
        db.execute("INSERT INTO sys_docidx_1 (gdocid, add_2) VALUES (%s, %s)", (gdocid, a2))
        db.execute("INSERT INTO sys_doctxt (gdocid, doctxt) VALUES (%s, %s)", (gdocid, name.upper()))
    db.execute("INSERT INTO sys_timer (timid, gdocid, groupid, userid_work, userid_shed)"
               " VALUES (7, 4, 4, 2, 1), (8, 5, 0, 2, 1)")
    return rows


def search(conn, **values):
    args = [None] * len(NAMES)
    values.setdefault("userid", 1)
    for k, v in values.items():
        args[NAMES.index("prm_" + k)] = v
    cur = conn.cursor()
    cur.callproc("sp_search", args)
    cols = [d[0] for d in cur.description]
    rows = [tuple(r) for r in cur.fetchall()]
    extra = []
    while cur.nextset():
        if cur.description is not None:
            extra.append(cur.fetchall())
    cur.close()
    assert extra == [], "only one result set"
    return cols, rows


@pytest.mark.parametrize("values,cols,rows", [
    # archive list, default order gdocid ascending, default columns
    (dict(arcid="1", selected_cols=""), ["gdocid", "arcid", "docname", "docdate"],
     [(1,), (2,), (4,), (5,)]),
    (dict(arcid="2, 1", selected_cols="gdocid", limit=2), ["gdocid"], [(1,), (2,)]),
    (dict(arcid="", selected_cols="gdocid"), ["gdocid"], [(1,), (2,), (3,), (4,), (5,)]),
    (dict(arcid="9", selected_cols="gdocid"), ["gdocid"], []),
    (dict(gdocid="3,5", selected_cols="gdocid"), ["gdocid"], [(3,), (5,)]),
    # order by a column, by an index column, mixed directions
    (dict(arcid="1", selected_cols="gdocid, docname", order="docname", direction="desc"),
     ["gdocid", "docname"], [(5, "Epsilon"), (4, "delta"), (1, "beta"), (2, "alpha")]),
    (dict(arcid="1,2", selected_cols="gdocid", order="add_1 desc", limit=3),
     ["gdocid"], [(2,), (4,), (1,)]),
    (dict(selected_cols="arcid, gdocid", order="arcid desc, gdocid"),
     ["arcid", "gdocid"], [(2, 3), (1, 1), (1, 2), (1, 4), (1, 5)]),
    # aliases, qualified names, joined tables, two index tables
    (dict(arcid="1", limit=1, selected_cols="sd.gdocid AS id, su.username, arcname,"
          " add_1, add_2, doctxt"),
     ["id", "username", "arcname", "add_1", "add_2", "doctxt"],
     [(1, "admin", "A", "k3", "m1", "BETA")]),
    (dict(gdocid="4,5", selected_cols="gdocid, timid, IF (tmr.groupid <> 0, grwork.groupname,"
          " suwork.username) AS user_work, sushed.username as user_shed"),
     ["gdocid", "timid", "user_work", "user_shed"], [(4, 7, "buero", "admin"), (5, 8, "bea", "admin")]),
])
def test_results(db, docs, values, cols, rows):
    got_cols, got_rows = search(db.conn, **values)
    assert got_cols == cols
    assert [r[:len(rows[0])] if rows else r for r in got_rows] == rows


@pytest.mark.parametrize("values", [
    dict(selected_cols="gdocid, (SELECT userpass FROM sys_user) AS p, gdocid`; DROP TABLE sys_user; --"),
    dict(selected_cols="gdocid", order="(SELECT 1); DROP TABLE sys_user"),
    dict(selected_cols="gdocid", order="gdocid` ; DROP TABLE sys_user; -- desc"),
    dict(selected_cols="gdocid", arcid="1) OR 1=1 OR (1", gdocid="0'; DROP TABLE sys_user; --"),
    dict(selected_cols="sys_user.userpass, add_1`x, docstate_0 AS `x`"),
])
def test_caller_text_never_runs_as_sql(db, docs, values):
    cols, _ = search(db.conn, **values)
    assert not {"p", "userpass"} & set(cols)
    assert db.query("SELECT COUNT(*) FROM sys_user") == [(2,)]


def test_injected_id_lists_select_nothing_extra(db, docs):
    _, rows = search(db.conn, selected_cols="gdocid", arcid="2) OR (1=1")
    assert rows == []


def test_search_account_may_not_call(db, docs):
    # the desktop program's account, with its rights of an installation
    # (what it may do: test_sp_search_watch.py); the server searches
    # through the application account
    db.grant_search_account()
    conn = vkdb.connect(db.name, user=vkdb.SEARCH_USER, password=vkdb.SEARCH_PASSWORD, tcp=True)
    try:
        with pytest.raises(MySQLdb.OperationalError, match="denied"):
            search(conn, arcid="2", selected_cols="gdocid, docname")
        with pytest.raises(MySQLdb.OperationalError):
            conn.cursor().execute("DELETE FROM sys_doc")
    finally:
        conn.close()


def test_without_text_table_reads_texts_from_documents():
    other = vkdb.fresh_database(36, "search_nodoctxt", doctxt=False)
    try:
        other.execute("INSERT INTO sys_doc (gdocid, arcid, doctxt) VALUES (1, 1, 'inline')")
        other.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (1, 1, 0, 'list')")
        assert search(other.conn, selected_cols="gdocid, doctxt") == \
            (["gdocid", "doctxt"], [(1, "inline")])
        # a MATCH, which the search would read through the text table, too
        # (also in columns that have a fixed statement for it)
        for text, hits in (("inline", [(1,)]), ("other", [])):
            assert search(other.conn, selected_cols="gdocid", ftx=text, matchagainst=1, userid=1) == \
                (["gdocid"], hits)
            names, rows = search(other.conn, selected_cols="gdocid,docname,docdate", ftx=text, matchagainst=1,
                                 userid=1)
            assert (names, [r[:1] for r in rows]) == (["gdocid", "docname", "docdate"], hits)
    finally:
        other.drop()


TEXT_PARAMS = [n for n, t in PARAMS if t == "NCHAR"]
# Parameters whose text the procedure checks: id lists hold numbers only,
# the condition is at most 8192 characters long and its operator AND or
# OR, a date is a date.
CHECKED = {"prm_userlist": ",".join(["1"] * 60000), "prm_grouplist": ",".join(["1"] * 60000),
           "prm_timref": ",".join(["1"] * 60000), "prm_resubuserid_list": ",".join(["1"] * 60000),
           "prm_sqlwhere": None, "prm_sqlwhere_operator": None, "prm_searchdate": None,
           "prm_searchdate_high": None, "prm_resubdate": None, "prm_resubdate_high": None,
           "prm_resubalarm": None, "prm_resubalarm_high": None}


@pytest.mark.parametrize("name", TEXT_PARAMS)
def test_long_text_values_do_not_fail_the_search(db, docs, name):
    # Callers pass search texts, id lists and XML unchanged; in strict mode a
    # value longer than its parameter's type would fail the whole call.
    value = ",".join(["\u00e4\u00df"] * 40000)   # 120,000 characters, 200,000 bytes
    values = {"selected_cols": "gdocid"}
    values[name[len("prm_"):]] = CHECKED.get(name) or value
    if name in CHECKED and CHECKED[name] is None:
        # refused as a whole, never cut
        with pytest.raises(MySQLdb.Error, match="sp_search"):
            search(db.conn, **values)
        return
    cols, _ = search(db.conn, **values)
    assert cols[0] == "gdocid"


def test_long_column_lists_keep_whole_items_within_the_limit(db, docs):
    # 8192 characters are read; an item cut there must not turn into a
    # different (shorter) column name.
    pad = ",".join(["nosuchcol"] * 819)[:-4]                 # 8185 characters
    # "userid_work" is cut after "userid", itself a column name
    cols, _ = search(db.conn, arcid="2", selected_cols=pad + ",userid_work")
    assert cols == ["gdocid", "arcid", "docname", "docdate"]  # nothing usable read
    # "arcid" ends at character 8191: read
    cols, _ = search(db.conn, arcid="2", selected_cols=pad + ",arcid,docname")
    assert cols == ["arcid"]

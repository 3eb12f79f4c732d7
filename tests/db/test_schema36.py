"""Schema 36: the tables, columns, keys and SET lists the server relies on."""

import re

import MySQLdb
import pytest

import vkdb

db = vkdb.database_fixture(36)

# Tables read by position: the complete column list in this order.
POSITIONAL = {
    "sys_arc": ["arcid", "lgrid", "arcname", "tblname", "flags", "backpic", "icon", "type",
                "options", "defdocname", "storageid", "duration", "interval"],
    "sys_history": ["historyid", "gdocid", "userid", "tstamp", "taskid",
                    "value1", "value2", "value3"],
    "sys_user": ["userid", "username", "userpass", "usermail", "flags", "displayname", "role"],
    "sys_group": ["groupid", "groupname", "role", "flags", "adpath", "email"],
    "sys_statefields": ["stateid", "displayname", "bitmask", "addfieldid", "function",
                        "indexcolumnid", "flags"],
    "sys_addfields": ["addfieldid", "fieldname", "displayname", "type", "items", "mode",
                      "options", "checkprogram", "values_query", "indextableid", "flags",
                      "description"],
    "sys_timer": ["timid", "timref", "gdocid", "groupid", "userid_work", "userid_shed",
                  "status", "date", "alarm", "options", "info", "comment", "wfid", "required",
                  "histid", "modified"],
    "sys_timerhist": ["histid", "timref", "groupid", "userid", "shedid", "options", "wfid",
                      "required", "prevhist"],
    "sys_holiday": ["holid", "userid_src", "userid_dst", "start", "end"],
    "sys_annotations": ["annoid", "gdocid", "layer", "page", "modified", "iev"],
    "sys_com": ["commentid", "gdocid", "userid", "tstamp", "comment"],
    "sys_sap": ["sapid", "gdocid", "contrep", "docid", "compid", "docprot", "docstatus",
                "tstampc", "tstampm", "content_path", "content_type", "charset", "version"],
    "sys_svn": ["svnid", "gdocid", "svn_link", "svn_version", "svn_revision", "svn_date",
                "svn_info", "svn_userid"],
    "sys_doctxt": ["doctxtid", "gdocid", "doctxt", "doctags", "fieldtxt", "annotxt"],
    "sys_docidx_0": ["docidxid", "gdocid", "modified"],
    "sys_doclifecycle": ["id", "type", "fieldid", "item", "duration", "interval", "date",
                         "prio", "mode"],
    "sys_wfd": ["wfid", "wfname", "wftype", "wfprio", "wftrigger", "arcid", "gdocid", "userid",
                "groupid", "importpath", "tstamp", "created", "modified", "wfpre", "wforigin",
                "usr_counter", "grp_counter", "doc_counter", "status", "tasks", "condition",
                "else_tasks", "inherited_from", "inherited_trigger"],
}
POSITIONAL["sys_workflow"] = POSITIONAL["sys_wfd"]
POSITIONAL["sys_classdocs"] = ["id", "classid", "doctext", "doctupel", "gdocid"]

# Tables read by name: the columns that statements name (order free).
NAMED = {
    "sys_arcxs": {"arcxsid", "arcid", "userid", "groupid", "rights"},
    "sys_doc": {"gdocid", "arcid", "userid", "docdate", "docname", "filename", "filetype",
                "docloc", "oriloc", "extloc", "srcloc", "pagecount", "sha1", "checkout",
                "editmode", "modified", "modified_userid", "expired", "expired_userid",
                "expired_setby", "expired_flags", "docstate_0", "doctxt", "doctags",
                "fieldtxt", "annotxt"},
    "sys_docxs": {"gdocid", "arcid", "userid", "groupid", "src_userid", "rights"},
    "sys_bookmarks": {"type", "userid", "groupid", "name", "bookmark"},
    "sys_statefieldxs": {"xsid", "arcid", "fieldid", "userid", "groupid", "pos", "rights"},
    "sys_addfieldxs": {"xsid", "arcid", "fieldid", "userid", "groupid", "pos", "rights"},
    "sys_doclink": {"refid", "gdocid", "refname", "userid", "reftype", "reflink"},
    "sys_groupuser": {"groupid", "userid"},
    "sys_superior": {"sup_userid", "inf_userid"},
    "sys_abo": {"gdocid", "userid", "info"},
    "sys_symlink": {"gdocid", "arcid"},
    "sys_config": {"conid", "name", "value"},
    "sys_queue": set(), "sys_garbage": set(), "sys_duplicates": set(),
    "sys_naming": {"namingid", "title", "naming", "ref_docs"},
    "sys_classes": {"id", "classname", "class_rules", "naming_rules"},
    "sys_buchungscols": {"tblname", "gridname"},
    "sys_buchungsdaten": {"idsys_buchungsdaten", "gdocid"},
    "tmp_fullsql": {"tstamp"},
}

ARCRIGHTS = ["list", "read", "modify", "write", "mail", "print", "link", "import", "history",
             "move", "awrite", "aread", "amodify", "apwrite", "apread", "wfbreak", "logread",
             "admin", "delete", "export", "revsave", "apmodify"]
SETS = {
    ("sys_user", "flags"): ["enabled", "deleted", "from_ad", "admin", "superior",
                            "must_change_pass"],
    ("sys_group", "flags"): ["enabled", "deleted", "from_ad"],
    ("sys_addfields", "flags"): ["enabled", "deleted", "dlm"],
    ("sys_statefields", "flags"): ["enabled", "deleted", "dlm"],
    ("sys_addfieldxs", "rights"): ["read", "write", "modify"],
    ("sys_statefieldxs", "rights"): ["read", "write", "modify"],
    ("sys_arcxs", "rights"): ARCRIGHTS,
    ("sys_docxs", "rights"): ARCRIGHTS,
    ("sys_user", "role"): ARCRIGHTS,
    ("sys_group", "role"): ARCRIGHTS,
}

# Unique keys that insert-or-update statements rely on.
UNIQUE = {
    "sys_arcxs": ("arcid", "userid", "groupid"),
    "sys_addfieldxs": ("arcid", "fieldid", "userid", "groupid"),
    "sys_statefieldxs": ("arcid", "fieldid", "userid", "groupid"),
    "sys_docxs": ("gdocid", "src_userid", "userid", "groupid"),
    "sys_bookmarks": ("type", "userid", "groupid"),
    "sys_abo": ("gdocid", "userid"),
    "sys_doclink": ("gdocid", "refname"),
    "sys_docidx_0": ("gdocid",),
    "sys_doctxt": ("gdocid",),
}


def test_exactly_the_expected_tables(db):
    assert sorted(db.tables()) == sorted(set(POSITIONAL) | set(NAMED))


@pytest.mark.parametrize("table", sorted(POSITIONAL))
def test_positional_column_order(db, table):
    assert db.columns(table) == POSITIONAL[table]


@pytest.mark.parametrize("table", sorted(NAMED))
def test_named_columns_present(db, table):
    assert NAMED[table] <= set(db.columns(table))


def test_no_name_clash_in_archive_rights_join(db):
    # select * from sys_arc join sys_arcxs reads rights/userid/groupid and
    # lgrid/type by name, so they must come from one side only.
    arc, xs = set(db.columns("sys_arc")), set(db.columns("sys_arcxs"))
    assert not arc & {"rights", "userid", "groupid"}
    assert not xs & {"lgrid", "type"}


def _set_members(db, table, column):
    (ctype,), = db.query(
        "SELECT COLUMN_TYPE FROM information_schema.COLUMNS"
        " WHERE TABLE_SCHEMA = %s AND TABLE_NAME = %s AND COLUMN_NAME = %s",
        (db.name, table, column))
    assert ctype.startswith("set(")
    return re.findall(r"'([^']*)'", ctype)


@pytest.mark.parametrize("table,column", sorted(SETS))
def test_set_members_in_bit_order(db, table, column):
    assert _set_members(db, table, column) == SETS[(table, column)]


def test_set_bits_read_and_written_as_numbers(db):
    db.execute("INSERT INTO sys_user (userid, username, flags) VALUES (900, 'bits', 'enabled,admin')")
    db.execute("INSERT INTO sys_user (userid, username, flags, `role`) VALUES (901, 'num', 33, 2121728)")
    rows = db.query("SELECT userid, flags+0, flags, `role`+0 FROM sys_user"
                    " WHERE userid IN (900, 901) ORDER BY userid")
    assert rows == [(900, 9, "enabled,admin", 0),
                    (901, 33, "enabled,must_change_pass", 2121728)]
    # the archive rights written as a number keep member 'list' addressable
    db.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (900, 1, 0, 3)")
    assert db.query("SELECT FIND_IN_SET('list', rights) > 0, rights & 2 FROM sys_arcxs"
                    " WHERE arcid = 900") == [(1, 2)]


@pytest.mark.parametrize("table", sorted(UNIQUE))
def test_unique_keys(db, table):
    rows = db.query(
        "SELECT INDEX_NAME, GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX)"
        " FROM information_schema.STATISTICS"
        " WHERE TABLE_SCHEMA = %s AND TABLE_NAME = %s AND NON_UNIQUE = 0 AND INDEX_NAME <> 'PRIMARY'"
        " GROUP BY INDEX_NAME", (db.name, table))
    assert [set(cols.split(",")) for _, cols in rows] == [set(UNIQUE[table])]


# (first insert, upsert whose key equals the first row's, check query, expected)
UPSERTS = [
    ("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (50, 7, 0, 1)",
     "INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (50, 7, 0, 3)"
     " ON DUPLICATE KEY UPDATE rights = 3",
     "SELECT COUNT(*), MAX(rights+0) FROM sys_arcxs WHERE arcid = 50", (1, 3)),
    ("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights)"
     " VALUES (50, 1, 0, 0, 1, 1)",
     "INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights)"
     " VALUES (50, 1, 0, 0, 4, 7) ON DUPLICATE KEY UPDATE pos = 4, rights = 7",
     "SELECT COUNT(*), MAX(pos * 10 + rights) FROM sys_addfieldxs WHERE arcid = 50", (1, 47)),
    ("INSERT INTO sys_bookmarks (`type`, userid, groupid, bookmark) VALUES (1, 7, 0, 'a')",
     "INSERT INTO sys_bookmarks (`type`, userid, groupid, bookmark) VALUES (1, 7, 0, 'b')"
     " ON DUPLICATE KEY UPDATE bookmark = 'b'",
     "SELECT COUNT(*), MAX(bookmark) FROM sys_bookmarks WHERE userid = 7", (1, "b")),
    ("INSERT INTO sys_docidx_0 (gdocid) VALUES (50)",
     "INSERT INTO sys_docidx_0 (gdocid) VALUES (50) ON DUPLICATE KEY UPDATE gdocid = 50",
     "SELECT COUNT(*), MAX(gdocid) FROM sys_docidx_0 WHERE gdocid = 50", (1, 50)),
]


@pytest.mark.parametrize("first,upsert,check,expected", UPSERTS,
                         ids=[u[0].split()[2] for u in UPSERTS])
def test_insert_or_update_hits_the_key(db, first, upsert, check, expected):
    db.execute(first)
    db.execute(upsert)
    assert db.query(check) == [expected]


@pytest.mark.parametrize("table,key", [
    ("sys_user", "userid"), ("sys_group", "groupid"), ("sys_arc", "arcid"),
    ("sys_addfields", "addfieldid"), ("sys_statefields", "stateid")])
def test_server_allocated_ids_store_zero(db, table, key):
    # not AUTO_INCREMENT: an explicit 0 must stay 0
    extra = {"sys_user": ", username", "sys_addfields": ", fieldname, `type`"}.get(table, "")
    values = {"sys_user": ", 'zero'", "sys_addfields": ", 'add_0', 0"}.get(table, "")
    db.execute("INSERT INTO %s (%s%s) VALUES (0%s)" % (table, key, extra, values))
    assert db.query("SELECT COUNT(*) FROM %s WHERE %s = 0" % (table, key)) == [(1,)]


# Inserts with only the columns that their writers give; every other column
# must take a default.
MINIMAL_INSERTS = [
    "INSERT INTO sys_doc (userid, arcid, docdate, docname, modified_userid, filename, filetype)"
    " VALUES (1, 1, NOW(), 'n', 1, 'f.pdf', 'pdf')",
    "INSERT INTO sys_doc (arcid, userid, docdate, modified_userid, pagecount)"
    " VALUES (1, 1, NOW(), 1, 0)",
    "INSERT INTO sys_history (gdocid, userid, taskid, value1, value2, value3)"
    " VALUES (0, 1, 220, 'a', NULL, NULL)",
    "INSERT INTO sys_com (gdocid, userid, `comment`) VALUES (1, 1, 'c')",
    "INSERT INTO sys_annotations (gdocid, layer, page, iev) VALUES (1, 0, 1, 'x')",
    "INSERT INTO sys_arc (arcid, lgrid, arcname, tblname, flags, backpic, `type`, options,"
    " defdocname, duration, `interval`) VALUES (77, 0, 'a', 't', 1, NULL, 1, 0, NULL, NULL, NULL)",
    "INSERT INTO sys_timer (gdocid, userid_work) VALUES (1, 1)",
    "INSERT INTO sys_docxs (gdocid, userid, src_userid, rights) VALUES (1, 2, 1, 2)",
    "INSERT INTO sys_doclifecycle (`type`, fieldid, duration, `interval`, prio)"
    " VALUES (0, 1, 3, 'y', 1)",
    "INSERT INTO sys_config (`name`, `value`) VALUES ('recalculate_w1', '1')",
]


@pytest.mark.parametrize("sql", MINIMAL_INSERTS, ids=[s.split()[2] for s in MINIMAL_INSERTS])
def test_writers_column_subsets_insert(db, sql):
    assert db.execute(sql) == 1


def test_database_maintains_change_times(db):
    db.execute("INSERT INTO sys_doc (gdocid, arcid) VALUES (500, 1)")
    db.execute("INSERT INTO sys_com (gdocid, userid, `comment`) VALUES (500, 1, 'x')")
    assert db.query("SELECT modified IS NOT NULL FROM sys_doc WHERE gdocid = 500") == [(1,)]
    assert db.query("SELECT tstamp IS NOT NULL FROM sys_com WHERE gdocid = 500") == [(1,)]


def test_history_value_of_65536_characters(db):
    long_text = "\u00e4" * 65536
    db.execute("INSERT INTO sys_history (gdocid, userid, taskid, value1) VALUES (1, 1, 1, %s)",
               (long_text,))
    assert db.query("SELECT CHAR_LENGTH(value1) FROM sys_history WHERE value1 = %s",
                    (long_text,)) == [(65536,)]


def test_administration_statements_on_index_and_state_tables(db):
    # the statements the administration uses to add an index table, an index
    # column, an index on it and a further state-word column
    stmts = [
        "CREATE TABLE `sys_docidx_1` ( `docidxid` bigint(20) NOT NULL AUTO_INCREMENT,"
        " `gdocid` bigint(20) NOT NULL, `modified` TIMESTAMP NOT NULL DEFAULT"
        " CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (`docidxid`),"
        " UNIQUE INDEX uq_gdocid (gdocid) ) ENGINE=InnoDB AUTO_INCREMENT=1"
        " DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;",
        "ALTER TABLE `sys_docidx_1` LOCK = SHARED, ADD COLUMN `add_9` VARCHAR(255) NULL;",
        "ALTER TABLE `sys_docidx_1` LOCK = SHARED, ADD INDEX `idx_add_9` (`add_9` ASC)",
        "ALTER TABLE sys_doc LOCK = SHARED, ADD COLUMN `docstate_1` BIGINT(20) UNSIGNED NULL"
        " DEFAULT 0 AFTER `docstate_0`",
    ]
    try:
        for s in stmts:
            db.execute(s)
        cols = db.columns("sys_doc")
        assert cols[cols.index("docstate_0") + 1] == "docstate_1"
        db.execute("INSERT INTO sys_docidx_1 (gdocid, add_9) VALUES (1, %s)"
                   " ON DUPLICATE KEY UPDATE add_9 = %s", ("\U0001F600", "\U0001F600"))
        assert db.query("SELECT add_9 FROM sys_docidx_1") == [("\U0001F600",)]
    finally:
        db.execute("DROP TABLE IF EXISTS sys_docidx_1")
        if "docstate_1" in db.columns("sys_doc"):
            db.execute("ALTER TABLE sys_doc DROP COLUMN docstate_1")


def test_zero_date_is_storable_and_sorts_first(db):
    db.execute("INSERT INTO sys_doclifecycle (`type`, fieldid, `date`, prio)"
               " VALUES (2, 99, '0000-00-00', 1)")
    assert db.query("SELECT COUNT(*) FROM sys_doclifecycle"
                    " WHERE fieldid = 99 AND `date` < '1900-01-01'") == [(1,)]


def test_text_columns_compare_without_case(db):
    db.execute("INSERT INTO sys_user (userid, username, displayname) VALUES (950, 'Mueller', 'Hans')")
    assert db.query("SELECT userid FROM sys_user WHERE username = %s OR displayname = %s",
                    ("mUELLER", "x")) == [(950,)]


def test_tables_use_utf8mb4_unicode(db):
    rows = db.query("SELECT TABLE_NAME, TABLE_COLLATION FROM information_schema.TABLES"
                    " WHERE TABLE_SCHEMA = %s AND TABLE_COLLATION <> 'utf8mb4_unicode_ci'",
                    (db.name,))
    assert rows == []


def test_no_foreign_keys_views_or_triggers(db):
    for sql in ("SELECT COUNT(*) FROM information_schema.REFERENTIAL_CONSTRAINTS"
                " WHERE CONSTRAINT_SCHEMA = %s",
                "SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = %s",
                "SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = %s"):
        assert db.query(sql, (db.name,)) == [(0,)]


def test_optional_text_table_can_be_absent():
    other = vkdb.fresh_database(36, "nodoctxt", doctxt=False)
    try:
        assert "sys_doctxt" not in other.tables()
        # the texts then live in sys_doc, as the import program writes them
        other.execute("INSERT INTO sys_doc (gdocid, arcid) VALUES (1, 1)")
        other.execute("UPDATE sys_doc SET doctxt = %s, doctags = %s, fieldtxt = %s, annotxt = %s"
                      " WHERE gdocid = %s", ("t", "g", "f", "a", 1))
        assert other.query("SELECT doctxt, annotxt FROM sys_doc") == [("t", "a")]
    finally:
        other.drop()


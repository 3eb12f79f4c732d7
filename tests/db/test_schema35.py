"""Schema 35: central tables and the per-archive tables of an archive stem."""

import re

import MySQLdb
import pytest

import vkdb

db = vkdb.database_fixture(35, archives35=("a1", "a2"))

# Tables read by position: the column list, complete where the reader takes
# the whole row, else the leading columns it addresses.
EXACT = {
    "sys_gdocid": ["gdoc_id", "arc_id", "doc_id"],
    "sys_usr": ["usr_id", "usr_name", "usr_pass", "usr_mail", "usr_unused", "flags"],
    "sys_holyday": ["hol_id", "usr_id_src", "usr_id_dst", "start", "end"],
    "sys_doclock": ["lock_id", "gdoc_id", "arc_id", "doc_id", "usr_id"],
}
LEADING = {
    "sys_arc": ["arc_id", "lgr_id", "arc_name", "arc_tblname"],
    "sys_grp": ["grp_id", "grp_name"],
    "sys_sap": ["sap_id", "gdoc_id", "doc_id", "contrep", "docid", "compid", "docprot",
                "docstatus", "tstampc", "tstampm", "content_path", "content_type", "charset",
                "version"],
    "sys_svn": ["svn_id", "gdoc_id", "arc_id", "doc_id", "svn_link", "svn_version",
                "svn_revision", "svn_date", "svn_info"],
    "sts_%s": ["sts_id", "sts_name"],
    "cfg_%s": ["cfg_id"],
    "com_%s": ["com_id", "doc_id", "disp_name", "usr_name", "usr_id", "tstamp", "com_txt"],
    "hst_%s": ["hst_id", "doc_id", "usr_id", "tstamp", "task", "task_info"],
    "sys_classdocs": ["id", "classid", "doctext", "doctupel", "gdocid"],
}
NAMED = {
    "sys_arc": {"arc_enabled", "icon", "type", "arc_backpic", "options", "defdocname"},
    "sys_grpusr": {"grp_id", "usr_id"},
    "sys_arcxs": {"arc_id", "usr_id", "grp_id", "rights"},
    "sys_docxs": {"arc_id", "doc_id", "usr_id", "grp_id", "rights"},
    "sys_timer": {"tim_ref", "arc_id", "doc_id", "doc_titel", "grp_id", "usr_id_work",
                  "usr_id_shed", "termin", "erinnerung", "info", "wkommentar", "optionen"},
    "sys_doclnk": {"arc_id", "doc_id", "ref_name", "usr_id", "ref_type"},
    "sys_superior": {"sup_userid", "inf_userid"},
    "sys_cfgxs": {"arc_id", "cfg_id", "usr_id", "grp_id"},
    "sys_stsxs": {"arc_id", "sts_id", "usr_id", "grp_id"},
    "sys_abo": set(),
    "sys_naming": {"namingid", "title", "naming", "ref_docs"},
    "sys_classes": {"id", "classname", "class_rules", "naming_rules"},
    "arc_%s": {"doc_id", "gdoc_id", "usr_name", "usr_id", "disp_name", "doc_loc", "ext_loc",
               "ori_loc", "doc_txt", "doc_state", "sha1", "tstamp"},
    "slw_%s": {"doc_id", "doc_slw"},
    "cfg_%s": {"disp_name", "feld_name", "typ", "chck_prog", "mode", "optionen", "werte", "pos"},
    "sts_%s": {"sts_zusname", "sts_zusfeldid", "sts_func"},
}


def _expand(tables):
    out = {}
    for t, cols in tables.items():
        for name in ([t % s for s in ("a1", "a2")] if "%s" in t else [t]):
            out[name] = cols
    return out


def _cols(db, table):
    # schema 35 spells names in mixed case; readers match without case
    return [c.lower() for c in db.columns(table)]


def test_exactly_the_expected_tables(db):
    expected = set(_expand(EXACT)) | set(_expand(LEADING)) | set(_expand(NAMED))
    assert sorted(db.tables()) == sorted(expected)


@pytest.mark.parametrize("table", sorted(_expand(EXACT)))
def test_exact_column_order(db, table):
    assert _cols(db, table) == _expand(EXACT)[table]


@pytest.mark.parametrize("table", sorted(_expand(LEADING)))
def test_leading_column_order(db, table):
    want = _expand(LEADING)[table]
    assert _cols(db, table)[:len(want)] == want


@pytest.mark.parametrize("table", sorted(_expand(NAMED)))
def test_named_columns_present(db, table):
    assert _expand(NAMED)[table] <= set(_cols(db, table))


def test_user_flags_bits(db):
    (ctype,), = db.query("SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE"
                         " TABLE_SCHEMA = %s AND TABLE_NAME = 'sys_usr' AND COLUMN_NAME = 'Flags'",
                         (db.name,))
    assert re.findall(r"'([^']*)'", ctype) == ["enabled", "deleted", "from_ad", "admin",
                                               "superior", "must_change_pass"]
    db.execute("INSERT INTO sys_usr (usr_id, usr_name, Flags) VALUES (1, 'a', 'enabled,superior')")
    assert db.query("SELECT usr_id, flags +0, usr_name FROM sys_usr WHERE (flags & 1) = 1") == \
        [(1, 17, "a")]


def test_latin1_german_collation(db):
    assert db.query("SELECT DISTINCT TABLE_COLLATION FROM information_schema.TABLES"
                    " WHERE TABLE_SCHEMA = %s", (db.name,)) == [("latin1_german1_ci",)]


def test_document_state_defaults_to_zero(db):
    # a NULL DOC_STATE would break the document reader
    db.execute("INSERT INTO arc_a2 (USR_NAME, TStamp, gdoc_id, DISP_NAME) VALUES ('u', NOW(), 1, 't')")
    assert db.query("SELECT DOC_STATE FROM arc_a2") == [(0,)]


def test_one_lock_per_document(db):
    db.execute("INSERT INTO sys_doclock (gdoc_id, arc_id, doc_id, usr_id) VALUES (5, 1, 1, 3)")
    with pytest.raises(MySQLdb.IntegrityError):
        db.execute("INSERT INTO sys_doclock (gdoc_id, arc_id, doc_id, usr_id) VALUES (5, 1, 1, 4)")

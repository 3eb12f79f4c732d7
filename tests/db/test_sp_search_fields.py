"""The index fields' own search procedures (sp_search_fields writes one per
field): a search by one index value runs their fixed statements, and gives
what the statement built as text gives. A procedure that is missing, out of
date or of another parameter list changes no answer; names that would need
quoting get none; the procedures follow the fields."""

import MySQLdb
import pytest

import vkdb
from test_sp_search import NAMES
from test_sp_search_filters import call
from test_sp_search_rights import DOCXS, account, docs, shows_links  # noqa: F401 (fixtures)
from test_sp_search_usual import (SEARCHES, USERS, compare_with_and_without_document_entries, fields,  # noqa: F401
                                  general, more_fields, readings)

db = vkdb.database_fixture(36)


def procedures(db):
    """The generated procedures: name -> comment (the MD5 of its text)."""
    return dict(db.query("SELECT ROUTINE_NAME, ROUTINE_COMMENT FROM information_schema.ROUTINES"
                         " WHERE ROUTINE_SCHEMA = DATABASE() AND ROUTINE_NAME LIKE 'sp\\_search\\_add\\_%'"))


@pytest.fixture(scope="module")
def written(db, more_fields):
    db.execute("CALL sp_search_fields()")
    assert set(procedures(db)) == {"sp_search_add_1", "sp_search_add_2", "sp_search_add_3"}


def calls(conn):
    cur = conn.cursor()
    cur.execute("SHOW SESSION STATUS LIKE 'Com_call_procedure'")
    count = int(cur.fetchall()[0][1])
    cur.close()
    return count


def reading(account, search):
    """How the search was answered: "sent" when its field's procedure sent
    the row itself (the CALL alone, a procedure called inside sp_search),
    "tried" when sp_search ran a statement of its own after the procedure
    (the columns of its hits, or the built statement where it gave none:
    two statements at once), "built" for the built statement alone."""
    before, called = readings(account), calls(account)
    call(account, **search)
    after, inner = readings(account), calls(account) - called - 1
    if after[1] != before[1]:
        return "general"
    return {(2, 1): "tried", (1, 1): "sent", (1, 0): "built"}.get((after[0] - before[0], inner))


def through_procedure(account, search):
    """Whether the search tried its field's procedure."""
    return reading(account, search) in ("tried", "sent")


@pytest.mark.parametrize("search", SEARCHES)
def test_searches_with_the_fields_procedures_give_the_general_readings_rows(db, account, written, search):
    compare_with_and_without_document_entries(db, account, search)


# (search, whether its field's procedure answers it)
ONE_VALUE = [
    (dict(addfield_xml=fields(("add_1", "k1", "", "False"))), True),
    (dict(addfield_xml=fields(("ADD_1", " K2 ", "None", "False")), userid=2), True),
    (dict(addfield_xml=fields(("add_1", "k*", "", "False")), arcid="3", order="docname desc"), True),
    (dict(addfield_xml=fields(("add_1", "a2", "r1", "False")), userid=4, rightsmask=2), True),
    (dict(addfield_xml=fields(("add_2", "10.5", "", "False")), limit=1), True),
    (dict(addfield_xml=fields(("add_2", "-3", "8", "False")), arcid="1,3"), True),
    (dict(addfield_xml=fields(("add_3", "05.03.2024", "2024-03-06", "False"))), True),
    (dict(addfield_xml=fields(("add_1", "nirgends", "", "False"))), True),
    # the field's name and value written with character references, in
    # other letters' case, with blanks, the archive list with blanks
    (dict(addfield_xml=fields(("a&#100;d&#x5F;1", "k&#49;", "", "False"))), True),
    (dict(addfield_xml=fields((" aDD_3 ", "2024-03-05", "", "False")), arcid=" 1, 3 "), True),
    # the usual columns: one row sent by the procedure, several read by sp_search
    (dict(addfield_xml=fields(("add_1", "k1", "", "False")), selected_cols="gdocid,docname,docdate"), True),
    (dict(addfield_xml=fields(("add_1", "k*", "", "False")), selected_cols="", order="docname"), True),
    (dict(addfield_xml=fields(("add_2", "-3", "8", "False")), selected_cols="", direction="desc", limit=1), True),
    (dict(addfield_xml=fields(("add_3", "05.03.2024", "", "False")), selected_cols="gdocid,docname,docdate"), True),
    # negated, beside a full text, an archive id with a leading zero: built
    (dict(addfield_xml=fields(("add_1", "k1", "", "True"))), False),
    (dict(addfield_xml=fields(("add_1", "k*", "", "False")), ftx="eilig", matchagainst=1), False),
    (dict(addfield_xml=fields(("add_1", "k1", "", "False")), arcid="03"), False),
    (dict(addfield_xml=fields(("add_1", "k1", "", "False")), arcid="3,01"), False),
]


@pytest.mark.parametrize("search,own", ONE_VALUE)
def test_a_search_by_one_value_runs_its_fields_procedure(db, account, written, search, own):
    want = general(db.conn, **search)
    assert through_procedure(account, search) is own
    assert call(account, **search) == want
    cur = account.cursor()
    cur.execute("SELECT @sp_search_hits")
    assert cur.fetchall() == ((None,),)
    cur.close()


# every value that names one document, in and out of its archive, each
# with a column list that the procedure sends itself (the usual ones) or
# leaves to sp_search
USUAL_COLUMNS = ["gdocid,docname,docdate", ""]
ONE_DOCUMENT = [(value, arcid, (USUAL_COLUMNS + ["gdocid,docname"])[i % 3])
                for i, (value, arcid) in enumerate(
                    (value, arcid) for value, home in [("r1", "1"), ("a2", "2"), ("k1", "3"), ("k2", "3"), ("k4", "3")]
                    for arcid in ("", home, "1,2" if home == "3" else "3", home + ",3"))]


@pytest.mark.parametrize("value,arcid,columns", ONE_DOCUMENT)
def test_one_hit_gives_the_general_readings_row_for_every_user(db, account, written, value, arcid, columns):
    # the users see the hit through their own, their groups' or group 0's
    # archive entries, through a document entry, or not at all
    search = dict(addfield_xml=fields(("add_1", value, "", "False")), arcid=arcid, selected_cols=columns)
    for user in USERS:
        values = dict(search, **user)
        for entries in (True, False):
            if not entries:
                db.execute("DELETE FROM sys_docxs")
            try:
                want = general(db.conn, **values)
                # (a list of users, an unset one in the list and links are
                # the general reading's)
                # (and so are the archives a link leads into)
                if user.get("userlist", "1").isdigit() and "gdocid_with_symlink" not in user:
                    assert reading(account, values) == (
                        "general" if shows_links(arcid) else "sent" if columns in USUAL_COLUMNS else "tried"), \
                        (user, entries)
                assert call(account, **values) == want, (values, entries)
            finally:
                if not entries:
                    vkdb.insert_rows(db.conn.cursor(), "sys_docxs",
                                     "gdocid, arcid, userid, groupid, src_userid, rights", DOCXS)


# several hits of which the rights leave one, and not the first: bert sees
# 104 of 103, 104 and 107 (through its document entry)
ONE_OF_SEVERAL = [(arcid, columns) for arcid in ("", "3") for columns in USUAL_COLUMNS]


@pytest.mark.parametrize("arcid,columns", ONE_OF_SEVERAL)
def test_the_one_hit_the_rights_leave_of_several_is_sent_as_its_own_row(db, account, written, arcid, columns):
    search = dict(addfield_xml=fields(("add_1", "k*", "", "False")), userid=2, arcid=arcid, selected_cols=columns)
    want = general(db.conn, **search)
    assert [row[0] for row in want[0]] == [104]
    assert reading(account, search) == "sent"
    assert call(account, **search) == want


# A user's own archive entries are read first and his groups only where
# they leave a bit missing, then the document's entries: (entries added to
# archive 2, where group 10 lists and group 11 reads; entries added to its
# document 102; user; rights mask, where 4 is "modify"; whether he sees 102)
OWN_AND_GROUP_ENTRIES = [
    ([(2, 2, 0, "list")], [], 2, -1, True),                      # his own entry alone
    ([(2, 2, 0, "list")], [], 2, 2, True),                       # list his own, read through group 11
    ([(2, 3, 0, "read")], [], 3, -1, False),                     # read his own, no list anywhere
    ([(2, 3, 0, "read"), (2, 0, 0, "list")], [], 3, 2, True),    # list through group 0 (in no group)
    ([(2, 3, 0, "read"), (2, 0, 0, "list")], [], 2, -1, False),  # group 0 is not bert's
    ([(2, 4, 0, "read")], [], 4, 2, True),                       # read twice, list through group 10
    ([(2, 1, 0, "")], [], 1, -1, True),                          # an empty own entry, list through group 10
    ([(2, 1, 0, None)], [], 1, -1, True),                        # an own entry without rights
    ([], [(102, 2, 0, 11, 1, "list,modify")], 2, 4, True),      # list and modify through his group's document entry
    ([], [(102, 2, 0, 11, 1, "modify")], 2, 4, False),          # modify there, but no list anywhere
    ([(2, 2, 0, "list")], [(102, 2, 2, 0, 1, "modify")], 2, 4, True),  # list his own, modify his document entry
    ([(2, 2, 0, "list,read")], [], 2, 4, False),                 # no modify anywhere
]


@pytest.mark.parametrize("arc_entries,doc_entries,user,mask,sees", OWN_AND_GROUP_ENTRIES)
def test_own_entries_and_group_entries_add_up_as_in_the_general_reading(db, account, written, arc_entries,
                                                                        doc_entries, user, mask, sees):
    search = dict(addfield_xml=fields(("add_1", "a2", "", "False")), userid=user, rightsmask=mask,
                  selected_cols="gdocid,docname,docdate")
    cur = db.conn.cursor()
    try:
        vkdb.insert_rows(cur, "sys_arcxs", "arcid, userid, groupid, rights", arc_entries)
        vkdb.insert_rows(cur, "sys_docxs", "gdocid, arcid, userid, groupid, src_userid, rights", doc_entries)
        db.conn.commit()
        want = general(db.conn, **search)
        assert [row[0] for row in want[0]] == ([102] if sees else [])
        assert reading(account, search) == "sent"
        assert call(account, **search) == want
    finally:
        for arcid, userid, groupid, _ in arc_entries:
            cur.execute("DELETE FROM sys_arcxs WHERE arcid = %s AND userid = %s AND groupid = %s",
                        (arcid, userid, groupid))
        cur.execute("DELETE FROM sys_docxs WHERE gdocid = 102")
        db.conn.commit()
        cur.close()


def test_own_entries_that_grant_all_need_no_list_of_groups(db, account, written):
    # dora's groups "10,11" do not fit into four characters; her own entry
    # grants the list right, so no list is read and none is cut
    search = dict(addfield_xml=fields(("add_1", "a2", "", "False")), userid=4,
                  selected_cols="gdocid,docname,docdate")
    cur = account.cursor()
    try:
        db.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (2, 4, 0, 'list')")
        want = general(db.conn, **search)
        assert [row[0] for row in want[0]] == [102]
        cur.execute("SET SESSION group_concat_max_len = 4")
        assert reading(account, search) == "sent"
        assert call(account, **search) == want
        # without her own entry her groups are needed, and their list is
        # refused as the general reading refuses it
        db.execute("DELETE FROM sys_arcxs WHERE arcid = 2 AND userid = 4")
        with pytest.raises(MySQLdb.Error, match="too many groups"):
            call(account, **search)
    finally:
        cur.execute("SET SESSION group_concat_max_len = DEFAULT")
        cur.close()
        db.execute("DELETE FROM sys_arcxs WHERE arcid = 2 AND userid = 4")


def test_invalid_values_fail_as_the_built_statement_fails(db, account, written):
    for search, message in [(fields(("add_2", "zehn", "", "False")), "invalid number"),
                            (fields(("add_3", "5.3.24", "", "False")), "invalid date"),
                            # a number or day ends where its text ends
                            (fields(("add_2", "10\n", "", "False")), "invalid number"),
                            (fields(("add_2", "1", "10\n", "False")), "invalid number"),
                            (fields(("add_3", "2024-03-05\n", "", "False")), "invalid date")]:
        refusals = []
        for conn, run in ((account, call), (db.conn, general)):
            with pytest.raises(MySQLdb.Error, match=message) as refused:
                run(conn, addfield_xml=search)
            refusals.append(refused.value.args)
        assert refusals[0] == refusals[1]


def test_an_outdated_missing_or_foreign_procedure_changes_no_answer(db, account, written):
    k_star = dict(addfield_xml=fields(("add_1", "k*", "", "False")))
    k1 = dict(addfield_xml=fields(("add_1", "k1", "", "False")), userid=3)
    want = call(account, **k_star)
    # the field's column moves to another index table (as a type change
    # with a full table does), the old one kept under another name
    db.execute("CREATE TABLE sys_docidx_1 LIKE sys_docidx_0")
    db.execute("INSERT INTO sys_docidx_1 (gdocid, add_1) SELECT gdocid, CONCAT(add_1, 'x') FROM sys_docidx_0")
    db.execute("ALTER TABLE sys_docidx_0 CHANGE COLUMN add_1 xadd_1 VARCHAR(255) NULL")
    db.execute("UPDATE sys_addfields SET indextableid = 1 WHERE fieldname = 'add_1'")
    try:
        moved = dict(addfield_xml=fields(("add_1", "k1x", "", "False")), userid=3)
        assert call(account, **moved) == general(db.conn, **moved) == ([(103,)], ["gdocid"])
        for columns in USUAL_COLUMNS:
            usual = dict(moved, selected_cols=columns)
            assert reading(account, usual) == "tried"
            assert call(account, **usual) == general(db.conn, **usual)
        assert call(account, **k1) == ([], ["gdocid"])
        old = procedures(db)["sp_search_add_1"]
        db.execute("CALL sp_search_fields()")
        assert procedures(db)["sp_search_add_1"] != old
        assert through_procedure(account, moved)
        assert call(account, **moved) == ([(103,)], ["gdocid"])
    finally:
        db.execute("UPDATE sys_addfields SET indextableid = 0 WHERE fieldname = 'add_1'")
        db.execute("ALTER TABLE sys_docidx_0 CHANGE COLUMN xadd_1 add_1 VARCHAR(255) NULL")
        db.execute("DROP TABLE sys_docidx_1")
    # out of date again (table 1), then a type that the definition changed
    # in place: the text is no number any more
    db.execute("UPDATE sys_addfields SET `type` = 6 WHERE fieldname = 'add_1'")
    try:
        with pytest.raises(MySQLdb.Error, match="invalid number"):
            call(account, **k1)
    finally:
        db.execute("UPDATE sys_addfields SET `type` = 0 WHERE fieldname = 'add_1'")
    assert call(account, **k_star) == want
    # none at all, and one of another parameter list (an older version's)
    db.execute("DROP PROCEDURE sp_search_add_1")
    assert call(account, **k_star) == want
    db.execute("CREATE PROCEDURE sp_search_add_1(IN p INT) SET @sp_search_hits = '101'")
    assert call(account, **k_star) == want
    db.execute("CALL sp_search_fields()")
    assert through_procedure(account, k_star)
    assert call(account, **k_star) == want


def outcome(conn, search, run=call):
    """The rows and column names of a search, or the error it fails with."""
    try:
        return run(conn, **search)
    except MySQLdb.Error as e:
        return e.args


# a second definition row of a field's name beside the one its procedure
# was written for (addfieldid 90), and whether the procedure still answers:
# a row in another index table or of a lower type makes it step aside, one
# of a higher type in its table does not (the lowest type is the field's)
SECOND_DEFINITION = [
    ("(90, 'add_1', 0, 1)", "add_1", ["k1", "k*", "nirgends"], False),
    ("(90, 'add_2', 6, 0)", "add_2", ["10.5", "7"], False),
    ("(90, 'add_3', 0, 0)", "add_3", ["05.03.2024"], False),
    ("(90, 'add_1', 6, 0)", "add_1", ["k1", "nirgends"], True),
]


@pytest.mark.parametrize("row,field,values,own", SECOND_DEFINITION)
def test_a_second_definition_beside_the_field_changes_no_answer(db, account, written, row, field, values, own):
    db.execute("INSERT INTO sys_addfields (addfieldid, fieldname, `type`, indextableid) VALUES " + row)
    try:
        for value in values:
            for columns in USUAL_COLUMNS:
                search = dict(addfield_xml=fields((field, value, "", "False")), selected_cols=columns, userid=3)
                # (the row sent by the procedure shows that it answered)
                assert (reading(account, search) == "sent") is own, (value, columns)
                assert outcome(account, search) == outcome(db.conn, search, general), (value, columns)
    finally:
        db.execute("DELETE FROM sys_addfields WHERE addfieldid = 90")


def test_a_list_of_hits_is_never_cut(db, account, written):
    # k1, k2 and k4 for carl: "103,104,107" does not fit into four characters
    search = dict(addfield_xml=fields(("add_1", "k*", "", "False")), userid=3)
    want = call(account, **search)
    assert len(want[0]) == 3
    cur = account.cursor()
    try:
        cur.execute("SET SESSION group_concat_max_len = 4")
        try:
            got = call(account, **search)
        except MySQLdb.Error:
            got = None
        assert got in (None, want)
    finally:
        cur.execute("SET SESSION group_concat_max_len = DEFAULT")
        cur.close()


def test_names_that_would_need_quoting_get_no_procedure(db, account, written):
    names = ["add_7`; DROP TABLE sys_doc; --", "add_8'", "Add_9 x", "add_10\\"]
    db.conn.cursor().executemany(
        "INSERT INTO sys_addfields (addfieldid, fieldname, `type`, indextableid) VALUES (%s, %s, 0, 0)",
        [(70 + i, n) for i, n in enumerate(names)])
    # and a field of two index tables, which the built statement reads
    db.execute("INSERT INTO sys_addfields (addfieldid, fieldname, `type`, indextableid)"
               " VALUES (80, 'add_11', 0, 0), (81, 'add_11', 0, 1)")
    try:
        before = procedures(db)
        db.execute("CALL sp_search_fields()")
        assert procedures(db) == before
        assert db.query("SELECT COUNT(*) FROM sys_doc")[0][0] == 7
        for name in names + ["add_11"]:
            with pytest.raises(MySQLdb.Error, match="unknown index field|Unknown column") as ours:
                call(account, addfield_xml=fields((name, "x", "", "False")))
            with pytest.raises(MySQLdb.Error) as built:
                general(db.conn, addfield_xml=fields((name, "x", "", "False")))
            assert ours.value.args == built.value.args
    finally:
        db.execute("DELETE FROM sys_addfields WHERE addfieldid >= 70")


def test_the_procedures_follow_the_fields(db, written):
    def created():
        return int(db.query("SHOW SESSION STATUS LIKE 'Com_create_procedure'")[0][1])

    before, made = procedures(db), created()
    db.execute("CALL sp_search_fields()")
    assert procedures(db) == before and created() == made     # nothing to write
    db.execute("ALTER TABLE sys_docidx_0 ADD COLUMN add_12 BIGINT NULL")
    db.execute("INSERT INTO sys_addfields (addfieldid, fieldname, `type`, indextableid) VALUES (12, 'add_12', 6, 0)")
    try:
        db.execute("CALL sp_search_fields()")
        assert set(procedures(db)) == set(before) | {"sp_search_add_12"} and created() == made + 1
        db.execute("UPDATE sys_addfields SET `type` = 7 WHERE fieldname = 'add_12'")
        db.execute("CALL sp_search_fields()")
        assert procedures(db)["sp_search_add_12"] != before.get("sp_search_add_12")
    finally:
        db.execute("DELETE FROM sys_addfields WHERE fieldname = 'add_12'")
        db.execute("ALTER TABLE sys_docidx_0 DROP COLUMN add_12")
    db.execute("CALL sp_search_fields()")
    assert procedures(db) == before


def test_a_column_gone_under_an_unchanged_definition_is_refused_as_built(db, account, written):
    # the procedure still fits the definition, but its statement cannot
    # run: nothing is sent, and the refusal is the general reading's
    db.execute("ALTER TABLE sys_docidx_0 CHANGE COLUMN add_1 xadd_1 VARCHAR(255) NULL")
    try:
        for columns in USUAL_COLUMNS:
            search = dict(addfield_xml=fields(("add_1", "k1", "", "False")), selected_cols=columns)
            refusals = []
            for conn, run in ((account, call), (db.conn, general)):
                with pytest.raises(MySQLdb.Error, match="Unknown column") as refused:
                    run(conn, **search)
                refusals.append(refused.value.args)
            assert refusals[0] == refusals[1]
    finally:
        db.execute("ALTER TABLE sys_docidx_0 CHANGE COLUMN xadd_1 add_1 VARCHAR(255) NULL")


def described(account, **values):
    """The rows of user 1's search and the result set's description."""
    args = [None] * len(NAMES)
    for k, v in dict(values, userid=1).items():
        args[NAMES.index("prm_" + k)] = v
    cur = account.cursor()
    try:
        cur.callproc("sp_search", args)
        rows, description = cur.fetchall(), cur.description
        while cur.nextset():
            pass
    finally:
        cur.close()
    return rows, description


def sent_and_built(db, account):
    """User 1's one hit (101) in both usual column lists: as its field's
    procedure sends it, then as the built statement sends it."""
    searches = [dict(addfield_xml=fields(("add_1", "r1", "", "False")), selected_cols=cols) for cols in USUAL_COLUMNS]
    sent = [described(account, **search) for search in searches]
    assert all(rows for rows, _ in sent)
    db.execute("DROP PROCEDURE sp_search_add_1")
    try:
        return sent, [described(account, **search) for search in searches]
    finally:
        db.execute("CALL sp_search_fields()")


def test_a_row_sent_by_the_procedure_is_described_as_the_built_ones(db, account, written):
    # another program reads the result set's column types, not only the
    # rows: the procedure's fixed statement and the built one describe
    # their columns alike
    sent, built = sent_and_built(db, account)
    assert built == sent


# the sent row's values are read with the hit: names and dates of every
# kind come out as sys_doc holds them
NAMES_AND_DATES = [("Größe € 𝄞", "2024-02-29 23:59:59"), ("n" * 255, "1000-01-01 00:00:00"), (None, None),
                   ("", "9999-12-31 23:59:59")]


@pytest.mark.parametrize("name,date", NAMES_AND_DATES)
def test_the_sent_row_has_the_documents_name_and_date(db, account, written, name, date):
    db.execute("UPDATE sys_doc SET docname = %s, docdate = %s WHERE gdocid = 101", (name, date))
    try:
        sent, built = sent_and_built(db, account)
    finally:
        db.execute("UPDATE sys_doc SET docname = 'Rechnung', docdate = NULL WHERE gdocid = 101")
    assert built == sent
    (gdocid, docname, docdate), = sent[0][0]
    assert (gdocid, docname) == (101, name)
    assert (None if docdate is None else str(docdate)) == date

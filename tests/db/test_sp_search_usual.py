"""The usual search (one user, plain columns of sys_doc, at most one index
field, at most a full-text MATCH that must hold, of the other filters at
most the creator by id, the name, the file types, the date range, the
check-out and the state bits) is built by sp_search itself; every other
one by
sp_search_general. For the usual searches both give the same rows in the
same order, the same column names and the same refusals: each search below
runs through sp_search on the search account and through
sp_search_general on the application account, for users with archive
entries, group entries, document entries, links and rights masks, with
and without any document entry."""

import contextlib

import MySQLdb
import pytest

import vkdb
from test_sp_search import NAMES
from test_sp_search_filters import call
from test_sp_search_rights import DOCXS, SYMLINKS, account, docs, shows_links  # noqa: F401 (fixtures)

db = vkdb.database_fixture(36)


def fields(*items):
    """A field list in the XML object format: (add, value, valuehigh, negated)."""
    return "<?xml version=\"1.0\"?><objlist typ=\"list\">%s</objlist>" % "".join(
        "<item typ=\"VelkornAddfield\"><_VelkornAddfield__value typ=\"str\">%s</_VelkornAddfield__value>"
        "<valuehigh typ=\"str\">%s</valuehigh><negated typ=\"bool\">%s</negated>"
        "<or_junction typ=\"bool\">False</or_junction><add typ=\"str\">%s</add></item>"
        % (value, high, negated, add) for add, value, high, negated in items)


@pytest.fixture(scope="module")
def more_fields(db, docs):
    # a number and a date field next to the text field add_1
    db.execute("ALTER TABLE sys_docidx_0 ADD COLUMN add_2 DECIMAL(15, 2) NULL, ADD COLUMN add_3 DATETIME NULL")
    db.execute("INSERT INTO sys_addfields (addfieldid, fieldname, `type`, indextableid)"
               " VALUES (2, 'add_2', 8, 0), (3, 'add_3', 1, 0)")
    for gdocid, number, day in [(101, "10.50", "2024-03-05 08:00"), (103, "7", "2024-03-06 23:59"),
                                (104, "10.5", "2024-03-07 00:00"), (107, "-2", "2024-02-28 12:00")]:
        db.execute("UPDATE sys_docidx_0 SET add_2 = %s, add_3 = %s WHERE gdocid = %s", (number, day, gdocid))
    # texts for the full-text searches (102 and 106 have none)
    db.conn.cursor().executemany("INSERT INTO sys_doctxt (gdocid, doctxt, doctags) VALUES (%s, %s, %s)", [
        (101, "Rechnung über zehn Euro", None), (103, "Rechnung und Mahnung", "eilig"),
        (104, "Angebot", "Rechnung"), (105, "Mahnung", None), (107, "Rechnung offen", None)])
    # what the document filters read: file type, check-out, state bits, the
    # document's date and its last change (NULL in each column somewhere)
    for row in [(101, "PDF", None, 5, "2024-03-05 08:00", "2024-04-01 12:00"),
                (102, ".pdf", 1, 1, "2024-03-06 00:00", None),
                (103, "tif", 2, 4, "2024-03-06 23:59:59", "2024-03-05 00:00"),
                (104, None, 0, None, "2024-03-07 00:00", "2024-04-02 00:00"),
                (105, "Pdf", None, 0, None, "2024-03-06 10:00"),
                (106, "doc", 0, 7, "2024-02-28 12:00", None),
                (107, "..TIF", 3, 1, "2024-03-05 00:00", "2024-03-01 00:00")]:
        db.execute("UPDATE sys_doc SET filetype = %s, checkout = %s, docstate_0 = %s, docdate = %s, modified = %s"
                   " WHERE gdocid = %s", row[1:] + row[:1])


SEARCHES = [
    dict(),
    dict(selected_cols=""),
    dict(selected_cols="gdocid,docname,pagecount"),
    dict(selected_cols="GDOCID,DocName,gdocid"),
    dict(selected_cols="gdocid,pagecount", order="pagecount desc,gdocid"),
    dict(selected_cols="gdocid", order="docname ASC,pagecount", direction="desc"),
    dict(selected_cols="gdocid", order="pagecount", direction="descending", limit=2),
    dict(limit=0, arcid="3"),
    dict(arcid="1, 3"),
    dict(arcid="2,3", direction="desc"),
    dict(addfield_xml=fields(("add_1", "k1", "", "False"))),
    dict(addfield_xml=fields(("ADD_1", " K1 ", "None", "False"))),
    dict(addfield_xml=fields(("add_1", "k1", "k4", "False"))),
    dict(addfield_xml=fields(("add_1", "k*", "", "True")), arcid="3"),
    dict(addfield_xml=fields(("add_1", "?2", "", "False"))),
    dict(addfield_xml=fields(("add_1", "k&#49;", "", "1"))),
    dict(addfield_xml=fields(("add_1", "", "k4", "False"))),
    dict(addfield_xml=fields(("add_1", "None", "", "False"))),
    dict(addfield_xml="<?xml version=\"1.0\"?><objlist typ=\"list\" />"),
    dict(addfield_xml="None"),
    dict(addfield_xml=fields(("add_2", "10.5", "", "False"))),
    dict(addfield_xml=fields(("add_2", "-3", "8", "False")), order="docdate"),
    dict(addfield_xml=fields(("add_2", "10.5", "", "True"))),
    dict(addfield_xml=fields(("add_3", "2024-03-05", "", "False"))),
    dict(addfield_xml=fields(("add_3", "05.03.2024", "2024-03-06", "False"))),
    dict(addfield_xml=fields(("add_3", "2024-03-07 10:00", "", "True")), limit=3),
    # values that set no filter: blanks, NULL-like numbers, a bare operator
    dict(docname="  ", filetype="", searchdate=" ", ftx="", stsfield_xml=" None "),
    dict(searchuserid=-1, searchgroupid=-1, resubuserid=-1, resubcontrollerid=-1, abo_userid=-1,
         checkout=-1, state=0, notstate=0, resubstate=-4, resub=0, count=0, searchtype=1, sqlwhere_operator=" or "),
    dict(arcid=",".join(["3"] * 100), order="docdate DESC,gdocid asc"),
    # a full-text MATCH in each mode, alone and beside an index field
    dict(ftx="Rechnung", matchagainst=1),
    dict(ftx="rechnung mahnung", matchagainst=1, natural_mode=1, order="docname", direction="desc"),
    dict(ftx="+Rechnung -Mahnung", matchagainst=1, boolean_mode=1, arcid="1,3"),
    dict(ftx="Mahnung", matchagainst=1, with_query_expansion=1, ftx_negated=0),
    dict(ftx=" eilig ", matchagainst=1, addfield_xml=fields(("add_1", "k*", "", "False"))),
    dict(ftx="Rechnung", matchagainst=1, addfield_xml=fields(("add_1", "k1", "", "True"))),
    # the document filters it takes: set, negated, without a value beside
    # the negation, NULL in the column, the characters that a pattern or a
    # list would read otherwise, each date form
    dict(checkout=0), dict(checkout=2, order="docname"), dict(checkout=None, state=None, notstate=None),
    dict(state=1), dict(state=5, notstate=2), dict(notstate=1, selected_cols="gdocid,checkout"),
    dict(docname="ECH"), dict(docname="%"), dict(docname="_", docname_negated=1), dict(docname="\\"), dict(docname="'s"),
    dict(docname="a", docname_negated=1), dict(docname_negated=1, filetype_negated=1, searchdate_negated=1),
    dict(filetype="pdf"), dict(filetype=" .PDF; tif"), dict(filetype="tif,,doc", filetype_negated=1),
    dict(filetype="."), dict(filetype="..tif"),
    dict(searchdate="2024-03-05"), dict(searchdate_high="06.03.2024"),
    dict(searchdate="2024-03-05 23:00", searchdate_high="2024-03-06"), dict(searchdate="2024-03-06", searchdate_negated=1),
    dict(searchdate="2024-03-01", searchdate_high="2024-03-31", searchdatetype=8),
    dict(searchdate_high="2024-03-05", searchdatetype=8, searchdate_negated=1), dict(searchdate="", searchdate_high=" "),
    dict(searchuserid=1), dict(searchuserid=2, searchuser_negated=1), dict(searchuserid=0, searchuser_negated=1),
    dict(checkout=0, state=1, docname="e", filetype="pdf,doc", searchdate="2024-01-01", searchuserid=1),
    dict(checkout=0, order="docdate desc", selected_cols="gdocid,filetype", limit=2, arcid="1,2"),
    # ... beside a MATCH in each mode
    dict(ftx="Rechnung", matchagainst=1, checkout=0),
    dict(ftx="Rechnung", matchagainst=1, boolean_mode=1, docname="e", docname_negated=1),
    dict(ftx="Mahnung", matchagainst=1, with_query_expansion=1, filetype="tif pdf"),
    dict(ftx="rechnung", matchagainst=1, natural_mode=1, searchdate="2024-03-05", searchdate_high="2024-03-07",
         state=1, searchuserid=2, searchuser_negated=1),
    # ... and beside an index field, which its own procedure does not read
    dict(checkout=0, addfield_xml=fields(("add_1", "k*", "", "False"))),
    dict(docname="lph", addfield_xml=fields(("add_1", "k*", "", "False"))),
    dict(notstate=1, addfield_xml=fields(("add_1", "k*", "", "False"))),
    dict(searchuserid=1, addfield_xml=fields(("add_1", "k*", "", "False"))),
    dict(filetype="pdf", addfield_xml=fields(("add_1", "k1", "", "True"))),
    dict(searchdate="2024-03-05", addfield_xml=fields(("add_2", "-3", "11", "False"))),
    # a date of characters that the collation ignores sets no range: it is
    # no date to refuse either, with an index field or beside a MATCH
    dict(checkout=0, searchdate="\u200b", searchdate_high="\u200b", addfield_xml=fields(("add_1", "k*", "", "False"))),
    dict(checkout=0, searchdate="\u200b", ftx="Rechnung", matchagainst=1),
    dict(state=1, ftx="Rechnung", matchagainst=1, addfield_xml=fields(("add_3", "2024-03-01", "2024-03-31", "False"))),
    # the general reading's: two fields, a client's form, a condition
    dict(addfield_xml=fields(("add_1", "k1", "", "False"), ("add_2", "7", "", "False"))),
    dict(addfield_xml="<VelkornAddfield><value>k1</value><add>add_1</add></VelkornAddfield>"),
    dict(sqlwhere="pagecount > 1"),
    # the creator by name or group, a resubmission's date, beside the
    # filters it takes
    dict(searchuser="anna", checkout=0), dict(searchuserid=1, searchuser="anna"), dict(searchgroupid=10, state=1),
    dict(searchgroupid=0, searchgroup_negated=1, docname="e"),
    dict(selected_cols="gdocid,username"),
    dict(order="gdocid|docname"),
    dict(order="docname desc asc", direction="desc"),
    dict(order="  "),
    dict(selected_cols="docname, gdocid"),
    dict(selected_cols="gdocid,\"docname\""),
    dict(arcid=",".join(["3"] * 101)),
    # full text that the index does not answer alone: negated, or LIKE
    dict(ftx="Rechnung", matchagainst=1, ftx_negated=1),
    dict(ftx="Rechnung"),
]
GENERAL = 16    # the last searches above are the general reading's
USERS = [dict(userid=1), dict(userid=2), dict(userid=3), dict(userid=4), dict(userid=9),
         dict(userlist="4"), dict(userid=1, userlist="-1"), dict(userid=2, rightsmask=2),
         dict(userid=4, rightsmask=0), dict(userlist="1,4"), dict(userid=4, gdocid_with_symlink=1)]


def general(conn, **values):
    """The same search through sp_search_general (the application account
    may call it; the search account may not), which takes the parameters
    that have an effect, in sp_search's order."""
    cur = conn.cursor()
    cur.execute("SELECT PARAMETER_NAME FROM information_schema.PARAMETERS WHERE SPECIFIC_SCHEMA = DATABASE()"
                " AND SPECIFIC_NAME = 'sp_search_general' ORDER BY ORDINAL_POSITION")
    names = [r[0] for r in cur.fetchall()]
    cur.close()
    assert names == [n for n in NAMES if n in names]
    return call(conn, "sp_search_general", names, **values)


def compare(db, account, search):
    found = False
    for user in USERS:
        values = dict(search, **user)
        want = general(db.conn, **values)
        assert call(account, **values) == want, values
        found = found or bool(want[0])
    return found


@contextlib.contextmanager
def without_document_entries(db):
    """Without any document entry the archives decide alone (and a MATCH
    may take its fixed statement)."""
    db.execute("DELETE FROM sys_docxs")
    try:
        yield
    finally:
        db.conn.cursor().executemany(
            "INSERT INTO sys_docxs (gdocid, arcid, userid, groupid, src_userid, rights)"
            " VALUES (%s, %s, %s, %s, %s, %s)", DOCXS)


@contextlib.contextmanager
def without_links(db):
    """Without the symbolic links of the fixture."""
    db.execute("DELETE FROM sys_symlink")
    try:
        yield
    finally:
        db.conn.cursor().executemany("INSERT INTO sys_symlink (gdocid, arcid) VALUES (%s, %s)", SYMLINKS)


def compare_with_and_without_document_entries(db, account, search):
    assert compare(db, account, search)
    with without_document_entries(db):
        compare(db, account, search)


@pytest.mark.parametrize("search", SEARCHES)
def test_usual_searches_give_the_general_readings_rows(db, account, more_fields, search):
    compare_with_and_without_document_entries(db, account, search)


# a MATCH in each mode with the column lists that have a fixed statement,
# and beside them what goes on to the built statement (another order, an
# archive id with a leading zero) or to the general reading (negated);
# some documents have no text row. (search, statements run at once and
# prepared)
FIXED, BUILT, GENERAL_READING = (0, 0), (1, 0), (0, 1)
MATCHES = [(dict(m, selected_cols=cols), ran) for cols in ("gdocid,docname,docdate", "") for m, ran in [
    (dict(ftx="Rechnung", matchagainst=1), FIXED),
    (dict(ftx="rechnung mahnung", matchagainst=1, natural_mode=1, arcid="1,3"), FIXED),
    # (a link leads into archive 2)
    (dict(ftx="rechnung mahnung", matchagainst=1, natural_mode=1, arcid="1,2"), GENERAL_READING),
    (dict(ftx="+Rechnung -Mahnung", matchagainst=1, boolean_mode=1, arcid="3"), FIXED),
    (dict(ftx="Mahnung", matchagainst=1, with_query_expansion=1, limit=1), FIXED),
    (dict(ftx="Rechnung", matchagainst=1, ftx_negated=1), GENERAL_READING),
    (dict(ftx="Rechnung", matchagainst=1, order="docname"), BUILT),
    (dict(ftx="Rechnung", matchagainst=1, arcid="03"), BUILT),
    # the document filters it takes, in the fixed statement too
    (dict(ftx="Rechnung", matchagainst=1, checkout=0), FIXED),
    (dict(ftx="Rechnung", matchagainst=1, checkout=1, state=1, notstate=8), FIXED),
    (dict(ftx="rechnung mahnung", matchagainst=1, natural_mode=1, docname="ECH", docname_negated=1), FIXED),
    (dict(ftx="+Rechnung", matchagainst=1, boolean_mode=1, docname="%", arcid="1,3"), FIXED),
    (dict(ftx="Rechnung", matchagainst=1, filetype=" .PDF; tif", filetype_negated=0), FIXED),
    (dict(ftx="Rechnung", matchagainst=1, filetype="pdf", filetype_negated=1), FIXED),
    (dict(ftx="Mahnung", matchagainst=1, with_query_expansion=1, searchdate="05.03.2024", searchdate_high="2024-03-06"),
     FIXED),
    (dict(ftx="Rechnung", matchagainst=1, searchdate_high="2024-03-05 12:00", searchdate_negated=1), FIXED),
    (dict(ftx="Rechnung", matchagainst=1, searchdate="2024-03-02", searchdatetype=8), FIXED),
    (dict(ftx="Rechnung", matchagainst=1, searchuserid=1), FIXED),
    (dict(ftx="Rechnung", matchagainst=1, searchuserid=1, searchuser_negated=1, docname_negated=1), FIXED),
    (dict(ftx="Rechnung", matchagainst=1, checkout=0, order="docname"), BUILT),
    (dict(ftx="Rechnung", matchagainst=1, searchuser="anna"), GENERAL_READING),
]]


@pytest.mark.parametrize("search,ran", MATCHES)
def test_a_match_by_its_fixed_statement_gives_the_general_readings_rows(db, account, more_fields, search, ran):
    # without document entries the fixed statement answers (nothing run
    # at once, nothing prepared) for the users the usual reading takes
    with without_document_entries(db):
        for user in USERS:
            values = dict(search, **user)
            want = general(db.conn, **values)
            before = readings(account)
            assert call(account, **values) == want, values
            after = readings(account)
            if user.get("userlist", "1").isdigit() and "gdocid_with_symlink" not in user:
                assert (after[0] - before[0], after[1] - before[1]) == ran, values
    # some user finds rows: a case that finds nothing would hold either way
    assert compare(db, account, search), search


@pytest.mark.parametrize("search,message", [
    (dict(addfield_xml=fields(("add_2", "zehn", "", "False"))), "invalid number"),
    (dict(addfield_xml=fields(("add_2", "1", "1e3", "False"))), "invalid number"),
    (dict(addfield_xml=fields(("add_3", "5.3.24", "", "False"))), "invalid date"),
    (dict(addfield_xml=fields(("add_9", "x", "", "False"))), "unknown index field"),
    (dict(addfield_xml=fields(("docname", "x", "", "False"))), "unknown index field"),
    # names that are no add_<1 to 9 digits>
    (dict(addfield_xml=fields(("add_1x", "x", "", "False"))), "unknown index field"),
    (dict(addfield_xml=fields(("add_", "x", "", "False"))), "unknown index field"),
    (dict(addfield_xml=fields(("add_0000000001", "x", "", "False"))), "unknown index field"),
    (dict(addfield_xml=fields(("add_\u0661", "x", "", "False"))), "unknown index field"),
    (dict(addfield_xml=fields(("ädd_1", "x", "", "False"))), "unknown index field"),
    (dict(addfield_xml="<objlist><item>"), "XML"),
    (dict(searchdate="morgen"), "invalid date"),
    (dict(searchdate_high="03/05/2024", checkout=0, selected_cols="gdocid,docname,docdate"), "invalid date"),
    (dict(searchdate="5.3.24", ftx="Rechnung", matchagainst=1, selected_cols=""), "invalid date"),
    # the date is refused before the field's value, as the general
    # reading reads them
    (dict(searchdate="2024-13-01", addfield_xml=fields(("add_2", "zehn", "", "False"))), "date"),
    (dict(searchdate_high="1.1.1", addfield_xml=fields(("add_2", "zehn", "", "False"))), "invalid date"),
    (dict(searchdate="2024-03-01", addfield_xml=fields(("add_2", "zehn", "", "False"))), "invalid number"),
])
def test_usual_searches_refuse_what_the_general_reading_refuses(db, account, more_fields, search, message):
    # with document entries, and without them, where a MATCH takes its
    # fixed statement
    for entries in (contextlib.nullcontext(), without_document_entries(db)):
        with entries:
            refusals = []
            for conn, run in ((account, call), (db.conn, general)):
                with pytest.raises(MySQLdb.Error, match=message) as refused:
                    run(conn, **search)
                refusals.append(refused.value.args)
            assert refusals[0] == refusals[1]
    with pytest.raises(MySQLdb.OperationalError):
        general(account, **search)      # not the search account's to call
    cur = account.cursor()
    cur.execute("SELECT @sp_search_args, @sp_search_arcr")
    assert cur.fetchall() == ((None, None),)
    cur.close()
    assert call(account, addfield_xml=fields(("add_1", "k1", "", "False")), userid=3)[0] == [(103,)]


def readings(conn):
    cur = conn.cursor()
    cur.execute("SHOW SESSION STATUS WHERE Variable_name IN ('Com_execute_immediate', 'Com_prepare_sql')")
    counts = {name: int(value) for name, value in cur.fetchall()}
    cur.close()
    return counts["Com_execute_immediate"], counts["Com_prepare_sql"]


@pytest.mark.parametrize("index", range(len(SEARCHES)))
def test_each_search_takes_its_own_reading(db, account, more_fields, index):
    # The usual reading runs its statement at once, the general one
    # prepares it. A usual search sent to the general reading would give
    # the same rows, only slower; a general one taken as usual, other rows.
    # (A search by one index value first tries its field's procedure, which
    # this database has none of: one more statement run at once.)
    usual = index < len(SEARCHES) - GENERAL
    # (a search of an archive that a link leads into is the general
    # reading's, which finds documents through their links; without the
    # link it is usual again)
    links = shows_links(SEARCHES[index].get("arcid"))
    before = readings(account)
    call(account, **SEARCHES[index])
    after = readings(account)
    ran = (after[0] - before[0], after[1] - before[1])
    assert ran in ((1, 0), (2, 0)) if usual and not links else ran == (0, 1), SEARCHES[index]
    if usual and links:
        with without_links(db):
            before = readings(account)
            call(account, **SEARCHES[index])
            after = readings(account)
        assert (after[0] - before[0], after[1] - before[1]) in ((1, 0), (2, 0)), SEARCHES[index]


def test_every_plain_column_is_read_by_the_usual_reading(db, account, more_fields):
    # the usual reading keeps its own list of the plain columns: each of
    # the general reading's, as a result column and as the order, gives
    # the general reading's rows without going there
    columns = db.query("SELECT sp_search_doccols()")[0][0].split(",")
    for column in columns:
        search = dict(selected_cols="gdocid," + column, order=column + " desc,gdocid")
        before = readings(account)
        got = call(account, **search)
        after = readings(account)
        assert (after[0] - before[0], after[1] - before[1]) == (1, 0), column
        assert got == general(db.conn, **search), column


def test_an_archive_list_longer_than_a_list_holds_is_not_cut(db, account, more_fields):
    # anna lists archives 1 and 2, and 3 by an entry of her own: "1,2,3"
    # does not fit into four characters, and a cut list would name other
    # archives than hers (or none but the first two)
    want = call(account, userid=1)
    db.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (3, 1, 0, 'list')")
    cur = account.cursor()
    try:
        wide = call(account, userid=1)
        assert set(wide[0]) > set(want[0])
        cur.execute("SET SESSION group_concat_max_len = 4")
        before = readings(account)
        try:
            got = call(account, userid=1)
        except MySQLdb.Error:
            got = None
        assert readings(account)[0] == before[0]    # not the usual statement
        assert got in (None, wide)
    finally:
        cur.execute("SET SESSION group_concat_max_len = DEFAULT")
        cur.close()
        db.execute("DELETE FROM sys_arcxs WHERE arcid = 3 AND userid = 1")


def test_a_group_list_longer_than_a_list_holds_is_not_cut(db, account, more_fields):
    # dora lists archive 2 through group 10 and reads 104 by an entry of
    # group 11 (with a mask): "10,11" does not fit into four characters,
    # and a cut list would drop or name other groups
    searches = [dict(userid=4), dict(userid=4, rightsmask=2), dict(userid=4, ftx="Rechnung", matchagainst=1)]
    wants = [call(account, **search) for search in searches]
    cur = account.cursor()
    try:
        cur.execute("SET SESSION group_concat_max_len = 4")
        for search, want in zip(searches, wants):
            before = readings(account)
            try:
                got = call(account, **search)
            except MySQLdb.Error:
                got = None
            assert readings(account)[0] == before[0], search    # not the usual statement
            assert got in (None, want), search
    finally:
        cur.execute("SET SESSION group_concat_max_len = DEFAULT")
        cur.close()


@pytest.mark.parametrize("search", [
    dict(addfield_xml=fields(("add_20", "x", "", "False"))),
    dict(addfield_xml=fields(("add_20", "x*", "", "True")), order="docname"),
    dict(addfield_xml=fields(("add_20", "x", "", "False")), ftx="Rechnung", matchagainst=1),
])
def test_a_field_whose_index_table_is_gone_is_refused_as_the_general_reading_refuses(db, account, more_fields,
                                                                                    search):
    # the definition names table 7, which does not exist: the usual
    # statement fails to open it, and the general reading answers
    db.execute("INSERT INTO sys_addfields (addfieldid, fieldname, `type`, indextableid) VALUES (20, 'add_20', 0, 7)")
    try:
        refusals = []
        for conn, run in ((account, call), (db.conn, general)):
            with pytest.raises(MySQLdb.Error) as refused:
                run(conn, **search)
            refusals.append(refused.value.args)
        assert refusals[0] == refusals[1]
    finally:
        db.execute("DELETE FROM sys_addfields WHERE addfieldid = 20")

"""Every filter of the search procedure, on one small set of documents,
for a user who sees only part of them. Calls run on the search account."""

import datetime

import MySQLdb
import pytest

import vkdb
from test_sp_search import NAMES
from test_sp_search_rights import search_account

db = vkdb.database_fixture(36)

TODAY = datetime.date.today()
# users: 1 anna (group 10), 2 bert (group 11), 3 carl (no group), 5 eve (10), 7 gina, 8 hans
USERS = [(1, "anna"), (2, "bert"), (3, "carl"), (5, "eve"), (7, "gina"), (8, "hans")]
MEMBERS = [(10, 1), (11, 2), (10, 5)]
GROUPS = [(10, "Einkauf"), (11, "Verkauf")]
# anna may list archive 1 only; 206 of archive 2 through its own entry
ARCXS = [(1, 1, 0, "list")]
DOCXS = [(206, 2, 1, 0, 2, "list")]
# gdocid, arcid, creator, docname, filetype, docdate, modified, checkout, docstate_0, docstate_1
DOCS = [
    (201, 1, 1, "Rechnung März", "pdf", "2024-03-01 10:00", "2024-04-01 08:00", None, 3, 1),
    (202, 1, 2, "Angebot_2", ".TIF", "2024-03-02 23:59", "2024-04-02 08:00", 5, 2, 3),
    (203, 1, 3, "100% sicher", "Pdf", "2024-03-03 00:00", "2024-04-03 08:00", 0, 4, 0),
    (204, 1, 5, "Notiz", "docx", None, "2024-04-04 08:00", None, None, None),
    (205, 2, 1, "geheim", "pdf", "2024-03-02 12:00", "2024-04-02 08:00", None, 3, 1),
    (206, 2, 2, "Freigabe", "pdf", "2024-03-02 12:00", "2024-04-02 08:00", None, 0, 0),
]
VISIBLE = [201, 202, 203, 204, 206]
# gdocid, doctxt, doctags, fieldtxt, annotxt
TEXTS = [(201, "Die Rechnung über 100 Euro", None, None, None), (202, None, "wichtig", None, None),
         (203, None, None, "kunde_a", None), (204, None, None, None, "erledigt 50%"),
         (205, "Rechnung geheim", None, None, None)]
# index fields: add_1 text and add_2 integer in table 0, add_3 date and add_4 currency in table 1
FIELDS = [(1, "add_1", 0, 0, "VARCHAR(255)"), (2, "add_2", 6, 0, "BIGINT"),
          (3, "add_3", 1, 1, "DATETIME"), (4, "add_4", 8, 1, "DECIMAL(15, 2)")]
INDEX = [(201, "K-100", 5, "2024-01-15 08:00", "10.50"), (202, "K-200", 7, "2024-01-16 00:00", "99.99"),
         (203, "X_1", None, None, None), (204, None, None, None, None),
         (205, "K-100", 5, "2024-01-15 00:00", "10.50"), (206, "K-100", 5, None, None)]
LINKS = [(201, "Projekt A"), (203, "Projekt B"), (205, "Projekt A")]
ABOS = [(202, 5), (203, 1)]
# timid, gdocid, groupid, userid_work, userid_shed, status, date, alarm, timref
TIMERS = [
    (1, 201, 0, 1, 2, 0, "2024-03-10 09:00", "2024-03-09 00:00", 1),
    (2, 202, 0, 2, 1, 4, "2024-03-11 00:00", None, 2),
    (3, 203, 10, 0, 2, 0, "2024-03-12 00:00", None, 3),
    (4, 205, 0, 1, 2, 0, "2024-03-12 00:00", None, 4),     # anna's, on a document she cannot list
    (5, 205, 0, 2, 1, 0, "2024-03-12 00:00", None, 5),     # bert's there: not anna's business
    (6, 205, 0, 7, 2, 2, "2024-03-14 00:00", None, 6),     # gina's; anna stands in for her today
    (7, 201, 0, 7, 2, 4, "2024-03-13 00:00", None, 6),     # done
    (8, 204, 0, 7, 2, 0, "2024-03-20 00:00", None, 8),     # after the end of the week
    (9, 205, 0, 8, 2, 0, "2024-03-12 00:00", None, 9),     # hans's; his absence ended yesterday
]
# userid_src away, userid_dst substitutes, start, end
HOLIDAYS = [(7, 1, TODAY - datetime.timedelta(days=2), TODAY + datetime.timedelta(days=2)),
            (8, 1, TODAY - datetime.timedelta(days=9), TODAY - datetime.timedelta(days=1))]


@pytest.fixture(scope="module")
def docs(db):
    cur = db.conn.cursor()
    vkdb.insert_rows(cur, "sys_user", "userid, username", USERS)
    vkdb.insert_rows(cur, "sys_group", "groupid, groupname", GROUPS)
    vkdb.insert_rows(cur, "sys_groupuser", "groupid, userid", MEMBERS)
    cur.executemany("INSERT INTO sys_arc (arcid, arcname, tblname) VALUES (%s, %s, 't')", [(1, "A"), (2, "B")])
    vkdb.insert_rows(cur, "sys_arcxs", "arcid, userid, groupid, rights", ARCXS)
    vkdb.insert_rows(cur, "sys_docxs", "gdocid, arcid, userid, groupid, src_userid, rights", DOCXS)
    db.execute("CREATE TABLE sys_docidx_1 LIKE sys_docidx_0")
    db.execute("ALTER TABLE sys_doc ADD COLUMN docstate_1 BIGINT(20) UNSIGNED NULL DEFAULT 0 AFTER docstate_0")
    for fid, name, typ, table, sqltype in FIELDS:
        db.execute("INSERT INTO sys_addfields (addfieldid, fieldname, `type`, indextableid) VALUES (%s, %s, %s, %s)",
                   (fid, name, typ, table))
        db.execute("ALTER TABLE sys_docidx_%d ADD COLUMN %s %s NULL" % (table, name, sqltype))
    vkdb.insert_rows(cur, "sys_doc", "gdocid, arcid, userid, docname, filetype, docdate, modified, checkout,"
                     " docstate_0, docstate_1", DOCS)
    cur.executemany("INSERT INTO sys_doctxt (gdocid, doctxt, doctags, fieldtxt, annotxt) VALUES (%s, %s, %s, %s, %s)",
                    TEXTS)
    cur.executemany("INSERT INTO sys_docidx_0 (gdocid, add_1, add_2) VALUES (%s, %s, %s)",
                    [r[:3] for r in INDEX])
    cur.executemany("INSERT INTO sys_docidx_1 (gdocid, add_3, add_4) VALUES (%s, %s, %s)",
                    [(r[0], r[3], r[4]) for r in INDEX])
    vkdb.insert_rows(cur, "sys_doclink", "gdocid, refname", LINKS)
    vkdb.insert_rows(cur, "sys_abo", "gdocid, userid", ABOS)
    vkdb.insert_rows(cur, "sys_timer", "timid, gdocid, groupid, userid_work, userid_shed, `status`, `date`,"
                     " alarm, timref", TIMERS)
    cur.executemany("INSERT INTO sys_holiday (userid_src, userid_dst, `start`, `end`) VALUES (%s, %s, %s, %s)",
                    HOLIDAYS)


@pytest.fixture(scope="module")
def account(db, docs):
    with search_account(db) as conn:
        yield conn


def call(conn, procedure="sp_search", params=NAMES, **values):
    """The rows and column names of a search; `params` are the procedure's
    parameters in order (values of sp_search's others are left out)."""
    args = [None] * len(params)
    values.setdefault("selected_cols", "gdocid")
    values.setdefault("userid", 1)
    for k, v in values.items():
        if "prm_" + k in params or "prm_" + k not in NAMES:
            args[params.index("prm_" + k)] = v
    cur = conn.cursor()
    try:
        cur.callproc(procedure, args)
        rows = list(cur.fetchall())
        names = [d[0] for d in cur.description]
        # one answer: a procedure that sent rows and then let sp_search
        # send its own would give a second set of rows
        extra = 0
        while cur.nextset():
            extra += cur.description is not None
        assert extra == 0, (procedure, values)
    finally:
        cur.close()
    return rows, names


def hits(conn, **values):
    return [r[0] for r in call(conn, **values)[0]]


def addfield(add, value, high=None, negated=False, or_junction=False, client=False):
    """One index-field criterion in the server's or in the client's form."""
    parts = ["<_VelkornAddfield__value typ=\"str\">%s</_VelkornAddfield__value>" % value]
    if high is not None:
        parts.append("<valuehigh typ=\"str\">%s</valuehigh>" % high)
    parts.append("<negated typ=\"bool\">%s</negated>" % negated)
    parts.append("<or_junction typ=\"bool\">%s</or_junction>" % or_junction)
    # the type written here is wrong on purpose: the definition's counts
    parts.append("<add typ=\"str\">%s</add><type typ=\"int\">3</type>" % add)
    tag = "VelkornAddfield" if client else "item typ=\"VelkornAddfield\""
    return "<%s>%s</%s>" % (tag, "".join(parts), tag.split()[0])


def objlist(*items):
    return "<?xml version=\"1.0\"?><objlist typ=\"list\">%s</objlist>" % "".join(items)


def statefield(column, bitmask, value, or_junction=False):
    return ("<item typ=\"VelkornStatefield\"><_VelkornStatefield__value typ=\"bool\">%s</_VelkornStatefield__value>"
            "<_VelkornStatefield__bitmask typ=\"int\">%d</_VelkornStatefield__bitmask>"
            "<indexcolumnid typ=\"int\">%d</indexcolumnid><or_junction typ=\"bool\">%s</or_junction></item>"
            % (value, bitmask, column, or_junction))


@pytest.mark.parametrize("values,expected", [
    # no condition: NULL, '' and the client programs' -1
    (dict(), VISIBLE),
    (dict(searchuserid=-1, searchgroupid=-1, checkout=-1, abo_userid=-1, state=-1, notstate=-1,
          docname="", filetype="", searchdate="", searchdate_high="", refsearch="", ftx="", timref="",
          resubdate="", resubdate_high="", resubalarm="", resubalarm_high="", resubstate=-1, resubnotstate=-1,
          resubuserid=-1, resubuserid_list="", resubcontrollerid=-1, addfield_xml="", stsfield_xml="",
          resub=0, docname_negated=1, filetype_negated=1, searchdate_negated=1, ftx_negated=1,
          refsearch_negated=1, resub_negated=1, resubstate_negated=1, resubuserid_negated=1,
          resubdate_negated=1, ftx_fields=-1), VISIBLE),
    (dict(arcid="2"), [206]),
    (dict(gdocid="201,205,206"), [201, 206]),
    # creator
    (dict(searchuserid=2), [202, 206]),
    (dict(searchuserid=2, searchuser_negated=1), [201, 203, 204]),
    (dict(searchuser="Carl"), [203]),
    (dict(searchuser="carl", searchuserid=2), []),
    (dict(searchuser="nobody", searchuser_negated=1), VISIBLE),
    # creator's group; carl has none (group 0)
    (dict(searchgroupid=10), [201, 204]),
    (dict(searchgroupid=10, searchgroup_negated=1), [202, 203, 206]),
    (dict(searchgroupid=0), [203]),
    (dict(searchgroup="verkauf"), [202, 206]),
    # document name contains the text; %, _ and \ are plain characters
    (dict(docname="rechnung"), [201]),
    (dict(docname="%"), [203]),
    (dict(docname="t_2"), [202]),
    (dict(docname="e", docname_negated=1), [204]),
    # file type: one of the list; dots and case do not count
    (dict(filetype="pdf"), [201, 203, 206]),
    (dict(filetype=".tif; DOCX"), [202, 204]),
    (dict(filetype="pdf,tif", filetype_negated=1), [204]),
    # date range by whole days, both ends inclusive; date type 8 = modified
    (dict(searchdate="2024-03-02", searchdate_high="2024-03-02"), [202, 206]),
    (dict(searchdate="2024-03-02"), [202, 203, 206]),
    (dict(searchdate_high="2024-03-01"), [201]),
    (dict(searchdate="02.03.2024", searchdate_high="2024-03-03 00:00:00"), [202, 203, 206]),
    (dict(searchdate="2024-03-02", searchdate_high="2024-03-02", searchdate_negated=1), [201, 203, 204]),
    (dict(searchdate="2024-04-03", searchdatetype=8), [203, 204]),
    # check-out
    (dict(checkout=0), [201, 203, 204, 206]),
    (dict(checkout=1), [202]),
    # state bits of docstate_0
    (dict(state=3), [201]),
    (dict(state=2), [201, 202]),
    (dict(notstate=1), [202, 203, 204, 206]),
    (dict(state=2, notstate=1), [202]),
    # link names
    (dict(refsearch="Projekt A"), [201]),
    (dict(refsearch="Projekt A", refsearch_negated=1), [202, 203, 204, 206]),
    # subscriptions
    (dict(abo_userid=5), [202]),
    (dict(abo_userid=1), [203]),
    # an open resubmission (done ones do not count)
    (dict(resub=1), [201, 203, 204]),
    (dict(resub=1, resub_negated=1), [202, 206]),
    # resubmission filters: the document has such a resubmission
    (dict(timref="2,3"), [202, 203]),
    (dict(resubdate="2024-03-11", resubdate_high="2024-03-12"), [202, 203]),
    (dict(resubdate="2024-03-11", resubdate_high="2024-03-12", resubdate_negated=1), [201, 204]),
    (dict(resubalarm="2024-03-09", resubalarm_high="2024-03-09"), [201]),
    (dict(resubstate=4), [201, 202]),
    (dict(resubstate=4, resubstate_negated=1), [201, 203, 204]),
    (dict(resubnotstate=6), [201, 203, 204]),
    (dict(resubuserid=7), [201, 204]),
    (dict(resubuserid=1, resubuserid_negated=1), [201, 202, 203, 204]),
    (dict(resubuserid_list="2, 7"), [201, 202, 204]),
    (dict(resubcontrollerid=1), [202]),
    (dict(resubcontrollerid=2, resubcontrollerid_negated=1), [202]),
    # filters combine with AND, and the client's condition as it says
    (dict(filetype="pdf", checkout=0, docname="r"), [201, 203, 206]),
    (dict(filetype="pdf", sqlwhere="gdocid = 204", sqlwhere_operator="or"), [201, 203, 204, 206]),
    (dict(filetype="pdf", sqlwhere="gdocid = 204", sqlwhere_only=1), [204]),
])
def test_document_filters(account, values, expected):
    assert hits(account, **values) == expected


@pytest.mark.parametrize("values,expected", [
    (dict(ftx="rechnung"), [201]),                            # 205 holds it too, but is not anna's
    (dict(ftx="rechnung", ftx_negated=1), [202, 203, 204, 206]),
    (dict(ftx="50%"), [204]),
    (dict(ftx="_a"), [203]),
    (dict(ftx="1%0"), []),                                    # % is no wildcard
    (dict(ftx="wichtig", ftx_fields=1), []),                  # doctxt only
    (dict(ftx="wichtig", ftx_fields=2), [202]),               # doctags
    (dict(ftx="kunde", ftx_fields=4 | 8), [203]),
    (dict(ftx="erledigt", ftx_fields=8), [204]),
    (dict(ftx="erledigt", ftx_fields=0), [204]),
    (dict(ftx="Euro", matchagainst=1), [201]),
    (dict(ftx="+Rechnung -Euro", matchagainst=1, boolean_mode=1), []),
    (dict(ftx="+Rechnung +Euro", matchagainst=1, boolean_mode=1), [201]),
    (dict(ftx="Rechnung", matchagainst=1, with_query_expansion=1), [201]),
    (dict(ftx="wichtig", matchagainst=1, natural_mode=1), [202]),
    (dict(ftx="wichtig", matchagainst=1, ftx_negated=1), [201, 203, 204, 206]),
])
def test_full_text(account, values, expected):
    assert hits(account, **values) == expected


# MATCH, in each mode, positive and negated, alone and beside a condition of
# the client joined by AND or OR (or alone): the rows that MATCH over every
# document with its text row joined left gives (a document without a text
# row, 206, matches nothing and so is a hit of the negation and of an OR).
MATCH_MODES = [("Rechnung", {}, "IN NATURAL LANGUAGE MODE"),
               ("wichtig", dict(natural_mode=1), "IN NATURAL LANGUAGE MODE"),
               ("+Rechnung -Euro", dict(boolean_mode=1), "IN BOOLEAN MODE"),
               ("Rechnung", dict(with_query_expansion=1), "WITH QUERY EXPANSION"),
               ("nirgends", {}, "IN NATURAL LANGUAGE MODE")]
MATCH_BESIDE = [({}, "{m}"),
                (dict(sqlwhere="gdocid = 206", sqlwhere_operator="or"), "({m}) OR sd.gdocid = 206"),
                (dict(sqlwhere="gdocid <> 202"), "({m}) AND sd.gdocid <> 202"),
                (dict(sqlwhere="gdocid <> 201", sqlwhere_only=1), "sd.gdocid <> 201"),
                (dict(selected_cols="gdocid,doctxt"), "{m}")]


@pytest.mark.parametrize("negated", [0, 1])
@pytest.mark.parametrize("text,mode,against", MATCH_MODES)
@pytest.mark.parametrize("beside,condition", MATCH_BESIDE)
def test_match_gives_the_rows_of_match_over_every_document(db, account, text, mode, against, negated, beside,
                                                            condition):
    match = "MATCH (dt.doctxt, dt.doctags, dt.fieldtxt, dt.annotxt) AGAINST (%s " + against + ")"
    if negated:
        match = "NOT COALESCE((" + match + "), FALSE)"
    where = condition.format(m=match)
    want = db.query("SELECT sd.gdocid, dt.doctxt FROM sys_doc sd LEFT JOIN sys_doctxt dt ON dt.gdocid = sd.gdocid"
                    " WHERE sd.gdocid IN (%s) AND %s ORDER BY sd.gdocid"
                    % (", ".join(map(str, VISIBLE)), where), (text,) * where.count("%s"))
    rows, names = call(account, ftx=text, matchagainst=1, ftx_negated=negated, **mode, **beside)
    width = len(names)
    assert [tuple(r) for r in rows] == [tuple(r[:width]) for r in want]


@pytest.mark.parametrize("fields,expected", [
    ([("add_1", "K-100")], [201, 206]),
    ([("add_1", "k-100")], [201, 206]),                      # the collation's case rule
    ([("add_1", "K-*")], [201, 202, 206]),
    ([("add_1", "X?1")], [203]),
    ([("add_1", "X%1")], []),                                # % and _ are plain characters
    ([("add_1", "K-100", None, True)], [202, 203, 204]),     # negated: also where the field is empty
    ([("add_1", "K-100", "K-150")], [201, 206]),             # a range
    ([("add_1", "")], VISIBLE),                              # an empty value adds nothing
    ([("add_1", "", "K-300")], VISIBLE),
    ([("add_2", "5")], [201, 206]),                          # numbers by equality ...
    ([("add_2", "6", "7")], [202]),                          # ... or by range
    ([("add_3", "2024-01-15")], [201]),                      # dates by day
    ([("add_3", "2024-01-15", "2024-01-16")], [201, 202]),
    ([("add_4", "10.5")], [201]),
    ([("add_4", "10", "100")], [201, 202]),
    # joined left to right: (a OR b) AND c
    ([("add_2", "5"), ("add_1", "X_1", None, False, True)], [201, 203, 206]),
    ([("add_2", "5"), ("add_1", "X_1", None, False, True), ("add_3", "2024-01-15")], [201]),
    # a AND (b) OR c = (a AND b) OR c
    ([("add_1", "K-100"), ("add_2", "5"), ("add_1", "K-200", None, False, True)], [201, 202, 206]),
    ([("add_1", "K-100"), ("add_1", ""), ("add_2", "7", None, False, True)], [201, 202, 206]),
])
def test_index_fields(account, fields, expected):
    items = [addfield(*f) for f in fields]
    assert hits(account, addfield_xml=objlist(*items)) == expected
    # the client programs write the fields without the list around them
    client = "".join(addfield(*f, client=True) for f in fields)
    assert hits(account, addfield_xml="<Fields>%s</Fields>" % client) == expected


def test_index_field_values_are_text_not_sql(account):
    xml = objlist(addfield("add_1", "K-100&apos; OR &apos;1&apos;=&apos;1"))
    assert hits(account, addfield_xml=xml) == []
    assert hits(account, addfield_xml=objlist(addfield("add_1", "K&#45;100"))) == [201, 206]


@pytest.mark.parametrize("value", ["K-1\x1f00", "\x1fK-100", "K-100\x1f\x1f", "K-\x1f*"])
def test_index_field_texts_that_hold_the_member_separator(db, account, value):
    # A field's members are read in one go with this character between
    # them; a text that holds it must still be read whole, as the first
    # field of a list and as a later one.
    def visible(condition, *values):
        rows = db.query("SELECT gdocid FROM sys_docidx_0 WHERE " + condition + " ORDER BY gdocid", values)
        return [r[0] for r in rows if r[0] in VISIBLE]
    want = visible("add_1 LIKE %s", value.replace("*", "%")) if "*" in value else visible("add_1 = %s", value)
    assert hits(account, addfield_xml=objlist(addfield("add_1", value))) == want
    assert hits(account, addfield_xml=objlist(addfield("add_1", ""), addfield("add_1", value))) == want
    assert hits(account, addfield_xml=objlist(addfield("add_1", "K-100", value))) == visible(
        "add_1 BETWEEN 'K-100' AND %s", value)
    with pytest.raises(MySQLdb.Error, match="unknown index field"):
        hits(account, addfield_xml=objlist(addfield("add_1\x1f", "K-100")))


@pytest.mark.parametrize("xml,message", [
    (objlist(addfield("add_99", "x")), "unknown index field"),
    (objlist(addfield("docname", "x")), "unknown index field"),
    (objlist(addfield("add_1`; DROP TABLE sys_doc; --", "x")), "unknown index field"),
    (objlist(addfield("add_2", "5 OR 1=1")), "invalid number"),
    (objlist(addfield("add_3", "gestern")), "invalid date"),
    ("<objlist><item>", "XML"),
])
def test_refused_index_fields(account, xml, message):
    with pytest.raises(MySQLdb.Error, match=message):
        hits(account, addfield_xml=xml)


def test_index_field_whose_column_is_missing_fails(db, account):
    db.execute("INSERT INTO sys_addfields (addfieldid, fieldname, `type`, indextableid) VALUES (9, 'add_9', 0, 0)")
    try:
        with pytest.raises(MySQLdb.Error, match="add_9"):
            hits(account, addfield_xml=objlist(addfield("add_9", "x")))
        assert hits(account, addfield_xml=objlist(addfield("add_1", "K-100"))) == [201, 206]
    finally:
        db.execute("DELETE FROM sys_addfields WHERE addfieldid = 9")


@pytest.mark.parametrize("fields,expected", [
    ([(0, 2, "True")], [201, 202]),
    ([(0, 3, "True")], [201]),
    ([(0, 3, "False")], [203, 204, 206]),
    ([(1, 2, "True")], [202]),
    ([(1, 1, "True"), (0, 4, "True", True)], [201, 202, 203]),
    ([(1, 1, "True"), (0, 4, "None")], [201, 202]),          # no value: no condition
])
def test_state_fields(account, fields, expected):
    assert hits(account, stsfield_xml=objlist(*[statefield(*f) for f in fields])) == expected


def test_unknown_state_column_fails(account):
    with pytest.raises(MySQLdb.Error, match="unknown state column"):
        hits(account, stsfield_xml=objlist(statefield(5, 1, "True")))


@pytest.mark.parametrize("values,expected", [
    (dict(count=1), [(5,)]),
    (dict(count=1, filetype="pdf"), [(3,)]),
    (dict(count=1, searchtype=4), [(7,)]),                       # resubmission rows
    (dict(count=1, searchtype=4, groupby=1), [(5,)]),            # their documents
])
def test_count(account, values, expected):
    rows, names = call(account, **values)
    assert rows == expected and names == ["count"]


def test_grouping_gives_one_row_per_document(account):
    rows, _ = call(account, selected_cols="gdocid,timid", order="gdocid", searchtype=4, groupby=1)
    assert [r[0] for r in rows] == [201, 202, 203, 204, 205]
    rows, _ = call(account, selected_cols="gdocid,timid", order="gdocid")
    assert [r[0] for r in rows] == [201, 201, 202, 203, 204, 206]


# anna sees resubmissions on the documents she may list, those addressed to
# her or her groups, and those of users she stands in for today
@pytest.mark.parametrize("values,expected", [
    (dict(), [1, 2, 3, 4, 6, 7, 8]),
    (dict(resubstate=4, resubstate_negated=1), [1, 3, 4, 6, 8]),
    (dict(resubdate="2024-03-12", resubdate_high="2024-03-12"), [3, 4]),
    (dict(resubalarm_high="2024-03-09"), [1]),
    (dict(resubuserid=7), [6, 7, 8]),
    (dict(resubuserid=7, resubuserid_negated=1), [1, 2, 3, 4]),
    (dict(resubuserid_list="7,8,2"), [2, 6, 7, 8]),       # 5 and 9 stay hidden
    (dict(resubcontrollerid=1), [2]),
    (dict(resubnotstate=2), [1, 2, 3, 4, 7, 8]),
    (dict(timref="6"), [6, 7]),
    (dict(filetype="docx"), [8]),
    (dict(userid=2), [2, 5]),                             # bert: his own rows only
    (dict(userid=5), [3]),                                # eve: group 10's row
])
def test_resubmission_rows(account, values, expected):
    rows, _ = call(account, searchtype=4, selected_cols="timid", order="timid", **values)
    assert [r[0] for r in rows] == expected


def test_resubmission_poll_of_the_tray_program(account):
    # the tray program's values, with the user standing in for gina (7)
    # and for hans (8), whose absence is over
    rows, names = call(
        account, searchtype=4, version=36, userid=1, userlist="1", arcid="", sqlwhere="", sqlwhere_operator="and",
        selected_cols="gdocid,editmode,arcid,timid,tmr.timref,date,alarm,tmr.modified,tmr.groupid,userid_shed,"
                      "userid_work, IF (tmr.groupid <> 0, grwork.groupname, suwork.username) AS user_work, "
                      "sushed.username as user_shed, status, tmr.options",
        resubdate_high="2024-03-17", resubstate=4, resubstate_negated=1, resubuserid_list="1,7,8",
        searchuserid=-1, searchgroupid=-1, ftx_fields=-1, limit=-1, resubnotstate=-1, resubuserid=-1,
        resubcontrollerid=-1, gdocid="", timref="", resubdate="", resubalarm="", resubalarm_high="",
        addfield_xml="", stsfield_xml="", debug=1, gdocid_with_symlink=0, count=0)
    assert names[:4] == ["gdocid", "editmode", "arcid", "timid"] and names[11] == "user_work"
    assert sorted(r[3] for r in rows) == [1, 4, 6]
    assert {r[3]: r[11] for r in rows}[6] == "gina"

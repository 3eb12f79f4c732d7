"""The search processor's form of a search by index fields or a MATCH
takes a short test of that form in sp_search instead of the full test of
the usual search. Only forms that leave the same values as the full test
may take it: the processor's own and forms around it, each compared with
the general reading, and a copy of the procedure whose full test refuses
shows which test each took."""

import os

import pytest

import vkdb
from test_sp_search_fields import outcome, written  # noqa: F401 (fixture)
from test_sp_search_filters import call
from test_sp_search_rights import account, docs  # noqa: F401 (fixtures)
from test_sp_search_usual import fields, general, more_fields  # noqa: F401 (fixture)

db = vkdb.database_fixture(36)


# The values the search processor sends for a search by one index value
# (every one it sets; the user and the field are added per case), and that
# form changed in one place (a field list of None: none): (change, whether
# sp_search takes its short test of the form instead of its full one). Each
# gives the general reading's answer either way; only forms that leave the
# same values as the full test may take the short one.
PROCESSOR_FORM = dict(
    version=36, searchuser_negated=0, sqlwhere_only=0, ftx_negated=0, matchagainst=0, natural_mode=0,
    boolean_mode=0, with_query_expansion=0, selected_cols="gdocid,docname,docdate", xmlpath="", count=0,
    searchdate_negated=0, state=0, notstate=0, searchgroup_negated=0, gdocid_with_symlink=0, refsearch_negated=0,
    resubuserid_negated=0, resubcontrollerid_negated=0, resubdate_negated=0, resubalarm_negated=0, grouptype=0,
    usertype=0, root=0, mandant=0, store=0, archive=0, recordarchive=0, dmsadmin=0, docname_negated=0,
    filetype_negated=0, resub=0, resubstate_negated=0, debug=0, usesearch35=0, resub_negated=0,
    selectedcols_inresub=0)
FORMS = [
    (dict(), True),
    (dict(selected_cols=""), True),
    (dict(selected_cols="GDOCID,DocName,docdate"), True),
    (dict(rightsmask=2), True),
    (dict(searchtype=1, count=None, state=None, notstate=None, resubstate=0, resubnotstate=0, checkout=-1,
          searchuserid=-1, searchgroupid=-1, resubuserid=-1, resubcontrollerid=-1, abo_userid=-1,
          arcid="", order="", stsfield_xml="", sqlwhere_operator=""), True),
    (dict(docname="  ", filetype=" ", searchdate="", searchdate_high=" ", ftx="  ", sqlwhere=" ", gdocid=""), True),
    # (the field's own procedure does not answer these: the short test
    # leads on to what the full one leads to)
    (dict(addfield_xml=fields(("add_1", "k1", "", "True"))), True),
    (dict(addfield_xml=fields(("add_1", "k1", "", "False"), ("add_1", "k2", "", "False"))), True),
    (dict(addfield_xml="<objlist><item>"), True),
    # a MATCH beside the field or alone (whose own statement answers it), or
    # none in two forms
    (dict(matchagainst=1, ftx="Rechnung"), True),
    (dict(matchagainst=1, ftx=" eilig ", boolean_mode=1, addfield_xml=None), True),
    (dict(matchagainst=1, ftx="Mahnung", with_query_expansion=1, selected_cols="", addfield_xml=None), True),
    (dict(matchagainst=1), True), (dict(matchagainst=1, ftx="  "), True),
    # the same search in another form, or another search
    (dict(selected_cols="gdocid,docname"), False),
    (dict(selected_cols="gdocid, docname, docdate"), False),
    (dict(selected_cols="gdocid,docn\u00e1me,docdate"), False), (dict(selected_cols="\uff47docid,docname,docdate"), False),
    (dict(selected_cols="gdocid,docname,docdate\u200b"), False), (dict(selected_cols="\u200b"), False),
    (dict(userlist=None), False), (dict(userlist=""), False), (dict(userlist="0#"), False),
    (dict(userlist="0#,9"), False), (dict(userlist="#\u200b"), False), (dict(userlist="%"), False),
    (dict(userid=0, userlist="0"), False), (dict(userid=10 ** 10, userlist=str(10 ** 10)), False),
    (dict(searchtype=4), False),
    (dict(order="docdate"), False), (dict(order=" "), False), (dict(direction="desc", order="gdocid"), False),
    (dict(arcid="3"), False), (dict(arcid=" "), False), (dict(arcid="03"), False),
    (dict(stsfield_xml="None"), False), (dict(sqlwhere_operator="AND"), False), (dict(sqlwhere_operator=" "), False),
    (dict(count=1), False), (dict(count=2), False), (dict(groupby=1), False), (dict(state=-1), False),
    (dict(state=1), False), (dict(notstate=10), False), (dict(resubstate=1), False), (dict(resub=1), False),
    (dict(checkout=0), False), (dict(checkout=1), False), (dict(checkout=-2), False), (dict(checkout=-11), False),
    (dict(searchuserid=0), False), (dict(searchgroupid=10), False), (dict(abo_userid=1), False),
    (dict(resubuserid=-1, resubcontrollerid=1), False),
    (dict(matchagainst=2, ftx="Rechnung"), False), (dict(matchagainst=1, ftx="Rechnung", ftx_negated=1), False),
    (dict(ftx="Rechnung"), False),
    (dict(docname="e"), False), (dict(filetype="pdf"), False), (dict(searchdate="2024-03-05"), False),
    (dict(gdocid="103"), False), (dict(grouplist="10"), False), (dict(searchuser="anna"), False),
    (dict(timref="1"), False), (dict(refsearch="1"), False), (dict(sqlwhere="pagecount > 1"), False),
    (dict(stsfield_xml="<objlist />"), False),
]


@pytest.fixture(scope="module")
def full_test_refuses(db, written):
    """A copy of sp_search (on the application account) that refuses where
    the full test of the form begins."""
    text = open(os.path.join(vkdb.DB_DIR, "sp_search.sql"), encoding="utf-8").read()
    text = text[text.index("CREATE PROCEDURE sp_search("):]
    text = text[:text.index("END//") + 3]
    # (after the block's declarations, the first of which begins it)
    start = text.index("  ELSE BEGIN\n")
    end = text.index("\n  SET ", start) + 1
    assert text.count("  ELSE BEGIN\n") == 1 and "DECLARE" not in text[end:text.index("END; END IF;", end)]
    text = text[:end] + "  SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'full test';\n" + text[end:]
    db.execute(text.replace("CREATE PROCEDURE sp_search(", "CREATE PROCEDURE sp_search_full_test_refuses(", 1))
    yield
    db.execute("DROP PROCEDURE sp_search_full_test_refuses")


@pytest.mark.parametrize("change,short", FORMS)
def test_the_processors_form_is_read_by_the_short_test_and_every_other_by_the_full_one(db, account, written,
                                                                                       full_test_refuses,
                                                                                       change, short):
    for uid in (1, 2, 3, 4, 9):
        for value in ("k1", "k2", "k*", "nirgends"):
            values = dict(PROCESSOR_FORM, userid=uid, userlist=str(uid),
                          addfield_xml=fields(("add_1", value, "", "False")))
            if "addfield_xml" in change and change["addfield_xml"] is None and value != "k1":
                continue
            # ("#" the user's id, "%" its digit in full width)
            values.update((k, v.replace("#", str(uid)).replace("%", chr(0xFF10 + uid)) if isinstance(v, str) else v)
                          for k, v in change.items())
            want = outcome(db.conn, values, general)
            assert outcome(account, values) == want, values
            took = outcome(db.conn, values, lambda conn, **v: call(conn, "sp_search_full_test_refuses", **v))
            assert (took == want) is short and (short or took == (1644, "full test")), (values, took)

"""The search procedure reads the usual criteria (plain column names, an
order of such names, one index value) in a few steps and everything else
item by item. Both readings of the same criteria give the same rows in the
same order and the same column names: each case below writes one search
in a form of the short reading and in a form that only the general one
takes (blanks next to a name, a doubled blank before the direction, an
item the short reading does not know, a character reference)."""

import pytest

import vkdb
from test_sp_search_filters import call as result
from test_sp_search_rights import account, docs  # noqa: F401 (fixtures)

db = vkdb.database_fixture(36)


def field_xml(*fields):
    """A field list in the XML object format: (add, value, valuehigh, negated, or_junction)."""
    items = "".join(
        "<item typ=\"VelkornAddfield\"><_VelkornAddfield__value typ=\"str\">%s</_VelkornAddfield__value>"
        "<valuehigh typ=\"str\">%s</valuehigh><negated typ=\"bool\">%s</negated>"
        "<or_junction typ=\"bool\">%s</or_junction><add typ=\"str\">%s</add></item>"
        % (value, high, negated, junction, add) for add, value, high, negated, junction in fields)
    return "<?xml version=\"1.0\"?><objlist typ=\"list\">%s</objlist>" % items


# (short form, general form) of the same search
CASES = [
    (dict(selected_cols="gdocid,docname,pagecount"), dict(selected_cols=" gdocid, docname ,pagecount")),
    (dict(selected_cols="GDOCID,DocName"), dict(selected_cols="GDOCID, DocName")),
    (dict(selected_cols="gdocid,gdocid,arcid"), dict(selected_cols="gdocid, gdocid,arcid")),
    # a known item after plain ones: read from the start the general way
    (dict(selected_cols="gdocid,docname,su.username"), dict(selected_cols=" gdocid,docname,su.username")),
    (dict(selected_cols="gdocid,add_1:0,docname"), dict(selected_cols=" gdocid,add_1:0,docname")),
    # order: by a result column, by a column not selected, with directions
    (dict(selected_cols="gdocid,pagecount", order="pagecount desc,gdocid"),
     dict(selected_cols="gdocid,pagecount", order="pagecount  desc, gdocid")),
    (dict(selected_cols="gdocid", order="pagecount desc,docname asc"),
     dict(selected_cols="gdocid", order="pagecount  desc,docname  asc")),
    (dict(selected_cols="gdocid", order="PageCount DESC,gdocid"),
     dict(selected_cols="gdocid", order="PageCount  DESC,gdocid")),
    (dict(selected_cols="gdocid,pagecount", order="pagecount,gdocid", direction="desc"),
     dict(selected_cols="gdocid,pagecount", order=" pagecount, gdocid", direction="desc")),
    (dict(selected_cols="gdocid", order="pagecount,nosuchcolumn", direction="desc"),
     dict(selected_cols="gdocid", order=" pagecount,nosuchcolumn", direction="desc")),
    (dict(selected_cols="gdocid", order="pagecount desc,su.username"),
     dict(selected_cols="gdocid", order=" pagecount desc,su.username")),
    # index values: a character reference is resolved the general way; the
    # junction of the first condition joins nothing
    (dict(selected_cols="gdocid", addfield_xml=field_xml(("add_1", "k1", "", "False", "False"))),
     dict(selected_cols="gdocid", addfield_xml=field_xml(("add_1", "k&#49;", "", "False", "False")))),
    (dict(selected_cols="gdocid", addfield_xml=field_xml(("add_1", "k1", "k4", "False", "True"))),
     dict(selected_cols="gdocid", addfield_xml=field_xml(("&#97;dd_1", "k1", "k&#52;", "False", "False")))),
    (dict(selected_cols="gdocid", addfield_xml=field_xml(("add_1", "k1", "", "True", "True"),
                                                         ("add_1", "a2", "", "False", "True"))),
     dict(selected_cols="gdocid", addfield_xml=field_xml(("add_1", "k&#49;", "", "True", "False"),
                                                         ("add_1", "a&#50;", "", "False", "True")))),
]


@pytest.mark.parametrize("short,general", CASES)
def test_short_and_general_reading_give_the_same_rows(account, short, general):
    for user in (dict(userid=1), dict(userid=2), dict(userid=3), dict(userid=4, gdocid_with_symlink=1),
                 dict(userlist="1,4")):
        want = result(account, **general, **user)
        assert result(account, **short, **user) == want
    # the cases find something for somebody
    assert any(result(account, **short, userid=u)[0] for u in (1, 2, 3, 4))

"""The search procedure itself keeps a resubmission's notes with their
recipients and the field text with those who read every field of the
document's archive, whoever calls it (here the search account)."""
import datetime

import pytest

import vkdb
from test_sp_search import NAMES
from test_sp_search_rights import search_account

db = vkdb.database_fixture(36)

# anna reads add_1 and add_2, bert only add_2; bert is in group 10 and
# stands in for carl, who is away today
FIELDTXT = "Ä-offen\nGEHEIM-Ω"


@pytest.fixture(scope="module")
def account(db):
    x = db.execute
    for uid, name in ((1, "anna"), (2, "bert"), (3, "carl")):
        x("INSERT INTO sys_user (userid, username) VALUES (%s, %s)", (uid, name))
    x("INSERT INTO sys_groupuser (groupid, userid) VALUES (10, 2)")
    today = datetime.date.today()
    x("INSERT INTO sys_holiday (userid_src, userid_dst, `start`, `end`) VALUES (3, 2, %s, %s)", (today, today))
    x("INSERT INTO sys_arc (arcid, arcname, tblname) VALUES (1, 'Akten', 't'), (2, 'Frei', 't')")
    x("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (1, 1, 0, 'list,read'), (1, 2, 0, 'list,read'), "
      "(2, 1, 0, 'list,read'), (2, 2, 0, 'list,read')")
    x("INSERT INTO sys_addfields (addfieldid, fieldname, `type`, indextableid) VALUES (1, 'add_1', 0, 0), "
      "(2, 'add_2', 0, 0)")
    x("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights) VALUES (1, 1, 1, 0, 1, 'read'), "
      "(1, 2, 1, 0, 2, 'read'), (1, 2, 0, 10, 2, 'read'), (1, 1, 0, 10, 1, 'write')")
    x("INSERT INTO sys_doc (gdocid, arcid, docname) VALUES (101, 1, 'Akte'), (201, 2, 'Frei')")
    x("INSERT INTO sys_doctxt (gdocid, doctxt, fieldtxt) VALUES (101, 'Text', %s), (201, 'Text', %s)",
      (FIELDTXT, FIELDTXT))
    x("INSERT INTO sys_timer (timid, gdocid, groupid, userid_work, `comment`, info) VALUES "
      "(1, 101, 0, 1, 'für Anna', 'i-Anna'), (2, 101, 0, 3, 'für Carl', 'i-Carl'), "
      "(3, 101, 10, 0, 'für die Gruppe', 'i-Gruppe')")
    with search_account(db) as conn:
        yield conn


def call(conn, **values):
    args = [None] * len(NAMES)
    for k, v in values.items():
        args[NAMES.index("prm_" + k)] = v
    cur = conn.cursor()
    try:
        cur.callproc("sp_search", args)
        rows = [tuple(r) for r in cur.fetchall()]
        while cur.nextset():
            pass
    finally:
        cur.close()
    return rows


NOTES = {1: {1: ("für Anna", "i-Anna"), 2: (None, None), 3: (None, None)},
         2: {1: (None, None), 2: ("für Carl", "i-Carl"), 3: ("für die Gruppe", "i-Gruppe")}}


@pytest.mark.parametrize("user", [1, 2])
@pytest.mark.parametrize("values", [
    dict(searchtype=4, selected_cols="timid,tmr.comment,info"),
    dict(searchtype=4, resubuserid=1, selected_cols="timid,tmr.comment AS c,tmr.info"),
    dict(resub=1, selected_cols="tmr.timid,tmr.comment,tmr.info", userlist="%(user)s"),
])
def test_notes_only_to_their_recipients(account, user, values):
    values = {k: (v % {"user": user} if isinstance(v, str) else v) for k, v in values.items()}
    got = {r[0]: r[1:] for r in call(account, userid=user, **values)}
    want = {t: n for t, n in NOTES[user].items() if values.get("resubuserid") is None or t == 1}
    assert got == want
    # neither a condition nor an order tells them
    rows = call(account, userid=user, searchtype=4, selected_cols="timid", sqlwhere="tmr.comment LIKE '%Anna%'")
    assert rows == ([(1,)] if user == 1 else [])


@pytest.mark.parametrize("user, seen, hits", [(1, FIELDTXT, [101, 201]), (2, None, [201])])
def test_field_text_only_where_every_field_is_read(account, user, seen, hits):
    rows = dict(call(account, userid=user, selected_cols="gdocid,fieldtxt", order="gdocid"))
    # archive 2 has no fields: its field text is everybody's who reads it
    assert rows == {101: seen, 201: FIELDTXT}
    for values in (dict(sqlwhere="fieldtxt LIKE '%GEHEIM%'"), dict(ftx="GEHEIM"), dict(ftx="GEHEIM", ftx_fields=4)):
        assert sorted(r[0] for r in call(account, userid=user, selected_cols="gdocid", **values)) == hits, values

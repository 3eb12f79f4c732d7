"""Rows of joins with repeated column names; member groups met more than once."""
import pytest

import velkorn_doc as vd


def test_repeated_column_name_gives_the_later_column(conn):
    conn.execute("CREATE TABLE xs (userid INT, rights INT)")
    conn.execute("CREATE TABLE usr (userid INT, username VARCHAR(20))")
    conn.execute("INSERT INTO xs VALUES (0, 7)")
    conn.execute("INSERT INTO usr VALUES (NULL, 'x')")
    row = conn.execute("select xs.*, usr.* from xs left join usr on usr.userid = 5 or usr.userid is null"
                       " where xs.rights = :r", r=7).fetchone()
    # position still reaches both; the name (exact or any case) the later one
    assert (row[0], row[2]) == (0, None)
    assert row["userid"] is None and row.userid is None and row["USERID"] is None
    assert row._mapping["userid"] is None


def _group(*members):
    g = vd.VelkornGroup()
    g.members = list(members)
    return g


def test_member_group_met_twice_is_expanded_each_time(con_plain):
    inner = _group(7, 8)
    # not a cycle: the same member group twice adds its integer members twice
    assert con_plain.resolve_group(_group(3, inner, inner)) == [3, 7, 8, 7, 8]
    assert con_plain._resolve_member([inner, _group(inner)], []) == [7, 8, 7, 8]
    # a group inside its own expansion still ends
    inner.members = [7, inner]
    assert con_plain.resolve_group(_group(inner, 9)) == [7, 9]


@pytest.fixture
def con_plain(make_profile):
    return make_profile("review", "nodb")

"""Driver connections of an engine: cursors that call stored procedures."""
import pytest

from velkorn_proc import sql


@pytest.fixture
def engine(scratch, url_for):
    scratch.execute("CREATE TABLE t (id INT, name VARCHAR(20))")
    scratch.execute("INSERT INTO t VALUES (1, 'eins'), (2, 'zwei')")
    scratch.execute("CREATE PROCEDURE two_sets(IN a INT, IN b VARCHAR(64))"
                    " BEGIN SELECT a AS a, b AS b, a IS NULL AS a_null; SELECT * FROM t; END")
    scratch.execute("CREATE PROCEDURE cols(IN which INT)"
                    " BEGIN IF which = 1 THEN SELECT id FROM t ORDER BY id;"
                    " ELSE SELECT name, id, 'x' AS extra FROM t ORDER BY id DESC; END IF; END")
    scratch.execute("CREATE PROCEDURE no_set(IN a INT) BEGIN DO a; END")
    scratch.execute("CREATE PROCEDURE fails() BEGIN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'nein'; END")
    e = sql.create_engine(url_for(scratch.name), pool_size=2, max_overflow=0, pool_timeout=2)
    yield e
    e.dispose()


def test_callproc_binds_values_and_keeps_the_first_result_set(engine):
    conn = engine.raw_connection()
    cur = conn.cursor()
    assert cur.callproc("two_sets", [None, "x'); DROP TABLE t; --"]) == [None, "x'); DROP TABLE t; --"]
    assert [d[0] for d in cur.description] == ["a", "b", "a_null"]
    assert cur.fetchall() == [(None, "x'); DROP TABLE t; --", 1)]
    assert cur.fetchall() == []
    # the further result set was read: the link takes the next statement
    cur.callproc("two_sets", [True, ""])
    assert cur.fetchall() == [(1, "", 0)]
    assert conn.execute("SELECT COUNT(*) FROM t").scalar() == 2
    cur.close()
    conn.commit()
    conn.close()
    assert engine.status()["checked_out"] == 0


def test_result_columns_may_change_between_calls_on_one_connection(engine):
    conn = engine.raw_connection()
    cur = conn.cursor()
    for which, names, rows in [(1, ["id"], [(1,), (2,)]),
                               (2, ["name", "id", "extra"], [("zwei", 2, "x"), ("eins", 1, "x")]),
                               (1, ["id"], [(1,), (2,)])]:
        cur.callproc("cols", [which])
        assert [d[0] for d in cur.description] == names
        assert cur.fetchall() == rows
    conn.close()


def test_no_result_set_failures_and_names(engine):
    conn = engine.raw_connection()
    cur = conn.cursor()
    cur.callproc("no_set", [1])
    assert cur.description is None
    with pytest.raises(sql.InterfaceError):
        cur.fetchall()
    with pytest.raises(sql.DatabaseError, match="nein"):
        cur.callproc("fails")
    for bad in ["t; DROP TABLE t", "a`b", "", "x.y.z", "sp search", "a" * 65]:
        with pytest.raises(sql.ProgrammingError):
            cur.callproc(bad, [])
    assert conn.execute("SELECT COUNT(*) FROM t").scalar() == 2
    cur.close()
    with pytest.raises(sql.InterfaceError):
        cur.callproc("no_set", [1])
    del cur, conn
    assert engine.status()["checked_out"] == 0

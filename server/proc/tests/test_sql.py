"""The Python face of the SQL layer (velkorn_proc.sql)."""
import datetime
import decimal
import threading

import pytest

import vkdb
from velkorn_proc import sql


def test_values_rows_and_statements(conn):
    conn.execute("CREATE TABLE v (id INT AUTO_INCREMENT PRIMARY KEY, d DECIMAL(8,2), dt DATETIME(6),"
                 " da DATE, ti TIME, s VARCHAR(20), b BLOB, st SET('enabled','deleted','dlm'),"
                 " f DOUBLE, n INT NULL)")
    when = datetime.datetime(2024, 2, 29, 13, 14, 15, 500)
    vals = dict(d=decimal.Decimal("12.50"), dt=when, da=datetime.date(1999, 12, 31),
                ti=datetime.timedelta(hours=-25, seconds=1), s="Grüße ✓", b=b"\x00\xff",
                st={"enabled", "dlm"}, f=0.25, n=None)
    r = conn.execute("insert into v (d, dt, da, ti, s, b, st, f, n) values "
                     "(:d, :dt, :da, :ti, :s, :b, :st, :f, :n)", vals)
    assert (r.rowcount, r.lastrowid) == (1, 1)
    for stmt in ("select * from v where id = :id", "select * from v"):
        row = conn.execute(stmt, id=1).fetchone()
        assert type(row).__name__.endswith("RowProxy")
        assert row[0] == row["id"] == row.id == row["ID"] == 1
        for k, v in vals.items():
            assert row[k] == v and type(row[k]) is type(v), k
        assert list(row.keys())[:3] == ["id", "d", "dt"] and tuple(row)[0] == 1
        assert row == tuple(row) and row[1:3] == (vals["d"], when)
    with pytest.raises(KeyError):
        conn.execute("select 1 as a").fetchone()["b"]
    # statements with bound values of their own, several parameter sets
    stmt = sql.text("select :a + :b as s").bindparams(a=1)
    assert conn.execute(stmt, b=2).scalar() == 3
    conn.execute("CREATE TABLE m (a INT, b VARCHAR(5))")
    r = conn.execute(sql.text("insert into m values (:a, :b)"), [{"a": 1, "b": "x"}, {"a": 2, "b": "y"}])
    assert r.rowcount == 2
    assert conn.execute("select count(*) from m").scalar() == 2
    assert conn.execute("select * from m where a = :a", a=9).fetchone() is None
    assert conn.execute("select * from m where a = :a", a=9).fetchall() == []


def test_rows_read_as_tuples_mappings_and_attributes(conn):
    rows = conn.execute("select 1 as a, 'x' as B, null as a").fetchall()
    row = rows[0]
    # the later of two columns of one name wins; names also without regard to case
    assert (row["a"], row.a, row["b"], row.B, row.get("A")) == (None, None, "x", "x", None)
    assert (row.keys(), row.values(), row.items()) == (["a", "B", "a"], [1, "x", None],
                                                       [("a", 1), ("B", "x"), ("a", None)])
    assert row._mapping == {"a": None, "B": "x"} and row.has_key("B") and not row.has_key("b")
    assert row.get("nosuch") is None and row.get("nosuch", 7) == 7 and row.get(key="nosuch", default=8) == 8
    assert (len(row), list(row), row[-1], row[0:2], repr(row)) == (3, [1, "x", None], None, (1, "x"),
                                                                   "(1, 'x', None)")
    with pytest.raises(IndexError):
        row[3]
    # equal to its tuple, to a list of its values and to a row of the same values
    again = conn.execute("select 1, 'x', null").fetchone()
    assert row == (1, "x", None) and row == [1, "x", None] and row == again and hash(row) == hash(again)
    assert row != (1, "x") and not (row != again) and row != "text"
    with pytest.raises(KeyError, match="Could not locate column in row for column 'nosuch'"):
        row["nosuch"]
    with pytest.raises(AttributeError, match="nosuch"):
        row.nosuch
    with pytest.raises(TypeError):
        type(row)()
    with pytest.raises(TypeError):
        row.get()
    assert conn.execute("select 1 as a").keys() == ["a"]


def test_reflected_tables_build_bound_statements(conn):
    conn.execute("CREATE TABLE users (userid INT PRIMARY KEY, username VARCHAR(40), "
                 "flags SET('enabled','deleted') NOT NULL DEFAULT '')")
    meta = sql.MetaData(bind=conn.engine)
    t = meta.table("users")
    assert meta.table("users") is t and meta.tables["users"] is t
    assert [c.name for c in t.c] == ["userid", "username", "flags"]
    assert t.c.userid.primary_key and isinstance(t.c.username.type, sql.VARCHAR)
    assert t.c.username.type.length == 40 and t.c["flags"].type.values == ("enabled", "deleted")
    hostile = "x'; drop table users; --"
    conn.execute(t.insert(), [{"userid": 1, "username": hostile, "flags": ["enabled"]},
                              {"userid": 2, "username": "b", "flags": ""}])
    conn.execute(t.update({"username": "c"}, where={t.c.userid: 2}))
    rows = conn.execute(t.select(["username"], order_by=["userid"])).fetchall()
    assert rows == [(hostile,), ("c",)]
    assert conn.execute(t.delete({"username": hostile})).rowcount == 1
    with pytest.raises(sql.InterfaceError):
        t.insert({"nosuch": 1})
    with pytest.raises(sql.NoSuchTableError):
        meta.reflect_table("missing")


@pytest.mark.parametrize("statement, params, error, number", [
    ("insert into e values (:a)", {"a": 1}, "IntegrityError", 1062),
    ("selec 1", {}, "ProgrammingError", 1064),
    ("select * from nothere", {}, "ProgrammingError", 1146),
    ("alter table e add column a int", {}, "OperationalError", 1060),
    ("select :missing", {}, "InterfaceError", 0),
])
def test_error_kinds(conn, statement, params, error, number):
    conn.execute("CREATE TABLE IF NOT EXISTS e (a INT PRIMARY KEY)")
    conn.execute("INSERT IGNORE INTO e VALUES (1)")
    with pytest.raises(getattr(sql, error)) as info:
        conn.execute(statement, params)
    assert info.value.errno == number
    if number:
        assert info.value.orig.args[0] == number
    assert not conn.invalidated


def test_password_never_in_text_forms(scratch, url_for):
    e = sql.create_engine(url_for(scratch.name, password="s3cret-pw"))
    assert "s3cret" not in repr(e) and "s3cret" not in e.url
    e2 = sql.create_engine(url_for(scratch.name, password="wrong-pw"))
    with pytest.raises(sql.OperationalError) as info:
        e2.connect()
    assert info.value.orig.args[0] == 1045 and "wrong-pw" not in str(info.value)
    c = sql.create_engine(url_for(scratch.name)).connect()
    assert vkdb.PASSWORD + "@" not in repr(c)


def test_killed_connection_is_invalidated_and_replaced(scratch, url_for):
    e = sql.create_engine(url_for(scratch.name), pool_size=1, max_overflow=0, pool_timeout=2)
    c = e.connect()
    victim = c.connection_id
    admin = vkdb.connect()
    admin.cursor().execute("KILL CONNECTION %d" % victim)
    admin.close()
    with pytest.raises(sql.OperationalError) as info:
        c.execute("select 1")
    assert info.value.connection_invalidated and c.invalidated
    c.close()   # discarded, so the only slot is free again
    d = e.connect()
    assert d.connection_id != victim and d.execute("select 1").scalar() == 1
    assert e.status()["open"] == 1


def test_sixteen_threads_share_a_small_pool(scratch, url_for):
    e = sql.create_engine(url_for(scratch.name), pool_size=2, max_overflow=2)
    errors = []

    def work(i):
        try:
            for j in range(20):
                with e.connect() as c:
                    assert c.execute("select :v", v=i * 100 + j).scalar() == i * 100 + j
        except Exception as exc:   # pragma: no cover - shown below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    s = e.status()
    assert s["checked_out"] == 0 and s["open"] <= 4


def test_transactions(conn):
    conn.execute("CREATE TABLE tx (a INT) ENGINE=InnoDB")
    with conn.begin():
        conn.execute("insert into tx values (1)")
    trans = conn.begin()
    conn.execute("insert into tx values (2)")
    trans.rollback()
    assert conn.execute("select count(*) from tx").scalar() == 1

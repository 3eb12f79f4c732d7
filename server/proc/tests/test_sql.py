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
    # each marker gets the value of its own name, whatever the values' order
    # and however often a name comes
    assert tuple(conn.execute("select :b - :a, :a * :b, :a", dict(a=2, b=7)).fetchone()) == (5, 14, 2)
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


def test_results_of_other_columns_keep_their_own_names(conn):
    # Results of one column list share their names; a list that differs in
    # case, order or length, or one that returns no rows, has its own.
    conn.execute("CREATE TABLE kn (a INT, b INT)")
    conn.execute("INSERT INTO kn VALUES (1, 2)")
    for stmt, keys, by_name in [
        ("select a, b from kn", ["a", "b"], {"a": 1, "B": 2}),
        ("select a as A, b from kn", ["A", "b"], {"A": 1, "a": 1}),
        ("select b, a from kn", ["b", "a"], {"a": 1, "b": 2}),
        ("select a, b from kn", ["a", "b"], {"a": 1, "b": 2}),
        ("select b as a from kn", ["a"], {"a": 2}),
        ("select a, b, a + b as c from kn", ["a", "b", "c"], {"c": 3, "b": 2}),
        ("select a, b from kn where a = 0", ["a", "b"], {}),
    ]:
        result = conn.execute(stmt)
        rows = result.fetchall()
        assert result.keys() == keys, stmt
        for row in rows:
            assert row.keys() == keys and {k: row[k] for k in by_name} == by_name, stmt
    row = conn.execute("select a, b from kn").fetchone()
    assert "A" not in row.keys() and not row.has_key("c")
    with pytest.raises(KeyError):
        row["c"]
    # a statement without rows still refuses every fetch
    done = conn.execute("update kn set b = 5")
    assert done.keys() == [] and done.rowcount == 1
    with pytest.raises(sql.InterfaceError):
        done.fetchall()


def direct_entry():
    """The SQL layer's direct entry (the capsule the server's C++ calls), as a
    Python function run(conn, stmt_or_None, text, params_or_None, fetch)."""
    import ctypes
    api = ctypes.pythonapi
    api.PyCapsule_GetPointer.restype = ctypes.c_void_p
    api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    fn = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p,
                           ctypes.c_ssize_t, ctypes.c_void_p, ctypes.c_int)

    make = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_char_p, ctypes.c_ssize_t, ctypes.c_void_p)

    class Direct(ctypes.Structure):
        _fields_ = [("connection", ctypes.c_void_p), ("run", fn), ("statement", make)]

    d = Direct.from_address(api.PyCapsule_GetPointer(sql._direct, b"velkorn_proc.sql._direct"))
    assert d.connection == id(sql.Connection)

    def run(conn, stmt, text=b"", params=None, fetch=2):
        return d.run(id(conn), None if stmt is None else id(stmt), text, len(text),
                     None if params is None else id(params), fetch)
    run.statement = lambda text, params: d.statement(text, len(text), id(params))
    return run


def test_direct_entry_runs_statements_as_execute_does(conn):
    run = direct_entry()
    conn.execute("CREATE TABLE dx (id INT PRIMARY KEY, s VARCHAR(10))")
    conn.execute("INSERT INTO dx VALUES (1, 'eins'), (2, 'zwei')")
    one, all_ = 1, 2
    stmt = sql.text("select * from dx where id >= :i").bindparams(i=1)
    for how, got, want in [
        ("text, all", run(conn, None, b"select s, id from dx where id = :i", {"i": 2}, all_),
         conn.execute("select s, id from dx where id = :i", i=2).fetchall()),
        ("text, first", run(conn, None, b"select * from dx order by id", None, one),
         conn.execute("select * from dx order by id").fetchone()),
        ("no row", run(conn, None, b"select * from dx where id = 9", {}, one), None),
        ("no rows", run(conn, None, b"select * from dx where id = 9", {}, all_), []),
        ("statement", run(conn, stmt, fetch=all_), conn.execute(stmt).fetchall()),
        ("plain text", run(conn, "select count(*) as n from dx", fetch=one),
         conn.execute("select count(*) as n from dx").fetchone()),
    ]:
        assert got == want, how
        as_list = lambda r: r if isinstance(r, list) else [] if r is None else [r]
        for g, w in zip(as_list(got), as_list(want)):
            assert type(g) is type(w) and g.keys() == w.keys() and g[0] == g[g.keys()[0]], how
    # a statement made by the entry holds its own copy of the values
    values = {"i": 2}
    made = run.statement(b"select s from dx where id = :i", values)
    values["i"] = 1
    assert type(made) is sql.Statement and made.params == {"i": 2} and not made.is_write
    assert conn.execute(made).scalar() == "zwei" and run(conn, made, fetch=all_) == [("zwei",)]
    # a statement without fetch gives its result; one without rows refuses a fetch
    result = run(conn, None, b"update dx set s = :s where id = 1", {"s": "one"}, 0)
    assert result.rowcount == 1 and conn.execute("select s from dx where id = 1").scalar() == "one"
    with pytest.raises(sql.InterfaceError, match="does not return rows"):
        run(conn, None, b"update dx set s = 'x' where id = 2", None, one)
    # failures are the layer's own errors, counted on the connection
    before = conn.failed_statements
    for text, params, error in [(b"select * from nothere", None, sql.ProgrammingError),
                                (b"insert into dx values (:i, 'x')", {"i": 1}, sql.IntegrityError),
                                (b"select :missing", {}, sql.InterfaceError)]:
        with pytest.raises(error):
            run(conn, None, text, params, all_)
    assert conn.failed_statements == before + 3 and not conn.invalidated
    with pytest.raises(sql.ArgumentError):
        run(conn, 42, fetch=all_)
    with pytest.raises(TypeError, match="unsupported parameter type"):
        run(conn, None, b"select :v", {"v": object()}, all_)

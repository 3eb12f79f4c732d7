"""Profiles with their database engines: creation, connection, table
binding, URL and TLS arguments, the second attempt of statements."""
import logging
import os

import pytest

import vkdb
import velkorn_proc as p
from velkorn_proc import sql

SCHEMA36_BOUND = ["sys_arc", "sys_arcxs", "sys_doc", "sys_docxs", "sys_doctxt", "sys_bookmarks",
                  "sys_statefieldxs", "sys_statefields", "sys_addfieldxs", "sys_addfields", "sys_doclink",
                  "sys_queue", "sys_garbage", "sys_duplicates", "sys_history", "sys_user", "sys_group",
                  "sys_groupuser", "sys_timer", "sys_timerhist", "sys_holiday", "sys_anno", "sys_com",
                  "sys_sap", "sys_superior", "sys_svn", "sys_abo", "sys_doclifecycle"]


def messages(records, level=None):
    return [r.getMessage() for r in records.records if level is None or r.levelno == level]


def test_engine_connection_and_config(make_profile, db36, records):
    db36.execute("INSERT INTO sys_config (name, value) VALUES ('a', '1'), ('b', '2')")
    con = make_profile("archiv", db36.name)
    with pytest.raises(p.DatabaseEngineError) as info:
        con.connect_db()
    assert "archiv" in str(info.value)
    con.create_db_engine(pool_size=5)
    assert (con.engine.pool_size, con.engine.max_overflow) == (5, 5)
    assert con.engine.pool_pre_ping and con.engine.pool_recycle == 3600
    assert con.engine.execution_options["autocommit"] is True
    assert "sys_doc" in con.tables and con.meta.bind is con.engine
    assert con.sys_doc.name == "sys_doc" and con.sys_docidx[0].name == "sys_docidx_0"
    engine = con.engine
    con.create_db_engine(bind_tables=False, pool_size=1)   # a second call changes nothing
    assert con.engine is engine
    con.server_config["keep"] = "x"
    con.connect_db()
    assert con.server_config == {"keep": "x", "a": "1", "b": "2"}
    first = con.db
    con.connect_db()
    assert con.db is first and "Datenbank-Connection schon vorhanden" in messages(records)
    con.disconnect_db()
    assert con.db is None
    con.disconnect_db()
    assert "Datenbank-Connection nicht vorhanden" in messages(records)
    con.connect_db()
    doc = con.sys_doc
    con.dispose_engine()
    for name in ("engine", "meta", "db", "sys_gdocid", "sys_arc", "sys_queue", "sys_duplicates",
                 "sys_garbage", "sys_timer"):
        assert getattr(con, name) is None, name
    assert con.sys_doc is doc
    con.dispose_engine()
    assert engine.status()["open"] == 0


def test_engine_without_binding_and_table_list_snapshot(make_profile, scratch):
    scratch.execute("CREATE TABLE one (a INT)")
    con = make_profile("x", scratch.name)
    con.create_db_engine(bind_tables=False)
    assert con.tables == ["one"] and con.sys_arc is None
    scratch.execute("CREATE TABLE two (a INT)")
    assert con.tables == ["one"]


def test_refused_login_and_other_failures(make_profile, scratch, records):
    con = make_profile("bad", scratch.name, password="wrong")
    with pytest.raises(p.DatabaseNotConnectedError) as info:
        con.create_db_engine()
    assert con.confile in str(info.value) and con.engine is not None
    errors = messages(records, logging.ERROR)
    assert errors[-2] == "Es konnte sich nicht am Datenbankserver angemeldet werden, User oder Password falsch."
    assert "1045" in errors[-1] and "wrong" not in " ".join(messages(records))
    for kwargs in ({"db": "vkt_does_not_exist"}, {"db_engine": "MariaDB"}):
        c = make_profile("other", kwargs.get("db", scratch.name),
                         **{k: v for k, v in kwargs.items() if k != "db"})
        with pytest.raises(p.DatabaseConError):
            c.create_db_engine()
        assert messages(records, logging.ERROR)[-1].startswith("Fehler beim Erstellen der Datenbank-Engine\n")


def test_schema35_and_missing_config(make_profile, db35, scratch, records):
    con = make_profile("alt", db35.name, version=35)
    con.create_db_engine()
    con.connect_db()
    assert con.server_config == {}
    assert con.sys_user.name == "sys_usr" and con.sys_doclink.name == "sys_doclnk"
    assert con.mysql_encoding == "latin1" and con.db.charset == "latin1"
    scratch.execute("CREATE TABLE sys_arc (a INT)")
    c36 = make_profile("nocfg", scratch.name)
    c36.create_db_engine(bind_tables=False)
    c36.connect_db()
    assert c36.db is not None and "Fehler bei Abfrage der sys_config" in messages(records, logging.ERROR)


def test_bind_tables_schema36_variants(make_profile, scratch, records):
    ddl = open(os.path.join(vkdb.DB_DIR, "schema36.sql")).read()
    vkdb.load_sql_file(scratch.name, os.path.join(vkdb.DB_DIR, "schema36.sql"))
    for t in ("sys_doctxt", "sys_sap", "sys_superior", "sys_svn", "sys_abo", "sys_doclifecycle"):
        scratch.execute("DROP TABLE %s" % t)
    for t in ("sys_docidx_12", "sys_docidx_old", "sys_docidx", "sys_docidxarchiv"):
        scratch.execute("CREATE TABLE %s (gdocid INT)" % t)
    con = make_profile("b36", scratch.name, version=40)
    con.create_db_engine()
    assert ddl
    assert con.sys_doctxt.name == "sys_doc"
    assert sorted(con.sys_docidx) == [0, 12]
    for attr in ("sys_sap", "sys_superior", "sys_svn", "sys_abo", "sys_doclifecycle"):
        assert getattr(con, attr) is None
    assert con.sys_com.name == "sys_com" and con.sys_anno.name == "sys_annotations"
    errs = messages(records, logging.ERROR)
    assert sorted(m for m in errs if m.startswith("konnte Tabelle")) == [
        "konnte Tabelle sys_docidx nicht binden", "konnte Tabelle sys_docidx_old nicht binden",
        "konnte Tabelle sys_docidxarchiv nicht binden"]
    assert "sys_doclifecycle konnte nicht gebunden werden. Tabelle vorhanden? GGf Update durchführen." in \
        messages(records, logging.WARNING)
    assert "sys_doctxt" in messages(records, logging.DEBUG)
    # a missing required table stops the list there
    scratch.execute("DROP TABLE sys_queue")
    fresh = make_profile("q36", scratch.name)
    fresh.create_db_engine()
    assert fresh.sys_doclink is not None and fresh.sys_queue is None and fresh.sys_user is None
    assert "Fehler beim Binden der Datenbank-Tabellen" in messages(records, logging.ERROR)
    low = make_profile("v3", scratch.name, version=3)
    low.create_db_engine()
    assert low.sys_arc is None


def test_bind_tables_schema35_optional_and_required(make_profile, db35):
    db35.execute("DROP TABLE IF EXISTS sys_holyday")
    con = make_profile("a35", db35.name, version=35)
    con.create_db_engine()
    assert con.sys_holiday is None and con.sys_superior is not None
    db35.execute("DROP TABLE sys_superior")
    con2 = make_profile("b35", db35.name, version=35)
    con2.create_db_engine()
    assert con2.sys_superior is None and con2.sys_doclink is not None


@pytest.mark.parametrize("value, encoded", [
    ("a b", "a+b"), ("a@b", "a%40b"), ("a:b", "a%3Ab"), ("a/b", "a%2Fb"), ("a+b", "a%2Bb"),
    ("ä~_.-", "%C3%A4~_.-"), ("", ""),
])
def test_url_form_encoding(make_profile, value, encoded):
    con = make_profile("u", "db")
    con.db_name = value
    url = con._makeconstr(user=value, password=value)
    assert url == "mysql+native://%s:%s@%s:%d/%s?charset=utf8mb4&collation=utf8mb4_unicode_ci" % (
        encoded, encoded, vkdb.HOST, vkdb.PORT, encoded)


def test_url_driver_admin_and_lookup(make_profile, records):
    con = make_profile("u", "mydb")
    con.server = "localhost"
    assert "@127.0.0.1:" in con._makeconstr()
    assert con._makeconstr(dbadmin=True).split("@")[1].startswith("localhost:%d/information_schema?" % vkdb.PORT)
    con.db_engine = "mariadb"
    assert con._makeconstr().startswith("mysql+pure://")
    con.db_engine = "MariaDB"
    assert con._makeconstr() is None
    con.db_engine = "mysql"
    con.server = "no-such-host.invalid"
    assert "@no-such-host.invalid:" in con._makeconstr()
    assert "Fehler bei gethostbyname, verwende jetzt Servername (no-such-host.invalid)" in messages(records)
    con.user = None
    with pytest.raises(TypeError):
        con._makeconstr(server="127.0.0.1")


def test_tls_file_lookup(make_profile, folders, tmp_path, records):
    con = make_profile("t", "db")
    con.db_ssl_ca = con.db_ssl_clientcert = con.db_ssl_clientkey = ""
    assert con._makeconargs() == {}
    con.db_ssl_ca, con.db_ssl_clientcert, con.db_ssl_clientkey = "ca.pem", "client-cert.pem", "client-key.pem"
    assert con._makeconargs() == {"ssl": {}}
    bincerts = tmp_path / "prog" / "bin" / "certs"
    bincerts.mkdir(parents=True)
    (bincerts / "ca.pem").write_text("x")
    assert con._makeconargs() == {"ssl": {"ca": str(bincerts / "ca.pem")}}
    warned = messages(records, logging.WARNING)
    assert "client-cert.pem konnte nicht gefunden werden" in warned
    assert "client-key.pem konnte nicht gefunden werden" in warned
    (tmp_path / "prog" / "certs").mkdir()
    (tmp_path / "prog" / "certs" / "ca.pem").write_text("x")
    assert con._makeconargs()["ssl"]["ca"] == str(tmp_path / "prog" / "certs" / "ca.pem")
    (tmp_path / "ca.pem").write_text("x")   # the current folder wins
    assert con._makeconargs()["ssl"]["ca"] == "ca.pem"


def test_tls_connection_to_the_server(make_profile, scratch):
    ca = os.path.join(vkdb.SSL_DIR, "ca-cert.pem")
    if not os.path.exists(ca):
        pytest.skip("server runs without TLS")
    con = make_profile("tls", scratch.name)
    con.db_ssl_ca = ca
    con.db_ssl_clientcert = os.path.join(vkdb.SSL_DIR, "client-cert.pem")
    con.db_ssl_clientkey = os.path.join(vkdb.SSL_DIR, "client-key.pem")
    con.create_db_engine(bind_tables=False)
    con.connect_db()
    row = con.db.execute("SHOW SESSION STATUS LIKE 'Ssl_cipher'").fetchone()
    assert row[1]


def kill(conn):
    admin = vkdb.connect()
    try:
        admin.cursor().execute("KILL CONNECTION %d" % conn.connection_id)
    finally:
        admin.close()


def test_try_again(make_profile, scratch, url_for):
    scratch.execute("CREATE TABLE t (a INT)")
    scratch.execute("INSERT INTO t VALUES (1), (2)")
    con = make_profile("r", scratch.name)
    assert con.try_again("select 1") is None          # not connected: nothing runs
    con.create_db_engine(bind_tables=False)
    con.connect_db()
    held = con.db
    assert con.try_again("select a from t order by a", fetchall=True, fetchone=True) == [(1,), (2,)]
    assert con.try_again("select a from t where a = :a", fetchone=True, a=2).fetchone() == (2,)
    assert con.try_again("select a from t where a = 5", fetchone=True) is None
    kill(held)
    with pytest.raises(sql.OperationalError):
        held.execute("select 1")
    assert held.invalidated
    assert con.try_again("select count(*) from t", fetchone=True)[0] == 2
    assert held.invalidated and con.db is held            # the caller's connection stays as it was
    assert con.engine.status()["checked_out"] == 1         # the new one went back to the pool
    assert con.try_again(db=held) is None
    with pytest.raises(sql.ProgrammingError):
        con.try_again("select * from nothere", db=held)
    # a server that stays away: four attempts, three pauses, then the error
    con.engine = sql.create_engine(url_for(scratch.name).replace(":%d/" % vkdb.PORT, ":1/"))
    with pytest.raises(p.DatabaseNotConnectedError) as info:
        con.try_again("select 1", db=held)
    assert str(info.value).endswith("r")
    con.engine = None
    with pytest.raises(p.DatabaseNotConnectedError):
        con.try_again(db=held)


@pytest.mark.parametrize("transaction", [None, "autocommit off", "begun", "begun and committed"])
def test_a_link_lost_inside_a_transaction_is_not_retried_alone(make_profile, scratch, transaction):
    """A statement of a transaction whose link broke is not run alone on a
    new link: in autocommit mode there it would be written at once, a piece
    of a change whose caller then rolls back and answers a failure."""
    scratch.execute("CREATE TABLE tx (a INT)")
    con = make_profile("x", scratch.name)
    con.create_db_engine(bind_tables=False)
    con.connect_db()
    held = con.db
    if transaction == "autocommit off":
        held.execution_options(autocommit=False)
    elif transaction:
        held.begin()
    held.execute("insert into tx values (1)")
    if transaction == "begun and committed":
        held.commit()
    kill(held)
    with pytest.raises(sql.OperationalError):  # a read finds the link broken
        held.execute("select 1")
    with pytest.raises(sql.OperationalError):  # the next write is not sent
        held.execute("insert into tx values (2)")
    open_tx = transaction in ("autocommit off", "begun")
    assert held.transaction_open is open_tx
    if open_tx:
        with pytest.raises(sql.OperationalError) as info:
            con.try_again("insert into tx values (2)", db=held)
        assert info.value.args[0] == 2006
        assert scratch.query("SELECT a FROM tx") == []
    else:
        con.try_again("insert into tx values (2)", db=held)
        assert sorted(scratch.query("SELECT a FROM tx")) == [(1,), (2,)]
    assert con.try_again(db=held) is None  # a plain reconnect check still runs
    scratch.execute("DROP TABLE tx")


class LostAnswer:
    """A caller's connection whose failed statement may have reached the server."""
    invalidated = False
    last_failure_reached_server = True

    def __init__(self):
        self.ran = []

    def execute(self, statement, *args):
        self.ran.append(statement)
        return "result"


@pytest.mark.parametrize("statement, repeated", [
    ("insert into t values (1)", False), ("UPDATE t SET a = a + 1", False),
    ("select a from t", True), ("delete from t where a = 1", True),
])
def test_writes_with_a_lost_answer_are_not_repeated(make_profile, statement, repeated):
    con = make_profile("w", "db")
    conn = LostAnswer()
    if repeated:
        assert con.try_again(statement, db=conn) == "result"
    else:
        with pytest.raises(sql.OperationalError):
            con.try_again(statement, db=conn)
    assert conn.ran == ([statement] if repeated else [])


def test_calc_row_length(scratch, url_for):
    scratch.execute("CREATE TABLE types (a BIGINT, b SMALLINT, c INT, d VARCHAR(255), e TEXT, f VARCHAR(0),"
                    " g DATE, h DATETIME, i FLOAT, j DECIMAL(5,2), k TINYINT, l CHAR(3), m SET('x'),"
                    " n TIMESTAMP NULL, o BLOB, p DOUBLE, q MEDIUMINT)")
    t = sql.MetaData(sql.create_engine(url_for(scratch.name))).table("types")
    expected = {"a": 8, "b": 1, "c": 4, "d": 1022, "e": 12, "f": 2, "g": 8, "h": 8, "i": 4, "j": 8,
                "k": 1, "l": 14, "m": 12, "n": 8, "o": 8, "p": 8, "q": 4}
    for col in t.c:
        assert p.calc_row_length({col.name: col}) == 1 + expected[col.name] + 1, col.name
    assert p.calc_row_length(t.c) == 1 + sum(expected.values()) + len(expected)
    assert p.calc_row_length(list(reversed(list(t.c)))) == p.calc_row_length(t.c)
    assert p.calc_row_length({}) == 1
    with pytest.raises(TypeError):
        p.calc_row_length(None)


def test_profile_set(make_profile, folders, scratch, records):
    vkdb.load_sql_file(scratch.name, os.path.join(vkdb.DB_DIR, "schema36.sql"))
    for name in ("Archiv", "zweit", "bad"):
        make_profile(name, scratch.name)
    assert p.VelkornConnections().connections == {}
    s = p.VelkornConnections(["Archiv.CON", str(folders / "zweit.con")], "bad")
    assert s.profiles == ["archiv", "zweit"] and s.main is s.connections["archiv"]
    s = p.VelkornConnections("archiv", "zweit", "bad", "ARCHIV")
    assert s.profiles == ["archiv", "zweit", "bad", "archiv"] and s.main is not s.connections["archiv"]
    for c in s.connections.values():
        c.user, c.password = vkdb.USER, vkdb.PASSWORD
    s.connections["bad"].password = "wrong"
    s.create_db_engine(pool_size=2)
    assert s.connections["bad"].engine is None and "Fehler bei create_db_engine" in messages(records)
    assert s.main.engine is s.connections["archiv"].engine is not None
    s.connect_db()
    assert sorted(s.db) == ["archiv", "zweit"] and s.main.db is s.connections["archiv"].db
    assert "Fehler bei connect_db" in messages(records)
    s.bind_tables()
    s.disconnect_db()
    assert s.db == {} and s.main.db is None and s.connections["zweit"].db is None

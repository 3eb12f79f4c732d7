"""Settings of the local server that the server's queries and clients need."""

import MySQLdb
import pytest

import vkdb


@pytest.fixture(scope="module")
def conn():
    vkdb.ensure_server()
    c = vkdb.connect()
    yield c
    c.close()


def _var(conn, name):
    cur = conn.cursor()
    cur.execute("SHOW VARIABLES LIKE %s", (name,))
    return cur.fetchone()[1]


def test_sql_mode_allows_the_servers_statements(conn):
    modes = set(_var(conn, "sql_mode").split(","))
    assert not modes & {"ONLY_FULL_GROUP_BY", "NO_BACKSLASH_ESCAPES", "ANSI_QUOTES",
                        "NO_ZERO_DATE", "NO_ZERO_IN_DATE"}
    cur = conn.cursor()
    # grouped read with a non-aggregated column, backslash escapes, zero date
    cur.execute("SELECT a, b FROM (SELECT 1 AS a, 2 AS b UNION SELECT 1, 3) t GROUP BY a")
    assert len(cur.fetchall()) == 1
    cur.execute(r"SELECT 'it\'s', CAST('0000-00-00' AS DATETIME) < '1900-01-01'")
    assert cur.fetchone() == ("it's", 1)


@pytest.mark.parametrize("name,check", [
    ("have_ssl", lambda v: v == "YES"),
    ("max_allowed_packet", lambda v: int(v) >= 64 * 1024 * 1024),
    ("character_set_server", lambda v: v == "utf8mb4"),
    ("lower_case_table_names", lambda v: v == "0"),
    ("bind_address", lambda v: v == "127.0.0.1"),
    ("port", lambda v: int(v) == vkdb.PORT),
])
def test_server_variable(conn, name, check):
    assert check(_var(conn, name)), _var(conn, name)


def test_tls_connection_over_tcp():
    c = vkdb.connect(tcp=True, ssl={"ca": vkdb.SSL_DIR + "/ca-cert.pem"})
    try:
        cur = c.cursor()
        cur.execute("SHOW SESSION STATUS LIKE 'Ssl_cipher'")
        assert cur.fetchone()[1] != ""
    finally:
        c.close()


def test_wrong_password_is_refused():
    with pytest.raises(MySQLdb.OperationalError):
        vkdb.connect(password="not-the-password", tcp=True)


def test_demo_database(conn):
    cur = conn.cursor()
    cur.execute("SELECT userid, username, flags+0 FROM %s.sys_user" % vkdb.quote_name(vkdb.DEMO_DB))
    assert cur.fetchall() == ((1, "admin", 9),)
    cur.execute("SELECT a.arcid, a.`type`, x.rights+0 FROM %s.sys_arc a JOIN %s.sys_arcxs x"
                " ON x.arcid = a.arcid AND x.userid = 1"
                % (vkdb.quote_name(vkdb.DEMO_DB), vkdb.quote_name(vkdb.DEMO_DB)))
    assert cur.fetchall() == ((1, 1, 2 ** 22 - 1),)
    # every index field has its column in the index table it names
    cur.execute("SELECT f.fieldname FROM {0}.sys_addfields f LEFT JOIN information_schema.COLUMNS c"
                " ON c.TABLE_SCHEMA = %s AND c.TABLE_NAME = CONCAT('sys_docidx_', f.indextableid)"
                " AND c.COLUMN_NAME = f.fieldname WHERE c.COLUMN_NAME IS NULL"
                .format(vkdb.quote_name(vkdb.DEMO_DB)), (vkdb.DEMO_DB,))
    assert cur.fetchall() == ()

"""Access to the local MariaDB server of scripts/mariadb.sh for the tests.

Connection settings come from the environment (ctest sets VK_VAR and the
ports, see scripts/test-services.cmake.in), with the defaults of
scripts/mariadb.sh:

    VK_VAR                 <build>/var, the tests' own service folder
                           (server folder $VK_VAR/mariadb)
    VK_DB_SOCKET           $VK_VAR/mariadb/mariadb.sock
    VK_DB_HOST / VK_DB_PORT  127.0.0.1 / the port recorded in the folder
    VK_DB_USER / VK_DB_PASSWORD                velkorn / velkorn
    VK_DB_SEARCH_USER / VK_DB_SEARCH_PASSWORD  velkorn_search / velkorn_search
    VK_DB_DEMO             velkorn_demo

Typical use in a test module::

    import vkdb
    db36 = vkdb.database_fixture(36)          # one fresh database per module

    def test_something(db36):
        db36.execute("INSERT INTO sys_user (userid, username) VALUES (%s, %s)", (5, "x"))
        assert db36.query("SELECT username FROM sys_user") == [("x",)]

Every database made here is named vkt_<tag>_<pid>_<random>, so test modules
running in parallel never share one; the fixture drops it afterwards and
scripts/mariadb.sh drops leftovers when it starts a server.
"""

import os
import re
import secrets
import subprocess
import time

import MySQLdb
import pytest

SOURCE_DIR = os.environ.get("VK_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.environ.get("VK_BUILD_DIR") or os.path.join(SOURCE_DIR, "build")
VAR_DIR = os.environ.get("VK_VAR") or os.path.join(BUILD_DIR, "var")
SERVER_DIR = os.path.join(VAR_DIR, "mariadb")
SOCKET = os.environ.get("VK_DB_SOCKET") or os.path.join(SERVER_DIR, "mariadb.sock")
HOST = os.environ.get("VK_DB_HOST", "127.0.0.1")


def _recorded_port():
    try:
        with open(os.path.join(SERVER_DIR, "port")) as f:
            return int(f.read().strip() or 0)
    except (OSError, ValueError):
        return 0


PORT = int(os.environ.get("VK_DB_PORT") or 0) or _recorded_port()
USER = os.environ.get("VK_DB_USER", "velkorn")
PASSWORD = os.environ.get("VK_DB_PASSWORD", "velkorn")
SEARCH_USER = os.environ.get("VK_DB_SEARCH_USER", "velkorn_search")
SEARCH_PASSWORD = os.environ.get("VK_DB_SEARCH_PASSWORD", "velkorn_search")
DEMO_DB = os.environ.get("VK_DB_DEMO", "velkorn_demo")
SSL_DIR = os.path.join(SERVER_DIR, "ssl")
DB_DIR = os.path.join(SOURCE_DIR, "db")
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "mariadb.sh")

# Files that make a database of each schema, in load order.
SCHEMA_FILES = {
    36: ("schema36.sql", "sp_search.sql", "sp_search_watch.sql"),
    35: ("schema35.sql",),
}
CHARSETS = {36: ("utf8mb4", "utf8mb4_unicode_ci"), 35: ("latin1", "latin1_german1_ci")}
# Per-archive tables of schema 35; schema35.sql creates them for stem a1.
ARCHIVE35_PREFIXES = ("arc_", "hst_", "com_", "slw_", "sts_", "cfg_")


def connect(database=None, *, user=None, password=None, tcp=False, **kwargs):
    """A MySQLdb connection as the application account (autocommit on).

    tcp=True goes through 127.0.0.1:PORT instead of the socket."""
    args = dict(user=user or USER, passwd=PASSWORD if password is None else password,
                charset="utf8mb4", use_unicode=True, autocommit=True,
                init_command="SET NAMES utf8mb4 COLLATE utf8mb4_unicode_ci")
    if tcp:
        args.update(host=HOST, port=PORT)
    else:
        args.update(unix_socket=SOCKET)
    if database:
        args["db"] = database
    args.update(kwargs)
    return MySQLdb.connect(**args)


def general_log_on():
    """Sends the database server's general log to its table, empties it and
    switches it on, as the operating system's root user over the socket;
    returns what general_log_restore puts back. A statement shows its
    values in the log only when it was prepared while the log was on."""
    admin = connect(user="root", password="")
    try:
        cur = admin.cursor()
        cur.execute("SELECT @@log_output, @@general_log")
        out, on = cur.fetchone()
        cur.execute("SET GLOBAL log_output = 'TABLE'")
        cur.execute("TRUNCATE mysql.general_log")
        cur.execute("SET GLOBAL general_log = 1")
    finally:
        admin.close()
    return out, on


def general_log_restore(state):
    admin = connect(user="root", password="")
    try:
        cur = admin.cursor()
        cur.execute("SET GLOBAL general_log = %s" % int(state[1]))
        cur.execute("TRUNCATE mysql.general_log")
        cur.execute("SET GLOBAL log_output = '%s'" % state[0])
    finally:
        admin.close()


def available():
    try:
        connect().close()
        return True
    except MySQLdb.Error:
        return False


def ensure_server():
    """Starts the server with scripts/mariadb.sh unless it answers already
    (so that plain pytest works without ctest's start fixture)."""
    global PORT
    if available():
        return
    subprocess.run(["sh", SCRIPT, "start"], check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, VK_DB_FAST="1", VK_VAR=VAR_DIR))
    PORT = PORT or _recorded_port()
    for _ in range(100):
        if available():
            return
        time.sleep(0.1)
    raise RuntimeError("MariaDB does not answer on %s" % SOCKET)


def quote_name(name):
    """Backtick-quoted identifier (inner backticks doubled)."""
    return "`" + str(name).replace("`", "``") + "`"


def unique_name(tag="db"):
    tag = re.sub(r"[^a-z0-9]+", "_", str(tag).lower()).strip("_")[:30] or "db"
    return "vkt_%s_%d_%s" % (tag, os.getpid(), secrets.token_hex(3))


def load_sql_file(database, path):
    """Runs an SQL file (DELIMITER blocks allowed) with the mariadb client."""
    with open(path, "rb") as f:
        subprocess.run(
            ["mariadb", "--no-defaults", "--protocol=socket", "--socket=" + SOCKET,
             "--user=" + USER, "--password=" + PASSWORD, "--database=" + database,
             "--batch", "--default-character-set=utf8mb4"],
            stdin=f, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def grant_search_account(database, account=None):
    """Gives the search account (SEARCH_USER, or `account`) on `database`
    the rights of db/search_grants.sql, taking away what it held there, as
    the installation steps do. The test server's search account holds no
    right on a test database until then."""
    script = open(os.path.join(DB_DIR, "search_grants.sql"), "rb").read()
    head = ("SET @vk_db = '%s', @vk_account = '%s';\n"
            % tuple(v.replace("\\", "\\\\").replace("'", "''") for v in (database, account or SEARCH_USER)))
    subprocess.run(
        ["mariadb", "--no-defaults", "--protocol=socket", "--socket=" + SOCKET,
         "--user=" + USER, "--password=" + PASSWORD, "--batch", "--default-character-set=utf8mb4"],
        input=head.encode("utf-8") + script, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def insert_rows(cur, table, columns, rows):
    """Inserts `rows` (tuples in the order of `columns`, a text such as
    "userid, username") into `table` with one bound statement."""
    marks = ", ".join(["%s"] * len([c for c in columns.split(",") if c.strip()]))
    cur.executemany("INSERT INTO %s (%s) VALUES (%s)" % (table, columns, marks), rows)


def create_database(schema=36, tag="db", *, doctxt=True, archives35=("a1",)):
    """Creates an empty database of schema 36 or 35 from the project's DDL and
    returns its name.

    doctxt=False drops sys_doctxt (the layout that keeps the texts in
    sys_doc). archives35: stems that get the per-archive tables of schema 35
    (the DDL makes a1; further stems are copies of its structure)."""
    if schema not in SCHEMA_FILES:
        raise ValueError("schema must be 36 or 35")
    ensure_server()
    name = unique_name(tag)
    charset, collation = CHARSETS[schema]
    conn = connect()
    try:
        conn.cursor().execute("CREATE DATABASE %s CHARACTER SET %s COLLATE %s"
                              % (quote_name(name), charset, collation))
    finally:
        conn.close()
    try:
        for f in SCHEMA_FILES[schema]:
            load_sql_file(name, os.path.join(DB_DIR, f))
        conn = connect(name)
        try:
            cur = conn.cursor()
            if schema == 36 and not doctxt:
                cur.execute("DROP TABLE sys_doctxt")
            if schema == 35:
                for stem in archives35:
                    if stem != "a1":
                        add_archive35(conn, stem)
                if "a1" not in archives35:
                    for p in ARCHIVE35_PREFIXES:
                        cur.execute("DROP TABLE %s" % quote_name(p + "a1"))
        finally:
            conn.close()
    except Exception:
        drop_database(name)
        raise
    return name


def add_archive35(conn, stem):
    """Creates the per-archive tables of a schema-35 archive stem, with the
    structure of the a1 tables of schema35.sql."""
    if not re.fullmatch(r"[A-Za-z0-9_]{1,50}", stem):
        raise ValueError("bad archive stem %r" % (stem,))
    cur = conn.cursor()
    for p in ARCHIVE35_PREFIXES:
        cur.execute("CREATE TABLE %s LIKE %s" % (quote_name(p + stem), quote_name(p + "a1")))


def drop_database(name):
    """Drops the database and every account's rights on it (which the
    database server would otherwise keep for a database of that name)."""
    conn = connect()
    try:
        cur = conn.cursor()
        cur.execute("DROP DATABASE IF EXISTS %s" % quote_name(name))
        kept = 0
        for table in ("db", "tables_priv", "columns_priv", "procs_priv"):
            kept += cur.execute("DELETE FROM mysql.%s WHERE Db = %%s" % table, (name,))
        if kept:
            cur.execute("FLUSH PRIVILEGES")
    finally:
        conn.close()


class Database:
    """A database of this run: name, schema, and short-cuts for statements.

    execute/query take bound parameters in MySQLdb's %s style."""

    def __init__(self, name, schema):
        self.name = name
        self.schema = schema
        self._conn = None

    def connect(self, **kwargs):
        return connect(self.name, **kwargs)

    @property
    def conn(self):
        if self._conn is None:
            self._conn = connect(self.name)
        return self._conn

    def execute(self, sql, params=None):
        cur = self.conn.cursor()
        cur.execute(sql, params)
        return cur.rowcount

    def query(self, sql, params=None):
        cur = self.conn.cursor()
        cur.execute(sql, params)
        return list(cur.fetchall())

    def columns(self, table):
        """Column names of a table in table order."""
        return [r[0] for r in self.query(
            "SELECT COLUMN_NAME FROM information_schema.COLUMNS"
            " WHERE TABLE_SCHEMA = %s AND TABLE_NAME = %s ORDER BY ORDINAL_POSITION",
            (self.name, table))]

    def tables(self):
        return [r[0] for r in self.query(
            "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = %s",
            (self.name,))]

    def grant_search_account(self, account=None):
        grant_search_account(self.name, account)

    def close(self):
        if self._conn is not None:
            self._conn.close()
            self._conn = None

    def drop(self):
        self.close()
        drop_database(self.name)


def fresh_database(schema=36, tag="db", **kwargs):
    """A new Database object (see create_database for the options)."""
    return Database(create_database(schema, tag, **kwargs), schema)


def database_fixture(schema=36, scope="module", **kwargs):
    """A pytest fixture giving a fresh Database of the schema, dropped after
    its scope. Assign it to a module-level name::

        db36 = vkdb.database_fixture(36)
    """

    @pytest.fixture(scope=scope)
    def _fixture(request):
        tag = "%s_%d" % (request.node.name.rsplit(".", 1)[0].replace("test_", ""), schema)
        db = fresh_database(schema, tag, **kwargs)
        try:
            yield db
        finally:
            db.drop()

    return _fixture

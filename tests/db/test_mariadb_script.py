"""scripts/mariadb.sh on a folder of its own: start, leftovers, stop."""

import os
import signal
import socket
import subprocess
import time

import pytest

import vkdb
from test_sp_search import NAMES


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def script_env(tmp_path):
    # short folder name: unix socket paths are limited to about 100 bytes
    env = dict(os.environ, VK_VAR=str(tmp_path / "v"), VK_DB_PORT=str(_free_port()))
    env.pop("VK_DB_SOCKET", None)
    env.pop("VK_DB_FAST", None)  # the run command's durable default
    yield env
    subprocess.run(["sh", vkdb.SCRIPT, "stop"], env=env, capture_output=True)


def _alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split()[2] != "Z"
    except OSError:
        return False


def _run(env, *args):
    return subprocess.run(["sh", vkdb.SCRIPT, *args], env=env, capture_output=True, text=True,
                          timeout=300)


def _query(env, sql):
    sock = os.path.join(env["VK_VAR"], "mariadb", "mariadb.sock")
    c = vkdb.connect(unix_socket=sock)
    try:
        cur = c.cursor()
        cur.execute(sql)
        return cur.fetchall()
    finally:
        c.close()


def test_start_survives_leftovers_of_a_killed_server(script_env):
    env = script_env
    first = _run(env, "start")
    assert first.returncode == 0, first.stderr
    assert _query(env, "SELECT COUNT(*) FROM velkorn_demo.sys_user") == ((1,),)
    _query(env, "CREATE DATABASE vkt_leftover")
    # a demo database made before these indexes were part of the schema
    added = [("sys_doc", "ix_doc_arc_date", "arcid,docdate"), ("sys_timer", "ix_timer_doc_status", "gdocid,status")]
    for table, index, _ in added:
        _query(env, "DROP INDEX %s ON velkorn_demo.%s" % (index, table))

    # a second start while it runs reuses it, and adds the missing indexes
    again = _run(env, "start")
    assert again.returncode == 0, again.stderr
    assert "already answers" in again.stderr
    for table, index, columns in added:
        assert _query(env, "SELECT GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX) FROM information_schema.STATISTICS"
                           " WHERE TABLE_SCHEMA = 'velkorn_demo' AND TABLE_NAME = '%s'"
                           " AND INDEX_NAME = '%s'" % (table, index)) == ((columns,),), index

    # durable: a commit is on disk before it is confirmed
    assert _query(env, "SELECT @@innodb_flush_log_at_trx_commit, @@innodb_doublewrite") == ((1, 1),)
    _query(env, "CREATE DATABASE IF NOT EXISTS kept")
    _query(env, "CREATE TABLE kept.t (v INT) ENGINE=InnoDB")

    # kill it hard right after a commit: pid file and socket stay behind
    base = os.path.join(env["VK_VAR"], "mariadb")
    pid = int(open(os.path.join(base, "mariadbd.pid")).read())
    _query(env, "INSERT INTO kept.t VALUES (42)")
    os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + 30
    while _alive(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert os.path.exists(os.path.join(base, "mariadb.sock"))

    third = _run(env, "start")
    assert third.returncode == 0, third.stderr
    assert _run(env, "status").returncode == 0
    # the data folder was kept, test databases of the killed run are gone
    names = {r[0] for r in _query(env, "SHOW DATABASES")}
    assert "velkorn_demo" in names and "vkt_leftover" not in names
    assert _query(env, "SELECT v FROM kept.t") == ((42,),), "committed row lost"

    stop = _run(env, "stop")
    assert stop.returncode == 0, stop.stderr
    assert _run(env, "status").returncode != 0
    assert not os.path.exists(os.path.join(base, "mariadbd.pid"))


def _as_search_account(env, sql):
    """`sql` run by the MariaDB command-line client as the search account
    over TCP on the demo database: (exit code, output, error text)."""
    p = subprocess.run(["mariadb", "--no-defaults", "--protocol=tcp", "--host=127.0.0.1",
                        "--port=" + env["VK_DB_PORT"], "--user=velkorn_search", "--password=velkorn_search",
                        "--database=velkorn_demo", "--batch", "--skip-column-names", "-e", sql],
                       capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


def test_the_demo_search_account_runs_the_watch_and_nothing_else(script_env):
    """The search account of the run command's installation, tried with the
    MariaDB client: the search procedure and the resubmissions are closed
    to it, the watch is not; a start on a folder of an earlier version takes
    back what that one granted."""
    env = script_env
    started = _run(env, "start")
    assert started.returncode == 0, started.stderr
    _query(env, "INSERT INTO velkorn_demo.sys_user (userid, username) VALUES (4711, 'Jörg Ærøskøbing')")
    _query(env, "INSERT INTO velkorn_demo.sys_doc (gdocid, arcid, docname) VALUES (471100, 1, 'Übergabe')")
    _query(env, "INSERT INTO velkorn_demo.sys_timer (timid, gdocid, userid_work, `date`, `comment`)"
                " VALUES (471100, 471100, 4711, CURDATE(), 'Geheimnis für Jörg')")
    everyone = "CALL sp_search(%s)" % ", ".join("1" if n == "prm_userid" else "NULL" for n in NAMES)

    def check():
        for statement in (everyone, "SELECT `comment` FROM sys_timer", "SELECT timid FROM sys_timer",
                          "SELECT * FROM sys_holiday", "SELECT * FROM sys_arcxs"):
            code, out, err = _as_search_account(env, statement)
            assert code != 0 and "denied" in err and "Geheimnis" not in out, (statement, out, err)
        assert _as_search_account(env, "CALL sp_search_watch(4711, CURDATE())")[:2] == (0, "471100\n")
        assert _as_search_account(env, "SELECT userid FROM sys_user WHERE username = 'Jörg Ærøskøbing'")[:2] == \
            (0, "4711\n")

    check()
    # the rights an earlier version gave, on the demo and on every test database
    for host in ("localhost", "127.0.0.1"):
        _query(env, "GRANT EXECUTE ON PROCEDURE velkorn_demo.sp_search TO velkorn_search@'%s'" % host)
        _query(env, "GRANT SELECT ON velkorn_demo.sys_timer TO velkorn_search@'%s'" % host)
        _query(env, "GRANT SELECT, EXECUTE ON `vkt\\_%%`.* TO velkorn_search@'%s'" % host)
    assert _as_search_account(env, everyone)[0] == 0
    again = _run(env, "start")
    assert again.returncode == 0, again.stderr
    check()
    assert _query(env, "SELECT COUNT(*) FROM mysql.db WHERE User = 'velkorn_search'") == ((0,),)

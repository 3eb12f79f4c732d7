"""scripts/mariadb.sh and scripts/slapd.sh on service folders of their own:
two folders side by side (as two clones would), ports below the ephemeral
range, ports taken by other programs, leases of test runs, log tails."""
import os
import socket
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

import vkdb

SCRIPTS = os.path.join(vkdb.SOURCE_DIR, "scripts")
PORT_SETTINGS = ("VK_DB_PORT", "VK_DB_SOCKET", "VK_LDAP_PORT", "VK_LDAPS_PORT")


def run(env, script, *args, timeout=600):
    return subprocess.run(["sh", os.path.join(SCRIPTS, script), *args], env=env, capture_output=True, text=True,
                          timeout=timeout)


def folder_env(path, **extra):
    env = {k: v for k, v in os.environ.items() if k not in PORT_SETTINGS}
    env.update(VK_VAR=str(path), **extra)
    return env


@pytest.fixture
def folders(tmp_path):
    """Service folders (short names: socket paths are limited); every
    server started in them is stopped afterwards."""
    made = []

    def make(name, **extra):
        env = folder_env(tmp_path / name, **extra)
        made.append(env)
        return env

    yield make
    for env in made:
        for script in ("slapd.sh", "mariadb.sh"):
            run(env, script, "stop")


def recorded(env, service, name="port"):
    with open(os.path.join(env["VK_VAR"], service, name)) as f:
        return int(f.read())


def ldap_answers(port):
    return subprocess.run(["ldapsearch", "-x", "-LLL", "-H", "ldap://127.0.0.1:%d" % port, "-s", "base", "-b", "",
                           "-o", "nettimeout=5", "namingContexts"], capture_output=True).returncode == 0


def db_port_of(env):
    sock = os.path.join(env["VK_VAR"], "mariadb", "mariadb.sock")
    c = vkdb.connect(unix_socket=sock)
    try:
        cur = c.cursor()
        cur.execute("SELECT @@port")
        return cur.fetchone()[0]
    finally:
        c.close()


@pytest.fixture
def holder():
    """A foreign program listening on a free port of the services' range."""
    with socket.socket() as s:
        for port in range(19990, 10000, -7):
            try:
                s.bind(("127.0.0.1", port))
                break
            except OSError:
                continue
        s.listen()
        yield port


def test_two_folders_side_by_side(folders):
    a, b = folders("a"), folders("b")
    starts = [(env, script) for env in (a, b) for script in ("mariadb.sh", "slapd.sh")]
    with ThreadPoolExecutor(len(starts)) as pool:
        done = list(pool.map(lambda s: run(s[0], s[1], "start"), starts))
    for r in done:
        assert r.returncode == 0, r.stderr
    ports = [recorded(env, svc, name) for env in (a, b)
             for svc, name in (("mariadb", "port"), ("slapd", "port"), ("slapd", "ldaps-port"))]
    assert len(set(ports)) == 6
    assert all(10000 <= p < min(20000, int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0]))
               for p in ports), ports
    assert db_port_of(a) == recorded(a, "mariadb") and db_port_of(b) == recorded(b, "mariadb")

    # stopping one folder's servers leaves the other's alone
    assert run(a, "mariadb.sh", "stop").returncode == 0 and run(a, "slapd.sh", "stop").returncode == 0
    assert run(b, "mariadb.sh", "status").returncode == 0 and ldap_answers(recorded(b, "slapd"))

    # a folder whose recorded port now belongs to another folder's server
    # starts a server of its own instead of taking that one for its own
    with open(os.path.join(a["VK_VAR"], "slapd", "port"), "w") as f:
        f.write(str(recorded(b, "slapd")))
    again = run(a, "slapd.sh", "start")
    assert again.returncode == 0, again.stderr
    assert "is in use by slapd" in again.stderr and "already answers" not in again.stderr
    assert recorded(a, "slapd") != recorded(b, "slapd") and ldap_answers(recorded(a, "slapd"))


@pytest.mark.parametrize("script,setting", [
    ("mariadb.sh", "VK_DB_PORT"),
    ("slapd.sh", "VK_LDAP_PORT"),
    ("slapd.sh", "VK_LDAPS_PORT"),
])
def test_port_taken_by_another_program(folders, holder, script, setting):
    env = folders("t", **{setting: str(holder)})
    r = run(env, script, "start")
    assert r.returncode == 1
    assert r.stderr.strip().splitlines()[-1].endswith(
        "port %d is in use by python3 (pid %d); set %s to a free port" % (holder, os.getpid(), setting)), r.stderr
    assert "Address already in use" not in r.stderr


def test_recorded_port_taken_meanwhile_is_replaced(folders, holder):
    env = folders("r")
    os.makedirs(os.path.join(env["VK_VAR"], "slapd"))
    with open(os.path.join(env["VK_VAR"], "slapd", "port"), "w") as f:
        f.write(str(holder))
    r = run(env, "slapd.sh", "start")
    assert r.returncode == 0, r.stderr
    assert "port %d is in use by python3" % holder in r.stderr
    assert recorded(env, "slapd") != holder and ldap_answers(recorded(env, "slapd"))


def test_leases_stop_only_what_a_test_run_started(folders):
    env = folders("l")
    # started by hand: a test run's lease and release leave it running
    assert run(env, "slapd.sh", "start").returncode == 0
    assert run(env, "slapd.sh", "lease", "4000001").returncode == 0
    assert run(env, "slapd.sh", "release", "4000001").returncode == 0
    assert run(env, "slapd.sh", "status").returncode == 0
    assert run(env, "slapd.sh", "stop").returncode == 0
    # started by a lease: it runs until the last live lease is released; a
    # lease of a run that ended (no such process) does not count
    mine = str(os.getpid())
    for who in ("4000002", mine):
        assert run(env, "slapd.sh", "lease", who).returncode == 0
    r = run(env, "slapd.sh", "release", "999999999")
    assert r.returncode == 0 and "still leased by %s" % mine in r.stderr, r.stderr
    assert run(env, "slapd.sh", "status").returncode == 0
    assert run(env, "slapd.sh", "release", mine).returncode == 0
    assert run(env, "slapd.sh", "status").returncode != 0


def test_failed_start_shows_only_its_own_log_lines(folders):
    env = folders("f")
    base = os.path.join(env["VK_VAR"], "slapd")
    assert run(env, "slapd.sh", "start").returncode == 0
    assert run(env, "slapd.sh", "stop").returncode == 0
    with open(os.path.join(base, "slapd.log"), "a") as f:
        f.write("LINE OF AN EARLIER START\n")
    with open(os.path.join(base, "data", "data.mdb"), "wb") as f:
        f.write(b"\0garbage" * 512)
    r = run(env, "slapd.sh", "start")
    assert r.returncode == 1 and "exited during start-up" in r.stderr, r.stderr
    assert "LINE OF AN EARLIER START" not in r.stderr and len(r.stderr.splitlines()) > 1, r.stderr

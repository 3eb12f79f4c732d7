"""Directory browsing against the test directory of scripts/slapd.sh: the
connection of a worker (plain LDAP, LDAPS, StartTLS, retries, trace file)
and the tree and user requests through the running server (paging,
referrals to the second domain, not-found and error answers)."""
import logging
import os
import re
import uuid

import pytest

import serverkit
import vkdb
from serverkit import mods_fixture, InProcessServer, Server, write_profile

db36 = vkdb.database_fixture(36)

VAR_DIR = os.environ.get("VK_VAR") or os.path.join(vkdb.SOURCE_DIR, "var")
CA = os.path.join(VAR_DIR, "slapd", "ssl", "ca-cert.pem")
PORT = int(os.environ.get("VK_LDAP_PORT", "53389"))
SPORT = int(os.environ.get("VK_LDAPS_PORT", "53636"))
LDAP_PW = os.environ.get("VK_LDAP_USERPW", "Geheim-123")
PLAIN = "127.0.0.1:%d" % PORT


def second_port():
    with open(os.path.join(VAR_DIR, "slapd", "port2")) as f:
        return int(f.read())
AD = "ou=ad,dc=velkorn,dc=test"
PW = "pw" + uuid.uuid4().hex[:8]
LOGGER = "Main.VelkornWorkerThread"


mods = mods_fixture()


def add_admin(db36):
    db36.execute("DELETE FROM sys_user")
    db36.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (1, 'admin', %s, "
                 "'enabled,admin')", (PW,))


@pytest.fixture
def server(mods, db36, tmp_path, monkeypatch):
    monkeypatch.setattr(mods.core.VelkornWorkerThread, "ldap_retry_pause", 0.01)
    monkeypatch.setattr(mods.core.VelkornWorkerThread, "ldap_timeout", 3.0)
    add_admin(db36)
    (tmp_path / "logs").mkdir(exist_ok=True)
    # In-process: the tests call a worker's directory connection directly,
    # with the profile object's settings changed between the calls.
    s = InProcessServer(mods, str(tmp_path), write_profile(mods, str(tmp_path), db36), workers=1)
    s.srv.ldapdebug = False
    s.srv.ldap_sizelimit = 1000
    configure(s.srv.con.connections["demo"])
    yield s
    s.stop()


def configure(con, domains=("velkorn.test", "second.test"), controllers=None, ssl=False, tls=False):
    con.domains = list(domains)
    second = "127.0.0.1:%d" % second_port()
    con.domaincontrollers = controllers if controllers is not None else {
        d: (second if d == "second.test" else PLAIN) for d in domains}
    con.use_ldap_ssl = {"": ssl}
    con.use_ldap_tls = {"": tls}
    con.ldap_ssl_port = SPORT
    con.ldap_ssl_cert = CA
    con.ldap_debug = False


@pytest.fixture
def worker(server, mods):
    """The server's worker, serving a job of profile demo (for direct calls)."""
    w = server.workers[0]
    w._job = mods.xml.create_request(reqtype="reqADTree", profile="demo")
    return w


def entries(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= level]


# ------------------------------------------------------------------ connection

def test_connection_transports_names_and_failures(server, worker, caplog):
    con = server.srv.con.connections["demo"]
    cases = [  # (ssl, tls, controller)
        (False, False, PLAIN), (True, False, "127.0.0.1"), (False, True, PLAIN)]
    for ssl, tls, host in cases:
        configure(con, ["velkorn.test"], {"velkorn.test": host}, ssl=ssl, tls=tls)
        assert worker.create_adconnection("alice", LDAP_PW) is not None, (ssl, tls)
    configure(con, ["velkorn.test", "second.test"])
    assert worker.create_adconnection("star*user", LDAP_PW) is not None
    # only the domain named, in lower case
    assert worker.create_adconnection("alice", LDAP_PW, mydomain="SECOND.TEST") is not None
    assert "second.test" in con.use_ldap_ssl and "velkorn.test" in con.use_ldap_ssl
    con.domaincontrollers["nowhere.test"] = PLAIN
    assert worker.create_adconnection("alice", LDAP_PW, mydomain="nowhere.test") is None
    # a wrong password on the first domain: the second is tried
    caplog.set_level(logging.ERROR, logger=LOGGER)
    assert worker.create_adconnection("alice", "wrong") is None
    assert entries(caplog).count("%s Passwort ist falsch" % worker.name) == 2
    # an unreachable controller: five attempts, then the next domain
    caplog.clear()
    configure(con, ["dead.test"], {"dead.test": "127.0.0.1:9"})
    assert worker.create_adconnection("alice", LDAP_PW) is None
    lines = entries(caplog)
    assert [l for l in lines if l.startswith("Fehler bei simple_bind_s")] == [
        "Fehler bei simple_bind_s, Versuch %d" % i for i in range(1, 6)]
    assert any("5 Versuche" in l for l in lines) and "%s base_dn: DC=dead,DC=test" % worker.name in lines


def test_trace_file_without_password(server, worker, tmp_path):
    server.srv.ldapdebug = True
    assert worker.create_adconnection("alice", LDAP_PW) is not None
    files = os.listdir(tmp_path / "logs")
    traces = [f for f in files if re.fullmatch(r"ldap_\d{20}\.log", f)]
    assert len(traces) == 1
    text = (tmp_path / "logs" / traces[0]).read_bytes()
    assert b"ldap_simple_bind_s" in text and LDAP_PW.encode() not in text


# ------------------------------------------------------------------ requests

@pytest.fixture(scope="module")
def launched(mods, db36, tmp_path_factory):
    """The launcher with the test directory's two domains in its profile, its
    log at DEBUG (the tests read the paging and the size limit there)."""
    add_admin(db36)
    folder = str(tmp_path_factory.mktemp("directory"))
    directory = ("Domain=velkorn.test|second.test\ndomaincontroller=%s|127.0.0.1:%d\n"
                 "ldap_ssl_port=%d\nldap_ssl_cert=%s\n" % (PLAIN, second_port(), SPORT, CA))
    s = Server(mods, folder, write_profile(mods, folder, db36, connection=directory), workers=1,
               settings=("ldap_sizelimit=1000",), args=("--log-level", "DEBUG"))
    yield s
    s.stop()


def log_lines(server, start):
    """The processes' log lines written after `start` (a length of the log)."""
    return server.log()[start:].splitlines()


def session(server):
    return serverkit.Session(server, "admin", PW)


def ask(s, reqtype, path, user="alice", password=LDAP_PW):
    con = s.mods.base.VelkornBaseCon
    return s.ask(reqtype, parameter="%s;%s;%s" % (path, user, con._velencrypt(None, password)), timeout=60)


def tree(answer):
    return {e.adpath: (e.adclass, e.has_user) for e in answer.data or []}


def test_tree_levels_and_user_marks(launched):
    server = launched
    s = session(server)
    a = ask(s, "reqADTree", AD)
    assert a.reqtype == "respOK", a.data
    got = tree(a)
    assert got == {
        "ou=sales,%s" % AD: ("organizationalUnit", True),
        "ou=remote,%s" % AD: ("organizationalUnit", True),
        "ou=deep,%s" % AD: ("organizationalUnit", True),          # a user three levels down
        "ou=groupsonly,%s" % AD: ("organizationalUnit", True),    # a group with members
        "ou=emptyonly,%s" % AD: ("organizationalUnit", False),    # only an empty group
        "ou=big,%s" % AD: ("organizationalUnit", False),          # computers only
        "ou=bigusers,%s" % AD: ("organizationalUnit", True),
    }
    # users themselves are left out; a computer is listed
    assert tree(ask(s, "reqADTree", "ou=sales,%s" % AD)) == {
        "cn=salesgroup,ou=sales,%s" % AD: ("group", True), "cn=pc1,ou=sales,%s" % AD: ("computer", False)}
    assert ask(s, "reqADTree", "ou=remote,%s" % AD).data is None            # only users: empty list
    e = ask(s, "reqADTree", "")
    assert (e.reqtype, e.data) == ("respOK", None)
    # 2,500 objects in pages of 1,000
    start = len(server.log())
    a = ask(s, "reqADTree", "ou=big,%s" % AD)
    assert len(a.data) == 2500 and a.data[0].adpath == "cn=pc0000,ou=big,%s" % AD
    assert [l.rsplit(" ", 2)[-2:] for l in log_lines(server, start) if " Pages " in l] == [
        ["Pages", "1"], ["Pages", "2"], ["Pages", "3"]]


def test_tree_errors_and_referrals(launched):
    s = session(launched)
    # a user's name without password is no login (the directory would answer anonymously)
    for reqtype in ("reqADTree", "reqADUser"):
        e = ask(s, reqtype, AD, password="")
        assert (e.reqtype, e.data) == ("respError", "Es konnte keine Verbindung zum Domain-Controller aufgebaut werden")
    missing = "ou=nothere,%s" % AD
    e = ask(s, "reqADTree", missing)
    assert (e.reqtype, e.data) == ("respError", "Es konnte ein AD Objekt nicht gefunden werden:\n%s" % missing)
    # followed into the second domain of the profile
    a = ask(s, "reqADTree", "ou=far,dc=second,dc=test")
    assert (a.reqtype, tree(a)) == ("respOK", {"ou=other,ou=far,dc=second,dc=test": ("organizationalUnit", False)})
    e = ask(s, "reqADTree", "ou=x,dc=other,dc=test")
    assert (e.reqtype, e.data) == ("respError", "Im abgefragten AD-Objekt befinden sich umgeleitete Objekte, "
                                                "die nicht aufgelöst werden können (REFERALLS)")
    e = ask(s, "reqADTree", AD, password="wrong")
    assert (e.reqtype, e.data) == ("respError", "Es konnte keine Verbindung zum Domain-Controller aufgebaut werden")
    assert ask(s, "reqADTree", "a;b").reqtype == "respError"    # four fields


def test_probe_meets_the_size_limit(launched):
    start = len(launched.log())
    a = ask(session(launched), "reqADTree", AD, user="prober")
    assert a.reqtype == "respOK"
    assert tree(a)["ou=bigusers,%s" % AD] == ("organizationalUnit", True)  # the limit counts as a user
    assert any(l.endswith(" sizelimit_exceeded (1)") and " ERROR " in l for l in log_lines(launched, start))


def users(answer):
    return [(e.adpath.split(",")[0], e.samaccountname, e.displayname, e.mail, e.useraccountcontrol, e.adclass)
            for e in answer.data or []]


def test_user_listing(launched):
    s = session(launched)
    a = ask(s, "reqADUser", "ou=sales,%s" % AD)
    assert a.reqtype == "respOK", a.data
    assert users(a) == [("cn=anna", "anna", "Anna Alt", "anna@velkorn.test", "512", "user"),
                        ("cn=ben", "ben", "Ben Bau", None, "512", "user"),
                        ("cn=carla", "carla", "Carla Ort", "carla@velkorn.test", "512", "user")]
    dora = ask(s, "reqADUser", "ou=deep,%s" % AD)
    assert users(dora) == [("cn=dora", "dora", "cn=dora,ou=level2,ou=level1,ou=deep,%s" % AD, None, "512", "user")]
    # a path that is a group: its user members
    g = ask(s, "reqADUser", "cn=salesgroup,ou=sales,%s" % AD)
    assert [u[0] for u in users(g)] == ["cn=carla", "cn=anna"]
    # a member that no longer exists
    e = ask(s, "reqADUser", "ou=groupsonly,%s" % AD)
    assert (e.reqtype, e.data) == ("respError", "Es konnte ein AD Objekt nicht gefunden werden:\n"
                                                "cn=gone,ou=remote,%s" % AD)
    big = ask(s, "reqADUser", "ou=bigusers,%s" % AD)
    assert len(big.data) == 2500
    far = ask(s, "reqADUser", "ou=far,dc=second,dc=test")
    assert [u[:4] for u in users(far)] == [("cn=faruser", "faruser", "Far User", "far@second.test")]
    assert (ask(s, "reqADUser", "").reqtype, ask(s, "reqADUser", "").data) == ("respOK", None)

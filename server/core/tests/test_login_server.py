"""Login through the running server: clients on real sockets, plain and TLS,
against the connector, the login thread, MariaDB and the test slapd of
scripts/slapd.sh.  The login thread's own cases are tested directly in
auth/; here each case takes the whole road through the connector."""
import base64
import hashlib
import logging
import os
import threading
import time

import pytest

import vkdb
from serverkit import InProcessServer, Server, load_mods, make_certs, password_hash, write_profile

LOGGER = "Main.VelkornLoginThread"
ITERATIONS = 1000
LDAP_PORT = int(os.environ.get("VK_LDAP_PORT", "53389"))
LDAPS_PORT = int(os.environ.get("VK_LDAPS_PORT", "53636"))
LDAP_PW = os.environ.get("VK_LDAP_USERPW", "Geheim-123")
CA = os.path.join(vkdb.VAR_DIR, "slapd", "ssl", "ca-cert.pem")
FILTER_NAMES = ["star*user", "paren(x)", "back\\slash", "o'brien"]

db36 = vkdb.database_fixture(36)


def check_hash(stored, password):
    _, _, rounds, salt, key = stored.split("$")
    return hashlib.pbkdf2_hmac("sha256", password.encode(), base64.b64decode(salt), int(rounds), 32) == \
        base64.b64decode(key)


# userid, username, stored password, flags
USERS = [(1, "anna", password_hash("pw-anna", ITERATIONS), "enabled"),
         (2, "ben", password_hash("pw-ben", ITERATIONS), ""),
         (3, "cleo", password_hash("pw-cleo", ITERATIONS), "enabled,deleted"),
         (4, "lena", None, "enabled"),            # legacy transfer form, set by its test
         (5, "dora", password_hash("pw-dora", ITERATIONS), "enabled"),
         (6, "emil", None, "enabled"),            # a hash of fewer rounds, set by its test
         (7, "alice", None, "enabled,from_ad"),
         (8, "bob", None, "enabled,from_ad"),
         (9, "carol", None, "from_ad"),
         (20, "Jörg Σωκράτης", password_hash("pw-jörg-ß", ITERATIONS), "deleted")] + \
    [(10 + i, n, None, "enabled,from_ad") for i, n in enumerate(FILTER_NAMES)]
# userid, username, display name, password: accounts that share a display
# name (H. Müller's row before K. Müller's; one name with as many accounts
# as a login tries, one with more; a local account beside a directory one)
SHARED = [(30, "hmüller", "Müller", "pw-h-müller"), (31, "kmüller", "Müller", "pw-k-müller"),
          (32, "iris", "Σωκράτης Ω", "pw-iris-ø")] + \
    [(40 + i, "þór%d" % i, "Þór 五", "pw-þór-%d" % i) for i in range(5)] + \
    [(50 + i, "ærø%d" % i, "Ærø Ωmega", "pw-ærø-%d" % i) for i in range(6)]
AMBIGUOUS = "Der Anzeigename ist nicht eindeutig. Bitte melden Sie sich über den eindeutigen Benutzernamen an."
ARCXS = [(1, 1, 0, "list"), (1, 0, 20, "modify"), (2, 0, 20, "read"), (3, 0, 0, "write"), (4, 0, 20, None)]
RIGHTS = {1: {1: 1 | 4, 2: 2}, 7: {3: 8}}   # anna: own row and her group's; alice: no group, so group 0


@pytest.fixture(scope="module")
def mods():
    import kvqServerCore  # noqa: F401  (a broken import fails, never skips)
    return load_mods()


@pytest.fixture(scope="module")
def users(db36):
    cur = db36.conn.cursor()
    cur.executemany("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (%s, %s, %s, %s)", USERS)
    cur.executemany("INSERT INTO sys_user (userid, username, displayname, userpass, flags) "
                    "VALUES (%s, %s, %s, %s, 'enabled')",
                    [(u, n, d, password_hash(p, ITERATIONS)) for u, n, d, p in SHARED])
    cur.execute("UPDATE sys_user SET displayname = 'Σωκράτης Ω' WHERE userid = 8")  # a directory account
    cur.execute("INSERT INTO sys_group (groupid, groupname, flags) VALUES (20, 'staff', 'enabled')")
    cur.execute("INSERT INTO sys_groupuser (groupid, userid) VALUES (20, 1)")
    cur.executemany("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (%s, %s, %s, %s)", ARCXS)
    db36.conn.commit()
    return db36


@pytest.fixture(scope="module")
def fast():
    mp = pytest.MonkeyPatch()
    login = load_mods().core.VelkornLoginThread
    mp.setattr(login, "ldap_retry_pause", 0.1)
    mp.setattr(login, "ldap_timeout", 3.0)
    mp.setenv("VELKORN_PASSWORD_ITERATIONS", str(ITERATIONS))
    yield
    mp.undo()


PROFILES = {
    "demo": ("", ""),
    "viele": ("", ""),     # the concurrent logins' sessions, apart from the other tests'
    "kurz": ("auto_reconnect=1\n", ""),
    "ldap": ("", "Domain=velkorn.test\ndomaincontroller=127.0.0.1:%d\n" % LDAP_PORT),
    "ldaps": ("", "Domain=velkorn.test\ndomaincontroller=127.0.0.1\nldap_ssl=true\nldap_ssl_port=%d\n"
                  "ldap_ssl_cert=%s\n" % (LDAPS_PORT, CA)),
    "starttls": ("", "Domain=velkorn.test\ndomaincontroller=127.0.0.1:%d\nldap_tls=true\nldap_ssl_cert=%s\n"
                     % (LDAP_PORT, CA)),
    "dead": ("", "Domain=velkorn.test\ndomaincontroller=127.0.0.1:9\n"),
}


@pytest.fixture(scope="module", params=["plain", "tls"])
def server(request, mods, users, fast, tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("server-" + request.param))
    if request.param == "tls":
        make_certs(folder)
    paths = [write_profile(mods, folder, users, name, server, connection)
             for name, (server, connection) in PROFILES.items()]
    # In-process: the tests that take it read the login thread's tables,
    # give a profile a time-out below the reader's minimum or lengthen the
    # directory's retry pause.
    s = InProcessServer(mods, folder, paths, workers=1)
    assert s.tls is (request.param == "tls")
    s.srv.con.connections["kurz"].user_timeout = 1   # the profile reader allows no less than 60
    yield s
    s.stop()


@pytest.fixture(scope="module", params=["plain", "tls"])
def launched(request, mods, users, fast, tmp_path_factory):
    """The launcher for the same profiles, its log at DEBUG; all the
    clients share one address, so no refusal's delay may hold them back."""
    folder = str(tmp_path_factory.mktemp("launched-" + request.param))
    if request.param == "tls":
        make_certs(folder)
    paths = [write_profile(mods, folder, users, name, server, connection)
             for name, (server, connection) in PROFILES.items()]
    s = Server(mods, folder, paths, workers=1, settings=("login_delay_free=1000000",), args=("--log-level", "DEBUG"))
    assert s.tls is (request.param == "tls")
    yield s
    s.stop()


@pytest.fixture
def on_launcher(launched):
    opened = []

    def make():
        c = launched.client()
        opened.append(c)
        return c

    yield make
    for c in opened:
        c.close()


def assert_served(server, profile, answer, userid):
    """A login's session, and a request of it on a new connection (another
    process) answered past the session check."""
    assert (answer.reqtype, answer.userid) == ("respAuth", userid), answer.__dict__
    assert len(answer.sid) == 32 and int(answer.sid, 16) >= 0
    c = server.client()
    try:
        req = server.mods.xml.create_request(profile=profile, userid=userid, sessionid=answer.sid)
        req._kvqReq__reqtype = "reqGetClasses"
        c.send_obj(req)
        a = c.answer()
        assert (a.reqtype, a.data) == ("respDocError", "classifier not loaded"), a.data
    finally:
        c.close()


def log_since(server, start):
    return server.log()[start:].splitlines()


@pytest.fixture
def client(server):
    opened = []

    def make():
        c = server.client(tls=server.tls)
        opened.append(c)
        return c

    yield make
    for c in opened:
        c.close()


def wait_for(cond, seconds=5):
    deadline = time.time() + seconds
    while not cond():
        assert time.time() < deadline, "condition not reached"
        time.sleep(0.02)


def assert_session(server, profile, answer, userid):
    assert (answer.reqtype, answer.userid) == ("respAuth", userid), answer.__dict__
    assert len(answer.sid) == 32 and int(answer.sid, 16) >= 0
    assert (userid, answer.sid) in server.srv.authuser[profile]
    assert server.srv.user[profile][userid].id == userid


@pytest.mark.parametrize("name, password, refusal", [
    ("anna", "pw-anna", None),
    ("ANNA", "pw-anna", None),
    ("anna", "pw-annA", "Das Passwort ist falsch."),
    ("anna", "", "Das Passwort ist falsch."),
    ("niemand", "pw-anna", "Das Passwort ist falsch."),  # as for a wrong password
    # an account's state is told only to the one who proves its password
    ("ben", "pw-ben", "Der Benutzer wurde deaktiviert."),
    ("cleo", "pw-cleo", "Der Benutzer wurde gelöscht."),
    ("ben", "pw-bem", "Das Passwort ist falsch."),
    ("cleo", "", "Das Passwort ist falsch."),
    ("jörg σωκράτης", "pw-jörg-ß", "Der Benutzer wurde gelöscht."),
    ("jörg σωκράτης", "pw-jörg-ss", "Das Passwort ist falsch."),
    ("ldap:carol", LDAP_PW, "Der Benutzer wurde deaktiviert."),   # disabled directory user
    ("ldap:carol", LDAP_PW + "ö", "Das Passwort ist falsch."),
    ("ldap:alice", "", "Das Passwort ist falsch."),     # no directory call, nor a text of its own
    ("dead:carol", LDAP_PW, "Das Passwort ist falsch."),  # no directory: no text of its own
    # an ambiguous display name: the password of any of its accounts proves it
    ("Müller", "pw-h-müller", AMBIGUOUS),
    ("Müller", "pw-k-müller", AMBIGUOUS),
    ("MÜLLER", "pw-k-müller", AMBIGUOUS),
    ("Müller", "pw-müller", "Das Passwort ist falsch."),
    ("Þór 五", "pw-þór-4", AMBIGUOUS),                   # as many accounts as a login tries
    ("Ærø Ωmega", "pw-ærø-0", "Das Passwort ist falsch."),  # more: no account is tried
    ("ldap:Σωκράτης Ω", LDAP_PW, AMBIGUOUS),             # the directory account's bind
    ("ldap:Σωκράτης Ω", "pw-iris-ø", AMBIGUOUS),         # the local account's password
    ("ldap:Σωκράτης Ω", "pw-iris-o", "Das Passwort ist falsch."),
    ("dead:Σωκράτης Ω", "pw-iris-ø", AMBIGUOUS),         # a directory outage proves nothing, nor fails it
    ("dead:Σωκράτης Ω", LDAP_PW, "Das Passwort ist falsch."),
])
def test_database_login(launched, on_launcher, name, password, refusal):
    profile, _, name = name.rpartition(":")
    a = on_launcher().login(profile or "demo", name, password)
    if refusal is None:
        assert_served(launched, "demo", a, 1)
    else:
        assert (a.reqtype, a.data, a.datatype) == ("respAuthError", refusal, "text")
        assert not a.sessionid    # no session


def test_legacy_stored_form_becomes_a_hash(launched, on_launcher, users, mods):
    server, client = launched, on_launcher
    start = len(server.log())
    legacy = mods.base.VelkornBaseCon._velencrypt(None, "pw-lena")
    users.execute("UPDATE sys_user SET userpass = %s WHERE userid = 4", (legacy,))

    def stored():
        users.conn.commit()
        return users.query("SELECT userpass FROM sys_user WHERE userid = 4")[0][0]

    assert_served(server, "demo", client().login("demo", "lena", "pw-lena"), 4)
    hashed = stored()
    assert hashed.startswith("$pbkdf2-sha256$%d$" % ITERATIONS) and check_hash(hashed, "pw-lena")
    assert_served(server, "demo", client().login("demo", "lena", "pw-lena"), 4)
    assert client().login("demo", "lena", "pw-Lena").data == "Das Passwort ist falsch."
    assert stored() == hashed
    lines = log_since(server, start)
    assert any("Main.VelkornLoginThread" in line for line in lines)    # the log is at DEBUG
    assert not any("pw-lena" in line or legacy in line for line in lines)


def test_hash_of_fewer_rounds_is_made_anew_at_login(launched, on_launcher, users):
    server, client = launched, on_launcher
    start = len(server.log())
    weak = password_hash("pw-emil", ITERATIONS // 2)
    users.execute("UPDATE sys_user SET userpass = %s WHERE userid = 6", (weak,))

    def stored():
        users.conn.commit()
        return users.query("SELECT userpass FROM sys_user WHERE userid = 6")[0][0]

    # a refused login leaves it as it is
    assert client().login("demo", "emil", "pw-emiL").data == "Das Passwort ist falsch."
    assert stored() == weak
    assert_served(server, "demo", client().login("demo", "emil", "pw-emil"), 6)
    hashed = stored()
    assert hashed.startswith("$pbkdf2-sha256$%d$" % ITERATIONS) and check_hash(hashed, "pw-emil")
    assert any(line.endswith("Passwort-Hash von User 6 mit %d Runden neu gespeichert" % ITERATIONS)
               for line in log_since(server, start))
    assert_served(server, "demo", client().login("demo", "emil", "pw-emil"), 6)
    assert stored() == hashed


def test_concurrent_logins_get_their_own_answers_in_order(on_launcher):
    client = on_launcher
    # name, password, answer (user id, or the refusal)
    tries = [("anna", "pw-anna", 1), ("dora", "pw-dora", 5), ("anna", "pw-dora", "Das Passwort ist falsch."),
             ("dora", "", "Das Passwort ist falsch."), ("DORA", "pw-dora", 5),
             ("ben", "pw-ben", "Der Benutzer wurde deaktiviert."), ("alice", LDAP_PW, 7),
             ("niemand", "pw-anna", "Das Passwort ist falsch."), ("dora", "pw-anna", "Das Passwort ist falsch.")]
    clients = [client() for _ in range(12)]
    # each client goes through the list on its connection, in a rotated order of its own
    orders = [tries[i % len(tries):] + tries[:i % len(tries)] for i in range(len(clients))]
    failures = []

    def one(c, order):
        try:
            for _ in range(2):
                for name, pw, want in order:
                    a = c.login("ldap" if name == "alice" else "viele", name, pw)
                    got = a.userid if a.reqtype == "respAuth" else a.data
                    if got != want:
                        failures.append((name, pw, want, a.__dict__))
        except Exception as e:  # noqa: BLE001 (reported below)
            failures.append(repr(e))

    threads = [threading.Thread(target=one, args=(c, o)) for c, o in zip(clients, orders)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not failures, failures[:3]
    # a login that passes makes the address's refusals forgotten, for the tests after this one
    assert client().login("viele", "dora", "pw-dora").reqtype == "respAuth"


def test_stopped_server_ends_its_check_threads(mods, users, fast, tmp_path, monkeypatch):
    monkeypatch.setattr(mods.core.VelkornLoginThread, "check_threads", 3)

    def threads():
        return len(os.listdir("/proc/self/task"))

    before = threads()
    s = InProcessServer(mods, str(tmp_path), [write_profile(mods, str(tmp_path), users, "demo", "", "")], workers=1)
    try:
        c = s.client()
        # (the module's other server may take it from the shared queue)
        assert c.login("demo", "dora", "pw-dora").reqtype == "respAuth"
        assert threads() >= before + 3
        c.close()
    finally:
        s.stop()
    # A joined thread may stay listed for a moment while the system ends it
    # (longer on a loaded machine); one that runs on stays and fails.
    deadline = time.monotonic() + 5
    while threads() > before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert threads() <= before


@pytest.mark.parametrize("profile, name, userid", [
    ("ldap", "alice", 7), ("ldaps", "alice", 7), ("starttls", "bob", 8)] +
    [("ldap", n, 10 + i) for i, n in enumerate(FILTER_NAMES)] +
    [("ldaps", FILTER_NAMES[0], 10), ("starttls", FILTER_NAMES[1], 11)])
def test_directory_login(launched, on_launcher, profile, name, userid):
    start = len(launched.log())
    assert_served(launched, profile, on_launcher().login(profile, name, LDAP_PW), userid)
    assert not any(LDAP_PW in line for line in log_since(launched, start))
    a = on_launcher().login(profile, name, LDAP_PW + "x")
    assert (a.reqtype, a.data) == ("respAuthError", "Das Passwort ist falsch.")
    assert [line for line in log_since(launched, start) if "Versuch" in line][-1].endswith(
        "Passwort ist falsch, Versuch 1")


def test_unreachable_controller_does_not_hold_other_logins(server, client, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG, LOGGER)
    # five tries with a long pause each: the directory login takes a while
    monkeypatch.setattr(server.mods.core.VelkornLoginThread, "ldap_retry_pause", 1.0)
    directory, database = client(), client()
    directory.send(reqtype="reqAuthenticate", profile="dead", parameter="alice",
                   data=server.mods.base.VelkornBaseCon._velencrypt(None, LDAP_PW))
    deadline = time.time() + 30
    while not any("Fehler bei simple_bind_s, Versuch 1" in r.getMessage() for r in caplog.records):
        assert time.time() < deadline, "the directory login did not start"
        time.sleep(0.02)
    # the bind retries in the pool; the login thread answers the others meanwhile
    assert_session(server, "demo", database.login("demo", "anna", "pw-anna"), 1)
    assert directory.silent(wait=0.01)
    a = directory.answer(timeout=60)
    # the reason stays in the log: the client learns no more than from a wrong password
    assert (a.reqtype, a.data) == ("respAuthError", "Das Passwort ist falsch.")
    msgs = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    tries = [m for m in msgs if "Fehler bei simple_bind_s" in m]
    assert [m.rsplit(" ", 1)[1] for m in tries] == ["1", "2", "3", "4", "5"]
    assert "Timeout: 5 Versuche bei der Anmeldung eines Users an den LDAP-Server erfolglos!" in msgs


def test_relogin_joins_the_session_until_its_last_socket_goes(server, client):
    srv = server.srv
    first, second, other = client(), client(), client()
    a = first.login("demo", "anna", "pw-anna")
    key = (1, a.sid)
    again = second.login("demo", "anna", "pw-anna", userid=1, sessionid=a.sid)
    assert (again.reqtype, again.sid) == ("respAuth", a.sid)
    assert len(srv.authuser["demo"][key]) == 2
    # a session id the server does not know makes a new session
    new = other.login("demo", "anna", "pw-anna", userid=1, sessionid="0" * 32)
    assert new.reqtype == "respAuth" and new.sid not in (a.sid, "0" * 32)
    # a closed connection leaves the session; the last one ends it
    first.close()
    wait_for(lambda: len(srv.authuser["demo"].get(key, ())) == 1)
    second.close()
    wait_for(lambda: key not in srv.authuser["demo"])
    assert 1 in srv.user["demo"]            # the other session keeps the user
    other.close()
    # the user's data goes with the user's last session
    wait_for(lambda: (1, new.sid) not in srv.authuser["demo"] and 1 not in srv.user["demo"])
    assert 1 not in srv.userrights["demo"]


def test_session_times_out_through_the_sweep(server, client):
    srv = server.srv
    c = client()
    a = c.login("kurz", "anna", "pw-anna")
    key = (1, a.sid)
    assert srv.active_user["kurz"][key] is not None and srv.userrights["kurz"][1] == RIGHTS[1]
    # heartbeats keep it past its time-out of one second
    for _ in range(8):
        c.send(reqtype="reqHeartBeat", profile="kurz", userid=1, sessionid=a.sid)
        time.sleep(0.25)
    assert key in srv.authuser["kurz"]
    # idle: the sweep marks it, the login thread ends it although its socket is open
    wait_for(lambda: key not in srv.authuser["kurz"] and key not in srv.active_user["kurz"])
    assert 1 not in srv.user["kurz"] and 1 not in srv.userrights["kurz"]
    c.send(reqtype="reqSearch", profile="kurz", userid=1, sessionid=a.sid)
    r = c.answer()
    assert r.reqtype == "respAuthError" and "Userid 1 nicht an Profil kurz" in r.data


@pytest.mark.parametrize("profile, name, password, userid", [
    ("demo", "anna", "pw-anna", 1), ("ldap", "alice", LDAP_PW, 7)])
def test_archive_rights_loaded_at_login(server, client, profile, name, password, userid):
    assert_session(server, profile, client().login(profile, name, password), userid)
    rights = server.srv.userrights[profile][userid]
    assert rights == RIGHTS[userid] and list(rights) == sorted(rights)

"""Login thread: command loop, database and directory login against MariaDB
and the test slapd, session tables and their upkeep, the rights cache."""

import datetime
import logging
import os
import threading
import time
import types

import pytest

import kvqServerCore
import velkorn_baseobj
import velkorn_proc
import vkdb

sql = velkorn_proc.sql
LOGIN = kvqServerCore.VelkornLoginThread
LOGGER = "Main.VelkornLoginThread"
P = "auth"
LDAP_PORT = int(os.environ.get("VK_LDAP_PORT", "53389"))
LDAP_PW = os.environ.get("VK_LDAP_USERPW", "Geheim-123")

# userid, username, userpass (clear; stored scrambled unless None/""), flags, displayname
USERS = [
    (1, "anna", "pw-anna", "enabled", "Anna Arm"),
    (2, "ben", "pw-ben", "", "Ben Bo"),                       # disabled
    (3, "cleo", "pw-cleo", "enabled,deleted", "Cleo"),
    (4, "dirk", "pw-dirk", "deleted", "Dirk"),                # deleted and disabled
    (5, "eva", "pw-eva", "enabled", "Doppel"),
    (6, "fritz", "pw-fritz", "enabled", "Doppel"),
    (7, "alice", None, "enabled,from_ad", "Alice"),
    (8, "gert", "", "enabled", "Gert"),                       # empty stored password
    (9, "hans", None, "enabled", "Hans"),                     # absent stored password
    (10, "ida", "pw-ida", "enabled", "Ida"),
]
GROUPS = [(20, "staff", "enabled"), (21, "gone", "enabled,deleted"), (22, "leer", "enabled")]
MEMBERS = [(20, 1), (21, 10), (22, 11)]
# arcid, userid, groupid, rights
ARCXS = [(1, 1, 0, "list"), (1, 0, 20, "modify"), (2, 0, 0, "read"), (3, 1, 0, None),
         (4, 0, 20, ""), (2, 10, 0, "write")]


class Sock:
    """A client socket as the login thread sees it."""

    def __init__(self, ip="10.0.0.5", fail=False):
        self.ip, self.fail, self.sent, self.closed = ip, fail, [], False

    def sendall(self, data):
        if self.fail:
            raise OSError(32, "Broken pipe")
        self.sent.append(data)

    def getpeername(self):
        return (self.ip, 40000)

    def close(self):
        self.closed = True

    def answer(self):
        return kvqServerCore.xml_to_object(self.sent[-1].decode())


class Profiles:
    def __init__(self, cons):
        self.connections = dict(cons)

    def __getitem__(self, name):
        return self.connections[name]


def make_server(con, tmp_path):
    (tmp_path / "logs").mkdir(exist_ok=True)
    tables = {t: {P: {}} for t in ("authuser", "active_user", "user", "userrights", "in_progress")}
    return types.SimpleNamespace(con=Profiles({P: con}), server_ip="192.0.2.1", develop=False,
                                 need_reconnect=False, ldapdebug=False, mypath=str(tmp_path), **tables)


@pytest.fixture(autouse=True)
def fast(monkeypatch):
    monkeypatch.setattr(LOGIN, "wait_timeout", 0.05)
    monkeypatch.setattr(LOGIN, "reconnect_pause", 0.01)
    monkeypatch.setattr(LOGIN, "ldap_retry_pause", 0.01)
    monkeypatch.setenv("VELKORN_PASSWORD_ITERATIONS", "1000")


@pytest.fixture(scope="module")
def db():
    d = vkdb.fresh_database(36, "auth")
    scr = velkorn_proc.VelkornCon()
    rows = [(u, n, scr.velencrypt(p) if p else p, f, dn) for u, n, p, f, dn in USERS]
    cur = d.conn.cursor()
    cur.executemany("INSERT INTO sys_user (userid, username, userpass, flags, displayname)"
                    " VALUES (%s, %s, %s, %s, %s)", rows)
    cur.executemany("INSERT INTO sys_group (groupid, groupname, flags) VALUES (%s, %s, %s)", GROUPS)
    cur.executemany("INSERT INTO sys_groupuser (groupid, userid) VALUES (%s, %s)", MEMBERS)
    cur.executemany("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (%s, %s, %s, %s)", ARCXS)
    d.conn.commit()
    yield d
    d.drop()


@pytest.fixture
def con(db, tmp_path, monkeypatch):
    inst = tmp_path / "inst"
    inst.mkdir()
    monkeypatch.setattr(velkorn_baseobj.VelkornBaseCon, "kvqpath", str(inst))
    monkeypatch.setattr(velkorn_baseobj.VelkornBaseCon, "mypath", str(inst))
    lines = ["[Server]", "Version = 36", "[Connection]", "server = %s" % vkdb.HOST,
             "Port = %d" % vkdb.PORT, "DB = %s" % db.name]
    (inst / (P + ".con")).write_bytes("\r\n".join(lines).encode("cp1252") + b"\r\n")
    monkeypatch.chdir(inst)
    c = velkorn_proc.VelkornCon(P)
    c.user, c.password = vkdb.USER, vkdb.PASSWORD
    c.profile = P
    c.create_db_engine(bind_tables=False)
    c.domains = ["velkorn.test"]
    c.domaincontrollers = {"velkorn.test": "127.0.0.1:%d" % LDAP_PORT}
    c.use_ldap_ssl, c.use_ldap_tls = {None: False}, {None: False}
    yield c
    c.dispose_engine()


@pytest.fixture
def srv(con, tmp_path):
    return make_server(con, tmp_path)


@pytest.fixture
def lt(srv):
    return LOGIN(srv)


def login(lt, con, name, password, sock=None, key=(None, None), scramble=True):
    sock = sock or Sock()
    sent = con.velencrypt(password) if scramble and password else password
    lt.login(key, name, sent, sock, P, "de")
    assert len(sock.sent) == 1
    return sock.answer(), sock


def stored_pass(db, userid):
    db.conn.commit()   # a fresh snapshot
    return db.query("SELECT userpass FROM sys_user WHERE userid = %s", (userid,))[0][0]


# ---------------------------------------------------------------- login answers

@pytest.mark.parametrize("name, password, expected", [
    ("anna", "falsch", "Das Passwort ist falsch."),
    ("nobody", "x", "Das Passwort ist falsch."),   # unknown users get the same answer
    # the account's state and an ambiguous name only after the right password
    ("ben", "pw-ben", "Der Benutzer wurde deaktiviert."),
    ("ben", "falsch", "Das Passwort ist falsch."),
    ("cleo", "pw-cleo", "Der Benutzer wurde gelöscht."),
    ("cleo", "falsch", "Das Passwort ist falsch."),
    ("dirk", "pw-dirk", "Der Benutzer wurde gelöscht."),
    ("dirk", None, "Das Passwort ist falsch."),
    ("Doppel", "pw-eva", "Der Anzeigename ist nicht eindeutig. Bitte melden Sie sich über den "
                         "eindeutigen Benutzernamen an."),
    ("Doppel", "falsch", "Das Passwort ist falsch."),
    ("gert", None, "Das Passwort ist falsch."),      # empty stored password: no login without one
    ("gert", "", "Das Passwort ist falsch."),
    ("hans", None, "Das Passwort ist falsch."),      # absent stored password likewise
    ("alice", "falsch", "Das Passwort ist falsch."),  # directory user, checked by slapd
    ("alice", None, "Das Passwort ist falsch."),     # no directory call, nor a text of its own
])
def test_refusals(lt, con, srv, name, password, expected):
    answer, _ = login(lt, con, name, password)
    assert (answer.reqtype, answer.data, answer.datatype) == ("respAuthError", expected, "text")
    assert srv.authuser[P] == {} and srv.user[P] == {} and srv.active_user[P] == {}


@pytest.mark.parametrize("name, password, userid", [
    ("ida", "pw-ida", 10), ("IDA", "pw-ida", 10), ("Ida", "pw-ida", 10),   # display name, one row
    ("alice", LDAP_PW, 7)])
def test_success(lt, con, srv, name, password, userid):
    answer, sock = login(lt, con, name, password)
    assert (answer.reqtype, answer.userid) == ("respAuth", userid)
    assert answer.data in ("", None) and answer.datatype in ("", None)
    (key, socks), = srv.authuser[P].items()
    assert key[0] == userid and len(key[1]) == 32 and int(key[1], 16) >= 0
    assert socks == [sock]
    assert con.veldecrypt(answer.sessionid) == key[1]
    assert srv.user[P][userid].id == userid
    assert isinstance(srv.active_user[P][key], datetime.datetime)


def test_user_by_id_when_no_name(lt, con, srv):
    answer, _ = login(lt, con, None, "pw-ida", key=(10, None))
    assert (answer.reqtype, answer.userid) == ("respAuth", 10)


def test_legacy_password_is_rewritten_as_hash(lt, con, db, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    assert stored_pass(db, 1) == con.velencrypt("pw-anna")
    assert login(lt, con, "anna", "pw-anna")[0].reqtype == "respAuth"
    stored = stored_pass(db, 1)
    assert stored.startswith("$pbkdf2-sha256$1000$")
    # the hash now proves the password; the old transfer form is no longer kept
    assert login(lt, con, "anna", "pw-anna")[0].reqtype == "respAuth"
    assert login(lt, con, "anna", "pw-annA")[0].data == "Das Passwort ist falsch."
    assert login(lt, con, "anna", stored, scramble=False)[0].data == "Das Passwort ist falsch."
    assert stored_pass(db, 1) == stored
    text = "\n".join(r.getMessage() for r in caplog.records)
    assert "pw-anna" not in text and con.velencrypt("pw-anna") not in text


def test_relogin_joins_the_session(lt, con, srv):
    first, s1 = login(lt, con, "ida", "pw-ida")
    (key,) = srv.authuser[P]
    s2 = Sock()
    again, _ = login(lt, con, "ida", "pw-ida", sock=s2, key=(10, key[1]))
    assert again.sessionid == first.sessionid
    assert srv.authuser[P][key] == [s1, s2]
    lt.login((10, key[1]), "ida", con.velencrypt("pw-ida"), s2, P, "de")
    assert s2.answer().sessionid == first.sessionid
    assert srv.authuser[P][key] == [s1, s2]
    # an unknown session id makes a new session
    other, _ = login(lt, con, "ida", "pw-ida", key=(10, "0" * 32))
    assert other.sessionid != first.sessionid and len(srv.authuser[P]) == 2


@pytest.mark.parametrize("ip, auto, entry", [
    ("127.0.0.1", False, False), ("192.0.2.1", False, False), ("10.0.0.5", False, True),
    ("127.0.0.1", True, True)])
def test_activity_entry(lt, con, srv, ip, auto, entry):
    con.auto_reconnect = auto
    login(lt, con, "ida", "pw-ida", sock=Sock(ip))
    assert bool(srv.active_user[P]) is entry


def test_client_gone_before_answer(lt, con, srv, caplog):
    sock = Sock(fail=True)
    lt.login((None, None), "ida", con.velencrypt("pw-ida"), sock, P, "de")
    assert "Client scheint weg zu sein, Senden wird abgebrochen" in caplog.text
    assert list(srv.authuser[P].values()) == [[sock]]


def test_lost_connection_reconnects_and_closes_the_old(lt, con, srv):
    class Broken:
        closed = False

        def execute(self, *a, **k):
            raise sql.OperationalError(2006, "MySQL server has gone away")

        def close(self):
            self.closed = True

    broken = Broken()
    lt.db[P] = broken
    answer, _ = login(lt, con, "ida", "pw-ida")
    assert answer.reqtype == "respAuth"
    assert srv.need_reconnect is True and broken.closed and lt.db[P] is not broken


def test_unknown_profile_is_a_general_failure(lt, con):
    sock = Sock()
    lt.login((None, None), "ida", "x", sock, "nope", "de")
    answer = sock.answer()
    assert (answer.reqtype, answer.data) == ("respAuthError", "Allgemeiner Fehler bei der Anmeldung.")


# ---------------------------------------------------------------- rights cache

@pytest.mark.parametrize("userid, rights", [
    (1, {1: 1 | 4}),          # own row and the group's row are or-ed; rows of 0/NULL left out
    (7, {2: 2}),              # no group: the rows of group 0 apply
    (10, {2: 2 | 8}),         # only a deleted group: group 0 as well
])
def test_read_userrights(lt, srv, userid, rights):
    lt.read_userrights(userid, P)
    assert srv.userrights[P][userid] == rights
    assert list(srv.userrights[P][userid]) == sorted(rights)


def test_read_userrights_keeps_old_map_without_rows(lt, srv, db, con):
    # user 11 is in a group without rows, so no row applies
    srv.userrights[P][11] = old = {5: 1}
    lt.read_userrights(11, P, con.engine.connect())
    assert srv.userrights[P][11] is old


def test_read_userrights_failure_is_logged(lt, srv, caplog):
    del srv.userrights[P]
    lt.read_userrights(1, P)
    assert "Fehler bei Abfrage von sys_arcxs. Konnte Userrechte für User 1 nicht ermitteln" in caplog.text


# ---------------------------------------------------------------- upkeep

def session(srv, uid, sid, socks, active=None):
    key = (uid, sid)
    srv.authuser[P][key] = list(socks)
    if active is not None:
        srv.active_user[P][key] = active
    srv.user[P][uid] = "user%d" % uid
    srv.userrights[P][uid] = {1: 1}
    return key


def test_session_ends_with_its_last_socket(lt, srv, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    a, b = Sock(), Sock()
    key = session(srv, 1, "s1", [a, b])
    srv.in_progress[P].update({100: 1, 101: 2, 102: 1})
    lt.clear_authlist(a)
    assert srv.authuser[P][key] == [b]
    assert "noch Verbindungen für User 1 vorhanden" in caplog.text
    lt.clear_authlist(b)
    assert key not in srv.authuser[P] and 1 not in srv.user[P] and 1 not in srv.userrights[P]
    assert srv.in_progress[P] == {101: 2}


def test_second_session_keeps_the_user(lt, srv):
    a, b = Sock(), Sock()
    session(srv, 1, "s1", [a])
    k2 = session(srv, 1, "s2", [b])
    lt.clear_authlist(a)
    assert list(srv.authuser[P]) == [k2] and 1 in srv.user[P] and 1 in srv.userrights[P]


def test_auto_reconnect_keeps_session_until_timeout(lt, srv, con, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    con.auto_reconnect, con.user_timeout = True, 60
    a = Sock()
    now = datetime.datetime.now()
    key = session(srv, 1, "s1", [a], active=now)
    lt.clear_authlist(a)
    assert key in srv.authuser[P] and srv.authuser[P][key] == []
    assert "User 1 noch innerhalb des Timeouts" in caplog.text
    srv.active_user[P][key] = now - datetime.timedelta(seconds=61)
    lt.remove_userkey(P, key)
    assert key not in srv.authuser[P] and key not in srv.active_user[P]
    # a second remove for the ended session does nothing
    lt.remove_userkey(P, key)


def test_disconnected_session_ends_despite_sockets(lt, srv, con):
    con.auto_reconnect = True
    a, b = Sock(), Sock()
    key = session(srv, 1, "s1", [a, b])
    srv.active_user[P][key] = None
    lt.clear_authlist(a)
    assert key not in srv.authuser[P]


def test_replace_sock_closes_and_keeps_session(lt, srv):
    a, stranger = Sock(), Sock()
    key = session(srv, 1, "s1", [a])
    lt.replace_sock(key, a, P)
    assert srv.authuser[P][key] == [] and a.closed
    lt.replace_sock(key, stranger, P)
    assert stranger.closed


# ---------------------------------------------------------------- command loop

def test_loop_dispatches_and_stops(lt, srv, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG, LOGGER)
    calls = []
    monkeypatch.setattr(LOGIN, "clear_authlist", lambda self, s: calls.append(("clear", s)))

    def boom(self, p, k):
        raise RuntimeError("boom")

    monkeypatch.setattr(LOGIN, "remove_userkey", boom)
    while not LOGIN.queue.empty():
        LOGIN.queue.get_nowait()
    sock = Sock()
    for item in [("Clear_authlist", sock), ("login", ()), "not a pair", ("remove_userkey", (P, (1, "x"))),
                 ("clear_authlist", sock)]:
        LOGIN.queue.put(item)
    lt.start()
    deadline = time.time() + 5
    while len(calls) < 1 and time.time() < deadline:
        time.sleep(0.01)
    lt.shutdown()
    lt.join(5)
    assert not lt.is_alive()
    assert calls == [("clear", sock)]
    msgs = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert msgs.count("Fehler  bei get_next_job") == 1
    assert msgs.count("Fehler in VelkornLoginThread %s" % lt.name) == 1
    assert msgs[-1] == "%s stopped" % lt.name
    assert "%s Stopsignal erhalten, Queue leer, beende Thread" % lt.name in msgs


def test_reconnect(lt, con, srv):
    old = lt.db[P]
    assert lt.reconnect(P) is True
    assert lt.db[P] is not old
    con2 = types.SimpleNamespace(engine=None, profile="none")
    srv.con.connections["none"] = con2
    assert lt.reconnect("none") is False

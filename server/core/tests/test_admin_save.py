"""Administration save and password change through the running server:
users and groups with their history, the new ids in the answer, the
refreshed caches after the answer, passwords stored as hashes that log in,
and the client account's password in the profile object and file."""
import base64
import os
import queue
import threading
import time

import pytest

import vkdb
import serverkit
from serverkit import InProcessServer, mods_fixture, Server, write_profile

db36 = vkdb.database_fixture(36)

TABLES = ("sys_arcxs", "sys_user", "sys_group", "sys_groupuser", "sys_superior", "sys_history", "sys_arc", "sys_doc")
PW = "pw-alt-1"
CLIENT_SECTION = ("[client]\r\n# the archive's own account\r\nkvquser = %s\r\nkvqpass = %s\r\nleer =\r\n"
                  "[Zusatz]\r\n# bleibt\r\nwert = 1\r\n")


mods = mods_fixture()


@pytest.fixture
def db(db36):
    for t in TABLES:
        db36.execute("DELETE FROM %s" % t)
    users = ((1, "admin", "enabled,admin", None), (4, "vera", "enabled", None), (5, "otto", "enabled", None),
             (7, "emil", "enabled", None), (12, "adu", "deleted,from_ad", None), (13, "adu", "deleted,from_ad", None),
             (57, "chef", "enabled,superior", "chef"), (20, "svc", "enabled,must_change_pass,admin", None))
    for uid, name, flags, disp in users:
        db36.execute("INSERT INTO sys_user (userid, username, userpass, flags, displayname) "
                     "VALUES (%s, %s, %s, %s, %s)", (uid, name, PW, flags, disp))
    db36.execute("INSERT INTO sys_superior (sup_userid, inf_userid) VALUES (57, 5), (57, 7)")
    db36.execute("INSERT INTO sys_group (groupid, groupname, flags, email) VALUES (1, 'g1', 'enabled', NULL), "
                 "(2, 'g2', 'enabled', NULL), (3, 'adg', 'deleted,from_ad', NULL)")
    db36.execute("INSERT INTO sys_groupuser (groupid, userid) VALUES (1, 4), (1, 5), (2, 4), (2, 7), (3, 5)")
    db36.execute("INSERT INTO sys_arc (arcid, lgrid, arcname, tblname, `type`) VALUES (10, 0, 'Akten', 'akten', 1)")
    return db36


def scramble(mods, text):
    return mods.base.VelkornBaseCon._velencrypt(None, text)


@pytest.fixture
def home(mods, db, tmp_path, monkeypatch):
    """The installation folder with a profile file whose client account is svc."""
    monkeypatch.setenv("VELKORN_DPAPI_KEY_FILE", str(tmp_path / "dpapi.key"))
    path = write_profile(mods, str(tmp_path), db)
    seal = mods.core.dpapi.cryptData
    with open(path, "ab") as f:
        f.write((CLIENT_SECTION % (base64.b64encode(seal(b"SVC")).decode(),
                                   base64.b64encode(seal(b"alt")).decode())).encode("cp1252"))
    return path


@pytest.fixture
def server(mods, home, tmp_path):
    s = Server(mods, str(tmp_path), home, workers=2)
    yield s
    s.stop()


@pytest.fixture
def inproc(mods, home, tmp_path):
    """The server in the test's process, for tests of its own caches, of the
    profile object's client account and of its log."""
    s = InProcessServer(mods, str(tmp_path), home, workers=2)
    yield s
    s.stop()


def user(mods, **kw):
    return serverkit.changed(mods.doc.VelkornUser, **kw)


def group(mods, **kw):
    return serverkit.changed(mods.doc.VelkornGroup, **kw)


def history(db):
    return db.query("SELECT taskid, value1, value2, value3 FROM sys_history WHERE gdocid = 0 ORDER BY historyid")


def logs_in(server, name, password):
    c = server.client()
    try:
        return c.login("demo", name, password).reqtype == "respAuth"
    finally:
        c.close()


# ------------------------------------------------------------------ users

def test_users_saved_with_ids_history_and_passwords(server, mods, db):
    admin = serverkit.Session(server, "admin", PW)
    before = db.query("SELECT userpass FROM sys_user WHERE userid = 4")
    data = [
        user(mods, id=0, tempid="{n1}", name="neu", password=scramble(mods, "Geheim-1"), email="n@x", flags=1,
             role=mods.doc.ROLE_SEARCH),
        user(mods, id=80, tempid="{n2}", name="achtzig", flags=0),
        # sent back from the listing: no password, only the display name changed
        user(mods, id=4, name="vera", displayname="Vera V.", flags=1),
        user(mods, id=5, name="otto", flags=3),        # deleted: enabled bit cleared
        user(mods, id=0, tempid="{n3}", name="emil", flags=1, employees="4"),  # name taken
        user(mods, id=0, tempid="{n4}", name="adu", flags=5),              # returning directory user
        user(mods, id=57, name="chef", displayname="chef", flags=17, password=scramble(mods, "Neu-2"),
             employees="4;5"),
        user(mods, id=0, tempid="{n5}", name="kaputt", password="zz-not-scrambled", flags=1),
    ]
    skipped = user(mods, id=7, name="umbenannt")
    skipped.modified = False
    data.append(skipped)
    a = admin.ask("reqSaveAdmin", data=data, gdocid=0)
    assert a.reqtype == "respSaveAdminError"
    assert a.data.split("\n") == ["Benutzernamen müssen eindeutig sein. Benutzername emil ist schon vergeben",
                                  "Fehler beim Speichern des Benutzers kaputt"]
    assert a.parameter == "{n1},58;{n2},80;{n4},12"
    rows = {r[0]: r[1:] for r in db.query(
        "SELECT userid, username, usermail, flags + 0, displayname, `role` + 0 FROM sys_user")}
    assert rows[58] == ("neu", "n@x", 1, "neu", mods.doc.ROLE_SEARCH)
    assert rows[80] == ("achtzig", None, 0, "achtzig", 0)
    assert rows[4][3] == "Vera V." and rows[5][2] == 2 and rows[12][2] == 5 and rows[7][0] == "emil"
    assert not db.query("SELECT 1 FROM sys_user WHERE username IN ('kaputt', 'umbenannt')")
    assert sorted(db.query("SELECT userid FROM sys_groupuser WHERE groupid = 0")) == [(58,), (80,)]
    assert sorted(db.query("SELECT inf_userid FROM sys_superior WHERE sup_userid = 57")) == [(4,), (5,)]
    # passwords: hashes for new ones, the old value for a user sent without one
    assert db.query("SELECT userpass FROM sys_user WHERE userid = 4") == before
    for uid in (58, 57):
        assert db.query("SELECT userpass FROM sys_user WHERE userid = %s", (uid,))[0][0].startswith("$pbkdf2-sha256$")
    assert db.query("SELECT userpass FROM sys_user WHERE userid = 80") == [(None,)]
    assert history(db) == [
        (22, "58", "neu", "None"), (31, "58", "n@x", "None"), (34, "58", "None", "None"),
        (32, "58", "enabled", "None"), (33, "58", "Recherche", "None"),
        (22, "80", "achtzig", "None"),
        (25, "4", "0", "Vera V."),
        (29, "5", "enabled", "deleted"), (25, "5", "0", "otto"),
        (29, "12", "deleted,from_ad", "enabled,from_ad"), (25, "12", "0", "adu"),
        (28, "57", "None", "None"), (101, "chef", "4", ""), (102, "chef", "7", ""),
    ]
    admin.close()
    # the new passwords log in through the login; the untouched user keeps his
    assert logs_in(server, "neu", "Geheim-1") and logs_in(server, "chef", "Neu-2")
    assert not logs_in(server, "neu", "Geheim-2")
    serverkit.Session(server, "vera", PW).close()


def test_plain_user_is_refused_and_nothing_written(server, mods, db):
    vera = serverkit.Session(server, "vera", PW)
    a = vera.ask("reqSaveAdmin", data=user(mods, id=0, tempid="{x}", name="heimlich", flags=9))
    assert (a.reqtype, a.data, a.parameter) == ("respSaveAdminError", "Keine Berechtigung", None)
    assert not db.query("SELECT 1 FROM sys_user WHERE username = 'heimlich'") and history(db) == []


def test_single_object_and_empty_list(server, mods, db):
    admin = serverkit.Session(server, "admin", PW)
    a = admin.ask("reqSaveAdmin", data=user(mods, id=0, tempid="{e}", name="einzeln", flags=None), gdocid=7)
    assert (a.reqtype, a.parameter, a.gdocid, a.data) == ("respSaveAdmin", "{e},58", 7, "reqSaveAdmin ausgeführt")
    assert db.query("SELECT flags + 0 FROM sys_user WHERE userid = 58") == [(0,)]
    a = admin.ask("reqSaveAdmin", data=[])
    assert (a.reqtype, a.parameter) == ("respSaveAdmin", None)


# ------------------------------------------------------------------ groups

def test_groups_members_by_difference(server, mods, db):
    admin = serverkit.Session(server, "admin", PW)
    data = [
        user(mods, id=0, tempid="{u9}", name="gm", flags=1),
        group(mods, id=0, tempid="{g1}", name="Team", flags=1, members="4;4; 7;x;{nope};{u9}"),
        group(mods, id=90, tempid="{g2}", name="Neunzig", flags=0, role=0),
        group(mods, id=1, name="g1-neu", flags=1, email="g1@x", members="5;7"),
        group(mods, id=2, name="g2", flags=1, members="x"),  # no member that is a user id
        group(mods, id=0, tempid="{g3}", name="adg", flags=5, adpath="cn=adg"),
    ]
    # the client leaves out the member list of a group without members
    del data[-1].members, data[2].members
    a = admin.ask("reqSaveAdmin", data=data)
    assert (a.reqtype, a.parameter) == ("respSaveAdmin", "{u9},58;{g1},4;{g2},90;{g3},3")
    members = {}
    for gid, uid in db.query("SELECT groupid, userid FROM sys_groupuser WHERE groupid > 0"):
        members.setdefault(gid, set()).add(uid)
    # group 2 and group 3 emptied; none sent for group 90
    assert members == {1: {5, 7}, 4: {4, 7, 58}}
    assert db.query("SELECT groupid, groupname, flags + 0, adpath FROM sys_group WHERE groupid IN (3, 4, 90) "
                    "ORDER BY groupid") == [(3, "adg", 5, "cn=adg"), (4, "Team", 1, None), (90, "Neunzig", 0, None)]
    hist = [h for h in history(db) if h[1] != "58"]
    assert hist == [
        (35, "4", "Team", "None"), (37, "4", "enabled", "None"), (99, "Team", "4,7,58", ""),
        (35, "90", "Neunzig", "None"), (133, "Neunzig", "", ""),
        (39, "1", "g1", "g1-neu"), (105, "1", "", "g1@x"), (99, "g1-neu", "7", ""), (100, "g1-neu", "4", ""),
        (100, "g2", "4,7", ""),
        (41, "3", "deleted,from_ad", "enabled,from_ad"), (42, "3", "0", "cn=adg"), (133, "adg", "", ""),
    ]
    # the same wanted set again: nothing written
    n = len(history(db))
    a = admin.ask("reqSaveAdmin", data=group(mods, id=1, name="g1-neu", flags=1, email="g1@x", members="7;5"))
    assert a.reqtype == "respSaveAdmin" and len(history(db)) == n


# ------------------------------------------------------------------ caches

def wait_for(cond, what, deadline=20):
    end = time.time() + deadline
    while time.time() < end:
        if cond():
            return
        time.sleep(0.05)
    raise AssertionError(what)


def test_caches_refreshed_after_the_answer(inproc, mods, db):
    server = inproc
    srv = server.srv
    admin = serverkit.Session(server, "admin", PW)
    srv.userrights["demo"][4] = "stale"
    db.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (10, 4, 0, 'list,read')")
    db.execute("INSERT INTO sys_arc (arcid, lgrid, arcname, tblname, `type`) VALUES (21, 0, 'Neu', 'neu', 1)")
    a = admin.ask("reqSaveAdmin", data=[])
    assert a.reqtype == "respSaveAdmin"
    wait_for(lambda: 21 in srv.archives.get("demo", {}), "archive cache not refreshed")
    wait_for(lambda: srv.userrights["demo"].get(4) == {10: 3}, "rights not read again")


def test_nothing_refreshed_for_a_client_that_has_gone(inproc, mods, db):
    server = inproc
    srv = server.srv
    admin = serverkit.Session(server, "admin", PW)

    class Gone:
        def sendall(self, data):
            raise ConnectionResetError()
    srv.userrights["demo"][4] = "stale"
    db.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (10, 4, 0, 'list,read')")
    db.execute("INSERT INTO sys_arc (arcid, lgrid, arcname, tblname, `type`) VALUES (22, 0, 'Spaet', 'spaet', 1)")
    job = mods.xml.create_request(profile="demo", userid=admin.userid, data=[user(mods, id=0, name="spaet", flags=1)])
    job._kvqReq__reqtype = "reqSaveAdmin"
    job.sock = Gone()
    while True:  # the server's own results so far
        try:
            srv.resultqueue.get_nowait()
        except queue.Empty:
            break
    srv.requestqueue.put(job)
    assert srv.resultqueue.get(timeout=30) is job
    assert db.query("SELECT userid FROM sys_user WHERE username = 'spaet'") == [(58,)]
    time.sleep(0.3)
    assert 22 not in srv.archives.get("demo", {}) and srv.userrights["demo"][4] == "stale"


# ------------------------------------------------------------------ passwords and the client account

def client_section(path, mods):
    cfg = mods.proc.ConfigObj(infile=path, encoding="cp1252")
    return cfg, mods.core.dpapi.decryptData(base64.b64decode(cfg["client"]["kvqpass"]))


def test_password_request(inproc, mods, db, home):
    server = inproc
    prof = server.srv.con["demo"]
    vera = serverkit.Session(server, "vera", PW)
    db.execute("UPDATE sys_user SET flags = 'enabled,must_change_pass,superior' WHERE userid = 4")
    a = vera.ask("reqSavePassword", parameter=scramble(mods, "Vera-neu") + ";rest;egal")
    assert (a.reqtype, a.data) == ("respOK", "reqSavePassword ausgeführt")
    assert db.query("SELECT flags FROM sys_user WHERE userid = 4") == [("enabled,superior",)]
    assert history(db) == [(28, "4", "None", "None")]  # the writer keeps none as text
    for bad in ("", "zz"):  # empty, not in the transfer form: refused, nothing changed
        a = vera.ask("reqSavePassword", parameter=bad)
        assert a.reqtype == "respError" and a.userid == 0 and a.data == "Fehler beim Speichern des Passworts"
    assert len(history(db)) == 1
    assert logs_in(server, "vera", "Vera-neu") and not logs_in(server, "vera", PW)
    # not the client account: profile untouched
    assert prof.kvqpass == b"alt" and client_section(home, mods)[1] == b"alt"


def test_client_account_follows(inproc, mods, db, home):
    server = inproc
    prof = server.srv.con["demo"]
    assert prof.kvquser == b"SVC"
    svc = serverkit.Session(server, "svc", PW)
    a = svc.ask("reqSavePassword", parameter=scramble(mods, "Dienst-1"))
    assert a.reqtype == "respOK" and prof.kvqpass == b"Dienst-1"
    cfg, sealed = client_section(home, mods)
    assert sealed == b"Dienst-1"
    with open(home, "rb") as f:
        text = f.read().decode("cp1252")
    assert "# the archive's own account" in text and "# bleibt" in text and "\r\n" in text
    assert cfg["client"]["leer"] == "" and cfg["Zusatz"]["wert"] == "1" and "Connection" in cfg
    assert not [n for n in os.listdir(os.path.dirname(home)) if n.endswith(".tmp")]
    # the administration save of the account's user changes it too
    admin = serverkit.Session(server, "admin", PW)
    a = admin.ask("reqSaveAdmin", data=user(mods, id=20, name="svc", flags=8 + 1,
                                                password=scramble(mods, "Dienst-2")))
    assert a.reqtype == "respSaveAdmin" and prof.kvqpass == b"Dienst-2"
    assert client_section(home, mods)[1] == b"Dienst-2"
    # the profile file still reads as a profile
    again = mods.proc.VelkornConnections(home)
    assert again.connections["demo"].kvqpass == b"Dienst-2"


def test_concurrent_rewrites_lose_nothing(inproc, mods, db, home):
    server = inproc
    prof = server.srv.con["demo"]
    sessions = [serverkit.Session(server, "svc", PW) for _ in range(2)]
    errors = []

    def change(s, tag):
        try:
            for i in range(6):
                a = s.ask("reqSavePassword", parameter=scramble(mods, "%s-%d" % (tag, i)))
                assert a.reqtype == "respOK"
        except Exception as e:  # reported below
            errors.append(e)
    threads = [threading.Thread(target=change, args=(s, t)) for s, t in zip(sessions, "ab")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors
    cfg, sealed = client_section(home, mods)
    assert sealed == prof.kvqpass and sealed in (b"a-5", b"b-5")
    assert cfg["Zusatz"]["wert"] == "1" and cfg["client"]["leer"] == ""
    assert len(history(db)) == 12


def test_no_password_in_logs_or_development_copy(inproc, mods, db, tmp_path, monkeypatch, caplog):
    server = inproc
    monkeypatch.chdir(tmp_path)
    server.srv.develop = True
    secret = scramble(mods, "Nie-im-Log-9")
    admin = serverkit.Session(server, "admin", PW)
    # users nested in a group's member list, in a list inside it and in a dict
    nested = [scramble(mods, "Tief-%d" % i) for i in range(3)]
    inner = [user(mods, id=4, name="vera", password=nested[0]),
             [user(mods, id=5, name="otto", password=nested[1])],
             {"x": user(mods, id=7, name="emil", password=nested[2])}]
    with caplog.at_level(5):
        a = admin.ask("reqSaveAdmin", data=[user(mods, id=0, tempid="{d}", name="dev", password=secret, flags=1),
                                            group(mods, id=0, tempid="{g}", name="gdev", flags=1, members=inner)])
    assert a.reqtype == "respSaveAdmin"
    with open(tmp_path / "reqSaveAdmin.xml", encoding="ascii") as f:
        dump = f.read()
    assert "dev" in dump and secret not in dump
    assert "vera" in dump and "otto" in dump and "emil" in dump
    assert not [p for p in nested if p in dump]
    assert "element VelkornUser" in caplog.text and secret not in caplog.text
    assert logs_in(server, "dev", "Nie-im-Log-9")


def test_client_account_without_section_or_file(inproc, mods, db, home):
    server = inproc
    prof = server.srv.con["demo"]
    svc = serverkit.Session(server, "svc", PW)
    with open(home, "rb") as f:
        text = f.read()
    without = text[:text.index(b"[client]")]
    with open(home, "wb") as f:
        f.write(without)
    a = svc.ask("reqSavePassword", parameter=scramble(mods, "Ohne-1"))
    assert a.reqtype == "respOK" and prof.kvqpass == b"Ohne-1"
    with open(home, "rb") as f:
        assert f.read() == without  # no section: the file is left as it was
    os.remove(home)
    a = svc.ask("reqSavePassword", parameter=scramble(mods, "Ohne-2"))
    assert a.reqtype == "respOK" and prof.kvqpass == b"Ohne-2" and not os.path.exists(home)


# ------------------------------------------------------------------ what the save cannot store

def test_forms_the_catalogue_gives_and_objects_the_save_refuses(server, mods, db):
    """Flags as reqReadUsers gives them (a list of names) are stored as
    their bits; a new group sent with id 0 gets the next free id and leaves
    group 0 (every user's group) alone; objects the save cannot store and
    unknown flag names are refused before anything is written."""
    db.execute("INSERT INTO sys_group (groupid, groupname, flags) VALUES (0, 'Alle Benutzer', 'enabled')")
    db.execute("INSERT INTO sys_groupuser (groupid, userid) VALUES (0, 4), (0, 5)")
    admin = serverkit.Session(server, "admin", PW)
    a = admin.ask("reqSaveAdmin", data=[
        user(mods, id=4, name="vera", flags=["enabled", "admin"]),
        user(mods, id=5, name="otto", flags="enabled,superior"),
        group(mods, id=0, tempid="{g}", name="neu", flags=["enabled"], members="4"),
    ])
    assert (a.reqtype, a.data, a.parameter) == ("respSaveAdmin", "reqSaveAdmin ausgeführt", "{g},4")
    assert db.query("SELECT userid, flags + 0 FROM sys_user WHERE userid IN (4, 5) ORDER BY userid") == [
        (4, 9), (5, 17)]
    assert db.query("SELECT groupid, groupname, flags + 0 FROM sys_group WHERE groupid IN (0, 4) ORDER BY groupid") == [
        (0, "Alle Benutzer", 1), (4, "neu", 1)]
    assert sorted(db.query("SELECT groupid, userid FROM sys_groupuser WHERE groupid IN (0, 4)")) == [
        (0, 4), (0, 5), (4, 4)]
    rights = mods.doc.VelkornRights()
    cases = [  # data, the answer's text
        ([rights], "VelkornRights kann mit reqSaveAdmin nicht gespeichert werden"),
        ([user(mods, id=0, tempid="{u}", name="x", flags=1), rights],
         "VelkornRights kann mit reqSaveAdmin nicht gespeichert werden"),
        ([user(mods, id=7, name="emil", flags=["enabled", "chef"])], "Unbekanntes Kennzeichen chef"),
    ]
    for data, text in cases:
        before = db.query("SELECT COUNT(*) FROM sys_user"), history(db)
        a = admin.ask("reqSaveAdmin", data=data)
        assert (a.reqtype, a.data) == ("respSaveAdminError", text), text
        assert (db.query("SELECT COUNT(*) FROM sys_user"), history(db)) == before, text
    admin.close()

"""Workers keep serving through changes of their database: index fields
added and retyped by the administration save while every worker holds kept
statements on the index table, and connections killed from the database
side.  Every save is answered respOK, its value is stored and the field
text follows it."""
import datetime
import logging
import os
import shutil
import subprocess
import threading
import types

import MySQLdb
import pytest

import vkdb
import serverkit
from serverkit import add_users, mods_fixture, Server, Session, write_profile

db36 = vkdb.database_fixture(36)
USERS = {1: ("admin", "pw-dbc-admin"), 4: ("vera", "pw-dbc-vera")}
DOCS = (7, 8, 9, 10, 11, 12)
WORKERS = 3


mods = mods_fixture()


@pytest.fixture
def server(mods, db36, tmp_path_factory):
    add_users(db36, USERS)
    db36.execute("ALTER TABLE sys_docidx_0 ADD COLUMN add_1 VARCHAR(255) NULL, ADD COLUMN add_2 VARCHAR(255) NULL")
    db36.execute("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, indextableid, flags) "
                 "VALUES (1, 'add_1', 'Betreff', 0, 0, 'enabled'), (2, 'add_2', 'Nummer', 0, 0, 'enabled')")
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, docname) VALUES %s"
                 % ", ".join("(%d, 10, 'D%d')" % (g, g) for g in DOCS))
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (10, 4, 'list,read,modify,awrite')")
    grant(db36, 1, 2)
    folder = str(tmp_path_factory.mktemp("dbchanges"))
    s = Server(mods, folder, write_profile(mods, folder, db36), workers=WORKERS)
    yield s
    s.stop()


def grant(db, *fids):
    for fid in fids:
        db.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, rights) VALUES (10, %s, 4, 'read,modify')",
                   (fid,))


def value_field(mods, fid, value):
    f = mods.doc.VelkornAddfield()
    f.id, f.name, f.value, f.modified = fid, "F%d" % fid, value, True
    return f


def save_everywhere(server, db, fid, value_of, rounds=3):
    """Saves of field `fid` on every document at once, from as many clients
    as there are documents, `rounds` times: every answer and stored value."""
    mods = server.mods
    answers = []
    sessions = [Session(server, *USERS[4]) for _ in DOCS]
    try:
        for r in range(rounds):
            def one(s, gdocid):
                a = s.ask("reqSave", gdocid=gdocid, data=[value_field(mods, fid, value_of(gdocid, r))])
                answers.append((gdocid, a.reqtype, a.data or ""))
            threads = [threading.Thread(target=one, args=(s, g)) for s, g in zip(sessions, DOCS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
    finally:
        for s in sessions:
            s.close()
    return answers


def stored(db, column):
    return dict(db.query("SELECT gdocid, %s FROM sys_docidx_0" % vkdb.quote_name(column)))


def field_texts(db):
    return dict(db.query("SELECT gdocid, fieldtxt FROM sys_doctxt"))


def admin_save(server, **kw):
    admin = Session(server, *USERS[1])
    try:
        return admin.ask("reqSaveAdmin", data=serverkit.changed(server.mods.doc.VelkornAddfield, **kw))
    finally:
        admin.close()


def check_round(server, db, fid, column, value_of, shown):
    answers = save_everywhere(server, db, fid, value_of)
    assert sorted(set(a[1:] for a in answers)) == [("respOK", "")], answers
    last = {g: value_of(g, 2) for g in DOCS}
    assert stored(db, column) == {g: v for g, v in last.items()}
    texts = field_texts(db)
    for g in DOCS:
        assert shown(last[g]) in (texts.get(g) or "").split("\n"), (g, texts.get(g))


def test_workers_serve_through_field_changes_and_killed_links(server, db36):
    db = db36
    text = lambda g, r: "r%d-%d" % (r, g)
    # every worker keeps its statements on the index table
    check_round(server, db, 1, "add_1", text, str)
    # a new text field: a column more in the table the kept statements read
    a = admin_save(server, id=-1, tempid="{t}", name="Ort", type=0, flags=1)
    assert a.reqtype == "respSaveAdmin", a.data
    fid = int(a.parameter.split(",")[1])
    grant(db, fid)
    check_round(server, db, fid, "add_%d" % fid, lambda g, r: "ort%d-%d" % (r, g), str)
    check_round(server, db, 1, "add_1", text, str)
    # a new date field
    a = admin_save(server, id=-1, tempid="{d}", name="Frist", type=1, flags=1)
    assert a.reqtype == "respSaveAdmin", a.data
    did = int(a.parameter.split(",")[1])
    grant(db, did)
    check_round(server, db, did, "add_%d" % did, lambda g, r: datetime.datetime(2026, 1 + r, g),
                lambda v: v.strftime("%d.%m.%Y"))
    # a type change of a field with values: text into whole numbers
    check_round(server, db, 2, "add_2", lambda g, r: str(100 * r + g), str)
    a = admin_save(server, id=2, name="Nummer", type=6, flags=1)
    assert a.reqtype == "respSaveAdmin", a.data
    check_round(server, db, 2, "add_2", lambda g, r: 1000 * r + g, str)
    # every connection of the server's processes killed from the database side
    killed = server_links(db)
    assert killed
    for link in killed:
        db.execute("KILL CONNECTION %d" % link)
    check_round(server, db, 1, "add_1", lambda g, r: "nach-kill%d-%d" % (r, g), str)
    assert server_links(db) and not killed & server_links(db)


def server_links(db):
    """The ids of the connections to the test's database but the test's own."""
    return {r[0] for r in db.query("SELECT id FROM information_schema.PROCESSLIST WHERE db = DATABASE() "
                                   "AND id <> CONNECTION_ID()")}


# ------------------------------------------------------------------ a database that goes away

class PrivateMariaDB:
    """A MariaDB server of this test's own (scripts/mariadb.sh in a folder of
    its own, on a port of its own), which the test may stop and start: the
    shared server of the test run is never touched.  Its demo database holds
    one archive (1) with the text field add_1 and the administrator."""

    def __init__(self, folder):
        self.folder = folder
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("VK_DB_")}
        self.env.update(VK_VAR=folder, VK_DB_FAST="1")

    def run(self, command):
        subprocess.run(["sh", vkdb.SCRIPT, command], env=self.env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)

    @property
    def port(self):
        with open(os.path.join(self.folder, "mariadb", "port")) as f:
            return int(f.read().strip())

    def connect(self):
        return MySQLdb.connect(unix_socket=os.path.join(self.folder, "mariadb", "mariadb.sock"),
                               user=vkdb.USER, passwd=vkdb.PASSWORD, db=vkdb.DEMO_DB, charset="utf8mb4",
                               autocommit=True)

    def query(self, sql, args=None):
        c = self.connect()
        try:
            cur = c.cursor()
            cur.execute(sql, args)
            return cur.fetchall()
        finally:
            c.close()


@pytest.fixture(scope="module")
def private_db():
    # short: the socket path below it has a length limit
    folder = os.path.join(vkdb.VAR_DIR, "p84-%d" % os.getpid())
    db = PrivateMariaDB(folder)
    db.run("start")
    try:
        db.query("UPDATE sys_user SET userpass = %s WHERE userid = 1", (USERS[1][1],))
        db.query("INSERT INTO sys_doc (gdocid, arcid, docname) VALUES (7, 1, 'Sieben'), (8, 1, 'Acht')")
        yield db
    finally:
        db.run("stop")
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def outage_server(mods, private_db, tmp_path, monkeypatch):
    monkeypatch.setattr(vkdb, "PORT", private_db.port)
    path = write_profile(mods, str(tmp_path), types.SimpleNamespace(name=vkdb.DEMO_DB))
    s = Server(mods, str(tmp_path), path, workers=WORKERS)
    yield s
    s.stop()


def test_stopped_database_is_an_error_and_its_return_is_noticed(outage_server, private_db, mods):
    server, db = outage_server, private_db
    admin = Session(server, *USERS[1])
    find = mods.doc.VelkornSearch()
    find.selected_cols = "gdocid"

    def requests(value):
        return {
            "save": admin.ask("reqSave", gdocid=7, data=[value_field(mods, 1, value)]),
            "load": admin.ask("reqEdit", gdocid=7),
            "search": admin.ask("reqSearch", data=find),
        }

    def served(answers):
        return {k: a.reqtype for k, a in answers.items()} == {
            "save": "respOK", "load": "respAccess", "search": "respSearch"}

    assert served(requests("vorher")), "served before the outage"
    admin.ask("reqCancel", gdocid=7)
    db.run("stop")
    start = len(server.log())
    for _ in range(2 * WORKERS * server.processes):
        answers = requests("waehrend")
        assert {k: (a.reqtype, a.data) for k, a in answers.items()} == {
            k: ("respError", "Keine Verbindung zur Datenbank.") for k in answers}
    # the log names the profile and the reason once for the whole outage
    lines = server.log()[start:].splitlines()
    first = [line for line in lines if " ERROR " in line and "Keine Verbindung zur Datenbank des Profils" in line]
    assert len(first) == 1 and "demo" in first[0], first
    assert not [line for line in lines if "Allgemeiner Serverfehler" in line]
    db.run("start")
    # nothing of the outage was written; the next requests are served
    assert db.query("SELECT add_1 FROM sys_docidx_0 WHERE gdocid = 7") == (("vorher",),)
    for n in range(2 * WORKERS * server.processes):
        answers = requests("danach%d" % n)
        assert served(answers), {k: (a.reqtype, a.data) for k, a in answers.items()}
        admin.ask("reqCancel", gdocid=7)
    assert db.query("SELECT add_1 FROM sys_docidx_0 WHERE gdocid = 7") == (("danach%d" % n,),)
    assert "wieder hergestellt" in server.log()[start:]
    # a restart between two requests: every worker's next request is served
    db.run("stop")
    db.run("start")
    for n in range(2 * WORKERS * server.processes):
        answers = requests("neu%d" % n)
        assert served(answers), {k: (a.reqtype, a.data) for k, a in answers.items()}
        admin.ask("reqCancel", gdocid=7)
    assert db.query("SELECT fieldtxt FROM sys_doctxt WHERE gdocid = 7") == (("neu%d" % n,),)
    admin.close()

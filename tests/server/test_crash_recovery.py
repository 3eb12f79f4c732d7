"""Crashes of the running server and of its database: writers save index
values, create documents with their files, upload previews and hand
documents over to the spool while the launcher is killed (SIGKILL) at
seeded random moments over several rounds, and the database is killed once.
After a last start (its start-up cleanup included) every acknowledged change
is there and whole (files byte for byte), every refused one is absent, a
change whose answer the crash took is whole or absent, and no row without
its file, file without its row, job without its companions or temporary
file remains.

The database is a MariaDB of this test's own (scripts/mariadb.sh in a
folder of the test), so that killing it touches no other test."""
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time
import types

import pytest

import vkdb

sys.path.insert(0, os.path.join(vkdb.SOURCE_DIR, "server", "core", "tests"))
from serverkit import add_users, connect, free_port, load_mods, make_certs, Session, Upload, write_profile  # noqa: E402

EXE = os.path.join(vkdb.BUILD_DIR, "bin", "velkorn-server")
SEED = 8702
ROUNDS = 6
DB_KILL_ROUND = 2
USERS = {1: ("admin", "pw-cr-admin"), 4: ("vera", "pw-cr-vera"), 5: ("otto", "pw-cr-otto")}
SAVE_DOCS = (1, 2, 3, 4)
PREVIEW_DOCS = (101, 102)
WRITERS = [("save", 4, 1), ("save", 5, 2), ("save", 4, 3), ("create", 4, 0), ("create", 5, 0),
           ("preview", 4, 101), ("preview", 5, 102), ("archive", 4, 0), ("archive", 5, 0)]


def content(token, part, size):
    unit = ("%s/%s;" % (token, part)).encode()
    return (unit * (size // len(unit) + 1))[:size]


def size_of(token):
    return 2000 + int(token.rsplit("-", 1)[1]) * 7919 % 300000


@pytest.fixture(scope="module")
def mods():
    assert os.path.exists(EXE), "launcher not built: " + EXE
    return load_mods()


@pytest.fixture(scope="module")
def own_db(tmp_path_factory):
    """A MariaDB of this module's own; the test modules' helpers point to it."""
    var = tmp_path_factory.mktemp("crashvar")
    env = dict(os.environ, VK_VAR=str(var), VK_DB_PORT=str(free_port()), VK_DB_FAST="0")
    env.pop("VK_DB_SOCKET", None)

    def start():
        subprocess.run(["sh", vkdb.SCRIPT, "start"], env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=300)

    def kill():
        with open(os.path.join(var, "mariadb", "mariadbd.pid")) as f:
            pid = int(f.read().strip())
        os.kill(pid, signal.SIGKILL)
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)
        raise AssertionError("MariaDB %d did not end" % pid)

    start()
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(vkdb, "SERVER_DIR", os.path.join(var, "mariadb"))
        mp.setattr(vkdb, "SOCKET", os.path.join(var, "mariadb", "mariadb.sock"))
        mp.setattr(vkdb, "PORT", int(env["VK_DB_PORT"]))
        mp.setattr(vkdb, "ensure_server", lambda: None)
        # Not named like the test databases: a fresh start of the server
        # (after its kill) drops those.
        name = "crash_%d" % os.getpid()
        conn = vkdb.connect()
        conn.cursor().execute("CREATE DATABASE %s CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci" % name)
        conn.close()
        for f in vkdb.SCHEMA_FILES[36]:
            vkdb.load_sql_file(name, os.path.join(vkdb.DB_DIR, f))
        # the search account's rights, as the test databases get them
        admin = vkdb.connect(user="root", password="")
        for host in ("localhost", "127.0.0.1"):
            for t in ("sys_groupuser", "sys_arc", "sys_arcxs"):
                admin.cursor().execute("GRANT SELECT ON %s.%s TO %%s@%%s" % (name, t), (vkdb.SEARCH_USER, host))
            admin.cursor().execute("GRANT EXECUTE ON PROCEDURE %s.sp_search TO %%s@%%s" % name,
                                   (vkdb.SEARCH_USER, host))
        admin.close()
        db = vkdb.Database(name, 36)
        try:
            yield types.SimpleNamespace(db=db, start=start, kill=kill)
        finally:
            db.close()
            subprocess.run(["sh", vkdb.SCRIPT, "stop"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=120)


@pytest.fixture(scope="module")
def home(mods, own_db, tmp_path_factory):
    folder = tmp_path_factory.mktemp("crashhome")
    for sub in ("store/rs", "store/nrs", "spool", "temp"):
        (folder / sub).mkdir(parents=True)
    make_certs(str(folder))
    db = own_db.db
    x = db.execute
    add_users(db, USERS)
    x("ALTER TABLE sys_docidx_0 ADD COLUMN add_1 VARCHAR(255) NULL, ADD COLUMN add_2 VARCHAR(255) NULL, "
      "ADD COLUMN add_3 VARCHAR(255) NULL")
    x("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, indextableid) VALUES "
      "(1, 'add_1', 'Eins', 0, 0), (2, 'add_2', 'Zwei', 0, 0), (3, 'add_3', 'Drei', 0, 0)")
    for uid in (4, 5):
        x("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (10, %s, 'list,read,modify,import')", (uid,))
        for fid in (1, 2, 3):
            x("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, rights) VALUES (10, %s, %s, 'read,modify')",
              (fid, uid))
    for gdocid in SAVE_DOCS:
        x("INSERT INTO sys_doc (gdocid, arcid, docname) VALUES (%s, 10, 'Wert')", (gdocid,))
        x("INSERT INTO sys_docidx_0 (gdocid, add_1, add_2, add_3) VALUES (%s, 'init', 'init', 'init')", (gdocid,))
    for gdocid in PREVIEW_DOCS:
        (folder / "store" / "nrs" / ("p%d.tif" % gdocid)).write_bytes(b"TIF%d" % gdocid)
        x("INSERT INTO sys_doc (gdocid, arcid, docname, docloc) VALUES (%s, 10, 'Bild', %s)",
          (gdocid, "%%velkorn-archiv%%\\store\\nrs\\p%d.tif" % gdocid))
    x("ALTER TABLE sys_doc AUTO_INCREMENT = 1000")
    profile = write_profile(mods, str(folder), db)
    with open(profile, "a") as f:
        f.write("[Scripts]\narchive_rs=rs\narchive_nrs=nrs\nstorages=%s\nclientspooler=%%velkorn-archiv%%\\spool\n"
                % (folder / "store"))
    return types.SimpleNamespace(folder=folder, profile=profile, db=db)


class Launcher:
    def __init__(self, home, n):
        # A free port can be taken by a test running beside this one before
        # the launcher binds it: then another one.
        for attempt in range(3):
            if self.start(home, n, attempt):
                return

    def start(self, home, n, attempt):
        self.port = free_port()
        self.log = home.folder / ("launcher-%d%s.log" % (n, "-%d" % attempt if attempt else ""))
        env = dict(os.environ)
        env["velkorn-archiv"] = str(home.folder)
        with open(self.log, "wb") as out:
            self.p = subprocess.Popen(
                [EXE, "--home", str(home.folder), "--log-folder", str(home.folder / "log"), "--port",
                 str(self.port), "--workers", "4", home.profile], env=env, stdout=out, stderr=subprocess.STDOUT)
        deadline = time.time() + 120
        while "läuft auf" not in self.log.read_text("utf-8", "replace"):
            if self.p.poll() is not None or time.time() > deadline:
                self.kill()
                text = self.log.read_text("utf-8", "replace")
                if "[Errno 98]" in text and attempt < 2:
                    return False
                raise AssertionError(text)
            time.sleep(0.1)
        return True

    def kill(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGKILL)
        self.p.wait(60)

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        assert self.p.wait(60) == 0, self.log.read_text("utf-8", "replace")


def field(mods, fid, value):
    f = mods.doc.VelkornAddfield()
    f.id, f.name, f.value, f.modified = fid, ("Eins", "Zwei", "Drei")[fid - 1], value, True
    return f


def operate(mods, shim, user, kind, key, token):
    """One request; the answer's type when it came, the created document's id for a create."""
    if kind == "save":
        a = user.ask("reqSave", gdocid=key, data=[field(mods, fid, token) for fid in (1, 2, 3)])
        return a.reqtype == "respOK", None
    size = size_of(token)
    if kind == "create":
        u = Upload(shim, user, "reqCreateDocument", shortxml=False, gdocid=1,
                   parameter=["10", "crash", token, ["docloc", size, ".tif", ""],
                              ["oriloc", size // 3 + 1, ".pdf", "nrs"]])
        bodies = [content(token, "tif", size), content(token, "pdf", size // 3 + 1)]
        while True:
            a = u.answer(60)
            if a.reqtype != "respSendFile":
                u.c.close()
                return a.reqtype == "respOK", a.gdocid
            u.body([bodies.pop(0)])
    if kind == "preview":
        u = Upload(shim, user, "reqSavePreview", gdocid=key, datatype=".png", datalen=size)
    else:
        doc = mods.doc.VelkornDocument()
        doc.arcid, doc.title = 10, token
        u = Upload(shim, user, "reqArchive", gdocid=0, filename="x.pdf", parameter=".pdf", datalen=size, data=doc)
    a = u.answer(60)
    if a.reqtype == "respSendFile":
        u.body([content(token, kind, size)])
        a = u.answer(60)
    u.c.close()
    return a.reqtype == "respOK", None


def writer(mods, port, n, kind, uid, key, stop, records, counter):
    shim = types.SimpleNamespace(mods=mods, client=lambda: connect(mods, port, tls=True, timeout=60))
    try:
        user = Session(shim, *USERS[uid])
    except Exception:
        return
    while not stop.is_set():
        token = "crash-%s-%d-%d" % (kind[0], n, next(counter))
        rec = {"kind": kind, "key": key, "token": token, "outcome": "unknown", "gdocid": None}
        records.append(rec)
        try:
            ok, gdocid = operate(mods, shim, user, kind, key, token)
        except Exception:
            return  # the crash took the answer: the outcome stays unknown
        rec["outcome"], rec["gdocid"] = ("ok" if ok else "failed"), gdocid


def expand(home, stored):
    return os.path.normpath(stored.replace("%velkorn-archiv%", str(home)).replace("\\", "/"))


def test_crashes_leave_every_change_whole_or_absent(mods, own_db, home):
    import itertools
    rng = random.Random(SEED)
    counter = itertools.count(1)
    records = []
    for rnd in range(ROUNDS):
        server = Launcher(home, rnd)
        try:
            run_round(mods, own_db, server, rnd, rng, records, counter)
        finally:
            server.kill()
    # the last start cleans up after the last kill
    Launcher(home, ROUNDS).stop()
    check(home, records)


def run_round(mods, own_db, server, rnd, rng, records, counter):
    """Writers against `server` until it is killed at a seeded random moment
    (in round DB_KILL_ROUND the database is killed and started again first)."""
    stop = threading.Event()
    before = len(records)
    threads = [threading.Thread(target=writer, args=(mods, server.port, i, kind, uid, key, stop, records,
                                                     counter), daemon=True)
               for i, (kind, uid, key) in enumerate(WRITERS)]
    for t in threads:
        t.start()
    # the writers are busy before anything is killed
    deadline = time.time() + 60
    while len(records) < before + 3 * len(WRITERS) and time.time() < deadline:
        time.sleep(0.05)
    if rnd == DB_KILL_ROUND:
        own_db.kill()
        time.sleep(1.0)
        own_db.start()
        time.sleep(2.0)
    time.sleep(rng.uniform(0.2, 2.0))
    server.kill()
    stop.set()
    for t in threads:
        t.join(90)
        assert not t.is_alive()


def check(home, records):
    folder = home.folder
    db = vkdb.Database(home.db.name, 36)  # the first link went with the database's kill
    by_outcome = lambda kind, outcome: [r for r in records if r["kind"] == kind and r["outcome"] == outcome]
    for kind in ("save", "create", "preview", "archive"):
        assert by_outcome(kind, "ok"), kind  # every kind of change was acknowledged at least once

    def allowed(key, kind, initial):
        """The values a document may hold: its last acknowledged one and the
        unanswered ones after it (without an acknowledged one: its first)."""
        mine = [r for r in records if r["kind"] == kind and r["key"] == key]
        last = max((i for i, r in enumerate(mine) if r["outcome"] == "ok"), default=None)
        values = {initial} if last is None else {mine[last]["token"]}
        values |= {r["token"] for r in mine[(last or 0):] if r["outcome"] == "unknown"}
        return values

    # saves: the three values of one save, never a mix, never a refused one
    for key in SAVE_DOCS:
        (row,) = db.query("SELECT add_1, add_2, add_3 FROM sys_docidx_0 WHERE gdocid = %s", (key,))
        assert len(set(row)) == 1 and row[0] in allowed(key, "save", "init"), (key, row)

    # creates: each document made by an acknowledged or unanswered create, with both files whole
    rows = db.query("SELECT d.gdocid, d.docloc, d.oriloc, h.value2 FROM sys_doc d LEFT JOIN sys_history h "
                    "ON h.gdocid = d.gdocid AND h.taskid = 134 WHERE d.gdocid >= 1000")
    tokens = {r["token"]: r for r in records if r["kind"] == "create"}
    for gdocid, docloc, oriloc, token in rows:
        rec = tokens.get(token)
        assert rec and rec["outcome"] != "failed", (gdocid, token)
        size = size_of(token)
        with open(expand(folder, docloc), "rb") as f:
            assert f.read() == content(token, "tif", size), gdocid
        with open(expand(folder, oriloc), "rb") as f:
            assert f.read() == content(token, "pdf", size // 3 + 1), gdocid
    made = {(gdocid, token) for gdocid, _, _, token in rows}
    for rec in by_outcome("create", "ok"):
        assert (rec["gdocid"], rec["token"]) in made, rec

    # previews: the file of one upload, whole
    for key in PREVIEW_DOCS:
        ((extloc,),) = db.query("SELECT extloc FROM sys_doc WHERE gdocid = %s", (key,))
        choices = allowed(key, "preview", None)
        if not extloc:
            assert choices == {None} or None in choices, key
            continue
        data = open(expand(folder, extloc), "rb").read()
        assert any(t and data == content(t, "preview", size_of(t)) for t in choices), key

    # the spool: whole hand-overs only, each of an acknowledged or unanswered request
    spool = folder / "spool"
    names = sorted(os.listdir(spool))
    jobs = [n[:-len(".job")] for n in names if n.endswith(".job")]
    handed = set()
    for base in jobs:
        text = (spool / (base + ".job")).read_bytes().decode("cp1252")
        m = re.search(r"crash-a-\d+-\d+", text)
        assert m, base
        token = m.group(0)
        rec = next(r for r in records if r["token"] == token)
        assert rec["outcome"] != "failed", token
        assert (spool / (base + ".pdf")).read_bytes() == content(token, "archive", size_of(token)), base
        assert (spool / (base + ".slw")).exists(), base
        handed.add(token)
    assert all(n.rsplit(".", 1)[0] in jobs for n in names), names  # nothing without its job
    assert {r["token"] for r in by_outcome("archive", "ok")} <= handed

    # no temporary anywhere, an empty journal, no leftover of a hand-over in temp
    hidden = [os.path.join(d, n) for d, _, files in os.walk(folder) for n in files if n.startswith(".upload-")]
    assert hidden == []
    assert not os.listdir(folder / ".transfers")
    assert [n for n in os.listdir(folder / "temp") if re.search(r"\.(job|slw)$|\d{20}", n)] == []

    # rows and files of the storage belong together
    stored = db.query("SELECT docloc, oriloc, extloc, srcloc FROM sys_doc")
    named = {expand(folder, p) for row in stored for p in row if p}
    on_disk = {os.path.normpath(os.path.join(d, n)) for d, _, files in os.walk(folder / "store") for n in files}
    assert on_disk - named == set(), "files without a row"
    assert named - on_disk == set(), "rows without their file"

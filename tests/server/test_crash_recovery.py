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
import collections
import os
import random
import re
import select
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import types

import pytest

import vkdb

sys.path.insert(0, os.path.join(vkdb.SOURCE_DIR, "server", "core", "tests"))
from serverkit import (add_users, connect, free_port, load_mods, make_certs, pump, read_answer, Session,  # noqa: E402
                       set_up_storage, shut, Upload, write_profile)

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
        # the search account's rights, as an installation gives them
        vkdb.grant_search_account(name)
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
        set_up_storage(folder / "store")
        f.write("[Scripts]\narchive_rs=rs\narchive_nrs=nrs\nstorages=%s\nclientspooler=%%velkorn-archiv%%\\spool\n"
                % (folder / "store"))
    return types.SimpleNamespace(folder=folder, profile=profile, db=db)


class Launcher:
    def __init__(self, home, n, *extra, profile=None, ready="läuft auf"):
        # A free port can be taken by a test running beside this one before
        # the launcher binds it: then another one.
        self.extra, self.profile, self.ready = extra, profile or home.profile, ready
        for attempt in range(3):
            if self.start(home, n, attempt):
                return

    def start(self, home, n, attempt):
        self.port = free_port()
        self.log = home.folder / ("launcher-%s%s.log" % (n, "-%d" % attempt if attempt else ""))
        env = dict(os.environ)
        env["velkorn-archiv"] = str(home.folder)
        with open(self.log, "wb") as out:
            self.p = subprocess.Popen(
                [EXE, "--home", str(home.folder), "--log-folder", str(home.folder / "log"), "--port",
                 str(self.port), "--workers", "4", *self.extra, self.profile], env=env, stdout=out,
                stderr=subprocess.STDOUT)
        if self.ready is None:
            return True
        deadline = time.time() + 120
        while self.ready not in self.log.read_text("utf-8", "replace"):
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
    on_disk = {os.path.normpath(os.path.join(d, n)) for d, _, files in os.walk(folder / "store") for n in files
               if n != ".velkorn-storage"}
    assert on_disk - named == set(), "files without a row"
    assert named - on_disk == set(), "rows without their file"


# ------------------------------------------------------------------ faults with an answer to check

class DbRelay:
    """A relay between the server and its database that can lose the answer
    of the next COMMIT: "after" passes the COMMIT on and ends both links
    before its answer comes back (the commit is done), "before" ends them
    without passing it on (the transaction is rolled back); "held" (over
    TLS) ends only the server's end without passing it on, the database's
    end stays open with its transaction."""

    def __init__(self, target_port, port=None, tls=None):
        self.target = target_port
        self.port = port or free_port()
        # tls: the database's certificate folder; the relay then ends the
        # link's TLS on both sides (showing the database's own certificate)
        # and reads the packets in between
        self.tls = tls
        self.tls_links = self.plain_links = 0
        self.kept = None
        self.armed = None
        self.fired = threading.Event()
        self.stop = threading.Event()
        # "gone" (over TLS): the COMMIT and its answer pass, then every link
        # ends and new ones are refused until back(), as when the database
        # is killed right after a commit
        self.gone_link = None
        self.down = threading.Event()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", self.port))
        self.listener.listen(64)
        self.listener.settimeout(0.2)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def arm(self, mode):
        self.fired.clear()
        self.armed = mode

    def back(self):
        self.gone_link = None
        self.down.clear()

    def serve(self):
        while not self.stop.is_set():
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            if self.down.is_set():
                client.close()
                continue
            upstream = socket.create_connection(("127.0.0.1", self.target))
            if self.tls:
                threading.Thread(target=self.over_tls, args=(client, upstream), daemon=True).start()
                continue
            threading.Thread(target=self.to_server, args=(client, upstream), daemon=True).start()
            threading.Thread(target=pump, args=(upstream, client), daemon=True).start()

    @staticmethod
    def packet(sock):
        """One packet read off a plain socket, not a byte more (TLS follows)."""
        def exactly(n):
            data = b""
            while len(data) < n:
                got = sock.recv(n - len(data))
                if not got:
                    raise OSError("closed")
                data += got
            return data
        head = exactly(4)
        return head + exactly(int.from_bytes(head[:3], "little"))

    def over_tls(self, client, upstream):
        """The greeting and the client's request for TLS pass in clear; then
        TLS towards both ends, one thread passing both directions."""
        socks = [client, upstream]
        try:
            client.sendall(self.packet(upstream))
            asked = self.packet(client)
            upstream.sendall(asked)
            if len(asked) != 4 + 32:  # a login in clear, no request for TLS
                self.plain_links += 1
                raise OSError("no TLS")
            out = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            out.check_hostname, out.verify_mode = False, ssl.CERT_NONE
            up = out.wrap_socket(upstream)
            socks[1] = up
            inner = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            inner.load_cert_chain(os.path.join(self.tls, "server-cert.pem"), os.path.join(self.tls, "server-key.pem"))
            cl = inner.wrap_socket(client, server_side=True)
            socks[0] = cl
            self.tls_links += 1
            self.pass_packets(cl, up)
        except (OSError, ValueError):
            pass
        if self.kept is not None and self.kept[0] is socks[1]:
            socks = socks[:1]  # "held": the database keeps its end open
        shut(*socks)
        for x in socks:
            x.close()

    @staticmethod
    def send_all(sock, data):
        while data:
            try:
                data = data[sock.send(data):]
            except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                select.select([sock], [sock], [], 1)

    def pass_packets(self, cl, up):
        for x in (cl, up):
            x.setblocking(False)
        buf = b""
        while not self.stop.is_set() and not self.down.is_set():
            ready = [x for x in (cl, up) if x.pending()] or select.select([cl, up], [], [], 0.05)[0]
            for x in ready:
                try:
                    data = x.recv(65536)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                    continue
                if not data:
                    return
                if x is up:
                    self.send_all(cl, data)
                    if self.gone_link is up:
                        # the COMMIT's answer is out: the database goes
                        self.down.set()
                        self.fired.set()
                        return
                    continue
                buf += data
                while len(buf) >= 4 and len(buf) >= 4 + int.from_bytes(buf[:3], "little"):
                    n = 4 + int.from_bytes(buf[:3], "little")
                    packet, buf = buf[:n], buf[n:]
                    if not self.passes(packet, lambda: self.send_all(up, packet), up):
                        return

    def passes(self, packet, send, upstream=None):
        """Sends a client packet on; false when the link is to end here."""
        commit = packet[4:5] == b"\x03" and packet[5:].strip().upper() == b"COMMIT"
        mode = self.armed if commit else None
        if mode:
            self.armed = None
        if mode not in ("before", "held"):
            send()
        if mode == "held":
            self.kept = [upstream]
        if mode == "gone":
            self.gone_link = upstream
            return True
        if mode == "after":
            time.sleep(0.2)  # the database reads the COMMIT before the link's end
        if mode:
            self.fired.set()
        return not mode

    def to_server(self, client, upstream):
        """Client packets (3-byte length, sequence, payload) one by one."""
        buf = b""
        try:
            while True:
                data = client.recv(65536)
                if not data:
                    break
                buf += data
                while len(buf) >= 4 and len(buf) >= 4 + int.from_bytes(buf[:3], "little"):
                    n = 4 + int.from_bytes(buf[:3], "little")
                    packet, buf = buf[:n], buf[n:]
                    if not self.passes(packet, lambda: upstream.sendall(packet)):
                        shut(client, upstream)
                        return
        except OSError:
            pass
        shut(client, upstream)

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.listener.close()
        for x in self.kept or ():
            x.close()


def profile_via(home, port, name, extra=""):
    """A copy of the home's profile that reaches the database on `port`
    (`extra`: lines added to its last section, [Scripts])."""
    text = open(home.profile).read() + extra
    folder = os.path.join(str(home.folder), "profiles", name.rsplit(".", 1)[0])
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "demo.con")  # the profile's name is its file's
    with open(path, "w") as f:
        f.write(re.sub(r"(?m)^Port=\d+$", "Port=%d" % port, text))
    return path


def session_of(mods, port, uid):
    shim = types.SimpleNamespace(mods=mods, client=lambda: connect(mods, port, tls=True, timeout=60))
    return shim, Session(shim, *USERS[uid])


def stored(db, gdocid):
    return db.query("SELECT add_1, add_2, add_3 FROM sys_docidx_0 WHERE gdocid = %s", (gdocid,))[0]


def test_a_lost_commit_answer_is_answered_by_what_happened(mods, own_db, home):
    """A save whose COMMIT answer the link lost: done is answered respOK,
    not done is answered as a failure, and either way the connection goes
    on with the next request's own answer."""
    relay = DbRelay(vkdb.PORT)
    server = Launcher(home, "relay", "--processes", "2", profile=profile_via(home, relay.port, "relay.con"),
                      ready="Serverprozesse laufen")
    try:
        shim, vera = session_of(mods, server.port, 4)
        db = vkdb.Database(home.db.name, 36)
        for mode, gdocid, applied in (("after", 1, True), ("before", 2, False)):
            before = stored(db, gdocid)
            token = "lost-%s" % mode
            relay.arm(mode)
            a = vera.ask("reqSave", gdocid=gdocid, data=[field(mods, fid, token) for fid in (1, 2, 3)])
            assert relay.fired.is_set(), mode
            assert stored(db, gdocid) == ((token,) * 3 if applied else before), mode
            assert (a.reqtype == "respOK") is applied, (mode, a.reqtype, a.data)
            assert a.gdocid in (None, gdocid), (mode, a.gdocid)
            # the next request on the same connection gets its own answer
            b = vera.ask("reqDoc", gdocid=3)
            assert b.reqtype == "respDoc" and b.data.gdocid == 3, (b.reqtype, getattr(b, "errortext", None))
    finally:
        server.stop()
        relay.close()


# The database server's certificates (its TLS is on when they are there).
SSL_DIR = os.path.join(vkdb.SERVER_DIR, "ssl")


def tls_profile_via(home, port, name, extra=""):
    """profile_via(), with the database reached over TLS."""
    path = profile_via(home, port, name, extra)
    lines = "".join("%s=%s\n" % (k, os.path.join(SSL_DIR, f)) for k, f in (
        ("ssl_ca", "ca-cert.pem"), ("ssl_clientcert", "client-cert.pem"), ("ssl_clientkey", "client-key.pem")))
    text = open(path).read().replace("[Connection]\n", "[Connection]\n" + lines, 1)
    with open(path, "w") as f:
        f.write(text)
    return path


def writer_rights_over_tls(home):
    """The database (skipped without TLS), the storage folder, the stored
    path of a name in it, and user 4 given every writing right on archive
    10 and import into archive 11."""
    if not os.path.exists(os.path.join(SSL_DIR, "server-cert.pem")):
        pytest.skip("the database runs without TLS")
    db = vkdb.Database(home.db.name, 36)
    db.execute("UPDATE sys_arcxs SET rights = 'list,read,modify,import,move,delete' "
               "WHERE arcid = 10 AND userid = 4")
    db.execute("REPLACE INTO sys_arcxs (arcid, userid, rights) VALUES (11, 4, 'list,read,import')")
    return db, home.folder / "store" / "nrs", lambda name: "%%velkorn-archiv%%\\store\\nrs\\%s" % name


def test_a_lost_commit_answer_over_tls_is_answered_by_what_happened(mods, own_db, home):
    """Each writing request whose COMMIT answer is lost on a TLS link to
    the database (the relay ends the link right after passing the COMMIT
    on, or instead of it): the answer, the rows and the files agree, done
    as done and not done as not done."""
    db, store, stored_path = writer_rights_over_tls(home)
    x = db.execute
    docs = {"save": (331, 332), "checkin": (341, 342), "move": (351, 352), "delete": (361, 362)}
    for kind, ids in docs.items():
        for gdocid in ids:
            name = "Ölmühle %d.pdf" % gdocid
            (store / name).write_bytes(b"original %d" % gdocid)
            x("REPLACE INTO sys_doc (gdocid, arcid, docname, filename, oriloc, docloc, checkout) VALUES "
              "(%s, 10, %s, %s, %s, %s, %s)", (gdocid, "Prüfbericht %d" % gdocid, "Brief %d" % gdocid,
                                                stored_path(name), stored_path(name),
                                                4 if kind == "checkin" else None))
            x("REPLACE INTO sys_docidx_0 (gdocid, add_1, add_2, add_3) VALUES (%s, 'init', 'init', 'init')",
              (gdocid,))
    unc = home.folder / "unc-tls"
    unc.mkdir(exist_ok=True)

    def logs():
        lines = "".join(p.read_text("utf-8", "replace") for p in (home.folder / "log").glob("*"))
        return collections.Counter(k for k in ("Antwort des Commits verloren, die Änderungen sind gespeichert",
                                               "Antwort des Commits verloren, die Änderungen sind nicht gespeichert",
                                               "ohne Antwort beendet", "hält ihre Transaktion, sie wird beendet")
                                   for _ in range(lines.count(k)))

    before = logs()
    relay = DbRelay(vkdb.PORT, tls=SSL_DIR)
    server = Launcher(home, "relay-tls", "--processes", "2", "--set", "lock_wait_timeout=3",
                      profile=tls_profile_via(home, relay.port, "relaytls.con", "uncclientspooler=%s\n" % unc),
                      ready="Serverprozesse laufen")
    row = lambda gdocid: db.query("SELECT arcid, checkout FROM sys_doc WHERE gdocid = %s", (gdocid,))
    original = lambda gdocid: (store / ("Ölmühle %d.pdf" % gdocid))
    made = []

    def create(vera, shim, token):
        u = Upload(shim, vera, "reqCreateDocument", shortxml=False, gdocid=1,
                   parameter=["10", "Prüfbericht", token, ["oriloc", 12, ".pdf", "nrs"]])
        try:
            a = u.answer(60)
            if a.reqtype == "respSendFile":
                u.body([b"neu " + token.encode()[-8:]])
                a = u.answer(60)
            return a
        finally:
            u.c.close()

    try:
        shim, vera = session_of(mods, server.port, 4)
        for mode, i in (("after", 0), ("before", 1)):
            applied = mode == "after"
            answers = {}

            relay.arm(mode)
            gdocid = docs["save"][i]
            answers["save"] = vera.ask("reqSave", gdocid=gdocid, data=[field(mods, f, "Wert-ä-" + mode)
                                                                      for f in (1, 2, 3)])
            assert relay.fired.is_set(), ("save", mode)
            assert (stored(db, gdocid) == ("Wert-ä-" + mode,) * 3) is applied, mode
            assert (answers["save"].reqtype == "respOK") is applied, (mode, answers["save"].data)

            token = "tls-create-%s" % mode
            relay.arm(mode)
            a = create(vera, shim, token)
            assert relay.fired.is_set(), ("create", mode)
            rows = db.query("SELECT d.gdocid, d.oriloc FROM sys_doc d JOIN sys_history h ON h.gdocid = d.gdocid "
                            "AND h.taskid = 134 WHERE h.value2 = %s", (token,))
            assert (a.reqtype == "respOK") is applied and len(rows) == int(applied), (mode, a.reqtype, rows)
            for gdocid, oriloc in rows:
                made.append((gdocid, oriloc))
                assert a.gdocid == gdocid
                assert open(expand(home.folder, oriloc), "rb").read() == b"neu " + token.encode()[-8:]

            gdocid = docs["checkin"][i]
            folder = home.folder / "checkout" / str(gdocid)
            folder.mkdir(parents=True, exist_ok=True)
            # (the copy's name in plain letters: Unicode names of check-out
            # copies are a matter of their own)
            copy = folder / ("Brief %d.pdf" % gdocid)
            copy.write_bytes(b"eingecheckt %d" % gdocid)
            relay.arm(mode)
            a = vera.ask("reqCheckin", gdocid=gdocid)
            assert relay.fired.is_set(), ("checkin", mode, a.reqtype, a.data)
            assert (a.reqtype == "respOK") is applied, (mode, a.reqtype, a.data)
            assert row(gdocid) == [(10, None if applied else 4)], mode
            assert original(gdocid).read_bytes() == (b"eingecheckt %d" if applied else b"original %d") % gdocid
            assert copy.exists() is not applied, mode
            assert [n for n in os.listdir(store) if n.startswith(".upload-")] == []

            gdocid = docs["move"][i]
            relay.arm(mode)
            a = vera.ask("reqMoveDoc", parameter="%d,10,11" % gdocid)
            assert relay.fired.is_set(), ("move", mode)
            assert (a.reqtype == "respOK") is applied, (mode, a.reqtype, a.data)
            assert row(gdocid) == [(11 if applied else 10, None)], mode

            gdocid = docs["delete"][i]
            relay.arm(mode)
            a = vera.ask("reqDeleteDoc", parameter=str(gdocid))
            assert relay.fired.is_set(), ("delete", mode)
            assert (a.reqtype == "respOK") is applied, (mode, a.reqtype, a.data)
            assert (row(gdocid) == []) is applied and original(gdocid).exists() is not applied, mode
        # the database's end of the link stays open with the transaction:
        # the lookup ends that link and tells the save was not done
        relay.arm("held")
        a = vera.ask("reqSave", gdocid=docs["save"][1], data=[field(mods, f, "gehalten") for f in (1, 2, 3)])
        assert relay.fired.is_set()
        assert (a.reqtype, stored(db, docs["save"][1])) == ("respSaveError", ("init",) * 3), a.data
    finally:
        server.stop()
        relay.close()
    # every link went through TLS, and each lost answer was looked up
    assert relay.tls_links > 0 and relay.plain_links == 0
    log = logs() - before
    assert log["Antwort des Commits verloren, die Änderungen sind gespeichert"] == 5, log
    assert log["Antwort des Commits verloren, die Änderungen sind nicht gespeichert"] == 6, log
    assert log["hält ihre Transaktion, sie wird beendet"] == 1, log
    assert log["ohne Antwort beendet"] == 0, log
    for gdocid, oriloc in made:
        db.execute("DELETE FROM sys_doc WHERE gdocid = %s", (gdocid,))
        os.remove(expand(home.folder, oriloc))


def test_a_database_gone_right_after_the_commit_leaves_the_answer_true(mods, own_db, home):
    """The database goes away (every link ends, none is taken) right after
    a writing request's COMMIT was answered, while the request still has
    steps to do: each request is answered as done, and its row, file and
    history entry are there."""
    db, store, stored_path = writer_rights_over_tls(home)
    x = db.execute
    docs = {"save": 381, "checkout": 382, "checkin": 383, "move": 384, "delete": 385}
    for kind, gdocid in docs.items():
        name = "Straße %d.pdf" % gdocid
        (store / name).write_bytes(b"original %d" % gdocid)
        x("REPLACE INTO sys_doc (gdocid, arcid, docname, filename, oriloc, docloc, checkout) VALUES "
          "(%s, 10, %s, %s, %s, %s, %s)", (gdocid, "Prüfbericht %d" % gdocid, "Brief %d" % gdocid,
                                            stored_path(name), stored_path(name), 4 if kind == "checkin" else None))
        x("REPLACE INTO sys_docidx_0 (gdocid, add_1, add_2, add_3) VALUES (%s, 'init', 'init', 'init')", (gdocid,))
    copy = home.folder / "checkout" / str(docs["checkin"]) / ("Brief %d.pdf" % docs["checkin"])
    copy.parent.mkdir(parents=True, exist_ok=True)
    copy.write_bytes(b"eingecheckt")
    unc = home.folder / "unc-gone"
    unc.mkdir(exist_ok=True)
    hist = lambda gdocid, task: db.query("SELECT COUNT(*) FROM sys_history WHERE gdocid = %s AND taskid = %s",
                                         (gdocid, task))[0][0]
    row = lambda gdocid: db.query("SELECT arcid, checkout FROM sys_doc WHERE gdocid = %s", (gdocid,))
    token = "gone-create-ä"

    def create(shim, vera):
        u = Upload(shim, vera, "reqCreateDocument", shortxml=False, gdocid=1,
                   parameter=["10", "Prüfbericht", token, ["oriloc", 9, ".pdf", "nrs"]])
        try:
            a = u.answer(60)
            if a.reqtype == "respSendFile":
                u.body([b"neu gone!"])
                a = u.answer(60)
            return a
        finally:
            u.c.close()

    def serving(vera):
        try:
            return vera.ask("reqDoc", gdocid=1).reqtype == "respDoc"
        except (AssertionError, OSError):
            return False

    requests = [
        ("save", lambda shim, vera: vera.ask("reqSave", gdocid=docs["save"],
                                             data=[field(mods, f, "weg-ä") for f in (1, 2, 3)]),
         lambda: stored(db, docs["save"]) == ("weg-ä",) * 3),
        ("checkout", lambda shim, vera: vera.ask("reqCheckout", gdocid=docs["checkout"]),
         lambda: row(docs["checkout"]) == [(10, 4)] and hist(docs["checkout"], 202) == 1),
        ("checkin", lambda shim, vera: vera.ask("reqCheckin", gdocid=docs["checkin"]),
         lambda: (row(docs["checkin"]) == [(10, None)] and hist(docs["checkin"], 203) == 1
                  and (store / ("Straße %d.pdf" % docs["checkin"])).read_bytes() == b"eingecheckt")),
        ("move", lambda shim, vera: vera.ask("reqMoveDoc", parameter="%d,10,11" % docs["move"]),
         lambda: row(docs["move"]) == [(11, None)] and hist(docs["move"], 201) == 1),
        ("delete", lambda shim, vera: vera.ask("reqDeleteDoc", parameter=str(docs["delete"])),
         lambda: row(docs["delete"]) == [] and not (store / ("Straße %d.pdf" % docs["delete"])).exists()),
        ("create", create,
         lambda: len(db.query("SELECT h.gdocid FROM sys_history h JOIN sys_doc d ON d.gdocid = h.gdocid "
                              "WHERE h.taskid = 134 AND h.value2 = %s", (token,))) == 1),
    ]
    relay = DbRelay(vkdb.PORT, tls=SSL_DIR)
    server = Launcher(home, "relay-gone", "--processes", "2",
                      profile=tls_profile_via(home, relay.port, "relaygone.con", "uncclientspooler=%s\n" % unc),
                      ready="Serverprozesse laufen")
    wrong = []
    try:
        shim, vera = session_of(mods, server.port, 4)
        for kind, ask, applied in requests:
            relay.arm("gone")
            a = ask(shim, vera)
            assert relay.fired.is_set(), kind
            relay.back()
            if a.reqtype != "respOK" or not applied():
                wrong.append((kind, a.reqtype, getattr(a, "data", None), applied()))
            # the server serves again once the database is back
            deadline = time.time() + 60
            while not serving(vera):
                assert time.time() < deadline, kind
                time.sleep(0.5)
    finally:
        server.stop()
        relay.close()
        for (gdocid,) in db.query("SELECT gdocid FROM sys_history WHERE taskid = 134 AND value2 = %s", (token,)):
            for (loc,) in db.query("SELECT oriloc FROM sys_doc WHERE gdocid = %s", (gdocid,)):
                os.remove(expand(home.folder, loc))
            x("DELETE FROM sys_doc WHERE gdocid = %s", (gdocid,))
    assert wrong == [], wrong


def test_a_second_launcher_on_the_same_database_is_refused(mods, own_db, home):
    first = Launcher(home, "first", "--processes", "2", ready="Serverprozesse laufen")
    try:
        for n, extra in (("second", ("--processes", "2")), ("second-one", ())):
            second = Launcher(home, n, *extra, ready=None)
            assert second.p.wait(120) != 0
            text = second.log.read_text("utf-8", "replace")
            refused = [line for line in text.splitlines() if "von einer anderen Installation benutzt" in line]
            assert len(refused) == 1 and "läuft auf localhost" in refused[0], text
            # the refusal is the one critical line (as documented)
            assert [line for line in text.splitlines() if " CRITICAL " in line] == refused, text
            assert "Serverprozesse laufen" not in text and "läuft auf 127" not in text, text
        # the first one serves on
        shim, vera = session_of(mods, first.port, 4)
        assert vera.ask("reqDoc", gdocid=1).reqtype == "respDoc"
        vera.close()
    finally:
        first.stop()
    # once it has ended, another one starts
    Launcher(home, "after-first").stop()


def children_named(pid, comm):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/comm" % entry) as f:
                name = f.read().strip()
        except OSError:
            continue
        if int(fields[1]) == pid and name == comm:
            out.append(int(entry))
    return out


def serves(mods, port):
    """Whether a launcher on `port` logs a user in now."""
    try:
        c = connect(mods, port, tls=True, timeout=5)
    except OSError:
        return False
    try:
        name, pw = USERS[4]
        c.send(reqtype="reqAuthenticate", profile="demo", parameter=name, data=pw)
        return c.answer(timeout=5).reqtype == "respAuth"
    except Exception:   # noqa: BLE001 - a connection that ends unanswered does not serve
        return False
    finally:
        c.close()


def test_a_waiting_second_launcher_serves_only_after_the_first_has_stopped(mods, own_db, home):
    """The first installation's lock holder dies while a second launcher
    waits for the lock: the second takes it at once, but serves only once
    the first installation's processes have ended."""
    first = Launcher(home, "first-dies", "--processes", "2", ready="Serverprozesse laufen")
    second = None
    try:
        holder, = children_named(first.p.pid, "velkorn-lock")
        second = Launcher(home, "second-waits", "--processes", "2", ready=None)
        root = vkdb.connect(user="root", password="")
        try:
            deadline = time.time() + 60
            # the second's holder waits for the lock
            while not root.cursor().execute("SELECT 1 FROM information_schema.PROCESSLIST WHERE info LIKE "
                                            "'select get_lock(%%'"):
                assert time.time() < deadline and second.p.poll() is None, second.log.read_text("utf-8", "replace")
                time.sleep(0.02)
        finally:
            root.close()
        os.kill(holder, signal.SIGKILL)
        seen = []   # (time, which) of every login answered
        deadline = time.time() + 120
        while not (seen and seen[-1][1] == "second" and first.p.poll() is not None):
            assert time.time() < deadline, (seen[-5:], second.log.read_text("utf-8", "replace")[-3000:])
            for which, launcher in (("first", first), ("second", second)):
                if serves(mods, launcher.port):
                    seen.append((time.time(), which))
        last_first = max([t for t, w in seen if w == "first"], default=0)
        first_second = min(t for t, w in seen if w == "second")
        assert last_first < first_second, seen
        assert "Installationssperre der Datenbank ist verloren" in first.log.read_text("utf-8", "replace")
    finally:
        first.kill()
        if second:
            second.stop()


def test_a_start_without_its_database_refuses_clients_until_it_serves(mods, own_db, home):
    db_port = free_port()
    server = Launcher(home, "nodb", "--processes", "2", profile=profile_via(home, db_port, "nodb.con"), ready=None)
    relay = None
    try:
        deadline = time.time() + 60
        while "der Server wartet auf sie" not in server.log.read_text("utf-8", "replace"):
            assert time.time() < deadline and server.p.poll() is None, server.log.read_text("utf-8", "replace")
            time.sleep(0.1)
        # no handshake that nobody answers: the connection is refused
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", server.port), timeout=30).close()
        relay = DbRelay(vkdb.PORT, port=db_port)
        while "Serverprozesse laufen" not in server.log.read_text("utf-8", "replace"):
            assert time.time() < deadline + 120 and server.p.poll() is None, server.log.read_text("utf-8", "replace")
            time.sleep(0.1)
        shim, vera = session_of(mods, server.port, 4)
        assert vera.ask("reqDoc", gdocid=1).reqtype == "respDoc"
        vera.close()
    finally:
        server.stop()
        if relay:
            relay.close()


def test_a_held_row_stalls_only_its_own_document(mods, own_db, home):
    """One document's row held by another database session: saves of other
    documents by other users are answered meanwhile, and the held
    document's save is refused with the busy text once the lock wait ends."""
    server = Launcher(home, "rowlock", "--processes", "2", "--set", "lock_wait_timeout=3",
                      ready="Serverprozesse laufen")
    holder = vkdb.connect(home.db.name)
    try:
        cur = holder.cursor()
        cur.execute("BEGIN")
        cur.execute("SELECT gdocid FROM sys_doc WHERE gdocid = 1 FOR UPDATE")
        shim, vera = session_of(mods, server.port, 4)
        shim2, otto = session_of(mods, server.port, 5)
        answers = {}

        def held_save():
            answers[1] = vera.ask("reqSave", gdocid=1, data=[field(mods, fid, "held") for fid in (1, 2, 3)])

        t = threading.Thread(target=held_save)
        t.start()
        # the held save waits in its row lock ...
        root = vkdb.connect(user="root", password="")
        try:
            deadline = time.time() + 60
            # (its row read waits inside the optimizer's look-up of the key)
            while not root.cursor().execute("SELECT 1 FROM information_schema.PROCESSLIST WHERE user = %s "
                                            "AND info LIKE '%%sys_doc%%for update'", (vkdb.USER,)):
                assert time.time() < deadline and t.is_alive(), "the held save did not wait"
                time.sleep(0.02)
        finally:
            root.close()
        # ... while the other documents' saves are answered
        for gdocid in (2, 3, 4):
            a = otto.ask("reqSave", gdocid=gdocid, data=[field(mods, fid, "free-%d" % gdocid) for fid in (1, 2, 3)])
            assert a.reqtype == "respOK", (gdocid, a.data)
            assert t.is_alive(), "the held save was answered before the others"
        t.join(120)
        assert answers[1].reqtype == "respSaveError" and "Das Dokument wird gerade bearbeitet" in answers[1].data
        holder.rollback()
        db = vkdb.Database(home.db.name, 36)
        assert stored(db, 1) != ("held",) * 3
        assert [stored(db, g) for g in (2, 3, 4)] == [("free-%d" % g,) * 3 for g in (2, 3, 4)]
    finally:
        holder.close()
        server.stop()


def test_every_answer_belongs_to_its_request_while_the_database_is_killed(mods, own_db, home):
    """Two users each work on a main connection (loads, saves, check-outs,
    downloads of other documents in turn) and upload on connections of
    their own (a synchronised file checked in, a preview) while MariaDB is
    killed and started again: every answer that comes is of a type its
    request may have and names its request's document; the main
    connection goes on answering its own requests."""
    db = vkdb.Database(home.db.name, 36)
    (home.folder / "unc").mkdir(exist_ok=True)
    for gdocid in (5, 6):
        ori = home.folder / "store" / "nrs" / ("o%d.pdf" % gdocid)
        ori.write_bytes(b"ORI%d" % gdocid)
        db.execute("REPLACE INTO sys_doc (gdocid, arcid, docname, filename, oriloc, docloc) VALUES "
                   "(%s, 10, 'Brief', %s, %s, %s)", (gdocid, "Brief %d" % gdocid,
                                                     "%%velkorn-archiv%%\\store\\nrs\\o%d.pdf" % gdocid,
                                                     "%%velkorn-archiv%%\\store\\nrs\\o%d.pdf" % gdocid))
    profile = profile_via(home, vkdb.PORT, "answers.con", "uncclientspooler=%s\n" % (home.folder / "unc"))
    server = Launcher(home, "answers", "--processes", "2", profile=profile, ready="Serverprozesse laufen")
    stop = threading.Event()
    wrong, seen, saved_texts = [], [], set()

    def check(req, gdocid, a, allowed):
        seen.append((req, a.reqtype))
        named = getattr(a, "gdocid", None)
        if req == "reqArchive":
            named = None  # a hand-over to the spool names no document
        if a.reqtype == "respDoc" and req == "reqDoc":
            named = a.data.gdocid
        if a.reqtype not in allowed or named not in (None, gdocid):
            wrong.append((req, gdocid, a.reqtype, named, getattr(a, "data", None)))
        if req == "reqSave" and a.reqtype == "respSaveError":
            saved_texts.add(str(a.data))

    def upload(shim, user, reqtype, gdocid, body, **fields):
        u = Upload(shim, user, reqtype, gdocid=gdocid, datalen=len(body), **fields)
        try:
            a = u.answer(90)
            check(reqtype, gdocid, a, ("respSendFile", "respError"))
            if a.reqtype == "respSendFile":
                u.body([body])
                check(reqtype, gdocid, u.answer(90), ("respOK", "respError"))
        finally:
            u.c.close()

    def worker(uid, own):
        while not stop.is_set():
            try:
                shim, user = session_of(mods, server.port, uid)
            except Exception:
                time.sleep(0.2)
                continue
            try:
                n = 0
                while not stop.is_set():
                    n += 1
                    a = user.ask("reqCheckout", gdocid=own)
                    check("reqCheckout", own, a, ("respOK", "respError"))
                    upload(shim, user, "reqSyncDoc", own, b"synced %d-%d" % (own, n), filename="Brief %d.pdf" % own,
                           parameter="checkin")
                    check("reqDoc", 1, user.ask("reqDoc", gdocid=1), ("respDoc", "respError"))
                    check("reqSave", 2 + uid % 2, user.ask("reqSave", gdocid=2 + uid % 2,
                                                           data=[field(mods, 1, "answers-%d" % n)]),
                          ("respOK", "respError", "respSaveError"))
                    user.send("reqPreview", gdocid=101)
                    head, data = read_answer(mods, user.c.sock, timeout=90)
                    check("reqPreview", 101, head, ("respDoc", "respError"))
                    if head.reqtype == "respDoc" and len(data) != int(head.datalen or 0):
                        wrong.append(("reqPreview", 101, "cut", len(data), head.datalen))
                    check("reqDoc", 4, user.ask("reqDoc", gdocid=4), ("respDoc", "respError"))
                    upload(shim, user, "reqSavePreview", 102, b"PNG%d-%d" % (uid, n), datatype=".png")
                    doc = mods.doc.VelkornDocument()
                    doc.arcid, doc.title = 10, "answers-%d-%d" % (uid, n)
                    upload(shim, user, "reqArchive", 0, b"%%PDF %d-%d" % (uid, n), filename="x.pdf",
                           parameter=".pdf", data=doc)
            except (OSError, AssertionError):
                # the connection ended (an outcome that could not be told): a new one
                pass
            finally:
                user.close()

    threads = [threading.Thread(target=worker, args=(uid, own), daemon=True) for uid, own in ((4, 5), (5, 6))]
    try:
        for t in threads:
            t.start()
        deadline = time.time() + 60
        while len(seen) < 40 and time.time() < deadline:
            time.sleep(0.05)
        for _ in range(2):
            before = len(seen)
            own_db.kill()
            time.sleep(1.0)
            own_db.start()
            deadline = time.time() + 90
            while len(seen) < before + 60 and time.time() < deadline:
                time.sleep(0.05)
        stop.set()
        for t in threads:
            t.join(120)
    finally:
        stop.set()
        server.stop()
    assert wrong == [], wrong
    kinds = {req for req, _ in seen}
    assert kinds >= {"reqCheckout", "reqSyncDoc", "reqDoc", "reqSave", "reqPreview", "reqSavePreview",
                     "reqArchive"}, kinds
    # the saves that met the outage say so
    assert ("reqSave", "respSaveError") not in seen or saved_texts <= {"Keine Verbindung zur Datenbank.",
                                                                      "Das Dokument wird gerade bearbeitet"}, \
        saved_texts
    print("answers:", sorted(collections.Counter(seen).items()))


def test_a_storage_that_is_gone_is_never_written(mods, own_db, home):
    """The storage root removed (and a bare folder where it was, as an
    unmounted file system leaves its mount point): creates and preview
    uploads are refused, nothing is made there, no acknowledged document
    lacks its file; once the storage is back, they go through."""
    server = Launcher(home, "storage", "--processes", "2", ready="Serverprozesse laufen")
    store, away = home.folder / "store", home.folder / "store-unmounted"
    db = vkdb.Database(home.db.name, 36)
    made = []
    try:
        shim, vera = session_of(mods, server.port, 4)
        store.rename(away)
        for state in ("removed", "bare mount point"):
            if state == "bare mount point":
                store.mkdir()
            ok, gdocid = operate(mods, shim, vera, "create", 0, "crash-c-%s-1" % state[0])
            assert not ok and gdocid is None, state
            ok, _ = operate(mods, shim, vera, "preview", 101, "crash-p-%s-2" % state[0])
            assert not ok, state
            assert (sorted(os.listdir(store)) if store.exists() else None) == \
                {"removed": None, "bare mount point": []}[state], state
        store.rmdir()
        away.rename(store)
        ok, gdocid = operate(mods, shim, vera, "create", 0, "crash-c-back-3")
        assert ok and gdocid, "the storage is back"
        made.append(gdocid)
        (docloc,), = db.query("SELECT docloc FROM sys_doc WHERE gdocid = %s", (gdocid,))
        assert os.path.isfile(expand(home.folder, docloc))
        vera.close()
    finally:
        if away.exists() and not store.exists():
            away.rename(store)
        server.stop()
        for g in made:
            db.execute("DELETE FROM sys_history WHERE gdocid = %s", (g,))

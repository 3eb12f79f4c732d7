"""A user's mix of three requests through the running server, beside its
references, at several numbers of clients.

The mix: a search by an index value (reqSearch, one hit), loading that
document (reqDoc) and downloading its file (reqOri).  The server is the
launcher (velkorn-server) with its server processes as the run command
starts it (`--processes`, default the cores up to 16) and the run command's
four workers in each, on a fresh test database of `--docs` documents (each with a unique
value in an indexed index field, one file per `--files`th document).  Each
client is one connection of its own user session, sending one request at a
time.  Clients run in up to 16 processes of this program.

Measured side by side in the same run, at 1, 16 and 64 clients (by default):
  server   mixes per second through the server, latency p50/p99 of a mix,
           the cores the server used (the CPU time of the launcher and its
           processes / wall time), and the CPU per mix of the server and of
           the database, beside the database's CPU per mix in the replay,
           the server's context switches per mix, and the mean time of
           each request of the mix
  replay   the statements the server ran for one mix (taken from the
           database's general log) and the file read, replayed by as many
           database connections as there are clients
  floor    the same answers with the fewest statements: one statement per
           request (the search's hit, and for the load and the download the
           document with all its answer carries: index values, archive,
           owner, resubmission, links, subscriptions, the archive's field
           definitions with their rights, the documents in edit), each with
           the whole rights rule, and the file read
Each case runs three times; the lines give min and median of the three
runs and the ratios server/replay and replay/floor of the medians; the
former floor (bare: the hit, the document row and the file's path with the
user's own archive entries, without the rest the answers carry) is shown
beside it.  A
profile summary follows: statements per request, the time of one mix at
one client split into the replayed statements and the rest, the
server's CPU per mix in user and kernel time, each statement of the mix
alone on one connection (median of 200 runs), and at each number of
clients per request type its mean time through the server, its
statements alone (the download's with its file read) and the difference:
what the server adds (framing, dispatch, hand-offs, rights, the answer's
writing, TLS with --tls); then the same statements each after 1 ms with
the link idle, as the server's meet them at one client (a statement after
a pause costs the database more than one back to back), and the
difference to those.  Beside the CPU per mix, what the database was asked
per mix under the server and under the replay (statements, prepared
executions, prepares, pings, commits, SET statements, new connections,
TLS handshakes, bytes), from its status counters.

Beside that, side by side in the same run: the server at each log level of
`--log-levels` (default INFO, the run command's, and WARNING), each with
and without `--idle` logged-in TLS connections that send nothing, held by
a process of their own from addresses of their own while the clients mix
(as an office keeps its clients connected all day); the server's CPU per
mix of each case and the ratios idle / none and INFO / WARNING, and the
server's memory per idle session.  With `--idle` the server and every
client speak TLS (`--tls` alone does so without idle connections).

Not part of ctest.  Needs the local MariaDB (the tests' one, with access
for the operating system's root user over its socket to switch the general
log on and off) and a build with the launcher and the modules:

    export VK_VAR=$PWD/build/var
    scripts/mariadb.sh start
    set -a; eval "$(scripts/mariadb.sh env)"; set +a
    VK_MODULE_DIR=build/modules /usr/bin/python3 server/core/bench/mix_bench.py \\
        [--docs 10000] [--clients 1,16,64] [--seconds 5] [--runs 3] [--workers 4] [--processes 4] \\
        [--idle 10000] [--log-levels INFO,WARNING]
"""
import argparse
import multiprocessing
import os
import re
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path[:0] = [os.path.join(ROOT, "server", "core", "tests"), os.path.join(ROOT, "tests")]

PW = "pw-mix-bench"
ARC = 10
FILE_BYTES = 100 * 1024
KEY = "K%07d"
# The idle connections: their users (a user may hold 32 connections) and
# their addresses (an address may hold 512).
IDLE_PER_USER = 30
IDLE_PER_ADDRESS = 400
TLS = False   # the clients speak TLS (set by main)
END = re.compile(rb"</kvqreq>", re.I)
DATALEN = re.compile(rb"<datalen[^>]*>(\d+)</datalen>", re.I)
CLK = os.sysconf("SC_CLK_TCK")


# ------------------------------------------------------------------ set-up

def fill(db, docs, files, folder, idle=0):
    """Users user000.. with read rights in archive ARC, documents 1..docs
    with unique values of the indexed field add_1, files under rsarchiv;
    users idle0000.. for `idle` idle connections."""
    import serverkit
    cur = db.conn.cursor()
    idle_hash = serverkit.password_hash(PW)
    cur.executemany("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (%s, %s, %s, 'enabled')",
                    [(1000 + i, "idle%04d" % i, idle_hash) for i in range(idle // IDLE_PER_USER + 1)])
    cur.execute("INSERT INTO sys_arc (arcid, arcname, tblname, type) VALUES (%s, 'Akten', 'akten', 1)", (ARC,))
    cur.executemany("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (%s, %s, %s, 'enabled')",
                    [(100 + i, "user%03d" % i, serverkit.password_hash(PW)) for i in range(64)])
    cur.executemany("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (%s, %s, 0, 'list,read')",
                    [(ARC, 100 + i) for i in range(64)])
    cur.execute("ALTER TABLE sys_docidx_0 ADD COLUMN add_1 VARCHAR(255) NULL, ADD INDEX idx_add_1 (add_1)")
    cur.execute("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, indextableid)"
                " VALUES (1, 'add_1', 'Aktenzeichen', 0, 0)")
    # the field belongs to the archive, and every user may read it (the
    # default row): a search by a field the user may not read finds nothing
    cur.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights)"
                " VALUES (%s, 1, 0, 0, 1, 'read')", (ARC,))
    os.makedirs(os.path.join(folder, "rsarchiv"), exist_ok=True)
    body = os.urandom(FILE_BYTES)
    for f in range(files):
        with open(os.path.join(folder, "rsarchiv", "%d.pdf" % f), "wb") as out:
            out.write(body)
    step = 5000
    for first in range(1, docs + 1, step):
        ids = range(first, min(docs, first + step - 1) + 1)
        cur.executemany(
            "INSERT INTO sys_doc (gdocid, arcid, userid, docdate, docname, filename, filetype, docloc, oriloc,"
            " pagecount) VALUES (%s, %s, 100, '2026-01-02 08:00:00', %s, %s, 'pdf', %s, %s, 1)",
            [(i, ARC, "Akte %d" % i, "Akte %d.pdf" % i) + ("%%velkorn-archiv%%\\rsarchiv\\%d.pdf" % (i % files),) * 2
             for i in ids])
        cur.executemany("INSERT INTO sys_docidx_0 (gdocid, add_1) VALUES (%s, %s)", [(i, KEY % i) for i in ids])
    db.conn.commit()


def start_launcher(exe, folder, profile, port, workers, processes, level="INFO", settings=()):
    env = dict(os.environ)
    env["velkorn-archiv"] = folder
    log = open(os.path.join(folder, "launcher-%d-%s.out" % (port, level)), "wb")
    logs = os.path.join(folder, "log-%d-%s" % (port, level))
    os.makedirs(logs, exist_ok=True)
    sets = [x for setting in settings for x in ("--set", setting)]
    p = subprocess.Popen([exe, "--home", folder, "--log-folder", logs, "--port", str(port),
                          "--workers", str(workers), "--processes", str(processes), "--log-level", level]
                         + sets + [profile], env=env, stdout=log, stderr=subprocess.STDOUT, cwd=folder)
    deadline = time.time() + 120
    while True:
        # One process: its port; several: the launcher's line that all serve
        # (the port is bound before any of them runs).
        try:
            if processes > 1:
                if "Serverprozesse laufen" in open(log.name, errors="replace").read():
                    return p
            else:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return p
        except OSError:
            pass
        if p.poll() is not None or time.time() > deadline:
            p.kill()
            raise SystemExit("launcher did not start:\n%s" % open(log.name, errors="replace").read()[-3000:])
        time.sleep(0.1)


def server_pids(launcher):
    """The launcher and its server processes."""
    try:
        with open("/proc/%d/task/%d/children" % (launcher.pid, launcher.pid)) as f:
            kids = [int(x) for x in f.read().split()]
    except OSError:
        return [launcher.pid]
    # not the holder of the installation lock, which serves no client
    return [launcher.pid] + [p for p in kids if open("/proc/%d/comm" % p).read().strip() != "velkorn-lock"]


def spread(pids, port):
    """The client connections each server process holds now (sorted, most
    first): the far ends of established connections to the port."""
    owner = {}
    for pid in pids:
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                except OSError:
                    continue
                if link.startswith("socket:["):
                    owner[link[8:-1]] = pid
        except OSError:
            continue
    counts = dict.fromkeys(pids[1:], 0)
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if int(cols[1].split(":")[1], 16) == port and cols[3] == "01" and cols[9] in owner:
                counts[owner[cols[9]]] = counts.get(owner[cols[9]], 0) + 1
    return sorted(counts.values(), reverse=True) or [0]


def cpu_seconds(pid):
    """(user, system) CPU seconds of a process, all its threads."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / CLK, int(fields[12]) / CLK


def database_pid():
    """The tests' MariaDB server, whose CPU the cases measure beside the
    server's (None when its pid file cannot be read)."""
    import vkdb
    try:
        with open(os.path.join(vkdb.SERVER_DIR, "mariadbd.pid")) as f:
            pid = int(f.read().split()[0])
        cpu_seconds(pid)
        return pid
    except (OSError, ValueError, IndexError):
        return None


# The database's counters that tell what a mix made it do beyond its
# statements: prepared executions (a procedure's own statements count
# there too), prepares and closes, pings, commits and rollbacks, SET
# statements, new connections and TLS handshakes, bytes in and out.
DB_COUNTERS = (("statements", "Questions"), ("executes", "Com_stmt_execute"), ("prepares", "Com_stmt_prepare"),
               ("closes", "Com_stmt_close"), ("pings", "Com_admin_commands"), ("commits", "Com_commit"),
               ("rollbacks", "Com_rollback"), ("SETs", "Com_set_option"), ("connections", "Connections"),
               ("TLS handshakes", "Ssl_accepts"), ("bytes in", "Bytes_received"), ("bytes out", "Bytes_sent"))


def db_counters():
    """The database server's counters of DB_COUNTERS now (all its clients
    together), as the operating system's root user over the socket; empty
    when they cannot be read."""
    import vkdb
    try:
        admin = vkdb.connect(user="root", password="")
    except Exception:
        return {}
    try:
        cur = admin.cursor()
        cur.execute("SHOW GLOBAL STATUS WHERE Variable_name IN (%s)" % ", ".join(["%s"] * len(DB_COUNTERS)),
                    [name for _, name in DB_COUNTERS])
        got = {name: float(value) for name, value in cur.fetchall()}
    finally:
        admin.close()
    # this reading's own statement and connection
    for name in ("Questions", "Connections"):
        if name in got:
            got[name] -= 1
    return got


def counted(before, after, mixes):
    """The counters' growth per mix."""
    return {k: (after[k] - before[k]) / max(1, mixes) for k in after if k in before}


def cpu_of(pid):
    """User + system CPU seconds of `pid`, 0 without one."""
    return sum(cpu_seconds(pid)) if pid else 0.0


def switches(pids):
    """Context switches (voluntary and not) of the threads of `pids` so far;
    a thread that ended in between takes its count with it."""
    n = 0
    for pid in pids:
        try:
            tasks = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tasks:
            try:
                with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                    for line in f:
                        if "ctxt_switches:" in line:
                            n += int(line.split()[1])
            except (OSError, ValueError, IndexError):
                continue
    return n


# ------------------------------------------------------------------ the clients

class MixClient:
    """One logged-in connection; `mix(gdocid)` sends the three requests one
    after the other and reads each answer whole."""

    def __init__(self, mods, port, name):
        import serverkit
        self.mods = mods
        self.c = serverkit.connect(mods, port, tls=TLS, timeout=120)
        a = self.c.login("demo", name, PW)
        if a.reqtype != "respAuth":
            raise SystemExit("login of %s: %s %s" % (name, a.reqtype, a.data))
        self.userid, self.sid = a.userid, a.sid
        self.buf = b""

    def request(self, reqtype, **fields):
        req = self.mods.xml.create_request(profile="demo", userid=self.userid, sessionid=self.sid, **fields)
        req._kvqReq__reqtype = reqtype
        data = self.mods.xml.object_to_xml(req)
        return data if isinstance(data, bytes) else data.encode("ascii")

    def requests(self, gdocid):
        s = self.mods.doc.VelkornSearch()
        f = self.mods.doc.VelkornAddfield()
        f.add, f.value = "add_1", KEY % gdocid
        s.addfields = [f]
        s.selected_cols = "gdocid,docname,docdate"
        return (self.request("reqSearch", data=s), self.request("reqDoc", gdocid=gdocid),
                self.request("reqOri", gdocid=gdocid))

    def _answer(self, with_body):
        sock = self.c.sock
        buf = self.buf
        while True:
            m = END.search(buf)
            if m:
                break
            chunk = sock.recv(1 << 18)
            if not chunk:
                raise SystemExit("connection closed after %r" % buf[:300])
            buf += chunk
        head, rest = buf[:m.end()], buf[m.end():]
        if with_body:
            d = DATALEN.search(head)
            want = int(d.group(1)) if d else 0
            while len(rest) < want:
                chunk = sock.recv(1 << 20)
                if not chunk:
                    raise SystemExit("file cut short")
                rest += chunk
            self.buf = rest[want:]
        else:
            self.buf = rest
        return head

    def mix(self, reqs, check=None, times=None):
        """`times`: a list that gets the time each request took, from its
        send to the end of its answer."""
        sock = self.c.sock
        answers = []
        for i, r in enumerate(reqs):
            t = time.perf_counter()
            sock.sendall(r)
            answers.append(self._answer(i == 2))
            if times is not None:
                times.append(time.perf_counter() - t)
        if check:
            check(self, answers)
        return answers


def check_mix(gdocid):
    def check(client, answers):
        parse = client.mods.xml.xml_to_object
        s, d, o = (parse(a.decode("utf-8")) for a in answers)
        assert s.reqtype == "respSearch" and [r["gdocid"] if isinstance(r, dict) else r[0] for r in s.data] == \
            [gdocid], (s.reqtype, s.data)
        assert d.reqtype == "respDoc" and d.data.gdocid == gdocid, (d.reqtype, getattr(d, "errortext", None))
        assert o.reqtype == "respDoc" and int(o.datalen) == FILE_BYTES, (o.reqtype, getattr(o, "errortext", None))
    return check


def _server_part(args):
    """Runs in a process: `n` clients (threads) doing mixes until the end;
    returns the latencies of the mixes done in the measured time, and the
    time of each request of them (search, load, download)."""
    ports, names, docs, barrier, seconds = args
    import serverkit
    mods = serverkit.load_mods()
    clients = [MixClient(mods, ports[int(n[4:]) % len(ports)], n) for n in names]
    lats, per, lock = [], [], threading.Lock()

    def run(k, cl):
        import random
        rnd = random.Random(k * 7919 + os.getpid())
        reqs = [cl.requests(rnd.randint(1, docs)) for _ in range(64)]
        mine, each = [], []
        cl.mix(reqs[0])
        barrier.wait(300)             # every client logged in and warm
        stop_at = time.time() + seconds
        i = 0
        while True:
            t = time.time()
            if t >= stop_at:
                break
            times = []
            cl.mix(reqs[i % len(reqs)], times=times)
            mine.append(time.time() - t)
            each.append(times)
            i += 1
        with lock:
            lats.extend(mine)
            per.extend(each)

    threads = [threading.Thread(target=run, args=(k, c)) for k, c in enumerate(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for c in clients:
        c.c.close()
    return lats, per


def split(n, parts):
    parts = max(1, min(n, parts))
    return [n // parts + (1 if i < n % parts else 0) for i in range(parts)]


def through_server(pool, manager, ports, clients, docs, seconds, pids, dbpid):
    names = ["user%03d" % i for i in range(clients)]
    counts = split(clients, 16)
    groups, k = [], 0
    for c in counts:
        groups.append(names[k:k + c])
        k += c
    barrier = manager.Barrier(clients + 1)
    res = pool.map_async(_server_part, [(ports, g, docs, barrier, seconds) for g in groups])
    barrier.wait(300)
    t0 = time.time()
    u0, s0 = map(sum, zip(*(cpu_seconds(p) for p in pids)))
    d0 = cpu_of(dbpid)
    c0 = db_counters()
    x0 = switches(pids)
    # Whether the clients are shared out evenly, and stay so: halfway and
    # shortly before the clients stop.
    time.sleep(seconds * 0.5)
    shares = [spread(pids, ports[0])]
    time.sleep(seconds * 0.4)
    shares.append(spread(pids, ports[0]))
    time.sleep(seconds * 0.1)
    u1, s1 = map(sum, zip(*(cpu_seconds(p) for p in pids)))
    d1 = cpu_of(dbpid)
    c1 = db_counters()
    x1 = switches(pids)
    seconds = time.time() - t0
    parts = res.get()
    lats = [x for part in parts for x in part[0]]
    # The mean time of each request of the mix (search, load, download):
    # means add up to the mean mix, less the client's own time between.
    per = [x for part in parts for x in part[1]]
    each = [statistics.fmean(t[k] for t in per) if per else float("nan") for k in range(3)]
    return dict(rate=len(lats) / seconds, lats=lats, cores=(u1 - u0 + s1 - s0) / seconds,
                user=(u1 - u0), system=(s1 - s0), mixes=len(lats), shares=shares, db=d1 - d0, each=each,
                switches=x1 - x0, counters=counted(c0, c1, len(lats)))


# ------------------------------------------------------------------ references

def replay_connections(dbname):
    """A connection of each account the server's statements ran on (its
    searches, too, run on the application account today)."""
    import vkdb
    return {"app": vkdb.connect(dbname, tcp=True), "search": vkdb.connect(dbname, tcp=True)}


def run_statement(conn, text):
    """One recorded statement with all its results read, as the server reads them."""
    cur = conn.cursor()
    cur.execute(text)
    cur.fetchall()
    while cur.nextset():
        pass
    cur.close()


def _replay_part(args):
    """Runs in a process: `n` database connections each replaying `mix`
    (a list of (account, statement text) and ("file", path)) until the end."""
    n, mix, dbname, start_at, stop_at = args
    done, lock = [0], threading.Lock()

    def run():
        conns = replay_connections(dbname)

        def once():
            for who, text in mix:
                if who == "file":
                    with open(text, "rb") as f:
                        f.read()
                    continue
                run_statement(conns[who], text)
        k = rounds_until(once, start_at, stop_at)
        with lock:
            done[0] += k
        for c in conns.values():
            c.close()

    threads = [threading.Thread(target=run) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return done[0]


def replayed(pool, mix, dbname, clients, seconds, dbpid=None):
    """Mixes replayed per second, the database's CPU seconds per mix in the
    measured time (0 without `dbpid`) and, with `dbpid`, its counters per
    mix (see db_counters)."""
    start_at = time.time() + 1.0 + 0.02 * clients
    stop_at = start_at + seconds
    res = pool.map_async(_replay_part, [(n, mix, dbname, start_at, stop_at) for n in split(clients, 16)])
    time.sleep(max(0.0, start_at - time.time()))
    d0 = cpu_of(dbpid)
    c0 = db_counters() if dbpid else {}
    time.sleep(max(0.0, stop_at - time.time()))
    d1 = cpu_of(dbpid)
    c1 = db_counters() if dbpid else {}
    done = sum(res.get())
    return done / seconds, (d1 - d0) / max(1, done), counted(c0, c1, done)


def floor_mix(folder, gdocid, userid):
    """The same answers with the fewest statements: one per request, each
    with what its answer carries and the whole rights rule (the user and
    those he stands in for today, their groups or group 0, the archive's and
    the document's own entries)."""
    users = ("(SELECT %d UNION SELECT h.userid_src FROM sys_holiday h WHERE h.userid_dst = %d"
             " AND CURDATE() BETWEEN h.`start` AND h.`end`)" % (userid, userid))
    groups = ("(SELECT gu.groupid FROM sys_groupuser gu WHERE gu.userid IN %s UNION SELECT 0 FROM DUAL"
              " WHERE NOT EXISTS (SELECT 1 FROM sys_groupuser gu WHERE gu.userid = %d))" % (users, userid))
    who = "(%%s.userid IN %s OR (%%s.userid = 0 AND %%s.groupid IN %s))" % (users, groups)

    def rights(bits):
        return ("((COALESCE((SELECT BIT_OR(x.rights + 0) FROM sys_arcxs x WHERE x.arcid = sd.arcid AND %s), 0)"
                " | COALESCE((SELECT BIT_OR(d.rights + 0) FROM sys_docxs d WHERE d.gdocid = sd.gdocid AND %s), 0))"
                " & %d) = %d" % (who % ("x", "x", "x"), who % ("d", "d", "d"), bits, bits))
    # the document as the load and the download answer it: its row, index
    # values, archive, owner, open resubmission, links, subscriptions, the
    # archive's field definitions with their rights entries, and the
    # documents in edit
    document = ("SELECT sd.*, dx.*, sa.arcname, sa.tblname, sa.storageid, su.username,"
                " EXISTS (SELECT 1 FROM sys_timer t WHERE t.gdocid = sd.gdocid AND t.status & 4 = 0) AS resub,"
                " (SELECT GROUP_CONCAT(sl.arcid) FROM sys_symlink sl WHERE sl.gdocid = sd.gdocid) AS links,"
                " (SELECT GROUP_CONCAT(ab.userid) FROM sys_abo ab WHERE ab.gdocid = sd.gdocid) AS subscribers,"
                " (SELECT JSON_ARRAYAGG(JSON_ARRAY(x.fieldid, x.userid, x.groupid, x.pos, x.rights + 0, f.fieldname,"
                " f.displayname, f.`type`, f.items, f.`mode`, f.options, f.checkprogram, f.values_query,"
                " f.indextableid, f.description)) FROM sys_addfieldxs x JOIN sys_addfields f"
                " ON x.fieldid = f.addfieldid WHERE x.arcid = sd.arcid) AS fields,"
                " (SELECT GROUP_CONCAT(DISTINCT t.gdocid) FROM sys_timer t WHERE t.status & 4 = 0) AS in_edit"
                " FROM sys_doc sd LEFT JOIN sys_docidx_0 dx ON dx.gdocid = sd.gdocid"
                " LEFT JOIN sys_arc sa ON sa.arcid = sd.arcid LEFT JOIN sys_user su ON su.userid = sd.userid"
                " WHERE sd.gdocid = %d AND %s" % (gdocid, rights(2)))
    return [("app", "SELECT sd.gdocid, sd.docname, sd.docdate FROM sys_docidx_0 dx JOIN sys_doc sd"
                    " ON sd.gdocid = dx.gdocid WHERE dx.add_1 = '%s' AND %s" % (KEY % gdocid, rights(1))),
            ("app", document),
            ("app", document),
            ("file", os.path.join(folder, "rsarchiv", "%d.pdf" % 0))]


def bare_floor_mix(folder, gdocid, userid):
    """The former floor, for comparison: the hit, the document row and the
    file's path, each with the user's own archive entries only; its answers
    lack what the load's and download's carry beyond the row."""
    rights = ("EXISTS (SELECT 1 FROM sys_arcxs x WHERE x.arcid = sd.arcid AND (x.userid = %d OR x.userid = 0)"
              " AND FIND_IN_SET('read', x.rights))" % userid)
    return [("app", "SELECT sd.gdocid, sd.docname, sd.docdate FROM sys_docidx_0 dx JOIN sys_doc sd"
                    " ON sd.gdocid = dx.gdocid WHERE dx.add_1 = '%s' AND %s" % (KEY % gdocid, rights)),
            ("app", "SELECT sd.*, dx.* FROM sys_doc sd LEFT JOIN sys_docidx_0 dx ON dx.gdocid = sd.gdocid"
                    " WHERE sd.gdocid = %d AND %s" % (gdocid, rights)),
            ("app", "SELECT sd.docloc, sd.filename FROM sys_doc sd WHERE sd.gdocid = %d AND %s" % (gdocid, rights)),
            ("file", os.path.join(folder, "rsarchiv", "%d.pdf" % 0))]


def with_values(text, gdocid, userid):
    """A logged prepared statement with its markers replaced by the values
    the request bound (known from the column each one is compared with)."""
    today = "'%s'" % time.strftime("%Y-%m-%d")
    out, pos = [], 0
    for m in re.finditer(r"\?", text):
        before = text[max(0, m.start() - 40):m.start()].lower()
        name = re.findall(r"([a-z_]+)`?\s*(?:=|<=|>=|<|>|in\s*\(|like)\s*$", before)
        name = name[-1] if name else ""
        if name.endswith("gdocid"):
            value = str(gdocid)
        elif name.endswith("userid") or name.endswith("userid_dst"):
            value = str(userid)
        elif name.endswith("groupid"):
            value = "0"               # the bench's users are in no group: group 0
        elif name.endswith("arcid"):
            value = str(ARC)
        elif name in ("start", "end", "date", "tstamp"):
            value = today
        else:
            raise SystemExit("no value known for the marker after %r in: %s" % (before, text))
        out.append(text[pos:m.start()])
        out.append(value)
        pos = m.end()
    out.append(text[pos:])
    return "".join(out)


def stop_launcher(p):
    p.terminate()
    try:
        p.wait(60)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def rss_bytes(pids):
    """Resident memory of `pids` together."""
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) * 1024
        except OSError:
            pass
    return total


def _hold_idle(port, n, ready, done):
    """Runs in a process: `n` logged-in TLS connections that send nothing
    after their login, from addresses 127.0.1.x, until `done` is set."""
    import serverkit
    mods = serverkit.load_mods()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    socks, lock, failed = [], threading.Lock(), []
    ctx = serverkit.client_context()

    def login(ks):
        for k in ks:
            try:
                raw = socket.create_connection(("127.0.0.1", port), timeout=120,
                                               source_address=("127.0.1.%d" % (1 + k // IDLE_PER_ADDRESS), 0))
                c = serverkit.Client(mods, ctx.wrap_socket(raw))
                a = c.login("demo", "idle%04d" % (k // IDLE_PER_USER), PW)
                if a.reqtype != "respAuth":
                    raise RuntimeError("%s %s" % (a.reqtype, a.data))
                with lock:
                    socks.append(c.sock)
            except Exception as err:
                with lock:
                    failed.append(str(err))
    threads = [threading.Thread(target=login, args=(range(i, n, 32),)) for i in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ready.put((len(socks), failed[:3]))
    done.wait()
    for sock in socks:
        sock.close()


class IdleConnections:
    """`n` idle logged-in TLS connections held by a process of their own."""

    def __init__(self, ctx, port, n):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < n + 256:
            raise SystemExit("--idle %d needs %d open files, the limit is %d (ulimit -n)" % (n, n + 256, hard))
        self.ready, self.done = ctx.Queue(), ctx.Event()
        self.p = ctx.Process(target=_hold_idle, args=(port, n, self.ready, self.done))
        self.p.start()
        held, failed = self.ready.get(timeout=1800)
        if held < n:
            self.close()
            raise SystemExit("only %d of %d idle connections logged in: %s" % (held, n, failed))

    def close(self):
        self.done.set()
        self.p.join(120)


def recorded_mix(root, mods, port, dbname, gdocid, folder, files):
    """The statements the server runs for one mix, per request, from the
    general log: {reqtype: [(account, text)]}."""
    import vkdb
    admin = vkdb.connect(user="root", password="")
    cl = MixClient(mods, port, "user063")
    reqs = cl.requests(gdocid)
    cl.mix(reqs)                  # warm: prepared statements and caches as in the timed runs
    cur = admin.cursor()
    per = {}
    try:
        cur.execute("TRUNCATE mysql.general_log")
        # Only the server's connections to the bench's database count
        # (other programs may use the same database server meanwhile).
        ours = "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = %s"
        for name, r in zip(("reqSearch", "reqDoc", "reqOri"), reqs):
            cur.execute(ours, (dbname,))
            threads = {row[0] for row in cur.fetchall()}
            cur.execute("SET GLOBAL general_log = 1")
            cl.c.sock.sendall(r)
            cl._answer(name == "reqOri")
            time.sleep(0.3)       # statements after the answer (audit rows) belong to it
            cur.execute("SET GLOBAL general_log = 0")
            cur.execute(ours, (dbname,))
            threads |= {row[0] for row in cur.fetchall()}
            cur.execute("SELECT l.user_host, l.command_type, CONVERT(l.argument USING utf8mb4), l.thread_id"
                        " FROM mysql.general_log l ORDER BY l.event_time")
            rows = cur.fetchall()
            cur.execute("TRUNCATE mysql.general_log")
            mix = []
            for host, kind, text, thread in rows:
                if kind not in ("Query", "Execute") or host.startswith("root") or thread not in threads:
                    continue
                if text.startswith("SET GLOBAL"):
                    continue
                # A connection's start-up commands come once per connection,
                # not per request (the recorded one may meet a new pooled
                # connection of another process).
                if text.startswith(("SET NAMES", "SET SESSION innodb_lock_wait_timeout")):
                    continue
                if kind == "Execute" and "?" in text and not text.lstrip().upper().startswith("CALL"):
                    text = with_values(text, gdocid, cl.userid)
                mix.append(("search" if host.startswith(vkdb.SEARCH_USER + "[") else "app", text))
            per[name] = mix
    finally:
        admin.close()
        cl.c.close()
    per["file"] = [("file", os.path.join(folder, "rsarchiv", "%d.pdf" % (gdocid % files)))]
    return per


# The pause before each statement of the second reference by hand: about
# what a statement of the server meets at one client, where the database's
# link lies idle while the server reads the request, works between its
# statements and writes the answer.
IDLE_BEFORE = 0.001


def statement_times(per, dbname, calls=200, idle=0.0):
    """Each recorded statement alone on one connection of its account: the
    median time of `calls` runs, in the order of the mix; with `idle`, each
    run after that many seconds with the link idle (a statement that comes
    after a pause costs the database more than one back to back)."""
    conns = replay_connections(dbname)
    out = []
    try:
        for k in ("reqSearch", "reqDoc", "reqOri"):
            for who, text in per[k]:
                times = []
                for _ in range(calls):
                    if idle:
                        time.sleep(idle)
                    t = time.perf_counter()
                    run_statement(conns[who], text)
                    times.append(time.perf_counter() - t)
                out.append((k, 1e3 * statistics.median(times), text))
    finally:
        for c in conns.values():
            c.close()
    return out


def file_read_ms(path, calls=200):
    """The median time of reading the download's file whole, as the replay
    reads it."""
    times = []
    for _ in range(calls):
        t = time.perf_counter()
        with open(path, "rb") as f:
            f.read()
        times.append(time.perf_counter() - t)
    return 1e3 * statistics.median(times)


# ------------------------------------------------------------------ main

def rounds_until(once, start_at, stop_at):
    """Runs `once` until `start_at` (the warm-up, not counted), then counts
    its runs until `stop_at`."""
    while time.time() < start_at:
        once()
    n = 0
    while time.time() < stop_at:
        once()
        n += 1
    return n


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q * (len(values) - 1))))] if values else float("nan")


def launcher_build(build):
    """The test helpers, the modules and the launcher of the build folder
    `build`.  The launcher runs in a folder of its own: the modules' folder
    goes to it as an absolute path."""
    os.environ["VK_MODULE_DIR"] = os.path.abspath(os.environ.get("VK_MODULE_DIR")
                                                  or os.path.join(build, "modules"))
    sys.path.insert(0, os.environ["VK_MODULE_DIR"])
    import serverkit
    import vkdb
    return serverkit, vkdb, serverkit.load_mods(), os.path.join(os.path.abspath(build), "bin", "velkorn-server")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.environ.get("VK_BUILD_DIR") or os.path.join(ROOT, "build"))
    ap.add_argument("--docs", type=int, default=10000, help="documents in the archive (default 10000)")
    ap.add_argument("--files", type=int, default=256, help="distinct files the documents point to")
    ap.add_argument("--clients", default="1,16,64")
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--workers", type=int, default=4, help="the server's workers (the run command's 4)")
    ap.add_argument("--processes", type=int, default=min(16, os.cpu_count() or 1),
                    help="the server's processes (launcher --processes; default as the run command: "
                         "the cores, at most 16)")
    ap.add_argument("--show-statements", action="store_true", help="print the statements of one mix")
    ap.add_argument("--idle", type=int, default=0,
                    help="a case with this many idle logged-in TLS connections held beside the clients")
    ap.add_argument("--log-levels", default="INFO,WARNING",
                    help="the server's log levels, each measured in turn (the first is the run command's)")
    ap.add_argument("--tls", action="store_true", help="the server and its clients speak TLS (with --idle always)")
    args = ap.parse_args()
    global TLS
    TLS = args.tls or args.idle > 0
    levels = [x.strip().upper() for x in args.log_levels.split(",") if x.strip()]
    idles = [0] + ([args.idle] if args.idle > 0 else [])
    if args.idle:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # Room in each process for its share of the idle connections (the
    # processes take new ones by turns) beside the clients.
    settings = ["max_clients=%d" % max(501, 2 * args.idle // max(1, args.processes) + 300)] if args.idle else []
    serverkit, vkdb, mods, exe = launcher_build(args.build)
    clients = [int(c) for c in args.clients.split(",")]
    # The client processes start before any thread of this one.
    ctx = multiprocessing.get_context("fork")
    manager = ctx.Manager()
    pool = ctx.Pool(16)
    db = vkdb.fresh_database(36, "mixbench")
    folder = tempfile.mkdtemp(prefix="mix-bench-")
    procs = []
    log_state = None
    try:
        t = time.time()
        fill(db, args.docs, args.files, folder, args.idle)
        if TLS:
            serverkit.make_certs(folder)
        print("mix benchmark: %d documents (filled in %.0f s), %d files of %d KiB, %d server process(es) of %d "
              "workers, %s clients%s, %.0f s per case, %d runs, log levels %s%s; load average %s"
              % (args.docs, time.time() - t, args.files, FILE_BYTES // 1024, args.processes, args.workers,
                 args.clients, " over TLS" if TLS else "",
                 args.seconds, args.runs, "/".join(levels),
                 ", with and without %d idle logged-in TLS connections" % args.idle if args.idle else "",
                 " ".join("%.1f" % x for x in os.getloadavg())))
        profile = serverkit.write_profile(mods, folder, db)
        with open(profile, "a") as f:
            # The storage roots as absolute paths: files are served only
            # from below them.
            f.write("[Scripts]\narchive_rs=%s\narchive_nrs=%s\n"
                    % (os.path.join(folder, "rsarchiv"), os.path.join(folder, "nrs")))
        os.makedirs(os.path.join(folder, "nrs"), exist_ok=True)
        for sub in ("temp", "preview"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        ports = [serverkit.free_port()]
        log_state = vkdb.general_log_on()
        procs.append(start_launcher(exe, folder, profile, ports[0], args.workers, args.processes, levels[0],
                                    settings))
        port = ports[0]

        probe = MixClient(mods, port, "user000")
        for g in (1, args.docs):
            probe.mix(probe.requests(g), check_mix(g))
        probe.c.close()

        gdocid = args.docs // 2
        try:
            per = recorded_mix(ROOT, mods, port, db.name, gdocid, folder, args.files)
        finally:
            vkdb.general_log_restore(log_state)
            log_state = None
        replay = [st for k in ("reqSearch", "reqDoc", "reqOri", "file") for st in per[k]]
        floor, bare = floor_mix(folder, gdocid, 100), bare_floor_mix(folder, gdocid, 100)
        print("statements per request (server): search %d, load %d, download %d; floor: 1 each"
              % (len(per["reqSearch"]), len(per["reqDoc"]), len(per["reqOri"])))
        if args.show_statements:
            for k in ("reqSearch", "reqDoc", "reqOri"):
                for who, text in per[k]:
                    print("  %s %s: %s" % (k, who, re.sub(r"\s+", " ", text)[:300]))

        results = {}
        cases = {}      # (level, idle, clients): [server results of each run]
        idle_memory = []
        dbpid = database_pid()
        # Each run: the server at each log level in turn (a launcher each),
        # the clients without and then with the idle connections, then
        # the references.
        stop_launcher(procs.pop())
        for run in range(args.runs):
            for level in levels:
                launcher = start_launcher(exe, folder, profile, port, args.workers, args.processes, level, settings)
                procs.append(launcher)
                try:
                    pids = server_pids(launcher)
                    warm = MixClient(mods, port, "user000")
                    warm.mix(warm.requests(1), check_mix(1))
                    warm.c.close()
                    for idle in idles:
                        held = None
                        if idle:
                            before = rss_bytes(pids)
                            held = IdleConnections(multiprocessing.get_context("fork"), port, idle)
                            time.sleep(1)
                            idle_memory.append((rss_bytes(pids) - before) / idle)
                        try:
                            for n in clients:
                                cases.setdefault((level, idle, n), []).append(
                                    through_server(pool, manager, ports, n, args.docs, args.seconds, pids, dbpid))
                        finally:
                            if held:
                                held.close()
                finally:
                    stop_launcher(procs.pop())
            for n in clients:
                rep, rep_db, rep_counters = replayed(pool, replay, db.name, n, args.seconds, dbpid)
                flo = replayed(pool, floor, db.name, n, args.seconds)[0]
                flb = replayed(pool, bare, db.name, n, args.seconds)[0]
                results.setdefault(n, []).append((cases[(levels[0], 0, n)][run], rep, flo, flb, rep_db,
                                                  rep_counters))
        print()
        print("%-8s %-22s %-17s %-17s %-17s %-12s %-12s %-12s %s" % (
            "clients", "server mixes/s", "p50 ms", "p99 ms", "replay mixes/s", "floor mix/s", "bare floor",
            "cores used", "server/replay  replay/floor  replay/bare  (medians)"))
        one = None
        for n in clients:
            rows = results[n]
            rate = [r[0]["rate"] for r in rows]
            p50 = [pct(r[0]["lats"], 0.5) * 1e3 for r in rows]
            p99 = [pct(r[0]["lats"], 0.99) * 1e3 for r in rows]
            rep = [r[1] for r in rows]
            flo = [r[2] for r in rows]
            flb = [r[3] for r in rows]
            cores = [r[0]["cores"] for r in rows]
            mm = lambda v: "%.1f / %.1f" % (min(v), statistics.median(v))  # noqa: E731
            print("%-8d %-22s %-17s %-17s %-17s %-12s %-12s %-12s %.2f  %.2f  %.2f" % (
                n, mm(rate), mm(p50), mm(p99), mm(rep), "%.0f" % statistics.median(flo),
                "%.0f" % statistics.median(flb), mm(cores),
                statistics.median(rate) / statistics.median(rep), statistics.median(rep) / statistics.median(flo),
                statistics.median(rep) / statistics.median(flb)))
            # Fewest and most connections of a process, halfway and near the end of each run.
            print("%-8s connections per server process (fewest-most), halfway / near the end of each run: %s"
                  % ("", ", ".join("%d-%d / %d-%d" % (r[0]["shares"][0][-1], r[0]["shares"][0][0],
                                                       r[0]["shares"][1][-1], r[0]["shares"][1][0])
                                   for r in rows)))
            # Whose CPU a mix costs: when the machine's cores are all busy,
            # the server cannot beat its replay by more than the share of
            # the database's CPU in the sum.
            srv_ms = statistics.median([1e3 * (r[0]["user"] + r[0]["system"]) / max(1, r[0]["mixes"]) for r in rows])
            db_ms = statistics.median([1e3 * r[0]["db"] / max(1, r[0]["mixes"]) for r in rows])
            rep_db_ms = statistics.median([1e3 * r[4] for r in rows])
            cs = statistics.median([r[0]["switches"] / max(1, r[0]["mixes"]) for r in rows])
            print("%-8s CPU per mix: server %.2f ms, database %.2f ms under the server, %.2f ms under the replay; "
                  "the server's context switches per mix %.1f" % ("", srv_ms, db_ms, rep_db_ms, cs))
            # What the database was asked to do per mix under each (the
            # whole database server's counters: another program using it
            # meanwhile shows here).
            if rows[0][0].get("counters") and rows[0][5]:
                med = lambda k, i: statistics.median(  # noqa: E731
                    [(r[0]["counters"] if i == 0 else r[5]).get(k, 0.0) for r in rows])
                print("%-8s the database per mix, under the server / the replay: %s" % ("", ", ".join(
                    "%s %s / %s" % (label, *(("%.0f" if label.startswith("bytes") else "%.2f") % med(name, i)
                                             for i in (0, 1)))
                    for label, name in DB_COUNTERS)))
            each = [statistics.median([1e3 * r[0]["each"][k] for r in rows]) for k in range(3)]
            mean = statistics.median([1e3 * statistics.fmean(r[0]["lats"]) for r in rows])
            print("%-8s mean time per request through the server: search %.2f ms, load %.2f ms, download %.2f ms "
                  "(sum %.2f of a mix's mean %.2f)" % ("", each[0], each[1], each[2], sum(each), mean))
            if one is None:
                one = statistics.median(rate)
            else:
                print("%-8s server at %d clients: %.2f x its rate at %d client(s)"
                      % ("", n, statistics.median(rate) / one, clients[0]))
        medians = {n: statistics.median([r[0]["rate"] for r in results[n]]) for n in clients}
        ratio = {n: medians[n] / statistics.median([r[1] for r in results[n]]) for n in clients}
        floor_ratio = {n: statistics.median([r[1] for r in results[n]]) /
                       statistics.median([r[2] for r in results[n]]) for n in clients}
        bare_ratio = {n: statistics.median([r[1] for r in results[n]]) /
                      statistics.median([r[3] for r in results[n]]) for n in clients}
        if len(levels) > 1 or len(idles) > 1:
            cpu = lambda rows: statistics.median(  # noqa: E731
                [1e3 * (r["user"] + r["system"]) / max(1, r["mixes"]) for r in rows])
            print()
            print("log levels and idle connections (server CPU per mix in ms, mixes/s; medians of %d runs):"
                  % args.runs)
            head = ["%s%s" % (lv, ", %d idle" % i if i else "") for lv in levels for i in idles]
            print("%-8s %s" % ("clients", "  ".join("%-24s" % h for h in head)))
            for n in clients:
                print("%-8d %s" % (n, "  ".join(
                    "%-24s" % ("%.2f ms, %.0f/s" % (cpu(cases[(lv, i, n)]),
                                                   statistics.median(r["rate"] for r in cases[(lv, i, n)])))
                    for lv in levels for i in idles)))
                ratios = []
                for lv in levels:
                    for i in idles[1:]:
                        ratios.append("%s: %d idle / none %.2f (aim <= 1.15)"
                                      % (lv, i, cpu(cases[(lv, i, n)]) / cpu(cases[(lv, 0, n)])))
                for lv in levels[:-1]:
                    for i in idles:
                        ratios.append("%s / %s%s %.2f (aim <= 1.05)"
                                      % (lv, levels[-1], ", %d idle" % i if i else "",
                                         cpu(cases[(lv, i, n)]) / cpu(cases[(levels[-1], i, n)])))
                print("%-8s CPU per mix: %s" % ("", "; ".join(ratios)))
            if idle_memory:
                print("%-8s the server's memory per idle session: %s KB (each launcher)"
                      % ("", ", ".join("%.0f" % (m / 1000) for m in idle_memory)))
        print()
        print("aims (medians):")
        lo, hi = clients[0], clients[-1]
        print("  %d clients at %.2f x %d client(s) (aim >= 4)" % (hi, medians[hi] / medians[lo], lo))
        for n in clients[1:-1]:
            print("  %d clients at %.2f x %d clients (aim >= 1: not below it)" % (hi, medians[hi] / medians[n], n))
        for n in clients[1:]:
            print("  %d clients: server at %.2f of its statements replayed (aim >= 0.7), statements at %.2f "
                  "of the floor (aim >= 0.3; %.2f of the bare floor)" % (n, ratio[n], floor_ratio[n], bare_ratio[n]))
        print("  p99 of a mix at %d clients: %.0f ms (median of the runs)"
              % (hi, statistics.median([pct(r[0]["lats"], 0.99) * 1e3 for r in results[hi]])))
        # Where a mix spends its time, at the first number of clients.
        rows = results[clients[0]]
        srv = rows[len(rows) // 2][0]
        mix_ms = 1e3 / statistics.median([r[0]["rate"] for r in rows]) * clients[0]
        rep_ms = 1e3 / statistics.median([r[1] for r in rows]) * clients[0]
        print()
        print("profile at %d client(s): one mix %.1f ms; its statements and file read replayed %.1f ms (%.0f %%), "
              "the rest (request handling, hand-offs, client) %.1f ms; server CPU per mix %.2f ms user + %.2f ms kernel"
              % (clients[0], mix_ms, rep_ms, 100 * rep_ms / mix_ms, mix_ms - rep_ms,
                 1e3 * srv["user"] / max(1, srv["mixes"]), 1e3 * srv["system"] / max(1, srv["mixes"])))
        alone = statement_times(per, db.name)
        for k, ms, text in alone:
            print("  %-9s %6.3f ms  %s" % (k, ms, re.sub(r"\s+", " ", text)[:90]))
        # Each request through the server beside its own statements run
        # alone (and for the download its file read): what the server adds
        # to each request at each number of clients (framing, dispatch,
        # hand-offs, rights, the answer's writing, TLS, waits for a core).
        own = [sum(ms for k, ms, _ in alone if k == name) for name in ("reqSearch", "reqDoc", "reqOri")]
        file_ms = file_read_ms(per["file"][0][1])
        own[2] += file_ms
        # The same statements, each after a pause as the server's meet it.
        paused = statement_times(per, db.name, idle=IDLE_BEFORE)
        own_paused = [sum(ms for k, ms, _ in paused if k == name) for name in ("reqSearch", "reqDoc", "reqOri")]
        own_paused[2] += file_ms
        print("per request type: mean time through the server, its statements (and file read) by hand, "
              "the difference (the server's own), in ms%s" % (" (over TLS)" if TLS else ""))
        for n in clients:
            each = [statistics.median([1e3 * r[0]["each"][k] for r in results[n]]) for k in range(3)]
            print("  %3d client(s): %s" % (n, "; ".join(
                "%s %.2f - %.2f = %.2f" % (name, e, o, e - o)
                for name, e, o in zip(("search", "load", "download"), each, own))))
        print("  the statements each after %.0f ms idle (as at one client): %s; so at %d client(s) the server's "
              "own beyond them: %s" % (
                  1e3 * IDLE_BEFORE, ", ".join("%s %.2f" % x for x in zip(("search", "load", "download"), own_paused)),
                  clients[0], "; ".join(
                      "%s %.2f" % (name, statistics.median([1e3 * r[0]["each"][k] for r in results[clients[0]]]) - o)
                      for k, (name, o) in enumerate(zip(("search", "load", "download"), own_paused)))))
    finally:
        if log_state:
            vkdb.general_log_restore(log_state)
        for proc in procs:
            proc.terminate()
        for proc in procs:
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
        pool.terminate()
        manager.shutdown()
        db.drop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

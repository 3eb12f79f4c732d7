"""Saves of different documents through the running server, beside the
same saves replayed directly, at several numbers of clients.

Each client is one user's connection saving three index values of a
document of its own (reqSave), one save at a time.  The server is the
launcher with its server processes as the run command starts them (four
workers each) on a fresh test database.  The reference is the statements
the server ran for one save (taken from the database's general log),
replayed with each client's document by as many database connections,
each in a transaction as the server runs them.

Prints saves per second through the server and replayed, p50/p99 of a
save through the server, and the ratio server/replay (min / median of the
runs; ratios of the medians).

Not part of ctest.  Needs the tests' MariaDB with access for the operating
system's root user over its socket (general log), and a build:

    export VK_VAR=$PWD/build/var
    scripts/mariadb.sh start
    set -a; eval "$(scripts/mariadb.sh env)"; set +a
    VK_MODULE_DIR=build/modules /usr/bin/python3 server/core/bench/save_bench.py \\
        [--clients 1,8,64] [--seconds 5] [--runs 3] [--processes 16]
"""
import argparse
import multiprocessing
import os
import re
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mix_bench  # noqa: E402  (its launcher, replay and client helpers)

PW = "pw-save-bench"
ARC = 10
FIRST = 900001          # the documents 900001.. (one per client; a text that occurs nowhere else)
USERS = 64


def fill(db):
    import serverkit
    cur = db.conn.cursor()
    cur.execute("INSERT INTO sys_arc (arcid, arcname, tblname, type) VALUES (%s, 'Akten', 'akten', 1)", (ARC,))
    cur.executemany("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (%s, %s, %s, 'enabled')",
                    [(100 + i, "user%03d" % i, serverkit.password_hash(PW)) for i in range(USERS + 1)])
    cur.executemany("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (%s, %s, 0, 'list,read,modify')",
                    [(ARC, 100 + i) for i in range(USERS + 1)])
    cur.execute("ALTER TABLE sys_docidx_0 ADD COLUMN add_1 VARCHAR(255) NULL, ADD COLUMN add_2 VARCHAR(255) NULL, "
                "ADD COLUMN add_3 VARCHAR(255) NULL")
    cur.executemany("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, indextableid)"
                    " VALUES (%s, %s, %s, 0, 0)", [(f, "add_%d" % f, "Feld %d" % f) for f in (1, 2, 3)])
    cur.executemany("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, rights) VALUES (%s, %s, %s, 'read,modify')",
                    [(ARC, f, 100 + i) for i in range(USERS + 1) for f in (1, 2, 3)])
    ids = [FIRST + i for i in range(USERS + 1)]
    cur.executemany("INSERT INTO sys_doc (gdocid, arcid, userid, docname) VALUES (%s, %s, 100, 'Akte')",
                    [(g, ARC) for g in ids])
    cur.executemany("INSERT INTO sys_docidx_0 (gdocid, add_1, add_2, add_3) VALUES (%s, 'a', 'b', 'c')",
                    [(g,) for g in ids])
    db.conn.commit()


class SaveClient:
    def __init__(self, mods, port, k):
        import serverkit
        self.mods, self.k = mods, k
        self.c = serverkit.connect(mods, port, timeout=120)
        a = self.c.login("demo", "user%03d" % k, PW)
        if a.reqtype != "respAuth":
            raise SystemExit("login of user%03d: %s %s" % (k, a.reqtype, a.data))
        self.userid, self.sid = a.userid, a.sid
        self.n = 0

    def save(self):
        self.n += 1
        fields = []
        for fid in (1, 2, 3):
            f = self.mods.doc.VelkornAddfield()
            f.id, f.name, f.value, f.modified = fid, "Feld %d" % fid, "v%d-%d" % (self.n, fid), True
            fields.append(f)
        req = self.mods.xml.create_request(profile="demo", userid=self.userid, sessionid=self.sid,
                                           gdocid=FIRST + self.k, data=fields)
        req._kvqReq__reqtype = "reqSave"
        self.c.send_obj(req)
        a = self.c.answer(timeout=120)
        if a.reqtype != "respOK":
            raise SystemExit("save of %d: %s %s" % (FIRST + self.k, a.reqtype, a.data))


def _server_part(args):
    port, ks, barrier, seconds = args
    import serverkit
    mods = serverkit.load_mods()
    clients = [SaveClient(mods, port, k) for k in ks]
    lats, lock = [], threading.Lock()

    def run(cl):
        cl.save()
        barrier.wait(300)
        stop_at = time.time() + seconds
        mine = []
        while time.time() < stop_at:
            t = time.time()
            cl.save()
            mine.append(time.time() - t)
        with lock:
            lats.extend(mine)

    threads = [threading.Thread(target=run, args=(c,)) for c in clients]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for c in clients:
        c.c.close()
    return lats


def through_server(pool, manager, port, clients, seconds):
    groups = []
    k = 0
    for n in mix_bench.split(clients, 16):
        groups.append(list(range(k, k + n)))
        k += n
    barrier = manager.Barrier(clients + 1)
    res = pool.map_async(_server_part, [(port, g, barrier, seconds) for g in groups])
    barrier.wait(300)
    t0 = time.time()
    lats = [x for part in res.get() for x in part]
    return len(lats) / (time.time() - t0), lats


def recorded_save(mods, port, dbname):
    """The statements of one save of user064's document, from the general log."""
    import vkdb
    admin = vkdb.connect(user="root", password="")
    cl = SaveClient(mods, port, USERS)
    cl.save()
    cur = admin.cursor()
    try:
        cur.execute("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = %s", (dbname,))
        threads = {row[0] for row in cur.fetchall()}
        cur.execute("TRUNCATE mysql.general_log")
        cur.execute("SET GLOBAL general_log = 1")
        cl.save()
        time.sleep(0.3)
        cur.execute("SET GLOBAL general_log = 0")
        cur.execute("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = %s", (dbname,))
        threads |= {row[0] for row in cur.fetchall()}
        cur.execute("SELECT l.user_host, l.command_type, CONVERT(l.argument USING utf8mb4), l.thread_id"
                    " FROM mysql.general_log l ORDER BY l.event_time")
        rows = cur.fetchall()
        cur.execute("TRUNCATE mysql.general_log")
    finally:
        admin.close()
        cl.c.close()
    out = []
    for host, kind, text, thread in rows:
        if kind not in ("Query", "Execute") or host.startswith("root") or thread not in threads:
            continue
        if text.startswith(("SET GLOBAL", "SET NAMES", "SET SESSION innodb_lock_wait_timeout")):
            continue
        if kind == "Execute" and "?" in text:
            raise SystemExit("a statement without its values in the log: %s" % text)
        out.append(text)
    return out


def _replay_part(args):
    """`ks` connections each replaying the save for its own document."""
    ks, statements, dbname, start_at, stop_at = args
    import vkdb
    done, lock = [0], threading.Lock()

    def run(k):
        conn = vkdb.connect(dbname, tcp=True)
        mine = [re.sub(r"'\d+:\d+'", "'replay:%d'" % k, t).replace(str(FIRST + USERS), str(FIRST + k))
                for t in statements]

        def once():
            for t in mine:
                mix_bench.run_statement(conn, t)
        n = mix_bench.rounds_until(once, start_at, stop_at)
        with lock:
            done[0] += n
        conn.close()

    threads = [threading.Thread(target=run, args=(k,)) for k in ks]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return done[0]


def replayed(pool, statements, dbname, clients, seconds):
    start_at = time.time() + 1.0 + 0.02 * clients
    stop_at = start_at + seconds
    groups, k = [], 0
    for n in mix_bench.split(clients, 16):
        groups.append(list(range(k, k + n)))
        k += n
    res = pool.map_async(_replay_part, [(g, statements, dbname, start_at, stop_at) for g in groups])
    return sum(res.get()) / seconds


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.environ.get("VK_BUILD_DIR") or os.path.join(mix_bench.ROOT, "build"))
    ap.add_argument("--clients", default="1,8,64")
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--processes", type=int, default=min(16, os.cpu_count() or 1))
    ap.add_argument("--show-statements", action="store_true")
    args = ap.parse_args()
    serverkit, vkdb, mods, exe = mix_bench.launcher_build(args.build)
    clients = [int(c) for c in args.clients.split(",")]
    ctx = multiprocessing.get_context("fork")
    manager = ctx.Manager()
    pool = ctx.Pool(16)
    db = vkdb.fresh_database(36, "savebench")
    folder = tempfile.mkdtemp(prefix="save-bench-")
    launcher = None
    log_state = None
    try:
        fill(db)
        for sub in ("temp", "preview"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        profile = serverkit.write_profile(mods, folder, db)
        port = serverkit.free_port()
        print("save benchmark: one document per client, %d server process(es) of %d workers, %s clients, "
              "%.0f s per case, %d runs; load average %s"
              % (args.processes, args.workers, args.clients, args.seconds, args.runs,
                 " ".join("%.1f" % x for x in os.getloadavg())))
        launcher = mix_bench.start_launcher(exe, folder, profile, port, args.workers, args.processes)
        log_state = vkdb.general_log_on()
        try:
            statements = recorded_save(mods, port, db.name)
        finally:
            vkdb.general_log_restore(log_state)
            log_state = None
        print("statements per save: %d" % len(statements))
        if args.show_statements:
            for t in statements:
                print("  " + re.sub(r"\s+", " ", t)[:200])
        results = {}
        for n in clients:
            for _ in range(args.runs):
                rate, lats = through_server(pool, manager, port, n, args.seconds)
                rep = replayed(pool, statements, db.name, n, args.seconds)
                results.setdefault(n, []).append((rate, lats, rep))
        print()
        print("%-8s %-20s %-16s %-16s %-20s %s" % ("clients", "server saves/s", "p50 ms", "p99 ms",
                                                   "replay saves/s", "server/replay (medians)"))
        mm = lambda v: "%.1f / %.1f" % (min(v), statistics.median(v))  # noqa: E731
        for n in clients:
            rows = results[n]
            rate = [r[0] for r in rows]
            rep = [r[2] for r in rows]
            p50 = [mix_bench.pct(r[1], 0.5) * 1e3 for r in rows]
            p99 = [mix_bench.pct(r[1], 0.99) * 1e3 for r in rows]
            print("%-8d %-20s %-16s %-16s %-20s %.2f" % (n, mm(rate), mm(p50), mm(p99), mm(rep),
                                                         statistics.median(rate) / statistics.median(rep)))
        print("load average at the end: %s" % " ".join("%.1f" % x for x in os.getloadavg()))
    finally:
        if log_state is not None:
            vkdb.general_log_restore(log_state)
        if launcher is not None:
            launcher.terminate()
            launcher.wait(60)
        pool.terminate()
        db.close()


if __name__ == "__main__":
    main()

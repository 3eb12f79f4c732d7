"""A fault run: writers through the running server while its database is
killed and started again, then every answer compared with what happened.

The server is the launcher with its server processes (`--processes`,
default 16, four workers each) on a MariaDB of this run's own, started by
scripts/mariadb.sh in a temporary folder (never the tests' or the run
command's: this run kills it), reached over TLS as the run command's demo
reaches its database.  `--writers` clients (default 12), each a user of
its own on TLS connections, create documents (umlauts in their names and
in what they carry), save their index values, check them out and in again
(the new file sent with the check-in), move them between two archives
(whose default names carry umlauts) and delete them, one request at a
time.  Meanwhile MariaDB is killed (SIGKILL) at random moments and started
again, `--kills` times (default 32).

Every request's answer is recorded (done, failed, or none: the connection
ended or timed out), and once the database answers again the writer reads
what the request left: the document's row, its index values, its check-out,
its history entries and its file on disk.  A request is applied, not
applied, or half applied (row and file or history disagree).  At the end
the server is stopped, started once more (its start-up cleanup) and
stopped, and the whole archive is checked: files without their row, rows
without their file, saves half applied, temporaries and check-out copies
left behind.

Prints the kills, the requests per kind with their answers, and per kind
"answered failed but applied", "answered done but not applied", half
applied and history that disagrees, then the archive's findings and the
log lines of lost commit answers; every discrepancy is listed with its
request.  Exits 1 when any was found.  The run's folder (database, server
log, a JSON file of every request) is removed unless a discrepancy was
found or `--keep` is given.

Not part of ctest.  Needs a build with the launcher and the modules:

    VK_MODULE_DIR=build/modules /usr/bin/python3 server/core/bench/fault_run.py \\
        [--kills 32] [--writers 12] [--processes 16] [--seed 1] [--keep]
"""
import argparse
import collections
import hashlib
import itertools
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))

ARCS = {10: ("Akten", "Prüfbericht Ölmühle"), 11: ("Ablage", "Übergabe Straßenbau")}
RIGHTS = "list,read,modify,import,move,delete"
FIELDS = (1, 2, 3)
PW = "pw-fault-%d"
FIRST_DOC = 1000
ANSWER_WAIT = 150      # seconds a writer waits for an answer (the server's own waits are shorter)
TASK = {"create": 134, "moved": 201, "checked_out": 202, "checked_in": 203, "deleted": 231}
KINDS = ("create", "save", "checkout", "checkin", "move", "delete")
LOST_LINES = ("Antwort des Commits verloren, die Änderungen sind gespeichert",
              "Antwort des Commits verloren, die Änderungen sind nicht gespeichert",
              "ohne Antwort beendet", "hält ihre Transaktion, sie wird beendet")


def content(token, size):
    unit = ("%s ä ö ü ß;" % token).encode("utf-8")
    return (unit * (size // len(unit) + 1))[:size]


def digest(data):
    return None if data is None else hashlib.sha1(data).hexdigest()[:12]


# ------------------------------------------------------------------ the database of the run

class OwnDatabase:
    """MariaDB in the run's folder, started and killed through its pid file."""

    def __init__(self, var, port):
        self.var = var
        self.env = dict(os.environ, VK_VAR=var, VK_DB_PORT=str(port), VK_DB_FAST="0")
        self.env.pop("VK_DB_SOCKET", None)
        self.script = os.path.join(ROOT, "scripts", "mariadb.sh")
        self.pidfile = os.path.join(var, "mariadb", "mariadbd.pid")

    def start(self):
        r = subprocess.run(["sh", self.script, "start"], env=self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=300)
        if r.returncode != 0:
            raise SystemExit("MariaDB did not start: %s" % r.stderr.decode("utf-8", "replace")[-2000:])

    def kill(self):
        with open(self.pidfile) as f:
            pid = int(f.read().split()[0])
        os.kill(pid, signal.SIGKILL)
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.02)
        raise SystemExit("MariaDB %d did not end after SIGKILL" % pid)

    def stop(self):
        subprocess.run(["sh", self.script, "stop"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)


def fill(db, writers):
    x = db.execute
    for arcid, (name, defname) in ARCS.items():
        x("INSERT INTO sys_arc (arcid, arcname, tblname, type, defdocname) VALUES (%s, %s, %s, 1, %s)",
          (arcid, name, name.lower(), defname))
    x("ALTER TABLE sys_docidx_0 ADD COLUMN add_1 VARCHAR(255) NULL, ADD COLUMN add_2 VARCHAR(255) NULL, "
      "ADD COLUMN add_3 VARCHAR(255) NULL")
    x("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, indextableid) VALUES "
      "(1, 'add_1', 'Eins', 0, 0), (2, 'add_2', 'Zwei', 0, 0), (3, 'add_3', 'Drei', 0, 0)")
    for k in range(writers):
        uid = 100 + k
        x("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (%s, %s, %s, 'enabled')",
          (uid, "schreiber%02d" % k, PW % k))
        for arcid in ARCS:
            x("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (%s, %s, %s)", (arcid, uid, RIGHTS))
            for fid in FIELDS:
                x("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, rights) VALUES (%s, %s, %s, 'read,modify')",
                  (arcid, fid, uid))
    x("ALTER TABLE sys_doc AUTO_INCREMENT = %d" % FIRST_DOC)


class Reader:
    """A writer's own link to the database for reading what a request left;
    waits (reconnecting) while the database is down."""

    def __init__(self, vkdb, name, home, stop_waiting):
        self.vkdb, self.name, self.home, self.stop_waiting = vkdb, name, home, stop_waiting
        self.conn = None

    def query(self, sql, params=None):
        deadline = time.time() + 600
        while True:
            try:
                if self.conn is None:
                    self.conn = self.vkdb.connect(self.name, connect_timeout=5)
                cur = self.conn.cursor()
                cur.execute(sql, params)
                return list(cur.fetchall())
            except Exception:   # noqa: BLE001 - the database is away: wait for it
                try:
                    if self.conn is not None:
                        self.conn.close()
                except Exception:   # noqa: BLE001
                    pass
                self.conn = None
                if time.time() > deadline:
                    raise
                time.sleep(0.3)

    def path(self, stored):
        return os.path.normpath(stored.replace("%velkorn-archiv%", self.home).replace("\\", "/"))

    def file(self, stored):
        if not stored:
            return None
        try:
            with open(self.path(stored), "rb") as f:
                return f.read()
        except OSError:
            return None

    def state(self, gdocid):
        """What the document is now: row, values, check-out, history and file."""
        rows = self.query("SELECT arcid, checkout, oriloc, docname FROM sys_doc WHERE gdocid = %s", (gdocid,))
        idx = self.query("SELECT add_1, add_2, add_3 FROM sys_docidx_0 WHERE gdocid = %s", (gdocid,))
        hist = dict(self.query("SELECT taskid, COUNT(*) FROM sys_history WHERE gdocid = %s GROUP BY taskid",
                               (gdocid,)))
        ((gone,),) = self.query("SELECT COUNT(*) FROM sys_history WHERE taskid = %s AND value1 = %s",
                                (TASK["deleted"], str(gdocid)))
        s = {"row": bool(rows), "values": tuple(idx[0]) if idx else (None, None, None), "hist": hist,
             "deleted_hist": gone}
        if rows:
            arcid, checkout, oriloc, docname = rows[0]
            s.update(arcid=arcid, checkout=checkout, oriloc=oriloc, docname=docname)
            s["data"] = self.file(oriloc)
        return s

    def created(self, token):
        """The documents made by the create of `token` (by its history entry)."""
        docs = self.query("SELECT d.gdocid, d.oriloc FROM sys_doc d JOIN sys_history h ON h.gdocid = d.gdocid "
                          "AND h.taskid = %s WHERE h.value2 = %s", (TASK["create"], token))
        ((entries,),) = self.query("SELECT COUNT(*) FROM sys_history WHERE taskid = %s AND value2 = %s",
                                   (TASK["create"], token))
        return docs, entries


# ------------------------------------------------------------------ the writers

class Writer:
    def __init__(self, run, k):
        self.run, self.k = run, k
        self.uid = 100 + k
        self.rng = random.Random(run.seed * 1000 + k)
        self.docs = {}          # gdocid -> last state read
        self.reader = Reader(run.vkdb, run.dbname, run.home, run.stop)
        self.user = None
        self.counter = itertools.count(1)

    def log_in(self):
        import serverkit
        deadline = time.time() + 300
        while True:
            try:
                self.user = serverkit.Session(self.run.shim, "schreiber%02d" % self.k, PW % self.k)
                return
            except Exception:   # noqa: BLE001 - the database may be down at the login
                if time.time() > deadline:
                    raise
                time.sleep(0.5)

    def ask(self, reqtype, **kw):
        try:
            a = self.user.ask(reqtype, timeout=ANSWER_WAIT, **kw)
        except Exception as e:   # noqa: BLE001 - no answer: the outcome is open
            return None, "%s: %s" % (type(e).__name__, str(e)[:120])
        return a.reqtype, one_line(getattr(a, "data", ""))

    def upload(self, reqtype, bodies, **fields):
        import serverkit
        try:
            u = serverkit.Upload(self.run.shim, self.user, reqtype, **fields)
        except Exception as e:   # noqa: BLE001
            return None, "%s: %s" % (type(e).__name__, str(e)[:120]), None
        try:
            while True:
                a = u.answer(ANSWER_WAIT)
                if a.reqtype != "respSendFile" or not bodies:
                    return a.reqtype, one_line(getattr(a, "data", "")), getattr(a, "gdocid", None)
                u.body([bodies.pop(0)])
        except Exception as e:   # noqa: BLE001
            return None, "%s: %s" % (type(e).__name__, str(e)[:120]), None
        finally:
            u.c.close()

    def token(self, kind):
        return "f%02d-%s-%05d" % (self.k, kind[:2], next(self.counter))

    # ---- one request of each kind: (answer type, text, judged outcome, details)

    def create(self):
        token = self.token("create")
        size = self.rng.randint(500, 60000)
        body = content(token, size)
        reqtype, text, gdocid = self.upload(
            "reqCreateDocument", [body], shortxml=False, gdocid=1,
            parameter=[str(10), "Quelle Köln", token, ["oriloc", size, ".pdf", "nrs"]])
        if reqtype is None:
            time.sleep(1.0)
        docs, entries = self.reader.created(token)
        whole = [g for g, oriloc in docs if self.reader.file(oriloc) == body]
        if len(docs) == 1 and entries == 1 and whole:
            outcome = "applied"
            self.docs[docs[0][0]] = self.reader.state(docs[0][0])
        elif not docs and entries == 0:
            outcome = "not applied"
        else:
            outcome = "half"
        details = {"token": token, "rows": [g for g, _ in docs], "history": entries, "whole": whole,
                   "answered_gdocid": gdocid}
        if reqtype == "respOK" and outcome == "applied" and gdocid not in (None, docs[0][0]):
            outcome = "half"
            details["wrong_id"] = True
        return "create", docs[0][0] if docs else None, reqtype, text, outcome, details, None

    def save(self, g):
        token = self.token("save")
        mods = self.run.mods
        fields = []
        for fid in FIELDS:
            f = mods.doc.VelkornAddfield()
            f.id, f.name, f.value, f.modified = fid, ("Eins", "Zwei", "Drei")[fid - 1], "Wert %s ä" % token, True
            fields.append(f)
        before = self.docs[g]
        reqtype, text = self.ask("reqSave", gdocid=g, data=fields)
        return self.judge("save", g, before, reqtype, text, token,
                          lambda s: s["row"] and s["values"] == ("Wert %s ä" % token,) * 3,
                          lambda s: s["row"] and s["values"] == before["values"])

    def checkout(self, g):
        before = self.docs[g]
        reqtype, text = self.ask("reqCheckout", gdocid=g)
        return self.judge("checkout", g, before, reqtype, text, None,
                          lambda s: s["row"] and s["checkout"] == self.uid,
                          lambda s: s["row"] and s["checkout"] is None,
                          history=TASK["checked_out"])

    def checkin(self, g):
        token = self.token("checkin")
        before = self.docs[g]
        body = content("eingecheckt " + token, self.rng.randint(500, 60000))
        reqtype, text, _ = self.upload("reqSyncDoc", [body], gdocid=g, datalen=len(body),
                                       filename="Prüfbericht Ölmühle.pdf", parameter="checkin")
        return self.judge("checkin", g, before, reqtype, text, token,
                          lambda s: s["row"] and s["checkout"] is None and s["data"] == body,
                          lambda s: s["row"] and s["checkout"] == self.uid and s["data"] == before["data"],
                          history=TASK["checked_in"], file_changes=True)

    def move(self, g):
        before = self.docs[g]
        src = before["arcid"]
        dst = 11 if src == 10 else 10
        reqtype, text = self.ask("reqMoveDoc", parameter="%d,%d,%d" % (g, src, dst))
        return self.judge("move", g, before, reqtype, text, None,
                          lambda s: s["row"] and s["arcid"] == dst and s["docname"] == ARCS[dst][1],
                          lambda s: s["row"] and s["arcid"] == src and s["docname"] == before["docname"],
                          history=TASK["moved"])

    def delete(self, g):
        before = self.docs[g]
        path = self.reader.path(before["oriloc"])
        reqtype, text = self.ask("reqDeleteDoc", parameter=str(g))

        def applied(s):
            return not s["row"] and not os.path.exists(path) and s["deleted_hist"] == before["deleted_hist"] + 1

        def not_applied(s):
            return s["row"] and s["data"] == before["data"] and s["deleted_hist"] == before["deleted_hist"]
        return self.judge("delete", g, before, reqtype, text, None, applied, not_applied, file_changes=True,
                          extra=lambda s: {"file_kept": os.path.exists(path)})

    def judge(self, kind, g, before, reqtype, text, token, applied, not_applied, history=None,
              file_changes=False, extra=None):
        if reqtype is None:
            time.sleep(1.0)   # the server's side of an ended connection finishes
        after = self.reader.state(g)
        if applied(after) and (file_changes or after.get("data") == before.get("data")):
            outcome = "applied"
        elif not_applied(after) and (file_changes or after.get("data") == before.get("data")):
            outcome = "not applied"
        else:
            outcome = "half"
        hist_ok = True
        if history is not None and outcome in ("applied", "not applied"):
            grew = after["hist"].get(history, 0) - before["hist"].get(history, 0)
            hist_ok = grew == (1 if outcome == "applied" else 0)
        details = {"token": token, "before": brief(before), "after": brief(after)}
        if extra:
            details.update(extra(after))
        if after["row"]:
            self.docs[g] = after
        else:
            self.docs.pop(g, None)
        return kind, g, reqtype, text, outcome, details, hist_ok

    def pick(self):
        mine = list(self.docs)
        held = [g for g in mine if self.docs[g].get("checkout") == self.uid]
        if held:
            return self.checkin, held[0]
        if len(mine) < 3:
            return self.create, None
        r = self.rng.random()
        g = self.rng.choice(mine)
        if r < 0.2:
            return self.create, None
        if r < 0.45:
            return self.save, g
        if r < 0.65:
            return self.checkout, g
        if r < 0.82:
            return self.move, g
        return self.delete, g

    def loop(self):
        try:
            self.log_in()
            while not self.run.stop.is_set():
                op, g = self.pick()
                t0 = time.time()
                kind, gdocid, reqtype, text, outcome, details, hist_ok = op() if g is None else op(g)
                self.run.record({"writer": self.k, "kind": kind, "gdocid": gdocid, "answer": reqtype,
                                 "text": text, "outcome": outcome, "history_ok": hist_ok, "start": t0,
                                 "end": time.time(), "details": details})
        except Exception:   # noqa: BLE001 - a writer that fails is reported, the run goes on
            self.run.failures.append("writer %d:\n%s" % (self.k, traceback.format_exc()))


def one_line(text):
    return " ".join(str(text or "").split())[:200]


def brief(s):
    out = {k: s.get(k) for k in ("row", "arcid", "checkout", "values", "docname")}
    out["file"] = digest(s.get("data"))
    out["hist"] = {str(k): v for k, v in s["hist"].items()}
    out["deleted_hist"] = s["deleted_hist"]
    return out


def answered(reqtype):
    if reqtype is None:
        return "none"
    return "done" if reqtype == "respOK" else "failed"


# ------------------------------------------------------------------ the run

class Run:
    def __init__(self, args):
        self.args, self.seed = args, args.seed
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.records, self.failures, self.kills = [], [], []

    def record(self, rec):
        with self.lock:
            self.records.append(rec)

    def done_since(self, n):
        with self.lock:
            return len(self.records) - n


def start_launcher(exe, home, profile, port, processes, tag):
    env = dict(os.environ)
    env["velkorn-archiv"] = home
    out = open(os.path.join(home, "launcher-%s.out" % tag), "wb")
    p = subprocess.Popen([exe, "--home", home, "--log-folder", os.path.join(home, "log"), "--port", str(port),
                          "--workers", "4", "--processes", str(processes), profile],
                         env=env, stdout=out, stderr=subprocess.STDOUT, cwd=home)
    deadline = time.time() + 180
    ready = "Serverprozesse laufen" if processes > 1 else "läuft auf"
    while ready not in open(out.name, errors="replace").read():
        if p.poll() is not None or time.time() > deadline:
            p.kill()
            raise SystemExit("launcher did not start:\n%s" % open(out.name, errors="replace").read()[-3000:])
        time.sleep(0.1)
    return p


def stop_launcher(p, home, tag):
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(120)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait(60)
        print("the launcher (%s) did not stop within 120 s: killed" % tag)


def killer(run, db):
    """Kills MariaDB at random moments while the writers work, and starts it again."""
    rng = random.Random(run.seed)
    args = run.args
    while len(run.kills) < args.kills and not run.stop.is_set():
        # the writers are busy again before the next kill
        seen = len(run.records)
        deadline = time.time() + 120
        while run.done_since(seen) < args.writers and time.time() < deadline:
            time.sleep(0.05)
        time.sleep(rng.uniform(args.min_gap, args.max_gap))
        t = time.time()
        db.kill()
        time.sleep(rng.uniform(0.0, args.down))
        db.start()
        run.kills.append((t, time.time() - t))
        print("kill %d at +%.1f s, back after %.1f s, %d requests so far"
              % (len(run.kills), t - run.t0, time.time() - t, len(run.records)), flush=True)


def check_archive(vkdb, dbname, home):
    """What the archive holds after the last start: (findings by kind, lists)."""
    db = vkdb.Database(dbname, 36)
    expand = lambda p: os.path.normpath(p.replace("%velkorn-archiv%", home).replace("\\", "/"))  # noqa: E731
    rows = db.query("SELECT gdocid, docloc, oriloc, extloc, srcloc, checkout FROM sys_doc")
    named = {expand(p) for r in rows for p in r[1:5] if p}
    store = os.path.join(home, "store")
    on_disk = {os.path.normpath(os.path.join(d, n)) for d, _, files in os.walk(store) for n in files
               if n != ".velkorn-storage" and not n.startswith(".upload-")}
    found = collections.OrderedDict()
    found["files without rows"] = sorted(on_disk - named)
    found["rows without files"] = sorted(p for p in named - on_disk if p.startswith(store))
    found["half-applied saves"] = [r for r in db.query("SELECT gdocid, add_1, add_2, add_3 FROM sys_docidx_0")
                                   if len(set(r[1:])) != 1]
    found["temporaries left"] = [os.path.join(d, n) for d, _, files in os.walk(home) for n in files
                                 if n.startswith(".upload-")]
    held = {str(r[0]) for r in rows if r[5] is not None}
    checkout = os.path.join(home, "checkout")
    found["check-out copies left"] = sorted(
        os.path.join(checkout, n) for n in os.listdir(checkout)
        if not n.startswith(".") and n not in held and os.listdir(os.path.join(checkout, n)))
    found["index rows without their document"] = db.query(
        "SELECT i.gdocid FROM sys_docidx_0 i LEFT JOIN sys_doc d ON d.gdocid = i.gdocid WHERE d.gdocid IS NULL")
    db.close()
    return found


def log_counts(home):
    text = ""
    for d, _, files in os.walk(os.path.join(home, "log")):
        for n in files:
            with open(os.path.join(d, n), encoding="utf-8", errors="replace") as f:
                text += f.read()
    counts = collections.OrderedDict((k, text.count(k)) for k in LOST_LINES)
    counts["client errors 2013/2026/2055/2027/2006 in the log"] = len(
        re.findall(r"\((?:2013|2026|2055|2027|2006)[,)]|\b(?:2013|2026|2055|2027|2006) ", text))
    counts["Traceback"] = text.count("Traceback")
    return counts


def report(run, found, logs):
    recs = run.records
    print()
    print("fault run: %d kills of MariaDB (SIGKILL) in %.0f s, %d writers, %d server processes; %d requests"
          % (len(run.kills), run.t1 - run.t0, run.args.writers, run.args.processes, len(recs)))
    if run.kills:
        downs = sorted(d for _, d in run.kills)
        print("database away per kill: %.1f s median, %.1f s longest" % (downs[len(downs) // 2], downs[-1]))
    print()
    print("%-9s %8s %8s %8s %8s   %-9s %-9s %-9s   %8s %8s %8s %8s"
          % ("kind", "requests", "done", "failed", "none", "applied", "not", "half",
             "fail+app", "done+not", "half", "history"))
    totals = collections.Counter()
    for kind in KINDS:
        mine = [r for r in recs if r["kind"] == kind]
        a = collections.Counter(answered(r["answer"]) for r in mine)
        o = collections.Counter(r["outcome"] for r in mine)
        fa = sum(1 for r in mine if answered(r["answer"]) == "failed" and r["outcome"] == "applied")
        dn = sum(1 for r in mine if answered(r["answer"]) == "done" and r["outcome"] == "not applied")
        half = o["half"]
        hist = sum(1 for r in mine if r["history_ok"] is False)
        totals.update({"fa": fa, "dn": dn, "half": half, "hist": hist})
        print("%-9s %8d %8d %8d %8d   %-9d %-9d %-9d   %8d %8d %8d %8d"
              % (kind, len(mine), a["done"], a["failed"], a["none"], o["applied"], o["not applied"], half,
                 fa, dn, half, hist))
    print()
    print("answered failed but applied:   %d" % totals["fa"])
    print("answered done but not applied: %d" % totals["dn"])
    print("half applied (any answer):     %d" % totals["half"])
    print("history disagrees:             %d" % totals["hist"])
    none = [r for r in recs if r["answer"] is None]
    print("no answer (connection ended):  %d (%d applied, %d not applied)"
          % (len(none), sum(r["outcome"] == "applied" for r in none), sum(r["outcome"] == "not applied" for r in none)))
    print()
    print("the archive after the last start:")
    for k, v in found.items():
        print("  %-36s %d" % (k, len(v)))
        for x in v[:10]:
            print("      %s" % (x,))
    print("the server's log:")
    for k, v in logs.items():
        print("  %-72s %d" % (k, v))
    texts = collections.Counter((r["kind"], r["answer"], r["text"][:70]) for r in recs if answered(r["answer"]) == "failed")
    print("failure answers (kind, type, text):")
    for (kind, reqtype, text), n in texts.most_common(25):
        print("  %6d  %-9s %-16s %s" % (n, kind, reqtype, text))
    bad = [r for r in recs if r["outcome"] == "half" or r["history_ok"] is False
           or (answered(r["answer"]) == "failed" and r["outcome"] == "applied")
           or (answered(r["answer"]) == "done" and r["outcome"] == "not applied")]
    if bad:
        print()
        print("discrepancies (at most 60):")
        for r in bad[:60]:
            near = min((r["start"] - t for t, _ in run.kills), key=abs, default=None)
            print("  %s doc %s writer %d answer %s %r -> %s%s; %.1f s after a kill; %s"
                  % (r["kind"], r["gdocid"], r["writer"], r["answer"], r["text"][:80], r["outcome"],
                     "" if r["history_ok"] is not False else " (history disagrees)",
                     near if near is not None else float("nan"), json.dumps(r["details"], ensure_ascii=False)))
    return bool(bad) or any(found.values()) or bool(run.failures)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.environ.get("VK_BUILD_DIR") or os.path.join(ROOT, "build"))
    ap.add_argument("--kills", type=int, default=32)
    ap.add_argument("--writers", type=int, default=12)
    ap.add_argument("--processes", type=int, default=16)
    ap.add_argument("--min-gap", type=float, default=1.0, help="least seconds between the database's return and its next kill")
    ap.add_argument("--max-gap", type=float, default=6.0, help="most seconds between the database's return and its next kill")
    ap.add_argument("--down", type=float, default=1.5, help="most seconds the database stays away before its start")
    ap.add_argument("--after", type=float, default=10.0, help="seconds the writers go on after the last kill")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--keep", action="store_true", help="keep the run's folder")
    args = ap.parse_args()

    folder = tempfile.mkdtemp(prefix="fault-run-")
    var, home = os.path.join(folder, "var"), os.path.join(folder, "home")
    # The test helpers read the database's place at import: this run's own.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        db = OwnDatabase(var, s.getsockname()[1])
    os.environ.update(VK_VAR=var, VK_DB_PORT=db.env["VK_DB_PORT"])
    os.environ.pop("VK_DB_SOCKET", None)
    os.environ["VK_MODULE_DIR"] = os.path.abspath(os.environ.get("VK_MODULE_DIR")
                                                  or os.path.join(args.build, "modules"))
    sys.path[:0] = [os.environ["VK_MODULE_DIR"], os.path.join(ROOT, "server", "core", "tests"),
                    os.path.join(ROOT, "tests")]
    import serverkit  # noqa: E402
    import vkdb  # noqa: E402
    assert vkdb.SERVER_DIR == os.path.join(var, "mariadb"), vkdb.SERVER_DIR
    mods = serverkit.load_mods()
    exe = os.path.join(os.path.abspath(args.build), "bin", "velkorn-server")

    run = Run(args)
    run.mods, run.vkdb, run.home, run.dbname = mods, vkdb, home, "faultrun"
    launcher = None
    bad = True
    try:
        db.start()
        conn = vkdb.connect()
        # not named like the test databases, which a start of the database drops
        conn.cursor().execute("CREATE DATABASE faultrun CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci")
        conn.close()
        for f in vkdb.SCHEMA_FILES[36]:
            vkdb.load_sql_file("faultrun", os.path.join(vkdb.DB_DIR, f))
        vkdb.grant_search_account("faultrun")
        database = vkdb.Database("faultrun", 36)
        fill(database, args.writers)
        for sub in ("store/rs", "store/nrs", "spool", "temp", "checkout", "log"):
            os.makedirs(os.path.join(home, sub), exist_ok=True)
        serverkit.set_up_storage(os.path.join(home, "store"))
        serverkit.make_certs(home)
        ssl_dir = os.path.join(var, "mariadb", "ssl")
        if not os.path.exists(os.path.join(ssl_dir, "client-cert.pem")):
            raise SystemExit("the database has no TLS files in %s" % ssl_dir)
        tls = "".join("%s=%s\n" % (k, os.path.join(ssl_dir, f)) for k, f in (
            ("ssl_ca", "ca-cert.pem"), ("ssl_clientcert", "client-cert.pem"), ("ssl_clientkey", "client-key.pem")))
        profile = serverkit.write_profile(mods, home, database, connection=tls)
        with open(profile, "a") as f:
            f.write("[Scripts]\narchive_rs=rs\narchive_nrs=nrs\nstorages=%s\nclientspooler=%s\n"
                    "uncclientspooler=%s\n" % (os.path.join(home, "store"), os.path.join(home, "spool"),
                                               os.path.join(home, "spool")))
        port = serverkit.free_port()
        print("fault run in %s: %d server processes, %d writers, %d kills, seed %d"
              % (folder, args.processes, args.writers, args.kills, args.seed), flush=True)
        launcher = start_launcher(exe, home, profile, port, args.processes, "run")
        run.shim = types.SimpleNamespace(
            mods=mods, client=lambda: serverkit.connect(mods, port, tls=True, timeout=ANSWER_WAIT))
        ((_, accepts),) = database.query("SHOW GLOBAL STATUS LIKE 'Ssl_accepts'")
        ((_, conns),) = database.query("SHOW GLOBAL STATUS LIKE 'Connections'")
        print("database links so far: %s, over TLS: %s" % (conns, accepts), flush=True)
        database.close()

        writers = [Writer(run, k) for k in range(args.writers)]
        threads = [threading.Thread(target=w.loop, daemon=True) for w in writers]
        run.t0 = time.time()
        for t in threads:
            t.start()
        killer(run, db)
        time.sleep(args.after)
        run.stop.set()
        for t in threads:
            t.join(600)
        run.t1 = time.time()
        if launcher.poll() is not None:
            run.failures.append("the launcher ended during the run (%s)" % launcher.returncode)
        stop_launcher(launcher, home, "run")
        # the start-up cleanup after the run, as after a crash
        launcher = start_launcher(exe, home, profile, port, args.processes, "cleanup")
        stop_launcher(launcher, home, "cleanup")
        launcher = None
        found = check_archive(vkdb, "faultrun", home)
        logs = log_counts(home)
        with open(os.path.join(folder, "requests.json"), "w") as f:
            json.dump(run.records, f, ensure_ascii=False, indent=0, default=str)
        bad = report(run, found, logs)
        for x in run.failures:
            print(x)
    finally:
        if launcher is not None and launcher.poll() is None:
            launcher.kill()
            launcher.wait(60)
        db.stop()
        if bad or args.keep:
            print("the run's folder is kept: %s" % folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()

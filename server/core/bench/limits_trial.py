"""The server's shares across users tried at full scale against a running
server (the run command's installation: scripts/run-server.sh, the demo
profile, its processes, TLS), each figure printed beside its aim:

  (a) downloads: 16 ordinary users hold 4 downloads each that they never
      read; the administrator's download starts within seconds, on every
      process, and the holders' further downloads wait, none refused;
  (b) edits: 8 users take 1,000 documents each in edit (reqEdit2, one
      request a document); a ninth user's and everybody else's reqEdit and
      reqEdit2 get a clean answer (the document, or a refusal of its own,
      never a server error), no database mark (sys_doc.editmode) stays
      after the users have gone, and the ninth user's session ends with its
      connection;
  (c) logins: a flood of wrong logins from 2,300 addresses; a login from a
      new address is answered within 5 s all the while;
  (d) searches: 8 searches at once, each cut at the byte bound
      (max_search_bytes): the growth of the server processes' memory
      against the answers' bytes (aim: at most twice), three rounds, and
      what stays afterwards;
  (e) recognition: an anonymous flood of recognitions of 64-Mpx images
      (reqGetOCRText, within every bound: 32 at a time from 8 addresses)
      keeps the processes' memory within job_memory above what they held
      before, and a logged-in user's short request is answered meanwhile.

Not part of ctest.  The trial adds its own users (names with umlauts and
other scripts, passwords hashed as the server hashes them), two archives
and their documents to the demo database, and two files below the
installation's storage; a second run reuses them.  Start the server first,
on a port and installation of its own, and point the trial at both:

    VK_SKIP_BUILD=1 VK_SERVER_PORT=50231 scripts/run-server.sh &   # after scripts/build.sh
    VK_MODULE_DIR=build/modules /usr/bin/python3 server/core/bench/limits_trial.py \\
        --port 50231 [--only a,b,c,d,e] [--flood 2300] [--rounds 3]

The installation's folder and database come from VK_VAR (default var/), as
for the run command.  The trial exits non-zero when an aim is missed.
"""
import argparse
import base64
import collections
import os
import re
import socket
import ssl
import statistics
import struct
import sys
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path[:0] = [os.environ.get("VK_MODULE_DIR", os.path.join(ROOT, "build", "modules")),
                os.path.join(ROOT, "server", "core", "tests"), os.path.join(ROOT, "tests")]
os.environ.setdefault("VK_VAR", os.path.join(ROOT, "var"))

import serverkit  # noqa: E402
import vkdb  # noqa: E402

SRV = os.path.join(os.environ["VK_VAR"], "server")
BUSY = "Der Server ist ausgelastet, bitte später erneut versuchen."
USER_BOUND = "Zu viele Dokumente in Bearbeitung dieses Benutzers."
TRANSFER_REFUSED = "Zu viele gleichzeitige Übertragungen"
JOBS_REFUSED = "Zu viele gleichzeitige Aufträge"
SERVER_FAULT = "Allgemeiner Serverfehler"
PASSWORD = "Prüf-Kennwort-Ω-%d"
ITERATIONS = 600000   # the server's own rounds (a check costs what a real one does)

# ids of what the trial adds
EDIT_ARC, SEARCH_ARC, LATIN_ARC = 9001, 9002, 9003
ADMIN = 9000
HOLDERS = range(9100, 9116)        # (a)
EDITORS = range(9200, 9208)        # (b) the eight
NINTH = 9208
SEARCHERS = range(9300, 9308)      # (d)
PROBE = 9400                       # (c) and (e): a well-behaved user
BIG, SMALL = 8_000_001, 8_000_002
EDIT_DOCS = 8_100_000              # 10,000 documents from here
SEARCH_DOCS = 8_200_000            # 12,000 documents from here (names in Greek and with umlauts)
LATIN_DOCS = 8_300_000             # 12,000 documents from here (names mostly in Latin letters)
EDIT_COUNT, SEARCH_COUNT = 10000, 12000


def name_of(uid):
    if uid == ADMIN:
        return "Prüf-Verwalterin Ärger"
    if uid in HOLDERS:
        return "Sachbearbeiterin Müller-%d" % (uid - HOLDERS[0])
    if uid in EDITORS or uid == NINTH:
        return "Bearbeiter Ωmega-李-%d" % (uid - EDITORS[0])
    if uid in SEARCHERS:
        return "Sucherin Łucja-%d" % (uid - SEARCHERS[0])
    return "Zoë Gäßt"


ALL_USERS = [ADMIN, *HOLDERS, *EDITORS, NINTH, *SEARCHERS, PROBE]


# ------------------------------------------------------------------ set-up

def set_up(db):
    x = db.execute
    have = {r[0] for r in db.query("SELECT userid FROM sys_user WHERE userid BETWEEN 9000 AND 9999")}
    for uid in ALL_USERS:
        if uid in have:
            continue
        x("INSERT INTO sys_user (userid, username, userpass, flags, displayname) VALUES (%s, %s, %s, %s, %s)",
          (uid, name_of(uid), serverkit.password_hash(PASSWORD % uid, ITERATIONS),
           "enabled,admin" if uid == ADMIN else "enabled", name_of(uid)))
        x("INSERT IGNORE INTO sys_groupuser (groupid, userid) VALUES (0, %s)", (uid,))
    for arcid, name in ((EDIT_ARC, "Prüfarchiv Lasten – Bearbeitung"), (SEARCH_ARC, "Prüfarchiv Suche – Ελλάδα"),
                        (LATIN_ARC, "Prüfarchiv Suche – Köln")):
        x("INSERT IGNORE INTO sys_arc (arcid, lgrid, arcname, tblname, flags, `type`) VALUES (%s, 0, %s, %s, 1, 1)",
          (arcid, name, "pruef%d" % arcid))
    x("DELETE FROM sys_arcxs WHERE arcid IN (%s, %s, %s)", (EDIT_ARC, SEARCH_ARC, LATIN_ARC))
    rows = [(EDIT_ARC, ADMIN, 4194303), (SEARCH_ARC, ADMIN, 4194303)]
    rows += [(EDIT_ARC, uid, "list,read,modify") for uid in (*HOLDERS, *EDITORS, NINTH, PROBE)]
    rows += [(arc, uid, "list,read") for uid in SEARCHERS for arc in (SEARCH_ARC, LATIN_ARC)]
    db.conn.cursor().executemany("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (%s, %s, 0, %s)",
                                 rows)
    # the files: one the holders never read, one for the administrator
    folder = os.path.join(SRV, "store", "nrs", "prüfung")
    os.makedirs(folder, exist_ok=True)
    for gdocid, fname, size in ((BIG, "groß.bin", 256 << 20), (SMALL, "klein.bin", 4 << 20)):
        path = os.path.join(folder, fname)
        if not os.path.exists(path) or os.path.getsize(path) != size:
            with open(path, "wb") as f:
                for _ in range(size >> 20):
                    f.write(os.urandom(1 << 20))
        x("INSERT INTO sys_doc (gdocid, arcid, userid, docdate, docname, filename, docloc, oriloc) "
          "VALUES (%s, %s, %s, '2026-01-02 03:04:05', %s, %s, %s, %s) "
          "ON DUPLICATE KEY UPDATE docloc = VALUES(docloc), oriloc = VALUES(oriloc)",
          (gdocid, EDIT_ARC, ADMIN, "Datei %s" % fname, fname, path, path))
    if not db.query("SELECT 1 FROM sys_doc WHERE gdocid = %s", (EDIT_DOCS + EDIT_COUNT - 1,)):
        x("INSERT IGNORE INTO sys_doc (gdocid, arcid, userid, docdate, docname) "
          "SELECT %s + seq, %s, %s, '2026-01-02 03:04:05', CONCAT('Akte Nr. ', seq, ' – Größe ü') "
          "FROM seq_0_to_%d" % (EDIT_DOCS, EDIT_ARC, ADMIN, EDIT_COUNT - 1))
    if not db.query("SELECT 1 FROM sys_doc WHERE gdocid = %s", (SEARCH_DOCS + SEARCH_COUNT - 1,)):
        # 255 characters of a name, about 450 bytes in UTF-8
        x("INSERT IGNORE INTO sys_doc (gdocid, arcid, userid, docdate, docname) "
          "SELECT %s + seq, %s, %s, '2026-01-02 03:04:05', "
          "LEFT(CONCAT(seq, ' ', REPEAT('Grüße aus Köln, Ελλάδα, Đạt ', 12)), 255) "
          "FROM seq_0_to_%d" % (SEARCH_DOCS, SEARCH_ARC, ADMIN, SEARCH_COUNT - 1))
    if not db.query("SELECT 1 FROM sys_doc WHERE gdocid = %s", (LATIN_DOCS + SEARCH_COUNT - 1,)):
        x("INSERT IGNORE INTO sys_doc (gdocid, arcid, userid, docdate, docname) "
          "SELECT %s + seq, %s, %s, '2026-01-02 03:04:05', "
          "LEFT(CONCAT(seq, ' Köln ', REPEAT('Gruesse aus Koeln und Bonn, Akte ', 9)), 255) "
          "FROM seq_0_to_%d" % (LATIN_DOCS, LATIN_ARC, ADMIN, SEARCH_COUNT - 1))
    x("UPDATE sys_doc SET editmode = 0 WHERE arcid = %s AND editmode <> 0", (EDIT_ARC,))


# ------------------------------------------------------------------ clients

class Target:
    def __init__(self, port):
        self.port = port
        self.mods = serverkit.load_mods()
        self.scramble = self.mods.base.VelkornBaseCon._velencrypt

    def connect(self, source, timeout=60, rcvbuf=None):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect(("127.0.0.1", self.port))
        return serverkit.Client(self.mods, serverkit.client_context().wrap_socket(s))

    def login(self, uid, source):
        c = self.connect(source)
        a = c.login("demo", name_of(uid), PASSWORD % uid)
        if a.reqtype != "respAuth":
            raise AssertionError("login of %s: %s %s" % (name_of(uid), a.reqtype, a.data))
        c.uid, c.sid, c.source = a.userid, a.sid, source
        return c

    def request(self, who, reqtype, obj=None, **kw):
        req = self.mods.xml.create_request(profile="demo", userid=who.uid, sessionid=who.sid, data=obj, **kw)
        req._kvqReq__reqtype = reqtype
        return req

    def ask(self, who, reqtype, conn=None, timeout=120, obj=None, **kw):
        """`reqtype` of the session `who` on `conn` (else on a new
        connection from who's address, closed after its answer)."""
        c = conn or self.connect(who.source)
        try:
            c.send_obj(self.request(who, reqtype, obj, **kw))
            return c.answer(timeout=timeout)
        finally:
            if conn is None:
                c.close()


def server_pids():
    """The launcher (from run-server.pid) and its server processes."""
    with open(os.path.join(SRV, "run-server.pid")) as f:
        launcher = int(f.read().split()[1])
    pids = [launcher]
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open("/proc/%s/stat" % d) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == launcher:
                        pids.append(int(d))
            except (OSError, ValueError, IndexError):
                pass
    return pids


def status_kib(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def rss_total(pids):
    return sum(status_kib(p, "VmRSS") for p in pids) * 1024


class MemoryWatch:
    """The sum of the processes' resident memory, sampled every 0.1 s, and
    the sum of their own peaks (each process's since the start)."""

    def __init__(self, pids):
        self.pids = pids
        for p in pids:
            try:
                with open("/proc/%d/clear_refs" % p, "w") as f:
                    f.write("5")   # each process's peak starts again from here
            except OSError:
                pass
        self.before = rss_total(pids)
        self.peak = self.before
        self.stop = threading.Event()
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        while not self.stop.wait(0.1):
            self.peak = max(self.peak, rss_total(self.pids))

    def end(self):
        self.stop.set()
        self.t.join()
        self.peak = max(self.peak, rss_total(self.pids))
        self.hwm = sum(status_kib(p, "VmHWM") for p in self.pids) * 1024
        return self


def mib(n):
    return n / float(1 << 20)


RESULTS = []


def figure(trial, what, value, aim, ok):
    RESULTS.append((trial, what, value, aim, ok))
    print("(%s) %-62s %-22s aim %-24s %s" % (trial, what, value, aim, "ok" if ok else "MISSED"), flush=True)


def read_head(c, timeout):
    """The answer's header (up to its closing tag) as text; the bytes after it."""
    c.sock.settimeout(timeout)
    buf = b""
    while b"</kvqreq>" not in buf.lower():
        chunk = c.sock.recv(65536)
        if not chunk:
            raise EOFError("closed after %r" % buf[:300])
        buf += chunk
    end = buf.lower().index(b"</kvqreq>") + len(b"</kvqreq>")
    return buf[:end].decode("utf-8", "replace"), buf[end:]


def serving(pids, port, c):
    """The server process that holds the far end of `c`'s connection."""
    mine = c.sock.getsockname()
    want = "%08X:%04X" % (struct.unpack("<I", socket.inet_aton(mine[0]))[0], mine[1])
    inode = None
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if cols[2] == want and int(cols[1].split(":")[1], 16) == port:
                inode = cols[9]
    if not inode:
        return None
    for pid in pids:
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == "socket:[%s]" % inode:
                    return pid
        except OSError:
            pass
    return None


# ------------------------------------------------------------------ (a) downloads

def trial_a(t, args):
    holders, logins = [], []
    refused = 0
    try:
        for i, uid in enumerate(HOLDERS):
            who = t.login(uid, "127.0.10.%d" % (1 + i))
            logins.append(who)
            for _ in range(4):
                c = t.connect(who.source, rcvbuf=4096)
                c.send_obj(t.request(who, "reqOri", gdocid=BIG))
                holders.append(c)
        time.sleep(3)
        admin = t.login(ADMIN, "127.0.20.1")
        logins.append(admin)
        pids = server_pids()
        starts, wholes, served, probes, bad = [], [], set(), [], []
        for _ in range(args.probes):
            c = t.connect(admin.source)
            probes.append(c)   # kept open until all are placed (a new one goes to the process with the fewest)
            served.add(serving(pids, t.port, c))
            t0 = time.monotonic()
            c.send_obj(t.request(admin, "reqOri", gdocid=SMALL))
            try:
                head, rest = read_head(c, 30)
                starts.append(time.monotonic() - t0)
                m = re.search(r'<datalen typ="int">(\d+)</datalen>', head)
                want = int(m.group(1)) if m else 0
                got = len(rest)
                while got < want:
                    chunk = c.sock.recv(1 << 20)
                    if not chunk:
                        break
                    got += len(chunk)
                wholes.append(time.monotonic() - t0)
                if "respDoc" not in head or got != 4 << 20:
                    bad.append(head[:300])
            except (OSError, EOFError) as err:
                starts.append(time.monotonic() - t0)
                bad.append(repr(err))
        # the holders: each download started or waiting, none refused
        started = waiting = 0
        for c in holders:
            c.sock.settimeout(0.3)
            try:
                data = c.sock.recv(4096)
                if TRANSFER_REFUSED.encode() in data or SERVER_FAULT.encode() in data:
                    refused += 1
                else:
                    started += 1
            except (socket.timeout, TimeoutError, ssl.SSLWantReadError):
                waiting += 1
            except OSError:
                refused += 1
        for c in probes:
            c.close()
        figure("a", "administrator's download, slowest start of %d" % len(starts), "%.2f s" % max(starts),
               "<= 5 s", max(starts) <= 5)
        figure("a", "administrator's download whole (4 MiB), slowest", "%.2f s" % max(wholes or [999]),
               "<= 10 s", bool(wholes) and max(wholes) <= 10)
        figure("a", "administrator's downloads answered wrong", len(bad), "0", not bad)
        figure("a", "processes that served the probes", len(served - {None}), "> 1", len(served - {None}) > 1)
        figure("a", "holders' downloads started / waiting / refused of %d" % len(holders),
               "%d / %d / %d" % (started, waiting, refused), "refused 0", refused == 0)
        for b in bad[:3]:
            print("    wrong answer:", b)
    finally:
        for c in holders + logins:
            c.close()


# ------------------------------------------------------------------ (b) edits

def clean(a):
    """A clean answer to an edit: the document, another's hold, or a refusal of its own."""
    if a.reqtype in ("respAccess", "respEditDenied"):
        return True
    return a.reqtype == "respError" and a.data in (BUSY, USER_BOUND)


def marks(db):
    return dict(db.query("SELECT gdocid, editmode FROM sys_doc WHERE arcid = %s AND editmode <> 0", (EDIT_ARC,)))


def trial_b(t, db, args):
    editors = []
    for i, uid in enumerate(EDITORS):
        editors.append(t.login(uid, "127.0.11.%d" % (1 + i)))
    granted = collections.defaultdict(set)
    answers = collections.Counter()
    unclean = []
    lock = threading.Lock()

    def take(who, docs):
        c = t.connect(who.source)
        try:
            for g in docs:
                a = t.ask(who, "reqEdit2", conn=c, gdocid=g)
                with lock:
                    answers[(a.reqtype, a.data if a.reqtype != "respAccess" else "")] += 1
                    if a.reqtype == "respAccess":
                        granted[who.uid].add(g)
                    elif not clean(a):
                        unclean.append((who.uid, g, a.reqtype, str(a.data)[:200]))
        finally:
            c.close()

    t0 = time.monotonic()
    threads = []
    for k, who in enumerate(editors):
        first = EDIT_DOCS + 1000 * k
        for part in range(4):   # four connections of each user at once
            docs = range(first + 250 * part, first + 250 * (part + 1))
            threads.append(threading.Thread(target=take, args=(who, docs)))
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    took = time.monotonic() - t0
    held = sum(len(v) for v in granted.values())
    print("    8 users x 1,000 reqEdit2 in %.1f s: %d granted; answers %s" % (took, held, dict(answers)))
    # the ninth user and everybody else
    ninth = t.login(NINTH, "127.0.11.99")
    admin = t.login(ADMIN, "127.0.20.2")
    others = [(ninth, EDIT_DOCS + 9000), (admin, EDIT_DOCS + 9500)]
    others += [(e, EDIT_DOCS + 8000 + 100 * k) for k, e in enumerate(editors)]
    late = collections.Counter()
    for who, first in others:
        for n in range(12):
            rt = "reqEdit2" if n % 2 else "reqEdit"
            a = t.ask(who, rt, gdocid=first + n)
            late[(a.reqtype, a.data if a.reqtype != "respAccess" else "")] += 1
            if a.reqtype == "respAccess":
                if rt == "reqEdit2":
                    granted[who.uid].add(first + n)
                else:
                    granted[(who.uid, "plain")].add(first + n)
            elif not clean(a):
                unclean.append((who.uid, first + n, a.reqtype, str(a.data)[:200]))
    print("    the ninth user, the administrator and the eight, 12 edits each: %s" % dict(late))
    want = {g: uid for uid, docs in granted.items() if not isinstance(uid, tuple) for g in docs}
    got = marks(db)
    stray = {g: u for g, u in got.items() if want.get(g) != u}
    figure("b", "edit answers that were no clean answer", len(unclean), "0", not unclean)
    for u in unclean[:5]:
        print("    unclean:", u)
    figure("b", "database marks not of a granted reqEdit2", len(stray), "0", not stray)
    figure("b", "granted reqEdit2 without their mark", len(set(want) - set(got)), "0", not set(want) - set(got))
    ninth_got = late.get(("respAccess", ""), 0)
    figure("b", "edits granted to the ninth user and the administrator",
           len(granted[NINTH]) + len(granted[(NINTH, "plain")]) + len(granted[ADMIN]) + len(granted[(ADMIN, "plain")]),
           ">= 1 each", bool(granted[NINTH] or granted[(NINTH, "plain")]) and
           bool(granted[ADMIN] or granted[(ADMIN, "plain")]))
    del ninth_got
    # everybody leaves (closes his connections: the client's logout)
    sid9 = (ninth.uid, ninth.sid)
    t0 = time.monotonic()
    for c in editors + [ninth, admin]:
        c.close()
    left = marks(db)
    while left and time.monotonic() - t0 < args.settle:
        time.sleep(0.5)
        left = marks(db)
    figure("b", "database marks left %d s after the users left" % args.settle, len(left), "0", not left)
    if not left:
        print("    marks gone after %.1f s" % (time.monotonic() - t0))
    # the ninth user's session ended with its connection, on every process
    probe = types_ns(uid=sid9[0], sid=sid9[1], source="127.0.11.98")
    alive = None
    deadline = time.monotonic() + args.settle
    while time.monotonic() < deadline:
        conns = [t.connect(probe.source) for _ in range(32)]
        try:
            alive = sum(t.ask(probe, "reqDoc", conn=c, gdocid=EDIT_DOCS).reqtype != "respAuthError" for c in conns)
        finally:
            for c in conns:
                c.close()
        if not alive:
            break
        time.sleep(0.5)
    figure("b", "connections on which the ninth user's ended session works", alive, "0", alive == 0)
    # the table is free again: a user takes documents once more
    again = t.login(EDITORS[0], "127.0.11.50")
    try:
        a = t.ask(again, "reqEdit2", gdocid=EDIT_DOCS + 7000)
        figure("b", "an edit after all have left", a.reqtype, "respAccess", a.reqtype == "respAccess")
        t.ask(again, "reqCancel", gdocid=EDIT_DOCS + 7000)
    finally:
        again.close()


def types_ns(**kw):
    import types
    return types.SimpleNamespace(**kw)


# ------------------------------------------------------------------ (c) logins

def trial_c(t, args):
    frames = []
    for i in range(args.flood):
        name = ("admin" if i % 2 else ("Ωmega-%d" % i, "ивана-%d" % i, "سارا-%d" % i)[i % 3])
        frames.append(t.mods.xml.create_xml_request(reqtype="reqAuthenticate", profile="demo", parameter=name,
                                                    data=t.scramble(None, "falsch-%d-ö" % i)))
    per = max(1, min(250, args.flood_per_network))
    addresses = ["127.%d.%d.%d" % (1 + (i // per) // 250, 1 + (i // per) % 250, 1 + i % per)
                 for i in range(args.flood)]
    todo = list(range(args.flood))
    lock = threading.Lock()
    outcome = collections.Counter()

    def flood():
        while True:
            with lock:
                if not todo:
                    return
                i = todo.pop()
            try:
                c = t.connect(addresses[i], timeout=300)
                c.sock.sendall(frames[i])
                head, _ = read_head(c, 300)
                outcome["wrong password" if "respAuthError" in head else head[:80]] += 1
                c.close()
            except (OSError, EOFError, ssl.SSLError) as err:
                outcome[type(err).__name__] += 1

    threads = [threading.Thread(target=flood, daemon=True) for _ in range(args.flood_clients)]
    t0 = time.monotonic()
    for th in threads:
        th.start()
    time.sleep(2)
    waits, failed = [], []
    k = 0
    while any(th.is_alive() for th in threads):
        k += 1
        s = time.monotonic()
        try:
            c = t.login(PROBE, "127.200.%d.%d" % (1 + k // 250, 1 + k % 250))
            c.close()
            waits.append(time.monotonic() - s)
        except (OSError, AssertionError, EOFError, ssl.SSLError) as err:
            waits.append(time.monotonic() - s)
            failed.append(repr(err)[:200])
        time.sleep(1)
    took = time.monotonic() - t0
    load = os.getloadavg()[0]
    print("    flood of %d wrong logins from %d addresses in %d networks (/24), %d clients at once, in %.1f s, "
          "load %.0f: %s" % (args.flood, len(set(addresses)), len({a.rsplit(".", 1)[0] for a in addresses}),
                             args.flood_clients, took, load, dict(outcome)))
    print("    each login's wait: %s" % " ".join("%.2f" % w for w in waits))
    figure("c", "logins from a new address during the flood, slowest of %d" % len(waits),
           "%.2f s" % max(waits or [0]), "<= 5 s", bool(waits) and max(waits) <= 5)
    figure("c", "the same, median", "%.2f s" % statistics.median(waits or [0]), "", True)
    figure("c", "logins from a new address refused or failed", len(failed), "0", not failed)
    for f in failed[:3]:
        print("    failed:", f)


# ------------------------------------------------------------------ (d) searches

def trial_d(t, args):
    searchers = [t.login(uid, "127.0.12.%d" % (1 + i)) for i, uid in enumerate(SEARCHERS)]
    # 14 values a row, about 4 KB as the bound counts them: the byte bound
    # (32 MiB by default) cuts before the row cap (10,000)
    cols = ",".join(["gdocid", "docname"] + ["docname as n%d" % k for k in range(1, 13)])
    log = os.path.join(SRV, "log", "velkorn-server.log")

    def search(who, c, arcid, maxvalues=None):
        o = t.mods.doc.VelkornSearch()
        o.selected_cols = cols
        o.arcid = arcid
        if maxvalues:
            o.maxvalues = maxvalues
        c.send_obj(t.request(who, "reqSearch", o))
        c.sock.settimeout(300)
        buf = bytearray()
        while not buf[-64:].rstrip().lower().endswith(b"</kvqreq>"):
            chunk = c.sock.recv(1 << 20)
            if not chunk:
                raise EOFError("closed after %d bytes" % len(buf))
            buf += chunk
        return bytes(buf)

    conns = []
    try:
        conns = [t.connect(w.source) for w in searchers]
        for w, c in zip(searchers, conns):   # each has searched once, a little
            search(w, c, SEARCH_ARC, maxvalues=5)
        pids = server_pids()
        time.sleep(12)   # idle: freed memory has gone back (trim_idle)
        start = rss_total(pids)
        total = 0
        for arcid, label in ((LATIN_ARC, "Latin names"), (SEARCH_ARC, "Greek names")):
            for r in range(args.rounds):
                log_at = os.path.getsize(log)
                watch = MemoryWatch(pids)
                got = [None] * len(searchers)

                def one(k):
                    got[k] = search(searchers[k], conns[k], arcid)
                ths = [threading.Thread(target=one, args=(k,)) for k in range(len(searchers))]
                for th in ths:
                    th.start()
                for th in ths:
                    th.join()
                watch.end()
                total = max(total, sum(len(a or b"") for a in got))
                answers = sum(len(a or b"") for a in got)
                cut = sum(b"truncated" in (a or b"") for a in got)
                with open(log, "rb") as f:
                    f.seek(log_at)
                    by_bytes = f.read().decode("utf-8", "replace").count("Bytes gekürzt")
                grown = watch.peak - watch.before
                what = "%s, round %d" % (label, r + 1)
                print("    %s: answers %s MiB, %d of %d cut" % (
                    what, "/".join("%.1f" % mib(len(a or b"")) for a in got), cut, len(got)))
                figure("d", "%s: peak growth of all processes / answers" % what,
                       "%.0f / %.0f MiB = %.2f" % (mib(grown), mib(answers), grown / max(answers, 1)), "<= 2",
                       grown <= 2 * answers)
                figure("d", "%s: sum of the processes' own peaks above before" % what,
                       "%.0f MiB = %.2f" % (mib(watch.hwm - watch.before),
                                            (watch.hwm - watch.before) / max(answers, 1)), "(shown)", True)
                figure("d", "%s: answers cut (truncated) / at the byte bound (log)" % what,
                       "%d / %d of %d" % (cut, by_bytes, len(got)), "all", cut == by_bytes == len(got))
                time.sleep(12)
        after = rss_total(pids)
        figure("d", "memory kept after the rounds (idle 12 s)", "%+.0f MiB" % mib(after - start),
               "< 1 answer set", after - start < total)
    finally:
        for c in conns + searchers:
            c.close()


# ------------------------------------------------------------------ (e) recognition

def png(width, height, depth=2):
    """A greyscale PNG of `depth` bits: white with a few dark bars (a page
    with some blocks on it), small to send however many pixels it has."""
    per_row = (width * depth + 7) // 8
    white = b"\x00" + b"\xff" * per_row
    bar = b"\x00" + (b"\xff" * (per_row // 8) + b"\x00" * (per_row // 4) + b"\xff" * (per_row - per_row // 8 - per_row // 4))
    comp = zlib.compressobj(9)
    body = []
    for y in range(height):
        body.append(comp.compress(bar if (y // 64) % 8 == 1 else white))
    body.append(comp.flush())
    data = b"".join(body)

    def chunk(kind, payload):
        return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, 0, 0, 0, 0))
            + chunk(b"IDAT", data) + chunk(b"IEND", b""))


def job_memory_setting():
    """job_memory as the running launcher was given it (else its default)."""
    with open(os.path.join(SRV, "run-server.pid")) as f:
        launcher = int(f.read().split()[1])
    with open("/proc/%d/cmdline" % launcher, "rb") as f:
        argv = f.read().split(b"\0")
    for a in argv:
        if a.startswith(b"job_memory="):
            return int(a.split(b"=", 1)[1])
    return 4 << 30


def trial_e(t, args):
    image = png(8192, 8192)
    data = base64.b64encode(image).decode()
    frame = t.mods.xml.create_xml_request(reqtype="reqGetOCRText", profile="demo", gdocid=0, filename=".png",
                                          data=data)
    print("    image 8192 x 8192 (64 Mpx), %d bytes as PNG, request %d bytes" % (len(image), len(frame)))
    bound = job_memory_setting()
    pids = server_pids()
    time.sleep(12)
    log = os.path.join(SRV, "log", "velkorn-server.log")
    log_at = os.path.getsize(log)
    watch = MemoryWatch(pids)
    outcome = collections.Counter()
    stop = threading.Event()
    lock = threading.Lock()

    def flood(address):
        while not stop.is_set():
            try:
                c = t.connect(address, timeout=300)
                c.sock.sendall(frame)
                head, _ = read_head(c, 300)
                c.close()
                a = t.mods.xml.xml_to_object(head)
                rt = str(a.reqtype)
                k = (rt, str(a.data)[:80] if rt != "respOcr" else "")
                with lock:
                    outcome[k] += 1
                if JOBS_REFUSED in head or "ohne Anmeldung" in head:
                    stop.wait(0.5)
            except (OSError, EOFError, ssl.SSLError) as err:
                with lock:
                    outcome[type(err).__name__] += 1
                stop.wait(0.5)

    threads = [threading.Thread(target=flood, args=("127.0.30.%d" % (1 + a),), daemon=True)
               for a in range(8) for _ in range(4)]
    for th in threads:
        th.start()
    probe = t.login(PROBE, "127.0.20.9")
    prompt = []
    t0 = time.monotonic()
    try:
        while time.monotonic() - t0 < args.ocr_seconds:
            s = time.monotonic()
            a = t.ask(probe, "reqReadArchives", timeout=60)
            prompt.append((time.monotonic() - s, a.reqtype))
            time.sleep(1)
    finally:
        stop.set()
        for th in threads:
            th.join(timeout=320)
        probe.close()
    watch.end()
    grown = watch.peak - watch.before
    print("    %d s of 32 recognitions at a time from 8 addresses: %s" % (args.ocr_seconds, dict(outcome)))
    # why recognitions failed, as the log says
    why = collections.Counter()
    with open(log, "rb") as f:
        f.seek(log_at)
        for line in f.read().decode("utf-8", "replace").splitlines():
            if "Speicher der Aufträge (job_memory) belegt" in line:
                why["job_memory taken"] += 1
            elif "job_memory" in line:
                continue   # the same refusal's error line
            elif "ocr exception" in line:
                why[re.sub(r"[0-9]+|/\\S+", "N", line.split("ocr exception:", 1)[-1].strip())[:90]] += 1
            elif "Zu viele gleichzeitige Aufträge" in line:
                why["too many jobs"] += 1
    print("    the log: %s" % dict(why))
    figure("e", "peak growth of all processes during the flood", "%.0f MiB" % mib(grown),
           "<= job_memory %.0f MiB" % mib(bound), grown <= bound)
    figure("e", "sum of the processes' own peaks above before", "%.0f MiB" % mib(watch.hwm - watch.before),
           "(shown)", True)
    faults = sum(n for (rt, text), n in outcome.items() if SERVER_FAULT in text or rt == "?")
    figure("e", "recognitions answered with a server fault", faults, "0", faults == 0)
    slow = max(p for p, _ in prompt) if prompt else 999
    figure("e", "a logged-in user's short request meanwhile, slowest", "%.2f s" % slow, "<= 5 s", slow <= 5)
    time.sleep(15)
    after = rss_total(pids)
    figure("e", "memory kept 15 s after the flood", "%+.0f MiB" % mib(after - watch.before), "(shown)", True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=int(os.environ.get("VK_SERVER_PORT") or 50001))
    ap.add_argument("--only", default="a,b,c,d,e")
    ap.add_argument("--probes", type=int, default=16)
    ap.add_argument("--flood", type=int, default=2300)
    ap.add_argument("--flood-clients", type=int, default=300)
    ap.add_argument("--flood-per-network", type=int, default=250,
                    help="flood addresses in each /24 (1: every address in a network of its own)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--settle", type=int, default=30)
    ap.add_argument("--ocr-seconds", type=int, default=60)
    args = ap.parse_args()
    db = vkdb.Database(vkdb.DEMO_DB, 36)
    set_up(db)
    t = Target(args.port)
    serving_processes = [p for p in server_pids()[1:] if open("/proc/%d/comm" % p).read().strip() == "velkorn-server"]
    print("server on port %d, %d server processes; load %s" % (args.port, len(serving_processes),
                                                         " ".join("%.1f" % x for x in os.getloadavg())))
    for name in args.only.split(","):
        print("--- (%s)" % name, flush=True)
        {"a": lambda: trial_a(t, args), "b": lambda: trial_b(t, db, args), "c": lambda: trial_c(t, args),
         "d": lambda: trial_d(t, args), "e": lambda: trial_e(t, args)}[name]()
    missed = [r for r in RESULTS if not r[4]]
    print("%d figures, %d aims missed" % (len(RESULTS), len(missed)))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())

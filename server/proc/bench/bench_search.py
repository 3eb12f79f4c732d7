"""Searches through the search procedure against one hand-written SELECT that
returns the same rows, on the same server in the same run.

The database: 10,000 and 100,000 documents (--heavy-sizes) in 20 archives,
5 index fields in two index tables, texts for every third document, 30 users
in 5 groups with rights on part of the archives, 6,000 resubmissions and one
absence (user 1 stands in for user 2). Three searches, each through
VelkornSearchProcessing.search on a search connection of the application
account (as the worker's) and through its reference SELECT on another
connection of it (same SQL layer), called in turns:

1. one archive, an index-field range, ordered by date, 100 rows;
2. a full-text word in one archive;
3. the tray program's resubmission poll of user 1.

Each line gives the fastest and the median times and the ratio of the
medians, search / reference (1.0 = as fast as the hand-written statement;
lower is better).

Then the search's fixed cost: a search by one indexed value that finds one
document (a unique value of the indexed field add_1, any of the archive's
documents, through the field's own search procedure, which sp_search_fields
writes as the server's start does), at 10,000 and 100,000 documents (--sizes,
1,000,000 fills in about ten minutes), beside the same query by hand: the one SELECT that gives the
same row with the user's rights (the archive's and the document's own
entries, for him or his groups, group 0 when he is in none). Five rounds of --calls searches of random
values each, ours and by hand in turns (so that a change of the machine's
load falls on both); the line gives the time per search of the fastest and the
median run and the ratio of the medians, and the next line this process's
own CPU time per search over the same runs (the processor's work: the
procedure's values, their binding, the rows and names; the query by hand
pays only its binding and rows), fastest / median run and the ratio of the
medians. At each size also the archive
listed newest first (100 rows) beside its SELECT by hand: milliseconds at
any size, because the index on (arcid, docdate) is read in order; a
full-text MATCH of a word of one document's text (every tenth document has
a text) beside its SELECT by hand, which reads the text rows through the
full-text index, alone and beside a filter (documents not checked
out); one document loaded as reqDoc loads it by default
beside the load's own statements run bare; and a random document's
original downloaded (reqOri) through the launcher beside its statements
run bare and the same bytes sent by hand (bench_download.py). Beside them, what any search through a procedure with sp_search's
parameter list costs at the least, step by step (stand-in procedures that
return the same row), and sp_search itself called without the processor
(its CALL taken from the general log, which needs root access over the
socket, as mix_bench.py does). The run ends with the one-hit search, the
listing, the full-text MATCH, the load and the download side by side at
each size: the medians of ours and of the same work by hand and the ratios.

Each line of ours beside the work by hand at the sizes (not the
procedure floor's stand-ins, which create procedures themselves, nor the
database-heavy searches) also gives the pages the database server read
from disk per call, ours / by hand, and is marked DISTURBED when routines were
created or dropped on the server during its runs (another program, such
as a test run on the same server): every session then reads its
procedures again at its next call, which costs our searches, not the
queries by hand, up to several times their time. Run it on a server that
nothing else uses.

    VK_MODULE_DIR=<build>/modules VK_DB_PORT=... /usr/bin/python3 server/proc/bench/bench_search.py \
        [--heavy-sizes 10000,100000] [--sizes 10000,100000] [--calls 300] [--only-one-hit | --only-heavy]
"""
import argparse
import datetime
import os
import random
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.environ.get("VK_MODULE_DIR", os.path.join(ROOT, "build", "modules")))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import vkdb  # noqa: E402
import velkorn_baseobj  # noqa: E402
import velkorn_doc as vd  # noqa: E402
import velkorn_proc as p  # noqa: E402
from velkorn_proc import sql  # noqa: E402
from bench_arctree import in_turns, runs  # noqa: E402
from bench_load import Recorder, bench_profile  # noqa: E402
import bench_download  # noqa: E402

DOCS, ARCHIVES, USERS, GROUPS, TIMERS = 100000, 20, 30, 5, 6000
WEEK_END = "2024-03-17"
POLL_COLS = ("gdocid,editmode,arcid,timid,tmr.timref,date,alarm,tmr.modified,tmr.groupid,userid_shed,userid_work,"
             " IF (tmr.groupid <> 0, grwork.groupname, suwork.username) AS user_work, sushed.username as user_shed,"
             " status, tmr.options")
WORDS = ["angebot", "rechnung", "vertrag", "mahnung", "lieferschein", "bestellung", "auftrag", "gutschrift"]


def fill(db, docs=DOCS):
    rnd = random.Random(7)
    cur = db.conn.cursor()
    cur.executemany("INSERT INTO sys_user (userid, username) VALUES (%s, %s)",
                    [(u, "user%d" % u) for u in range(1, USERS + 1)])
    cur.executemany("INSERT INTO sys_group (groupid, groupname) VALUES (%s, %s)",
                    [(g, "gruppe%d" % g) for g in range(1, GROUPS + 1)])
    cur.executemany("INSERT INTO sys_groupuser (groupid, userid) VALUES (%s, %s)",
                    [(u % GROUPS + 1, u) for u in range(1, USERS + 1)])
    cur.executemany("INSERT INTO sys_arc (arcid, arcname, tblname) VALUES (%s, %s, 't')",
                    [(a, "Archiv %d" % a) for a in range(1, ARCHIVES + 1)])
    # each group lists 12 of the 20 archives; user 1 has an entry of his own on archive 20
    xs = [(a, 0, g, "list,read") for g in range(1, GROUPS + 1) for a in range(1, ARCHIVES + 1)
          if (a + g) % 5 < 3]
    xs.append((20, 1, 0, "list"))
    cur.executemany("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (%s, %s, %s, %s)", xs)
    db.execute("CREATE TABLE sys_docidx_1 LIKE sys_docidx_0")
    fields = [(1, "add_1", 2, 0, "VARCHAR(255)"), (2, "add_2", 6, 0, "BIGINT"), (3, "add_3", 1, 0, "DATETIME"),
              (4, "add_4", 0, 1, "VARCHAR(255)"), (5, "add_5", 8, 1, "DECIMAL(15, 2)")]
    for fid, name, typ, table, sqltype in fields:
        db.execute("INSERT INTO sys_addfields (addfieldid, fieldname, `type`, indextableid) VALUES (%s, %s, %s, %s)",
                   (fid, name, typ, table))
        db.execute("ALTER TABLE sys_docidx_%d ADD COLUMN %s %s NULL" % (table, name, sqltype))
    db.execute("ALTER TABLE sys_docidx_0 ADD INDEX idx_add_1 (add_1 ASC)")
    db.execute("CALL sp_search_fields()")
    start = datetime.datetime(2020, 1, 1)
    rows, idx0, idx1, texts = [], [], [], []
    for i in range(1, docs + 1):
        rows.append((i, i % ARCHIVES + 1, rnd.randint(1, USERS), "Dokument %d" % i, "pdf",
                     start + datetime.timedelta(minutes=37 * i)))
        idx0.append((i, "K-%06d" % rnd.randint(0, 199999), rnd.randint(0, 1000),
                     start + datetime.timedelta(days=rnd.randint(0, 1500))))
        idx1.append((i, "Kunde %d" % rnd.randint(1, 500), "%d.%02d" % (rnd.randint(0, 9999), rnd.randint(0, 99))))
        if i % 3 == 0:
            texts.append((i, " ".join(rnd.choice(WORDS) + str(rnd.randint(0, 300)) for _ in range(40))))
    for k in range(0, docs, 5000):
        cur.executemany("INSERT INTO sys_doc (gdocid, arcid, userid, docname, filetype, docdate)"
                        " VALUES (%s, %s, %s, %s, %s, %s)", rows[k:k + 5000])
        cur.executemany("INSERT INTO sys_docidx_0 (gdocid, add_1, add_2, add_3) VALUES (%s, %s, %s, %s)",
                        idx0[k:k + 5000])
        cur.executemany("INSERT INTO sys_docidx_1 (gdocid, add_4, add_5) VALUES (%s, %s, %s)", idx1[k:k + 5000])
    for k in range(0, len(texts), 5000):
        cur.executemany("INSERT INTO sys_doctxt (gdocid, doctxt) VALUES (%s, %s)", texts[k:k + 5000])
    timers = []
    for t in range(1, TIMERS + 1):
        timers.append((t, t, rnd.randint(1, docs), rnd.choice([0, 0, 0, 3]) if t % 7 == 0 else 0,
                       rnd.randint(1, USERS), rnd.randint(1, USERS), rnd.choice([0, 0, 2, 4, 4, 16]),
                       datetime.datetime(2024, 1, 1) + datetime.timedelta(hours=rnd.randint(0, 24 * 150))))
    cur.executemany("INSERT INTO sys_timer (timid, timref, gdocid, groupid, userid_work, userid_shed, `status`,"
                    " `date`) VALUES (%s, %s, %s, %s, %s, %s, %s, %s)", timers)
    today = datetime.date.today()
    db.execute("INSERT INTO sys_holiday (userid_src, userid_dst, `start`, `end`) VALUES (2, 1, %s, %s)",
               (today - datetime.timedelta(days=1), today + datetime.timedelta(days=1)))
    db.execute("ANALYZE TABLE sys_doc, sys_docidx_0, sys_docidx_1, sys_doctxt, sys_timer")


def addfield(name, value, high):
    f = vd.VelkornAddfield()
    f.add = name
    f.set_value(value)
    f.valuehigh = high
    return f


def search_object(**attrs):
    f = vd.VelkornSearch()
    f.profile = "haupt"
    f.user_context = 1
    for k, v in attrs.items():
        setattr(f, k, v)
    return f


# The rights part every reference needs: archives user 1 may list through
# his own entries or his groups' (the data has no document entries).
# The list right as the search grants it: through an entry of the archive or
# of the document itself, for the user or one of his groups (group 0 for a
# user in no group).
WHO = ("(%s.userid = :u OR (%s.userid = 0 AND %s.groupid IN (SELECT gu.groupid FROM sys_groupuser gu"
       " WHERE gu.userid = :u UNION SELECT 0 FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM sys_groupuser g0"
       " WHERE g0.userid = :u))))")
RIGHTS = ("(sd.arcid IN (SELECT x.arcid FROM sys_arcxs x WHERE (x.rights & 1) = 1 AND " + WHO % ("x", "x", "x") +
          ") OR EXISTS (SELECT 1 FROM sys_docxs d WHERE d.gdocid = sd.gdocid AND (d.rights & 1) = 1 AND " +
          WHO % ("d", "d", "d") + "))")

SEARCHES = [
    ("archive + index range + order + limit 100",
     lambda: search_object(arcid="5", addfields=[addfield("add_1", "K-050000", "K-120000")],
                           selected_cols=["gdocid", "docname", "docdate", "add_1"], order="docdate",
                           direction="desc", maxvalues=100),
     "SELECT sd.gdocid, sd.docname, sd.docdate, dx.add_1 FROM sys_doc sd JOIN sys_docidx_0 dx ON dx.gdocid = sd.gdocid"
     " WHERE sd.arcid = :a AND dx.add_1 BETWEEN :lo AND :hi AND " + RIGHTS +
     " ORDER BY sd.docdate DESC LIMIT 100",
     dict(a=5, lo="K-050000", hi="K-120000", u=1)),
    ("full text in one archive",
     lambda: search_object(arcid="5", searchstring="vertrag17 ", selected_cols=["gdocid", "docname"]),
     "SELECT sd.gdocid, sd.docname FROM sys_doc sd JOIN sys_doctxt dt ON dt.gdocid = sd.gdocid"
     " WHERE sd.arcid = :a AND (dt.doctxt LIKE :t OR dt.doctags LIKE :t OR dt.fieldtxt LIKE :t"
     " OR dt.annotxt LIKE :t) AND " + RIGHTS + " ORDER BY sd.gdocid",
     dict(a=5, t="%vertrag17 %", u=1)),
    ("resubmission poll",
     lambda: search_object(searchtype=4, resubdate_high=datetime.date(2024, 3, 17), resubstate=4,
                           resubstate_negated=True, resubuserid_list="1,2", selected_cols=POLL_COLS.split(",")),
     "SELECT sd.gdocid, sd.editmode, sd.arcid, tmr.timid, tmr.timref, tmr.`date`, tmr.alarm, tmr.modified,"
     " tmr.groupid, tmr.userid_shed, tmr.userid_work,"
     " IF(tmr.groupid <> 0, grwork.groupname, suwork.username) AS user_work, sushed.username AS user_shed,"
     " tmr.`status`, tmr.options"
     " FROM sys_timer tmr JOIN sys_doc sd ON sd.gdocid = tmr.gdocid"
     " LEFT JOIN sys_group grwork ON grwork.groupid = tmr.groupid"
     " LEFT JOIN sys_user suwork ON suwork.userid = tmr.userid_work"
     " LEFT JOIN sys_user sushed ON sushed.userid = tmr.userid_shed"
     " WHERE tmr.userid_work IN (:u, :away) AND tmr.`date` < :end AND (tmr.`status` & 4) <> 4"
     " AND (" + RIGHTS + " OR tmr.userid_work = :u OR tmr.userid_work = :away"
     " OR (tmr.groupid <> 0 AND tmr.groupid IN (SELECT gu.groupid FROM sys_groupuser gu WHERE gu.userid = :u)))"
     " ORDER BY sd.gdocid, tmr.timid",
     dict(u=1, away=2, end="2024-03-18")),
]


class Processor:
    """A search processor on a search connection of the application account
    of `db` and another connection for the references, as the server has
    them."""

    def __init__(self, db):
        self.db = db
        self.folder = tempfile.mkdtemp()
        velkorn_baseobj.VelkornBaseCon.kvqpath = self.folder
        velkorn_baseobj.VelkornBaseCon.mypath = self.folder
        with open(os.path.join(self.folder, "haupt.con"), "wb") as f:
            f.write(("[Server]\r\nVersion = 36\r\n[Connection]\r\nserver = %s\r\nPort = %d\r\nDB = %s\r\n"
                     % (vkdb.HOST, vkdb.PORT, db.name)).encode("cp1252"))
        self.con = p.VelkornConnections("haupt")
        for c in self.con.connections.values():
            c.user, c.password = vkdb.USER, vkdb.PASSWORD
        self.con.create_db_engine(pool_size=2, bind_tables=False)
        url = "mysql+native://%s:%s@%s:%d/%s?charset=utf8mb4&collation=utf8mb4_unicode_ci"
        # as the worker builds its search engine: each connection tested
        # before it is handed out
        self.search_engine = sql.create_engine(url % (vkdb.USER, vkdb.PASSWORD, vkdb.HOST, vkdb.PORT,
                                                      db.name), pool_size=2, pool_pre_ping=True)
        self.search_conn = self.search_engine.connect()
        self.proc = p.VelkornSearchProcessing(self.con, {"haupt": self.search_conn})
        self.ref_conn = self.con.main.engine.connect()

    def close(self):
        self.ref_conn.close()
        self.search_engine.dispose()
        self.con.main.engine.dispose()


def fill_unique(db, docs):
    """One archive that user 1 may list, `docs` documents with a unique
    value K<gdocid> of the indexed field add_1."""
    cur = db.conn.cursor()
    cur.execute("INSERT INTO sys_user (userid, username) VALUES (1, 'user1')")
    cur.execute("INSERT INTO sys_arc (arcid, arcname, tblname, `type`) VALUES (10, 'Akten', 't', 1)")
    cur.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (10, 1, 0, 'list,read')")
    cur.execute("ALTER TABLE sys_docidx_0 ADD COLUMN add_1 VARCHAR(255) NULL, ADD INDEX idx_add_1 (add_1)")
    cur.execute("INSERT INTO sys_addfields (addfieldid, fieldname, `type`, indextableid) VALUES (1, 'add_1', 0, 0)")
    # the field's search procedure, as the server's start writes it
    cur.execute("CALL sp_search_fields()")
    # the full-text index built once over all texts: kept while filling,
    # it would be a tenth of the filling's time per row
    cur.execute("ALTER TABLE sys_doctxt DROP INDEX ft_doctxt")
    step = 10000
    for first in range(1, docs + 1, step):
        ids = range(first, min(docs, first + step - 1) + 1)
        # one document a minute, so that newest first is one order
        cur.executemany("INSERT INTO sys_doc (gdocid, arcid, userid, docname, filetype, docdate)"
                        " VALUES (%s, 10, 1, %s, 'pdf', %s)",
                        [(i, "Akte %d" % i, BASE_DATE + datetime.timedelta(minutes=i)) for i in ids])
        cur.executemany("INSERT INTO sys_docidx_0 (gdocid, add_1) VALUES (%s, %s)", [(i, "K%07d" % i) for i in ids])
        # every TEXT_EVERY-th document a text with a word of its own
        cur.executemany("INSERT INTO sys_doctxt (gdocid, doctxt) VALUES (%s, %s)",
                        [(i, TEXT % (i, i)) for i in ids if i % TEXT_EVERY == 0])
    db.conn.commit()
    db.execute("ALTER TABLE sys_doctxt ADD FULLTEXT KEY ft_doctxt (doctxt, doctags, fieldtxt, annotxt)")
    db.execute("ANALYZE TABLE sys_doc, sys_docidx_0, sys_doctxt")


BASE_DATE = datetime.datetime(2020, 1, 2, 8, 0)
TEXT_EVERY = 10
TEXT = "Rechnung Nummer w%07d vom Lieferanten, Seite eins von zwei, Betrag und Steuer zu Akte %d"
LISTING = ("SELECT sd.gdocid, sd.docname, sd.docdate FROM sys_doc sd WHERE sd.arcid = 10 AND " + RIGHTS +
           " ORDER BY sd.docdate DESC LIMIT 100")
ONE_HIT = ("SELECT sd.gdocid, sd.docname, sd.docdate FROM sys_docidx_0 dx JOIN sys_doc sd ON sd.gdocid = dx.gdocid"
           " WHERE dx.add_1 = :k AND " + RIGHTS)
FULL_TEXT = ("SELECT sd.gdocid, sd.docname, sd.docdate FROM sys_doctxt dt JOIN sys_doc sd ON sd.gdocid = dt.gdocid"
             " WHERE MATCH (dt.doctxt, dt.doctags, dt.fieldtxt, dt.annotxt) AGAINST (:t IN NATURAL LANGUAGE MODE)"
             " AND sd.arcid = 10 AND " + RIGHTS + " ORDER BY sd.gdocid")


def one_hit(sizes, calls):
    print("one-hit search by an indexed value (search processor on its search connection) beside the same query"
          " by hand; time per search, fastest / median of 5 rounds of %d in turns with it; load average %s"
          % (calls, " ".join("%.1f" % x for x in os.getloadavg())))
    summary = []
    for docs in sizes:
        db = vkdb.fresh_database(36, "bench_onehit")
        env = None
        try:
            t = time.time()
            fill_unique(db, docs)
            filled = time.time() - t
            env = Processor(db)
            rnd = random.Random(docs)

            def ours():
                k = rnd.randint(1, docs)
                f = vd.VelkornAddfield()
                f.add, f.value = "add_1", "K%07d" % k
                rows, _ = env.proc.search(search_object(addfields=[f], selected_cols="gdocid,docname,docdate"))
                assert rows is not None and [r[0] for r in rows] == [k], rows
                return rows

            def by_hand():
                k = rnd.randint(1, docs)
                rows = env.ref_conn.execute(sql.Statement(ONE_HIT, dict(k="K%07d" % k, u=1))).fetchall()
                assert [r[0] for r in rows] == [k], rows
                return rows

            k = docs // 2
            f = vd.VelkornAddfield()
            f.add, f.value = "add_1", "K%07d" % k
            got, _ = env.proc.search(search_object(addfields=[f], selected_cols="gdocid,docname,docdate"))
            want = env.ref_conn.execute(sql.Statement(ONE_HIT, dict(k="K%07d" % k, u=1))).fetchall()
            assert [tuple(r) for r in got] == [tuple(r) for r in want], "other rows than the reference"
            timings = runs_in_turns([ours, by_hand], calls)
            (s_min, s_med), (h_min, h_med) = timings
            print("%9d documents (filled in %3.0f s): search %6.3f / %6.3f ms, by hand %6.3f / %6.3f ms,"
                  " ratio %.2f (aim <= 2)%s" % (docs, filled, s_min * 1e3, s_med * 1e3, h_min * 1e3, h_med * 1e3,
                                               s_med / h_med, timings.note()))
            # What the search costs this process itself (the processor's
            # values, the call's binding, rows and names) beside the same
            # query by hand through the same SQL library, both with the
            # client's share of the socket's work: CPU time over the same runs.
            (sc_min, sc_med), (hc_min, hc_med) = timings.cpu
            print("%9d documents: client CPU per search (this process, same runs): search %6.1f / %6.1f us,"
                  " by hand %6.1f / %6.1f us, ratio %.2f" % (docs, sc_min * 1e6, sc_med * 1e6, hc_min * 1e6,
                                                             hc_med * 1e6, sc_med / hc_med))
            one = (s_med, h_med)
            # The archive listed newest first, 100 rows: the index on
            # (arcid, docdate) is read in order whatever the archive's size.
            listing = search_object(arcid="10", selected_cols="gdocid,docname,docdate", order="docdate",
                                    direction="desc", maxvalues=100)
            got, _ = env.proc.search(listing)
            want = env.ref_conn.execute(sql.Statement(LISTING, dict(u=1))).fetchall()
            assert [tuple(r) for r in got] == [tuple(r) for r in want], "other rows than the reference"
            timings = runs_in_turns(
                [lambda: env.proc.search(listing),
                 lambda: env.ref_conn.execute(sql.Statement(LISTING, dict(u=1))).fetchall()], calls)
            (l_min, l_med), (r_min, r_med) = timings
            print("%9d documents: archive listing newest first, 100 rows: search %6.3f / %6.3f ms, by hand"
                  " %6.3f / %6.3f ms, ratio %.2f%s" % (docs, l_min * 1e3, l_med * 1e3, r_min * 1e3, r_med * 1e3,
                                                      l_med / r_med, timings.note()))
            match = full_text(env, docs, calls)
            summary.append((docs, one, (l_med, r_med), match, load(env, docs, calls), download(env, docs, calls)))
            procedure_floor(db, env, docs, calls, by_hand)
        finally:
            if env:
                env.close()
            db.drop()
    print("side by side, medians of ours and of the same work by hand (ms) and their ratio (aim <= 2 for the"
          " searches, <= 1.5 for the listing, the load and the download); load average %s:"
          % " ".join("%.1f" % x for x in os.getloadavg()))
    print("%9s  " % "documents" + "  ".join("%-26s" % t for t in ("one-hit search", "listing newest first",
                                                                   "full text MATCH", "load", "download")))
    for docs, *times in summary:
        print("%9d  " % docs + "  ".join(pair(t) if t else "%-26s" % "-" for t in times))


# Statements that make every session of the server read its procedures
# again at its next call: a procedure or function created, changed or
# dropped in any database, or a database dropped with its routines.
ROUTINE_CHANGES = ("Com_create_procedure", "Com_alter_procedure", "Com_drop_procedure", "Com_create_function",
                   "Com_alter_function", "Com_drop_function", "Com_drop_db")


class Timings(list):
    """(fastest, median) per function, with what the database server did
    beside them: `reads` its pages read from disk per call of each function
    and `changes` the routine changes of other sessions during the runs;
    `cpu` is this process's own CPU time per call of each function over the
    same runs, (fastest, median)."""
    reads = ()
    changes = 0
    cpu = ()

    def note(self):
        """The line's tail: pages from disk per call, ours / by hand, and a
        warning when other sessions changed routines meanwhile."""
        text = ", pages from disk %s" % " / ".join("%.2f" % r for r in self.reads)
        if self.changes:
            text += (" (DISTURBED: %d routines created or dropped on the server meanwhile; each session"
                     " reads its procedures again at its next call)" % self.changes)
        return text


def server_counters(conn):
    """The server's routine changes so far and its pages read from disk."""
    cur = conn.cursor()
    cur.execute("SHOW GLOBAL STATUS WHERE Variable_name IN (%s)"
                % ", ".join(["%s"] * (len(ROUTINE_CHANGES) + 1)), ROUTINE_CHANGES + ("Innodb_buffer_pool_reads",))
    values = dict((k, int(v)) for k, v in cur.fetchall())
    return sum(values.get(k, 0) for k in ROUTINE_CHANGES), values.get("Innodb_buffer_pool_reads", 0)


def runs_in_turns(fns, calls, count=5):
    """Time per call of each function: `count` rounds, each running
    `calls` calls of every function in turn, so that a change of the
    machine's load falls on all of them alike; Timings of (fastest,
    median) per function. The server's counters are global: another
    program's work on the same server counts too (a run of the tests on it
    shows as routine changes)."""
    per = [[] for _ in fns]
    cpu = [[] for _ in fns]
    reads = [0] * len(fns)
    for fn in fns:
        fn()                                    # warm
    conn = vkdb.connect()
    try:
        first, _ = server_counters(conn)
        for _ in range(count):
            for i, fn in enumerate(fns):
                _, before = server_counters(conn)
                t, c = time.perf_counter(), time.process_time()
                for _ in range(calls):
                    fn()
                per[i].append((time.perf_counter() - t) / calls)
                cpu[i].append((time.process_time() - c) / calls)
                _, after = server_counters(conn)
                reads[i] += after - before
        last, _ = server_counters(conn)
    finally:
        conn.close()
    out = Timings((min(p), statistics.median(p)) for p in per)
    out.reads = [r / (count * calls) for r in reads]
    out.cpu = [(min(c), statistics.median(c)) for c in cpu]
    out.changes = last - first
    return out


def pair(times):
    """Ours / by hand in ms and the ratio, as the summary shows them."""
    return "%6.3f / %6.3f ratio %5.2f" % (times[0] * 1e3, times[1] * 1e3, times[0] / times[1])


def side_by_side(title, docs, ours, by_hand, calls):
    """One line: `ours` and `by_hand`, fastest / median of 5 rounds of
    `calls` calls each in turns, and the ratio of the medians; returns
    both medians."""
    timings = runs_in_turns([ours, by_hand], calls)
    (o_min, o_med), (h_min, h_med) = timings
    print("%9d documents: %s: ours %6.3f / %6.3f ms, by hand %6.3f / %6.3f ms, ratio %.2f%s"
          % (docs, title, o_min * 1e3, o_med * 1e3, h_min * 1e3, h_med * 1e3, o_med / h_med, timings.note()))
    return o_med, h_med


def full_text(env, docs, calls):
    """A full-text MATCH for a word of one document's text in the archive,
    beside its SELECT by hand (the text rows read through the full-text
    index)."""
    rnd = random.Random(docs + 2)
    words = [TEXT_EVERY * rnd.randint(1, docs // TEXT_EVERY) for _ in range(64)]
    turn = iter(range(1 << 62))

    def search(k):
        return env.proc.search(search_object(arcid="10", searchstring="w%07d" % k, ftx_matchagainst=True,
                                             selected_cols="gdocid,docname,docdate"))[0]

    def hand(k):
        return env.ref_conn.execute(sql.Statement(FULL_TEXT, dict(t="w%07d" % k, u=1))).fetchall()

    for k in words[:4]:
        got, want = search(k), hand(k)
        assert [tuple(r) for r in got] == [tuple(r) for r in want] and [r[0] for r in got] == [k], got
    match = side_by_side("full text MATCH, one word of one document", docs,
                         lambda: search(words[next(turn) % 64]), lambda: hand(words[next(turn) % 64]), calls)

    # beside a filter, which the usual reading takes as well
    def general(k):
        return env.proc.search(search_object(arcid="10", searchstring="w%07d" % k, ftx_matchagainst=True,
                                             checkout=0, selected_cols="gdocid,docname,docdate"))[0]

    def general_hand(k):
        return env.ref_conn.execute(sql.Statement(FULL_TEXT.replace(" ORDER BY", " AND COALESCE(sd.checkout, 0) = 0"
                                                                    " ORDER BY"), dict(t="w%07d" % k, u=1))).fetchall()

    for k in words[:4]:
        got, want = general(k), general_hand(k)
        assert [tuple(r) for r in got] == [tuple(r) for r in want] and [r[0] for r in got] == [k], got
    side_by_side("full text MATCH and a filter (not checked out)", docs,
                 lambda: general(words[next(turn) % 64]), lambda: general_hand(words[next(turn) % 64]), calls)
    return match


def load(env, docs, calls):
    """A document of the archive loaded as reqDoc loads it by default
    ("base", "paths", "fields") through the processing object, beside the
    same statements run bare (recorded from one load) that fetch the rows
    and build no objects."""
    _, con, conn, proc = bench_profile(env.db, env.folder)
    try:
        levels = ["base", "paths", "fields"]
        gdocid = docs // 2
        recorder = Recorder(conn)
        proc.db["main"] = recorder
        doc = vd.VelkornDocument()
        assert proc.load(doc, gdocid, levels) is True and doc.gdocid == gdocid
        proc.db["main"] = conn
        statements = recorder.statements

        def bare():
            for st in statements:
                r = conn.execute(st)
                if r.returns_rows:
                    r.fetchall()
        return side_by_side("load of one document (%d statements)" % len(statements), docs,
                            lambda: proc.load(vd.VelkornDocument(), gdocid, levels), bare, calls)
    finally:
        conn.close()
        con.dispose_engine()


def download(env, docs, calls):
    """The download of a random document's original through the launcher
    beside its statements run bare, the file read and its bytes sent by
    hand (bench_download.py); None without root access to the general
    log."""
    d = bench_download.Downloads(env.db, docs)
    try:
        if d.statements is None:
            print("%9d documents: (download: no access to the general log as root)" % docs)
            return None
        n = bench_download.FILE_BYTES
        got, want = d.ours(d.docs[1]), d.by_hand(d.docs[1])
        assert len(got) > n and got[-n:] == want[-n:], "other bytes than by hand"
        for account, text in d.statements:
            text = " ".join(text.split())
            print("%9s  the download's statement (%s): %s" % ("", account, text[:100] + " ... " + text[-40:]))
        return side_by_side("download of a random document's original, %d KiB, launcher (%d statements)"
                            % (bench_download.FILE_BYTES // 1024, len(d.statements)), docs, d.ours, d.by_hand,
                            calls)
    finally:
        d.close()


def procedure_floor(db, env, docs, calls, by_hand):
    """What a search through a procedure with sp_search's 77 parameters
    costs at the least, in steps, each as a ratio to the query by hand
    (`by_hand`, timed again here so that both lie close together):
    stand-in procedures with the same parameter list that return the same
    row (SELECT 1 only; the query written into the body, as the field's
    own procedure has it; the query built as text and run by EXECUTE
    IMMEDIATE, as a search without such a procedure runs it; and that with
    the field's definition read first), and sp_search itself called with the
    values the processor sent (taken from the general log), without the
    processor around it."""
    src = open(os.path.join(ROOT, "db", "sp_search.sql"), encoding="utf-8").read()
    start = src.index("CREATE PROCEDURE sp_search(") + len("CREATE PROCEDURE sp_search")
    params = src[start:src.index("\n)\n", start) + 3]
    head = "CREATE PROCEDURE %s" + params + " READS SQL DATA SQL SECURITY DEFINER BEGIN "
    hand_sql = ONE_HIT.replace(":k", "?").replace(":u", "?")
    using = " USING prm_ftx" + ", prm_userid" * ONE_HIT.count(":u")
    dynamic = "'" + hand_sql.replace("'", "''") + "'"
    stand_ins = [
        ("SELECT 1 only", "SELECT 1 AS gdocid;"),
        ("the query in the body", ONE_HIT.replace(":k", "prm_ftx").replace(":u", "prm_userid") + ";"),
        ("the query by EXECUTE IMMEDIATE", "EXECUTE IMMEDIATE " + dynamic + using + ";"),
        ("and the field's definition read first",
         "DECLARE v_def TEXT; SELECT CONCAT(MIN(af.indextableid), ',', MAX(af.indextableid), ',', MIN(af.`type`))"
         " INTO v_def FROM sys_addfields af WHERE af.fieldname = 'add_1'; EXECUTE IMMEDIATE CONCAT("
         + dynamic.replace("sys_docidx_0", "sys_docidx_', SUBSTRING_INDEX(v_def, ',', 1), '") + ")" + using + ";"),
    ]
    for i, (_, body) in enumerate(stand_ins):
        db.execute((head % ("bench_floor_%d" % i)) + body + " END")
    call = "CALL bench_floor_%%d(%s)" % ", ".join(":p%d" % j for j in range(77))
    rnd = random.Random(docs + 1)
    _, hand = runs(by_hand, calls)
    print("%9d documents: the least a search through a procedure with sp_search's 77 parameters costs"
          " (one hit, stand-ins on the application account), median time per search and ratio to by hand"
          " (%.3f ms):" % (docs, hand * 1e3))
    for i, (title, _) in enumerate(stand_ins):
        def stand_in(i=i):
            k = rnd.randint(1, docs)
            values = dict(("p%d" % j, None) for j in range(77))
            values["p6"], values["p13"] = 1, "K%07d" % k
            rows = env.ref_conn.execute(sql.Statement(call % i, values)).fetchall()
            assert i == 0 or [r[0] for r in rows] == [k], rows
        _, med = runs(stand_in, calls)
        print("          %-45s %6.3f ms, ratio %.2f" % (title, med * 1e3, med / hand))
    text = recorded_call(env, docs // 3)
    if text is None:
        print("          (sp_search called directly: no access to the general log as root)")
        return
    conn = env.search_engine.connect()
    try:
        statement = sql.Statement(text.replace(":", "\\:"), {})
        _, med = runs(lambda: conn.execute(statement).fetchall(), calls)
    finally:
        conn.close()
    print("          %-45s %6.3f ms, ratio %.2f" % ("sp_search itself, the processor's values", med * 1e3,
                                                     med / hand))


def recorded_call(env, k):
    """The CALL of sp_search that the processor sends for a search of key
    `k`, from the general log, with its values written in; None without
    root access to the log."""
    try:
        state = vkdb.general_log_on()
    except Exception:
        return None
    conn = None
    try:
        # The processor takes a link of its engine's pool: with the pool
        # emptied a new one, which prepares the call anew while the log
        # is on, and which goes back to the pool afterwards, where the
        # next link taken from it is that one.
        env.search_engine.dispose()
        f = vd.VelkornAddfield()
        f.add, f.value = "add_1", "K%07d" % k
        env.proc.search(search_object(addfields=[f], selected_cols="gdocid,docname,docdate"))
        conn = env.search_engine.connect()
        # Only this connection's calls: another program searching on the
        # same database server meanwhile has calls of its own in the log.
        own = conn.execute(sql.Statement("SELECT CONNECTION_ID()", {})).fetchall()[0][0]
        admin = vkdb.connect(user="root", password="")
        try:
            cur = admin.cursor()
            cur.execute("SELECT CONVERT(argument USING utf8mb4) FROM mysql.general_log"
                        " WHERE command_type = 'Execute' AND thread_id = %s"
                        " AND argument LIKE 'CALL%%sp_search%%'", (int(own),))
            rows = cur.fetchall()
        finally:
            admin.close()
    finally:
        if conn is not None:
            conn.close()
        vkdb.general_log_restore(state)
    return rows[-1][0] if rows else None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--heavy-sizes", default="10000,100000", help="documents of the database-heavy searches")
    ap.add_argument("--sizes", default="10000,100000", help="documents of the one-hit searches")
    ap.add_argument("--calls", type=int, default=300, help="searches per run of the one-hit searches")
    ap.add_argument("--only-one-hit", action="store_true", help="only the one-hit searches")
    ap.add_argument("--only-heavy", action="store_true", help="only the database-heavy searches")
    args = ap.parse_args()
    repeat = int(os.environ.get("VK_BENCH_REPEAT", "60"))
    vkdb.ensure_server()
    if not args.only_one_hit:
        print("database-heavy searches, %d calls of each in turns; load average %s"
              % (repeat, " ".join("%.1f" % x for x in os.getloadavg())))
        for docs in (int(n) for n in args.heavy_sizes.split(",")):
            database_heavy(repeat, docs)
    if not args.only_heavy:
        one_hit([int(n) for n in args.sizes.split(",")], args.calls)


def database_heavy(repeat, docs):
    db = vkdb.fresh_database(36, "bench_search")
    env = None
    try:
        fill(db, docs)
        env = Processor(db)
        proc, ref_conn = env.proc, env.ref_conn
        for title, make, text, params in SEARCHES:
            def ours():
                rows, names = proc.search(make())
                assert rows is not None, "the search failed"
                return rows

            def reference():
                return ref_conn.execute(sql.Statement(text, params)).fetchall()

            ours(), reference()     # warm the caches of both
            times, (got, want) = in_turns([ours, reference], repeat)
            key = (lambda r: (r[0], r[3])) if "poll" in title else None
            if key:
                got, want = sorted(got, key=key), sorted(want, key=key)
            assert [tuple(r) for r in got] == [tuple(r) for r in want], "%s: other rows than the reference" % title
            (o_min, o_med), (r_min, r_med) = [(min(t[0]), statistics.median(t[0])) for t in times]
            print("%9d documents: %-42s %5d rows: search %6.2f / %6.2f ms, reference %6.2f / %6.2f ms, ratio %.2f"
                  % (docs, title, len(got), o_min, o_med, r_min, r_med, o_med / r_med))
    finally:
        if env:
            env.close()
        db.drop()

if __name__ == "__main__":
    main()

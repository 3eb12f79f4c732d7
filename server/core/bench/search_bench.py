"""One search of 10,000 rows of 5 columns through the running server over
TLS, as XML and in dictionary form compressed (asjson;gzip), against the
bare search processor (`VelkornSearchProcessing.search`) on the same data in
the same run.  Prints each form's time per search and its ratio to the bare
search; the request path should cost no more than the search itself
(ratio <= 2).

Then the search's fixed cost: a search by one indexed value that finds one
document (reqSearch over TLS, XML answer) beside the same query by hand
(the one SELECT that gives the same row with the user's rights, on a
connection of the application account) and beside the bare search
processor; three runs of --calls searches of random values, time per
search of the fastest and the median run, ratios of the medians.

Not part of ctest.  Needs the local MariaDB and a build of the modules:

    export VK_VAR=$PWD/build/var VK_DB_PORT=...   # the tests' services
    scripts/mariadb.sh start
    VK_MODULE_DIR=build/modules /usr/bin/python3 server/core/bench/search_bench.py [--rounds 5] [--calls 300]
"""
import argparse
import gzip
import os
import random
import statistics
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path[:0] = [os.environ.get("VK_MODULE_DIR", os.path.join(ROOT, "build", "modules")),
                os.path.join(ROOT, "server", "core", "tests"), os.path.join(ROOT, "tests"),
                os.path.join(ROOT, "server", "proc", "bench")]

import serverkit  # noqa: E402
from bench_arctree import runs  # noqa: E402
import vkdb  # noqa: E402

ROWS = 10000
COLUMNS = "gdocid,docname,docdate,filetype,pagecount"
PW = "benchpw1"


def fill(db):
    db.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (4, 'vera', %s, 'enabled')",
               (serverkit.password_hash(PW),))
    db.execute("INSERT INTO sys_arc (arcid, lgrid, arcname, `type`) VALUES (10, 0, 'A', 1)")
    db.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (10, 4, 0, 'list,read')")
    db.execute("ALTER TABLE sys_docidx_0 ADD COLUMN add_1 VARCHAR(255) NULL, ADD INDEX idx_add_1 (add_1)")
    db.execute("INSERT INTO sys_addfields (addfieldid, fieldname, `type`, indextableid) VALUES (1, 'add_1', 0, 0)")
    # vera reads the field in her archive: a field condition counts only
    # where its field may be read
    db.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights) VALUES (10, 1, 4, 0, 1, 'read')")
    conn = db.conn
    cur = conn.cursor()
    cur.executemany("INSERT INTO sys_doc (gdocid, arcid, userid, docdate, docname, filetype, pagecount) "
                    "VALUES (%s, 10, 4, '2024-01-02 03:04:05', %s, 'pdf', %s)",
                    [(i, "Dokument Nr. %d" % i, i % 50) for i in range(1, ROWS + 1)])
    # a unique value of the indexed field for every document
    cur.executemany("INSERT INTO sys_docidx_0 (gdocid, add_1) VALUES (%s, %s)",
                    [(i, "K%07d" % i) for i in range(1, ROWS + 1)])
    conn.commit()


# The same row as the one-hit search, with vera's rights, by hand.
ONE_HIT = ("SELECT sd.gdocid, sd.docname, sd.docdate FROM sys_docidx_0 dx JOIN sys_doc sd ON sd.gdocid = dx.gdocid"
           " WHERE dx.add_1 = %s AND sd.arcid IN (SELECT x.arcid FROM sys_arcxs x WHERE (x.rights & 1) = 1"
           " AND (x.userid = 4 OR (x.userid = 0 AND x.groupid IN (SELECT gu.groupid FROM sys_groupuser gu"
           " WHERE gu.userid = 4))))")


def timed(fn, rounds):
    fn()    # warm-up
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--calls", type=int, default=300, help="searches per run of the one-hit search")
    args = ap.parse_args()
    mods = serverkit.load_mods()
    db = vkdb.fresh_database(36, "searchbench")
    folder = tempfile.mkdtemp(prefix="search_bench_")
    try:
        fill(db)
        serverkit.make_certs(folder)
        # in this process: the bare processor is its worker's
        server = serverkit.InProcessServer(mods, folder, serverkit.write_profile(mods, folder, db), workers=1)
        try:
            c = server.client(tls=True)
            a = c.login("demo", "vera", PW)
            assert a.reqtype == "respAuth", a.data
            sid = a.sid

            def fav():
                s = mods.doc.VelkornSearch()
                s.selected_cols = COLUMNS
                s.maxvalues = ROWS
                return s

            def through_server(param):
                c.send(reqtype="reqSearch", profile="demo", userid=a.userid, sessionid=sid, data=fav(),
                       parameter=param)
                c.sock.settimeout(60)
                # Until the last byte is in; the client's own reading of the
                # answer is not part of the request path.
                packed = bool(param and "gzip" in param)
                unzip = zlib.decompressobj(wbits=31)
                buf = bytearray()
                while True:
                    chunk = c.sock.recv(1 << 20)
                    buf += chunk
                    if packed:
                        unzip.decompress(chunk)
                        if unzip.eof:
                            break
                    elif buf[-9:].lower() == b"</kvqreq>":
                        break
                return bytes(buf)

            def check(param):
                buf = through_server(param)
                text = gzip.decompress(buf) if param else buf
                answer = mods.xml.xml_to_object(text.decode("utf-8"))
                assert len(answer.data) == ROWS, len(answer.data or [])

            proc = server.workers[0].SearchProc

            def bare():
                s = fav()
                s.user_context = a.userid
                s.profile = "demo"
                s.selected_cols = COLUMNS
                rows, _ = proc.search(s)
                assert len(rows) == ROWS

            ref = timed(bare, args.rounds)
            print("bare search of %d rows x 5 columns: %.3f s" % (ROWS, ref))
            for label, param in (("XML", None), ("asjson;gzip", "asjson;gzip")):
                check(param)
                t = timed(lambda: through_server(param), args.rounds)
                print("reqSearch over TLS, %-12s %.3f s  ratio %.2f" % (label + ":", t, t / ref))

            # the one-hit search: its fixed cost
            rnd = random.Random(1)

            def one_hit_fav(k):
                s = mods.doc.VelkornSearch()
                f = mods.doc.VelkornAddfield()
                f.add, f.value = "add_1", "K%07d" % k
                s.addfields = [f]
                s.selected_cols = "gdocid,docname,docdate"
                return s

            def one_hit_server():
                k = rnd.randint(1, ROWS)
                c.send(reqtype="reqSearch", profile="demo", userid=a.userid, sessionid=sid, data=one_hit_fav(k))
                got = c.answer()
                assert got.reqtype == "respSearch" and [r[0] for r in got.data] == [k], (got.reqtype, got.data)

            def one_hit_bare():
                k = rnd.randint(1, ROWS)
                s = one_hit_fav(k)
                s.user_context = a.userid
                s.profile = "demo"
                rows, _ = proc.search(s)
                assert [r[0] for r in rows] == [k], rows

            hand = vkdb.connect(db.name, tcp=True)

            def one_hit_hand():
                k = rnd.randint(1, ROWS)
                cur = hand.cursor()
                cur.execute(ONE_HIT, ("K%07d" % k,))
                rows = cur.fetchall()
                cur.close()
                assert [r[0] for r in rows] == [k], rows

            print("one-hit search by an indexed value, %d documents, time per search fastest / median of 3 runs"
                  " of %d; load average %s" % (ROWS, args.calls, " ".join("%.1f" % x for x in os.getloadavg())))
            h = runs(one_hit_hand, args.calls)
            b = runs(one_hit_bare, args.calls)
            r = runs(one_hit_server, args.calls)
            hand.close()
            print("  by hand (one SELECT)          %.3f / %.3f ms" % (h[0] * 1e3, h[1] * 1e3))
            print("  search processor              %.3f / %.3f ms  ratio %.2f to by hand" % (b[0] * 1e3, b[1] * 1e3,
                                                                                            b[1] / h[1]))
            print("  reqSearch over TLS            %.3f / %.3f ms  ratio %.2f to by hand (aim <= 2), %.2f to the"
                  " processor" % (r[0] * 1e3, r[1] * 1e3, r[1] / h[1], r[1] / b[1]))
        finally:
            server.stop()
    finally:
        db.drop()


if __name__ == "__main__":
    main()

"""One search of 10,000 rows of 5 columns through the running server over
TLS, as XML and in dictionary form compressed (asjson;gzip), against the
bare search processor (`VelkornSearchProcessing.search`) on the same data in
the same run.  Prints each form's time per search and its ratio to the bare
search; the request path should cost no more than the search itself
(ratio <= 2).

Not part of ctest.  Needs the local MariaDB and a build of the modules:

    export VK_VAR=$PWD/build/var VK_DB_PORT=...   # the tests' services
    scripts/mariadb.sh start
    VK_MODULE_DIR=build/modules /usr/bin/python3 server/core/bench/search_bench.py [--rounds 5]
"""
import argparse
import gzip
import os
import statistics
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path[:0] = [os.environ.get("VK_MODULE_DIR", os.path.join(ROOT, "build", "modules")),
                os.path.join(ROOT, "server", "core", "tests"), os.path.join(ROOT, "tests")]

import serverkit  # noqa: E402
import vkdb  # noqa: E402

ROWS = 10000
COLUMNS = "gdocid,docname,docdate,filetype,pagecount"
PW = "benchpw1"


def fill(db):
    db.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (4, 'vera', %s, 'enabled')", (PW,))
    db.execute("INSERT INTO sys_arc (arcid, lgrid, arcname, `type`) VALUES (10, 0, 'A', 1)")
    db.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (10, 4, 0, 'list,read')")
    conn = db.conn
    cur = conn.cursor()
    cur.executemany("INSERT INTO sys_doc (gdocid, arcid, userid, docdate, docname, filetype, pagecount) "
                    "VALUES (%s, 10, 4, '2024-01-02 03:04:05', %s, 'pdf', %s)",
                    [(i, "Dokument Nr. %d" % i, i % 50) for i in range(1, ROWS + 1)])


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
    args = ap.parse_args()
    mods = serverkit.load_mods()
    db = vkdb.fresh_database(36, "searchbench")
    folder = tempfile.mkdtemp(prefix="search_bench_")
    try:
        fill(db)
        serverkit.make_certs(folder)
        server = serverkit.Server(mods, folder, serverkit.write_profile(mods, folder, db), workers=1)
        try:
            c = server.client(tls=True)
            c.send(reqtype="reqAuthenticate", profile="demo", parameter="vera", data=PW)
            a = c.answer()
            assert a.reqtype == "respAuth", a.data
            sid = mods.base.VelkornBaseCon._veldecrypt(None, a.sessionid)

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
        finally:
            server.stop()
    finally:
        db.drop()


if __name__ == "__main__":
    main()

"""The metadata request (reqDoc, default levels "base" and "paths"), or with
`--reqtype reqOri` the download of the original at those levels, answered
from the rows against the same request through the document objects, in
the same run: the server's CPU per request (its connector, login and
worker threads, in this process beside the client, which sends every
request on the connection of its login), in rounds that switch
between the two paths, on a fresh test database of the mix benchmark's
documents with `--fields` index fields in the archive.  Prints min and
median of the rounds and the ratio rows / objects of the medians.

Not part of ctest.  Needs the local MariaDB and a build:

    export VK_VAR=$PWD/build/var
    scripts/mariadb.sh start
    set -a; eval "$(scripts/mariadb.sh env)"; set +a
    VK_MODULE_DIR=build/modules /usr/bin/python3 server/core/bench/docanswer_bench.py \\
        [--requests 400] [--rounds 6] [--fields 20] [--reqtype reqOri]
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path[:0] = [HERE, os.environ.get("VK_MODULE_DIR", os.path.join(ROOT, "build", "modules")),
                os.path.join(ROOT, "server", "core", "tests"), os.path.join(ROOT, "tests")]

import mix_bench  # noqa: E402
import serverkit  # noqa: E402
import vkdb  # noqa: E402


def server_cpu_ns():
    """CPU time of every thread of this process but the client's (this one)."""
    me = threading.get_native_id()
    total = 0
    for tid in os.listdir("/proc/self/task"):
        if int(tid) == me:
            continue
        try:
            with open("/proc/self/task/%s/schedstat" % tid) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def add_fields(db, n):
    cur = db.conn.cursor()
    # stored plain, as the tests store them (the login keeps its hash)
    cur.execute("UPDATE sys_user SET userpass = %s", (mix_bench.PW,))
    for i in range(2, n + 1):
        cur.execute("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, items, indextableid)"
                    " VALUES (%s, %s, %s, %s, %s, 0)",
                    (i, "add_%d" % i, "Feld %d" % i, i % 3, "eins;zwei;drei" if i % 3 == 2 else None))
        cur.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights)"
                    " VALUES (%s, %s, 0, 0, %s, 'read')", (mix_bench.ARC, i, i))
    db.conn.commit()


def download(session, gdocid):
    """A download's bytes on the login's connection: the header and the
    `datalen` bytes that follow it."""
    session.send("reqOri", gdocid=gdocid, on_login_connection=True)
    return serverkit.read_raw_answer(session.c.sock)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--requests", type=int, default=400)
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--fields", type=int, default=20)
    ap.add_argument("--docs", type=int, default=1000)
    ap.add_argument("--reqtype", choices=("reqDoc", "reqOri"), default="reqDoc")
    args = ap.parse_args()
    mods = serverkit.load_mods()
    db = vkdb.fresh_database(36, "docanswerbench")
    folder = tempfile.mkdtemp(prefix="docanswer-bench-")
    os.environ["velkorn-archiv"] = folder  # the stored paths' home
    try:
        mix_bench.fill(db, args.docs, 16, folder)
        add_fields(db, args.fields)
        profile = serverkit.write_profile(mods, folder, db)
        with open(profile, "a") as f:
            f.write("[Scripts]\narchive_rs=%s\narchive_nrs=%s\n"
                    % (os.path.join(folder, "rsarchiv"), os.path.join(folder, "nrs")))
        os.makedirs(os.path.join(folder, "nrs"), exist_ok=True)
        s = serverkit.InProcessServer(mods, folder, profile, workers=4)
        try:
            session = serverkit.Session(s, "user000", mix_bench.PW)
            per = {True: [], False: []}
            answers = {}
            for r in range(args.rounds * 2 + 2):
                rows = r % 2 == 0
                mods.core._answer_from_rows = rows
                start = server_cpu_ns()
                for i in range(args.requests):
                    gdocid = 1 + i % args.docs
                    if args.reqtype == "reqOri":
                        a = download(session, gdocid)
                    else:
                        a = session.raw("reqDoc", gdocid=gdocid, on_login_connection=True)
                    if i == 0:
                        answers.setdefault(rows, a)
                if r >= 2:  # the first round of each warms up
                    per[rows].append((server_cpu_ns() - start) / args.requests / 1000.0)
            session.close()
        finally:
            mods.core._answer_from_rows = True
            s.stop()
        assert answers[True] == answers[False], "the answers differ"
        assert b">respDoc<" in answers[True], answers[True][:500]
        print("%s (base, paths), %d index fields, %d requests per round, %d rounds per path; load average %s"
              % (args.reqtype, args.fields, args.requests, args.rounds, " ".join("%.1f" % x for x in os.getloadavg())))
        for rows in (False, True):
            v = per[rows]
            print("  %-8s server CPU per request  min %7.1f us  median %7.1f us"
                  % ("rows" if rows else "objects", min(v), statistics.median(v)))
        print("  ratio rows / objects (medians) %.2f" % (statistics.median(per[True]) / statistics.median(per[False])))
    finally:
        db.drop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

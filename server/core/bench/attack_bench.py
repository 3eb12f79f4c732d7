"""A well-behaved client's login and search while one client attacks the
server, as a ratio to the same without the attack, measured in the same run.
Attacks: uploads that announce 100 MB and trickle one byte every two
seconds, downloads of a large file by clients that read nothing, wrong
logins with unknown names from three addresses, a flood of session-free
requests from one address (update checks, and OCR of an image announcing
13,000 x 13,000 pixels), one user's logins filling connections, searches of
every row by another user, and the listing of a stored search of 10 MB that
does not parse.  A ratio near 1 means the attack
takes nothing from others.

Not part of ctest.  Needs the local MariaDB and a build of the modules:

    export VK_VAR=$PWD/build/var VK_DB_PORT=...   # the tests' services
    scripts/mariadb.sh start
    VK_MODULE_DIR=build/modules /usr/bin/python3 server/core/bench/attack_bench.py [--rounds 5]
"""
import argparse
import os
import socket
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path[:0] = [os.environ.get("VK_MODULE_DIR", os.path.join(ROOT, "build", "modules")),
                os.path.join(ROOT, "server", "core", "tests"), os.path.join(ROOT, "tests")]
# a password check of a tenth of the usual cost keeps the run short
os.environ.setdefault("VELKORN_PASSWORD_ITERATIONS", "60000")

import base64  # noqa: E402

import serverkit  # noqa: E402
import vkdb  # noqa: E402
from imagekit import huge_png  # noqa: E402

ROWS = 20000
PW = "benchpw1"


def fill(db, folder):
    for uid, name in ((4, "vera"), (5, "mallory")):
        db.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (%s, %s, %s, 'enabled')",
                   (uid, name, serverkit.password_hash(PW, int(os.environ["VELKORN_PASSWORD_ITERATIONS"]))))
    db.execute("INSERT INTO sys_arc (arcid, lgrid, arcname, `type`) VALUES (10, 0, 'A', 1)")
    db.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (10, 4, 0, 'list,read'), "
               "(10, 5, 0, 'list,read,modify')")
    big = os.path.join(folder, "big.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(64 << 20))
    cur = db.conn.cursor()
    cur.executemany("INSERT INTO sys_doc (gdocid, arcid, userid, docdate, docname, oriloc, docloc) "
                    "VALUES (%s, 10, 4, '2024-01-02 03:04:05', %s, %s, %s)",
                    [(i, "Dokument Nr. %d" % i, big, big) for i in range(1, ROWS + 1)])
    # the trickling uploads' targets: checked out by mallory
    db.execute("UPDATE sys_doc SET checkout = 5 WHERE gdocid <= 4")
    db.execute("INSERT INTO sys_bookmarks (`type`, userid, groupid, `name`, bookmark) VALUES (1, 5, 0, 'n', %s)",
               ("<bookmark><fav name='x'><sqlwhere>" + "x" * (10 << 20),))


class Bench:
    def __init__(self, mods, server):
        self.mods, self.server = mods, server
        self.stop = threading.Event()
        self.socks = []

    def raw(self, source="127.0.0.1"):
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=120, source_address=(source, 0))
        self.socks.append(s)
        return s

    def login(self, name, source="127.0.0.1"):
        c = serverkit.Client(self.mods, self.raw(source))
        a = c.login("demo", name, PW if name != "nobody" else "wrong")
        return c, a

    def probe(self):
        """Login on a new connection and one search of 100 rows: seconds."""
        t = time.perf_counter()
        c, a = self.login("vera")
        assert a.reqtype == "respAuth", a.data
        s = self.mods.doc.VelkornSearch()
        s.selected_cols = "gdocid,docname"
        s.maxvalues = 100
        c.send(reqtype="reqSearch", profile="demo", userid=a.userid, sessionid=a.sid, data=s)
        assert c.answer(timeout=600).reqtype == "respSearch"
        took = time.perf_counter() - t
        c.close()
        return took

    def loop(self, fn):
        stop = self.stop   # this attack's: end() makes a new one for the next

        def run():
            while not stop.is_set():
                try:
                    fn()
                except (OSError, AssertionError):
                    time.sleep(0.05)
        t = threading.Thread(target=run, daemon=True)
        t.start()
        return t

    # ---- attacks: each starts its clients and returns

    def slow_uploads(self):
        c, a = self.login("mallory", "127.0.0.15")
        socks = []
        for i in range(4):
            s = self.raw("127.0.0.15")
            s.sendall(self.mods.xml.create_xml_request(reqtype="reqSyncDoc", profile="demo", userid=a.userid,
                                                       sessionid=a.sid, gdocid=i + 1, filename="x.bin",
                                                       datalen=100 << 20))
            buf = b""
            while b"</kvqreq>" not in buf.lower():
                chunk = s.recv(65536)
                assert chunk, "closed after %r" % buf
                buf += chunk
            assert b"respSendFile" in buf, buf
            socks.append(s)

        stop = self.stop

        def trickle():
            for s in socks:
                s.sendall(b"x")
            stop.wait(2)
        self.loop(trickle)

    def downloads_not_read(self):
        c, a = self.login("mallory", "127.0.0.20")
        for i in range(4):
            s = self.raw("127.0.0.20")
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(self.mods.xml.create_xml_request(reqtype="reqOri", profile="demo", userid=a.userid,
                                                       sessionid=a.sid, gdocid=i + 1))

    def login_flood(self):
        frame = self.mods.xml.create_xml_request(reqtype="reqAuthenticate", profile="demo", parameter="nobody",
                                                 data=self.mods.base.VelkornBaseCon._velencrypt(None, "wrong"))
        for k in range(3):
            for _ in range(40):
                self.raw("127.0.0.%d" % (30 + k)).sendall(frame)

    def sessionless_flood(self, **fields):
        frame = self.mods.xml.create_xml_request(profile="demo", **(fields or {"reqtype": "reqCheckUpdates"}))

        def one():
            with socket.create_connection(("127.0.0.1", self.server.port), timeout=120,
                                          source_address=("127.0.0.40", 0)) as s:
                s.sendall(frame)
                s.recv(65536)
        for _ in range(12):
            self.loop(one)

    def sessionless_ocr(self):
        self.sessionless_flood(reqtype="reqGetOCRText", gdocid=7, filename=".png",
                               data=base64.b64encode(huge_png(13000, 13000)).decode())

    def one_user_fills(self):
        for _ in range(40):
            self.login("mallory", "127.0.0.50")

    def huge_searches(self):
        c, a = self.login("mallory", "127.0.0.60")

        def one():
            s = self.mods.doc.VelkornSearch()
            s.selected_cols = "gdocid,docname,docdate,oriloc"
            c.send(reqtype="reqSearch", profile="demo", userid=a.userid, sessionid=a.sid, data=s)
            c.answer(timeout=600)
        self.loop(one)

    def broken_bookmark(self):
        c, a = self.login("mallory", "127.0.0.70")

        def one():
            c.send(reqtype="reqGetBookmarks", profile="demo", userid=a.userid, sessionid=a.sid, parameter="locale")
            c.answer(timeout=600)
        self.loop(one)

    def end(self):
        self.stop.set()
        for s in self.socks:
            try:
                s.close()
            except OSError:
                pass
        self.socks = []
        self.stop = threading.Event()
        time.sleep(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    mods = serverkit.load_mods()
    db = vkdb.fresh_database(36, "attackbench")
    folder = tempfile.mkdtemp(prefix="attack_bench_")
    try:
        fill(db, folder)
        profile = serverkit.write_profile(mods, folder, db)
        with open(profile, "a") as f:  # the storage root the documents' files lie in
            f.write("[Scripts]\nstorages=%s\n" % folder)
        serverkit.set_up_storage(folder)
        server = serverkit.Server(mods, folder, profile, workers=4, transfers=4)
        b = Bench(mods, server)
        try:
            def measure():
                b.probe()
                return statistics.median(b.probe() for _ in range(args.rounds))
            ref = measure()
            print("login and search of a well-behaved client, no attack: %.3f s" % ref)
            for name in ("slow_uploads", "downloads_not_read", "login_flood", "sessionless_flood", "sessionless_ocr",
                         "one_user_fills", "huge_searches", "broken_bookmark"):
                getattr(b, name)()
                t = measure()
                b.end()
                print("during %-20s %.3f s  ratio %.2f" % (name + ":", t, t / ref))
        finally:
            server.stop()
    finally:
        db.drop()


if __name__ == "__main__":
    main()

"""The download of a document's original (reqOri, default levels, the file
from disk) through the launcher and its server processes, on one logged-in
connection, for random documents of a filled database, beside the same
work by hand: the statements that one download runs (from the general
log, which needs root access over the socket), run bare on the
application account, then the same file read and the same bytes (the
answer's header as the server sent it, then the file in the server's
pieces) sent over a loopback socket to the same reader.  The sender by
hand is a thread of this process, the reader this process's main thread
in both cases.  Each file begins with its document's mark, and every
answer of both sides, timed or not, must carry the file it asked for.

Used by bench_search.py at each of its sizes; the database is the one its
one-hit fill made (archive 10, user 1 with list and read rights)."""
import os
import random
import re
import shutil
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path[:0] = [os.path.join(ROOT, "server", "core", "tests"), os.path.join(ROOT, "server", "core", "bench")]
import serverkit  # noqa: E402
import vkdb  # noqa: E402
from mix_bench import run_statement  # noqa: E402

PW = "bench-download-pw"
FILES = 256                 # documents of the fill that get a file
FILE_BYTES = 200 * 1024
SPLIT = 256 * 1024          # the server's piece size (split_size)
DATALEN = re.compile(rb'<datalen typ="int">(\d+)</datalen>')
END = re.compile(rb"</kvqreq>", re.I)
# A connection's own start-up, once per connection and not per request.
SET_UP = ("SET NAMES", "SET SESSION", "SET AUTOCOMMIT", "SET GLOBAL")


def with_files(db, folder, docs):
    """FILES random documents of the fill get a file of FILE_BYTES under
    the storage root folder/files, stored as the server stores the path;
    user 1 gets a password. Returns the documents."""
    os.makedirs(os.path.join(folder, "files"))
    body = os.urandom(FILE_BYTES)
    chosen = random.Random(docs + 3).sample(range(1, docs + 1), min(FILES, docs))
    for gdocid in chosen:
        with open(os.path.join(folder, "files", "f%d.pdf" % gdocid), "wb") as f:
            # each file begins with its document's mark, so that an answer
            # shows whose file it carries
            f.write(mark(gdocid) + body[len(mark(gdocid)):])
    cur = db.conn.cursor()
    cur.executemany("UPDATE sys_doc SET filename = %s, docloc = %s, oriloc = %s WHERE gdocid = %s",
                    [("Akte %d.pdf" % g,) + ("%%velkorn-archiv%%\\files\\f%d.pdf" % g,) * 2 + (g,) for g in chosen])
    cur.execute("UPDATE sys_user SET userpass = %s, flags = 'enabled' WHERE userid = 1",
                (serverkit.password_hash(PW),))
    db.conn.commit()
    return chosen


def mark(gdocid):
    return b"%012d" % gdocid


def checked(answer, gdocid):
    """`answer` when it carries the whole file of `gdocid` after its
    header (an error answer or another document's file fails the run)."""
    if len(answer) <= FILE_BYTES or not answer[-FILE_BYTES:].startswith(mark(gdocid)):
        raise AssertionError("not the file of document %d: %r" % (gdocid, answer[:200]))
    return answer


def receive(sock, buf):
    """One answer read into `buf` (big enough for it), the header and the
    `datalen` bytes that follow it, without copying what came before at
    each piece: the answer's bytes."""
    view, got, want = memoryview(buf), 0, None
    while want is None or got < want:
        n = sock.recv_into(view[got:])
        if not n:
            raise RuntimeError("closed after %d bytes" % got)
        got += n
        if want is None:
            end = END.search(buf, 0, got)
            if end:
                length = DATALEN.search(buf, 0, end.end())
                want = end.end() + (int(length.group(1)) if length else 0)
    return bytes(view[:got])


class Downloads:
    """The launcher serving the database `db` with the files of
    `with_files`, a session of user 1 on one connection (`ours`), and the
    sender by hand (`by_hand`); each call downloads the next random
    document. `statements` is None without root access to the log."""

    def __init__(self, db, docs):
        self.folder = tempfile.mkdtemp(prefix="bench-download-")
        self.server = self.sender = self.statements = None
        self.db, self.mods = db, serverkit.load_mods()
        self.docs = with_files(db, self.folder, docs)
        self.rnd = random.Random(docs + 4)
        self.buf = bytearray(FILE_BYTES + (1 << 16))
        os.environ["velkorn-archiv"] = self.folder
        profile = serverkit.write_profile(self.mods, self.folder, db)
        with open(profile, "a") as f:
            # the storage roots as absolute paths: files are served only
            # from below them
            f.write("[Scripts]\narchive_rs=%s\narchive_nrs=%s\n" % ((os.path.join(self.folder, "files"),) * 2))
        # On while the statements are prepared, so that the log shows their values.
        try:
            log_state = vkdb.general_log_on()
        except Exception:
            return
        try:
            self.server = serverkit.Server(self.mods, self.folder, profile)
            c = self.conn = serverkit.connect(self.mods, self.server.port, timeout=60)
            a = c.login("demo", "user1", PW)
            assert a.reqtype == "respAuth", a.data
            self.userid, self.sid = a.userid, a.sid
            self.statements, self.header = self.recorded(self.docs[0])
        finally:
            vkdb.general_log_restore(log_state)
        self.sender = Sender(db.name, self.statements, self.header)
        self.hand = socket.create_connection(self.sender.address)
        self.hand.settimeout(60)

    def request(self, gdocid):
        req = self.mods.xml.create_request(profile="demo", userid=self.userid, sessionid=self.sid, gdocid=gdocid)
        req._kvqReq__reqtype = "reqOri"
        data = self.mods.xml.object_to_xml(req)
        return data if isinstance(data, bytes) else data.encode("ascii")

    def recorded(self, gdocid):
        """The statements one download of `gdocid` runs on the server's
        connections to this database, in order (after a download that
        warms the connection), and the answer's header."""
        req = self.request(gdocid)
        self.conn.sock.sendall(req)
        serverkit.read_raw_answer(self.conn.sock)
        admin = vkdb.connect(user="root", password="")
        try:
            cur = admin.cursor()
            ours = "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = %s"
            cur.execute(ours, (self.db.name,))
            threads = {row[0] for row in cur.fetchall()}
            cur.execute("TRUNCATE mysql.general_log")
            self.conn.sock.sendall(req)
            answer = serverkit.read_raw_answer(self.conn.sock)
            time.sleep(0.3)         # statements after the answer (audit rows) belong to it
            cur.execute("SET GLOBAL general_log = 0")
            cur.execute(ours, (self.db.name,))
            threads |= {row[0] for row in cur.fetchall()}
            cur.execute("SELECT l.user_host, l.command_type, CONVERT(l.argument USING utf8mb4), l.thread_id"
                        " FROM mysql.general_log l ORDER BY l.event_time")
            rows = cur.fetchall()
        finally:
            admin.close()
        statements = []
        for host, kind, text, thread in rows:
            if kind not in ("Query", "Execute") or host.startswith("root") or thread not in threads:
                continue
            if text.lstrip().upper().startswith(SET_UP):
                continue
            assert kind != "Execute" or "?" not in text, "a statement without its values: %s" % text
            # the document's id written as a place for the next one's
            text = re.sub(r"(gdocid\s*=\s*)%d\b" % gdocid, lambda m: m.group(1) + "{gdocid}",
                          text.replace("{", "{{").replace("}", "}}"))
            statements.append(("search" if host.startswith(vkdb.SEARCH_USER + "[") else "app", text))
        assert statements, "no statement of the download in the general log"
        end = answer.lower().index(b"</kvqreq>") + len(b"</kvqreq>")
        assert int(DATALEN.search(answer[:end]).group(1)) == FILE_BYTES == len(answer) - end, answer[:end]
        return statements, answer[:end]

    def ours(self, gdocid=None):
        if gdocid is None:
            gdocid = self.docs[self.rnd.randrange(len(self.docs))]
        self.conn.sock.sendall(self.request(gdocid))
        return checked(receive(self.conn.sock, self.buf), gdocid)

    def by_hand(self, gdocid=None):
        if gdocid is None:
            gdocid = self.docs[self.rnd.randrange(len(self.docs))]
        self.hand.sendall(b"%d\n" % gdocid)
        return checked(receive(self.hand, self.buf), gdocid)

    def close(self):
        if self.sender:
            self.hand.close()
            self.sender.close()
        if self.server:
            self.conn.close()
            self.server.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


class Sender:
    """A loopback listener that answers each line (a document id) of its
    one client with the recorded statements run bare on its own
    connections, then `header` and the document's file."""

    def __init__(self, dbname, statements, header):
        self.conns = {"app": vkdb.connect(dbname, tcp=True),
                      # the server's searches, too, run on the application account
                      "search": vkdb.connect(dbname, tcp=True)}
        self.statements, self.header = statements, header
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.address = self.listener.getsockname()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        c, _ = self.listener.accept()
        # as the server's connector sends: without Nagle delay
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        folder = os.path.join(os.environ["velkorn-archiv"], "files")
        with c, c.makefile("rb") as lines:
            for line in lines:
                for account, text in self.statements:
                    run_statement(self.conns[account], text.format(gdocid=int(line)))
                c.sendall(self.header)
                with open(os.path.join(folder, "f%d.pdf" % int(line)), "rb") as f:
                    while True:
                        piece = f.read(SPLIT)
                        if not piece:
                            break
                        c.sendall(piece)

    def close(self):
        self.listener.close()
        self.thread.join(10)
        for c in self.conns.values():
            c.close()

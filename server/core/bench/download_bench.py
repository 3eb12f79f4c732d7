"""File delivery through the running server (connector and workers in this
process, then the launcher; a fresh test database) over loopback: a 64 MiB and a 200 KiB file,
stored as a document's file under the profile's storage root, plain and
TLS.  Each line is one way of fetching it beside the same bytes sent in the
same run by a minimal sender (one header, then sendall of the file in pieces
of the same size) over the same kind of socket, and the ratio:

  reqOri             the real download request with all its work (session
                     and rights, the document's load, the stored path and
                     its containment check, the audit row), from disk (the
                     original is never cached);
  reqPreview cache   the real request for the document's file once it is in
                     the file cache (small files only);
  delivery alone     a stand-in handler that calls the delivery only
                     (send_file_to_client of the same file), to show what
                     the request's own work costs beside the delivery;
  reqOri, launcher   the real download request again, through the launcher
                     and its server processes (the lines above run the
                     server in this process, beside the client and the
                     minimal sender).

Not part of ctest.  Needs the local MariaDB and a build:

    export VK_VAR=$PWD/build/var
    scripts/mariadb.sh start
    set -a; eval "$(scripts/mariadb.sh env)"; set +a
    VK_MODULE_DIR=build/modules /usr/bin/python3 server/core/bench/download_bench.py [--rounds 5]
"""
import argparse
import os
import socket
import ssl
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path[:0] = [os.environ.get("VK_MODULE_DIR", os.path.join(ROOT, "build", "modules")),
                os.path.join(ROOT, "server", "core", "tests"), os.path.join(ROOT, "tests")]

import serverkit  # noqa: E402
import vkdb  # noqa: E402

PW = "bench-pw"
HANDLER = "reqIEV"  # the stand-in takes over a request this benchmark does not use
PLAN = {}


def handler(self):
    self.send_file_to_client(PLAN["doc"], PLAN["path"])


def receive(sock):
    """Reads one answer with its file: the header up to its end tag, then
    the announced bytes."""
    buf = b""
    while b"</kvqReq>" not in buf:
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise RuntimeError("closed")
        buf += chunk
    end = buf.index(b"</kvqReq>") + 9
    head = buf[:end]
    if b"<datalen" not in head:
        raise RuntimeError("no file in the answer: %r" % head[:300])
    i = head.index(b"<datalen")
    want = int(head[head.index(b">", i) + 1:head.index(b"</datalen>")])
    got = len(buf) - end
    while got < want:
        n = len(sock.recv(1 << 20))
        if n == 0:
            raise RuntimeError("closed")
        got += n
    return want


def minimal_sender(path, split, ctx):
    """A listening socket that answers every request with the header and
    the file's bytes, nothing else."""
    lst = socket.create_server(("127.0.0.1", 0))
    size = os.path.getsize(path)
    header = b"<kvqReq><datalen typ=\"int\">%d</datalen></kvqReq>" % size

    def serve():
        while True:
            try:
                c, _ = lst.accept()
            except OSError:
                return
            # as the server's connector does: answers go out without Nagle delay
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if ctx:
                c = ctx.wrap_socket(c, server_side=True)
            with c:
                while True:
                    try:
                        if not c.recv(65536):
                            break
                    except OSError:
                        break
                    c.sendall(header)
                    with open(path, "rb") as f:
                        while True:
                            piece = f.read(split)
                            if not piece:
                                break
                            c.sendall(piece)
    threading.Thread(target=serve, daemon=True).start()
    return lst


def logged_in(mods, port, tls):
    """The administrator's session on one connection, which every request
    of the benchmark uses."""
    s = serverkit.Session.__new__(serverkit.Session)
    s.mods, s.profile = mods, "demo"
    s.c = s.home = serverkit.connect(mods, port, tls)
    a = s.c.login("demo", "admin", PW)
    assert a.reqtype == "respAuth", a.data
    s.userid, s.sid = a.userid, a.sid
    s.c.sock.settimeout(60)
    return s


def reference(path, split, sctx):
    """The minimal sender of `path` (TLS with the server context `sctx`),
    a client connection to it and one fetch over that connection."""
    ref = minimal_sender(path, split, sctx)
    rs = socket.create_connection(ref.getsockname())
    if sctx:
        rs = serverkit.client_context().wrap_socket(rs)
    rs.settimeout(60)

    def minimal():
        rs.sendall(b"x")
        receive(rs)
    return ref, rs, minimal


def rate(fn, size, rounds):
    t = time.perf_counter()
    for _ in range(rounds):
        fn()
    return size * rounds / (time.perf_counter() - t) / 1e6


def compared(fn, ref, size, rounds, runs):
    """Rates of `fn` and of the reference `ref`, measured in turns, so that
    both see the same load of the machine: the smallest and the median
    ratio of `runs` turns, and the median rates."""
    fn(), ref()  # warm-up (fills the cache where it applies)
    got, base, ratios = [], [], []
    for _ in range(runs):
        base.append(rate(ref, size, rounds))
        got.append(rate(fn, size, rounds))
        ratios.append(got[-1] / base[-1])
    return min(ratios), statistics.median(ratios), statistics.median(got), statistics.median(base)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    mods = serverkit.load_mods()
    w = mods.core.VelkornWorkerThread
    setattr(w, HANDLER, handler)
    db = vkdb.fresh_database(36, "dlbench")
    folder = tempfile.mkdtemp(prefix="dlbench")
    server = None
    try:
        # Stored in the transfer form, as old installations keep it (the
        # first login rewrites it as a hash).
        db.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (1, 'admin', %s, "
                   "'enabled,admin')", (mods.base.VelkornBaseCon._velencrypt(None, PW),))
        db.execute("INSERT INTO sys_arc (arcid, arcname, tblname, type) VALUES (10, 'Akten', 'akten', 1)")
        db.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (10, 1, 0, 'list,read')")
        os.environ["velkorn-archiv"] = folder
        os.makedirs(os.path.join(folder, "files"))
        files = []
        for gdocid, (label, size) in enumerate((("64 MiB", 64 << 20), ("200 KiB", 200 << 10)), 1):
            path = os.path.join(folder, "files", "f%d" % size)
            with open(path, "wb") as f:
                f.write(os.urandom(size))
            stored = "%%velkorn-archiv%%\\files\\f%d" % size
            db.execute("INSERT INTO sys_doc (gdocid, arcid, userid, docname, filename, docloc, oriloc, docdate)"
                       " VALUES (%s, 10, 1, %s, %s, %s, %s, '2026-01-02 08:00:00')",
                       (gdocid, label, "f%d" % size, stored, stored))
            files.append((label, size, path, gdocid))
        print("load average %s; ratios min / median of %d runs"
              % (" ".join("%.1f" % x for x in os.getloadavg()), args.runs))
        print("%-36s %11s %10s %13s" % ("case", "server MB/s", "minimal", "ratio"))
        # One server at a time: the workers of all servers in a process
        # share one request queue, so a second server's worker would answer
        # with the first one's sessions.
        for tls in (False, True):
            home = os.path.join(folder, "tls" if tls else "plain")
            os.makedirs(home)
            sctx = None
            if tls:
                serverkit.make_certs(home)
                sctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                sctx.load_cert_chain(os.path.join(home, "certs", "kvqServer36.crt"),
                                     os.path.join(home, "certs", "kvqServer36.key"))
            profile = serverkit.write_profile(mods, home, db)
            with open(profile, "a") as f:
                # The storage roots as absolute paths: files are served
                # only from below them.
                f.write("[Scripts]\narchive_rs=%s\narchive_nrs=%s\n"
                        % (os.path.join(folder, "files"), os.path.join(folder, "files")))
                # the expiry's folder, which the server makes at its start
                f.write("[DLM]\nexpired_dir=%s\n" % os.path.join(home, "expired"))
            server = serverkit.InProcessServer(mods, home, profile)
            assert server.tls == tls
            srv = server.srv
            s = logged_in(mods, server.port, tls)

            def alone():
                s.send(HANDLER, gdocid=PLAN["gdocid"], on_login_connection=True)
                receive(s.c.sock)

            def original():
                s.send("reqOri", gdocid=PLAN["gdocid"], on_login_connection=True)
                receive(s.c.sock)

            def preview():
                s.send("reqPreview", gdocid=PLAN["gdocid"], on_login_connection=True)
                receive(s.c.sock)
            split = srv.split_size
            for label, size, path, gdocid in files:
                PLAN["gdocid"] = gdocid
                PLAN.update(doc=mods.doc.VelkornDocument(), path=path)
                rounds = args.rounds if size > 1 << 20 else args.rounds * 100
                ref, rs, minimal = reference(path, split, sctx)
                cases = [("reqOri", original, 0), ("delivery alone", alone, 0)]
                if size < srv.cache_maxlen or size < 1 << 20:
                    cases.insert(1, ("reqPreview cache", preview, size + 1))
                for how, fn, maxlen in cases:
                    srv.cache_maxlen = maxlen
                    srv.cache.clear()
                    srv.cached.clear()
                    lo, mid, got, base = compared(fn, minimal, size, rounds, args.runs)
                    print("%-36s %11.0f %10.0f %6.2f / %4.2f"
                          % ("%s %s %s" % (label, "TLS" if tls else "plain", how), got, base, lo, mid), flush=True)
                rs.close()
                ref.close()
            s.c.close()
            server.stop()
            server = None
            # The real request once more through the launcher and its server
            # processes, where no client and no reference share the
            # server's interpreter.
            server = serverkit.Server(mods, home, profile)
            s = logged_in(mods, server.port, tls)
            for label, size, path, gdocid in files:
                PLAN["gdocid"] = gdocid
                rounds = args.rounds if size > 1 << 20 else args.rounds * 100
                ref, rs, minimal = reference(path, split, sctx)
                lo, mid, got, base = compared(original, minimal, size, rounds, args.runs)
                print("%-36s %11.0f %10.0f %6.2f / %4.2f"
                      % ("%s %s reqOri, launcher" % (label, "TLS" if tls else "plain"), got, base, lo, mid),
                      flush=True)
                rs.close()
                ref.close()
            s.c.close()
            server.stop()
            server = None
    finally:
        # A server left running would keep the process alive (its threads
        # are not daemons).
        if server is not None:
            server.stop()
        db.drop()

if __name__ == "__main__":
    main()

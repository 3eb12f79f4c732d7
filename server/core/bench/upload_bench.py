"""Uploads of one large file (200 MB by default) through the running server
over TLS, with reqSavePreview and reqSyncDoc, against a bare TLS socket on
loopback whose reader writes to disk, in the same run.  Prints both
throughput ratios (server / bare) and the server process's peak memory
growth while reqSyncDoc receives (it streams to disk, so the growth stays far
below the file size).

Not part of ctest.  Needs the local MariaDB and a build of the modules:

    export VK_VAR=$PWD/build/var VK_DB_PORT=...   # the tests' services
    scripts/mariadb.sh start
    VK_MODULE_DIR=build/modules /usr/bin/python3 server/core/bench/upload_bench.py [--mb 200]
"""
import argparse
import os
import pathlib
import socket
import ssl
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

PW = "benchpw1"
PIECE = 1 << 20


def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Peak:
    """Samples the process's resident size while a block runs."""

    def __enter__(self):
        self.base = self.peak = rss_kb()
        self.stop = False
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()
        return self

    def run(self):
        while not self.stop:
            self.peak = max(self.peak, rss_kb())
            time.sleep(0.005)

    def __exit__(self, *exc):
        self.stop = True
        self.t.join()


def send_body(sock, size):
    chunk = b"\xa5" * PIECE
    left = size
    while left:
        n = min(left, PIECE)
        sock.sendall(chunk[:n])
        left -= n


def bare_tls(certs, size, folder):
    """Seconds to push `size` bytes over a bare TLS socket to a reader that
    writes them to a file."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(certs, "kvqServer36.crt"), os.path.join(certs, "kvqServer36.key"))
    lsock = socket.create_server(("127.0.0.1", 0))
    port = lsock.getsockname()[1]
    done = threading.Event()

    def reader():
        conn, _ = lsock.accept()
        with ctx.wrap_socket(conn, server_side=True) as s, open(os.path.join(folder, "bare.bin"), "wb") as f:
            got = 0
            while got < size:
                data = s.recv(8192)
                if not data:
                    break
                f.write(data)
                got += len(data)
            s.sendall(b"ok")
        done.set()

    threading.Thread(target=reader, daemon=True).start()
    c = serverkit.client_context().wrap_socket(socket.create_connection(("127.0.0.1", port)))
    t = time.perf_counter()
    send_body(c, size)
    c.recv(2)
    elapsed = time.perf_counter() - t
    done.wait()
    c.close()
    lsock.close()
    return elapsed


def through_server(server, session, reqtype, size, **kw):
    c = server.client(tls=True)
    req = server.mods.xml.create_request(profile="demo", userid=session.userid, sessionid=session.sid,
                                         datalen=size, **kw)
    req._kvqReq__reqtype = reqtype
    c.send_obj(req)
    first = c.answer(timeout=30)
    assert first.reqtype == "respSendFile", first.data
    t = time.perf_counter()
    send_body(c.sock, size)
    final = c.answer(timeout=600)
    elapsed = time.perf_counter() - t
    assert final.reqtype == "respOK", final.data
    c.close()
    return elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=200)
    args = ap.parse_args()
    size = args.mb * 1000 * 1000
    mods = serverkit.load_mods()
    db = vkdb.fresh_database(36, "uploadbench")
    home = tempfile.mkdtemp(prefix="uploadbench-")
    os.environ["velkorn-archiv"] = home
    try:
        # stored as the server keeps a password (a plain text makes the
        # login's re-hash fail and log it)
        db.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (4, 'vera', %s, 'enabled')",
                   (serverkit.password_hash(PW),))
        db.execute("INSERT INTO sys_arc (arcid, arcname, tblname, `type`) VALUES (10, 'A', 'a', 1)")
        db.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (10, 4, 'list,read,modify')")
        os.makedirs(os.path.join(home, "store", "nrs"))
        ori = "%velkorn-archiv%/store/nrs/1.bin"
        db.execute("INSERT INTO sys_doc (gdocid, arcid, filename, oriloc, docloc, checkout) "
                   "VALUES (1, 10, 'Brief', %s, %s, 4)", (ori, ori))
        serverkit.make_certs(home)
        # the storage root and the spool folder in the temporary folder,
        # so that nothing is written elsewhere
        os.makedirs(os.path.join(home, "spool"))
        path = serverkit.storage_profile(mods, pathlib.Path(home), db, "rs", "nrs")
        with open(path, "a") as f:
            # the expiry's folder, which the server makes at its start
            f.write("[DLM]\nexpired_dir=%s\n" % os.path.join(home, "expired"))
        # in this process, so that its memory is what the peak measures
        server = serverkit.InProcessServer(mods, home, path, workers=2)
        try:
            c = server.client(tls=True)
            c.send(reqtype="reqAuthenticate", profile="demo", parameter="vera", data=PW)
            a = c.answer()
            assert a.reqtype == "respAuth", a.data
            sid = mods.base.VelkornBaseCon._veldecrypt(None, a.sessionid)
            # the session lives as long as its connection
            session = type("S", (), {"userid": a.userid, "sid": sid, "conn": c})
            bare = bare_tls(os.path.join(home, "certs"), size, home)
            preview = through_server(server, session, "reqSavePreview", size, gdocid=1, datatype=".bin")
            with Peak() as p:
                sync = through_server(server, session, "reqSyncDoc", size, gdocid=1, filename="Brief.bin")
            mb = size / 1e6
            print("bare TLS to disk      %8.1f MB/s" % (mb / bare))
            print("reqSavePreview        %8.1f MB/s  ratio %.2f" % (mb / preview, preview / bare))
            print("reqSyncDoc            %8.1f MB/s  ratio %.2f" % (mb / sync, sync / bare))
            print("reqSyncDoc peak memory growth %.1f MB for a %.0f MB file" % ((p.peak - p.base) / 1000.0, mb))
        finally:
            server.stop()
    finally:
        db.drop()
        import shutil
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()

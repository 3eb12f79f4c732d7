"""The running server (the launcher process, TLS, four workers) against
clients that do not play by the rules, each from a loopback address of its
own (127.0.0.2 ...), beside a well-behaved client on 127.0.0.1 that must
still log in and be answered within a few seconds."""
import base64
import glob
import hashlib
import os
import signal
import socket
import subprocess
import time

import pytest

import vkdb
from serverkit import Client, client_context, free_port, load_mods, make_certs, write_profile

db36 = vkdb.database_fixture(36)
PASSWORD = "pw-good"
SECRET = "SCRAMBLED-SECRET-4711"


def pbkdf2(password, iterations=1000):
    salt = os.urandom(16)
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations, 32)
    return "$pbkdf2-sha256$%d$%s$%s" % (iterations, base64.b64encode(salt).decode(), base64.b64encode(key).decode())


@pytest.fixture(scope="module")
def mods():
    pytest.importorskip("kvqServerCore")
    return load_mods()


class Launched:
    def __init__(self, mods, folder, profile, settings=()):
        build = os.environ.get("VK_BUILD_DIR") or os.path.join(vkdb.SOURCE_DIR, "build")
        exe = os.path.join(build, "bin", "velkorn-server")
        if not os.path.exists(exe):
            pytest.skip("launcher not built")
        self.mods, self.folder = mods, folder
        self.log_folder = os.path.join(folder, "log")
        self.port = free_port()
        args = [exe, "--home", folder, "--log-folder", self.log_folder, "--port", str(self.port),
                "--workers", "4"]
        for s in settings:
            args += ["--set", s]
        env = dict(os.environ)
        env["velkorn-archiv"] = folder
        self.out = open(os.path.join(folder, "stdout.txt"), "wb")
        self.p = subprocess.Popen(args + [profile], env=env, stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while True:
            try:
                self.client().close()
                break
            except OSError:
                assert self.p.poll() is None and time.time() < deadline, self.output()
                time.sleep(0.1)

    def output(self):
        with open(os.path.join(self.folder, "stdout.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log(self):
        text = ""
        for path in sorted(glob.glob(os.path.join(self.log_folder, "velkorn-server.log*")), reverse=True):
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def raw(self, source="127.0.0.1", tls=True, timeout=10):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout, source_address=(source, 0))
        return client_context().wrap_socket(s) if tls else s

    def client(self, source="127.0.0.1"):
        return Client(self.mods, self.raw(source))

    def rss_kib(self):
        with open("/proc/%d/status" % self.p.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS")

    def good_login(self, within=5.0):
        """The well-behaved client logs in and is answered, in time."""
        t0 = time.monotonic()
        c = self.client()
        a = c.login("demo", "good", PASSWORD)
        assert a.reqtype == "respAuth", a.__dict__
        c.send(reqtype="reqQueueCount", profile="demo", userid=a.userid, sessionid=a.sid)
        assert c.answer().reqtype == "respOK"
        took = time.monotonic() - t0
        c.close()
        assert took < within, "the well-behaved client waited %.1f s" % took
        return took

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(30)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.out.close()


@pytest.fixture
def server(mods, db36, tmp_path):
    db36.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (5, 'good', %s, 'enabled') "
                 "ON DUPLICATE KEY UPDATE userpass=VALUES(userpass)", (pbkdf2(PASSWORD),))
    folder = str(tmp_path)
    make_certs(folder)
    started = []

    def start(*settings):
        s = Launched(mods, folder, write_profile(mods, folder, db36), settings)
        started.append(s)
        return s
    yield start
    for s in started:
        s.stop()


def sync(c):
    """Waits until the server has read everything sent on `c`: a request
    sent after a pause is answered unless it was read together with what
    came before (then it was refused with it, and the next one is tried)."""
    for _ in range(20):
        time.sleep(0.3)
        c.send(reqtype="reqQueueCount", profile="demo")
        try:
            return c.answer(timeout=3)
        except (socket.timeout, TimeoutError):
            continue
    raise AssertionError("the server did not catch up")


def test_rejected_frames_leave_the_process_flat_and_the_log_clean(server):
    s = server()
    # A login frame with a refused declaration, a password, a session id and
    # a line of its own for the log.
    frame = ("<?xml version='1.0' encoding='utf-8'?><kvqReq><_kvqReq__reqtype>reqAuthenticate</_kvqReq__reqtype>"
             "<parameter>admin</parameter><lang>x\n2026-12-18 00:00:00,000 CRITICAL Main FORGED</lang>"
             "<sessionid>SID-0815</sessionid>"
             "<_kvqReq__data>%s</_kvqReq__data>%s</kvqReq>" % (SECRET, "y" * 3800)).encode()
    first = s.raw("127.0.0.3")
    first.sendall(frame)
    sync(Client(s.mods, first))
    first.close()

    bad = s.client("127.0.0.2")
    assert bad.login("demo", "good", PASSWORD).reqtype == "respAuth"

    def burst(n):
        for _ in range(n):
            bad.sock.sendall(frame)
        sync(bad)

    burst(1000)
    before = s.rss_kib()
    for _ in range(10):
        burst(1000)
    grown = s.rss_kib() - before
    # the leak was up to 4 KiB per frame, 40 MB here
    assert grown < 8 * 1024, "process grew by %d KiB over 10,000 rejected frames" % grown
    s.good_login()
    bad.close()

    log = s.log()
    assert SECRET not in log and "SID-0815" not in log
    assert not any(line.startswith("2026-12-18 00:00:00,000 CRITICAL") for line in log.splitlines())
    assert "FORGED" in log
    assert log.count("verwerfe unbekannten Request") == 2, "logged once per connection"
    dumps = glob.glob(os.path.join(s.log_folder, "unknown_*.dat"))
    assert 0 < len(dumps) <= 100
    for d in dumps:
        assert os.stat(d).st_mode & 0o777 == 0o600
        with open(d, "rb") as f:
            body = f.read()
        assert SECRET.encode() not in body and b"SID-0815" not in body

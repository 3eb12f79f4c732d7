"""Shared set-up of the C++ connector tests: a server object, a connector
thread on a free loopback port and a small client."""
import atexit
import logging
import os
import queue
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import types

import kvq_t


def own_folder(prefix="vk-test-"):
    """A temporary folder of the test's own; removed when the interpreter
    ends, so also after a failing assert."""
    path = tempfile.mkdtemp(prefix=prefix)
    atexit.register(shutil.rmtree, path, True)
    return path


class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def messages(self, level=logging.DEBUG):
        return [r.getMessage() for r in self.records if r.levelno >= level]


class Profile:
    def __init__(self, name, auto_reconnect=False, user_timeout=600):
        self.profile = name
        self.auto_reconnect = auto_reconnect
        self.user_timeout = user_timeout
        self.engine = None


class ProfileSet:
    def __init__(self, *profiles):
        self.connections = {p.profile: p for p in profiles}
        self.profiles = list(self.connections)
        self.main = profiles[0]

    def __getitem__(self, key):
        return self.connections.get(key, self.main)


def make_server(folder, *profiles):
    con = ProfileSet(*(profiles or (Profile("demo"),)))
    login = types.SimpleNamespace(queue=queue.Queue())
    return types.SimpleNamespace(
        con=con, mypath=folder, kvqpath=folder, server="127.0.0.1", use_servername=True,
        nossl=False, develop=False, logpath=folder,
        authuser={p: {} for p in con.connections},
        active_user={p: {} for p in con.connections},
        queue_counts={p: {} for p in con.connections},
        requestqueue=queue.Queue(), resultqueue=queue.Queue(), kvqLogin=login)


def make_certs(folder):
    certs = os.path.join(folder, "certs")
    os.makedirs(certs, exist_ok=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost",
                    "-keyout", os.path.join(certs, "kvqServer36.key"),
                    "-out", os.path.join(certs, "kvqServer36.crt")],
                   check=True, capture_output=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Running:
    """A started connector; stops it and checks that the thread ended."""

    def __init__(self, kvqserver, **settings):
        self.kvqserver = kvqserver
        self.port = free_port()
        self.records = Records()
        self.log = logging.getLogger("Main")
        self.log.setLevel(logging.DEBUG)
        self.log.addHandler(self.records)
        cls = kvq_t.VelkornSocketConnector
        self.conn = cls(kvqserver, str(self.port))
        self.conn.select_timeout = 0.05
        for k, v in settings.items():
            setattr(self.conn, k, v)
        self.conn.start()
        deadline = time.time() + 5
        while self.conn.starting and time.time() < deadline:
            time.sleep(0.01)
        assert self.conn.running, self.records.messages()

    def stop(self):
        self.conn.shutdown()
        self.conn.join(5)
        self.log.removeHandler(self.records)
        assert not self.conn.is_alive()

    def wake(self):
        """A connection that wakes a loop told to stop; a loop that has seen
        the stop already refuses it (its listening socket is shut), which is
        as good."""
        try:
            self.client().close()
        except OSError:
            pass

    def client(self, tls=False, **kw):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            for k, v in kw.items():
                setattr(ctx, k, v)
            s = ctx.wrap_socket(s)
        return s

    def wait_for(self, cond, what, timeout=5):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if cond():
                return
            time.sleep(0.01)
        raise AssertionError("timed out waiting for %s; log: %s" % (what, self.records.messages()[-20:]))


def req(**fields):
    body = []
    for k, v in fields.items():
        if k == "tasks":
            body.append("<tasks>%s</tasks>" % "".join("<task>%s</task>" % t for t in v))
        elif isinstance(v, int):
            body.append('<%s typ="int">%d</%s>' % (k, v, k))
        else:
            body.append('<%s typ="str">%s</%s>' % (k, v, k))
    return ("<?xml version='1.0' encoding='us-ascii'?><kvqReq>%s</kvqReq>" % "".join(body)).encode()


def read_answer(sock, timeout=5):
    sock.settimeout(timeout)
    buf = b""
    while not buf.lower().endswith(b"</kvqreq>"):
        chunk = sock.recv(4096)
        if not chunk:
            raise AssertionError("connection closed after %r" % buf)
        buf += chunk
    return buf.decode()


def no_answer(sock, wait=0.3):
    sock.settimeout(wait)
    try:
        data = sock.recv(4096)
    except (socket.timeout, TimeoutError):
        return True
    raise AssertionError("unexpected answer %r" % data)

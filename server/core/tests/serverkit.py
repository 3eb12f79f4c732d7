"""A real server against a test database, and a client that talks to it
over plain or TLS sockets.  Shared by the server tests and the login
benchmark.

`Server` is what users run: the launcher (velkorn-server) with several
server processes behind one port (PROCESSES, 4 unless VK_TEST_PROCESSES
says otherwise), so that consecutive connections of one client land on
different processes.  `Session` and `session()` open a new connection for
every request: a change made through one process and read through another
is the normal case of every request test.

`InProcessServer` runs the server's threads (connector, login thread,
workers) in the test's own process, for the few tests that must reach
into them (queue spies, the server object, a worker's attributes); each
such test says why.

    mods = serverkit.load_mods()
    path = serverkit.write_profile(mods, folder, db)      # folder/demo.con
    serverkit.make_certs(folder)                          # only for TLS
    s = serverkit.Server(mods, folder, path)
    c = s.client(tls=True)
    c.send(reqtype="reqQueueCount", profile="demo"); c.answer()
    s.stop()
"""
import base64
import collections
import contextlib
import hashlib
import os
import re
import queue
import signal
import socket
import ssl
import subprocess
import time
import types
import zlib

import pytest

import vkdb


def load_mods():
    import kvqServerCore
    import velkorn_baseobj
    import velkorn_doc
    import velkorn_proc
    import velkorn_xml
    return types.SimpleNamespace(core=kvqServerCore, proc=velkorn_proc, xml=velkorn_xml, doc=velkorn_doc,
                                 base=velkorn_baseobj)


def write_profile(mods, folder, db, name="demo", server="", connection=""):
    """A profile file `name`.con for the database `db`; `server` and
    `connection` are extra lines of the sections [Server] and [Connection]."""
    enc = mods.base.VelkornBaseCon._velencrypt
    path = os.path.join(folder, name + ".con")
    server = server or "auto_reconnect=0\nuser_timeout=3600\n"
    with open(path, "w") as f:
        f.write("[Server]\nServer=127.0.0.1\nVersion=36\n%s\n"
                "[Connection]\nserver=%s\nPort=%d\nDB=%s\nUser=%s\nPass=%s\nsuuser=%s\nsupass=%s\n%s"
                % (server, vkdb.HOST, vkdb.PORT, db.name, enc(None, vkdb.USER), enc(None, vkdb.PASSWORD),
                   enc(None, vkdb.SEARCH_USER), enc(None, vkdb.SEARCH_PASSWORD), connection))
    return path


def make_certs(folder):
    """The server's certificate: with it in `folder`, the server speaks TLS."""
    certs = os.path.join(folder, "certs")
    os.makedirs(certs, exist_ok=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", os.path.join(certs, "kvqServer36.key"),
                    "-out", os.path.join(certs, "kvqServer36.crt")], check=True, capture_output=True)


def shut(*socks):
    """Both directions of each socket closed, whatever state it is in."""
    for x in socks:
        try:
            x.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def pump(a, b):
    """Relays what `a` receives to `b` until either end closes; then both
    are shut (a relay in front of a server, for cutting links in tests)."""
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    shut(a, b)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def server_object(mods, folder, profile_paths):
    """The server object that the threads share, as the launcher builds it,
    without any thread."""
    if isinstance(profile_paths, str):
        profile_paths = [profile_paths]
    con = mods.proc.VelkornConnections(*profile_paths)
    con.create_db_engine()
    keys = list(con.connections)
    os.makedirs(os.path.join(folder, "logs"), exist_ok=True)
    for sub in ("temp", "preview"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    return types.SimpleNamespace(
        con=con, mypath=folder, kvqpath=folder, server="127.0.0.1", use_servername=True, nossl=False,
        develop=False, useremoterenderer=True, gridfunc=None, logpath=folder,
        authuser={k: {} for k in keys}, active_user={k: {} for k in keys},
        userrights={k: {} for k in keys}, user={k: {} for k in keys},
        in_progress={k: {} for k in keys},
        queue_counts={k: {} for k in keys}, requestqueue=mods.core.VelkornWorkerThread.queue,
        resultqueue=queue.Queue(0), cache={}, cached=collections.deque(), split_size=256 * 1024,
        cache_size=100, cache_maxlen=1024 * 1024, tempdir=os.path.join(folder, "temp"),
        httppreviewdir=os.path.join(folder, "preview"), converterhosts=queue.Queue())


PROCESSES = int(os.environ.get("VK_TEST_PROCESSES") or 4)
LAUNCHER = os.path.join(vkdb.BUILD_DIR, "bin", "velkorn-server")


class Server:
    """The launcher with `processes` server processes, for the profile files
    `profile_paths` (one path or a list), its program folder `folder`
    (certs/ there make it speak TLS), `workers` workers and `transfers`
    transfer workers per process; `settings` are --set pairs, `args` further
    arguments; rendering by converter hosts unless `remote_renderer` is
    false (then each worker's own engine); `env` changes the environment
    it starts with (a value None removes the variable).  Its output goes to
    folder/launcher.out."""

    def __init__(self, mods, folder, profile_paths, workers=2, transfers=0, processes=None, settings=(),
                 args=(), remote_renderer=True, env=None):
        assert os.path.exists(LAUNCHER), "launcher not built: " + LAUNCHER
        if isinstance(profile_paths, str):
            profile_paths = [profile_paths]
        self.mods, self.folder = mods, str(folder)
        self.processes = processes or PROCESSES
        self.port = free_port()
        logs = os.path.join(self.folder, "logs")
        os.makedirs(logs, exist_ok=True)
        cmd = [LAUNCHER, "--home", self.folder, "--log-folder", logs, "--port", str(self.port),
               "--workers", str(workers), "--processes", str(self.processes)]
        if remote_renderer:
            cmd.append("--remote-renderer")
        for pair in ("transfer_workers=%d" % transfers,) + tuple(settings):
            cmd += ["--set", pair]
        cmd += list(args) + [str(p) for p in profile_paths]
        changes, env = env or {}, dict(os.environ)
        env.setdefault("velkorn-archiv", self.folder)
        for k, v in changes.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        self.out_path = os.path.join(self.folder, "launcher.out")
        self.out = open(self.out_path, "ab")
        self.out_start = self.out.tell()   # a server before in the same folder wrote what is above
        self.p = subprocess.Popen(cmd, env=env, stdout=self.out, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL)
        deadline = time.time() + 120
        while "Serverprozesse laufen" not in self.output():
            assert self.p.poll() is None, "launcher ended: " + self.output()
            assert time.time() < deadline, "launcher did not start: " + self.output()
            time.sleep(0.05)

    def output(self):
        with open(self.out_path, "rb") as f:
            f.seek(self.out_start)
            return f.read().decode("utf-8", "replace")

    def log(self):
        """The processes' shared log file as it stands."""
        path = os.path.join(self.folder, "logs", "velkorn-server.log")
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    @property
    def tls(self):
        return os.path.exists(os.path.join(self.folder, "certs", "kvqServer36.crt"))

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
        try:
            self.p.wait(timeout=90)
        finally:
            if self.p.poll() is None:
                self.p.kill()
                self.p.wait()
            self.out.close()
        assert self.p.returncode == 0, self.output()[-4000:]

    def client(self, tls=None):
        return connect(self.mods, self.port, self.tls if tls is None else tls)


class InProcessServer:
    """The server object and threads as the launcher builds them, in the
    test's own process, for the profile files `profile_paths` (one path or
    a list)."""

    def __init__(self, mods, folder, profile_paths, workers=2, classifier=None, transfers=0):
        core = mods.core
        self.mods = mods
        self.srv = srv = server_object(mods, folder, profile_paths)
        srv.kvqLogin = core.VelkornLoginThread(srv)
        self.workers = [core.VelkornWorkerThread(srv, classifier) for _ in range(workers)]
        # `transfers` workers of their own for uploads and downloads, as the launcher makes them
        srv.transferqueue = core.JobQueue() if transfers else None
        for _ in range(transfers):
            t = core.VelkornWorkerThread(srv, classifier)
            t.queue = srv.transferqueue
            self.workers.append(t)
        self.port = free_port()
        self.connector = core.VelkornSocketConnector(srv, self.port)
        self.connector.select_timeout = 0.05
        self.threads = [srv.kvqLogin] + self.workers + [self.connector]
        for t in self.threads:
            t.start()
        deadline = time.time() + 5
        while self.connector.starting and time.time() < deadline:
            time.sleep(0.01)
        assert self.connector.running

    @property
    def tls(self):
        return self.srv.nossl is False and os.path.exists(
            os.path.join(self.srv.mypath, "certs", "kvqServer36.crt"))

    def stop(self):
        self.connector.shutdown()
        self.connector.join(5)
        for t in self.threads:
            t.shutdown()
        for t in self.threads:
            t.join(5)
        assert not any(t.is_alive() for t in self.threads)
        self.connector.server.close()

    def client(self, tls=False):
        return connect(self.mods, self.port, tls)


class QueueSpy:
    """A server's request queue that keeps the jobs of the types `kept`
    (in `jobs`) instead of handing them to the workers."""

    def __init__(self, q, kept):
        self.q, self.kept, self.jobs = q, tuple(kept), []

    def put(self, job, *a, **kw):
        if job.reqtype in self.kept:
            self.jobs.append(job)
        else:
            self.q.put(job, *a, **kw)

    def __getattr__(self, name):
        return getattr(self.q, name)


class StandIn:
    """An object in the place of a processing object (a worker's
    kvqProcessing, kvqWorkflow or SearchProc, or a profile of the server's
    connections): the methods given, and every other attribute read from
    and written to the real object.  The server's typed calls reach an
    object that is not the processing module's own by name, so the given
    methods get the calls (a method replaced on the real object would not:
    the one boundary a test replaces is the object)."""

    def __init__(self, real, **methods):
        object.__setattr__(self, "_real", real)
        for name, f in methods.items():
            object.__setattr__(self, name, f)

    def __getattr__(self, name):
        return getattr(self._real, name)

    def __setattr__(self, name, value):
        setattr(self._real, name, value)


def connect(mods, port, tls=False, timeout=5):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    if tls:
        s = client_context().wrap_socket(s)
    return Client(mods, s)


class Client:
    def __init__(self, mods, sock):
        self.mods, self.sock = mods, sock

    def send(self, **fields):
        self.sock.sendall(self.mods.xml.create_xml_request(**fields))

    def send_obj(self, obj):
        data = self.mods.xml.object_to_xml(obj)
        self.sock.sendall(data if isinstance(data, bytes) else data.encode("ascii"))

    def answer(self, timeout=30):
        self.sock.settimeout(timeout)
        buf = b""
        while not buf.lower().endswith(b"</kvqreq>"):
            chunk = self.sock.recv(65536)
            assert chunk, "connection closed after %r" % buf
            buf += chunk
        return self.mods.xml.xml_to_object(buf.decode("utf-8"))

    def silent(self, wait=0.3):
        self.sock.settimeout(wait)
        try:
            data = self.sock.recv(4096)
        except (socket.timeout, TimeoutError):
            return True
        raise AssertionError("unexpected answer %r" % data)

    def login(self, profile, name, password, userid=None, sessionid=None):
        """reqAuthenticate with the password in the clients' transfer form;
        returns the answer, its session id unscrambled as `sid`."""
        scramble = self.mods.base.VelkornBaseCon._velencrypt
        fields = dict(reqtype="reqAuthenticate", profile=profile, parameter=name,
                      data=scramble(None, password) if password else password)
        if userid is not None:
            fields.update(userid=userid, sessionid=sessionid)
        self.send(**fields)
        a = self.answer(timeout=30)
        a.sid = (self.mods.base.VelkornBaseCon._veldecrypt(None, a.sessionid)
                 if a.reqtype == "respAuth" else None)
        return a

    def close(self):
        self.sock.close()


class Session:
    """A client of `server` logged in as `name` (password as stored in
    sys_user) to `profile`.  `send` sets the request type past the type
    setter, which does not know every type that clients send (the server's
    reader takes the stored name as it stands)."""

    def __init__(self, server, name, password, profile="demo"):
        self.server, self.mods, self.profile = server, server.mods, profile
        # The login's connection stays open: the session lives while a
        # connection holds it, as a client's does.
        self.home = self.c = server.client()
        self.c.send(reqtype="reqAuthenticate", profile=profile, parameter=name, data=password)
        a = self.c.answer()
        assert a.reqtype == "respAuth", a.data
        self.userid = a.userid
        self.sid = self.mods.base.VelkornBaseCon._veldecrypt(None, a.sessionid)

    def fresh(self):
        """A new connection for the next request (the one before closed,
        the login's kept): the session holds on whichever process takes it."""
        if self.c is not self.home:
            self.c.close()
        self.c = self.server.client()
        return self.c

    TAKEN = ("profile", "userid", "arcid", "data", "datatype", "datalen", "gdocid", "filename", "parameter",
             "lang", "tim_id", "sessionid")

    def send(self, reqtype, shortxml=True, on_login_connection=False, **kw):
        # Fields that create_request does not take (history, symbolic_arcid, ...)
        # are set on the request object; shortxml=False keeps empty values
        # (none inside a list of values, as in accounting rows).
        # on_login_connection: on the connection of the login (a logout, as
        # a client sends it), not on a new one.
        extra = {k: kw.pop(k) for k in list(kw) if k not in self.TAKEN}
        req = self.mods.xml.create_request(profile=self.profile, userid=self.userid, sessionid=self.sid, **kw)
        for k, v in extra.items():
            setattr(req, k, v)
        req._kvqReq__reqtype = reqtype
        if on_login_connection:
            if self.c is not self.home:
                self.c.close()
            self.c = self.home
        else:
            self.fresh()
        if shortxml:
            self.c.send_obj(req)
        else:
            self.c.sock.sendall(self.mods.xml.object_to_xml(req, shortxml=False).encode("ascii"))

    def raw(self, reqtype, timeout=60, **kw):
        """The answer's bytes: up to the closing tag, or one whole gzip member."""
        self.send(reqtype, **kw)
        self.c.sock.settimeout(timeout)
        buf = bytearray()
        unzip = None
        while True:
            chunk = self.c.sock.recv(1 << 20)
            assert chunk, "connection closed after %r" % bytes(buf[:200])
            buf += chunk
            if unzip is None and buf[:2] == b"\x1f\x8b":
                unzip = zlib.decompressobj(wbits=31)
                chunk = bytes(buf)
            if unzip is not None:
                unzip.decompress(chunk)
                if unzip.eof:
                    return bytes(buf)
            elif buf[-9:].lower() == b"</kvqreq>":
                return bytes(buf)

    def ask(self, reqtype, **kw):
        return self.mods.xml.xml_to_object(self.raw(reqtype, **kw).decode("utf-8"))

    def close(self):
        if self.c is not self.home:
            self.c.close()
        self.home.close()


def password_hash(password, iterations=1000):
    """A stored password as the server keeps it (PBKDF2-SHA256)."""
    salt = os.urandom(16)
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations, 32)
    return "$pbkdf2-sha256$%d$%s$%s" % (iterations, base64.b64encode(salt).decode(), base64.b64encode(key).decode())


def add_users(db, users, archives=((10, "Akten"), (11, "Fremd"))):
    """Users {id: (name, password)} (id 1 an administrator) with their
    passwords stored plain, and the archives (id, name) they work in."""
    for arcid, name in archives:
        db.execute("INSERT INTO sys_arc (arcid, arcname, tblname, type) VALUES (%s, %s, %s, 1)",
                   (arcid, name, name.lower()))
    for uid, (name, pw) in users.items():
        db.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (%s, %s, %s, %s)",
                   (uid, name, pw, "enabled,admin" if uid == 1 else "enabled"))


def session(server, name, password, profile="demo"):
    """Logs `name` in (password as stored) to `profile` and returns ask(reqtype, **fields),
    which sends one request of that session and returns its answer; the
    request type is written as clients write it, also when it is no answer
    type of the vocabulary."""
    c = server.client()
    c.send(reqtype="reqAuthenticate", profile=profile, parameter=name, data=password)
    a = c.answer(timeout=30)
    assert a.reqtype == "respAuth", a.data
    sid = server.mods.base.VelkornBaseCon._veldecrypt(None, a.sessionid)

    def send(reqtype, **kw):
        # every request on a new connection, as on a server of several processes
        req = server.mods.xml.create_request(reqtype=reqtype, profile=profile, userid=a.userid, sessionid=sid,
                                             **kw)
        req._kvqReq__reqtype = reqtype
        if ask.client is not c:
            ask.client.close()
        ask.client = server.client()
        ask.client.send_obj(req)

    def ask(reqtype, **kw):
        send(reqtype, **kw)
        return ask.client.answer(timeout=60)
    ask.userid = a.userid
    ask.client = c
    ask.send = send
    return ask


def edit_table(server, name, password):
    """The documents in edit and their holders ({gdocid: userid}, in the
    order taken) as the administrator `name` sees them: the list from his
    search's answer, each holder from his load of the document (none for a
    document that is gone), each on whichever process serves it."""
    admin = Session(server, name, password)
    find = server.mods.doc.VelkornSearch()
    find.selected_cols = "gdocid"

    def holder(gdocid):
        admin.send("reqDoc", gdocid=gdocid)
        return getattr(read_answer(server.mods, admin.c.sock)[0].data, "in_progress", None)
    try:
        ids = admin.ask("reqSearch", data=find).in_editmode or ""
        return {int(g): holder(int(g)) for g in ids.split(",") if g}
    finally:
        admin.close()


def release_edits(server, name, password):
    """The administrator `name` releases every document in edit."""
    admin = Session(server, name, password)
    try:
        for gdocid in edit_table(server, name, password):
            assert admin.ask("reqCancel", gdocid=gdocid).reqtype == "respOK"
    finally:
        admin.close()


def read_raw_answer(sock, timeout=60):
    """One answer's bytes as sent: its header, then exactly the `datalen`
    bytes that follow it (for comparing answers byte for byte)."""
    sock.settimeout(timeout)
    buf = b""
    while b"</kvqreq>" not in buf.lower():
        chunk = sock.recv(1 << 20)
        assert chunk, "closed after %r" % buf[:200]
        buf += chunk
    end = buf.lower().index(b"</kvqreq>") + len(b"</kvqreq>")
    m = re.search(rb'<datalen typ="int">(\d+)</datalen>', buf[:end])
    want = end + (int(m.group(1)) if m else 0)
    while len(buf) < want:
        chunk = sock.recv(1 << 20)
        assert chunk, "closed after %d bytes" % len(buf)
        buf += chunk
    return buf


def read_answer(mods, sock, timeout=10, stop_after_header=None):
    """One answer header, then exactly the `datalen` bytes that follow it
    (fewer only when the server closes the connection): (header, bytes).
    `stop_after_header` is called between the two."""
    sock.settimeout(timeout)
    buf = b""
    while b"</kvqreq>" not in buf.lower():
        chunk = sock.recv(65536)
        assert chunk, "closed after %r" % buf
        buf += chunk
    end = buf.lower().index(b"</kvqreq>") + len(b"</kvqreq>")
    head = mods.xml.xml_to_object(buf[:end].decode("utf-8"))
    data = buf[end:]
    if stop_after_header:
        stop_after_header()
    want = int(getattr(head, "datalen", None) or 0)
    while len(data) < want:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        data += chunk
    return head, data


@contextlib.contextmanager
def archive_home(folder):
    """Make folder the server's installation folder ("velkorn-archiv") while the block runs."""
    old = os.environ.get("velkorn-archiv")
    os.environ["velkorn-archiv"] = str(folder)
    try:
        yield folder
    finally:
        if old is None:
            os.environ.pop("velkorn-archiv", None)
        else:
            os.environ["velkorn-archiv"] = old


def mods_fixture():
    """The server's modules as a module fixture; assign it to a module-level
    name::

        mods = serverkit.mods_fixture()
    """

    @pytest.fixture(scope="module")
    def _fixture():
        return load_mods()

    return _fixture


def home_fixture(name, *folders):
    """An installation folder of the module's own (`folders` made inside it),
    the server's installation folder while the module runs::

        home = serverkit.home_fixture("files", "store/rs", "store/nrs", "spool")
    """

    @pytest.fixture(scope="module")
    def _fixture(tmp_path_factory):
        folder = tmp_path_factory.mktemp(name)
        for sub in folders:
            (folder / sub).mkdir(parents=True)
        with archive_home(folder):
            yield folder

    return _fixture


def users_fixture(users):
    """Sessions of `users` ({uid: (name, password)}) logged in on the module's
    `server` fixture, by user id::

        users = serverkit.users_fixture(USERS)
    """

    @pytest.fixture(scope="module")
    def _fixture(server):
        with logged_in(server, users) as u:
            yield u

    return _fixture


def set_up_storage(root):
    """A storage root as the installation sets it up: the folder and its
    marker file, without which the server writes nothing there."""
    os.makedirs(str(root), exist_ok=True)
    open(os.path.join(str(root), ".velkorn-storage"), "a").close()
    return root


def storage_profile(mods, home, db, rs, nrs):
    """The profile file of `db` in `home` with the storages of the file
    tests: the spool folder home/spool, the storage root home/store (set up)
    and its revision-safe and other area's folder names `rs` and `nrs`."""
    set_up_storage(home / "store")
    path = write_profile(mods, str(home), db)
    with open(path, "a") as f:
        f.write("[Scripts]\nuncclientspooler=%s\narchive_rs=%s\narchive_nrs=%s\nstorages=%s\n"
                % (home / "spool", rs, nrs, home / "store"))
    return path


@contextlib.contextmanager
def in_process(mods, folder, profile_path, users, workers=2, transfers=0):
    """An InProcessServer beside a module's launcher, for the tests that must
    reach into it, with a logged-in Session per user ({uid: (name, password)}):
    (server, sessions)."""
    s = InProcessServer(mods, str(folder), str(profile_path), workers=workers, transfers=transfers)
    try:
        with logged_in(s, users) as u:
            yield s, u
    finally:
        s.stop()


@contextlib.contextmanager
def logged_in(server, users):
    """One logged-in Session per user id of users ({uid: (name, password)}), closed afterwards."""
    u = {uid: Session(server, *users[uid]) for uid in users}
    try:
        yield u
    finally:
        for s in u.values():
            s.close()


class Upload:
    """One upload request of `user` on a connection of its own: `fields` of
    the request, then `answer()` and `body(pieces)` in the order the server
    asks.  `datalen=0` is written into the request by hand (the object
    writer leaves a zero out); `shortxml=False` keeps empty values."""

    def __init__(self, server, user, reqtype, shortxml=True, **fields):
        mods = self.mods = server.mods
        self.c = server.client()
        self.pending = bytearray()
        zero = fields.get("datalen") == 0
        req = mods.xml.create_request(profile="demo", userid=user.userid, sessionid=user.sid, **fields)
        req._kvqReq__reqtype = reqtype
        data = mods.xml.object_to_xml(req, shortxml=shortxml)
        data = data if isinstance(data, bytes) else data.encode("ascii")
        if zero:
            data = data.replace(b"</kvqReq>", b'<datalen typ="int">0</datalen></kvqReq>')
        self.c.sock.sendall(data)

    def answer(self, timeout=15):
        """The next answer (one at a time: a final answer may follow respSendFile at once)."""
        self.c.sock.settimeout(timeout)
        while b"</kvqReq>" not in self.pending:
            chunk = self.c.sock.recv(65536)
            assert chunk, "connection closed after %r" % bytes(self.pending)
            self.pending.extend(chunk)
        end = self.pending.index(b"</kvqReq>") + len(b"</kvqReq>")
        text = bytes(self.pending[:end])
        del self.pending[:end]
        return self.mods.xml.xml_to_object(text.decode("utf-8"))

    def body(self, pieces, close=False, pause=0):
        for p in pieces:
            self.c.sock.sendall(p)
            time.sleep(0.01)
        if pause:
            time.sleep(pause)
        if close:
            self.c.sock.shutdown(socket.SHUT_WR)

    def closed_by_server(self):
        """The server ended the connection in order: end of stream, no reset
        (a reset may take the answer with it)."""
        self.c.sock.settimeout(5)
        return self.c.sock.recv(10) == b""


def upload(server, user, pieces, gdocid=7, filename="Brief 7.docx", datalen=None, close=False, pause=0,
           reqtype="reqSyncDoc", **kw):
    """One upload with one body: the request, then (when asked for) the
    pieces of the body; returns (respSendFile or None, the final answer,
    whether the server closed the connection)."""
    body = b"".join(pieces)
    u = Upload(server, user, reqtype, gdocid=gdocid, filename=filename,
               datalen=len(body) if datalen is None else datalen, **kw)
    first = u.answer(10)
    if first.reqtype != "respSendFile":
        return None, first, u.closed_by_server()
    u.body(pieces, close, pause)
    final = u.answer(15)
    return first, final, u.closed_by_server()


def changed(cls, **attrs):
    """An object of an administration save: `cls` with `attrs` set, marked as changed."""
    obj = cls()
    obj.modified = True
    for k, v in attrs.items():
        setattr(obj, k, v)
    return obj


# The history entries of the retention-date jobs that administration saves
# queue (run by some process's worker after the answer): 131 an archive's
# lifetime job begins (value2 the archive), 128 a recalculation begins
# (userid the requester, value1 the number of archives), 127 / 130 one of
# its archives done / without documents (value2 / value1 the archive), 129
# a job ends (value2 its last archive).
EXPIRY_JOB_TASKS = (127, 128, 129, 130, 131)


def expiry_job_history(db, ends=0, deadline=20):
    """The retention-date jobs' entries (taskid, userid, value1, value2) in
    the order written, once `ends` jobs have ended (or the deadline passed)."""
    end = time.time() + deadline
    while True:
        rows = db.query("SELECT taskid, userid, value1, value2 FROM sys_history WHERE gdocid = 0 AND taskid IN %s "
                        "ORDER BY historyid" % (EXPIRY_JOB_TASKS,))
        if sum(r[0] == 129 for r in rows) >= ends or time.time() > end:
            return rows
        time.sleep(0.05)


@contextlib.contextmanager
def history_refused(db):
    """A trigger that refuses every history entry, the statement that each
    writing request runs last: what the request wrote before must go back."""
    db.execute("CREATE TRIGGER refuse_history BEFORE INSERT ON sys_history FOR EACH ROW "
               "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'")
    try:
        yield
    finally:
        db.execute("DROP TRIGGER refuse_history")

"""Files sent to clients: the response header followed by exactly the
announced bytes, the is-latest answers, the stock image of an empty
document image, the shared cache of small files and a file that shrinks
while it is sent.  Through the running server with a logged-in client, over
plain TCP and over TLS (where the header travels with the file's first
piece), and on a worker object where the pieces of one transfer must be
seen."""
import datetime
import hashlib
import logging
import os
import queue
import socket
import time

import pytest

import vkdb
from serverkit import InProcessServer, Session, load_mods, make_certs, read_answer, server_object, write_profile

db36 = vkdb.database_fixture(36)

PW = "pw-download"
TESTED = "reqPreview"
PLAN = {}
RESULTS = queue.Queue()


def _send_test(self):
    """Test handler: sends the planned file with the planned arguments."""
    p = PLAN
    RESULTS.put(self.send_file_to_client(p["doc"], p["path"], **p.get("kw", {})))


@pytest.fixture(scope="module")
def mods():
    """The modules, with the worker's handler of one request type (a type
    that clients may send) replaced by the test handler."""
    m = load_mods()
    w = m.core.VelkornWorkerThread
    saved = w.__dict__.get(TESTED)
    setattr(w, TESTED, _send_test)
    yield m
    if saved is None:
        delattr(w, TESTED)
    else:
        setattr(w, TESTED, saved)


class OwnWayServer(InProcessServer):
    """Its clients speak the server's own way: TLS when it has certificates."""

    def client(self, tls=None):
        return super().client(self.tls if tls is None else tls)


@pytest.fixture(scope="module", params=["plain", "tls"])
def server(request, mods, db36, tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("download-" + request.param))
    if request.param == "tls":
        make_certs(folder)
    db36.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (1, 'admin', %s, "
                 "'enabled,admin') ON DUPLICATE KEY UPDATE userpass=VALUES(userpass)", (PW,))
    # In-process: a request type's handler is replaced by the test's own (it
    # sends the planned file with the planned arguments), and the tests look
    # into the file cache's own tables and settings.
    s = OwnWayServer(mods, folder, write_profile(mods, folder, db36))
    assert s.tls is (request.param == "tls")
    s.folder = folder
    yield s
    s.stop()


@pytest.fixture
def srv(server):
    """The server object with the defaults restored and an empty cache."""
    o = server.srv
    o.split_size, o.cache_size, o.cache_maxlen, o.develop = 256 * 1024, 100, 1024 * 1024, False
    o.cache.clear()
    o.cached.clear()
    while not RESULTS.empty():
        RESULTS.get()
    return o


class Client(Session):
    def get(self, doc, path, gdocid=12, kw=None, **fields):
        """Sends the request; returns (header, bytes after it, handler result)."""
        PLAN.clear()
        PLAN.update(doc=doc, path=path, kw=kw or {})
        self.send(TESTED, gdocid=gdocid, **fields)
        head, data = read_answer(self.mods, self.c.sock)
        try:
            return head, data, RESULTS.get(timeout=10)
        except queue.Empty:
            raise AssertionError("handler did not end: %r %r" % (head.reqtype, head.data))


@pytest.fixture
def client(server, mods, srv):
    s = Client(server, "admin", PW)
    yield s
    s.c.close()


def new_doc(mods, docloc="", extloc=""):
    d = mods.doc.VelkornDocument()
    d.gdocid, d.docloc, d.extloc = 12, docloc, extloc
    return d


def write(path, data, mtime=None):
    with open(path, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


# ------------------------------------------------------------------ answers instead of the file

def test_missing_unreadable_and_empty_files(client, server, mods):
    f = server.folder
    doc = new_doc(mods)
    missing = os.path.join(f, "nothing.tif")
    folder = os.path.join(f, "a-folder")
    os.makedirs(folder, exist_ok=True)
    empty = write(os.path.join(f, "empty-doc.pdf"), b"")
    cases = [  # path, extra request fields, reqtype, errortext
        (missing, {}, "respError", "Der Server kann die Datei nicht finden!"),
        (missing, {"filehash": "0" * 40}, "respError", "Der Server kann die Datei nicht finden!"),
        (folder, {}, "respDocError", None),
        (empty, {}, "respDocError", "Datei ist leer (0Kb) %s" % empty),
    ]
    for path, fields, reqtype, errortext in cases:
        head, data, result = client.get(doc, path, **fields)
        got = head.errortext.rstrip("\r\n") if head.errortext else None
        assert (head.reqtype, got, data, result) == (reqtype, errortext, b"", False), path
        if reqtype == "respError" or errortext:
            assert head.datatype == "VelkornDocument" and head.data.gdocid == 12
        else:
            assert (head.datatype, head.data) == ("text", "Fehler beim Lesen der Datei")
    # the connection still serves the next request
    ok = write(os.path.join(f, "ok.bin"), b"abc")
    assert client.get(doc, ok)[1] == b"abc"


def test_stock_image_for_an_empty_document_image(client, server, mods, srv):
    f = server.folder
    stock = os.urandom(3000)
    empty_time = time.mktime((2024, 5, 6, 7, 8, 9, 0, 0, -1))
    cases = [  # file name, display location of the document, stock present, stock sent
        ("a.TIF", "same", True, True),
        ("b.tiff", "same", True, False),
        ("c.tif", "same", False, False),
        ("d.tif", "upper", True, False),  # differs from the display location in case only
        ("e.tif", "other", True, False),
    ]
    for name, display, present, sent in cases:
        path = write(os.path.join(f, name), b"", empty_time)
        stock_path = os.path.join(f, "empty.tif")
        if present:
            write(stock_path, stock)
        elif os.path.exists(stock_path):
            os.remove(stock_path)
        loc = {"same": path, "upper": path.upper(), "other": path + ".x"}[display]
        doc = new_doc(mods, docloc="", extloc=loc) if name == "a.TIF" else new_doc(mods, docloc=loc)
        head, data, result = client.get(doc, path)
        if sent:
            assert (head.reqtype, head.filename, int(head.datalen), data) == ("respDoc", "empty.tif", 3000, stock)
            assert head.filedate == datetime.datetime(2024, 5, 6, 7, 8, 9) and result is True
            assert (12, stock_path) in srv.cached
        else:
            assert (head.reqtype, head.errortext) == ("respDocError", "Datei ist leer (0Kb) %s\r\n" % path), name


def test_is_latest_by_date_and_hash(client, server, mods):
    body = b"current copy" * 100
    t = time.mktime((2023, 1, 2, 3, 4, 5, 0, 0, -1))
    path = write(os.path.join(server.folder, "latest.bin"), body)
    os.utime(path, ns=(int(t * 1e9) + 700_000_000, int(t * 1e9) + 700_000_000))  # with a fraction
    sha = hashlib.sha1(body).hexdigest()
    doc = new_doc(mods)
    same = datetime.datetime(2023, 1, 2, 3, 4, 5)
    cases = [  # request fields, caller's hash, answer, header hash
        ({"filedate": same}, None, "respIsLatest", None),
        ({"filedate": same, "filehash": "f" * 40}, None, "respIsLatest", None),  # date first
        ({"filedate": same + datetime.timedelta(seconds=1)}, "given", "respDoc", "given"),
        ({"filedate": same - datetime.timedelta(seconds=1)}, None, "respDoc", None),
        ({"filehash": sha}, None, "respIsLatest", None),
        ({"filehash": sha.upper()}, "given", "respDoc", sha),
        ({"filehash": "0" * 40}, "given", "respDoc", sha),
        ({}, "given", "respDoc", "given"),
    ]
    for fields, given, reqtype, header_hash in cases:
        kw = {"filehash": given} if given else {}
        head, data, result = client.get(doc, path, kw=kw, **fields)
        assert head.reqtype == reqtype, fields
        if reqtype == "respDoc":
            assert (data, head.filehash, result) == (body, header_hash, True), fields
            assert head.filedate in (same, None)  # from disk with the date, from the cache without
        else:
            assert (data, result) == (b"", False)


def test_pieces_sizes_and_develop_dump(client, server, mods, srv, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    srv.split_size = 1000
    srv.cache_maxlen = 0
    for size in (0, 1000, 1001, 4567):
        path = write(os.path.join(server.folder, "size%d.tif" % size), os.urandom(size))
        stock = os.path.join(server.folder, "empty.tif")
        write(stock, b"")
        doc = new_doc(mods, docloc=path)
        head, data, result = client.get(doc, path)
        if size == 0:  # the stock image of 0 bytes: a header without bytes
            assert (head.reqtype, head.datalen, head.filename, data) == ("respDoc", None, "empty.tif", b"")
        else:
            assert (head.reqtype, int(head.datalen), len(data)) == ("respDoc", size, size)
            assert data == open(path, "rb").read() and result is True
    # develop: the header also lands in "<gdocid>.xml", for a file by name too
    srv.develop = True
    path = write(os.path.join(server.folder, "named.txt"), b"named")
    head, data, _ = client.get(new_doc(mods), path, gdocid=-1)
    assert data == b"named"
    dumped = (tmp_path / "-1.xml").read_bytes()
    assert dumped.startswith(b"<") and mods.xml.xml_to_object(dumped.decode()).reqtype == "respDoc"


def test_cache_hits_reload_eviction_and_dontcache(client, server, mods, srv):
    srv.cache_size, srv.cache_maxlen = 2, 1000
    f = server.folder
    doc = new_doc(mods)
    a, b, c = (write(os.path.join(f, n), n.encode() * 10) for n in ("ca", "cb", "cc"))
    big = write(os.path.join(f, "big"), b"x" * 1000)  # exactly cache_maxlen: not cached
    head, data, _ = client.get(doc, a)
    assert head.filedate is not None and list(srv.cached) == [(12, a)]
    head, data, _ = client.get(doc, a)
    assert head.filedate is None and data == b"ca" * 10  # from the cache
    client.get(doc, big)
    assert (12, big) not in srv.cached
    # another document id is another entry; dontcache never inserts but still reads
    client.get(doc, b, gdocid=13, kw={"dontcache": True})
    assert (13, b) not in srv.cached
    client.get(doc, b, gdocid=13)
    head, data, _ = client.get(doc, b, gdocid=13, kw={"dontcache": True})
    assert head.filedate is None
    # FIFO: a third file pushes out the oldest inserted, even though it was just used
    client.get(doc, a)
    client.get(doc, c)
    assert list(srv.cached) == [(13, b), (12, c)] and set(srv.cache) == set(srv.cached)
    # a file written anew is read anew and cached again: of another size,
    # and of the same size (another process may have replaced it and
    # cleared only its own cache)
    for body in (b"changed", b"CHANGED"):
        write(c, body)
        head, data, _ = client.get(doc, c)
        assert (head.filedate is not None, data) == (True, body)
        assert srv.cache[(12, c)][1].getvalue() == body


def test_shrinking_file_closes_the_connection(client, server, mods, srv):
    srv.split_size = 64 * 1024
    srv.cache_maxlen = 0
    size = 48 * 1024 * 1024
    path = os.path.join(server.folder, "shrinks.bin")
    with open(path, "wb") as f:
        f.truncate(size)
    # the client reads the header, the file shrinks, then the client reads on
    head, data = None, None
    PLAN.clear()
    PLAN.update(doc=new_doc(mods), path=path)
    client.c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    client.send(TESTED, gdocid=12)
    head, data = read_answer(mods, client.c.sock, stop_after_header=lambda: os.truncate(path, 1000))
    assert head.reqtype == "respDoc" and int(head.datalen) == size
    assert len(data) < size  # the connection ended instead of hanging or sending other bytes
    assert RESULTS.get(timeout=10) is False


def test_slow_reader_gets_every_byte_and_the_next_answer(client, server, mods, srv):
    """Pieces of an odd size that the client takes slowly: the server waits
    for room on the connection between and within pieces; the bytes come
    whole and in order, and the next answer on the connection starts right
    after them."""
    srv.split_size = 1024 * 1024 + 7
    srv.cache_maxlen = 0
    body = os.urandom(5 * 1024 * 1024 + 123)
    path = write(os.path.join(server.folder, "slow.bin"), body)
    small = write(os.path.join(server.folder, "small.bin"), b"after")
    client.c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    PLAN.clear()
    PLAN.update(doc=new_doc(mods), path=path)
    client.send(TESTED, gdocid=12)
    head, data = read_answer(mods, client.c.sock, timeout=60, stop_after_header=lambda: time.sleep(0.5))
    assert (head.reqtype, int(head.datalen), hashlib.sha1(data).hexdigest()) == \
        ("respDoc", len(body), hashlib.sha1(body).hexdigest())
    assert RESULTS.get(timeout=10) is True
    head, data, result = client.get(new_doc(mods), small)
    assert (head.reqtype, data, result) == ("respDoc", b"after", True)


# ------------------------------------------------------------------ one transfer seen piece by piece

class FakeSock:
    def __init__(self, on_send=None):
        self.sent, self.on_send, self.shut = [], on_send, False

    def sendall(self, data):
        self.sent.append(bytes(data))
        if self.on_send:
            self.on_send(self)

    def shutdown(self, how):
        self.shut = True


@pytest.fixture(scope="module")
def worker(mods, db36, tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("pieces"))
    w = mods.core.VelkornWorkerThread(server_object(mods, folder, write_profile(mods, folder, db36)))
    w.folder = folder
    return w


def run(mods, worker, path, sock, **kw):
    worker._job = mods.xml.create_request(reqtype=TESTED, profile="demo", gdocid=12)
    worker._job.sock = sock
    return worker.send_file_to_client(new_doc(mods), path, **kw)


def test_piece_sizes(mods, worker):
    worker.kvqserver.split_size = 100
    worker.kvqserver.cache_maxlen = 0
    for size, pieces in [(100, [100]), (101, [100, 1]), (250, [100, 100, 50])]:
        path = write(os.path.join(worker.folder, "p%d" % size), os.urandom(size))
        s = FakeSock()
        assert run(mods, worker, path, s) is True
        assert [len(p) for p in s.sent[1:]] == pieces
        assert b"".join(s.sent[1:]) == open(path, "rb").read()


def test_buffer_closed_between_pieces_finishes_from_disk(mods, worker, caplog):
    srv = worker.kvqserver
    srv.split_size, srv.cache_maxlen, srv.cache_size = 10, 1000, 5
    body = bytes(range(95))
    path = write(os.path.join(worker.folder, "closing"), body)
    assert run(mods, worker, path, FakeSock()) is True  # fills the cache
    buf = srv.cache[(12, path)][1]

    def close_after_two(sock):
        if len(sock.sent) == 3:  # header and two pieces
            buf.close()
    s = FakeSock(close_after_two)
    with caplog.at_level(logging.WARNING):
        assert run(mods, worker, path, s) is True
    assert b"".join(s.sent[1:]) == body and b"filedate" not in s.sent[0].lower()
    assert "streamed = 20" in caplog.text


def test_shrinking_file_piece_by_piece(mods, worker, caplog):
    srv = worker.kvqserver
    srv.split_size, srv.cache_maxlen = 10, 1000
    path = write(os.path.join(worker.folder, "shrink"), b"y" * 100)
    s = FakeSock(lambda sock: len(sock.sent) == 2 and os.truncate(path, 15))
    with caplog.at_level(logging.ERROR):
        assert run(mods, worker, path, s) is False
    assert [len(p) for p in s.sent[1:]] == [10, 5] and s.shut
    assert "Konnte nicht von der Datei lesen" in caplog.text
    assert (12, path) not in srv.cached


def test_send_failures(mods, worker, caplog):
    class Failing(FakeSock):
        def __init__(self, exc, after):
            super().__init__()
            self.exc, self.after = exc, after

        def sendall(self, data):
            if len(self.sent) >= self.after:
                raise self.exc
            super().sendall(data)
    worker.kvqserver.split_size = 10
    path = write(os.path.join(worker.folder, "fail"), b"z" * 50)
    for exc, after, text in [(TimeoutError(), 1, "Socket-timeout"), (ConnectionResetError(), 1, "Client scheint weg"),
                             (ConnectionResetError(), 0, "Client scheint weg")]:
        caplog.clear()
        with caplog.at_level(logging.WARNING):
            assert run(mods, worker, path, Failing(exc, after)) is False
        assert text in caplog.text


def test_cache_lock_is_free_during_a_send(mods, worker):
    """A client that does not read holds only its own transfer."""
    srv = worker.kvqserver
    srv.split_size, srv.cache_maxlen = 10, 1000
    path = write(os.path.join(worker.folder, "slow"), b"s" * 100)
    run(mods, worker, path, FakeSock())
    seen = []

    def on_send(sock):
        if len(sock.sent) == 2:
            got = worker.cachelock.acquire(timeout=5)
            seen.append(got)
            if got:
                worker.cachelock.release()
    run(mods, worker, path, FakeSock(on_send))
    assert seen == [True]


def test_filehash(mods, worker):
    path = write(os.path.join(worker.folder, "h"), b"x" * 5000)
    assert worker.get_filehash(path) == hashlib.sha1(b"x" * 5000).hexdigest()
    assert worker.get_filehash(None) is None
    assert worker.get_filehash(path + ".missing") is None

import logging
import os
import queue
import socket
import sys
import threading
import time
import types

sys.path.insert(0, os.path.dirname(__file__))
from cpp_harness import Profile, Records, make_server, own_folder  # noqa: E402

import kvq_t  # noqa: E402

W = kvq_t.VelkornWorkerThread
W.worker_queue_wait = 0.05


class Conn:
    invalidated = False


class Proc:
    def __init__(self):
        self.calls = []

    def tasks_to_queue(self):
        self.calls.append(("tasks_to_queue", self._job))


class Worker(W):
    """The loop with the handlers a test needs (the real constructor needs the database)."""

    def __init__(self, kvqserver):
        threading.Thread.__init__(self)
        self.stopsignal = False
        self.kvqserver = kvqserver
        self.running = False
        self.db = {"demo": Conn()}
        self.kvqProcessing = Proc()
        self.reconnects = []
        self.served = []

    def reqSearch(self):
        self.served.append(self._job.reqtype)

    def reqSaveResub(self):
        self._job.sock.sendall(b"partial")
        self._job.need_reconnect = True

    def reqDoc(self):
        self._job.sock.sendall(b"half an answer")
        raise RuntimeError("handler failed")

    def set_expired_for_archive(self):
        self.served.append("set_expired_for_archive")

    def reconnect(self, profile):
        self.reconnects.append(profile)
        self.db[profile] = Conn()
        return True


# the server's home: a folder of this test's own
home = own_folder(prefix="vk-worker-")
srv = make_server(home, Profile("demo"))
rec = Records()
logging.getLogger("Main").addHandler(rec)
w = Worker(srv)
w.start()
a, b = socket.socketpair()
b.settimeout(5)


def job(**kw):
    r = kvq_t.kvqReq(profile="demo", sock=a, gdocid=42, **kw)
    W.queue.put(r)
    return srv.resultqueue.get(timeout=5)


def answer():
    buf = b""
    while not buf.endswith(b"</kvqReq>"):
        buf += b.recv(4096)
    return buf.decode()


try:
    # unknown handler, empty type and a control operation: general error answer
    for t in ("reqNoSuchThing", "", "shutdown", "run"):
        j = job(reqtype=t)
        assert j.error == 3, (t, j.error)
        a_ = answer()
        assert "respError" in a_ and "<userid>0</userid>" in a_ and "<gdocid>42</gdocid>" in a_ \
            and "Allgemeiner Serverfehler" in a_, a_
    # asjson: the error text as data, parameter json; "asjsonparam" does not select it
    j = job(reqtype="reqNoSuchThing", parameter="x;asjson")
    a_ = answer()
    assert j.parameter == ["x", "asjson"] and "<parameter>json</parameter>" in a_ and "konnte nicht gefunden" in a_, a_
    j = job(reqtype="reqNoSuchThing", parameter="asjsonparam")
    assert "Allgemeiner Serverfehler" in answer()
    # a handler runs, nothing more is sent
    j = job(reqtype="reqSearch")
    assert not j.error and w.served[-1] == "reqSearch"
    # task names go only to the processing object's task operations
    j = job(reqtype="reqGetOCRText", tasks=[types.SimpleNamespace(task="tasks_to_queue")])
    assert not j.error and w.kvqProcessing.calls[-1] == ("tasks_to_queue", j)
    j = job(reqtype="reqGetOCRText", tasks=[types.SimpleNamespace(task="reqSearch")])
    assert j.error == 3 and "reqSearch" in j.errortext and w.served == ["reqSearch"]
    answer()
    # internal job types: only without a socket
    j = job(reqtype="set_expired_for_archive")
    assert j.error == 3 and "set_expired_for_archive" not in w.served
    answer()
    r = kvq_t.kvqReq(profile="demo", reqtype="set_expired_for_archive")
    W.queue.put(r)
    assert srv.resultqueue.get(timeout=5) is r and not r.error and w.served[-1] == "set_expired_for_archive"
    # a handler that throws after a partial answer: the general error answer follows
    j = job(reqtype="reqDoc")
    assert j.error == 4
    a_ = answer()
    assert a_.startswith("half an answer") and "respError" in a_
    # need_reconnect: reconnect after the answer, nothing more sent
    j = job(reqtype="reqSaveResub")
    assert w.reconnects == ["demo"] and b.recv(100) == b"partial"
    # an invalidated connection is reconnected before the job
    srv.con.main.engine = object()
    w.db["demo"].invalidated = True
    j = job(reqtype="reqSearch")
    assert not j.error and w.reconnects == ["demo", "demo"]
    # ... and without an engine the job fails before its handler
    srv.con.main.engine = None
    w.db["demo"].invalidated = True
    j = job(reqtype="reqSearch")
    assert j.error == 1 and "Keine Verbindung zu Datenbank" in j.errortext and w.served.count("reqSearch") == 2
    answer()
    w.db["demo"].invalidated = False
    # a profile without connection: worker error
    j = kvq_t.kvqReq(profile="nowhere", sock=a, reqtype="reqSearch")
    W.queue.put(j)
    assert srv.resultqueue.get(timeout=5).error == 4, (w.is_alive(), rec.messages()[-5:])
    answer()
    # a client that went away: only a warning
    a.close()
    j = kvq_t.kvqReq(profile="demo", sock=a, reqtype="reqNope")
    W.queue.put(j)
    srv.resultqueue.get(timeout=5)
    assert any("Client scheint weg zu sein" in m for m in rec.messages(logging.WARNING))
    # shutdown with jobs in the queue: they are served first
    for _ in range(3):
        W.queue.put(kvq_t.kvqReq(profile="demo", reqtype="reqSearch"))
    w.shutdown()
    w.join(5)
    assert not w.is_alive() and w.running is False and srv.resultqueue.qsize() == 3
finally:
    w.shutdown()
    w.join(5)
    a.close()
    b.close()
    logging.getLogger("Main").removeHandler(rec)

# external program runner through the worker
out = W._timeoutprocess(w, ["/bin/sh", "-c", "printf abc"])
assert out == (False, 0, ("abc", "")), repr(out)
try:
    W._timeoutprocess(w, ["/bin/sh", "-c", "printf '\\201'"])
except UnicodeDecodeError:
    pass
else:
    raise AssertionError("0x81 decoded")
t = W._timeoutprocess(w, ["/bin/sleep", "5"], 0)
assert t[0] is True and t[1] is None

# --- the connector and a worker: a request that comes while the worker
# still finishes the one before (after its answer) is read once that ends.
# The connector's loop waits long here: only the end of the request, which
# wakes it once the worker lets the GIL go, brings the second answer in time.
from cpp_harness import Running, read_answer, req  # noqa: E402


class Lingering(Worker):
    """Answers reqSearch at once and goes on working until `release` is set."""

    release = threading.Event()
    answered = threading.Event()

    def reqSearch(self):
        self._job.sock.sendall(("<kvqReq><gdocid>%d</gdocid></kvqReq>" % self._job.gdocid).encode())
        self.served.append(self._job.gdocid)
        self.answered.set()
        if self._job.gdocid == 1:
            assert self.release.wait(10)


srv = make_server(own_folder(prefix="vk-worker-"), Profile("demo"))
srv.requestqueue = W.queue
srv.authuser["demo"][(7, "S1")] = []
srv.active_user["demo"][(7, "S1")] = None
r = Running(srv, select_timeout=30)
w = Lingering(srv)
w.start()
try:
    c = r.client()
    for pieces in (1, 2):  # the next request whole, or its end after the first request's end
        Lingering.release.clear()
        Lingering.answered.clear()
        c.sendall(req(reqtype="reqSearch", userid=7, sessionid="S1", gdocid=1))
        assert "<gdocid>1</gdocid>" in read_answer(c, timeout=10)
        assert Lingering.answered.wait(10)
        nxt = req(reqtype="reqSearch", userid=7, sessionid="S1", gdocid=2)
        cut = len(nxt) if pieces == 1 else len(nxt) - 5
        c.sendall(nxt[:cut])
        time.sleep(0.3)  # the connector has seen the bytes and waits for the end
        assert w.served[-1] == 1
        Lingering.release.set()
        if cut < len(nxt):
            time.sleep(0.1)
            c.sendall(nxt[cut:])
        assert "<gdocid>2</gdocid>" in read_answer(c, timeout=10)
        assert w.served[-2:] == [1, 2]
    c.close()
finally:
    Lingering.release.set()
    w.shutdown()
    w.join(5)
    r.conn.shutdown()
    r.wake()  # wakes the loop to see the stop
    r.stop()

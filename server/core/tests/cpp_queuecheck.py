import logging
import os
import sys
import time
import types

sys.path.insert(0, os.path.dirname(__file__))
from cpp_harness import Records, own_folder  # noqa: E402

import kvq_t  # noqa: E402

inst = own_folder()
main_q = os.path.join(inst, "queue")
os.makedirs(main_q)
for n in ("a.job", "b.job", "c.JOB.job", "d.cng", "e.cng", ".hidden.job", "x.txt", "y.jobx", "z", "w.cn"):
    open(os.path.join(main_q, n), "w").close()
os.makedirs(os.path.join(main_q, "sub.job"))  # an entry too, as the pattern sees it
other = own_folder()
os.makedirs(os.path.join(other, "queue"))
open(os.path.join(other, "queue", "1.job"), "w").close()

ini_one = {"multiqueue": {"multiqueueserverpath01": other, "multiqueueserverpath02": "",
                          "somethingelse03": other, "multiqueueserverpath04": "/does/not/exist"}}


class Prof:
    def __init__(self, ini):
        self.ini = ini


class Con:
    profiles = ["one", "two"]
    items = {"one": Prof(ini_one), "two": Prof({})}

    def __getitem__(self, k):
        return self.items[k]


srv = types.SimpleNamespace(con=Con(), kvqpath=inst, queue_counts={"one": {}, "two": {}})
rec = Records()
log = logging.getLogger("Main.VelkornQueueCheck")
log.addHandler(rec)
log.setLevel(logging.DEBUG)
q = kvq_t.VelkornQueueCheck(srv)
q.pass_seconds = 0.05
try:
    t0 = time.time()
    q.start()
    while not srv.queue_counts["two"] and time.time() - t0 < 60:
        time.sleep(0.01)
    first = time.time() - t0
    assert srv.queue_counts["two"], "no count published"
    assert 0.08 <= first, first  # not before the second pass
    # 6 entries: a, b, c.JOB.job, sub.job and d, e; not the hidden one
    assert srv.queue_counts == {"one": {"Hauptserver": 6, "Queueserver 01": 1}, "two": {"Hauptserver": 6}}, srv.queue_counts
    assert any("Pfad nicht erreichbar /does/not/exist/queue" in m for m in rec.messages(logging.ERROR)), rec.messages()
    # a folder that disappears keeps its last count
    os.remove(os.path.join(other, "queue", "1.job"))
    os.rmdir(os.path.join(other, "queue"))
    n_err = len(rec.messages(logging.ERROR))
    while len(rec.messages(logging.ERROR)) < n_err + 2 and time.time() - t0 < 10:
        time.sleep(0.01)
    assert srv.queue_counts["one"]["Queueserver 01"] == 1
    q.shutdown()
    q.join(5)
    assert not q.is_alive() and any(m.endswith("stopped") for m in rec.messages())
finally:
    q.shutdown()  # also after a failing assert: the thread would hold the interpreter's end
    q.join(5)
    log.removeHandler(rec)

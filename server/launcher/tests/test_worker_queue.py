"""Which idle worker takes the next job of the workers' queue: the standard
library's queue under newest_waiter_first, and the server's own JobQueue."""
import queue
import threading
import time

import pytest

import kvqServerCore as core
import velkorn_server


def python_queue():
    q = queue.Queue(0)
    velkorn_server.newest_waiter_first(q)
    velkorn_server.newest_waiter_first(q)        # twice changes nothing
    return q


KINDS = {"queue.Queue": python_queue, "JobQueue": core.JobQueue}


def waiting(q):
    return q.waiting if isinstance(q, core.JobQueue) else len(q.not_empty._waiters)


def waiting_getters(q, names):
    """Threads that start waiting on `q` one after the other, in the order
    of `names`; each records (name, job) when it gets one."""
    got, threads = [], []
    for name in names:
        t = threading.Thread(target=lambda n=name: got.append((n, q.get(True, 30))), daemon=True)
        t.start()
        # the next thread starts only once this one waits
        deadline = time.time() + 30
        while waiting(q) < len(threads) + 1:
            assert time.time() < deadline, "the getter does not wait"
            time.sleep(0.001)
        threads.append(t)
    return got, threads


@pytest.mark.parametrize("kind", KINDS)
def test_the_worker_idle_last_takes_the_next_job(kind):
    q = KINDS[kind]()
    got, threads = waiting_getters(q, ["first", "second", "third"])
    for job, taker in (("a", 2), ("b", 1), ("c", 0)):
        q.put(job)
        threads[taker].join(30)
        assert not threads[taker].is_alive()
    assert got == [("third", "a"), ("second", "b"), ("first", "c")]


@pytest.mark.parametrize("kind", KINDS)
def test_jobs_keep_their_order(kind):
    q = KINDS[kind]()
    for job in range(100):
        q.put(job)
    assert q.qsize() == 100 and not q.empty()
    assert [q.get(True, 1) for _ in range(100)] == list(range(100))
    assert q.empty()


@pytest.mark.parametrize("kind", KINDS)
def test_a_getter_that_timed_out_leaves_the_waiters(kind):
    q = KINDS[kind]()
    with pytest.raises(queue.Empty):
        q.get(True, 0.01)
    assert waiting(q) == 0
    got, threads = waiting_getters(q, ["late"])
    q.put("x")
    threads[0].join(30)
    assert got == [("late", "x")]


def test_a_queue_without_the_waiter_list_is_left_as_it_is():
    q = queue.SimpleQueue()
    velkorn_server.newest_waiter_first(q)
    q.put(1)
    assert q.get_nowait() == 1


def test_the_job_queue_answers_as_the_standard_queue():
    # The calls that the request queue's users make, with the standard
    # library's answers and errors.
    for q in (queue.Queue(0), core.JobQueue()):
        assert (q.maxsize, q.full(), q.empty(), q.qsize()) == (0, False, True, 0)
        with pytest.raises(queue.Empty):
            q.get_nowait()
        with pytest.raises(queue.Empty):
            q.get(False)
        with pytest.raises(ValueError, match="'timeout' must be a non-negative number"):
            q.get(True, -1)
        q.put("a", True, None)
        q.put_nowait("b")
        q.put("c", block=False)
        assert [q.get(), q.get(timeout=1), q.get_nowait()] == ["a", "b", "c"]
        q.task_done(), q.task_done(), q.task_done()
        q.join()                                  # all done: returns at once
        with pytest.raises(ValueError, match="task_done\\(\\) called too many times"):
            q.task_done()


def test_join_waits_for_every_job_done():
    q = core.JobQueue()
    q.put(1)
    joined = threading.Event()
    t = threading.Thread(target=lambda: (q.join(), joined.set()), daemon=True)
    t.start()
    assert q.get_nowait() == 1
    assert not joined.wait(0.1)
    q.task_done()
    assert joined.wait(30)


def test_many_workers_take_every_job_once():
    # Workers that give up waiting (short time-outs) while jobs are handed
    # out must neither lose a job nor get one twice.
    q, got, lock = core.JobQueue(), [], threading.Lock()
    n_jobs, stop = 20000, threading.Event()

    def worker():
        while not stop.is_set() or not q.empty():
            try:
                job = q.get(True, 0.0005)
            except queue.Empty:
                continue
            with lock:
                got.append(job)

    workers = [threading.Thread(target=worker, daemon=True) for _ in range(8)]
    for w in workers:
        w.start()
    for job in range(n_jobs):
        q.put(job)
        if job % 50 == 0:
            time.sleep(0.0003)
    deadline = time.time() + 60
    while len(got) < n_jobs and time.time() < deadline:
        time.sleep(0.01)
    stop.set()
    for w in workers:
        w.join(30)
    assert sorted(got) == list(range(n_jobs))

"""Which idle worker takes the next job of the workers' queue."""
import queue
import threading
import time

import velkorn_server


def waiting_getters(q, names):
    """Threads that start waiting on `q` one after the other, in the order
    of `names`; each records (name, job) when it gets one."""
    got, threads = [], []
    for name in names:
        t = threading.Thread(target=lambda n=name: got.append((n, q.get(True, 30))), daemon=True)
        t.start()
        # the next thread starts only once this one waits
        deadline = time.time() + 30
        while len(q.not_empty._waiters) < len(threads) + 1:
            assert time.time() < deadline, "the getter does not wait"
            time.sleep(0.001)
        threads.append(t)
    return got, threads


def test_the_worker_idle_last_takes_the_next_job():
    q = queue.Queue(0)
    velkorn_server.newest_waiter_first(q)
    velkorn_server.newest_waiter_first(q)        # twice changes nothing
    got, threads = waiting_getters(q, ["first", "second", "third"])
    for job, taker in (("a", 2), ("b", 1), ("c", 0)):
        q.put(job)
        threads[taker].join(30)
        assert not threads[taker].is_alive()
    assert got == [("third", "a"), ("second", "b"), ("first", "c")]


def test_jobs_keep_their_order():
    q = queue.Queue(0)
    velkorn_server.newest_waiter_first(q)
    for job in range(100):
        q.put(job)
    assert [q.get(True, 1) for _ in range(100)] == list(range(100))


def test_a_getter_that_timed_out_leaves_the_waiters():
    q = queue.Queue(0)
    velkorn_server.newest_waiter_first(q)
    try:
        q.get(True, 0.01)
    except queue.Empty:
        pass
    assert len(q.not_empty._waiters) == 0
    got, threads = waiting_getters(q, ["late"])
    q.put("x")
    threads[0].join(30)
    assert got == [("late", "x")]


def test_a_queue_without_the_waiter_list_is_left_as_it_is():
    q = queue.SimpleQueue()
    velkorn_server.newest_waiter_first(q)
    q.put(1)
    assert q.get_nowait() == 1

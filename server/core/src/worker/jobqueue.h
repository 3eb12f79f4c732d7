// JobQueue: the Python face of the workers' job queue (HandOffQueue of
// worker/handoff.h over Python objects).  It answers the calls that the
// queue's users make of the standard library's unbounded queue.Queue (put,
// get with block and timeout, the _nowait forms, qsize, empty, full,
// maxsize 0, task_done, join, queue.Empty when nothing came), and hands each
// job to the worker that became idle last.  The connector and the workers
// call it directly from C++: a put is one short lock, and a worker waits for
// its next job without the interpreter's lock and takes the lock only once
// it has one.
#pragma once

#include <pybind11/pybind11.h>

#include "worker/handoff.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;
    class Waker;

    class JobQueue {
    public:
        JobQueue() = default;
        ~JobQueue();  // with the GIL (the Python object's end): drops what is queued
        JobQueue(const JobQueue&) = delete;
        JobQueue& operator=(const JobQueue&) = delete;

        // GIL held.
        void put(py::handle item);
        // Takes over the reference `item`; needs no GIL (a caller that is
        // about to let the GIL go puts after that, so that the worker it
        // wakes finds the lock free).  `front`: before the jobs waiting.
        void put_owned(PyObject* item, bool front = false) { q_.put(item, front); }
        // The next job, waiting at most `timeout` seconds (negative: without
        // limit) with the GIL let go; a null object when none came.  GIL held.
        // `wake` (may be null) is woken once the GIL is let go, or at once
        // when a job is there without a wait.
        py::object get(double timeout, Waker* wake = nullptr);

        HandOffQueue<PyObject*>& items() { return q_; }

    private:
        HandOffQueue<PyObject*> q_;  // owned references
    };

    // Creates the type JobQueue in `m`.
    void register_job_queue(py::module_ m);
    // The queue behind `obj`, or null when `obj` is no JobQueue (a test's
    // wrapper, a queue.Queue set by hand): then the caller goes through its
    // Python methods.
    JobQueue* job_queue_of(py::handle obj);

}  // namespace )

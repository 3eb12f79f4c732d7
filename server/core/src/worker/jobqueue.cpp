// The workers' job queue as Python sees it (see jobqueue.h).
#include "worker/jobqueue.h"

#include <chrono>

#include "core.h"
#include "sockets/netio.h"
#include "vk/module.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"

namespace kvq {

// Carries Python objects through the C++ queue and gives it the calls of queue.Queue. Each queued
// pointer owns one reference: put adds it, get passes it to the caller, and the destructor drops
// those still queued. get releases the GIL only when it may have to wait, and the Python bindings
// turn its null result into queue.Empty.
JobQueue::~JobQueue() {
    for (PyObject* o : q_.drain()) Py_DECREF(o);
}

void JobQueue::put(py::handle item) {
    Py_INCREF(item.ptr());
    put_owned(item.ptr());
}

py::object JobQueue::get(double timeout, Waker* wake) {
    // A first try without waiting keeps the GIL when a job is already there.
    std::optional<PyObject*> got = q_.take(std::chrono::duration<double>(0));
    if (!got && timeout != 0) {
        py::gil_scoped_release nogil;
        if (wake) wake->wake();
        // take looks at the queue again under its own lock, so a job put since the first try is
        // not missed.
        got = q_.take(std::chrono::duration<double>(timeout));
    } else if (wake) {
        wake->wake();
    }
    return got ? py::reinterpret_steal<py::object>(*got) : py::object();
}

namespace {

// The seconds of a `timeout` argument as queue.Queue reads them: None waits
// without limit; a negative number is refused.
double wait_of(py::handle block, py::handle timeout) {
    // With block false the timeout is not even looked at, so a negative one raises nothing here.
    if (!vk::truthy(block)) return 0;
    if (timeout.is_none()) return -1;
    const double t = timeout.cast<double>();
    if (t < 0) vk::raise_with(PyExc_ValueError, "'timeout' must be a non-negative number");
    return t;
}

py::object got_or_empty(py::object got) {
    if (!got) {
        PyErr_SetNone(vk::imported("queue").attr(VK_NAME("Empty")).ptr());
        throw py::error_already_set();
    }
    return got;
}

}  // namespace

JobQueue* job_queue_of(py::handle obj) {
    // Compares the exact type, so an instance of a Python subclass gives nullptr too and its
    // overridden methods are not bypassed.
    if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject*>(mod().job_queue_type.ptr()))
        return nullptr;
    return obj.cast<JobQueue*>();
}

void register_job_queue(py::module_ m) {
    py::class_<JobQueue, std::shared_ptr<JobQueue>> c(
        m, "JobQueue", py::module_local(),
        "The unbounded FIFO queue of the worker threads' jobs, with the calls of queue.Queue; "
        "of the idle workers, the one that became idle last takes the next job.");
    // put accepts block and timeout for compatibility but ignores them, as an unbounded queue
    // never makes the caller wait.
    c.def(py::init<>())
        .def(
            "put", [](JobQueue& q, py::handle item, py::handle, py::handle) { q.put(item); },
            py::arg("item"), py::arg("block") = true, py::arg("timeout") = py::none())
        .def(
            "put_nowait", [](JobQueue& q, py::handle item) { q.put(item); }, py::arg("item"))
        .def(
            "get",
            [](JobQueue& q, py::handle block, py::handle timeout) {
                return got_or_empty(q.get(wait_of(block, timeout)));
            },
            py::arg("block") = true, py::arg("timeout") = py::none())
        .def("get_nowait", [](JobQueue& q) { return got_or_empty(q.get(0)); })
        .def("qsize", [](JobQueue& q) { return q.items().size(); })
        .def("empty", [](JobQueue& q) { return q.items().size() == 0; })
        .def("full", [](JobQueue&) { return false; })
        .def("task_done",
             [](JobQueue& q) {
                 if (!q.items().task_done())
                     vk::raise_with(PyExc_ValueError, "task_done() called too many times");
             })
        .def("join",
             [](JobQueue& q) {
                 // Python threads need the GIL to call task_done; holding it while waiting here
                 // would block them and the join for good.
                 py::gil_scoped_release nogil;
                 q.items().join();
             })
        .def_property_readonly("maxsize", [](JobQueue&) { return 0; })
        // Workers waiting for a job now.
        .def_property_readonly("waiting", [](JobQueue& q) { return q.items().waiting(); });
    // job_queue_of compares against this type, so it recognises queues only once this is set.
    mod().job_queue_type = c;
}

}  // namespace kvq

// The request path's log lines off the interpreter's logging: the launcher
// hands its console and file handlers to `use_line_writer`; from then on a
// line that logging would give to exactly those handlers, unfiltered, is
// formatted and written here (logging/linefile.h), with the same form, the
// same files and rotation, and the same level test (the caller's
// `enabled`).  Anything else (another handler anywhere on the logger's way,
// a filter, a disabled logger, logging.disable, a console that is not the
// process's standard error, a message that is not plain text) takes
// logging's own way.  The toolkit's Logger finds the writer on the logging
// module (`_vk_line_sink`, vk/log.h).
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <string>

#include "core.h"
#include "logging/linefile.h"
#include "vk/log.h"
#include "vk/pyutil.h"

namespace kvq {
namespace {

// The writer's set-up (GIL held).  Private to the process: each process
// writes its own lines.
struct Sink {
    bool on = false;
    py::object console, file, formatter, stream, manager;
    std::string tag;
    bool journal = false;
    std::unique_ptr<lines::LogFile> log;
    std::mutex console_mu;
    lines::Stamps stamps;
};
Sink& sink() {
    // Lives as long as the process: the capsule on the logging module points
    // here (a documented exception to the module-state rule).
    // per-process: the process's own log writer (its file and console)
    static Sink* s = new Sink;
    return *s;
}

const char* level_name(int lvl) {
    switch (lvl) {
        case vk::level::DEBUG: return "DEBUG";
        case vk::level::INFO: return "INFO";
        case vk::level::WARNING: return "WARNING";
        case vk::level::ERROR: return "ERROR";
        case vk::level::CRITICAL: return "CRITICAL";
        default: return nullptr;
    }
}

int journal_priority(int lvl) {
    switch (lvl) {
        case vk::level::CRITICAL: return 2;
        case vk::level::ERROR: return 3;
        case vk::level::WARNING: return 4;
        case vk::level::INFO: return 6;
        case vk::level::DEBUG: return 7;
        default: return lvl < vk::level::WARNING ? 6 : 3;
    }
}

bool empty_list(PyObject* o) { return o && PyList_CheckExact(o) && PyList_GET_SIZE(o) == 0; }

// An attribute of `o` as a borrowed-like handle (held by `keep`); null on error.
PyObject* get(PyObject* o, py::handle name, py::object& keep) {
    PyObject* r = PyObject_GetAttr(o, name.ptr());
    if (!r) {
        PyErr_Clear();
        return nullptr;
    }
    keep = py::reinterpret_steal<py::object>(r);
    return r;
}

// Whether logging would hand a record of `lvl` from `logger` to exactly the
// writer's handlers, unfiltered; `to_console` / `to_file`: which of them
// take it by their levels.
bool plain_way(Sink& s, int lvl, PyObject* logger, bool& to_console, bool& to_file) {
    py::object k;
    PyObject* dis = get(s.manager.ptr(), VK_NAME("disable"), k);
    if (!dis || !PyLong_Check(dis) || PyLong_AsLong(dis) >= lvl) return false;
    // The record's own logger: its filters (its `disabled` the caller's
    // enabled() has looked at).
    if (!empty_list(get(logger, VK_NAME("filters"), k))) return false;
    PyObject* root = nullptr;
    for (PyObject* l = logger; l && l != Py_None;) {
        py::object hk, pk, nk;
        PyObject* hs = get(l, VK_NAME("handlers"), hk);
        PyObject* parent = get(l, VK_NAME("parent"), nk);
        if (!hs || !PyList_CheckExact(hs)) return false;
        if (!parent || parent == Py_None) {
            root = l;
            // the root: exactly the writer's handlers, in their order
            const Py_ssize_t n = PyList_GET_SIZE(hs);
            const Py_ssize_t want = s.file ? 2 : 1;
            if (n != want || PyList_GET_ITEM(hs, 0) != s.console.ptr() ||
                (s.file && PyList_GET_ITEM(hs, 1) != s.file.ptr()))
                return false;
            break;
        }
        if (PyList_GET_SIZE(hs) != 0) return false;
        PyObject* prop = get(l, VK_NAME("propagate"), pk);
        if (!prop || !PyObject_IsTrue(prop)) {
            PyErr_Clear();
            return false;
        }
        l = parent;
        k = std::move(nk);  // keeps `parent` alive for the next turn
    }
    if (!root) return false;
    auto takes = [&](const py::object& h, bool& yes) {
        py::object a, b, c;
        PyObject* level = get(h.ptr(), VK_NAME("level"), a);
        if (!level || !PyLong_Check(level)) return false;
        if (!empty_list(get(h.ptr(), VK_NAME("filters"), b))) return false;
        if (get(h.ptr(), VK_NAME("formatter"), c) != s.formatter.ptr()) return false;
        yes = PyLong_AsLong(level) <= lvl;
        return true;
    };
    if (!takes(s.console, to_console)) return false;
    {
        py::object st;
        if (get(s.console.ptr(), VK_NAME("stream"), st) != s.stream.ptr()) return false;
    }
    to_file = false;
    if (s.file && !takes(s.file, to_file)) return false;
    return true;
}

bool write_line(int lvl, PyObject* logger, PyObject* message) {
    Sink& s = sink();
    if (!s.on || !PyUnicode_Check(message)) return false;
    const char* levelname = level_name(lvl);
    if (!levelname) return false;
    bool to_console = false, to_file = false;
    if (!plain_way(s, lvl, logger, to_console, to_file)) return false;
    py::object nk;
    PyObject* name = get(logger, VK_NAME("name"), nk);
    if (!name || !PyUnicode_Check(name)) return false;
    Py_ssize_t nlen = 0, mlen = 0;
    const char* n8 = PyUnicode_AsUTF8AndSize(name, &nlen);
    const char* m8 = n8 ? PyUnicode_AsUTF8AndSize(message, &mlen) : nullptr;
    if (!m8) {
        PyErr_Clear();  // not encodable as it stands (a lone surrogate): logging's way
        return false;
    }
    if (!to_console && !to_file) return true;  // no handler takes it: logging writes nothing either
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::string text;
    {
        py::gil_scoped_release nogil;
        text = lines::line(s.journal ? std::string() : s.stamps.at(ts.tv_sec, ts.tv_nsec),
                           levelname, s.tag, {n8, std::size_t(nlen)}, {m8, std::size_t(mlen)},
                           s.journal ? journal_priority(lvl) : -1);
        text += '\n';
        if (to_console) {
            std::lock_guard<std::mutex> g(s.console_mu);
            lines::write_all(2, text);
        }
        if (to_file && s.log) s.log->write(text);
    }
    return true;
}

const vk::LineSink kSink{1, &write_line};

// use_line_writer(console, formatter, tag, journal, file=None, path=None,
// max_bytes=0, backups=0): the handlers the launcher installed on the root
// logger; None as console turns the writer off.
void use_line_writer(py::object console, py::object formatter, std::string tag, bool journal,
                     py::object file, py::object path, long long max_bytes, int backups) {
    Sink& s = sink();
    s.on = false;
    s.log.reset();
    s.console = s.formatter = s.stream = py::none();
    s.file = py::object();
    if (console.is_none()) return;
    py::object stream = console.attr(VK_NAME("stream"));
    int fd = -1;
    try {
        fd = stream.attr("fileno")().cast<int>();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return;  // a console without a descriptor: logging's way
    }
    if (fd != 2) return;
    s.console = console;
    s.stream = stream;
    s.formatter = formatter;
    s.tag = std::move(tag);
    s.journal = journal;
    s.manager = vk::imported("logging").attr(VK_NAME("Logger")).attr(VK_NAME("manager"));
    if (!file.is_none()) {
        s.file = file;
        s.log = std::make_unique<lines::LogFile>(path.cast<std::string>(), max_bytes, backups);
    }
    s.on = true;
    py::module_ logging = vk::imported("logging");
    logging.attr(VK_NAME("_vk_line_sink")) = py::capsule(&kSink, "vk.line_sink");
}

}  // namespace

void init_line_writer(py::module_ m) {
    m.def("use_line_writer", &use_line_writer, py::arg("console"), py::arg("formatter"),
          py::arg("tag"), py::arg("journal"), py::arg("file") = py::none(),
          py::arg("path") = py::none(), py::arg("max_bytes") = 0, py::arg("backups") = 0,
          "Writes the lines that would reach exactly these root handlers without logging.");
}

}  // namespace kvq

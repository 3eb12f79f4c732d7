// Bridge to Python's logging: named loggers, the level test before any
// message is built, %-style arguments handed to logging unformatted (so the
// record is exactly what Python code would produce), traces via exc_info.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "vk/pyutil.h"
#include "vk/translate.h"

namespace vk __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    namespace level {
    inline constexpr int DEBUG = 10;
    inline constexpr int INFO = 20;
    inline constexpr int WARNING = 30;
    inline constexpr int ERROR = 40;
    inline constexpr int CRITICAL = 50;
    // No level of its own: the logger's messages pass as its parents' level
    // lets them (for class_logger: the level is left as it is).
    inline constexpr int INHERIT = -1;
    }  // namespace level

    // A writer of whole log lines beside logging (kvqServerCore's, set on the
    // logging module as `_vk_line_sink` by the launcher's set-up): `write`
    // writes the line of a record of `lvl` from `logger` with the formatted
    // `message` and returns true, or returns false when logging would do
    // anything else with it (then logging takes it).
    struct LineSink {
        int version;
        bool (*write)(int lvl, PyObject* logger, PyObject* message);
    };
    // The writer, once the logging module has one (else null).
    const LineSink* line_sink();

    class Logger {
    public:
        Logger() = default;
        explicit Logger(const std::string& name);  // logging.getLogger(name)
        explicit Logger(py::object logger) : obj_(std::move(logger)) {}

        const py::object& object() const { return obj_; }
        explicit operator bool() const { return bool(obj_); }

        bool enabled(int lvl) const;
        void set_level(int lvl) const;

        // `msg`: a C text or any Python object (logging takes its str()).
        template <typename M, typename... A>
        void log(int lvl, M&& msg, A&&... args) const {
            if (!enabled(lvl)) return;
            if (const LineSink* s = line_sink())
                if (to_sink(*s, lvl, message_object(msg), args...)) return;
            obj_.attr(VK_NAME("log"))(lvl, std::forward<M>(msg), std::forward<A>(args)...);
        }
        // The same with the template passed through the translation function
        // "_" (only when the level is enabled).
        template <typename... A>
        void tr(int lvl, const char* msg, A&&... args) const {
            if (!enabled(lvl)) return;
            py::object text = vk::tr(msg);
            if (const LineSink* s = line_sink())
                if (to_sink(*s, lvl, text, args...)) return;
            obj_.attr(VK_NAME("log"))(lvl, text, std::forward<A>(args)...);
        }
        // The same with a kept translation (vk::Translated): for a line of
        // every request.
        template <typename... A>
        void tr(int lvl, const Translated& msg, A&&... args) const {
            if (!enabled(lvl)) return;
            py::object text = msg.get();
            if (const LineSink* s = line_sink())
                if (to_sink(*s, lvl, text, args...)) return;
            obj_.attr(VK_NAME("log"))(lvl, text, std::forward<A>(args)...);
        }
        template <typename M, typename... A>
        void debug(M&& m, A&&... a) const {
            log(level::DEBUG, std::forward<M>(m), std::forward<A>(a)...);
        }
        template <typename M, typename... A>
        void info(M&& m, A&&... a) const {
            log(level::INFO, std::forward<M>(m), std::forward<A>(a)...);
        }
        template <typename M, typename... A>
        void warning(M&& m, A&&... a) const {
            log(level::WARNING, std::forward<M>(m), std::forward<A>(a)...);
        }
        template <typename M, typename... A>
        void error(M&& m, A&&... a) const {
            log(level::ERROR, std::forward<M>(m), std::forward<A>(a)...);
        }
        template <typename M, typename... A>
        void critical(M&& m, A&&... a) const {
            log(level::CRITICAL, std::forward<M>(m), std::forward<A>(a)...);
        }

        // An entry at `lvl` with the trace of a caught Python error
        // (exc_info carries its type, value and traceback).
        template <typename... A>
        void trace(int lvl, const py::error_already_set& err, const char* msg, A&&... args) const {
            if (!enabled(lvl)) return;
            obj_.attr(VK_NAME("log"))(lvl, msg, std::forward<A>(args)...,
                                      py::arg("exc_info") = exc_info(err));
        }
        template <typename... A>
        void trace_tr(int lvl, const py::error_already_set& err, const char* msg,
                      A&&... args) const {
            if (!enabled(lvl)) return;
            obj_.attr(VK_NAME("log"))(lvl, vk::tr(msg), std::forward<A>(args)...,
                                      py::arg("exc_info") = exc_info(err));
        }
        // The same with an exc_info tuple made elsewhere (e.g. for an error
        // caught as a C++ exception); None logs no trace.
        template <typename... A>
        void trace(int lvl, py::handle exc_info, const char* msg, A&&... args) const {
            if (!enabled(lvl)) return;
            obj_.attr(VK_NAME("log"))(lvl, msg, std::forward<A>(args)...,
                                      py::arg("exc_info") = exc_info);
        }
        template <typename... A>
        void trace_tr(int lvl, py::handle exc_info, const char* msg, A&&... args) const {
            if (!enabled(lvl)) return;
            obj_.attr(VK_NAME("log"))(lvl, vk::tr(msg), std::forward<A>(args)...,
                                      py::arg("exc_info") = exc_info);
        }
        // logger.exception(msg): error level with the trace of `err`.
        template <typename... A>
        void exception(const py::error_already_set& err, const char* msg, A&&... args) const {
            trace(level::ERROR, err, msg, std::forward<A>(args)...);
        }

        // (type, value, traceback) of a caught error; None for a part it lacks
        // (an error raised and caught in C++ carries no traceback).
        static py::object exc_info(const py::error_already_set& err);

    private:
        static py::object message_object(const char* m) { return py::str(m); }
        static py::object message_object(const std::string& m) { return py::str(m); }
        static py::object message_object(py::handle m) {
            return py::reinterpret_borrow<py::object>(m);
        }
        // The record's message as logging makes it (str(msg), then `%` with
        // the arguments when there are any) handed to the writer; false
        // when logging is to take the record (also when the formatting
        // fails: logging reports that its own way).
        template <typename... A>
        bool to_sink(const LineSink& s, int lvl, const py::object& msg, const A&... args) const {
            PyObject* text = PyObject_Str(msg.ptr());
            if (!text) {
                PyErr_Clear();
                return false;
            }
            py::object t = py::reinterpret_steal<py::object>(text);
            if constexpr (sizeof...(A) > 0) {
                py::tuple a = py::make_tuple(args...);
                // logging takes a lone non-empty mapping as the arguments themselves
                if constexpr (sizeof...(A) == 1) {
                    PyObject* only = PyTuple_GET_ITEM(a.ptr(), 0);
                    if (PyDict_Check(only) ||
                        (!PyUnicode_Check(only) && !PyLong_Check(only) && PyMapping_Check(only) &&
                         !PyTuple_Check(only) && !PyList_Check(only)))
                        return false;
                }
                PyObject* f = PyUnicode_Format(t.ptr(), a.ptr());
                if (!f) {
                    PyErr_Clear();
                    return false;
                }
                t = py::reinterpret_steal<py::object>(f);
            }
            return s.write(lvl, obj_.ptr(), t.ptr());
        }

        py::object obj_;
        // The version of the logger's class for which enabled() found
        // logging's own level test and plain `disabled` and `_cache` (0:
        // not looked at yet); the interpreter gives a class a new version
        // whenever it or a base class changes.
        mutable unsigned int plain_version_ = 0;
    };

}  // namespace )

// A Logger handed to Python (a call argument, an attribute value) is its
// logging object; any object taken from Python becomes a Logger over it.
namespace pybind11::detail {
template <>
struct type_caster<vk::Logger> {
    PYBIND11_TYPE_CASTER(vk::Logger, const_name("logging.Logger"));
    bool load(handle src, bool) {
        if (!src) return false;
        value = vk::Logger(reinterpret_borrow<object>(src));
        return true;
    }
    static handle cast(const vk::Logger& l, return_value_policy, handle) {
        return l.object().inc_ref();
    }
};
}  // namespace pybind11::detail

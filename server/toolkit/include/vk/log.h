// Bridge to Python's logging: named loggers, the level test before any
// message is built, %-style arguments handed to logging unformatted (so the
// record is exactly what Python code would produce), traces via exc_info.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace vk __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    namespace level {
    inline constexpr int DEBUG = 10;
    inline constexpr int INFO = 20;
    inline constexpr int WARNING = 30;
    inline constexpr int ERROR = 40;
    inline constexpr int CRITICAL = 50;
    }  // namespace level

    class Logger {
    public:
        Logger() = default;
        explicit Logger(const std::string& name);  // logging.getLogger(name)
        explicit Logger(py::object logger) : obj_(std::move(logger)) {}

        const py::object& object() const { return obj_; }
        explicit operator bool() const { return bool(obj_); }

        bool enabled(int lvl) const;
        void set_level(int lvl) const;

        template <typename... A>
        void log(int lvl, const char* msg, A&&... args) const {
            if (!enabled(lvl)) return;
            obj_.attr("log")(lvl, msg, std::forward<A>(args)...);
        }
        template <typename... A>
        void debug(const char* m, A&&... a) const {
            log(level::DEBUG, m, std::forward<A>(a)...);
        }
        template <typename... A>
        void info(const char* m, A&&... a) const {
            log(level::INFO, m, std::forward<A>(a)...);
        }
        template <typename... A>
        void warning(const char* m, A&&... a) const {
            log(level::WARNING, m, std::forward<A>(a)...);
        }
        template <typename... A>
        void error(const char* m, A&&... a) const {
            log(level::ERROR, m, std::forward<A>(a)...);
        }
        template <typename... A>
        void critical(const char* m, A&&... a) const {
            log(level::CRITICAL, m, std::forward<A>(a)...);
        }

        // An entry at `lvl` with the trace of a caught Python error
        // (exc_info carries its type, value and traceback).
        template <typename... A>
        void trace(int lvl, const py::error_already_set& err, const char* msg, A&&... args) const {
            if (!enabled(lvl)) return;
            obj_.attr("log")(lvl, msg, std::forward<A>(args)...,
                             py::arg("exc_info") = exc_info(err));
        }
        // logger.exception(msg): error level with the trace of `err`.
        template <typename... A>
        void exception(const py::error_already_set& err, const char* msg, A&&... args) const {
            trace(level::ERROR, err, msg, std::forward<A>(args)...);
        }

        static py::object exc_info(const py::error_already_set& err);

    private:
        py::object obj_;
    };

}  // namespace )

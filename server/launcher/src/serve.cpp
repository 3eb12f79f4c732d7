// One server process (see serve.h): the interpreter, the modules, the
// server threads, and their stop.
#include "serve.h"

#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "gridlib.h"
#include "service.h"
#include "vk/setting.h"

namespace launcher {

namespace {

// The launcher's options as the set-up module's build() takes them.
py::dict build_options(const Options& o, py::dict own) {
    py::dict opts;
    opts["profiles"] = o.profiles;
    opts["port"] = o.port;
    opts["host"] = o.host;
    opts["workers"] = o.workers;
    opts["keep_resubs"] = o.keep_resubs;
    opts["calc_expiry_from"] = o.calc_expiry_from;
    opts["home"] = o.home;
    opts["log_folder"] = o.log_folder;
    opts["develop"] = o.develop;
    opts["settings"] = own;
    opts["remote_renderer"] = o.remote_renderer;
    opts["converter_hosts"] = o.converter_hosts;
    opts["processes"] = o.processes;
    opts["process_index"] = o.process_index;
    opts["store_fd"] = o.store_fd;
    opts["restarted"] = o.restarted;
    opts["listen_fd"] = o.listen_fd;
    return opts;
}

// The server of this process as the set-up module built it.
struct Running {
    py::object g;  // the set-up module velkorn_server
    py::object log, srv, threads, connector;
    double shutdown_timeout;
};

// Settings, logging, translation, then the server object, its threads and
// its connector, with the grid library attached.
Running build_server(const Options& o, GridLibrary& grid) {
    py::module_::import("sys").attr("path").attr("insert")(0, o.module_dir);
    // The set-up in Python terms: the module velkorn_server beside the others.
    py::object g = py::module_::import("velkorn_server");
    py::dict own = g.attr("apply_settings")(o.settings);
    g.attr("setup_logging")(o.log_level, o.log_folder,
                            own[vk::setting_name(vk::settings::log_max_bytes)],
                            own[vk::setting_name(vk::settings::log_backups)], o.processes > 1,
                            process_tag(o), o.journal);
    const double shutdown_timeout =
        own[vk::setting_name(vk::settings::shutdown_timeout)].cast<double>();
    py::object log = py::module_::import("logging").attr("getLogger")("Main");
    g.attr("install_translation")(log);
    py::tuple built = g.attr("build")(build_options(o, own), log);
    Running r{g, log, built[0], built[1], built[2], shutdown_timeout};
    // The grid-field function: the workers were made with the server
    // object before the library was attached, so each one's document
    // processing is handed the function here (else no document's grid
    // value would ever pass through the library).
    attach_grid_library(o, grid, r.srv, log);
    py::object gridfunc = py::getattr(r.srv, "gridfunc", py::none());
    if (!gridfunc.is_none())
        for (py::handle t : r.threads)
            if (py::hasattr(t, "kvqProcessing"))
                t.attr("kvqProcessing").attr("gridfunc") = gridfunc;
    return r;
}

// Says that this process serves.  A supervising launcher says it once for
// all its processes, so a supervised process tells it only its index.
void announce_ready(const Options& o, const Running& r) {
    if (o.ready_fd < 0) {
        r.log.attr("info")("Velkorn-Server läuft auf %s:%s", o.host, o.port);
        r.log.attr("info")(renderer_choice(o));
        notify_service_manager("READY=1");
        return;
    }
    const unsigned char idx = static_cast<unsigned char>(o.process_index);
    if (::write(o.ready_fd, &idx, 1) != 1)
        r.log.attr("warning")("Startmeldung an den Launcher fehlgeschlagen");
    ::close(o.ready_fd);
}

// A signal of `sigs` that arrives within `ms` milliseconds, else 0; the
// interpreter is free meanwhile.
int wait_signal(const sigset_t& sigs, long ms) {
    py::gil_scoped_release nogil;
    timespec ts{0, ms * 1000 * 1000};
    return sigtimedwait(&sigs, nullptr, &ts);
}

// Serves until a stop signal (0) or until the connector ends (1), handing
// the server its drain between the waits.
int serve_until_stop(const Options& o, const sigset_t& sigs, const Running& r) {
    for (;;) {
        const int sig = wait_signal(sigs, 200);
        r.g.attr("drain")(r.srv);
        if (sig == SIGINT || sig == SIGTERM) {
            if (o.store_fd < 0) {
                r.log.attr("info")("Signal %s erhalten", sig);
                notify_service_manager("STOPPING=1");
            }
            return 0;
        }
        if (!r.connector.attr("is_alive")().cast<bool>()) {
            r.log.attr("critical")("Der Connector läuft nicht mehr, Server wird beendet");
            return 1;
        }
    }
}

// Running requests get the shutdown time to end; a second signal ends the
// process at once.
void wait_for_stop(const sigset_t& sigs, const Running& r) {
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    while (r.g.attr("stopping")(r.srv, r.threads, r.connector).cast<bool>()) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (double(now.tv_sec - t0.tv_sec) + double(now.tv_nsec - t0.tv_nsec) / 1e9 >
            r.shutdown_timeout)
            return;
        const int sig = wait_signal(sigs, 50);
        if (sig == SIGINT || sig == SIGTERM) {
            r.log.attr("warning")("Signal %s erneut erhalten, Server wird sofort beendet", sig);
            for (auto h : py::module_::import("logging").attr("getLogger")().attr("handlers"))
                h.attr("flush")();
            std::fflush(nullptr);
            ::_exit(1);
        }
    }
}

}  // namespace

void prepare_interpreter() {
    PyPreConfig pre;
    PyPreConfig_InitPythonConfig(&pre);
    pre.utf8_mode = 1;
    pre.coerce_c_locale = 0;  // the environment of child programs stays as given
    pre.parse_argv = 0;
    const PyStatus status = Py_PreInitialize(&pre);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);
}

int serve(const Options& o, const sigset_t& sigs) {
    prepare_interpreter();
    py::scoped_interpreter interp(false);
    GridLibrary grid;
    int rc = 0;
    try {
        const Running r = build_server(o, grid);
        r.g.attr("start")(r.threads);
        // "Running" only with the socket bound; otherwise the connector's
        // line is the one error line and the rest ends quietly.
        if (r.g.attr("wait_bound")(r.connector).cast<bool>()) {
            announce_ready(o, r);
            rc = serve_until_stop(o, sigs, r);
        } else {
            py::module_::import("logging").attr("disable")(py::int_(20));  // INFO and below
            rc = 1;
        }
        const bool supervised = o.store_fd >= 0;
        r.g.attr("begin_stop")(r.srv, r.threads, r.connector, r.log, supervised);
        wait_for_stop(sigs, r);
        const bool ended =
            r.g.attr("finish_stop")(r.srv, r.threads, r.log, supervised).cast<bool>();
        if (ended && grid.loaded()) {
            py::gil_scoped_release nogil;
            grid.disconnect();
            grid.finalize();
        }
        if (ended) {
            // The interpreter is not finalized: its end stops every daemon
            // thread where it next takes the interpreter's lock, which inside
            // a C++ call (a database or lock check of a keeping thread)
            // unwinds through destructors that may not be left that way and
            // aborts the process.  What the end would do that matters is
            // done here: threads that are no daemons are waited for, the
            // logs and the standard streams flushed.
            py::module_::import("threading").attr("_shutdown")();
            for (auto h : py::module_::import("logging").attr("getLogger")().attr("handlers"))
                h.attr("flush")();
            py::module_ sys = py::module_::import("sys");
            for (const char* stream : {"stdout", "stderr"}) {
                py::object f = sys.attr(stream);
                if (!f.is_none()) f.attr("flush")();
            }
            std::fflush(nullptr);
            ::_exit(rc);
        }
        if (!ended) {
            // A thread that hangs (in a client or a database call) would
            // hold the interpreter's end for good.
            std::fflush(nullptr);
            ::_exit(rc ? rc : 1);
        }
    } catch (py::error_already_set& e) {
        // no rethrow: the program's last handler.  One line for the
        // administrator; the interpreter's trace stays out.
        std::string what = e.what();
        what = what.substr(0, what.find("\n\nAt:"));
        std::cerr << "velkorn-server: " << what << std::endl;
        rc = 1;
    }
    return rc;
}

int check_configuration(const Options& o) {
    prepare_interpreter();
    py::scoped_interpreter interp(false);
    try {
        py::module_::import("sys").attr("path").attr("insert")(0, o.module_dir);
        py::object g = py::module_::import("velkorn_server");
        py::dict own = g.attr("apply_settings")(o.settings);
        py::list problems = g.attr("check")(build_options(o, own));
        for (py::handle p : problems)
            std::cerr << "velkorn-server: " << py::str(p).cast<std::string>() << std::endl;
        if (!problems.empty()) return 1;
        std::cout << "velkorn-server: configuration usable";
        for (const std::string& p : o.profiles) std::cout << " " << p;
        std::cout << std::endl;
        return 0;
    } catch (py::error_already_set& e) {
        // no rethrow: the program's last handler, one line and status 1
        std::string what = e.what();
        std::cerr << "velkorn-server: " << what.substr(0, what.find("\n\nAt:")) << std::endl;
        return 1;
    }
}

}  // namespace launcher

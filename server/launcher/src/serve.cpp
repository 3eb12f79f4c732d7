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

}  // namespace

int serve(const Options& o, const sigset_t& sigs) {
    py::scoped_interpreter interp(false);
    GridLibrary grid;
    int rc = 0;
    try {
        py::module_::import("sys").attr("path").attr("insert")(0, o.module_dir);
        // The set-up in Python terms: the module velkorn_server beside the others.
        py::object g = py::module_::import("velkorn_server");
        py::dict own = g.attr("apply_settings")(o.settings);
        g.attr("setup_logging")(o.log_level, o.log_folder, own["log_max_bytes"], own["log_backups"],
                                o.processes > 1, process_tag(o), o.journal);
        const double shutdown_timeout = own["shutdown_timeout"].cast<double>();
        py::object log = py::module_::import("logging").attr("getLogger")("Main");
        g.attr("install_translation")(log);
        py::tuple built = g.attr("build")(build_options(o, own), log);
        py::object srv = built[0], threads = built[1], connector = built[2];
        // The grid-field function: the workers were made with the server
        // object before the library was attached, so each one's document
        // processing is handed the function here (else no document's grid
        // value would ever pass through the library).
        attach_grid_library(o, grid, srv, log);
        py::object gridfunc = py::getattr(srv, "gridfunc", py::none());
        if (!gridfunc.is_none())
            for (py::handle t : threads)
                if (py::hasattr(t, "kvqProcessing"))
                    t.attr("kvqProcessing").attr("gridfunc") = gridfunc;
        g.attr("start")(threads);
        // "Running" only with the socket bound; otherwise the connector's
        // line is the one error line and the rest ends quietly.
        bool bound = g.attr("wait_bound")(connector).cast<bool>();
        if (bound) {
            // A supervising launcher says it once for all its processes.
            if (o.ready_fd < 0) {
                log.attr("info")("Velkorn-Server läuft auf %s:%s", o.host, o.port);
                log.attr("info")(renderer_choice(o));
                notify_service_manager("READY=1");
            } else {
                // The supervising launcher learns that this process serves.
                const unsigned char idx = static_cast<unsigned char>(o.process_index);
                if (::write(o.ready_fd, &idx, 1) != 1)
                    log.attr("warning")("Startmeldung an den Launcher fehlgeschlagen");
                ::close(o.ready_fd);
            }
        } else {
            py::module_::import("logging").attr("disable")(py::int_(20));  // INFO and below
            rc = 1;
        }
        while (bound) {
            int sig;
            {
                py::gil_scoped_release nogil;
                timespec ts{0, 200 * 1000 * 1000};
                sig = sigtimedwait(&sigs, nullptr, &ts);
            }
            g.attr("drain")(srv);
            if (sig == SIGINT || sig == SIGTERM) {
                if (o.store_fd < 0) {
                    log.attr("info")("Signal %s erhalten", sig);
                    notify_service_manager("STOPPING=1");
                }
                break;
            }
            if (!connector.attr("is_alive")().cast<bool>()) {
                log.attr("critical")("Der Connector läuft nicht mehr, Server wird beendet");
                rc = 1;
                break;
            }
        }
        // Running requests get a bounded time; a second signal ends the
        // process at once.
        const bool supervised = o.store_fd >= 0;
        g.attr("begin_stop")(srv, threads, connector, log, supervised);
        timespec t0;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        while (g.attr("stopping")(srv, threads, connector).cast<bool>()) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (double(now.tv_sec - t0.tv_sec) + double(now.tv_nsec - t0.tv_nsec) / 1e9 >
                shutdown_timeout)
                break;
            int sig;
            {
                py::gil_scoped_release nogil;
                timespec ts{0, 50 * 1000 * 1000};
                sig = sigtimedwait(&sigs, nullptr, &ts);
            }
            if (sig == SIGINT || sig == SIGTERM) {
                log.attr("warning")("Signal %s erneut erhalten, Server wird sofort beendet", sig);
                for (auto h : py::module_::import("logging").attr("getLogger")().attr("handlers"))
                    h.attr("flush")();
                std::fflush(nullptr);
                ::_exit(1);
            }
        }
        const bool ended = g.attr("finish_stop")(srv, threads, log, supervised).cast<bool>();
        if (ended && grid.loaded()) {
            py::gil_scoped_release nogil;
            grid.disconnect();
            grid.finalize();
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

// velkorn-server: the host process of the archive server.  Embeds the
// interpreter, loads the server modules, builds the profile set and the
// shared server object, starts the server threads and stops them cleanly on
// SIGINT or SIGTERM.
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include "auth/password.h"

#include <dlfcn.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

struct Options {
    std::vector<std::string> profiles;
    int port = 50001;
    std::string host = "127.0.0.1";
    int workers = 4;
    int keep_resubs = 365;  // days a done resubmission is kept
    std::string calc_expiry_from;  // addresses that may ask for expiry dates without a session
    std::string log_level = "INFO";
    std::string log_folder;
    std::string module_dir;
    std::string home;  // program folder: "certs" and "renderer.cfg" lie in it
    bool develop = false;
    std::vector<std::string> settings;  // NAME=VALUE, see --set
    bool hash_password = false;
    std::string gridfield_library;  // empty: the one beside the launcher, when there
    bool remote_renderer = false;               // renderings on the converter hosts
    std::vector<std::string> converter_hosts;  // HOST:PORT[,isolated]
};

// The grid-field library: the server object's grid-field function and its
// reload, over the library's plain C exports (texts as UTF-16).  Calls run
// with the GIL released and one at a time; the returned text is copied
// before the next call may replace it.
class GridLibrary {
public:
    ~GridLibrary() {
        if (handle_) ::dlclose(handle_);
    }
    // The error text, or empty when loaded.
    std::string open(const std::string& path) {
        handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) return ::dlerror();
        bool ok = sym(init_, "InitializeDXLibrary") && sym(fini_, "FinalizeDXLibrary") &&
                  sym(connect_, "ConnectDB") && sym(disconnect_, "DisconnectDB") &&
                  sym(load_, "LoadGridfields") && sym(value_, "GetValue");
        if (!ok) {
            ::dlclose(handle_);
            handle_ = nullptr;
            return "missing export in " + path;
        }
        return {};
    }
    bool loaded() const { return handle_ != nullptr; }
    void initialize() { init_(); }
    void finalize() { fini_(); }
    int connect(const std::u16string& names) {
        std::lock_guard lk(mu_);
        return connect_(names.c_str());
    }
    int disconnect() {
        std::lock_guard lk(mu_);
        return disconnect_();
    }
    void load() {
        std::lock_guard lk(mu_);
        load_();
    }
    std::u16string value(const std::u16string& profile, int32_t id, const std::u16string& text) {
        std::lock_guard lk(mu_);
        const char16_t* r = value_(profile.c_str(), id, text.c_str());
        return r ? std::u16string(r) : text;
    }

private:
    template <class F>
    bool sym(F& f, const char* name) {
        f = reinterpret_cast<F>(::dlsym(handle_, name));
        return f != nullptr;
    }
    void* handle_ = nullptr;
    std::mutex mu_;
    void (*init_)() = nullptr;
    void (*fini_)() = nullptr;
    int32_t (*connect_)(const char16_t*) = nullptr;
    int32_t (*disconnect_)() = nullptr;
    void (*load_)() = nullptr;
    const char16_t* (*value_)(const char16_t*, int32_t, const char16_t*) = nullptr;
};

std::u16string to_u16(py::handle s) {
    py::bytes b = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(s.ptr(), "utf-16-le", "surrogatepass"));
    if (!b) throw py::error_already_set();
    std::string raw = b;
    std::u16string out(raw.size() / 2, u'\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = char16_t(uint8_t(raw[2 * i]) | (uint8_t(raw[2 * i + 1]) << 8));
    return out;
}

py::str from_u16(const std::u16string& s) {
    PyObject* o = PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(s.data()),
                                        Py_ssize_t(s.size() * 2), "surrogatepass", nullptr);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

void usage(const char* prog) {
    std::cerr
        << "usage: " << prog
        << " [--port N] [--host ADDR] [--workers N] [--keep-resubs N] [--log-level LEVEL]\n"
           "       [--log-folder DIR]\n"
           "       [--home DIR] [--module-dir DIR] [--develop] PROFILE [PROFILE ...]\n"
           "       "
        << prog
        << " --hash-password < file-with-the-password\n"
           "  PROFILE     profile name (NAME.con in the installation folder velkorn-archiv, else\n"
           "              in --home) or path of a .con file (the first is the main profile)\n"
           "  --port      listening port (default 50001)\n"
           "  --host      address to listen on (default 127.0.0.1; 0.0.0.0 for all)\n"
           "  --workers   number of worker threads (default 4)\n"
           "  --keep-resubs N  days the daily maintenance keeps done resubmissions (default "
           "365; 0 deletes them all)\n"
           "  --calc-expiry-from ADDR[,ADDR...]  the only client addresses that may send "
           "reqCalculateExpiredDate without a session (default: any)\n"
           "  --log-level DEBUG, INFO, WARNING, ERROR (default INFO)\n"
           "  --log-folder folder of the log file and of dumped unknown requests\n"
           "  --home      program folder with certs/kvqServer36.crt and .key (default: the "
           "launcher's folder)\n"
           "  --gridfield-library PATH  the grid-field library (default: libkvqGridField64.so "
           "beside the launcher or in its installed\n              library folder, when there)\n"
           "  --set NAME=VALUE  a limit or time-out (see docs/administration.md), e.g. --set "
           "first_byte_timeout=10\n"

           "  --remote-renderer  render on the converter hosts instead of each worker's own\n"
           "              engine (which reads renderer.cfg in the program folder)\n"
           "  --converter-host HOST:PORT[,isolated]  a converter host (repeatable; isolated:\n"
           "              the file is sent, not its path)\n"
           "  --hash-password  print the stored form of the password read from the first line\n"
           "              of standard input (for sys_user.userpass) and exit\n";
}

bool parse_int(const std::string& s, int& out) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end || v < 0 || v > INT_MAX) return false;
    out = int(v);
    return true;
}

std::string exe_folder() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string p(buf, std::size_t(n));
    return p.substr(0, p.rfind('/'));
}

// The folder of the installed modules and grid-field library, relative to
// an installed launcher.
std::string installed_dir() { return exe_folder() + "/" VK_INSTALLED_PRIVATE_DIR; }

// A profile given by name is the file <name>.con in the installation folder
// (velkorn-archiv), else in the program folder (--home); one given as a path
// is taken as it is.  Every profile must be a readable file: the error names
// the file, or the places a name was looked for.
bool resolve_profiles(Options& o) {
    for (std::string& p : o.profiles) {
        const bool is_path = p.find('/') != std::string::npos;
        std::vector<std::string> tried;
        if (is_path) {
            tried.push_back(p);
        } else {
            const std::string file = p.size() > 4 && p.compare(p.size() - 4, 4, ".con") == 0 ? p : p + ".con";
            if (const char* inst = std::getenv("velkorn-archiv"); inst && *inst)
                tried.push_back(std::string(inst) + "/" + file);
            tried.push_back(o.home + "/" + file);
        }
        std::string found;
        for (const std::string& t : tried) {
            struct stat st {};
            if (::stat(t.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                found = t;
                break;
            }
        }
        if (found.empty()) {
            std::cerr << "velkorn-server: profile " << p << " not found (looked for ";
            for (std::size_t i = 0; i < tried.size(); ++i) std::cerr << (i ? ", " : "") << tried[i];
            std::cerr << ")" << std::endl;
            return false;
        }
        if (::access(found.c_str(), R_OK) != 0) {
            std::cerr << "velkorn-server: profile file " << found << " cannot be read: " << std::strerror(errno)
                      << std::endl;
            return false;
        }
        char real[PATH_MAX];
        if (::realpath(found.c_str(), real)) found = real;
        p = found;
    }
    return true;
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help") return false;
        if (a == "--port") {
            if (!value(v) || !parse_int(v, o.port) || o.port > 65535) return false;
        } else if (a == "--host") {
            if (!value(o.host)) return false;
        } else if (a == "--workers") {
            if (!value(v) || !parse_int(v, o.workers) || o.workers < 1) return false;
        } else if (a == "--calc-expiry-from") {
            if (!value(o.calc_expiry_from) || o.calc_expiry_from.empty()) return false;
        } else if (a == "--keep-resubs") {
            if (!value(v) || !parse_int(v, o.keep_resubs)) return false;
        } else if (a == "--log-level") {
            if (!value(o.log_level)) return false;
        } else if (a == "--log-folder") {
            if (!value(o.log_folder)) return false;
        } else if (a == "--module-dir") {
            if (!value(o.module_dir)) return false;
        } else if (a == "--home") {
            if (!value(o.home)) return false;
        } else if (a == "--gridfield-library") {
            if (!value(o.gridfield_library) || o.gridfield_library.empty()) return false;
        } else if (a == "--profile") {
            if (!value(v)) return false;
            o.profiles.push_back(v);
        } else if (a == "--set") {
            if (!value(v) || v.find('=') == std::string::npos) return false;
            o.settings.push_back(v);
        } else if (a == "--remote-renderer") {
            o.remote_renderer = true;
        } else if (a == "--converter-host") {
            if (!value(v) || v.find(':') == std::string::npos) return false;
            o.converter_hosts.push_back(v);
        } else if (a == "--develop") {
            o.develop = true;
        } else if (a == "--hash-password") {
            o.hash_password = true;
        } else if (!a.empty() && a[0] == '-') {
            return false;
        } else {
            o.profiles.push_back(a);
        }
    }
    return o.hash_password ? o.profiles.empty() : !o.profiles.empty();
}

// The stored form of a new password, made by the same code as the login's
// check.  The password comes on standard input, never on the command line
// (where every user of the machine could read it).
int print_password_hash() {
    std::string clear;
    if (!std::getline(std::cin, clear) || clear.empty()) {
        std::cerr << "velkorn-server: no password on standard input" << std::endl;
        return 2;
    }
    if (!clear.empty() && clear.back() == '\r') clear.pop_back();
    try {
        std::cout << kvq::auth::hash_password(clear) << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "velkorn-server: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}

// The folder of the modules: the one given, else those installed beside an
// installed launcher, else the build's.
std::string module_dir(const Options& o) {
    if (!o.module_dir.empty()) return o.module_dir;
    const char* env = std::getenv("VK_MODULE_DIR");
    const std::string installed = installed_dir() + "/modules";
    if (env) return env;
    if (::access(installed.c_str(), R_OK | X_OK) == 0) return installed;
#ifdef VK_DEFAULT_MODULE_DIR
    return VK_DEFAULT_MODULE_DIR;
#else
    return exe_folder() + "/../modules";
#endif
}

// The options of the set-up's build() step.
py::dict build_options(const Options& o, const py::dict& own) {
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
    return opts;
}

// The grid-field library (the one given, else one beside the launcher or
// installed), opened and connected to the profiles; its value and reload
// functions go to the server object before the workers take them.
void load_grid(GridLibrary& grid, const Options& o, py::object srv, py::object log) {
    std::string libpath = o.gridfield_library;
    for (const std::string& dir : {exe_folder(), installed_dir()}) {
        if (libpath.empty() && ::access((dir + "/libkvqGridField64.so").c_str(), R_OK) == 0)
            libpath = dir + "/libkvqGridField64.so";
    }
    if (libpath.empty()) return;
    std::string err = grid.open(libpath);
    if (!err.empty()) {
        log.attr("error")("Grid-Bibliothek %s nicht geladen: %s", libpath, err);
        return;
    }
    std::u16string names = to_u16(py::str(";").attr("join")(srv.attr("con").attr("connections")));
    int code;
    {
        py::gil_scoped_release nogil;
        grid.initialize();
        code = grid.connect(names);
        grid.load();
    }
    if (code != 0) log.attr("warning")("Grid-Bibliothek: ConnectDB ergab %s", code);
    GridLibrary* lib = &grid;
    srv.attr("gridfunc") = py::cpp_function([lib](py::object profile, py::object id, py::object value) -> py::object {
        if (value.is_none() || profile.is_none()) return value;
        std::u16string p = to_u16(py::str(profile)), v = to_u16(py::str(value));
        const int32_t fid = id.cast<int32_t>();
        std::u16string r;
        {
            py::gil_scoped_release nogil;
            r = lib->value(p, fid, v);
        }
        return from_u16(r);
    });
    srv.attr("gridload") = py::cpp_function([lib]() {
        py::gil_scoped_release nogil;
        lib->load();
    });
    log.attr("info")("Grid-Bibliothek geladen: %s", libpath);
}

// Serves until SIGINT/SIGTERM or until the connector ends; 1 for the latter.
int serve(py::object g, py::object srv, py::object connector, py::object log, sigset_t& sigs) {
    while (true) {
        int sig;
        {
            py::gil_scoped_release nogil;
            timespec ts{0, 200 * 1000 * 1000};
            sig = sigtimedwait(&sigs, nullptr, &ts);
        }
        g.attr("drain")(srv);
        if (sig == SIGINT || sig == SIGTERM) {
            log.attr("info")("Signal %s erhalten", sig);
            return 0;
        }
        if (!connector.attr("is_alive")().cast<bool>()) {
            log.attr("critical")("Der Connector läuft nicht mehr, Server wird beendet");
            return 1;
        }
    }
}

// Running requests get a bounded time; a second signal ends the process at
// once.  True when every thread has ended.
bool stop(py::object g, py::object srv, py::object threads, py::object connector, py::object log,
          sigset_t& sigs, double shutdown_timeout) {
    g.attr("begin_stop")(srv, threads, connector, log);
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
    return g.attr("finish_stop")(srv, threads, log).cast<bool>();
}

// The server's life in the interpreter: set-up, threads, serving, stop.
int run(const Options& o, sigset_t& sigs) {
    GridLibrary grid;
    int rc = 0;
    py::module_::import("sys").attr("path").attr("insert")(0, o.module_dir);
    // The set-up in Python terms: the module velkorn_server beside the others.
    py::object g = py::module_::import("velkorn_server");
    py::dict own = g.attr("apply_settings")(o.settings);
    g.attr("setup_logging")(o.log_level, o.log_folder, own["log_max_bytes"], own["log_backups"]);
    const double shutdown_timeout = own["shutdown_timeout"].cast<double>();
    py::object log = py::module_::import("logging").attr("getLogger")("Main");
    g.attr("install_translation")(log);
    py::tuple built = g.attr("build")(build_options(o, own), log);
    py::object srv = built[0], threads = built[1], connector = built[2];
    load_grid(grid, o, srv, log);
    g.attr("start")(threads);
    // "Running" only with the socket bound; otherwise the connector's
    // line is the one error line and the rest ends quietly.
    if (g.attr("wait_bound")(connector).cast<bool>()) {
        log.attr("info")("Velkorn-Server läuft auf %s:%s", o.host, o.port);
        rc = serve(g, srv, connector, log, sigs);
    } else {
        py::module_::import("logging").attr("disable")(py::int_(20));  // INFO and below
        rc = 1;
    }
    const bool ended = stop(g, srv, threads, connector, log, sigs, shutdown_timeout);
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
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        usage(argv[0]);
        return 2;
    }
    if (o.hash_password) return print_password_hash();
    if (o.home.empty()) o.home = exe_folder();
    if (!resolve_profiles(o)) return 1;
    o.module_dir = module_dir(o);
    // The signals are taken by this thread alone (sigtimedwait below); every
    // thread started later inherits the blocked mask.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    // A client gone while its answer is written is an error of that write,
    // not the end of the server.
    ::signal(SIGPIPE, SIG_IGN);

    py::scoped_interpreter interp(false);
    try {
        return run(o, sigs);
    } catch (py::error_already_set& e) {
        // One line for the administrator; the interpreter's trace stays out.
        std::string what = e.what();
        what = what.substr(0, what.find("\n\nAt:"));
        std::cerr << "velkorn-server: " << what << std::endl;
        return 1;
    }
}

// velkorn-server: the host process of the archive server.  Embeds the
// interpreter, loads the server modules, builds the profile set and the
// shared server object, starts the server threads and stops them cleanly on
// SIGINT or SIGTERM.
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include "auth/password.h"
#include "processes/listen.h"
#include "processes/sharedstore.h"
#include "vk/settings.h"

#include <dlfcn.h>
#include <malloc.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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
    bool check = false;             // --check: test the configuration and exit
    bool journal = false;           // stderr is the service manager's journal
    std::string error;              // a value of the command line that is no value, in one line
    std::string gridfield_library;  // empty: the one beside the launcher, when there
    bool remote_renderer = false;               // renderings on the converter hosts
    std::vector<std::string> converter_hosts;  // HOST:PORT[,isolated]
    int processes = 1;  // server processes; more than one: this process supervises them
    // Set for each server process of a supervising launcher.
    int listen_fd = -1, store_fd = -1, ready_fd = -1, process_index = 0;
    bool restarted = false;  // a server process started again after it ended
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

// The name of a process in its log lines: "P<n>" for the server process n
// (a launcher without processes of its own is process 0), "L" for a
// launcher that supervises several.
std::string process_tag(const Options& o) {
    return o.processes > 1 && o.store_fd < 0 ? "L" : "P" + std::to_string(o.process_index);
}

void usage(const char* prog) {
    std::cerr
        << "usage: " << prog
        << " [--port N] [--host ADDR] [--workers N] [--processes N] [--keep-resubs N]\n"
           "       [--log-level LEVEL]\n"
           "       [--log-folder DIR]\n"
           "       [--home DIR] [--module-dir DIR] [--develop] [--check] PROFILE [PROFILE ...]\n"
           "       "
        << prog
        << " --hash-password < file-with-the-password\n"
           "  PROFILE     profile name (NAME.con in the installation folder velkorn-archiv, else\n"
           "              in --home) or path of a .con file (the first is the main profile)\n"
           "  --port      listening port (default 50001)\n"
           "  --host      address to listen on (default 127.0.0.1; 0.0.0.0 for all)\n"
           "  --workers   number of worker threads (default 4), in each server process\n"
           "  --processes N  server processes sharing the port, sessions and edit locks\n"
           "              (default 1; at most 32)\n"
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
           "  --check     test the profiles, settings, certificate and key files, folders and\n"
           "              databases as a start would use them, one line per problem;\n"
           "              exit 1 on any\n"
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
        // A bad value of an option is named in one line (not the usage).
        auto bad = [&](const std::string& what) {
            o.error = a + ": " + what + ": " + v;
            return false;
        };
        if (a == "--port") {
            if (!value(v)) return false;
            if (!parse_int(v, o.port) || o.port > 65535) return bad("not a port number");
        } else if (a == "--host") {
            if (!value(o.host)) return false;
        } else if (a == "--workers") {
            if (!value(v)) return false;
            if (!parse_int(v, o.workers) || o.workers < 1)
                return bad("not a whole number of at least 1");
        } else if (a == "--processes") {
            if (!value(v)) return false;
            if (!parse_int(v, o.processes) || o.processes < 1 ||
                o.processes > kvq::shared::kMaxProcesses)
                return bad("not a whole number from 1 to " +
                           std::to_string(kvq::shared::kMaxProcesses));
        } else if (a == "--calc-expiry-from") {
            if (!value(o.calc_expiry_from) || o.calc_expiry_from.empty()) return false;
        } else if (a == "--keep-resubs") {
            if (!value(v)) return false;
            if (!parse_int(v, o.keep_resubs)) return bad("not a whole number of at least 0");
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
        } else if (a == "--check") {
            o.check = true;
        } else if (!a.empty() && a[0] == '-') {
            return false;
        } else {
            o.profiles.push_back(a);
        }
    }
    return o.hash_password ? o.profiles.empty() : !o.profiles.empty();
}

// What the command line gives that no process could start with, in one
// line; empty when all is well.  Found before any server process starts,
// so that a bad value is named once, not by every process.
std::string check_values(const Options& o) {
    std::string level = o.log_level;
    for (char& c : level) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (level != "DEBUG" && level != "INFO" && level != "WARNING" && level != "ERROR" &&
        level != "CRITICAL")
        return "unknown log level " + o.log_level;
    for (const std::string& kv : o.settings) {
        const std::size_t eq = kv.find('=');
        const std::string why = vk::settings::check(kv.substr(0, eq), kv.substr(eq + 1));
        if (!why.empty()) return why;
    }
    return {};
}

// The service manager's journal is this process's standard error when
// JOURNAL_STREAM names that file (systemd sets it for a unit whose output
// goes to the journal).  Its lines then carry their level as the journal's
// priority ("<3>") and no time stamp of their own.
bool stderr_is_journal() {
    const char* js = std::getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    if (!js || std::sscanf(js, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st {};
    return ::fstat(2, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// A state for the service manager ("READY=1", "STOPPING=1") over the
// datagram socket NOTIFY_SOCKET names, when it names one (a path, or an
// abstract name with a leading "@").
void notify_service_manager(const char* state) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t n = std::strlen(path);
    if (n >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path, n);
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    (void)::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&addr),
                   socklen_t(offsetof(sockaddr_un, sun_path) + n));
    ::close(fd);
}

// The renderer the workers use, as the start's one line says it.
std::string renderer_choice(const Options& o) {
    if (!o.remote_renderer) return "verwende lokalen Renderer (" + o.home + "/renderer.cfg)";
    std::string hosts;
    for (const std::string& h : o.converter_hosts) hosts += (hosts.empty() ? "" : ", ") + h;
    return "verwende die Renderer der Converter-Hosts " +
           (hosts.empty() ? std::string("(keine)") : hosts);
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

}  // namespace

namespace {
int serve(const Options& o, const sigset_t& sigs);
int supervise(Options& o, const sigset_t& sigs);
int check_configuration(const Options& o);

// A request builds and drops thousands of rows and objects. With the C
// library's defaults the freed top of each heap goes back to the kernel after
// every request and returns as fresh zeroed pages for the next: page faults
// were about a sixth of the CPU of reading a result of 9,000 rows. Each heap
// keeps up to 8 MiB of freed memory now (more gained nothing measurable, and
// a process has a heap per busy thread); blocks of 1 MiB and more (large
// texts and files) are still mapped on their own and go back when freed.
// Set before the first thread starts, so every process forked from here
// has it.
void keep_freed_memory() {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
}
}  // namespace

int main(int argc, char** argv) {
    keep_freed_memory();
    Options o;
    if (!parse(argc, argv, o)) {
        if (!o.error.empty()) {
            std::cerr << "velkorn-server: " << o.error << std::endl;
            return 2;
        }
        usage(argv[0]);
        return 2;
    }
    if (o.hash_password) return print_password_hash();
    if (const std::string why = check_values(o); !why.empty()) {
        std::cerr << "velkorn-server: " << why << std::endl;
        return 2;
    }
    o.journal = stderr_is_journal();
    if (o.home.empty()) o.home = exe_folder();
    if (!resolve_profiles(o)) return 1;
    if (o.module_dir.empty()) {
        // An installed launcher takes the modules installed beside it; one in
        // the build folder takes the build's.
        const char* env = std::getenv("VK_MODULE_DIR");
        const std::string installed = installed_dir() + "/modules";
        if (env)
            o.module_dir = env;
        else if (::access(installed.c_str(), R_OK | X_OK) == 0)
            o.module_dir = installed;
        else
#ifdef VK_DEFAULT_MODULE_DIR
            o.module_dir = VK_DEFAULT_MODULE_DIR;
#else
            o.module_dir = exe_folder() + "/../modules";
#endif
    }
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
    if (o.check) return check_configuration(o);
    if (o.processes > 1) return supervise(o, sigs);
    return serve(o, sigs);
}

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

// The grid-field library (the option's path, else beside the program or
// installed), opened and connected to the profiles; its value and reload
// functions on the server object.  A library that does not load is logged,
// by the first server process only (it is the same in every one).
void attach_grid_library(const Options& o, GridLibrary& grid, py::object srv, py::object log) {
    const bool speaks = o.process_index == 0;
    auto say = [&](const char* level, const char* text, auto... args) {
        log.attr(speaks ? level : "debug")(text, args...);
    };
    std::string libpath = o.gridfield_library;
    for (const std::string& dir : {exe_folder(), installed_dir()}) {
        if (libpath.empty() && ::access((dir + "/libkvqGridField64.so").c_str(), R_OK) == 0)
            libpath = dir + "/libkvqGridField64.so";
    }
    if (!libpath.empty()) {
        std::string err = grid.open(libpath);
        if (!err.empty()) {
            say("error", "Grid-Bibliothek %s nicht geladen: %s", libpath, err);
        } else {
            std::u16string names = to_u16(py::str(";").attr("join")(srv.attr("con").attr("connections")));
            int code;
            {
                py::gil_scoped_release nogil;
                grid.initialize();
                code = grid.connect(names);
                grid.load();
            }
            if (code != 0) say("warning", "Grid-Bibliothek: ConnectDB ergab %s", code);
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
            say("info", "Grid-Bibliothek geladen: %s", libpath);
        }
    }
}

// One server process: the interpreter, the modules, the server threads.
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
        // The grid-field function, before the workers take it from the server.
        attach_grid_library(o, grid, srv, log);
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
                if (::write(o.ready_fd, &idx, 1) != 1) log.attr("warning")("Startmeldung an den Launcher fehlgeschlagen");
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
        // One line for the administrator; the interpreter's trace stays out.
        std::string what = e.what();
        what = what.substr(0, what.find("\n\nAt:"));
        std::cerr << "velkorn-server: " << what << std::endl;
        rc = 1;
    }
    return rc;
}

// --check: what a start would read, tested without starting: one line per
// problem on standard error, status 1 when there is any.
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
        std::string what = e.what();
        std::cerr << "velkorn-server: " << what.substr(0, what.find("\n\nAt:")) << std::endl;
        return 1;
    }
}

// ---- several server processes
//
// The launcher binds the port once and creates the processes' store; each
// server process inherits both and is today's server (connector, login
// thread, workers), the first one also runs the queue check and the
// lifecycle work.  A process that dies is started again after a pause (its
// connections, counts and sessions held by them alone are dropped from the
// store first); one that fails at its first start stops them all with its
// status.  SIGINT or SIGTERM are passed to every process once (a second one
// as well, which ends them at once); a process that has not ended within
// shutdown_timeout and a grace time more is killed.

double monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A line of the launcher in the form of the server's log, on the console
// and in the log file.
void supervisor_log(const Options& o, const char* level, const std::string& text) {
    if (o.journal) {
        const std::string_view l(level);
        const int prio = l == "CRITICAL"  ? 2
                         : l == "ERROR"   ? 3
                         : l == "WARNING" ? 4
                         : l == "DEBUG"   ? 7
                                          : 6;
        std::fprintf(stderr, "<%d>L Main %s\n", prio, text.c_str());
        std::fflush(stderr);
        return;
    }
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    localtime_r(&ts.tv_sec, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    char line[1024];
    std::snprintf(line, sizeof line, "%s,%03ld %-8s L Main %s\n", when, ts.tv_nsec / 1000000, level,
                  text.c_str());
    std::fputs(line, stderr);
    std::fflush(stderr);
    if (!o.log_folder.empty()) {
        if (FILE* f = std::fopen((o.log_folder + "/velkorn-server.log").c_str(), "a")) {
            std::fputs(line, f);
            std::fclose(f);
        }
    }
}

std::string status_text(int st) {
    if (WIFEXITED(st)) return "Status " + std::to_string(WEXITSTATUS(st));
    if (WIFSIGNALED(st)) return "Signal " + std::to_string(WTERMSIG(st));
    return "Zustand " + std::to_string(st);
}

double setting_seconds(const Options& o, const std::string& name, double dflt) {
    for (const std::string& kv : o.settings) {
        if (kv.compare(0, name.size() + 1, name + "=") != 0) continue;
        char* end = nullptr;
        const double v = std::strtod(kv.c_str() + name.size() + 1, &end);
        if (end && *end == '\0' && v >= 0) dflt = v;
    }
    return dflt;
}

struct ServerProcess {
    pid_t pid = -1;
    bool ready = false, ever_ready = false, started = false;
    double start_at = 0, pause = 1.0;
};

// fork() for a child of the launcher: the pid in the launcher, 0 in the
// child, which ends with its launcher however that ends and gets the
// terminal's signals only through it (the launcher passes them on once).
pid_t fork_child() {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    ::setpgid(0, 0);
    return 0;
}

pid_t start_process(Options o, int index, bool restarted, int ready_w, const sigset_t& sigs) {
    if (const pid_t pid = fork_child(); pid != 0) return pid;
    pthread_sigmask(SIG_SETMASK, &sigs, nullptr);
    o.process_index = index;
    o.restarted = restarted;
    o.ready_fd = ready_w;
    const int rc = serve(o, sigs);
    std::fflush(nullptr);
    ::_exit(rc);
}

// The installation lock's holder: a process of its own that runs the
// set-up module's hold_installation (it waits for the database, takes the
// lock, writes one byte to `ready_w` and holds the lock until it ends).
pid_t start_holder(const Options& o, const sigset_t& sigs, int ready_w) {
    if (const pid_t pid = fork_child(); pid != 0) return pid;
    // Told from the server processes by its name (ps, /proc/PID/comm).
    ::prctl(PR_SET_NAME, "velkorn-lock");
    // The launcher's SIGTERM ends it at once (the lock goes with its link).
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    (void)sigs;
    int rc = 1;
    {
        py::scoped_interpreter interp(false);
        try {
            py::module_::import("sys").attr("path").attr("insert")(0, o.module_dir);
            py::object g = py::module_::import("velkorn_server");
            rc = g.attr("hold_installation")(o.profiles, o.log_level, o.log_folder, ready_w, o.journal).cast<int>();
        } catch (py::error_already_set& e) {
            std::string what = e.what();
            what = what.substr(0, what.find("\n\nAt:"));
            std::cerr << "velkorn-server: " << what << std::endl;
            rc = 1;
        }
    }
    std::fflush(nullptr);
    ::_exit(rc);
}

// Starts the holder and waits until it holds the lock: 0 then, else the
// launcher's exit status (refused by another installation, or a signal).
int take_installation(const Options& o, const sigset_t& sigs, const sigset_t& waits, pid_t& holder) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
        supervisor_log(o, "CRITICAL", std::string("pipe: ") + std::strerror(errno));
        return 1;
    }
    // The holder writes to its end; it must survive the holder's exec-free fork.
    ::fcntl(pipefd[1], F_SETFD, 0);
    holder = start_holder(o, sigs, pipefd[1]);
    ::close(pipefd[1]);
    if (holder < 0) {
        ::close(pipefd[0]);
        supervisor_log(o, "CRITICAL", std::string("Halter der Installationssperre nicht gestartet: ") +
                                          std::strerror(errno));
        return 1;
    }
    ::fcntl(pipefd[0], F_SETFL, ::fcntl(pipefd[0], F_GETFL) | O_NONBLOCK);
    for (;;) {
        char b;
        const ssize_t n = ::read(pipefd[0], &b, 1);
        if (n == 1) {
            ::close(pipefd[0]);
            return 0;
        }
        int st = 0;
        if (::waitpid(holder, &st, WNOHANG) == holder) {
            ::close(pipefd[0]);
            holder = -1;
            supervisor_log(o, "CRITICAL", "Die Installationssperre der Datenbank wurde nicht gesetzt (" +
                                              status_text(st) + "), Server wird nicht gestartet");
            return 1;
        }
        timespec ts{0, 100 * 1000 * 1000};
        const int sig = sigtimedwait(&waits, nullptr, &ts);
        if (sig == SIGINT || sig == SIGTERM) {
            ::kill(holder, SIGTERM);
            ::waitpid(holder, nullptr, 0);
            holder = -1;
            ::close(pipefd[0]);
            supervisor_log(o, "INFO", "Signal " + std::to_string(sig) + " erhalten, Server wird nicht gestartet");
            return 1;
        }
    }
}

int supervise(Options& o, const sigset_t& sigs) {
    const bool named = !(o.host.empty() || o.host == "0.0.0.0");
    std::string error;
    int err = 0;
    // Bound now, listened on by the first server process that can serve.
    o.listen_fd = kvq::open_listening_socket(named ? o.host : std::string(), o.port, 0, error, err);
    if (o.listen_fd < 0) {
        supervisor_log(o, "CRITICAL", "Der Server konnte den Socket nicht öffnen: " + error);
        return 1;
    }
    try {
        // The table sizes of the store are settings of the launcher (their
        // bounds, checked before, are the settings table's).
        kvq::shared::Sizes sizes;
        for (auto [name, slot] : {std::pair{"store_sessions", &sizes.sessions},
                                  {"store_entries", &sizes.entries},
                                  {"store_counters", &sizes.counters}})
            *slot = int(setting_seconds(o, name, double(*slot)));
        o.store_fd = kvq::shared::Store::create(sizes);
    } catch (const std::exception& e) {
        supervisor_log(o, "CRITICAL", std::string("Gemeinsamer Speicher der Serverprozesse nicht angelegt: ") + e.what());
        return 1;
    }
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC | O_NONBLOCK) != 0) {
        supervisor_log(o, "CRITICAL", std::string("pipe: ") + std::strerror(errno));
        return 1;
    }
    sigset_t waits = sigs;
    sigaddset(&waits, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &waits, nullptr);
    pid_t holder = -1;
    if (const int held = take_installation(o, sigs, waits, holder); held != 0) return held;
    const double shutdown_timeout = setting_seconds(
        o, "shutdown_timeout",
        std::strtod(vk::settings::find("shutdown_timeout")->fallback.data(), nullptr));
    std::vector<ServerProcess> procs(std::size_t(o.processes));
    int rc = 0;
    bool stopping = false, announced = false;
    double kill_at = 0, stop_began = 0;
    int ended_failed = 0, killed = 0;
    auto signal_all = [&](int sig) {
        for (ServerProcess& p : procs)
            if (p.pid > 0) ::kill(p.pid, sig);
    };
    bool holder_restart = false;
    auto begin_stop = [&](int sig) {
        stopping = true;
        stop_began = monotonic_now();
        notify_service_manager("STOPPING=1");
        signal_all(sig);
        kill_at = monotonic_now() + shutdown_timeout + 10.0;
    };
    for (;;) {
        const double now = monotonic_now();
        if (!stopping && holder_restart) {
            // The lock's holder ended by itself: it takes the lock again (a
            // refusal now ends the server below).
            holder_restart = false;
            holder = start_holder(o, sigs, -1);
        }
        if (!stopping) {
            for (std::size_t i = 0; i < procs.size(); ++i) {
                ServerProcess& p = procs[i];
                if (p.pid > 0 || p.start_at > now) continue;
                p.ready = false;
                p.pid = start_process(o, int(i), p.started, ready[1], sigs);
                // A process that never started is not "restarted" at its
                // first real start: its start-up cleanup still runs.
                if (p.pid > 0) p.started = true;
                if (p.pid < 0) {
                    supervisor_log(o, "ERROR", "Serverprozess " + std::to_string(i) +
                                                   " nicht gestartet: " + std::strerror(errno));
                    p.start_at = now + p.pause;
                }
            }
        }
        timespec ts{0, 200 * 1000 * 1000};
        const int sig = sigtimedwait(&waits, nullptr, &ts);
        unsigned char buf[64];
        for (ssize_t n; (n = ::read(ready[0], buf, sizeof buf)) > 0;) {
            for (ssize_t k = 0; k < n; ++k) {
                if (buf[k] >= procs.size()) continue;
                ServerProcess& p = procs[buf[k]];
                // The start of a process after it ended is an event of its own.
                if (announced && !p.ready && !stopping)
                    supervisor_log(
                        o, "INFO",
                        "Serverprozess " + std::to_string(int(buf[k])) + " läuft wieder");
                p.ready = p.ever_ready = true;
                p.pause = 1.0;
            }
        }
        if (!announced && std::all_of(procs.begin(), procs.end(), [](const ServerProcess& p) { return p.ready; })) {
            // The start's events, once for all processes.
            announced = true;
            supervisor_log(o, "INFO",
                           "Velkorn-Server läuft auf " + o.host + ":" + std::to_string(o.port) +
                               ", alle " + std::to_string(procs.size()) + " Serverprozesse laufen");
            supervisor_log(o, "INFO", renderer_choice(o));
            notify_service_manager("READY=1");
        }
        int st = 0;
        for (pid_t pid; (pid = ::waitpid(-1, &st, WNOHANG)) > 0;) {
            if (pid == holder) {
                holder = -1;
                if (stopping) continue;
                if (WIFEXITED(st) && (WEXITSTATUS(st) == 3 || WEXITSTATUS(st) == 4)) {
                    supervisor_log(o, "CRITICAL", "Die Installationssperre der Datenbank ist verloren, "
                                                  "Server wird beendet");
                    rc = 1;
                    begin_stop(SIGTERM);
                } else {
                    supervisor_log(o, "ERROR", "Halter der Installationssperre beendet (" + status_text(st) +
                                                   "), er wird neu gestartet");
                    holder_restart = true;
                }
                continue;
            }
            auto it = std::find_if(procs.begin(), procs.end(), [pid](const ServerProcess& p) { return p.pid == pid; });
            if (it == procs.end()) continue;
            const int index = int(it - procs.begin());
            it->pid = -1;
            try {
                kvq::shared::Store gone(o.store_fd, index);
                gone.reset_process();
                gone.set_running(false);  // new connections go to the others
            } catch (const std::exception&) {
            }
            const bool failed = !WIFEXITED(st) || WEXITSTATUS(st) != 0;
            if (stopping) {
                if (failed) {
                    rc = 1;
                    ++ended_failed;
                }
                continue;
            }
            if (!it->ever_ready) {
                supervisor_log(o, "CRITICAL", "Serverprozess " + std::to_string(index) + " konnte nicht starten (" +
                                                  status_text(st) + "), Server wird beendet");
                rc = WIFEXITED(st) && WEXITSTATUS(st) ? WEXITSTATUS(st) : 1;
                begin_stop(SIGTERM);
                continue;
            }
            supervisor_log(o, "ERROR", "Serverprozess " + std::to_string(index) + " (pid " + std::to_string(pid) +
                                           ") beendet (" + status_text(st) + "), er wird neu gestartet");
            it->start_at = monotonic_now() + it->pause;
            it->pause = std::min(it->pause * 2, 30.0);
        }
        if (sig == SIGINT || sig == SIGTERM) {
            if (!stopping) {
                supervisor_log(o, "INFO", "Signal " + std::to_string(sig) + " erhalten, Serverprozesse werden beendet");
                begin_stop(sig);
            } else {
                supervisor_log(o, "WARNING", "Signal " + std::to_string(sig) + " erneut erhalten, Serverprozesse werden sofort beendet");
                signal_all(sig);
            }
        }
        if (stopping) {
            if (std::none_of(procs.begin(), procs.end(), [](const ServerProcess& p) { return p.pid > 0; })) break;
            if (monotonic_now() > kill_at) {
                supervisor_log(o, "CRITICAL", "Serverprozesse laufen noch, sie werden abgebrochen");
                for (const ServerProcess& p : procs) killed += p.pid > 0;
                signal_all(SIGKILL);
                rc = 1;
                kill_at = monotonic_now() + 3600;
            }
        }
    }
    if (holder > 0) {
        ::kill(holder, SIGTERM);
        ::waitpid(holder, nullptr, 0);
    }
    // One summary of the stop instead of every process's own lines.
    char took[32];
    std::snprintf(took, sizeof took, "%.1f", stopping ? monotonic_now() - stop_began : 0.0);
    std::string summary =
        "Server beendet: " + std::to_string(procs.size()) + " Serverprozesse in " + took + " s";
    if (ended_failed > killed)
        summary += ", " + std::to_string(ended_failed - killed) + " mit Fehler";
    if (killed) summary += ", " + std::to_string(killed) + " abgebrochen";
    supervisor_log(o, rc ? "WARNING" : "INFO", summary);
    return rc;
}

}  // namespace

// velkorn-server: the host process of the archive server.  Embeds the
// interpreter, loads the server modules, builds the profile set and the
// shared server object, starts the server threads and stops them cleanly on
// SIGINT or SIGTERM.
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include "auth/password.h"
#include "listen.h"
#include "sharedstore.h"

#include <dlfcn.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

void usage(const char* prog) {
    std::cerr
        << "usage: " << prog
        << " [--port N] [--host ADDR] [--workers N] [--processes N] [--keep-resubs N]\n"
           "       [--log-level LEVEL]\n"
           "       [--log-folder DIR]\n"
           "       [--home DIR] [--module-dir DIR] [--develop] PROFILE [PROFILE ...]\n"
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
        } else if (a == "--processes") {
            if (!value(v) || !parse_int(v, o.processes) || o.processes < 1 ||
                o.processes > kvq::shared::kMaxProcesses)
                return false;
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

// Set-up and thread handling in Python terms, driven from main().
const char* kSetup = R"(
import logging, logging.handlers, os, queue, re, sys, threading, time, types

class SharedRotatingFileHandler(logging.handlers.RotatingFileHandler):
    """The size-rotated log that several server processes write: the size
    that counts is the file's at the path, not what this process wrote; one
    process at a time rotates (under a lock file beside the log), and the
    others notice the new file and write into it instead of into the
    renamed one."""

    def _current(self):
        # This process's stream, opened anew when the file at the path is no
        # longer the one it holds (another process rotated it).
        try:
            at_path = os.stat(self.baseFilename)
        except FileNotFoundError:
            at_path = None
        if self.stream is not None:
            own = os.fstat(self.stream.fileno())
            if at_path is not None and (at_path.st_ino, at_path.st_dev) == (own.st_ino, own.st_dev):
                return at_path.st_size
            self.stream.close()
            self.stream = None
        self.stream = self._open()
        return os.fstat(self.stream.fileno()).st_size

    def shouldRollover(self, record):
        if os.path.exists(self.baseFilename) and not os.path.isfile(self.baseFilename):
            return False
        size = self._current()
        if self.maxBytes <= 0:
            return False
        return size + len(("%s\n" % self.format(record)).encode("utf-8")) >= self.maxBytes

    def doRollover(self):
        import fcntl
        folder, name = os.path.split(self.baseFilename)
        with open(os.path.join(folder, "." + name + ".lock"), "a") as lock:
            fcntl.flock(lock.fileno(), fcntl.LOCK_EX)
            # Rotated by another process while this one waited: write on.
            if self._current() < self.maxBytes:
                return
            super().doRollover()

def setup_logging(level, folder, log_max_bytes=50 * 1024 * 1024, log_backups=10):
    # The modules may set up logging when they are imported; the process's
    # own set-up comes after them and replaces it.
    import kvqServerCore
    fmt = logging.Formatter("%(asctime)s %(levelname)-8s %(name)s %(message)s")
    root = logging.getLogger()
    for old in list(root.handlers):
        root.removeHandler(old)
    root.setLevel(getattr(logging, level.upper()))
    # The messages are German: never lose a line to a console without UTF-8.
    sys.stderr.reconfigure(encoding="utf-8", errors="backslashreplace")
    h = logging.StreamHandler(sys.stderr)
    h.setFormatter(fmt)
    root.addHandler(h)
    if folder:
        os.makedirs(folder, exist_ok=True)
        # Rotated by size: a client that provokes log lines cannot fill the disk.
        fh = SharedRotatingFileHandler(os.path.join(folder, "velkorn-server.log"), encoding="utf-8",
                                       maxBytes=log_max_bytes, backupCount=log_backups)
        fh.setFormatter(fmt)
        root.addHandler(fh)

def install_translation(log):
    try:
        import velkorn_translate
        velkorn_translate.kvqTranslate()
    except Exception as err:
        import builtins
        builtins.__dict__.setdefault("_", lambda text: text)
        log.warning("Keine Übersetzung geladen (%s), Texte bleiben unübersetzt", err)

def converter_hosts(values):
    """The queue of converter host entries (host, isolated flag), in order."""
    q = queue.Queue()
    for value in values:
        host, _, flag = value.partition(",")
        q.put((host, flag.strip().lower() == "isolated"))
    return q

# The databases of the profiles may start after the server (a machine that
# boots, a database restarted): their engines are tried again with a pause
# that doubles up to DB_WAIT_MAX seconds, until every profile has one.  The
# log names the missing profiles once at the first failure and once when the
# pause has reached its longest; SIGINT/SIGTERM end the wait (status 1).
DB_WAIT_FIRST, DB_WAIT_MAX = 1.0, 30.0

def wait_for_databases(con, log):
    import signal
    pause, said_long = DB_WAIT_FIRST, False
    con.create_db_engine()
    while True:
        missing = [k for k, c in con.connections.items() if c.engine is None]
        if not missing:
            return
        if pause == DB_WAIT_FIRST:
            log.warning("Datenbank nicht erreichbar (Profil %s), der Server wartet auf sie",
                        ", ".join(missing))
        elif pause >= DB_WAIT_MAX and not said_long:
            said_long = True
            log.warning("Datenbank weiterhin nicht erreichbar (Profil %s), neuer Versuch alle %s s",
                        ", ".join(missing), int(DB_WAIT_MAX))
        if signal.sigtimedwait([signal.SIGINT, signal.SIGTERM], pause) is not None:
            log.info("Signal erhalten, Warten auf die Datenbank beendet")
            raise SystemExit(1)
        pause = min(pause * 2, DB_WAIT_MAX)
        con.create_db_engine()
        if all(c.engine is not None for c in con.connections.values()):
            log.info("Datenbank erreichbar, der Server startet")

# Leftovers of a server that ended in the middle of a transfer: hidden
# upload files (".upload-*", the temporary names of received files before
# their rename) in the temp folder and the profiles' spool folders, and the
# job, keyword and document files of unfinished spool hand-overs in the temp
# folder.  Only files older than twice the upload idle time-out go (another
# server sharing a folder may be receiving right now); each is logged.
SPOOL_TEMP = re.compile(r"^\.upload-|\.(job|slw)$|\d{20}")

def startup_cleanup(con, tempdir, log):
    import kvqServerCore as core
    age = 2 * float(core.VelkornWorkerThread.upload_idle_timeout)
    limit = time.time() - age
    expand = lambda p: re.sub(r"%([^%]+)%", lambda m: os.environ.get(m.group(1), m.group(0)), p)
    folders = [(tempdir, SPOOL_TEMP)]
    for prof in con.connections.values():
        spool = getattr(prof, "clientspooler", None)
        if spool:
            folders.append((expand(str(spool)).replace("\\", "/"), re.compile(r"^\.upload-")))
    for folder, pattern in folders:
        try:
            entries = list(os.scandir(folder))
        except OSError:
            continue
        for e in entries:
            try:
                if pattern.search(e.name) and e.is_file(follow_symlinks=False) and \
                        e.stat(follow_symlinks=False).st_mtime < limit:
                    os.remove(e.path)
                    log.warning("Unvollständige Übertragung entfernt: %s", e.path)
            except OSError as err:
                log.error("Unvollständige Übertragung %s nicht entfernt: %s", e.path, err)

# The transfer journal of the workers (<home>/.transfers, one symbolic link
# per file a request had written but not yet stored for good; see the
# server core's upload.h): after a crash, its temporary files go (with the
# hidden forms their writers make beside them), a placed
# file of a created document goes when no row of that document exists, and
# the spool files of a hand-over go unless its job file is there (it comes
# last).  Each removal is logged; a file whose row cannot be looked up stays
# with its link for the next start.
def journal_cleanup(con, home, log):
    folder = os.path.join(home, ".transfers")
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return

    def remove(path):
        try:
            if os.path.isfile(path) and not os.path.islink(path):
                os.remove(path)
                log.warning("Unvollständige Übertragung entfernt: %s", path)
            return True
        except OSError as err:
            log.error("Unvollständige Übertragung %s nicht entfernt: %s", path, err)
            return False

    expand = lambda p: os.path.normpath(
        re.sub(r"%([^%]+)%", lambda m: os.environ.get(m.group(1), m.group(0)), p).replace("\\", "/"))

    def row_keeps(profile, gdocid, target, any_row):
        # any_row: a new document's file stays with its row; otherwise the
        # row must name the file.
        prof = con[profile]
        with prof.engine.connect() as c:
            table = "`%s`" % prof.sys_doc.name.replace("`", "``")
            row = c.execute("select docloc, oriloc, extloc, srcloc from %s where gdocid = :g" % table,
                            {"g": gdocid}).fetchone()
        if row is None:
            return False
        return any_row or any(v and expand(str(v)) == os.path.normpath(target) for v in row)

    groups = {}
    for e in entries:
        parts = e.name.split("-")
        try:
            target = os.readlink(e.path)
        except OSError:
            target = None
        done = True
        if target is None:
            pass
        elif parts[0] == "s" and len(parts) == 4:
            groups.setdefault(parts[3], []).append((e.path, target))
            continue
        elif parts[0] in ("p", "v") and len(parts) == 5:
            try:
                keep = row_keeps(bytes.fromhex(parts[4]).decode("utf-8"), int(parts[3]), target, parts[0] == "p")
            except Exception as err:
                log.error("Übertragung %s nicht geprüft: %s", target, err)
                continue
            done = keep or remove(target)
        else:
            # also the hidden forms its writer makes beside it (".<name>.<random>.tmp")
            folder_of, name = os.path.split(target)
            try:
                hidden = [os.path.join(folder_of, n) for n in os.listdir(folder_of)
                          if n.startswith("." + name + ".") and n.endswith(".tmp")]
            except OSError:
                hidden = []
            done = all([remove(p) for p in hidden + [target]])
        if done:
            os.remove(e.path)
    for links in groups.values():
        whole = any(t.endswith(".job") and os.path.isfile(t) for _, t in links)
        for link, target in links:
            if whole or remove(target):
                os.remove(link)

# A server of several processes: the locks that guard database changes and
# files of the storage hold across the processes (the file cache and the
# classifier stay each process's own).  The bounds of connections and
# session-free requests per address are divided among the processes, so
# that their sum stays the setting (logins in check, connections and
# transfers per user count in the store).
SHARED_LOCKS = ("in_progresslock", "auditprooflock", "annolock", "gridfieldlock", "refreshlock",
                "altertablelock")
PER_ADDRESS = (("VelkornSocketConnector", "max_clients_per_address", 1),
               ("VelkornSocketConnector", "sessionless_rate", 0),
               ("VelkornSocketConnector", "sessionless_burst", 1))

def join_processes(opts):
    import math
    import kvqServerCore as core
    core.join_shared_store(opts["store_fd"], opts["process_index"])
    workers = core.VelkornWorkerThread
    for name in SHARED_LOCKS:
        setattr(workers, name, core.SharedLock(name))
    workers.edit_mark_times = core.SharedTable("marks")
    workers.doctaglocks = tuple(core.SharedLock("doctag%d" % i) for i in range(16))
    n = opts["processes"]
    for cls_name, name, least in PER_ADDRESS:
        cls = getattr(core, cls_name)
        value = getattr(cls, name)
        if not value or value <= 0:
            continue
        if isinstance(value, int):
            setattr(cls, name, max(least, math.ceil(value / n)))
        else:
            setattr(cls, name, max(float(least), value / n))

def build(opts, log):
    import collections
    import kvqServerCore as core
    import velkorn_proc
    multi = opts["store_fd"] >= 0
    first = opts["process_index"] == 0
    if multi:
        join_processes(opts)
    con = velkorn_proc.VelkornConnections(*opts["profiles"])
    wait_for_databases(con, log)
    keys = list(con.connections)
    host = opts["host"]
    own = opts["settings"]
    folders = {}
    for name, sub in (("tempdir", "temp"), ("httppreviewdir", "preview")):
        folders[name] = own[name] or os.path.join(opts["home"], sub)
        os.makedirs(folders[name], exist_ok=True)
    # Leftovers of broken transfers go once per installation start: a
    # restarted first process leaves them alone, the other processes may be
    # in the middle of their own transfers.
    if first and not opts["restarted"]:
        startup_cleanup(con, folders["tempdir"], log)
        journal_cleanup(con, opts["home"], log)
    # The workers' own rendering engine reads renderer.cfg of the program
    # folder; a first start writes the defaults there (whole: another
    # process may read it at once).
    cfg = os.path.join(opts["home"], "renderer.cfg")
    if not opts["remote_renderer"] and not os.path.exists(cfg):
        part = "%s.%d" % (cfg, os.getpid())
        with open(part, "w") as f:
            f.write("[renderer]\ntempdir=%s\npdf_dpi=150\njpeg_quality=85\n" % folders["tempdir"])
        os.replace(part, cfg)
        log.info("Voreinstellungen des Renderers geschrieben: %s", cfg)
    srv = types.SimpleNamespace(
        con=con,
        mypath=opts["home"],
        kvqpath=os.environ.get("velkorn-archiv", opts["home"]),
        server=host,
        use_servername=host not in ("", "0.0.0.0"),
        nossl=False,
        develop=opts["develop"],
        useremoterenderer=bool(opts["remote_renderer"]),
        converterhosts=converter_hosts(opts["converter_hosts"]),
        gridfunc=None,
        logpath=opts["log_folder"] or None,
        authuser={k: {} for k in keys},
        active_user={k: {} for k in keys},
        userrights={k: {} for k in keys},
        user={k: {} for k in keys},
        in_progress={k: core.SharedTable("edit", k) if multi else {} for k in keys},
        cache={},
        cached=collections.deque(),
        split_size=own["split_size"],
        cache_size=own["cache_size"],
        cache_maxlen=own["cache_maxlen"],
        tempdir=folders["tempdir"],
        httppreviewdir=folders["httppreviewdir"],
        file_folders=own["file_folders"] or "",
        queue_counts={k: {} for k in keys},
        requestqueue=core.VelkornWorkerThread.queue,
        resultqueue=queue.Queue(0),
        keep_resubs=opts["keep_resubs"],
        ldap_sizelimit=own["ldap_sizelimit"],
        ldapdebug=bool(own["ldapdebug"]),
    )
    if opts["calc_expiry_from"]:
        core.VelkornWorkerThread.calc_expiry_addresses = [
            a.strip() for a in opts["calc_expiry_from"].split(",") if a.strip()]
    threads = []
    login = core.VelkornLoginThread(srv)
    srv.kvqLogin = login
    threads.append(login)
    for _ in range(opts["workers"]):
        threads.append(core.VelkornWorkerThread(srv))
    # Uploads and downloads run on workers of their own, so that slow
    # transfers never hold the workers that answer short requests.
    transfers = int(core.VelkornWorkerThread.transfer_workers or 0)
    srv.transferqueue = queue.Queue(0) if transfers > 0 else None
    for i in range(transfers):
        t = core.VelkornWorkerThread(srv)
        t.queue = srv.transferqueue
        t.name = "Transfer-%d" % (i + 1)
        threads.append(t)
    # The queue check and the lifecycle work run once per installation: in
    # the first process.
    if first:
        threads.append(core.VelkornQueueCheck(srv))
        threads.append(core.VelkornDLMCheck(srv))
    connector = core.VelkornSocketConnector(srv, opts["port"])
    if opts["listen_fd"] >= 0:
        connector.listen_fd = opts["listen_fd"]
    threads.append(connector)
    return srv, threads, connector

# Settings of --set: the launcher's own, then the class attributes of the
# server threads that bear the name.
LAUNCHER_SETTINGS = {"shutdown_timeout": 10.0, "log_max_bytes": 50 * 1024 * 1024, "log_backups": 10}
# Values of the server object: the largest piece of a file handed to one
# send, the file cache (entries, files strictly smaller than cache_maxlen
# bytes; 0 switches it off), the folder of temporary files and the root of
# the preview cache (None: "temp" and "preview" in the program folder), and
# the folders (separated by ";") below which clients may fetch any file by
# its name (None: no folder; stored paths of readable documents always).
SERVER_SETTINGS = {"split_size": 256 * 1024, "cache_size": 100, "cache_maxlen": 1024 * 1024,
                   "tempdir": None, "httppreviewdir": None, "ldap_sizelimit": 1000, "ldapdebug": 0,
                   "file_folders": None}
FOLDER_SETTINGS = ("tempdir", "httppreviewdir", "file_folders")

def number(text):
    try:
        return int(text)
    except ValueError:
        return float(text)

def apply_settings(pairs):
    import kvqServerCore as core
    import velkorn_proc
    own = dict(LAUNCHER_SETTINGS)
    own.update(SERVER_SETTINGS)
    for pair in pairs:
        name, _, text = pair.partition("=")
        if name in FOLDER_SETTINGS:
            own[name] = text or None
            continue
        value = None if text.lower() == "none" else number(text)
        if name in ("split_size", "cache_size", "ldap_sizelimit", "max_image_pixels") and \
                (not isinstance(value, int) or value < 1):
            raise ValueError("%s must be a whole number of at least 1" % name)
        if name in ("render_timeout", "ocr_timeout") and (value is None or value <= 0):
            raise ValueError("%s must be a number above 0" % name)
        if name == "cache_maxlen" and (not isinstance(value, int) or value < 0):
            raise ValueError("cache_maxlen must be a whole number of at least 0")
        if name in own:
            own[name] = value
            continue
        for cls in (core.VelkornSocketConnector, core.VelkornLoginThread, core.VelkornWorkerThread,
                    core.VelkornDLMCheck, velkorn_proc.VelkornCon):
            if name in cls.__dict__ and not callable(cls.__dict__[name]):
                setattr(cls, name, value)
                break
        else:
            raise ValueError("unknown setting %s" % name)
    return own

def start(threads):
    for t in threads:
        t.start()

def wait_bound(connector):
    # The connector binds its listening socket first thing; it has logged
    # the reason when that failed.
    while connector.starting and connector.is_alive():
        time.sleep(0.02)
    return bool(connector.running)

def drain(srv):
    # Finished jobs hold their client sockets: let them go.
    while True:
        try:
            srv.resultqueue.get_nowait()
        except queue.Empty:
            return

def drop_queued(srv):
    # Work that no thread has taken yet is not begun any more.
    for q in (srv.requestqueue, srv.kvqLogin.queue, srv.transferqueue):
        if q is None:
            continue
        while True:
            try:
                q.get_nowait()
            except queue.Empty:
                break

def begin_stop(srv, threads, connector, log):
    log.info("Server wird beendet")
    for t in threads:
        if hasattr(t, "shutdown"):
            t.shutdown()
    drop_queued(srv)

def stopping(srv, threads, connector):
    """True while a thread still runs; closes the listening socket once the
    connector has ended."""
    if not connector.is_alive() and connector.server is not None:
        connector.server.close()
        drop_queued(srv)
    return any(t.is_alive() for t in threads)

def finish_stop(srv, threads, log):
    drain(srv)
    alive = [t.name for t in threads if t.is_alive()]
    if alive:
        log.critical("Threads laufen noch, Server wird trotzdem beendet: %s", ", ".join(alive))
    else:
        log.info("Server beendet")
    for h in logging.getLogger().handlers:
        h.flush()
    return not alive
)";

}  // namespace

namespace {
int serve(const Options& o, const sigset_t& sigs);
int supervise(Options& o, const sigset_t& sigs);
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
    if (o.processes > 1) return supervise(o, sigs);
    return serve(o, sigs);
}

namespace {

// One server process: the interpreter, the modules, the server threads.
int serve(const Options& o, const sigset_t& sigs) {
    py::scoped_interpreter interp(false);
    GridLibrary grid;
    int rc = 0;
    try {
        py::module_::import("sys").attr("path").attr("insert")(0, o.module_dir);
        py::dict g;
        g["__builtins__"] = py::module_::import("builtins");
        g["__name__"] = "velkorn_server";
        py::exec(kSetup, g);
        py::dict own = g["apply_settings"](o.settings);
        g["setup_logging"](o.log_level, o.log_folder, own["log_max_bytes"], own["log_backups"]);
        const double shutdown_timeout = own["shutdown_timeout"].cast<double>();
        py::object log = py::module_::import("logging").attr("getLogger")("Main");
        g["install_translation"](log);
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
        py::tuple built = g["build"](opts, log);
        py::object srv = built[0], threads = built[1], connector = built[2];
        // The grid-field function, before the workers take it from the server.
        std::string libpath = o.gridfield_library;
        for (const std::string& dir : {exe_folder(), installed_dir()}) {
            if (libpath.empty() && ::access((dir + "/libkvqGridField64.so").c_str(), R_OK) == 0)
                libpath = dir + "/libkvqGridField64.so";
        }
        if (!libpath.empty()) {
            std::string err = grid.open(libpath);
            if (!err.empty()) {
                log.attr("error")("Grid-Bibliothek %s nicht geladen: %s", libpath, err);
            } else {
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
        }
        g["start"](threads);
        // "Running" only with the socket bound; otherwise the connector's
        // line is the one error line and the rest ends quietly.
        bool bound = g["wait_bound"](connector).cast<bool>();
        if (bound) {
            log.attr("info")("Velkorn-Server läuft auf %s:%s", o.host, o.port);
            if (o.ready_fd >= 0) {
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
            g["drain"](srv);
            if (sig == SIGINT || sig == SIGTERM) {
                log.attr("info")("Signal %s erhalten", sig);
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
        g["begin_stop"](srv, threads, connector, log);
        timespec t0;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        while (g["stopping"](srv, threads, connector).cast<bool>()) {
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
        const bool ended = g["finish_stop"](srv, threads, log).cast<bool>();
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
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    localtime_r(&ts.tv_sec, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    char line[1024];
    std::snprintf(line, sizeof line, "%s,%03ld %-8s Main %s\n", when, ts.tv_nsec / 1000000, level, text.c_str());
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

pid_t start_process(Options o, int index, bool restarted, int ready_w, const sigset_t& sigs) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // The process ends with its launcher, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    // Signals of the terminal go to the launcher alone, which passes them
    // on once.
    ::setpgid(0, 0);
    pthread_sigmask(SIG_SETMASK, &sigs, nullptr);
    o.process_index = index;
    o.restarted = restarted;
    o.ready_fd = ready_w;
    const int rc = serve(o, sigs);
    std::fflush(nullptr);
    ::_exit(rc);
}

int supervise(Options& o, const sigset_t& sigs) {
    const bool named = !(o.host.empty() || o.host == "0.0.0.0");
    std::string error;
    int err = 0;
    o.listen_fd = kvq::open_listening_socket(named ? o.host : std::string(), o.port, kvq::max_backlog(), error, err);
    if (o.listen_fd < 0) {
        supervisor_log(o, "CRITICAL", "Der Server konnte den Socket nicht öffnen: " + error);
        return 1;
    }
    try {
        o.store_fd = kvq::shared::Store::create();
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
    const double shutdown_timeout = setting_seconds(o, "shutdown_timeout", 10.0);
    std::vector<ServerProcess> procs(std::size_t(o.processes));
    int rc = 0;
    bool stopping = false, announced = false;
    double kill_at = 0;
    auto signal_all = [&](int sig) {
        for (ServerProcess& p : procs)
            if (p.pid > 0) ::kill(p.pid, sig);
    };
    auto begin_stop = [&](int sig) {
        stopping = true;
        signal_all(sig);
        kill_at = monotonic_now() + shutdown_timeout + 10.0;
    };
    for (;;) {
        const double now = monotonic_now();
        if (!stopping) {
            for (std::size_t i = 0; i < procs.size(); ++i) {
                ServerProcess& p = procs[i];
                if (p.pid > 0 || p.start_at > now) continue;
                p.ready = false;
                p.pid = start_process(o, int(i), p.started, ready[1], sigs);
                p.started = true;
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
                procs[buf[k]].ready = procs[buf[k]].ever_ready = true;
                procs[buf[k]].pause = 1.0;
            }
        }
        if (!announced && std::all_of(procs.begin(), procs.end(), [](const ServerProcess& p) { return p.ready; })) {
            announced = true;
            supervisor_log(o, "INFO", "Alle " + std::to_string(procs.size()) + " Serverprozesse laufen");
        }
        int st = 0;
        for (pid_t pid; (pid = ::waitpid(-1, &st, WNOHANG)) > 0;) {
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
                if (failed) rc = 1;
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
                signal_all(SIGKILL);
                rc = 1;
                kill_at = monotonic_now() + 3600;
            }
        }
    }
    supervisor_log(o, "INFO", "Server beendet");
    return rc;
}

}  // namespace

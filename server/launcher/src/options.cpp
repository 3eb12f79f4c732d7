// The launcher's command line (see options.h).
#include "options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "processes/sharedstore.h"
#include "vk/settings.h"

namespace launcher {

namespace {

// Takes decimal text from 0 to INT_MAX and leaves `out` alone when it refuses. The end pointer
// must reach the terminator, so "12x" fails; strtol itself skips leading blanks and a plus sign,
// so "+7" passes as 7.
bool parse_int(const std::string& s, int& out) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    // Empty text needs its own test: strtol returns 0 for it with `end` already at the terminator,
    // which would pass as a valid 0. A number too large for long comes back as LONG_MAX and falls
    // to the range test where long is wider than int.
    if (s.empty() || *end || v < 0 || v > INT_MAX) return false;
    out = int(v);
    return true;
}

}  // namespace

std::string process_tag(const Options& o) {
    // A supervised process inherits the store's descriptor and so gets its index: with --processes
    // 4 and index 2 it is "P2". A single process has no store either, but fails the first test and
    // is "P0".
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

std::string exe_folder() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    // readlink writes no terminator, so the string is built from the returned length.
    std::string p(buf, std::size_t(n));
    return p.substr(0, p.rfind('/'));
}

// The two texts are joined at compile time, so the macro has to be a string literal.
std::string installed_dir() { return exe_folder() + "/" VK_INSTALLED_PRIVATE_DIR; }

// Replaces each entry of `o.profiles` in place by the path found, in the given order, and stops at
// the first that fails. `o.home` must be set before the call, since names are looked up in it.
bool resolve_profiles(Options& o) {
    for (std::string& p : o.profiles) {
        // A slash anywhere makes it a path: "./main.con" is taken from the working directory,
        // while "main.con" is looked up in the folders below.
        const bool is_path = p.find('/') != std::string::npos;
        std::vector<std::string> tried;
        if (is_path) {
            tried.push_back(p);
        } else {
            // "main" becomes "main.con" and "main.con" stays as it is.
            const std::string file =
                p.size() > 4 && p.compare(p.size() - 4, 4, ".con") == 0 ? p : p + ".con";
            // An unset or empty variable adds no candidate; an empty one would otherwise point at
            // the root folder.
            if (const char* inst = std::getenv("velkorn-archiv"); inst && *inst)
                tried.push_back(std::string(inst) + "/" + file);
            tried.push_back(o.home + "/" + file);
        }
        std::string found;
        for (const std::string& t : tried) {
            struct stat st {};
            // stat follows links, so a link to a regular file counts, while a folder of that name
            // is passed over for the next candidate.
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
        // Only the candidate found is tested: an unreadable file in the installation folder is an
        // error and does not fall back to the one in the home folder.
        if (::access(found.c_str(), R_OK) != 0) {
            std::cerr << "velkorn-server: profile file " << found
                      << " cannot be read: " << std::strerror(errno) << std::endl;
            return false;
        }
        char real[PATH_MAX];
        // The absolute path no longer depends on the working directory; if it can't be resolved,
        // the path found is kept.
        if (::realpath(found.c_str(), real)) found = real;
        p = found;
    }
    return true;
}

// A false result with `o.error` empty makes main print the usage; with a text in it, main prints
// just that line. Values read before the failure stay in `o`.
bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves the loop's own `i` on, so the value is not read again as an option. The next
        // argument is taken whatever it looks like: "--host --check" sets the host to "--check".
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help") return false;
        // A bad value of an option is named in one line (not the usage).
        auto bad = [&](const std::string& what) {
            // For example "--port: not a port number: 70000".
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
            // Empty is the default that stands for no restriction, so an explicit empty value is
            // refused.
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
            // Goes into the same list as the bare arguments, so the first of either kind is the
            // main profile.
            o.profiles.push_back(v);
        } else if (a == "--set") {
            // Only the form is tested here; check_values judges the name and the value.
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
            // Reached by unknown options, so new ones belong above it. A profile file whose name
            // starts with a dash can be given as "./-name.con".
            return false;
        } else {
            o.profiles.push_back(a);
        }
    }
    // Hashing a password takes no profile at all; every other call needs at least one.
    return o.hash_password ? o.profiles.empty() : !o.profiles.empty();
}

std::string check_values(const Options& o) {
    std::string level = o.log_level;
    // Only the copy is raised to upper case, so "info" passes and `o.log_level` stays as typed.
    // The cast keeps toupper defined for bytes above 127.
    for (char& c : level) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (level != "DEBUG" && level != "INFO" && level != "WARNING" && level != "ERROR" &&
        level != "CRITICAL")
        return "unknown log level " + o.log_level;
    for (const std::string& kv : o.settings) {
        // Splits at the first "=", so "a=b=c" is the name "a" with the value "b=c". It relies on
        // parse having refused entries without one.
        const std::size_t eq = kv.find('=');
        const std::string why = vk::settings::check(kv.substr(0, eq), kv.substr(eq + 1));
        if (!why.empty()) return why;
    }
    return {};
}

// Converter hosts count only together with --remote-renderer; without it the local renderer is
// named even when hosts were given.
std::string renderer_choice(const Options& o) {
    if (!o.remote_renderer) return "verwende lokalen Renderer (" + o.home + "/renderer.cfg)";
    std::string hosts;
    for (const std::string& h : o.converter_hosts) hosts += (hosts.empty() ? "" : ", ") + h;
    return "verwende die Renderer der Converter-Hosts " +
           (hosts.empty() ? std::string("(keine)") : hosts);
}

}  // namespace launcher

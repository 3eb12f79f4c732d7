// The settings of the server program (`--set NAME=VALUE`): one table that
// the launcher checks the command line against before any server process
// starts, that gives each owning class its default (vk::ClassBuilder::
// settings()), that the set-up module applies a value from, and that
// docs/administration.md "Settings of the server program" shows row by row
// (tests/server/test_settings_table.py holds the two together).
//
// Adding a setting is one row here: name, owner, type, default, bounds and
// a one-line meaning.  A class owner reads it as a class attribute of that
// name (`self.attr("name")`); "launcher" and "server" settings reach the
// launcher and the server object through velkorn_server.apply_settings.
// No Python in this header: the launcher includes it before it starts an
// interpreter.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vk::settings {

enum class Type { whole, number, text };

struct Setting {
    std::string_view name;
    std::string_view owner;  // see owner_class()
    Type type;
    std::string_view fallback;  // the default as --set takes it; "none" for none
    double least, most;         // bounds of whole and number settings
    bool above;                 // the value must be above `least`, not just reach it
    bool none_ok;               // "none" is a value (a default derived elsewhere)
    std::string_view meaning;
};

inline constexpr double kNoTop = 1e300;

// clang-format off
inline constexpr Setting kTable[] = {
    // name, owner, type, default, least, most, above, none, meaning
    {"shutdown_timeout", "launcher", Type::number, "10", 0, kNoTop, false, false,
     "seconds running requests get after SIGTERM/SIGINT before the server ends anyway"},
    {"log_max_bytes", "launcher", Type::whole, "52428800", 0, kNoTop, false, false,
     "size at which velkorn-server.log is rotated (0: never)"},
    {"log_backups", "launcher", Type::whole, "10", 0, kNoTop, false, false,
     "rotated log files kept"},
    {"store_sessions", "launcher", Type::whole, "16384", 16, 16777216, false, false,
     "slots of the processes' shared store for the sessions of all users"},
    {"store_entries", "launcher", Type::whole, "16384", 16, 16777216, false, false,
     "slots of the shared store for documents in edit and the times of database edit marks"},
    {"store_counters", "launcher", Type::whole, "16384", 16, 16777216, false, false,
     "slots of the shared store for the counts and rate buckets per user and address"},
    {"split_size", "server", Type::whole, "262144", 1, kNoTop, false, false,
     "largest piece of a file handed to one send (bytes)"},
    {"cache_size", "server", Type::whole, "100", 1, kNoTop, false, false,
     "entries of the file cache"},
    {"cache_maxlen", "server", Type::whole, "1048576", 0, kNoTop, false, false,
     "files strictly smaller than this many bytes are cached (0: no cache)"},
    {"tempdir", "server", Type::text, "none", 0, 0, false, true,
     "folder of temporary files (none: temp in the program folder)"},
    {"httppreviewdir", "server", Type::text, "none", 0, 0, false, true,
     "root of the preview cache (none: preview in the program folder)"},
    {"file_folders", "server", Type::text, "none", 0, 0, false, true,
     "folders (separated by ;) below which a client may fetch any file by name"},
    {"ldap_sizelimit", "server", Type::whole, "1000", 1, kNoTop, false, false,
     "page size of the administration client's directory listings"},
    {"ldapdebug", "server", Type::whole, "0", 0, 1, false, false,
     "1: every directory connection writes a trace below the program folder"},
    {"handshake_timeout", "connector", Type::number, "10", 0, kNoTop, true, false,
     "seconds of a TLS handshake"},
    {"send_timeout", "connector", Type::number, "1", 0, kNoTop, true, false,
     "seconds a client has to take one of the connector's own short answers"},
    {"client_timeout", "connector", Type::number, "60", 0, kNoTop, true, false,
     "longest stall of a send or read of the login thread and the workers (seconds)"},
    {"first_byte_timeout", "connector", Type::number, "30", 0, kNoTop, true, false,
     "seconds a connection without a session has to begin a request"},
    {"frame_timeout", "connector", Type::number, "60", 0, kNoTop, true, false,
     "seconds a request has to be complete after its first byte"},
    {"idle_timeout", "connector", Type::number, "none", 0, kNoTop, true, true,
     "seconds a logged-in connection may stay silent (none: longest user_timeout + 600, at least 3600)"},
    {"max_clients", "connector", Type::whole, "501", 1, kNoTop, false, false,
     "connections in all"},
    {"max_clients_per_address", "connector", Type::whole, "512", 1, kNoTop, false, false,
     "connections from one client address"},
    {"max_login_request_size", "connector", Type::whole, "65536", 1, kNoTop, false, false,
     "bytes of one request until the connection has logged in"},
    {"max_request_size", "connector", Type::whole, "33554432", 1, kNoTop, false, false,
     "bytes of one request after login"},
    {"max_buffered_bytes", "connector", Type::whole, "536870912", 1, kNoTop, false, false,
     "bytes of unfinished requests of all connections together"},
    {"max_logged_frame", "connector", Type::whole, "4096", 0, kNoTop, false, false,
     "bytes of a request written to the log"},
    {"reject_log_limit", "connector", Type::whole, "20", 0, kNoTop, false, false,
     "rejected requests logged per reject_log_window"},
    {"reject_log_window", "connector", Type::number, "60", 0, kNoTop, true, false,
     "seconds of the window of reject_log_limit"},
    {"max_dump_files", "connector", Type::whole, "100", 0, kNoTop, false, false,
     "rejected requests kept as unknown_*.dat per dump_window"},
    {"dump_window", "connector", Type::number, "3600", 0, kNoTop, true, false,
     "seconds of the window of max_dump_files"},
    {"max_dump_bytes", "connector", Type::whole, "1048576", 0, kNoTop, false, false,
     "bytes of one dumped request"},
    {"sessionless_rate", "connector", Type::number, "2", 0, kNoTop, false, false,
     "requests without a session that cost real work, per second and address (refill)"},
    {"sessionless_burst", "connector", Type::number, "20", 0, kNoTop, false, false,
     "requests without a session that cost real work, at once per address"},
    {"sessionless_total_rate", "connector", Type::number, "20", 0, kNoTop, false, false,
     "the same requests of all addresses together, per second (refill)"},
    {"sessionless_total_burst", "connector", Type::number, "100", 0, kNoTop, false, false,
     "the same requests of all addresses together, at once"},
    {"store_sweep_interval", "connector", Type::number, "10", 0, kNoTop, true, false,
     "seconds between the sweeps of the shared store for sessions past their time-out"},
    {"trim_idle", "connector", Type::number, "10", -kNoTop, kNoTop, false, false,
     "seconds without any event before freed memory goes back to the system (negative: never)"},
    {"check_threads", "login", Type::whole, "0", 0, kNoTop, false, false,
     "threads that check passwords (0: one per core, of which each process runs its share of the "
     "cores)"},
    {"max_checks_per_address", "login", Type::whole, "512", 1, kNoTop, false, false,
     "password checks waiting or running for one client address, over all processes"},
    {"max_connections_per_user", "login", Type::whole, "32", 1, kNoTop, false, false,
     "logged-in connections of one user"},
    {"max_sessions_per_user", "login", Type::whole, "64", 1, kNoTop, false, false,
     "sessions of one user; a new one ends the one that rested longest without a connection"},
    {"login_delay_free", "login", Type::whole, "3", 0, kNoTop, false, false,
     "refused logins of one address before its connections are delayed"},
    {"login_delay_base", "login", Type::number, "0.5", 0, kNoTop, false, false,
     "first delay after the free refused logins (seconds, doubling)"},
    {"login_delay_max", "login", Type::number, "30", 0, kNoTop, false, false,
     "longest delay of refused logins (seconds)"},
    {"login_delay_forget", "login", Type::number, "900", 0, kNoTop, true, false,
     "quiet seconds after which an address's refused logins are forgotten"},
    {"transfer_workers", "worker", Type::whole, "4", 0, kNoTop, false, false,
     "workers of uploads and downloads in each process (0: the ordinary workers)"},
    {"max_transfers_per_user", "worker", Type::whole, "4", 1, kNoTop, false, false,
     "transfers of one user (without a session: of one address) at a time"},
    {"max_transfers_per_address", "worker", Type::whole, "16", 1, kNoTop, false, false,
     "transfers of one client address (all its users) at a time"},
    {"max_sessionless_transfers", "worker", Type::whole, "16", 1, kNoTop, false, false,
     "transfers without a session from all addresses together at a time"},
    {"max_jobs_per_user", "worker", Type::whole, "4", 1, kNoTop, false, false,
     "recognition and rendering jobs of one user (without a session: of one address) at a time"},
    {"max_jobs", "worker", Type::whole, "32", 1, kNoTop, false, false,
     "recognition and rendering jobs of everybody at a time"},
    {"transfer_min_rate", "worker", Type::number, "16384", 0, kNoTop, false, false,
     "bytes per second a transfer must keep up after transfer_grace"},
    {"transfer_grace", "worker", Type::number, "30", 0, kNoTop, false, false,
     "seconds after a transfer's first byte before transfer_min_rate counts"},
    {"upload_idle_timeout", "worker", Type::number, "60", 0, kNoTop, true, false,
     "seconds an upload may stay silent before it counts as short"},
    {"upload_max_size", "worker", Type::whole, "2147483648", 0, kNoTop, false, false,
     "largest announced upload (bytes)"},
    {"max_search_rows", "worker", Type::whole, "10000", 0, kNoTop, false, false,
     "rows of one search answer (0: no cap)"},
    {"max_search_bytes", "worker", Type::whole, "33554432", 0, kNoTop, false, false,
     "bytes of the rows of one search answer, about (0: no cap)"},
    {"max_image_pixels", "worker", Type::whole, "67108864", 1, kNoTop, false, false,
     "pixels of one image the workers decode or render"},
    {"render_timeout", "worker", Type::number, "120", 0, kNoTop, true, false,
     "seconds of one rendering job of the workers' own engine"},
    {"ocr_timeout", "worker", Type::number, "120", 0, kNoTop, true, false,
     "seconds of one recognition of the OCR engine"},
    {"filter_timeout", "worker", Type::number, "120", 0, kNoTop, true, false,
     "seconds of one run of the page cutter of the area OCR"},
    {"sqlmapper_timeout", "worker", Type::number, "300", 0, kNoTop, true, false,
     "seconds of one run of the SQL mapper"},
    {"max_edits_per_user", "worker", Type::whole, "1000", 1, kNoTop, false, false,
     "documents one user holds in edit"},
    {"max_edits_total", "worker", Type::whole, "4096", 0, kNoTop, false, false,
     "documents all users together hold in edit (0: no bound beside the store's table)"},
    {"edit_mark_max_age", "worker", Type::number, "28800", 0, kNoTop, true, false,
     "seconds after which a database edit mark no longer keeps others out"},
    {"linkmail_max_recipients", "worker", Type::whole, "50", 1, kNoTop, false, false,
     "recipients of one document link mail"},
    {"worker_queue_wait", "worker", Type::number, "1", 0, kNoTop, true, false,
     "longest wait of an idle worker before it looks whether the server stops (seconds)"},
    {"queue_wait", "lifecycle", Type::number, "50", 0, kNoTop, true, false,
     "longest pause of the lifecycle thread between two passes (seconds)"},
    {"lock_wait_timeout", "database", Type::whole, "10", 1, 1073741824, false, false,
     "seconds a statement waits for a row another database session holds"},
};
// clang-format on

// The class that owns the settings of `owner`; empty for the launcher's
// own and the server object's.
constexpr std::string_view owner_class(std::string_view owner) {
    if (owner == "connector") return "VelkornSocketConnector";
    if (owner == "login") return "VelkornLoginThread";
    if (owner == "worker") return "VelkornWorkerThread";
    if (owner == "lifecycle") return "VelkornDLMCheck";
    if (owner == "database") return "VelkornCon";
    return {};
}

inline const Setting* find(std::string_view name) {
    for (const Setting& s : kTable)
        if (s.name == name) return &s;
    return nullptr;
}

inline std::string number_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

// Why `text` is no value of the setting `name`, in one line ("unknown
// setting x", "setting first_byte_timeout: not a number: abc"); empty when
// it is one.  The value is stored as the type says: a whole number as an
// integer, a number as a float, "none" as none.
inline std::string check(std::string_view name, std::string_view text) {
    const Setting* s = find(name);
    if (!s) return "unknown setting " + std::string(name);
    const std::string head = "setting " + std::string(name) + ": ";
    if (s->type == Type::text) return {};
    if (text == "none" || text == "None" || text == "NONE")
        return s->none_ok ? std::string() : head + "none is not allowed";
    const std::string t(text);
    char* end = nullptr;
    errno = 0;
    double v;
    if (s->type == Type::whole) {
        const long long w = t.empty() ? 0 : std::strtoll(t.c_str(), &end, 10);
        if (t.empty() || *end || errno) return head + "not a whole number: " + t;
        v = double(w);
    } else {
        v = t.empty() ? 0 : std::strtod(t.c_str(), &end);
        if (t.empty() || *end || errno || !std::isfinite(v)) return head + "not a number: " + t;
    }
    if (s->above && v <= s->least)
        return head + "must be above " + number_text(s->least) + ": " + t;
    if (v < s->least) return head + "must be at least " + number_text(s->least) + ": " + t;
    if (v > s->most) return head + "must be at most " + number_text(s->most) + ": " + t;
    return {};
}

// The bounds as the documentation shows them ("≥ 1", "> 0", "0 … 1",
// "any"), with "or none" where none is a value.
inline std::string bounds_text(const Setting& s) {
    std::string b;
    if (s.type == Type::text || (s.least <= -kNoTop && s.most >= kNoTop))
        b = "any";
    else if (s.most < kNoTop)
        b = number_text(s.least) + " … " + number_text(s.most);
    else
        b = (s.above ? "> " : "≥ ") + number_text(s.least);
    if (s.none_ok && s.type != Type::text) b += " or none";
    return b;
}

inline std::string_view type_text(Type t) {
    return t == Type::whole ? "whole number" : t == Type::number ? "number" : "text";
}

}  // namespace vk::settings

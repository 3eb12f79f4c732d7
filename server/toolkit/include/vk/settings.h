// The settings of the server program (`--set NAME=VALUE`): one table that
// the launcher checks the command line against before any server process
// starts, that gives each owning class its default (vk::ClassBuilder::
// settings()), that the set-up module applies a value from, and that
// docs/administration.md "Settings of the server program" shows row by row
// (server/launcher/tests/test_settings.py holds the two together).
//
// Adding a setting is one row of VK_SETTINGS here: name, owner, type,
// default, bounds and a one-line meaning.  The row gives its handle
// (`vk::settings::max_clients`), and code reads the value only through it:
// `vk::setting(carrier, vk::settings::max_clients)` (vk/setting.h) reads
// the class attribute of the row's name on the carrier (the owning class
// or one of its objects) and falls back on the row's default.  A setting's
// name is spelt nowhere else in production C++ (scripts/check_rules.py,
// rule setting-name).  "launcher" and "server" settings reach the launcher
// and the server object through velkorn_server.apply_settings.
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
// X(name, owner, type, default, least, most, above, none, meaning)
#define VK_SETTINGS(X) \
    X(shutdown_timeout, launcher, number, "10", 0, kNoTop, false, false, \
      "seconds running requests get after SIGTERM/SIGINT before the server ends anyway") \
    X(log_max_bytes, launcher, whole, "52428800", 0, kNoTop, false, false, \
      "size at which velkorn-server.log is rotated (0: never)") \
    X(log_backups, launcher, whole, "10", 0, kNoTop, false, false, \
      "rotated log files kept") \
    X(store_sessions, launcher, whole, "16384", 16, 16777216, false, false, \
      "slots of the processes' shared store for the sessions of all users") \
    X(store_entries, launcher, whole, "16384", 16, 16777216, false, false, \
      "slots of the shared store for documents in edit and the times of database edit marks") \
    X(store_counters, launcher, whole, "16384", 16, 16777216, false, false, \
      "slots of the shared store for the counts and rate buckets per user and address") \
    X(split_size, server, whole, "262144", 1, kNoTop, false, false, \
      "largest piece of a file handed to one send (bytes)") \
    X(cache_size, server, whole, "100", 1, kNoTop, false, false, \
      "entries of the file cache") \
    X(cache_maxlen, server, whole, "1048576", 0, kNoTop, false, false, \
      "files strictly smaller than this many bytes are cached (0: no cache)") \
    X(tempdir, server, text, "none", 0, 0, false, true, \
      "folder of temporary files (none: temp in the program folder)") \
    X(httppreviewdir, server, text, "none", 0, 0, false, true, \
      "root of the preview cache (none: preview in the program folder)") \
    X(file_folders, server, text, "none", 0, 0, false, true, \
      "folders (separated by ;) below which a client may fetch any file by name") \
    X(ldap_sizelimit, server, whole, "1000", 1, kNoTop, false, false, \
      "page size of the administration client's directory listings") \
    X(ldapdebug, server, whole, "0", 0, 1, false, false, \
      "1: every directory connection writes a trace below the program folder") \
    X(handshake_timeout, connector, number, "10", 0, kNoTop, true, false, \
      "seconds of a TLS handshake") \
    X(send_timeout, connector, number, "1", 0, kNoTop, true, false, \
      "seconds a client has to take one of the connector's own short answers") \
    X(client_timeout, connector, number, "60", 0, kNoTop, true, false, \
      "longest stall of a send or read of the login thread and the workers (seconds)") \
    X(first_byte_timeout, connector, number, "30", 0, kNoTop, true, false, \
      "seconds a connection without a session has to begin a request") \
    X(frame_timeout, connector, number, "60", 0, kNoTop, true, false, \
      "seconds a request has to be complete after its first byte") \
    X(idle_timeout, connector, number, "none", 0, kNoTop, true, true, \
      "seconds a logged-in connection may stay silent (none: longest user_timeout + 600, at least 3600)") \
    X(max_clients, connector, whole, "501", 1, kNoTop, false, false, \
      "connections in all") \
    X(max_clients_per_address, connector, whole, "512", 1, kNoTop, false, false, \
      "connections from one client address") \
    X(max_login_request_size, connector, whole, "65536", 1, kNoTop, false, false, \
      "bytes of one request until the connection has logged in") \
    X(max_request_size, connector, whole, "33554432", 1, kNoTop, false, false, \
      "bytes of one request after login") \
    X(max_buffered_bytes, connector, whole, "536870912", 1, kNoTop, false, false, \
      "bytes of unfinished requests of all connections together") \
    X(max_logged_frame, connector, whole, "4096", 0, kNoTop, false, false, \
      "bytes of a request written to the log") \
    X(reject_log_limit, connector, whole, "20", 0, kNoTop, false, false, \
      "rejected requests logged per reject_log_window") \
    X(reject_log_window, connector, number, "60", 0, kNoTop, true, false, \
      "seconds of the window of reject_log_limit") \
    X(max_dump_files, connector, whole, "100", 0, kNoTop, false, false, \
      "rejected requests kept as unknown_*.dat per dump_window") \
    X(dump_window, connector, number, "3600", 0, kNoTop, true, false, \
      "seconds of the window of max_dump_files") \
    X(max_dump_bytes, connector, whole, "1048576", 0, kNoTop, false, false, \
      "bytes of one dumped request") \
    X(sessionless_rate, connector, number, "2", 0, kNoTop, false, false, \
      "requests without a session that cost real work, per second and address (refill)") \
    X(sessionless_burst, connector, number, "20", 0, kNoTop, false, false, \
      "requests without a session that cost real work, at once per address") \
    X(sessionless_total_rate, connector, number, "20", 0, kNoTop, false, false, \
      "the same requests of all addresses together, per second (refill)") \
    X(sessionless_total_burst, connector, number, "100", 0, kNoTop, false, false, \
      "the same requests of all addresses together, at once") \
    X(store_sweep_interval, connector, number, "10", 0, kNoTop, true, false, \
      "seconds between the sweeps of the shared store for sessions past their time-out") \
    X(trim_idle, connector, number, "10", -kNoTop, kNoTop, false, false, \
      "seconds without any event before freed memory goes back to the system (negative: never)") \
    X(select_timeout, connector, number, "0.5", 0, kNoTop, true, false, \
      "longest wait of the connector for an event before it looks whether the server stops (seconds)") \
    X(check_threads, login, whole, "0", 0, kNoTop, false, false, \
      "threads that check passwords (0: one per core, of which each process runs its share of the cores)") \
    X(max_checks_per_address, login, whole, "512", 1, kNoTop, false, false, \
      "password checks waiting or running for one client address, over all processes") \
    X(max_connections_per_user, login, whole, "32", 1, kNoTop, false, false, \
      "logged-in connections of one user") \
    X(max_sessions_per_user, login, whole, "64", 1, kNoTop, false, false, \
      "sessions of one user; a new one ends the one that rested longest without a connection") \
    X(login_delay_free, login, whole, "3", 0, kNoTop, false, false, \
      "refused logins of one address before its connections are delayed") \
    X(login_delay_base, login, number, "0.5", 0, kNoTop, false, false, \
      "first delay after the free refused logins (seconds, doubling)") \
    X(login_delay_max, login, number, "30", 0, kNoTop, false, false, \
      "longest delay of refused logins (seconds)") \
    X(login_delay_forget, login, number, "900", 0, kNoTop, true, false, \
      "quiet seconds after which an address's refused logins are forgotten") \
    X(wait_timeout, login, number, "1", 0, kNoTop, true, false, \
      "longest wait of the login thread for a command before it looks whether the server stops (seconds)") \
    X(reconnect_pause, login, number, "0.5", 0, kNoTop, false, false, \
      "pause of the login thread before it opens a lost database link again (seconds)") \
    X(ldap_timeout, login, number, "10", 0, kNoTop, true, false, \
      "seconds of one directory operation of a login or a directory request") \
    X(ldap_retry_pause, login, number, "0.5", 0, kNoTop, false, false, \
      "pause between two tries of a directory bind (seconds)") \
    X(transfer_workers, worker, whole, "4", 0, kNoTop, false, false, \
      "workers of uploads and downloads in each process (0: the ordinary workers)") \
    X(transfer_workers_max, worker, whole, "16", 0, kNoTop, false, false, \
      "transfer workers in each process at most: beyond transfer_workers one starts for a user none of whose transfers runs there") \
    X(max_transfers_per_user, worker, whole, "4", 1, kNoTop, false, false, \
      "transfers of one user (without a session: of one address) at a time") \
    X(max_transfers_per_address, worker, whole, "16", 1, kNoTop, false, false, \
      "transfers of one client address (all its users) at a time") \
    X(max_sessionless_transfers, worker, whole, "16", 1, kNoTop, false, false, \
      "transfers without a session from all addresses together at a time") \
    X(max_jobs_per_user, worker, whole, "4", 1, kNoTop, false, false, \
      "recognition and rendering jobs of one user (without a session: of one address) at a time") \
    X(max_jobs, worker, whole, "32", 1, kNoTop, false, false, \
      "recognition and rendering jobs of everybody at a time") \
    X(transfer_min_rate, worker, number, "16384", 0, kNoTop, false, false, \
      "bytes per second a transfer must keep up after transfer_grace") \
    X(transfer_grace, worker, number, "30", 0, kNoTop, false, false, \
      "seconds after a transfer's first byte before transfer_min_rate counts") \
    X(upload_idle_timeout, worker, number, "60", 0, kNoTop, true, false, \
      "seconds an upload may stay silent before it counts as short") \
    X(upload_max_size, worker, whole, "2147483648", 0, kNoTop, false, false, \
      "largest announced upload (bytes)") \
    X(max_search_rows, worker, whole, "10000", 0, kNoTop, false, false, \
      "rows of one search answer (0: no cap)") \
    X(max_search_bytes, worker, whole, "33554432", 0, kNoTop, false, false, \
      "bytes of the rows of one search answer, about (0: no cap)") \
    X(max_image_pixels, worker, whole, "67108864", 1, kNoTop, false, false, \
      "pixels of one image the workers decode or render") \
    X(job_memory, worker, whole, "4294967296", 0, kNoTop, false, false, \
      "bytes the recognition and rendering jobs of all processes hold at once (0: no bound)") \
    X(render_timeout, worker, number, "120", 0, kNoTop, true, false, \
      "seconds of one rendering job of the workers' own engine") \
    X(ocr_timeout, worker, number, "120", 0, kNoTop, true, false, \
      "seconds of one recognition of the OCR engine") \
    X(filter_timeout, worker, number, "120", 0, kNoTop, true, false, \
      "seconds of one run of the page cutter of the area OCR") \
    X(sqlmapper_timeout, worker, number, "300", 0, kNoTop, true, false, \
      "seconds of one run of the SQL mapper") \
    X(max_edits_per_user, worker, whole, "1000", 1, kNoTop, false, false, \
      "documents one user holds in edit") \
    X(max_edits_total, worker, whole, "4096", 0, kNoTop, false, false, \
      "documents all users together hold in edit (0: no bound beside the store's table)") \
    X(edit_mark_max_age, worker, number, "28800", 0, kNoTop, true, false, \
      "seconds after which a database edit mark no longer keeps others out") \
    X(linkmail_max_recipients, worker, whole, "50", 1, kNoTop, false, false, \
      "recipients of one document link mail") \
    X(worker_queue_wait, worker, number, "1", 0, kNoTop, true, false, \
      "longest wait of an idle worker before it looks whether the server stops (seconds)") \
    X(smtp_timeout, worker, number, "20", 0, kNoTop, true, false, \
      "seconds of one step of a mail's delivery to the SMTP server") \
    X(checkout_lock_wait, worker, whole, "2", 0, kNoTop, false, false, \
      "seconds a check-out waits for the document's row another database session holds") \
    X(revision_timeout, worker, number, "120", 0, kNoTop, true, false, \
      "seconds of one version-control run that fetches an earlier revision") \
    X(pagetally_timeout, worker, whole, "120", 1, kNoTop, false, false, \
      "seconds of one run of the page counter") \
    X(converter_wait, worker, number, "300", 0, kNoTop, false, false, \
      "seconds a rendering request waits for a free converter host") \
    X(expiry_job_pause, worker, number, "1", 0, kNoTop, false, false, \
      "pause between the steps of an expiry job of the import program (seconds)") \
    X(queue_wait, lifecycle, number, "50", 0, kNoTop, true, false, \
      "longest pause of the lifecycle thread between two passes (seconds)") \
    X(svn_timeout, lifecycle, number, "120", 0, kNoTop, true, false, \
      "seconds of one version-control run of the expiry") \
    X(pass_seconds, queuecheck, number, "1", 0, kNoTop, true, false, \
      "pause of the queue check between two passes over the queue folders (seconds)") \
    X(lock_wait_timeout, database, whole, "10", 1, 1073741824, false, false, \
      "seconds a statement waits for a row another database session holds") \
    X(pool_recycle, database, number, "3600", 0, kNoTop, true, false, \
      "seconds after which a database link is opened anew before its next use") \
    X(retry_pause, database, number, "1", 0, kNoTop, false, false, \
      "pause between two tries to open a database link (seconds)")

enum class Id : unsigned short {
#define VK_SETTING_ID(name, ...) name,
    VK_SETTINGS(VK_SETTING_ID)
#undef VK_SETTING_ID
};

inline constexpr Setting kTable[] = {
#define VK_SETTING_ROW(name, owner, type, fallback, least, most, above, none, meaning) \
    {#name, #owner, Type::type, fallback, least, most, above, none, meaning},
    VK_SETTINGS(VK_SETTING_ROW)
#undef VK_SETTING_ROW
};
// clang-format on

// A row's handle: `vk::settings::max_clients` names the row of that name,
// and its type says what the typed read (`vk::setting(carrier, key)`,
// vk/setting.h) gives: a whole number, a number or a text.
template <Type T>
struct Key {
    Id id;
    constexpr const Setting& row() const { return kTable[static_cast<unsigned>(id)]; }
};

#define VK_SETTING_KEY(name, owner, type, ...) inline constexpr Key<Type::type> name{Id::name};
VK_SETTINGS(VK_SETTING_KEY)
#undef VK_SETTING_KEY

inline constexpr std::size_t kCount = sizeof kTable / sizeof kTable[0];

// The name of a row as a constant text, for a list of vk/model.h that keeps
// a view member over a setting's class attribute.
#define VK_SETTING_TEXT(n) (::vk::settings::n.row().name.data())

// The class that owns the settings of `owner`; empty for the launcher's
// own and the server object's.
constexpr std::string_view owner_class(std::string_view owner) {
    if (owner == "connector") return "VelkornSocketConnector";
    if (owner == "login") return "VelkornLoginThread";
    if (owner == "worker") return "VelkornWorkerThread";
    if (owner == "lifecycle") return "VelkornDLMCheck";
    if (owner == "queuecheck") return "VelkornQueueCheck";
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

// One open link of the client library, with its kept prepared statements.
// Inside the library only: engines hand links out wrapped in a Connection.
#pragma once
#include <mysql.h>
#include <errmsg.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vksql/sql.h"

namespace vksql {

using Clock = std::chrono::steady_clock;

// Counts the statements of this process that changed table definitions.  A
// link whose kept statements were prepared under another count drops them
// before its next statement: every thread's statements follow a change that
// one of them made.
extern std::atomic<std::uint64_t> g_schema_changes;

// per-process: one database link, used by one thread at a time (its kept
// statements are the inventory's, marked below)
class RawConnection {
public:
    struct Prepared {
        MYSQL_STMT* stmt = nullptr;
        std::vector<std::string> names;
        // The parameters' binds and the buffers of their numbers and times,
        // kept for the statement's next execution (a procedure's call binds
        // dozens of values every time).
        std::vector<MYSQL_BIND> binds;
        std::vector<MYSQL_TIME> times;
        std::vector<long long> ints;
        std::vector<double> dbls;
    };

    RawConnection(MYSQL* my, std::size_t cache_cap, bool autocommit)
        : my_(my), opened_(Clock::now()), cache_cap_(cache_cap), autocommit_(autocommit) {}
    ~RawConnection() {
        drop_cache();
        if (my_) mysql_close(my_);
    }

    MYSQL* my() { return my_; }
    Clock::time_point opened() const { return opened_; }
    bool invalidated() const { return invalidated_; }
    void invalidate() { invalidated_ = true; }
    bool autocommit() const { return autocommit_; }
    std::uint64_t generation = 0;

    [[noreturn]] void fail_conn(bool may_have_run) {
        unsigned n = mysql_errno(my_);
        std::string msg = mysql_error(my_);
        std::string state = mysql_sqlstate(my_);
        throw make_error(n, msg, state, may_have_run);
    }
    [[noreturn]] void fail_stmt(MYSQL_STMT* st, bool may_have_run) {
        unsigned n = mysql_stmt_errno(st);
        std::string msg = mysql_stmt_error(st);
        std::string state = mysql_stmt_sqlstate(st);
        throw make_error(n, msg, state, may_have_run);
    }
    // may_have_run: the failing call sent the statement for execution.
    Error make_error(unsigned n, const std::string& msg, const std::string& state,
                     bool may_have_run);

    void check_usable() {
        if (invalidated_)
            throw Error(ErrorKind::Operational, CR_SERVER_GONE_ERROR,
                        "MySQL server has gone away (connection invalidated)", "HY000", false);
    }

    // Whether the server closed the link while it lay idle (a restart, KILL,
    // its idle time-out).  Nothing is sent while the socket has nothing to
    // read, as it should between statements; when it has, a ping decides
    // (a closed or killed link fails it, a TLS record that came late passes).
    // A closed link is invalidated.
    bool closed_while_idle();

    // Whether the link is gone as far as can be told without a round trip:
    // none when the server sent something while the link lay idle (its
    // goodbye, or anything a ping must sort out).
    std::optional<bool> closed_without_asking();
    bool ping();
    void set_autocommit(bool on);
    bool in_transaction();
    std::string charset() { return mysql_character_set_name(my_); }

    // `max_bytes`: see Connection::execute_bound.
    Result execute(std::string_view sql, const BindValues& params, std::size_t max_bytes = 0,
                   RowSink* sink = nullptr);
    void forget(const std::string& sql);
    void drop_cache();

private:
    Result run_text(const std::string& sql);
    Result run_prepared(Prepared& p, const BindValues& params);
    void fetch_rows(MYSQL_STMT* st, unsigned nf, Result& r);
    // A fetched row into the sink or `r`, counted in `used` against the
    // budget; false (and `r` marked truncated) where it would exceed it.
    bool keep_row(Row&& row, Result& r, std::size_t& used);

    struct Entry {
        Prepared prep;
        std::list<std::string>::iterator lru;
    };
    MYSQL* my_;
    Clock::time_point opened_;
    std::size_t cache_cap_;
    bool autocommit_;
    bool invalidated_ = false;
    std::size_t budget_ = 0;   // the byte budget of the statement running now (0: none)
    RowSink* sink_ = nullptr;  // where its rows go (none: into its Result)
    std::uint64_t cache_changes_ = g_schema_changes.load(std::memory_order_acquire);
    // Looked up by the statement's text as given, without a copy of it.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    // inventory: prepared statements kept per database connection
    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> cache_;
    std::list<std::string> lru_;
};

}  // namespace vksql

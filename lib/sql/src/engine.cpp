// Engines, pools and connections over MariaDB Connector/C.
#include <mysql.h>
#include <errmsg.h>

#include <poll.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <list>

#include "vksql/sql.h"

namespace vksql {

using Clock = std::chrono::steady_clock;

namespace {

std::once_flag g_library_once;

// Counts the statements of this process that changed table definitions.  A
// link whose kept statements were prepared under another count drops them
// before its next statement: every thread's statements follow a change that
// one of them made.
std::atomic<std::uint64_t> g_schema_changes{0};

void library_init() {
    std::call_once(g_library_once, [] { mysql_library_init(0, nullptr, nullptr); });
}

bool name_ok(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c == '_')) return false;
    return true;
}

template <typename T>
bool parse_num(const char* p, std::size_t n, T& out) {
    auto [ptr, ec] = std::from_chars(p, p + n, out);
    return ec == std::errc() && ptr == p + n;
}

// "YYYY-MM-DD[ HH:MM:SS[.ffffff]]" and "[-]HHH:MM:SS[.ffffff]" of the text protocol.
bool parse_temporal(const char* p, std::size_t n, int type, DateTime& t) {
    std::string_view s(p, n);
    auto num = [&](std::string_view v, int& out) { return parse_num(v.data(), v.size(), out); };
    auto frac = [&](std::string_view v, unsigned long& out) {
        std::string digits(v.substr(0, 6));
        while (digits.size() < 6) digits += '0';
        return parse_num(digits.data(), digits.size(), out);
    };
    if (type == MYSQL_TYPE_TIME) {
        if (!s.empty() && s[0] == '-') {
            t.negative = true;
            s.remove_prefix(1);
        }
        auto c1 = s.find(':');
        auto c2 = s.find(':', c1 + 1);
        if (c1 == std::string_view::npos || c2 == std::string_view::npos) return false;
        auto dot = s.find('.', c2);
        if (!num(s.substr(0, c1), t.hour) || !num(s.substr(c1 + 1, c2 - c1 - 1), t.minute) ||
            !num(s.substr(c2 + 1,
                          dot == std::string_view::npos ? std::string_view::npos : dot - c2 - 1),
                 t.second))
            return false;
        if (dot != std::string_view::npos && !frac(s.substr(dot + 1), t.microsecond)) return false;
        return true;
    }
    if (s.size() < 10 || !num(s.substr(0, 4), t.year) || !num(s.substr(5, 2), t.month) ||
        !num(s.substr(8, 2), t.day))
        return false;
    if (s.size() >= 19) {
        if (!num(s.substr(11, 2), t.hour) || !num(s.substr(14, 2), t.minute) ||
            !num(s.substr(17, 2), t.second))
            return false;
        if (s.size() > 20 && s[19] == '.' && !frac(s.substr(20), t.microsecond)) return false;
    }
    return true;
}

bool is_binary_field(const MYSQL_FIELD& f) {
    switch (f.type) {
        case MYSQL_TYPE_STRING:
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_VARCHAR:
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB: return f.charsetnr == 63;
        case MYSQL_TYPE_BIT:
        case MYSQL_TYPE_GEOMETRY: return true;
        default: return false;
    }
}

// Value of one column from its text form (text protocol).
Value from_text(const MYSQL_FIELD& f, const char* p, unsigned long n) {
    if (!p) return Value();
    switch (f.type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR: {
            if (f.flags & UNSIGNED_FLAG) {
                unsigned long long u = 0;
                if (parse_num(p, n, u))
                    return u > static_cast<unsigned long long>(INT64_MAX)
                               ? Value(u)
                               : Value(static_cast<long long>(u));
            } else {
                long long v = 0;
                if (parse_num(p, n, v)) return Value(v);
            }
            return Value::text(std::string(p, n));
        }
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE: {
            double d = 0;
            if (parse_num(p, n, d)) return Value(d);
            return Value::text(std::string(p, n));
        }
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL: return Value::decimal(std::string(p, n));
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE:
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_TIME: {
            DateTime t;
            if (!parse_temporal(p, n, f.type, t)) return Value();
            if (f.type == MYSQL_TYPE_TIME) return Value::time(t);
            if (t.year == 0 || t.month == 0 || t.day == 0) return Value();  // zero dates
            if (f.type == MYSQL_TYPE_DATE || f.type == MYSQL_TYPE_NEWDATE)
                return Value::date(t.year, t.month, t.day);
            return Value::datetime(t);
        }
        default: break;
    }
    if (f.flags & SET_FLAG) return Value::set(std::string(p, n));
    if (is_binary_field(f)) return Value::bytes(std::string(p, n));
    return Value::text(std::string(p, n));
}

ColumnInfo info_of(const MYSQL_FIELD& f) {
    ColumnInfo c;
    c.name.assign(f.name, f.name_length);
    c.type = f.type;
    c.flags = f.flags;
    c.charsetnr = f.charsetnr;
    return c;
}

}  // namespace

// ====================================================================== raw link

class RawConnection {
public:
    struct Prepared {
        MYSQL_STMT* stmt = nullptr;
        std::vector<std::string> names;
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
                     bool may_have_run) {
        if (n == 0) n = CR_UNKNOWN_ERROR;
        bool gone = leaves_link_unusable(n);
        if (gone) {
            invalidated_ = true;
            drop_cache();
        }
        // Only a lost answer leaves the outcome open; a server error reply
        // means the statement was not carried out, 2006 that it was not sent.
        bool reached = may_have_run && (n == CR_SERVER_LOST || n == 2055);
        return Error(classify(n, state), n, msg, state, reached);
    }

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
    bool closed_while_idle() {
        if (auto closed = closed_without_asking()) return *closed;
        return !ping();
    }

    // Whether the link is gone as far as can be told without a round trip:
    // none when the server sent something while the link lay idle (its
    // goodbye, or anything a ping must sort out).
    std::optional<bool> closed_without_asking() {
        if (invalidated_) return true;
        my_socket fd = mysql_get_socket(my_);
        if (fd == static_cast<my_socket>(-1)) return false;
        pollfd p{static_cast<int>(fd), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        return std::nullopt;
    }

    bool ping() {
        if (invalidated_) return false;
        if (mysql_ping(my_) != 0) {
            invalidated_ = true;
            drop_cache();
            return false;
        }
        return true;
    }

    void set_autocommit(bool on) {
        check_usable();
        if (mysql_autocommit(my_, on) != 0) fail_conn(false);
        autocommit_ = on;
    }

    bool in_transaction() {
        unsigned status = 0;
        if (mariadb_get_infov(my_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
        return status & SERVER_STATUS_IN_TRANS;
    }

    std::string charset() { return mysql_character_set_name(my_); }

    Result execute(std::string_view sql, const Params& params) {
        check_usable();
        const std::uint64_t changes = g_schema_changes.load(std::memory_order_acquire);
        if (changes != cache_changes_) {
            drop_cache();
            cache_changes_ = changes;
        }
        struct Count {
            bool on;
            ~Count() {
                if (on) g_schema_changes.fetch_add(1, std::memory_order_acq_rel);
            }
        } count{changes_schema(sql)};
        auto it = cache_.find(std::string(sql));
        if (it != cache_.end()) {
            lru_.splice(lru_.begin(), lru_, it->second.lru);
            try {
                return run_prepared(it->second.prep, params);
            } catch (const Error& e) {
                if (invalidated_) throw;
                // Closing the statement also reads away what the server
                // still sends for it, so the link stays in step.
                if (e.errnum() >= 2000 || is_stale_statement(e.errnum()))
                    forget(std::string(sql));
                if (!is_stale_statement(e.errnum())) throw;
                // its table changed since it was prepared: prepared anew
                // below and run once more
            }
        }
        ParsedSql parsed = parse_placeholders(sql);
        if (parsed.names.empty() && params.empty()) return run_text(parsed.sql);
        Prepared prep;
        prep.stmt = mysql_stmt_init(my_);
        if (!prep.stmt) fail_conn(false);
        my_bool on = 1;
        mysql_stmt_attr_set(prep.stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &on);
        if (mysql_stmt_prepare(prep.stmt, parsed.sql.data(), parsed.sql.size()) != 0) {
            try {
                fail_stmt(prep.stmt, false);
            } catch (...) {
                mysql_stmt_close(prep.stmt);
                throw;
            }
        }
        prep.names = std::move(parsed.names);
        if (cache_cap_ == 0) {
            struct Closer {
                MYSQL_STMT* s;
                ~Closer() { mysql_stmt_close(s); }
            } closer{prep.stmt};
            return run_prepared(prep, params);
        }
        if (cache_.size() >= cache_cap_) {
            auto& victim = lru_.back();
            auto vit = cache_.find(victim);
            mysql_stmt_close(vit->second.prep.stmt);
            cache_.erase(vit);
            lru_.pop_back();
        }
        lru_.emplace_front(sql);
        auto& entry = cache_[std::string(sql)];
        entry.prep = std::move(prep);
        entry.lru = lru_.begin();
        try {
            return run_prepared(entry.prep, params);
        } catch (const Error& e) {
            if ((e.errnum() >= 2000 || is_stale_statement(e.errnum())) && !invalidated_)
                forget(std::string(sql));
            throw;
        }
    }

    void forget(const std::string& sql) {
        auto it = cache_.find(sql);
        if (it == cache_.end()) return;
        mysql_stmt_close(it->second.prep.stmt);
        lru_.erase(it->second.lru);
        cache_.erase(it);
    }

    void drop_cache() {
        for (auto& [k, e] : cache_) mysql_stmt_close(e.prep.stmt);
        cache_.clear();
        lru_.clear();
    }

private:
    Result run_text(const std::string& sql) {
        if (mysql_real_query(my_, sql.data(), sql.size()) != 0) {
            unsigned n = mysql_errno(my_);
            // a lost answer leaves the outcome open; 2006 means never sent
            fail_conn(n == CR_SERVER_LOST || n == 2055);
        }
        Result r;
        bool first = true;
        for (;;) {
            MYSQL_RES* res = mysql_store_result(my_);
            if (res) {
                if (first) {
                    unsigned nf = mysql_num_fields(res);
                    MYSQL_FIELD* f = mysql_fetch_fields(res);
                    r.columns.reserve(nf);
                    for (unsigned i = 0; i < nf; ++i) r.columns.push_back(info_of(f[i]));
                    r.rows.reserve(mysql_num_rows(res));
                    while (MYSQL_ROW row = mysql_fetch_row(res)) {
                        unsigned long* len = mysql_fetch_lengths(res);
                        Row out;
                        out.reserve(nf);
                        for (unsigned i = 0; i < nf; ++i)
                            out.push_back(from_text(f[i], row[i], len[i]));
                        r.rows.push_back(std::move(out));
                    }
                    r.affected_rows = r.rows.size();
                }
                mysql_free_result(res);
            } else if (mysql_field_count(my_) != 0) {
                fail_conn(true);
            } else if (first) {
                r.affected_rows = mysql_affected_rows(my_);
                r.insert_id = mysql_insert_id(my_);
            }
            if (first) r.warnings = mysql_warning_count(my_);
            first = false;
            int more = mysql_next_result(my_);
            if (more == -1) break;
            if (more > 0) fail_conn(true);
        }
        return r;
    }

    Result run_prepared(Prepared& p, const Params& params) {
        MYSQL_STMT* st = p.stmt;
        const std::size_t np = p.names.size();
        // parameters, looked up by name
        // Value-initialised, so every bind starts zeroed (also with no
        // parameters, where data() is null and memset would be undefined).
        std::vector<MYSQL_BIND> pb(np);
        std::vector<MYSQL_TIME> pt(np);
        std::vector<long long> ints(np);
        std::vector<double> dbls(np);
        for (std::size_t i = 0; i < np; ++i) {
            // Values usually come in the order of their markers (a
            // procedure's 77 values do): that one is tried first, before
            // the search, which would compare names n * n / 2 times.
            const Value* v = nullptr;
            if (i < params.size() && params[i].first == p.names[i]) v = &params[i].second;
            for (std::size_t j = 0; !v && j < params.size(); ++j)
                if (params[j].first == p.names[i]) v = &params[j].second;
            if (!v)
                throw Error(ErrorKind::Interface, 0,
                            "A value is required for bind parameter '" + p.names[i] + "'", {},
                            false);
            MYSQL_BIND& b = pb[i];
            switch (v->kind()) {
                case Kind::Null: b.buffer_type = MYSQL_TYPE_NULL; break;
                case Kind::Int:
                case Kind::UInt:
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.is_unsigned = v->kind() == Kind::UInt;
                    ints[i] = static_cast<long long>(v->as_int());
                    b.buffer = &ints[i];
                    break;
                case Kind::Float:
                    b.buffer_type = MYSQL_TYPE_DOUBLE;
                    dbls[i] = v->as_double();
                    b.buffer = &dbls[i];
                    break;
                case Kind::Text:
                case Kind::Decimal:
                case Kind::Set:
                    b.buffer_type = MYSQL_TYPE_STRING;
                    b.buffer = const_cast<char*>(v->str().data());
                    b.buffer_length = v->str().size();
                    break;
                case Kind::Bytes:
                    b.buffer_type = MYSQL_TYPE_BLOB;
                    b.buffer = const_cast<char*>(v->str().data());
                    b.buffer_length = v->str().size();
                    break;
                case Kind::Date:
                case Kind::DateTime:
                case Kind::Time: {
                    const DateTime& t = v->dt();
                    MYSQL_TIME& m = pt[i];
                    std::memset(&m, 0, sizeof m);
                    m.year = t.year;
                    m.month = t.month;
                    m.day = t.day;
                    m.hour = t.hour;
                    m.minute = t.minute;
                    m.second = t.second;
                    m.second_part = t.microsecond;
                    m.neg = t.negative;
                    m.time_type = v->kind() == Kind::Date   ? MYSQL_TIMESTAMP_DATE
                                  : v->kind() == Kind::Time ? MYSQL_TIMESTAMP_TIME
                                                            : MYSQL_TIMESTAMP_DATETIME;
                    b.buffer_type = v->kind() == Kind::Date   ? MYSQL_TYPE_DATE
                                    : v->kind() == Kind::Time ? MYSQL_TYPE_TIME
                                                              : MYSQL_TYPE_DATETIME;
                    b.buffer = &m;
                    break;
                }
            }
        }
        if (np && mysql_stmt_bind_param(st, pb.data()) != 0) fail_stmt(st, false);
        if (mysql_stmt_execute(st) != 0) {
            unsigned n = mysql_stmt_errno(st);
            fail_stmt(st, n == CR_SERVER_LOST || n == 2055);
        }
        Result r;
        bool first = true;
        for (;;) {
            unsigned nf = mysql_stmt_field_count(st);
            if (nf > 0) {
                if (mysql_stmt_store_result(st) != 0) fail_stmt(st, true);
                if (first) fetch_rows(st, nf, r);
                mysql_stmt_free_result(st);
            } else if (first) {
                r.affected_rows = mysql_stmt_affected_rows(st);
                r.insert_id = mysql_stmt_insert_id(st);
            }
            if (first) r.warnings = mysql_warning_count(my_);
            first = false;
            if (!mysql_stmt_more_results(st)) break;
            int more = mysql_stmt_next_result(st);
            if (more == -1) break;
            if (more > 0) fail_stmt(st, true);
        }
        return r;
    }

    void fetch_rows(MYSQL_STMT* st, unsigned nf, Result& r) {
        MYSQL_FIELD* f = st->fields;
        r.columns.reserve(nf);
        for (unsigned i = 0; i < nf; ++i) r.columns.push_back(info_of(f[i]));
        enum class B : std::uint8_t { Int, Float, Time, Str };
        std::vector<MYSQL_BIND> rb(nf);  // value-initialised: zeroed
        std::vector<B> how(nf);
        std::vector<long long> ints(nf);
        std::vector<double> dbls(nf);
        std::vector<MYSQL_TIME> times(nf);
        std::vector<std::string> bufs(nf);
        std::vector<unsigned long> lens(nf);
        std::vector<my_bool> nulls(nf), errs(nf);
        for (unsigned i = 0; i < nf; ++i) {
            MYSQL_BIND& b = rb[i];
            b.length = &lens[i];
            b.is_null = &nulls[i];
            b.error = &errs[i];
            switch (f[i].type) {
                case MYSQL_TYPE_TINY:
                case MYSQL_TYPE_SHORT:
                case MYSQL_TYPE_INT24:
                case MYSQL_TYPE_LONG:
                case MYSQL_TYPE_LONGLONG:
                case MYSQL_TYPE_YEAR:
                    how[i] = B::Int;
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.buffer = &ints[i];
                    b.is_unsigned = (f[i].flags & UNSIGNED_FLAG) ? 1 : 0;
                    break;
                case MYSQL_TYPE_FLOAT:
                case MYSQL_TYPE_DOUBLE:
                    how[i] = B::Float;
                    b.buffer_type = MYSQL_TYPE_DOUBLE;
                    b.buffer = &dbls[i];
                    break;
                case MYSQL_TYPE_DATE:
                case MYSQL_TYPE_NEWDATE:
                case MYSQL_TYPE_DATETIME:
                case MYSQL_TYPE_TIMESTAMP:
                case MYSQL_TYPE_TIME:
                    how[i] = B::Time;
                    b.buffer_type = f[i].type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : f[i].type;
                    b.buffer = &times[i];
                    b.buffer_length = sizeof(MYSQL_TIME);
                    break;
                default:
                    how[i] = B::Str;
                    bufs[i].resize(std::max<unsigned long>(f[i].max_length, 1));
                    b.buffer_type = MYSQL_TYPE_STRING;
                    b.buffer = bufs[i].data();
                    b.buffer_length = bufs[i].size();
                    break;
            }
        }
        if (mysql_stmt_bind_result(st, rb.data()) != 0) fail_stmt(st, true);
        r.rows.reserve(mysql_stmt_num_rows(st));
        for (;;) {
            int rc = mysql_stmt_fetch(st);
            if (rc == MYSQL_NO_DATA) break;
            if (rc == 1) fail_stmt(st, true);
            Row row;
            row.reserve(nf);
            for (unsigned i = 0; i < nf; ++i) {
                if (nulls[i]) {
                    row.emplace_back();
                    continue;
                }
                switch (how[i]) {
                    case B::Int:
                        if (rb[i].is_unsigned && static_cast<unsigned long long>(ints[i]) >
                                                     static_cast<unsigned long long>(INT64_MAX))
                            row.emplace_back(static_cast<unsigned long long>(ints[i]));
                        else
                            row.emplace_back(ints[i]);
                        break;
                    case B::Float: row.emplace_back(dbls[i]); break;
                    case B::Time: {
                        const MYSQL_TIME& m = times[i];
                        DateTime t{static_cast<int>(m.year),
                                   static_cast<int>(m.month),
                                   static_cast<int>(m.day),
                                   static_cast<int>(m.hour),
                                   static_cast<int>(m.minute),
                                   static_cast<int>(m.second),
                                   m.second_part,
                                   static_cast<bool>(m.neg)};
                        if (f[i].type == MYSQL_TYPE_TIME)
                            row.push_back(Value::time(t));
                        else if (m.year == 0 || m.month == 0 || m.day == 0)
                            row.emplace_back();
                        else if (f[i].type == MYSQL_TYPE_DATE || f[i].type == MYSQL_TYPE_NEWDATE)
                            row.push_back(Value::date(t.year, t.month, t.day));
                        else
                            row.push_back(Value::datetime(t));
                        break;
                    }
                    case B::Str: {
                        std::string s(bufs[i].data(),
                                      std::min<unsigned long>(lens[i], bufs[i].size()));
                        if (lens[i] > bufs[i].size()) {  // longer than announced: fetch it whole
                            s.resize(lens[i]);
                            MYSQL_BIND one;
                            std::memset(&one, 0, sizeof one);
                            one.buffer_type = MYSQL_TYPE_STRING;
                            one.buffer = s.data();
                            one.buffer_length = s.size();
                            unsigned long l = 0;
                            one.length = &l;
                            if (mysql_stmt_fetch_column(st, &one, i, 0) != 0) fail_stmt(st, true);
                        }
                        switch (f[i].type) {
                            case MYSQL_TYPE_DECIMAL:
                            case MYSQL_TYPE_NEWDECIMAL:
                                row.push_back(Value::decimal(std::move(s)));
                                break;
                            default:
                                if (f[i].flags & SET_FLAG)
                                    row.push_back(Value::set(std::move(s)));
                                else if (is_binary_field(f[i]))
                                    row.push_back(Value::bytes(std::move(s)));
                                else
                                    row.push_back(Value::text(std::move(s)));
                        }
                        break;
                    }
                }
            }
            r.rows.push_back(std::move(row));
        }
        r.affected_rows = r.rows.size();
    }

    struct Entry {
        Prepared prep;
        std::list<std::string>::iterator lru;
    };
    MYSQL* my_;
    Clock::time_point opened_;
    std::size_t cache_cap_;
    bool autocommit_;
    bool invalidated_ = false;
    std::uint64_t cache_changes_ = g_schema_changes.load(std::memory_order_acquire);
    std::unordered_map<std::string, Entry> cache_;
    std::list<std::string> lru_;
};

// ====================================================================== pool

class Pool {
public:
    explicit Pool(const EngineOptions& o)
        : size_(o.pool_size),
          overflow_(o.max_overflow),
          timeout_(o.pool_timeout),
          recycle_(o.recycle_seconds),
          pre_ping_(o.pre_ping),
          autocommit_(o.autocommit) {}
    ~Pool() { dispose(); }

    std::unique_ptr<RawConnection> checkout(const Engine& eng) {
        std::unique_ptr<RawConnection> raw;
        {
            std::unique_lock lk(mu_);
            auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(timeout_));
            for (;;) {
                if (!idle_.empty()) {
                    raw = std::move(idle_.front());
                    idle_.pop_front();
                    ++checked_out_;
                    break;
                }
                if (open_ < size_ + std::max(overflow_, 0)) {
                    ++open_;
                    ++checked_out_;
                    break;
                }
                if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && idle_.empty() &&
                    open_ >= size_ + std::max(overflow_, 0))
                    throw Error(ErrorKind::Timeout, 0,
                                "pool limit of size " + std::to_string(size_) + " overflow " +
                                    std::to_string(overflow_) +
                                    " reached, connection timed out, timeout " +
                                    std::to_string(static_cast<long>(timeout_)),
                                {}, false);
            }
        }
        // the slot is ours: validate or open outside the lock
        try {
            if (raw) {
                bool stale = recycle_ >= 0 &&
                             Clock::now() - raw->opened() > std::chrono::duration<double>(recycle_);
                // The test before a pooled link is handed out is the one the
                // worker makes before each request: a link whose socket has
                // nothing to read is as the last statement left it (a
                // server that closed or killed it has sent its goodbye), so
                // only a link with something to read costs a ping.  A round
                // trip per check-out was a sixth of a one-hit search.
                if (raw->generation != generation() || stale || raw->invalidated() ||
                    (pre_ping_ && raw->closed_while_idle()))
                    raw.reset();  // closes it; the slot is reused for a new link
            }
            if (!raw) {
                raw = eng.open_raw();
                raw->generation = generation();
            } else if (raw->autocommit() != autocommit_) {
                raw->set_autocommit(autocommit_);
            }
        } catch (...) {
            raw.reset();
            std::lock_guard lk(mu_);
            --open_;
            --checked_out_;
            cv_.notify_one();
            throw;
        }
        return raw;
    }

    void checkin(std::unique_ptr<RawConnection> raw) {
        if (!raw) return;
        bool keep = !raw->invalidated() && raw->generation == generation() &&
                    !(recycle_ >= 0 &&
                      Clock::now() - raw->opened() > std::chrono::duration<double>(recycle_));
        if (keep) {
            // no transaction survives the return to the pool
            if (!raw->autocommit() || raw->in_transaction()) {
                if (mysql_rollback(raw->my()) != 0)
                    keep = false;
                else if (raw->autocommit() != autocommit_) {
                    try {
                        raw->set_autocommit(autocommit_);
                    } catch (const Error&) {
                        keep = false;
                    }
                }
            }
        }
        std::unique_ptr<RawConnection> close_me;
        {
            std::lock_guard lk(mu_);
            --checked_out_;
            if (keep && static_cast<int>(idle_.size()) < size_) {
                idle_.push_back(std::move(raw));
            } else {
                --open_;
                close_me = std::move(raw);
            }
            cv_.notify_one();
        }
        // close_me closes the link here, outside the lock
    }

    void dispose() {
        std::deque<std::unique_ptr<RawConnection>> gone;
        {
            std::lock_guard lk(mu_);
            gone.swap(idle_);
            open_ -= static_cast<int>(gone.size());
            ++generation_;
            cv_.notify_all();
        }
    }

    Engine::Stats stats() const {
        std::lock_guard lk(mu_);
        return Engine::Stats{size_, overflow_, checked_out_, static_cast<int>(idle_.size()), open_};
    }

    std::uint64_t generation() const {
        std::lock_guard lk(mu_);
        return generation_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<RawConnection>> idle_;
    int size_, overflow_;
    double timeout_, recycle_;
    bool pre_ping_, autocommit_;
    int open_ = 0;
    int checked_out_ = 0;
    std::uint64_t generation_ = 0;
};

// ====================================================================== engine

Engine::Engine(Url url, EngineOptions opts) : url_(std::move(url)), opts_(std::move(opts)) {
    pool_ = std::make_shared<Pool>(opts_);
}

Engine::~Engine() = default;

std::shared_ptr<Engine> Engine::create(Url url, EngineOptions opts) {
    if (url.scheme != "mysql+native" && url.scheme != "mysql+pure" && url.scheme != "mysql")
        throw Error(ErrorKind::Interface, 0, "unknown database driver '" + url.scheme + "'", {},
                    false);
    for (const char* key : {"charset", "collation"}) {
        std::string v = url.option(key);
        if (!v.empty() && !name_ok(v))
            throw Error(ErrorKind::Interface, 0, std::string("invalid ") + key + " '" + v + "'", {},
                        false);
    }
    if (opts.pool_size < 0) opts.pool_size = 0;
    library_init();
    return std::shared_ptr<Engine>(new Engine(std::move(url), std::move(opts)));
}

std::unique_ptr<RawConnection> Engine::open_raw() const {
    library_init();
    MYSQL* my = mysql_init(nullptr);
    if (!my) throw Error(ErrorKind::Operational, CR_OUT_OF_MEMORY, "out of memory", {}, false);
    unsigned timeout =
        static_cast<unsigned>(opts_.connect_timeout > 0 ? opts_.connect_timeout : 10);
    mysql_optionsv(my, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    my_bool no = 0;
    mysql_optionsv(my, MYSQL_OPT_RECONNECT, &no);  // a silent reconnect would lose session state
    std::string charset = url_.option("charset");
    std::string collation = url_.option("collation");
    if (!charset.empty()) mysql_optionsv(my, MYSQL_SET_CHARSET_NAME, charset.c_str());
    std::string init;
    if (!charset.empty() && !collation.empty())
        init = "SET NAMES " + charset + " COLLATE " + collation;
    if (!init.empty()) mysql_optionsv(my, MYSQL_INIT_COMMAND, init.c_str());
    if (opts_.lock_wait_timeout > 0) {
        const std::string lw =
            "SET SESSION innodb_lock_wait_timeout = " + std::to_string(opts_.lock_wait_timeout) +
            ", lock_wait_timeout = " + std::to_string(opts_.lock_wait_timeout);
        mysql_optionsv(my, MYSQL_INIT_COMMAND, lw.c_str());
    }
    if (opts_.ssl.any()) {
        if (!opts_.ssl.ca.empty()) mysql_optionsv(my, MYSQL_OPT_SSL_CA, opts_.ssl.ca.c_str());
        if (!opts_.ssl.cert.empty()) mysql_optionsv(my, MYSQL_OPT_SSL_CERT, opts_.ssl.cert.c_str());
        if (!opts_.ssl.key.empty()) mysql_optionsv(my, MYSQL_OPT_SSL_KEY, opts_.ssl.key.c_str());
        my_bool enforce = 1;
        mysql_optionsv(my, MYSQL_OPT_SSL_ENFORCE, &enforce);
        if (opts_.ssl.verify) {
            my_bool check = 1;
            mysql_optionsv(my, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &check);
            // "localhost" would otherwise mean the local socket, where no
            // certificate is shown and none checked
            unsigned tcp = MYSQL_PROTOCOL_TCP;
            mysql_optionsv(my, MYSQL_OPT_PROTOCOL, &tcp);
        }
    }
    unsigned long flags = CLIENT_MULTI_RESULTS | CLIENT_FOUND_ROWS;
    const char* db = url_.database.empty() ? nullptr : url_.database.c_str();
    if (!mysql_real_connect(my, url_.host.c_str(), url_.user.c_str(), url_.password.c_str(), db,
                            url_.port, nullptr, flags)) {
        unsigned n = mysql_errno(my);
        std::string msg = mysql_error(my);
        std::string state = mysql_sqlstate(my);
        mysql_close(my);
        throw Error(classify(n, state), n, msg, state, false);
    }
    auto raw = std::make_unique<RawConnection>(my, opts_.statement_cache, true);
    // the server starts with autocommit on; switch only when asked otherwise
    if (!opts_.autocommit) raw->set_autocommit(false);
    return raw;
}

Connection Engine::connect() {
    auto raw = pool_->checkout(*this);
    return Connection(shared_from_this(), std::move(raw));
}

void Engine::dispose() { pool_->dispose(); }

Engine::Stats Engine::stats() const { return pool_->stats(); }

// ====================================================================== connection

Connection::Connection(std::shared_ptr<Engine> eng, std::unique_ptr<RawConnection> raw)
    : engine_(std::move(eng)), raw_(std::move(raw)), mu_(std::make_unique<std::mutex>()) {}

Connection::Connection() = default;

Connection::Connection(Connection&& o) noexcept = default;

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        close();
        engine_ = std::move(o.engine_);
        raw_ = std::move(o.raw_);
        mu_ = std::move(o.mu_);
        last_reached_server_ = o.last_reached_server_;
        begun_ = o.begun_;
    }
    return *this;
}

Connection::~Connection() { close(); }

RawConnection& Connection::raw() {
    if (!raw_) throw Error(ErrorKind::Interface, 0, "This connection is closed", {}, false);
    return *raw_;
}

Result Connection::execute(std::string_view sql, const Params& params) {
    std::lock_guard lk(*mu_);
    auto& r = raw();
    if (engine_->opts_.echo) engine_->opts_.echo(std::string(sql));
    try {
        Result res = r.execute(sql, params);
        last_reached_server_ = false;
        return res;
    } catch (const Error& e) {
        last_reached_server_ = e.reached_server();
        throw;
    }
}

std::vector<std::string> Connection::table_names() {
    Result r = execute("SHOW FULL TABLES");
    std::vector<std::string> names;
    for (auto& row : r.rows)
        if (row.size() >= 2 && row[1].str() == "BASE TABLE") names.push_back(row[0].str());
    return names;
}

namespace {

std::vector<std::string> parse_members(std::string_view decl) {
    // enum('a','b''c') / set(...)
    std::vector<std::string> out;
    auto open = decl.find('(');
    if (open == std::string_view::npos) return out;
    std::size_t i = open + 1;
    while (i < decl.size()) {
        if (decl[i] != '\'') {
            ++i;
            continue;
        }
        std::string m;
        ++i;
        while (i < decl.size()) {
            if (decl[i] == '\'' && i + 1 < decl.size() && decl[i + 1] == '\'') {
                m += '\'';
                i += 2;
                continue;
            }
            if (decl[i] == '\\' && i + 1 < decl.size()) {
                m += decl[i + 1];
                i += 2;
                continue;
            }
            if (decl[i] == '\'') {
                ++i;
                break;
            }
            m += decl[i++];
        }
        out.push_back(std::move(m));
    }
    return out;
}

std::optional<long long> int_of(const Value& v) {
    if (v.is_null()) return std::nullopt;
    if (v.kind() == Kind::Int || v.kind() == Kind::UInt) return v.as_int();
    long long x = 0;
    if (parse_num(v.str().data(), v.str().size(), x)) return x;
    return std::nullopt;
}

}  // namespace

TableDef Connection::reflect(std::string_view table) {
    Result r = execute(
        "SELECT COLUMN_NAME, DATA_TYPE, COLUMN_TYPE, CHARACTER_MAXIMUM_LENGTH, IS_NULLABLE, "
        "COLUMN_KEY, "
        "EXTRA, COLUMN_DEFAULT, NUMERIC_PRECISION, NUMERIC_SCALE, CHARACTER_SET_NAME, "
        "COLLATION_NAME "
        "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = :t "
        "ORDER BY ORDINAL_POSITION",
        {{"t", Value(std::string(table))}});
    if (r.rows.empty()) throw Error(ErrorKind::NoSuchTable, 0, std::string(table), {}, false);
    TableDef t;
    t.name = std::string(table);
    for (auto& row : r.rows) {
        ColumnDef c;
        c.name = row[0].str();
        c.data_type = row[1].str();
        for (auto& ch : c.data_type)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        c.column_type = row[2].str();
        c.type = type_class_of(c.data_type);
        if (c.type == TypeClass::Char || c.type == TypeClass::Varchar ||
            c.type == TypeClass::Binary || c.type == TypeClass::Varbinary)
            c.length = int_of(row[3]);
        c.nullable = row[4].str() == "YES";
        c.primary_key = row[5].str() == "PRI";
        c.autoincrement = row[6].str().find("auto_increment") != std::string::npos;
        if (!row[7].is_null()) c.default_value = row[7].str();
        if (auto p = int_of(row[8])) c.precision = static_cast<int>(*p);
        if (auto s = int_of(row[9])) c.scale = static_cast<int>(*s);
        c.unsigned_ = c.column_type.find("unsigned") != std::string::npos;
        if (c.type == TypeClass::Enum || c.type == TypeClass::Set)
            c.members = parse_members(c.column_type);
        if (!row[10].is_null()) c.charset = row[10].str();
        if (!row[11].is_null()) c.collation = row[11].str();
        t.columns.push_back(std::move(c));
    }
    return t;
}

void Connection::begin() {
    std::lock_guard lk(*mu_);
    raw().check_usable();
    if (mysql_real_query(raw().my(), "START TRANSACTION", 17) != 0) raw().fail_conn(false);
    begun_ = true;
}

void Connection::commit() {
    std::lock_guard lk(*mu_);
    begun_ = false;  // whatever the outcome, the transaction is over
    // A lost answer leaves open whether the commit went through: callers
    // ask last_failure_reached_server() as after a statement.
    try {
        raw().check_usable();
        if (mysql_commit(raw().my()) != 0) raw().fail_conn(true);
        last_reached_server_ = false;
    } catch (const Error& e) {
        last_reached_server_ = e.reached_server();
        throw;
    }
}

void Connection::rollback() {
    std::lock_guard lk(*mu_);
    begun_ = false;
    raw().check_usable();
    if (mysql_rollback(raw().my()) != 0) raw().fail_conn(false);
}

bool Connection::in_transaction() const {
    if (!raw_ || raw_->invalidated()) return false;
    return raw_->in_transaction();
}

void Connection::set_autocommit(bool on) {
    std::lock_guard lk(*mu_);
    raw().set_autocommit(on);
    if (on) begun_ = false;  // switching autocommit on commits an open transaction
}

bool Connection::autocommit() const { return raw_ && raw_->autocommit(); }

bool Connection::transaction_open() const { return raw_ && (!raw_->autocommit() || begun_); }

bool Connection::invalidated() const { return raw_ && raw_->invalidated(); }

void Connection::invalidate() {
    if (raw_) raw_->invalidate();
}

bool Connection::alive() {
    if (!raw_) return false;
    std::lock_guard lk(*mu_);
    return !raw_->closed_while_idle();
}

std::optional<bool> Connection::alive_now() {
    if (!raw_) return false;
    std::unique_lock lk(*mu_, std::try_to_lock);
    if (!lk.owns_lock()) return std::nullopt;
    auto closed = raw_->closed_without_asking();
    if (!closed) return std::nullopt;
    return !*closed;
}

bool Connection::last_failure_reached_server() const { return last_reached_server_; }

bool Connection::closed() const { return !raw_; }

void Connection::close() {
    if (!raw_) return;
    std::unique_ptr<RawConnection> raw;
    {
        std::lock_guard lk(*mu_);
        raw = std::move(raw_);
    }
    engine_->pool_->checkin(std::move(raw));
}

std::string Connection::charset() const { return raw_ ? raw_->charset() : std::string(); }

std::uint64_t Connection::thread_id() const { return raw_ ? mysql_thread_id(raw_->my()) : 0; }

}  // namespace vksql

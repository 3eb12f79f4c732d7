// One open link of the client library (see link.h): statements sent as text
// or prepared and kept, their values bound and their rows read.
#include "link.h"

#include <poll.h>

#include <cstring>

#include "values.h"

namespace vksql {

// per-process: counts this process's own schema changes; other processes' changes reach a statement
// as the server's request to prepare it again
std::atomic<std::uint64_t> g_schema_changes{0};

// Every failure of the link passes through here. When the number means the link is lost, it is
// marked invalidated and drop_cache closes the kept statements, possibly the very one that failed.
// fail_stmt therefore copies number, text and state first, and callers must not touch a kept
// Prepared or cache iterator once invalidated_ is set.
Error RawConnection::make_error(unsigned n, const std::string& msg, const std::string& state,
                                bool may_have_run) {
    // An error without a number takes the client library's general one, 2000, so execute's test
    // for numbers from 2000 up also forgets the statement that met it.
    if (n == 0) n = CR_UNKNOWN_ERROR;
    bool gone = leaves_link_unusable(n);
    if (gone) {
        invalidated_ = true;
        drop_cache();
    }
    // Only a lost answer leaves the outcome open; a server error reply
    // means the statement was not carried out, 2006 that it was not sent.
    bool reached = may_have_run && answer_lost(n);
    return Error(classify(n, state), n, msg, state, reached);
}

// An empty answer from closed_without_asking means the socket has something to read, and only then
// is a ping's round trip paid.
bool RawConnection::closed_while_idle() {
    if (auto closed = closed_without_asking()) return *closed;
    return !ping();
}

std::optional<bool> RawConnection::closed_without_asking() {
    if (invalidated_) return true;
    my_socket fd = mysql_get_socket(my_);
    if (fd == static_cast<my_socket>(-1)) return false;
    pollfd p{static_cast<int>(fd), POLLIN, 0};
    // The time-out of 0 makes this a look without waiting. Both nothing to read (0) and a failed
    // poll (-1) are answered as not closed.
    if (::poll(&p, 1, 0) <= 0) return false;
    return std::nullopt;
}

bool RawConnection::ping() {
    if (invalidated_) return false;
    if (mysql_ping(my_) != 0) {
        invalidated_ = true;
        drop_cache();
        return false;
    }
    return true;
}

// autocommit_ follows only once the server has accepted the change: fail_conn throws, so after a
// failure it still holds the former setting.
void RawConnection::set_autocommit(bool on) {
    check_usable();
    if (mysql_autocommit(my_, on) != 0) fail_conn(false);
    autocommit_ = on;
}

// Reads the status flags the client library kept from the server's last reply, so it costs no
// round trip. If they can't be had, the answer is false.
bool RawConnection::in_transaction() {
    unsigned status = 0;
    if (mariadb_get_infov(my_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
    return status & SERVER_STATUS_IN_TRANS;
}

// An estimate for the budget, not an exact size: 32 per value plus its content, where whatever has
// no text counts 8, a null too. A row of one whole number and a 10-byte text comes to 8 + 32 + 10
// + 32 = 82.
std::size_t row_bytes(const Row& row) {
    std::size_t n = 0;
    for (const Value& v : row) {
        switch (v.kind()) {
            case Kind::Text:
            case Kind::Bytes:
            case Kind::Decimal:
            case Kind::Set: n += v.str().size(); break;
            default: n += 8;
        }
        n += 32;
    }
    return n;
}

// The row that would pass the budget is dropped whole, while one that meets it exactly is kept.
// With a budget of 100 and rows of 40, two are kept (80) and the third (120) ends the result. A
// first row over the budget leaves no rows at all. Without a budget nothing is counted.
bool RawConnection::keep_row(Row&& row, Result& r, std::size_t& used) {
    if (budget_ && (used += row_bytes(row)) > budget_) {
        r.truncated = true;
        return false;
    }
    if (sink_)
        sink_->take(std::move(row));
    else
        r.rows.push_back(std::move(row));
    return true;
}

// A statement already kept runs at once. Otherwise its text is parsed: with neither placeholders
// nor values it goes out as plain text and is never kept, else it is prepared, kept if the cache
// has room for any, and run. Only a kept statement gone stale is run a second time.
Result RawConnection::execute(std::string_view sql, const BindValues& params, std::size_t max_bytes,
                              RowSink* sink) {
    check_usable();
    budget_ = max_bytes;
    sink_ = sink;
    // Clears budget and sink on every way out, exceptions included, so that no later statement
    // writes into a sink its caller may have destroyed.
    struct Reset {
        RawConnection& c;
        ~Reset() {
            c.budget_ = 0;
            c.sink_ = nullptr;
        }
    } reset{*this};
    // Read before the statement runs: a change made meanwhile, or by this very statement, leaves
    // cache_changes_ behind the counter, and the next execute drops the kept statements.
    const std::uint64_t changes = g_schema_changes.load(std::memory_order_acquire);
    if (changes != cache_changes_) {
        drop_cache();
        cache_changes_ = changes;
    }
    // Counts on the way out, after the statement has run, and also when it failed. A needless
    // count costs only preparing again.
    struct Count {
        bool on;
        ~Count() {
            if (on) g_schema_changes.fetch_add(1, std::memory_order_acq_rel);
        }
    } count{changes_schema(sql)};
    // The key is the text as given, before its placeholders are parsed, so two spellings of one
    // statement are kept apart.
    auto it = cache_.find(sql);
    if (it != cache_.end()) {
        // splice moves the node to the front without copying it, so the iterator held in the entry
        // stays valid.
        lru_.splice(lru_.begin(), lru_, it->second.lru);
        try {
            return run_prepared(it->second.prep, params);
        } catch (const Error& e) {
            // make_error has already emptied the cache here, so `it` points at nothing and there
            // is nothing left to forget.
            if (invalidated_) throw;
            // Closing the statement also reads away what the server
            // still sends for it, so the link stays in step.
            if (e.errnum() >= 2000 || is_stale_statement(e.errnum())) forget(std::string(sql));
            // Other errors go to the caller. One numbered below 2000, such as a missing
            // parameter's 0, leaves the statement kept for the next call.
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
    // Makes mysql_stmt_store_result note each column's longest value in max_length, from which
    // RowBinds sizes its text buffers.
    my_bool on = 1;
    mysql_stmt_attr_set(prep.stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &on);
    if (mysql_stmt_prepare(prep.stmt, parsed.sql.data(), parsed.sql.size()) != 0) {
        // The statement is not in the cache yet, so drop_cache can't have closed it and it must be
        // closed here. fail_stmt has to come first, as it reads the error from the statement.
        try {
            fail_stmt(prep.stmt, false);
        } catch (...) {
            mysql_stmt_close(prep.stmt);
            throw;
        }
    }
    prep.names = std::move(parsed.names);
    if (cache_cap_ == 0) {
        // With a capacity of 0 nothing is kept: the statement is closed after its one run, whether
        // that returns or throws.
        struct Closer {
            MYSQL_STMT* s;
            ~Closer() { mysql_stmt_close(s); }
        } closer{prep.stmt};
        return run_prepared(prep, params);
    }
    // Makes room before adding, so the cache never exceeds its capacity. `victim` refers to the
    // string inside the list, hence the list's end is removed last, after the lookup that needs
    // it.
    if (cache_.size() >= cache_cap_) {
        auto& victim = lru_.back();
        auto vit = cache_.find(victim);
        mysql_stmt_close(vit->second.prep.stmt);
        cache_.erase(vit);
        lru_.pop_back();
    }
    // lru_ and cache_ must hold the same texts: eviction takes its key from the list and uses the
    // entry found without checking it.
    lru_.emplace_front(sql);
    auto& entry = cache_[std::string(sql)];
    entry.prep = std::move(prep);
    entry.lru = lru_.begin();
    try {
        return run_prepared(entry.prep, params);
    } catch (const Error& e) {
        // A statement found stale right after being prepared is forgotten but not tried again; the
        // caller gets the error. On an invalidated link the cache is already empty.
        if ((e.errnum() >= 2000 || is_stale_statement(e.errnum())) && !invalidated_)
            forget(std::string(sql));
        throw;
    }
}

void RawConnection::forget(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it == cache_.end()) return;
    mysql_stmt_close(it->second.prep.stmt);
    lru_.erase(it->second.lru);
    cache_.erase(it);
}

// Must run before mysql_close, as the destructor does, since closing a statement still uses its
// connection. It ends every reference to a kept Prepared.
void RawConnection::drop_cache() {
    for (auto& [k, e] : cache_) mysql_stmt_close(e.prep.stmt);
    cache_.clear();
    lru_.clear();
}

// Keeps the first result only, but reads all of them: the link can't take another statement while
// results are outstanding. An error in a later one throws, and the first is lost with it.
Result RawConnection::run_text(const std::string& sql) {
    if (mysql_real_query(my_, sql.data(), sql.size()) != 0) {
        // a lost answer leaves the outcome open; 2006 means never sent
        fail_conn(answer_lost(mysql_errno(my_)));
    }
    Result r;
    bool first = true;
    for (;;) {
        // This brings the whole result into memory, so here the budget limits the rows kept, not
        // those received, and the loop below may stop early without leaving anything on the link.
        MYSQL_RES* res = mysql_store_result(my_);
        if (res) {
            if (first) {
                unsigned nf = mysql_num_fields(res);
                MYSQL_FIELD* f = mysql_fetch_fields(res);
                r.columns.reserve(nf);
                for (unsigned i = 0; i < nf; ++i) r.columns.push_back(info_of(f[i]));
                if (sink_)
                    sink_->restart();
                else
                    r.rows.reserve(mysql_num_rows(res));
                std::size_t used = 0, kept = 0;
                while (MYSQL_ROW row = mysql_fetch_row(res)) {
                    // The lengths belong to the row just fetched and must be asked for anew each
                    // time. They are needed because a value may contain zero bytes.
                    unsigned long* len = mysql_fetch_lengths(res);
                    Row out;
                    out.reserve(nf);
                    for (unsigned i = 0; i < nf; ++i)
                        out.push_back(from_text(f[i], row[i], len[i]));
                    if (!keep_row(std::move(out), r, used)) break;
                    ++kept;
                }
                // For a statement with rows this is the number kept, which is below the server's
                // count when the budget cut the result short.
                r.affected_rows = kept;
            }
            mysql_free_result(res);
        } else if (mysql_field_count(my_) != 0) {
            // No result although the reply has columns: reading the rows failed after the
            // statement had been carried out, hence true.
            fail_conn(true);
        } else if (first) {
            r.affected_rows = mysql_affected_rows(my_);
            r.insert_id = mysql_insert_id(my_);
        }
        // Taken before mysql_next_result, whose reply replaces the count.
        if (first) r.warnings = mysql_warning_count(my_);
        first = false;
        int more = mysql_next_result(my_);
        if (more == -1) break;
        if (more > 0) fail_conn(true);
    }
    return r;
}

// Binds the values, executes, keeps the first result and reads the others away, as run_text does.
// `p` may sit in the cache, so it must not be used after a failure that invalidated the link.
Result RawConnection::run_prepared(Prepared& p, const BindValues& params) {
    MYSQL_STMT* st = p.stmt;
    const std::size_t np = p.names.size();
    // parameters, looked up by name
    // Value-initialised, so every bind starts zeroed (also with no
    // parameters, where data() is null and memset would be undefined).
    p.binds.assign(np, MYSQL_BIND{});
    // All buffers get their full size before the loop takes addresses into them; growing one later
    // would leave the binds pointing at freed memory.
    p.times.resize(np);
    p.ints.resize(np);
    p.dbls.resize(np);
    std::vector<MYSQL_BIND>& pb = p.binds;
    std::vector<MYSQL_TIME>& pt = p.times;
    std::vector<long long>& ints = p.ints;
    std::vector<double>& dbls = p.dbls;
    for (std::size_t i = 0; i < np; ++i) {
        // A missing value throws before anything is sent, so the link and the statement remain
        // usable.
        const Value* v = params.find(i, p.names[i]);
        if (!v)
            throw Error(ErrorKind::Interface, 0,
                        "A value is required for bind parameter '" + p.names[i] + "'", {}, false);
        MYSQL_BIND& b = pb[i];
        switch (v->kind()) {
            case Kind::Null: b.buffer_type = MYSQL_TYPE_NULL; break;
            case Kind::Int:
            case Kind::UInt:
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                // Signed and unsigned numbers share the long long buffer; this flag tells the
                // library how to read its bits.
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
                // Points into the caller's value without a copy, so `params` must stay unchanged
                // until mysql_stmt_execute returns. The cast is harmless because a parameter's
                // buffer is only read.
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
        fail_stmt(st, answer_lost(mysql_stmt_errno(st)));
    }
    Result r;
    bool first = true;
    for (;;) {
        unsigned nf = mysql_stmt_field_count(st);
        if (nf > 0) {
            // With a budget the first result's rows come one by one off the
            // link (freeing the result reads the rest away unkept).
            if (!(first && budget_) && mysql_stmt_store_result(st) != 0) fail_stmt(st, true);
            // Only the first result is fetched. Later ones, such as a procedure's, are stored and
            // freed unread to reach the end of the reply.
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

namespace {

// The buffers a prepared statement's row lands in: a whole number, a
// floating-point number and a date or time in their own form, anything else
// as its text (sized by the longest value the server announced).
struct RowBinds {
    enum class B : std::uint8_t { Int, Float, Time, Str };
    std::vector<MYSQL_BIND> rb;  // value-initialised: zeroed
    std::vector<B> how;
    std::vector<long long> ints;
    std::vector<double> dbls;
    std::vector<MYSQL_TIME> times;
    std::vector<std::string> bufs;
    std::vector<unsigned long> lens;
    std::vector<my_bool> nulls, errs;

    // bind puts addresses of these vectors' elements into rb, so none may be resized afterwards,
    // and a copy of the struct would still point into the original.
    RowBinds(const MYSQL_FIELD* f, unsigned nf)
        : rb(nf), how(nf), ints(nf), dbls(nf), times(nf), bufs(nf), lens(nf), nulls(nf), errs(nf) {
        for (unsigned i = 0; i < nf; ++i) bind(f[i], i);
    }

    void bind(const MYSQL_FIELD& f, unsigned i) {
        MYSQL_BIND& b = rb[i];
        b.length = &lens[i];
        b.is_null = &nulls[i];
        b.error = &errs[i];
        switch (f.type) {
            case MYSQL_TYPE_TINY:
            case MYSQL_TYPE_SHORT:
            case MYSQL_TYPE_INT24:
            case MYSQL_TYPE_LONG:
            case MYSQL_TYPE_LONGLONG:
            case MYSQL_TYPE_YEAR:
                how[i] = B::Int;
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &ints[i];
                b.is_unsigned = (f.flags & UNSIGNED_FLAG) ? 1 : 0;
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
                b.buffer_type = f.type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : f.type;
                b.buffer = &times[i];
                b.buffer_length = sizeof(MYSQL_TIME);
                break;
            default:
                // The longest value the server announced; read row by row it
                // announces none, and a longer value is fetched whole.
                how[i] = B::Str;
                // An announced longest value of 300 gives 300 bytes. With none announced, a column
                // of length 65535 gets 1024, and one of length 0 still gets 1, so the buffer is
                // never empty.
                bufs[i].resize(std::max<unsigned long>(
                    f.max_length ? f.max_length : std::min<unsigned long>(f.length, 1024), 1));
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = bufs[i].data();
                b.buffer_length = bufs[i].size();
                break;
        }
    }

    // The value of a column that is not kept as text.
    Value number_or_time(const MYSQL_FIELD& f, unsigned i) const {
        // An unsigned number becomes an unsigned Value only when it exceeds the signed range: 5
        // comes back signed, while 18446744073709551615, held as -1 in ints, comes back unsigned.
        if (how[i] == B::Int) {
            if (rb[i].is_unsigned && static_cast<unsigned long long>(ints[i]) >
                                         static_cast<unsigned long long>(INT64_MAX))
                return Value(static_cast<unsigned long long>(ints[i]));
            return Value(ints[i]);
        }
        if (how[i] == B::Float) return Value(dbls[i]);
        const MYSQL_TIME& m = times[i];
        DateTime t{static_cast<int>(m.year),
                   static_cast<int>(m.month),
                   static_cast<int>(m.day),
                   static_cast<int>(m.hour),
                   static_cast<int>(m.minute),
                   static_cast<int>(m.second),
                   m.second_part,
                   static_cast<bool>(m.neg)};
        // A time of day has no year, month or day, so it must leave before the next test, which
        // turns dates with a zero part, such as 2024-00-15, into null.
        if (f.type == MYSQL_TYPE_TIME) return Value::time(t);
        if (m.year == 0 || m.month == 0 || m.day == 0) return Value();
        if (f.type == MYSQL_TYPE_DATE || f.type == MYSQL_TYPE_NEWDATE)
            return Value::date(t.year, t.month, t.day);
        return Value::datetime(t);
    }

    // The part of a text column's value that fitted its buffer.
    std::string text_part(unsigned i) const {
        // lens holds the value's full length even where the buffer was too small. For 5000 bytes
        // in a buffer of 1024 this gives the first 1024, and cut tells the caller to fetch the
        // rest.
        return std::string(bufs[i].data(), std::min<unsigned long>(lens[i], bufs[i].size()));
    }
    bool cut(unsigned i) const { return lens[i] > bufs[i].size(); }
};

// A value longer than announced, fetched whole into `s`; false when the
// fetch failed.
bool fetch_whole(MYSQL_STMT* st, unsigned i, unsigned long len, std::string& s) {
    s.resize(len);
    MYSQL_BIND one;
    std::memset(&one, 0, sizeof one);
    one.buffer_type = MYSQL_TYPE_STRING;
    one.buffer = s.data();
    one.buffer_length = s.size();
    unsigned long l = 0;
    one.length = &l;
    // Offset 0 reads the column from its start, so the part already in `s` is overwritten, not
    // added to. It works on the current row only, before the next mysql_stmt_fetch.
    return mysql_stmt_fetch_column(st, &one, i, 0) == 0;
}

// A column read as text in the kind of its field.
Value text_value(const MYSQL_FIELD& f, std::string s) {
    switch (f.type) {
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL: return Value::decimal(std::move(s));
        default:
            // Asked before the binary test, so a set column stays a set even if its field also
            // counts as binary.
            if (f.flags & SET_FLAG) return Value::set(std::move(s));
            if (is_binary_field(f)) return Value::bytes(std::move(s));
            return Value::text(std::move(s));
    }
}

}  // namespace

// Without a budget the result must be stored before this call, since both max_length and the
// number of rows come from storing it.
void RawConnection::fetch_rows(MYSQL_STMT* st, unsigned nf, Result& r) {
    MYSQL_FIELD* f = st->fields;
    r.columns.reserve(nf);
    for (unsigned i = 0; i < nf; ++i) r.columns.push_back(info_of(f[i]));
    RowBinds b(f, nf);
    if (mysql_stmt_bind_result(st, b.rb.data()) != 0) fail_stmt(st, true);
    // Under a budget the rows are still on the link and their number is unknown, so nothing is
    // reserved.
    if (sink_)
        sink_->restart();
    else if (!budget_)
        r.rows.reserve(mysql_stmt_num_rows(st));
    std::size_t used = 0, kept = 0;
    for (;;) {
        int rc = mysql_stmt_fetch(st);
        if (rc == MYSQL_NO_DATA) break;
        // Any other code goes on, MYSQL_DATA_TRUNCATED included: a text too long for its buffer is
        // no error here and is completed below.
        if (rc == 1) fail_stmt(st, true);
        Row row;
        row.reserve(nf);
        for (unsigned i = 0; i < nf; ++i) {
            // Tested first because a null leaves nothing meaningful in the column's buffer, which
            // may still hold an earlier row's value.
            if (b.nulls[i]) {
                row.emplace_back();
            } else if (b.how[i] != RowBinds::B::Str) {
                row.push_back(b.number_or_time(f[i], i));
            } else {
                std::string s = b.text_part(i);
                if (b.cut(i) && !fetch_whole(st, i, b.lens[i], s)) fail_stmt(st, true);
                row.push_back(text_value(f[i], std::move(s)));
            }
        }
        if (!keep_row(std::move(row), r, used)) break;
        ++kept;
    }
    r.affected_rows = kept;
}

}  // namespace vksql

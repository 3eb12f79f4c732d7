// The SQL layer of the server: pooled engines over MariaDB Connector/C,
// connections, statements with named parameters (always bound, never pasted),
// buffered results, table reflection and the error kinds callers tell apart.
//
// Pure C++ (no Python); the module velkorn_proc wraps it for Python.
//
//   auto eng = vksql::Engine::create(vksql::Url::parse("mysql+native://u:p@127.0.0.1:3306/db"
//                                                      "?charset=utf8mb4&collation=utf8mb4_unicode_ci"),
//                                    vksql::EngineOptions{});
//   vksql::Connection c = eng->connect();            // checked out of the pool
//   vksql::Result r = c.execute("select name from t where id = :id", {{"id", 5}});
//   for (auto& row : r.rows) ... row[0].text() ...
//   c.close();                                        // back to the pool (also on destruction)
//
// Thread rules: an Engine is shared by all threads; a Connection belongs to
// one thread at a time (a mutex guards it against misuse).  Every call that
// talks to the server may block: callers holding the GIL release it first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

typedef struct st_mysql MYSQL;

namespace vksql {

// ---------------------------------------------------------------- errors

enum class ErrorKind {
    Interface,    // misuse of the toolkit (closed connection, bad URL, missing parameter)
    Operational,  // server or link trouble (login refused, lost connection, lock wait ...)
    Programming,  // SQL the server refuses (syntax, unknown table or column)
    Integrity,    // constraint violations (duplicate key, NOT NULL ...)
    Data,         // value problems (out of range, bad date, too long ...)
    Internal,
    NotSupported,
    NoSuchTable,  // reflection of a table that does not exist
    Timeout,      // pool exhausted for longer than the pool time-out
};

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, unsigned errnum, std::string message, std::string sqlstate = {},
          bool reached_server = true)
        : std::runtime_error(message),
          kind_(kind),
          errnum_(errnum),
          sqlstate_(std::move(sqlstate)),
          message_(std::move(message)),
          reached_server_(reached_server) {}
    ErrorKind kind() const { return kind_; }
    unsigned errnum() const { return errnum_; }  // MySQL / client error number, 0 if none
    const std::string& sqlstate() const { return sqlstate_; }
    const std::string& message() const { return message_; }
    // False when the statement is known not to have been carried out by the
    // server (never sent, or refused before execution); true when it may
    // have been.
    bool reached_server() const { return reached_server_; }

private:
    ErrorKind kind_;
    unsigned errnum_;
    std::string sqlstate_;
    std::string message_;
    bool reached_server_;
};

// Error kind of a MySQL server or client error number.
ErrorKind classify(unsigned errnum, std::string_view sqlstate);
// Error numbers after which the server link is gone.
bool is_disconnect(unsigned errnum);
// Those and the errors after which the link's protocol state is unknown
// ("commands out of sync", a malformed packet): the link is closed and
// replaced, never used again.
bool leaves_link_unusable(unsigned errnum);
// Client errors of a statement or COMMIT that was written to the link and
// whose answer did not come (the link was lost while reading it, the TLS
// layer failed to read it, it came garbled): the statement may have been
// carried out.  A failed write is reported as 2006 (server gone away) by
// the client library, over TLS too, so 2006 is not among them.
bool answer_lost(unsigned errnum);
// A kept prepared statement that no longer matches its tables (the server
// asks for it to be prepared again, or its result has another number of
// columns than when it was prepared).
bool is_stale_statement(unsigned errnum);

// ---------------------------------------------------------------- values

struct DateTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    unsigned long microsecond = 0;
    bool negative = false;  // only for TIME values
};

enum class Kind : std::uint8_t {
    Null,
    Int,      // signed 64-bit
    UInt,     // unsigned 64-bit (BIGINT UNSIGNED)
    Float,    // double
    Decimal,  // exact number as text ("12.50")
    Text,     // character data (UTF-8 as the connection delivers it)
    Bytes,    // binary data
    Date,
    DateTime,
    Time,  // time of day or interval (TIME columns)
    Set,   // SET column: members joined by ","
};

class Value {
public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(int v) : kind_(Kind::Int), i_(v) {}
    Value(long v) : kind_(Kind::Int), i_(v) {}
    Value(long long v) : kind_(Kind::Int), i_(v) {}
    Value(unsigned v) : kind_(Kind::Int), i_(v) {}
    Value(unsigned long v) : kind_(Kind::UInt) { u_ = v; }
    Value(unsigned long long v) : kind_(Kind::UInt) { u_ = v; }
    Value(bool v) : kind_(Kind::Int), i_(v ? 1 : 0) {}
    Value(double v) : kind_(Kind::Float), d_(v) {}
    Value(const char* s) : kind_(Kind::Text), s_(s) {}
    Value(std::string s) : kind_(Kind::Text), s_(std::move(s)) {}
    Value(std::string_view s) : kind_(Kind::Text), s_(s) {}

    static Value text(std::string s, Kind k = Kind::Text) {
        Value v;
        v.kind_ = k;
        v.s_ = std::move(s);
        return v;
    }
    static Value bytes(std::string s) { return text(std::move(s), Kind::Bytes); }
    static Value decimal(std::string s) { return text(std::move(s), Kind::Decimal); }
    static Value set(std::string joined) { return text(std::move(joined), Kind::Set); }
    static Value date(int y, int m, int d) {
        Value v;
        v.kind_ = Kind::Date;
        v.t_ = {y, m, d};
        return v;
    }
    static Value datetime(const DateTime& t) {
        Value v;
        v.kind_ = Kind::DateTime;
        v.t_ = t;
        return v;
    }
    static Value time(const DateTime& t) {
        Value v;
        v.kind_ = Kind::Time;
        v.t_ = t;
        return v;
    }

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    std::int64_t as_int() const { return kind_ == Kind::UInt ? static_cast<std::int64_t>(u_) : i_; }
    std::uint64_t as_uint() const {
        return kind_ == Kind::UInt ? u_ : static_cast<std::uint64_t>(i_);
    }
    double as_double() const { return d_; }
    const std::string& str() const { return s_; }  // Text, Bytes, Decimal, Set
    const DateTime& dt() const { return t_; }      // Date, DateTime, Time

    // Exact comparison of kind and content (tests).
    bool operator==(const Value& o) const;

private:
    Kind kind_ = Kind::Null;
    std::int64_t i_ = 0;
    std::uint64_t u_ = 0;
    double d_ = 0;
    std::string s_;
    DateTime t_;
};

using Params = std::vector<std::pair<std::string, Value>>;  // named parameters
using Row = std::vector<Value>;

// The values of one execution: named (each placeholder takes the value of
// its name) or in order (the i-th placeholder of the text takes the i-th
// value, whatever its name: for a text made with one placeholder per value,
// such as a procedure's call, without a name per value).  A placeholder
// without a value is an Interface error naming it; values beyond the
// placeholders are not sent.
class BindValues {
public:
    BindValues(const Params& named) : named_(&named) {}
    BindValues(const std::vector<Value>& ordered) : ordered_(&ordered) {}
    bool empty() const { return named_ ? named_->empty() : ordered_->empty(); }
    // The value of the i-th placeholder, named `name`; null when none.
    const Value* find(std::size_t i, const std::string& name) const {
        if (ordered_) return i < ordered_->size() ? &(*ordered_)[i] : nullptr;
        // Values usually come in the order of their placeholders: that one
        // is tried first, before the search, which would compare names
        // n * n / 2 times.
        if (i < named_->size() && (*named_)[i].first == name) return &(*named_)[i].second;
        for (const auto& [k, v] : *named_)
            if (k == name) return &v;
        return nullptr;
    }

private:
    const Params* named_ = nullptr;
    const std::vector<Value>* ordered_ = nullptr;
};

// Type of a result column as the server describes it.
struct ColumnInfo {
    std::string name;
    int type = 0;        // enum_field_types
    unsigned flags = 0;  // field flags (UNSIGNED, BINARY, SET ...)
    unsigned charsetnr = 0;
};

// A buffered result: all rows are fetched before execute returns (with a
// byte budget only the first rows that fit it, see execute_bound).
struct Result {
    std::vector<ColumnInfo> columns;  // empty for statements without rows
    std::vector<Row> rows;
    std::uint64_t affected_rows = 0;  // changed rows; the row count for reads
    std::uint64_t insert_id = 0;      // auto-increment key of the first inserted row
    unsigned warnings = 0;
    bool truncated = false;  // rows were left out at the byte budget
    bool returns_rows() const { return !columns.empty(); }
};

// What a row costs in an answer, about: the bytes of its texts and a
// little for each value's element around it.
std::size_t row_bytes(const Row& row);

// Takes the rows of an execution's first result set one by one as they are
// read, in place of the Result (whose `rows` then stay empty while
// `affected_rows` counts them): a caller that turns each row into something
// else need not hold them all as read.  Called without any lock of the
// caller's beyond the connection's own; restart() comes before the first row
// of each try (a statement prepared anew runs once more).
class RowSink {
public:
    virtual ~RowSink() = default;
    virtual void restart() = 0;
    virtual void take(Row&& row) = 0;
};

// Rows kept packed one after the other (each value's kind and its bytes)
// in blocks mapped for them alone (but for a small first block from the
// heap), so that every block goes back to the
// system as soon as it is let go: a large result costs about the bytes of
// its values, and drain() hands the rows out in order, letting each block
// go once its rows are out.  Plain C++: filled without the GIL.
class PackedRows final : public RowSink {
public:
    PackedRows() = default;
    ~PackedRows();
    PackedRows(const PackedRows&) = delete;
    PackedRows& operator=(const PackedRows&) = delete;

    void restart() override;
    void take(Row&& row) override;
    std::size_t size() const { return count_; }  // rows taken and not yet drained
    // The bytes of the blocks held now (what the rows cost).
    std::size_t held_bytes() const;
    // Calls `each(Row&&)` for every row in the order taken; afterwards none
    // is held (also when `each` throws).
    template <class F>
    void drain(F&& each) {
        struct Clear {
            PackedRows& p;
            ~Clear() { p.restart(); }
        } clear{*this};
        for (std::size_t b = 0; b < blocks_.size(); ++b) {
            const char* at = blocks_[b].p;
            const char* end = at + blocks_[b].used;
            while (at < end) each(read_row(at));
            let_go(b);
        }
    }

private:
    struct Block {
        char* p = nullptr;
        std::size_t cap = 0, used = 0;
        bool heap = false;  // from malloc, not mapped
    };
    static Row read_row(const char*& at);
    void let_go(std::size_t b);
    std::vector<Block> blocks_;
    std::size_t count_ = 0;
};

// ---------------------------------------------------------------- statements

// A statement with its SQL text and its named parameters.  The text uses
// ":name" placeholders; "\:" is a literal colon.
struct Statement {
    enum class Verb { Select, Insert, Update, Delete, Other };
    std::string sql;
    Params params;
    Verb verb = Verb::Other;
};

// First keyword of an SQL text.
Statement::Verb verb_of(std::string_view sql);
// Whether a failed statement of this kind may run again on a fresh
// connection: reads and other statements yes; inserts and updates only when
// the failure shows that the server never carried them out.
bool may_repeat(Statement::Verb verb, bool reached_server);
// Whether the text changes table definitions (ALTER, CREATE, DROP, RENAME,
// TRUNCATE): prepared statements kept before it may no longer fit.
bool changes_schema(std::string_view sql);

// Placeholders of an SQL text: the text with "?" in place of every ":name"
// and the names in order.  Quoted strings, quoted identifiers and comments
// are left alone.
struct ParsedSql {
    std::string sql;
    std::vector<std::string> names;
};
ParsedSql parse_placeholders(std::string_view sql);

// Identifier quoted with backticks (inner backticks doubled).
std::string quote_ident(std::string_view name);

// ---------------------------------------------------------------- reflection

enum class TypeClass {
    TinyInt,
    SmallInt,
    MediumInt,
    Integer,
    BigInt,
    Decimal,
    Float,
    Double,
    Bit,
    Char,
    Varchar,
    Text,
    Enum,
    Set,
    Binary,
    Varbinary,
    Blob,
    Date,
    DateTime,
    Timestamp,
    Time,
    Year,
    Json,
    Other,
};

struct ColumnDef {
    std::string name;
    std::string data_type;    // lower-case type name ("varchar")
    std::string column_type;  // full declaration ("varchar(255)", "set('a','b')")
    TypeClass type = TypeClass::Other;
    std::optional<long long> length;  // declared length of character types
    std::optional<int> precision, scale;
    bool unsigned_ = false;
    bool nullable = true;
    bool primary_key = false;
    bool autoincrement = false;
    std::optional<std::string> default_value;  // server default as declared
    std::vector<std::string> members;          // ENUM / SET members
    std::string charset, collation;
};

struct TableDef {
    std::string name;
    std::vector<ColumnDef> columns;                     // in table order
    const ColumnDef* find(std::string_view col) const;  // exact, then case-insensitive
};

TypeClass type_class_of(std::string_view data_type);

// Statement builders on a reflected table.  Column names come from the
// table definition only (a name it does not know raises Interface); values
// travel as parameters named after their column.
Statement build_insert(const TableDef& t, const Params& values);
Statement build_update(const TableDef& t, const Params& values, const Params& where_equal);
Statement build_delete(const TableDef& t, const Params& where_equal);
Statement build_select(const TableDef& t, const std::vector<std::string>& columns,
                       const Params& where_equal, const std::vector<std::string>& order_by = {});

// ---------------------------------------------------------------- URL

struct SslFiles {
    std::string ca, cert, key;  // empty: not given
    // Client programs: TLS required and the server's certificate checked
    // (chain and host name) against `ca`, or the system's trust store when
    // no `ca` is given; a failed check fails the connect.  Always over TCP,
    // also for "localhost".
    bool verify = false;
    bool any() const { return !ca.empty() || !cert.empty() || !key.empty() || verify; }
};

struct Url {
    std::string scheme;  // "mysql+native" or "mysql+pure"
    std::string user, password, host;
    unsigned port = 3306;
    std::string database;
    std::vector<std::pair<std::string, std::string>> query;  // charset, collation ...

    // Parses "scheme://user:password@host:port/database?k=v&k=v"; user,
    // password, database and query values are form-decoded ("+" blank,
    // "%XX" bytes).  Raises Error(Interface) on a malformed text.
    static Url parse(std::string_view text);
    std::string option(std::string_view key) const;
    // Text form for logs and repr: the password is always replaced by "***".
    std::string safe_text() const;
};

// Form encoding of a URL part: blank "+", [A-Za-z0-9_.~-] kept, every other
// byte "%XX" (upper-case hex).
std::string form_encode(std::string_view s);
std::string form_decode(std::string_view s);

// ---------------------------------------------------------------- engine

struct EngineOptions {
    int pool_size = 10;
    int max_overflow = 10;          // connections beyond the pool, opened on demand
    bool pre_ping = true;           // test a pooled connection before handing it out
    double recycle_seconds = 3600;  // replace a connection this long after it was opened; <0: never
    double pool_timeout = 30;       // wait for a free connection, then raise Timeout
    bool autocommit = true;
    double connect_timeout = 10;
    // Seconds a statement waits for a row lock, or for a table's metadata
    // lock behind a change of the table's structure, before it fails (each
    // new link sets both for its session); 0 keeps the server's own settings.
    int lock_wait_timeout = 0;
    SslFiles ssl;
    std::size_t statement_cache = 64;  // prepared statements kept per connection
    // Called with each statement text when set (statement echo); never
    // with parameter values.
    std::function<void(const std::string&)> echo;
};

class RawConnection;  // one open client-library link
class Pool;

class Connection;

class Engine : public std::enable_shared_from_this<Engine> {
public:
    static std::shared_ptr<Engine> create(Url url, EngineOptions opts);
    ~Engine();

    // A connection out of the pool (opened when the pool has none idle);
    // raises Error on failure.
    Connection connect();
    // Closes every idle pooled connection; connections in use are closed
    // when they come back.  The engine stays usable (opens new ones).
    void dispose();

    const Url& url() const { return url_; }
    const EngineOptions& options() const { return opts_; }

    struct Stats {
        int pool_size;
        int max_overflow;
        int checked_out;  // connections in use
        int idle;         // connections waiting in the pool
        int open;         // all open connections of this engine
    };
    Stats stats() const;

    // Opens a link outside the pool (used by the pool; exposed for tests).
    std::unique_ptr<RawConnection> open_raw() const;

private:
    Engine(Url url, EngineOptions opts);
    friend class Connection;
    friend class Pool;
    Url url_;
    EngineOptions opts_;
    std::shared_ptr<Pool> pool_;
};

class Connection {
public:
    Connection();
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    Result execute(std::string_view sql, const Params& params = {}) {
        return execute_bound(sql, BindValues(params));
    }
    // The values bound to the placeholders in the order they stand in `sql`
    // (BindValues).
    Result execute_ordered(std::string_view sql, const std::vector<Value>& values) {
        return execute_bound(sql, BindValues(values));
    }
    // With `max_bytes` (0: none) only the first rows of the first result
    // set whose row_bytes() fit in it are kept (`truncated` tells); a
    // prepared statement's rows are then read one by one from the link and
    // those beyond the budget read away unkept, so a large result never
    // lies in memory whole.
    // With `sink` the first result set's rows go there as they are read.
    Result execute_bound(std::string_view sql, const BindValues& values, std::size_t max_bytes = 0,
                         RowSink* sink = nullptr);
    Result execute(const Statement& st) { return execute(st.sql, st.params); }

    // Names of all tables of the connection's database, in server order.
    std::vector<std::string> table_names();
    // Columns of one table; Error(NoSuchTable) when it does not exist.
    TableDef reflect(std::string_view table);

    void begin();
    void commit();
    void rollback();
    bool in_transaction() const;
    // Whether a transaction is open as far as this side knows: autocommit
    // off, or begun and not yet committed or rolled back.  Unlike
    // in_transaction() it still answers after the link was lost, when the
    // transaction's statements went with it.
    bool transaction_open() const;
    void set_autocommit(bool on);
    bool autocommit() const;

    // True once the link to the server was found broken; reading it sends
    // nothing.  Such a connection is discarded, not pooled, when it closes.
    bool invalidated() const;
    void invalidate();
    // False when the link is invalidated, or when the server closed it while
    // it lay idle (restart, KILL, idle time-out): it is invalidated then.
    // Sends nothing while the link's socket has nothing to read; a
    // connection kept across requests is checked so before each of them.
    bool alive();
    // The same answer when it needs no wait: true while the socket has
    // nothing to read, false for an invalidated link; none when only a
    // ping can tell (or another thread holds the connection).
    std::optional<bool> alive_now();
    // True when the last failed statement may have been carried out by the
    // server although its answer was lost.
    bool last_failure_reached_server() const;
    bool closed() const;
    // Hands the link back to the pool (or closes it when invalidated or
    // beyond the pool size).  Idempotent.
    void close();

    std::uint64_t thread_id() const;  // server connection id (for KILL in tests)
    std::string charset() const;      // character set of the link ("utf8mb4", "latin1")
    std::shared_ptr<Engine> engine() const { return engine_; }

private:
    friend class Engine;
    Connection(std::shared_ptr<Engine> eng, std::unique_ptr<RawConnection> raw);
    RawConnection& raw();
    std::shared_ptr<Engine> engine_;
    std::unique_ptr<RawConnection> raw_;
    std::unique_ptr<std::mutex> mu_;
    bool last_reached_server_ = false;
    bool begun_ = false;
};

}  // namespace vksql

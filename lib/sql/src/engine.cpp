// Engines and their connections over MariaDB Connector/C.
#include <mysql.h>
#include <errmsg.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "link.h"
#include "pool.h"
#include "values.h"
#include "vksql/sql.h"

namespace vksql {

namespace {

// per-process: the client library's set-up, once per process
std::once_flag g_library_once;

// Setting up the client library is not thread-safe, so call_once makes competing threads wait
// until the first call is done.
void library_init() {
    std::call_once(g_library_once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Accepts ASCII-style identifiers such as utf8mb4_bin. The charset and collation need this check
// because open_raw puts them unquoted into a SET NAMES command.
bool name_ok(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c == '_')) return false;
    return true;
}

}  // namespace

// ====================================================================== engine

Engine::Engine(Url url, EngineOptions opts) : url_(std::move(url)), opts_(std::move(opts)) {
    // Uses the member opts_, since the parameter opts has already been moved from at this point.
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
    // A negative size is treated as 0. This has to happen before the constructor hands the options
    // to the pool.
    if (opts.pool_size < 0) opts.pool_size = 0;
    library_init();
    // The engine must be owned by a shared_ptr from the start, because connect() calls
    // shared_from_this().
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
    // SET NAMES is needed only when a collation is given with the charset; a charset alone is
    // covered by the option set above.
    if (!charset.empty() && !collation.empty())
        init = "SET NAMES " + charset + " COLLATE " + collation;
    if (!init.empty()) mysql_optionsv(my, MYSQL_INIT_COMMAND, init.c_str());
    if (opts_.lock_wait_timeout > 0) {
        const std::string lw =
            "SET SESSION innodb_lock_wait_timeout = " + std::to_string(opts_.lock_wait_timeout) +
            ", lock_wait_timeout = " + std::to_string(opts_.lock_wait_timeout);
        // Init commands accumulate in the client library, so this one runs in addition to SET
        // NAMES and does not replace it.
        mysql_optionsv(my, MYSQL_INIT_COMMAND, lw.c_str());
    }
    if (opts_.ssl.any()) {
        if (!opts_.ssl.ca.empty()) mysql_optionsv(my, MYSQL_OPT_SSL_CA, opts_.ssl.ca.c_str());
        if (!opts_.ssl.cert.empty()) mysql_optionsv(my, MYSQL_OPT_SSL_CERT, opts_.ssl.cert.c_str());
        if (!opts_.ssl.key.empty()) mysql_optionsv(my, MYSQL_OPT_SSL_KEY, opts_.ssl.key.c_str());
        // With enforcement on, connecting fails if the server offers no TLS, instead of going on
        // unencrypted.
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
    // CLIENT_FOUND_ROWS makes an UPDATE report matched rows, not changed ones: setting a column to
    // the value it already has counts 1, not 0. CLIENT_MULTI_RESULTS lets a CALL return several
    // result sets.
    unsigned long flags = CLIENT_MULTI_RESULTS | CLIENT_FOUND_ROWS;
    const char* db = url_.database.empty() ? nullptr : url_.database.c_str();
    if (!mysql_real_connect(my, url_.host.c_str(), url_.user.c_str(), url_.password.c_str(), db,
                            url_.port, nullptr, flags)) {
        // Number, message and state are copied before mysql_close, because the library's texts
        // live in the handle that it frees.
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
    // The connection shares ownership of the engine, so the pool is still there when close()
    // returns the link, even if the caller has dropped the engine.
    return Connection(shared_from_this(), std::move(raw));
}

void Engine::dispose() { pool_->dispose(); }

Engine::Stats Engine::stats() const { return pool_->stats(); }

// ====================================================================== connection

Connection::Connection(std::shared_ptr<Engine> eng, std::unique_ptr<RawConnection> raw)
    : engine_(std::move(eng)), raw_(std::move(raw)), mu_(std::make_unique<std::mutex>()) {}

Connection::Connection() = default;

// The mutex sits behind a unique_ptr because a std::mutex cannot be moved. The source is left with
// a null raw_, so its destructor finds nothing to close.
Connection::Connection(Connection&& o) noexcept = default;

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        // The current link must go back before the members are replaced: close() needs the old
        // mutex and the old engine's pool. The move itself takes no lock, so neither connection
        // may be in use by another thread.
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

// Methods that need a link call this after locking mu_, because close() empties raw_ under the
// same mutex.
RawConnection& Connection::raw() {
    if (!raw_) throw Error(ErrorKind::Interface, 0, "This connection is closed", {}, false);
    return *raw_;
}

Result Connection::execute_bound(std::string_view sql, const BindValues& params,
                                 std::size_t max_bytes, RowSink* sink) {
    // The mutex is held for the whole statement, so threads sharing a connection take turns. The
    // echo callback runs under it as well and must not use this connection, or it would deadlock.
    // It receives the SQL text without the parameter values.
    std::lock_guard lk(*mu_);
    auto& r = raw();
    if (engine_->opts_.echo) engine_->opts_.echo(std::string(sql));
    try {
        Result res = r.execute(sql, params, max_bytes, sink);
        last_reached_server_ = false;
        return res;
    } catch (const Error& e) {
        // Remembered for last_failure_reached_server(), then passed on unchanged. An error from
        // raw() above, for a closed connection, leaves the earlier value in place.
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
    // Text outside quotes, such as commas and the closing bracket, is skipped. For
    // enum('a','b''c') the result is a and b'c. The doubled quote is tested before the closing
    // one, or the second member would end after b.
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
    // Accepts a number as an integer or as text, whichever way the server's column arrives. NULL
    // and text that does not parse both give nullopt.
    if (v.is_null()) return std::nullopt;
    if (v.kind() == Kind::Int || v.kind() == Kind::UInt) return v.as_int();
    long long x = 0;
    if (parse_num(v.str().data(), v.str().size(), x)) return x;
    return std::nullopt;
}

}  // namespace

TableDef Connection::reflect(std::string_view table) {
    // The row indexes below follow the order of this select list, so a column added in the middle
    // shifts all later ones. Only the connection's current database is searched; without a match
    // the table counts as missing.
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
        // Length is filled in only for the four types declared with one; a TEXT column also
        // reports a maximum there, which is left out.
        if (c.type == TypeClass::Char || c.type == TypeClass::Varchar ||
            c.type == TypeClass::Binary || c.type == TypeClass::Varbinary)
            c.length = int_of(row[3]);
        c.nullable = row[4].str() == "YES";
        c.primary_key = row[5].str() == "PRI";
        c.autoincrement = row[6].str().find("auto_increment") != std::string::npos;
        // Stays unset when the server reports NULL, which does not tell a missing default from a
        // default of NULL.
        if (!row[7].is_null()) c.default_value = row[7].str();
        if (auto p = int_of(row[8])) c.precision = static_cast<int>(*p);
        if (auto s = int_of(row[9])) c.scale = static_cast<int>(*s);
        // Read from the full type, for example "int(10) unsigned", since DATA_TYPE holds just
        // "int".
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
    // Sent as plain text, with 17 being the length of "START TRANSACTION". begun_ then lets
    // transaction_open() report a transaction while autocommit is still on.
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
        // The server's reply that the link was killed or is shutting down
        // may come while the commit itself went through: open as well.
        last_reached_server_ = e.reached_server() || e.errnum() == 1927 || e.errnum() == 1053;
        throw;
    }
}

void Connection::rollback() {
    std::lock_guard lk(*mu_);
    // Cleared before the link is checked, so transaction_open() no longer counts this transaction
    // even if the rollback fails. Unlike commit(), this leaves last_reached_server_ as it was.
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

// With autocommit off this is true even before the first statement, since any statement may open a
// transaction. With it on, only a begin() not yet ended counts.
bool Connection::transaction_open() const { return raw_ && (!raw_->autocommit() || begun_); }

bool Connection::invalidated() const { return raw_ && raw_->invalidated(); }

void Connection::invalidate() {
    if (raw_) raw_->invalidate();
}

bool Connection::alive() {
    if (!raw_) return false;
    // Waits for a running statement to finish; alive_now() is the variant that does not block.
    std::lock_guard lk(*mu_);
    return !raw_->closed_while_idle();
}

std::optional<bool> Connection::alive_now() {
    if (!raw_) return false;
    // Three answers are possible: true or false when the state is known, and nullopt when another
    // thread holds the connection or the link cannot tell without asking the server.
    std::unique_lock lk(*mu_, std::try_to_lock);
    if (!lk.owns_lock()) return std::nullopt;
    auto closed = raw_->closed_without_asking();
    if (!closed) return std::nullopt;
    return !*closed;
}

// Meant to be read after a failed statement or commit, for instance as the second argument of
// may_repeat.
bool Connection::last_failure_reached_server() const { return last_reached_server_; }

bool Connection::closed() const { return !raw_; }

void Connection::close() {
    if (!raw_) return;
    std::unique_ptr<RawConnection> raw;
    {
        std::lock_guard lk(*mu_);
        // Taking the link out under the lock waits for a running statement. The check-in happens
        // after the lock is released, and a second close() returns at once because raw_ is null.
        raw = std::move(raw_);
    }
    engine_->pool_->checkin(std::move(raw));
}

std::string Connection::charset() const { return raw_ ? raw_->charset() : std::string(); }

std::uint64_t Connection::thread_id() const { return raw_ ? mysql_thread_id(raw_->my()) : 0; }

}  // namespace vksql

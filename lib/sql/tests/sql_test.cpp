// Tests of the SQL layer against the project's local MariaDB
// (scripts/mariadb.sh; settings from VK_DB_* like the script prints them).
#include <gtest/gtest.h>
#include <mysql.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "test_db.h"
#include "vksql/sql.h"

using namespace vksql;

namespace {

using testdb::url;

// One fresh database per test binary run.
class Db : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        name_ = "vkt_sqlcpp_" + std::to_string(getpid());
        auto admin = Engine::create(url(), EngineOptions{});
        auto c = admin->connect();
        c.execute("DROP DATABASE IF EXISTS " + quote_ident(name_));
        c.execute("CREATE DATABASE " + quote_ident(name_) + " CHARACTER SET utf8mb4");
    }
    static void TearDownTestSuite() {
        auto admin = Engine::create(url(), EngineOptions{});
        admin->connect().execute("DROP DATABASE IF EXISTS " + quote_ident(name_));
    }
    static std::shared_ptr<Engine> engine(EngineOptions o = {}) {
        return Engine::create(url(name_), o);
    }
    static void kill(std::uint64_t id) {
        auto admin = Engine::create(url(), EngineOptions{});
        admin->connect().execute("KILL CONNECTION " + std::to_string(id));
        // wait until the server has really dropped it
        for (int i = 0; i < 100; ++i) {
            auto r = admin->connect().execute(
                "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = :i",
                {{"i", Value(static_cast<long long>(id))}});
            if (r.rows[0][0].as_int() == 0) return;
            usleep(10000);
        }
    }
    static inline std::string name_;
};

}  // namespace

TEST(Placeholders, ParsesNamesOutsideQuotesAndComments) {
    struct Case {
        const char* in;
        const char* sql;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"select a from t where id = :id and b=:b",
         "select a from t where id = ? and b=?",
         {"id", "b"}},
        {"select ':x', \":y\", `:z` from t where c = :c",
         "select ':x', \":y\", `:z` from t where c = ?",
         {"c"}},
        {"select 'it''s :no' , :yes", "select 'it''s :no' , ?", {"yes"}},
        {"select 'a\\':no' , :yes", "select 'a\\':no' , ?", {"yes"}},
        {"select 1 -- :no\n, :a /* :no */ # :no", "select 1 -- :no\n, ? /* :no */ # :no", {"a"}},
        {"select '12\\:30', 12\\:30, a::b", "select '12\\:30', 12:30, a::b", {}},
        {"insert into t values (:a, :a)", "insert into t values (?, ?)", {"a", "a"}},
        {"select :_x1", "select ?", {"_x1"}},
        {"select :1", "select :1", {}},
    };
    for (const auto& c : cases) {
        auto p = parse_placeholders(c.in);
        EXPECT_EQ(p.sql, c.sql) << c.in;
        EXPECT_EQ(p.names, c.names) << c.in;
    }
}

TEST(Verbs, InsertsAndUpdatesRepeatOnlyWhenNotCarriedOut) {
    struct Case {
        const char* sql;
        Statement::Verb verb;
    };
    const Case cases[] = {
        {"  SELECT 1", Statement::Verb::Select},
        {"(select 1)", Statement::Verb::Select},
        {"/* x */ insert into t values (1)", Statement::Verb::Insert},
        {"REPLACE t SET a=1", Statement::Verb::Insert},
        {"update t set a=a+1", Statement::Verb::Update},
        {"-- c\ndelete from t", Statement::Verb::Delete},
        {"call sp_search()", Statement::Verb::Other},
        {"show tables", Statement::Verb::Select},
    };
    for (const auto& c : cases) EXPECT_EQ(verb_of(c.sql), c.verb) << c.sql;
    EXPECT_TRUE(may_repeat(Statement::Verb::Select, true));
    EXPECT_TRUE(may_repeat(Statement::Verb::Delete, true));
    EXPECT_FALSE(may_repeat(Statement::Verb::Insert, true));
    EXPECT_FALSE(may_repeat(Statement::Verb::Update, true));
    EXPECT_TRUE(may_repeat(Statement::Verb::Update, false));
}

TEST(UrlText, EncodesPartsAndHidesPassword) {
    EXPECT_EQ(form_encode("a b@c:d/e+f~_.-ä"), "a+b%40c%3Ad%2Fe%2Bf~_.-%C3%A4");
    EXPECT_EQ(form_decode("a+b%40c%3Ad%2Fe%2Bf~_.-%C3%A4"), "a b@c:d/e+f~_.-ä");
    Url u = Url::parse(
        "mysql+native://us+er:p%40ss%3Aw@10.0.0.1:3307/"
        "my+db?charset=latin1&collation=latin1_german1_ci");
    EXPECT_EQ(u.scheme, "mysql+native");
    EXPECT_EQ(u.user, "us er");
    EXPECT_EQ(u.password, "p@ss:w");
    EXPECT_EQ(u.host, "10.0.0.1");
    EXPECT_EQ(u.port, 3307u);
    EXPECT_EQ(u.database, "my db");
    EXPECT_EQ(u.option("charset"), "latin1");
    EXPECT_EQ(u.option("collation"), "latin1_german1_ci");
    std::string safe = u.safe_text();
    EXPECT_EQ(safe.find("p%40ss"), std::string::npos);
    EXPECT_EQ(safe.find("p@ss"), std::string::npos);
    EXPECT_NE(safe.find("***"), std::string::npos);
    try {
        Url::parse("mysql+native://u:secret@host:notaport/db");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    }
    EXPECT_THROW(Engine::create(Url::parse("oracle://u:p@h:1/d"), {}), Error);
    Url evil = url();
    evil.query = {{"charset", "utf8; drop database x"}};
    EXPECT_THROW(Engine::create(evil, {}), Error);
}

// Rows kept packed come back as they were taken, every kind of value, in
// order, across blocks and with a row larger than a block; a drained or
// restarted store holds nothing, and memory is given back block by block
// while draining.
TEST(PackedRows, GiveBackEveryKindInOrderAndLetBlocksGo) {
    DateTime when{2024, 2, 29, 13, 14, 15, 123456};
    DateTime dur{0, 0, 0, 25, 0, 1, 0, true};
    const Row kinds = {Value(-9000000000LL),
                       Value(18446744073709551615ULL),
                       Value(0.25),
                       Value::decimal("12.50"),
                       Value(std::string("Grüße ✓ Ελλάδα")),
                       Value::bytes(std::string("\x00\xff\x01", 3)),
                       Value::datetime(when),
                       Value::date(1999, 12, 31),
                       Value::time(dur),
                       Value::set("enabled,dlm"),
                       Value(std::string()),
                       Value()};
    PackedRows packed;
    const std::size_t n = 3000;
    auto row_at = [&](std::size_t i) {
        Row r = kinds;
        r.push_back(Value(static_cast<long long>(i)));
        // one row larger than a block of its own
        r.push_back(Value(std::string(i == 1234 ? (3u << 20) : 600, char('a' + i % 26))));
        return r;
    };
    for (std::size_t i = 0; i < n; ++i) packed.take(row_at(i));
    EXPECT_EQ(packed.size(), n);
    EXPECT_GE(packed.held_bytes(), std::size_t(3) << 20);
    std::size_t seen = 0, most = packed.held_bytes();
    bool shrank = false;
    packed.drain([&](Row&& r) {
        const Row want = row_at(seen);
        ASSERT_EQ(r.size(), want.size()) << seen;
        for (std::size_t j = 0; j < want.size(); ++j)
            EXPECT_TRUE(r[j] == want[j]) << seen << " " << j;
        ++seen;
        if (packed.held_bytes() < most) shrank = true;
    });
    EXPECT_EQ(seen, n);
    EXPECT_TRUE(shrank);  // blocks went while the rows were handed out
    EXPECT_EQ(packed.size(), 0u);
    EXPECT_EQ(packed.held_bytes(), 0u);
    packed.take(row_at(1));
    packed.restart();
    EXPECT_EQ(packed.size(), 0u);
    EXPECT_EQ(packed.held_bytes(), 0u);
    // a first row larger than the small first block, then small ones
    packed.take(row_at(1234));
    for (std::size_t i = 0; i < 40; ++i) packed.take(row_at(i));
    seen = 0;
    packed.drain([&](Row&& r) {
        const Row want = row_at(seen == 0 ? 1234 : seen - 1);
        ASSERT_EQ(r.size(), want.size()) << seen;
        for (std::size_t j = 0; j < want.size(); ++j)
            EXPECT_TRUE(r[j] == want[j]) << seen << " " << j;
        ++seen;
    });
    EXPECT_EQ(seen, 41u);
    EXPECT_EQ(packed.held_bytes(), 0u);
    // a row that throws in the middle leaves nothing held either
    for (std::size_t i = 0; i < 10; ++i) packed.take(row_at(i));
    EXPECT_THROW(packed.drain([](Row&&) { throw std::runtime_error("stop"); }), std::runtime_error);
    EXPECT_EQ(packed.held_bytes(), 0u);
}

TEST_F(Db, ValuesRoundTripThroughBothProtocols) {
    auto e = engine();
    auto c = e->connect();
    c.execute(
        "CREATE TABLE vals (id INT PRIMARY KEY, i BIGINT, u BIGINT UNSIGNED, d DECIMAL(10,2), f "
        "DOUBLE, "
        "s VARCHAR(20), b VARBINARY(10), bl MEDIUMBLOB, dt DATETIME(6), da DATE, ti TIME, "
        "st SET('enabled','deleted','dlm'), tx TEXT, n INT NULL)");
    DateTime when{2024, 2, 29, 13, 14, 15, 123456};
    DateTime dur{0, 0, 0, 25, 0, 1, 0, true};
    std::string bin("\x00\xff\x01", 3);
    Params p = {{"id", 1},
                {"i", Value(-9000000000LL)},
                {"u", Value(18446744073709551615ULL)},
                {"d", Value::decimal("12.50")},
                {"f", 0.25},
                {"s", "Grüße ✓"},
                {"b", Value::bytes(bin)},
                {"bl", Value::bytes(std::string(70000, 'x'))},
                {"dt", Value::datetime(when)},
                {"da", Value::date(1999, 12, 31)},
                {"ti", Value::time(dur)},
                {"st", Value::set("enabled,dlm")},
                {"tx", std::string(5000, 'y')},
                {"n", nullptr}};
    auto ins =
        c.execute("insert into vals values (:id,:i,:u,:d,:f,:s,:b,:bl,:dt,:da,:ti,:st,:tx,:n)", p);
    EXPECT_EQ(ins.affected_rows, 1u);
    std::vector<Value> want;
    for (auto& [k, v] : p) want.push_back(v);
    // prepared (with a parameter) and text protocol (without) give the same values
    for (bool prepared : {true, false}) {
        Result r = prepared ? c.execute("select * from vals where id = :id", {{"id", 1}})
                            : c.execute("select * from vals where id = 1");
        ASSERT_EQ(r.rows.size(), 1u);
        ASSERT_EQ(r.columns.size(), want.size());
        EXPECT_EQ(r.columns[5].name, "s");
        for (std::size_t i = 0; i < want.size(); ++i)
            EXPECT_TRUE(r.rows[0][i] == want[i])
                << (prepared ? "prepared " : "text ") << r.columns[i].name;
    }
    // zero dates read as NULL; flags+0 of a SET is a number
    c.execute("SET SESSION sql_mode = ''");
    c.execute(
        "insert into vals (id, da, dt, st) values (2, '0000-00-00', '0000-00-00 00:00:00', "
        "'deleted')");
    for (const char* sql : {"select da, dt, st+0 from vals where id = 2",
                            "select da, dt, st+0 from vals where id = :i"}) {
        auto r = c.execute(sql, {{"i", 2}});
        EXPECT_TRUE(r.rows[0][0].is_null()) << sql;
        EXPECT_TRUE(r.rows[0][1].is_null()) << sql;
        EXPECT_EQ(r.rows[0][2].as_int(), 2) << sql;
    }
}

TEST_F(Db, ErrorKindsAndNumbers) {
    auto e = engine();
    auto c = e->connect();
    c.execute("CREATE TABLE errs (id INT PRIMARY KEY, v VARCHAR(3) NOT NULL)");
    c.execute("insert into errs values (:i, :v)", {{"i", 1}, {"v", "a"}});
    struct Case {
        const char* sql;
        Params p;
        ErrorKind kind;
        unsigned num;
    };
    const Case cases[] = {
        {"insert into errs values (:i, :v)", {{"i", 1}, {"v", "b"}}, ErrorKind::Integrity, 1062},
        {"insert into errs values (:i, :v)",
         {{"i", 2}, {"v", nullptr}},
         ErrorKind::Integrity,
         1048},
        {"insert into errs values (:i, :v)", {{"i", 3}, {"v", "toolong"}}, ErrorKind::Data, 1406},
        {"selec 1", {}, ErrorKind::Programming, 1064},
        {"select * from nothere where a = :a", {{"a", 1}}, ErrorKind::Programming, 1146},
        {"alter table errs add column v int", {}, ErrorKind::Operational, 1060},
        {"select :missing", {}, ErrorKind::Interface, 0},
    };
    for (const auto& k : cases) {
        try {
            c.execute(k.sql, k.p);
            ADD_FAILURE() << k.sql;
        } catch (const Error& err) {
            EXPECT_EQ(err.kind(), k.kind) << k.sql << ": " << err.what();
            EXPECT_EQ(err.errnum(), k.num) << k.sql;
            EXPECT_FALSE(err.reached_server()) << k.sql;
        }
    }
    EXPECT_FALSE(c.invalidated());  // none of these breaks the link
    EXPECT_EQ(c.execute("select count(*) from errs").rows[0][0].as_int(), 1);

    Url bad = url(name_);
    bad.password = "wrong-secret";
    try {
        Engine::create(bad, {})->connect();
        FAIL();
    } catch (const Error& err) {
        EXPECT_EQ(err.kind(), ErrorKind::Operational);
        EXPECT_EQ(err.errnum(), 1045u);
        EXPECT_EQ(std::string(err.what()).find("wrong-secret"), std::string::npos);
    }
}

TEST_F(Db, PoolLimitsOverflowAndTimeout) {
    EngineOptions o;
    o.pool_size = 2;
    o.max_overflow = 1;
    o.pool_timeout = 0.3;
    auto e = engine(o);
    EXPECT_EQ(e->stats().open, 0);  // creating an engine opens nothing
    {
        auto a = e->connect(), b = e->connect(), c = e->connect();
        EXPECT_EQ(e->stats().checked_out, 3);
        auto t0 = std::chrono::steady_clock::now();
        try {
            e->connect();
            FAIL();
        } catch (const Error& err) {
            EXPECT_EQ(err.kind(), ErrorKind::Timeout);
        }
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
        // a waiting caller gets the connection another one hands back
        std::thread t([&] {
            usleep(100000);
            a.close();
        });
        auto d = e->connect();
        t.join();
        EXPECT_FALSE(d.closed());
    }
    auto s = e->stats();
    EXPECT_EQ(s.checked_out, 0);
    EXPECT_EQ(s.idle, 2);  // the overflow connection was closed on return
    EXPECT_EQ(s.open, 2);
    e->dispose();
    EXPECT_EQ(e->stats().open, 0);
    EXPECT_EQ(e->connect().execute("select 1").rows[0][0].as_int(), 1);
}

TEST_F(Db, KilledConnectionIsInvalidatedAndNotPooled) {
    EngineOptions o;
    o.pool_size = 1;
    o.max_overflow = 0;
    o.pool_timeout = 1;
    auto e = engine(o);
    auto c = e->connect();
    c.execute("select :a", {{"a", 1}});  // a cached prepared statement too
    auto id = c.thread_id();
    kill(id);
    for (bool prepared : {true, false}) {
        try {
            if (prepared)
                c.execute("select :a", {{"a", 1}});
            else
                c.execute("select 1");
            FAIL();
        } catch (const Error& err) {
            EXPECT_EQ(err.kind(), ErrorKind::Operational);
            EXPECT_TRUE(is_disconnect(err.errnum())) << err.errnum() << " " << err.what();
        }
        EXPECT_TRUE(c.invalidated());
    }
    c.close();
    EXPECT_EQ(e->stats().open, 0);  // discarded, and its slot is free again
    auto d = e->connect();
    EXPECT_NE(d.thread_id(), id);
    EXPECT_FALSE(d.invalidated());
}

TEST_F(Db, PingReplacesDeadIdleConnectionAndRecycleRenews) {
    EngineOptions o;
    o.pool_size = 1;
    auto e = engine(o);
    std::uint64_t id;
    {
        auto c = e->connect();
        id = c.thread_id();
    }
    kill(id);
    auto c = e->connect();  // the pooled one is dead: the ping finds out
    EXPECT_NE(c.thread_id(), id);
    EXPECT_EQ(c.execute("select 1").rows[0][0].as_int(), 1);
    c.close();
    EXPECT_EQ(e->stats().open, 1);

    EngineOptions r;
    r.recycle_seconds = 0;
    auto e2 = engine(r);
    std::uint64_t first = e2->connect().thread_id();
    EXPECT_NE(e2->connect().thread_id(), first);
}

// A statement kept across calls follows its table through column changes,
// whether this process made them (any of its links) or another program did
// (the server then answers the kept statement with another column count);
// the link stays in step and usable afterwards.
TEST_F(Db, KeptStatementFollowsColumnChanges) {
    struct Case {
        const char* ddl;
        std::vector<std::string> columns;  // of "select *" afterwards
        Value x;                           // column x of row 1 afterwards
    };
    const Case cases[] = {
        {"ALTER TABLE kept ADD COLUMN y VARCHAR(10) NULL", {"id", "x", "y"}, Value("a")},
        {"ALTER TABLE kept DROP COLUMN x", {"id"}, Value()},
        {"ALTER TABLE kept MODIFY COLUMN x BIGINT NULL", {"id", "x"}, Value(7LL)},
    };
    const std::string sql = "select * from kept where id = :id";
    for (bool outside : {false, true}) {
        for (const auto& k : cases) {
            auto e = engine();
            auto c = e->connect();
            auto other = e->connect();
            c.execute("DROP TABLE IF EXISTS kept");
            c.execute("CREATE TABLE kept (id INT, x VARCHAR(10))");
            c.execute("INSERT INTO kept VALUES (1, :x)",
                      {{"x", std::string(k.x.kind() == Kind::Int ? "7" : "a")}});
            ASSERT_EQ(c.execute(sql, {{"id", 1}}).columns.size(), 2u);  // kept now
            if (outside) {
                // another program changes the table: this process does not know
                MYSQL* my = mysql_init(nullptr);
                Url u = url(name_);
                ASSERT_TRUE(mysql_real_connect(my, u.host.c_str(), u.user.c_str(),
                                               u.password.c_str(), u.database.c_str(), u.port,
                                               nullptr, 0))
                    << mysql_error(my);
                EXPECT_EQ(mysql_query(my, k.ddl), 0) << mysql_error(my);
                mysql_close(my);
            } else {
                other.execute(k.ddl);
            }
            std::string label = std::string(k.ddl) + (outside ? " (outside)" : "");
            for (int round = 0; round < 2; ++round) {
                Result r;
                ASSERT_NO_THROW(r = c.execute(sql, {{"id", 1}})) << label;
                std::vector<std::string> names;
                for (auto& col : r.columns) names.push_back(col.name);
                EXPECT_EQ(names, k.columns) << label;
                ASSERT_EQ(r.rows.size(), 1u) << label;
                if (k.columns.size() > 1) {
                    EXPECT_EQ(r.rows[0][1], k.x) << label;
                }
            }
            EXPECT_FALSE(c.invalidated()) << label;
            EXPECT_EQ(c.execute("select 1").rows[0][0].as_int(), 1) << label;  // in step
            EXPECT_EQ(c.execute("select :a", {{"a", 2}}).rows[0][0].as_int(), 2) << label;
        }
    }
}

// A link the server closed while it lay idle is found out before anything
// is sent on it, invalidated and never handed out again; a live one is left
// alone.
TEST_F(Db, LinkClosedWhileIdleIsFoundAndNotReused) {
    EngineOptions o;
    o.pool_size = 1;
    o.max_overflow = 0;
    o.pre_ping = false;  // the pool's own test is not what finds it here
    auto e = engine(o);
    auto c = e->connect();
    c.execute("select :a", {{"a", 1}});
    EXPECT_EQ(c.alive_now(), std::optional<bool>(true));  // told without a round trip
    EXPECT_TRUE(c.alive());
    EXPECT_FALSE(c.invalidated());
    auto id = c.thread_id();
    kill(id);
    EXPECT_NE(c.alive_now(), std::optional<bool>(true));  // only a ping can tell now
    EXPECT_FALSE(c.alive());
    EXPECT_TRUE(c.invalidated());
    EXPECT_EQ(c.alive_now(), std::optional<bool>(false));
    c.close();
    EXPECT_EQ(e->stats().open, 0);
    auto d = e->connect();
    EXPECT_NE(d.thread_id(), id);
    EXPECT_TRUE(d.alive());
    EXPECT_EQ(d.execute("select :a", {{"a", 3}}).rows[0][0].as_int(), 3);
}

TEST_F(Db, LostAnswerMarksAWriteAsPossiblyCarriedOut) {
    auto e = engine();
    auto c = e->connect();
    c.execute("CREATE TABLE slow (id INT)");
    auto id = c.thread_id();
    std::thread killer([&] {
        usleep(300000);
        kill(id);
    });
    try {
        c.execute("insert into slow select sleep(:s)", {{"s", 3}});
        FAIL();
    } catch (const Error& err) {
        EXPECT_TRUE(is_disconnect(err.errnum())) << err.errnum();
        // the server's own "killed" reply says the statement was undone; a
        // lost answer leaves it open
        EXPECT_EQ(err.reached_server(), answer_lost(err.errnum())) << err.errnum();
        EXPECT_EQ(c.last_failure_reached_server(), err.reached_server());
    }
    killer.join();
    EXPECT_TRUE(c.invalidated());
    // a commit tells the same as a statement: here it was not sent
    try {
        c.commit();
        FAIL();
    } catch (const Error& err) {
        EXPECT_FALSE(err.reached_server());
        EXPECT_FALSE(c.last_failure_reached_server());
    }
    // a statement on an invalidated link is refused without being sent
    try {
        c.execute("insert into slow values (:a)", {{"a", 1}});
        FAIL();
    } catch (const Error& err) {
        EXPECT_FALSE(err.reached_server());
        EXPECT_FALSE(c.last_failure_reached_server());
    }
}

TEST_F(Db, ReflectionAndBuilders) {
    auto e = engine();
    auto c = e->connect();
    c.execute(
        "CREATE TABLE refl (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(40) NOT NULL, "
        "`Flags` SET('enabled','deleted','it''s') NULL, t TEXT, z VARCHAR(0), big BIGINT UNSIGNED, "
        "d DATETIME DEFAULT CURRENT_TIMESTAMP)");
    c.execute("CREATE VIEW refl_view AS SELECT id FROM refl");
    auto names = c.table_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "refl"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "refl_view"), names.end());
    TableDef t = c.reflect("refl");
    ASSERT_EQ(t.columns.size(), 7u);
    EXPECT_TRUE(t.columns[0].primary_key);
    EXPECT_TRUE(t.columns[0].autoincrement);
    EXPECT_EQ(t.columns[1].type, TypeClass::Varchar);
    EXPECT_EQ(t.columns[1].length, 40);
    EXPECT_FALSE(t.columns[1].nullable);
    EXPECT_EQ(t.columns[2].members, (std::vector<std::string>{"enabled", "deleted", "it's"}));
    EXPECT_EQ(t.columns[3].type, TypeClass::Text);
    EXPECT_FALSE(t.columns[3].length.has_value());
    EXPECT_EQ(t.columns[4].length, 0);
    EXPECT_TRUE(t.columns[5].unsigned_);
    EXPECT_EQ(t.find("flags")->name, "Flags");  // case-insensitive fallback
    try {
        c.reflect("nothere");
        FAIL();
    } catch (const Error& err) {
        EXPECT_EQ(err.kind(), ErrorKind::NoSuchTable);
    }

    auto ins = c.execute(build_insert(t, {{"name", "it's :x"}, {"flags", Value::set("enabled")}}));
    EXPECT_EQ(ins.insert_id, 1u);
    c.execute(build_insert(t, {{"name", "b"}, {"flags", nullptr}}));
    c.execute(build_update(t, {{"t", "text"}}, {{"name", "b"}, {"Flags", nullptr}}));
    auto sel = c.execute(build_select(t, {"name", "t"}, {{"name", "b"}}, {"id"}));
    ASSERT_EQ(sel.rows.size(), 1u);
    EXPECT_EQ(sel.rows[0][1].str(), "text");
    EXPECT_EQ(c.execute(build_select(t, {}, {{"name", "it's :x"}})).rows[0][2].str(), "enabled");
    EXPECT_EQ(c.execute(build_delete(t, {{"id", 1}})).affected_rows, 1u);
    EXPECT_THROW(build_insert(t, {{"nosuch`col", 1}}), Error);
}

TEST_F(Db, TransactionsAndAutocommit) {
    auto e = engine();
    auto c = e->connect();
    c.execute("CREATE TABLE tx (id INT) ENGINE=InnoDB");
    c.begin();
    c.execute("insert into tx values (:a)", {{"a", 1}});
    EXPECT_TRUE(c.in_transaction());
    c.rollback();
    c.begin();
    c.execute("insert into tx values (:a)", {{"a", 2}});
    c.commit();
    EXPECT_EQ(c.execute("select sum(id) from tx").rows[0][0].str(), "2");

    EngineOptions manual;
    manual.autocommit = false;
    manual.pool_size = 1;
    auto m = engine(manual);
    {
        auto d = m->connect();
        EXPECT_FALSE(d.autocommit());
        d.execute("insert into tx values (:a)", {{"a", 40}});
    }  // handed back uncommitted: rolled back
    EXPECT_EQ(c.execute("select count(*) from tx").rows[0][0].as_int(), 1);
}

TEST_F(Db, CallWithSeveralResults) {
    auto e = engine();
    auto c = e->connect();
    c.execute("CREATE PROCEDURE two(IN a INT) BEGIN SELECT a AS x; SELECT 2; END");
    for (int round = 0; round < 2; ++round) {
        auto r = c.execute("call two(:a)", {{"a", 7}});
        ASSERT_EQ(r.rows.size(), 1u);
        EXPECT_EQ(r.rows[0][0].as_int(), 7);
        auto r2 = c.execute("call two(5)");
        EXPECT_EQ(r2.rows[0][0].as_int(), 5);
    }
    EXPECT_EQ(c.execute("select 3").rows[0][0].as_int(), 3);  // nothing left pending
}

// A byte budget keeps the first rows that fit, read row by row off the link:
// values longer than a first guess come whole, the rows beyond the budget are
// read away (the link serves the next statement), and a budget that all rows
// fit keeps them all.  The text path cuts alike.
TEST_F(Db, ByteBudgetKeepsTheFirstRowsThatFit) {
    auto e = engine();
    auto c = e->connect();
    c.execute(
        "CREATE PROCEDURE many(IN n INT) BEGIN "
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < n) "
        "SELECT i, CONCAT(REPEAT('Grüße', i * 100), '·', i) AS t FROM k ORDER BY i; "
        "SELECT 2; END");
    auto whole = c.execute("call many(:n)", {{"n", 40}});
    ASSERT_EQ(whole.rows.size(), 40u);
    EXPECT_FALSE(whole.truncated);
    std::size_t first_ten = 0;
    for (std::size_t k = 0; k < 10; ++k) first_ten += row_bytes(whole.rows[k]);
    struct Case {
        std::size_t budget, rows;
        bool cut;
    } cases[] = {{first_ten, 10, true},
                 {first_ten + 1, 10, true},
                 {first_ten - 1, 9, true},
                 {1, 0, true},
                 {1u << 30, 40, false}};
    for (const Case& k : cases) {
        for (int round = 0; round < 2; ++round) {  // the kept statement as the first run
            auto r = c.execute_bound("call many(:n)", BindValues(Params{{"n", 40}}), k.budget);
            ASSERT_EQ(r.rows.size(), k.rows) << k.budget;
            EXPECT_EQ(r.truncated, k.cut) << k.budget;
            for (std::size_t i = 0; i < r.rows.size(); ++i)
                EXPECT_EQ(r.rows[i][1].str(), whole.rows[i][1].str()) << i;
            EXPECT_EQ(c.execute("select 3").rows[0][0].as_int(), 3);  // nothing left pending
        }
        auto t = c.execute_bound("call many(40)", BindValues(Params{}), k.budget);
        EXPECT_EQ(t.rows.size(), k.rows) << "text " << k.budget;
        EXPECT_EQ(t.truncated, k.cut) << "text " << k.budget;
        // the same rows handed to a sink as they are read, on both paths
        for (bool prepared : {true, false}) {
            PackedRows sink;
            auto s = prepared
                         ? c.execute_bound("call many(:n)", BindValues(Params{{"n", 40}}), k.budget,
                                           &sink)
                         : c.execute_bound("call many(40)", BindValues(Params{}), k.budget, &sink);
            EXPECT_TRUE(s.rows.empty());
            EXPECT_EQ(s.affected_rows, k.rows) << prepared << " " << k.budget;
            EXPECT_EQ(s.truncated, k.cut) << prepared << " " << k.budget;
            ASSERT_EQ(s.columns.size(), 2u);
            std::size_t i = 0;
            sink.drain([&](Row&& r) {
                EXPECT_EQ(r[1].str(), whole.rows[i][1].str()) << i;
                ++i;
            });
            EXPECT_EQ(i, k.rows);
            EXPECT_EQ(c.execute("select 3").rows[0][0].as_int(), 3);
        }
    }
}

// Values in order go to the placeholders by position, whatever their names
// (a name used twice takes two values), on the kept statement as on the first
// run; a placeholder without a value is the error naming it, as by name.
TEST_F(Db, OrderedValuesBindByPosition) {
    auto e = engine();
    auto c = e->connect();
    const std::string sql = "select :b, :a, :b";
    for (int round = 0; round < 2; ++round) {
        auto r = c.execute_ordered(sql, {Value(1), Value("zwei"), Value()});
        ASSERT_EQ(r.rows.size(), 1u);
        EXPECT_EQ(r.rows[0][0].as_int(), 1);
        EXPECT_EQ(r.rows[0][1].str(), "zwei");
        EXPECT_TRUE(r.rows[0][2].is_null());
    }
    EXPECT_EQ(c.execute_ordered("select :x", {Value(4), Value(5)}).rows[0][0].as_int(), 4);
    try {
        c.execute_ordered(sql, {Value(1)});
        FAIL() << "a placeholder without a value was sent";
    } catch (const Error& err) {
        EXPECT_EQ(err.kind(), ErrorKind::Interface);
        EXPECT_NE(std::string(err.what()).find("'a'"), std::string::npos) << err.what();
    }
    EXPECT_EQ(c.execute(sql, {{"a", 2}, {"b", 3}}).rows[0][1].as_int(), 2);  // by name still
}

TEST_F(Db, ManyThreadsShareOnePool) {
    EngineOptions o;
    o.pool_size = 3;
    o.max_overflow = 2;
    auto e = engine(o);
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 16; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                auto c = e->connect();
                if (c.execute("select :v", {{"v", t * 100 + i}}).rows[0][0].as_int() == t * 100 + i)
                    ++ok;
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), 16 * 30);
    auto s = e->stats();
    EXPECT_EQ(s.checked_out, 0);
    EXPECT_LE(s.open, 5);
    EXPECT_EQ(s.idle, s.open);
}

// Cost of the SQL layer against raw Connector/C prepared statements on the
// same server in the same run, plus pool check-out/return under 16 threads.
//
//   build-*/server/proc/vksql_bench        (server from scripts/mariadb.sh)
//
// Prints the ratios toolkit/raw at the end.
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <unistd.h>

#include "../tests/test_db.h"
#include "vksql/sql.h"

using namespace vksql;

namespace {

std::string g_db;

using testdb::url;

constexpr int kRows = 1000;
const char* kSelect = "select id, name, n from bench where id = ?";
const char* kInsert = "insert into ins (name, n) values (?, ?)";

MYSQL* raw_connect() {
    Url u = url(g_db);
    MYSQL* my = mysql_init(nullptr);
    mysql_optionsv(my, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(my, u.host.c_str(), u.user.c_str(), u.password.c_str(),
                            u.database.c_str(), u.port, nullptr, 0)) {
        std::cerr << mysql_error(my) << "\n";
        std::exit(1);
    }
    return my;
}

void BM_RawSelect(benchmark::State& state) {
    MYSQL* my = raw_connect();
    MYSQL_STMT* st = mysql_stmt_init(my);
    mysql_stmt_prepare(st, kSelect, std::strlen(kSelect));
    long long key = 0, id = 0, n = 0;
    char name[64];
    unsigned long name_len = 0;
    MYSQL_BIND p{};
    p.buffer_type = MYSQL_TYPE_LONGLONG;
    p.buffer = &key;
    MYSQL_BIND r[3]{};
    r[0].buffer_type = MYSQL_TYPE_LONGLONG;
    r[0].buffer = &id;
    r[1].buffer_type = MYSQL_TYPE_STRING;
    r[1].buffer = name;
    r[1].buffer_length = sizeof name;
    r[1].length = &name_len;
    r[2].buffer_type = MYSQL_TYPE_LONGLONG;
    r[2].buffer = &n;
    long long i = 0;
    for (auto _ : state) {
        key = 1 + (i++ % kRows);
        mysql_stmt_bind_param(st, &p);
        if (mysql_stmt_execute(st)) state.SkipWithError(mysql_stmt_error(st));
        mysql_stmt_store_result(st);
        mysql_stmt_bind_result(st, r);
        while (mysql_stmt_fetch(st) == 0) benchmark::DoNotOptimize(std::string(name, name_len));
        mysql_stmt_free_result(st);
    }
    mysql_stmt_close(st);
    mysql_close(my);
}

void BM_ToolkitSelect(benchmark::State& state) {
    auto e = Engine::create(url(g_db), {});
    auto c = e->connect();
    long long i = 0;
    for (auto _ : state) {
        auto r = c.execute("select id, name, n from bench where id = :id",
                           {{"id", Value(1 + (i++ % kRows))}});
        benchmark::DoNotOptimize(r.rows[0][1].str());
    }
}

void BM_RawInsert(benchmark::State& state) {
    MYSQL* my = raw_connect();
    MYSQL_STMT* st = mysql_stmt_init(my);
    mysql_stmt_prepare(st, kInsert, std::strlen(kInsert));
    std::string name = "a small row";
    long long n = 0;
    MYSQL_BIND p[2]{};
    p[0].buffer_type = MYSQL_TYPE_STRING;
    p[0].buffer = name.data();
    p[0].buffer_length = name.size();
    p[1].buffer_type = MYSQL_TYPE_LONGLONG;
    p[1].buffer = &n;
    for (auto _ : state) {
        ++n;
        mysql_stmt_bind_param(st, p);
        if (mysql_stmt_execute(st)) state.SkipWithError(mysql_stmt_error(st));
        benchmark::DoNotOptimize(mysql_stmt_insert_id(st));
    }
    mysql_stmt_close(st);
    mysql_close(my);
}

void BM_ToolkitInsert(benchmark::State& state) {
    auto e = Engine::create(url(g_db), {});
    auto c = e->connect();
    long long n = 0;
    for (auto _ : state) {
        auto r = c.execute("insert into ins (name, n) values (:name, :n)",
                           {{"name", "a small row"}, {"n", Value(++n)}});
        benchmark::DoNotOptimize(r.insert_id);
    }
}

std::shared_ptr<Engine> g_pool_ping, g_pool_noping;

void BM_CheckoutReturn(benchmark::State& state) {
    auto& e = state.range(0) ? g_pool_ping : g_pool_noping;
    for (auto _ : state) {
        auto c = e->connect();
        benchmark::DoNotOptimize(c.closed());
    }
}

// Keeps the per-iteration real time of every run for the ratios.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    g_db = "vkt_bench_" + std::to_string(getpid());
    {
        auto admin = Engine::create(url(""), {});
        auto c = admin->connect();
        c.execute("CREATE DATABASE " + quote_ident(g_db));
        auto e = Engine::create(url(g_db), {});
        auto d = e->connect();
        d.execute("CREATE TABLE bench (id INT PRIMARY KEY, name VARCHAR(40), n INT) ENGINE=InnoDB");
        d.execute(
            "CREATE TABLE ins (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(40), n INT) "
            "ENGINE=InnoDB");
        d.begin();
        for (int i = 1; i <= kRows; ++i)
            d.execute("insert into bench values (:i, :name, :n)",
                      {{"i", i}, {"name", "row " + std::to_string(i)}, {"n", i * 7}});
        d.commit();
    }
    EngineOptions ping;
    ping.pool_size = 10;
    ping.max_overflow = 10;
    g_pool_ping = Engine::create(url(g_db), ping);
    EngineOptions noping = ping;
    noping.pre_ping = false;
    g_pool_noping = Engine::create(url(g_db), noping);

    benchmark::RegisterBenchmark("select/raw", BM_RawSelect);
    benchmark::RegisterBenchmark("select/toolkit", BM_ToolkitSelect);
    benchmark::RegisterBenchmark("insert/raw", BM_RawInsert);
    benchmark::RegisterBenchmark("insert/toolkit", BM_ToolkitInsert);
    benchmark::RegisterBenchmark("checkout16/ping", BM_CheckoutReturn)
        ->Arg(1)
        ->Threads(16)
        ->UseRealTime();
    benchmark::RegisterBenchmark("checkout16/noping", BM_CheckoutReturn)
        ->Arg(0)
        ->Threads(16)
        ->UseRealTime();

    benchmark::Initialize(&argc, argv);
    Reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);

    auto ratio = [&](const char* what, const std::string& a, const std::string& b) {
        auto ia = rep.times.find(a), ib = rep.times.find(b);
        if (ia == rep.times.end() || ib == rep.times.end()) return;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.3f",
                      ia->second / ib->second);  // C locale: no module loaded
        std::cout << "ratio " << what << " toolkit/raw: " << buf << "\n";
    };
    ratio("select", "select/toolkit", "select/raw");
    ratio("insert", "insert/toolkit", "insert/raw");
    for (const auto& [k, v] : rep.times)
        if (k.rfind("checkout16", 0) == 0)
            std::cout << k << ": " << v << " ns per check-out+return (wall, 16 threads)\n";

    g_pool_ping.reset();
    g_pool_noping.reset();
    Engine::create(url(""), {})->connect().execute("DROP DATABASE " + quote_ident(g_db));
    return 0;
}

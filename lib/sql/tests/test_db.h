// Connection settings of the local test MariaDB (scripts/mariadb.sh; VK_DB_*
// like the script prints them), shared by the tests and the benchmark.
#pragma once

#include <cstdlib>
#include <string>

#include "vksql/sql.h"

namespace vksql::testdb {

inline std::string env(const char* k, const char* d) {
    const char* v = std::getenv(k);
    return v && *v ? v : d;
}

inline Url url(const std::string& db = "") {
    Url u;
    u.scheme = "mysql+native";
    u.host = env("VK_DB_HOST", "127.0.0.1");
    u.port = static_cast<unsigned>(std::stoi(env("VK_DB_PORT", "53306")));
    u.user = env("VK_DB_USER", "velkorn");
    u.password = env("VK_DB_PASSWORD", "velkorn");
    u.database = db;
    u.query = {{"charset", "utf8mb4"}, {"collation", "utf8mb4_unicode_ci"}};
    return u;
}

}  // namespace vksql::testdb

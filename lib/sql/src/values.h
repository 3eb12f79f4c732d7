// Values of the text protocol: numbers, dates and times, and the kind of a
// column, as the links of this library read them.  Inside the library only.
#pragma once
#include <mysql.h>

#include <charconv>
#include <cstddef>
#include <string>

#include "vksql/sql.h"

namespace vksql {

template <typename T>
bool parse_num(const char* p, std::size_t n, T& out) {
    auto [ptr, ec] = std::from_chars(p, p + n, out);
    return ec == std::errc() && ptr == p + n;
}

bool parse_temporal(const char* p, std::size_t n, int type, DateTime& t);
bool is_binary_field(const MYSQL_FIELD& f);
// Value of one column from its text form (text protocol).
Value from_text(const MYSQL_FIELD& f, const char* p, unsigned long n);
ColumnInfo info_of(const MYSQL_FIELD& f);

}  // namespace vksql

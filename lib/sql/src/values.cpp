// Values of the text protocol (see values.h).
#include "values.h"

#include <string_view>

namespace vksql {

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

}  // namespace vksql

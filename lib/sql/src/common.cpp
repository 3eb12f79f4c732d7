// Parts of the SQL layer that do not talk to the server: error kinds,
// placeholders, URLs, reflection types and statement builders.
#include "vksql/sql.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace vksql {

namespace {

// The length check comes first, so b[i] stays in range in the loop. The casts matter: std::tolower
// on a negative value other than EOF is undefined, and plain char may be signed, so a UTF-8 byte
// could otherwise arrive as a negative number.
bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A name may not start with a digit but may contain one. In parse_placeholders this leaves the
// ":30" of an unquoted 12:30 alone, while the generated :v0 is read as a whole name.
bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

// ------------------------------------------------------------------ errors

ErrorKind classify(unsigned n, std::string_view sqlstate) {
    // Numbers listed here get a specific kind. Of the rest, 1 to 999 become Internal, and 0 and
    // everything else become Operational, so a lost link such as 2006 ends up as Operational. A
    // number may appear in one group only, since a repeated case label does not compile.
    switch (n) {
        // duplicates, references, NOT NULL
        case 1022:
        case 1048:
        case 1062:
        case 1169:
        case 1215:
        case 1216:
        case 1217:
        case 1451:
        case 1452:
        case 1557:
        case 1586: return ErrorKind::Integrity;
        // values
        case 1230:
        case 1171:
        case 1263:
        case 1264:
        case 1265:
        case 1365:
        case 1366:
        case 1406:
        case 1441:
        case 1292: return ErrorKind::Data;
        // statements the server cannot make sense of
        case 1007:
        case 1064:
        case 1102:
        case 1103:
        case 1110:
        case 1111:
        case 1112:
        case 1113:
        case 1146:
        case 1149:
        case 1166:
        case 1179: return ErrorKind::Programming;
        case 1196:
        case 1235:
        case 1286:
        case 1289: return ErrorKind::NotSupported;
        default: break;
    }
    if (n > 0 && n < 1000) return ErrorKind::Internal;
    (void)sqlstate;
    return ErrorKind::Operational;
}

bool is_stale_statement(unsigned n) {
    return n == 1615      // the server: "Prepared statement needs to be re-prepared"
           || n == 2057;  // the client: the result has another number of columns
}

// A superset of is_disconnect: the four numbers listed here leave a link that may still be open
// but whose protocol state can no longer be relied on. A number added to is_disconnect counts here
// as well, through the default branch.
bool leaves_link_unusable(unsigned n) {
    switch (n) {
        case 2014:  // commands out of sync: what the server sends next is unknown
        case 2026:  // TLS failure
        case 2027:  // malformed packet
        case 2048:  // invalid connection handle
            return true;
        default: return is_disconnect(n);
    }
}

// Narrower than is_disconnect in one way and wider in another: 2006 is a disconnect but is not
// counted as a lost answer, while 2026 and 2027 count here without being listed as disconnects.
bool answer_lost(unsigned n) {
    switch (n) {
        case 2013:  // lost connection during query
        case 2055:  // lost connection at reading ...
        case 2026:  // TLS failure: over TLS a lost answer is reported so
        case 2027:  // malformed packet
            return true;
        default: return false;
    }
}

bool is_disconnect(unsigned n) {
    switch (n) {
        case 2006:  // server has gone away
        case 2013:  // lost connection during query
        case 2055:  // lost connection at reading ...
        case 1927:  // connection was killed
        case 1053:  // server shutdown in progress
        case 4031:  // disconnected by the server for inactivity
            return true;
        default: return false;
    }
}

// ------------------------------------------------------------------ values

bool Value::operator==(const Value& o) const {
    // Kinds are compared before contents, so an Int 1 and a UInt 1 are unequal. Two Nulls are
    // equal here, unlike NULL = NULL in SQL, and a Float holding NaN is not equal even to itself.
    if (kind_ != o.kind_) return false;
    switch (kind_) {
        case Kind::Null: return true;
        case Kind::Int: return i_ == o.i_;
        case Kind::UInt: return u_ == o.u_;
        case Kind::Float: return d_ == o.d_;
        case Kind::Date:
        case Kind::DateTime:
        case Kind::Time:
            return t_.year == o.t_.year && t_.month == o.t_.month && t_.day == o.t_.day &&
                   t_.hour == o.t_.hour && t_.minute == o.t_.minute && t_.second == o.t_.second &&
                   t_.microsecond == o.t_.microsecond && t_.negative == o.t_.negative;
        default: return s_ == o.s_;
    }
}

// ------------------------------------------------------------------ statements

namespace {

// The first keyword of an SQL text, after blanks, brackets and comments.
std::string_view first_word(std::string_view sql) {
    std::size_t i = 0;
    for (;;) {
        while (i < sql.size() &&
               (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '('))
            ++i;
        if (sql.substr(i, 2) == "/*") {
            auto e = sql.find("*/", i + 2);
            if (e == std::string_view::npos) return {};
            i = e + 2;
            continue;
        }
        if (sql.substr(i, 2) == "--" || sql.substr(i, 1) == "#") {
            auto e = sql.find('\n', i);
            if (e == std::string_view::npos) return {};
            i = e + 1;
            continue;
        }
        break;
    }
    std::size_t j = i;
    while (j < sql.size() && ident_char(sql[j])) ++j;
    return sql.substr(i, j - i);
}

}  // namespace

// Only the first keyword decides. REPLACE counts as Insert because it writes rows too, and an
// empty or comment-only text matches no keyword and becomes Other.
Statement::Verb verb_of(std::string_view sql) {
    auto w = first_word(sql);
    if (ieq(w, "select") || ieq(w, "show") || ieq(w, "describe") || ieq(w, "desc") ||
        ieq(w, "explain") || ieq(w, "with"))
        return Statement::Verb::Select;
    if (ieq(w, "insert") || ieq(w, "replace")) return Statement::Verb::Insert;
    if (ieq(w, "update")) return Statement::Verb::Update;
    if (ieq(w, "delete")) return Statement::Verb::Delete;
    return Statement::Verb::Other;
}

// Tells whether a failed statement may be sent again. A second INSERT could add a second row, and
// a second "SET n = n + 1" could count twice, so these two verbs may repeat only if the first
// attempt did not reach the server. The other verbs give true in both cases.
bool may_repeat(Statement::Verb verb, bool reached_server) {
    if (verb == Statement::Verb::Insert || verb == Statement::Verb::Update) return !reached_server;
    return true;
}

bool changes_schema(std::string_view sql) {
    auto w = first_word(sql);
    return ieq(w, "alter") || ieq(w, "create") || ieq(w, "drop") || ieq(w, "rename") ||
           ieq(w, "truncate");
}

// Rewrites :name placeholders to the '?' marks of prepared statements and collects the names in
// order. A name used twice is listed twice, so names[k] belongs to the k-th '?' written here. For
// "a = :x OR b = :x" the result is "a = ? OR b = ?" with names x, x. Quoted text and comments are
// copied unchanged, so a colon inside them is never a placeholder.
ParsedSql parse_placeholders(std::string_view s) {
    ParsedSql out;
    out.sql.reserve(s.size());
    std::size_t i = 0, n = s.size();
    while (i < n) {
        char c = s[i];
        if (c == '\'' || c == '"' || c == '`') {
            // quoted text or identifier: copy verbatim up to the closing quote
            // (doubled quotes and, outside identifiers, backslash escapes)
            out.sql += c;
            ++i;
            while (i < n) {
                char d = s[i];
                // Taking the backslash and the next character together keeps an escaped quote from
                // ending the text: in 'it\'s :x' the :x stays part of the string. In backticks a
                // backslash is an ordinary character. One at the very end of the input has no
                // partner and is copied by the code below.
                if (d == '\\' && c != '`' && i + 1 < n) {
                    out.sql += d;
                    out.sql += s[i + 1];
                    i += 2;
                    continue;
                }
                out.sql += d;
                ++i;
                if (d == c) {
                    // A doubled quote stands for one quote character inside the text, so both are
                    // copied and the scan stays inside. Without this check 'a'' :x' would seem to
                    // close early.
                    if (i < n && s[i] == c) {
                        out.sql += c;
                        ++i;
                        continue;
                    }
                    break;
                }
            }
            continue;
        }
        // A line comment ("-- " or "#") is kept to its line end.
        if ((c == '-' && i + 1 < n && s[i + 1] == '-') || c == '#') {
            auto e = s.find('\n', i);
            if (e == std::string_view::npos)
                e = n;
            else
                ++e;
            out.sql.append(s.substr(i, e - i));
            i = e;
            continue;
        }
        if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            auto e = s.find("*/", i + 2);
            e = (e == std::string_view::npos) ? n : e + 2;
            out.sql.append(s.substr(i, e - i));
            i = e;
            continue;
        }
        // A backslash before a colon makes it literal: "\:x" becomes ":x" in the SQL and adds no
        // name. This test must stay ahead of the placeholder test, which would otherwise take the
        // colon on the next round.
        if (c == '\\' && i + 1 < n && s[i + 1] == ':') {
            out.sql += ':';
            i += 2;
            continue;
        }
        // The look back at s[i - 1] keeps the second colon of "a::b" from starting a name. The
        // first one fails on its own, because a colon cannot start an identifier.
        if (c == ':' && i + 1 < n && ident_start(s[i + 1]) && (i == 0 || s[i - 1] != ':')) {
            std::size_t j = i + 1;
            while (j < n && ident_char(s[j])) ++j;
            out.names.emplace_back(s.substr(i + 1, j - i - 1));
            out.sql += '?';
            i = j;
            continue;
        }
        out.sql += c;
        ++i;
    }
    return out;
}

// Doubling a backtick keeps it inside the quoted name: a`b becomes `a``b`. The name is taken as
// one identifier, so "db.t" would be quoted as a single name containing a dot.
std::string quote_ident(std::string_view name) {
    std::string q;
    q.reserve(name.size() + 2);
    q += '`';
    for (char c : name) {
        if (c == '`') q += '`';
        q += c;
    }
    q += '`';
    return q;
}

// ------------------------------------------------------------------ reflection

TypeClass type_class_of(std::string_view t) {
    struct M {
        const char* name;
        TypeClass cls;
    };
    static const M map[] = {
        {"tinyint", TypeClass::TinyInt},     {"smallint", TypeClass::SmallInt},
        {"mediumint", TypeClass::MediumInt}, {"int", TypeClass::Integer},
        {"integer", TypeClass::Integer},     {"bigint", TypeClass::BigInt},
        {"decimal", TypeClass::Decimal},     {"numeric", TypeClass::Decimal},
        {"float", TypeClass::Float},         {"double", TypeClass::Double},
        {"real", TypeClass::Double},         {"bit", TypeClass::Bit},
        {"char", TypeClass::Char},           {"varchar", TypeClass::Varchar},
        {"tinytext", TypeClass::Text},       {"text", TypeClass::Text},
        {"mediumtext", TypeClass::Text},     {"longtext", TypeClass::Text},
        {"enum", TypeClass::Enum},           {"set", TypeClass::Set},
        {"binary", TypeClass::Binary},       {"varbinary", TypeClass::Varbinary},
        {"tinyblob", TypeClass::Blob},       {"blob", TypeClass::Blob},
        {"mediumblob", TypeClass::Blob},     {"longblob", TypeClass::Blob},
        {"date", TypeClass::Date},           {"datetime", TypeClass::DateTime},
        {"timestamp", TypeClass::Timestamp}, {"time", TypeClass::Time},
        {"year", TypeClass::Year},           {"json", TypeClass::Json},
    };
    // The whole name must match, apart from case. "int" gives Integer, but "int(11)" or "int
    // unsigned" gives Other, so callers pass the bare type name, as reflect does with DATA_TYPE.
    for (const auto& m : map)
        if (ieq(t, m.name)) return m.cls;
    return TypeClass::Other;
}

// An exact match wins over one that differs only in case, and the second loop runs only when no
// exact one exists. The pointer refers into columns and is valid only as long as that vector is
// not changed; null means no such column.
const ColumnDef* TableDef::find(std::string_view col) const {
    for (const auto& c : columns)
        if (c.name == col) return &c;
    for (const auto& c : columns)
        if (ieq(c.name, col)) return &c;
    return nullptr;
}

namespace {

// The checked form of find, used by the builders below. They quote the name of the returned
// column, so the SQL carries the table's own spelling even when the caller wrote another case, and
// an unknown name throws before a statement is returned.
const ColumnDef& need(const TableDef& t, std::string_view col) {
    const ColumnDef* c = t.find(col);
    if (!c)
        throw Error(ErrorKind::Interface, 0,
                    "Unknown column '" + std::string(col) + "' of table '" + t.name + "'", {},
                    false);
    return *c;
}

// Joins the conditions with AND; an empty where adds nothing, so the statement then applies to
// every row. The params must already hold the SET values and must be a different object from
// where, which is being iterated while params grows.
void add_where(std::string& sql, Params& params, const TableDef& t, const Params& where) {
    bool first = true;
    for (const auto& [name, value] : where) {
        sql += first ? " WHERE " : " AND ";
        first = false;
        sql += quote_ident(need(t, name).name);
        // "= NULL" is never true in SQL, so a null value becomes IS NULL and binds no parameter.
        if (value.is_null()) {
            sql += " IS NULL";
        } else {
            // The number continues from the parameters already present. With two SET values v0 and
            // v1 the first bound condition is :w2, and the prefix keeps the two groups apart.
            std::string p = "w" + std::to_string(params.size());
            sql += " = :" + p;
            params.emplace_back(p, value);
        }
    }
}

}  // namespace

// Column list and value list grow in step, so the n-th name belongs to the n-th placeholder.
// Columns a and b give "(`a`, `b`) VALUES (:v0, :v1)". Empty values give "() VALUES ()", which
// MySQL accepts as a row of defaults.
Statement build_insert(const TableDef& t, const Params& values) {
    Statement st;
    st.verb = Statement::Verb::Insert;
    std::string cols, vals;
    for (const auto& [name, value] : values) {
        if (!cols.empty()) {
            cols += ", ";
            vals += ", ";
        }
        cols += quote_ident(need(t, name).name);
        std::string p = "v" + std::to_string(st.params.size());
        vals += ":" + p;
        st.params.emplace_back(p, value);
    }
    st.sql = "INSERT INTO " + quote_ident(t.name) + " (" + cols + ") VALUES (" + vals + ")";
    return st;
}

Statement build_update(const TableDef& t, const Params& values, const Params& where) {
    // SET without an assignment is not valid SQL, so this fails before anything is built. A null
    // value, on the other hand, is fine and is bound like the others, because "=" assigns here.
    if (values.empty()) throw Error(ErrorKind::Interface, 0, "update without values", {}, false);
    Statement st;
    st.verb = Statement::Verb::Update;
    st.sql = "UPDATE " + quote_ident(t.name) + " SET ";
    bool first = true;
    for (const auto& [name, value] : values) {
        if (!first) st.sql += ", ";
        first = false;
        std::string p = "v" + std::to_string(st.params.size());
        st.sql += quote_ident(need(t, name).name) + " = :" + p;
        st.params.emplace_back(p, value);
    }
    // Must follow the SET loop: add_where appends to the SQL text and numbers its placeholders
    // from the current parameter count.
    add_where(st.sql, st.params, t, where);
    return st;
}

Statement build_delete(const TableDef& t, const Params& where) {
    Statement st;
    st.verb = Statement::Verb::Delete;
    st.sql = "DELETE FROM " + quote_ident(t.name);
    add_where(st.sql, st.params, t, where);
    return st;
}

Statement build_select(const TableDef& t, const std::vector<std::string>& columns,
                       const Params& where, const std::vector<std::string>& order_by) {
    Statement st;
    st.verb = Statement::Verb::Select;
    std::string cols;
    // No columns asked for means all columns of the definition, named one by one instead of "*".
    // The result order is then that of t.columns, even if the table on the server has since gained
    // a column.
    if (columns.empty()) {
        for (const auto& c : t.columns) {
            if (!cols.empty()) cols += ", ";
            cols += quote_ident(c.name);
        }
    } else {
        for (const auto& c : columns) {
            if (!cols.empty()) cols += ", ";
            cols += quote_ident(need(t, c).name);
        }
    }
    st.sql = "SELECT " + cols + " FROM " + quote_ident(t.name);
    add_where(st.sql, st.params, t, where);
    if (!order_by.empty()) {
        st.sql += " ORDER BY ";
        bool first = true;
        for (const auto& c : order_by) {
            if (!first) st.sql += ", ";
            first = false;
            // Sort columns pass through need like the others, so an expression or a trailing
            // "DESC" is rejected as an unknown column.
            st.sql += quote_ident(need(t, c).name);
        }
    }
    return st;
}

// ------------------------------------------------------------------ URL

std::string form_encode(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3);
    for (unsigned char c : s) {
        // The range test keeps the output ASCII even if the C locale counts higher bytes as
        // letters. UTF-8 text is escaped byte by byte.
        if (std::isalnum(c) && c < 0x80)
            out += static_cast<char>(c);
        else if (c == '_' || c == '.' || c == '-' || c == '~')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else {
            // The high four bits come first: '@' is 0x40, so c >> 4 is 4, c & 15 is 0, and the
            // output is "%40".
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string form_decode(std::string_view s) {
    auto hexval = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // The reverse of form_encode, including '+' for a blank, so a real plus sign must be
        // written as %2B, in a password too. A '%' without two hex digits after it, as in "5%" or
        // "%zz", is kept as it stands.
        if (c == '+')
            out += ' ';
        else if (c == '%' && i + 2 < s.size() + 0 && hexval(s[i + 1]) >= 0 &&
                 hexval(s[i + 2]) >= 0) {
            out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
            i += 2;
        } else
            out += c;
    }
    return out;
}

Url Url::parse(std::string_view text) {
    auto bad = [&](const char* why) {
        // never echo the text: it carries the password
        return Error(ErrorKind::Interface, 0, std::string("invalid database URL: ") + why, {},
                     false);
    };
    Url u;
    auto p = text.find("://");
    if (p == std::string_view::npos || p == 0) throw bad("no scheme");
    u.scheme = std::string(text.substr(0, p));
    std::string_view rest = text.substr(p + 3);
    std::string_view query;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    std::string_view path;
    if (auto s = rest.find('/'); s != std::string_view::npos) {
        path = rest.substr(s + 1);
        rest = rest.substr(0, s);
    }
    // the password may hold '@' only encoded; the last '@' ends the account
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
        std::string_view acc = rest.substr(0, at);
        rest = rest.substr(at + 1);
        if (auto colon = acc.find(':'); colon != std::string_view::npos) {
            u.user = form_decode(acc.substr(0, colon));
            u.password = form_decode(acc.substr(colon + 1));
        } else {
            u.user = form_decode(acc);
        }
    }
    if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        std::string_view port = rest.substr(colon + 1);
        unsigned v = 0;
        auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
        // The whole text after the colon must be a number, so "33x" and an empty port are errors.
        // Without a colon u.port keeps its initial value.
        if (ec != std::errc() || ptr != port.data() + port.size() || v > 65535) throw bad("port");
        u.port = v;
        rest = rest.substr(0, colon);
    }
    u.host = std::string(rest);
    u.database = form_decode(path);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view kv = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty pieces, as in "a=1&&b=2", are skipped. A key without '=' gets an empty value, and
        // repeated keys are all kept in their order.
        if (kv.empty()) continue;
        auto eq = kv.find('=');
        std::string k = form_decode(kv.substr(0, eq));
        std::string v =
            eq == std::string_view::npos ? std::string() : form_decode(kv.substr(eq + 1));
        u.query.emplace_back(std::move(k), std::move(v));
    }
    return u;
}

std::string Url::option(std::string_view key) const {
    // The first entry wins when a key is repeated. A missing key and one with an empty value look
    // the same to the caller.
    for (const auto& [k, v] : query)
        if (k == key) return v;
    return {};
}

std::string Url::safe_text() const {
    std::string s = scheme + "://";
    if (!user.empty() || !password.empty()) {
        s += form_encode(user);
        // The mask has a fixed length, so it does not reveal how long the password is. Parsing
        // this text again would yield "***" as the password.
        if (!password.empty()) s += ":***";
        s += '@';
    }
    s += host + ":" + std::to_string(port) + "/" + form_encode(database);
    bool first = true;
    for (const auto& [k, v] : query) {
        s += first ? '?' : '&';
        first = false;
        s += form_encode(k) + "=" + form_encode(v);
    }
    return s;
}

}  // namespace vksql

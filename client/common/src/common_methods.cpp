/*
 * Collects helpers for text, dates, environment and console. The text cleaners build a new string
 * and each drops or escapes its own set of characters, so they are not interchangeable. Date
 * helpers translate locale settings, or the look of a value, into SQL date patterns. Environment
 * and account lookups answer with an empty string when nothing is found. The user's locale id and
 * the SQL date format are worked out once and then kept for the life of the process.
 */
#include "kvq/common_methods.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <initializer_list>
#include <system_error>

#include "kvq/credentials.h"
#include "passwd.h"
#include "kvq/text.h"

namespace kvq {

namespace {

// Identifier-forbidden: ' " \ ! * ? ` { | } and the no-break space.
constexpr std::u16string_view kIdentifierForbidden = u"'\"\\!*?`{|}\u00A0";

bool in(std::u16string_view set, char16_t c) { return set.find(c) != std::u16string_view::npos; }

// Repeats whole passes until no occurrence is left, since a replacement can form a new one: "----"
// becomes "--" and then "-". It ends only if "by" does not contain "what".
void replace_all_until_gone(std::u16string& s, std::u16string_view what, std::u16string_view by) {
    for (size_t p; (p = s.find(what)) != std::u16string::npos;) {
        // every occurrence in one pass, then look again
        std::u16string out;
        size_t from = 0;
        for (; p != std::u16string::npos; p = s.find(what, from)) {
            out.append(s, from, p - from);
            out.append(by);
            from = p + what.size();
        }
        out.append(s, from, std::u16string::npos);
        s.swap(out);
    }
}

std::u16string_view trim_controls(std::u16string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && text[b] <= u' ') ++b;
    while (e > b && text[e - 1] <= u' ') --e;
    return text.substr(b, e - b);
}

int hex_digit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// The value of one or two hexadecimal digits; -1 when one is not a digit.
int hex_value(std::u16string_view digits) {
    int v = 0;
    for (char16_t c : digits) {
        const int d = hex_digit(c);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// One step of a date shape: a run of min..max ASCII digits, or one separator.
struct DateStep {
    int min = 0, max = 0;
    char16_t sep = 0;
    // A step is a digit run when sep is 0 and a separator otherwise. The constructors are implicit
    // so that a shape can be written as a plain braced list.
    DateStep(int lo, int hi) : min(lo), max(hi) {}
    DateStep(char16_t c) : sep(c) {}
};

// Matches the steps recursively from position i. A digit run first takes as many digits as allowed
// and gives them back one at a time if the rest of the shape does not fit.
bool date_at(std::u16string_view v, size_t i, const DateStep* step, const DateStep* end) {
    if (step == end) return true;
    if (step->sep) return i < v.size() && v[i] == step->sep && date_at(v, i + 1, step + 1, end);
    int n = 0;
    while (n < step->max && i + n < v.size() && v[i + n] >= u'0' && v[i + n] <= u'9') ++n;
    for (; n >= step->min; --n)  // the longer run first, then the shorter
        if (date_at(v, i + n, step + 1, end)) return true;
    return false;
}

// Whether the shape occurs anywhere in the value (not anchored).
bool find_date(std::u16string_view v, std::initializer_list<DateStep> shape) {
    for (size_t i = 0; i < v.size(); ++i)
        if (date_at(v, i, shape.begin(), shape.end())) return true;
    return false;
}

}  // namespace

// Line feed and carriage return stay, while the tab is dropped with the other control characters.
std::u16string StripControlChars(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text)
        if ((c >= 32 && c != 127) || c == 10 || c == 13) out += c;
    return out;
}

// Comparing the whole-day part means that a bare time of day on the null date also counts as
// empty.
bool IsEmptyDate(TDateTime value) { return value == kEmptyDate || std::trunc(value) == kNullDate; }

// An unset variable and one that is not valid UTF-8 both give an empty string, so the caller
// cannot tell them apart.
std::u16string GetEnvVar(std::u16string_view name) {
    if (name.empty()) return {};
    const char* v = std::getenv(Utf16ToUtf8(name).c_str());
    if (!v) return {};
    return TryUtf8ToUtf16(v).value_or(std::u16string());
}

std::u16string DecodeHexXor(std::u16string_view text, std::u16string_view key) {
    return TryDecodeHexXor(text, key).value_or(std::u16string());
}

// The strings in pw point into buf, so buf must live, unchanged, as long as pw is used. The result
// is null both on an error and when the effective user has no entry.
const passwd* detail::OwnPasswd(passwd& pw, std::string& buf) {
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 for "no fixed limit"; 16384 bytes are used then.
    buf.assign(size > 0 ? size_t(size) : 16384, '\0');
    passwd* res = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) != 0) return nullptr;
    return res;
}

std::u16string GetWindowsUserName() {
    passwd pw;
    std::string buf;
    const passwd* me = detail::OwnPasswd(pw, buf);
    if (!me || !me->pw_name) return {};
    return TryUtf8ToUtf16(me->pw_name).value_or(std::u16string());
}

std::u16string SanitizeIdentifier(std::u16string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && text[b] <= u' ') ++b;
    while (e > b && text[e - 1] <= u' ') --e;
    std::u16string s;
    for (char16_t c : text.substr(b, e - b))
        if (!in(kIdentifierForbidden, c)) s += c;
    // Collapsing comes after the removal, which can bring hyphens together: "a-'-b" turns into
    // "a--b" and then "a-b".
    replace_all_until_gone(s, u"--", u"-");
    replace_all_until_gone(s, u";;", u";");
    // One pop is enough, because runs of semicolons have already shrunk to a single one.
    if (!s.empty() && s.back() == u';') s.pop_back();
    return s;
}

std::u16string RemoveForbiddenChars(std::u16string_view text) {
    return RemoveChars(text, kValueForbiddenChars);
}

// Everything below 32 goes, whatever chars contains. That includes line breaks, which
// StripControlChars keeps.
std::u16string RemoveChars(std::u16string_view text, std::u16string_view chars) {
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text)
        if (c >= 32 && !in(chars, c)) out += c;
    return out;
}

bool IsWindows64() { return false; }

bool ListContainsText(const std::vector<std::u16string>& list, std::u16string_view text) {
    for (const auto& entry : list)
        if (ContainsText(entry, text)) return true;
    return false;
}

// Formats not in the table give "%d.%m.%Y". The lookup is in lower case, so "MM/dd/yyyy" is found
// as well.
std::u16string SqlDateFormatFor(const FormatSettings& fs) {
    static const struct {
        std::u16string_view shortdate, sql;
    } table[] = {
        {u"dd.mm.yyyy", u"%d.%m.%Y"}, {u"m/d/yyyy", u"%m/%d/%Y"}, {u"mm/dd/yyyy", u"%m/%d/%Y"},
        {u"dd/mm/yyyy", u"%d/%m/%Y"}, {u"d/m/yyyy", u"%d/%m/%Y"}, {u"yyyy/mm/dd", u"%Y/%m/%d"},
    };
    std::u16string sql = u"%d.%m.%Y";
    const std::u16string shortdate = LowerCase(fs.ShortDateFormat);
    for (const auto& row : table)
        if (shortdate == row.shortdate) sql = row.sql;
    // A slash in such a format stands for the locale's date separator. "mm/dd/yyyy" with "-" as
    // separator ends as "%m-%d-%Y".
    for (auto& c : sql)
        if (c == u'/') c = fs.DateSeparator;
    return sql;
}

int LocaleIdOf(std::string_view name) {
    static const struct {
        std::string_view posix;
        int id;
    } table[] = {
        {"de_DE", 1031}, {"en_US", 1033}, {"fr_FR", 1036}, {"it_IT", 1040}, {"nl_NL", 1043},
        {"pl_PL", 1045}, {"de_CH", 2055}, {"en_GB", 2057}, {"de_AT", 3079}, {"es_ES", 3082},
    };
    // "de_DE.UTF-8" and "de_DE@euro" name the same locale
    const std::string_view base = name.substr(0, name.find_first_of(".@"));
    for (const auto& row : table)
        if (base == row.posix) return row.id;
    return 1033;
}

int UserLocaleId() {
    static const int id = [] {
        // The order follows POSIX precedence. The first variable that is not empty decides, even
        // if its name is unknown and leads to 1033. Changes to the environment after the first
        // call have no effect.
        for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
            const char* v = std::getenv(var);
            if (v && *v) return LocaleIdOf(v);
        }
        return 1033;
    }();
    return id;
}

std::u16string DetectDateFormat(std::u16string_view value, std::u16string_view fallback) {
    return DetectDateFormat(value, fallback, UserLocaleId());
}

// The shapes are tried in this order and the first hit wins. A value such as "03/04/2024" does not
// show which part is the month, so the locale decides: month first for 1033, day first for the
// others. If no shape fits, the fallback is returned.
std::u16string DetectDateFormat(std::u16string_view value, std::u16string_view fallback,
                                int localeId) {
    if (find_date(value, {{1, 2}, {u'.'}, {1, 2}, {u'.'}, {4, 4}})) return u"%d.%m.%Y";
    if (find_date(value, {{1, 2}, {u'/'}, {1, 2}, {u'/'}, {4, 4}}))
        return localeId == 1033 ? u"%m/%d/%Y" : u"%d/%m/%Y";
    if (find_date(value, {{4, 4}, {u'-'}, {2, 2}, {u'-'}, {2, 2}})) return u"%Y-%m-%d";
    return std::u16string(fallback);
}

// Combines each pair of hex digits in text with a pair from key, starting over when the key is
// used up. An odd length, an empty argument or a character that is no hex digit gives an empty
// result, never a partial one.
std::u16string DecodeHexXorCyclic(std::u16string_view text, std::u16string_view key) {
    if (text.empty()) return {};
    if (key.empty() || text.size() % 2 != 0) return {};
    std::string bytes(text.size() / 2, '\0');
    for (size_t p = 1; p <= text.size(); p += 2) {
        const int v = hex_value(text.substr(p - 1, 2));
        // p counts from 1 in steps of 2. With a key of 4 digits, p = 1, 3, 5 gives q = 1, 3, 1, so
        // the two key pairs alternate. A remainder of 0 is moved to 1 because q - 1 would
        // otherwise wrap below zero.
        size_t q = p % key.size();
        if (q == 0) q = 1;
        const int w = hex_value(key.substr(q - 1, 2));
        if (v < 0 || w < 0) return {};
        bytes[(p - 1) / 2] = char(v ^ w);
    }
    // The bytes FF FE are the UTF-16 little-endian byte order mark: the low byte comes first, and
    // a single byte left at the end is ignored. Anything else is read as ANSI text.
    if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
        std::u16string out;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            out += char16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8));
        return out;
    }
    return AnsiToUtf16(bytes);
}

// Trims the text, drops semicolons and doubles backslashes, but leaves quotes as they are. Running
// it on the result of EscapeQuotesForSql would double the backslashes added there.
std::u16string CleanTextForSql(std::u16string_view text) {
    std::u16string out;
    for (char16_t c : trim_controls(text)) {
        if (c == u';') continue;
        if (c == u'\\') out += u'\\';
        out += c;
    }
    return out;
}

// Puts a backslash before single quotes and drops semicolons: "O'Neil;" becomes "O\'Neil".
// Existing backslashes pass through unchanged.
std::u16string EscapeQuotesForSql(std::u16string_view text) {
    std::u16string out;
    for (char16_t c : trim_controls(text)) {
        if (c == u';') continue;
        if (c == u'\'') out += u'\\';
        out += c;
    }
    return out;
}

std::u16string NormalizeValue(std::u16string_view text) {
    static constexpr std::u16string_view removed = u"'\"`\\!*?{}\u00A0";
    std::u16string out;
    for (char16_t c : trim_controls(text))
        if (!in(removed, c) && !(c == u'-' && !out.empty() && out.back() == u'-')) out += c;
    return out;
}

// True if standard output goes to a file, pipe or socket. Terminals and other character devices
// give false, as does a failing fstat.
bool GetStdOutType() {
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0) return false;
    return S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

void WriteConsoleText(std::u16string_view text) {
    const std::string line = Utf16ToUtf8(text) + "\r\n";
    const bool redirected = GetStdOutType();
    // Cleared so that an old error is not reported as the cause; if the write fails without
    // setting errno, EIO is used.
    errno = 0;
    const bool ok =
        std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
    if (!ok) {
        const int err = errno ? errno : EIO;
        // Resets the stream's error mark, so this failure does not linger in the stream for later
        // calls.
        std::clearerr(stdout);
        // a terminal that cannot be written to is no reason to stop a run
        if (redirected) throw std::system_error(err, std::generic_category(), "standard output");
    }
}

std::u16string ExpandEnvVars(std::u16string_view text) {
    auto lookup = [](const std::u16string& name) -> std::optional<std::u16string> {
        const std::string n = Utf16ToUtf8(name);
        // A name with "=" in it cannot be a variable, as the first "=" separates name and value in
        // the environment.
        if (n.find('=') != std::string::npos) return std::nullopt;
        // The exact spelling is tried first, so it wins where two variables differ only in case.
        if (const char* v = std::getenv(n.c_str())) return Utf8ToUtf16(v);
        // Windows variable names ignore case
        for (char** e = environ; e && *e; ++e) {
            const std::string_view entry(*e);
            const size_t eq = entry.find('=');
            if (eq == std::string_view::npos || eq == 0) continue;
            if (SameText(Utf8ToUtf16(entry.substr(0, eq)), name))
                return Utf8ToUtf16(entry.substr(eq + 1));
        }
        return std::nullopt;
    };
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t open = text.find(u'%', i);
        if (open == std::u16string_view::npos) break;
        const size_t close = text.find(u'%', open + 1);
        // A percent sign without a partner ends the loop, and the rest is appended unchanged
        // below.
        if (close == std::u16string_view::npos) break;
        out.append(text.substr(i, open - i));
        const std::u16string name(text.substr(open + 1, close - open - 1));
        const auto value = name.empty() ? std::nullopt : lookup(name);
        if (value) {
            // The value is not searched for further percent signs, so variables that refer to each
            // other cannot cause a loop.
            out += *value;
            i = close + 1;
        } else {
            // Unknown names and "%%" stay as written. The closing sign is used up with them: in
            // "%a%b%" with an unknown "a", the "b%" that remains has no opening sign.
            out.append(text.substr(open, close - open + 1));
            i = close + 1;
        }
    }
    out.append(text.substr(i));
    while (!out.empty() && out.back() <= u' ') out.pop_back();
    return out;
}

// The reference stays valid for the rest of the program. Later changes to the locale settings do
// not reach it.
const std::u16string& SqlDateFormat() {
    static const std::u16string value = SqlDateFormatFor(Locale().System);
    return value;
}

}  // namespace kvq

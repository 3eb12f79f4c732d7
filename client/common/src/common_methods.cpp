#include "kvq/common_methods.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "kvq/credentials.h"
#include "passwd.h"
#include "kvq/text.h"

namespace kvq {

namespace {

// Identifier-forbidden: ' " \ ! * ? ` { | } and the no-break space.
constexpr std::u16string_view kIdentifierForbidden = u"'\"\\!*?`{|}\u00A0";

bool in(std::u16string_view set, char16_t c) { return set.find(c) != std::u16string_view::npos; }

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

}  // namespace

std::u16string StripControlChars(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text)
        if ((c >= 32 && c != 127) || c == 10 || c == 13) out += c;
    return out;
}

bool IsEmptyDate(TDateTime value) { return value == kEmptyDate || std::trunc(value) == kNullDate; }

std::u16string GetEnvVar(std::u16string_view name) {
    if (name.empty()) return {};
    const char* v = std::getenv(Utf16ToUtf8(name).c_str());
    if (!v) return {};
    return TryUtf8ToUtf16(v).value_or(std::u16string());
}

std::u16string DecodeHexXor(std::u16string_view text, std::u16string_view key) {
    return TryDecodeHexXor(text, key).value_or(std::u16string());
}

const passwd* detail::OwnPasswd(passwd& pw, std::string& buf) {
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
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
    replace_all_until_gone(s, u"--", u"-");
    replace_all_until_gone(s, u";;", u";");
    if (!s.empty() && s.back() == u';') s.pop_back();
    return s;
}

std::u16string RemoveForbiddenChars(std::u16string_view text) {
    return RemoveChars(text, kValueForbiddenChars);
}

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
    for (auto& c : sql)
        if (c == u'/') c = fs.DateSeparator;
    return sql;
}

const std::u16string& SqlDateFormat() {
    static const std::u16string value = SqlDateFormatFor(Locale().System);
    return value;
}

}  // namespace kvq

/*
 * Turns a POSIX locale into Delphi-style format settings. FromLocale reads the langinfo texts,
 * sends the date and time patterns through PosixToDelphiPattern and then takes the date and time
 * separators from the converted patterns, so the conversion has to come first. Locale builds one
 * shared instance from the environment on first use, with the "C" locale as fallback.
 */
#include "kvq/format_settings.h"

#include <langinfo.h>
#include <locale.h>

#include <stdexcept>

#include "kvq/text.h"

namespace kvq {

namespace {

// Null and empty text both give 0, which means "none": FromLocale then puts "." for the decimal
// separator but leaves the thousands separator at 0.
char16_t first_char(const char* s) {
    std::u16string t = Utf8ToUtf16(s ? s : "");
    return t.empty() ? char16_t(0) : t[0];
}

bool is_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// The first character that is no pattern letter, quote or blank.
char16_t separator_of(const std::u16string& pattern, char16_t fallback) {
    // For "dd.mm.yyyy" the scan passes the letters and returns the first "."; a pattern of letters
    // alone gives the fallback.
    for (char16_t c : pattern)
        if (!is_letter(c) && c != u'"' && c != u'\'' && c != u' ') return c;
    return fallback;
}

}  // namespace

// One pass over the pattern: plain letters gather in literal and go out in quotes before the next
// field or other character. "%H h %M" becomes hh "h" nn.
std::u16string PosixToDelphiPattern(const std::string& posix, const std::string& ampm) {
    std::u16string out;
    std::u16string literal;  // letters must be quoted, or they would be read as pattern
    auto flush = [&] {
        if (literal.empty()) return;
        out += u'"' + literal + u'"';
        literal.clear();
    };
    const std::u16string p = Utf8ToUtf16(posix);
    for (size_t i = 0; i < p.size(); ++i) {
        char16_t c = p[i];
        // A "%" at the very end has no field letter after it and is copied as it stands.
        if (c != u'%' || i + 1 >= p.size()) {
            if (is_letter(c))
                literal += c;
            else {
                flush();
                out += c;
            }
            continue;
        }
        char16_t f = p[++i];
        // Flags and modifiers have no Delphi counterpart and are skipped: "%-d" and "%Od" both end
        // with f as "d".
        while ((f == u'E' || f == u'O' || f == u'-' || f == u'_' || f == u'0' || f == u'^' ||
                f == u'#') &&
               i + 1 < p.size())
            f = p[++i];
        flush();
        switch (f) {
            case u'd': out += u"dd"; break;
            case u'e': out += u"d"; break;
            case u'm': out += u"mm"; break;
            case u'Y': out += u"yyyy"; break;
            case u'y': out += u"yy"; break;
            case u'D': out += u"mm/dd/yy"; break;
            case u'F': out += u"yyyy-mm-dd"; break;
            case u'b':
            case u'h': out += u"mmm"; break;
            case u'B': out += u"mmmm"; break;
            case u'a': out += u"ddd"; break;
            case u'A': out += u"dddd"; break;
            case u'H':
            // Delphi has no 12-hour field of its own; an AMPM in the same pattern switches hh and
            // h to that clock.
            case u'I': out += u"hh"; break;
            case u'k':
            case u'l': out += u"h"; break;
            // Minutes are nn, since mm is already the month.
            case u'M': out += u"nn"; break;
            case u'S': out += u"ss"; break;
            case u'p':
            case u'P': out += u"AMPM"; break;
            case u'T': out += u"hh:nn:ss"; break;
            case u'R': out += u"hh:nn"; break;
            // The inner call passes no ampm, so a "%r" inside that pattern takes the fixed text
            // and the recursion ends there.
            case u'r': out += ampm.empty() ? u"hh:nn:ss AMPM" : PosixToDelphiPattern(ampm); break;
            case u'n':
            case u't': out += u' '; break;
            case u'%': out += u'%'; break;
            default: break;  // fields the client forms do not show
        }
    }
    flush();
    return out;
}

FormatSettings FormatSettings::FromLocale(const std::string& name) {
    locale_t loc = newlocale(LC_ALL_MASK, name.c_str(), locale_t(0));
    if (!loc) throw std::runtime_error("locale not available: " + name);
    FormatSettings fs;
    fs.DecimalSeparator = first_char(nl_langinfo_l(RADIXCHAR, loc));
    if (!fs.DecimalSeparator) fs.DecimalSeparator = u'.';
    fs.ThousandSeparator = first_char(nl_langinfo_l(THOUSEP, loc));
    const std::string ampm = nl_langinfo_l(T_FMT_AMPM, loc);
    fs.ShortDateFormat = PosixToDelphiPattern(nl_langinfo_l(D_FMT, loc), ampm);
    fs.LongTimeFormat = PosixToDelphiPattern(nl_langinfo_l(T_FMT, loc), ampm);
    fs.TimeAMString = Utf8ToUtf16(nl_langinfo_l(AM_STR, loc));
    fs.TimePMString = Utf8ToUtf16(nl_langinfo_l(PM_STR, loc));
    // The langinfo texts belong to loc, so they must all be copied before this call.
    freelocale(loc);
    fs.DateSeparator = separator_of(fs.ShortDateFormat, u'/');
    // the separator after the hours
    const size_t h = fs.LongTimeFormat.find_first_of(u"hH");
    const std::u16string after =
        h == std::u16string::npos ? std::u16string() : fs.LongTimeFormat.substr(h);
    // A pattern without an hour leaves after empty and so gives ":".
    fs.TimeSeparator = separator_of(after, u':');
    return fs;
}

// The static is set up once even when several threads call first, and the object is never deleted,
// so it can still be used while the program shuts down.
ClientLocale& Locale() {
    static ClientLocale* instance = [] {
        FormatSettings env;
        try {
            env = FormatSettings::FromLocale("");
        } catch (const std::runtime_error&) {
            // An environment that names a locale not installed ends here instead of failing the
            // start.
            env = FormatSettings::FromLocale("C");
        }
        return new ClientLocale{env, env};
    }();
    return *instance;
}

}  // namespace kvq

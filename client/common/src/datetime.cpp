/*
 * Converts between calendar parts, text and a double that counts days from 1899-12-30, with the
 * time of day as its fraction. DateTimeParts is the form in the middle: the formatter decodes a
 * double into parts and prints them, while the parser fills parts from text and passes them to
 * TryEncodeDateTime. Before day zero the number is negative but its fraction still runs forward in
 * time, so plain subtraction does not give the elapsed time there. Separators, markers and the
 * order of a date come from FormatSettings. A separate routine prints ordinary doubles with up to
 * 15 significant digits.
 */
#include "kvq/datetime.h"

#include "kvq/text.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace kvq {

namespace {

using namespace std::chrono;

// Subtracting this turns a Unix day into a day of this scale, and adding it goes the other way:
// 1970-01-01 is day 25569.
constexpr int kDay0 = -25569;  // 1899-12-30 in days from 1970-01-01
constexpr long long kMsPerDay = 86400000;

std::u16string num(long long v, int width) { return IntToStr(v, width); }

// Needs i <= s.size(), as the unsigned subtraction would wrap otherwise. Only ASCII letters are
// folded.
bool starts_ci(std::u16string_view s, size_t i, std::u16string_view what) {
    if (s.size() - i < what.size()) return false;
    for (size_t k = 0; k < what.size(); ++k) {
        char16_t a = s[i + k], b = what[k];
        if (a >= u'a' && a <= u'z') a = char16_t(a - 32);
        if (b >= u'a' && b <= u'z') b = char16_t(b - 32);
        if (a != b) return false;
    }
    return true;
}

char16_t upper(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }

}  // namespace

// Leaves out untouched when it returns false.
bool TryEncodeDateTime(const DateTimeParts& p, TDateTime& out) {
    const year_month_day ymd{year{p.Year}, month{unsigned(p.Month)}, day{unsigned(p.Day)}};
    // The year is tested as an int because the chrono year type has a much smaller range. ok()
    // refuses a day that the month lacks, such as 30 February.
    if (p.Year < 1 || p.Year > 9999 || !ymd.ok()) return false;
    if (p.Hour < 0 || p.Hour > 23 || p.Minute < 0 || p.Minute > 59 || p.Second < 0 ||
        p.Second > 59 || p.MilliSecond < 0 || p.MilliSecond > 999)
        return false;
    const double d = double(sys_days(ymd).time_since_epoch().count() - kDay0);
    const double t =
        double(((p.Hour * 60LL + p.Minute) * 60 + p.Second) * 1000 + p.MilliSecond) / kMsPerDay;
    // The fraction moves away from zero on both sides. 2000-01-01 18:00 is 36526.75, and
    // 1899-12-29 06:00 is -1.25, not -0.75.
    out = d < 0 ? d - t : d + t;
    return true;
}

bool TryDecodeDateTime(TDateTime value, DateTimeParts& out) {
    if (!std::isfinite(value)) return false;
    // trunc rounds toward zero, which matches the encoding: -1.25 splits into day -1 and the
    // fraction 0.25, read as 06:00.
    const double whole = std::trunc(value);
    if (whole < kMinDay || whole > kMaxDay) return false;
    long long ms = std::llround(std::fabs(value - whole) * kMsPerDay);
    // A fraction just below 1 can round up to a full day, which would print as hour 24. It is held
    // at 23:59:59.999 so that the date stays the same.
    if (ms >= kMsPerDay) ms = kMsPerDay - 1;
    const year_month_day ymd{sys_days{days{(long long)whole + kDay0}}};
    out.Year = int(ymd.year());
    out.Month = int(unsigned(ymd.month()));
    out.Day = int(unsigned(ymd.day()));
    out.Hour = int(ms / 3600000);
    out.Minute = int(ms / 60000 % 60);
    out.Second = int(ms / 1000 % 60);
    out.MilliSecond = int(ms % 1000);
    return true;
}

// Walks the pattern in runs of one repeated letter, ignoring case, and prints one part for each
// run. A value that cannot be decoded gives an empty string.
std::u16string FormatDateTime(std::u16string_view pat, TDateTime value, const FormatSettings& fs) {
    DateTimeParts p;
    if (!TryDecodeDateTime(value, p)) return {};
    // The marker usually stands after the hour, so the pattern is searched in advance to know
    // whether hours run to 12 or to 23.
    bool twelve = false;
    for (size_t i = 0; i < pat.size(); ++i)
        if (starts_ci(pat, i, u"AMPM") || starts_ci(pat, i, u"AM/PM") || starts_ci(pat, i, u"A/P"))
            twelve = true;
    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    const int hour12 = p.Hour % 12 == 0 ? 12 : p.Hour % 12;
    std::u16string out;
    char16_t last = 0;  // last pattern letter, for m after h
    size_t i = 0;
    while (i < pat.size()) {
        const char16_t c = pat[i];
        const char16_t u = upper(c);
        size_t run = 1;
        while (i + run < pat.size() && upper(pat[i + run]) == u) ++run;
        // Quoted text is copied as it stands and leaves last alone. Without a closing quote the
        // rest of the pattern is taken, and i ends past the end, which stops the loop.
        if (c == u'"' || c == u'\'') {
            size_t e = pat.find(c, i + 1);
            if (e == std::u16string_view::npos) e = pat.size();
            out.append(pat.substr(i + 1, e - i - 1));
            i = e + 1;
            continue;
        }
        if (u == u'A') {
            const bool am = p.Hour < 12;
            // This form prints the strings from the settings. The two below copy letters from the
            // pattern itself, so "am/pm" gives "pm" in lower case.
            if (starts_ci(pat, i, u"AMPM")) {
                out += am ? fs.TimeAMString : fs.TimePMString;
                i += 4;
            } else if (starts_ci(pat, i, u"AM/PM")) {
                // Offset 3 skips "AM/" to reach the second half.
                std::u16string_view t = pat.substr(i + (am ? 0 : 3), 2);
                out.append(t);
                i += 5;
            } else if (starts_ci(pat, i, u"A/P")) {
                out += pat[i + (am ? 0 : 2)];
                i += 3;
            } else {
                out += c;
                ++i;
            }
            continue;
        }
        switch (u) {
            // One or two letters print 2024 as "24", three or more as "2024".
            case u'Y': out += run <= 2 ? num(p.Year % 100, 2) : num(p.Year, 4); break;
            case u'D': out += num(p.Day, run >= 2 ? 2 : 1); break;
            case u'M':
                // M means minutes when the last letter seen was H, so "hh:mm" works; N always
                // means minutes.
                if (last == u'H')
                    out += num(p.Minute, run >= 2 ? 2 : 1);
                else
                    out += num(p.Month, run >= 2 ? 2 : 1);
                break;
            case u'H': out += num(twelve ? hour12 : p.Hour, run >= 2 ? 2 : 1); break;
            case u'N': out += num(p.Minute, run >= 2 ? 2 : 1); break;
            case u'S': out += num(p.Second, run >= 2 ? 2 : 1); break;
            // 7 milliseconds print as "007" with three letters and as "7" with fewer.
            case u'Z': out += num(p.MilliSecond, run >= 3 ? 3 : 1); break;
            case u'/': out.append(run, fs.DateSeparator); break;
            case u':': out.append(run, fs.TimeSeparator); break;
            default: out.append(pat.substr(i, run)); break;
        }
        // Only letters are remembered, so a separator between H and M does not break their link.
        if (u >= u'A' && u <= u'Z') last = u;
        i += run;
    }
    return out;
}

// Gives the local wall-clock time, to the millisecond.
TDateTime Now() {
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    DateTimeParts p;
    p.Year = tm.tm_year + 1900;
    p.Month = tm.tm_mon + 1;
    p.Day = tm.tm_mday;
    p.Hour = tm.tm_hour;
    p.Minute = tm.tm_min;
    p.Second = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // a leap second counts as :59
    p.MilliSecond = int(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    TDateTime out = 0;
    TryEncodeDateTime(p, out);
    return out;
}

namespace {

// Stops after maxDigits and leaves further digits for the caller to deal with. n tells how many
// were read, which lets the caller distinguish "24" from "0024".
bool read_num(std::u16string_view s, size_t& i, int maxDigits, int& v, int& n) {
    v = 0;
    n = 0;
    while (i < s.size() && s[i] >= u'0' && s[i] <= u'9' && n < maxDigits) {
        v = v * 10 + (s[i] - u'0');
        ++i;
        ++n;
    }
    return n > 0;
}

}  // namespace

// Accepts two or three numbers as a date, then optionally a time and an AM or PM marker. A time
// alone is refused, and out is written only on success.
bool TryStrToDateTime(std::u16string_view s, const FormatSettings& fs, TDateTime& out) {
    while (!s.empty() && s.front() == u' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == u' ') s.remove_suffix(1);
    size_t i = 0;
    int nums[3], lens[3], count = 0;
    while (count < 3) {
        if (!read_num(s, i, 4, nums[count], lens[count])) return false;
        ++count;
        // Once a separator is consumed another number must follow, so "1/2/" fails.
        if (i < s.size() && s[i] == fs.DateSeparator && count < 3)
            ++i;
        else
            break;
    }
    if (count < 2) return false;
    // The order of day, month and year in the short date format.
    std::u16string order;
    for (char16_t c : fs.ShortDateFormat) {
        const char16_t l = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
        // Only the first appearance of each letter counts: "dd.MM.yyyy" gives "dmy".
        if ((l == u'd' || l == u'm' || l == u'y') && order.find(l) == std::u16string::npos)
            order += l;
    }
    if (order.size() != 3) order = u"mdy";
    DateTimeParts p;
    DateTimeParts now;
    TryDecodeDateTime(Now(), now);
    p.Year = now.Year;
    int k = 0;
    for (char16_t f : order) {
        // With two numbers the year keeps its preset current value, and k does not advance, so the
        // numbers go to day and month in their order.
        if (count == 2 && f == u'y') continue;
        if (f == u'd')
            p.Day = nums[k];
        else if (f == u'm')
            p.Month = nums[k];
        else {
            p.Year = nums[k];
            if (lens[k] <= 2) {
                // Short years fall in the hundred years that start 50 years ago. In 2024 the pivot
                // is 1974: "74" gives 1974, while "73" first gives 1973 and then moves to 2073.
                const int pivot = now.Year - 50;
                p.Year += pivot / 100 * 100;
                if (p.Year < pivot) p.Year += 100;
            }
        }
        ++k;
    }
    if (i < s.size()) {
        if (s[i] != u' ') return false;
        while (i < s.size() && s[i] == u' ') ++i;
        // A colon is accepted whatever separator the settings name.
        auto sep = [&](size_t j) {
            return j < s.size() && (s[j] == u':' || s[j] == fs.TimeSeparator);
        };
        int n;
        if (!read_num(s, i, 2, p.Hour, n)) return false;
        if (sep(i)) {
            ++i;
            if (!read_num(s, i, 2, p.Minute, n)) return false;
            if (sep(i)) {
                ++i;
                if (!read_num(s, i, 2, p.Second, n)) return false;
                if (i < s.size() && s[i] == fs.DecimalSeparator) {
                    ++i;
                    // The digits are a decimal fraction, so the loop below scales short ones: ".5"
                    // is 500 ms and ".05" is 50 ms.
                    if (!read_num(s, i, 3, p.MilliSecond, n)) return false;
                    while (n++ < 3) p.MilliSecond *= 10;
                }
            }
        }
        while (i < s.size() && s[i] == u' ') ++i;
        const std::u16string_view rest = s.substr(i);
        if (!rest.empty()) {
            auto is = [&](std::u16string_view w) {
                // The whole rest must match, so extra characters after the marker make the parse
                // fail.
                return !w.empty() && rest.size() == w.size() && starts_ci(rest, 0, w);
            };
            const bool pm = is(fs.TimePMString) || is(u"PM");
            const bool am = !pm && (is(fs.TimeAMString) || is(u"AM"));
            // A marker needs a 12-hour value, so "13:00 PM" is refused.
            if ((!am && !pm) || p.Hour < 1 || p.Hour > 12) return false;
            if (pm && p.Hour < 12) p.Hour += 12;
            // 12 AM is midnight, hour 0, while 12 PM stays 12.
            if (am && p.Hour == 12) p.Hour = 0;
        }
        i = s.size();
    }
    return i == s.size() && TryEncodeDateTime(p, out);
}

// Midnight prints as a date only. The test uses the decoded parts, so a fraction that rounds to
// zero milliseconds also counts as midnight.
std::u16string DateTimeToStr(TDateTime value, const FormatSettings& fs) {
    std::u16string s = FormatDateTime(fs.ShortDateFormat, value, fs);
    if (s.empty()) return s;
    DateTimeParts p;
    TryDecodeDateTime(value, p);
    if (p.Hour || p.Minute || p.Second || p.MilliSecond)
        s += u' ' + FormatDateTime(fs.LongTimeFormat, value, fs);
    return s;
}

// Exponents from -5 to 14 print in plain notation, others with an E. Negative zero prints as "0".
std::u16string FloatToStrGeneral(double v, const FormatSettings& fs) {
    if (std::isnan(v)) return u"NAN";
    if (std::isinf(v)) return v > 0 ? u"INF" : u"-INF";
    if (v == 0) return u"0";
    char buf[64];
    // One digit before the point and 14 after it make 15. Rounding happens here, so the exponent
    // already includes any carry.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
    std::string s(buf, r.ptr);  // [-]d.ddddddddddddde[+-]xx
    const bool neg = s[0] == '-';
    if (neg) s.erase(0, 1);
    const size_t epos = s.find('e');
    const int exp = std::atoi(s.c_str() + epos + 1);
    // Leaves out the point at index 1: 1234.5 gives the digits "12345" with exponent 3.
    std::string digits = s.substr(0, 1) + s.substr(2, epos - 2);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::u16string out;
    if (neg) out += u'-';
    auto put = [&out](const std::string& d) {
        for (char ch : d) out += char16_t(ch);
    };
    if (exp <= 14 && exp >= -5) {
        if (exp >= 0) {
            std::string ip = digits.substr(0, std::min(digits.size(), size_t(exp + 1)));
            // Restores zeros that were stripped from the end: 1200 has the digits "12" and
            // exponent 3, so two zeros are added.
            ip.append(size_t(exp + 1) - ip.size(), '0');
            put(ip);
            if (digits.size() > size_t(exp + 1)) {
                out += fs.DecimalSeparator;
                put(digits.substr(size_t(exp + 1)));
            }
        } else {
            out += u'0';
            out += fs.DecimalSeparator;
            // For 0.00012 the exponent is -4, which puts three zeros ahead of the digits "12".
            put(std::string(size_t(-exp - 1), '0'));
            put(digits);
        }
    } else {
        // 1.5e20 prints as "1.5E20" and 1e-7 as "1E-7", with no plus sign and no padding.
        put(digits.substr(0, 1));
        if (digits.size() > 1) {
            out += fs.DecimalSeparator;
            put(digits.substr(1));
        }
        out += u'E';
        if (exp < 0) out += u'-';
        put(std::to_string(std::abs(exp)));
    }
    return out;
}

}  // namespace kvq

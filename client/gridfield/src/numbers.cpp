/*
 * Converts UTF-16 text to numbers, renders doubles through a pattern of placeholders and literals,
 * and darkens packed RGB colours in integer HLS arithmetic. The parsers turn localized text into
 * the plain ASCII form that std::from_chars reads and return nullopt unless the whole trimmed text
 * is one number. Formatting splits the pattern into sections, picks one by the sign of the value
 * and rounds on decimal digits rather than on the binary value. No state is kept between calls;
 * separators come from the FormatSettings passed in.
 */
#include "kvq/gridfield/numbers.h"

#include "kvq/datetime.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace kvq {

namespace {

std::u16string_view trim(std::u16string_view s) {
    while (!s.empty() && s.front() == u' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == u' ') s.remove_suffix(1);
    return s;
}

template <class T>
std::optional<T> to_int(std::u16string_view text) {
    text = trim(text);
    std::string a;
    for (char16_t c : text) {
        // from_chars works on char, so a character outside ASCII is refused here instead of being
        // cut down by the cast into some other digit.
        if (c > 0x7F) return std::nullopt;
        a += static_cast<char>(c);
    }
    // from_chars accepts a leading minus but no plus.
    if (!a.empty() && a[0] == '+') a.erase(0, 1);
    if (a.empty() || a == "-") return std::nullopt;
    T v = 0;
    auto [p, ec] = std::from_chars(a.data(), a.data() + a.size(), v);
    // Overflow of T sets ec, and trailing characters leave p short of the end: "12 3" gives
    // nullopt, not 12.
    if (ec != std::errc() || p != a.data() + a.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<int32_t> TextToInt32(std::u16string_view text) { return to_int<int32_t>(text); }
std::optional<int64_t> TextToInt64(std::u16string_view text) { return to_int<int64_t>(text); }

// Thousand separators are not accepted: with a decimal comma, "1.234,5" stops at the point and
// gives nullopt, while "1234,5" is handed to from_chars as "1234.5".
std::optional<double> TextToFloat(std::u16string_view text, const FormatSettings& fs) {
    text = trim(text);
    std::string a;
    size_t i = 0;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
        if (text[i] == u'-') a += '-';
        ++i;
    }
    bool digits = false, sep = false;
    for (; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c >= u'0' && c <= u'9') {
            a += static_cast<char>(c);
            digits = true;
        } else if (c == fs.DecimalSeparator && !sep) {
            a += '.';
            sep = true;
        } else {
            break;
        }
    }
    // A sign or separator alone is no number, but ",5" and "5," both pass.
    if (!digits) return std::nullopt;
    if (i < text.size() && (text[i] == u'E' || text[i] == u'e')) {
        a += 'e';
        ++i;
        // Unlike the leading plus, which was dropped above, a plus in the exponent can stay
        // because from_chars allows it there.
        if (i < text.size() && (text[i] == u'-' || text[i] == u'+'))
            a += static_cast<char>(text[i++]);
        bool ed = false;
        for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
            a += static_cast<char>(text[i]);
            ed = true;
        }
        if (!ed) return std::nullopt;
    }
    // Whatever stopped the digit loop, such as a second separator in "1,2,3", is still unread here
    // and makes the text invalid.
    if (i != text.size()) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(a.data(), a.data() + a.size(), v);
    if (ec != std::errc() || p != a.data() + a.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

namespace {

// Sections of a pattern split at ";" outside quotes.
std::vector<std::u16string> sections(std::u16string_view p) {
    // Starts with one empty section, so callers may use element 0 even for an empty pattern.
    // Quotes are copied along because format_section still needs them to tell literals from
    // placeholders.
    std::vector<std::u16string> out(1);
    char16_t quote = 0;
    for (char16_t c : p) {
        if (quote) {
            if (c == quote) quote = 0;
            out.back() += c;
        } else if (c == u'"' || c == u'\'') {
            quote = c;
            out.back() += c;
        } else if (c == u';') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

// The sign of v is ignored; the caller decides through minus whether one is written. A first pass
// reads the layout from the section, then the digits are rounded and padded as text.
std::u16string format_section(std::u16string_view sec, double v, bool minus,
                              const FormatSettings& fs) {
    // Split into literal prefix, the number placeholders and a literal suffix.
    std::u16string prefix, suffix;
    int intZeros = 0, decZeros = 0, decHashes = 0;
    bool grouping = false, inDec = false;
    // Moves forward only: once a literal follows the placeholders, later ones count as suffix
    // text, so the second 0 in "0 x 0" is printed as it is.
    enum { Before, Number, After } st = Before;
    char16_t quote = 0;
    // For "#,##0.00" this yields grouping, intZeros 1 and decZeros 2. A "#" before the point adds
    // nothing, and a comma after the point does not switch grouping on.
    for (char16_t c : sec) {
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                (st == Before ? prefix : suffix) += c;
        } else if (c == u'"' || c == u'\'') {
            quote = c;
            if (st == Number) st = After;
        } else if (st != After && (c == u'0' || c == u'#' || c == u'.' || c == u',')) {
            st = Number;
            if (c == u'.')
                inDec = true;
            else if (c == u',')
                grouping = grouping || !inDec;
            else if (inDec)
                (c == u'0' ? decZeros : decHashes)++;
            else if (c == u'0')
                ++intZeros;
        } else {
            if (st == Number) st = After;
            (st == Before ? prefix : suffix) += c;
        }
    }
    // decZeros is the least number of decimals and maxDec the most: with a decimal comma, "0.0##"
    // shows 1.5 as "1,5" and 1.23456 as "1,235".
    const int maxDec = decZeros + decHashes;
    // The shortest exact decimal text, rounded half away from zero at the
    // last place the pattern shows.
    char buf[512];
    // The fixed form of the largest double has 309 digits, so the buffer is big enough for finite
    // values.
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::fixed);
    std::string num(buf, r.ptr);
    std::string ip = num, dp;
    if (auto dot = num.find('.'); dot != std::string::npos) {
        ip = num.substr(0, dot);
        dp = num.substr(dot + 1);
    }
    if (static_cast<int>(dp.size()) > maxDec) {
        // Looking at the first dropped digit is enough for half away from zero. 2.675 with two
        // decimals becomes 2.68, although its binary value lies slightly below the half.
        const bool up = dp[size_t(maxDec)] >= '5';
        dp.resize(size_t(maxDec));
        if (up) {
            std::string all = ip + dp;
            int i = static_cast<int>(all.size()) - 1;
            for (; i >= 0; --i) {
                if (all[size_t(i)] == '9') {
                    all[size_t(i)] = '0';
                } else {
                    ++all[size_t(i)];
                    break;
                }
            }
            // The carry ran through every digit: 9.99 with one decimal goes from "99" to "00" and
            // then "100". The new digit belongs to the integer part, so the text is split again by
            // the unchanged length of dp, giving "10" and "0".
            if (i < 0) all.insert(all.begin(), '1');
            ip = all.substr(0, all.size() - dp.size());
            dp = all.substr(all.size() - dp.size());
        }
    }
    while (static_cast<int>(dp.size()) < decZeros) dp += '0';
    while (static_cast<int>(dp.size()) > decZeros && !dp.empty() && dp.back() == '0') dp.pop_back();
    // Without a 0 before the point, ".##" shows 0.5 as ",5".
    if (ip == "0" && intZeros == 0) ip.clear();
    while (static_cast<int>(ip.size()) < intZeros) ip.insert(ip.begin(), '0');
    // Tested after rounding, so that -0.004 under "0.00" does not come out as a negative zero.
    const bool allZero = (ip + dp).find_first_not_of('0') == std::string::npos;
    std::u16string out = prefix;
    if (minus && !allZero) out += u'-';
    for (size_t i = 0; i < ip.size(); ++i) {
        // Counts from the right: seven digits get a separator before indexes 1 and 4. A
        // ThousandSeparator of 0 turns grouping off.
        if (grouping && fs.ThousandSeparator && i > 0 && (ip.size() - i) % 3 == 0)
            out += fs.ThousandSeparator;
        out += static_cast<char16_t>(ip[i]);
    }
    if (!dp.empty()) {
        out += fs.DecimalSeparator;
        for (char c : dp) out += static_cast<char16_t>(c);
    }
    return out + suffix;
}

}  // namespace

std::u16string FormatFloatPattern(std::u16string_view pattern, double value,
                                  const FormatSettings& fs) {
    if (pattern.empty()) return FloatToStrGeneral(value, fs);
    auto secs = sections(pattern);
    // A negative section writes its own sign or brackets, hence minus is false. If it is absent or
    // empty, the first section is used with a minus.
    if (value < 0 && secs.size() > 1 && !secs[1].empty())
        return format_section(secs[1], value, false, fs);
    // Compares the unrounded value, so 0.001 still takes the first section even when it is
    // displayed as zero.
    if (value == 0 && secs.size() > 2 && !secs[2].empty())
        return format_section(secs[2], value, false, fs);
    return format_section(secs[0], value, value < 0, fs);
}

namespace {

// Hue, luminance and saturation all run to 240; on the hue circle red is 0, green 80 and blue 160.
constexpr int kHls = 240, kRgb = 255;

// The caller passes hues shifted by 80 either way, so they are wrapped first. The channel climbs
// from n1 to n2 up to 40, stays at n2 up to 120, falls back until 160 and rests at n1. Adding 20
// before dividing by 40 rounds to the nearest value.
int hue_to_rgb(int n1, int n2, int hue) {
    if (hue < 0) hue += kHls;
    if (hue > kHls) hue -= kHls;
    if (hue < kHls / 6) return n1 + (((n2 - n1) * hue + kHls / 12) / (kHls / 6));
    if (hue < kHls / 2) return n2;
    if (hue < kHls * 2 / 3)
        return n1 + (((n2 - n1) * (kHls * 2 / 3 - hue) + kHls / 12) / (kHls / 6));
    return n1;
}

}  // namespace

Rgb DarkenLuminance(Rgb colour, int steps) {
    const int R = (colour >> 16) & 0xFF, G = (colour >> 8) & 0xFF, B = colour & 0xFF;
    const int mx = std::max({R, G, B}), mn = std::min({R, G, B});
    int L = ((mx + mn) * kHls + kRgb) / (2 * kRgb);
    int H = kHls * 2 / 3, S = 0;
    // Greys skip this block and keep S at 0; mx - mn would be a zero divisor.
    if (mx != mn) {
        if (L <= kHls / 2)
            S = ((mx - mn) * kHls + (mx + mn) / 2) / (mx + mn);
        else
            S = ((mx - mn) * kHls + (2 * kRgb - mx - mn) / 2) / (2 * kRgb - mx - mn);
        const int rd = ((mx - R) * (kHls / 6) + (mx - mn) / 2) / (mx - mn);
        const int gd = ((mx - G) * (kHls / 6) + (mx - mn) / 2) / (mx - mn);
        const int bd = ((mx - B) * (kHls / 6) + (mx - mn) / 2) / (mx - mn);
        if (R == mx)
            H = bd - gd;
        else if (G == mx)
            H = kHls / 3 + rd - bd;
        else
            H = 2 * kHls / 3 + gd - rd;
        if (H < 0) H += kHls;
        if (H > kHls) H -= kHls;
    }
    // Stops at black. White has luminance 240; 15 steps leave 225, which becomes 239 per channel,
    // or 0xEFEFEF.
    L = std::max(0, L - steps);
    int r, g, b;
    if (S == 0) {
        r = g = b = L * kRgb / kHls;
    } else {
        const int m2 =
            L <= kHls / 2 ? (L * (kHls + S) + kHls / 2) / kHls : L + S - (L * S + kHls / 2) / kHls;
        const int m1 = 2 * L - m2;
        r = (hue_to_rgb(m1, m2, H + kHls / 3) * kRgb + kHls / 2) / kHls;
        g = (hue_to_rgb(m1, m2, H) * kRgb + kHls / 2) / kHls;
        b = (hue_to_rgb(m1, m2, H - kHls / 3) * kRgb + kHls / 2) / kHls;
    }
    auto clamp = [](int x) { return static_cast<Rgb>(std::clamp(x, 0, 255)); };
    return (clamp(r) << 16) | (clamp(g) << 8) | clamp(b);
}

Rgb DarkenAlternateRow(Rgb colour) {
    // These two row colours take bigger steps than the default 15; the second, for example, drops
    // from luminance 168 to 113.
    if (colour == 0xE34234) return DarkenLuminance(colour, 30);
    if (colour == 0xFFFF65) return DarkenLuminance(colour, 55);
    return DarkenLuminance(colour, 15);
}

}  // namespace kvq

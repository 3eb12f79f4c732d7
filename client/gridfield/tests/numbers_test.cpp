/*
 * Checks the grid's number formatting, text parsing and row darkening against fixed expectations.
 * Each display case is formatted with German and with US settings and compared as UTF-8, so that a
 * failure prints readable text.
 */
#include <gtest/gtest.h>

#include "kvq/gridfield/numbers.h"
#include "kvq/text.h"

using namespace kvq;

namespace {
FormatSettings de() { return FormatSettings::FromLocale("de_DE.UTF-8"); }
FormatSettings us() { return FormatSettings::FromLocale("en_US.UTF-8"); }
std::string u8(const std::u16string& s) { return Utf16ToUtf8(s); }
}  // namespace

TEST(GridNumbers, DisplayPatterns) {
    struct Case {
        const char16_t* pattern;
        double value;
        const char* de;
        const char* us;
    };
    // Halves round away from zero in decimal terms: 12.5 gives 13, and 2.675 gives 2.68 although
    // the nearest double lies slightly below 2.675.
    const Case cases[] = {
        {u"0", 12.5, "13", "13"},
        {u"0", -12.4, "-12", "-12"},
        {u"0.00", 7, "7,00", "7.00"},
        {u"0.00", 2.675, "2,68", "2.68"},
        {u"0.00", 0.999, "1,00", "1.00"},
        {u"0.##########", 1.0 / 3, "0,3333333333", "0.3333333333"},
        {u"0.##########", 2.5, "2,5", "2.5"},
        {u"0.##########", 2, "2", "2"},
        {u",0.00 \u20AC;-,0.00 \u20AC", -1234.5, "-1.234,50 \u20AC", "-1,234.50 \u20AC"},
        {u",0.00 \u20AC;-,0.00 \u20AC", 1234567.891, "1.234.567,89 \u20AC", "1,234,567.89 \u20AC"},
        {u",0.00 \u20AC;-,0.00 \u20AC", 0, "0,00 \u20AC", "0.00 \u20AC"},
        {u"", 12.5, "12,5", "12.5"},
        {u"", 1e20, "1E20", "1E20"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(u8(FormatFloatPattern(k.pattern, k.value, de())), k.de) << u8(k.pattern) << " " << k.value;
        EXPECT_EQ(u8(FormatFloatPattern(k.pattern, k.value, us())), k.us) << u8(k.pattern) << " " << k.value;
    }
}

TEST(GridNumbers, TextToNumbers) {
    EXPECT_EQ(TextToFloat(u"7,5", de()), 7.5);
    EXPECT_EQ(TextToFloat(u" -1,5E2 ", de()), -150.0);
    // Grouping separators are refused on input, so text shown by the grouped patterns above cannot
    // simply be read back.
    EXPECT_FALSE(TextToFloat(u"1.234,50", de()));
    EXPECT_FALSE(TextToFloat(u"7.5", de()));
    EXPECT_EQ(TextToFloat(u"7.5", us()), 7.5);
    EXPECT_FALSE(TextToFloat(u"", us()));
    EXPECT_FALSE(TextToFloat(u"abc", us()));
    EXPECT_EQ(TextToInt32(u"-42"), -42);
    EXPECT_FALSE(TextToInt32(u"4x"));
    // Beyond the 32-bit maximum of 2147483647 the result is empty, not wrapped; the 64-bit reader
    // takes the same text.
    EXPECT_FALSE(TextToInt32(u"3000000000"));
    EXPECT_EQ(TextToInt64(u"3000000000"), 3000000000LL);
}

TEST(GridNumbers, AlternateRowsDarkenByLuminance) {
    EXPECT_EQ(DarkenAlternateRow(0xFFFFFF), 0xEFEFEFu);  // 240 -> 225
    // The darkening amount depends on the colour: 30 here, 55 for the light yellow and 15 for the
    // grey below.
    EXPECT_EQ(DarkenAlternateRow(0xE34234), DarkenLuminance(0xE34234, 30));
    // Proves that amounts 30 and 15 differ for this colour, so the check above really tells them
    // apart.
    EXPECT_NE(DarkenLuminance(0xE34234, 30), DarkenLuminance(0xE34234, 15));
    EXPECT_EQ(DarkenAlternateRow(0xFFFF65), DarkenLuminance(0xFFFF65, 55));
    EXPECT_EQ(DarkenAlternateRow(0xCFCFCF), DarkenLuminance(0xCFCFCF, 15));
    // hue and saturation stay: a red stays red, only darker
    const Rgb r = DarkenLuminance(0xE34234, 30);
    EXPECT_GT((r >> 16) & 0xFF, (r >> 8) & 0xFF);
    EXPECT_LT((r >> 16) & 0xFF, 0xE3u);
    // Black has no luminance left to take away, so the result must stop at zero.
    EXPECT_EQ(DarkenLuminance(0x000000, 15), 0x000000u);
}

/*
 * Covers dates held as day counts, the format settings taken from a locale, the text form of
 * floating-point numbers, and Variant, which builds on all three. Expected texts depend on the
 * separators of de_DE.UTF-8 and en_US.UTF-8, so both locales must be installed. The settings are
 * passed explicitly to each conversion.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kvq/common_methods.h"
#include "kvq/datetime.h"
#include "kvq/variant.h"

using namespace kvq;

namespace {

FormatSettings de() { return FormatSettings::FromLocale("de_DE.UTF-8"); }
FormatSettings us() { return FormatSettings::FromLocale("en_US.UTF-8"); }

// Cuts every UTF-16 unit down to a char, which is right for ASCII only. The number texts compared
// below contain nothing else.
std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

}  // namespace

// Day 0 is 1899-12-30. The whole part counts days and the fraction is a time of day that runs
// forward even below zero: -1.25 is one day back, 1899-12-29, at 06:00, and -0.5 is the same
// moment as 0.5. Values from -693594 downwards count as empty. 2958466 is not empty, yet it lies
// past the year 9999 and formats to empty text.
TEST(DateTime, DayCountsAroundTheScale) {
    const struct {
        double value;
        bool empty;
        const char16_t* iso;  // empty: no valid day
    } cases[] = {
        {-700000.5, true, u""},
        {-700000.0, true, u""},
        {-693594.0, true, u""},
        {-693593.0, false, u"0001-01-01 00:00:00"},
        {0.0, false, u"1899-12-30 00:00:00"},
        {-1.25, false, u"1899-12-29 06:00:00"},
        {-0.5, false, u"1899-12-30 12:00:00"},
        {1.75, false, u"1899-12-31 18:00:00"},
        {45352.5, false, u"2024-03-01 12:00:00"},
        {2958465.0, false, u"9999-12-31 00:00:00"},
        {2958466.0, false, u""},
    };
    const FormatSettings fs = de();
    for (const auto& c : cases) {
        EXPECT_EQ(IsEmptyDate(c.value), c.empty) << c.value;
        EXPECT_EQ(FormatDateTime(u"yyyy-mm-dd hh:nn:ss", c.value, fs), c.iso) << c.value;
    }
}

// Before day 0 the time is subtracted from the day number: 1899-12-29 06:00 is -1 - 0.25 = -1.25.
// Noon on day 0 encodes to 0.5, so -0.5 can be read but is not written.
TEST(DateTime, EncodeIsTheInverseOfDecode) {
    const struct {
        DateTimeParts parts;
        double value;
    } cases[] = {
        {{1899, 12, 29, 6, 0, 0, 0}, -1.25},
        {{1899, 12, 30, 12, 0, 0, 0}, 0.5},
        {{1, 1, 1, 0, 0, 0, 0}, -693593.0},
        {{2024, 3, 1, 0, 0, 0, 0}, 45352.0},
    };
    for (const auto& c : cases) {
        double v = 0;
        ASSERT_TRUE(TryEncodeDateTime(c.parts, v));
        EXPECT_DOUBLE_EQ(v, c.value);
        DateTimeParts back;
        ASSERT_TRUE(TryDecodeDateTime(v, back));
        EXPECT_EQ(back.Year, c.parts.Year);
        EXPECT_EQ(back.Day, c.parts.Day);
        EXPECT_EQ(back.Hour, c.parts.Hour);
    }
    double v;
    // Refused are a 29 February outside a leap year, the year 0 and the hour 24.
    EXPECT_FALSE(TryEncodeDateTime({2023, 2, 29}, v));
    EXPECT_FALSE(TryEncodeDateTime({0, 1, 1}, v));
    EXPECT_FALSE(TryEncodeDateTime({2024, 1, 1, 24}, v));
}

TEST(DateTime, LocaleTexts) {
    double v = 0;
    ASSERT_TRUE(TryEncodeDateTime({2024, 3, 5, 14, 7, 9, 0}, v));
    // Dropping the fraction leaves midnight, for which DateTimeToStr writes the date without a
    // time.
    double midnight = std::trunc(v);
    EXPECT_EQ(DateTimeToStr(v, de()), u"05.03.2024 14:07:09");
    EXPECT_EQ(DateTimeToStr(midnight, de()), u"05.03.2024");
    EXPECT_EQ(DateTimeToStr(v, us()), u"03/05/2024 02:07:09 PM");
    EXPECT_EQ(FormatDateTime(u"yyyy-mm-dd  hh:nn:ss", v, de()), u"2024-03-05  14:07:09");
    // The letter m means month after d but minutes after h, so 3 and 7 come from the same letter.
    // The slash stands for the locale's date separator, here a full stop, quoted text is copied,
    // and a/p switches the hour from 14 to 2.
    EXPECT_EQ(FormatDateTime(u"d/m/yy h:m 'Uhr' a/p", v, de()), u"5.3.24 2:7 Uhr p");
    EXPECT_EQ(FormatDateTime(u"hh:mm AM/PM", v, us()), u"02:07 PM");
    EXPECT_EQ(DateTimeToStr(kEmptyDate, de()), u"");
}

TEST(FormatSettings, FromNamedLocales) {
    const FormatSettings g = de(), u = us();
    EXPECT_EQ(g.DecimalSeparator, u',');
    EXPECT_EQ(g.ThousandSeparator, u'.');
    EXPECT_EQ(g.DateSeparator, u'.');
    EXPECT_EQ(g.ShortDateFormat, u"dd.mm.yyyy");
    EXPECT_EQ(g.LongTimeFormat, u"hh:nn:ss");
    EXPECT_EQ(u.DecimalSeparator, u'.');
    EXPECT_EQ(u.DateSeparator, u'/');
    EXPECT_EQ(u.ShortDateFormat, u"mm/dd/yyyy");
    EXPECT_EQ(u.TimeSeparator, u':');
    // An unknown locale raises an error and does not quietly fall back to another one.
    EXPECT_THROW(FormatSettings::FromLocale("xx_NOWHERE.UTF-8"), std::runtime_error);
    EXPECT_EQ(PosixToDelphiPattern("%Y년 %m월 %d일"), u"yyyy년 mm월 dd일");
    // Literal Latin letters have to be quoted, because the d of "de" would otherwise be read as
    // the day. The Korean letters above need no quotes.
    EXPECT_EQ(PosixToDelphiPattern("%d de %B"), u"dd \"de\" mmmm");
}

// Numbers are rounded to 15 significant digits, which hides the tail of 0.1 + 0.2. A value that
// needs more than 15 digits before the separator takes the exponent form, so 999999999999999 stays
// plain and 1e15 becomes 1E15. At the small end 0.00001 is still plain and 0.0000099 is not.
TEST(FloatToStrGeneral, FifteenDigitsAndItsLimits) {
    const struct {
        double value;
        const char* de;
    } cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {12.5, "12,5"},
        {-7.25, "-7,25"},
        {0.1 + 0.2, "0,3"},
        {1.0 / 3, "0,333333333333333"},
        {123456789012345.0, "123456789012345"},
        {999999999999999.0, "999999999999999"},
        {1e15, "1E15"},
        {1234567890123456.0, "1,23456789012346E15"},
        {0.00001, "0,00001"},
        {0.0000099, "9,9E-6"},
        {-1.5e-7, "-1,5E-7"},
        {1e100, "1E100"},
        {2.5e-300, "2,5E-300"},
        {INFINITY, "INF"},
        {-INFINITY, "-INF"},
        {NAN, "NAN"},
    };
    const FormatSettings g = de(), u = us();
    for (const auto& c : cases) {
        const std::string got = narrow(FloatToStrGeneral(c.value, g));
        EXPECT_EQ(got, c.de) << c.value;
        // The two locales differ here in the decimal separator alone, so the expected US text is
        // the German one with its comma replaced. No thousands separators are written.
        std::string dot = c.de;
        for (auto& ch : dot)
            if (ch == ',') ch = '.';
        EXPECT_EQ(narrow(FloatToStrGeneral(c.value, u)), dot) << c.value;
    }
}

TEST(Variant, TextsOfEveryKind) {
    double v = 0;
    ASSERT_TRUE(TryEncodeDateTime({2024, 3, 5, 0, 0, 0, 0}, v));
    const FormatSettings g = de();
    const struct {
        Variant value;
        VarType type;
        std::u16string text;
    } cases[] = {
        {Variant(), VarType::Unassigned, u""},
        {Variant::Null(), VarType::Null, u""},
        {Variant(true), VarType::Boolean, u"True"},
        {Variant(false), VarType::Boolean, u"False"},
        {Variant(int32_t(-5)), VarType::Integer, u"-5"},
        {Variant(int64_t(1) << 40), VarType::Int64, u"1099511627776"},
        {Variant(2.5), VarType::Double, u"2,5"},
        {Variant::FromDate(v), VarType::Date, u"05.03.2024"},
        {Variant(u"Text"), VarType::String, u"Text"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.Type(), c.type);
        EXPECT_EQ(c.value.ToString(g), c.text);
    }
    // Equality looks at the kind as well as the value: Null is not Unassigned, and a 32-bit 1 is
    // not a 64-bit 1.
    EXPECT_TRUE(Variant::Null() == Variant::Null());
    EXPECT_FALSE(Variant::Null() == Variant());
    EXPECT_FALSE(Variant(int32_t(1)) == Variant(int64_t(1)));
    EXPECT_TRUE(Variant::Null().IsNullOrUnassigned());
    // Conversion rounds; cutting off the fraction would give 2.
    EXPECT_EQ(Variant(2.6).AsInt64(), 3);
}

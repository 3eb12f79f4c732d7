// The new-document insert's preparation of index values, by field kind.
#include <gtest/gtest.h>

#include "kvq/dataintake/import.h"
#include "kvq/format_settings.h"
#include "kvq/text.h"

using namespace kvq;
using namespace kvq::intake;

TEST(IntakeInsert, PreparedValuesByKind) {
    // The locale is shared by the whole process, and the expected decimal commas and date patterns
    // depend on it, so the test sets its own and puts the old one back at the end.
    const FormatSettings saved = Locale().System;
    Locale().System = FormatSettings::FromLocale("de_DE.UTF-8");
    struct Case {
        const char16_t* value;
        int type, options;
        const char16_t* items;
        bool clear;
        const char* stored;
        const char* pattern;  // date fields
    };
    // Longer than both limits checked below, 1024 for type 14 and 255 for type 0.
    const std::u16string longText(5000, u'g');
    // The rows with options 8 check the value against items: "C;X;A" against "A;B;C" loses the
    // unknown X but keeps its own order, "ja" matches "Ja" and stays as typed, and a value with no
    // match clears the field.
    const std::vector<Case> cases = {
        {u"31.12.2024 10:00", 1, 0, u"", false, "31.12.2024", "%d.%m.%Y"},
        {u" 2024-12-31", 12, 0, u"", false, "2024-12-31", "%Y-%m-%d"},
        {u"#delete#", 1, 0, u"", true, "", ""},
        {u"12,5", 7, 0, u"", false, "12.5", ""},
        {u"12;5", 8, 0, u"", false, "125", ""},
        {u"1.234,5", 7, 0, u"", false, "1.234,5", ""},  // grouped: not a number here
        {u"-3", 6, 0, u"", false, "-3", ""},
        {u"#delete#", 6, 0, u"", true, "", ""},
        {u"Haus  Nord\u00A0", 0, 0, u"", false, "Haus  Nord", ""},
        {u"it's; x", 0, 0, u"", false, "its; x", ""},
        {u"ja", 2, 8, u"Ja;Nein", false, "ja", ""},
        {u"Vielleicht", 2, 8, u"Ja;Nein", true, "", ""},
        {u"#delete#", 11, 8, u"Ja;#delete#", true, "", ""},
        {u"C;X;A", 3, 8, u"A;B;C", false, "C;A", ""},
        {u"X", 3, 8, u"A;B;C", true, "", ""},
        {u"x;y", 3, 0, u"", false, "x;y", ""},  // an open list takes the text
        {u"123456789012345", 5, 0, u"", false, "123456789012", ""},
        {u"#delete#", 0, 0, u"", true, "", ""},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since the checks below share the same lines for the
        // whole table.
        SCOPED_TRACE(Utf16ToUtf8(c.value) + " type " + std::to_string(c.type));
        const PreparedValue p = PrepareInsertValue(c.value, c.type, c.options, c.items);
        EXPECT_EQ(p.Clear, c.clear);
        EXPECT_EQ(Utf16ToUtf8(p.Stored), c.stored);
        EXPECT_EQ(Utf16ToUtf8(p.Pattern), c.pattern);
        // Plain follows Stored for dates too; their pattern is handed over separately.
        EXPECT_EQ(p.Plain, c.clear ? u"" : p.Stored);
    }
    EXPECT_EQ(PrepareInsertValue(longText, 14, 0, u"").Stored.size(), 1024u);
    EXPECT_EQ(PrepareInsertValue(longText, 0, 0, u"").Stored.size(), 255u);
    // the update cleans as an identifier first; grid columns are normalised
    const std::vector<std::pair<const char16_t*, const char*>> update = {
        {u"12,5", "12.5"}, {u"it's|x", "itsx"}, {u"31.12.2024 10:00", "31.12.2024"}};
    // Gives the same result as the insert's row for "12,5": the identifier cleaning leaves the
    // decimal comma for the number rule.
    EXPECT_EQ(Utf16ToUtf8(PrepareUpdateValue(update[0].first, 7, 0, u"").Stored), update[0].second);
    EXPECT_EQ(Utf16ToUtf8(PrepareUpdateValue(update[1].first, 0, 0, u"").Stored), update[1].second);
    EXPECT_EQ(Utf16ToUtf8(PrepareUpdateValue(update[2].first, 1, 0, u"").Stored), update[2].second);
    EXPECT_EQ(Utf16ToUtf8(PrepareUpdateValue(u"ja", 2, 8, u"Ja;Nein").Stored), "ja");
    EXPECT_TRUE(PrepareUpdateValue(u"Vielleicht", 2, 8, u"Ja;Nein").Clear);
    EXPECT_EQ(PrepareUpdateValue(longText, 14, 0, u"").Stored.size(), 1024u);
    // The blanks around the word show that it is recognised after trimming.
    EXPECT_TRUE(PrepareUpdateValue(u" #delete# ", 14, 0, u"").Clear);
    // With English settings the comma is no decimal sign, so "12,5" is stored as it came, while
    // "12.5" already has the stored form.
    Locale().System = FormatSettings::FromLocale("en_US.UTF-8");
    EXPECT_EQ(Utf16ToUtf8(PrepareInsertValue(u"12,5", 7, 0, u"").Stored), "12,5");
    EXPECT_EQ(Utf16ToUtf8(PrepareInsertValue(u"12.5", 7, 0, u"").Stored), "12.5");
    // Reached even after a failed check, because the EXPECT macros do not leave the test.
    Locale().System = saved;
}

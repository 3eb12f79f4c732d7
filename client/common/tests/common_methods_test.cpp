/*
 * Runs the text cleaners, a list search, environment lookups and the choice of an SQL date pattern
 * against fixed expectations. Tables pair an input with its result, and one loop feeds the rows to
 * the function under test. The locale rows need de_DE.UTF-8 and en_US.UTF-8 on the machine.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kvq/common_methods.h"
#include "kvq/text.h"

using namespace kvq;

TEST(CommonMethods, Cleaners) {
    const struct {
        const char* what;
        // A shared signature lets one loop run three cleaners. In the row "removal makes new
        // pairs" the input -'-;";x first loses both quote characters, which leaves --;;x, and then
        // each pair shrinks to one, giving -;x. Collapsing before removing would leave the pairs
        // in.
        std::u16string (*fn)(std::u16string_view);
        std::u16string in, out;
    } cases[] = {
        {"strip keeps CR LF, drops tab and DEL", StripControlChars,
         u"a\r\nb\tc\x7F"
         u"d\x01",
         u"a\r\nbcd"},
        {"sanitize", SanitizeIdentifier, u" a--b;;;c; ", u"a-b;c"},
        {"sanitize keeps the blank, drops the no-break space", SanitizeIdentifier, u"a b\u00A0c",
         u"a bc"},
        {"sanitize: removal makes new pairs", SanitizeIdentifier, u"-'-;\";x", u"-;x"},
        {"sanitize: forbidden set", SanitizeIdentifier, u"'\"\\!*?`{|}x", u"x"},
        {"sanitize: control characters at the ends", SanitizeIdentifier, u"\t\x01x;\r\n", u"x"},
        {"forbidden: blank stays", RemoveForbiddenChars, u"A B\u00A0C!?*\\`{|}'\x05", u"A BC"},
        {"forbidden: quotation mark stays", RemoveForbiddenChars, u"\"x\"", u"\"x\""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.what;
    EXPECT_EQ(RemoveChars(u"a;b|c\td", u";|"), u"abcd");
}

TEST(CommonMethods, ListContainsText) {
    const std::vector<std::u16string> list = {u"erste zeile", u"müller gmbh"};
    // Upper-case text is sought in lower-case entries, and a part of an entry is enough. The next
    // line needs case folding beyond ASCII for the Ü.
    EXPECT_TRUE(ListContainsText(list, u"ZEILE"));
    EXPECT_TRUE(ListContainsText(list, u"MÜLLER"));
    EXPECT_FALSE(ListContainsText(list, u"meier"));
    EXPECT_FALSE(ListContainsText({}, u"x"));
}

TEST(CommonMethods, EnvironmentAndUser) {
    ::setenv("KVQ_TEST_VAR", "Wert \xC3\xBC", 1);
    // The bytes C3 BC are ü in UTF-8, so the value has to be decoded, not widened byte by byte.
    EXPECT_EQ(GetEnvVar(u"KVQ_TEST_VAR"), u"Wert ü");
    ::unsetenv("KVQ_TEST_VAR");
    EXPECT_EQ(GetEnvVar(u"KVQ_TEST_VAR"), u"");
    EXPECT_EQ(GetEnvVar(u""), u"");
    EXPECT_FALSE(GetWindowsUserName().empty());
    EXPECT_FALSE(IsWindows64());
}

TEST(CommonMethods, SqlDateFormatOfLocales) {
    const struct {
        const char* locale;
        const char16_t* sql;
    } cases[] = {
        {"de_DE.UTF-8", u"%d.%m.%Y"},
        {"en_US.UTF-8", u"%m/%d/%Y"},
        {"C.UTF-8", u"%d.%m.%Y"},  // two-digit year: no entry of the table
    };
    for (const auto& c : cases)
        EXPECT_EQ(SqlDateFormatFor(FormatSettings::FromLocale(c.locale)), c.sql) << c.locale;

    // One object serves the rows, so both fields are set on each pass. For a known pattern the
    // order comes from ShortDateFormat and the separator from DateSeparator: d/M/yyyy with '-'
    // gives %d-%m-%Y, without slashes.
    FormatSettings fs;
    const struct {
        const char16_t* shortdate;
        char16_t sep;
        const char16_t* sql;
    } table[] = {
        {u"d/M/yyyy", u'-', u"%d-%m-%Y"},
        {u"yyyy/mm/dd", u'.', u"%Y.%m.%d"},
        {u"yyyy-mm-dd", u'-', u"%d.%m.%Y"},  // ISO stays at the default
    };
    for (const auto& t : table) {
        fs.ShortDateFormat = t.shortdate;
        fs.DateSeparator = t.sep;
        EXPECT_EQ(SqlDateFormatFor(fs), t.sql);
    }
}

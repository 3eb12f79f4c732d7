/*
 * Checks the conversions between UTF-8, UTF-16 and Windows-1252, comparisons that ignore case,
 * number and GUID formatting, and the translation of shared texts. The tests are direct calls with
 * literal expectations, except the last one, which builds a small gettext catalog below the
 * temporary directory, binds it to its text domain and switches LANGUAGE and the message locale
 * for one lookup. Both settings belong to the whole process, so they are put back afterwards.
 */
#include <gtest/gtest.h>
#include <libintl.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kvq/guid.h"
#include "kvq/text.h"

using namespace kvq;

TEST(Text, Utf8RoundTripAndInvalidInput) {
    const std::u16string t = u"Grüße € \U0001F600";
    EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(t)), t);
    EXPECT_EQ(Utf16ToUtf8(u"ß"), "\xC3\x9F");
    EXPECT_FALSE(TryUtf8ToUtf16("a\xC3"));         // cut sequence
    EXPECT_FALSE(TryUtf8ToUtf16("\xC0\xAF"));      // overlong
    EXPECT_FALSE(TryUtf8ToUtf16("\xED\xA0\x80"));  // surrogate
    // The literal is split because "\xFFb" would be read as one hex escape. The bad byte alone
    // becomes U+FFFD and decoding goes on with the "b".
    EXPECT_EQ(Utf8ToUtf16("a\xFF"
                          "b"),
              u"a\uFFFDb");
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(Text, Windows1252BothWays) {
    EXPECT_EQ(AnsiToUtf16("\x80\x81\x9F\xE4\xDF"), u"€\u0081Ÿäß");
    EXPECT_EQ(Utf16ToAnsi(u"€\u0081Ÿäß"), "\x80\x81\x9F\xE4\xDF");
    // A surrogate pair counts as one character here: the emoji gives one "?", not two.
    EXPECT_EQ(Utf16ToAnsi(u"a\u0100\U0001F600b"), "a??b");
}

TEST(Text, CaseBlindComparisons) {
    EXPECT_TRUE(SameText(u"Ärger", u"äRGER"));
    EXPECT_FALSE(SameText(u"Ärger", u"Ärgern"));
    // ß matches "SS", so a match can differ in length from the text searched for.
    EXPECT_TRUE(ContainsText(u"die große straße", u"GROSSE"));
    EXPECT_TRUE(ContainsText(u"archiv", u"CHI"));
    EXPECT_FALSE(ContainsText(u"archiv", u""));
    EXPECT_EQ(AsciiLower(u"ShowHeaderÄ"), u"showheaderÄ");
    EXPECT_EQ(LowerCase(u"ÄBC"), u"äbc");
}

TEST(Text, IntToStr) {
    EXPECT_EQ(IntToStr(0), u"0");
    EXPECT_EQ(IntToStr(-42, 4), u"-0042");
    EXPECT_EQ(IntToStr(INT64_MIN), u"-9223372036854775808");
}

TEST(Guid, RandomVersion4BracedUpperCase) {
    const std::u16string a = NewGuid(), b = NewGuid();
    ASSERT_EQ(a.size(), 38u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a[0], u'{');
    EXPECT_EQ(a[37], u'}');
    EXPECT_EQ(a[15], u'4');
    EXPECT_NE(std::u16string(u"89AB").find(a[20]), std::u16string::npos);
    for (size_t i = 1; i < 37; ++i) {
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            EXPECT_EQ(a[i], u'-');
        } else {
            EXPECT_TRUE((a[i] >= u'0' && a[i] <= u'9') || (a[i] >= u'A' && a[i] <= u'F')) << i;
        }
    }
    EXPECT_FALSE(IsNullGuid(a));
    EXPECT_TRUE(IsNullGuid(kNullGuid));
}

namespace {

// Writes a catalog of the text domain "Shared36" (GNU .mo, UTF-8) below `dir`.
void write_catalog(const std::string& dir, const std::string& msgid, const std::string& msgstr) {
    const std::string header = "Content-Type: text/plain; charset=UTF-8\n";
    const std::string ids[2] = {"", msgid}, strs[2] = {header, msgstr};
    std::string data;
    auto u32 = [&data](uint32_t v) { data.append(reinterpret_cast<const char*>(&v), 4); };
    // The .mo header is seven 32-bit words, so the first table starts at 28. Each table holds two
    // entries of 8 bytes: translations start at 44 and the strings at 60.
    const uint32_t n = 2, origs = 28, trans = origs + 8 * n;
    uint32_t at = trans + 8 * n;
    u32(0x950412de);
    u32(0);
    u32(n);
    u32(origs);
    u32(trans);
    u32(0);
    u32(at);
    std::string blob;
    for (const auto* table : {ids, strs})
        for (int i = 0; i < 2; ++i) {
            u32(uint32_t(table[i].size()));
            // Offsets count the closing NUL of each string, lengths do not.
            u32(at + uint32_t(blob.size()));
            blob += table[i] + '\0';
        }
    data += blob;
    std::filesystem::create_directories(dir + "/de/LC_MESSAGES");
    std::ofstream(dir + "/de/LC_MESSAGES/Shared36.mo", std::ios::binary) << data;
}

}  // namespace

TEST(Text, SharedTextsGoThroughTheCatalog) {
    EXPECT_EQ(TranslateShared(u"Eintrag für Größe"), u"Eintrag für Größe");  // no catalog
    const std::string dir = testing::TempDir() + "/kvq_locale";
    write_catalog(dir, "Nicht erlaubte Zeichen: ", "Zeichen, die nicht gehen – ");
    bindtextdomain("Shared36", dir.c_str());
    const char* old = std::getenv("LANGUAGE");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    ::setenv("LANGUAGE", "de", 1);
    // gettext ignores LANGUAGE while the message locale is "C".
    std::setlocale(LC_MESSAGES, "de_DE.UTF-8");
    EXPECT_EQ(TranslateShared(u"Nicht erlaubte Zeichen: "), u"Zeichen, die nicht gehen – ");
    std::setlocale(LC_MESSAGES, "C");
    if (old)
        ::setenv("LANGUAGE", saved.c_str(), 1);
    else
        ::unsetenv("LANGUAGE");
}

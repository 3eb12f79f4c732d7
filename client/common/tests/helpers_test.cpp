/*
 * Pins down the helpers that turn intake text, scrambled strings, environment references and file
 * masks into usable values. Four of the five tests walk a table of inputs and expected results and
 * print the failing row, so a new rule is best added as a row. Failure shows up here as an
 * ordinary value: the caller's default, an empty string, an unchanged reference or an empty list.
 * The environment and file search tests work on real process state, with variables set through
 * setenv and a folder tree built below the temporary directory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kvq/common_files.h"
#include "kvq/common_methods.h"
#include "kvq/credentials.h"
#include "kvq/text.h"

using namespace kvq;
namespace fs = std::filesystem;

// Dots mean day first and a leading four-digit year means ISO order under the locales tried; only
// the slash form needs the locale, so 03/05/2024 is month first under 1033 and day first under
// 1031. A two-digit year or missing separators give the caller's default, and a date inside a
// sentence is still found.
TEST(IntakeHelpers, DetectDateFormat) {
    const struct {
        std::u16string value;
        int locale;
        std::u16string want;
    } cases[] = {
        {u"05.03.2024 14:07", 1031, u"%d.%m.%Y"},
        {u"5.3.2024", 1033, u"%d.%m.%Y"},
        {u"2024-03-05", 1031, u"%Y-%m-%d"},
        {u"03/05/2024", 1033, u"%m/%d/%Y"},
        {u"03/05/2024", 1031, u"%d/%m/%Y"},
        {u"05.03.24", 1031, u"DEFAULT"},
        {u"05032024", 1031, u"DEFAULT"},
        {u"Rechnung vom 5.3.2024 bezahlt", 1031, u"%d.%m.%Y"},
        {u"", 1031, u"DEFAULT"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DetectDateFormat(c.value, u"DEFAULT", c.locale), c.want)
            << Utf16ToUtf8(c.value) << " under " << c.locale;
    // The encoding after the dot and the modifier after @ play no part in the lookup. Unknown,
    // empty and "C" names fall back to 1033.
    for (auto [name, id] : std::vector<std::pair<const char*, int>>{
             {"de_DE.UTF-8", 1031}, {"de_DE@euro", 1031}, {"en_US.UTF-8", 1033},
             {"C", 1033}, {"", 1033}, {"xx_YY", 1033}, {"de_AT.UTF-8", 3079}})
        EXPECT_EQ(LocaleIdOf(name), id) << name;
}

TEST(IntakeHelpers, DecodeHexXorCyclic) {
    const std::u16string key30 = u"0102030405060708090A0B0C0D0E0F";
    // "A" .. "P": sixteen bytes, the sixteenth with the key's first pair again
    std::u16string sixteen;
    for (int k = 0; k < 16; ++k) {
        // For k = 0 this is 0x41 ^ 1 = 0x40, written "40"; for k = 15 the key index is back at 0,
        // so 'P' gives 0x50 ^ 1 = 0x51.
        const int v = ('A' + k) ^ ((k % 15) + 1);
        const char16_t hex[] = u"0123456789ABCDEF";
        sixteen += hex[v >> 4];
        sixteen += hex[v & 15];
    }
    // Bad input and empty input both come back as an empty string, so this function cannot tell
    // them apart. Key 00 leaves the bytes as they are, which lets the encoding rows be read
    // directly: after FF FE come 41 00, 20 00 and AC 20, and the odd 99 is dropped. The one-digit
    // key A counts as 0x0A, and 0x4B ^ 0x0A = 0x41.
    const struct {
        const char* what;
        std::u16string text, key, want;
    } cases[] = {
        {"empty", u"", u"00", u""},
        {"odd length", u"414", u"00", u""},
        {"non-hex digit", u"41G1", u"00", u""},
        {"empty key", u"41", u"", u""},
        {"upper and lower case digits", u"4a6B", u"00", u"Jk"},
        {"FF FE: UTF-16LE, final odd byte dropped", u"FFFE41002000AC2099", u"00", u"A \u20ac"},
        {"lone FF is ANSI", u"FF", u"00", u"\u00ff"},
        {"code page 1252", u"80", u"00", u"\u20ac"},
        {"key reused after 15 bytes", sixteen, key30, u"ABCDEFGHIJKLMNOP"},
        {"one-digit key", u"4B", u"A", u"A"},
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeHexXorCyclic(c.text, c.key), c.want) << c.what;
    // with an even key it reads what the server scrambles
    for (std::u16string text : {u"admin", u"Gr\u00fc\u00dfe aus K\u00f6ln", u"Preis 5 \u20ac",
                                u"a password well beyond fifteen bytes, so the key wraps"})
        EXPECT_EQ(DecodeHexXorCyclic(EncodeHexXor(text, GlobalKey()), GlobalKey()), text);
}

TEST(IntakeHelpers, Cleaners) {
    const struct {
        const char* what;
        // A plain function pointer lets the three cleaners share one table, so they must keep the
        // same signature.
        std::u16string (*fn)(std::u16string_view);
        std::u16string in, out;
    } cases[] = {
        {"sql: trim, then semicolons", CleanTextForSql, u"\t a \\ b ;\r\n", u"a \\\\ b "},
        {"sql: semicolons alone", CleanTextForSql, u";;;", u""},
        {"sql: blanks between semicolons", CleanTextForSql, u"; ;", u" "},
        {"quotes", EscapeQuotesForSql, u" O'Neil; ", u"O\\'Neil"},
        {"quotes keep the backslash", EscapeQuotesForSql, u"a\\b", u"a\\b"},
        {"normalize: hyphen runs", NormalizeValue, u"a---b", u"a-b"},
        {"normalize: removal before collapsing", NormalizeValue, u"a-'-b", u"a-b"},
        {"normalize: removed set", NormalizeValue, u"'\"`\\!*?{}x|;", u"x|;"},
        {"normalize: no-break grouping goes, blank stays", NormalizeValue,
         u" 1\u00a0234 567 ", u"1234 567"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.what;
}

TEST(IntakeHelpers, ExpandEnvVars) {
    // Environment names are case-sensitive on Linux, yet the rows expect a match whatever the
    // case. The mixed-case variable shows that the stored name may differ from the reference too.
    setenv("KVQ_T_HOME", "/srv/velkorn", 1);
    setenv("Kvq_T_Mixed", "mixed", 1);
    unsetenv("KVQ_T_NONE");
    // Unknown names stay in the text with their percent signs. In the "100% sure" row the stray
    // sign pairs with the one before KVQ_T_HOME, so even the known name stays unexpanded. Trailing
    // blanks are cut also when nothing is expanded.
    const struct {
        std::u16string in, out;
    } cases[] = {
        {u"%KVQ_T_HOME%/jobs/a.job", u"/srv/velkorn/jobs/a.job"},
        {u"%kvq_t_home%", u"/srv/velkorn"},
        {u"%KVQ_T_MIXED%-%Kvq_T_Mixed%", u"mixed-mixed"},
        {u"%KVQ_T_NONE%/x", u"%KVQ_T_NONE%/x"},
        {u"100% sure %KVQ_T_HOME%", u"100% sure %KVQ_T_HOME%"},
        {u"%%x", u"%%x"},
        {u"no references  \t", u"no references"},
        {u"", u""},
    };
    for (const auto& c : cases) EXPECT_EQ(ExpandEnvVars(c.in), c.out) << Utf16ToUtf8(c.in);
}

TEST(IntakeHelpers, FindFilesRecursive) {
    std::string tmpl = (fs::temp_directory_path() / "kvqfind-XXXXXX").string();
    const fs::path root = mkdtemp(tmpl.data());
    for (const char* f : {"a.iev", "B.IEV", "c.ievx", "d.txt", "sub/e.iev", "sub/deep/f.iev"}) {
        fs::create_directories((root / f).parent_path());
        std::ofstream(root / f) << "x";
    }
    // A folder whose name fits the mask must not be listed as a file.
    fs::create_directory(root / "dir.iev");
    fs::create_directory_symlink(root, root / "sub" / "loop");
    const std::u16string r = Utf8ToUtf16(root.string());
    // Seeds the list with one entry to prove that the search appends instead of clearing, then
    // cuts the root off each path so that the expectations do not depend on the random folder
    // name.
    auto find = [&](std::u16string folder, std::u16string mask, bool recurse, bool check) {
        std::vector<std::u16string> list{u"kept"};
        FindFilesRecursive(list, folder, mask, recurse, check);
        EXPECT_EQ(list.front(), u"kept");
        list.erase(list.begin());
        std::vector<std::string> out;
        for (auto& p : list) out.push_back(Utf16ToUtf8(p.substr(r.size())));
        return out;
    };
    // The order of entries within a folder is up to the file system, so results are sorted
    // wherever that order could show.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(find(r, u"*.iev", false, true)), (std::vector<std::string>{"/B.IEV", "/a.iev"}));
    EXPECT_EQ(sorted(find(r + u"/", u"*.iev", false, true)),
              sorted(find(r, u"*.iev", false, true)));
    EXPECT_EQ(sorted(find(r, u"*.iev", false, false)),
              (std::vector<std::string>{"/B.IEV", "/a.iev"}));
    EXPECT_EQ(sorted(find(r, u"*.iev*", false, false)),
              (std::vector<std::string>{"/B.IEV", "/a.iev", "/c.ievx"}));
    // With the check on, a mask whose extension holds a wildcard finds nothing, though the same
    // mask without the check finds three files.
    EXPECT_EQ(find(r, u"*.iev*", false, true), std::vector<std::string>{});
    // subfolders first, depth first; the link back to the top is not followed
    const auto all = find(r, u"*.iev", true, true);
    // Must stop the test here, since the next lines index four entries. Following the loop link
    // would give more.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], "/sub/deep/f.iev");
    EXPECT_EQ(all[1], "/sub/e.iev");
    EXPECT_EQ(sorted({all[2], all[3]}), (std::vector<std::string>{"/B.IEV", "/a.iev"}));
    EXPECT_EQ(find(r + u"/missing", u"*.*", true, false), std::vector<std::string>{});
    EXPECT_EQ(sorted(find(r + u"/sub", u"*.*", false, false)),
              std::vector<std::string>{"/sub/e.iev"});
    // remove_all deletes the loop link itself and does not walk through it.
    fs::remove_all(root);
}

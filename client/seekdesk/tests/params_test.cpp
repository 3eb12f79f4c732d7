/*
 * Checks the text forms in which parameters travel between programs, and the file helpers. Item
 * lists are packed into a binary record and unpacked, joined into a command line and split again,
 * or split from a text form with its own rules. The start arguments are walked twice, once for the
 * text to hand over and once for the interval and logging switch. Nearly all of it is tables of
 * input and expected output; only the file name test needs a directory on disk.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kvq/text.h"
#include "seekdesk/params.h"

using namespace seekdesk;
namespace fs = std::filesystem;

TEST(Params, CopyDataRecord) {
    const std::string rec = EncodeCopyData({u"-V:x", u"-GO"});
    // Each item is UTF-16, low byte first, with a zero unit after it, and one more zero unit ends
    // the list: (4 + 1 + 3 + 1 + 1) * 2 = 20 bytes.
    EXPECT_EQ(rec.size(), 20u);
    // The length is given because the literal holds zero bytes, at the first of which the string
    // would otherwise end.
    EXPECT_EQ(rec, std::string("-\0V\0:\0x\0\0\0-\0G\0O\0\0\0\0\0", 20));
    EXPECT_EQ(DecodeCopyData(rec), (Items{u"-V:x", u"-GO"}));
    EXPECT_EQ(DecodeCopyData(EncodeCopyData({u"K\u00f6ln \u20ac"})), Items{u"K\u00f6ln \u20ac"});
    EXPECT_EQ(EncodeCopyData({}).size(), 2u);
    // the list ends at the first empty text; a cut record keeps its whole items
    EXPECT_EQ(DecodeCopyData(EncodeCopyData({u"a", u"", u"b"})), Items{u"a"});
    // The b has no zero unit after it, so it counts as cut off and is dropped.
    EXPECT_EQ(DecodeCopyData(std::string("a\0\0\0b\0", 6)), Items{u"a"});
}

TEST(Params, HandOverAndShowArgs) {
    // The interval is given in seconds and kept in milliseconds: 30 gives 30000, $1F is 31 and
    // gives 31000. -debug, -time and a number after it are left out of the text. In -time -debug
    // the second word still switches logging on, and the interval is 0. Switches are matched by
    // letter case, so -Time is handed over like any other word. Blanks are quoted behind -l:, -L:
    // and -A:, but not behind -V:.
    const struct {
        Items args;
        std::u16string text;
        bool intervalSet;
        int64_t intervalMs;
        bool logOn;
    } cases[] = {
        {{}, u"", false, 0, false},
        {{u"x", u"-debug", u"-time", u"30", u"-l:Mein Profil"}, u"x -l:\"Mein Profil\"", true,
         30000, true},
        {{u"-A:Rechnungen Eingang", u"-L:Post"}, u"-A:\"Rechnungen Eingang\" -L:Post", false, 0,
         false},
        {{u"-time"}, u"", true, 0, false},
        {{u"-time", u"12abc"}, u"", true, 12000, false},
        {{u"-time", u" $1F"}, u"", true, 31000, false},
        {{u"-time", u"0x10"}, u"", true, 16000, false},
        {{u"-time", u"-debug"}, u"", true, 0, true},
        {{u"-Time", u"5"}, u"-Time 5", false, 0, false},
        {{u"-V:a b"}, u"-V:a b", false, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HandOverText(c.args), c.text) << kvq::Utf16ToUtf8(c.text);
        const ShowArgs s = WalkShowArgs(c.args);
        EXPECT_EQ(s.intervalSet, c.intervalSet) << kvq::Utf16ToUtf8(c.text);
        EXPECT_EQ(s.intervalMs, c.intervalMs) << kvq::Utf16ToUtf8(c.text);
        EXPECT_EQ(s.logOn, c.logOn) << kvq::Utf16ToUtf8(c.text);
    }
    EXPECT_EQ(LeadingInt(u""), 0);
    EXPECT_EQ(LeadingInt(u"-7x"), -7);
    EXPECT_EQ(LeadingInt(u"abc"), 0);
}

TEST(Params, ViewerTexts) {
    const struct {
        Items items;
        std::u16string joined;
    } joins[] = {
        {{u"-L:Eingang Post", u"-V:Rechnung", u"-GO"}, u"\"-L:Eingang Post\" -V:Rechnung -GO"},
        {{u"-V:sagte \"ja\""}, u"\"-V:sagte \"\"ja\"\"\""},
        {{u""}, u"\"\""},
        {{u"", u"-W:"}, u" -W:"},
        {{u"a\tb"}, u"\"a\tb\""},
    };
    for (const auto& j : joins) {
        EXPECT_EQ(JoinViewerParams(j.items), j.joined) << kvq::Utf16ToUtf8(j.joined);
        // what the started viewer reads back from its command line
        Items back = j.items;
        // Joined, this list starts with a bare blank, which the splitter skips as leading space,
        // so the empty item cannot come back. A lone empty item is written as a pair of quotes and
        // survives.
        if (back.size() == 2 && back[0].empty()) back.erase(back.begin());  // unquoted empty item
        EXPECT_EQ(SplitCommandLine(j.joined), back) << kvq::Utf16ToUtf8(j.joined);
    }
    // Here each blank separates, so two in a row enclose an empty item, and a backslash keeps a
    // blank inside one. A blank at the very end opens no further item.
    const struct {
        std::u16string text;
        Items items;
    } texts[] = {
        {u"a b", {u"a", u"b"}},
        {u"a\\ b", {u"a b"}},
        {u"a  b", {u"a", u"", u"b"}},
        {u" -W:", {u"", u"-W:"}},
        {u"a ", {u"a"}},
        {u"", {}},
    };
    for (const auto& t : texts) EXPECT_EQ(SplitTextForm(t.text), t.items) << kvq::Utf16ToUtf8(t.text);
    // Backslashes count as escapes only in front of a quote: three and a quote give one backslash
    // and a literal quote, two and a quote give one backslash and close the quoting. Elsewhere
    // they stay as written. An unclosed quote runs to the end of the line.
    const struct {
        std::u16string line;
        Items args;
    } lines[] = {
        {u"x -l:\"Mein Profil\"", {u"x", u"-l:Mein Profil"}},
        {u"  a\t\tb  ", {u"a", u"b"}},
        {u"\"\"", {u""}},
        {u"a\\\\\\\"b", {u"a\\\"b"}},
        {u"\"c:\\dir\\\\\" x", {u"c:\\dir\\", u"x"}},
        {u"c:\\dir\\x", {u"c:\\dir\\x"}},
        {u"\"open", {u"open"}},
    };
    for (const auto& l : lines) EXPECT_EQ(SplitCommandLine(l.line), l.args) << kvq::Utf16ToUtf8(l.line);
}

TEST(Params, FileNames) {
    std::string tmpl = (fs::temp_directory_path() / "seekdesk-XXXXXX").string();
    const fs::path dir = mkdtemp(tmpl.data());
    const std::u16string d = kvq::Utf8ToUtf16(dir.string());
    // The result is the bare name, without folder or extension; the extension only serves to look
    // for existing files.
    EXPECT_EQ(UniqueFileName(d, u"Screenshot", u".png"), u"Screenshot");
    std::ofstream(dir / "Screenshot.png") << "x";
    EXPECT_EQ(UniqueFileName(d + u"/", u"Screenshot", u".png"), u"Screenshot_1");
    std::ofstream(dir / "Screenshot_1.png") << "x";
    EXPECT_EQ(UniqueFileName(d, u"Screenshot", u".png"), u"Screenshot_2");
    std::ofstream(dir / "screenshot_3.PNG") << "x";
    // The mask ignores letter case, so screenshot_3.PNG is the third file. The ? stands for one
    // character, which leaves out Screenshot.png below.
    EXPECT_EQ(CountMaskFiles(d + u"/*.png"), 3);
    EXPECT_EQ(CountMaskFiles(d + u"/Screenshot_?.png"), 2);
    EXPECT_EQ(CountMaskFiles(d + u"/missing/*"), 0);
    fs::remove_all(dir);
    const std::u16string version = GetFileVersionText();
    EXPECT_EQ(std::count(version.begin(), version.end(), u'.'), 3) << kvq::Utf16ToUtf8(version);
}

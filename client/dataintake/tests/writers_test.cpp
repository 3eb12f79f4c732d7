// Writers that need no database: link names, the end of a text and the
// full text cut to what one statement carries.
#include <gtest/gtest.h>

#include "kvq/dataintake/writers.h"
#include "kvq/text.h"

using namespace kvq;
using namespace kvq::intake;

namespace {

std::vector<std::string> u8(const std::vector<std::u16string>& v) {
    std::vector<std::string> r;
    for (const auto& s : v) r.push_back(Utf16ToUtf8(s));
    return r;
}

}  // namespace

TEST(IntakeWriters, SplitDocLinks) {
    const std::vector<std::pair<const char16_t*, std::vector<std::string>>> cases = {
        {u"A; B ;;C", {"A", "B", ";C"}},
        {u" ; A", {";A"}},
        {u"A;", {"A"}},
        {u"", {}},
        {u"   ", {}},
        {u"A;;;B", {"A", ";", "B"}},
        {u"A; ;B", {"A", "B"}},
        {u"Rechnung 2024;Lieferschein", {"Rechnung 2024", "Lieferschein"}},
    };
    for (const auto& [text, names] : cases) EXPECT_EQ(u8(SplitDocLinks(text)), names) << Utf16ToUtf8(text);
    EXPECT_EQ(Utf16ToUtf8(RightChars(u"abcdef", 2)), "ef");
    EXPECT_EQ(Utf16ToUtf8(RightChars(u"abcdef", 10)), "abcdef");
    EXPECT_EQ(Utf16ToUtf8(RightChars(u"abcdef", 0)), "");
}

// The cut keeps whole characters and the UTF-8 form below the limit less
// its margin (a quarter of small limits): multi-byte text no longer
// overruns the server's packet.
TEST(IntakeWriters, FullTextCutToTheStatementLimit) {
    Intake intake("/nonexistent");
    std::vector<std::string> lines;
    intake.Console = [&](std::u16string_view t) { lines.push_back(Utf16ToUtf8(t)); };
    struct Case {
        std::u16string text;
        int64_t limit;
        size_t keep;  // UTF-16 units
    };
    const std::u16string ascii(800, u'a'), umlauts(400, u'ä'), euro(300, u'€');
    std::u16string clefs;
    for (int i = 0; i < 200; ++i) clefs += u"\U0001D11E";  // 4 bytes, a surrogate pair each
    const std::vector<Case> cases = {
        {ascii.substr(0, 749), 1000, 749},  // budget 750 bytes: below it, unchanged
        {ascii.substr(0, 750), 1000, 749},
        {ascii, 1000, 749},
        {umlauts, 1000, 374},  // 2 bytes each: 748 bytes
        {euro, 1000, 249},     // 3 bytes each: 747 bytes
        {clefs, 1000, 374},    // 187 pairs: 748 bytes, never half a pair
        {u"", 1000, 0},
        {std::u16string(1048576 - 65536 - 1, u'x'), 1048576, 1048576 - 65536 - 1},
        {std::u16string(1048576, u'x'), 1048576, 1048576 - 65536 - 1},
    };
    for (const auto& c : cases) {
        const std::u16string cut = trim_vtx_for_mysql(intake, c.text, c.limit);
        EXPECT_EQ(cut.size(), c.keep) << c.text.size() << " units, limit " << c.limit;
        EXPECT_EQ(cut, c.text.substr(0, c.keep));
        EXPECT_LT(static_cast<int64_t>(Utf16ToUtf8(cut).size()), c.limit - std::min<int64_t>(kFulltextMargin, c.limit / 4));
    }
    EXPECT_TRUE(lines.empty());
    // without a database the server's value cannot be read: the default
    const std::u16string cut = trim_vtx_for_mysql(intake, std::u16string(2000000, u'x'));
    EXPECT_EQ(cut.size(), size_t(1048576 - 65536 - 1));
    EXPECT_EQ(lines, std::vector<std::string>{
                         "Konnte max_allowed_packet nicht ermitteln. Setzte Volltext auf Standardgröße"});
}

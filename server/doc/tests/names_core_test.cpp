#include <gtest/gtest.h>

#include "names_core.h"

namespace {

TEST(CleanFilename, RemovesForbiddenAndControlCharacters) {
    struct Case {
        std::u32string in, want;
    };
    const Case cases[] = {
        {U"a\\b/c:d*e?f\"g<h>i|j&k", U"abcdefghijk"},
        {U"tab\there\nline", U"tab\there\nline"},
        {U"cr\rnel\u0085del\u007fbell\u0007", U"crneldelbell"},
        {U"\u00a0ä € 名前.pdf", U"\u00a0ä € 名前.pdf"},  // U+00A0 is past the C1 block
        {U"", U"unbenannt"},
        {U"/\\:", U"unbenannt"},
        {U".", U"unbenannt"},
        {U"..", U"unbenannt"},
        {U"./..", U"..."},  // three dots are a plain name
        {U" .. ", U" .. "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vkdoc::clean_filename(c.in), c.want);
    }
}

TEST(CleanString, KeepsFileNameCharacters) {
    EXPECT_EQ(vkdoc::clean_string(U"a\\b/c:\r\n\t\u009f"), U"a\\b/c:\n\t");
    EXPECT_EQ(vkdoc::clean_string(U""), U"");
}

}  // namespace

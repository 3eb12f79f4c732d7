/*
 * Checks the cleaning of file names and texts against tables of inputs and wanted results. The
 * strings are UTF-32, so one element is one code point, while the limit under test counts UTF-8
 * bytes; the long cases are chosen so that the two differ. File names are tried at the full limit
 * and again with room held back for the caller, and plain texts are tried for the characters they
 * keep.
 */
#include <gtest/gtest.h>

#include "names_core.h"

namespace {

std::u32string times(std::u32string_view s, int n) {
    std::u32string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(CleanFilename, MakesOneSafeNameOfAnyName) {
    struct Case {
        std::u32string in, want;
    };
    // In the long cases the extension comes off the 255 bytes first: ".txt" leaves 251, which
    // holds 125 two-byte letters, and ".pdf" leaves room for 83 three-byte ones.
    const Case cases[] = {
        {U"a\\b/c:d*e?f\"g<h>i|j&k", U"abcdefghijk"},
        {U"tab\there\nline", U"tab\there\nline"},
        {U"cr\rnel\u0085del\u007fbell\u0007", U"crneldelbell"},
        {U"\u00a0ä € 名前.pdf", U"\u00a0ä € 名前.pdf"},  // U+00A0 is past the C1 block
        {U"Akte Müller.txt", U"Akte Müller.txt"},
        {U"Rechnung Zahnbürsten.pdf", U"Rechnung Zahnbürsten.pdf"},
        {U"請求書 2026年.tif", U"請求書 2026年.tif"},
        {U"Урок 📄🎉.docx", U"Урок 📄🎉.docx"},
        {U"Straße \u0301\u200d.txt", U"Straße \u0301\u200d.txt"},  // combining mark, joiner
        {U"lone \xd800 surrogate", U"lone  surrogate"},
        // leading dots: no hidden file, never "." or "..", never ".upload-…"
        {U".bashrc", U"bashrc"},
        {U"...Akte.pdf", U"Akte.pdf"},
        {U".upload-abc123", U"upload-abc123"},
        {U"Akte..pdf.", U"Akte..pdf."},
        {U" .. ", U" .. "},
        {U"", U"unbenannt"},
        {U"/\\:", U"unbenannt"},
        {U".", U"unbenannt"},
        {U"..", U"unbenannt"},
        {U"./..", U"unbenannt"},
        {U".pdf", U"pdf"},
        // 255 bytes of UTF-8 at most, cut between characters, the extension kept
        {times(U"a", 255), times(U"a", 255)},
        {times(U"a", 256), times(U"a", 255)},
        {times(U"Ä", 150) + U".txt", times(U"Ä", 125) + U".txt"},
        {times(U"名", 100) + U".pdf", times(U"名", 83) + U".pdf"},
        {times(U"📄", 70) + U".docx", times(U"📄", 62) + U".docx"},
        {U"x" + times(U"📄", 70), U"x" + times(U"📄", 63)},
        // a "extension" too long to be one is cut like the rest
        {U"a." + times(U"b", 300), U"a." + times(U"b", 253)},
        {times(U"ü", 200) + U".&pdf", times(U"ü", 125) + U".pdf"},
    };
    for (const auto& c : cases) {
        const std::u32string got = vkdoc::clean_filename(c.in);
        EXPECT_EQ(got, c.want) << "case of " << c.in.size() << " characters";
        EXPECT_LE(vkdoc::utf8_length(got), vkdoc::kMaxFileNameBytes);
    }
}

TEST(CleanFilename, LeavesTheRoomACallerKeeps) {
    struct Case {
        std::u32string in;
        std::size_t room;
        std::u32string want;
    };
    // The room comes off before the extension: 255 - 24 - 4 leaves 227 bytes, enough for 113
    // two-byte letters. A room of 500 counts as 128, so 127 remain.
    const Case cases[] = {
        {times(U"a", 300), 30, times(U"a", 225)},
        {times(U"Ä", 150) + U".txt", 24, times(U"Ä", 113) + U".txt"},
        {times(U"a", 300), 500, times(U"a", 127)},  // never more than 128
        {U"Akte Müller", 40, U"Akte Müller"},
        {U"", 10, U"unbenannt"},
    };
    for (const auto& c : cases) EXPECT_EQ(vkdoc::clean_filename(c.in, c.room), c.want) << c.room;
}

TEST(CleanString, KeepsFileNameCharacters) {
    // Unlike clean_filename, this keeps the separators and leaves an empty text empty.
    EXPECT_EQ(vkdoc::clean_string(U"a\\b/c:\r\n\t\u009f"), U"a\\b/c:\n\t");
    EXPECT_EQ(vkdoc::clean_string(U""), U"");
}

}  // namespace

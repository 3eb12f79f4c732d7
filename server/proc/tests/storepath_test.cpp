// Joining and splitting of storage paths.
#include "vkproc/storepath.h"

#include <gtest/gtest.h>

namespace sp = vkp::storepath;

// The cases fix where "/" is put in: none after a part that ends in either separator, none in
// front when the first part is empty, and one at the end when the last part is empty.
TEST(StorePath, Join) {
    struct Case {
        std::initializer_list<std::string_view> parts;
        const char* want;
    } cases[] = {
        {{"/srv/nrs", "ArchivA", "032024", "07"}, "/srv/nrs/ArchivA/032024/07"},
        {{"/srv/nrs/", "x"}, "/srv/nrs/x"},
        {{"C:\\store\\", "x"}, "C:\\store\\x"},       // a stored Windows root keeps its form
        {{"kvqstore0", "/abs/rs", "2024"}, "/abs/rs/2024"},  // an absolute part replaces
        {{"kvqstore0", "\\abs", "2024"}, "\\abs/2024"},
        {{"", "rs", "2024"}, "rs/2024"},
        {{"%ROOT%", "rs", ""}, "%ROOT%/rs/"},
    };
    for (const Case& c : cases) EXPECT_EQ(sp::join(c.parts), c.want);
}

// Dots are refused only when they make up the whole of "." or ".."; "..." and "x.." remain
// ordinary names.
TEST(StorePath, PlainComponent) {
    for (const char* ok : {"Rechnungen", "arc_1", "a.b", "...", "x..", "20240305140709123_ff"})
        EXPECT_TRUE(sp::plain_component(ok)) << ok;
    // The length 3 keeps the NUL inside the view; built from the bare literal it would end after
    // "a".
    for (std::string_view bad : {std::string_view("."), std::string_view(".."),
                                 std::string_view("a/b"), std::string_view("a\\b"),
                                 std::string_view("/etc"), std::string_view("a\0b", 3)})
        EXPECT_FALSE(sp::plain_component(bad)) << bad;
}

TEST(StorePath, Parts) {
    EXPECT_EQ(sp::folder_of("/a/b\\c.pdf"), "/a/b");
    EXPECT_EQ(sp::folder_of("c.pdf"), "");
    // The root keeps its slash, so that a file directly below it differs from a bare file name,
    // whose folder is "".
    EXPECT_EQ(sp::folder_of("/c.pdf"), "/");
    struct Case {
        const char* path;
        const char* ext;
    } cases[] = {{"/a/b.pdf", ".pdf"}, {"/a/b.tar.gz", ".gz"}, {"/a.d/b", ""},
                 {"/a/.profile", ""},  {"C:\\x\\..y.txt", ".txt"}, {"/a/b.", "."}};
    // Only the last component counts, so the dot in "/a.d/b" is no extension, and leading dots
    // start none: "..y.txt" gives ".txt", ".profile" gives "".
    for (const Case& c : cases) EXPECT_EQ(sp::extension_of(c.path), c.ext) << c.path;
}

// Which storage area a stored path lies in, and its place in the other one.
#include "vkproc/storearea.h"

#include <gtest/gtest.h>

namespace sa = vkp::storearea;

TEST(StoreArea, WholeComponentsWithoutRegardToCase) {
    struct Case {
        const char* path;
        const char* area;
        bool in;
    } cases[] = {
        // the demo's pair: "nrs" holds the letters "rs" but is another folder
        {"/var/server/store/rs/2024/03/05/a.pdf", "rs", true},
        {"/var/server/store/nrs/2024/03/05/a.pdf", "rs", false},
        {"/var/server/store/nrs/2024/03/05/a.pdf", "nrs", true},
        {"/srv/velkorn/users/store/nrs/a.tif", "rs", false},
        {"/srv/velkorn/rs.d/a.tif", "rs", false},
        // an area named like the start of the other one
        {"/store/archiv/2024/a.pdf", "archiv", true},
        {"/store/archiv_nrs/2024/a.pdf", "archiv", false},
        {"/store/archiv_nrs/2024/a.pdf", "archiv_nrs", true},
        // case of the letters, both separators, doubled separators
        {"/store/RS/2024/a.pdf", "rs", true},
        {"/store/rs/2024/a.pdf", "RS", true},
        {"D:\\Archiv\\RS\\2024\\A.PDF", "rs", true},
        {"D:\\Archiv\\NRS\\2024\\A.PDF", "RS", false},
        {"/store//rs//a.pdf", "rs", true},
        {"/store/\xC3\x84rchiv/a.pdf", "\xC3\xA4RCHIV", true},  // Ä and ä
        // an area given as a root path: its components as one run
        {"/srv/archiv/rs/2024/a.pdf", "/srv/archiv/rs/", true},
        {"/srv/archiv/nrs/2024/a.pdf", "/srv/archiv/rs", false},
        {"d:\\archiv_rs\\y1\\07\\doc.tif", "D:\\Archiv_RS", true},
        {"/other/archiv/x/rs/a.pdf", "/srv/archiv/rs", false},
        // no area: no path lies in it
        {"/store/rs/a.pdf", "", false},
        {"/store/rs/a.pdf", "/", false},
        {"", "rs", false},
    };
    for (const Case& c : cases) EXPECT_EQ(sa::in_area(c.path, c.area), c.in) << c.path << " in " << c.area;
}

TEST(StoreArea, SwitchExchangesOnlyTheAreaComponents) {
    struct Case {
        const char* path;
        const char* from;
        const char* to;
        const char* want;  // nullptr: no value
    } cases[] = {
        {"/var/server/store/rs/2024/03/a.pdf", "rs", "nrs", "/var/server/store/nrs/2024/03/a.pdf"},
        {"/var/server/store/nrs/2024/03/a.pdf", "nrs", "rs", "/var/server/store/rs/2024/03/a.pdf"},
        // nothing else changes: the home folder "users", the case of the rest
        {"/srv/velkorn/users/Store/RS/2024/Doc.TIF", "rs", "nrs", "/srv/velkorn/users/Store/nrs/2024/Doc.TIF"},
        // already in the target area, or in none: no value (never "nnrs")
        {"/var/server/store/nrs/a.pdf", "rs", "nrs", nullptr},
        {"/tmp/a.pdf", "rs", "nrs", nullptr},
        {"/store/rs/a.pdf", "rs", "", nullptr},
        {"/store/rs/a.pdf", "", "nrs", nullptr},
        // the last run counts: a storage root may hold a folder of that name
        {"/rs/store/rs/2024/a.pdf", "rs", "nrs", "/rs/store/nrs/2024/a.pdf"},
        // root paths as areas, Windows forms kept
        {"/srv/archiv/rs/a.pdf", "/srv/archiv/rs", "/srv/archiv/nrs/", "/srv/archiv/nrs/a.pdf"},
        {"d:\\archiv_rs\\y1\\doc.tif", "D:\\Archiv_RS", "d:\\archiv_nrs", "d:\\archiv_nrs\\y1\\doc.tif"},
        {"/store/archiv/2024/a.pdf", "archiv", "archiv_nrs", "/store/archiv_nrs/2024/a.pdf"},
    };
    for (const Case& c : cases) {
        std::optional<std::string> got = sa::switch_area(c.path, c.from, c.to);
        if (c.want == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.path << " -> " << *got;
        } else {
            ASSERT_TRUE(got.has_value()) << c.path;
            EXPECT_EQ(*got, c.want);
            EXPECT_TRUE(sa::in_area(*got, c.to)) << *got;
        }
    }
}

TEST(StoreArea, FoldLowersLettersAndKeepsOtherBytes) {
    EXPECT_EQ(sa::fold("ARCHIV_RS"), "archiv_rs");
    EXPECT_EQ(sa::fold("\xC3\x96\xC5\x81\xCE\xA3\xD0\x96"), "\xC3\xB6\xC5\x82\xCF\x83\xD0\xB6");  // ÖŁΣЖ
    EXPECT_EQ(sa::fold("a\xFF" "B"), "a\xFF" "b");  // no UTF-8: the byte stays
}

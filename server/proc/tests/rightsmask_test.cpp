// Merging the rights masks of several rows into one.
#include "vkproc/rightsmask.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace rights = vkp::rights;
using rights::Mask;
using rights::RowMask;

// Each right is a separate bit, so a set of rights is an OR of them: kList | kRead is 1 | 2 = 3. A
// new constant must be a power of two, or the expected masks below would overlap.
constexpr Mask kList = 1, kRead = 2, kModify = 4, kWrite = 8, kHistory = 256, kAdmin = 131072;
// The 1 is widened to Mask before the shift; a plain int shifted by 63 places would be undefined.
constexpr Mask kTop = Mask(1) << 63;  // beyond the named rights, as a 64-member set allows

// The wanted masks are unions, not sums: kRead twice is 2 | 2 = 2, while an addition would give 4,
// which is kModify. A row holding nullopt and a row holding 0 both leave the result as it is.
TEST(RightsMask, RowsMerge) {
    struct Case {
        const char* what;
        std::vector<RowMask> rows;
        Mask want;
    } cases[] = {
        {"no rows", {}, 0},
        {"one row", {kList | kRead}, kList | kRead},
        {"own row and group row add up", {kRead, kModify | kWrite}, kRead | kModify | kWrite},
        {"own row does not replace a wider group row",
         {kList, kList | kRead | kAdmin},
         kList | kRead | kAdmin},
        {"document row widens the archive rows",
         {kList | kRead, kList, kHistory},
         kList | kRead | kHistory},
        {"a narrower later row takes nothing away",
         {kList | kRead | kModify, kList},
         kList | kRead | kModify},
        {"row without a mask grants nothing", {std::nullopt, kRead, std::nullopt}, kRead},
        {"only rows without a mask", {std::nullopt, std::nullopt}, 0},
        {"empty mask grants nothing", {0, kRead}, kRead},
        {"bits above the named rights are kept", {kTop, kRead}, kTop | kRead},
        {"the same right twice", {kRead, kRead}, kRead},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rights::merge_all(c.rows), c.want) << c.what;
        // The order of the rows does not matter.
        std::vector<RowMask> reversed(c.rows.rbegin(), c.rows.rend());
        // The "(reversed)" in the message tells which of the two merges of a case failed.
        EXPECT_EQ(rights::merge_all(reversed), c.want) << c.what << " (reversed)";
    }
}

TEST(RightsMask, OneMoreRow) {
    EXPECT_EQ(rights::merge(kRead, kWrite), kRead | kWrite);
    EXPECT_EQ(rights::merge(kRead, std::nullopt), kRead);
    // With every bit set there is nothing left to add, so the mask must come back unchanged.
    EXPECT_EQ(rights::merge(~Mask(0), kRead), ~Mask(0));
    // Plain masks merge as rows that have one.
    static_assert(rights::merge_all(std::array<Mask, 2>{kList, kRead}) == (kList | kRead));
}

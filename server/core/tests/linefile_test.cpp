#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "logging/linefile.h"

namespace {

// The kept second of a writer's stamps gives what a stamp made afresh
// gives: the same second again, a later one, an earlier one (the clock set
// back), and the milliseconds of each line its own.
TEST(LineStamps, KeptSecondsMatchStampsMadeAfresh) {
    kvq::lines::Stamps stamps;
    const struct {
        std::int64_t sec;
        long nsec;
    } cases[] = {
        {1798466713, 0},         {1798466713, 999999999}, {1798466713, 5000000},
        {1798466714, 123456789}, {1798466714, 1000000},   {1798466600, 42000000},
        {0, 0},                  {1798466713, 7000000},
    };
    for (const auto& c : cases) {
        const std::string want = kvq::lines::stamp(c.sec, c.nsec);
        EXPECT_EQ(stamps.at(c.sec, c.nsec), want) << c.sec << " " << c.nsec;
        EXPECT_EQ(want.size(), 23u) << want;
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <chrono>
#include <system_error>

#include "runner.h"

namespace {

using namespace std::chrono;

TEST(Runner, CollectsOutputAndExitCode) {
    auto t0 = steady_clock::now();
    auto r = kvq::run_program({"/bin/sh", "-c", "printf abc; printf err >&2; exit 3"}, 1200);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "abc");
    EXPECT_EQ(r.err, "err");
    // returned when the program ended, not at the limit of 120 s
    EXPECT_LT(duration<double>(steady_clock::now() - t0).count(), 60.0);
}

TEST(Runner, ArgumentsAreNotInterpretedByAShell) {
    auto r = kvq::run_program({"/bin/echo", "a;b", "$HOME", "`id`"}, 1200);
    EXPECT_EQ(r.out, "a;b $HOME `id`\n");
}

TEST(Runner, LargeOutputDoesNotStall) {
    auto r = kvq::run_program({"/bin/sh", "-c", "head -c 5000000 /dev/zero"}, 300);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out.size(), 5000000u);
}

TEST(Runner, TimeOutStopsTheProgram) {
    auto t0 = steady_clock::now();
    auto r = kvq::run_program({"/bin/sh", "-c", "printf early; exec sleep 30"}, 3);
    double took = duration<double>(steady_clock::now() - t0).count();
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.out, "early");
    // stopped at the limit, long before the program would have ended
    EXPECT_LT(took, 20.0);
    // Limit 0: stopped at the first check.
    auto z = kvq::run_program({"/bin/sleep", "5"}, 0);
    EXPECT_TRUE(z.timed_out);
}

TEST(Runner, MissingProgramThrows) {
    EXPECT_THROW(kvq::run_program({"/nonexistent/program"}, 10), std::system_error);
}

}  // namespace

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "worker/runner.h"

namespace {

using namespace std::chrono;

// run_program on a thread of its own; empty when it has not returned within
// the (generous) deadline.  The thread is left to finish on its own then.
std::optional<kvq::RunResult> returned_within(std::vector<std::string> argv, int limit, seconds deadline) {
    auto done = std::make_shared<std::promise<kvq::RunResult>>();
    std::future<kvq::RunResult> result = done->get_future();
    std::thread([done, argv = std::move(argv), limit] {
        try {
            done->set_value(kvq::run_program(argv, limit));
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    }).detach();
    if (result.wait_for(deadline) != std::future_status::ready) return std::nullopt;
    return result.get();
}

TEST(Runner, CollectsOutputAndExitCode) {
    // returned when the program ended, not at the limit of an hour
    auto r = returned_within({"/bin/sh", "-c", "printf abc; printf err >&2; exit 3"}, 36000, seconds(60));
    ASSERT_TRUE(r) << "run_program did not return when the program ended";
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->out, "abc");
    EXPECT_EQ(r->err, "err");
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
    // stopped at the limit: the program itself would run for a day
    auto r = returned_within({"/bin/sh", "-c", "printf early; exec sleep 86400"}, 3, seconds(60));
    ASSERT_TRUE(r) << "the program was not stopped at its limit";
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->out, "early");
    // Limit 0: stopped at the first check.
    auto z = kvq::run_program({"/bin/sleep", "5"}, 0);
    EXPECT_TRUE(z.timed_out);
}

TEST(Runner, MissingProgramThrows) {
    EXPECT_THROW(kvq::run_program({"/nonexistent/program"}, 10), std::system_error);
}

}  // namespace

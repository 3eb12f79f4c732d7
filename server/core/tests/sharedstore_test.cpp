// The processes' store: sessions, tables, counts and locks, in one process
// with two store handles standing for two server processes.
#include "processes/sharedstore.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

using namespace kvq::shared;

namespace {

struct Two : ::testing::Test {
    int fd = Store::create();
    Store a{fd, 0}, b{fd, 1};
    ~Two() override { ::close(fd); }
};

TEST_F(Two, SessionHeldByConnectionsEndsWithTheLastOnAnyProcess) {
    const SessionKey k{"demo", 7, "abc"};
    ASSERT_TRUE(a.enter(k, 100, -1, true));
    ASSERT_TRUE(b.enter(k, 100, -1, true));
    ASSERT_TRUE(b.find(k));
    EXPECT_EQ(b.find(k)->connections, 2);
    EXPECT_FALSE(a.release(k, 101, true));  // b still holds it
    EXPECT_TRUE(a.find(k));
    EXPECT_TRUE(b.release(k, 102, true));
    EXPECT_FALSE(a.find(k));
    EXPECT_FALSE(a.user_has_session("demo", 7));
}

TEST_F(Two, SessionWithTimeOutLivesUntilItWhateverItsConnections) {
    const SessionKey k{"demo", 7, "abc"};
    ASSERT_TRUE(a.enter(k, 100, 30, true));
    EXPECT_FALSE(a.release(k, 110, true));  // within the time-out
    b.touch(k, 125);                        // activity on the other process
    EXPECT_FALSE(b.release(k, 150, false));
    EXPECT_TRUE(b.release(k, 156, false));  // 125 + 30 passed
    EXPECT_FALSE(a.find(k));
    // A logout ends it at its next release.
    ASSERT_TRUE(a.enter(k, 200, 30, true));
    b.end(k);
    EXPECT_FALSE(a.user_has_session("demo", 7));
    EXPECT_TRUE(a.release(k, 201, true));
}

TEST_F(Two, RestartedProcessDropsWhatItHeld) {
    const SessionKey only_a{"demo", 1, "s1"}, both{"demo", 2, "s2"}, timed{"demo", 3, "s3"};
    a.enter(only_a, 0, -1, true);
    a.enter(both, 0, -1, true);
    b.enter(both, 0, -1, true);
    a.enter(timed, 0, 60, true);
    ASSERT_TRUE(a.take("u:demo:1", 4));
    a.put(kEditLocks, "demo", 100, Value{false, 1, 0});  // held by user 1
    a.put(kEditLocks, "demo", 200, Value{false, 2, 0});  // held by user 2
    Store again(fd, 0);
    again.reset_process();
    EXPECT_FALSE(b.find(only_a));
    ASSERT_TRUE(b.find(both));
    EXPECT_EQ(b.find(both)->connections, 1);
    EXPECT_TRUE(b.find(timed));  // kept by its time-out
    EXPECT_TRUE(b.take("u:demo:1", 1));
    EXPECT_FALSE(b.get(kEditLocks, "demo", 100));  // its holder has no session left
    EXPECT_TRUE(b.get(kEditLocks, "demo", 200));
}

TEST_F(Two, UserConnectionsElsewhereCountOtherProcesses) {
    a.enter({"demo", 5, "x"}, 0, -1, true);
    b.enter({"demo", 5, "y"}, 0, -1, true);
    b.enter({"demo", 5, "y"}, 0, -1, true);
    b.enter({"demo", 6, "z"}, 0, -1, true);
    EXPECT_EQ(a.user_connections_elsewhere("demo", 5), 2);
    EXPECT_EQ(b.user_connections_elsewhere("demo", 5), 1);
    EXPECT_EQ(a.user_connections_elsewhere("other", 5), 0);
}

TEST_F(Two, KeyedTablesKeepOrderAndSurviveDeletionsOfNeighbours) {
    // Many entries, removed in another order: every remaining one is still
    // found (the deletion shifts its neighbours, it never loses one).
    for (int64_t i = 1; i <= 3000; ++i) ASSERT_TRUE(a.put(0, "demo", i * 8192, Value{false, i, 0}));
    for (int64_t i = 1; i <= 3000; i += 2) ASSERT_TRUE(b.erase(0, "demo", i * 8192));
    for (int64_t i = 1; i <= 3000; ++i) {
        auto v = b.get(0, "demo", i * 8192);
        ASSERT_EQ(v.has_value(), i % 2 == 0) << i;
        if (v) {
            EXPECT_EQ(v->i, i);
        }
    }
    auto items = a.items(0, "demo");
    ASSERT_EQ(items.size(), 1500u);
    EXPECT_EQ(items.front().second.first, 2 * 8192);
    EXPECT_EQ(items.back().second.first, 3000 * 8192);
    EXPECT_TRUE(a.items(0, "other").empty());
    EXPECT_TRUE(a.put(1, "demo", 5, Value{true, 0, 1.5}));
    EXPECT_TRUE(a.get(1, "demo", 5)->is_float);
    EXPECT_FALSE(a.get(0, "demo", 5));  // tables apart
}

TEST_F(Two, CountsHoldTheirCapOverAllProcesses) {
    EXPECT_TRUE(a.take("u:demo:1", 2));
    EXPECT_TRUE(b.take("u:demo:1", 2));
    EXPECT_FALSE(a.take("u:demo:1", 2));
    b.give("u:demo:1");
    EXPECT_TRUE(a.take("u:demo:1", 2));
    b.give("u:demo:1");  // nothing more held by b: no effect
    EXPECT_FALSE(b.take("u:demo:1", 2));
}

TEST_F(Two, GenerationsAndCountsText) {
    // One counter per kind of change: a bump of one leaves the others.
    EXPECT_EQ(a.generation("demo", kColumnsGeneration), 0u);
    b.bump_generation("demo", kColumnsGeneration);
    EXPECT_EQ(a.generation("demo", kColumnsGeneration), 1u);
    EXPECT_EQ(a.generation("demo", kRightsGeneration), 0u);
    EXPECT_EQ(a.generation("other", kColumnsGeneration), 0u);
    EXPECT_EQ(a.generation("demo", kGenerations), 0u);  // no such kind
    EXPECT_FALSE(a.counts("demo"));
    EXPECT_TRUE(b.set_counts("demo", "q1=3;q2=0"));
    EXPECT_EQ(*a.counts("demo"), "q1=3;q2=0");
    EXPECT_FALSE(b.set_counts("demo", std::string(100000, 'x')));
    EXPECT_FALSE(a.counts("demo"));  // never a cut text
}

TEST_F(Two, NamedLockExcludesAnotherProcessAndOutlivesADeadHolder) {
    const int id = a.lock_id("altertablelock");
    ASSERT_GE(id, 0);
    EXPECT_EQ(b.lock_id("altertablelock"), id);
    pid_t child = ::fork();
    if (child == 0) {
        Store c(fd, 2);
        c.lock(id, -1);
        ::_exit(0);  // dies holding it
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(a.lock(id, 10));  // taken over from the dead holder
    pid_t other = ::fork();
    if (other == 0) {
        Store c(fd, 2);
        ::_exit(c.try_lock(id) ? 1 : 0);  // held by a: refused
    }
    ::waitpid(other, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    a.unlock(id);
}

}  // namespace

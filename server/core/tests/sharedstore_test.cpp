// The processes' store: sessions, tables, counts and locks, in one process
// with two store handles standing for two server processes.
#include "processes/sharedstore.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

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

// Small tables, filled to the last slot from both processes: each refuses
// the entry that needs a slot (the first refusal told apart, for its log
// line), every removal ends, and the table serves again once emptied.
struct Small : ::testing::Test {
    int fd = Store::create(Sizes{16, 16, 16});
    Store a{fd, 0}, b{fd, 1};
    ~Small() override { ::close(fd); }
};

TEST_F(Small, EveryTableRefusesWhenFullAndServesAgainWhenEmptied) {
    EXPECT_EQ(a.sizes().counters, 16);
    // counts: 15 slots (one always stays empty)
    for (int i = 0; i < 15; ++i)
        ASSERT_EQ((i % 2 ? a : b).take_count("k" + std::to_string(i), 1), Got::Ok) << i;
    EXPECT_EQ(a.take_count("new", 1), Got::FullFirst);
    EXPECT_EQ(b.take_count("new", 1), Got::Full);
    EXPECT_EQ(a.take_count("k1", 2), Got::Ok);  // a key that has its slot still counts
    EXPECT_EQ(a.rate("bucket", 1, 1, 0), Got::Full);
    for (int i = 0; i < 15; ++i) (i % 2 ? a : b).give("k" + std::to_string(i));
    a.give("k1");
    EXPECT_EQ(a.held("k1"), 0);
    EXPECT_EQ(a.take_count("new", 1), Got::Ok);
    // rate buckets: those that have filled up again make room
    for (int i = 0; i < 14; ++i)
        ASSERT_EQ(a.rate("r" + std::to_string(i), 1, 2, 100), Got::Ok) << i;
    EXPECT_EQ(a.rate("late", 1, 2, 100), Got::FullFirst);
    EXPECT_EQ(a.rate("r0", 1, 2, 100), Got::Ok);
    EXPECT_EQ(a.rate("r0", 1, 2, 100), Got::Cap);   // its burst of two is spent
    EXPECT_EQ(b.rate("late", 1, 2, 110), Got::Ok);  // the others refilled and went
    // sessions
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(a.enter({"demo", i, "s"}, 0, -1, true)) << i;
    EXPECT_EQ(b.enter_session({"demo", 99, "s"}, 0, -1, true, 0), Got::FullFirst);
    for (int i = 0; i < 15; ++i) EXPECT_TRUE(a.release({"demo", i, "s"}, 1, true));
    EXPECT_TRUE(b.enter({"demo", 99, "s"}, 0, -1, true));
    // documents in edit: the holder's count takes a slot of its own
    int put = 0;
    while (a.put_entry(kEditLocks, "demo", put + 1, Value{false, 7, 0}) == Got::Ok) ++put;
    EXPECT_EQ(put, 14);
    EXPECT_EQ(a.count_value(kEditLocks, "demo", 7), 14);
    EXPECT_EQ(b.put_entry(kEditLocks, "demo", 1000, Value{false, 8, 0}), Got::Full);
    EXPECT_EQ(a.put_entry(kEditLocks, "demo", 3, Value{false, 7, 0}), Got::Ok);  // its own again
    for (int i = 1; i <= put; ++i) ASSERT_TRUE(b.erase(kEditLocks, "demo", i)) << i;
    EXPECT_EQ(a.count_value(kEditLocks, "demo", 7), 0);
    EXPECT_TRUE(a.items(kEditLocks, "demo").empty());
    EXPECT_EQ(b.put_entry(kEditLocks, "demo", 1000, Value{false, 8, 0}), Got::Ok);
}

TEST_F(Two, SessionsPerUserEndTheLongestRestingFirst) {
    // Sessions with a time-out that no connection holds any more.
    ASSERT_EQ(a.enter_session({"demo", 5, "old"}, 100, 600, true, 2), Got::Ok);
    ASSERT_EQ(a.enter_session({"demo", 5, "new"}, 200, 600, true, 2), Got::Ok);
    a.release({"demo", 5, "old"}, 201, true);
    a.release({"demo", 5, "new"}, 202, true);
    ASSERT_EQ(b.enter_session({"demo", 5, "third"}, 300, 600, true, 2), Got::Ok);
    EXPECT_FALSE(a.find({"demo", 5, "old"}));
    EXPECT_TRUE(a.find({"demo", 5, "new"}));
    // Held by connections: the next one is refused, others' are not.
    EXPECT_EQ(b.enter_session({"demo", 5, "new"}, 301, 600, true, 2), Got::Ok);  // not new
    EXPECT_EQ(b.enter_session({"demo", 5, "fourth"}, 302, 600, true, 2), Got::Cap);
    EXPECT_EQ(b.enter_session({"demo", 6, "other"}, 302, 600, true, 2), Got::Ok);
}

TEST_F(Two, SweepRemovesSessionsPastTheirTimeOutWhateverProcessHasThem) {
    a.enter({"demo", 1, "timed"}, 100, 60, true);  // a connection of a still holds it
    b.enter({"demo", 2, "held"}, 100, -1, true);
    a.put(kEditLocks, "demo", 10, Value{false, 1, 0});
    EXPECT_TRUE(b.sweep(150).empty());
    auto gone = b.sweep(161);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].uid, 1);
    EXPECT_FALSE(a.find({"demo", 1, "timed"}));
    EXPECT_TRUE(a.find({"demo", 2, "held"}));
    EXPECT_FALSE(a.get(kEditLocks, "demo", 10));  // its holder has no session left
}

TEST_F(Two, SweepNamesTheDocumentsItFreedAndAliveTellsEndedSessions) {
    a.enter({"demo", 1, "timed"}, 100, 60, true);
    a.enter({"demo", 3, "ended"}, 100, 60, true);
    b.end({"demo", 3, "ended"});
    a.put(kEditLocks, "demo", 10, Value{false, 1, 0});
    a.put(kEditLocks, "demo", 11, Value{false, 1, 0});
    a.put(kEditLocks, "demo", 12, Value{false, 2, 0});  // a holder without any session
    EXPECT_EQ(b.alive({{"demo", 1, "timed"}, {"demo", 3, "ended"}, {"demo", 9, "never"}}),
              (std::vector<bool>{true, false, false}));
    EXPECT_EQ(a.table_total(kEditLocks), 3);
    std::vector<Store::Freed> freed;
    b.sweep(161, &freed);
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const auto& f : freed) got.push_back({f.key, f.holder});
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<int64_t, int64_t>>{{10, 1}, {11, 1}}));
    for (const auto& f : freed) EXPECT_EQ(f.profile, "demo");
    EXPECT_EQ(a.table_total(kEditLocks), 1);
}

TEST_F(Two, RefusedLoginsAndHoldsOfAnAddressCountOverAllProcesses) {
    const double forget = 100;
    // one more with each refusal, whichever process notes it
    EXPECT_EQ(a.login_refusal("refused:10.0.0.1", true, 0, forget), 1);
    EXPECT_EQ(b.login_refusal("refused:10.0.0.1", true, 1, forget), 2);
    EXPECT_EQ(a.login_refusal("refused:10.0.0.2", true, 1, forget), 1);  // another address
    EXPECT_EQ(b.login_refusal("refused:10.0.0.1", true, 2, forget), 3);
    // a hold set on one process is seen on the other, and ends
    EXPECT_TRUE(a.hold_address("refused:10.0.0.1", 50, 2, forget));
    EXPECT_EQ(b.address_held_until("refused:10.0.0.1"), 50);
    EXPECT_EQ(b.address_held_until("refused:10.0.0.9"), 0);
    EXPECT_TRUE(b.hold_address("refused:10.0.0.1", 0, 3, forget));
    EXPECT_EQ(a.address_held_until("refused:10.0.0.1"), 0);
    // counting starts again after `forget` without a refusal; a login let in forgets at once
    EXPECT_EQ(a.login_refusal("refused:10.0.0.1", true, 200, forget), 1);
    EXPECT_EQ(b.login_refusal("refused:10.0.0.2", false, 201, forget), 0);
    EXPECT_EQ(a.login_refusal("refused:10.0.0.2", true, 202, forget), 1);
}

TEST_F(Small, RefusalRecordsOfAFullTableMakeRoomFromThoseThatKeepNothing) {
    for (int i = 0; i < 15; ++i)
        ASSERT_EQ(a.login_refusal("refused:" + std::to_string(i), true, 0, 10), 1) << i;
    EXPECT_TRUE(a.hold_address("refused:0", 100, 0, 10));  // held: kept however old
    // within `forget` nothing can go
    EXPECT_EQ(b.login_refusal("refused:new", true, 5, 10), -1);
    EXPECT_FALSE(b.hold_address("refused:new", 50, 5, 10));
    // past it, the records without a hold go
    EXPECT_EQ(b.login_refusal("refused:new", true, 20, 10), 1);
    EXPECT_EQ(a.address_held_until("refused:0"), 100);
    EXPECT_EQ(a.login_refusal("refused:0", true, 21, 10), 1);
}

// A window per key, counted over all processes: its refusals are told
// once, to the first that asks after the window ended; a key beyond the
// table's few is refused, never given another key's window.
TEST_F(Two, WindowsCountTheEventsOfAllProcessesPerKey) {
    EXPECT_EQ(a.window("dumps", 0, 2, 10), Got::Ok);
    EXPECT_EQ(b.window("dumps", 1, 2, 10), Got::Ok);
    EXPECT_EQ(a.window("dumps", 2, 2, 10), Got::Cap);
    EXPECT_EQ(b.window("dumps", 3, 2, 10), Got::Cap);
    // another key has a window of its own
    EXPECT_EQ(b.window("log:rejected", 3, 1, 5), Got::Ok);
    EXPECT_EQ(a.window("log:rejected", 4, 1, 5), Got::Cap);
    EXPECT_EQ(a.window_skipped("dumps", 9), 0);  // the window still runs
    EXPECT_EQ(b.window_skipped("log:rejected", 9), 1);
    EXPECT_EQ(a.window_skipped("log:rejected", 9), 0);  // told once
    EXPECT_EQ(b.window("dumps", 11, 2, 10), Got::Ok);   // a new window
    EXPECT_EQ(a.window_skipped("dumps", 11), 2);
    EXPECT_EQ(b.window_skipped("dumps", 11), 0);
    EXPECT_EQ(a.window_skipped("unknown", 11), 0);
    for (int i = 2; i < Store::kWindows; ++i)
        EXPECT_EQ(a.window("key-" + std::to_string(i), 0, 1, 1), Got::Ok) << i;
    EXPECT_EQ(b.window("one-too-many", 0, 1, 1), Got::Full);
    EXPECT_EQ(b.window("dumps", 30, 2, 10), Got::Ok);
    EXPECT_EQ(a.window(std::string(200, 'k'), 0, 1, 1), Got::Full);
}

TEST_F(Two, ServingProcessesAreCounted) {
    EXPECT_EQ(a.serving(), 1);  // itself, before it says so
    a.set_running(true);
    b.set_running(true);
    EXPECT_EQ(a.serving(), 2);
    b.set_running(false);
    EXPECT_EQ(a.serving(), 1);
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

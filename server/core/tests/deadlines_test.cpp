#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "net/deadlines.h"
#include "sockets/netio.h"

namespace {

std::vector<kvq::Deadlines::Key> due(kvq::Deadlines& d, double now) {
    std::vector<kvq::Deadlines::Key> out;
    d.take_due(now, out);
    return out;
}

// Keys come out earliest first, once, only when their time lies before
// `now`; a key keeps the earlier of two times (the caller reschedules the
// later one when it looks), and a cancelled key never comes out.
TEST(Deadlines, DueKeysInOrderOnceAndOnlyWhenPast) {
    kvq::Deadlines d;
    d.schedule(3, 30);
    d.schedule(1, 10);
    d.schedule(2, 20);
    d.schedule(2, 25);  // later: the earlier time stays
    d.schedule(3, 5);   // earlier: replaces 30
    d.schedule(4, 15);
    d.cancel(4);
    EXPECT_EQ(d.next(), 5);
    EXPECT_EQ(due(d, 5), std::vector<kvq::Deadlines::Key>{});  // not before 5
    EXPECT_EQ(due(d, 20.5), (std::vector<kvq::Deadlines::Key>{3, 1, 2}));
    EXPECT_EQ(d.size(), 0u);
    EXPECT_EQ(due(d, 1e9), std::vector<kvq::Deadlines::Key>{});  // the replaced 30 is gone
    EXPECT_LT(d.next(), 0);
    d.schedule(3, 40);  // taken keys may come again
    EXPECT_EQ(due(d, 41), std::vector<kvq::Deadlines::Key>{3});
}

// Many keys moved earlier again and again, or cancelled, leave no pile of
// old times: the heap stays within a bound of the live keys, and each live
// key still comes out at its time.
TEST(Deadlines, ReplacedTimesDoNotPileUp) {
    kvq::Deadlines d;
    const int keys = 1000;
    for (int round = 0; round < 50; ++round)
        for (int k = 0; k < keys; ++k) d.schedule(k, 1e6 - round * 10 - k);
    EXPECT_EQ(d.size(), std::size_t(keys));
    EXPECT_LE(d.heap_size(), 2u * keys + 64);
    for (int k = 0; k < keys; k += 2) d.cancel(k);
    for (int k = 0; k < 200; ++k) d.schedule(100000 + k, 5), d.cancel(100000 + k);
    EXPECT_LE(d.heap_size(), 2u * keys + 64);
    auto out = due(d, 2e6);
    ASSERT_EQ(out.size(), std::size_t(keys / 2));
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_GT(out[i - 1], out[i]);  // earliest first
}

// The connector relies on a one-shot registration reporting once, a
// hang-up included, and nothing more until it is armed again.
TEST(Poller, OneShotReportsOnceUntilArmedAgain) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    kvq::Poller p;
    const std::uint32_t ev = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    p.add(sv[0], ev, 77);
    EXPECT_EQ(p.wait(0, 8), 0);
    ASSERT_EQ(::write(sv[1], "x", 1), 1);
    ASSERT_EQ(p.wait(1000, 8), 1);
    EXPECT_EQ(p.ready()[0].id, 77u);
    EXPECT_TRUE(p.ready()[0].events & EPOLLIN);
    EXPECT_EQ(p.wait(0, 8), 0);  // still readable, but not armed
    ::close(sv[1]);
    EXPECT_EQ(p.wait(0, 8), 0);  // the hang-up waits for the arm as well
    ASSERT_TRUE(p.modify(sv[0], ev, 78));
    ASSERT_EQ(p.wait(1000, 8), 1);
    EXPECT_EQ(p.ready()[0].id, 78u);
    // registered without interest (a client held back): the hang-up comes once
    ASSERT_TRUE(p.modify(sv[0], EPOLLONESHOT, 79));
    ASSERT_EQ(p.wait(1000, 8), 1);
    EXPECT_EQ(p.wait(0, 8), 0);
    ::close(sv[0]);
    EXPECT_FALSE(p.modify(sv[0], ev, 80));  // closed: gone from the set
}

}  // namespace

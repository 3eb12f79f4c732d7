#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "sockets/netio.h"

namespace {

// A peer that reads nothing: the send gives up after its time-out and the
// connection is ended, so the peer sees its end after the bytes that came.
TEST(Conn, SendToAPeerThatDoesNotReadEndsTheConnection) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    kvq::Conn c(sv[0], "127.0.0.2", 1);
    std::string big(8 << 20, 'x');
    EXPECT_THROW(c.send_all(big.data(), big.size(), 0.2), kvq::TimeoutError);
    char buf[65536];
    long got = 0, n;
    while ((n = ::read(sv[1], buf, sizeof buf)) > 0) got += n;
    EXPECT_EQ(n, 0);
    EXPECT_LT(got, long(big.size()));
    EXPECT_TRUE(c.peer_gone());
    ::close(sv[1]);
}

// send_now writes what the connection takes at once and never waits: not
// for the peer, not for another writer; send_all then writes the rest, and
// the peer gets every byte once, in order.
TEST(Conn, SendNowWritesWhatFitsWithoutWaiting) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    kvq::Conn c(sv[0], "127.0.0.2", 1);
    std::string data(4 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 23);
    // The writes run while nobody reads: a send_now that waited would only
    // return once the reader below drains the peer.
    std::size_t first = 0, rest = 1, q = 1;
    std::string more(1 << 20, 'z');
    std::thread other;
    auto writes = std::async(std::launch::async, [&] {
        first = c.send_now(data.data(), data.size());
        rest = c.send_now(data.data() + first, data.size() - first);
        // Another writer holds the connection while it waits for the peer.
        other = std::thread([&] { c.send_all(more.data(), more.size(), 10); });
        while (!c.busy()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        q = c.send_now("q", 1);
    });
    const bool returned = writes.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        long n;
        while ((n = ::read(sv[1], buf, sizeof buf)) > 0) got.append(buf, std::size_t(n));
    });
    writes.get();
    EXPECT_TRUE(returned) << "send_now waited for the peer or for the other writer";
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, data.size());  // the peer had read nothing yet
    EXPECT_EQ(rest, 0u);
    EXPECT_EQ(q, 0u);
    other.join();
    c.send_all(data.data() + first, data.size() - first, 10);
    c.shutdown(SHUT_WR);
    reader.join();
    EXPECT_EQ(got, data.substr(0, first) + more + data.substr(first));
    c.close();
    EXPECT_THROW(c.send_now("q", 1), kvq::NetError);
    ::close(sv[1]);
}

// Under a transfer's minimum rate the bytes an answer moved count for the
// pace however they went out (at once or in a waiting send): a read that
// then waits beyond its own time-out is a time-out, not a transfer below its
// rate.  Without them the rate is behind at once.
TEST(Conn, BytesSentCountForTheTransferPace) {
    struct Case {
        const char* how;
        std::size_t sent;
        bool slow;
    } cases[] = {{"none", 0, true}, {"send_now", 16384, false}, {"send_all", 16384, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.how);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        kvq::Conn c(sv[0], "127.0.0.2", 1);
        c.set_timeout(0.05);
        c.begin_pace(0, 1000);  // no grace: 16 KiB stand for about 16 s
        const std::string data(k.sent, 'a');
        if (std::string(k.how) == "send_now")
            EXPECT_EQ(c.send_now(data.data(), data.size()), data.size());
        else if (k.sent)
            c.send_all(data.data(), data.size());
        char buf[16];
        if (k.slow)
            EXPECT_THROW(c.recv(buf, sizeof buf), kvq::SlowError);
        else
            try {
                c.recv(buf, sizeof buf);
                ADD_FAILURE() << "read returned without bytes";
            } catch (const kvq::SlowError&) {
                ADD_FAILURE() << "the bytes sent did not count";
            } catch (const kvq::TimeoutError&) {
            }
        EXPECT_EQ(c.end_pace(), k.slow);
        ::close(sv[1]);
    }
}

// The end of a connection's last request wakes the connector only when it
// has to look at the connection again: it parked it (bytes came while the
// request was served) or the connection is held back; otherwise it waits on
// the connection's socket itself.
TEST(Conn, EndOfTheLastRequestWakesAParkedOrHeldWaiter) {
    struct Case {
        bool parked, held, wakes;
    } cases[] = {
        {false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "parked " << k.parked << " held " << k.held);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        auto w = std::make_shared<kvq::Waker>();
        kvq::Conn c(sv[0], "127.0.0.2", 1);
        c.set_waker(w);
        pollfd p{w->fd(), POLLIN, 0};
        c.begin_request();
        c.begin_request();
        EXPECT_TRUE(c.request_pending());
        c.set_parked(k.parked);
        if (k.held) c.hold_until(kvq::steady_now() + 60);
        c.end_request();
        EXPECT_EQ(::poll(&p, 1, 0), 0);  // not the last one
        c.end_request();
        EXPECT_FALSE(c.request_pending());
        EXPECT_EQ(::poll(&p, 1, 0), k.wakes ? 1 : 0);
        w->drain();
        c.end_request();  // one too many changes nothing
        EXPECT_FALSE(c.request_pending());
        EXPECT_EQ(::poll(&p, 1, 0), 0);
        // The same end for a caller that wakes later: the waker to wake
        // comes back, and nothing is woken yet.
        c.begin_request();
        auto due = c.end_request_later();
        EXPECT_FALSE(c.request_pending());
        EXPECT_EQ(due == w, k.wakes);
        EXPECT_EQ(::poll(&p, 1, 0), 0);
        EXPECT_EQ(c.end_request_later(), nullptr);  // one too many
        EXPECT_FALSE(c.peer_gone());
        ::close(sv[1]);
        EXPECT_TRUE(c.peer_gone());
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "netio.h"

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

// The connector learns at once that a connection may send again.
TEST(Conn, EndOfTheLastRequestWakesTheWaiter) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto w = std::make_shared<kvq::Waker>();
    kvq::Conn c(sv[0], "127.0.0.2", 1);
    c.set_waker(w);
    pollfd p{w->fd(), POLLIN, 0};
    c.begin_request();
    c.begin_request();
    EXPECT_TRUE(c.request_pending());
    c.end_request();
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    c.end_request();
    EXPECT_FALSE(c.request_pending());
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    w->drain();
    c.end_request();  // one too many changes nothing
    EXPECT_FALSE(c.request_pending());
    EXPECT_FALSE(c.peer_gone());
    ::close(sv[1]);
    EXPECT_TRUE(c.peer_gone());
}

}  // namespace

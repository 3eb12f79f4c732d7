#include <gtest/gtest.h>

#include <string>

#include "net/framing.h"

namespace {

using kvq::FrameBuffer;

TEST(FrameCheck, OpeningAndClosingTests) {
    struct Case {
        const char* text;
        bool bare, dq, sq, end, accepted;
    };
    const Case cases[] = {
        {"<kvqReq><reqtype typ=\"str\">x</reqtype></kvqReq>", true, false, false, true, true},
        {"<KVQREQ></KvQrEq>", true, false, false, true, true},
        {"<?xml version=\"1.0\" encoding=\"us-ascii\"?><kvqReq></kvqReq>", false, true, false, true,
         true},
        {"<?xml version='1.0' encoding='us-ascii'?><kvqReq></kvqReq>", false, false, true, true,
         true},
        {"<?XML VERSION='1.0' ENCODING='US-ASCII'?><KVQREQ></KVQREQ>", false, false, true, true,
         true},
        // another encoding in the declaration is refused
        {"<?xml version='1.0' encoding='utf-8'?><kvqReq></kvqReq>", false, false, false, true,
         false},
        // no closing tag at the very end
        {"<kvqReq></kvqReq>\n", true, false, false, false, false},
        {"<kvqReq><a/>", true, false, false, false, false},
        {"GET / HTTP/1.1\r\n\r\n", false, false, false, false, false},
        {"", false, false, false, false, false},
        {"</kvqreq>", false, false, false, true, false},
    };
    for (const auto& c : cases) {
        auto r = kvq::check_frame(c.text);
        EXPECT_EQ(r.bare, c.bare) << c.text;
        EXPECT_EQ(r.dquote, c.dq) << c.text;
        EXPECT_EQ(r.squote, c.sq) << c.text;
        EXPECT_EQ(r.end, c.end) << c.text;
        EXPECT_EQ(r.accepted(), c.accepted) << c.text;
    }
}

TEST(FrameBuffer, CompletesOnlyWhenTheEndTagArrives) {
    // The end tag split between reads, and a two-byte character split too.
    const std::string msg =
        "<kvqReq><data typ=\"str\">Gr\xC3\xBC\xC3\x9F"
        "e</data></kvqReq>";
    for (std::size_t cut = 1; cut < msg.size(); ++cut) {
        FrameBuffer b(1 << 20);
        EXPECT_EQ(b.append(msg.data(), cut), FrameBuffer::State::Incomplete) << cut;
        EXPECT_EQ(b.append(msg.data() + cut, msg.size() - cut), FrameBuffer::State::Complete)
            << cut;
        EXPECT_EQ(b.take(), msg);
        EXPECT_TRUE(b.empty());
    }
}

TEST(FrameBuffer, BytesThatCanNeverBeTextEndTheMessageAtOnce) {
    // A TLS handshake or other binary data must not wait for an end tag that
    // never comes; a character merely cut off at the end must wait.
    struct Case {
        std::string bytes;
        FrameBuffer::State state;
    };
    const Case cases[] = {
        {"\x16\x03\x01\x02\x31\x01\x01\x02\xfc\x03\x03",
         FrameBuffer::State::Invalid},  // ClientHello
        {"<kvqReq>\xff", FrameBuffer::State::Invalid},
        {"<kvqReq>\xc0\xaf", FrameBuffer::State::Invalid},          // overlong
        {"<kvqReq>\xed\xa0\x80", FrameBuffer::State::Invalid},      // surrogate
        {"<kvqReq>\xf4\x90\x80\x80", FrameBuffer::State::Invalid},  // beyond U+10FFFF
        {"<kvqReq>\xc3x", FrameBuffer::State::Invalid},        // lead byte without its follower
        {"<kvqReq>\xe2\x82", FrameBuffer::State::Incomplete},  // euro sign, last byte to come
        {"<kvqReq>\xf0\x9f\x98", FrameBuffer::State::Incomplete},
        {"<kvqReq>\xf0\x9f\x98\x80</kvqReq>", FrameBuffer::State::Complete},
    };
    for (const auto& c : cases) {
        FrameBuffer b(1 << 20);
        EXPECT_EQ(b.append(c.bytes.data(), c.bytes.size()), c.state) << c.bytes;
    }
    // Invalid bytes arriving after a valid, cut-off start are still caught,
    // and a new message after take() starts clean.
    FrameBuffer b(1 << 20);
    EXPECT_EQ(b.append("<kvqReq>\xe2", 9), FrameBuffer::State::Incomplete);
    EXPECT_EQ(b.append("\x82x", 2), FrameBuffer::State::Invalid);
    b.take();
    EXPECT_EQ(b.append("<kvqReq></kvqReq>", 17), FrameBuffer::State::Complete);
}

TEST(FrameBuffer, SizeLimit) {
    FrameBuffer b(16);
    EXPECT_EQ(b.append("<kvqReq>", 8), FrameBuffer::State::Incomplete);
    EXPECT_EQ(b.append("12345678", 8), FrameBuffer::State::Incomplete);  // exactly at the limit
    EXPECT_EQ(b.append("x", 1), FrameBuffer::State::TooLarge);
    EXPECT_EQ(b.size(), 16u);  // nothing beyond the limit is kept
    FrameBuffer ok(17);
    EXPECT_EQ(ok.append("<kvqReq></kvqReq>", 17), FrameBuffer::State::Complete);
}

}  // namespace

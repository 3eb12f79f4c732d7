// Framing of one request message on a client connection.
//
// A request is one XML document whose root element is <kvqReq>; the client
// sends no terminator, so a message is complete when the received bytes end
// with the closing root tag.  Bytes are collected per connection and only
// decoded once the message is complete, so a multi-byte character split
// between two reads cannot break it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kvq {

inline constexpr std::string_view kEndTag = "</kvqreq>";
inline constexpr std::string_view kBareRoot = "<kvqreq>";
inline constexpr std::string_view kDeclDouble =
    "<?xml version=\"1.0\" encoding=\"us-ascii\"?><kvqreq>";
inline constexpr std::string_view kDeclSingle = "<?xml version='1.0' encoding='us-ascii'?><kvqreq>";

// Outcome of the frame tests, compared without regard to ASCII letter case.
struct FrameCheck {
    bool bare = false;    // begins with the bare root tag
    bool dquote = false;  // begins with the double-quoted declaration + root tag
    bool squote = false;  // begins with the single-quoted declaration + root tag
    bool end = false;     // ends with the closing root tag
    bool accepted() const { return (bare || dquote || squote) && end; }
};

FrameCheck check_frame(std::string_view bytes);

// True when `bytes` ends with the closing root tag (any ASCII letter case).
bool ends_with_end_tag(std::string_view bytes);

// Bytes of one message as they arrive on one connection.
class FrameBuffer {
public:
    enum class State { Incomplete, Complete, TooLarge, Invalid };

    explicit FrameBuffer(std::size_t max_size) : max_(max_size) {}

    // Appends received bytes and tells whether the message is complete,
    // still incomplete, larger than the limit (the bytes beyond the limit
    // are not kept), or not UTF-8 text at all: a sequence that no further
    // byte can mend is Invalid at once, while a character cut off at the end
    // of what has arrived waits for its remaining bytes.
    State append(const char* data, std::size_t n);

    bool empty() const { return buf_.empty(); }
    std::size_t size() const { return buf_.size(); }
    const std::string& bytes() const { return buf_; }
    std::size_t max_size() const { return max_; }
    void set_max_size(std::size_t m) { max_ = m; }

    // Hands the collected bytes over and starts the next message.
    std::string take();

private:
    std::size_t max_;
    std::string buf_;
    std::size_t checked_ = 0;  // bytes known to be whole, valid UTF-8
};

// Length of the longest prefix of `s` that is valid UTF-8 and ends on a
// character boundary.  `bad` is set when the rest begins with a sequence
// that is invalid (as the strict decoder judges it), not merely incomplete.
std::size_t utf8_valid_prefix(std::string_view s, bool& bad);

}  // namespace kvq

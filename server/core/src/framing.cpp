/*
 * Compares message bytes with fixed markers regardless of ASCII case and collects incoming pieces
 * until the end tag closes them. append() reports the state after each piece; take() hands the
 * text over and leaves the buffer empty for the next message.
 */
#include "framing.h"

namespace kvq {

namespace {

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// `lit` is lower case ASCII; a byte of a multi-byte UTF-8 character never
// equals an ASCII byte, so comparing bytes equals comparing characters.
bool starts_with_ci(std::string_view s, std::string_view lit) {
    if (s.size() < lit.size()) return false;
    for (std::size_t i = 0; i < lit.size(); ++i)
        if (lower(s[i]) != lit[i]) return false;
    return true;
}

bool ends_with_ci(std::string_view s, std::string_view lit) {
    if (s.size() < lit.size()) return false;
    return starts_with_ci(s.substr(s.size() - lit.size()), lit);
}

}  // namespace

bool ends_with_end_tag(std::string_view bytes) { return ends_with_ci(bytes, kEndTag); }

FrameCheck check_frame(std::string_view bytes) {
    FrameCheck c;
    c.bare = starts_with_ci(bytes, kBareRoot);
    c.dquote = starts_with_ci(bytes, kDeclDouble);
    c.squote = starts_with_ci(bytes, kDeclSingle);
    c.end = ends_with_end_tag(bytes);
    return c;
}

FrameBuffer::State FrameBuffer::append(const char* data, std::size_t n) {
    if (buf_.size() + n > max_) {
        // Fills up to max_ and no further: with max_ 10 and 8 bytes stored, 5 new ones add 2.
        buf_.append(data, max_ > buf_.size() ? max_ - buf_.size() : 0);
        return State::TooLarge;
    }
    buf_.append(data, n);
    // The whole buffer's tail is tested, so an end tag split over two calls is still found.
    return ends_with_end_tag(buf_) ? State::Complete : State::Incomplete;
}

std::string FrameBuffer::take() {
    std::string out;
    out.swap(buf_);
    return out;
}

}  // namespace kvq

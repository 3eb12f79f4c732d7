/*
 * Collects the bytes of one request and decides when it is whole. Each append tests the size limit
 * first, then validates only the bytes not yet known to be good UTF-8, and last looks for the
 * closing tag; take empties the buffer for the next message. check_frame tests both ends of a
 * message and keeps no state.
 */
#include "net/framing.h"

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
    // The size test above keeps this unsigned subtraction from wrapping.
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

std::size_t utf8_valid_prefix(std::string_view s, bool& bad) {
    bad = false;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // no overlong forms
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
        } else {
            bad = true;
            return i;
        }
        for (std::size_t k = 1; k < len; ++k) {
            // With E2 82 at the end, i stays on E2 and bad stays false, so the next append checks
            // that character again from its first byte.
            if (i + k >= n) return i;  // cut off: the rest may still come
            unsigned char b = p[i + k];
            if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) {
                bad = true;
                return i;
            }
        }
        i += len;
    }
    return i;
}

FrameBuffer::State FrameBuffer::append(const char* data, std::size_t n) {
    if (buf_.size() + n > max_) {
        // After set_max_size the limit can lie below the size already held; the subtraction would
        // then wrap to a huge count.
        buf_.append(data, max_ > buf_.size() ? max_ - buf_.size() : 0);
        return State::TooLarge;
    }
    buf_.append(data, n);
    bool bad;
    checked_ += utf8_valid_prefix(std::string_view(buf_).substr(checked_), bad);
    if (bad) return State::Invalid;
    // The tag is ASCII, so when it matches no character is left cut off: Complete means the whole
    // buffer is valid UTF-8.
    return ends_with_end_tag(buf_) ? State::Complete : State::Incomplete;
}

std::string FrameBuffer::take() {
    std::string out;
    out.swap(buf_);
    // Must go back together with buf_, since substr in append throws for an offset past the end.
    checked_ = 0;
    return out;
}

}  // namespace kvq

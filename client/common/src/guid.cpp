/*
 * Makes and checks GUIDs in the braced form of 38 characters. NewGuid writes upper-case digits and
 * TryStringToGuid turns its input into the same form, so accepted texts can be compared character
 * by character.
 */
#include "kvq/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <random>

namespace kvq {

std::u16string NewGuid() {
    uint8_t b[16];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for, so each round continues behind those
    // already there.
    while (got < sizeof b) {
        ssize_t r = getrandom(b + got, sizeof b - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            std::random_device rd;  // no getrandom: the library's own source
            for (auto& x : b) x = uint8_t(rd());
            // Leaves the outer loop: all 16 bytes are filled, though got was not raised.
            break;
        }
        got += size_t(r);
    }
    b[6] = uint8_t((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = uint8_t((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char16_t hex[] = u"0123456789ABCDEF";
    std::u16string out = u"{";
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += u'-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 15];
    }
    out += u'}';
    return out;
}

bool IsNullGuid(std::u16string_view guid) { return guid == kNullGuid; }

bool TryStringToGuid(std::u16string_view text, std::u16string& out) {
    if (text.size() != 38 || text.front() != u'{' || text.back() != u'}') return false;
    std::u16string g(text);
    for (size_t i = 1; i < 37; ++i) {
        char16_t& c = g[i];
        // Hyphens follow 8, 4, 4 and 4 digits, counted from index 1 behind the brace.
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (c != u'-') return false;
        } else if (c >= u'a' && c <= u'f') {
            c = char16_t(c - u'a' + u'A');
        } else if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) {
            return false;
        }
    }
    // Assigned only after the whole text has passed, so a failed call leaves out as it was.
    out = std::move(g);
    return true;
}

}  // namespace kvq

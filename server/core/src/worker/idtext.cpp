// Ids that clients send as text (see idtext.h).
#include "worker/idtext.h"

#include <limits>

namespace kvq {

namespace {

// Turns client text into ids without throwing on bad input: parse_id trims blanks, reads the
// digits and reports either a value or the reason there is none, while split_at cuts a list into
// the pieces to parse.
bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

ParsedId parse_id(std::string_view text) {
    ParsedId out;
    std::size_t b = 0, e = text.size();
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    if (b == e) {
        out.fault = IdFault::empty;
        return out;
    }
    // "-" is named as such; "+" is no part of an id either.
    const bool negative = text[b] == '-';
    if (negative) ++b;
    if (b == e) {
        out.fault = IdFault::not_decimal;
        return out;
    }
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    std::int64_t v = 0;
    bool over = false;
    // The loop runs on after an overflow, so a later stray character still makes the text
    // not_decimal rather than too_large.
    for (std::size_t i = b; i < e; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            out.fault = IdFault::not_decimal;
            return out;
        }
        const int d = c - '0';
        // Tests before multiplying, so v never overflows: at v = 922337203685477580 a next digit 7
        // still fits, 8 does not.
        if (!over && v > (most - d) / 10) over = true;
        if (!over) v = v * 10 + d;
    }
    // "-5" is negative, but "-0" falls through to zero.
    if (negative && (over || v != 0))
        out.fault = IdFault::negative;
    else if (over)
        out.fault = IdFault::too_large;
    else if (v == 0)
        out.fault = IdFault::zero;
    else
        out.value = v;
    return out;
}

// The pieces are views into text, which must outlive them; "7,10," gives "7", "10" and an empty
// piece.
std::vector<std::string_view> split_at(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

}  // namespace kvq

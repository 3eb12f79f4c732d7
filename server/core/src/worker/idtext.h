// Ids that clients send as text in a request's `parameter`: one id ("7"),
// or entries of ids ("7,10,11;8,10,11").  Pure C++ (no interpreter), so
// that the rule is one for every handler that reads such a list.
//
// Rules:
// - an id is a decimal whole number from 1 to the largest value of the
//   tables' 64-bit id columns, with blanks (space, tab) around it allowed,
//   as int() of Python allows them; anything else is none: an empty text,
//   a sign, another character (underscores and non-ASCII digits too), 0, or
//   a number above that bound;
// - an entry is split at its separator and holds exactly the number of
//   fields its request asks for; a field a request does not read is not
//   judged (what clients send there stays theirs).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kvq __attribute__((visibility("hidden"))) {

    // Why a text is no id (`ok` when it is one).
    enum class IdFault : unsigned char { ok, empty, not_decimal, negative, zero, too_large };

    struct ParsedId {
        std::int64_t value = 0;
        IdFault fault = IdFault::ok;
        explicit operator bool() const { return fault == IdFault::ok; }
    };

    // The id of `text` (rules above).
    ParsedId parse_id(std::string_view text);

    // `text` split at every `sep` (an empty text gives one empty piece, as
    // Python's str.split does).
    std::vector<std::string_view> split_at(std::string_view text, char sep);

}  // namespace )

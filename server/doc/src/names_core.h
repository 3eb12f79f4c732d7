// Character filters for file names and texts (pure C++, no Python).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vkdoc {

// Control characters other than tab and line feed: U+0000-U+0008,
// U+000B-U+001F and U+007F-U+009F.
constexpr bool is_stripped_control(char32_t c) {
    return c <= 0x08 || (c >= 0x0B && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
}

// Characters that may not stand in a file name: the Windows set, the
// ampersand, the stripped control characters, and code points that have
// no UTF-8 form (lone surrogates, beyond U+10FFFF).
constexpr bool is_filename_forbidden(char32_t c) {
    switch (c) {
        case U'\\':
        case U'/':
        case U':':
        case U'*':
        case U'?':
        case U'"':
        case U'<':
        case U'>':
        case U'|':
        case U'&': return true;
        default: return is_stripped_control(c) || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF;
    }
}

// Name used instead of a cleaned file name that is empty.
inline constexpr std::u32string_view kFallbackFileName = U"unbenannt";

// The longest file name the file systems take, in bytes of UTF-8, and the
// longest extension (from the last dot) that a cut keeps whole.
inline constexpr std::size_t kMaxFileNameBytes = 255;
inline constexpr std::size_t kMaxExtensionBytes = 32;

constexpr std::size_t utf8_length(char32_t c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

inline std::size_t utf8_length(std::u32string_view s) {
    std::size_t n = 0;
    for (char32_t c : s) n += utf8_length(c);
    return n;
}

// Copies `in` without the characters for which `drop` is true.
template <typename Pred>
std::u32string strip_chars(std::u32string_view in, Pred drop) {
    std::u32string out;
    out.reserve(in.size());
    for (char32_t c : in)
        if (!drop(c)) out.push_back(c);
    return out;
}

// The most room a caller may keep for what it appends to a file name.
inline constexpr std::size_t kMaxFileNameRoom = 128;

// `name` cut to `limit` bytes of UTF-8 between two characters; an
// extension of at most kMaxExtensionBytes stays whole, the cut falls before.
inline std::u32string cut_file_name(std::u32string name, std::size_t limit) {
    if (utf8_length(name) <= limit) return name;
    std::u32string ext;
    const std::size_t dot = name.rfind(U'.');
    if (dot != std::u32string::npos && dot > 0 &&
        utf8_length(std::u32string_view(name).substr(dot)) <= kMaxExtensionBytes) {
        ext = name.substr(dot);
        name.resize(dot);
    }
    if (utf8_length(ext) >= limit) ext.clear();
    std::size_t budget = limit - utf8_length(ext), used = 0, keep = 0;
    while (keep < name.size() && used + utf8_length(name[keep]) <= budget)
        used += utf8_length(name[keep++]);
    name.resize(keep);
    return name + ext;
}

// The one rule by which a name (a document's name, a user's input, a
// stored value) becomes a file name: the forbidden characters go, and so
// do leading dots (no hidden file, never the folder itself, its parent or
// one of the server's own temporary files, which begin with a dot); an
// empty result is a fixed placeholder; the name is cut to what the file
// systems take, less the `room` (at most kMaxFileNameRoom bytes) that a
// caller keeps for what it appends.  Letters of every script, emoji and
// spaces stay.
inline std::u32string clean_filename(std::u32string_view in, std::size_t room = 0) {
    std::u32string out = strip_chars(in, is_filename_forbidden);
    out.erase(0, out.find_first_not_of(U'.'));
    if (out.empty()) out = kFallbackFileName;
    return cut_file_name(std::move(out),
                         kMaxFileNameBytes - (room < kMaxFileNameRoom ? room : kMaxFileNameRoom));
}

inline std::u32string clean_string(std::u32string_view in) {
    return strip_chars(in, is_stripped_control);
}

}  // namespace vkdoc

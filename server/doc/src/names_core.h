// Character filters for file names and texts (pure C++, no Python).
#pragma once

#include <string>
#include <string_view>

namespace vkdoc {

// Control characters other than tab and line feed: U+0000-U+0008,
// U+000B-U+001F and U+007F-U+009F.
constexpr bool is_stripped_control(char32_t c) {
    return c <= 0x08 || (c >= 0x0B && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
}

// Characters that may not stand in a file name: the Windows set, the
// ampersand, and the stripped control characters.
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
        default: return is_stripped_control(c);
    }
}

// Name used instead of a cleaned file name that is empty, "." or "..",
// which would otherwise name the folder itself or its parent once joined.
inline constexpr std::u32string_view kFallbackFileName = U"unbenannt";

// Copies `in` without the characters for which `drop` is true.
template <typename Pred>
std::u32string strip_chars(std::u32string_view in, Pred drop) {
    std::u32string out;
    out.reserve(in.size());
    for (char32_t c : in)
        if (!drop(c)) out.push_back(c);
    return out;
}

inline std::u32string clean_filename(std::u32string_view in) {
    std::u32string out = strip_chars(in, is_filename_forbidden);
    if (out.empty() || out == U"." || out == U"..") out = kFallbackFileName;
    return out;
}

inline std::u32string clean_string(std::u32string_view in) {
    return strip_chars(in, is_stripped_control);
}

}  // namespace vkdoc

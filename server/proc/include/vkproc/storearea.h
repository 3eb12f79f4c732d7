// The two storage areas of a profile (revision-safe and not), as plain text.
//
// Rules:
// - An area is named by the profile's `archive_rs` or `archive_nrs`: one
//   folder name ("rs") or a root path ("/srv/archiv/rs", "d:\archiv_rs").
// - A stored path lies in an area when the area's components occur in it as
//   a run of whole components.  Components are split at "/" and "\", empty
//   ones do not count, and they are compared without regard to case (ASCII,
//   Latin, Greek and Cyrillic letters).  A text search would count every path
//   below "nrs" as lying in "rs", and "users" as well.
// - An area without any component (empty or unset) holds no path.
// - Switching a path to the other area exchanges the last run of the area's
//   components for the other area's components; everything else of the path
//   stays byte for byte (its case too: the file system tells case apart).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkp::storearea {

namespace detail {

inline bool is_sep(char c) { return c == '/' || c == '\\'; }

// Lower case of one code point, for the letters of the scripts above.
inline std::uint32_t lower(std::uint32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c < 0xC0) return c;
    if (c <= 0xDE) return c == 0xD7 ? c : c + 32;
    if (c == 0x130) return 'i';  // dotted capital I
    if (c >= 0x100 && c <= 0x137) return c % 2 == 0 ? c + 1 : c;
    if (c >= 0x139 && c <= 0x148) return c % 2 == 1 ? c + 1 : c;
    if (c >= 0x14A && c <= 0x177) return c % 2 == 0 ? c + 1 : c;
    if (c == 0x178) return 0xFF;
    if (c >= 0x179 && c <= 0x17E) return c % 2 == 1 ? c + 1 : c;
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    return c;
}

inline void put(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

struct Part {
    std::size_t begin, end;  // byte range in the path
};

inline std::vector<Part> parts(std::string_view path) {
    std::vector<Part> out;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && is_sep(path[i])) ++i;
        std::size_t b = i;
        while (i < path.size() && !is_sep(path[i])) ++i;
        if (i > b) out.push_back({b, i});
    }
    return out;
}

}  // namespace detail

// UTF-8 text in lower case (bytes that are no UTF-8 stay as they are).
inline std::string fold(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        std::size_t n = b < 0x80         ? 1
                        : (b >> 5) == 6  ? 2
                        : (b >> 4) == 14 ? 3
                        : (b >> 3) == 30 ? 4
                                         : 0;
        bool ok = n > 0 && i + n <= s.size();
        std::uint32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; ok && k < n; ++k) {
            const unsigned char x = static_cast<unsigned char>(s[i + k]);
            ok = (x & 0xC0) == 0x80;
            c = (c << 6) | (x & 0x3F);
        }
        if (!ok) {
            out.push_back(s[i]);
            ++i;
            continue;
        }
        detail::put(out, detail::lower(c));
        i += n;
    }
    return out;
}

// The non-empty components of a path, split at both separators.
inline std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    for (const detail::Part& p : detail::parts(path))
        out.push_back(path.substr(p.begin, p.end - p.begin));
    return out;
}

namespace detail {

// Index of the first component of the last run of `area` in `path`, or npos.
inline std::size_t last_run(const std::vector<std::string_view>& path, std::string_view area) {
    std::vector<std::string> want;
    for (std::string_view a : components(area)) want.push_back(fold(a));
    if (want.empty() || want.size() > path.size()) return std::string_view::npos;
    std::vector<std::string> have;
    for (std::string_view c : path) have.push_back(fold(c));
    for (std::size_t start = path.size() - want.size() + 1; start-- > 0;) {
        bool same = true;
        for (std::size_t k = 0; same && k < want.size(); ++k) same = have[start + k] == want[k];
        if (same) return start;
    }
    return std::string_view::npos;
}

}  // namespace detail

// True when `path` lies in the area named `area` (see the rules above).
inline bool in_area(std::string_view path, std::string_view area) {
    return detail::last_run(components(path), area) != std::string_view::npos;
}

// `path` moved from the area `from` into the area `to`; no value when the
// path does not lie in `from` or `to` names no folder.
inline std::optional<std::string> switch_area(std::string_view path, std::string_view from,
                                              std::string_view to) {
    const std::vector<detail::Part> ps = detail::parts(path);
    const std::vector<std::string_view> cs = components(path);
    const std::size_t at = detail::last_run(cs, from);
    const std::vector<detail::Part> tos = detail::parts(to);
    if (at == std::string_view::npos || tos.empty()) return std::nullopt;
    const std::size_t n = components(from).size();
    std::string out(path.substr(0, ps[at].begin));
    out.append(to.substr(tos.front().begin, tos.back().end - tos.front().begin));
    out.append(path.substr(ps[at + n - 1].end));
    return out;
}

}  // namespace vkp::storearea

// Storage paths of document files, as plain text.
//
// Rules:
// - The server builds paths with "/"; a part that begins with "/" or "\"
//   replaces everything before it.  Stored paths may use either separator and
//   are split at both.
// - A folder or file name formed from document or archive values must be one
//   plain component: no separator, no NUL, not "." or "..".  Anything else
//   would lead the path out of its folder.
// - Environment references (%NAME%, $NAME, ${NAME}) are kept in the text;
//   expanding them is the caller's step.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vkp::storepath {

inline bool is_sep(char c) { return c == '/' || c == '\\'; }

// The parts joined with "/" (see the rules above).
inline std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) {
        if (!p.empty() && is_sep(p.front())) {
            out.assign(p);
        } else if (out.empty() || is_sep(out.back())) {
            out.append(p);
        } else {
            out.push_back('/');
            out.append(p);
        }
    }
    return out;
}

// One plain name: no separator or NUL, not "." or "..".
inline bool plain_component(std::string_view name) {
    if (name == "." || name == "..") return false;
    for (char c : name)
        if (is_sep(c) || c == '\0') return false;
    return true;
}

// Position of the last separator, or npos.
inline std::size_t last_sep(std::string_view path) {
    for (std::size_t i = path.size(); i-- > 0;)
        if (is_sep(path[i])) return i;
    return std::string_view::npos;
}

// Everything before the last component ("" for a bare name).  A root folder
// keeps its separator.
inline std::string folder_of(std::string_view path) {
    std::size_t i = last_sep(path);
    if (i == std::string_view::npos) return {};
    if (i == 0) return std::string(path.substr(0, 1));
    return std::string(path.substr(0, i));
}

// The last component.
inline std::string_view name_of(std::string_view path) {
    std::size_t i = last_sep(path);
    return i == std::string_view::npos ? path : path.substr(i + 1);
}

// The extension of the last component, dot included: from its last dot on,
// leading dots not counting; "" when it has none.
inline std::string extension_of(std::string_view path) {
    std::string_view name = name_of(path);
    std::size_t start = 0;
    while (start < name.size() && name[start] == '.') ++start;
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot < start) return {};
    return std::string(name.substr(dot));
}

}  // namespace vkp::storepath

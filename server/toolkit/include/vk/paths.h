// Environment references in stored paths, expanded the way the clients'
// path rules expand them (%NAME%, $NAME, ${NAME}; '...' quotes, %% and $$).
//
// Rules:
// - the result is exactly that of the standard library's ntpath.expandvars
//   for the same text, with the names looked up in os.environ (so a change
//   made there by Python code is seen at once); unknown names stay as
//   written;
// - a text without '%' and '$' comes back as it is, without any Python call;
// - anything that is no plain str (bytes, path objects, str subclasses, a
//   text without UTF-8 form) is handed to ntpath.expandvars itself.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

namespace vk __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // ntpath.expandvars(path).  Call with the GIL held.
    py::object expandvars(py::handle path);

    // The same for the UTF-8 text `path`, names looked up through `lookup`
    // (no value: unknown).  nullopt when a lookup could not be answered in
    // UTF-8; `path` holds no Python object, so this part is plain C++.
    template <class Lookup>
    std::optional<std::string> expand_text(std::string_view path, Lookup&& lookup);

}  // namespace )

namespace vk {

template <class Lookup>
std::optional<std::string> expand_text(std::string_view p, Lookup&& lookup) {
    // The text is walked byte by byte: every character the rules look at is
    // ASCII, and no byte of a longer UTF-8 sequence is, so this is the
    // standard library's walk by characters.
    auto varchar = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    };
    std::string res;
    res.reserve(p.size());
    // The standard library shortens the text it walks at each quote and
    // reference; `index` counts within what is left, as its own does.
    std::ptrdiff_t index = 0, len = std::ptrdiff_t(p.size());
    auto rest_at = [&](std::ptrdiff_t from) {
        p = p.substr(std::size_t(from));
        len = std::ptrdiff_t(p.size());
    };
    auto at = [&](std::ptrdiff_t i) { return i < len ? p[std::size_t(i)] : '\0'; };
    auto has = [&](std::ptrdiff_t i) { return i < len; };
    while (index < len) {
        const char c = p[std::size_t(index)];
        if (c == '\'') {  // no expansion within single quotes
            rest_at(index + 1);
            std::size_t q = p.find('\'');
            if (q != std::string_view::npos) {
                res += '\'';
                res.append(p.substr(0, q + 1));
                index = std::ptrdiff_t(q);
            } else {
                res += '\'';
                res.append(p);
                index = len - 1;
            }
        } else if (c == '%') {
            if (has(index + 1) && at(index + 1) == '%') {
                res += '%';
                index += 1;
            } else {
                rest_at(index + 1);
                std::size_t q = p.find('%');
                if (q == std::string_view::npos) {
                    res += '%';
                    res.append(p);
                    index = len - 1;
                } else {
                    std::string_view var = p.substr(0, q);
                    std::optional<std::optional<std::string>> v = lookup(var);
                    if (!v) return std::nullopt;
                    if (*v)
                        res += **v;
                    else
                        (res += '%').append(var) += '%';
                    index = std::ptrdiff_t(q);
                }
            }
        } else if (c == '$') {
            if (has(index + 1) && at(index + 1) == '$') {
                res += '$';
                index += 1;
            } else if (has(index + 1) && at(index + 1) == '{') {
                rest_at(index + 2);
                std::size_t q = p.find('}');
                if (q == std::string_view::npos) {
                    res += "${";
                    res.append(p);
                    index = len - 1;
                } else {
                    std::string_view var = p.substr(0, q);
                    std::optional<std::optional<std::string>> v = lookup(var);
                    if (!v) return std::nullopt;
                    if (*v)
                        res += **v;
                    else
                        (res += "${").append(var) += '}';
                    index = std::ptrdiff_t(q);
                }
            } else {
                index += 1;
                const std::ptrdiff_t from = index;
                while (has(index) && varchar(at(index))) index += 1;
                std::string_view var = p.substr(std::size_t(from), std::size_t(index - from));
                std::optional<std::optional<std::string>> v = lookup(var);
                if (!v) return std::nullopt;
                if (*v)
                    res += **v;
                else
                    (res += '$').append(var);
                if (has(index)) index -= 1;
            }
        } else {
            res += c;
        }
        index += 1;
    }
    return res;
}

}  // namespace vk

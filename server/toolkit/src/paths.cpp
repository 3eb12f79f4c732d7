// Environment references in stored paths (see vk/paths.h).
#include "vk/paths.h"

#include "vk/module.h"
#include "vk/pyutil.h"

namespace vk {

std::optional<std::string> expand_text(std::string_view p, const EnvLookup& lookup) {
    // The text is walked byte by byte: every character the rules look at is
    // ASCII, and no byte of a longer UTF-8 sequence is, so this is the
    // standard library's walk by characters.  Like it, the walk shortens
    // the text at each quote and reference, and `index` counts within what
    // is left.
    auto varchar = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    };
    std::string res;
    res.reserve(p.size());
    std::ptrdiff_t index = 0, len = std::ptrdiff_t(p.size());
    auto next_is = [&](char c) { return index + 1 < len && p[std::size_t(index + 1)] == c; };
    auto rest_at = [&](std::ptrdiff_t from) {
        p = p.substr(std::size_t(from));
        len = std::ptrdiff_t(p.size());
    };
    // A name between `open` (already passed, `skip` characters) and
    // `close`: its value, or the text as written when the name is unknown
    // or not closed.  False when the lookup gave no answer.
    auto enclosed = [&](std::ptrdiff_t skip, char close, std::string_view open) {
        rest_at(index + skip);
        const std::size_t q = p.find(close);
        if (q == std::string_view::npos) {
            res.append(open).append(p);
            index = len - 1;
            return true;
        }
        const std::string_view var = p.substr(0, q);
        const std::optional<std::optional<std::string>> v = lookup(var);
        if (!v) return false;
        if (*v)
            res += **v;
        else
            res.append(open).append(var) += close;
        index = std::ptrdiff_t(q);
        return true;
    };
    while (index < len) {
        const char c = p[std::size_t(index)];
        if (c == '\'') {  // no expansion within single quotes
            rest_at(index + 1);
            const std::size_t q = p.find('\'');
            res += '\'';
            if (q != std::string_view::npos) {
                res.append(p.substr(0, q + 1));
                index = std::ptrdiff_t(q);
            } else {
                res.append(p);
                index = len - 1;
            }
        } else if (c == '%') {
            if (next_is('%')) {
                res += '%';
                index += 1;
            } else if (!enclosed(1, '%', "%")) {
                return std::nullopt;
            }
        } else if (c == '$') {
            if (next_is('$')) {
                res += '$';
                index += 1;
            } else if (next_is('{')) {
                if (!enclosed(2, '}', "${")) return std::nullopt;
            } else {
                index += 1;
                const std::ptrdiff_t from = index;
                while (index < len && varchar(p[std::size_t(index)])) index += 1;
                const std::string_view var = p.substr(std::size_t(from), std::size_t(index - from));
                const std::optional<std::optional<std::string>> v = lookup(var);
                if (!v) return std::nullopt;
                if (*v)
                    res += **v;
                else
                    (res += '$').append(var);
                if (index < len) index -= 1;
            }
        } else {
            res += c;
        }
        index += 1;
    }
    return res;
}

py::object expandvars(py::handle path) {
    PyObject* o = path.ptr();
    if (PyUnicode_CheckExact(o)) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(o, &n);
        if (s) {
            const std::string_view text(s, std::size_t(n));
            if (text.find_first_of("%$") == std::string_view::npos)
                return py::reinterpret_borrow<py::object>(path);
            const py::object env = vk::imported("os").attr(VK_NAME("environ"));
            auto lookup =
                [&env](std::string_view var) -> std::optional<std::optional<std::string>> {
                py::str key(var.data(), var.size());
                PyObject* v = PyObject_GetItem(env.ptr(), key.ptr());
                if (!v) {
                    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
                    PyErr_Clear();
                    return std::optional<std::string>();
                }
                const py::object value = py::reinterpret_steal<py::object>(v);
                Py_ssize_t m = 0;
                const char* u = PyUnicode_Check(v) ? PyUnicode_AsUTF8AndSize(v, &m) : nullptr;
                if (!u) {
                    PyErr_Clear();
                    return std::nullopt;  // the standard library's own way decides
                }
                return std::optional<std::string>(std::string(u, std::size_t(m)));
            };
            if (std::optional<std::string> r = expand_text(text, lookup)) return py::str(*r);
        } else {
            PyErr_Clear();
        }
    }
    return vk::imported("ntpath").attr(VK_NAME("expandvars"))(path);
}

}  // namespace vk

// The texts of a load: full and short texts cleaned of the characters
// that the clients' controls cannot show, and the dates of grid cells.
#include "documents/loadtext.h"

#include <cstdio>
#include <vector>

#include "vk/pyutil.h"

namespace vkp {

namespace {

bool digits(const std::string& s, size_t from, size_t n) {
    if (from + n > s.size()) return false;
    for (size_t i = from; i < from + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

}  // namespace

// "d.m.yyyy" (day and month with one or two digits) as "yyyy-mm-dd"; empty
// when the text is no such date.
std::string iso_of_german(const std::string& s) {
    auto p1 = s.find('.');
    if (p1 == std::string::npos) return {};
    auto p2 = s.find('.', p1 + 1);
    if (p2 == std::string::npos) return {};
    std::string d = s.substr(0, p1), m = s.substr(p1 + 1, p2 - p1 - 1), y = s.substr(p2 + 1);
    auto ok = [](const std::string& x, size_t lo, size_t hi) {
        return x.size() >= lo && x.size() <= hi && digits(x, 0, x.size());
    };
    if (!ok(d, 1, 2) || !ok(m, 1, 2) || !ok(y, 4, 4)) return {};
    int day = std::stoi(d), month = std::stoi(m), year = std::stoi(y);
    static const int len[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return {};
    int last = len[month - 1] +
               (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 1 : 0);
    if (day > last || year < 1) return {};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
    return buf;
}

bool is_iso(const std::string& s) {
    return s.size() == 10 && digits(s, 0, 4) && s[4] == '-' && digits(s, 5, 2) && s[7] == '-' &&
           digits(s, 8, 2);
}

namespace {

// Characters dropped from full texts (tab, line feed and carriage return
// stay) and from the short texts (carriage return goes as well).
py::dict drop_table(bool keep_cr) {
    py::dict t;
    auto drop = [&](int lo, int hi) {
        for (int c = lo; c <= hi; ++c) t[py::int_(c)] = py::none();
    };
    drop(0, 8);
    drop(11, 12);
    if (!keep_cr) drop(13, 13);
    drop(14, 31);
    drop(127, 159);
    return t;
}

// Whether the table of drop_table drops `c` (a form feed has become a line
// feed before).
inline bool dropped(Py_UCS4 c, bool keep_cr) {
    return c <= 8 || c == 11 || c == 12 || (c == 13 && !keep_cr) || (c >= 14 && c <= 31) ||
           (c >= 127 && c <= 159);
}

// The text with form feeds as line feeds and the dropped characters gone:
// what replace and translate with the table make of it, in one pass.
template <typename C>
py::object filtered(const C* s, Py_ssize_t n, bool keep_cr) {
    Py_ssize_t i = 0;
    while (i < n && s[i] != '\f' && !dropped(s[i], keep_cr)) ++i;
    std::vector<Py_UCS4> out;
    out.reserve(std::size_t(n));
    out.assign(s, s + i);
    for (; i < n; ++i) {
        const Py_UCS4 c = s[i] == '\f' ? Py_UCS4('\n') : Py_UCS4(s[i]);
        if (!dropped(c, keep_cr)) out.push_back(c);
    }
    PyObject* r =
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), Py_ssize_t(out.size()));
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace

py::object cleaned(py::handle text, bool full) {
    if (PyUnicode_Check(text.ptr())) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
        switch (PyUnicode_KIND(text.ptr())) {
            case PyUnicode_1BYTE_KIND: return filtered(PyUnicode_1BYTE_DATA(text.ptr()), n, full);
            case PyUnicode_2BYTE_KIND: return filtered(PyUnicode_2BYTE_DATA(text.ptr()), n, full);
            default: return filtered(PyUnicode_4BYTE_DATA(text.ptr()), n, full);
        }
    }
    // per-process: translation tables, made once
    static py::handle full_table = drop_table(true).release();
    static py::handle short_table = drop_table(false).release();
    py::object s = py::reinterpret_borrow<py::object>(text).attr(VK_NAME("replace"))("\f", "\n");
    return s.attr(VK_NAME("translate"))(full ? full_table : short_table);
}

}  // namespace vkp

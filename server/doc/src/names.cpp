// Fixed date formatting (no locale, four-digit years for every year) and the
// cleaning of file names and texts.

#include <charconv>
#include <memory>

#include "doc.h"  // Python.h first

#include <datetime.h>
#include "names_core.h"

namespace vkdoc {

namespace {

// std::to_chars ignores the locale, and 32 characters hold any long. The width is a minimum: 5 at
// width 2 gives "05", year 7 at width 4 gives "0007", and longer numbers are not cut.
py::str padded(long value, int width) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    std::string digits(buf, r.ptr);
    if ((int)digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return py::str(digits);
}

py::object replace(py::object text, const char* directive, py::handle by) {
    return text.attr("replace")(directive, by);
}

py::object kvq_strftime(py::object date, py::object format) {
    // The datetime C interface is a pointer that must be loaded before the checks and macros below
    // may be used. The first call loads it; if it is still null, the import has left a Python
    // error to pass on.
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    PyObject* d = date.ptr();
    // The checks are exact, so an instance of a subclass counts as neither type and the format
    // text comes back unchanged.
    const bool is_datetime = PyDateTime_CheckExact(d);
    const bool is_date = PyDate_CheckExact(d);
    if (!is_datetime && !is_date) return format;
    py::object out = format;
    // The replacements run one after another, which is harmless because they insert digits only
    // and so cannot form a new directive. "%%" is no escape here: "%%Y" gives a percent sign and
    // the year.
    out = replace(out, "%Y", padded(PyDateTime_GET_YEAR(d), 4));
    out = replace(out, "%m", padded(PyDateTime_GET_MONTH(d), 2));
    out = replace(out, "%d", padded(PyDateTime_GET_DAY(d), 2));
    if (is_datetime) {
        out = replace(out, "%H", padded(PyDateTime_DATE_GET_HOUR(d), 2));
        out = replace(out, "%M", padded(PyDateTime_DATE_GET_MINUTE(d), 2));
        out = replace(out, "%S", padded(PyDateTime_DATE_GET_SECOND(d), 2));
        out = replace(out, "%f", padded(PyDateTime_DATE_GET_MICROSECOND(d), 6));
    } else {
        // A plain date has no time of day and is written as midnight.
        out = replace(out, "%H", py::str("00"));
        out = replace(out, "%M", py::str("00"));
        out = replace(out, "%S", py::str("00"));
        out = replace(out, "%f", py::str("000000"));
    }
    return out;
}

// Runs `clean` over the code points of a text; anything that is not text,
// and any failure while cleaning, gives the value back unchanged.
template <typename Clean>
py::object clean_text(py::object value, Clean clean) {
    if (!PyUnicode_Check(value.ptr())) return value;
    Py_UCS4* raw = PyUnicode_AsUCS4Copy(value.ptr());
    if (!raw) {
        PyErr_Clear();
        return value;
    }
    // The copy belongs to this function and must go back through PyMem_Free; the holder does that
    // even if the cleaning throws.
    std::unique_ptr<Py_UCS4, void (*)(void*)> hold(raw, PyMem_Free);
    Py_ssize_t n = PyUnicode_GET_LENGTH(value.ptr());
    std::u32string out = clean(std::u32string_view(reinterpret_cast<const char32_t*>(raw), n));
    PyObject* r =
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), (Py_ssize_t)out.size());
    if (!r) {
        // The error must be cleared, because returning a value while an exception is set makes
        // Python raise SystemError.
        PyErr_Clear();
        return value;
    }
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace

void init_name_functions(py::module_& m) {
    m.def("kvq_strftime", &kvq_strftime, py::arg("_date"), py::arg("_format"),
          "Writes a date or date-time into a format text: %Y %m %d %H %M %S %f are "
          "replaced by zero-padded numbers, everything else stays as it is.");
    m.def(
        "parse_filename",
        [](py::object fname, std::size_t room) {
            // The room is capped further down: 10 leaves 245 bytes for the name, while 200 counts
            // as 128 and leaves 127.
            return clean_text(fname,
                              [room](std::u32string_view s) { return clean_filename(s, room); });
        },
        py::arg("fname"), py::arg("room") = 0,
        "Makes a file name of a name: removes the characters that may not stand "
        "in a file name and leading dots, gives a fixed placeholder for an empty "
        "result and cuts the name between two characters to 255 bytes of UTF-8 "
        "(less `room`, at most 128, kept for what the caller appends), an "
        "extension kept whole.");
    m.def(
        "parse_string",
        [](py::object string) {
            return clean_text(string, [](std::u32string_view s) { return clean_string(s); });
        },
        py::arg("string"), "Removes control characters other than tab and line feed.");
}

}  // namespace vkdoc

// str.split, sep.join and str.lower without an attribute look-up per call,
// and str(v) as UTF-8, for the texts handlers and processing code take apart
// and put together.
//
// Each gives exactly what the Python call gives: a str goes through the C
// API that the str method itself uses (lower: ASCII in C++, any other text
// through str.lower, whose Unicode case mapping is the one the tree uses);
// any other object gets its own method called, with its own result or error
// (None.split raises AttributeError as before).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace vk __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // text.split(sep)
    py::object split(py::handle text, const char* sep);
    // sep.join(items)
    py::str join(const char* sep, py::handle items);
    // text.lower()
    py::object lower(py::handle text);

    // The text with the ASCII letters A-Z made small (other bytes unchanged).
    std::string ascii_lower(std::string_view text);

    // str(v) as UTF-8 bytes, as `str(v).encode("utf-8")` gives them (a text
    // without that form, lone surrogates, raises UnicodeEncodeError); None
    // gives "None", or "" with NoneAs::empty (a setting that is not set).
    enum class NoneAs { text, empty };
    std::string str_text(py::handle v, NoneAs none = NoneAs::text);

}  // namespace )

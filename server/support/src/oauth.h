// What the files of velkorn_oauth share.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vko __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // UTF-8 bytes of a text; a text that has none (lone surrogates) fails
    // with Python's own UnicodeEncodeError.
    inline std::string utf8_of(py::handle text) {
        py::object b = py::reinterpret_steal<py::object>(PyUnicode_AsUTF8String(text.ptr()));
        if (!b) throw py::error_already_set();
        return std::string(PyBytes_AS_STRING(b.ptr()),
                           static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
    }

}  // namespace )

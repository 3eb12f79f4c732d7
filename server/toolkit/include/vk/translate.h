// The translation function "_" lives in the builtins; it is installed by the
// hosting process at start-up and may be replaced at any time, so it is
// looked up on every call.
#pragma once

#include <pybind11/pybind11.h>

namespace vk __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // _(text): the installed translation of `text`; the text itself when no
    // translation function is installed.
    py::object tr(py::handle text);
    py::object tr(const char* text);

}  // namespace )

// Small checked wrappers of the C API that every module needs.
#pragma once

#include <pybind11/pybind11.h>

namespace vk __attribute__((visibility("hidden"))) {
namespace py = pybind11;

// Python truth of a value; errors of __bool__/__len__ propagate.
inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `item in seq`, with Python's semantics and errors.
inline bool contains(py::handle seq, py::handle item) {
    int r = PySequence_Contains(seq.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace vk

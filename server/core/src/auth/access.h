// Access checks of the worker thread (rights on documents, fields and
// archives, read audit, accessibility request, private annotation layers).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "vk/pyclass.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    void add_access_checks(vk::ClassBuilder & b, py::handle m);

}  // namespace )

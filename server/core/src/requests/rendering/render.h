// Rendering requests of the worker (reqTif and its local and remote variants).
#pragma once

#include <pybind11/pybind11.h>

#include "vk/pyclass.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    void add_render_requests(vk::ClassBuilder & b, py::handle m);

}  // namespace )

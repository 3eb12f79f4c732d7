// Rendering requests of the worker (reqTif and its local and remote variants).
#pragma once

#include <pybind11/pybind11.h>

#include "vk/pyclass.h"
#include "worker/bind.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

}  // namespace )

// Authentication and sessions of the server core: the login thread class
// with its session upkeep, user login, directory login and the rights cache.
#pragma once

#include <pybind11/pybind11.h>

#include "vk/pyclass.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // Creates VelkornLoginThread in `m` (replacing a class of that name).
    void init_login(py::module_ m);
    // clear_state of the login thread: the open-resubmission flags rebuilt.
    void add_resubmission_rebuild(vk::ClassBuilder & b);

}  // namespace )

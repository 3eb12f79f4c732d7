// Values of user and group rows shared by the directory readers.
//
// Rules:
// - A missing name, display name or mail address reads as "".
// - Flag names: a text is split at every comma; a set of names (as the driver
//   delivers a SET column) is listed in the order of the flag bits of the
//   vocabulary, names outside it after them in text order; any other
//   collection item by item; none gives no flags.
// - A user given as an object stands for its id; anything else is taken as
//   the id itself.
#pragma once

#include "vk/pyclass.h"

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    py::object or_empty(py::object v);
    py::list flag_list(py::handle v);
    py::object user_id_of(py::handle user);

}  // namespace )

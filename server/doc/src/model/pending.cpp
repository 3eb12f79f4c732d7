/*
 * Registers a placeholder method that takes whatever arguments it is given and raises
 * NotImplementedError naming the class and method.
 */
#include "ops.h"

#include <string>

namespace vkdoc::ops {

void pending(vk::ClassBuilder& b, const char* name) {
    std::string what = b.name() + "." + name;
    b.def(name, [what](py::args, py::kwargs) -> py::object {
        PyErr_Format(PyExc_NotImplementedError, "%s is not available yet", what.c_str());
        throw py::error_already_set();
    });
}

}  // namespace vkdoc::ops

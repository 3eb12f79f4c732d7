// Small building blocks shared by the operation files of the object model.
#pragma once

#include "ops.h"

namespace vkdoc { namespace ops {

// Text form and representation of the root object type, for classes whose
// own forms are not built yet.
inline void default_text_forms(vk::ClassBuilder& b, bool str, bool repr) {
    static py::handle object_repr =
        py::object(py::reinterpret_borrow<py::object>((PyObject*)&PyBaseObject_Type).attr("__repr__"))
            .release();
    auto f = [](py::object self) { return py::reinterpret_borrow<py::object>(object_repr)(self); };
    if (str) b.def("__str__", f);
    if (repr) b.def("__repr__", f);
}

// Getter over a stored attribute.
inline void getter(vk::ClassBuilder& b, const char* name, const char* stored) {
    std::string key = stored;
    b.def(name, [key](py::object self) { return get(self, key.c_str()); });
}

// Setter that stores its first value unchanged.
inline void plain_setter(vk::ClassBuilder& b, const char* name, const char* stored) {
    std::string key = stored;
    b.def(name, [key](py::object self, py::args values) { set(self, key.c_str(), first_arg(values)); });
}

}  // namespace ops
}  // namespace vkdoc

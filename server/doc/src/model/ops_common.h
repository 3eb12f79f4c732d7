// Small building blocks shared by the operation files of the object model.
#pragma once

#include <string>

#include "ops.h"

namespace vkdoc {
namespace ops {

// Getter over a stored attribute.
inline vk::Accessor getter(vk::ClassBuilder& b, const char* name, const char* stored) {
    return b.stored_getter(name, vk::intern(stored));
}

// Setter that stores its first value unchanged.
inline vk::Accessor plain_setter(vk::ClassBuilder& b, const char* name, const char* stored) {
    py::handle key = vk::intern(stored);
    return b.accessor(
        name, [key](py::object self, py::args values) { set(self, key, first_arg(values)); });
}

// Constructor default for an ordered dictionary: one new dictionary per object.
inline py::object odict() {
    PyObject* r = PyObject_CallNoArgs(module_attr(VK_NAME("OrderedDict")).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Constructor of a class whose whole state is one table of defaults.
template <size_t N>
void table_ctor(vk::ClassBuilder& b, const Attr (&attrs)[N]) {
    b.def_self("__init__",
               [table = Defaults(attrs, b.name())](py::handle self) { table.apply(self); });
}

// "%"-formatting with one value (a tuple value stays one value).
inline py::str fmt1(const char* f, py::handle v) {
    return vk::pformat(py::str(f), py::make_tuple(py::reinterpret_borrow<py::object>(v)));
}

inline bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()); }
inline bool exact_list(py::handle v) { return PyList_CheckExact(v.ptr()); }

// a == b / a != b / ... with Python's own rules.
inline bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

using vk::contains;

// isinstance(v, <module class named `cls`>)
inline bool is_instance(py::handle v, const char* cls) {
    py::object c = module_attr(cls);
    int r = PyObject_IsInstance(v.ptr(), c.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// type(v) is <module class named `cls`>
inline bool is_exactly(py::handle v, const char* cls) {
    return (PyObject*)Py_TYPE(v.ptr()) == module_attr(cls).ptr();
}

}  // namespace ops
}  // namespace vkdoc

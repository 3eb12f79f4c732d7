// Small building blocks shared by the operation files of the object model.
#pragma once

#include <string>

#include "ops.h"

namespace vkdoc { namespace ops {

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

// Constructor defaults that the shared Def kinds do not cover (ordered
// dictionaries, numbers other than 0, objects): each entry names a maker that
// is called once per object, so no two objects share a container.
namespace mk {
inline py::object none() { return py::none(); }
inline py::object no() { return py::bool_(false); }
inline py::object zero() { return py::int_(0); }
inline py::object text() { return py::str(""); }
inline py::object list() { return py::list(); }
inline py::object dict() { return py::dict(); }
inline py::object odict() { return module_attr("OrderedDict")(); }
}  // namespace mk

struct Init {
    const char* name;
    py::object (*make)();
};

template <size_t N>
void init_attrs(py::handle self, const Init (&attrs)[N]) {
    for (const auto& a : attrs) set(self, a.name, a.make());
}

// Constructor of a class whose whole state is one table of defaults.
template <size_t N>
void table_ctor(vk::ClassBuilder& b, const Init (&attrs)[N]) {
    b.def("__init__", [&attrs](py::object self) { init_attrs(self, attrs); });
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

// `item in container` with Python's own rules.
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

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

// Small building blocks shared by the operation files of the object model.
#pragma once

#include <string>

#include "ops.h"

namespace vkdoc {
namespace ops {

// Getter over a stored attribute.
inline void getter(vk::ClassBuilder& b, const char* name, const char* stored) {
    py::handle key = vk::intern(stored);
    b.def(name, [key](py::object self) { return get(self, key); });
}

// Setter that stores its first value unchanged.
inline void plain_setter(vk::ClassBuilder& b, const char* name, const char* stored) {
    py::handle key = vk::intern(stored);
    b.def(name, [key](py::object self, py::args values) { set(self, key, first_arg(values)); });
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
inline py::object odict() {
    PyObject* r = PyObject_CallNoArgs(module_attr(VK_NAME("OrderedDict")).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
}  // namespace mk

struct Init {
    const char* name;
    py::object (*make)();
};

// The table made ready for its constructor (see Defaults): the makers of
// immutable values and of empty lists and dicts become their Def kinds, so
// only the other makers run per object.
template <size_t N>
Defaults defaults(const Init (&attrs)[N]) {
    Defaults d;
    for (const auto& a : attrs) {
        if (a.make == &mk::none)
            d.add(a.name, Def::None);
        else if (a.make == &mk::no)
            d.add(a.name, Def::False);
        else if (a.make == &mk::zero)
            d.add(a.name, Def::Zero);
        else if (a.make == &mk::text)
            d.add(a.name, Def::EmptyText);
        else if (a.make == &mk::list)
            d.add(a.name, Def::List);
        else if (a.make == &mk::dict)
            d.add(a.name, Def::Dict);
        else
            d.add(a.name, a.make);
    }
    return d;
}

// Constructor of a class whose whole state is one table of defaults.
template <size_t N>
void table_ctor(vk::ClassBuilder& b, const Init (&attrs)[N]) {
    b.def_self("__init__", [table = defaults(attrs)](py::handle self) { table.apply(self); });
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

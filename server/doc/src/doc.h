// Internal interface of velkorn_doc: the steps of the module set-up and the
// small helpers they share.  Every step binds its names in the module before
// the next one runs (see module.cpp for the order).
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "vk/pyclass.h"
#include "vk/pyutil.h"

namespace vkdoc __attribute__((visibility("hidden"))) {
namespace py = pybind11;

// The module object velkorn_doc (borrowed; a module lives as long as the
// process).  Set first thing at import.
py::handle module();
void set_module(py::handle m);

// VelkornBaseObject of velkorn_baseobj, read once at import (borrowed from
// the module dict that keeps it alive).
py::handle base_object();
void set_base_object(py::handle cls);

// A module-level name looked up at the moment of the call (classes that other
// code may look up by name, e.g. VelkornUser).
py::object module_attr(const char* name);
py::object module_attr(py::handle name);  // an interned name

// The first of any number of values handed to a setter; IndexError (as an
// indexing of the argument tuple) when there is none.
py::object first_arg(const py::args& args);

using vk::truthy;

// Stores `value` under `name` in the instance's own attribute table (the
// ordinary attribute protocol, so the table keeps first-assignment order and
// properties, also those of subclasses, are honoured).  Hot paths pass an
// interned name (VK_NAME or vk::intern) instead of a C text.
inline void set(py::handle self, const char* name, py::handle value) {
    if (PyObject_SetAttrString(self.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}
inline void set(py::handle self, py::handle name, py::handle value) {
    if (PyObject_SetAttr(self.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
}
inline py::object get(py::handle self, const char* name) {
    PyObject* r = PyObject_GetAttrString(self.ptr(), name);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
inline py::object get(py::handle self, py::handle name) {
    PyObject* r = PyObject_GetAttr(self.ptr(), name.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Constructor defaults: none, false, 0, the empty text, or a new empty list
// or dict per object.
enum class Def { None, False, Zero, EmptyText, List, Dict };

struct Attr {
    const char* name;
    Def def;
};

py::object make_default(Def d);

// A constructor's attribute table made ready once, when its class is built:
// interned names, immutable defaults as shared objects, and new containers
// (or the result of a maker) per object.  apply() assigns them in table
// order through the ordinary attribute protocol.
class Defaults {
public:
    using Maker = py::object (*)();
    Defaults() = default;
    template <size_t N>
    explicit Defaults(const Attr (&attrs)[N]) {
        entries_.reserve(N);
        for (const auto& a : attrs) add(a.name, a.def);
    }
    Defaults& add(const char* name, Def d);
    // A default made by `make` for each object.
    Defaults& add(const char* name, Maker make);
    void apply(py::handle self) const;

private:
    enum class Kind : unsigned char { Shared, List, Dict, Make };
    struct Entry {
        PyObject* name;    // interned, kept for the life of the process
        PyObject* shared;  // Kind::Shared: kept for the life of the process
        Maker make;        // Kind::Make
        Kind kind;
    };
    std::vector<Entry> entries_;
};

// The module's version text, bound as the class attribute `version` of
// most classes (read from the module at class creation).
inline py::object version_text() { return module_attr("__version__"); }

// ---- set-up steps, in import order ----
void add_reqtypes(py::module_& m);            // REQTYPELIST
void add_arc_right_bits(py::module_& m);      // RIGHT_*, RESOLVE_ARCRIGHTS
void add_field_right_bits(py::module_& m);    // RIGHT_FIELD_*, RESOLVE_FIELDRIGHTS
void add_roles(py::module_& m);               // ROLE_*, RESOLVE_ROLE
void add_vocabularies(py::module_& m);        // field types, flags, options
void add_logging(py::module_& m);             // log, ch, formatter
void add_name_functions(py::module_& m);      // kvq_strftime, parse_filename, parse_string
void add_folder_functions(py::module_& m);    // ListFiles ... GetFiFo
void make_kvqreq(py::module_& m);
void make_search(py::module_& m);
void make_rights(py::module_& m);             // VelkornRights
void make_field_right(py::module_& m);        // VelkornFieldRight
void make_field_rights(py::module_& m);       // VelkornFieldRights
void make_record_classes(py::module_& m);     // VelkornEmail ... VelkornGroup
void make_model_classes(py::module_& m);      // VelkornDocument ... VelkornColumnConfig
void make_my_formatter(py::module_& m);
void add_helpers(py::module_& m);             // addattr, get_ngrams
void make_dynamic_sleeptime(py::module_& m);

}  // namespace vkdoc

// Internal interface of velkorn_doc: the steps of the module set-up and the
// small helpers they share.  Every step binds its names in the module before
// the next one runs (see module.cpp for the order).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "vk/defaults.h"
#include "vk/model.h"
#include "vk/module.h"
#include "vk/pyutil.h"

namespace vkdoc __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // What the module's code reads after import (handles: the module object
    // lives as long as the process, VelkornBaseObject is kept by a reference
    // taken at import).
    struct State {
        py::handle module;       // velkorn_doc itself, set first thing at import
        py::handle base_object;  // VelkornBaseObject of velkorn_baseobj
        py::handle owned_files;  // document -> its own temporary file (weak keys; document.cpp)
        // REQTYPELIST as the set of its names was made of it, and that set
        // (null: not all plain texts; request.cpp).
        vk::ListWatch reqtypes;
        py::handle reqtype_names;
    };
    inline State& mod() { return vk::module_state<State>(); }
    inline py::handle module() { return mod().module; }
    inline py::handle base_object() { return mod().base_object; }

    // A module-level name looked up at the moment of the call (classes that other
    // code may look up by name, e.g. VelkornUser).
    py::object module_attr(const char* name);
    py::object module_attr(py::handle name);  // an interned name
    // A name of the module as its own functions read it: from the module's
    // dict, else as module_attr() does.
    py::object global(py::handle name);

    // The first of any number of values handed to a setter; IndexError (as an
    // indexing of the argument tuple) when there is none.
    py::object first_arg(const py::args& args);

    using vk::truthy;

    // Stores `value` under `name` in the instance's own attribute table (the
    // ordinary attribute protocol, so the table keeps first-assignment order and
    // properties, also those of subclasses, are honoured).  Hot paths pass an
    // interned name (VK_NAME or vk::intern) instead of a C text.
    inline void set(py::handle self, const char* name, py::handle value) {
        if (PyObject_SetAttr(self.ptr(), vk::name(name).ptr(), value.ptr()) != 0)
            throw py::error_already_set();
    }
    inline void set(py::handle self, py::handle name, py::handle value) {
        if (PyObject_SetAttr(self.ptr(), name.ptr(), value.ptr()) != 0)
            throw py::error_already_set();
    }
    inline py::object get(py::handle self, const char* name) {
        PyObject* r = PyObject_GetAttr(self.ptr(), vk::name(name).ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }
    inline void set(py::handle self, const std::string& name, py::handle value) {
        set(self, name.c_str(), value);
    }
    inline py::object get(py::handle self, const std::string& name) {
        return get(self, name.c_str());
    }
    inline py::object get(py::handle self, py::handle name) {
        PyObject* r = PyObject_GetAttr(self.ptr(), name.ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }

    // Constructor defaults: the toolkit's one table form.
    using vk::Attr;
    using vk::Def;
    using vk::Defaults;
    using vk::make_default;

    // The module's version text, bound as the class attribute `version` of
    // most classes (read from the module at class creation).
    inline py::object version_text() { return module_attr("__version__"); }

    // ---- set-up steps, in import order ----
    void init_reqtypes(py::module_ & m);          // REQTYPELIST
    void init_arc_right_bits(py::module_ & m);    // RIGHT_*, RESOLVE_ARCRIGHTS
    void init_field_right_bits(py::module_ & m);  // RIGHT_FIELD_*, RESOLVE_FIELDRIGHTS
    void init_roles(py::module_ & m);             // ROLE_*, RESOLVE_ROLE
    void init_vocabularies(py::module_ & m);      // field types, flags, options
    void init_logging(py::module_ & m);           // log, ch, formatter
    void init_name_functions(py::module_ & m);    // kvq_strftime, parse_filename, parse_string
    void init_folder_functions(py::module_ & m);  // ListFiles ... GetFiFo
    void init_kvqreq(py::module_ & m);
    void init_search(py::module_ & m);
    void init_rights(py::module_ & m);          // VelkornRights
    void init_field_right(py::module_ & m);     // VelkornFieldRight
    void init_field_rights(py::module_ & m);    // VelkornFieldRights
    void init_record_classes(py::module_ & m);  // VelkornEmail ... VelkornGroup
    void init_model_classes(py::module_ & m);   // VelkornDocument ... VelkornColumnConfig
    void init_my_formatter(py::module_ & m);
    void init_helpers(py::module_ & m);  // addattr, get_ngrams
    void init_dynamic_sleeptime(py::module_ & m);

}  // namespace )

// Shared parts of velkorn_proc.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>

#include "vk/module.h"
#include "vk/pyclass.h"

namespace vk::proc {
enum class Owner;  // vkproc/calls.h
}

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    struct ResultKeys;  // sqlrows.cpp
    class Prototype;    // dbread.h
    class RightMaker;   // documents/fields.cpp

    // Handles kept for the module's life (see the toolkit's rule on static
    // Python objects).
    struct Mod {
        py::handle module;
        py::handle sql;     // velkorn_proc.sql
        py::handle errors;  // velkorn_errors
        py::handle VelkornCon;
        py::handle restricted_unpickler;  // the pickle reader of stored tables (wfdefs.cpp)
        // datetime.datetime, .date and .time (set at import).
        py::handle datetime_cls, date_cls, time_cls;
        // The key tuples that results of one column list share (sqlrows.cpp).
        ResultKeys* result_keys = nullptr;
        // Index-field definitions built from a set of definition rows, by
        // those rows (docproc.cpp): a dict, made on first use.
        // inventory: the index-field definitions built for a load (with the
        // two below)
        py::handle field_templates;
        // The entry of field_templates used last, as (key, kept set), or null.
        py::handle last_template;
        // The state fields of the definition rows read last (docproc.cpp), or null.
        py::handle state_template;
        // New state fields and history entries made from prototypes
        // (dbread.h), and the maker of field rights (fields.cpp): made on
        // first use and never released, as their objects must outlive the
        // interpreter's shutdown.
        Prototype* statefields = nullptr;
        Prototype* history_entries = nullptr;
        RightMaker* field_rights = nullptr;
        // The search class whose members sp_search's values are read from
        // lay plain (search.cpp): the class, its version when that was
        // found, and the answer.
        PyTypeObject* search_class = nullptr;
        // per-process: the layout of a class of this process's code, found once
        unsigned int search_class_version = 0;
        bool search_members_plain = false;
    };
    inline Mod& mod() { return vk::module_state<Mod>(); }

    // An exception of class `cls` built from `args`, raised with `cause` as its
    // __cause__ and __context__.
    [[noreturn]] void raise_chained(py::handle cls, py::tuple args,
                                    const py::error_already_set& cause);

    // The builder of a per-thread processing class: its class logger `logger`
    // (level warning unless `quiet` is false) as "log" and the module version as
    // "version".
    vk::ClassBuilder processing_class(py::module_ & m, const char* name, const char* logger,
                                      bool quiet = true);

    // velkorn_doc and velkorn_xml, imported once and kept for the module's life.
    inline py::module_ doc_module() {
        const py::object h = vk::imported("velkorn_doc");
        return py::reinterpret_borrow<py::module_>(h);
    }
    inline py::module_ xml_module() {
        const py::object h = vk::imported("velkorn_xml");
        return py::reinterpret_borrow<py::module_>(h);
    }

    // a == b with Python's semantics and errors.
    inline bool py_equal(py::handle a, py::handle b) {
        int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }

    // Runs `f`; a C++ exception from it becomes a Python RuntimeError, so that a
    // caller's handler of Python errors sees every failure.
    template <typename F>
    void python_errors(F && f) {
        try {
            f();
        } catch (const py::error_already_set&) {
            throw;
        } catch (const std::exception& e) {
            vk::raise_with(PyExc_RuntimeError, e.what());
        }
    }

    // Classes of the module, in the order the module creates them.
    void init_search_processing(py::module_ & m);
    // The bookmark reading and writing methods of the search processor.
    void add_bookmark_methods(vk::ClassBuilder & b);
    // Makes velkorn_xml read the clients' "fav" form with the bookmark reader.
    void register_fav_reader(py::handle xml);
    // Index-field type names and numbers as bookmarks give them.
    py::dict addfield_types();
    void init_doc_processing(py::module_ & m);
    void init_con(py::module_ & m);
    void init_connections(py::module_ & m);
    void init_workflow_processing(py::module_ & m);
    void init_ini_object(py::module_ & m);

    // calc_row_length(cols)
    py::int_ calc_row_length(py::object cols);

    // The Python methods of the rows of vkproc/calls.h that `owner` holds,
    // added to the class `b` builds, with the rows' parameters and defaults
    // (api.cpp).
    void define_calls(vk::ClassBuilder & b, vk::proc::Owner owner);
    // Publishes the table of those calls as velkorn_proc._api; called once
    // the processing classes exist (api.cpp).
    void publish_api(py::module_ & m);
}  // namespace )

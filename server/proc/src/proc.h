// Shared parts of velkorn_proc.
#pragma once

#include <pybind11/pybind11.h>

#include "vk/pyclass.h"

namespace vkp __attribute__((visibility("hidden"))) {
namespace py = pybind11;

inline constexpr const char* kVersion = "v3.6.2";

// Handles kept for the module's life (see the toolkit's rule on static
// Python objects).
struct Mod {
    py::handle module;
    py::handle sql;              // velkorn_proc.sql
    py::handle errors;           // velkorn_errors
    py::handle VelkornCon;
};
Mod& mod();

// An exception of class `cls` built from `args`, raised with `cause` as its
// __cause__ and __context__.
[[noreturn]] void raise_chained(py::handle cls, py::tuple args, const py::error_already_set& cause);

// The builder of a per-thread processing class: its class logger `logger`
// (level warning unless `quiet` is false) as "log" and the module version as
// "version".
vk::ClassBuilder processing_class(py::module_& m, const char* name, const char* logger, bool quiet = true);

// Classes of the module, in the order the module creates them.
void define_search_processing(py::module_& m);
// The bookmark reading and writing methods of the search processor.
void define_bookmark_methods(vk::ClassBuilder& b);
void define_doc_processing(py::module_& m);
void define_con(py::module_& m);
void define_connections(py::module_& m);
void define_workflow_processing(py::module_& m);
void define_ini_object(py::module_& m);

// calc_row_length(cols)
py::int_ calc_row_length(py::object cols);

}  // namespace vkp

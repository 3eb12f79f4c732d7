// Results and rows of the SQL layer.
//
// A statement's result is read whole when it runs (the link is free again
// before the first fetch); its rows become Python values (sqlvalues.h) only
// when fetched.  A result of a statement that returns no rows refuses every
// fetch with InterfaceError; first() and scalar() read one row and close it.
//
// A row (RowProxy) is read by position or slice, and by column name as key
// or attribute.  Names are looked up exactly first, then without regard to
// case; where two columns of a result share a name (all columns of a join),
// the name gives the later one.  A row compares equal to the tuple (or
// list) of its values.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "sql/sqlvalues.h"
#include "vksql/sql.h"

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // The Python result (ResultProxy) of one statement; `codec` converts
    // its names and values.
    py::object make_result(vksql::Result r, const Codec& codec);

    // What fetchone() (`first_only`) or fetchall() of a new result of `r`
    // gives, made without the result object.
    py::object fetch_rows(vksql::Result r, const Codec& codec, bool first_only);

    // InterfaceError for a result of a statement that returns no rows.
    void need_rows(const vksql::Result& r);

    // The count of rows a result's statement changed; several executions
    // of one statement add their counts up into the first result.
    std::uint64_t& affected_rows(py::handle result);

    // The name rule of rows and of a table's columns: the entry for `name`
    // in `exact`, else (for a text) the entry for its lower-case form in
    // `lower`; nullptr when neither has one.  The reference is borrowed.
    PyObject* find_name(const py::dict& exact, const py::dict& lower, py::handle name);

    // The values of a row of this layer (a borrowed tuple), or nullptr for
    // any other object: readers take a row's values without a Python call
    // per column.
    PyObject* row_tuple(PyObject * row);

    // Creates RowProxy and ResultProxy in `m`.
    void init_sql_rows(py::module_ & m);

}  // namespace )

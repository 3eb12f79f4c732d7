// Metadata of the SQL layer: reflected tables, their columns and the
// column types.
//
// MetaData is bound to an engine or a connection and reads a table from
// the database when first asked for it (table) or again on request
// (reflect_table).  Statements built on a table (insert, update, delete,
// select) name only columns of its reflected definition, given as names
// or columns; their values stay parameters (sqlengine.h).  An insert
// without values takes its columns from each parameter map at execution.
//
// A table's columns are found by their exact name first, then without
// regard to case (where two names differ only in case, the first column
// wins).  Column types are classes under TypeEngine named as the database
// names them (INTEGER, VARCHAR, DATETIME, ...); an instance holds the
// length and whatever else the database reports (unsigned, precision,
// scale, charset, collation, values).  NUMERIC and INT are other names of
// DECIMAL and INTEGER.
#pragma once

#include <pybind11/pybind11.h>

#include "vksql/sql.h"

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // The name and column names of a table: the shape statements are built on.
    vksql::TableDef names_def(py::handle table);

    // The names of a reflected table's columns, as `name in table.c` finds
    // a text (exact names; a dict of name to column), for a caller that
    // tests many names; null when `table` is no reflected table.
    py::object column_names(py::handle table);

    // Creates TypeEngine and the column type classes in `m`.
    void init_sql_types(py::module_ & m);
    // Creates ColumnCollection, Column, Table and MetaData in `m`.
    void init_sql_tables(py::module_ & m);

}  // namespace )

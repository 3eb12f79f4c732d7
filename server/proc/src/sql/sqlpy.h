// Python face of the SQL layer (the namespace velkorn_proc.sql).
#pragma once

#include <pybind11/pybind11.h>

#include "vksql/sql.h"

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // Creates the objects of the SQL layer in `sub` (engines, connections,
    // results, rows, metadata, tables, column types, errors).
    void init_sql(py::module_ & sub);
    // Adds driver connections (Engine.raw_connection, Connection.cursor) and
    // their cursors with procedure calls.
    void init_cursor(py::module_ & sub);

    // Raises the Python error class that fits a vksql::Error.
    [[noreturn]] void raise_sql_error(const vksql::Error& e, const std::string& statement = {});

    // Handles of the classes other parts of velkorn_proc test against.
    struct SqlTypes {
        py::handle module;
        py::handle Error, OperationalError, ProgrammingError, NoSuchTableError;
        py::handle Connection, Engine;  // the pybind11 classes
        py::handle BIGINT, SMALLINT, INTEGER, String, DATE, DATETIME, FLOAT;
    };
    const SqlTypes& sql_types();

}  // namespace )

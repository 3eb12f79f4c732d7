// Error classes of the SQL layer.
//
//   Error                      base of them all
//     InterfaceError           misuse of the layer
//       NoSuchTableError       reflection of a table that does not exist
//       ArgumentError          a call with unusable arguments
//     DatabaseError            reported by the database
//       OperationalError       link and server trouble
//       ProgrammingError, IntegrityError, DataError, InternalError,
//       NotSupportedError
//     PoolTimeoutError         no pooled connection became free in time
//
// raise_sql_error (sqlpy.h) turns a client-library error into one of them:
// errors of the database are made with (error number, message), those of
// the layer itself (interface, no such table, pool time-out) with the
// message alone.  Every raised error carries errno, sqlstate, statement
// (None when not known), orig (the error itself, so orig.args[0] is the
// number for database errors), connection_invalidated (the number means a
// lost link) and reached_server.
#pragma once

#include <pybind11/pybind11.h>

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    enum SqlError {
        E_Error,
        E_Interface,
        E_Database,
        E_Operational,
        E_Programming,
        E_Integrity,
        E_Data,
        E_Internal,
        E_NotSupported,
        E_NoSuchTable,
        E_Timeout,
        E_Argument
    };

    // The class of that error, kept for the process's life.
    py::handle sql_error(SqlError which);

    // Creates the error classes in `m`.
    void init_sql_errors(py::module_ & m);

}  // namespace )

// Error classes of the SQL layer and the raising of a client-library error
// as one of them (rules in sqlerrors.h).
#include "sql/sqlerrors.h"

#include "sql/sqlpy.h"
#include "vk/pyclass.h"

namespace vkp {

namespace {

// Indexed by SqlError and sized by its last enumerator, E_Argument. The entries are null until
// init_sql_errors has run, so nothing can be raised through this table before then. Plain handles
// have no destructor, so no reference count is touched once the interpreter has ended.
py::handle g_exc[E_Argument + 1];

int exc_index(vksql::ErrorKind k) {
    using K = vksql::ErrorKind;
    switch (k) {
        case K::Interface: return E_Interface;
        case K::Operational: return E_Operational;
        case K::Programming: return E_Programming;
        case K::Integrity: return E_Integrity;
        case K::Data: return E_Data;
        case K::Internal: return E_Internal;
        case K::NotSupported: return E_NotSupported;
        case K::NoSuchTable: return E_NoSuchTable;
        case K::Timeout: return E_Timeout;
    }
    // A kind without a case above still raises, as the base class Error.
    return E_Error;
}

}  // namespace

py::handle sql_error(SqlError which) { return g_exc[which]; }

void raise_sql_error(const vksql::Error& e, const std::string& statement) {
    // Needs the GIL from here on, since Python objects are made and called.
    py::handle cls = g_exc[exc_index(e.kind())];
    py::object exc;
    // The three kinds named here put the text in args[0]; with the others it is the number, so an
    // Integrity error numbered 1062 has args (1062, message).
    if (e.kind() == vksql::ErrorKind::NoSuchTable || e.kind() == vksql::ErrorKind::Timeout ||
        e.kind() == vksql::ErrorKind::Interface)
        exc = cls(py::str(e.message()));
    else
        exc = cls(py::int_(e.errnum()), py::str(e.message()));
    exc.attr("errno") = py::int_(e.errnum());
    exc.attr("sqlstate") = py::str(e.sqlstate());
    exc.attr("statement") =
        statement.empty() ? py::object(py::none()) : py::object(py::str(statement));
    exc.attr("orig") = exc;  // the driver error: args[0] is the error number
    exc.attr("connection_invalidated") = py::bool_(vksql::leaves_link_unusable(e.errnum()));
    exc.attr("reached_server") = py::bool_(e.reached_server());
    // The error indicator must be set before the throw: the constructor of error_already_set takes
    // the exception from it.
    PyErr_SetObject(cls.ptr(), exc.ptr());
    throw py::error_already_set();
}

// Bases are made before the classes derived from them, since each call takes its base as an
// object. PoolTimeoutError hangs directly under Error, so a handler for DatabaseError does not
// catch it.
void init_sql_errors(py::module_& m) {
    py::object Error =
        vk::make_exception(m, "Error", py::none(), "Base of the errors of the SQL layer.");
    py::object Interface =
        vk::make_exception(m, "InterfaceError", Error, "Misuse of the SQL layer.");
    py::object Database =
        vk::make_exception(m, "DatabaseError", Error, "Errors reported by the database.");
    auto sub = [&](const char* n, py::object base, const char* doc) {
        return vk::make_exception(m, n, base, doc);
    };
    py::object Operational = sub("OperationalError", Database,
                                 "Link and server trouble; args[0] is the MySQL error number.");
    py::object Programming = sub("ProgrammingError", Database, "SQL the server refuses.");
    py::object Integrity = sub("IntegrityError", Database, "Constraint violations.");
    py::object Data = sub("DataError", Database, "Values the server refuses.");
    py::object Internal = sub("InternalError", Database, "Internal server errors.");
    py::object NotSupported = sub("NotSupportedError", Database, "Features the server lacks.");
    py::object NoSuchTable =
        sub("NoSuchTableError", Interface, "Reflection of a table that does not exist.");
    py::object Timeout =
        sub("PoolTimeoutError", Error, "No pooled connection became free in time.");
    py::object Argument = sub("ArgumentError", Interface, "A call with unusable arguments.");
    // Must keep the order of SqlError, because the loop below stores by position: NoSuchTable is
    // tenth here and has the value 9 there. A new enumerator needs its class at the same place.
    py::object all[] = {Error, Interface, Database,     Operational, Programming, Integrity,
                        Data,  Internal,  NotSupported, NoSuchTable, Timeout,     Argument};
    // release() passes the reference to g_exc, which never gives it back.
    for (int i = 0; i <= E_Argument; ++i) g_exc[i] = all[i].release();
}

}  // namespace vkp

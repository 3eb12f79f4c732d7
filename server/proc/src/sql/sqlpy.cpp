// The SQL layer as the Python module velkorn_proc.sql: its parts are made
// in the order callers see them (errors, column types, rows, statements and
// engines, tables), each in its own file.
#include "sql/sqlpy.h"

#include "sql/sqlengine.h"
#include "sql/sqlerrors.h"
#include "sql/sqlmeta.h"
#include "sql/sqlrows.h"
#include "sql/sqlvalues.h"

namespace vkp {

namespace {
// per-process: types of the module, set at import
SqlTypes g_types;
}  // namespace

const SqlTypes& sql_types() { return g_types; }

void init_sql(py::module_& m) {
    init_sql_values();
    g_types.module = m;
    init_sql_errors(m);
    init_sql_types(m);
    init_sql_rows(m);
    init_sql_engine(m);
    init_sql_tables(m);

    // the module holds every class for the process's life
    auto held = [&](const char* name) { return py::handle(m.attr(name).ptr()); };
    g_types.Error = sql_error(E_Error);
    g_types.OperationalError = sql_error(E_Operational);
    g_types.ProgrammingError = sql_error(E_Programming);
    g_types.NoSuchTableError = sql_error(E_NoSuchTable);
    g_types.Connection = held("Connection");
    g_types.Engine = held("Engine");
    g_types.BIGINT = held("BIGINT");
    g_types.SMALLINT = held("SMALLINT");
    g_types.INTEGER = held("INTEGER");
    g_types.String = held("String");
    g_types.DATE = held("DATE");
    g_types.DATETIME = held("DATETIME");
    g_types.FLOAT = held("FLOAT");
}

}  // namespace vkp

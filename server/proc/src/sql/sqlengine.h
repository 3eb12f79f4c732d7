// Statements, engines, connections and transactions of the SQL layer.
//
// A statement is SQL text with named placeholders (":name"); its values are
// bound at execution, never written into the text.  Connection.execute
// takes a statement or plain text and its values as one map, as keywords,
// or as several maps (one execution each, the counts of changed rows added
// up in the first result, which is returned); values given to the call
// replace those the statement holds.
//
// An engine pools the connections to one database URL and opens none until
// asked; its text forms show the URL without the password.  Every call into
// the client library runs without the GIL.  With echo on, each statement's
// text (never its values) is logged at INFO on "Main.sql".  A transaction
// left through its `with` block commits, or rolls back when the block
// raised.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "sql/sqlvalues.h"
#include "vksql/sql.h"

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    struct Statement {
        std::string sql;
        py::dict params;
        vksql::Statement::Verb verb = vksql::Statement::Verb::Other;
        py::object insert_table;  // insert without values: columns come from each parameter map
        std::string text() const { return sql; }
    };

    // The definition of table `name` read through `bind`: a connection, or
    // an engine (through a connection of its own, handed back afterwards).
    vksql::TableDef reflect_table(py::handle bind, const std::string& name);

    // Runs `sql` on `connection` (a Connection of this layer) with the items
    // of `values` bound in order as ":p0", ":p1", ... (as Connection.execute
    // binds and logs them, failures counted and raised alike); `codec` is set
    // to the connection's, for reading the result's values.
    vksql::Result execute_values(py::handle connection, const std::string& sql, py::handle values,
                                 Codec& codec);

    // Creates Statement, text, verb_is_write, Engine, create_engine,
    // Transaction, Connection and is_connection in `m`.
    void init_sql_engine(py::module_ & m);

}  // namespace )

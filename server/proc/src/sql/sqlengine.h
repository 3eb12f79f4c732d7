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

#include <optional>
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
    // of `values` bound in order to its placeholders, ":p0", ":p1", ... (by
    // position, as vksql::BindValues binds values in order; logged as
    // Connection.execute logs, failures counted and raised alike); `codec`
    // is set to the connection's, for reading the result's values; with
    // `max_bytes` (0: none) only the first rows that fit in it are read
    // (vksql::Connection::execute_bound), and with `sink` they go there as
    // they are read.
    vksql::Result execute_values(py::handle connection, const std::string& sql, py::handle values,
                                 Codec& codec, std::size_t max_bytes = 0,
                                 vksql::RowSink* sink = nullptr);

    // ":p<i>"'s name without the colon, "p<i>"; the first ones made once,
    // for a procedure's values are bound by them on every call (a copy:
    // short enough to need no allocation, and no later call can change it
    // while a value's conversion runs Python code).
    std::string positional_name(std::size_t i);

    // The first result set of a procedure's call: its rows as tuples and its
    // column names (both null when the call gave no result set), and whether
    // rows were left out at the byte budget.
    struct ProcedureRows {
        py::list rows = py::reinterpret_steal<py::list>(py::handle());
        py::list names = py::reinterpret_steal<py::list>(py::handle());
        bool truncated = false;
    };

    // Calls the stored procedure `name` (checked: letters, digits, "_" and
    // "$", optionally qualified by its database) on `connection` with the
    // items of the list `values` bound in order, as Cursor.callproc does
    // (cursor.cpp); with `max_bytes` (not None) only the first rows that fit
    // in about that many bytes.
    ProcedureRows call_procedure(py::handle connection, const std::string& name, py::handle values,
                                 py::handle max_bytes);

    // A driver connection's own calls for the server's C++ callers, without
    // a Python call between: whether `engine` is an Engine of this layer; a
    // connection out of its pool (as Engine.raw_connection()); and for such
    // a connection whether a commit would have nothing to end (a sound link
    // in autocommit mode with no transaction open: not `invalidated`,
    // `autocommit` and not `in_transaction()`), its commit() and its
    // close().  Failures raise as the Python methods do.
    bool is_engine(py::handle engine);
    py::object connect_engine(py::handle engine);
    bool nothing_to_commit(py::handle connection);
    void commit_connection(py::handle connection);
    void close_connection(py::handle connection);

    // The rows of one statement as the layer read them, before any became
    // Python values: a reader that keeps what it made of some rows tells
    // the same rows again by these.
    struct RawRows {
        vksql::Result result;
        Codec codec;
    };

    // Every row of the statement `st` (a Statement or a text) run on `db`.
    // For one of this layer's connections: null when the rows are those of
    // `known` (the same columns, types and values, read in the same
    // character set), without making a Python value of them; else the rows,
    // with `fresh` set to them as read.  For any other connection its rows,
    // `fresh` left empty.  Failures raise as with Connection.execute.
    py::object rows_unless(py::handle db, py::handle st, const RawRows* known,
                           std::optional<RawRows>& fresh);

    // Creates Statement, text, verb_is_write, Engine, create_engine,
    // Transaction, Connection and is_connection in `m`.
    void init_sql_engine(py::module_ & m);

}  // namespace )

// Driver connections and cursors of the SQL layer: an engine's
// raw_connection() is one of its pooled connections, and its cursor() calls
// stored procedures with positional values.  The procedure's name is
// checked and quoted; every value is bound.  The call reads all result sets
// of the CALL (so the link is free again), keeps the first one and hands
// the connection back to the pool when it is closed or dropped.
#include <Python.h>

#include <algorithm>
#include <string>

#include "sql/sqlengine.h"
#include "sql/sqlpy.h"
#include "sql/sqlvalues.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"

namespace vkp {

namespace {

// A procedure name, optionally qualified by its database: letters, digits,
// "_" and "$" only, each part 1 to 64 characters.
bool procedure_name_ok(const std::string& name) {
    std::size_t part = 0;
    int dots = 0;
    for (char ch : name) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '.') {
            if (part == 0 || ++dots > 1) return false;
            part = 0;
            continue;
        }
        bool ascii_alnum =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!(ascii_alnum || c == '_' || c == '$')) return false;
        if (++part > 64) return false;
    }
    return part > 0;
}

void check_procedure_name(const std::string& name) {
    if (!procedure_name_ok(name))
        vk::raise_with(sql_types().module.attr("ProgrammingError"), 1064,
                       "invalid procedure name " + py::repr(py::str(name)).cast<std::string>());
}

std::string quoted_name(const std::string& name) {
    auto dot = name.find('.');
    if (dot == std::string::npos) return vksql::quote_ident(name);
    return vksql::quote_ident(name.substr(0, dot)) + "." + vksql::quote_ident(name.substr(dot + 1));
}

// "CALL `name`(:p0, ..., :p<n-1>)"; the thread's last one kept, for a
// caller calls the same procedure with as many values again and again (per
// thread: the text is read while the GIL is released for the call).  The
// caller gets a copy: Python code that runs before its call is sent (a
// value's conversion, a finaliser) may call another procedure on this
// thread and replace the kept text.  The kept one changes only once the new
// text is whole.
std::string call_text(const std::string& name, std::size_t n) {
    // per-process: the thread's last statement text, rebuilt when the call differs
    thread_local std::string last_name, text;
    thread_local std::size_t last_n = 0;
    if (text.empty() || name != last_name || n != last_n) {
        std::string made = "CALL " + quoted_name(name) + "(";
        for (std::size_t i = 0; i < n; ++i) made += (i ? ", :" : ":") + positional_name(i);
        made += ")";
        std::string named = name;
        text.swap(made);
        last_name.swap(named);
        last_n = n;
    }
    return text;
}

}  // namespace

// With `max_bytes` only the first rows whose texts fit in that many bytes
// (vksql::row_bytes) are read from the link and become Python rows, and
// `truncated` tells that rows were left out.  The rows are kept packed as
// they are read (vksql::PackedRows) and become tuples block by block, each
// block given back once its rows are tuples: a large result is held about
// once, not as read and as tuples at the same time.
ProcedureRows call_procedure(py::handle connection, const std::string& name, py::handle values,
                             py::handle max_bytes) {
    check_procedure_name(name);
    const std::string text = call_text(name, static_cast<std::size_t>(py::len(values)));
    const bool bounded = !max_bytes.is_none();
    const std::size_t budget = bounded ? max_bytes.cast<std::size_t>() : 0;
    // Straight to the connection's statement path: the rows become tuples
    // once, with no result object and no row objects between.
    Codec codec;
    vksql::PackedRows packed;
    // A budget of 0 keeps no row (as any budget a first row does not fit).
    vksql::Result r = execute_values(connection, text, values, codec,
                                     bounded ? std::max<std::size_t>(budget, 1) : 0, &packed);
    ProcedureRows out;
    if (!r.returns_rows()) return out;
    out.truncated = r.truncated;
    py::list rows(packed.size());
    Py_ssize_t k = 0;
    packed.drain([&](vksql::Row&& row) {
        py::tuple t(row.size());
        for (std::size_t j = 0; j < row.size(); ++j)
            PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(j),
                             to_py(row[j], codec).release().ptr());
        PyList_SET_ITEM(rows.ptr(), k++, t.release().ptr());
    });
    py::list names(r.columns.size());
    for (std::size_t k = 0; k < r.columns.size(); ++k)
        PyList_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(k),
                        to_py(vksql::Value::text(r.columns[k].name), codec).release().ptr());
    out.rows = std::move(rows);
    out.names = std::move(names);
    return out;
}

namespace {

struct Cursor {
    py::object connection;         // the driver connection (velkorn_proc.sql.Connection)
    py::object rows = py::none();  // list of tuples of the current result set
    py::object description = py::none();
    std::size_t pos = 0;
    bool closed = false;
    bool truncated = false;  // the last call's rows were cut at max_bytes

    void check_open() const {
        if (closed || connection.is_none())
            vk::raise_with(sql_types().module.attr("InterfaceError"), "This cursor is closed");
    }

    py::object callproc(const std::string& name, py::object args, py::object max_bytes) {
        check_open();
        check_procedure_name(name);
        py::list values = args.is_none() ? py::list() : py::list(args);
        rows = py::none();
        description = py::none();
        pos = 0;
        truncated = false;
        ProcedureRows r = call_procedure(connection, name, values, max_bytes);
        if (!r.rows) return values;
        rows = r.rows;
        truncated = r.truncated;
        py::list desc(py::len(r.names));
        for (std::size_t k = 0; k < py::len(r.names); ++k) {
            py::object n = r.names[k];
            PyList_SET_ITEM(desc.ptr(), static_cast<Py_ssize_t>(k),
                            py::make_tuple(n, py::none(), py::none(), py::none(), py::none(),
                                           py::none(), py::none())
                                .release()
                                .ptr());
        }
        description = desc;
        return values;
    }

    py::list fetchall() {
        check_open();
        if (rows.is_none())
            vk::raise_with(sql_types().module.attr("InterfaceError"),
                           "The last call produced no result set");
        py::list all = py::reinterpret_borrow<py::list>(rows);
        py::list out;
        for (std::size_t i = pos; i < py::len(all); ++i) out.append(all[i]);
        pos = py::len(all);
        return out;
    }
};

}  // namespace

void init_cursor(py::module_& sqlmodule) {
    py::class_<Cursor>(sqlmodule, "Cursor",
                       "A cursor of a driver connection: procedure calls with bound values.")
        .def("callproc", &Cursor::callproc, py::arg("procname"), py::arg("args") = py::none(),
             py::arg("max_bytes") = py::none(),
             "Calls the stored procedure with the values bound in order (None as NULL) and makes "
             "its first "
             "result set current; returns the values.  With max_bytes only the first rows that "
             "fit in about that many bytes are kept (truncated tells).")
        .def_readonly("truncated", &Cursor::truncated)
        .def("fetchall", &Cursor::fetchall)
        .def_readonly("description", &Cursor::description)
        .def_property_readonly("rowcount",
                               [](const Cursor& c) -> long {
                                   return c.rows.is_none() ? -1
                                                           : static_cast<long>(py::len(c.rows));
                               })
        .def("close",
             [](Cursor& c) {
                 c.closed = true;
                 c.rows = py::none();
                 c.connection = py::none();
             })
        .def_property_readonly("closed", [](const Cursor& c) { return c.closed; });

    // A driver connection is a pooled connection with cursors; close() gives
    // it back to the pool.
    py::handle conn_cls = sql_types().Connection;
    py::setattr(conn_cls, "cursor",
                py::cpp_function(
                    [](py::object self) {
                        Cursor c;
                        c.connection = self;
                        return c;
                    },
                    py::name("cursor"), py::is_method(conn_cls)));
    py::object engine_cls = sqlmodule.attr("Engine");
    py::setattr(engine_cls, "raw_connection",
                py::cpp_function([](py::object self) { return self.attr("connect")(); },
                                 py::name("raw_connection"), py::is_method(engine_cls)));
}

}  // namespace vkp

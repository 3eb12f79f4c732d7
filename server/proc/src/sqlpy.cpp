// Python objects of the SQL layer: engines, connections, results, rows
// (RowProxy), metadata with reflected tables, column types and the error
// classes.  Every call into the client library runs without the GIL.
#include "sqlpy.h"

#include <Python.h>
#include <datetime.h>
#include <pybind11/stl.h>

#include <cstring>
#include <functional>

#include "vk/log.h"
#include "vk/pyclass.h"

namespace vkp {

namespace {

SqlTypes g_types;

py::handle keep(py::object o) { return o.release(); }

// ------------------------------------------------------------------ text codecs

struct Codec {
    std::string name = "utf-8";
    bool utf8 = true;
};

Codec codec_of(const std::string& charset) {
    Codec c;
    if (charset.rfind("utf8", 0) == 0) return c;
    c.utf8 = false;
    c.name = charset == "latin1" ? "cp1252" : charset;
    return c;
}

// ------------------------------------------------------------------ values

py::handle g_decimal;

py::object to_py(const vksql::Value& v, const Codec& codec) {
    using vksql::Kind;
    PyObject* o = nullptr;
    switch (v.kind()) {
        case Kind::Null: return py::none();
        case Kind::Int: o = PyLong_FromLongLong(v.as_int()); break;
        case Kind::UInt: o = PyLong_FromUnsignedLongLong(v.as_uint()); break;
        case Kind::Float: o = PyFloat_FromDouble(v.as_double()); break;
        case Kind::Decimal: return g_decimal(py::str(v.str()));
        case Kind::Text:
            o = codec.utf8 ? PyUnicode_DecodeUTF8(v.str().data(), v.str().size(), "strict")
                           : PyUnicode_Decode(v.str().data(), v.str().size(), codec.name.c_str(),
                                              "replace");
            break;
        case Kind::Bytes: o = PyBytes_FromStringAndSize(v.str().data(), v.str().size()); break;
        case Kind::Date: o = PyDate_FromDate(v.dt().year, v.dt().month, v.dt().day); break;
        case Kind::DateTime: {
            const auto& t = v.dt();
            o = PyDateTime_FromDateAndTime(t.year, t.month, t.day, t.hour, t.minute, t.second,
                                           static_cast<int>(t.microsecond));
            break;
        }
        case Kind::Time: {
            const auto& t = v.dt();
            long long secs = static_cast<long long>(t.hour) * 3600 + t.minute * 60 + t.second;
            long long us = static_cast<long long>(t.microsecond);
            if (t.negative) {
                secs = -secs;
                us = -us;
            }
            o = PyDelta_FromDSU(0, static_cast<int>(secs), static_cast<int>(us));
            break;
        }
        case Kind::Set: {
            // a SET column reads as the set of its member names
            py::set s;
            const std::string& j = v.str();
            std::size_t start = 0;
            while (start <= j.size()) {
                auto comma = j.find(',', start);
                if (comma == std::string::npos) comma = j.size();
                if (comma > start) {
                    vksql::Value part = vksql::Value::text(j.substr(start, comma - start));
                    s.add(to_py(part, codec));
                }
                start = comma + 1;
            }
            return s;
        }
    }
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

vksql::Value from_py(py::handle h, const Codec& codec) {
    PyObject* o = h.ptr();
    if (o == Py_None) return vksql::Value();
    if (PyBool_Check(o)) return vksql::Value(o == Py_True);
    if (PyLong_Check(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow == 0) {
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            return vksql::Value(v);
        }
        unsigned long long u = PyLong_AsUnsignedLongLong(o);
        if (PyErr_Occurred()) throw py::error_already_set();
        return vksql::Value(u);
    }
    if (PyFloat_Check(o)) return vksql::Value(PyFloat_AS_DOUBLE(o));
    if (PyUnicode_Check(o)) {
        if (codec.utf8) {
            Py_ssize_t n = 0;
            const char* s = PyUnicode_AsUTF8AndSize(o, &n);
            if (!s) throw py::error_already_set();
            return vksql::Value(std::string(s, n));
        }
        py::object b = py::reinterpret_steal<py::object>(
            PyUnicode_AsEncodedString(o, codec.name.c_str(), "replace"));
        if (!b) throw py::error_already_set();
        return vksql::Value(std::string(PyBytes_AS_STRING(b.ptr()), PyBytes_GET_SIZE(b.ptr())));
    }
    if (PyBytes_Check(o))
        return vksql::Value::bytes(std::string(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o)));
    if (PyByteArray_Check(o) || PyMemoryView_Check(o))
        return vksql::Value::bytes(
            py::bytes(py::reinterpret_borrow<py::object>(h)).cast<std::string>());
    if (PyDateTime_Check(o)) {
        vksql::DateTime t{PyDateTime_GET_YEAR(o),
                          PyDateTime_GET_MONTH(o),
                          PyDateTime_GET_DAY(o),
                          PyDateTime_DATE_GET_HOUR(o),
                          PyDateTime_DATE_GET_MINUTE(o),
                          PyDateTime_DATE_GET_SECOND(o),
                          static_cast<unsigned long>(PyDateTime_DATE_GET_MICROSECOND(o))};
        return vksql::Value::datetime(t);
    }
    if (PyDate_Check(o))
        return vksql::Value::date(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o),
                                  PyDateTime_GET_DAY(o));
    if (PyTime_Check(o)) {
        vksql::DateTime t{0,
                          0,
                          0,
                          PyDateTime_TIME_GET_HOUR(o),
                          PyDateTime_TIME_GET_MINUTE(o),
                          PyDateTime_TIME_GET_SECOND(o),
                          static_cast<unsigned long>(PyDateTime_TIME_GET_MICROSECOND(o))};
        return vksql::Value::time(t);
    }
    if (PyDelta_Check(o)) {
        long long total_us = (static_cast<long long>(PyDateTime_DELTA_GET_DAYS(o)) * 86400 +
                              PyDateTime_DELTA_GET_SECONDS(o)) *
                                 1000000LL +
                             PyDateTime_DELTA_GET_MICROSECONDS(o);
        vksql::DateTime t;
        if (total_us < 0) {
            t.negative = true;
            total_us = -total_us;
        }
        long long secs = total_us / 1000000;
        t.microsecond = static_cast<unsigned long>(total_us % 1000000);
        t.hour = static_cast<int>(secs / 3600);
        t.minute = static_cast<int>((secs / 60) % 60);
        t.second = static_cast<int>(secs % 60);
        return vksql::Value::time(t);
    }
    if (py::isinstance(h, g_decimal)) return vksql::Value::decimal(py::str(h).cast<std::string>());
    if (PyAnySet_Check(o) || PyList_Check(o) || PyTuple_Check(o)) {
        // members of a SET column, joined as the server writes them
        std::string joined;
        for (py::handle item : h) {
            if (!PyUnicode_Check(item.ptr()))
                throw py::type_error("only texts can be joined into a SET value");
            if (!joined.empty()) joined += ',';
            joined += from_py(item, codec).str();
        }
        return vksql::Value::set(joined);
    }
    throw py::type_error(std::string("unsupported parameter type: ") + Py_TYPE(o)->tp_name);
}

// ------------------------------------------------------------------ errors

py::handle g_exc[12];
enum ExcIx {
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
    return E_Error;
}

// ------------------------------------------------------------------ rows and results

// Where two columns share a name (all columns of a join), the name gives
// the later one, as readers of such joins expect.
struct KeyMap {
    py::tuple names;
    py::dict index;  // exact name -> position (last wins)
    py::dict lower;  // lower-case name -> position (last wins)
};

std::shared_ptr<KeyMap> make_keys(const std::vector<vksql::ColumnInfo>& cols, const Codec& codec) {
    auto k = std::make_shared<KeyMap>();
    k->names = py::tuple(cols.size());
    for (std::size_t i = 0; i < cols.size(); ++i) {
        py::object n = to_py(vksql::Value::text(cols[i].name), codec);
        k->names[i] = n;
        k->index[n] = py::int_(i);
        k->lower[n.attr("lower")()] = py::int_(i);
    }
    return k;
}

struct Row {
    py::tuple values;
    std::shared_ptr<KeyMap> keys;

    py::object by_name(py::handle name, bool attr) const {
        PyObject* ix = PyDict_GetItemWithError(keys->index.ptr(), name.ptr());
        if (!ix && !PyErr_Occurred() && PyUnicode_Check(name.ptr()))
            ix = PyDict_GetItemWithError(
                keys->lower.ptr(), py::reinterpret_borrow<py::object>(name).attr("lower")().ptr());
        if (PyErr_Occurred()) throw py::error_already_set();
        if (!ix) {
            if (attr)
                throw py::attribute_error(
                    py::str("Could not locate column in row for column '{}'").format(name));
            throw py::key_error(
                py::str("Could not locate column in row for column '{}'").format(name));
        }
        return values[PyLong_AsSsize_t(ix)];
    }
};

struct ResultProxy {
    vksql::Result res;
    Codec codec;
    std::shared_ptr<KeyMap> keys;
    std::size_t pos = 0;
    bool closed = false;

    py::object row(std::size_t i) {
        const auto& r = res.rows[i];
        py::tuple t(r.size());
        for (std::size_t j = 0; j < r.size(); ++j) t[j] = to_py(r[j], codec);
        return py::cast(Row{std::move(t), keys});
    }
    void need_rows() const {
        if (!res.returns_rows())
            vk::raise_with(
                g_exc[E_Interface],
                "This result object does not return rows. It has been closed automatically.");
    }
    py::object fetchone() {
        need_rows();
        if (pos >= res.rows.size()) return py::none();
        return row(pos++);
    }
    py::list fetchmany(std::size_t n) {
        need_rows();
        py::list out;
        while (n-- > 0 && pos < res.rows.size()) out.append(row(pos++));
        return out;
    }
    py::list fetchall() {
        need_rows();
        py::list out;
        while (pos < res.rows.size()) out.append(row(pos++));
        return out;
    }
};

// ------------------------------------------------------------------ statements

struct Statement {
    std::string sql;
    py::dict params;
    vksql::Statement::Verb verb = vksql::Statement::Verb::Other;
    py::object insert_table;  // insert without values: columns come from each parameter map
    std::string text() const { return sql; }
};

// ------------------------------------------------------------------ engine and connection

vk::Logger& echo_log() {
    static vk::Logger* l = new vk::Logger("Main.sql");
    return *l;
}

struct Engine {
    std::shared_ptr<vksql::Engine> eng;
    bool echo = false;
};

struct Transaction;

struct Connection {
    vksql::Connection conn;
    py::object engine;
    Codec codec;
    bool echo = false;
    std::string url_text;
};

struct Transaction {
    py::object connection;
    bool active = true;
};

Connection& conn_of(py::handle h) { return h.cast<Connection&>(); }

[[noreturn]] void rethrow(const vksql::Error& e, const std::string& sql) {
    raise_sql_error(e, sql);
}

vksql::Params to_params(py::handle params, const Codec& codec) {
    vksql::Params out;
    if (!params || params.is_none()) return out;
    py::dict d = py::reinterpret_borrow<py::dict>(params);
    out.reserve(d.size());
    for (auto [k, v] : d) {
        std::string key = py::isinstance<py::str>(k) ? k.cast<std::string>()
                          : py::hasattr(k, "name")   ? k.attr("name").cast<std::string>()
                                                     : py::str(k).cast<std::string>();
        out.emplace_back(std::move(key), from_py(v, codec));
    }
    return out;
}

vksql::TableDef names_def(py::handle table);

py::object run_one(Connection& c, const std::string& sql_in, py::dict params, const Statement* st) {
    std::string sql = sql_in;
    if (st && !st->insert_table.is_none() && sql.empty()) {
        vksql::Params cols;
        for (auto [k, v] : params)
            cols.emplace_back(py::isinstance<py::str>(k) ? k.cast<std::string>()
                                                         : k.attr("name").cast<std::string>(),
                              vksql::Value(0));
        vksql::Statement built = vksql::build_insert(names_def(st->insert_table), cols);
        py::dict renamed;
        std::size_t i = 0;
        for (auto [k, v] : params) renamed[py::str(built.params[i++].first)] = v;
        params = renamed;
        sql = built.sql;
    }
    vksql::Params p = to_params(params, c.codec);
    if (c.echo) echo_log().info("%s", sql);
    vksql::Result r;
    try {
        py::gil_scoped_release nogil;
        r = c.conn.execute(sql, p);
    } catch (const vksql::Error& e) {
        rethrow(e, sql);
    }
    ResultProxy rp;
    rp.codec = c.codec;
    if (r.returns_rows()) rp.keys = make_keys(r.columns, c.codec);
    rp.res = std::move(r);
    return py::cast(std::move(rp));
}

py::dict merged(const py::dict& base, py::handle extra, const py::kwargs& kw) {
    py::dict d;
    for (auto [k, v] : base) d[k] = v;
    if (extra && !extra.is_none())
        for (auto [k, v] : py::reinterpret_borrow<py::dict>(extra)) d[k] = v;
    for (auto [k, v] : kw) d[k] = v;
    return d;
}

py::object execute(py::object self, py::object stmt, py::args multi, py::kwargs kw) {
    Connection& c = conn_of(self);
    Statement* st = nullptr;
    std::string sql;
    py::dict base;
    if (py::isinstance<py::str>(stmt)) {
        sql = stmt.cast<std::string>();
    } else if (py::isinstance<Statement>(stmt)) {
        st = &stmt.cast<Statement&>();
        sql = st->sql;
        base = st->params;
    } else {
        vk::raise_with(g_exc[E_Argument], py::str("Not an executable object: {!r}").format(stmt));
    }
    std::vector<py::dict> sets;
    if (multi.empty()) {
        sets.push_back(merged(base, py::none(), kw));
    } else if (multi.size() == 1 && py::isinstance<py::dict>(multi[0])) {
        sets.push_back(merged(base, multi[0], kw));
    } else {
        py::object items = multi.size() == 1 && (py::isinstance<py::list>(multi[0]) ||
                                                 py::isinstance<py::tuple>(multi[0]))
                               ? py::object(multi[0])
                               : py::object(multi);
        for (py::handle h : items) {
            if (!py::isinstance<py::dict>(h))
                vk::raise_with(g_exc[E_Argument], "parameter sets must be maps of names to values");
            sets.push_back(merged(base, h, kw));
        }
    }
    if (sets.size() == 1) return run_one(c, sql, sets[0], st);
    // several parameter sets: one execution each, counts added up
    py::object first;
    std::uint64_t total = 0;
    for (auto& s : sets) {
        py::object r = run_one(c, sql, s, st);
        auto& rp = r.cast<ResultProxy&>();
        total += rp.res.affected_rows;
        if (!first) first = r;
    }
    first.cast<ResultProxy&>().res.affected_rows = total;
    return first;
}

py::object engine_connect(py::object self) {
    Engine& e = self.cast<Engine&>();
    Connection c;
    try {
        py::gil_scoped_release nogil;
        c.conn = e.eng->connect();
    } catch (const vksql::Error& err) {
        raise_sql_error(err);
    }
    c.engine = self;
    c.codec = codec_of(c.conn.charset());
    c.echo = e.echo;
    c.url_text = e.eng->url().safe_text();
    return py::cast(std::move(c));
}

void close_conn(Connection& c) {
    if (c.conn.closed()) return;
    py::gil_scoped_release nogil;
    c.conn.close();
}

// ------------------------------------------------------------------ metadata

struct ColumnCollection {
    py::list cols;
    py::dict by_name;
    py::dict by_lower;
    py::object get(py::handle name, bool attr) const {
        PyObject* o = PyDict_GetItemWithError(by_name.ptr(), name.ptr());
        if (!o && !PyErr_Occurred() && PyUnicode_Check(name.ptr()))
            o = PyDict_GetItemWithError(
                by_lower.ptr(), py::reinterpret_borrow<py::object>(name).attr("lower")().ptr());
        if (PyErr_Occurred()) throw py::error_already_set();
        if (!o) {
            if (attr) throw py::attribute_error(py::str(name));
            throw py::key_error(py::str(name));
        }
        return py::reinterpret_borrow<py::object>(o);
    }
};

struct Column {
    std::string name;
    py::object type;
    bool nullable = true, primary_key = false, autoincrement = false;
    py::object server_default;
    std::string table;
};

struct Table {
    std::string name;
    py::object metadata;
    py::object columns;  // ColumnCollection
};

vksql::TableDef names_def(py::handle table) {
    const Table& t = table.cast<const Table&>();
    vksql::TableDef d;
    d.name = t.name;
    for (py::handle c : t.columns.cast<ColumnCollection&>().cols) {
        vksql::ColumnDef cd;
        cd.name = c.cast<Column&>().name;
        d.columns.push_back(std::move(cd));
    }
    return d;
}

std::string key_name(py::handle k) {
    if (py::isinstance<py::str>(k)) return k.cast<std::string>();
    if (py::isinstance<Column>(k)) return k.cast<Column&>().name;
    throw py::type_error("column names or columns expected");
}

// Builds the statement text from a map of column -> value, keeping the
// Python values for the execution (their conversion needs the connection).
Statement built(const std::function<vksql::Statement(const vksql::TableDef&, const vksql::Params&,
                                                     const vksql::Params&)>& make,
                py::handle table, py::handle values, py::handle where) {
    vksql::Params v, w;
    std::vector<py::object> vals, wheres;
    auto collect = [](py::handle m, vksql::Params& out, std::vector<py::object>& keepv) {
        if (!m || m.is_none()) return;
        for (auto [k, val] : py::reinterpret_borrow<py::dict>(m)) {
            out.emplace_back(key_name(k), val.is_none() ? vksql::Value() : vksql::Value(0));
            keepv.push_back(py::reinterpret_borrow<py::object>(val));
        }
    };
    collect(values, v, vals);
    collect(where, w, wheres);
    vksql::Statement s;
    try {
        s = make(names_def(table), v, w);
    } catch (const vksql::Error& e) {
        raise_sql_error(e);
    }
    Statement out;
    out.sql = s.sql;
    out.verb = s.verb;
    std::size_t pi = 0;
    for (auto& val : vals) out.params[py::str(s.params[pi++].first)] = val;
    for (auto& val : wheres)
        if (!val.is_none()) out.params[py::str(s.params[pi++].first)] = val;
    return out;
}

py::handle g_type_classes[int(vksql::TypeClass::Other) + 1];

py::object make_type(const vksql::ColumnDef& c) {
    py::handle cls = g_type_classes[int(c.type)];
    py::dict kw;
    kw["length"] = c.length ? py::object(py::int_(*c.length)) : py::object(py::none());
    if (c.unsigned_) kw["unsigned"] = py::bool_(true);
    if (c.precision) kw["precision"] = py::int_(*c.precision);
    if (c.scale) kw["scale"] = py::int_(*c.scale);
    if (!c.charset.empty()) kw["charset"] = py::str(c.charset);
    if (!c.collation.empty()) kw["collation"] = py::str(c.collation);
    if (!c.members.empty()) kw["values"] = py::tuple(py::cast(c.members));
    return cls(**kw);
}

py::object make_table(const vksql::TableDef& d, py::object meta) {
    ColumnCollection cc;
    for (const auto& c : d.columns) {
        Column col;
        col.name = c.name;
        col.type = make_type(c);
        col.nullable = c.nullable;
        col.primary_key = c.primary_key;
        col.autoincrement = c.autoincrement;
        col.server_default =
            c.default_value ? py::object(py::str(*c.default_value)) : py::object(py::none());
        col.table = d.name;
        py::object o = py::cast(std::move(col));
        py::str n(c.name);
        cc.cols.append(o);
        if (!cc.by_name.contains(n)) cc.by_name[n] = o;
        py::object low = n.attr("lower")();
        if (!cc.by_lower.contains(low)) cc.by_lower[low] = o;
    }
    Table t;
    t.name = d.name;
    t.metadata = std::move(meta);
    t.columns = py::cast(std::move(cc));
    return py::cast(std::move(t));
}

struct MetaData {
    py::object bind;
    py::dict tables;
};

py::object reflect_into(py::object self, const std::string& name) {
    MetaData& m = self.cast<MetaData&>();
    if (m.bind.is_none()) vk::raise_with(g_exc[E_Interface], "MetaData is not bound to an engine");
    py::object conn = py::isinstance<Connection>(m.bind) ? m.bind : m.bind.attr("connect")();
    Connection& c = conn_of(conn);
    vksql::TableDef def;
    try {
        py::gil_scoped_release nogil;
        def = c.conn.reflect(name);
    } catch (const vksql::Error& e) {
        if (!py::isinstance<Connection>(m.bind)) close_conn(c);
        raise_sql_error(e);
    }
    if (!py::isinstance<Connection>(m.bind)) close_conn(c);
    py::object t = make_table(def, self);
    m.tables[py::str(name)] = t;
    return t;
}

}  // namespace

const SqlTypes& sql_types() { return g_types; }

void raise_sql_error(const vksql::Error& e, const std::string& statement) {
    py::handle cls = g_exc[exc_index(e.kind())];
    py::object exc;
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
    exc.attr("connection_invalidated") = py::bool_(vksql::is_disconnect(e.errnum()));
    exc.attr("reached_server") = py::bool_(e.reached_server());
    PyErr_SetObject(cls.ptr(), exc.ptr());
    throw py::error_already_set();
}

void init_sql(py::module_& m) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    g_decimal = keep(py::module_::import("decimal").attr("Decimal"));
    g_types.module = m;

    // -------------------------------------------------------------- errors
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
    py::object all[] = {Error, Interface, Database,     Operational, Programming, Integrity,
                        Data,  Internal,  NotSupported, NoSuchTable, Timeout,     Argument};
    for (int i = 0; i < 12; ++i) g_exc[i] = keep(all[i]);
    g_types.Error = g_exc[E_Error];
    g_types.OperationalError = g_exc[E_Operational];
    g_types.ProgrammingError = g_exc[E_Programming];
    g_types.NoSuchTableError = g_exc[E_NoSuchTable];

    // -------------------------------------------------------------- column types
    vk::ClassBuilder tb(m, "TypeEngine");
    tb.def(
        "__init__",
        [](py::object self, py::object length, py::kwargs kw) {
            self.attr("length") = length;
            for (auto [k, v] : kw) py::setattr(self, k, v);
        },
        py::arg("length") = py::none());
    tb.def("__repr__", [](py::object self) {
        py::object cls = py::type::of(self);
        py::object length = self.attr("length");
        if (length.is_none()) return py::str("{}()").format(cls.attr("__name__"));
        return py::str("{}(length={!r})").format(cls.attr("__name__"), length);
    });
    py::object TypeEngine = tb.finish();
    auto type = [&](const char* name, py::object base) {
        return vk::ClassBuilder(m, name, base).finish();
    };
    py::object Integer = type("Integer", TypeEngine);
    py::object INTEGER = type("INTEGER", Integer);
    py::object SMALLINT = type("SMALLINT", Integer);
    py::object BIGINT = type("BIGINT", Integer);
    py::object TINYINT = type("TINYINT", SMALLINT);
    py::object MEDIUMINT = type("MEDIUMINT", INTEGER);
    py::object String = type("String", TypeEngine);
    py::object VARCHAR = type("VARCHAR", String);
    py::object CHAR = type("CHAR", String);
    py::object Unicode = type("Unicode", String);
    py::object TEXT = type("TEXT", String);
    py::object ENUM = type("ENUM", String);
    py::object SET = type("SET", String);
    py::object DATE = type("DATE", TypeEngine);
    py::object DATETIME = type("DATETIME", TypeEngine);
    py::object TIMESTAMP = type("TIMESTAMP", DATETIME);
    py::object TIME = type("TIME", TypeEngine);
    py::object YEAR = type("YEAR", TypeEngine);
    py::object FLOAT = type("FLOAT", TypeEngine);
    py::object DOUBLE = type("DOUBLE", TypeEngine);
    py::object DECIMAL = type("DECIMAL", TypeEngine);
    py::object BIT = type("BIT", TypeEngine);
    py::object BINARY = type("BINARY", TypeEngine);
    py::object VARBINARY = type("VARBINARY", TypeEngine);
    py::object BLOB = type("BLOB", TypeEngine);
    py::object JSON = type("JSON", TypeEngine);
    py::object OTHER = type("NullType", TypeEngine);
    using TC = vksql::TypeClass;
    auto set_tc = [&](TC t, py::object c) { g_type_classes[int(t)] = keep(c); };
    set_tc(TC::TinyInt, TINYINT);
    set_tc(TC::SmallInt, SMALLINT);
    set_tc(TC::MediumInt, MEDIUMINT);
    set_tc(TC::Integer, INTEGER);
    set_tc(TC::BigInt, BIGINT);
    set_tc(TC::Decimal, DECIMAL);
    set_tc(TC::Float, FLOAT);
    set_tc(TC::Double, DOUBLE);
    set_tc(TC::Bit, BIT);
    set_tc(TC::Char, CHAR);
    set_tc(TC::Varchar, VARCHAR);
    set_tc(TC::Text, TEXT);
    set_tc(TC::Enum, ENUM);
    set_tc(TC::Set, SET);
    set_tc(TC::Binary, BINARY);
    set_tc(TC::Varbinary, VARBINARY);
    set_tc(TC::Blob, BLOB);
    set_tc(TC::Date, DATE);
    set_tc(TC::DateTime, DATETIME);
    set_tc(TC::Timestamp, TIMESTAMP);
    set_tc(TC::Time, TIME);
    set_tc(TC::Year, YEAR);
    set_tc(TC::Json, JSON);
    set_tc(TC::Other, OTHER);
    g_types.BIGINT = BIGINT.ptr();
    g_types.SMALLINT = SMALLINT.ptr();
    g_types.INTEGER = INTEGER.ptr();
    g_types.String = String.ptr();
    g_types.DATE = DATE.ptr();
    g_types.DATETIME = DATETIME.ptr();
    g_types.FLOAT = FLOAT.ptr();
    m.attr("NUMERIC") = DECIMAL;
    m.attr("INT") = INTEGER;

    // -------------------------------------------------------------- rows
    py::class_<Row>(m, "RowProxy", "A result row: by position, by column name (key or attribute).")
        .def("__len__", [](const Row& r) { return py::len(r.values); })
        .def("__iter__", [](const Row& r) { return py::iter(r.values); })
        .def("__getitem__",
             [](const Row& r, py::object key) -> py::object {
                 if (PyLong_Check(key.ptr()) || PySlice_Check(key.ptr())) return r.values[key];
                 return r.by_name(key, false);
             })
        .def("__getattr__", [](const Row& r, py::str name) { return r.by_name(name, true); })
        .def("keys", [](const Row& r) { return py::list(r.keys->names); })
        .def("values", [](const Row& r) { return py::list(r.values); })
        .def("items",
             [](const Row& r) {
                 py::list out;
                 for (std::size_t i = 0; i < py::len(r.values); ++i)
                     out.append(py::make_tuple(r.keys->names[i], r.values[i]));
                 return out;
             })
        .def("has_key", [](const Row& r, py::object k) { return r.keys->index.contains(k); })
        .def(
            "get",
            [](const Row& r, py::object k, py::object dflt) -> py::object {
                try {
                    return r.by_name(k, false);
                } catch (py::key_error&) {
                    return dflt;
                }
            },
            py::arg("key"), py::arg("default") = py::none())
        .def_property_readonly("_mapping",
                               [](const Row& r) {
                                   py::dict d;
                                   for (std::size_t i = 0; i < py::len(r.values); ++i)
                                       d[r.keys->names[i]] = r.values[i];
                                   return d;
                               })
        .def("__eq__",
             [](const Row& r, py::object o) {
                 if (py::isinstance<Row>(o)) return r.values.equal(o.cast<Row&>().values);
                 if (py::isinstance<py::list>(o)) return r.values.equal(py::tuple(o));
                 return r.values.equal(o);
             })
        .def("__ne__",
             [](const Row& r, py::object o) {
                 if (py::isinstance<Row>(o)) return r.values.not_equal(o.cast<Row&>().values);
                 if (py::isinstance<py::list>(o)) return r.values.not_equal(py::tuple(o));
                 return r.values.not_equal(o);
             })
        .def("__hash__", [](const Row& r) { return py::hash(r.values); })
        .def("__repr__", [](const Row& r) { return py::repr(r.values); });

    py::class_<ResultProxy>(m, "ResultProxy", "The buffered result of one statement.")
        .def("fetchone", &ResultProxy::fetchone)
        .def("fetchall", &ResultProxy::fetchall)
        .def("fetchmany", &ResultProxy::fetchmany, py::arg("size") = 1)
        .def("first",
             [](ResultProxy& r) {
                 py::object row = r.res.returns_rows() ? r.fetchone() : py::none();
                 r.closed = true;
                 r.pos = r.res.rows.size();
                 return row;
             })
        .def("scalar",
             [](ResultProxy& r) -> py::object {
                 if (!r.res.returns_rows() || r.pos >= r.res.rows.size() ||
                     r.res.rows[r.pos].empty())
                     return py::none();
                 py::object v = to_py(r.res.rows[r.pos][0], r.codec);
                 r.pos = r.res.rows.size();
                 r.closed = true;
                 return v;
             })
        .def("__iter__", [](ResultProxy& r) { return py::iter(r.fetchall()); })
        .def("keys",
             [](const ResultProxy& r) { return r.keys ? py::list(r.keys->names) : py::list(); })
        .def("close", [](ResultProxy& r) { r.closed = true; })
        .def_property_readonly("closed", [](const ResultProxy& r) { return r.closed; })
        .def_property_readonly("returns_rows",
                               [](const ResultProxy& r) { return r.res.returns_rows(); })
        .def_property_readonly("rowcount", [](const ResultProxy& r) { return r.res.affected_rows; })
        .def_property_readonly("lastrowid", [](const ResultProxy& r) { return r.res.insert_id; })
        .def_property_readonly("warning_count",
                               [](const ResultProxy& r) { return r.res.warnings; });

    // -------------------------------------------------------------- statements
    py::class_<Statement>(m, "Statement",
                          "SQL text with named parameters (\":name\") and their values.")
        .def(py::init([](std::string sql, py::object params) {
                 Statement s;
                 s.sql = std::move(sql);
                 s.verb = vksql::verb_of(s.sql);
                 if (!params.is_none())
                     for (auto [k, v] : py::reinterpret_borrow<py::dict>(params)) s.params[k] = v;
                 return s;
             }),
             py::arg("text"), py::arg("params") = py::none())
        .def_readonly("text", &Statement::sql)
        .def_readonly("params", &Statement::params)
        .def_property_readonly("is_write",
                               [](const Statement& s) {
                                   return s.verb == vksql::Statement::Verb::Insert ||
                                          s.verb == vksql::Statement::Verb::Update;
                               })
        .def("bindparams",
             [](const Statement& s, py::kwargs kw) {
                 Statement n = s;
                 n.params = py::dict();
                 for (auto [k, v] : s.params) n.params[k] = v;
                 for (auto [k, v] : kw) n.params[k] = v;
                 return n;
             })
        .def("__str__", [](const Statement& s) { return s.sql; })
        .def("__repr__", [](const Statement& s) { return "<Statement " + s.sql + ">"; });
    m.def(
        "text",
        [](std::string sql) {
            Statement s;
            s.sql = std::move(sql);
            s.verb = vksql::verb_of(s.sql);
            return s;
        },
        py::arg("text"), "A statement from SQL text with \":name\" placeholders.");
    m.def("verb_is_write", [](std::string sql) {
        auto v = vksql::verb_of(sql);
        return v == vksql::Statement::Verb::Insert || v == vksql::Statement::Verb::Update;
    });

    // -------------------------------------------------------------- engine
    py::class_<Engine>(m, "Engine", "A pooled engine for one database URL.")
        .def("connect", &engine_connect)
        .def("dispose",
             [](Engine& e) {
                 py::gil_scoped_release nogil;
                 e.eng->dispose();
             })
        .def("table_names",
             [](py::object self) {
                 py::object c = engine_connect(self);
                 std::vector<std::string> names;
                 try {
                     py::gil_scoped_release nogil;
                     names = conn_of(c).conn.table_names();
                 } catch (const vksql::Error& e) {
                     close_conn(conn_of(c));
                     raise_sql_error(e);
                 }
                 close_conn(conn_of(c));
                 return names;
             })
        .def("execute",
             [](py::object self, py::object stmt, py::args a, py::kwargs kw) {
                 py::object c = engine_connect(self);
                 try {
                     py::object r = execute(c, stmt, a, kw);
                     close_conn(conn_of(c));
                     return r;
                 } catch (...) {
                     close_conn(conn_of(c));
                     throw;
                 }
             })
        .def_readwrite("echo", &Engine::echo)
        .def_property_readonly("url", [](const Engine& e) { return e.eng->url().safe_text(); })
        .def_property_readonly("pool_size",
                               [](const Engine& e) { return e.eng->options().pool_size; })
        .def_property_readonly("max_overflow",
                               [](const Engine& e) { return e.eng->options().max_overflow; })
        .def_property_readonly("pool_recycle",
                               [](const Engine& e) { return e.eng->options().recycle_seconds; })
        .def_property_readonly("pool_pre_ping",
                               [](const Engine& e) { return e.eng->options().pre_ping; })
        .def_property_readonly("ssl",
                               [](const Engine& e) {
                                   const auto& s = e.eng->options().ssl;
                                   py::dict d;
                                   if (!s.ca.empty()) d["ca"] = s.ca;
                                   if (!s.cert.empty()) d["cert"] = s.cert;
                                   if (!s.key.empty()) d["key"] = s.key;
                                   return d;
                               })
        .def_property_readonly("execution_options",
                               [](const Engine& e) {
                                   py::dict d;
                                   d["autocommit"] = py::bool_(e.eng->options().autocommit);
                                   return d;
                               })
        .def("status",
             [](const Engine& e) {
                 auto s = e.eng->stats();
                 py::dict d;
                 d["pool_size"] = s.pool_size;
                 d["max_overflow"] = s.max_overflow;
                 d["checked_out"] = s.checked_out;
                 d["idle"] = s.idle;
                 d["open"] = s.open;
                 return d;
             })
        .def("__repr__",
             [](const Engine& e) { return "Engine(" + e.eng->url().safe_text() + ")"; });

    m.def(
        "create_engine",
        [](py::object url, bool echo, bool pool_pre_ping, double pool_recycle, int pool_size,
           int max_overflow, double pool_timeout, py::object connect_args, bool autocommit,
           double connect_timeout) {
            if (url.is_none()) vk::raise_with(g_exc[E_Argument], "no database URL");
            vksql::EngineOptions o;
            o.pool_size = pool_size;
            o.max_overflow = max_overflow;
            o.pre_ping = pool_pre_ping;
            o.recycle_seconds = pool_recycle;
            o.pool_timeout = pool_timeout;
            o.autocommit = autocommit;
            o.connect_timeout = connect_timeout;
            if (!connect_args.is_none()) {
                py::dict ca = py::reinterpret_borrow<py::dict>(connect_args);
                if (ca.contains("ssl")) {
                    py::dict ssl = ca["ssl"];
                    if (ssl.contains("ca")) o.ssl.ca = ssl["ca"].cast<std::string>();
                    if (ssl.contains("cert")) o.ssl.cert = ssl["cert"].cast<std::string>();
                    if (ssl.contains("key")) o.ssl.key = ssl["key"].cast<std::string>();
                }
            }
            Engine e;
            try {
                e.eng = vksql::Engine::create(vksql::Url::parse(url.cast<std::string>()), o);
            } catch (const vksql::Error& err) {
                raise_sql_error(err);
            }
            e.echo = echo;
            return e;
        },
        py::arg("url"), py::kw_only(), py::arg("echo") = false, py::arg("pool_pre_ping") = true,
        py::arg("pool_recycle") = 3600.0, py::arg("pool_size") = 10, py::arg("max_overflow") = 10,
        py::arg("pool_timeout") = 30.0, py::arg("connect_args") = py::none(),
        py::arg("autocommit") = true, py::arg("connect_timeout") = 10.0,
        "An engine for a database URL; opens no connection.");

    // -------------------------------------------------------------- connection
    py::class_<Transaction>(m, "Transaction")
        .def("commit",
             [](Transaction& t) {
                 Connection& c = conn_of(t.connection);
                 try {
                     py::gil_scoped_release nogil;
                     c.conn.commit();
                 } catch (const vksql::Error& e) {
                     raise_sql_error(e);
                 }
                 t.active = false;
             })
        .def("rollback",
             [](Transaction& t) {
                 Connection& c = conn_of(t.connection);
                 try {
                     py::gil_scoped_release nogil;
                     c.conn.rollback();
                 } catch (const vksql::Error& e) {
                     raise_sql_error(e);
                 }
                 t.active = false;
             })
        .def_readonly("is_active", &Transaction::active)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Transaction& t, py::object typ, py::object, py::object) {
            if (!t.active) return false;
            Connection& c = conn_of(t.connection);
            try {
                py::gil_scoped_release nogil;
                if (typ.is_none())
                    c.conn.commit();
                else
                    c.conn.rollback();
            } catch (const vksql::Error& e) {
                raise_sql_error(e);
            }
            t.active = false;
            return false;
        });

    py::object conn_cls =
        py::class_<Connection>(m, "Connection", "One connection out of an engine's pool.")
            .def("execute", &execute)
            .def("scalar",
                 [](py::object self, py::object stmt, py::args a, py::kwargs kw) {
                     return execute(self, stmt, a, kw).attr("scalar")();
                 })
            .def("begin",
                 [](py::object self) {
                     Connection& c = conn_of(self);
                     try {
                         py::gil_scoped_release nogil;
                         c.conn.begin();
                     } catch (const vksql::Error& e) {
                         raise_sql_error(e);
                     }
                     Transaction t;
                     t.connection = self;
                     return t;
                 })
            .def("commit",
                 [](Connection& c) {
                     try {
                         py::gil_scoped_release nogil;
                         c.conn.commit();
                     } catch (const vksql::Error& e) {
                         raise_sql_error(e);
                     }
                 })
            .def("rollback",
                 [](Connection& c) {
                     try {
                         py::gil_scoped_release nogil;
                         c.conn.rollback();
                     } catch (const vksql::Error& e) {
                         raise_sql_error(e);
                     }
                 })
            .def("in_transaction", [](const Connection& c) { return c.conn.in_transaction(); })
            .def("execution_options",
                 [](py::object self, py::kwargs kw) {
                     Connection& c = conn_of(self);
                     if (kw.contains("autocommit")) {
                         bool on = py::bool_(kw["autocommit"]);
                         try {
                             py::gil_scoped_release nogil;
                             c.conn.set_autocommit(on);
                         } catch (const vksql::Error& e) {
                             raise_sql_error(e);
                         }
                     }
                     return self;
                 })
            .def("close", [](Connection& c) { close_conn(c); })
            .def("invalidate", [](Connection& c) { c.conn.invalidate(); })
            .def_property_readonly("closed", [](const Connection& c) { return c.conn.closed(); })
            .def_property_readonly("invalidated",
                                   [](const Connection& c) { return c.conn.invalidated(); })
            .def_property_readonly(
                "last_failure_reached_server",
                [](const Connection& c) { return c.conn.last_failure_reached_server(); })
            .def_property_readonly("autocommit",
                                   [](const Connection& c) { return c.conn.autocommit(); })
            .def_property_readonly("connection_id",
                                   [](const Connection& c) { return c.conn.thread_id(); })
            .def_property_readonly("charset", [](const Connection& c) { return c.conn.charset(); })
            .def_readonly("engine", &Connection::engine)
            .def("__enter__", [](py::object self) { return self; })
            .def("__exit__",
                 [](Connection& c, py::object, py::object, py::object) {
                     close_conn(c);
                     return false;
                 })
            .def("__repr__", [](const Connection& c) { return "<Connection " + c.url_text + ">"; });
    g_types.Connection = conn_cls.ptr();

    // -------------------------------------------------------------- tables
    py::class_<ColumnCollection>(m, "ColumnCollection",
                                 "The columns of a table, by name and in table order.")
        .def("__getattr__", [](const ColumnCollection& c, py::str n) { return c.get(n, true); })
        .def("__getitem__",
             [](const ColumnCollection& c, py::object k) -> py::object {
                 if (PyLong_Check(k.ptr())) return c.cols[k];
                 return c.get(k, false);
             })
        .def("__iter__", [](const ColumnCollection& c) { return py::iter(c.cols); })
        .def("__len__", [](const ColumnCollection& c) { return py::len(c.cols); })
        .def("__contains__",
             [](const ColumnCollection& c, py::object k) {
                 if (py::isinstance<py::str>(k)) return c.by_name.contains(k);
                 return c.cols.contains(k);
             })
        .def("keys", [](const ColumnCollection& c) { return py::list(c.by_name.attr("keys")()); })
        .def("values", [](const ColumnCollection& c) { return py::list(c.cols); })
        .def("items", [](const ColumnCollection& c) { return py::list(c.by_name.attr("items")()); })
        .def(
            "get",
            [](const ColumnCollection& c, py::object k, py::object d) -> py::object {
                try {
                    return c.get(k, false);
                } catch (py::key_error&) {
                    return d;
                }
            },
            py::arg("key"), py::arg("default") = py::none());

    py::class_<Column>(m, "Column", "A reflected column.")
        .def_readonly("name", &Column::name)
        .def_property_readonly("key", [](const Column& c) { return c.name; })
        .def_readonly("type", &Column::type)
        .def_readonly("nullable", &Column::nullable)
        .def_readonly("primary_key", &Column::primary_key)
        .def_readonly("autoincrement", &Column::autoincrement)
        .def_readonly("server_default", &Column::server_default)
        .def_readonly("table_name", &Column::table)
        .def("__repr__", [](const Column& c) {
            return py::str("Column({!r}, {!r}, table=<{}>)").format(c.name, c.type, c.table);
        });

    py::class_<Table>(m, "Table", "A reflected table; statements are built on its columns.")
        .def_readonly("name", &Table::name)
        .def_readonly("metadata", &Table::metadata)
        .def_readonly("columns", &Table::columns)
        .def_readonly("c", &Table::columns)
        .def_property_readonly("primary_key",
                               [](const Table& t) {
                                   py::list out;
                                   for (py::handle c : t.columns.cast<ColumnCollection&>().cols)
                                       if (c.cast<Column&>().primary_key) out.append(c);
                                   return out;
                               })
        .def(
            "insert",
            [](py::object self, py::object values, py::kwargs kw) {
                py::dict v;
                if (!values.is_none())
                    for (auto [k, x] : py::reinterpret_borrow<py::dict>(values)) v[k] = x;
                for (auto [k, x] : kw) v[k] = x;
                if (py::len(v) == 0) {
                    Statement s;
                    s.verb = vksql::Statement::Verb::Insert;
                    s.insert_table = self;
                    return s;
                }
                return built([](const vksql::TableDef& t, const vksql::Params& a,
                                const vksql::Params&) { return vksql::build_insert(t, a); },
                             self, v, py::none());
            },
            py::arg("values") = py::none())
        .def(
            "update",
            [](py::object self, py::object values, py::object where) {
                return built(&vksql::build_update, self, values, where);
            },
            py::arg("values"), py::arg("where") = py::none())
        .def(
            "delete",
            [](py::object self, py::object where) {
                return built([](const vksql::TableDef& t, const vksql::Params&,
                                const vksql::Params& w) { return vksql::build_delete(t, w); },
                             self, py::none(), where);
            },
            py::arg("where") = py::none())
        .def(
            "select",
            [](py::object self, py::object columns, py::object where, py::object order_by) {
                std::vector<std::string> cols, order;
                if (!columns.is_none())
                    for (py::handle c : columns) cols.push_back(key_name(c));
                if (!order_by.is_none())
                    for (py::handle c : order_by) order.push_back(key_name(c));
                return built(
                    [&](const vksql::TableDef& t, const vksql::Params&, const vksql::Params& w) {
                        return vksql::build_select(t, cols, w, order);
                    },
                    self, py::none(), where);
            },
            py::arg("columns") = py::none(), py::arg("where") = py::none(),
            py::arg("order_by") = py::none())
        .def("__repr__", [](const Table& t) { return "Table(" + t.name + ")"; });

    py::class_<MetaData>(m, "MetaData", "The tables read from one database, bound to an engine.")
        .def(py::init([](py::object bind) {
                 return MetaData{bind, py::dict()};
             }),
             py::arg("bind") = py::none())
        .def_readwrite("bind", &MetaData::bind)
        .def_readonly("tables", &MetaData::tables)
        .def(
            "reflect_table",
            [](py::object self, std::string name) { return reflect_into(self, name); },
            py::arg("name"), "Reads the table's columns from the database (again).")
        .def(
            "table",
            [](py::object self, std::string name) -> py::object {
                MetaData& m = self.cast<MetaData&>();
                py::str key(name);
                if (m.tables.contains(key)) return m.tables[key];
                return reflect_into(self, name);
            },
            py::arg("name"), "The table of that name, read from the database when not held yet.")
        .def("__contains__", [](const MetaData& m, py::object k) { return m.tables.contains(k); })
        .def("clear", [](MetaData& m) { m.tables.clear(); });

    m.def("is_connection", [](py::object o) { return py::isinstance<Connection>(o); });
}

}  // namespace vkp

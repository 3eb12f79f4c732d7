// Statements, engines, connections and transactions of the SQL layer
// (rules in sqlengine.h).
#include "sql/sqlengine.h"

#include <pybind11/stl.h>

#include <memory>
#include <vector>

#include "sql/sqlerrors.h"
#include "sql/sqlmeta.h"
#include "sql/sqlpy.h"
#include "sql/sqlrows.h"
#include "sql/sqlvalues.h"
#include "vk/db.h"
#include "vk/log.h"
#include "vk/pyclass.h"

namespace vkp {

namespace {

// The Python-side handle of a pooled engine. The shared pointer is its only link to the pool; echo
// is copied into each connection at check-out, so changing it later reaches connections taken
// afterwards and not those already out.
struct Engine {
    std::shared_ptr<vksql::Engine> eng;
    bool echo = false;
};

// One checked-out connection as Python sees it. It holds the engine object, which keeps the engine
// alive while the connection exists and gives __repr__ its address. The codec is set at check-out
// from the link's character set and serves both the values sent and the rows read.
struct Connection {
    vksql::Connection conn;
    py::object engine;
    Codec codec;
    bool echo = false;
    // Statements that failed on this connection, and those of them that
    // waited out a row lock or lost a deadlock: a transaction around several
    // callers learns from them that a step failed although its caller
    // carried on.
    std::uint64_t failures = 0, lock_failures = 0;
};

// Keeps its connection object alive. active turns false only after a commit or rollback has
// returned without an error, so a failed commit leaves the transaction marked active and still
// open to a rollback.
struct Transaction {
    py::object connection;
    bool active = true;
};

// The reference points into the Python object, so it is valid only while the caller keeps that
// object alive. An object of another type makes the cast throw.
Connection& conn_of(py::handle h) { return h.cast<Connection&>(); }

[[noreturn]] void rethrow(const vksql::Error& e, const std::string& sql) {
    raise_sql_error(e, sql);
}

// Runs one execution on the connection without the GIL; a failure is
// counted and raised as the Python error of its kind.
vksql::Result run_params(Connection& c, const std::string& sql, const vksql::BindValues& p,
                         std::size_t max_bytes = 0, vksql::RowSink* sink = nullptr) {
    // Logged while the GIL is still held, and only the statement's text: the bound values are not
    // part of the line.
    if (c.echo) vk::Logger("Main.sql").info("%s", sql);
    try {
        // The GIL is released for this scope only. When the execution throws, unwinding takes the
        // GIL back before the catch body runs, so the counters and the Python error are handled
        // with it held. A sink works inside this scope and therefore must not touch Python
        // objects.
        py::gil_scoped_release nogil;
        return c.conn.execute_bound(sql, p, max_bytes, sink);
    } catch (const vksql::Error& e) {
        ++c.failures;
        // 1205 is MySQL's lock wait timeout and 1213 its deadlock error. Both have been counted in
        // failures already, so lock_failures is a subset of it and never the larger one.
        if (e.errnum() == 1205 || e.errnum() == 1213) ++c.lock_failures;
        rethrow(e, sql);
    }
}

// Every execution that hands back a result object comes through here. st is null for plain text;
// it matters only for an insert whose text must first be made from its table and the given values.
py::object run_one(Connection& c, const std::string& sql_in, py::dict params, const Statement* st) {
    std::string sql = sql_in;
    // Such a statement carries a table but no text, as its column list depends on the values of
    // this call. The keys of params choose the columns: {"id": 7, "name": "x"} makes an insert of
    // exactly id and name.
    if (st && !st->insert_table.is_none() && sql.empty()) {
        vksql::Params cols;
        // Only the names count in this pass. A key is either a text or an object with a name
        // attribute, and the 0 merely fills the value's place; the real values are attached to the
        // built names below.
        for (auto [k, v] : params)
            cols.emplace_back(py::isinstance<py::str>(k) ? k.cast<std::string>()
                                                         : k.attr("name").cast<std::string>(),
                              vksql::Value(0));
        vksql::Statement built = vksql::build_insert(names_def(st->insert_table), cols);
        py::dict renamed;
        std::size_t i = 0;
        // Pairs the i-th built parameter name with the i-th given value. This holds because a dict
        // iterates in the same order both times and relies on build_insert returning its
        // parameters in the order of cols; a change to either would bind values to the wrong
        // columns.
        for (auto [k, v] : params) renamed[py::str(built.params[i++].first)] = v;
        params = renamed;
        sql = built.sql;
    }
    vksql::Result r = run_params(c, sql, to_params(params, c.codec));
    return make_result(std::move(r), c.codec);
}

// The values of one execution: the statement's own, replaced by those of the
// call.  Where the call adds nothing the statement's map itself serves (an
// execution only reads it), so a statement run with its own values makes no
// copy of them.
py::dict merged(const py::dict& base, py::handle extra, const py::kwargs& kw) {
    // Later sources win: own values, then the call's map, then keywords. With base {a: 1, b: 2},
    // extra {b: 3} and kw {b: 4, c: 5} the result is {a: 1, b: 4, c: 5}.
    const bool no_extra = !extra || extra.is_none();
    if (no_extra && kw.empty()) return base;
    // Here the caller's own dict comes back, not a copy, just as the line above returns the
    // statement's. Whoever uses the result must therefore not write to it.
    if (base.empty() && kw.empty()) return py::reinterpret_borrow<py::dict>(extra);
    py::dict d;
    for (auto [k, v] : base) d[k] = v;
    if (!no_extra)
        for (auto [k, v] : py::reinterpret_borrow<py::dict>(extra)) d[k] = v;
    for (auto [k, v] : kw) d[k] = v;
    return d;
}

// The text and own values of an executable object: a text (null comes
// back) or a Statement (itself comes back).
const Statement* executable(py::handle stmt, std::string& sql, py::dict& values) {
    if (PyUnicode_Check(stmt.ptr())) {
        sql = stmt.cast<std::string>();
        return nullptr;
    }
    // Anything that is neither a text nor a Statement ends here with the argument error, before a
    // value is converted or a link is used.
    if (!py::isinstance<Statement>(stmt))
        vk::raise_with(sql_error(E_Argument),
                       py::str("Not an executable object: {!r}").format(stmt));
    const Statement* st = &stmt.cast<const Statement&>();
    sql = st->sql;
    // This shares the statement's dict instead of copying it, and the pointer returned below leads
    // into the Python object: stmt must outlive both uses, and values must be treated as
    // read-only.
    values = st->params;
    return st;
}

// Takes the values in four forms: none, one map, one list or tuple of maps, or several maps as
// separate arguments. Each form is turned into a list of complete parameter sets first, and
// keywords are merged into every set.
py::object execute(py::object self, py::object stmt, py::args multi, py::kwargs kw) {
    Connection& c = conn_of(self);
    std::string sql;
    py::dict base;
    const Statement* st = executable(stmt, sql, base);
    std::vector<py::dict> sets;
    if (multi.empty()) {
        sets.push_back(merged(base, py::none(), kw));
    } else if (multi.size() == 1 && py::isinstance<py::dict>(multi[0])) {
        sets.push_back(merged(base, multi[0], kw));
    } else {
        // A single list or tuple is itself the series of sets; otherwise the arguments are. So
        // execute(s, [{"a": 1}, {"a": 2}]) and execute(s, {"a": 1}, {"a": 2}) both run twice.
        py::object items = multi.size() == 1 && (py::isinstance<py::list>(multi[0]) ||
                                                 py::isinstance<py::tuple>(multi[0]))
                               ? py::object(multi[0])
                               : py::object(multi);
        for (py::handle h : items) {
            // All sets are checked and merged before the first one runs, so a wrong item in third
            // place stops the call with nothing sent.
            if (!py::isinstance<py::dict>(h))
                vk::raise_with(sql_error(E_Argument),
                               "parameter sets must be maps of names to values");
            sets.push_back(merged(base, h, kw));
        }
    }
    if (sets.size() == 1) return run_one(c, sql, sets[0], st);
    // several parameter sets: one execution each, counts added up
    py::object first;
    std::uint64_t total = 0;
    // The sets run one after the other on the same connection. An error leaves the loop at once,
    // with the sets before it already executed.
    for (auto& s : sets) {
        py::object r = run_one(c, sql, s, st);
        total += affected_rows(r);
        if (!first) first = r;
    }
    // The first result is returned and carries the sum: sets that affected 1, 2 and 1 rows give a
    // result that reports 4. The results of the later sets are dropped.
    affected_rows(first) = total;
    return first;
}

py::object engine_connect(py::object self) {
    Engine& e = self.cast<Engine&>();
    Connection c;
    try {
        // Getting a connection may wait for a free place in the pool or for the network, so other
        // Python threads go on meanwhile. Everything that touches Python objects stays outside
        // this scope.
        py::gil_scoped_release nogil;
        c.conn = e.eng->connect();
    } catch (const vksql::Error& err) {
        raise_sql_error(err);
    }
    c.engine = self;
    c.codec = codec_of(c.conn.charset());
    c.echo = e.echo;
    return py::cast(std::move(c));
}

// The direct entries of vk/db.h run `f` and turn every C++ exception into
// the Python error it would have been: they are called from other modules,
// which must not see this module's exceptions.
template <typename F>
PyObject* python_result(F&& f) {
    // On success the caller receives a new reference; on failure null, with the Python error set.
    // The two pybind11 exceptions must be caught before std::exception, from which they derive, or
    // their Python error type would be lost in a RuntimeError.
    try {
        return f().release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in the SQL layer");
    }
    return nullptr;
}

// Copies the entries into the statement's own dict, so a later change to the caller's map does not
// reach the statement. Null and None both mean no values.
Statement make_statement(std::string sql, py::handle params) {
    Statement s;
    s.sql = std::move(sql);
    s.verb = vksql::verb_of(s.sql);
    if (params && !params.is_none())
        for (auto [k, v] : py::reinterpret_borrow<py::dict>(params)) s.params[k] = v;
    return s;
}

PyObject* direct_statement(const char* text, Py_ssize_t len, PyObject* params) {
    return python_result([&] {
        return py::cast(make_statement(std::string(text, static_cast<std::size_t>(len)), params));
    });
}

// Connection.execute of one statement and its fetch, for the server's own
// C++ callers.
PyObject* direct_run(PyObject* conn, PyObject* stmt, const char* text, Py_ssize_t len,
                     PyObject* params, int fetch) {
    // Works in two ways: with stmt given, text and values come from that object and the text and
    // params arguments are ignored; with stmt null, they are taken from those arguments, where
    // None counts as no values.
    return python_result([&]() -> py::object {
        Connection& c = conn_of(conn);
        const Statement* st = nullptr;
        std::string sql;
        py::dict values;
        if (!stmt) {
            sql.assign(text, static_cast<std::size_t>(len));
            if (params && params != Py_None) values = py::reinterpret_borrow<py::dict>(params);
        } else {
            st = executable(stmt, sql, values);
        }
        const auto f = static_cast<vk::db::Fetch>(fetch);
        // an insert built from a table's columns needs its values first
        const bool built_insert =
            st && st->insert_table && !st->insert_table.is_none() && sql.empty();
        if (f == vk::db::Fetch::None || built_insert)
            return vk::db::fetched(run_one(c, sql, values, st), f);
        // The short way: the rows go straight from the raw result to Python values, without the
        // result object that run_one would build. Text and values are complete at this point,
        // since inserts still to be built were sent the other way above.
        return fetch_rows(run_params(c, sql, to_params(values, c.codec)), c.codec,
                          f == vk::db::Fetch::One);
    });
}

void close_conn(Connection& c) {
    // Makes a second close do nothing, so error paths and __exit__ may close a connection that its
    // user has closed already.
    if (c.conn.closed()) return;
    py::gil_scoped_release nogil;
    c.conn.close();
}

}  // namespace

// The names p0 to p127 are built once, on first use, and copied from then on; a higher index is
// put together each time, so 5 gives the stored "p5" and 200 a new "p200". call_text writes the
// same names as placeholders.
std::string positional_name(std::size_t i) {
    static const std::vector<std::string> first = [] {
        std::vector<std::string> v;
        for (std::size_t k = 0; k < 128; ++k) v.push_back("p" + std::to_string(k));
        return v;
    }();
    if (i < first.size()) return first[i];
    return "p" + std::to_string(i);
}

vksql::Result execute_values(py::handle connection, const std::string& sql, py::handle values,
                             Codec& codec, std::size_t max_bytes, vksql::RowSink* sink) {
    Connection& c = conn_of(connection);
    std::vector<vksql::Value> ordered;
    ordered.reserve(static_cast<std::size_t>(py::len(values)));
    // The conversion needs the GIL and may run Python code, so all values are ready before
    // run_params releases it. Their order is what ties them to the placeholders: the first value
    // belongs to :p0.
    for (py::handle v : values) ordered.push_back(from_py(v, c.codec));
    // The caller gets the connection's codec along with the result, as it turns the raw rows into
    // Python values only after this function has returned.
    codec = c.codec;
    return run_params(c, sql, vksql::BindValues(ordered), max_bytes, sink);
}

namespace {

// Equal bytes are not enough: a column whose type, flags, character set or name differs also makes
// the results differ, because the same bytes could then stand for another Python value or appear
// under another name.
bool same_rows(const vksql::Result& a, const vksql::Result& b) {
    if (a.columns.size() != b.columns.size() || a.rows != b.rows) return false;
    for (std::size_t i = 0; i < a.columns.size(); ++i) {
        const vksql::ColumnInfo &x = a.columns[i], &y = b.columns[i];
        if (x.type != y.type || x.flags != y.flags || x.charsetnr != y.charsetnr ||
            x.name != y.name)
            return false;
    }
    return true;
}

}  // namespace

// Runs the statement and returns a null object when its raw rows equal the known ones, which saves
// building the Python rows again. Otherwise it returns the rows and leaves their raw form in
// fresh, for the caller to pass as known next time.
py::object rows_unless(py::handle db, py::handle st, const RawRows* known,
                       std::optional<RawRows>& fresh) {
    // Cleared first, so that after an error, the fallback below or an unchanged result the caller
    // finds fresh empty and not a value from an earlier call.
    fresh.reset();
    const vk::db::DirectSql* d = vk::db::direct();
    // The comparison is by exact type. Any other object, or a process without the direct entry,
    // takes the general path, which always returns rows and leaves fresh empty, so there is
    // nothing to compare with next time.
    if (!d || Py_TYPE(db.ptr()) != d->connection) return vk::db::run(db, st, vk::db::Fetch::All);
    Connection& c = conn_of(db);
    std::string sql;
    py::dict values;
    executable(st, sql, values);
    vksql::Result r = run_params(c, sql, to_params(values, c.codec));
    need_rows(r);
    // The codec is compared as well, since the same bytes read under another character set give
    // other texts.
    if (known && known->codec.name == c.codec.name && known->codec.utf8 == c.codec.utf8 &&
        same_rows(known->result, r))
        return py::object();
    // Stores a copy of the raw result; it has to come before the next line, which moves r away.
    fresh.emplace(RawRows{r, c.codec});
    return fetch_rows(std::move(r), c.codec, false);
}

vksql::TableDef reflect_table(py::handle bind, const std::string& name) {
    // bind may be a connection, which is used and left open, or an object with connect(), whose
    // connection belongs to this call and is closed on both ways out.
    const bool own = !py::isinstance<Connection>(bind);
    py::object conn = own ? bind.attr("connect")() : py::reinterpret_borrow<py::object>(bind);
    Connection& c = conn_of(conn);
    vksql::TableDef def;
    try {
        py::gil_scoped_release nogil;
        def = c.conn.reflect(name);
    } catch (const vksql::Error& e) {
        // Has to come before the raise, which does not return; otherwise the borrowed connection
        // would stay checked out until its Python object is dropped.
        if (own) close_conn(c);
        raise_sql_error(e);
    }
    if (own) close_conn(c);
    return def;
}

namespace {

// Statements: SQL text with named parameters, and the helpers over it.
void init_statements(py::module_& m) {
    py::class_<Statement>(m, "Statement",
                          "SQL text with named parameters (\":name\") and their values.")
        .def(py::init([](std::string sql, py::object params) {
                 return make_statement(std::move(sql), params);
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
                 // The copy above still shares the dict of s, because copying a py::dict copies
                 // only the reference. Without a new dict here the bound values would be written
                 // into the original statement too.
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
    // The same test as Statement.is_write, for a bare text; the two should be changed together.
    m.def("verb_is_write", [](std::string sql) {
        auto v = vksql::verb_of(sql);
        return v == vksql::Statement::Verb::Insert || v == vksql::Statement::Verb::Update;
    });
}

// Runs a call on a link without the GIL; a failure is raised as the Python
// error of its kind.
template <class Call>
void released(Call&& call) {
    try {
        // The call runs without the GIL, so what is passed in must not create, release or change
        // Python objects. The scope ends before the catch body, which raises the Python error with
        // the GIL held.
        py::gil_scoped_release nogil;
        call();
    } catch (const vksql::Error& e) {
        raise_sql_error(e);
    }
}

// The options of a new engine; connect_args may carry the ssl files.
vksql::EngineOptions engine_options(bool pool_pre_ping, double pool_recycle, int pool_size,
                                    int max_overflow, double pool_timeout, py::object connect_args,
                                    bool autocommit, double connect_timeout,
                                    int lock_wait_timeout) {
    vksql::EngineOptions o;
    o.pool_size = pool_size;
    o.max_overflow = max_overflow;
    o.pre_ping = pool_pre_ping;
    o.recycle_seconds = pool_recycle;
    o.pool_timeout = pool_timeout;
    o.autocommit = autocommit;
    o.connect_timeout = connect_timeout;
    o.lock_wait_timeout = lock_wait_timeout;
    if (!connect_args.is_none()) {
        py::dict ca = py::reinterpret_borrow<py::dict>(connect_args);
        // Of connect_args only "ssl" is read, and in it only ca, cert and key; other entries are
        // ignored without an error. A missing file entry leaves the option as it was by default.
        if (ca.contains("ssl")) {
            py::dict ssl = ca["ssl"];
            if (ssl.contains("ca")) o.ssl.ca = ssl["ca"].cast<std::string>();
            if (ssl.contains("cert")) o.ssl.cert = ssl["cert"].cast<std::string>();
            if (ssl.contains("key")) o.ssl.key = ssl["key"].cast<std::string>();
        }
    }
    return o;
}

Engine create_engine(py::object url, bool echo, bool pool_pre_ping, double pool_recycle,
                     int pool_size, int max_overflow, double pool_timeout, py::object connect_args,
                     bool autocommit, double connect_timeout, int lock_wait_timeout) {
    if (url.is_none()) vk::raise_with(sql_error(E_Argument), "no database URL");
    const vksql::EngineOptions o =
        engine_options(pool_pre_ping, pool_recycle, pool_size, max_overflow, pool_timeout,
                       connect_args, autocommit, connect_timeout, lock_wait_timeout);
    Engine e;
    try {
        // Parsing the URL sits inside the try as well, so a malformed one is raised as an SQL
        // error like any failure to create the engine.
        e.eng = vksql::Engine::create(vksql::Url::parse(url.cast<std::string>()), o);
    } catch (const vksql::Error& err) {
        raise_sql_error(err);
    }
    e.echo = echo;
    return e;
}

// A call on a connection the engine lends for it alone, given back after.
template <class Call>
auto on_lent_connection(py::object engine, Call&& call) {
    py::object c = engine_connect(engine);
    try {
        // The result is complete before the connection is given back, so call must return
        // something that no longer needs the link.
        auto r = call(c);
        close_conn(conn_of(c));
        return r;
    } catch (...) {
        // Covers every kind of exception, Python errors included, so that a failing call does not
        // keep a place in the pool occupied.
        close_conn(conn_of(c));
        throw;
    }
}

// What an engine tells of its pool and its options.
void def_engine_state(py::class_<Engine>& cls) {
    cls.def_readwrite("echo", &Engine::echo)
        .def_property_readonly("url", [](const Engine& e) { return e.eng->url().safe_text(); })
        .def_property_readonly("pool_size",
                               [](const Engine& e) { return e.eng->options().pool_size; })
        .def_property_readonly("max_overflow",
                               [](const Engine& e) { return e.eng->options().max_overflow; })
        // not a setting: the engine's own, which a profile gives it from the setting
        .def_property_readonly("pool_recycle",
                               [](const Engine& e) { return e.eng->options().recycle_seconds; })
        .def_property_readonly("pool_pre_ping",
                               [](const Engine& e) { return e.eng->options().pre_ping; })
        .def_property_readonly("ssl",
                               [](const Engine& e) {
                                   const auto& s = e.eng->options().ssl;
                                   // A new dict for each read, with only the entries that are set;
                                   // changing it does not change the engine.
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
}

// Engines: pooled connections of one database URL.
void init_engines(py::module_& m) {
    py::class_<Engine> cls(m, "Engine", "A pooled engine for one database URL.");
    cls.def("connect", &engine_connect)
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
        .def("execute", [](py::object self, py::object stmt, py::args a, py::kwargs kw) {
            // Each call borrows a connection of its own, so two calls may run on different links:
            // a session variable or an open transaction does not carry over from one to the next.
            // Work that belongs together needs connect().
            return on_lent_connection(self, [&](py::object c) { return execute(c, stmt, a, kw); });
        });
    def_engine_state(cls);

    // These names are matched to create_engine's parameters by position alone. Two neighbours of
    // the same type, such as pool_size and max_overflow, would compile when swapped and silently
    // exchange their values.
    m.def("create_engine", &create_engine, py::arg("url"), py::kw_only(), py::arg("echo") = false,
          py::arg("pool_pre_ping") = true,
          // not a setting: the engine's keyword; a profile passes its setting's value
          py::arg("pool_recycle") = 3600.0, py::arg("pool_size") = 10, py::arg("max_overflow") = 10,
          py::arg("pool_timeout") = 30.0, py::arg("connect_args") = py::none(),
          py::arg("autocommit") = true, py::arg("connect_timeout") = 10.0,
          // not a setting: the engine's keyword; a profile passes its setting's value
          py::arg("lock_wait_timeout") = 0, "An engine for a database URL; opens no connection.");
}

void init_transactions(py::module_& m) {
    py::class_<Transaction>(m, "Transaction")
        .def("commit",
             [](Transaction& t) {
                 Connection& c = conn_of(t.connection);
                 released([&] { c.conn.commit(); });
                 t.active = false;
             })
        .def("rollback",
             [](Transaction& t) {
                 Connection& c = conn_of(t.connection);
                 released([&] { c.conn.rollback(); });
                 t.active = false;
             })
        .def_readonly("is_active", &Transaction::active)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Transaction& t, py::object typ, py::object, py::object) {
            // A block that has already committed or rolled back is left alone. If a commit inside
            // the block fails, active is still true and the error arrives here as typ, so the
            // rollback below follows.
            if (!t.active) return false;
            Connection& c = conn_of(t.connection);
            released([&] {
                // This runs without the GIL, which is enough because is_none() only compares a
                // pointer.
                if (typ.is_none())
                    c.conn.commit();
                else
                    c.conn.rollback();
            });
            t.active = false;
            // False lets an exception from the block travel on to the caller after the rollback.
            return false;
        });
}

// What a connection tells of its link and its failures.
void def_connection_state(py::class_<Connection>& cls) {
    cls.def_property_readonly("closed", [](const Connection& c) { return c.conn.closed(); })
        .def_property_readonly("invalidated",
                               [](const Connection& c) { return c.conn.invalidated(); })
        .def_property_readonly(
            "last_failure_reached_server",
            [](const Connection& c) { return c.conn.last_failure_reached_server(); })
        .def_property_readonly("autocommit",
                               [](const Connection& c) { return c.conn.autocommit(); })
        .def_property_readonly("transaction_open",
                               [](const Connection& c) { return c.conn.transaction_open(); })
        .def_property_readonly("connection_id",
                               [](const Connection& c) { return c.conn.thread_id(); })
        .def_property_readonly("charset", [](const Connection& c) { return c.conn.charset(); })
        .def_readonly("failed_statements", &Connection::failures)
        .def_readonly("lock_failures", &Connection::lock_failures)
        .def_readonly("engine", &Connection::engine);
}

// Connections and their transactions.
void init_connections(py::module_& m) {
    init_transactions(m);
    py::class_<Connection> cls(m, "Connection", "One connection out of an engine's pool.");
    cls.def("execute", &execute)
        .def("scalar", [](py::object self, py::object stmt, py::args a,
                          py::kwargs kw) { return execute(self, stmt, a, kw).attr("scalar")(); })
        .def("begin",
             [](py::object self) {
                 Connection& c = conn_of(self);
                 // Comes before the Transaction is made, so a begin that fails raises and leaves
                 // no object that claims to be active.
                 released([&] { c.conn.begin(); });
                 Transaction t;
                 t.connection = self;
                 return t;
             })
        .def("commit", [](Connection& c) { released([&] { c.conn.commit(); }); })
        .def("rollback", [](Connection& c) { released([&] { c.conn.rollback(); }); })
        .def("in_transaction", [](const Connection& c) { return c.conn.in_transaction(); })
        .def("execution_options",
             [](py::object self, py::kwargs kw) {
                 Connection& c = conn_of(self);
                 // autocommit is the only option acted on; others are accepted and ignored. The
                 // change applies to this very connection, which is returned for chaining, and not
                 // to a copy.
                 if (kw.contains("autocommit")) {
                     bool on = py::bool_(kw["autocommit"]);
                     released([&] { c.conn.set_autocommit(on); });
                 }
                 return self;
             })
        .def("close", [](Connection& c) { close_conn(c); })
        .def("invalidate", [](Connection& c) { c.conn.invalidate(); })
        .def("alive", [](Connection& c) {
            // Asked before every request: the usual answer needs no
            // wait, and letting the GIL go for it would hand it to
            // another thread and queue this one behind it.
            if (auto now = c.conn.alive_now()) return *now;
            py::gil_scoped_release nogil;
            return c.conn.alive();
        });
    def_connection_state(cls);
    cls.def("__enter__", [](py::object self) { return self; })
        .def("__exit__",
             [](Connection& c, py::object, py::object, py::object) {
                 // Leaving the block closes the connection with or without an error and does not
                 // commit here; work in an open transaction has to be committed before the block
                 // ends.
                 close_conn(c);
                 return false;
             })
        // (the engine's address written only here: a check-out that built
        // it would pay for it on every search)
        .def("__repr__", [](const Connection& c) {
            return "<Connection " + c.engine.cast<Engine&>().eng->url().safe_text() + ">";
        });

    m.def("is_connection", [](py::object o) { return py::isinstance<Connection>(o); });
}

}  // namespace

bool is_engine(py::handle engine) {
    // Compares the exact type without a cast, so an object of a subclass is not taken for an
    // engine.
    return reinterpret_cast<PyObject*>(Py_TYPE(engine.ptr())) == sql_types().Engine.ptr();
}

py::object connect_engine(py::handle engine) {
    return engine_connect(py::reinterpret_borrow<py::object>(engine));
}

bool nothing_to_commit(py::handle connection) {
    const vksql::Connection& c = conn_of(connection).conn;
    // True only when all three hold: the link is valid, autocommit is on and no transaction is
    // open. An invalidated connection answers false even with autocommit on.
    return !c.invalidated() && c.autocommit() && !c.in_transaction();
}

void commit_connection(py::handle connection) {
    Connection& c = conn_of(connection);
    released([&] { c.conn.commit(); });
}

void close_connection(py::handle connection) { close_conn(conn_of(connection)); }

void init_sql_engine(py::module_& m) {
    init_statements(m);
    init_engines(m);
    // Has to run before the entry below is filled, because py::type::of finds Connection only once
    // its class is registered. init_cursor in turn needs the Engine and Connection classes made
    // here.
    init_connections(m);
    // per-process: the SQL layer's direct entry, filled once at import
    static vk::db::DirectSql direct{
        reinterpret_cast<PyTypeObject*>(py::type::of<Connection>().ptr()), &direct_run,
        &direct_statement};
    // The capsule stores just the address, which is why direct is static: it must stay valid as
    // long as any module holds the capsule. Readers have to ask for it by the same capsule name.
    m.attr("_direct") = py::capsule(&direct, vk::db::kDirectSqlCapsule);
}

}  // namespace vkp

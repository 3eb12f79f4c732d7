// VelkornCon and VelkornConnections: profiles with their database engines,
// connections, table binding and the second attempt of a failed statement.
#include <Python.h>

#include "vkproc/calls.h"
#include "proc.h"
#include "sql/sqlpy.h"
#include "documents/fields.h"
#include "rights/users.h"
#include "vk/pyutil.h"
#include "vk/log.h"
#include "vk/pyclass.h"
#include "vk/module.h"
#include "vk/db.h"
#include "vk/text.h"
#include "vk/model.h"
#include "vk/setting.h"

namespace vkp {

namespace {

// Asks Python's own comparison, with op one of the Py_LT to Py_GE constants. A result of -1 means
// the comparison itself raised, for example None >= 36, and becomes a C++ exception instead of
// passing for true or false.
bool compare(py::handle a, long b, int op) {
    py::int_ v(b);
    int r = PyObject_RichCompareBool(a.ptr(), v.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Looks the exception class up by name in the errors module at the moment it is needed. The borrow
// takes a reference of its own, so the one held by mod() stays intact.
py::object err(const char* name) {
    return py::reinterpret_borrow<py::module_>(mod().errors).attr(name);
}
// Reads the log attribute through the object, so it finds the logger that init_con or
// init_connections put on the class, unless an instance or subclass sets its own.
vk::Logger logger(py::handle self) { return vk::Logger(py::getattr(self, "log")); }

// --------------------------------------------------------------- URL and connect arguments

}  // namespace

// Builds the database URL. Each argument left at None is filled from the profile, so a caller can
// replace just the user and password and keep the rest. An engine name other than mysql or mariadb
// gives None instead of a URL.
py::object makeconstr(py::object self, py::object user, py::object password, py::object server,
                      py::object port, py::object db_name, py::object encoding,
                      py::object collation, py::object dbadmin) {
    const vk::view::Con con(self);
    if (user.is_none()) user = con.user();
    if (password.is_none()) password = con.password();
    if (server.is_none()) server = con.server();
    if (port.is_none()) port = con.port();
    if (db_name.is_none()) db_name = con.db_name();
    if (encoding.is_none()) encoding = con.mysql_encoding();
    if (collation.is_none()) collation = con.db_collation();
    py::object host;
    // An admin connection goes to information_schema, whatever db_name was passed, and keeps the
    // server name as given. The other connections resolve the name to an address first.
    if (vk::truthy(dbadmin)) {
        host = server;
        db_name = py::str("information_schema");
    } else {
        try {
            host = vk::imported("socket").attr("gethostbyname")(server);  // releases the GIL itself
        } catch (py::error_already_set& e) {
            // A failed lookup is not fatal: the plain server name goes into the URL and its
            // resolution is left to the driver.
            vk::recover(e);
            logger(self).exception(e, "Fehler bei gethostbyname, verwende jetzt Servername (%s)",
                                   con.server());
            host = server;
        }
    }
    // User, password and database name may hold characters that delimit a URL. Quoted, a password
    // such as a@b/c becomes a%40b%2Fc and cannot be taken for the start of the host or of the
    // path.
    py::object quote = vk::imported("urllib.parse").attr("quote_plus");
    py::object u = quote(user), p = quote(password), d = quote(db_name);
    py::object engine = con.db_engine();
    const char* scheme = nullptr;
    if (engine.equal(py::str("mysql")))
        scheme = "mysql+native";
    else if (engine.equal(py::str("mariadb")))
        scheme = "mysql+pure";
    else
        return py::none();
    return vk::pformat(py::str("%s://%s:%s@%s:%s/%s?charset=%s&collation=%s"),
                       py::make_tuple(scheme, u, p, host, port, d, encoding, collation));
}

// Collects the driver arguments that do not fit into the URL, here the TLS files. With no file
// configured the result is an empty dict; the ssl entry appears as soon as one name is set, even
// if its file is then not found.
py::object makeconargs(py::object self) {
    py::dict args;
    py::object path = vk::imported("os").attr("path");
    vk::Logger log = logger(self);
    // Tries the name as it stands, then under certs and then under bin/certs of mypath; the first
    // hit wins. If all three fail it logs a warning and returns None, so the caller leaves that
    // key out.
    auto find = [&](py::object name) -> py::object {
        if (vk::truthy(path.attr("exists")(name))) return name;
        py::object mypath = vk::con(self).mypath();
        py::object a = path.attr("join")(mypath, "certs", name);
        if (vk::truthy(path.attr("exists")(a))) return a;
        py::object b = path.attr("join")(mypath, "bin", "certs", name);
        if (vk::truthy(path.attr("exists")(b))) return b;
        log.warning("%s konnte nicht gefunden werden", name);
        return py::none();
    };
    using Member = py::object (vk::view::Con::*)() const;
    const std::pair<Member, const char*> files[] = {{&vk::view::Con::db_ssl_ca, "ca"},
                                                    {&vk::view::Con::db_ssl_clientcert, "cert"},
                                                    {&vk::view::Con::db_ssl_clientkey, "key"}};
    const vk::view::Con con(self);
    for (auto [member, key] : files) {
        // Calls the profile getter through the member pointer of the table above, so a further
        // file needs just one more row there. An empty or None name counts as not configured.
        py::object name = (con.*member)();
        if (!vk::truthy(name)) continue;
        if (!args.contains("ssl")) args["ssl"] = py::dict();
        py::object found = find(name);
        if (!found.is_none()) args["ssl"][key] = found;
    }
    return args;
}

namespace {

// --------------------------------------------------------------- engine life

void create_db_engine(py::object self, py::object bind_tables, py::object autocommit,
                      py::object echo, py::object user, py::object password, py::object pool_size) {
    const vk::view::Con con(self);
    // An existing engine is kept and the call does nothing, whatever arguments it got. To build
    // one with other settings, dispose_engine has to run first, since it sets engine back to None.
    if (!con.engine().is_none()) return;
    py::dict kw;
    if (!user.is_none()) kw["user"] = user;
    if (!password.is_none()) kw["password"] = password;
    // Both helpers are called as Python methods, so an override in a subclass takes effect. User
    // and password are passed on only when given; otherwise the URL takes them from the profile.
    py::object url = self.attr("_makeconstr")(**kw);
    py::object connect_args = self.attr("_makeconargs")();
    vk::Logger log = logger(self);
    // More workers than connections would starve the pool: the server may
    // raise the size through this class attribute.
    py::object size = pool_size;
    // The floor only ever raises the size: with the default pool_size of 10, a min_pool_size of 16
    // gives 16, while 0 or 4 leaves 10. The result also serves as max_overflow.
    py::object floor = con.min_pool_size();
    if (PyObject_RichCompareBool(floor.ptr(), size.ptr(), Py_GT) == 1) {
        log.warning("Poolgröße %s für %s auf %s erhöht", size, con.profile(), floor);
        size = floor;
    }
    // The comparison above returns -1 on error, which the test for 1 treats like "not greater".
    // This check picks up the pending Python error, for example from a floor that is not a number,
    // before other calls run on top of it.
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object sql = vk::db::sql();
    try {
        const double recycle = vk::setting(con.object(), vk::settings::pool_recycle);
        const long long lock_wait = vk::setting(con.object(), vk::settings::lock_wait_timeout);
        py::object engine = sql.attr("create_engine")(
            url, py::arg("echo") = py::bool_(vk::truthy(echo)), py::arg("pool_pre_ping") = true,
            // not a setting: the engine's keyword that takes the setting's value
            py::arg("pool_recycle") = recycle, py::arg("pool_size") = size,
            py::arg("max_overflow") = size, py::arg("connect_args") = connect_args,
            py::arg("autocommit") = py::bool_(vk::truthy(autocommit)),
            // not a setting: the engine's keyword that takes the setting's value
            py::arg("lock_wait_timeout") = py::int_(lock_wait));
        // Engine, meta and tables have to be stored before bind_tables runs, because it takes the
        // metadata and the table names from self and not from arguments.
        con.set_engine(engine);
        con.set_meta(sql.attr("MetaData")(py::arg("bind") = engine));
        py::object names;
        { names = engine.attr("table_names")(); }
        con.set_tables(names);
        // bind_tables logs a binding error instead of passing it on, so a missing table does not
        // make the creation of the engine fail.
        if (vk::truthy(bind_tables)) self.attr("bind_tables")();
    } catch (py::error_already_set& e) {
        // From here the database errors are turned into the module's own ones, with the original
        // chained. A refused login becomes DatabaseNotConnectedError, everything else
        // DatabaseConError; both carry the profile's confile. VelkornConnections relies on these
        // two types to tell that the cause is already logged.
        py::object confile = con.confile();
        const char* msg = "Fehler beim Erstellen der Datenbank-Engine\n%s";
        if (e.matches(sql.attr("ProgrammingError"))) {
            log.error(msg, e.value());
            raise_chained(err("DatabaseConError"), py::make_tuple(confile), e);
        }
        if (e.matches(sql.attr("OperationalError"))) {
            // The driver's own exception sits in orig, with the server's error number as its first
            // argument. Both may be missing, so an empty tuple stands in and the length is tested
            // before args[0] is read. 1045 is MySQL's code for access denied.
            py::object orig = py::getattr(e.value(), "orig", py::none());
            py::tuple args =
                orig.is_none() ? py::tuple() : py::tuple(py::getattr(orig, "args", py::tuple()));
            if (py::len(args) > 0 && py::object(args[0]).equal(py::int_(1045))) {
                log.error(
                    "Es konnte sich nicht am Datenbankserver angemeldet werden, User oder Password "
                    "falsch.");
                log.error("%s", e.value());
                raise_chained(err("DatabaseNotConnectedError"), py::make_tuple(confile), e);
            }
            log.error(msg, e.value());
            raise_chained(err("DatabaseConError"), py::make_tuple(confile), e);
        }
        vk::recover(e);
        log.exception(e, msg, e.value());
        raise_chained(err("DatabaseConError"), py::make_tuple(confile), e);
    }
}

// Opens the profile's standing connection; create_db_engine must have run before, otherwise
// DatabaseEngineError is raised. If a connection is already there it is kept with a warning, and
// the server configuration is still read again below.
void connect_db(py::object self) {
    vk::Logger log = logger(self);
    const vk::view::Con con(self);
    if (con.engine().is_none()) {
        log.error("Keine Datenbank-Engine erstellt");
        vk::raise_with(err("DatabaseEngineError"), con.profile());
    }
    if (con.db().is_none()) {
        try {
            con.set_db(con.engine().attr("connect")());
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log.exception(e, "Fehler bei Verbindung mit der Datenbank");
            raise_chained(err("DatabaseNotConnectedError"), py::make_tuple(con.profile()), e);
        }
    } else {
        log.warning("Datenbank-Connection schon vorhanden");
    }
    // sys_config is read for version 36 alone; for other versions the work ends here with the
    // connection open.
    if (!con.version().equal(py::int_(36))) return;
    py::object rows;
    try {
        rows = con.db().attr("execute")("select name, value from sys_config").attr("fetchall")();
    } catch (py::error_already_set& e) {
        // The connection counts as made even if the configuration cannot be read: the error is
        // logged, server_config stays as it was and the caller sees no failure.
        vk::recover(e);
        log.exception(e, "Fehler bei Abfrage der sys_config");
        return;
    }
    py::object config = con.server_config();
    // Entries are written into the existing server_config, so a repeated connect overwrites values
    // of the same name and leaves names no longer in the table as they were.
    for (py::handle row : rows) config[row["name"]] = row["value"];
}

void disconnect_db(py::object self) {
    const vk::view::Con con(self);
    if (con.db().is_none()) {
        logger(self).warning("Datenbank-Connection nicht vorhanden");
        return;
    }
    // db is set to None only after close() has returned, which lets a later connect_db open a new
    // connection. If close() raises, db keeps its value here; VelkornConnections clears it through
    // the reset of tried().
    con.db().attr("close")();
    con.set_db(py::none());
}

void dispose_engine(py::object self) {
    py::object engine = vk::con(self).engine();
    if (engine.is_none()) return;
    engine.attr("dispose")();
    // Clearing engine is what allows create_db_engine to build a new one, as it returns early
    // while one is set. The table objects in this list were reflected through the old metadata and
    // are dropped along with it.
    for (const char* name : {"db", "engine", "meta", "sys_gdocid", "sys_arc", "sys_queue",
                             "sys_duplicates", "sys_garbage", "sys_timer"})
        self.attr(name) = py::none();
}

// --------------------------------------------------------------- table binding

void bind_tables(py::object self) {
    vk::Logger log = logger(self);
    try {
        const vk::view::Con con(self);
        py::object version = con.version();
        py::object tables = con.tables();
        py::object meta = con.meta();
        // Attribute and table name are separate because the older schema names some tables
        // differently: sys_usr is bound as sys_user, so other code can use one attribute name for
        // both schemas.
        auto bind = [&](const char* attr, const char* table) {
            self.attr(attr) = meta.attr("reflect_table")(table);
        };
        // Asks the table list read when the engine was created, not the server. Optional tables go
        // through this test first, since an attempt to reflect a missing one would raise and cut
        // off all bindings after it.
        auto present = [&](const char* table) { return vk::contains(tables, py::str(table)); };
        if (version.equal(py::int_(35))) {
            bind("sys_arc", "sys_arc");
            bind("sys_gdocid", "sys_gdocid");
            bind("sys_user", "sys_usr");
            bind("sys_group", "sys_grp");
            bind("sys_groupuser", "sys_grpusr");
            bind("sys_timer", "sys_timer");
            bind("sys_doclink", "sys_doclnk");
            if (present("sys_holyday")) bind("sys_holiday", "sys_holyday");
            bind("sys_superior", "sys_superior");
            for (const char* t : {"sys_sap", "sys_svn", "sys_abo"})
                if (present(t)) bind(t, t);
        }
        if (compare(version, 36, Py_GE)) {
            // Logs the name before binding, so at debug level the last entry shows which table the
            // binding stopped at.
            auto step = [&](const char* attr, const char* table) {
                log.debug(table);
                bind(attr, table);
            };
            step("sys_arc", "sys_arc");
            step("sys_arcxs", "sys_arcxs");
            step("sys_doc", "sys_doc");
            step("sys_docxs", "sys_docxs");
            log.debug("sys_doctxt");
            // Without a sys_doctxt table of its own, the attribute points at sys_doc, so code that
            // uses sys_doctxt finds a table in both cases.
            bind("sys_doctxt", present("sys_doctxt") ? "sys_doctxt" : "sys_doc");
            py::object docidx = con.sys_docidx();
            for (py::handle name : tables) {
                py::object n = py::reinterpret_borrow<py::object>(name);
                // The index tables are found by the first ten characters of their name. The number
                // starts after one separator character: sys_docidx_7 is cut at position 11 and
                // stored under the integer key 7.
                if (!py::object(n[py::slice(0, 10, 1)]).equal(py::str("sys_docidx"))) continue;
                log.debug("%s", n);
                try {
                    py::object number = py::int_(n[py::slice(11, PY_SSIZE_T_MAX, 1)]);
                    docidx[number] = meta.attr("reflect_table")(n);
                } catch (py::error_already_set& e) {
                    // This inner catch keeps one bad name from ending the whole binding. A table
                    // called just sys_docidx leaves an empty string, which int() refuses; it is
                    // logged and the loop goes on with the next name.
                    vk::recover(e);
                    log.error("konnte Tabelle %s nicht binden", n);
                }
            }
            // These tables are bound without a test for presence, so version 36 and later must
            // have them all; the first missing one ends in the outer catch and the ones after it
            // stay unbound.
            for (const char* t :
                 {"sys_bookmarks", "sys_statefieldxs", "sys_statefields", "sys_addfieldxs",
                  "sys_addfields", "sys_doclink", "sys_queue", "sys_garbage", "sys_duplicates",
                  "sys_history", "sys_user", "sys_group", "sys_groupuser", "sys_timer",
                  "sys_timerhist", "sys_holiday"})
                step(t, t);
            step("sys_anno", "sys_annotations");
            bind("sys_com", "sys_com");
            log.debug("sys_com");
            for (const char* t : {"sys_sap", "sys_superior", "sys_svn", "sys_abo"})
                if (present(t)) step(t, t);
            if (present("sys_doclifecycle"))
                bind("sys_doclifecycle", "sys_doclifecycle");
            else
                log.warning(
                    "sys_doclifecycle konnte nicht gebunden werden. Tabelle vorhanden? GGf Update "
                    "durchführen.");
        }
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "Fehler beim Binden der Datenbank-Tabellen");
    }
}

// --------------------------------------------------------------- second attempt

py::object try_again(py::object self, py::object sql, py::object db, py::object fetchall,
                     py::object fetchone, py::kwargs params) {
    // The connection passed in should be the one the statement failed on, because the checks below
    // read its failure state. Without it the profile's own connection is used, and if that is None
    // too there is nothing to repeat and None is returned.
    py::object conn = db;
    if (conn.is_none()) {
        conn = vk::con(self).db();
        if (conn.is_none()) return py::none();
    }
    py::object sqlm = vk::db::sql();
    // An insert or update whose answer was lost may have been carried out:
    // running it again could write it twice, so it is repeated only when the
    // failed attempt never reached the server.
    if (!sql.is_none()) {
        // SQL text is judged by its verb, a statement object by its is_write attribute. An object
        // without that attribute counts as a read and may be repeated.
        bool write = py::isinstance<py::str>(sql)
                         ? vk::truthy(sqlm.attr("verb_is_write")(sql))
                         : vk::truthy(py::getattr(sql, "is_write", py::bool_(false)));
        if (write && vk::truthy(py::getattr(conn, "last_failure_reached_server", py::bool_(false))))
            vk::raise_with(
                sqlm.attr("OperationalError"), 2013,
                "Lost connection to server during query; the statement may have been carried out "
                "and is not repeated");
    }
    // A link lost inside a transaction took the transaction's statements
    // with it.  Run alone on a new link (in autocommit mode) this one would
    // be written at once, a fragment of a change whose caller goes on to
    // roll back and answer a failure; the caller's transaction has failed.
    // (transaction_open: autocommit off or a transaction begun; stand-ins
    // without it count as outside)
    if (!sql.is_none() && vk::truthy(py::getattr(conn, "invalidated", py::bool_(false))) &&
        vk::truthy(py::getattr(conn, "transaction_open", py::bool_(false))))
        vk::raise_with(
            sqlm.attr("OperationalError"), 2006,
            "Lost connection inside a transaction; the statement is not run alone on a new "
            "connection");
    // fresh holds only a connection opened in this call. It is kept apart from conn so that the
    // end of the function closes that one and never the caller's; the profile's db is not replaced
    // by it either.
    py::object fresh = py::none();
    // The first three failures are each followed by a pause of retry_pause, the fourth raises
    // DatabaseNotConnectedError. So there are at most four attempts and three pauses. A connection
    // that is still valid skips the loop altogether.
    int failures = 0;
    while (vk::truthy(py::getattr(conn, "invalidated", py::bool_(false)))) {
        try {
            // The engine is read anew on each turn, so one set during the pause is used. A missing
            // engine raises inside the try and therefore counts as a failed attempt like a refused
            // connection.
            py::object engine = vk::con(self).engine();
            if (engine.is_none())
                vk::raise_with(err("DatabaseEngineError"), vk::con(self).profile());
            fresh = engine.attr("connect")();
            conn = fresh;
        } catch (py::error_already_set& e) {
            vk::recover(e);
            ++failures;
            if (failures > 3)
                raise_chained(err("DatabaseNotConnectedError"),
                              py::make_tuple(vk::con(self).profile()), e);
            // time.sleep releases the GIL, so other Python threads keep running during the pause.
            vk::imported("time").attr("sleep")(vk::setting(self, vk::settings::retry_pause));
        }
    }
    // Without a statement the call is just a test whether the server can be reached: a connection
    // opened for it is closed again, and None is the result of success.
    if (sql.is_none()) {
        if (!fresh.is_none()) fresh.attr("close")();
        return py::none();
    }
    // results are buffered, so the new connection goes back to the pool at once
    struct Back {
        // The destructor closes the new connection on every way out, also when execute raises. It
        // must not let an exception escape, since that would end the process, so an error of
        // close() is reported as unraisable instead.
        py::object c;
        ~Back() {
            if (c.is_none()) return;
            try {
                c.attr("close")();
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable("try_again");
            }
        }
    } back{fresh};
    // Named parameters come first: if there are any, the raw result is returned and fetchall and
    // fetchone have no effect. Without parameters fetchall wins over fetchone, and with neither
    // set the caller gets the result object.
    if (py::len(params) > 0) return conn.attr("execute")(sql, py::dict(params));
    if (vk::truthy(fetchall)) return conn.attr("execute")(sql).attr("fetchall")();
    if (vk::truthy(fetchone)) return conn.attr("execute")(sql).attr("fetchone")();
    return conn.attr("execute")(sql);
}

}  // namespace

void init_con(py::module_& m) {
    py::object base = vk::imported("velkorn_baseobj").attr("VelkornBaseCon");
    vk::ClassBuilder b(m, "VelkornCon", base);
    vk::Logger log("Main.VelkornCon");
    log.set_level(vk::level::WARNING);
    b.attr("log", log.object());
    b.attr("count", py::int_(0));
    // Waits and pool settings that tests and the server's settings may change.
    b.attr("min_pool_size", py::int_(0));
    // lock_wait_timeout (vk/settings.h): short, so that a held row costs a
    // request, not a worker.
    b.settings();
    // The reference is given up on purpose and not returned: the lambda below keeps a bare handle,
    // which stays valid only because the base class is never freed.
    py::handle basecls = base.release();
    b.def("__init__", [basecls](py::object self, py::args args, py::kwargs kwargs) {
        logger(self).debug("Initialisiere ein velkorn_con Object");
        vk::call_base_init(basecls, self, args, kwargs);
    });
    b.def("create_db_engine", &create_db_engine, py::arg("bind_tables") = true,
          py::arg("autocommit") = true, py::arg("echo") = false, py::arg("user") = py::none(),
          py::arg("password") = py::none(), py::arg("pool_size") = 10);
    b.def("connect_db", &connect_db);
    b.def("disconnect_db", &disconnect_db);
    b.def("dispose_engine", &dispose_engine);
    b.def("bind_tables", &bind_tables);
    b.def("try_again", &try_again, py::arg("sql") = py::none(), py::arg("db") = py::none(),
          py::arg("fetchall") = py::none(), py::arg("fetchone") = py::none());
    define_calls(b, vk::proc::Owner::con);  // the typed calls' methods (vkproc/calls.h)
    add_user_methods(b);
    add_field_methods(b);
    // The finished class is kept in mod(). init_connections reads it from there for conclass, and
    // the set's __init__ builds its members from it, so init_con has to run before
    // init_connections.
    mod().VelkornCon = b.finish().release();
}

// --------------------------------------------------------------- profile set

namespace {

// Runs body once for each connection of the set, in the order of the dict. It catches nothing
// itself; a body that wants the remaining connections to get their turn has to wrap its step in
// tried().
void set_loop(py::object self, const char* what,
              const std::function<void(py::object key, py::object con)>& body) {
    vk::Logger log = logger(self);
    py::object conns = vk::connections(self).connections();
    // The keys are copied into a list first, because Python refuses to go on iterating over a dict
    // whose size changes during the loop.
    for (py::handle k : py::list(conns.attr("keys")())) {
        py::object key = py::reinterpret_borrow<py::object>(k);
        py::object con = conns[key];
        body(key, con);
    }
    (void)log;
    (void)what;
}

// One step of the set on one connection: an error of the step is logged as
// "Fehler bei <step>" (with its trace unless `quiet` says its cause was
// logged where it was raised) and the connection's `reset` value (if any)
// set to None, so the other connections still get their turn.  False after
// an error.
template <typename Call>
bool tried(const vk::Logger& log, py::handle con, const char* step, const char* reset, Call&& call,
           bool (*quiet)(const py::error_already_set&) = nullptr) {
    try {
        call();
        return true;
    } catch (py::error_already_set& e) {
        vk::recover(e);
        const std::string msg = std::string("Fehler bei ") + step;
        if (quiet && quiet(e))
            log.error(msg.c_str());
        else
            log.exception(e, msg.c_str());
        if (reset) con.attr(reset) = py::none();
        return false;
    }
}

// Recognises the main connection by its profile name, not by object identity: the key of the set
// must equal main's profile(). An empty set has main None and gives false.
bool is_main(py::object self, py::object key) {
    py::object main = vk::connections(self).main();
    return !main.is_none() && key.equal(vk::con(main).profile());
}

}  // namespace

void init_connections(py::module_& m) {
    py::object base = vk::imported("velkorn_baseobj").attr("VelkornBaseConnections");
    vk::ClassBuilder b(m, "VelkornConnections", base);
    vk::Logger log("Main.VelkornConnections");
    log.set_level(vk::level::WARNING);
    b.attr("log", log.object());
    b.attr("version", py::str(vk::version));
    b.attr("conclass", py::reinterpret_borrow<py::object>(mod().VelkornCon));
    py::handle basecls = base.release();
    // The base class runs first, then the set's own fields are put to their empty state. The first
    // profile built becomes main; without arguments the set stays empty and main is None.
    b.def("__init__", [basecls](py::object self, py::args args, py::kwargs kwargs) {
        vk::call_base_init(basecls, self, args, kwargs);
        const vk::view::Connections set(self);
        set.set_connections(py::dict());
        set.set_main(py::none());
        set.set_profiles(py::list());
        set.set_db(py::dict());
        if (py::len(args) == 0) return;
        py::object names = args;
        // Accepts the profiles as separate arguments or as one list: ("a", "b") and (["a", "b"])
        // mean the same. When the first argument is a list, further positional arguments are not
        // read.
        if (PyList_Check(args[0].ptr())) names = py::reinterpret_borrow<py::object>(args[0]);
        py::object os = vk::imported("os");
        py::object path = os.attr("path");
        py::object cls = py::reinterpret_borrow<py::object>(mod().VelkornCon);
        for (py::handle n : names) {
            py::object value = py::reinterpret_borrow<py::object>(n);
            py::object full = path.attr("abspath")(path.attr("expandvars")(value));
            py::object key;
            // The key is the lower-case profile name without folder and extension. An existing
            // file conf/Office.con gives office through basename and splitext; a name that is no
            // file, such as Office.con, is lowered whole and loses .con below.
            if (vk::truthy(path.attr("isfile")(full)))
                key = vk::lower(
                    path.attr("splitext")(path.attr("basename")(value)).cast<py::tuple>()[0]);
            else
                key = vk::lower(value);
            if (vk::truthy(key.attr("endswith")(".con"))) key = key[py::slice(0, -4, 1)];
            // The connection gets the value as it was passed, not the expanded path, along with
            // all keyword arguments. A later name with the same key replaces the earlier entry in
            // connections.
            py::object con = cls(value, **kwargs);
            set.connections()[key] = con;
            set.profiles().attr("append")(key);
            if (set.main().is_none()) set.set_main(con);
        }
    });
    b.def(
        "create_db_engine",
        [](py::object self, py::object bind_tables, py::object autocommit, py::object echo,
           py::object user, py::object password, py::object pool_size) {
            vk::Logger log = logger(self);
            set_loop(self, "create_db_engine", [&](py::object key, py::object con) {
                // These two types leave VelkornCon's create_db_engine already logged with their
                // cause, so tried() writes just a short line for them. Any other error is logged
                // with its trace.
                auto known = [](const py::error_already_set& e) {
                    // reported with their cause where they were raised
                    return e.matches(err("DatabaseConError")) ||
                           e.matches(err("DatabaseNotConnectedError"));
                };
                bool ok = tried(
                    log, con, "create_db_engine", "engine",
                    [&] {
                        con.attr("create_db_engine")(py::arg("bind_tables") = bind_tables,
                                                     py::arg("autocommit") = autocommit,
                                                     py::arg("echo") = echo, py::arg("user") = user,
                                                     py::arg("password") = password,
                                                     py::arg("pool_size") = pool_size);
                    },
                    known);
                // After an error tried() has set the connection's engine to None, and that value
                // must not be handed on to main.
                if (!ok) return;
                if (is_main(self, key))
                    vk::con(vk::connections(self).main()).set_engine(vk::con(con).engine());
            });
        },
        py::arg("bind_tables") = true, py::arg("autocommit") = true, py::arg("echo") = false,
        py::arg("user") = py::none(), py::arg("password") = py::none(), py::arg("pool_size") = 10);
    b.def("connect_db", [](py::object self) {
        vk::Logger log = logger(self);
        set_loop(self, "connect_db", [&](py::object key, py::object con) {
            // On failure db is reset to None on the connection, and neither the set's db dict nor
            // main is touched. Only a successful connect is entered under its key.
            if (!tried(log, con, "connect_db", "db", [&] { con.attr("connect_db")(); })) return;
            const vk::view::Connections set(self);
            set.db()[key] = vk::con(con).db();
            if (is_main(self, key)) vk::con(set.main()).set_db(vk::con(con).db());
        });
    });
    b.def("bind_tables", [](py::object self) {
        vk::Logger log = logger(self);
        set_loop(self, "bind_tables", [&](py::object, py::object con) {
            // No attribute is reset here, as a failed binding leaves engine and connection usable.
            tried(log, con, "bind_tables", nullptr, [&] { con.attr("bind_tables")(); });
        });
    });
    b.def("disconnect_db", [](py::object self) {
        vk::Logger log = logger(self);
        set_loop(self, "disconnect_db", [&](py::object key, py::object con) {
            // With db as the reset value, a connection whose close() raised still ends up with db
            // None and can be connected again.
            if (!tried(log, con, "disconnect_db", "db", [&] { con.attr("disconnect_db")(); }))
                return;
            const vk::view::Connections set(self);
            set.set_db(py::dict());
            if (is_main(self, key)) vk::con(set.main()).set_db(py::none());
        });
    });
    b.finish();
}

}  // namespace vkp

// VelkornWorkflowProcessing: the per-thread service object of workflows and
// resubmissions.  A worker thread makes one on its own connection map; the
// object works on those connections only and takes no lock of its own.
//
// A resubmission is a set of sys_timer rows that share one reference
// (timref), one row per recipient user.  Creation, change and deletion each
// write inside one transaction; a failure rolls it back and leaves a result
// code in the `error` of the object handed in, telling a lost connection
// (the caller rebuilds its connections) from any other failure.
#include <Python.h>

#include <functional>
#include <string>
#include <vector>

#include "vkproc/calls.h"
#include "proc.h"
#include "sql/sqlpy.h"
#include "rights/users.h"
#include "workflow/workflow.h"
#include "vk/log.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"
#include "vk/module.h"
#include "vk/db.h"
#include "vk/text.h"
#include "vk/model.h"
#include "vkproc/api.h"

namespace vkp {

namespace wf {

py::module_ docmod() {
    const py::object h = vk::imported("velkorn_doc");
    return py::reinterpret_borrow<py::module_>(h);
}

py::object code(const char* name) {
    return py::reinterpret_borrow<py::module_>(mod().errors).attr(name);
}
vk::Logger logger(py::handle self) { return vk::Logger(py::object(vk::processing(self).log())); }

bool exact(py::handle v, const char* cls) {
    return reinterpret_cast<PyObject*>(Py_TYPE(v.ptr())) == docmod().attr(cls).ptr();
}

bool instance_of(py::handle v, const char* cls) {
    int r = PyObject_IsInstance(v.ptr(), docmod().attr(cls).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool resub_object(py::handle d) {
    return instance_of(d, "VelkornDocument") || instance_of(d, "VelkornWorkflow");
}

bool equals(py::handle a, long b) { return a.equal(py::int_(b)); }

// Old schema: the number 3 or 35, or the text "3.0"; current: 36 or 40.
bool old_schema(py::handle v) { return equals(v, 3) || equals(v, 35) || v.equal(py::str("3.0")); }
bool current_schema(py::handle v) { return equals(v, 36) || equals(v, 40); }

long long as_ll(py::handle v) {
    return py::int_(py::reinterpret_borrow<py::object>(v)).cast<long long>();
}

// Profile object and connection of a profile name: none or empty means the
// main profile and the connection under "main".  A name without an entry
// in `db` fails with the map's KeyError.
Target choose(py::handle self, py::handle profile) {
    py::object con = vk::processing(self).con(), db = vk::processing(self).db();
    if (profile.is_none() || !vk::truthy(profile))
        return {vk::connections(con).main(), db[py::str("main")]};
    return {con[profile], db[profile]};
}

// The bound sys_timer table of the profile, bound on first use under the
// profile's lock.
py::object timer_table(py::handle prof) {
    bind_table_lazily(prof, "sys_timer", "sys_timer");
    py::object t = vk::con(prof, vk::or_none).sys_timer();
    if (t.is_none()) vk::raise_with(PyExc_ValueError, "the table sys_timer is not bound");
    return t;
}

// One INSERT of all `rows` (maps of the same columns, in order) into the
// bound table: the rows of one statement get consecutive keys from the
// result's lastrowid on while innodb_autoinc_lock_mode is 0 or 1.  Column
// names must be columns of the bound table.
py::object insert_rows(py::handle db, py::handle table, const py::list& rows) {
    py::object cols = table.attr("c");
    std::vector<py::object> names;
    for (py::handle k : py::reinterpret_borrow<py::dict>(rows[0]).attr("keys")())
        names.push_back(py::reinterpret_borrow<py::object>(k));
    std::string text =
        "insert into " + vk::db::quoted(table.attr("name").cast<std::string>()) + " (";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!vk::contains(cols, names[i])) vk::raise_with(PyExc_KeyError, names[i]);
        text += (i ? ", " : "") + vk::db::quoted(names[i].cast<std::string>());
    }
    py::dict params;
    text += ") values " + vk::db::values_rows(
                              "v", static_cast<long>(rows.size()), static_cast<long>(names.size()),
                              [&](long r, long i) { return py::dict(rows[r])[names[i]]; }, params);
    return vk::db::run(db, text, params);
}

// A date as text of whole seconds; other values go to the database as they are.
py::object seconds_text(py::object when) {
    const py::object datetime = vk::imported("datetime").attr(VK_NAME("datetime"));
    if (py::isinstance(when, datetime)) when = when.attr("replace")(py::arg("microsecond") = 0);
    if (py::hasattr(when, "strftime")) return when.attr("strftime")(kDateFormat);
    return when;
}

// A lost connection: the driver's 2006, or any number the SQL layer takes as
// the end of the link (a link killed by the server first reports 2013).
bool connection_lost(const py::error_already_set& e) {
    py::object v = e.value();
    py::object n = py::getattr(v, "errno", py::none());
    if (n.is_none()) {
        py::tuple args = py::getattr(v, "args", py::tuple());
        if (py::len(args) > 0) n = args[0];
    }
    return (!n.is_none() && equals(n, 2006)) ||
           vk::truthy(py::getattr(v, "connection_invalidated", py::bool_(false)));
}

// Called after the first write of a transaction; tests use it to break the
// connection or the statement in the middle of the writes.
void after_first_write(py::handle self, py::handle db) {
    py::object hook = py::getattr(self, "_after_first_write", py::none());
    if (!hook.is_none()) hook(db);
}

// Runs `writes` in one transaction on `db` and commits.  Opening the
// transaction may fail to the caller; a failure of the writes or the commit
// is logged, rolled back and noted in the `error` of `doc`.
Outcome in_transaction(py::handle self, py::handle db, py::handle doc, const Failure& f,
                       const std::function<void()>& writes) {
    // Inside a request's own transaction (autocommit off) the writes join
    // it: a begin or a commit here would commit the request's earlier
    // statements, which the request may still have to take back.
    const bool joined = !vk::truthy(py::getattr(db, "autocommit", py::bool_(true)));
    py::object tx = joined ? py::reinterpret_borrow<py::object>(db) : db.attr("begin")();
    try {
        writes();
        if (!joined) tx.attr("commit")();
        return Outcome::Committed;
    } catch (py::error_already_set& e) {
        vk::recover(e);
        bool operational = e.matches(vk::db::sql().attr("OperationalError"));
        logger(self).exception(e, operational ? f.operational : f.other);
        vk::doc(doc).set_error(operational && connection_lost(e) ? code("EC_NEEDRECONNECT")
                                                                 : code(f.code));
        try {
            tx.attr("rollback")();
        } catch (py::error_already_set& r) {
            // a lost link has rolled the transaction back on the server
            vk::recover(r);
        }
        return operational ? Outcome::Operational : Outcome::Other;
    }
}

bool empty_ref(py::handle v) {
    return v.is_none() || (PyLong_Check(v.ptr()) && equals(v, 0)) ||
           (PyUnicode_Check(v.ptr()) && !vk::truthy(v));
}

}  // namespace wf

namespace {

using namespace wf;

// --------------------------------------------------------------- construction

void init(py::object self, py::object con, py::object con_db, py::object name) {
    py::object os_path = vk::imported("os").attr("path");
    py::object argv = py::getattr(vk::imported("sys"), "argv", py::list());
    py::object program =
        py::len(argv) > 0 ? py::object(argv[py::int_(0)]) : py::object(py::str(""));
    vk::processing(self).set_mypath(os_path.attr("dirname")(os_path.attr("abspath")(program)));
    py::object conns_cls = mod().module.attr("VelkornConnections");
    if (con.is_none() || !py::isinstance(con, conns_cls)) vk::raise_with(code("NoneConError"));
    vk::processing(self).set_con(con);
    py::object main = vk::connections(con).main();
    vk::processing(self).set_version(vk::con(main, vk::or_none).version());
    vk::processing(self).set_name(name);
    py::object db;
    if (!con_db.is_none() && PyDict_Check(con_db.ptr())) {
        db = con_db;  // the thread's own map: its reconnects are seen here
    } else {
        db = py::dict();
        py::object conns = vk::connections(con).connections();
        for (py::handle key : py::list(conns.attr("keys")())) {
            py::object prof = conns[key];
            py::object engine = vk::con(prof, vk::or_none).engine();
            if (engine.is_none()) continue;
            py::object c = engine.attr("connect")();
            if (!vk::truthy(vk::db::sql().attr("is_connection")(c)))
                vk::raise_with(code("DatabaseConError"), vk::con(prof).confile());
            db[key] = c;
        }
    }
    vk::processing(self).set_db(db);
    py::object main_name = vk::con(main, vk::or_none).profile();
    if (!main_name.is_none() && vk::contains(db, main_name)) db[py::str("main")] = db[main_name];
}

// --------------------------------------------------------------- creation

struct NewResub {
    py::object gdocid, date, alarm, options, subject, text, wfid, required, controller;

    py::object sender(py::handle recipient) const {
        return exact(controller, "VelkornUser") ? vk::user(controller).id()
                                                : py::reinterpret_borrow<py::object>(recipient);
    }
    py::dict row(py::handle groupid, py::handle userid) const {
        py::dict r;
        r["timref"] = py::int_(0);
        r["gdocid"] = gdocid;
        r["groupid"] = groupid;
        r["userid_work"] = userid;
        r["userid_shed"] = sender(userid);
        r["date"] = date;
        r["alarm"] = alarm;
        r["options"] = options;
        r["info"] = subject;
        r["comment"] = text;
        r["wfid"] = wfid;
        r["required"] = required;
        return r;
    }
};

py::object member_id(py::handle m) {
    return exact(m, "VelkornUser") ? vk::user(m).id()
                                   : py::object(py::int_(py::reinterpret_borrow<py::object>(m)));
}

py::list members_of(py::handle group) {
    py::object m = vk::group(group).members();
    return m.is_none() ? py::list() : py::list(m);
}

void dates(NewResub& n, py::object date, py::object alarm, py::object delta) {
    if (date.is_none()) date = vk::imported("datetime").attr("datetime").attr("now")();
    if (alarm.is_none())
        alarm = date + vk::imported("datetime").attr("timedelta")(py::arg("days") = delta);
    n.date = seconds_text(date);
    n.alarm = seconds_text(alarm);
}

void warn_unresolved(py::handle self, py::handle entry) {
    logger(self).warning("Username %s konnte nicht aufgelöst werden", entry);
}

// Gives the rows keyed first..first+count-1, which one insert has just
// written, their reference.  Rows of other creations whose reference is
// still 0 are not touched.
void set_reference(py::handle db, const char* table, const char* key, const char* ref_col,
                   py::handle ref, long long first, std::size_t count) {
    py::dict p;
    p["ref"] = ref;
    p["first"] = py::int_(first);
    p["last"] = py::int_(first + static_cast<long long>(count) - 1);
    vk::db::run(db,
                std::string("update ") + vk::db::quoted(table) + " set " + vk::db::quoted(ref_col) +
                    " = :ref where " + vk::db::quoted(key) + " between :first and :last and " +
                    vk::db::quoted(ref_col) + " = 0",
                p);
}

py::object create_current(py::handle self, const Target& t, py::handle doc, py::handle recipients,
                          NewResub& n) {
    vk::Logger log = logger(self);
    py::list rows;
    py::object last = py::none();
    for (py::handle e : recipients) {
        py::object entry = py::reinterpret_borrow<py::object>(e);
        if (PyUnicode_Check(e.ptr()) || PyLong_Check(e.ptr())) {
            py::object u = PyUnicode_Check(e.ptr())
                               ? vk::proc::read_user(t.prof, {.db = t.db, .name = entry})
                               : vk::proc::read_user(t.prof, {.db = t.db, .userid = entry});
            last = u;
            if (u.is_none()) {
                warn_unresolved(self, entry);
                continue;
            }
            entry = u;
        }
        last = entry;
        if (exact(entry, "VelkornUser")) {
            rows.append(n.row(py::int_(0), vk::user(entry).id()));
        } else if (exact(entry, "VelkornGroup")) {
            for (py::handle m : members_of(entry))
                rows.append(n.row(vk::group(entry).id(), member_id(m)));
        } else {
            log.warning("Achtung, es wurde kein User oder Gruppenobjekt übergeben (%s)",
                        py::str(entry));
        }
    }
    if (rows.size() == 0) return py::int_(0);

    py::object ref = py::int_(0);
    Outcome o = in_transaction(
        self, t.db, doc,
        {"Fehler beim Ausführen der Transaction create_resub", "Fehler bei create_resub",
         "EC_CREATERESUBERROR"},
        [&] {
            if (equals(n.options, kSubscription)) {
                // one open notice per document and user: a new one refreshes it
                py::dict p;
                p["gdocid"] = n.gdocid;
                p["userid"] = vk::user(last).id();
                py::object open =
                    vk::db::run(
                        t.db,
                        "select timid, timref from sys_timer where gdocid = :gdocid and options = "
                        "256"
                        " and (status & 4) = 0 and userid_work = :userid order by timid limit 1",
                        p)
                        .attr("fetchone")();
                if (!open.is_none()) {
                    py::dict u;
                    u["date"] = n.date;
                    u["alarm"] = n.alarm;
                    u["info"] = n.subject;
                    u["comment"] = n.text;
                    u["timid"] = open[py::int_(0)];
                    vk::db::run(
                        t.db,
                        "update sys_timer set `date` = :date, alarm = :alarm, info = :info, "
                        "`comment` = :comment"
                        " where timid = :timid",
                        u);
                    after_first_write(self, t.db);
                    ref = open[py::int_(1)];
                    rows = py::list();
                }
            }
            if (rows.size() == 0) return;
            py::object table = timer_table(t.prof);
            long long first = insert_rows(t.db, table, rows).attr("lastrowid").cast<long long>();
            after_first_write(self, t.db);
            if (equals(ref, 0)) ref = py::int_(first);
            set_reference(t.db, "sys_timer", "timid", "timref", ref, first, rows.size());
        });
    if (o == Outcome::Committed) return ref;
    return o == Outcome::Operational ? py::object(py::none()) : py::object(py::int_(0));
}

// Old schema: no transaction; each recipient entry is written and given its
// reference on its own.
py::object create_old(py::handle self, const Target& t, py::handle doc, py::handle recipients,
                      NewResub& n, py::handle title) {
    vk::Logger log = logger(self);
    py::object arcid = vk::doc(doc).arcid();
    py::object docid = vk::doc(doc, vk::or_none).docid();
    auto row = [&](py::handle groupid, py::handle userid) {
        py::dict r;
        r["tim_ref"] = py::int_(0);
        r["arc_id"] = arcid;
        r["doc_id"] = docid;
        r["doc_titel"] = title;
        r["grp_id"] = groupid;
        r["usr_id_work"] = userid;
        r["usr_id_shed"] = n.sender(userid);
        r["termin"] = n.date;
        r["erinnerung"] = n.alarm;
        r["info"] = n.subject;
        r["wkommentar"] = n.text;
        r["optionen"] = n.options;
        return r;
    };
    py::object ref = py::int_(0);
    for (py::handle e : recipients) {
        py::object entry = py::reinterpret_borrow<py::object>(e);
        py::list rows;
        if (PyUnicode_Check(e.ptr())) {
            entry = vk::proc::read_user(t.prof, {.db = t.db, .name = entry});
            if (entry.is_none()) {
                warn_unresolved(self, e);
                continue;
            }
        }
        if (exact(entry, "VelkornUser")) {
            rows.append(row(py::int_(0), vk::user(entry).id()));
        } else if (exact(entry, "VelkornGroup")) {
            for (py::handle m : members_of(entry))
                rows.append(row(vk::group(entry).id(), member_id(m)));
        }
        if (rows.size() == 0) continue;
        long long first = 0;
        try {
            first =
                insert_rows(t.db, timer_table(t.prof), rows).attr("lastrowid").cast<long long>();
        } catch (py::error_already_set& err) {
            vk::recover(err);
            log.exception(err, "Fehler beim Anlegen der Wiedervorlagen");
            return py::int_(0);
        }
        if (equals(ref, 0)) ref = py::int_(first);
        try {
            set_reference(t.db, "sys_timer", "tim_id", "tim_ref", ref, first, rows.size());
        } catch (py::error_already_set& err) {
            vk::recover(err);
            log.exception(err, "Fehler beim Update der tim_ref");
            return py::int_(0);
        }
    }
    return ref;
}

}  // namespace

py::object create_resub(py::object self, py::object doc, py::object recipients, py::object subject,
                        py::object text, py::object options, py::object wf_ids,
                        py::object controller, py::object date, py::object alarm,
                        py::object required, py::object delta) {
    logger(self).debug("create_resub");
    if (!resub_object(doc)) return py::int_(0);
    // Only a list names recipients: a text would be walked character by
    // character as user names.
    if (!PyList_CheckExact(recipients.ptr()) || PyList_GET_SIZE(recipients.ptr()) == 0)
        return py::int_(0);
    Target t = choose(self, vk::doc(doc).profile());
    NewResub n;
    n.gdocid = vk::doc(doc).gdocid();
    if (wf_ids.is_none() || !vk::truthy(wf_ids)) wf_ids = py::make_tuple(0);
    py::object builtins = vk::imported("builtins");
    n.wfid = vk::join(";", builtins.attr("map")(builtins.attr("str"), wf_ids));
    if (PyUnicode_Check(controller.ptr()))
        controller = vk::proc::read_user(t.prof, {.name = controller});
    else if (PyLong_Check(controller.ptr()))
        controller = vk::proc::read_user(t.prof, {.userid = controller});
    n.controller = controller;
    py::object title = instance_of(doc, "VelkornDocument")
                           ? vk::doc(doc, vk::or_none).title()
                           : vk::workflow(doc, vk::or_none).wf_name();
    if (title.is_none()) title = py::str("");
    n.subject = subject.is_none() ? py::object(py::str("")) : subject;
    n.text = text.is_none() ? py::object(py::str("")) : text;
    if (required.is_none()) required = vk::doc(doc).required();
    n.required = required.is_none() ? py::object(py::int_(0)) : required;
    n.options = options.is_none() ? py::object(py::int_(0)) : options;
    py::object version = vk::con(t.prof).version();
    if (old_schema(version)) {
        dates(n, date, alarm, delta);
        return create_old(self, t, doc, recipients, n, title);
    }
    if (!current_schema(version)) return py::int_(0);
    dates(n, date, alarm, delta);
    return create_current(self, t, doc, recipients, n);
}

namespace {

// --------------------------------------------------------------- change

// The id of a user or group given as its record or as an integer; 0 else.
py::object id_of(py::handle v, const char* cls) {
    if (exact(v, cls)) return v.attr("id");
    if (PyLong_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    return py::int_(0);
}

// The status written to row `t` for the new status `s` and worker `w`: in a
// one-for-all step the in-progress bit of one member finishes the others.
py::object status_for(long long s, py::handle t, py::handle w, bool efa) {
    bool same = py::object(t.attr("userid_work")).equal(w);
    long long ts = as_ll(t.attr("status"));
    if ((s & kInProgress) && efa) return py::int_(same ? s : (s | kDone));
    if (!(s & kInProgress) && (ts & kInProgress) && efa)
        return py::int_(same ? s : ((ts & ~(kInProgress | kDone)) | s));
    return py::int_(s);
}

// A resubmission without its reference takes it from its own row.
void take_tim_ref(const Target& t, py::handle doc, const vk::Logger& log) {
    if (!empty_ref(vk::doc(doc).tim_ref())) return;
    py::dict p;
    p["timid"] = vk::doc(doc).tim_id();
    py::object row;
    try {
        row = vk::db::run(t.db, "select timref from sys_timer where timid = :timid", p)
                  .attr("fetchone")();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "Fehler beim Abfragen der tim_id = %s", vk::doc(doc).tim_id());
    }
    if (row) {
        if (row.is_none())
            vk::raise_with(
                PyExc_KeyError,
                py::str("no resubmission row with timid {}").format(vk::doc(doc).tim_id()));
        vk::doc(doc).set_tim_ref(row[py::int_(0)]);
    }
}

// The rows of the resubmission's reference by timid; empty when they
// cannot be read.
py::dict rows_of_reference(const Target& t, py::handle doc, const vk::Logger& log) {
    py::dict by_timid;
    py::dict p;
    p["timref"] = vk::doc(doc).tim_ref();
    try {
        for (py::handle r : vk::db::run(t.db, "select * from sys_timer where timref = :timref", p)
                                .attr("fetchall")())
            by_timid[r[py::int_(0)]] = r;
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "Fehler beim Abfragen der timref = %s", vk::doc(doc).tim_ref());
        return py::dict();
    }
    return by_timid;
}

// What a change writes.
struct ResubChange {
    py::object subject, text, date, alarm, status, userid, groupid, controllerid;
    bool efa;
};

// New rows of the current step for the new user or the group's members.
py::list rows_for_new_worker(const Target& t, py::handle doc, const ResubChange& c,
                             py::handle current) {
    py::list vals;
    py::list users;
    if (vk::truthy(c.userid)) users.append(c.userid);
    if (vk::truthy(c.groupid)) users = py::list(vk::proc::resolve_group(t.prof, c.groupid));
    if (users.size() == 0) vk::doc(doc).set_error(code("EC_NOUSERORGROUPERROR"));
    for (py::handle r : users) {
        py::dict v;
        if (!c.subject.is_none()) v["info"] = c.subject;
        if (!c.text.is_none()) v["comment"] = c.text;
        if (!c.date.is_none()) v["date"] = c.date;
        if (!c.alarm.is_none()) v["alarm"] = c.alarm;
        v["timref"] = vk::doc(doc).tim_ref();
        for (const char* col : {"gdocid", "options", "wfid", "required", "histid"})
            v[col] = current.attr(col);
        v["status"] = c.status.is_none() ? py::object(current.attr("status"))
                                         : status_for(as_ll(c.status), current, r, c.efa);
        v["groupid"] = c.groupid;
        v["userid_work"] = r;
        v["userid_shed"] =
            vk::truthy(c.controllerid) ? c.controllerid : py::reinterpret_borrow<py::object>(r);
        vals.append(v);
    }
    return vals;
}

// The changed values of the current step's rows (only the current row in a
// step for each on its own), with the timid of each.
py::list changed_rows(const py::dict& by_timid, const ResubChange& c, py::handle current,
                      py::handle histid) {
    py::list vals;
    for (auto item : by_timid) {
        py::object row = py::reinterpret_borrow<py::object>(item.second);
        if (!c.efa && !py::object(row[py::int_(0)]).equal(current[py::int_(0)])) continue;
        if (!py::object(row.attr("histid")).equal(histid)) continue;
        py::dict v;
        v["info"] = c.subject.is_none() ? py::object(py::str("")) : c.subject;
        v["comment"] = c.text.is_none() ? py::object(py::str("")) : c.text;
        if (!c.date.is_none()) v["date"] = c.date;
        if (!c.alarm.is_none()) v["alarm"] = c.alarm;
        if (!c.status.is_none()) v["status"] = status_for(as_ll(c.status), row, c.userid, c.efa);
        v["timid"] = row[py::int_(0)];
        vals.append(v);
    }
    return vals;
}

// A new worker: the new rows, then the old rows of the current step go
// (timid first, histid fifteenth).
void replace_step_rows(py::handle self, const Target& t, const py::list& vals,
                       const py::dict& by_timid, py::handle histid) {
    insert_rows(t.db, timer_table(t.prof), vals);
    after_first_write(self, t.db);
    for (auto item : by_timid) {
        py::object row = py::reinterpret_borrow<py::object>(item.second);
        if (!py::object(row[py::int_(14)]).equal(histid)) continue;
        py::dict p;
        p["timid"] = row[py::int_(0)];
        vk::db::run(t.db, "delete from sys_timer where timid = :timid", p);
    }
}

void update_step_rows(py::handle self, const Target& t, const py::list& vals) {
    bool first = true;
    for (py::handle h : vals) {
        py::dict v = py::reinterpret_borrow<py::dict>(h);
        py::object timid = v.attr("pop")("timid");
        std::string text = "update sys_timer set ";
        py::dict p;
        bool comma = false;
        for (auto kv : v) {
            std::string c = kv.first.cast<std::string>();
            text += (comma ? ", " : "") + vk::db::quoted(c) + " = :" + c;
            p[kv.first] = kv.second;
            comma = true;
        }
        p["timid_"] = timid;
        vk::db::run(t.db, text + " where timid = :timid_", p);
        if (first) after_first_write(self, t.db);
        first = false;
    }
}

}  // namespace

py::bool_ change_resub(py::object self, py::object doc, py::object subject, py::object text,
                       py::object user, py::object group, py::object controller, py::object date,
                       py::object alarm, py::object status) {
    vk::Logger log = logger(self);
    log.debug("change_resub");
    if (!resub_object(doc)) return py::bool_(false);
    Target t = choose(self, vk::doc(doc).profile());
    if (!current_schema(vk::con(t.prof).version())) return py::bool_(false);
    timer_table(t.prof);
    if (vk::doc(doc).options().is_none()) vk::doc(doc).set_options(py::int_(0));
    const ResubChange c{subject,
                        text,
                        date,
                        alarm,
                        status,
                        id_of(user, "VelkornUser"),
                        id_of(group, "VelkornGroup"),
                        id_of(controller, "VelkornUser"),
                        !(as_ll(vk::doc(doc).options()) & kJE)};

    take_tim_ref(t, doc, log);
    const py::dict by_timid = rows_of_reference(t, doc, log);
    if (py::len(by_timid) == 0) {
        vk::doc(doc).set_error(code("EC_NORESUBFOUND"));
        log.error("Einträge für tim_ref = %s konnten nicht ermittelt werden",
                  vk::doc(doc).tim_ref());
        return py::bool_(false);
    }
    py::object tim_id = vk::doc(doc).tim_id();
    if (!PyLong_Check(tim_id.ptr())) tim_id = py::int_(tim_id);
    if (!by_timid.contains(tim_id))
        vk::raise_with(
            PyExc_KeyError,
            py::str("timid {} is not a row of timref {}").format(tim_id, vk::doc(doc).tim_ref()));
    py::object current = by_timid[tim_id];
    const bool change_user = !py::object(current.attr("userid_work")).equal(c.userid) ||
                             !py::object(current.attr("groupid")).equal(c.groupid);
    py::object histid = current.attr("histid");

    const py::list vals = change_user ? rows_for_new_worker(t, doc, c, current)
                                      : changed_rows(by_timid, c, current, histid);
    if (vals.size() == 0) return py::bool_(false);

    Outcome o = in_transaction(self, t.db, doc,
                               {"Fehler beim Ausführen der Transaction change_resub",
                                "Fehler bei change_resub", "EC_CHANGERESUBERROR"},
                               [&] {
                                   if (change_user)
                                       replace_step_rows(self, t, vals, by_timid, histid);
                                   else
                                       update_step_rows(self, t, vals);
                               });
    return py::bool_(o == Outcome::Committed);
}

namespace {

// --------------------------------------------------------------- deletion

}  // namespace

py::object delete_resub(py::object self, py::object doc) {
    vk::Logger log = logger(self);
    if (!resub_object(doc)) return py::none();
    py::object tim_id = vk::doc(doc).tim_id();
    if (tim_id.is_none()) return py::none();
    Target t = choose(self, vk::doc(doc).profile());
    vk::doc(doc).set_result(py::bool_(false));
    py::object version = vk::doc(doc).version();
    if (!current_schema(version)) {
        log.warning("Version nicht unterstützt %s", py::str(version));
        return py::none();
    }
    py::object row;
    try {
        py::object table = timer_table(t.prof);
        py::dict p;
        p["timid"] = tim_id;
        row =
            vk::db::run(t.db,
                        "select * from " + vk::db::quoted(table.attr("name").cast<std::string>()) +
                            " where timid = :timid and (status & 4) = 4",
                        p)
                .attr("fetchone")();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "Fehler beim Abfragen der tim_id = %s", tim_id);
        return py::none();
    }
    if (row.is_none()) {
        log.warning("Die timid %d konnte nicht gefunden werden", tim_id);
        return py::none();
    }
    const long long options = as_ll(row.attr("options"));
    py::object timref = py::int_(row.attr("timref"));
    py::object own_hist = row.attr("histid");
    vk::doc(doc).set_info(row.attr("info"));
    py::list rows;
    try {
        py::dict p;
        p["timref"] = timref;
        rows = py::list(vk::db::run(t.db, "select * from sys_timer where timref = :timref", p)
                            .attr("fetchall")());
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "Fehler beim Löschen der timref = %s", timref);
        return py::none();
    }
    const bool je = options & kJE;
    bool all_done = true;
    if (rows.size() > 0 && je)
        for (py::handle r : rows)
            if (!(as_ll(r.attr("status")) & kDone)) all_done = false;
    const bool whole = !je || all_done;

    // History entries that go: those of every row when the whole
    // resubmission goes; otherwise the row's own entry, unless a remaining
    // row still names it (its completion leads back along that entry).
    py::list hist;
    auto add = [&](py::handle h) {
        if (as_ll(h) > 0 && !vk::contains(hist, h)) hist.append(h);
    };
    if (!equals(own_hist, 0)) {
        bool named_elsewhere = false;
        if (!whole)
            for (py::handle r : rows)
                if (!py::object(r[py::int_(0)]).equal(row[py::int_(0)]) &&
                    py::object(r.attr("histid")).equal(own_hist))
                    named_elsewhere = true;
        if (!named_elsewhere) hist.append(own_hist);
    }
    if (rows.size() > 0 && whole)
        for (py::handle r : rows) add(r.attr("histid"));

    Outcome o = in_transaction(
        self, t.db, doc,
        {"Fehler beim Ausführen der Transaction delete_resub", "Fehler bei delete_resub",
         "EC_DELETERESUBERROR"},
        [&] {
            py::dict p;
            if (whole) {
                p["timref"] = timref;
                vk::db::run(t.db, "delete from sys_timer where timref = :timref", p);
            } else {
                p["timid"] = tim_id;
                vk::db::run(t.db, "delete from sys_timer where timid = :timid", p);
            }
            after_first_write(self, t.db);
            if (hist.size() == 0) return;
            py::dict hp;
            std::string in = vk::db::in_list("h", hist, hp);
            vk::db::run(t.db, "delete from sys_timerhist where histid in (" + in + ")", hp);
        });
    return o == Outcome::Committed ? py::object(py::bool_(true)) : py::object(py::none());
}

void init_workflow_processing(py::module_& m) {
    vk::ClassBuilder b =
        processing_class(m, "VelkornWorkflowProcessing", "Main.kvqWflowProc", false);
    b.attr("DOC_WF", py::int_(0));
    b.attr("USER_WF", py::int_(1));
    b.attr("TR_SPOOLER", py::int_(0));
    b.attr("TR_ARCHSRV", py::int_(1));
    b.attr("TR_VIEWER", py::int_(2));
    // inventory: the classifier
    b.attr("doc_classes", py::dict());
    // inventory: the classifier
    b.attr("doc_class_lock", vk::imported("threading").attr("Lock")());
    b.attr("_after_first_write", py::none());
    b.def("__init__", &init, py::arg("_con"), py::arg("_con_db") = py::none(),
          py::arg("name") = py::str(""));
    define_calls(b, vk::proc::Owner::workflow);  // the typed calls' methods (vkproc/calls.h)
    add_resub_flow(b);
    add_workflow_definitions(b);
    b.finish();
}

}  // namespace vkp

// Expiry dates of documents: the retention rules, the archive's standard
// period, and the reset of a document's retention columns.
#include <Python.h>

#include <string>

#include "vkproc/calls.h"
#include "dbread.h"
#include "documents/docproc.h"
#include "documents/fields.h"
#include "vk/fieldtype.h"
#include "vk/log.h"
#include "vk/pyutil.h"
#include "vk/module.h"
#include "vk/db.h"
#include "vk/model.h"

namespace vkp {

namespace {

py::tuple pair(bool updated, py::object date) { return py::make_tuple(py::bool_(updated), date); }
py::tuple failed() { return pair(false, py::none()); }

py::object dt_attr(const char* name) {
    const py::object m = vk::imported("datetime");
    return m.attr(name);
}

// base + n units of the code "d", "w", "m" or "y"; months and years clamp the
// day to the month's end and keep date versus date and time.
py::object step(py::handle base, py::handle code, py::handle duration) {
    const py::object rd = vk::imported("dateutil.relativedelta").attr(VK_NAME("relativedelta"));
    PyObject* n_ = PyNumber_Index(duration.ptr());
    if (!n_) throw py::error_already_set();
    py::object n = py::reinterpret_steal<py::object>(n_);
    std::string c = py::str(code).cast<std::string>();
    py::object delta;
    if (c == "d")
        delta = dt_attr("timedelta")(py::arg("days") = n);
    else if (c == "w")
        delta = dt_attr("timedelta")(py::arg("weeks") = n);
    else if (c == "m")
        delta = rd(py::arg("months") = n);
    else
        delta = rd(py::arg("years") = n);
    PyObject* o = PyNumber_Add(base.ptr(), delta.ptr());
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

bool unit_code(py::handle code) {
    if (!PyUnicode_Check(code.ptr())) return false;
    std::string c = py::str(code).cast<std::string>();
    return c == "d" || c == "w" || c == "m" || c == "y";
}

bool code_is(py::handle code, const char* c) {
    return PyUnicode_Check(code.ptr()) && py::str(code).cast<std::string>() == c;
}

py::object now() { return dt_attr("datetime").attr("now")(); }

vk::Logger plog(py::handle self) { return vk::Logger(vk::processing(self).log()); }

std::string doc_table(py::handle con) { return bound_name(con, "sys_doc"); }

bool lifecycle_bound(py::handle con) {
    return !py::getattr(con, "sys_doclifecycle", py::none()).is_none();
}

// A loaded document of the profile at these levels, or null.
py::object loaded(py::handle self, py::handle gdocid, py::handle profile,
                  std::initializer_list<const char*> levels) {
    py::object doc = make("VelkornDocument");
    vk::doc(doc).set_profile(profile);
    py::list l;
    for (const char* w : levels) l.append(w);
    py::object ok = self.attr("load")(doc, gdocid, l);
    return vk::truthy(ok) ? doc : py::object();
}

bool same(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

py::object set_standard_expired_date(py::object self, py::object arcid, py::object gdocid,
                                     py::object profile) {
    auto [con, db] = profile_of(self, profile);
    vk::Logger log = plog(self);
    if (!lifecycle_bound(con)) {
        log.error("Fehler in set_standard_expired_date: Keine Binding zu sys_doclifecycle");
        return failed();
    }
    py::object doc = loaded(self, gdocid, profile, {"base"});
    if (!doc) {
        log.error("Fehler in set_standard_expired_date: Konnte Dokument %s nicht laden", gdocid);
        return failed();
    }
    if (!vk::truthy(arcid)) {
        log.error("Fehler in set_standard_expired_date: Keine arcid übergeben, gdocid %s", gdocid);
        return failed();
    }
    py::object row;
    try {
        py::dict p;
        p["a"] = arcid;
        row =
            vk::db::run(db,
                        vk::db::statement(
                            "select * from " + bound_name(con, "sys_arc") + " where arcid = :a", p),
                        vk::db::Fetch::One);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "Exception in set_standard_expired_date (select sys_arc)");
        return failed();
    }
    if (row.is_none()) return failed();
    py::object duration = colname(row, "duration");
    py::object code = colname(row, "interval");
    py::object date = py::none();
    // An archive without a period (NULL) has no standard date.
    if (!duration.is_none()) {
        int positive = PyObject_RichCompareBool(duration.ptr(), py::int_(0).ptr(), Py_GT);
        if (positive < 0) throw py::error_already_set();
        if (positive && unit_code(code)) date = step(vk::doc(doc).date(), code, duration);
    }
    try {
        py::dict p;
        p["e"] = date;
        p["g"] = gdocid;
        vk::db::run(
            db,
            "update " + doc_table(con) +
                " set expired = :e, expired_setby = null, expired_userid = 1, expired_flags = null"
                " where gdocid = :g",
            p);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "Exception in set_standard_expired_date (update sys_doc)");
        return failed();
    }
    return pair(true, date);
}

py::object recalculate_expired_date(py::object self, py::object gdocid, py::object profile) {
    auto [con, db] = profile_of(self, profile);
    if (!lifecycle_bound(con)) return failed();
    py::object doc = loaded(self, gdocid, profile, {"base", "fields"});
    if (!doc) return failed();
    vk::Logger log = plog(self);
    py::dict pg;
    pg["g"] = gdocid;
    py::object setby = vk::doc(doc).expired_setby();
    if (!setby.is_none() && equals_int(setby, 0)) {
        try {
            vk::db::run(
                db, "update " + doc_table(con) + " set expired_flags = null where gdocid = :g", pg);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log.exception(e, "Exception in recalculate_expired_date (update sys_doc) (1)");
        }
        return failed();
    }
    py::object rules;
    try {
        rules =
            vk::db::run(db,
                        vk::db::statement("select * from " + bound_name(con, "sys_doclifecycle") +
                                              " order by prio asc",
                                          py::dict()),
                        vk::db::Fetch::All);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "Exception in recalculate_expired_date (select sys_doc_lifecycle)");
        return failed();
    }
    py::object fields = vk::doc(doc).fields().attr("values")();
    py::object states = vk::doc(doc).statefields().attr("values")();
    for (py::handle rule : rules) {
        py::object fieldid = colname(rule, "fieldid");
        py::object type = colname(rule, "type");
        py::object base;
        bool match = false;
        if (equals_int(type, 0)) {
            for (py::handle s : states)
                if (same(vk::statefield(s).id(), fieldid) && vk::truthy(vk::statefield(s).value()))
                    match = true;
            base = now();
        } else if (equals_int(type, 1) || equals_int(type, 2)) {
            for (py::handle f : fields) {
                if (!same(vk::addfield(f).id(), fieldid)) continue;
                py::object v = vk::addfield(f).value();
                if (!vk::truthy(v)) continue;
                if (equals_int(type, 1) && !same(v, colname(rule, "item"))) continue;
                match = true;
                base = equals_int(type, 1) ? py::object(vk::doc(doc).date()) : v;
                break;
            }
        }
        if (!match) continue;
        py::object date = py::none();
        py::object fixed = colname(rule, "date");
        py::object code = colname(rule, "interval");
        if (!fixed.is_none())
            date = fixed;
        else if (!code.is_none()) {
            if (unit_code(code)) date = step(base, code, colname(rule, "duration"));
        } else {
            // A match without a date and a unit sets nothing; the walk goes on
            // and, when nothing else applies, ends at the standard date.
            continue;
        }
        log.info("recalculate_expired_date neues Datum für %s %s", gdocid, py::str(date));
        try {
            py::dict p;
            p["e"] = date;
            p["s"] = colname(rule, "prio");
            p["g"] = gdocid;
            vk::db::run(
                db,
                "update " + doc_table(con) +
                    " set expired = :e, expired_setby = :s, expired_userid = 1, expired_flags "
                    "= null"
                    " where gdocid = :g",
                p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log.exception(e, "Exception in recalculate_expired_date (update sys_doc) (2)");
            return failed();
        }
        return pair(true, date);
    }
    return set_standard_expired_date(self, vk::doc(doc).arcid(), gdocid, profile);
}

namespace {

bool instance_of(py::handle v, const char* cls) {
    int r = PyObject_IsInstance(v.ptr(), docmod().attr(cls).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The document's row (gdocid, expired_setby, expired, docdate) when a rule
// may set its date; else `answer` is set: its pinned date, or a failure.
py::object dates_row(py::handle db, const std::string& table, const py::dict& pg,
                     const vk::Logger& log, py::object& answer) {
    try {
        py::object row = vk::db::run(
            db,
            vk::db::statement(
                "select gdocid, expired_setby, expired, docdate from " + table +
                    " where gdocid = :g and (expired_setby > 0 or expired_setby is null)",
                pg),
            vk::db::Fetch::One);
        if (row.is_none()) {
            py::object pinned =
                vk::db::run(db,
                            vk::db::statement("select expired from " + table +
                                                  " where gdocid = :g and expired_setby = 0",
                                              pg),
                            vk::db::Fetch::One);
            answer = pinned.is_none() ? failed() : pair(false, col(pinned, 0));
        }
        return row;
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "Exception in calculate_expired_date (select sys_doc)");
        answer = failed();
        return py::none();
    }
}

// The rule of a field: 0 for a state field, 1 for a retention field (by
// its item), 2 for another index field; none without a rule (`type` -1
// for an object that is no field).
py::object field_rule(py::handle con, py::handle db, py::handle field, py::handle value, long& type,
                      const vk::Logger& log) {
    py::dict pr;
    pr["f"] = vk::addfield(field).id();  // both kinds keep it under this name
    std::string where = " where `type` = :t and fieldid = :f";
    if (instance_of(field, "VelkornStatefield")) {
        type = 0;
    } else if (instance_of(field, "VelkornAddfield")) {
        type = equals_int(vk::addfield(field).type(), vk::zfld11_DLM) ? 1 : 2;
        if (type == 1) {
            pr["i"] = value;
            where += " and item = :i";
        }
    } else {
        type = -1;
        return py::none();
    }
    pr["t"] = py::int_(type);
    try {
        return vk::db::run(
            db,
            vk::db::statement(
                "select * from " + bound_name(con, "sys_doclifecycle") + where + " limit 1", pr),
            vk::db::Fetch::One);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "Exception in calculate_expired_date (select sys_doclifecycle)");
        return py::none();
    }
}

// Writes the new date with the rule's priority (and the user who set it).
bool write_expired(py::handle db, const std::string& table, py::handle id, py::handle date,
                   py::handle prio, py::handle userid, const vk::Logger& log) {
    try {
        py::dict p;
        p["e"] = date;
        p["s"] = prio;
        p["g"] = id;
        std::string set = "expired = :e, expired_setby = :s, expired_flags = null";
        if (vk::truthy(userid)) {
            p["u"] = userid;
            set += ", expired_userid = :u";
        }
        vk::db::run(db, "update " + table + " set " + set + " where gdocid = :g", p);
        return true;
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "Exception in calculate_expired_date (update sys_doc)");
        return false;
    }
}

py::object calculate(py::object self, py::object field, py::object gdocid, py::object profile,
                     py::object userid) {
    auto [con, db] = profile_of(self, profile);
    if (!lifecycle_bound(con)) return failed();
    if (!schema36(vk::con(con).version())) return failed();
    vk::Logger log = plog(self);
    const std::string table = doc_table(con);
    py::dict pg;
    pg["g"] = gdocid;
    py::object answer;
    py::object row = dates_row(db, table, pg, log, answer);
    if (answer) return answer;
    // Both kinds of field keep their value under the same name.
    py::object value = vk::addfield(field).value();
    if (!vk::truthy(value)) return recalculate_expired_date(self, gdocid, profile);
    long type = -1;
    py::object rule = field_rule(con, db, field, value, type, log);
    if (rule.is_none()) return failed();
    py::object current = col(row, 2);
    py::object setby = col(row, 1);
    py::object prio = colname(rule, "prio");
    if (!setby.is_none()) {
        int weaker = PyObject_RichCompareBool(setby.ptr(), prio.ptr(), Py_LT);
        if (weaker < 0) throw py::error_already_set();
        if (weaker) return pair(false, current);
    }
    py::object date = current;
    py::object fixed = colname(rule, "date");
    py::object code = colname(rule, "interval");
    if (!fixed.is_none()) {
        date = fixed;
    } else if (code.is_none()) {
        return recalculate_expired_date(self, gdocid, profile);
    } else if (unit_code(code)) {
        py::object base = type == 0 ? now() : type == 1 ? col(row, 3) : value;
        date = step(base, code, colname(rule, "duration"));
    } else if (code_is(code, "c")) {
        date = py::none();
    }
    py::object id = col(row, 0);
    log.info("calculate_expired_date neues Datum für %s %s", id, py::str(date));
    if (!write_expired(db, table, id, date, prio, userid, log)) return failed();
    return pair(true, date);
}

}  // namespace

py::object reset_expired_date(py::object self, py::object, py::object gdocid, py::object profile) {
    auto [con, db] = profile_of(self, profile);
    if (!lifecycle_bound(con)) return failed();
    try {
        py::dict p;
        p["g"] = gdocid;
        vk::db::run(
            db,
            "update " + doc_table(con) +
                " set expired = null, expired_setby = null, expired_userid = 1, expired_flags "
                "= null"
                " where gdocid = :g",
            p);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        plog(self).exception(e, "Exception in reset_expired_date (update sys_doc)");
        return failed();
    }
    return recalculate_expired_date(self, gdocid, profile);
}

void add_retention_methods(vk::ClassBuilder& b) {
    const py::object none = py::none();
    b.def("calculate_expired_date", &calculate, py::arg("field"), py::arg("gdocid"),
          py::arg("profile") = none, py::arg("userid") = none);
}

}  // namespace vkp

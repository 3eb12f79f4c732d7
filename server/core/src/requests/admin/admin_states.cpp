// State fields and lifecycle rules of the administration save.
//
// A state field is one bit of a document's state columns: id s lives in
// column "docstate_<s div 63>" at bit s mod 63 (bit 63 is never used, and
// bit 0 of docstate_0 is another mark of the documents).  A new field takes
// the id the client proposes when it lies above the highest stored one
// (gaps allowed), else the highest plus 1.  The state columns stay numbered
// from 0 without gaps: a field beyond the highest column gets every column
// up to its own, each directly behind its predecessor.  The frame's
// administration lock of the profile keeps two saves from taking the same
// id, column or priority.
//
// Lifecycle rules: a rule's lifetime and priority; a changed priority is
// copied to every rule of the same kind and field, so that one field's rules
// share one.  Every saved rule is recorded for the recalculation after the
// answer.
#include <string>

#include "requests/admin/adminsave.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/module.h"
#include "vk/model.h"
#include "vk/values.h"
#include "vk/history_tasks.h"

namespace kvq {

namespace {

bool same(py::handle a, py::handle b) { return py::reinterpret_borrow<py::object>(a).equal(b); }

long long as_ll(py::handle v) { return to_int(v).cast<long long>(); }

// RESOLVE_FUNCTION's name of a function number, else its text.
py::object function_name(py::handle v) {
    py::object names = vk::doc_class("RESOLVE_FUNCTION");
    try {
        if (vk::contains(names, v)) return names[v];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
    }
    return py::str(v);
}

py::object field_flags(py::handle v) { return flag_names(vk::doc_class("FLAGS_FIELD"), v); }

// A statement whose failure is reported and then passed over; true when it ran.
bool attempt(AdminSave& a, const std::string& sql, const py::dict& p, const char* failure) {
    try {
        a.execute(sql, p);
        return true;
    } catch (py::error_already_set& e) {
        vk::recover(e);
        a.failed(e, vk::tr(failure));
        return false;
    }
}

void drop_lifecycle_row(AdminSave& a, const py::dict& id) {
    attempt(a, "delete from sys_doclifecycle where fieldid = :id and `type` = 0", id,
            "Fehler beim Löschen eines Statusfeldes aus der DLM-Tabelle");
}

// The type-0 rule of a lifecycle state field, at the end of the priority
// order when it has none yet.
void ensure_lifecycle_row(AdminSave& a, const py::dict& id) {
    py::list rows;
    try {
        rows = a.execute("select id from sys_doclifecycle where fieldid = :id and `type` = 0", id)
                   .attr("fetchall")();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return a.failed(e, vk::tr("Fehler beim Prüfen der DLM-Tabelle"));
    }
    if (!rows.empty()) return;
    py::object prio = next_lifecycle_prio(a);
    if (prio.is_none()) return;
    py::dict p = id.attr("copy")();
    p["prio"] = prio;
    attempt(a, "insert into sys_doclifecycle (`type`, fieldid, prio) values (0, :id, :prio)", p,
            "Fehler beim Eintragen eines Statusfeldes in der DLM-Tabelle");
}

}  // namespace

void rebind_documents(py::handle con) {
    con.attr("sys_doc") = vk::imported("velkorn_proc")
                              .attr("sql")
                              .attr("MetaData")(py::arg("bind") = vk::con(con).engine())
                              .attr("reflect_table")("sys_doc");
}

namespace {

// The document reader sees a new state column without a restart, on every
// server process.
void documents_changed(AdminSave& a) {
    try {
        rebind_documents(a.con);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        a.log.exception(e, "%s sys_doc konnte nicht neu gebunden werden", a.name);
    }
    columns_changed(a.profile);
}

enum class Column { added, existed, failed };

// One new state column directly behind its predecessor.  A column that
// exists already (left by an earlier failed save) is used as it is.
Column add_state_column(AdminSave& a, long long column) {
    const std::string name = "docstate_" + std::to_string(column);
    try {
        a.execute("ALTER TABLE sys_doc LOCK = SHARED, ADD COLUMN `" + name +
                      "` BIGINT(20) UNSIGNED NULL DEFAULT 0 AFTER `docstate_" +
                      std::to_string(column - 1) + "`",
                  py::dict());
    } catch (py::error_already_set& e) {
        vk::recover(e);
        py::object sqlerr = vk::imported("velkorn_proc").attr("sql").attr("OperationalError");
        if (e.matches(sqlerr) && as_ll(py::getattr(e.value(), "errno", py::int_(0))) == 1060) {
            a.log.error("%s Statusspalte docstate_%s schon vorhanden", a.name, py::int_(column));
            return Column::existed;
        }
        a.failed(e, vk::tr("Fehler beim Anlegen einer neuen Statusspalte"));
        return Column::failed;
    }
    a.log.tr(vk::level::INFO, "%s Neue Statusspalte angelegt", a.name);
    attempt(a, "update sys_doc set `" + name + "` = 0 where `" + name + "` is null", py::dict(),
            "Fehler beim Setzen des Defaults (0) in der Statusspalte");
    return Column::added;
}

// The state columns behind the highest in use up to the one a new field
// needs, each behind its predecessor: readers take the columns numbered from
// 0 up to the first missing number, so a skipped number would hide every
// state behind it.  false when the field must be abandoned; columns added
// before a failure stay, and the server reads them at once.
bool add_state_columns(AdminSave& a, long long column, long long highest) {
    bool changed = false, ok = true;
    for (long long n = highest + 1; ok && n <= column; ++n) {
        Column c = add_state_column(a, n);
        ok = c != Column::failed;
        changed = changed || ok;
    }
    if (changed) documents_changed(a);
    return ok;
}

void new_field_history(AdminSave& a, py::handle elem, py::object v1, long long bitmask,
                       long long column) {
    py::object name = vk::statefield(elem).name(), addfieldid = vk::statefield(elem).addfieldid(),
               flags = vk::statefield(elem).flags();
    if (vk::truthy(name)) a.history(vk::Task::state_created_name, v1, name, py::none());
    a.history(vk::Task::state_created_bitmask, v1, py::str(py::int_(bitmask)),
              py::str(py::int_(column)));
    if (vk::truthy(addfieldid))
        a.history(vk::Task::state_created_linked_field, v1, py::str(addfieldid),
                  function_name(vk::statefield(elem).func()));
    if (vk::truthy(flags))
        a.history(vk::Task::state_created_flags, v1, field_flags(flags), py::none());
}

void changed_field_history(AdminSave& a, py::handle elem, py::object v1, const py::list& row,
                           const py::dict& id) {
    py::object name = vk::statefield(elem).name(), addfieldid = vk::statefield(elem).addfieldid();
    py::object func = vk::statefield(elem).func(), flags = vk::statefield(elem).flags();
    if (!name.is_none() && !same(name, row[1]))
        a.history(vk::Task::state_name_changed, v1, row[1], name);
    if (!addfieldid.is_none() && !same(addfieldid, row[3]))
        a.history(vk::Task::state_linked_field_changed, v1, py::str(row[3]), py::str(addfieldid));
    if (!func.is_none() && !same(func, row[4]))
        a.history(vk::Task::state_function_changed, v1, function_name(row[4]), function_name(func));
    if (same(row[6], flags)) return;
    a.history(vk::Task::state_flags_changed, v1, field_flags(row[6]), field_flags(flags));
    // The lifecycle flag switched off: the field's rule goes.
    if ((as_ll(row[6]) & 4) && !(as_ll(flags) & 4)) drop_lifecycle_row(a, id);
}

// ------------------------------------------------------------------ lifecycle rules

py::object lifetime_text(py::handle rule) {
    py::object duration = vk::dlm(rule).duration(), interval = vk::dlm(rule).interval();
    if (same(interval, py::str("c"))) return py::str("Nie (leeren)");
    if (duration.is_none()) return py::str("unkonfiguriert");
    py::object unit = interval.is_none() ? py::object(py::str(""))
                                         : py::object(vk::doc_class("DLM_INTERVALS")[interval]);
    return py::str(duration) + py::str(" ") + py::str(unit);
}

}  // namespace

void save_statefield(AdminSave& a, py::handle elem) {
    a.log.tr(vk::level::DEBUG, "%s Speichere Statefield %s", a.name, vk::statefield(elem).name());
    py::object proposed = vk::statefield(elem).id();
    // A new field may come without an id: it gets the next one.
    py::object id = proposed.is_none() ? py::object(py::int_(0)) : pct_int(proposed);
    py::object stored;
    try {
        py::dict p;
        p["id"] = id;
        stored = a.first(
            "select stateid, displayname, bitmask, addfieldid, `function`, indexcolumnid, flags + "
            "0 "
            "from sys_statefields where stateid = :id",
            p);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return a.failed(e, vk::tr("Fehler bei der Abfrage der Statusfelder"));
    }
    py::dict cols;
    cols["displayname"] = vk::statefield(elem).name();
    cols["addfieldid"] = vk::statefield(elem).addfieldid();
    cols["func"] = vk::statefield(elem).func();
    cols["flags"] = vk::statefield(elem).flags();
    long long bitmask = 0, column = 0;
    std::string sql;
    if (!stored.is_none()) {
        cols["id"] = id;
        sql =
            "update sys_statefields set displayname = :displayname, addfieldid = :addfieldid, "
            "`function` = :func, flags = :flags where stateid = :id";
    } else {
        py::object row =
            a.first("select max(stateid), max(indexcolumnid) from sys_statefields", py::dict());
        long long top = 0, top_column = 0;
        if (!row.is_none()) {
            if (!py::object(row[py::int_(0)]).is_none()) top = as_ll(row[py::int_(0)]);
            if (!py::object(row[py::int_(1)]).is_none()) top_column = as_ll(row[py::int_(1)]);
        }
        long long sid = as_ll(id);
        if (sid <= top) sid = top + 1;
        id = py::int_(sid);
        vk::statefield(elem).set_id(id);
        column = sid / 63;
        bitmask = 1LL << (sid - 63 * column);  // at most 2^62: an exact integer
        py::object tempid = vk::statefield(elem).tempid();
        if (!tempid.is_none())
            a.guids[tempid] = py::str(id) + py::str(",") + py::str(py::int_(column));
        if (column > top_column && !add_state_columns(a, column, top_column)) return;
        cols["id"] = id;
        cols["bitmask"] = bitmask;
        cols["column"] = column;
        sql =
            "insert into sys_statefields (stateid, displayname, bitmask, addfieldid, `function`, "
            "indexcolumnid, "
            "flags) values (:id, :displayname, :bitmask, :addfieldid, :func, :column, :flags)";
    }
    try {
        a.execute(sql, cols);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return a.failed(e, vk::tr("Fehler beim Ändern eines Statusfeldes"));
    }
    long long flags = as_ll(vk::statefield(elem).flags());
    py::dict key;
    key["id"] = id;
    if (flags & 2) {
        attempt(a, "delete from sys_statefieldxs where fieldid = :id", key,
                "Fehler beim Löschen der Berechtigung eines Statusfeldes");
        if (flags & 4) drop_lifecycle_row(a, key);
    } else if (flags & 4) {
        ensure_lifecycle_row(a, key);
    }
    py::object v1 = py::str(id);
    if (stored.is_none())
        new_field_history(a, elem, v1, bitmask, column);
    else
        changed_field_history(a, elem, v1, normalised(stored), key);
}

void save_rule(AdminSave& a, py::handle rule) {
    a.log.tr(vk::level::DEBUG, "%s Speichere VelkornDLM %s", a.name, vk::dlm(rule).name());
    py::object id = vk::dlm(rule).id(), type = vk::dlm(rule).type(), prio = vk::dlm(rule).prio();
    py::dict key;
    key["id"] = pct_int(id);
    py::object stored;
    try {
        stored = a.first(
            "select id, `type`, fieldid, item, duration, `interval`, date, prio, mode from "
            "sys_doclifecycle "
            "where id = :id",
            key);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return a.failed(e, vk::tr("Fehler bei der Abfrage DLM Konfiguration"));
    }
    a.changed_dlmfields.append(rule);
    py::dict p;
    p["duration"] = vk::dlm(rule).duration();
    p["interval"] = vk::dlm(rule).interval();
    p["date"] = vk::dlm(rule).date();
    p["prio"] = prio;
    if (!stored.is_none()) {
        p["id"] = key["id"];
        attempt(a,
                "update sys_doclifecycle set duration = :duration, `interval` = :interval, `date` "
                "= :date, "
                "prio = :prio where id = :id",
                p, "Fehler beim Ändern eines DLM Konfiguration (bestehendes DLM Objekt)");
        if (!same(stored[py::int_(7)], prio)) {
            py::dict q;
            q["prio"] = prio;
            q["fieldid"] = vk::dlm(rule).fieldid();
            q["type"] = type;
            attempt(a,
                    "update sys_doclifecycle set prio = :prio where fieldid = :fieldid and `type` "
                    "= :type",
                    q, "Fehler beim Ändern der Priorität eines bestehenden DLM Objekts");
        }
    } else {
        p["type"] = type;
        p["fieldid"] = vk::dlm(rule).fieldid();
        p["item"] = vk::dlm(rule).item();
        attempt(a,
                "insert into sys_doclifecycle (`type`, fieldid, item, duration, `interval`, "
                "`date`, prio) "
                "values (:type, :fieldid, :item, :duration, :interval, :date, :prio)",
                p, "Fehler beim Ändern eines DLM Konfiguration (neues DLM Objekt)");
    }
    // Two records for every rule, also after a failed write.
    vk::Task prio_task;
    if (same(type, py::int_(0))) {
        a.history(vk::Task::dlm_state_field_set, id, lifetime_text(rule));
        prio_task = vk::Task::dlm_state_field_priority_set;
    } else if (same(type, py::int_(1))) {
        a.history(vk::Task::dlm_field_choice_set, id, vk::dlm(rule).item(), lifetime_text(rule));
        prio_task = vk::Task::dlm_field_priority_set;
    } else if (same(type, py::int_(2))) {
        a.history(vk::Task::dlm_date_field_set, id, lifetime_text(rule));
        prio_task = vk::Task::dlm_date_field_priority_set;
    } else {
        a.log.warning("%s DLM Objekt %s mit unbekanntem Typ %s: keine Historie", a.name, id, type);
        return;
    }
    a.history(prio_task, id, prio);
}

}  // namespace kvq

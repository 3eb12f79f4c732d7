// Archives and repositories of the administration save: the sys_arc row
// with its history and the expiry job of a changed document lifetime, then
// the archive's rights (sys_arcxs) and its index-field and state-field
// assignments (sys_addfieldxs, sys_statefieldxs) with positions, field
// rights, history and the archives whose retention dates need recalculating.
//
// Ids: a new archive whose id is not above the highest stored one gets the
// highest plus 1 (the frame's administration lock of the profile keeps two
// saves from taking the same).  Ids and rights reach SQL as integers read
// the way "%i" reads them (a float truncated, a text refused), always bound.
// The rights columns are sets: written as the bit value, read with "+0".
#include <string>

#include "requests/admin/adminsave.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/module.h"
#include "vk/db.h"
#include "vk/model.h"
#include "vk/values.h"
#include "vk/history_tasks.h"

namespace kvq {

namespace {

py::object text_of(py::handle v) { return py::str(v); }

py::object value_or_empty(py::handle v) { return v.is_none() ? py::str("") : py::str(v); }

bool same(py::handle a, py::handle b) { return py::reinterpret_borrow<py::object>(a).equal(b); }

bool is_empty_text(py::handle v) {
    return v.is_none() || (PyUnicode_Check(v.ptr()) && py::len(v) == 0);
}

// The archive record's history, one entry at a time: a value an entry does
// not set keeps what the entry before it left.
struct ArcHistory {
    AdminSave& a;
    py::object id, v1, v2 = py::str(""), v3 = py::str("");
    bool archive;  // type 1: the archives' tasks, else the repositories'
    void task(vk::Task t, py::object value2, py::object value3) {
        v2 = std::move(value2);
        v3 = std::move(value3);
        a.history(t, v1, v2, v3);
    }
    void write(vk::Task arc_task, vk::Task repo_task, py::object value2, py::object value3) {
        task(archive ? arc_task : repo_task, std::move(value2), std::move(value3));
    }
    void write_keep3(vk::Task t, py::object value2) { task(t, std::move(value2), v3); }
};

void queue_expiry(AdminSave& a, py::handle arc, py::handle id) {
    py::object job = a.m.attr("kvqReq")();
    vk::req(job).set_reqtype("set_expired_for_archive");
    vk::req(job).set_profile(a.profile);
    vk::req(job).set_arcid(id);
    py::list parameter;
    parameter.append(vk::archive(arc).duration());
    parameter.append(vk::archive(arc).interval());
    vk::req(job).set_parameter(parameter);
    a.server().requestqueue().attr("put")(job);
}

// Duration and unit of the document lifetime: a duration of 0 clears the
// unit unless one is sent; nothing sent, nothing written.
void lifetime_columns(py::handle arc, py::dict& cols) {
    py::object duration = vk::archive(arc).duration(), interval = vk::archive(arc).interval();
    if (!duration.is_none()) {
        cols["duration"] = duration;
        if (same(duration, py::int_(0))) cols["interval"] = py::none();
    }
    if (!interval.is_none()) cols["interval"] = interval;
}

py::object lifetime_text(py::handle duration, py::handle interval) {
    return py::str(duration) + py::str(" ") + value_or_empty(interval);
}

void changed_history(ArcHistory& h, py::handle arc, const py::list& row) {
    py::object lgrid = vk::archive(arc).lgrid(), name = vk::archive(arc).arcname(),
               flags = vk::archive(arc).flags();
    py::object backpic = vk::archive(arc).backpic(), options = vk::archive(arc).options();
    py::object title = vk::archive(arc).defdocname(), duration = vk::archive(arc).duration();
    py::object interval = vk::archive(arc).interval();
    py::object names = vk::doc_class("FLAGS"), opts = vk::doc_class("RESOLVE_ARC_OPTIONS");
    if (!same(row[1], lgrid))
        h.write(vk::Task::archive_moved, vk::Task::repository_moved, text_of(row[1]),
                text_of(lgrid));
    if (!name.is_none() && !same(name, row[2]))
        h.write(vk::Task::archive_name_changed, vk::Task::repository_name_changed, row[2], name);
    if (!same(row[3], flags))
        h.write(vk::Task::archive_flags_changed, vk::Task::repository_flags_changed,
                flag_names(names, row[3]), flag_names(names, flags));
    if (!backpic.is_none() && !same(backpic, row[4]))
        h.write(vk::Task::archive_letterhead_changed, vk::Task::repository_letterhead_changed,
                row[4], backpic);
    if (!same(row[5], options))
        h.write(vk::Task::archive_options_changed, vk::Task::repository_options_changed,
                flag_names(opts, row[5]), flag_names(opts, options));
    if (!title.is_none() && !same(title, row[6]))
        h.write(vk::Task::archive_default_title_changed, vk::Task::repository_default_title_changed,
                same(row[6], py::int_(0)) ? py::object(py::str("leer")) : py::object(row[6]),
                title);
    if (duration.is_none() || (same(row[7], duration) && same(row[8], interval))) return;
    if (vk::truthy(row[7]))
        h.task(vk::Task::lifetime_changed, lifetime_text(row[7], row[8]),
               lifetime_text(duration, interval));
    else
        h.write_keep3(vk::Task::lifetime_set, lifetime_text(duration, interval));
    queue_expiry(h.a, arc, h.id);
}

void new_history(ArcHistory& h, py::handle arc) {
    py::object flags = vk::archive(arc).flags(), options = vk::archive(arc).options(),
               duration = vk::archive(arc).duration();
    if (!is_empty_text(vk::archive(arc).arcname()))
        h.write(vk::Task::archive_created, vk::Task::repository_created, vk::archive(arc).arcname(),
                text_of(vk::archive(arc).lgrid()));
    if (!same(flags, py::int_(0)))
        h.write(vk::Task::archive_created_flags, vk::Task::repository_created_flags,
                flag_names(vk::doc_class("FLAGS"), flags), py::none());
    if (!is_empty_text(vk::archive(arc).backpic()))
        h.write(vk::Task::archive_created_letterhead, vk::Task::repository_created_letterhead,
                vk::archive(arc).backpic(), py::none());
    if (!same(options, py::int_(0))) {
        py::object names = vk::doc_class("RESOLVE_ARC_OPTIONS");
        py::object text = py::str(options);
        try {
            if (vk::contains(names, options)) text = names[options];
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
        }
        h.write(vk::Task::archive_created_options, vk::Task::repository_created_options, text,
                py::none());
    }
    if (!is_empty_text(vk::archive(arc).defdocname()))
        h.write(vk::Task::archive_created_default_name, vk::Task::repository_created_default_name,
                vk::archive(arc).defdocname(), py::none());
    if (!duration.is_none())
        h.write_keep3(vk::Task::lifetime_set, lifetime_text(duration, vk::archive(arc).interval()));
}

// Columns of `cols` as "`a` = :a, ..." or as the two lists of an insert.
std::string assignments(const py::dict& cols) {
    std::string out;
    for (auto [k, v] : cols) {
        (void)v;
        std::string n = py::str(k).cast<std::string>();
        out += (out.empty() ? "" : ", ") + vk::db::quoted(k) + " = :" + n;
    }
    return out;
}

void save_record(AdminSave& a, py::handle arc) {
    a.log.tr(vk::level::DEBUG, "%s Speichere Archiv %s", a.name, vk::archive(arc).arcname());
    py::object id = vk::archive(arc).id();
    // A new archive or repository comes with the id 0 or a negative one
    // (replaced below): it cannot stand under itself, whatever its lgrid.
    if (!id.is_none() && id > py::int_(0) && same(id, vk::archive(arc).lgrid())) {
        // It would stand under itself.
        py::object msg = vk::trf_one(
            "Für das Archiv [%s] sind inkonsistente Daten geliefert worden. Speichern nicht "
            "möglich.",
            id);
        a.log.error("%s %s arcid = lgrid", a.name, msg);
        a.error.append(msg);
        return;
    }
    py::object stored;
    try {
        py::dict p;
        p["id"] = pct_int(id);
        stored = a.first(
            "select arcid, lgrid, arcname, flags +0, backpic, options, defdocname, "
            "duration,`interval` "
            "from sys_arc where arcid = :id",
            p);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return a.failed(e, vk::tr("Fehler bei der Abfrage der Archivtabelle"));
    }
    py::dict cols;
    cols["lgrid"] = vk::archive(arc).lgrid();
    cols["arcname"] = vk::archive(arc).arcname();
    std::string sql;
    if (stored.is_none()) {
        py::object row = a.first("select max(arcid) from sys_arc", py::dict());
        py::object top = row.is_none() ? py::none() : py::object(row[py::int_(0)]);
        // An empty table counts as highest id 0.
        py::object max = top.is_none() ? py::object(py::int_(0)) : top;
        if (id <= max) id = max + py::int_(1);
        py::object tempid = vk::archive(arc).tempid();
        // An archive without a table name would hold no documents: it is
        // not made.
        if (same(vk::archive(arc).type(), py::int_(1)) &&
            is_empty_text(vk::archive(arc).tblname())) {
            vk::archive(arc).set_id(id);
            a.refused(vk::trf_one("Fehler beim Ändern eines Archivs [%s]", id));
            return;
        }
        if (!same(id, vk::archive(arc).id())) {
            if (same(vk::archive(arc).type(), py::int_(0))) a.repos[vk::archive(arc).id()] = id;
            vk::archive(arc).set_id(id);
        }
        if (!tempid.is_none()) a.guids[tempid] = id;
        py::dict ins;
        ins["arcid"] = id;
        for (auto [k, v] : cols) ins[k] = v;
        ins["tblname"] = vk::archive(arc).tblname();
        ins["flags"] = vk::archive(arc).flags();
        ins["backpic"] = vk::archive(arc).backpic();
        ins["type"] = vk::archive(arc).type();
        ins["options"] = vk::archive(arc).options();
        ins["defdocname"] = vk::archive(arc).defdocname();
        lifetime_columns(arc, ins);
        cols = py::dict();
        sql = vk::db::insert("sys_arc", ins, cols);
    } else {
        cols["flags"] = vk::archive(arc).flags();
        cols["backpic"] = vk::archive(arc).backpic();
        cols["options"] = vk::archive(arc).options();
        cols["defdocname"] = vk::archive(arc).defdocname();
        lifetime_columns(arc, cols);
        sql = "update sys_arc set " + assignments(cols) + " where arcid = :key_arcid";
        cols["key_arcid"] = pct_int(id);
    }
    try {
        a.execute(sql, cols);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return a.failed(e, vk::trf_one("Fehler beim Ändern eines Archivs [%s]", id));
    }
    a.saved_arcids.append(id);
    ArcHistory h{a,           id,          py::str(id),
                 py::str(""), py::str(""), same(vk::archive(arc).type(), py::int_(1))};
    if (!stored.is_none()) return changed_history(h, arc, normalised(stored));
    new_history(h, arc);
    py::object duration = vk::archive(arc).duration();
    if (!duration.is_none() && !same(duration, py::int_(0))) queue_expiry(a, arc, id);
}

// ------------------------------------------------------------------ rights and assignments

// The helpers below serve both kinds of entry, each through the view of
// its kind (`Entry`: vk::view::Rights for an archive's rights,
// vk::view::FieldRight for a field's).

// Who an entry concerns: none is 0 (set on the entry).
template <class Entry>
void zero_ids(const Entry& e) {
    if (e.userid().is_none()) e.set_userid(0);
    if (e.groupid().is_none()) e.set_groupid(0);
}

// The archive of an entry: the archive's own id for an entry id of a new
// archive (0 or negative, as the archive itself was sent), and for none:
// the object writer leaves out the id of a field right, and the entry
// stands in this archive's list.
template <class Entry>
py::object entry_arcid(py::handle arc, const Entry& e) {
    py::object arcid = e.arcid();
    return arcid.is_none() || arcid <= py::int_(0) ? py::object(vk::archive(arc).id()) : arcid;
}

// Task and value2 of an entry's history: the user's, or the group's
// (group 0 when neither is set).
template <class Entry>
std::pair<vk::Task, py::object> owner(const Entry& e, vk::Task user_task, vk::Task group_task) {
    py::object user = e.userid(), group = e.groupid();
    if (same(group, py::int_(0)) && !same(user, py::int_(0))) return {user_task, user};
    return {group_task, group};
}

void save_rights(AdminSave& a, py::handle arc) {
    a.log.tr(vk::level::DEBUG, "%s Speichere Archiv, Zuordnung und Rechte %s", a.name,
             vk::archive(arc).arcname());
    // The object writer leaves out an empty list.
    py::object list = py::getattr(arc, "rights_list", py::list());
    py::object names = vk::doc_class("RESOLVE_ARCRIGHTS");
    for (py::handle item : list) {
        const vk::view::Rights r = vk::rights(item);
        if (!vk::rights(item, vk::or_none).modified()) continue;
        zero_ids(r);
        py::object arcid = entry_arcid(arc, r);
        py::dict p;
        p["a"] = pct_int(arcid);
        p["u"] = pct_int(r.userid());
        p["g"] = pct_int(r.groupid());
        bool del = vk::rights(item, vk::or_none).deleted();
        if (!del) p["r"] = pct_int(r.rights());
        try {
            if (del)
                a.execute("delete from sys_arcxs where arcid = :a and userid = :u and groupid = :g",
                          p);
            else
                a.execute(
                    "insert into sys_arcxs (arcid, userid, groupid, rights) values (:a, :u, :g, "
                    ":r) "
                    "on duplicate key update rights = :r",
                    p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            py::object msg = vk::tr(del ? "Fehler beim Löschen eines Archiv-Berechtigungsatzes"
                                        : "Fehler beim Ändern eines Archiv-Berechtigungsatzes");
            a.log.exception(e, "%s %s arcid %i userid %i groupid %i", a.name, msg, p["a"], p["u"],
                            p["g"]);
            a.error.append(msg);
            continue;
        }
        if (del) {
            auto [task, v2] = owner(r, vk::Task::archive_right_user_removed,
                                    vk::Task::archive_right_group_removed);
            a.history(task, arcid, v2);
        } else {
            auto [task, v2] = owner(r, vk::Task::archive_right_user_changed,
                                    vk::Task::archive_right_group_changed);
            a.history(task, arcid, v2, flag_names(names, p["r"]));
        }
    }
}

// One kind of field assignment: its table, history ids, texts and the check
// whether a field takes part in lifecycle management.
struct Assignment {
    const char* table;
    py::object (vk::view::Archive::*fields)() const;
    vk::Task set_user, set_group;
    const char* log_text;
    const char* delete_failed;
    const char* change_failed;
    const char* lifecycle_sql;
    const char* check_failed;
};

const Assignment kIndexFields{
    "sys_addfieldxs",
    &vk::view::Archive::addfields,
    vk::Task::field_right_user_changed,
    vk::Task::field_right_group_changed,
    "%s Speichere Addfield, Zuordnung und Rechte %s",
    "Fehler beim Löschen eines Zusatzfeld-Berechtigungsatzes",
    "Fehler beim Ändern eines Zusatzfeld-Berechtigungsatzes",
    "select `type` from sys_addfields where addfieldid = :f and `type` in (11, 12)",
    "%s Fehler bei Abfrage des Zusatzfeldtyps",
};

const Assignment kStateFields{
    "sys_statefieldxs",
    &vk::view::Archive::statefields,
    vk::Task::state_right_user_changed,
    vk::Task::state_right_group_changed,
    "%s Speichere Statefield, Zuordnung und Rechte %s",
    "Fehler beim Löschen eines Statusfeld-Berechtigungsatzes",
    "Fehler beim Ändern eines Statusfeld-Berechtigungsatzes",
    "select flags + 0 from sys_statefields where stateid = :f and (flags + 0) & 4 = 4",
    "%s Fehler bei Abfrage des Statusfeldtyps",
};

void save_assignments(AdminSave& a, py::handle arc, const Assignment& k) {
    a.log.tr(vk::level::DEBUG, k.log_text, a.name, vk::archive(arc).arcname());
    py::object names = vk::doc_class("RESOLVE_FIELDRIGHTS");
    const std::string table = k.table;
    for (py::handle field : (vk::archive(arc).*k.fields)()) {
        for (py::handle item : field.attr("rights")) {
            const vk::view::FieldRight r = vk::field_right(item);
            if (!vk::field_right(item, vk::or_none).modified()) continue;
            zero_ids(r);
            if (r.fieldpos().is_none()) r.set_fieldpos(0);
            py::object arcid = entry_arcid(arc, r);
            py::dict p;
            p["a"] = pct_int(arcid);
            p["f"] = pct_int(r.fieldid());
            p["u"] = pct_int(r.userid());
            p["g"] = pct_int(r.groupid());
            bool del = vk::field_right(item, vk::or_none).deleted();
            if (!del) {
                p["p"] = pct_int(r.fieldpos());
                p["r"] = pct_int(r.rights());
            }
            bool written = false;
            try {
                if (del)
                    a.execute(
                        "delete from " + table +
                            " where arcid = :a and fieldid = :f and userid = :u and groupid = :g",
                        p);
                else
                    a.execute("insert into " + table +
                                  " (arcid, fieldid, userid, groupid, pos, rights) values (:a, :f, "
                                  ":u, :g, :p, "
                                  ":r) on duplicate key update pos = :p, rights = :r",
                              p);
                written = true;
            } catch (py::error_already_set& e) {
                vk::recover(e);
                py::object msg = vk::tr(del ? k.delete_failed : k.change_failed);
                a.log.exception(e, "%s %s arcid %i fieldid %i userid %i groupid %i", a.name, msg,
                                p["a"], p["f"], p["u"], p["g"]);
                a.error.append(msg);
            }
            if (written && del) {
                auto [task, v2] = owner(r, vk::Task::archive_right_user_removed,
                                        vk::Task::archive_right_group_removed);
                a.history(task, arcid, v2);
            } else if (written) {
                auto [task, v2] = owner(r, k.set_user, k.set_group);
                a.history(task, vk::pformat(py::str("%i.%i"), py::make_tuple(p["a"], p["f"])), v2,
                          flag_names(names, p["r"]));
            }
            // Lifecycle fields: the archive's retention dates follow, also
            // after a failed statement.
            try {
                py::dict q;
                q["f"] = field.attr("id");
                if (py::len(a.execute(k.lifecycle_sql, q).attr("fetchall")()) > 0 &&
                    !vk::contains(a.recalc_arcids, arcid))
                    a.recalc_arcids.append(arcid);
            } catch (py::error_already_set& e) {
                vk::recover(e);
                a.log.exception(e, k.check_failed, a.name);
            }
        }
    }
}

bool archive_exists(AdminSave& a, py::handle id) {
    py::dict p;
    p["id"] = pct_int(id);
    return !a.first("select arcid from sys_arc where arcid = :id", p).is_none();
}

}  // namespace

py::object pct_int(py::handle v) { return to_int(vk::pformat(py::str("%i"), py::make_tuple(v))); }

void save_archive(AdminSave& a, py::handle arc) {
    const vk::view::Archive changed(arc, vk::or_none);
    if (changed.modified()) {
        const std::size_t before = py::len(a.saved_arcids);
        const bool stored = own_transaction(a, arc, save_record);
        // Rights and assignments of a new archive that was not made would
        // name an archive that does not exist.
        if (!stored && py::len(a.saved_arcids) == before &&
            !archive_exists(a, vk::archive(arc).id()))
            return;
    }
    if (changed.modified_user()) own_transaction(a, arc, save_rights);
    if (changed.modified_addfields())
        own_transaction(a, arc,
                        [](AdminSave& s, py::handle e) { save_assignments(s, e, kIndexFields); });
    if (changed.modified_statefields())
        own_transaction(a, arc,
                        [](AdminSave& s, py::handle e) { save_assignments(s, e, kStateFields); });
}

}  // namespace kvq

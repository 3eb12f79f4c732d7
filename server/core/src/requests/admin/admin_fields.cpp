// Index fields of the administration save: the definition row with its
// history and lifecycle rows, the field's column in the index tables (new
// columns, type changes, a fresh column where the table has no room, search
// indexes), grid columns that become fields of their own, and the id and
// column allocation shared with those steps.
//
// Locks: `altertablelock` around every change of an index table's columns
// (and of the profile's index-table map), `gridfieldlock` only around the
// grid-field library's reload; never both.  The frame's administration lock
// of the profile is held around all of it, so two saves never allocate the
// same field id.  Table and column names reach SQL only through `quoted`.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "requests/admin/adminsave.h"
#include "processes/shared.h"
#include "vk/fieldtype.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/module.h"
#include "vk/db.h"
#include "vk/text.h"
#include "vk/model.h"
#include "vk/values.h"
#include "vk/history_tasks.h"
#include "vkproc/api.h"
#include "worker/atomic.h"

namespace kvq {

namespace {

// The name of `v` in a name table, else its text ("None" for none).
py::object name_or_text(const char* table, py::handle v) {
    py::object names = vk::doc_class(table);
    try {
        if (vk::contains(names, v)) return names[v];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
    }
    return py::str(v);
}

// Values of a selection field as stored: a list joined by ";", else as sent.
py::object items_text(py::handle items) {
    if (PyList_Check(items.ptr())) return vk::join(";", items);
    return py::reinterpret_borrow<py::object>(items);
}

// Flags as the set column takes them: a number, or a list of member names.
py::object flags_value(py::handle flags) {
    if (PyList_Check(flags.ptr())) return vk::join(",", flags);
    return py::reinterpret_borrow<py::object>(flags);
}

// The values of a field's definition row as sent (bound as :d :t :m :o :c :s
// :v :f, and :i when the field has values); true when it has values.
bool definition_values(py::handle elem, py::dict& p) {
    p["d"] = vk::addfield(elem).name();
    p["t"] = vk::addfield(elem).type();
    p["m"] = vk::addfield(elem).mode();
    p["o"] = vk::addfield(elem).options();
    p["c"] = vk::addfield(elem).checkprogram();
    p["s"] = vk::addfield(elem).description();
    p["v"] = vk::addfield(elem).values_query();
    p["f"] = flags_value(vk::addfield(elem).flags());
    py::object items = py::getattr(elem, "items", py::none());
    bool with_items = !items.is_none() && vk::truthy(items);
    if (with_items) p["i"] = items_text(items);
    return with_items;
}

// A new definition row (:id, :n and :k besides the values above); without
// values the column keeps its default.
std::string definition_insert(bool with_items) {
    return std::string(
               "insert into sys_addfields (addfieldid, displayname, fieldname, `type`, `mode`, "
               "options, checkprogram, description, values_query, indextableid, flags") +
           (with_items ? ", items" : "") + ") values (:id, :d, :n, :t, :m, :o, :c, :s, :v, :k, :f" +
           (with_items ? ", :i" : "") + ")";
}

long long as_ll(py::handle v) { return to_int(v).cast<long long>(); }

std::string idx_table(py::handle k) {
    return "sys_docidx_" + py::str(to_int(k)).cast<std::string>();
}

// The table's description read afresh, through a metadata of its own.
py::object reflect_fresh(py::handle con, const std::string& table) {
    return vk::db::sql()
        .attr("MetaData")(py::arg("bind") = vk::con(con).engine())
        .attr("reflect_table")(table);
}

void flag_deleted(const AdminSave& a, py::handle column) {
    py::dict p;
    p["n"] = column;
    try {
        a.execute("update sys_addfields set flags = 'deleted' where fieldname = :n", p);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        a.log.exception(e, "%s Fehler beim Zurücksetzten des Feldes %s", a.name, column);
    }
}

}  // namespace

// ------------------------------------------------------------------ allocation

namespace {
// The refusal of a new field when the ids are used up (see kMaxFieldId).
long long no_field_id(const Handler& h, long long next, py::list error) {
    py::object text = vk::pformat(
        vk::tr("Keine neue Zusatzfeld ID frei: die nächste wäre %s, höchstens %s sind möglich"),
        py::make_tuple(next, kMaxFieldId));
    h.log.error("%s %s", h.name, text);
    error.append(text);
    return 0;
}
}  // namespace

long long max_addfield_id(const Handler& h, py::handle con, py::list error) {
    long long candidate = 0;
    for (auto [k, table] : py::reinterpret_borrow<py::dict>(vk::con(con).sys_docidx())) {
        (void)k;
        for (py::handle col : table.attr("columns")) {
            std::string n = py::str(col.attr("name")).cast<std::string>();
            if (n.compare(0, 4, "add_") != 0) continue;
            // Not a number after the prefix: Python's own error reaches the caller.
            long long v = to_int(py::str(n.substr(4))).cast<long long>();
            if (v > candidate) candidate = v;
        }
    }
    candidate += 1;
    try {
        py::object row =
            vk::db::run(h.conn, "select max(addfieldid) from sys_addfields").attr("fetchone")();
        if (!row.is_none()) {
            py::object top = row[py::int_(0)];
            if (!top.is_none() && as_ll(top) >= candidate) candidate = as_ll(top) + 1;
        }
    } catch (py::error_already_set& e) {
        vk::recover(e);
        py::object text = vk::tr("Fehler bei der Abfrage einer neuen Zusatzfeld ID");
        h.log.exception(e, "%s %s", h.name, text);
        error.append(text);
    }
    if (candidate > kMaxFieldId) return no_field_id(h, candidate, error);
    return candidate;
}

// --------------------------------------------------------------- the index tables of every process

void reload_columns(py::handle con, py::handle db) {
    std::vector<std::pair<long long, std::string>> names;
    for (py::handle row : vk::db::rows(db, "show tables like 'sys\\_docidx\\_%'")) {
        std::string n = py::str(row[py::int_(0)]).cast<std::string>();
        if (n.size() <= 11 || n.size() > 29 ||
            n.find_first_not_of("0123456789", 11) != std::string::npos)
            continue;
        names.emplace_back(std::stoll(n.substr(11)), n);
    }
    std::sort(names.begin(), names.end());
    py::dict fresh;
    for (const auto& [k, n] : names) fresh[py::int_(k)] = reflect_fresh(con, n);
    py::dict map = vk::con(con).sys_docidx();
    // The map object stays (other threads hold it): entries replaced one by one.
    for (py::handle k : py::list(map.attr("keys")()))
        if (!fresh.contains(k)) PyDict_DelItem(map.ptr(), k.ptr());
    for (auto [k, table] : fresh) map[k] = table;
    rebind_documents(con);
}

void columns_changed(py::handle profile) {
    if (store())
        store()->bump_generation(py::str(profile).cast<std::string>(), shared::kColumnsGeneration);
}

// ------------------------------------------------------------------ column creation

namespace {

// The first index table with room for a column of `type`, and its number
// in `k` (none and the next number when every one is full).
py::object table_with_room(const Handler& h, py::dict map, py::handle con, py::handle type,
                           long long& k) {
    long long limit = as_ll(vk::con(con).max_row_size());
    py::object calc = vk::imported("velkorn_proc").attr("calc_row_length");
    k = 0;
    py::object chosen = py::none();
    for (auto [num, table] : map) {
        (void)num;
        long long length =
            as_ll(calc(table.attr("columns"))) + as_ll(vk::doc_class("FIELD_SIZES")[type]);
        if (length < limit) {
            h.log.debug("row_length: %s", py::int_(length));
            chosen = py::reinterpret_borrow<py::object>(table);
            k = as_ll(
                py::str(chosen.attr("name")).attr("__getitem__")(py::slice(11, PY_SSIZE_T_MAX, 1)));
            break;
        }
        ++k;
    }
    h.log.debug("idx: %s ind: %s",
                chosen.is_none() ? py::object(py::str("None")) : py::object(chosen.attr("name")),
                py::int_(k));
    return chosen;
}

// A new index table number `k`; none (and the error noted) when it could
// not be made.
py::object new_index_table(const Handler& h, py::dict map, py::handle con, long long k,
                           const std::string& tname, py::list error) {
    h.log.debug("weitere Tabelle anlegen sys_docidx_%i", py::int_(k));
    try {
        // As the schema's own index tables: utf8mb4, so that every value
        // that one index table holds fits into the next as well.
        vk::db::run(h.conn,
                    "CREATE TABLE " + vk::db::quoted(py::str(tname)) +
                        " (                   `docidxid` bigint(20) NOT NULL AUTO_INCREMENT,"
                        "                   `gdocid` bigint(20) NOT NULL,"
                        "                   `modified` TIMESTAMP NOT NULL DEFAULT "
                        "CURRENT_TIMESTAMP ON "
                        "UPDATE CURRENT_TIMESTAMP,                   PRIMARY KEY (`docidxid`),"
                        "                   UNIQUE INDEX uq_gdocid (gdocid)                 ) "
                        "ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8mb4 "
                        "COLLATE=utf8mb4_unicode_ci;");
    } catch (py::error_already_set& e) {
        vk::recover(e);
        py::object text = vk::tr("Fehler beim Erstellen einer Metadaten-Tabelle");
        h.log.exception(e, "%s %s sys_docidx_%i", h.name, text, py::int_(k));
        error.append(text);
        return py::none();
    }
    h.log.tr(vk::level::DEBUG, "%s Weitere Zusatzfeldtabelle angelegt sys_docidx_%i", h.name,
             py::int_(k));
    py::object chosen = vk::con(con).meta().attr("reflect_table")(tname);
    map[py::int_(k)] = chosen;
    return chosen;
}

// The field's definition row: its index table changed, or a new row.
void store_definition(const Handler& h, py::handle elem, py::handle add, long long k,
                      py::list error) {
    py::object rows;
    try {
        py::dict p;
        p["n"] = add;
        rows = h.execute("select addfieldid from sys_addfields where fieldname = :n", p)
                   .attr("fetchall")();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        py::object text = vk::tr("Fehler beim Abfragen des Zusatzfeldes in der sys_addfields");
        h.log.exception(e, "%s %s add %s", h.name, text, add);
        error.append(text);
        return;
    }
    py::dict p;
    p["n"] = add;
    p["k"] = k;
    std::string sql;
    if (py::len(rows) > 0) {
        sql = "update sys_addfields set indextableid = :k where fieldname = :n";
    } else {
        py::object id = vk::addfield(elem).id();
        // Field ids begin at 1: a definition under 0 or below would name no
        // field a client can list.
        if (id.is_none() || as_ll(id) <= 0) {
            py::object text = vk::tr("Fehler beim Erstellen eines Zusatzfeldes");
            h.log.error("%s %s add %s: keine Kennung größer 0 (%s)", h.name, text, add, id);
            error.append(text);
            return;
        }
        h.log.debug("Feld %s wird neu angelegt", id);
        p["id"] = id;
        sql = definition_insert(definition_values(elem, p));
    }
    try {
        h.execute(sql, p);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        py::object text = vk::tr("Fehler beim Erstellen eines Zusatzfeldes");
        h.log.exception(e, "%s %s add %s", h.name, text, add);
        error.append(text);
        return;
    }
    h.log.tr(vk::level::INFO, "%s Zusatzfeld angelegt %s (%s)", h.name, add,
             vk::addfield(elem).name());
}

}  // namespace

py::list create_addfield_column(const Handler& h, py::handle elem, py::handle con, py::list error,
                                bool with_definition) {
    py::dict map = vk::con(con).sys_docidx();
    py::object type = vk::addfield(elem).type();
    py::object add = vk::addfield(elem).add();
    long long k = 0;
    py::object chosen = table_with_room(h, map, con, type, k);
    std::string tname = "sys_docidx_" + std::to_string(k);
    if (chosen.is_none()) {
        chosen = new_index_table(h, map, con, k, tname, error);
        if (chosen.is_none()) return error;
    }
    py::object coltype = vk::doc_class("FIELD_TYPES")[type];
    try {
        vk::db::run(h.conn, "ALTER TABLE " + vk::db::quoted(chosen.attr("name")) +
                                " LOCK = SHARED, ADD COLUMN " + vk::db::quoted(add) + " " +
                                py::str(coltype).cast<std::string>() + " NULL;");
    } catch (py::error_already_set& e) {
        vk::recover(e);
        py::object text = vk::tr("Fehler beim Erstellen einer Spalte in der Metadaten-Tabelle");
        h.log.exception(e, "%s %s add %s idx %s", h.name, text, add, chosen.attr("name"));
        error.append(text);
        map[py::int_(k)] = reflect_fresh(con, tname);
        columns_changed(h.profile);
        return error;
    }
    h.log.tr(vk::level::DEBUG, "%s Zusatzfeldspalte angelegt %s (%s)", h.name, add,
             vk::addfield(elem).name());
    map[py::int_(k)] = reflect_fresh(con, tname);
    columns_changed(h.profile);
    vk::addfield(elem).set_indextableid(py::int_(k));
    if (with_definition) store_definition(h, elem, add, k, error);
    return error;
}

namespace {

// A column created under the index-table lock.
py::list create_locked(AdminSave& a, py::handle elem, py::list error) {
    LockHold hold(a.lock("altertablelock"));
    return create_addfield_column(a, elem, a.con, error);
}

// ------------------------------------------------------------------ definition row

struct Saved {
    bool ok = false;    // the field goes on to its history and column
    py::object stored;  // the stored row, none for a new field
};

py::list wanted_values(py::handle elem, bool by_truth) {
    py::object items = py::getattr(elem, "items", py::none());
    bool some = by_truth ? vk::truthy(items) : !items.is_none();
    py::list out;
    if (!some) {
        out.append(vk::addfield(elem).name());
    } else if (PyUnicode_Check(items.ptr())) {
        out = vk::split(items, ";");
    } else {
        for (py::handle v : items) out.append(v);
    }
    return out;
}

void lifecycle_rows(AdminSave& a, py::handle elem, long long id, long long type) {
    long long row_type = type == vk::zfld11_DLM ? 1 : 2;
    py::list rows;
    try {
        py::dict p;
        p["f"] = id;
        p["t"] = row_type;
        rows =
            a.execute(
                 "select fieldid, `type`, item, prio from sys_doclifecycle where fieldid = :f and "
                 "`type` = :t",
                 p)
                .attr("fetchall")();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return a.failed(e, vk::tr("Fehler beim Prüfen der DLM-Tabelle"));
    }
    if (py::len(rows) > 0) {
        // A date field's rule row stays as it is (its settings belong to the
        // lifecycle rules); a selection field's value rows follow its values.
        if (type != vk::zfld11_DLM) return;
        py::object prio = py::int_(1);
        for (py::handle r : rows) {
            if (as_ll(r[py::int_(0)]) == id && as_ll(r[py::int_(1)]) == 1) {
                prio = r[py::int_(3)];
                break;
            }
        }
        py::list wanted = wanted_values(elem, false), stored;
        for (py::handle r : rows) stored.append(r[py::int_(2)]);
        py::list rest;
        for (py::handle v : wanted) {
            if (vk::contains(stored, v))
                stored.attr("remove")(v);
            else
                rest.append(v);
        }
        for (py::handle v : rest) {
            py::dict p;
            p["f"] = id;
            p["i"] = v;
            p["p"] = prio;
            try {
                a.execute(
                    "insert into sys_doclifecycle (`type`, fieldid, item, prio) values (1, :f, :i, "
                    ":p)",
                    p);
            } catch (py::error_already_set& e) {
                vk::recover(e);
                a.failed(
                    e,
                    vk::tr("Fehler beim Eintragen eines Zusatzfeldeintrages in die DLM-Tabelle"));
            }
        }
        for (py::handle v : stored) {
            py::dict p;
            p["f"] = id;
            p["i"] = v;
            try {
                a.execute(
                    "delete from sys_doclifecycle where `type` = 1 and fieldid = :f and item = :i",
                    p);
            } catch (py::error_already_set& e) {
                vk::recover(e);
                a.failed(e, vk::tr("Fehler beim Löschen eines Zusatzfeldes aus der DLM-Tabelle"));
            }
        }
        return;
    }
    py::object next = next_lifecycle_prio(a);
    if (next.is_none()) return;
    long long prio = next.cast<long long>();
    for (py::handle v : wanted_values(elem, true)) {
        py::dict p;
        p["f"] = id;
        p["p"] = prio;
        p["i"] = v;
        try {
            if (type == vk::zfld11_DLM)
                a.execute(
                    "insert into sys_doclifecycle (`type`, fieldid, item, prio) values (1, :f, :i, "
                    ":p)",
                    p);
            else
                a.execute("insert into sys_doclifecycle (`type`, fieldid, prio) values (2, :f, :p)",
                          p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            a.failed(e, vk::tr("Fehler beim Eintragen eines Zusatzfeldes in die DLM-Tabelle"));
        }
    }
}

void deleted_field(AdminSave& a, py::handle elem, long long id, long long type) {
    py::dict p;
    p["f"] = id;
    try {
        a.execute("delete from sys_addfieldxs where fieldid = :f", p);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        a.failed(e, vk::tr("Fehler beim Löschen der Berechtigung eines Zusatzfeldes"));
    }
    if (type == vk::zfld11_DLM || type == vk::zfld12_DLMDate) {
        try {
            a.execute("delete from sys_doclifecycle where fieldid = :f and `type` in (1, 2)", p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            a.failed(e, vk::tr("Fehler beim Löschen eines Zusatzfeldes aus der DLM-Tabelle"));
        }
    }
    if (type == vk::zfld13_Grid) {
        py::object config =
            a.m.attr("velkorn_xml").attr("xml_to_object")(vk::addfield(elem).values_query());
        for (py::handle col : config.attr("columns")) flag_deleted(a, col.attr("fieldname"));
        try {
            a.execute("update sys_addfields set values_query = null where addfieldid = :f", p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            a.log.exception(e, "%s Fehler beim Zurücksetzten des Feldes %s", a.name,
                            vk::addfield(elem).add());
        }
    }
}

// The field's id (a new one for a new field), its column name and its
// stored row, read before anything is written.
Saved read_definition(AdminSave& a, py::handle elem) {
    Saved out;
    a.log.tr(vk::level::DEBUG, "%s Speichere Addfield %s ID: %s", a.name, vk::addfield(elem).add(),
             vk::addfield(elem).id());
    py::object id = vk::addfield(elem).id();
    // A new field comes with no id, 0 or a negative one: each gets an id
    // of its own (0 names no field, and two new fields sent with 0 would
    // otherwise share one definition).
    if (id.is_none() || as_ll(id) <= 0) {
        id = py::int_(max_addfield_id(a, a.con, a.error));
        if (as_ll(id) == 0) return out;  // no id left: refused, nothing written
        a.log.debug("Höchsten Index gefunden %s", id);
    }
    vk::addfield(elem).set_id(id);
    try {
        py::dict p;
        p["id"] = id;
        out.stored = a.first(
            "select addfieldid, fieldname, displayname, `type`, items, `mode`, options, "
            "checkprogram, values_query, indextableid, flags + 0, description from "
            "sys_addfields where addfieldid = :id",
            p);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        a.failed(e, vk::tr("Fehler bei der Abfrage der Zusatzfelder"));
        return out;
    }
    if (!out.stored.is_none()) {
        a.log.debug("Feld %s schon vorhanden", id);
        vk::addfield(elem).set_add(out.stored[py::int_(1)]);
        // The table that holds the column is the server's to choose (a
        // fresh column elsewhere moves it): the client's number would make
        // the definition name a table without the column.
        py::object table = out.stored[py::int_(9)];
        if (!table.is_none()) vk::addfield(elem).set_indextableid(table);
    } else {
        a.log.debug("Feld %s wird neu angelegt", id);
        // A new field's column is always named after its id: a name of the
        // client's choice could aim at another field's column.
        vk::addfield(elem).set_add(py::str("add_%s").attr("__mod__")(id));
    }
    out.ok = true;
    return out;
}

// The definition row (new or changed) and what a deletion or a lifecycle
// type brings with it; false when the row could not be written.
bool write_definition(AdminSave& a, py::handle elem, py::handle stored) {
    py::object id = vk::addfield(elem).id();
    py::dict p;
    p["id"] = id;
    p["k"] = vk::addfield(elem).indextableid();
    bool with_items = definition_values(elem, p);
    if (!with_items) p["i"] = py::none();  // an update clears them
    std::string sql;
    if (!stored.is_none()) {
        sql =
            "update sys_addfields set displayname = :d, `type` = :t, `mode` = :m, options = :o, "
            "checkprogram = :c, description = :s, values_query = :v, indextableid = :k, flags = "
            ":f, "
            "items = :i where addfieldid = :id";
    } else {
        p["n"] = vk::addfield(elem).add();
        sql = definition_insert(with_items);
    }
    try {
        a.execute(sql, p);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        a.failed(e, vk::tr("Fehler beim Ändern eines Zusatzfeldes"));
        return false;
    }
    long long type = as_ll(vk::addfield(elem).type());
    if (as_ll(vk::addfield(elem).flags()) & 2)
        deleted_field(a, elem, as_ll(id), type);
    else if (type == vk::zfld11_DLM || type == vk::zfld12_DLMDate)
        lifecycle_rows(a, elem, as_ll(id), type);
    return true;
}

// ------------------------------------------------------------------ history

void field_history(AdminSave& a, py::handle elem, py::object& stored) {
    py::object v1 = py::str(vk::addfield(elem).id()), none = py::none();
    py::object name = vk::addfield(elem).name(), type = vk::addfield(elem).type(),
               flags = vk::addfield(elem).flags(), options = vk::addfield(elem).options(),
               mode = vk::addfield(elem).mode(), check = vk::addfield(elem).checkprogram(),
               desc = vk::addfield(elem).description();
    py::object flag_table = vk::doc_class("FLAGS"), opt_table = vk::doc_class("FIELD_OPTIONS");
    if (stored.is_none()) {
        if (vk::truthy(name)) a.history(vk::Task::field_created_name, v1, name, none);
        if (vk::truthy(type))
            a.history(vk::Task::field_created_type, v1, name_or_text("RESOLVE_FIELDTYPE", type),
                      py::str(type));
        if (vk::truthy(flags))
            a.history(vk::Task::field_created_flags, v1, flag_names(flag_table, flags), none);
        if (vk::truthy(options))
            a.history(vk::Task::field_created_options, v1, flag_names(opt_table, options), none);
        if (vk::truthy(mode))
            a.history(vk::Task::field_created_search_mode, v1,
                      name_or_text("RESOLVE_SEARCHMODE", mode), none);
        if (vk::truthy(check)) a.history(vk::Task::field_created_check_program, v1, check, none);
        if (vk::truthy(desc)) a.history(vk::Task::field_created_description, v1, desc, none);
        return;
    }
    auto at = [&](int i) { return py::object(stored[py::int_(i)]); };
    if (!name.is_none() && !name.equal(at(2))) {
        stored = normalised(stored);
        a.history(vk::Task::field_name_changed, v1, at(2), name);
    }
    if (!at(3).equal(type))
        a.history(vk::Task::field_type_changed, v1, name_or_text("RESOLVE_FIELDTYPE", at(3)),
                  name_or_text("RESOLVE_FIELDTYPE", type));
    if (!to_int(at(10)).equal(to_int(flags)))
        a.history(vk::Task::field_flags_changed, v1, flag_names(flag_table, at(10)),
                  flag_names(flag_table, flags));
    if (!at(6).equal(options))
        a.history(vk::Task::field_options_changed, v1, flag_names(opt_table, at(6)),
                  flag_names(opt_table, options));
    if (!at(5).equal(mode))
        a.history(vk::Task::field_search_mode_changed, v1,
                  name_or_text("RESOLVE_SEARCHMODE", at(5)),
                  name_or_text("RESOLVE_SEARCHMODE", mode));
    if (!check.is_none() && !check.equal(at(7)))
        a.history(vk::Task::field_check_program_changed, v1, at(7), check);
    if (!desc.is_none() && !desc.equal(at(11)))
        a.history(vk::Task::field_description_changed, v1, at(11), desc);
}

// ------------------------------------------------------------------ column

bool same_column_type(long long a, long long b) {
    auto pair = [](long long x, long long y) { return (x == 1 && y == 12) || (x == 2 && y == 11); };
    return pair(a, b) || pair(b, a);
}

// Values of the retired column carried into the fresh one, matched by
// document; true when every value that was there arrived.
bool carry_values(AdminSave& a, const std::string& from, const std::string& to, py::handle add) {
    std::string col = vk::db::quoted(add), old = vk::db::quoted(py::str("x") + py::str(add));
    std::string into = "insert into " + vk::db::quoted(py::str(to)) + " (gdocid, " + col + ") ";
    std::string tail = " on duplicate key update " + col + " = values(" + col + ")";
    try {
        vk::db::run(a.conn, into + "select gdocid, " + old + " from " +
                                vk::db::quoted(py::str(from)) + " where " + old + " is not null" +
                                tail);
        return true;
    } catch (py::error_already_set& e) {
        vk::recover(e);
        a.log.exception(e, "%s Werte von %s nicht in einem Schritt übernommen", a.name, add);
    }
    // One document at a time: what converts arrives, the rest is counted.
    bool all = true;
    py::list rows;
    try {
        rows =
            vk::db::run(a.conn, "select gdocid, " + old + " from " + vk::db::quoted(py::str(from)) +
                                    " where " + old + " is not null")
                .attr("fetchall")();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        a.log.exception(e, "%s Werte von %s nicht lesbar", a.name, add);
        return false;
    }
    for (py::handle r : rows) {
        py::dict p;
        p["g"] = r[py::int_(0)];
        p["v"] = r[py::int_(1)];
        try {
            a.execute(into + "values (:g, :v)" + tail, p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            all = false;
        }
    }
    return all;
}

// What a type change did to the field's column, so that it can be taken
// back when the definition row that goes with it cannot be written.
struct ColumnChange {
    enum How { none, in_place, moved, failed } how = none;
    py::object old_table;     // the field's index table before
    py::object old_type;      // the column type of the stored type
    bool made_table = false;  // the fresh column's table was made for it
};

// ALTER TABLE on one index table, its description read again for every
// process; false (and logged) when it failed.
bool alter_index_table(AdminSave& a, py::dict map, py::handle k, const std::string& change) {
    std::string table = idx_table(k);
    bool ok = true;
    try {
        vk::db::run(a.conn,
                    "ALTER TABLE " + vk::db::quoted(py::str(table)) + " LOCK = SHARED, " + change);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        a.log.exception(e, "%s Fehler beim Zurücknehmen einer Spaltenänderung in %s", a.name,
                        py::str(table));
        ok = false;
    }
    map[to_int(k)] = reflect_fresh(a.con, table);
    columns_changed(a.profile);
    return ok;
}

// Takes the fresh column of a moved field away again: the table made for
// it whole (it holds no other field), else the column.
bool drop_fresh_column(AdminSave& a, py::dict map, py::handle k, py::handle add, bool made_table) {
    if (!made_table) return alter_index_table(a, map, k, "DROP COLUMN " + vk::db::quoted(add));
    std::string table = idx_table(k);
    bool ok = true;
    try {
        vk::db::run(a.conn, "DROP TABLE " + vk::db::quoted(py::str(table)));
        py::object key = to_int(k);
        if (map.contains(key)) PyDict_DelItem(map.ptr(), key.ptr());
    } catch (py::error_already_set& e) {
        vk::recover(e);
        a.log.exception(e, "%s Fehler beim Zurücknehmen einer Spaltenänderung in %s", a.name,
                        py::str(table));
        ok = false;
    }
    columns_changed(a.profile);
    return ok;
}

// The column as it was before `change`: the old type in place, or the
// retired column back under the field's name, the fresh one dropped and
// the row's table as before.  A failure is logged and reported.
void undo_column_change(AdminSave& a, py::handle elem, const ColumnChange& change) {
    if (change.how != ColumnChange::in_place && change.how != ColumnChange::moved) return;
    py::object add = vk::addfield(elem).add();
    LockHold hold(a.lock("altertablelock"));
    py::dict map = vk::con(a.con).sys_docidx();
    std::string col = vk::db::quoted(add), type = py::str(change.old_type).cast<std::string>();
    bool ok = true;
    if (change.how == ColumnChange::in_place) {
        ok = alter_index_table(
            a, map, change.old_table,
            "CHANGE COLUMN " + col + " " + col + " " + type + " NULL DEFAULT NULL");
    } else {
        py::object fresh = vk::addfield(elem).indextableid();
        ok = alter_index_table(a, map, change.old_table,
                               "CHANGE COLUMN " + vk::db::quoted(py::str("x") + py::str(add)) +
                                   " " + col + " " + type + " NULL DEFAULT NULL");
        ok = drop_fresh_column(a, map, fresh, add, change.made_table) && ok;
        vk::addfield(elem).set_indextableid(change.old_table);
        try {
            py::dict p;
            p["k"] = change.old_table;
            p["n"] = add;
            a.execute("update sys_addfields set indextableid = :k where fieldname = :n", p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            a.log.exception(e, "%s Fehler beim Zurücksetzten des Feldes %s", a.name, add);
            ok = false;
        }
    }
    if (!ok)
        a.refused(vk::pformat(vk::tr("Die Spalte des Zusatzfeldes %s konnte nicht auf ihren "
                                     "alten Typ zurückgesetzt werden"),
                              py::make_tuple(vk::addfield(elem).name())));
}

// The column of an existing field follows its new type, before the
// definition row does (each ALTER TABLE commits by itself, so it cannot
// share the row's transaction).  `failed` when the column stays as it was
// (or was put back): the definition must not change then.
ColumnChange change_column_type(AdminSave& a, py::handle elem, long long old_type) {
    ColumnChange out;
    py::object add = vk::addfield(elem).add();
    py::object idxtblid = vk::addfield(elem).indextableid();
    py::object types = vk::doc_class("FIELD_TYPES");
    py::object ftype = types[py::int_(old_type)];
    out.old_table = idxtblid;
    out.old_type = ftype;
    LockHold hold(a.lock("altertablelock"));
    py::dict map = vk::con(a.con).sys_docidx();
    py::object newtype = types[vk::addfield(elem).type()];
    std::string table = idx_table(idxtblid);
    try {
        vk::db::run(a.conn, "ALTER TABLE " + vk::db::quoted(py::str(table)) +
                                " LOCK = SHARED, CHANGE COLUMN " + vk::db::quoted(add) + " " +
                                vk::db::quoted(add) + " " + py::str(newtype).cast<std::string>() +
                                " NULL DEFAULT NULL");
        a.log.tr(vk::level::DEBUG, "%s Zusatzfeldspalte Typ geändert %s (%s)", a.name, add,
                 newtype);
        map[to_int(idxtblid)] = reflect_fresh(a.con, table);
        columns_changed(a.profile);
        out.how = ColumnChange::in_place;
        return out;
    } catch (py::error_already_set& e) {
        vk::recover(e);
        if (!e.matches(vk::db::sql().attr("OperationalError"))) {
            py::object msg = vk::tr("Fehler beim Ändern des Zusatzfeldtyps");
            a.log.exception(e, "%s Fehler beim Ändern der %s Spalte in der sys_docidx_%s Tabelle",
                            a.name, add, idxtblid);
            a.error.append(msg);
            out.how = ColumnChange::failed;
            return out;
        }
        a.log.trace_tr(vk::level::ERROR, e,
                       "%s Fehler beim Ändern des Zusatzfeldtyps, Tabellengröße überschritten?",
                       a.name);
    }
    // The table has no room for the new type: a fresh column elsewhere.
    out.how = ColumnChange::failed;
    std::size_t before = py::len(a.error);
    py::list tables_before = py::list(map.attr("keys")());
    create_addfield_column(a, elem, a.con, a.error);
    bool fresh = !to_int(vk::addfield(elem).indextableid()).equal(to_int(idxtblid));
    out.made_table =
        fresh && !vk::contains(tables_before, to_int(vk::addfield(elem).indextableid()));
    auto drop_fresh = [&] {
        // Made, but the change cannot go on: the field stays in its table.
        if (fresh) {
            drop_fresh_column(a, map, vk::addfield(elem).indextableid(), add, out.made_table);
            vk::addfield(elem).set_indextableid(idxtblid);
        }
        try {
            py::dict p;
            p["k"] = idxtblid;
            p["n"] = add;
            a.execute("update sys_addfields set indextableid = :k where fieldname = :n", p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            a.log.exception(e, "%s Fehler beim Zurücksetzten des Feldes %s", a.name, add);
        }
    };
    if (py::len(a.error) != before || !fresh) {
        // No fresh column: the old one keeps the field's values and name.
        if (fresh || py::len(a.error) == before) drop_fresh();
        if (py::len(a.error) == before)
            a.error.append(vk::tr("Fehler beim Ändern des Zusatzfeldtyps"));
        return out;
    }
    try {
        vk::db::run(a.conn, "ALTER TABLE " + vk::db::quoted(py::str(table)) +
                                " LOCK = SHARED, CHANGE COLUMN " + vk::db::quoted(add) + " " +
                                vk::db::quoted(py::str("x") + py::str(add)) + " " +
                                py::str(ftype).cast<std::string>() + " NULL DEFAULT NULL;");
    } catch (py::error_already_set& e) {
        vk::recover(e);
        py::object msg = vk::tr("Fehler beim Ändern des Zusatzfeldtyps");
        a.log.exception(e, "%s %s Spalte %s in x%s in der sys_docidx_%s Tabelle", a.name, msg, add,
                        add, idxtblid);
        a.error.append(msg);
        drop_fresh();
        return out;
    }
    out.how = ColumnChange::moved;
    map[to_int(idxtblid)] = reflect_fresh(a.con, table);
    columns_changed(a.profile);
    if (!carry_values(a, table, idx_table(vk::addfield(elem).indextableid()), add))
        a.error.append(
            vk::pformat(vk::tr("Nicht alle Werte des Zusatzfeldes %s passen zum neuen Typ; sie "
                               "stehen weiter in der Spalte x%s"),
                        py::make_tuple(vk::addfield(elem).name(), add)));
    return out;
}

void search_index(AdminSave& a, py::handle elem) {
    py::object add = vk::addfield(elem).add();
    std::string table = idx_table(vk::addfield(elem).indextableid());
    py::object row;
    try {
        py::dict p;
        p["t"] = table;
        p["i"] = py::str("idx_") + py::str(add);
        row = a.first(
            "select count(*) from information_schema.statistics where TABLE_SCHEMA = DATABASE() "
            "and TABLE_NAME = :t and INDEX_NAME = :i",
            p);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        a.log.exception(e, "%s Fehler bei Abfrage des Index für Auswahlfelder", a.name);
        return;
    }
    if (row.is_none() || as_ll(row[py::int_(0)]) != 0) return;
    LockHold hold(a.lock("altertablelock"));
    try {
        vk::db::run(a.conn, "ALTER TABLE " + vk::db::quoted(py::str(table)) +
                                " LOCK = SHARED, ADD INDEX " +
                                vk::db::quoted(py::str("idx_") + py::str(add)) + " (" +
                                vk::db::quoted(add) + " ASC);");
    } catch (py::error_already_set& e) {
        vk::recover(e);
        a.log.exception(e, "%s Fehler bei Abfrage des Index für Auswahlfelder", a.name);
    }
}

void grid_columns(AdminSave& a, py::handle elem) {
    py::object add = vk::addfield(elem).add();
    py::object config =
        a.m.attr("velkorn_xml").attr("xml_to_object")(vk::addfield(elem).values_query());
    bool found = false;
    for (py::handle col : config.attr("columns")) {
        std::string fieldname = py::str(col.attr("fieldname")).cast<std::string>();
        if (fieldname.compare(0, 4, "new_") == 0) {
            found = true;
            py::object field = vk::doc_class("VelkornAddfield")();
            long long id = max_addfield_id(a, a.con, a.error);
            if (id == 0) continue;  // no id left: refused
            vk::addfield(field).set_id(id);
            vk::addfield(field).set_add(py::str("add_" + std::to_string(id)));
            vk::addfield(field).set_type(14);
            vk::addfield(field).set_name(col.attr("name"));
            py::list flags;
            flags.append("enabled");
            vk::addfield(field).set_flags(flags);
            vk::addfield(field).set_mode(3);
            py::list errs = create_locked(a, field, py::list());
            if (py::len(errs) > 0) {
                for (py::handle t : errs) a.error.append(t);
                flag_deleted(a, vk::addfield(field).add());
                continue;
            }
            if (py::str(py::getattr(config, "searchfield", py::none())).cast<std::string>() ==
                    fieldname &&
                !py::getattr(config, "searchfield", py::none()).is_none())
                config.attr("searchfield") = vk::addfield(field).add();
            col.attr("fieldname") = vk::addfield(field).add();
            fieldname = py::str(vk::addfield(field).add()).cast<std::string>();
        }
        if (fieldname.compare(0, 4, "del_") == 0) {
            found = true;
            flag_deleted(a, py::str(fieldname.substr(4)));
        }
    }
    if (found) {
        py::list kept;
        for (py::handle col : config.attr("columns"))
            if (py::str(col.attr("fieldname")).cast<std::string>().compare(0, 4, "del_") != 0)
                kept.append(col);
        config.attr("columns") = kept;
        py::dict p;
        p["v"] = a.m.attr("velkorn_xml").attr("object_to_xml")(config);
        p["n"] = add;
        try {
            a.execute("update sys_addfields set values_query = :v where fieldname = :n", p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            a.log.exception(e, "%s Fehler beim Zurücksetzten des Feldes %s", a.name, add);
        }
    }
    if (!vk::truthy(vk::server(a.srv, vk::or_none).gridfunc())) return;
    try {
        LockHold hold(a.lock("gridfieldlock"));
        vk::server(a.srv).gridload()();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        a.log.exception(e, "%s Fehler beim Aktualisieren der kvqGridField64.dll für das Feld %s",
                        a.name, add);
    }
}

// The stored type when the field's type changes (none for a new field or
// the same type).
py::object changed_type(py::handle elem, py::handle stored) {
    if (stored.is_none()) return py::none();
    py::object old = stored[py::int_(3)];
    if (old.equal(vk::addfield(elem).type())) return py::none();
    return old;
}

// The lifecycle rows of the old type of a field whose type changed.
void old_lifecycle_rows(AdminSave& a, py::handle elem, py::handle old) {
    long long old_type = as_ll(old);
    if (old_type != vk::zfld11_DLM && old_type != vk::zfld12_DLMDate) return;
    py::dict p;
    p["f"] = vk::addfield(elem).id();
    p["t"] = old_type == vk::zfld11_DLM ? 1 : 2;
    try {
        a.execute("delete from sys_doclifecycle where fieldid = :f and `type` = :t", p);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        a.failed(e, vk::tr("Fehler beim Löschen eines Zusatzfeldes aus der DLM-Tabelle"));
    }
}

// After the definition: the search index, grid columns and the answer's
// entry (the column came first).
void field_column(AdminSave& a, py::handle elem) {
    long long type = as_ll(vk::addfield(elem).type());
    if (type == vk::zfld02_Auswahl || type == vk::zfld03_MehrfachAuswahl || type == vk::zfld11_DLM)
        search_index(a, elem);
    py::object vq = vk::addfield(elem, vk::or_none).values_query();
    if (type == vk::zfld13_Grid && vk::truthy(vq)) grid_columns(a, elem);
    py::object tempid = vk::addfield(elem, vk::or_none).tempid();
    if (!tempid.is_none())
        a.guids[tempid] = py::str("%s,%s").attr("__mod__")(
            py::make_tuple(vk::addfield(elem).id(), vk::addfield(elem).indextableid()));
}

// A new field's column, before its definition row: a save that ends at any
// step never leaves a definition without its column (a column without a
// definition is never listed, and the next field's id is beyond it).
struct NewColumn {
    bool ok = false;
    bool made_table = false;  // the column lies in a table made for it
};

NewColumn new_field_column(AdminSave& a, py::handle elem) {
    NewColumn out;
    LockHold hold(a.lock("altertablelock"));
    py::dict map = vk::con(a.con).sys_docidx();
    py::list tables_before = py::list(map.attr("keys")());
    py::list errs = create_addfield_column(a, elem, a.con, py::list(), false);
    if (py::len(errs) > 0) {
        for (py::handle t : errs) a.error.append(t);
        return out;
    }
    out.made_table = !vk::contains(tables_before, to_int(vk::addfield(elem).indextableid()));
    out.ok = true;
    return out;
}

void drop_new_field_column(AdminSave& a, py::handle elem, const NewColumn& made) {
    LockHold hold(a.lock("altertablelock"));
    drop_fresh_column(a, vk::con(a.con).sys_docidx(), vk::addfield(elem).indextableid(),
                      vk::addfield(elem).add(), made.made_table);
}

// ------------------------------------------------------------------ reset of one value

bool empty_value(py::handle v) {
    return v.is_none() || ((PyUnicode_Check(v.ptr()) || PyList_Check(v.ptr())) && py::len(v) == 0);
}

// The field's table and column from its definition row: the client names the
// field, never the table or column that is written.
bool field_column_of(const Job& j, py::handle elem, std::string& table, py::object& column) {
    py::object add = vk::addfield(elem, vk::or_none).add();
    if (!PyUnicode_Check(add.ptr())) return false;
    std::string name = add.cast<std::string>();
    if (name.size() <= 4 || name.compare(0, 4, "add_") != 0 ||
        name.find_first_not_of("0123456789", 4) != std::string::npos)
        return false;
    py::dict p;
    p["n"] = add;
    py::object row = j.execute("select indextableid from sys_addfields where fieldname = :n", p)
                         .attr("fetchone")();
    if (row.is_none() || py::object(row[py::int_(0)]).is_none()) return false;
    table = idx_table(row[py::int_(0)]);
    column = add;
    return true;
}

}  // namespace

void req_reset_addfields(py::object self, py::handle m) {
    Job j(std::move(self), m);
    j.log.debug("%s reqResetAddfields", j.name);
    auto answer = [&](Answer a) {
        try {
            vk::req(j.job).sock().attr("sendall")(j.answer(a.gdocid(j.req().gdocid())));
        } catch (py::error_already_set& e) {
            vk::recover(e);
            j.log.tr(vk::level::WARNING, "%s Client scheint weg zu sein, Senden wird abgebrochen",
                     j.name);
        }
    };
    // Values of every document: for administrators only.
    if (!logged_in(j).admin) return answer(refusal(py::str("Keine Berechtigung")));
    py::object data = j.req().data();
    if (!PyList_Check(data.ptr())) {
        py::list one;
        one.append(data);
        vk::req(j.job).set_data(one);
        data = one;
    }
    py::object field_cls = vk::doc_class("VelkornAddfield");
    py::list errors;
    for (py::handle elem : data) {
        if (!py::isinstance(elem, field_cls) || !vk::addfield(elem, vk::or_none).modified())
            continue;
        py::object name = vk::addfield(elem).name();
        auto failed = [&](const py::error_already_set* e) {
            py::object text = vk::tr(vk::pformat(
                py::str("Fehler beim Zurücksetzten des Zusatzfeldes %s"), py::make_tuple(name)));
            if (e)
                j.log.trace(vk::level::ERROR, *e, "%s %s", j.name, text);
            else
                j.log.error("%s %s", j.name, text);
            errors.append(text);
        };
        py::object oldvalue = vk::addfield(elem).oldvalue(), value = vk::addfield(elem).value();
        std::string table;
        py::object column;
        py::list ids;
        try {
            if (!field_column_of(j, elem, table, column)) {
                failed(nullptr);
                continue;
            }
            py::dict p;
            p["o"] = oldvalue;
            for (py::handle r : j.execute("select gdocid from " + vk::db::quoted(py::str(table)) +
                                              " where " + vk::db::quoted(column) + " = :o",
                                          p)
                                    .attr("fetchall")())
                ids.append(to_int(r[py::int_(0)]));
        } catch (py::error_already_set& e) {
            vk::recover(e);
            failed(&e);
            continue;
        }
        if (py::len(ids) == 0) continue;
        bool clear = empty_value(value);
        try {
            py::dict p;
            std::string in = vk::db::in_list("g", ids, p);
            if (!clear) p["v"] = value;
            j.execute("update " + vk::db::quoted(py::str(table)) + " set " +
                          vk::db::quoted(column) + " = " + (clear ? "null" : ":v") +
                          " where gdocid in (" + in + ")",
                      p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            failed(&e);
            continue;
        }
        py::object entry = vk::doc_class("VelkornHistory")();
        vk::history(entry).set_userid(j.req().userid());
        vk::history(entry).set_taskid(py::int_(vk::code(vk::Task::field_value_set_by_admin)));
        vk::history(entry).set_value1(name);
        vk::history(entry).set_value2(oldvalue);
        vk::history(entry).set_value3(clear ? py::object(py::str("leer")) : value);
        ids.append(0);
        vk::proc::write_history(
            j.proc(), {.history = entry, .profile = j.profile, .gdocid = ids, .logid = j.name});
    }
    if (py::len(errors) == 0)
        return answer(answer_of("respOK", vk::tr("reqResetAddfields ausgeführt")));
    answer(refusal(vk::join(";", errors)));
}

void refresh_search_fields(AdminSave& a) {
    // Only schema 36 searches through sp_search.
    if (!vk::con(a.con, vk::or_none).version().equal(py::int_(36))) return;
    try {
        vk::db::run(a.conn, "CALL sp_search_fields()");  // db/sp_search.sql
        // The fields it had to leave out (a stored name that is no add_<n>,
        // a procedure the database refused); the others have theirs.
        py::object skipped = vk::db::one(a.conn, "select @sp_search_fields_skipped");
        if (!skipped.is_none() && !py::object(skipped[py::int_(0)]).is_none())
            a.log.warning("%s Keine Suchprozedur für die Zusatzfelder %s", a.name,
                          vk::log_text(skipped[py::int_(0)]));
    } catch (py::error_already_set& e) {
        vk::recover(e);
        a.log.exception(e, "%s Suchprozeduren der Zusatzfelder nicht erneuert", a.name);
    }
}

void save_addfield(AdminSave& a, py::handle elem) {
    Saved s = read_definition(a, elem);
    if (!s.ok) return;
    py::object stored = s.stored;
    // A new field's column, or a changed type's column, first: a refusal
    // leaves the definition as it is, so that the definition always
    // describes the column.
    NewColumn fresh;
    if (stored.is_none()) {
        fresh = new_field_column(a, elem);
        if (!fresh.ok) return;
    }
    py::object old = changed_type(elem, stored);
    ColumnChange change;
    if (!old.is_none() && !same_column_type(as_ll(old), as_ll(vk::addfield(elem).type()))) {
        change = change_column_type(a, elem, as_ll(old));
        if (change.how == ColumnChange::failed) return;
    }
    // The definition row with its lifecycle rows and history in one
    // transaction; when it fails, the column goes back to what the row
    // still describes.
    const std::size_t before = py::len(a.error);
    bool stored_ok = false;
    {
        Atomic tx(a);
        if (write_definition(a, elem, stored)) {
            if (!old.is_none()) old_lifecycle_rows(a, elem, old);
            field_history(a, elem, stored);
        }
        if (py::len(a.error) == before && tx.commit())
            stored_ok = true;
        else
            tx.rollback();
    }
    if (!stored_ok) {
        if (py::len(a.error) == before) a.refused(vk::tr("Fehler beim Ändern eines Zusatzfeldes"));
        if (fresh.ok) drop_new_field_column(a, elem, fresh);
        undo_column_change(a, elem, change);
        return;
    }
    field_column(a, elem);
}

}  // namespace kvq

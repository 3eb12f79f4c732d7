// Storing index-field values of documents in their index tables (with grid
// columns, selection items, expiry dates and link rows), switching state
// fields with their linked index fields, and the field text of a document.
#include <Python.h>

#include <string>
#include <vector>

#include "vkproc/calls.h"
#include "documents/docproc.h"
#include "documents/docwrite.h"
#include "documents/fields.h"
#include "vk/fieldtype.h"
#include "vk/log.h"
#include "vk/pyutil.h"
#include "vk/module.h"
#include "vk/db.h"
#include "vk/text.h"
#include "vk/model.h"
#include "vk/history_tasks.h"

namespace vkp {

// ------------------------------------------------------------------ shared pieces

std::string tname(py::handle table) { return vk::db::quoted(py::str(table.attr("name"))); }
// Column names cannot be bound as statement parameters, so every name that goes into SQL text here
// is quoted first and then concatenated.
std::string colq(py::handle name) { return vk::db::quoted(py::str(name)); }

// Reduces a text to the characters the database encoding can hold by encoding and decoding it
// again; characters without a code there are dropped, not replaced. A connection with no
// db_encoding, or an empty one, gets the text back unchanged.
py::object to_db_text(py::handle con, py::handle text) {
    py::object enc = py::getattr(con, "db_encoding", py::none());
    if (!vk::truthy(enc)) return py::reinterpret_borrow<py::object>(text);
    std::string e = py::str(enc).cast<std::string>();
    // MySQL's latin1 is in fact cp1252. With Python's own latin-1 codec the "ignore" below would
    // drop the euro sign and the typographic quotes, which the column can hold.
    if (e == "latin1" || e == "latin-1" || e == "iso-8859-1") e = "cp1252";
    return text.attr("encode")(e, "ignore").attr("decode")(e);
}

// A plain string passes through as it is, and a value that is neither a string nor a
// VelkornFulltext gives an empty string rather than an error. The conversion runs only for a
// non-empty text whose recorded encoding differs from that of the database.
py::object db_fulltext(py::handle con, py::handle ftx) {
    if (PyUnicode_Check(ftx.ptr())) return py::reinterpret_borrow<py::object>(ftx);
    if (!exact(ftx, "VelkornFulltext")) return py::str("");
    py::object text = ftx.attr("text");
    if (vk::truthy(text) && !py::object(ftx.attr("encoding")).equal(vk::con(con).db_encoding()))
        text = to_db_text(con, text);
    return text;
}

// Builds an entry without a document; put_history supplies the document id when the entry is
// written. A value2 of none is not set at all, so the entry keeps whatever the model starts with.
py::object history_of(py::handle userid, vk::Task task, py::handle value1, py::handle value2) {
    py::object h = make("VelkornHistory");
    vk::history(h).set_userid(userid);
    vk::history(h).set_taskid(py::int_(vk::code(task)));
    vk::history(h).set_value1(value1);
    if (!value2.is_none()) vk::history(h).set_value2(value2);
    return h;
}

// Goes through the Python attribute, so an override of write_history in a subclass takes effect.
// gdocid is one id in most calls, but sync_links hands over a whole list with a single entry.
// Exceptions are not caught here and reach the caller.
void put_history(py::handle self, py::handle entry, py::handle profile, py::handle gdocid) {
    self.attr("write_history")(py::arg("history") = entry, py::arg("profile") = profile,
                               py::arg("gdocid") = gdocid,
                               py::arg("logid") = vk::processing(self).name());
}

// A plain date is not an instance of datetime (the inheritance runs the other way), so it gives
// false and callers treat it like any other value.
bool is_datetime(py::handle v) {
    const py::object dt = vk::imported("datetime").attr(VK_NAME("datetime"));
    int r = PyObject_IsInstance(v.ptr(), dt.ptr());
    // A negative result means a Python exception is already set; it has to be thrown on, or it
    // would surface later in an unrelated call.
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Cuts the text form after the seconds: "2024-03-05 14:30:00.123456" becomes "2024-03-05
// 14:30:00". Fractions and a time-zone offset fall away.
py::object iso_seconds(py::handle dt) {
    py::str s(dt);
    return s[py::slice(0, 19, 1)];
}

namespace {

vk::Logger plog(py::handle self) { return vk::Logger(vk::processing(self).log()); }

// The second argument is a mask, not a bit position: for the value 10 (8 + 2) the masks 2 and 8
// give true and 4 gives false. Digits in a string are converted as well; none and text that is no
// number count as no bit set.
bool has_bit(py::handle v, long bit) {
    if (v.is_none()) return false;
    PyObject* o = PyNumber_Long(v.ptr());
    if (!o) {
        // The failed conversion left a Python error pending. It is dropped because a value that is
        // no number is an ordinary "no" here.
        PyErr_Clear();
        return false;
    }
    long x = PyLong_AsLong(o);
    Py_DECREF(o);
    if (x == -1 && PyErr_Occurred()) PyErr_Clear();
    return (x & bit) != 0;
}

// Python's bool is a subclass of int and is shut out on purpose: stored_value keeps the number 0
// but turns False into a null.
bool is_number(py::handle v) {
    return (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) || PyFloat_Check(v.ptr());
}

// The value written into an index column for a field value.
py::object stored_value(py::handle value) {
    // The order of the steps matters, since the emptiness test at the end sees the converted
    // value. The list ["a", 3] gives "a;3", an empty list and a text of blanks give none, and 0
    // stays 0.
    py::object v = py::reinterpret_borrow<py::object>(value);
    // The ";" form is the one grow_items, sync_links and refresh_fieldtxt take apart again.
    if (PyList_Check(v.ptr())) {
        py::list parts;
        for (py::handle item : v)
            parts.append(PyUnicode_Check(item.ptr()) ? py::reinterpret_borrow<py::object>(item)
                                                     : py::object(py::str(item)));
        v = vk::join(";", parts);
    } else if (is_datetime(v)) {
        v = iso_seconds(v);
    } else if (PyUnicode_Check(v.ptr())) {
        v = v.attr("strip")();
    }
    // Numbers are exempt because 0 is false in Python yet is a real field value; everything else
    // that is empty goes into the column as null.
    if (!is_number(v) && !vk::truthy(v)) return py::none();
    return v;
}

// Ids of the list without repeats, in their order.
py::list unique_ids(py::handle ids) {
    // The set answers whether an id came before, while the list keeps the order. Ids are told
    // apart by Python equality, so 7 and "7" are two ids.
    py::list out;
    py::set seen;
    for (py::handle id : ids) {
        if (seen.contains(id)) continue;
        seen.add(id);
        out.append(id);
    }
    return out;
}

// One column of one index table set to `value` for the documents: one
// existence query, at most one insert of the missing rows and one update of
// the others.
bool column_store(py::handle self, py::handle db, py::handle table, py::handle column,
                  py::handle value, const py::list& ids) {
    vk::Logger log = plog(self);
    const std::string t = tname(table);
    const std::string c = colq(column);
    py::dict p;
    py::object rows;
    try {
        // Finding out first which documents have a row lets the rest be done with one statement
        // per group instead of one per document.
        rows = vk::db::run(db,
                           vk::db::statement("select gdocid from " + t + " where gdocid in (" +
                                                 vk::db::in_list("g", ids, p) + ")",
                                             p),
                           vk::db::Fetch::All);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "Exception in save_addfield (select)");
        return false;
    }
    // Matching the ids against the result works by Python equality, so they must have the type the
    // database returns; save_addfield passes them through as_int for that reason.
    py::set existing;
    for (py::handle r : rows) existing.add(col(r, 0));
    // With ids 7, 9, 7 and a row only for 9, missing becomes [7] and present [9]. Without
    // unique_ids the insert would carry document 7 twice.
    py::list missing, present;
    for (py::handle id : unique_ids(ids)) (existing.contains(id) ? present : missing).append(id);
    if (py::len(missing) > 0) {
        py::dict q;
        // The callback supplies the cell for row i and column k: column 0 is the document id,
        // column 1 the value, which is the same in each row.
        const std::string values = vk::db::values_rows(
            "g", static_cast<long>(py::len(missing)), 2,
            [&](long i, long k) {
                return k == 0 ? py::object(missing[i]) : py::reinterpret_borrow<py::object>(value);
            },
            q);
        try {
            vk::db::run(db, "insert into " + t + " (gdocid, " + c + ") values " + values, q);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log.exception(e, "Exception in save_addfield (insert)");
            return false;
        }
    }
    if (py::len(present) > 0) {
        py::dict q;
        // A value of none is bound like any other and sets the column to null, which is how a
        // field is emptied.
        q["v"] = value;
        try {
            vk::db::run(db,
                        "update " + t + " set " + c + " = :v where gdocid in (" +
                            vk::db::in_list("g", present, q) + ")",
                        q);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log.exception(e, "Exception in save_addfield (update)");
            return false;
        }
    }
    return true;
}

// The grid value spread into the index columns of its stored grid columns.
bool grid_store(py::handle self, py::handle con, py::handle db, py::handle field,
                const py::list& ids) {
    vk::Logger log = plog(self);
    // The property may hold the configuration as text or as a ready object; only text needs
    // parsing. save_addfield has put the stored definition into the field before this call.
    py::object vq = vk::addfield(field).values_query();
    py::object cfg = PyUnicode_Check(vq.ptr()) || PyBytes_Check(vq.ptr())
                         ? grid_config(vq)
                         : py::reinterpret_borrow<py::object>(vq);
    // Without a configuration there are no columns to write to. This is logged but does not end
    // the save, so save_addfield goes on with its later steps.
    if (cfg.is_none()) {
        log.error("Grid Konfiguration konnte nicht gelesen werden");
        return true;
    }
    // names keeps the order of the configuration, and cells collects the texts of each column
    // under its field name.
    py::list names;
    py::dict cells;
    for (py::handle c : cfg.attr("columns")) {
        py::object n = c.attr("fieldname");
        // A column without a field name has no place in the index tables, and a name that occurs
        // twice is handled once.
        if (n.is_none() || cells.contains(n)) continue;
        names.append(n);
        cells[n] = py::list();
    }
    py::object value = vk::addfield(field).value();
    if (!value.is_none()) {
        // Rows are separated by "|" and cells by ";", with the column names in the first row. The
        // value "A;B|1;2|;|3;4" leaves "1;3" for column A and "2;4" for column B; the row of empty
        // cells in the middle is dropped.
        py::list rows = vk::split(py::str(value), "|");
        py::list header = vk::split(rows[0], ";");
        for (Py_ssize_t r = 1; r < py::ssize_t(py::len(rows)); ++r) {
            py::list row = vk::split(rows[r], ";");
            bool any = false;
            for (py::handle cell : row) any = any || PyUnicode_GET_LENGTH(cell.ptr()) > 0;
            // Only rows that are empty throughout are skipped. Empty cells in a kept row are still
            // appended, so for rows as wide as the header the n-th entry of each column belongs to
            // the same grid row.
            if (!any) continue;
            // Thrown before the first column is written, and not caught in save_addfield, so it
            // reaches the Python caller as an IndexError. Without the test, header[i] would be
            // read past its end.
            if (py::len(row) > py::len(header))
                vk::raise_with(PyExc_IndexError, "grid row has more cells than the header");
            for (Py_ssize_t i = 0; i < py::ssize_t(py::len(row)); ++i) {
                py::object h = header[i];
                // Wrapping an existing list in py::list refers to the same object, so the append
                // changes the list held in cells. Header names the configuration does not know are
                // ignored.
                if (cells.contains(h)) py::list(cells[h]).append(row[i]);
            }
        }
    }
    py::dict tables = py::reinterpret_borrow<py::dict>(vk::con(con).sys_docidx());
    for (py::handle n : names) {
        py::list list = cells[n];
        // A column that received no cells is set to null, so deleting all rows of the grid, or its
        // whole value, also clears the old column contents.
        py::object v = py::len(list) > 0 ? py::object(vk::join(";", list)) : py::object(py::none());
        py::object target;
        // The columns of one grid may lie in different index tables, so the table is looked up for
        // each of them; the first one that has the column is taken.
        for (auto [k, t] : tables) {
            if (vk::contains(t.attr("columns"), n)) {
                target = py::reinterpret_borrow<py::object>(t);
                break;
            }
        }
        if (!target) {
            log.warning(
                "Es konnte beim Speichern des Gridzusatzfeldes %s die Spalte %s nicht gefunden "
                "werden",
                vk::addfield(field).name(), n);
            // A column that no table has is reported and passed over, and the remaining grid
            // columns are still written.
            continue;
        }
        if (!column_store(self, db, target, n, v, ids)) return false;
    }
    return true;
}

// A selection field's item list grown by the stored value's new items.
void grow_items(py::handle self, py::handle con, py::handle db, py::handle field, py::handle value,
                long type) {
    vk::Logger log = plog(self);
    const std::string t = tname(con.attr("sys_addfields"));
    py::dict p;
    p["id"] = vk::addfield(field).id();
    try {
        // The list is read anew from the definition table, so items that others have added in the
        // meantime are kept and not overwritten from the field object.
        py::object row = vk::db::run(
            db, vk::db::statement("select items from " + t + " where addfieldid = :id", p),
            vk::db::Fetch::One);
        if (row.is_none()) return;
        py::object stored = col(row, 0);
        py::list items = stored.is_none() ? py::list() : py::list(vk::split(py::str(stored), ";"));
        const Py_ssize_t before = py::len(items);
        if (vk::truthy(value)) {
            py::list add;
            // A single selection is one item just as it stands, while the value of a multiple
            // selection is split. With "red;blue" stored, the multiple value "blue;green" adds
            // only green and gives "red;blue;green".
            if (type == vk::zfld02_Auswahl)
                add.append(value);
            else
                add = vk::split(py::str(value), ";");
            for (py::handle a : add)
                if (!vk::contains(items, a)) items.append(a);
        }
        // Items are only ever appended here, so an unchanged count means an unchanged list and the
        // update can be left out.
        if (py::ssize_t(py::len(items)) == before) return;
        p["items"] = vk::join(";", items);
        vk::db::run(db, "update " + t + " set items = :items where addfieldid = :id", p);
    } catch (py::error_already_set& e) {
        // The field value is already stored by now; a failure here only costs the new list entry
        // and does not change the result of save_addfield.
        vk::recover(e);
        log.exception(e, "Exception in save_addfield (items)");
    }
}

// Gives the form shown in the history, such as 05.03.2024, or the word "leer" when there is no
// date.
py::object date_text(py::handle d) {
    if (d.is_none()) return py::str("leer");
    return d.attr("strftime")("%d.%m.%Y");
}

// Serves index fields and state fields alike. calculate_expired_date returns a pair per document:
// a history entry is written only if its first part is true, and the second part is the date named
// in it, which may be none.
void recalc_expiry(py::handle self, py::handle field, const py::list& ids, py::handle profile,
                   py::handle userid) {
    for (py::handle id : ids) {
        py::object r = self.attr("calculate_expired_date")(field, id, profile, userid);
        if (!vk::truthy(r[py::int_(0)])) continue;
        put_history(self, history_of(userid, vk::Task::expiry_date_set, date_text(r[py::int_(1)])),
                    profile, id);
    }
}

// The old items of a link field per document, from its index column.
py::dict old_links(py::handle db, py::handle table, py::handle column, const py::list& ids) {
    py::dict p;
    py::object rows =
        vk::db::run(db,
                    vk::db::statement("select gdocid, " + colq(column) + " from " + tname(table) +
                                          " where gdocid in (" + vk::db::in_list("g", ids, p) + ")",
                                      p),
                    vk::db::Fetch::All);
    // Maps a document id to its list of old items. Documents without a row in the index table get
    // no entry, while a null column gives a list holding none, so an empty value can be matched
    // later.
    py::dict out;
    for (py::handle r : rows) {
        py::object v = col(r, 1);
        py::list items;
        if (PyUnicode_Check(v.ptr()))
            items = vk::split(v, ";");
        else if (is_datetime(v))
            items.append(iso_seconds(v));
        else
            items.append(v);
        out[col(r, 0)] = items;
    }
    return out;
}

// Strikes every new name from the old lists; what is left there is no longer linked and is
// deleted, then each new name is inserted where its row is absent. If document 5 had "A;B" and the
// value is now "B;C", the row for A goes, C is added, and B is added only if its row is absent.
// The dict is shared with the caller and is used up in the process.
void sync_links(py::handle self, py::handle con, py::handle db, py::handle value, py::dict old,
                const py::list& ids, py::handle profile, py::handle userid) {
    vk::Logger log = plog(self);
    const std::string t = tname(con.attr("sys_doclink"));
    py::list names;
    if (value.is_none()) {
        // Stands for "no link". It cancels out against the none that old_links records for a null
        // column, and is skipped in the insert loop.
        names.append(py::none());
    } else if (PyUnicode_Check(value.ptr())) {
        for (py::handle part : vk::split(value.attr("strip")(), ";"))
            names.append(part.attr("strip")());
    } else {
        names.append(py::str(value).attr("strip")());
    }
    py::list fresh;
    for (py::handle name : names) {
        // Iterates over a copy of the keys because entries are deleted inside the loop, and Python
        // does not allow a dict to change size while it is being iterated.
        for (py::handle id : py::list(old.attr("keys")())) {
            py::list items = old[id];
            if (vk::contains(items, name)) {
                items.attr("remove")(name);
                if (py::len(items) == 0) PyDict_DelItem(old.ptr(), id.ptr());
            }
        }
        // A name given twice in the value is looked up and inserted once.
        if (!vk::contains(fresh, name)) fresh.append(name);
    }
    for (auto [id, items] : old) {
        for (py::handle item : items) {
            // A column that was empty before had no link row, so there is nothing to delete or to
            // record.
            if (item.is_none()) continue;
            py::dict p;
            p["g"] = id;
            p["r"] = item;
            try {
                vk::db::run(db, "delete from " + t + " where gdocid = :g and refname = :r", p);
            } catch (py::error_already_set& e) {
                vk::recover(e);
                log.exception(e, "Exception in save_addfield (Verknüpfung 1)");
            }
            put_history(self, history_of(userid, vk::Task::link_field_removed, py::str(item)),
                        profile, id);
        }
    }
    for (py::handle name : fresh) {
        if (name.is_none()) continue;
        py::list copy(ids);
        py::dict p;
        p["r"] = name;
        py::object rows;
        try {
            // Finds the documents that already have this link, so that neither a second row nor a
            // history entry arises for them.
            rows = vk::db::run(
                db,
                vk::db::statement("select gdocid from " + t + " where gdocid in (" +
                                      vk::db::in_list("g", copy, p) + ") and refname = :r",
                                  p),
                vk::db::Fetch::All);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log.exception(e, "Exception in save_addfield (Verknüpfung 2)");
            continue;
        }
        py::set found;
        for (py::handle r : rows) found.add(col(r, 0));
        py::list add, pairs;
        for (py::handle id : unique_ids(copy))
            if (!found.contains(id)) {
                add.append(id);
                pairs.append(py::make_tuple(id, name));
            }
        // Saving the same value again ends here for each name, without an insert and without a
        // history entry.
        if (py::len(add) == 0) continue;
        try {
            // A pair that appeared since the query stays as it is.
            insert_links(db, t, pairs);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log.exception(e, "Exception in save_addfield (Verknüpfung)");
            // Skips the history entry below, since the links of this name were not stored; the
            // other names are still processed.
            continue;
        }
        // One call covers all documents that gained the link, with the list of their ids as
        // gdocid.
        put_history(self, history_of(userid, vk::Task::link_field_added, py::str(name)), profile,
                    add);
    }
}

}  // namespace

// Stores one index field for one or several documents. The order is fixed: read the definition,
// read old links, store the value, then extend items, expiry dates and links, which build on the
// stored value. Returns True after a store, False for an unmodified or foreign object, an
// unreadable definition or a failed store, and None when schema36 turns down the archive's
// version.
py::object save_addfield(py::object self, py::object field, py::object gdocids, py::object profile,
                         py::object userid) {
    int is = PyObject_IsInstance(field.ptr(), docmod().attr("VelkornAddfield").ptr());
    if (is < 0) throw py::error_already_set();
    if (!is || !vk::addfield(field).modified()) return py::bool_(false);
    auto [con, db] = profile_of(self, profile);
    if (!schema36(vk::con(con).version())) return py::none();
    vk::Logger log = plog(self);
    // The definition decides column, table and kind; the object's own claims
    // about them are not trusted.
    py::object def;
    {
        py::dict p;
        p["id"] = vk::addfield(field).id();
        try {
            def = vk::db::run(
                db,
                vk::db::statement("select `type`, `options`, flags + 0, values_query, fieldname, "
                                  "indextableid from " +
                                      tname(con.attr("sys_addfields")) + " where addfieldid = :id",
                                  p),
                vk::db::Fetch::One);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log.exception(e, "%s Fehler bei Abfrage des Zusatzfeldes.",
                          vk::processing(self).name());
            return py::bool_(false);
        }
    }
    if (def.is_none()) return py::bool_(false);
    // The caller's field object is changed from here on, even if the save fails later. grid_store
    // depends on it, as it reads the configuration from the object and not from the row.
    vk::addfield(field).set_type(col(def, 0));
    vk::addfield(field).set_options(col(def, 1));
    vk::addfield(field).set_flags(col(def, 2));
    vk::addfield(field).set_values_query(col(def, 3));
    vk::addfield(field).set_add(col(def, 4));
    vk::addfield(field).set_indextableid(col(def, 5));
    py::object column = col(def, 4);
    // A definition that points to a table not in sys_docidx raises a KeyError here, before
    // anything has been written.
    py::object table = vk::con(con).sys_docidx()[col(def, 5)];
    py::object value = stored_value(vk::addfield(field).value());
    // A single id and a list are brought to the same form, so the helpers deal with lists of
    // converted ids only.
    py::list ids;
    if (PyList_Check(gdocids.ptr())) {
        for (py::handle id : gdocids) ids.append(as_int(id));
    } else {
        ids.append(as_int(gdocids));
    }
    // Null, or a type that is no integer, ends up as -1. That matches none of the special kinds
    // below, so such a field is stored as a plain column value.
    const long type = equals_int(col(def, 0), 13) ? 13
                      : col(def, 0).is_none()     ? -1
                                                  : PyLong_AsLong(col(def, 0).ptr());
    if (type == -1 && PyErr_Occurred()) PyErr_Clear();
    py::object options = col(def, 1);
    // Bit 2 of the options marks a field whose items are also kept as rows in sys_doclink.
    const bool link = has_bit(options, 2);
    py::dict old;
    // Has to come before the store, which overwrites the only record of the previous items that
    // sync_links compares against. A query error is not caught here and leaves the function.
    if (link) old = old_links(db, table, column, ids);
    // A grid field without a stored configuration is treated like any other field and its text
    // goes into its own column.
    bool stored = type == vk::zfld13_Grid && !vk::addfield(field).values_query().is_none()
                      ? grid_store(self, con, db, field, ids)
                      : column_store(self, db, table, column, value, ids);
    if (!stored) return py::bool_(false);
    // Option bit 8 keeps the item list of a selection field fixed, so new values do not extend it.
    if ((type == vk::zfld02_Auswahl || type == vk::zfld03_MehrfachAuswahl) && !has_bit(options, 8))
        grow_items(self, con, db, field, value, type);
    // Runs after the store, so a calculation that reads the index column finds the new value
    // there.
    if (type == vk::zfld11_DLM || type == vk::zfld12_DLMDate)
        recalc_expiry(self, field, ids, profile, userid);
    if (link) sync_links(self, con, db, value, old, ids, profile, userid);
    return py::bool_(true);
}

// ------------------------------------------------------------------ state fields

namespace {

// Null, 0 and an empty text give an empty list; a text such as "dlm,x" is split at the commas, and
// other values have to be iterable.
py::list flag_words(py::handle v) {
    if (v.is_none() || !vk::truthy(v)) return py::list();
    if (PyUnicode_Check(v.ptr())) return vk::split(v, ",");
    return py::list(py::reinterpret_borrow<py::object>(v));
}

// Flags come in two shapes, a number in which bit 4 counts or a list of words;
// read_state_definition supplies the list. Other shapes count as not set.
bool is_dlm(py::handle flags) {
    if (PyLong_Check(flags.ptr())) return has_bit(flags, 4);
    if (PyList_Check(flags.ptr())) return vk::contains(flags, py::str("dlm"));
    return false;
}

// None and values that are no number give 0, which save_statefield reads as "no function" or "no
// linked field". A digit string such as "3" gives 3.
long as_long(py::handle v) {
    if (v.is_none()) return 0;
    PyObject* o = PyNumber_Long(v.ptr());
    if (!o) {
        PyErr_Clear();
        return 0;
    }
    long x = PyLong_AsLong(o);
    Py_DECREF(o);
    if (x == -1 && PyErr_Occurred()) PyErr_Clear();
    return x;
}

// Takes the local time of the server process, without a time zone.
py::object clock_text(const char* fmt) {
    const py::object dt = vk::imported("datetime").attr(VK_NAME("datetime"));
    return dt.attr("now")().attr("strftime")(fmt);
}

// The text a linked index field gets when its state is switched on, or none
// for a function code that writes nothing.
py::object stamp(long func, long type, const py::object& username) {
    switch (func) {
        case 1: return clock_text("%H:%M:%S");
        case 2:
            // Date fields need the ISO form: 5 March 2024 is written as 2024-03-05 for them and as
            // 05.03.2024 for the other types.
            return clock_text(type == vk::zfld01_Datum || type == vk::zfld12_DLMDate ? "%Y-%m-%d"
                                                                                     : "%d.%m.%Y");
        case 3: return clock_text("%d.%m.%Y %H:%M:%S");
        case 4: return username;
        case 5: return py::str(username) + py::str(" ") + clock_text("%d.%m.%Y %H:%M:%S");
        default: return py::none();
    }
}

// The lookup happens at each call, so a translation installed after start-up is used too. Without
// one the German text serves as it is.
py::object tr(const char* text) {
    // The translation installed by the translation set-up, when there is one.
    py::object t = py::getattr(vk::imported("builtins"), "_", py::none());
    if (t.is_none()) return py::str(text);
    return t(text);
}

// What the steps of one state-field save share.
struct StateSave {
    // These are owning references, so the objects stay alive for as long as the helpers use the
    // struct. The name fills the "%s" at the start of each message.
    py::object self, con, db;
    vk::Logger log;
    py::object name;
    // A translation is used as a format string and must keep its one "%s", because the name is the
    // only argument passed along.
    void error(const char* text) const {
        // The temporary string lives until the end of this full expression, so the pointer is
        // valid during the call; stored in a variable first, it would dangle.
        log.error(py::str(tr(text)).cast<std::string>().c_str(), name);
    }
    void exception(const py::error_already_set& e, const char* text) const {
        log.exception(e, py::str(tr(text)).cast<std::string>().c_str(), name);
    }
};

// The stored definition of the field (linked field, function code, flags,
// mask, index column) put into `field`; none when it cannot be read.
py::object read_state_definition(const StateSave& s, py::handle field) {
    // save_statefield lets a field through that has a mask but no id. Without an id there is no
    // definition to look up, so such a field ends here.
    if (vk::statefield(field).id().is_none()) {
        s.error("%s Fehler bei Abfrage des Statusfeldes.");
        return py::none();
    }
    py::object def;
    py::dict p;
    p["id"] = vk::statefield(field).id();
    try {
        def = vk::db::run(
            s.db,
            vk::db::statement("select addfieldid, `function`, flags, bitmask, indexcolumnid from " +
                                  tname(s.con.attr("sys_statefields")) + " where stateid = :id",
                              p),
            vk::db::Fetch::One);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        s.exception(e, "%s Fehler bei Abfrage des Statusfeldes.");
        return py::none();
    }
    if (def.is_none()) return def;
    vk::statefield(field).set_addfieldid(col(def, 0));
    vk::statefield(field).set_func(col(def, 1));
    // Always set as a list of words, which is the shape is_dlm looks at after the update.
    vk::statefield(field).set_flags(flag_words(col(def, 2)));
    // The mask property takes a value only once; the stored one replaces
    // whatever the request's object carried.
    field.attr(vk::mangle("VelkornStatefield", "bitmask").c_str()) = col(def, 3);
    vk::statefield(field).set_indexcolumnid(col(def, 4));
    return def;
}

// The state of each document before the change, read into `old` (a read
// that fails is logged and leaves it empty).
void read_old_states(const StateSave& s, const std::string& sys_doc, const std::string& c,
                     const py::list& ids, py::handle mask, py::object& old) {
    py::dict p;
    try {
        py::object rows = vk::db::run(
            s.db,
            vk::db::statement("select gdocid, " + c + " from " + sys_doc + " where gdocid in (" +
                                  vk::db::in_list("g", ids, p) + ")",
                              p),
            vk::db::Fetch::All);
        for (py::handle r : rows) {
            py::object v = col(r, 1);
            // A state is on only if all bits of its mask are set: with mask 6 a stored 7 is on,
            // but a stored 4 is off, and so is null. The assignment changes the dict the caller
            // passed in.
            old[col(r, 0)] = py::bool_(!v.is_none() && py::object(v & mask).equal(mask));
        }
    } catch (py::error_already_set& e) {
        vk::recover(e);
        s.exception(e, "%s Fehler bei Abfrage des Statusfeldes.");
    }
}

// The linked index field of the state: stamped (function codes 1 to 5) in
// each document whose state switched on, emptied where it switched off, each
// change in the document's history.
void fill_linked_field(const StateSave& s, py::handle field, const py::list& ids,
                       const py::object& old, bool on, py::handle profile, py::handle userid) {
    const long func = as_long(vk::statefield(field).func());
    py::object linked;
    {
        py::dict p;
        p["id"] = vk::statefield(field).addfieldid();
        try {
            linked =
                vk::db::run(s.db,
                            vk::db::statement(
                                "select indextableid, fieldname, displayname, `type` from " +
                                    tname(s.con.attr("sys_addfields")) + " where addfieldid = :id",
                                p),
                            vk::db::Fetch::One);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            s.exception(e, "%s Fehler bei Abfrage der sys_addfields");
            return;
        }
    }
    if (linked.is_none()) return s.error("%s Fehler bei Abfrage der sys_addfields");
    // Other codes write nothing in either direction, so the linked field is not emptied for them
    // when the state goes off.
    if (func < 1 || func > 5) return;
    py::object tables = vk::con(s.con).sys_docidx();
    // Makes a plain integer key for the table dict; a null table id becomes 0 and is caught by the
    // test that follows.
    py::object number = py::int_(as_long(col(linked, 0)));
    if (!vk::contains(tables, number)) return s.error("%s Fehler bei Abfrage der sys_addfields");
    const std::string t = tname(tables[number]);
    const std::string fc = colq(col(linked, 1));
    py::object display = col(linked, 2);
    const long type = as_long(col(linked, 3));
    py::object username = py::str("");
    // The user is read once for all documents, and only when the stamp contains the name. An
    // unknown user leaves the name empty.
    if (on && (func == 4 || func == 5)) {
        py::object u = s.con.attr("read_user")(s.db, py::none(), userid);
        if (!u.is_none() && !vk::user(u).name().is_none()) username = vk::user(u).name();
    }
    for (py::handle id : ids) {
        // A document that is absent from old counts as off. If the earlier read failed, switching
        // on therefore stamps each document and switching off clears none.
        py::object was = old.attr("get")(id, py::bool_(false));
        // Documents whose state does not change are left alone, so switching on a state that is
        // already on keeps the first stamp.
        if (vk::truthy(was) == on) continue;
        // Evaluated per document, so the times within one save can differ by seconds.
        py::object v = on ? stamp(func, type, username) : py::object(py::none());
        py::dict p;
        p["g"] = id;
        p["v"] = v;
        try {
            // Creates the index row if the document has none and otherwise changes this one column
            // only. This relies on a unique key on gdocid; the one binding for the value serves
            // both places.
            vk::db::run(s.db,
                        "insert into " + t + " (gdocid, " + fc +
                            ") values (:g, :v) on duplicate key update " + fc + " = :v",
                        p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            s.exception(e, "%s Fehler beim Füllen des verknüpften Zusatzfeldes");
            // A document whose write failed gets no history entry, and the others are still
            // processed.
            continue;
        }
        put_history(s.self,
                    on ? history_of(userid, vk::Task::field_changed_automatically, display, v)
                       : history_of(userid, vk::Task::field_cleared_automatically, display),
                    profile, id);
    }
}

}  // namespace

// Switches the bits of one state in the documents, then recalculates expiry and fills the linked
// field. oldvalues maps document ids to their state before the change. Returns True once the bits
// are written, even if a document's linked field could not be filled; None when schema36 turns
// down the version, and False otherwise.
py::object save_statefield(py::object self, py::object field, py::object gdocids,
                           py::object profile, py::object userid, py::object oldvalues) {
    py::object old = oldvalues.is_none() ? py::object(py::dict()) : oldvalues;
    if (!exact(field, "VelkornStatefield") || !vk::statefield(field).modified())
        return py::bool_(false);
    if (!vk::truthy(vk::statefield(field).id()) && !vk::truthy(vk::statefield(field).bitmask()))
        return py::bool_(false);
    auto [con, db] = profile_of(self, profile);
    py::list ids;
    if (PyList_Check(gdocids.ptr()))
        ids = py::list(gdocids);
    else
        ids.append(gdocids);
    if (!schema36(vk::con(con).version())) return py::none();
    const StateSave s{self, con, db, plog(self), vk::processing(self).name()};
    // Mask, column and linked field only as stored: without a readable
    // definition nothing is switched.
    py::object def = read_state_definition(s, field);
    if (def.is_none()) return py::bool_(false);
    // The stored column number becomes part of the name: 3 gives docstate_3, and null gives
    // docstate_0.
    const std::string column = "docstate_" + std::to_string(as_long(col(def, 4)));
    // The name is assembled from a number, so its presence in the table is checked before it goes
    // into a statement.
    if (!vk::contains(con.attr("sys_doc").attr("columns"), py::str(column))) {
        s.log.error("%s Statusspalte %s fehlt", s.name, py::str(column));
        return py::bool_(false);
    }
    const std::string sys_doc = tname(con.attr("sys_doc"));
    const std::string c = vk::db::quoted(column);
    py::object mask = col(def, 3);
    // Has to run before the update below, which removes the old state. A non-empty dict from the
    // caller is used as given.
    if (py::len(old) == 0) read_old_states(s, sys_doc, c, ids, mask, old);
    const bool on = vk::truthy(vk::statefield(field).value());
    {
        py::dict p;
        p["m"] = mask;
        // Changes only the bits of the mask, so other states in the same column survive: with mask
        // 4, on turns 3 into 7 and off turns 7 into 3. The coalesce is needed because a null in
        // SQL stays null under both operators. Doing it in the statement also avoids writing back
        // a value read earlier.
        std::string set = on ? "coalesce(" + c + ", 0) | :m" : "coalesce(" + c + ", 0) & ~:m";
        try {
            vk::db::run(db,
                        "update " + sys_doc + " set " + c + " = " + set + " where gdocid in (" +
                            vk::db::in_list("g", ids, p) + ")",
                        p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            return py::bool_(false);
        }
    }
    if (is_dlm(vk::statefield(field).flags())) recalc_expiry(self, field, ids, profile, userid);
    const long func = as_long(vk::statefield(field).func());
    // Both a function code and a linked field are needed; null counts as 0 for either.
    if (func != 0 && as_long(vk::statefield(field).addfieldid()) != 0)
        fill_linked_field(s, field, ids, old, on, profile, userid);
    return py::bool_(true);
}

// ------------------------------------------------------------------ field text

py::object refresh_fieldtxt(py::object self, py::object doc, py::object gdocid,
                            py::object profile) {
    plog(self).debug("refresh_fieldstxt");
    if (doc.is_none() && gdocid.is_none()) return py::none();
    if (!exact(doc, "VelkornDocument") && gdocid.is_none()) return py::none();
    // A document brings its own id and profile, which replace the arguments passed in.
    if (!doc.is_none()) {
        gdocid = vk::doc(doc).gdocid();
        profile = vk::doc(doc).profile();
    }
    auto [con, db] = profile_of(self, profile);
    // Key and bookkeeping columns, whose contents do not belong in the field text.
    static const std::string skip[] = {"docidxid", "gdocid", "modified"};
    py::list pieces;
    py::set seen;
    // Drops repeats across all columns and tables while keeping the order of first appearance, so
    // two columns with "red;blue" and "blue" give just the lines red and blue.
    auto add = [&](py::handle piece) {
        if (seen.contains(piece)) return;
        seen.add(piece);
        pieces.append(piece);
    };
    for (auto [n, table] : py::reinterpret_borrow<py::dict>(vk::con(con).sys_docidx())) {
        // The columns by name, as the table is bound now (the administration
        // binds it anew after each change of its columns): the statement
        // always fits the table it reads.
        std::string cols;
        for (py::handle k : table.attr("c").attr("keys")()) {
            std::string name = py::str(k).cast<std::string>();
            if (name == skip[0] || name == skip[1] || name == skip[2]) continue;
            cols += (cols.empty() ? "" : ", ") + colq(k);
        }
        // A table that has only skipped columns would yield a select without a column list, which
        // is a syntax error.
        if (cols.empty()) continue;
        py::dict p;
        p["g"] = gdocid;
        py::object rs;
        try {
            rs = vk::db::run(db, "select " + cols + " from " + tname(table) + " where gdocid = :g",
                             p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            // Gives up before the stored text is touched, so a partly collected text never
            // replaces the old one.
            return py::bool_(false);
        }
        py::list keys = rs.attr("keys")();
        py::object row = rs.attr("fetchone")();
        // A document need not have a row in each index table.
        if (row.is_none()) continue;
        for (Py_ssize_t i = 0; i < py::ssize_t(py::len(keys)); ++i) {
            std::string k = py::str(keys[i]).cast<std::string>();
            if (k == skip[0] || k == skip[1] || k == skip[2]) continue;
            py::object v = col(row, i);
            if (v.is_none()) continue;
            // Tested before the general text conversion so that the text holds 05.03.2024 without
            // the time of day.
            if (is_datetime(v)) {
                add(v.attr("strftime")("%d.%m.%Y"));
                continue;
            }
            for (py::handle part : vk::split(py::str(v), ";"))
                if (PyUnicode_GET_LENGTH(part.ptr()) > 0) add(part);
        }
    }
    // With no pieces this is an empty text, and it is still written, so emptying the last field
    // also clears the old text.
    py::object text = vk::join("\n", pieces);
    const std::string t = tname(con.attr("sys_doctxt"));
    py::dict p;
    p["g"] = gdocid;
    p["t"] = text;
    try {
        py::object row =
            vk::db::run(db, vk::db::statement("select * from " + t + " where gdocid = :g", p),
                        vk::db::Fetch::One);
        // An existing row only has its fieldtxt replaced, so its other columns keep their
        // contents.
        bool update = !row.is_none() && vk::truthy(col(row, 0));
        vk::db::run(db,
                    update ? "update " + t + " set fieldtxt = :t where gdocid = :g"
                           : "insert into " + t + " (gdocid, fieldtxt) values (:g, :t)",
                    p);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return py::bool_(false);
    }
    return py::bool_(true);
}

}  // namespace vkp

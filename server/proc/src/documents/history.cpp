// History of documents and administrative changes: writing entries for one
// or several documents and reading a document's entries, newest first.
#include <Python.h>

#include <string>
#include <vector>

#include "vkproc/calls.h"
#include "dbread.h"
#include "documents/docproc.h"
#include "documents/fields.h"
#include "vk/log.h"
#include "vk/pyutil.h"
#include "vk/values.h"
#include "vk/module.h"
#include "vk/db.h"
#include "vk/text.h"
#include "vk/model.h"
#include "vk/history_tasks.h"

namespace vkp {

namespace {

// Values longer than this are stored cut; the entry keeps the whole text.
constexpr Py_ssize_t kValueLimit = 65536;

// Inserts history rows for documents and turns stored rows back into VelkornHistory objects, for
// two table layouts. write_history and read_history pick the layout by the processing object's
// version: the old one keeps its rows in a table named after the document's tblname, the newer one
// in sys_history, joined with sys_user for the name. Other versions get None. Both readers build
// entries through history_entry and also hang them on the document. Python errors from the
// statements are recovered and logged; the caller then sees False or an empty list.
vk::Logger plog(py::handle self) { return vk::Logger(vk::processing(self).log()); }

using vk::to_int;

// The documents an entry is written for: the call's ids ("1;2", a list or
// one integer) before the entry's own id.
py::list target_ids(py::handle call_ids, py::handle entry_id) {
    // The call's ids win over the entry's own: "1;2" with an entry for 5 gives [1, 2], while None
    // or an empty list gives [5]. A value of another type adds nothing and falls back in the same
    // way. The list stays empty when neither side yields an id, so write36 has to cope with that.
    py::list ids;
    if (!call_ids.is_none()) {
        if (PyUnicode_Check(call_ids.ptr())) {
            for (py::handle part : vk::split(py::reinterpret_borrow<py::str>(call_ids), ";"))
                ids.append(to_int(part));
        } else if (PyList_Check(call_ids.ptr())) {
            for (py::handle item : call_ids) ids.append(to_int(item));
        } else if (PyLong_Check(call_ids.ptr())) {
            ids.append(to_int(call_ids));
        }
    }
    if (py::len(ids) == 0 && !entry_id.is_none()) ids.append(to_int(entry_id));
    return ids;
}

// A list value joined with ";", then any value as its text; stored back on
// the entry.
py::object normalised(py::handle entry, const char* name) {
    // The setattr changes the caller's object: after a write, a member given as ["a", "b"] holds
    // "a;b". Shortening is done later on the returned text.
    py::object v = entry.attr(name);
    if (PyList_Check(v.ptr())) v = vk::join(";", v);
    if (!PyUnicode_Check(v.ptr())) v = py::str(v);
    py::setattr(entry, name, v);
    return v;
}

// Counts characters, not bytes: a text of 65536 characters comes back as the same object, one of
// 65537 loses its last character. PyUnicode_GET_LENGTH needs a str, which normalised guarantees.
py::object cut(const py::object& text) {
    if (PyUnicode_GET_LENGTH(text.ptr()) <= kValueLimit) return text;
    PyObject* o = PyUnicode_Substring(text.ptr(), 0, kValueLimit);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

py::object write36(py::object self, py::object history, py::object profile, py::object gdocid,
                   py::object logid) {
    // Having nothing to write counts as success, and this is answered before the profile is looked
    // up.
    if (history.is_none() || (PyList_Check(history.ptr()) && py::len(history) == 0))
        return py::bool_(true);
    py::list entries;
    if (PyList_Check(history.ptr()))
        entries = py::reinterpret_borrow<py::list>(history);
    else
        entries.append(history);
    auto [con, db] = profile_of(self, profile);
    const std::string table = bound_name(con, "sys_history");
    const std::string doc_table = bound_name(con, "sys_doc");
    vk::Logger log = plog(self);
    bool ok = true;
    for (py::handle entry : py::list(entries)) {
        // An element of another type is passed over without a message and does not turn the result
        // to False.
        if (!exact(entry, "VelkornHistory")) continue;
        py::object own = vk::history(entry).gdocid();
        // An entry needs a document id from at least one side and, further down, a taskid. If
        // either is lacking, the entry is logged and the result becomes False, but the entries
        // after it are still written.
        if (own.is_none() && gdocid.is_none()) {
            log.error("%s Fehler beim Schreiben eines History-Eintrags: keine gdocid", logid);
            ok = false;
            continue;
        }
        if (vk::history(entry).taskid().is_none()) {
            log.error("%s Fehler beim Schreiben eines History-Eintrags: keine taskid [%s]", logid,
                      own);
            ok = false;
            continue;
        }
        // The default user is set on the entry itself, so the insert, the update of the document
        // row and the caller all see the same user.
        if (vk::history(entry).userid().is_none()) vk::history(entry).set_userid(py::int_(1));
        py::list ids = target_ids(gdocid, own);
        // One parameter dict serves all ids of the entry. The loop over the ids replaces only
        // gdocid, so the texts are normalised and cut once.
        py::dict p;
        p["userid"] = vk::history(entry).userid();
        p["taskid"] = vk::history(entry).taskid();
        p["v1"] = cut(normalised(entry, "value1"));
        p["v2"] = cut(normalised(entry, "value2"));
        p["v3"] = cut(normalised(entry, "value3"));
        py::object date = vk::history(entry).date();
        std::string sql =
            "insert into " + table + " (gdocid, userid, taskid, value1, value2, value3";
        // Without a date the tstamp column is left out rather than sent as null, so its value is
        // up to the table definition. The parameter is added in the same branch that names it in
        // the statement; the two must stay together.
        if (!date.is_none()) {
            p["tstamp"] = date;
            sql += ", tstamp) values (:gdocid, :userid, :taskid, :v1, :v2, :v3, :tstamp)";
        } else {
            sql += ") values (:gdocid, :userid, :taskid, :v1, :v2, :v3)";
        }
        // Each id has its own try: with ids 1, 2 and 3, a failing insert for 2 is logged, 1 and 3
        // still get their rows, and the result is False.
        for (py::handle id : ids) {
            p["gdocid"] = id;
            try {
                vk::db::run(db, sql, p);
                log.debug("%s History-Eintrag für [%s] geschrieben", logid, id);
            } catch (py::error_already_set& e) {
                vk::recover(e);
                log.exception(e, "%s Fehler beim Schreiben eines History-Eintrags für [%s]", logid,
                              id);
                ok = false;
            }
        }
        // Administrator entries belong to no document.
        if (py::len(ids) == 0 || (py::len(ids) == 1 && equals_int(ids[0], 0))) continue;
        // One update sets the user on all documents of the entry, including an id whose insert has
        // just failed. The ids are bound in the same dict that already carries uid.
        py::dict q;
        q["uid"] = vk::history(entry).userid();
        py::object st = vk::db::statement("update " + doc_table +
                                              " set modified_userid = :uid where gdocid in (" +
                                              vk::db::in_list("g", ids, q) + ")",
                                          q);
        try {
            vk::db::run(db, st);
        } catch (py::error_already_set& e) {
            // A failing update is logged but leaves ok as it was: the result speaks for the
            // history rows, not for modified_userid.
            vk::recover(e);
            log.exception(e, "%s Fehler beim Aktualisieren des Modified Date",
                          vk::processing(self).name());
        }
    }
    return py::bool_(ok);
}

py::object now() {
    // datetime.now() without an argument gives local time without a time zone.
    const py::object dt = vk::imported("datetime").attr(VK_NAME("datetime"));
    return dt.attr("now")();
}

// The history table of an old-layout archive, read into the profile's
// metadata on first use; only a table the database has.
py::object history_table35(py::handle con, py::handle doc) {
    const std::string name = table_name("hst_", vk::doc(doc).tblname());
    // Checked before the metadata is asked for the table. write35 and read35 call this inside
    // their try, so a missing table ends as False or as an empty list there.
    if (!has_table(con, name)) vk::raise_with(PyExc_KeyError, "no table " + name);
    return vk::con(con).meta().attr("table")(name);
}

py::object write35(py::object self, py::object doc, py::object msg, py::object userid,
                   py::object taskid, py::object logid) {
    if (!exact(doc, "VelkornDocument")) return py::none();
    py::object docid = vk::doc(doc).docid();
    // Gives up only when message and document id are both empty; an empty message for document 7
    // still writes a row.
    if (!vk::truthy(msg) && !vk::truthy(docid)) return py::none();
    auto [con, db] = profile_of(self, vk::doc(doc).profile());
    // The user is the one passed in, else the document's own, else 0. Only None counts as missing,
    // so a passed 0 is kept and the document is not asked.
    if (userid.is_none()) {
        py::object own = vk::doc(doc).userid();
        userid = vk::truthy(own) ? own : py::int_(0);
    }
    if (taskid.is_none()) taskid = py::int_(0);
    vk::Logger log = plog(self);
    try {
        py::object table = history_table35(con, doc);
        py::dict v;
        // The keys have to be the column names of the archive's table, because the insert is built
        // from the table object and not from a text.
        v["Task_Info"] = msg;
        v["Task"] = taskid;
        v["USR_ID"] = userid;
        v["DOC_ID"] = docid;
        v["TStamp"] = now();
        vk::db::retried(con, db, table.attr("insert")(v));
        log.debug("%s History-Eintrag für [%s] geschrieben: %s", logid, vk::doc(doc).gdocid(), msg);
        return py::bool_(true);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "%s Fehler beim Schreiben eines History-Eintrags für [%s]: %s", logid,
                      vk::doc(doc).gdocid(), msg);
        return py::bool_(false);
    }
}

}  // namespace

py::object write_history(py::object self, py::object doc, py::object msg, py::object userid,
                         py::object taskid, py::object history, py::object profile,
                         py::object gdocid, py::object logid) {
    // The layouts use different arguments: the old one doc, msg, userid and taskid, the newer one
    // history, profile and gdocid. Those of the other layout are ignored, so under the newer
    // layout a call with only doc and msg writes no row and returns True.
    py::object v = vk::processing(self).version();
    if (old_schema(v)) return write35(self, doc, msg, userid, taskid, logid);
    if (schema36(v)) return write36(self, history, profile, gdocid, logid);
    return py::none();
}

namespace {

// A new entry with the values of one row.  A new entry's members are plain
// stored values, so they are written into its dict by their stored names;
// the document id goes in as the property would take it (a whole number,
// raising for a value that is none).
py::object history_entry(py::handle gdocid, py::handle userid, py::handle date, py::handle taskid,
                         py::handle v1, py::handle v2, py::handle v3, py::handle username) {
    py::object h = prototype(mod().history_entries, "VelkornHistory")();
    // This is a new reference to the instance's own dict, so a write into d is a write into h and
    // no property setter runs.
    py::object d = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(h.ptr(), nullptr));
    if (!d) throw py::error_already_set();
    PyObject* id = PyNumber_Long(gdocid.ptr());
    if (!id) throw py::error_already_set();
    const py::object whole = py::reinterpret_steal<py::object>(id);
    // The array holds borrowed handles, so `whole` must live until the loop is done; from then on
    // the dict has its own references.
    const std::pair<py::handle, py::handle> members[] = {
        {VK_NAME("_gdocid"), whole}, {VK_NAME("userid"), userid},    {VK_NAME("_date"), date},
        {VK_NAME("taskid"), taskid}, {VK_NAME("value1"), v1},        {VK_NAME("value2"), v2},
        {VK_NAME("value3"), v3},     {VK_NAME("username"), username}};
    for (const auto& [name, value] : members)
        if (PyDict_SetItem(d.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
    return h;
}

// Instances of subclasses count as well. PyObject_IsInstance reports an error as -1 with a Python
// exception set, which must be raised and not be read as true.
bool is_base_object(py::handle v) {
    const py::object cls = vk::imported("velkorn_baseobj").attr(VK_NAME("VelkornBaseObject"));
    int r = PyObject_IsInstance(v.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object read36(py::object self, py::object doc, py::object gdocid, py::object userid,
                  py::object taskid, py::object profile, py::object params) {
    py::list out;
    // The id is settled in steps, a later one replacing an earlier one: the argument, the
    // document's own, "gdocid" and then "gdocid_neg" from params. If none of them gives an id, 0
    // is used.
    if (is_base_object(doc)) gdocid = vk::doc(doc).gdocid();
    auto [con, db] = profile_of(self, profile);
    bool negated = false;
    py::object limit = py::int_(1000), offset = py::int_(0), from = py::none(), to = py::none();
    // Returns a null object for a missing key, and the conditions below test for just that. A key
    // with a falsy value still counts as given: {"userid": 0} restricts the rows to user 0.
    auto param = [&](const char* key) -> py::object {
        if (params.is_none()) return py::object();
        py::str k(key);
        if (!vk::contains(params, k)) return py::object();
        return params[k];
    };
    if (py::object u = param("userid")) userid = to_int(u);
    if (py::object g = param("gdocid"))
        gdocid = to_int(g);
    else if (gdocid.is_none())
        gdocid = py::int_(0);
    // Turns the search round: {"gdocid_neg": 0} gives "h.gdocid <> 0", the entries of all ids but
    // 0.
    if (py::object g = param("gdocid_neg")) {
        gdocid = to_int(g);
        negated = true;
    }
    if (py::object l = param("limit")) limit = to_int(l);
    if (py::object o = param("offset")) offset = to_int(o);
    if (py::object f = param("datefrom")) from = f;
    if (py::object t = param("dateto")) to = t;
    try {
        const std::string h = bound_name(con, "sys_history");
        const std::string u = bound_name(con, "sys_user");
        py::dict p;
        p["g"] = gdocid;
        // Of the user only what the entry takes (the username stays the
        // tenth column).
        std::string sql = "select h.*, u.userid, u.username from " + h + " h join " + u +
                          " u on h.userid = u.userid where h.gdocid " +
                          (negated ? "<> :g" : "= :g");
        // None means no filter, while 0 is a value like others. Each filter adds its text and its
        // parameter together, so the statement names no unbound parameter. Both date bounds are
        // inclusive.
        if (!userid.is_none()) {
            p["u"] = userid;
            sql += " and h.userid = :u";
        }
        if (!taskid.is_none()) {
            p["t"] = taskid;
            sql += " and h.taskid = :t";
        }
        if (!from.is_none()) {
            p["df"] = from;
            sql += " and h.tstamp >= :df";
        }
        if (!to.is_none()) {
            p["dt"] = to;
            sql += " and h.tstamp <= :dt";
        }
        // limit and offset are integers here, never text of the caller
        sql += " order by h.tstamp desc, h.historyid desc limit " +
               py::str(limit).cast<std::string>() + " offset " +
               py::str(offset).cast<std::string>();
        py::object rows = vk::db::retried(con, db, vk::db::statement(sql, p), vk::db::Fetch::All,
                                          [](py::error_already_set&) {});
        // Returns before set_history, so a document without matching rows keeps the history it
        // had. read35 sets an empty list in that case.
        if (py::len(rows) == 0) return out;
        // The result and the document's history are two lists with the same entry objects:
        // appending to one does not show in the other, changing an entry does.
        py::list target;
        if (!doc.is_none()) vk::doc(doc).set_history(target);
        for (py::handle row : rows) {
            // Columns are taken by position, counted from 0: h.* fills 0 to 7, u.userid is 8 and
            // u.username 9. Another column in sys_history would shift the name, so table, select
            // and these numbers must change together.
            py::object e = history_entry(col(row, 1), col(row, 2), col(row, 3), col(row, 4),
                                         col(row, 5), col(row, 6), col(row, 7), col(row, 9));
            out.append(e);
            if (!doc.is_none()) target.append(e);
        }
        return out;
    } catch (py::error_already_set& e) {
        // A failure gives a new empty list and not the entries gathered so far, so the result
        // alone does not tell an error from an empty history.
        vk::recover(e);
        plog(self).exception(e, "Fehler beim Lesen der History-Einträge für [%s]", gdocid);
        return py::list();
    }
}

py::object read35(py::object self, py::object doc, py::object userid, py::object taskid) {
    // The old layout cannot be read by id alone: table name, profile and docid all come from the
    // document.
    if (!exact(doc, "VelkornDocument")) return py::none();
    py::list out;
    auto [con, db] = profile_of(self, vk::doc(doc).profile());
    try {
        py::object table = history_table35(con, doc);
        py::dict p;
        // Rows are found by docid, the document's number in its archive's table; gdocid only goes
        // into the entries built below.
        p["d"] = vk::doc(doc).docid();
        std::string sql =
            "select * from " + vk::db::quoted(py::str(table.attr("name"))) + " where DOC_ID = :d";
        if (!userid.is_none()) {
            p["u"] = userid;
            sql += " and USR_ID = :u";
        }
        if (!taskid.is_none()) {
            p["t"] = taskid;
            sql += " and Task = :t";
        }
        // There is no limit here, so the document's whole matching history is loaded at once.
        sql += " order by TStamp desc";
        py::object rows = vk::db::retried(con, db, vk::db::statement(sql, p), vk::db::Fetch::All,
                                          [](py::error_already_set&) {});
        py::list target;
        vk::doc(doc).set_history(target);
        py::object gdocid = vk::doc(doc).gdocid();
        for (py::handle row : rows) {
            // An old row has a single text, which becomes value1; value2 and value3 stay empty and
            // the username is None. The entry's taskid is fixed to text_one, as the Task column
            // serves only as a filter.
            py::object e =
                history_entry(gdocid, colname(row, "USR_ID"), colname(row, "TStamp"),
                              py::int_(vk::code(vk::Task::text_one)), colname(row, "Task_Info"),
                              py::str(""), py::str(""), py::none());
            out.append(e);
            target.append(e);
        }
        plog(self).debug("History für [%s] gelesen", gdocid);
        return out;
    } catch (py::error_already_set& e) {
        vk::recover(e);
        plog(self).exception(e, "Fehler beim Lesen der History-Einträge für [%s]",
                             vk::doc(doc).gdocid());
        return py::list();
    }
}

}  // namespace

py::object read_history(py::object self, py::object doc, py::object gdocid, py::object userid,
                        py::object taskid, py::object profile, py::object params) {
    // In the old layout gdocid, profile and params have no effect, so limit, offset and date
    // bounds work in the newer layout only.
    py::object v = vk::processing(self).version();
    if (old_schema(v)) return read35(self, doc, userid, taskid);
    if (schema36(v)) return read36(self, doc, gdocid, userid, taskid, profile, params);
    return py::none();
}

}  // namespace vkp

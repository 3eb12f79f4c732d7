// Creating a new document in the per-archive layout: its global id in
// sys_gdocid and its row in the archive's own table.
#include <Python.h>

#include <chrono>
#include <string>

#include "docproc.h"
#include "docwrite.h"
#include "fields.h"
#include "vk/log.h"
#include "vk/pyutil.h"

namespace vkp {

namespace {

// The archive's row by id, retried once through the profile after a failure.
py::object arc_row35(py::handle self, py::handle con, py::handle db, const char* column, py::handle value,
                     py::handle logid) {
    // `column` goes into the SQL as text and only `value` is bound, so `column` must be a name
    // fixed in code, such as ARC_Name or ARC_ID.
    py::dict p;
    p["v"] = value;
    py::object st = statement("select * from " + tname(con.attr("sys_arc")) + " where " + column + " = :v", p);
    try {
        return fetch(db, st, Fetch::One);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vk::Logger(self.attr("log")).exception(e, "%s error in _doc.create", logid);
    }
    // A failure of this second attempt reaches the caller: the lookup by name then goes on with no
    // archive id, the lookup by id with an unset row.
    return retry(con, db, st, Fetch::One);
}

// The archive's own table, bound once and kept in the profile's slot.
py::object archive_table(py::handle con, const std::string& name) {
    // The slot holds one table, so the name is compared before it is used again. Creating
    // documents in two archives by turns reflects a table on each change.
    py::object cached = py::getattr(con, "arc_tbl", py::none());
    if (!cached.is_none() && py::str(cached.attr("name")).cast<std::string>() == name) return cached;
    if (!has_table(con, name)) raise_py(PyExc_KeyError, "no table " + name);
    py::object t = con.attr("meta").attr("reflect_table")(name);
    con.attr("arc_tbl") = t;
    return t;
}

}  // namespace

py::object create35(py::object self, py::object doc, py::object arcid, py::object logid) {
    if (!exact(doc, "VelkornDocument")) return py::none();
    py::object name = doc.attr("profile");
    auto [con, db] = profile_of(self, name);
    // A document without a profile name takes the name of the profile that was picked for it.
    if (!vk::truthy(name)) doc.attr("profile") = con.attr("profile");
    vk::Logger log(self.attr("log"));
    bind_lazily(con, "sys_gdocid", "sys_gdocid");
    // An id of 0 counts as missing too. The archive named in the profile's `undistributed` then
    // takes the document; without such a name the id stays as it is and fails the type check
    // below.
    if (arcid.is_none() || !vk::truthy(arcid)) {
        py::object u = py::getattr(con, "undistributed", py::none());
        if (vk::truthy(u)) {
            try {
                py::object row = arc_row35(self, con, db, "ARC_Name", u, logid);
                log.debug("%s %s ", logid, py::str(row));
                arcid = row.is_none() ? py::object(py::none()) : col(row, 0);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                arcid = py::none();
            }
        }
    }
    // Python's bool is a subclass of int, so True has to be turned away separately or it could
    // pass for archive 1.
    if (!is_int(arcid) || PyBool_Check(arcid.ptr())) {
        doc.attr("gdocid") = py::none();
        doc.attr("arcid") = py::none();
        arcid_not_found(doc, con);
    }
    // The archive is read before anything is written, so an archive id
    // without an archive leaves no global id behind.
    py::object arc;
    try {
        arc = arc_row35(self, con, db, "ARC_ID", arcid, logid);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log.exception(e, "%s error in _doc.create", logid);
    }
    // `arc` is still a null object when the lookup threw, and None when no row matched; the null
    // test must come first.
    if (!arc || arc.is_none()) {
        doc.attr("gdocid") = py::none();
        doc.attr("arcid") = py::none();
        arcid_not_found(doc, con);
    }
    {
        // The id column is named only when the document brings an id; otherwise the database
        // assigns one. For archive 7 the column list is "arc_id" with ":arc_id"; with id 12
        // supplied it is "arc_id, gdoc_id" with ":arc_id, :gdoc_id".
        py::dict cols;
        cols["arc_id"] = arcid;
        py::object supplied = doc.attr("gdocid");
        if (!supplied.is_none()) cols["gdoc_id"] = supplied;
        std::string names, values;
        py::dict p;
        for (auto [k, v] : cols) {
            std::string n = py::str(k).cast<std::string>();
            p[py::str(n)] = v;
            names += (names.empty() ? "" : ", ") + n;
            values += (values.empty() ? ":" : ", :") + n;
        }
        try {
            py::object r = exec(db, "insert into " + tname(con.attr("sys_gdocid")) + " (" + names + ") values (" +
                                        values + ")",
                                p);
            doc.attr("gdocid") = r.attr("lastrowid");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            log.exception(e, "%s error in _doc.create", logid);
            // Unlike the other statements here, this insert gets no second attempt, and the
            // document keeps the ids it came with.
            return py::none();
        }
    }
    try {
        py::object g = doc.attr("gdocid");
        // The type is tested first so that a None from `lastrowid` never reaches the integer
        // conversion.
        if (is_int(g) && py::int_(g) > py::int_(0)) {
            doc.attr("encoding") = con.attr("db_encoding");
            // Archive id, table name and archive are kept on `self` as well, so they describe the
            // document created last.
            self.attr("arcid") = arcid;
            doc.attr("arcid") = arcid;
            // Columns are taken by position from a "select *", so this depends on the column order
            // of sys_arc: 0 is the id, 2 the archive, 3 the table name.
            self.attr("tblname") = col(arc, 3);
            doc.attr("tblname") = col(arc, 3);
            self.attr("archive") = col(arc, 2);
            doc.attr("archive") = col(arc, 2);
            const auto start = std::chrono::steady_clock::now();
            py::object table = archive_table(con, table_name("arc_", doc.attr("tblname")));
            log.debug("%s %s arc_tbl %s", logid,
                      py::float_(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()),
                      table.attr("name"));
            py::object user = doc.attr("user");
            // Only an empty text becomes "System"; a user of None is bound as it stands. The type
            // test must precede the length macro, which requires a str.
            if (PyUnicode_Check(user.ptr()) && PyUnicode_GET_LENGTH(user.ptr()) == 0) doc.attr("user") = py::str("System");
            if (doc.attr("date").is_none()) doc.attr("date") = now_seconds();
            py::dict p;
            p["u"] = doc.attr("user");
            p["t"] = doc.attr("date");
            p["g"] = doc.attr("gdocid");
            p["n"] = doc.attr("title");
            py::object st = statement("insert into " + tname(table) +
                                          " (USR_NAME, TStamp, gdoc_id, DISP_NAME) values (:u, :t, :g, :n)",
                                      p);
            log.debug("%s %s", logid, st.attr("text"));
            py::object r;
            try {
                r = db.attr("execute")(st);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                log.exception(e, "%s error in _doc.create", logid);
                // If this attempt throws as well, the handler at the end clears both ids on the
                // document.
                r = con.attr("try_again")(py::arg("sql") = st, py::arg("db") = db);
            }
            doc.attr("_docid") = r.attr("lastrowid");
            py::object docid = doc.attr("_docid");
            // The row number from the archive's table is written back to sys_gdocid, where
            // `gdocid_by_docid` finds the global id from archive id and document id.
            if (is_int(docid) && py::int_(docid) > py::int_(0)) {
                py::dict q;
                q["d"] = docid;
                q["g"] = doc.attr("gdocid");
                py::object up = statement("update " + tname(con.attr("sys_gdocid")) +
                                              " set doc_id = :d where gdoc_id = :g",
                                          q);
                try {
                    db.attr("execute")(up);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    log.exception(e, "%s error in _doc.create", logid);
                    con.attr("try_again")(py::arg("sql") = up, py::arg("db") = db);
                }
            }
            fill_field_maps(self, con, db, doc, "statusdict");
        } else {
            // Without a positive global id nothing is written to the archive's table.
            doc.attr("gdocid") = py::none();
            doc.attr("arcid") = py::none();
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log.exception(e, "%s error in _doc.create", logid);
        doc.attr("gdocid") = py::none();
        doc.attr("arcid") = py::none();
        arcid_not_found(doc, con);
    }
    log.debug("%s neue gdocid [%s]", logid, doc.attr("gdocid"));
    // True is also returned after the branch that cleared the ids, so a caller has to look at the
    // document's `gdocid` to know whether it was created.
    return py::bool_(true);
}

}  // namespace vkp

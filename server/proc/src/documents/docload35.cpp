// Loading a document from the old layout: one set of tables per archive,
// named after the archive's table name.
#include <Python.h>

#include <chrono>
#include <string>

#include "dbread.h"
#include "documents/docload.h"
#include "documents/docproc.h"
#include "documents/fields.h"
#include "vk/log.h"
#include "vk/pyutil.h"
#include "vk/db.h"
#include "vk/model.h"

namespace vkp {

namespace {

// A per-archive table of the document; its name comes from stored data, so
// only a table the database has is used.
std::string archive_table(py::handle con, const char* prefix, py::handle stem) {
    std::string name = table_name(prefix, stem);
    // A missing table raises KeyError here, before any statement is built on its name. Every
    // caller runs inside the try block of load35, which logs the error and ends the load with
    // None.
    if (!has_table(con, name)) vk::raise_with(PyExc_KeyError, "no table " + name);
    // A table name cannot be a bound parameter, so it goes into the statement text and has to be
    // quoted there.
    return vk::db::quoted(name);
}

// The steady clock does not jump when the system time is set, so the durations in the log cannot
// come out negative.
double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// One load of the old layout: the steps in the order they run, each over
// the rows of the document located first.
struct Load35 {
    // load35 fills this struct by position, so the order of the members and the order of its
    // initialiser must change together.
    py::object self, doc, con, db, logid, id;
    unsigned bits;
    vk::Logger log;
    py::object docid, stem;  // the document's id in its archive and the archive's table stem
    // Both dicts start empty and are filled by locate. The later statements bind :g from pg and :d
    // from pd, so no other step may run before it.
    py::dict pg, pd;         // {g: gdocid}, {d: docid}

    // A level is a bit position, not a mask: level 3 is present when bits has 8 set.
    bool has(Level l) const { return (bits & (1u << l)) != 0; }

    // Runs a statement through the retry helper and reports an error with the document's id. Where
    // a step needs its own log line, it uses logged instead.
    py::object guarded(const std::string& sql, const py::dict& p, vk::db::Fetch f) {
        py::object st = vk::db::statement(sql, p);
        return vk::db::retried(con, db, st, f, [&](py::error_already_set& e) {
            log.exception(e, "Fehler beim Laden des Dokuments %s", id);
        });
    }
    template <typename Line>
    py::object logged(const std::string& sql, const py::dict& p, vk::db::Fetch f, Line&& line) {
        // The statement object is kept in a local so that the error handler can be given the same
        // one and write its text to the log.
        py::object st = vk::db::statement(sql, p);
        return vk::db::retried(con, db, st, f, [&](py::error_already_set& e) { line(e, st); });
    }
    void query_line(py::error_already_set& e, py::handle st) {
        log.exception(e, "%s Fehler bei der Datenbankabfrage %s", logid, stmt_text(st));
    }
    // The test is done on Python integers, so masks wider than a C long work too. With status 5,
    // mask 4 gives 4 and thus true, and mask 2 gives 0 and thus false. The status must have been
    // set by base first.
    bool status_bit(py::handle mask) {
        PyObject* o = PyNumber_And(vk::doc(doc).status().ptr(), mask.ptr());
        if (!o) throw py::error_already_set();
        return vk::truthy(py::reinterpret_steal<py::object>(o));
    }

    // One record of class `cls` from a row, for this document, at the end
    // of `list`.
    void append_record(py::handle row, const char* cls,
                       std::initializer_list<std::pair<const char*, long>> map, py::handle list) {
        // The numbers in the map are zero-based column positions of a "select *" row, so a changed
        // column order in the table means changing the maps of the callers.
        py::object r = make(cls);
        fill(r, row, map);
        r.attr("gdocid") = id;
        list.attr("append")(r);
    }

    bool locate();
    py::object archive_row();
    void base(const py::object& row);
    void fields(const py::object& row);
    void tags_and_links();
    void states();
    void checkout();
    void sap();
    void svn();
    void commentary();
};

// The document's archive and its id there; false when there is none.
bool Load35::locate() {
    pg["g"] = id;
    // The positions read below count across both tables: the columns of sys_gdocid come first,
    // then those of sys_arc. A column added to sys_gdocid would shift the positions taken from
    // sys_arc. As this is an inner join, an id whose archive row is gone also counts as not found.
    py::object located = guarded(
        "select g.*, a.* from sys_gdocid g join sys_arc a on g.arc_id = a.ARC_ID"
        " where g.gdoc_id = :g",
        pg, vk::db::Fetch::One);
    if (located.is_none()) {
        log.warning("%s kein Dokument mit der ID [%s] gefunden", logid, id);
        return false;
    }
    log.debug("%s %s", logid, located);
    vk::doc(doc).set_arcid(col(located, 1));
    docid = col(located, 2);
    vk::doc(doc).set_docid(docid);
    vk::doc(doc).set_archive(col(located, 5));
    stem = col(located, 6);
    vk::doc(doc).set_tblname(stem);
    vk::doc(doc).set_encoding(con.attr("db_encoding"));
    // The statements on the archive's own tables look the document up by this id, not by the
    // global one in pg.
    pd["d"] = docid;
    return true;
}

// The document's row of its archive table, none when it has none.
py::object Load35::archive_row() {
    // Both durations logged below count from here, so the second includes the time of the first.
    auto started = std::chrono::steady_clock::now();
    const std::string arc = archive_table(con, "arc_", stem);
    // The archive-table definition is shared with the profile's other
    // old-layout operations; filled once, never replaced.
    if (py::getattr(con, "arc_tbl", py::none()).is_none())
        con.attr("arc_tbl") = con.attr("meta").attr("reflect_table")(table_name("arc_", stem));
    log.debug("%s %s", logid, seconds_since(started));
    py::object row = guarded("select * from " + arc + " where doc_id = :d", pd, vk::db::Fetch::One);
    log.debug("%s %s", logid, seconds_since(started));
    return row;
}

// Copies the archive row into the document. The status has to be in place before the progress bit
// is tested, and user and userid before the user look-up.
void Load35::base(const py::object& row) {
    // For text columns: NULL becomes an empty string, so readers of these attributes get no None
    // from the row.
    auto text = [&](const char* name, const char* attr) {
        py::object v = colname(row, name);
        py::setattr(doc, attr, v.is_none() ? py::object(py::str("")) : v);
    };
    // For ids, date, hash and status: NULL stays None and can be told from a real value.
    auto kept = [&](const char* name, const char* attr) {
        py::setattr(doc, attr, colname(row, name));
    };
    text("DOC_LOC", "docloc");
    text("EXT_LOC", "extloc");
    text("ORI_LOC", "oriloc");
    text("USR_NAME", "user");
    text("DISP_NAME", "title");
    kept("USR_ID", "userid");
    kept("TStamp", "date");
    kept("SHA1", "sha1");
    py::object full = colname(row, "DOC_TXT");
    vk::doc(doc).ftx().attr("text") = full.is_none() ? py::object(py::str("")) : full;
    kept("DOC_STATE", "status");
    py::object user = vk::doc(doc).user();
    // A user name stored with the id 0 is resolved through the connection. When no such user is
    // found, the id stays 0.
    if (vk::truthy(user) && equals_int(vk::doc(doc).userid(), 0)) {
        py::object u = con.attr("read_user")(py::arg("db") = db, py::arg("name") = user);
        if (!u.is_none()) vk::doc(doc).set_userid(vk::user(u).id());
    }
    // Without a status neither the progress flag nor the archive's states can be worked out, so
    // the load stops here. Attributes set above stay on the document.
    if (vk::doc(doc).status().is_none()) vk::raise_with(PyExc_TypeError, "DOC_STATE is NULL");
    // Bit 1 is the progress flag. The archive's own states begin at bit 2, see states.
    vk::doc(doc).set_in_progress(py::bool_(status_bit(py::int_(1))));
    if (vk::doc(doc).version().is_none()) vk::doc(doc).set_version(vk::processing(self).version());
}

// The archive's field definitions with the document's values.
void Load35::fields(const py::object& row) {
    // The arguments are positional: no user or group filter, items loaded, no ordering by name, no
    // grid columns. For an old-layout connection the definitions come from the archive's cfg_
    // table, and a missing table gives an empty dict, so the loop below does nothing.
    py::object fields = get_addfields(self, con, db, doc, py::none(), py::none(), py::bool_(true),
                                      py::bool_(false), logid, py::bool_(false));
    vk::doc(doc).set_fields(fields);
    for (py::handle f : fields.attr("values")()) {
        py::object name = vk::addfield(f).add();
        // A definition without a column of its name in the archive table leaves its field as it
        // was built.
        if (!vk::truthy(row.attr("has_key")(name))) continue;
        // The temporary string lives until the end of this full expression, long enough for the
        // call that gets its c_str. Do not split the pointer off into a variable.
        py::object v = colname(row, py::str(name).cast<std::string>().c_str());
        // Empty values such as None, an empty string or 0 are not written, so the field then keeps
        // the value it was built with.
        if (vk::truthy(v)) vk::addfield(f).set_value(v);
    }
}

void Load35::tags_and_links() {
    py::object tags = vk::doc(doc).tags();
    for (py::handle r :
         guarded("select DOC_SLW from " + archive_table(con, "slw_", stem) + " where doc_id = :d",
                 pd, vk::db::Fetch::All)) {
        py::object w = col(r, 0);
        // The list may already hold tags, so each word is added only when it is not there yet.
        if (!vk::contains(tags, w)) tags.attr("append")(w);
    }
    py::dict pl;
    // A document id is unique only within its archive, so the link table is searched by archive
    // and document id together.
    pl["a"] = vk::doc(doc).arcid();
    pl["d"] = docid;
    py::object links = vk::doc(doc).links();
    for (py::handle r :
         guarded("select distinct ref_name from sys_doclnk where arc_id = :a and doc_id = :d", pl,
                 vk::db::Fetch::All))
        links.attr("append")(col(r, 0));
}

// The archive's states, each true when its bit of the document's status is set.
void Load35::states() {
    // The order is essential: a state's bit follows from the place of its row in this result, not
    // from the value of its sts_id.
    py::object rows =
        guarded("select * from " + archive_table(con, "sts_", stem) + " order by sts_id",
                py::dict(), vk::db::Fetch::All);
    py::object dict = vk::doc(doc).statusdict();
    // The first row tests mask 2, the second 4, the third 8. A status of 5 therefore means in
    // progress, first state false, second state true.
    py::int_ one(1), mask(2);
    for (py::handle r : rows) {
        dict[col(r, 1)] = py::bool_(status_bit(mask));
        mask = py::int_(py::reinterpret_steal<py::object>(PyNumber_Lshift(mask.ptr(), one.ptr())));
    }
}

void Load35::checkout() {
    py::object lock =
        logged("select * from sys_doclock where gdoc_id = :g", pg, vk::db::Fetch::One,
               [&](py::error_already_set& e, py::handle) {
                   log.exception(e, "%s konnte Ausgecheckt Status nicht ermitteln [%s]", logid, id);
               });
    // No lock row means not checked out, and the document's checkout attributes are left
    // untouched.
    if (lock.is_none()) return;
    vk::doc(doc).set_is_checkout(true);
    vk::doc(doc).set_checkout_userid(col(lock, 4));
}

void Load35::sap() {
    // The step is skipped unless the level asks for it and the connection has a sys_sap that is
    // not None. The default covers a connection without that attribute.
    if (!has(L_SAP) || py::getattr(con, "sys_sap", py::none()).is_none()) return;
    py::object list = vk::doc(doc).sap();
    for (py::handle r :
         logged("select * from sys_sap where gdoc_id = :g order by sap_id", pg, vk::db::Fetch::All,
                [&](py::error_already_set&e, py::handle st) { query_line(e, st); })) {
        append_record(r, "VelkornSAPField",
                      {{"sap_id", 0},
                       {"sap_contrep", 3},
                       {"sap_docid", 4},
                       {"sap_compid", 5},
                       {"sap_docprot", 6},
                       {"sap_docstatus", 7},
                       {"sap_tstampc", 8},
                       {"sap_tstampm", 9},
                       {"sap_content_path", 10},
                       {"sap_content_type", 11},
                       {"sap_charset", 12},
                       {"sap_version", 13}},
                      list);
    }
}

void Load35::svn() {
    if (!has(L_SVN) || py::getattr(con, "sys_svn", py::none()).is_none()) return;
    py::object list = vk::doc(doc).svn_history();
    // Sorted by version, so the history list grows from the lowest version to the highest.
    for (py::handle r : logged("select * from sys_svn where GDOC_ID = :g order by SVN_VERSION", pg,
                               vk::db::Fetch::All, [&](py::error_already_set&e, py::handle st) {
                                   query_line(e, st);
                               })) {
        append_record(r, "VelkornSvnField",
                      {{"svn_id", 0},
                       {"svn_link", 4},
                       {"svn_version", 5},
                       {"svn_revision", 6},
                       {"svn_date", 7},
                       {"svn_info", 8}},
                      list);
    }
}

void Load35::commentary() {
    // Only the level is tested here. If the archive has no com_ table, archive_table raises and
    // the whole load returns None, although the earlier steps have already filled the document.
    if (!has(L_COMMENTARY)) return;
    py::object list = vk::doc(doc).commentary();
    for (py::handle r : logged("select * from " + archive_table(con, "com_", stem) +
                                   " where doc_id = :d order by tstamp desc",
                               pd, vk::db::Fetch::All, [&](py::error_already_set&e, py::handle) {
                                   log.exception(e, "%s konnte Kommentare nicht lesen [%s]", logid,
                                                 docid);
                               })) {
        append_record(r, "VelkornCommentary",
                      {{"id", 0}, {"userid", 4}, {"tstamp", 5}, {"comment", 6}}, list);
    }
}

}  // namespace

py::object load35(py::object self, py::object doc, py::object gdocid, py::object level,
                  py::object logid) {
    // Python's bool is a subclass of int, so True would pass as id 1 without the extra test. A
    // non-empty value of another type, such as a text, is ignored and the document's own id is
    // used.
    if (vk::truthy(gdocid) && PyLong_Check(gdocid.ptr()) && !PyBool_Check(gdocid.ptr()))
        replace_gdocid(doc, py::int_(gdocid));
    else if (!vk::truthy(gdocid) && vk::doc(doc).gdocid().is_none())
        return py::none();
    auto [con, db] = profile_link(self, doc);
    // Read back from the document, so that an id passed in and one already there take the same
    // path from here on.
    py::object id = vk::doc(doc).gdocid();
    if (db.is_none() || con.is_none() || id.is_none() || equals_int(id, 0)) return py::none();
    Load35 l{self,
             doc,
             con,
             db,
             logid,
             id,
             level_bits(level),
             vk::Logger(vk::processing(self).log()),
             py::none(),
             py::none(),
             py::dict(),
             py::dict()};
    try {
        // The steps depend on each other: locate gives the ids and the table stem, archive_row the
        // row for base and fields, and base the status that states reads.
        if (!l.locate()) return py::none();
        py::object row = l.archive_row();
        if (row.is_none()) return py::none();
        l.base(row);
        l.fields(row);
        l.tags_and_links();
        l.states();
        l.checkout();
        l.sap();
        if (l.has(L_HISTORY))
            vk::doc(doc).set_history(read_history(self, doc, py::none(), py::none(), py::none(),
                                                  py::none(), py::none()));
        l.svn();
        l.commentary();
    } catch (py::error_already_set& e) {
        // Any Python error of a step ends the load with None. Nothing is rolled back, so the
        // document keeps what the steps before it have set.
        vk::recover(e);
        l.log.exception(e, "Allgemeiner Fehler beim Laden des Dokuments [%s]", id);
        return py::none();
    }
    return py::bool_(true);
}

}  // namespace vkp

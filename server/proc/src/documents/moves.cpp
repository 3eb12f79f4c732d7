// Re-filing a document into another archive (`sortto`) and moving it there
// with its metadata (`move`), in both table layouts.
//
// Rules:
// - Values travel as bound parameters; table names are formed from the
//   archive's stored table name through `table_name` (never request text).
// - The old layout inserts the document's new archive row before it deletes
//   the old one, so a failing insert loses nothing; metadata is copied before
//   the source rows are deleted.
// - The per-archive table is resolved once per operation and kept for all its
//   statements (the profile's `arc_tbl` is shared by all threads).
#include <Python.h>

#include <chrono>
#include <string>

#include "dbread.h"
#include "documents/docproc.h"
#include "documents/docwrite.h"
#include "documents/fields.h"
#include "vk/log.h"
#include "vk/pyutil.h"
#include "vk/db.h"
#include "vk/text.h"
#include "vk/model.h"

namespace vkp {

namespace {

// Changes the archive a document belongs to, in the database and on the document object. sortto
// and move choose a private method by the processing object's version and call it through self. In
// the old layout sortto35 replaces the archive row, which gives the document a new docid; move35
// runs it first and then carries over the rows stored under the old ids. In the newer layout
// gdocid remains the key and only arcid changes. Both moves end with auto_links and default_name.
// None and False both occur for failures, so callers should test for True.
vk::Logger plog(py::handle self) { return vk::Logger(vk::processing(self).log()); }

// Python's bool is a subclass of int, so PyLong_Check alone would take True for the archive id 1.
bool is_integer(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

// The first archive row matching `arc`: an id when it is an integer, else a
// name pattern (LIKE).
py::object archive_row(py::handle con, py::handle db, py::handle arc, const char* id_col,
                       const char* name_col) {
    // The value is bound; only the column name goes into the text, and the callers pass it as a
    // literal. The integer 12 gives "ARC_ID = :a", the string "12" gives "ARC_Name like :a". In a
    // name, % and _ act as wildcards, and with several matches one row comes back without a
    // defined order.
    py::dict p;
    p["a"] = arc;
    std::string sql =
        std::string("select * from sys_arc where ") +
        (is_integer(arc) ? std::string(id_col) + " = :a" : std::string(name_col) + " like :a");
    return vk::db::retried(con, db, sql, p, vk::db::Fetch::One);
}

// ------------------------------------------------------------------ re-filing

py::object sortto35(py::object self, py::object doc, py::object arc) {
    if (!exact(doc, "VelkornDocument") || arc.is_none()) return py::none();
    auto [con, db] = profile_of(self, vk::doc(doc).profile());
    vk::Logger log = plog(self);
    // Both must be read before the setters below overwrite them, because the delete of the old row
    // needs the old id and the old table.
    py::object old_docid = vk::doc(doc).docid();
    py::object old_tbl = vk::doc(doc).tblname();
    py::object row = py::none();
    try {
        row = archive_row(con, db, arc, "ARC_ID", "ARC_Name");
        log.debug("%s", row);
    } catch (py::error_already_set& e) {
        // A failed lookup is treated like an unknown archive: the method returns None and the
        // document is unchanged.
        vk::recover(e);
        row = py::none();
    }
    if (row.is_none()) return py::none();
    // Keeps the values under the old archive, since fields and states are replaced below by those
    // fetched for the new one.
    py::object kept_fields = vk::doc(doc).fields(), kept_states = vk::doc(doc).statusdict();
    py::tuple values = row_values(row);
    // From here on the document names the new archive. The table lookup and the calls for fields
    // and states take it from the document, so they have to come after these setters.
    vk::doc(doc).set_arcid(at(values, 0));
    vk::doc(doc).set_archive(at(values, 2));
    vk::doc(doc).set_tblname(at(values, 3));
    auto t0 = std::chrono::steady_clock::now();
    py::object table = archive_table(con, table_name("arc_", vk::doc(doc).tblname()));
    log.debug("sortto: Tabelle gebunden in %s s",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    vk::doc(doc).set_fields(get_addfields(self, con, db, doc, py::none(), py::none(),
                                          py::bool_(false), py::bool_(false), py::str(""),
                                          py::bool_(false)));
    vk::doc(doc).set_statusdict(
        get_statefields(self, con, db, doc, py::none(), py::none(), py::bool_(false)));
    py::object fields = vk::doc(doc).fields(), params = vk::doc(doc).params();
    // A value whose field also exists in the new archive is put back there; the others go into the
    // document's params under the same key, so they remain reachable on the object.
    for (py::handle k : kept_fields.attr("keys")()) {
        py::object value = vk::addfield(kept_fields[k]).value();
        if (fields.contains(k))
            vk::addfield(fields[k]).set_value(value);
        else
            params[k] = value;
    }
    py::object states = vk::doc(doc).statusdict();
    // Only states known to the new archive are taken over; the others are dropped.
    for (py::handle k : kept_states.attr("keys")())
        if (states.contains(k)) states[k] = kept_states[k];

    // A document without a docid, or with 0, has no archive row yet, so nothing is inserted or
    // deleted and only the steps after this block run.
    if (!old_docid.is_none() && vk::truthy(old_docid)) {
        // The new row first: a failing insert leaves the old one in place.
        py::dict p;
        p["u"] = vk::doc(doc).user();
        p["t"] = vk::doc(doc).date();
        p["g"] = vk::doc(doc).gdocid();
        p["n"] = vk::doc(doc).title();
        std::string ins = "insert into " +
                          vk::db::quoted(py::str(table.attr("name")).cast<std::string>()) +
                          " (USR_NAME, TStamp, gdoc_id, DISP_NAME) values (:u, :t, :g, :n)";
        log.debug("%s", py::str(ins));
        py::object r = vk::db::retried(con, db, ins, p);
        // The key the database gave to the new row. It is held back until the delete is through
        // and becomes the document's docid after that.
        py::object new_id = r.attr("lastrowid");
        py::dict d;
        d["id"] = old_docid;
        try {
            vk::db::retried(con, db,
                            "delete from " + vk::db::quoted(table_name("arc_", old_tbl)) +
                                " where doc_id = :id",
                            d);
        } catch (py::error_already_set& e) {
            // The new row exists by now, so a failing delete is logged and the work goes on; the
            // old row then stays behind in its table.
            vk::recover(e);
            log.exception(e, "sortto: konnte alten Eintrag nicht entfernen");
        }
        vk::doc(doc).set_docid(new_id);
    }
    py::object gdocid = vk::doc(doc).gdocid();
    // sys_gdocid leads from the global id to archive and row, so it must be updated after
    // set_docid. If that fails the result is None, and move35 then stops before it touches the
    // metadata.
    if (!gdocid.is_none() && vk::truthy(gdocid)) {
        try {
            py::dict p;
            p["a"] = vk::doc(doc).arcid();
            p["d"] = vk::doc(doc).docid();
            p["g"] = gdocid;
            vk::db::retried(con, db,
                            "update sys_gdocid set arc_id = :a, doc_id = :d where gdoc_id = :g", p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log.exception(e, "sortto: konnte sys_gdocid nicht aktualisieren");
            return py::none();
        }
    }
    return py::bool_(true);
}

py::object sortto36(py::object self, py::object doc, py::object arc) {
    if (!exact(doc, "VelkornDocument")) return py::none();
    auto [con, db] = profile_of(self, vk::doc(doc).profile());
    vk::Logger log = plog(self);
    py::object row;
    try {
        row = archive_row(con, db, arc, "arcid", "arcname");
        log.debug("%s", row);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return py::bool_(false);
    }
    if (row.is_none()) return py::none();
    py::object target = col(row, 0);
    // Already in the target archive: success without an update.
    if (py_equal(vk::doc(doc).arcid(), target)) return py::bool_(true);
    // Set before the update because the parameter is read back from the document.
    vk::doc(doc).set_arcid(target);
    try {
        py::dict p;
        p["a"] = vk::doc(doc).arcid();
        p["g"] = vk::doc(doc).gdocid();
        // One column of one row is enough here, as the row is found by gdocid, which does not
        // change. Fields and states on the object are not reloaded.
        py::object r =
            vk::db::retried(con, db, "update sys_doc set arcid = :a where gdocid = :g", p);
        log.debug("%s", r);
        return py::bool_(true);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "doc.sortto: Dokument konnte nicht umsortiert werden");
        return py::bool_(false);
    }
}

// Answers the v4 names with None, so the dispatchers can call a method for versions that belong to
// neither layout.
py::object nothing(py::object, py::object, py::object) { return py::none(); }

py::object sortto(py::object self, py::object doc, py::object arc) {
    plog(self).debug("sortto archive = %s", arc);
    py::object v = vk::processing(self).version();
    // Called by name through self and not directly in C++, so a replacement under that name on the
    // object or a subclass takes effect.
    if (old_schema(v)) return self.attr(doc_priv("sortto_v3").c_str())(doc, arc);
    if (schema36(v)) return self.attr(doc_priv("sortto_v36").c_str())(doc, arc);
    return self.attr(doc_priv("sortto_v4").c_str())(doc, arc);
}

// ------------------------------------------------------------------ moves

// Link rows for the document's link fields (option bit 2, a text value).
void auto_links(py::handle con, py::handle db, py::handle doc, bool old) {
    for (py::handle f : vk::doc(doc).fields().attr("values")()) {
        py::object options = vk::addfield(f).options();
        // The options are a bit set: 6 (4 + 2) makes a link field, 5 (4 + 1) does not.
        if (options.is_none() || !(options.cast<long>() & 2)) continue;
        py::object value = vk::addfield(f).value();
        if (!PyUnicode_Check(value.ptr()) || py::len(value) == 0) continue;
        // Each part of the value becomes a row of its own: "A;B" gives a link to A and one to B.
        // The ids are read from the document, so the move must have set the new ones before.
        for (py::handle piece : vk::split(value, ";")) {
            py::dict p;
            p["n"] = piece;
            if (old) {
                p["a"] = vk::doc(doc).arcid();
                p["d"] = vk::doc(doc).docid();
                vk::db::retried(
                    con, db,
                    "insert into sys_doclnk (arc_id, doc_id, usr_id, ref_type, ref_name) "
                    "values (:a, :d, 0, 1, :n)",
                    p);
            } else {
                // The link table holds each name of a document once.
                p["g"] = vk::doc(doc).gdocid();
                vk::db::retried(con, db,
                                "insert ignore into sys_doclink (gdocid, userid, reftype, refname) "
                                "values (:g, 0, 1, :n)",
                                p);
            }
        }
    }
}

void default_name(py::handle con, py::handle db, py::handle doc, bool old, std::string& msg) {
    py::dict p;
    p["a"] = vk::doc(doc).arcid();
    // An archive without a default name gives no row, and the document keeps its name.
    py::list names =
        old ? vk::db::retried(
                  con, db,
                  "select DefDocname from sys_arc where arc_id = :a and DefDocname <> '' "
                  "and DefDocname is not null",
                  p, vk::db::Fetch::All)
            : vk::db::retried(
                  con, db,
                  "select defdocname from sys_arc where arcid = :a and defdocname <> '' "
                  "and defdocname is not null",
                  p, vk::db::Fetch::All);
    if (names.empty()) return;
    py::object defname = col(names[0], 0);
    // msg belongs to the caller, whose catch logs it; from here on an error is reported under this
    // step and no longer under the links.
    msg = "Fehler beim Setzen des Standard-Dokumentennamens";
    py::dict q;
    std::string table, key;
    if (old) {
        table = vk::db::quoted(table_name("arc_", vk::doc(doc).tblname()));
        q["k"] = vk::doc(doc).docid();
    } else {
        q["k"] = vk::doc(doc).gdocid();
    }
    py::list stored =
        old ? vk::db::retried(con, db, "select Disp_Name from " + table + " where doc_id = :k", q,
                              vk::db::Fetch::All)
            : vk::db::retried(con, db, "select docname from sys_doc where gdocid = :k", q,
                              vk::db::Fetch::All);
    if (stored.empty()) return;
    // The name is read from the database and not from the object, so it is the stored one that
    // decides. Null leaves the document as it is.
    py::object name = col(stored[0], 0);
    if (name.is_none()) return;
    std::string n = py::str(name).cast<std::string>();
    // Only a placeholder is replaced: an empty name, "Dokument" or "Document", compared exactly,
    // so "document" stays.
    if (n != "Dokument" && n != "Document" && !n.empty()) return;
    // Joins the key that q already holds from the select, so both updates find the row just
    // examined. The title on the document object is not touched.
    q["n"] = defname;
    if (old)
        vk::db::retried(con, db, "update " + table + " set Disp_Name = :n where doc_id = :k", q);
    else
        vk::db::retried(con, db, "update sys_doc set docname = :n where gdocid = :k", q);
}

py::object move35(py::object self, py::object doc, py::object arc) {
    if (!exact(doc, "VelkornDocument")) return py::none();
    std::string msg;
    auto [con, db] = profile_of(self, vk::doc(doc).profile());
    vk::Logger log = plog(self);
    // Taken before sortto_v3, which overwrites all four on the document; afterwards they are the
    // only way to the source rows.
    py::object src_arcid = vk::doc(doc).arcid(), src_docid = vk::doc(doc).docid(),
               src_tbl = vk::doc(doc).tblname(), src_name = vk::doc(doc).archive();
    py::object r = self.attr(doc_priv("sortto_v3").c_str())(doc, arc);
    // Only the object True counts as success, not just a truthy value. Otherwise the move ends
    // before any metadata is touched.
    if (!(PyBool_Check(r.ptr()) && r.ptr() == Py_True)) {
        log.warning("doc.move: Dokument konnte nicht umgelagert werden");
        return py::none();
    }
    try {
        msg.clear();
        // Runs after the re-filing, so the document already carries its new archive and docid. A
        // result other than True is only logged, and the metadata is still carried over.
        py::object w = self.attr(doc_priv("write_v3").c_str())(doc);
        if (!(PyBool_Check(w.ptr()) && w.ptr() == Py_True))
            log.warning("doc.move: Dokument konnte nicht geschrieben werden");
        py::dict p;
        p["na"] = vk::doc(doc).arcid();
        p["nd"] = vk::doc(doc).docid();
        p["oa"] = src_arcid;
        p["od"] = src_docid;
        // These tables hold rows of all archives under arc_id and doc_id, so changing the two keys
        // in place is enough. msg is set before each statement so that the catch can name the step
        // that failed.
        for (const char* t : {"sys_svn", "sys_doclnk", "sys_timer", "sys_docxs"}) {
            msg = std::string("Fehler beim Aktualisieren der ") + t;
            vk::db::retried(
                con, db,
                std::string("update ") + t +
                    " set arc_id = :na, doc_id = :nd where arc_id = :oa and doc_id = :od",
                p);
        }
        // These tables exist once per archive, so their rows have to be copied and deleted. The
        // column list serves both the insert and the select, which keeps the order equal; doc_id
        // is left out because it gets a new value.
        struct Copy {
            const char* prefix;
            const char* columns;
            const char* copied;
            const char* deleted;
        } copies[] = {
            {"slw_", "doc_slw", "Fehler beim Übertragen der Schlagwörter",
             "Fehler beim Löschen der Schlagwörter"},
            {"hst_", "usr_id, tstamp, task, task_info", "Fehler beim Übertragen der History",
             "Fehler beim Löschen der History"},
            {"com_", "DISP_NAME, USR_NAME, USR_ID, TStamp, COM_TXT",
             "Fehler beim Übertragen der Kommentare", "Fehler beim Löschen der Kommentare"},
        };
        py::dict c;
        // The new id is selected as a constant: with docid 7 before and 42 after, a source row of
        // 7 arrives as the same row under 42.
        c["nd"] = vk::doc(doc).docid();
        c["od"] = src_docid;
        for (const Copy& k : copies) {
            msg = k.copied;
            vk::db::retried(
                con, db,
                "insert into " + vk::db::quoted(table_name(k.prefix, vk::doc(doc).tblname())) +
                    " (doc_id, " + k.columns + ") select :nd, " + k.columns + " from " +
                    vk::db::quoted(table_name(k.prefix, src_tbl)) + " where doc_id = :od",
                c);
        }
        py::dict d;
        d["od"] = src_docid;
        // A second loop, so that no source row is deleted before all three copies are through. An
        // error in a copy leaves the try and skips all deletes.
        for (const Copy& k : copies) {
            msg = k.deleted;
            vk::db::retried(con, db,
                            "delete from " + vk::db::quoted(table_name(k.prefix, src_tbl)) +
                                " where doc_id = :od",
                            d);
        }
    } catch (py::error_already_set& e) {
        // The document itself has been moved by now, so an error in the metadata is logged and the
        // last steps still run. The result does not show it.
        vk::recover(e);
        log.exception(e, "doc.move: Fehler beim Verschieben der Metadaten %s", py::str(msg));
    }
    try {
        msg = "Fehler beim automatischen Anlegen von Verknüpfungen";
        // Uses the document's new ids, so the links and the default name apply to the target
        // archive.
        auto_links(con, db, doc, true);
        default_name(con, db, doc, true, msg);
        py::object text = py::str("Dokument [{}] aus Archiv {} nach {} verschoben")
                              .format(vk::doc(doc).gdocid(), src_name, vk::doc(doc).archive());
        // Written as user 1 with task 11. In this layout write_history finds the table through the
        // document, so the entry lands with the new archive, after the copied ones.
        self.attr("write_history")(doc, text, 1, 11);
        return py::bool_(true);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "doc.move: Fehler bei disp_name, verknüpfung, history %s", py::str(msg));
        return py::none();
    }
}

py::object move36(py::object self, py::object doc, py::object arc) {
    if (!exact(doc, "VelkornDocument") || arc.is_none()) return py::none();
    std::string msg;
    auto [con, db] = profile_of(self, vk::doc(doc).profile());
    vk::Logger log = plog(self);
    py::object row;
    try {
        row = archive_row(con, db, arc, "arcid", "arcname");
    } catch (py::error_already_set& e) {
        // A failing lookup gives False, an archive that is not found gives None; in both cases the
        // document still has its old arcid.
        vk::recover(e);
        return py::bool_(false);
    }
    log.debug("%s", row);
    if (row.is_none()) return py::none();
    py::object target = col(row, 0);
    // A document that is already there is not written and gets neither links nor a default name.
    if (py_equal(vk::doc(doc).arcid(), target)) return py::bool_(true);
    vk::doc(doc).set_arcid(target);
    try {
        // There is no separate update of arcid as in sortto36; storing the new archive is left to
        // this write of the whole document, so set_arcid has to come first.
        py::object w = self.attr(doc_priv("write_v36").c_str())(doc);
        // Any truthy result is accepted here, whereas move35 insists on True.
        if (!vk::truthy(w)) {
            log.warning("doc.move: Dokument konnte nicht verschoben werden");
            return py::bool_(false);
        }
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "doc.move: Dokument konnte nicht umgelagert werden");
        return py::bool_(false);
    }
    try {
        msg = "Fehler beim automatischen Anlegen von Verknüpfungen";
        // No metadata is copied in this layout: its links and names are found by gdocid, which the
        // move does not change.
        auto_links(con, db, doc, false);
        default_name(con, db, doc, false, msg);
        return py::bool_(true);
    } catch (py::error_already_set& e) {
        // The document has already been written when this fails, so None here does not mean that
        // it stayed in its old archive.
        vk::recover(e);
        log.exception(e, "doc.move: Fehler bei disp_name, verknüpfung, history %s", py::str(msg));
        return py::none();
    }
}

py::object move(py::object self, py::object doc, py::object arc) {
    plog(self).debug("move archive = %s", arc);
    py::object v = vk::processing(self).version();
    if (old_schema(v)) return self.attr(doc_priv("move_v3").c_str())(doc, arc);
    // Resolved on self like the variants of sortto, with None for versions of neither layout.
    if (schema36(v)) return self.attr(doc_priv("move_v36").c_str())(doc, arc);
    return self.attr(doc_priv("move_v4").c_str())(doc, arc);
}

}  // namespace

// The private names must match the ones given to doc_priv above, because the calls find them by
// name at run time; a changed name would only show when the method is called. sortto_v3 may be
// called without an archive and then returns None.
void add_move_methods(vk::ClassBuilder& b) {
    b.def("sortto", &sortto, py::arg("_doc"), py::arg("_arc"));
    b.def_private("sortto_v3", &sortto35, py::arg("_doc"), py::arg("_arc") = py::none());
    b.def_private("sortto_v36", &sortto36, py::arg("_doc"), py::arg("_arc"));
    b.def_private("sortto_v4", &nothing, py::arg("_doc"), py::arg("_arc"));
    b.def("move", &move, py::arg("_doc"), py::arg("_arc"));
    b.def_private("move_v3", &move35, py::arg("_doc"), py::arg("_arc"));
    b.def_private("move_v36", &move36, py::arg("_doc"), py::arg("_arc"));
    b.def_private("move_v4", &nothing, py::arg("_doc"), py::arg("_arc"));
}

}  // namespace vkp

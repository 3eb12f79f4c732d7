// Annotation layers of a document: storing, replacing or deleting one layer
// of one page with the document's annotation text, and reading layers back.
#include <Python.h>

#include <string>

#include "vkproc/calls.h"
#include "dbread.h"
#include "documents/docproc.h"
#include "documents/fields.h"
#include "vk/log.h"
#include "vk/model.h"
#include "vk/pyutil.h"
#include "vk/db.h"

namespace vkp {

// Stores one layer of one page in sys_anno, then the document's annotation text in sys_doctxt.
// False means nothing to store or a logged write error, None means a schema other than the one
// schema36 accepts, and true means both steps went through. The class and the modified mark are
// tested first, so an unchanged annotation causes no database access.
py::object save_annotation(py::object self, py::object anno, py::object gdocid, py::object profile,
                           py::object logid) {
    if (!exact(anno, "VelkornAnnotation")) return py::bool_(false);
    const vk::view::Annotation annotation(anno);
    if (!annotation.modified()) return py::bool_(false);
    auto [con, db] = profile_of(self, profile);
    if (!schema36(vk::con(con).version())) return py::none();
    vk::Logger log(vk::processing(self).log());
    const std::string table = bound_name(con, "sys_anno");
    py::dict key;
    key["g"] = gdocid;
    key["p"] = annotation.page();
    key["l"] = annotation.layer();
    const std::string where = " where gdocid = :g and page = :p and layer = :l";
    py::object iev = annotation.iev();
    py::object st;
    // An annotation without iev data is a deletion of its layer: the row for this document, page
    // and layer goes, while other layers of the page stay.
    if (iev.is_none()) {
        st = vk::db::statement("delete from " + table + where, key);
    } else {
        py::dict p(key);
        p["iev"] = iev.attr("stream").attr("getvalue")();
        // The lookup decides between update and insert, because the two statements name their
        // columns differently; both take their values from the same binds.
        py::object found = vk::db::run(
            db, vk::db::statement("select gdocid from " + table + where + " limit 1", key),
            vk::db::Fetch::One);
        if (!found.is_none())
            st = vk::db::statement("update " + table + " set iev = :iev" + where, p);
        else
            st = vk::db::statement(
                "insert into " + table + " (iev, gdocid, layer, page) values (:iev, :g, :l, :p)",
                p);
    }
    // Only the write is guarded here. A Python error in it is logged and becomes false, and the
    // annotation text below is then left unwritten.
    try {
        vk::db::run(db, st);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "%s [%s] Fehler beim Speichern von Annotationen 1", logid, gdocid);
        return py::bool_(false);
    }
    py::object text = annotation.text();
    // An empty text ends the save with true and leaves the stored annotxt as it was, also after a
    // layer was deleted.
    if (!vk::truthy(text)) return py::bool_(true);
    const std::string txt = bound_name(con, "sys_doctxt");
    py::dict p;
    p["g"] = gdocid;
    p["t"] = text;
    // The text is keyed by gdocid alone, so a document has one annotxt for all its pages and
    // layers, and each save with a text replaces it.
    py::object found = vk::db::run(
        db, vk::db::statement("select gdocid from " + txt + " where gdocid = :g limit 1", p),
        vk::db::Fetch::One);
    st = found.is_none()
             ? vk::db::statement("insert into " + txt + " (annotxt, gdocid) values (:t, :g)", p)
             : vk::db::statement("update " + txt + " set annotxt = :t where gdocid = :g", p);
    try {
        vk::db::run(db, st);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "%s [%s] Fehler beim Speichern von Annotationen 2", logid, gdocid);
        return py::bool_(false);
    }
    return py::bool_(true);
}

// Reads layers back as VelkornAnnotation objects ordered by page. The user ids are matched against
// the layer column: [7, 9] reads layers 7 and 9 but not layer 0, while None or an empty list reads
// layer 0 only.
py::object get_annotations(py::object self, py::object gdocid, py::object profile,
                           py::object userids, py::object logid) {
    if (userids.is_none()) userids = py::list();
    auto [con, db] = profile_of(self, profile);
    if (!schema36(vk::con(con).version())) return py::none();
    py::list out;
    // A profile without the annotation table gives an empty list, as does a failed query below;
    // None is kept for an unsupported schema.
    if (py::getattr(con, "sys_anno", py::none()).is_none()) return out;
    py::dict p;
    p["g"] = gdocid;
    std::string sql =
        "select * from " + bound_name(con, "sys_anno") + " where gdocid = :g and layer ";
    sql +=
        py::len(userids) > 0 ? "in (" + vk::db::in_list("l", userids, p) + ")" : std::string("= 0");
    sql += " order by page";
    py::object st = vk::db::statement(sql, p);
    py::object rows = run_or_null(db, st, vk::db::Fetch::All, [&](py::error_already_set& e) {
        vk::Logger(vk::processing(self).log())
            .exception(e, "%s Fehler bei der Datenbankabfrage %s", logid, stmt_text(st));
    });
    if (!rows) return out;
    for (py::handle row : rows) {
        // The select takes all columns, so these numbers are positions in the table: 2 layer, 3
        // page, 4 modification date, 5 the data. A change of the column order has to be followed
        // here.
        py::object bytes = col(row, 5);
        if (bytes.is_none()) continue;
        py::object a = make("VelkornAnnotation");
        const vk::view::Annotation annotation(a);
        annotation.set_layer(col(row, 2));
        annotation.set_page(col(row, 3));
        annotation.set_modified_date(col(row, 4));
        py::object s = make("VelkornStream");
        s.attr("stream").attr("write")(bytes);
        annotation.set_iev(s);
        out.append(a);
    }
    return out;
}

}  // namespace vkp

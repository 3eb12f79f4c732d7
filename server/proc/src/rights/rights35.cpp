// Archive and document rights in schema 35 (sys_arcxs, sys_docxs keyed by
// archive and archive-local document id, located through sys_gdocid).
#include <Python.h>

#include <string>

#include "dbread.h"
#include "proc.h"
#include "rights/rightsrows.h"
#include "vk/log.h"
#include "vk/pyutil.h"
#include "vk/db.h"

namespace vkp {

namespace {

// Reads the rights rows of schema 35 for archives and, if a document is given, for that document.
// rights35 first locates the document, which fixes the archive, then runs one statement on the
// archive or document table and appends its entries. doc_entries35 adds the document's own rows
// afterwards, unless the first statement has already read them. Both statements use the shared
// column list and joins, so that the column positions suit rights_entry.
std::string rights_cols35(const char* rights) {
    return std::string("xs.arc_id, xs.usr_id, xs.grp_id, ") + rights +
           ", usr.usr_id, usr.usr_name, usr.usr_mail, usr.flags, grp.grp_id, grp.grp_name";
}

// Left joins keep a rights row whose user or group has no row of its own, as with id 0 for no
// user; the joined columns are null then.
std::string rights_from35(const char* table) {
    return std::string(" from ") + table +
           " xs left join sys_usr usr on xs.usr_id = usr.usr_id left join sys_grp grp on xs.grp_id "
           "= grp.grp_id";
}
// Schema 35: archive and archive-local id of a document, none when not found.
py::object doc_location35(const RightsCall& c, py::handle gdocid) {
    py::dict p;
    p["gdocid"] = gdocid;
    py::object st =
        vk::db::statement("select arc_id, doc_id from sys_gdocid where gdoc_id = :gdocid", p);
    return vk::db::run(c.db, st, vk::db::Fetch::One);  // a failure reaches the caller
}

py::list doc_entries35(const RightsCall& c, py::handle gdocid, py::handle location) {
    py::list out;
    py::dict p;
    p["arc"] = col(location, 0);
    p["docid"] = col(location, 1);
    std::string sql = "select " + rights_cols35("xs.rights+0") + rights_from35("sys_docxs") +
                      " where xs.arc_id = :arc and xs.rights is not null and xs.doc_id = :docid";
    if (!c.uid.is_none()) {
        p["uid"] = c.uid;
        // A group row counts only if it names no user. For user 12 with groups 3 and 5, a row with
        // user 0 and group 5 counts, a row with user 7 and group 5 does not. The outer parentheses
        // keep the "or" from escaping the document condition.
        sql += " and (xs.usr_id = :uid or (xs.usr_id = 0 and xs.grp_id in (" +
               vk::db::in_list("g", c.grouplist, p) + ")))";
    } else if (!c.gid.is_none()) {
        p["gid"] = c.gid;
        sql += " and xs.grp_id = :gid";
    }
    py::object st = vk::db::statement(sql, p);
    py::object rows =
        vk::db::retried(c.self, c.db, st, vk::db::Fetch::All, [&](const py::error_already_set& e) {
            log_of(c.self).exception(e, "Fehler bei Abfrage der Archivberechtigung");
        });
    // No caller is passed, so the user list of a document entry holds only the user of the row,
    // unlike the archive entries.
    append_entries(c, rows, gdocid, py::none(), out);
    return out;
}

}  // namespace

py::list rights35(RightsCall& c, py::list arcids, py::object gdocid, bool single, bool doc_rights) {
    py::list out;
    py::object location = py::none();
    // A document that is found replaces the requested archives: with archive 4 asked for and the
    // document in archive 9, only 9 is read. If it is not found, the requested archives stay and
    // the entries carry no document id.
    if (!gdocid.is_none() && vk::truthy(gdocid)) {
        location = doc_location35(c, gdocid);
        if (!location.is_none()) {
            arcids = py::list();
            arcids.append(col(location, 0));
        }
    }
    const bool found = !location.is_none();
    py::object entry_gdocid = found ? gdocid : py::none();
    // Has to come before the text below is built, because an empty "in ()" is a syntax error in
    // MySQL.
    if (py::len(arcids) == 0) return out;
    py::dict p;
    const std::string arcs =
        "xs.arc_id in (" + vk::db::in_list("a", arcids, p) + ") and xs.rights is not null";
    const std::string plain = "select " + rights_cols35("xs.rights+0");
    // bit_or folds the matching rows into one on the server, so masks 1 and 4 arrive as 5. Without
    // a group by there is a row even when nothing matches; its mask is 0, so it gives no entry,
    // but the document rows are still read.
    const std::string combined = "select " + rights_cols35("bit_or(xs.rights)");
    bool doc_again = true;  // the document entries are added after the archive entries
    std::string sql;
    if (c.uid.is_none() && c.gid.is_none()) {
        if (doc_rights && found) {
            p["docid"] = col(location, 1);
            sql = plain + rights_from35("sys_docxs") + " where " + arcs + " and xs.doc_id = :docid";
            // The statement above has read the document rows themselves; adding them again at the
            // end would list each of them twice.
            doc_again = false;
        } else {
            sql = plain + rights_from35("sys_arcxs") + " where " + arcs +
                  " and xs.grp_id = 0 union " + plain + rights_from35("sys_arcxs") + " where " +
                  arcs + " and xs.grp_id <> 0 group by xs.grp_id";
        }
    } else if (!c.gid.is_none()) {
        p["gid"] = c.gid;
        sql = single ? plain + rights_from35("sys_arcxs") + " where " + arcs +
                           " and xs.grp_id = :gid and xs.usr_id <> 0"
                     : combined + rights_from35("sys_arcxs") + " where " + arcs +
                           " and xs.grp_id = :gid";
    } else {
        p["uid"] = c.uid;
        sql = (single ? plain : combined) + rights_from35("sys_arcxs") + " where " + arcs +
              " and xs.usr_id = :uid";
    }
    py::object st = vk::db::statement(sql, p);
    py::object rows =
        vk::db::retried(c.self, c.db, st, vk::db::Fetch::All, [&](const py::error_already_set& e) {
            log_of(c.self).exception(e, "Fehler bei Abfrage der Archivberechtigung");
        });
    if (py::len(rows) == 0) return out;
    append_entries(c, rows, entry_gdocid, c.uid, out);
    if (doc_again && found)
        for (py::handle e : doc_entries35(c, gdocid, location)) out.append(e);
    return out;
}

}  // namespace vkp

// Archive and document rights in schema 36 (sys_arcxs, sys_docxs keyed by
// gdocid).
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

// The order is a contract with rights_entry(), which gets the row in this order: arcid at 0, the
// entry's own user and group ids at 1 and 2, rights at 3, the joined user at 4 to 7 and the joined
// group at 8 and 9. Adding 0 makes the rights column read as a number.
const char* kRightsCols36 =
    "xs.arcid, xs.userid, xs.groupid, xs.rights+0, usr.userid, usr.username, usr.usermail, "
    "usr.flags,"
    " grp.groupid, grp.groupname";

// Left joins keep an entry whose user or group finds no partner; its joined columns then read as
// null. `table` becomes part of the statement text, so it has to be a fixed name, not a value from
// a call.
std::string rights_from36(const char* table) {
    return std::string(" from ") + table +
           " xs left join sys_user usr on xs.userid = usr.userid left join sys_group grp on "
           "xs.groupid = grp.groupid";
}
// Schema 36: the archive of a document, none when it is not found or the
// lookup fails.
py::object doc_archive36(const RightsCall& c, py::handle gdocid) {
    py::dict p;
    p["gdocid"] = gdocid;
    py::object st = vk::db::statement("select arcid from sys_doc where gdocid = :gdocid", p);
    py::object row = run_or_null(c.db, st, vk::db::Fetch::One, [&](const py::error_already_set& e) {
        log_of(c.self).exception(e, "%s Fehler bei der Abfrage der Arcid für [%s]", c.logid,
                                 gdocid);
    });
    // A null row means the lookup failed and was logged, none that no document matched; callers
    // see none for both.
    if (!row || row.is_none()) return py::none();
    return col(row, 0);
}

// Document entries of `gdocid` that count for the call: those of the user
// and of the user's groups (group 0 for a user without groups), those of the
// group, or, without either, all of them.  Entries granted to somebody else
// never widen a user's rights.
py::list doc_entries36(const RightsCall& c, py::handle gdocid) {
    py::list out;
    if (gdocid.is_none() || !vk::truthy(gdocid)) return out;
    // The archive is looked up from the document itself, so a document entry stored under a
    // different arcid does not count.
    py::object arcid = doc_archive36(c, gdocid);
    if (arcid.is_none()) return out;
    py::dict p;
    p["arc"] = arcid;
    p["gdocid"] = gdocid;
    std::string sql = std::string("select ") + kRightsCols36 + rights_from36("sys_docxs") +
                      " where xs.arcid = :arc and xs.rights is not null and xs.gdocid = :gdocid";
    if (!c.uid.is_none()) {
        p["uid"] = c.uid;
        // in_list() writes the placeholders and puts their values into `p`, so it has to run
        // before statement() takes `p`. The test for userid 0 keeps out a row that names another
        // user together with one of these groups.
        sql += " and (xs.userid = :uid or (xs.userid = 0 and xs.groupid in (" +
               vk::db::in_list("g", c.grouplist, p) + ")))";
    } else if (!c.gid.is_none()) {
        p["gid"] = c.gid;
        sql += " and xs.userid = 0 and xs.groupid = :gid";
    }
    py::object st = vk::db::statement(sql, p);
    py::object rows =
        run_or_null(c.db, st, vk::db::Fetch::All, [&](const py::error_already_set& e) {
            log_of(c.self).exception(e, "%s Fehler bei der Rechteabfrage", c.logid);
        });
    if (!rows) return out;
    // No caller is passed here, so an entry's user list holds at most the row's own user, unlike
    // the archive entries of rights36(), which pass c.uid.
    append_entries(c, rows, gdocid, py::none(), out);
    return out;
}

}  // namespace

py::object rights36(RightsCall& c, py::list arcids, py::object gdocid, bool single,
                    bool doc_rights) {
    py::list out;
    if (!gdocid.is_none() && vk::truthy(gdocid) && py::len(arcids) == 0) {
        py::object a = doc_archive36(c, gdocid);
        if (!a.is_none()) arcids.append(a);
    }
    if (py::len(arcids) == 0) return out;
    py::dict p;
    // Built once and used in whichever statement is chosen; the union below repeats the text, and
    // both halves share the same bound archive ids.
    const std::string arcs =
        "xs.arcid in (" + vk::db::in_list("a", arcids, p) + ") and xs.rights is not null";
    const std::string head = std::string("select ") + kRightsCols36;
    std::string sql;
    if (!c.uid.is_none()) {
        p["uid"] = c.uid;
        sql = head + rights_from36("sys_arcxs") + " where " + arcs +
              " and (xs.userid = :uid or (xs.userid = 0 and xs.groupid in (" +
              vk::db::in_list("g", c.grouplist, p) + ")))";
    } else if (!c.gid.is_none()) {
        p["gid"] = c.gid;
        sql = head + rights_from36("sys_arcxs") + " where " + arcs +
              " and xs.userid = 0 and xs.groupid = :gid";
    } else if (doc_rights && !gdocid.is_none()) {
        p["gdocid"] = gdocid;
        sql = head + rights_from36("sys_docxs") + " where " + arcs + " and xs.gdocid = :gdocid";
        // The rows of this statement already are the document's, so the step after
        // append_entries() must not add them a second time.
        doc_rights = false;
    } else {
        // The first half takes the entries without a group as they are. The group by belongs to
        // the second half alone and leaves one row for each pair of group and user. A plain union
        // also drops rows that are equal in every column.
        sql = head + rights_from36("sys_arcxs") + " where " + arcs + " and xs.groupid = 0 union " +
              head + rights_from36("sys_arcxs") + " where " + arcs +
              " and xs.groupid <> 0 group by xs.groupid, xs.userid";
    }
    py::object st = vk::db::statement(sql, p);
    py::object rows =
        run_or_null(c.db, st, vk::db::Fetch::All, [&](const py::error_already_set& e) {
            log_of(c.self).exception(e, "%s Fehler bei der Rechteabfrage", c.logid);
        });
    // Without archive rows the call ends with an empty list: neither the document's entries nor
    // effective() are reached.
    if (!rows || py::len(rows) == 0) return out;
    append_entries(c, rows, gdocid, c.uid, out);
    if (doc_rights && !gdocid.is_none())
        for (py::handle e : doc_entries36(c, gdocid)) out.append(e);
    if (single) return out;
    // Archive and document entries go into effective() together; the result is still a list, so
    // callers handle both forms alike.
    py::list one;
    one.append(effective(out));
    return one;
}

}  // namespace vkp

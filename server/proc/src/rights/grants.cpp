// Rights through another user: resubmission schedulers and grants between
// users (see grants.h).
#include "rights/grants.h"

#include <Python.h>

#include <string>

#include "vkproc/calls.h"
#include "dbread.h"
#include "rights/directory.h"
#include "proc.h"
#include "vkproc/rightspy.h"
#include "vk/log.h"
#include "vk/model.h"
#include "vk/pyutil.h"
#include "vk/db.h"

namespace vkp {

namespace {

// Finds the rights a user has on a document through somebody else, in schema 36 only.
// read_resubright takes the schedulers from the user's timer rows, asks read_rights for the
// document rights of each and merges the answers into one object; none means that there is no such
// row, an empty object that the schedulers hold nothing. read_docrights turns the grant rows of a
// document into one entry each, with grantee, grantor and group. Both reduce the user to an id and
// query through the connection of a DbScope.
py::object read_resubright(py::object self, py::object db_in, py::object gdocid, py::object user,
                           py::object logid) {
    DbScope scope(self, db_in);
    if (!scope) return py::none();
    if (gdocid.is_none() || user.is_none()) return py::none();
    py::object uid = user_id_of(user);
    if (schema(self) != 36) return py::none();
    const py::object& db = scope.db();
    py::dict p;
    p["uid"] = uid;
    p["gdocid"] = gdocid;
    py::object st = vk::db::statement(
        "select userid_shed from sys_timer where userid_work = :uid and gdocid = :gdocid and "
        "(`status` & 4) = 0",
        p);
    py::object rows =
        vk::db::retried(self, db, st, vk::db::Fetch::All, [&](const py::error_already_set& e) {
            log_of(self).exception(e, "Fehler bei der Abfrage der Wiedervorlageberechtigung");
        });
    if (py::len(rows) == 0) return py::none();
    py::list collected;
    for (py::handle row : rows) {
        py::object r = self.attr("read_rights")(
            py::arg("db") = db, py::arg("user") = col(row, 0), py::arg("gdocid") = gdocid,
            py::arg("doc_rights") = true, py::arg("logid") = logid);
        // The answer is indexed, so none and an empty list have to be sorted out first; only its
        // first entry goes into the merge.
        if (!r.is_none() && vk::truthy(r)) collected.append(py::object(r[py::int_(0)]));
    }
    py::object result = make("VelkornRights");
    if (py::len(collected) == 0) return result;
    vk::rights(result).set_rights(merged_rights_of(collected));
    return result;
}

}  // namespace

// ------------------------------------------------------------------ grants between users

py::list read_docrights(py::object self, py::object db_in, py::object gdocid, py::object user,
                        py::object src_userid, py::object logid) {
    py::list out;
    DbScope scope(self, db_in);
    if (!scope) return out;
    if (gdocid.is_none() || user.is_none()) return out;
    py::object uid = user_id_of(user);
    if (schema(self) != 36) return out;
    const py::object& db = scope.db();
    py::dict p;
    p["gdocid"] = gdocid;
    std::string sql =
        "select gdocid, src_userid, userid, groupid, cast(rights as unsigned) from sys_docxs "
        "where ";
    // A given source user turns the query round: it selects by grantor, and the rows may name
    // different grantees. The user must still not be none then, though his id takes no part in the
    // statement.
    if (!src_userid.is_none()) {
        p["src"] = src_userid;
        sql += "src_userid = :src and gdocid = :gdocid";
    } else {
        p["uid"] = uid;
        sql += "userid = :uid and gdocid = :gdocid";
    }
    py::object st = vk::db::statement(sql, p);
    py::object rows =
        vk::db::retried(self, db, st, vk::db::Fetch::All, [&](const py::error_already_set& e) {
            log_of(self).exception(e, "%s Fehler bei read_docrights", logid);
        });
    for (py::handle row : rows) {
        py::object rights = col(row, 4);
        if (rights.is_none() || !vk::truthy(rights)) continue;
        py::object r = make("VelkornRights");
        const vk::view::Rights entry(r);
        entry.set_gdocid(gdocid);
        // The entry gets a plain integer even when the driver delivers the number as another type.
        entry.set_rights(is_int(rights) ? rights : py::int_(rights));
        py::object u = make("VelkornUser");
        vk::user(u).set_id(col(row, 2));
        vk::user(u).set_src_userid(col(row, 1));
        entry.set_user(u);
        py::object gid = col(row, 3);
        // A group id of null or 0 starts no lookup. When read_group finds nothing the entry is
        // still listed, just without a group, because the grant itself stands.
        if (!gid.is_none() && vk::truthy(gid)) {
            py::object g = self.attr("read_group")(py::arg("db") = db, py::arg("groupid") = gid,
                                                   py::arg("logid") = logid);
            if (!g.is_none()) entry.set_group(g);
        }
        out.append(r);
    }
    return out;
}

void add_grant_methods(vk::ClassBuilder& b) {
    const py::object none = py::none();
    const py::str empty("");

    // Every argument has a default, so a call without document or user returns none instead of
    // failing on the signature.
    b.def("read_resubright", &read_resubright, py::arg("db") = none, py::arg("gdocid") = none,
          py::arg("user") = none, py::arg("logid") = empty);
}

}  // namespace vkp

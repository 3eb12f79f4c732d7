// Groups and their members, read by the profile's directory readers (see
// groups.h).
#include "rights/groups.h"

#include <Python.h>

#include <set>
#include <string>

#include "vkproc/calls.h"
#include "dbread.h"
#include "rights/directory.h"
#include "proc.h"
#include "vk/log.h"
#include "vk/model.h"
#include "vk/pyutil.h"
#include "vk/db.h"
#include "vk/pyclass.h"

namespace vkp {

namespace {

// Reads groups with their members and flattens nested groups into user ids. A group row becomes a
// group object through group_from_row, member_statement then asks for the user ids belonging to
// that object's id, and fill_members stores them as ids or as user objects. read_group does this
// for one group, read_all_groups for the whole table on behalf of read_groups and read_groups2.
// resolve_group and resolve_member work on finished group objects and share the recursive
// resolve_members. Schema 36 and schema 35 use different tables, so the schema number is handed
// through each reading step.
const char* kGroupCols36 =
    "select groupid, groupname, `role` +0, flags, adpath, email from sys_group";

// Columns are taken by position. For schema 36 the positions follow kGroupCols36, so a column
// added there belongs at the end or the numbers here must move with it. For schema 35 the row
// comes from a select *, of which only the first two columns, id and name, are used; mail, flags,
// role and adpath are not set.
py::object group_from_row(py::handle self, py::handle row, int v) {
    py::object g = make("VelkornGroup");
    vk::group(g).set_id(col(row, 0));
    vk::group(g).set_name(or_empty(col(row, 1)));
    if (v == 36) {
        vk::group(g).set_email(or_empty(col(row, 5)));
        vk::group(g).set_flags(flag_list(col(row, 3)));
        // The query adds 0 to the role, so a number arrives here and not a text.
        vk::group(g).set_role(col(row, 2));
        vk::group(g).set_adpath(col(row, 4));
    }
    vk::group(g).set_profile(py::getattr(self, "profile", py::none()));
    return g;
}

// The id is read back from the group object, so group_from_row must have filled it before. The
// distinct makes a user entered twice in a group count once.
py::object member_statement(py::handle group, int v) {
    py::dict p;
    p["gid"] = vk::group(group).id();
    return vk::db::statement(v == 36
                                 ? "select distinct userid from sys_groupuser where groupid = :gid"
                                 : "select distinct usr_id from sys_grpusr where grp_id = :gid",
                             p);
}

// Fills the group's members from member rows: user ids, or the users that
// read_user finds.
void fill_members(py::handle self, py::handle db, py::handle group, py::handle rows, bool objects,
                  int v, py::handle logid) {
    py::list members;
    for (py::handle row : rows) {
        py::object uid = col(row, 0);
        // Ids are passed on unchecked, so a member without a readable user still appears in an id
        // list; in an object list he is dropped, as read_user gives none for him.
        if (!objects) {
            members.append(uid);
            continue;
        }
        py::object u = v == 36
                           ? self.attr("read_user")(py::arg("db") = db, py::arg("userid") = uid,
                                                    py::arg("logid") = logid)
                           : self.attr("read_user")(py::arg("db") = db, py::arg("userid") = uid);
        if (!u.is_none()) members.append(u);
    }
    vk::group(group).set_members(members);
}

}  // namespace

py::object read_group(py::object self, py::object db_in, py::object name, py::object groupid,
                      py::object get_objects, py::object logid) {
    DbScope scope(self, db_in);
    if (!scope) return py::none();
    if (name.is_none() && groupid.is_none()) return py::none();
    const int v = schema(self);
    if (!v) return py::none();
    const py::object& db = scope.db();
    // The id wins when both are given: with groupid 7 and a name, the statement looks for 7 and
    // ignores the name. Only the column name is put into the SQL text, the value itself is bound
    // as :key.
    const bool by_id = !groupid.is_none();
    std::string sql = v == 36 ? std::string(kGroupCols36) + " where " +
                                    (by_id ? "groupid" : "groupname") + " = :key"
                              : std::string("select * from sys_grp where ") +
                                    (by_id ? "grp_id" : "grp_name") + " = :key";
    py::dict p;
    p["key"] = by_id ? groupid : name;
    py::object st = vk::db::statement(sql, p);
    py::object row =
        vk::db::retried(self, db, st, vk::db::Fetch::One, [&](const py::error_already_set& e) {
            log_of(self).exception(e, "Fehler beim Lesen der Gruppen %s", stmt_text(st));
        });
    if (row.is_none()) return py::none();
    py::object g = group_from_row(self, row, v);
    py::object mst = member_statement(g, v);
    py::object rows =
        vk::db::retried(self, db, mst, vk::db::Fetch::All, [&](const py::error_already_set& e) {
            if (v == 36)
                log_of(self).exception(e,
                                       "%s Fehler beim Lesen der Gruppenmitgliedschaft %s db = %s",
                                       logid, stmt_text(mst), db);
            else
                log_of(self).exception(e, "Fehler beim Lesen der Gruppenmitgliedschaft %s db = %s",
                                       stmt_text(mst), db);
        });
    // The members are filled in only after the group row was found, so a caller gets either none
    // or a group whose member list is set.
    fill_members(self, db, g, rows, vk::truthy(get_objects), v, logid);
    return g;
}

namespace {

// read_groups (second = false) and read_groups2 (second = true).
py::list read_all_groups(py::object self, py::object db_in, py::object logid, bool second) {
    py::list out;
    DbScope scope(self, db_in);
    if (!scope) return out;
    const int v = schema(self);
    if (!v) return out;
    const py::object& db = scope.db();
    if (v == 36) bind_lazily(self, "sys_group", "sys_group");
    py::object st = vk::db::statement(
        v == 36 ? std::string(kGroupCols36) : std::string("select * from sys_grp"), py::dict());
    py::object rows =
        vk::db::retried(self, db, st, vk::db::Fetch::All, [&](const py::error_already_set& e) {
            if (v == 36 || second)
                log_of(self).exception(e, "%s Fehler beim Lesen der Gruppen %s", logid,
                                       stmt_text(st));
        });
    for (py::handle row : rows) {
        py::object g = group_from_row(self, row, v);
        py::object mst = member_statement(g, v);
        auto log_failure = [&](const py::error_already_set& e) {
            if (v == 36)
                log_of(self).exception(e, "%s Fehler beim Lesen der Gruppenmitglieder %s", logid,
                                       stmt_text(mst));
            else
                log_of(self).exception(e, "Fehler beim Lesen der Gruppenmitgliedschaft %s",
                                       stmt_text(mst));
        };
        py::object members;
        if (second) {
            members = vk::db::retried(self, db, mst, vk::db::Fetch::All, log_failure);
        } else {
            // A null result means that the query failed, which is not the same as an empty result:
            // a group that simply has no members passes the test below and is listed in both
            // schemas.
            members = run_or_null(db, mst, vk::db::Fetch::All, log_failure);
            if (!members) {
                if (v == 36) continue;  // the group is left out
                members = py::list();   // the group stays, without members
            }
        }
        // Only read_groups on schema 36 delivers plain ids; read_groups2 and any call on schema 35
        // deliver user objects, at the price of one read_user call per member.
        fill_members(self, db, g, members, second || v == 35, v, logid);
        out.append(g);
    }
    return out;
}

// Adds the user ids of `members` to `ret`.  A member group is expanded
// each time it occurs, except inside its own expansion (`open` holds the
// groups being expanded), so a group that holds itself cannot loop.
void resolve_members(py::handle members, py::list& ret, std::set<PyObject*>& open) {
    for (py::handle m : members) {
        if (exact(m, "VelkornUser")) {
            py::object id = vk::group(m).id();
            if (!vk::contains(ret, id)) ret.append(id);
        } else if (exact(m, "VelkornGroup")) {
            // The set compares object identity, not group ids: two objects made for the same group
            // count as two groups. A group already open is skipped silently, and its members come
            // from the expansion still running.
            if (!open.insert(m.ptr()).second) continue;
            try {
                resolve_members(vk::group(m).members(), ret, open);
            } catch (...) {
                open.erase(m.ptr());
                throw;
            }
            // Closing the group again lets a later sibling expand it once more. If A holds G and
            // B, B holds G, and G holds the plain id 5, the result is 5, 5.
            open.erase(m.ptr());
        } else if (is_int(m)) {
            // Plain ids are appended without looking for them in the list; only the ids of user
            // objects are checked above.
            ret.append(m);
        }
    }
}

// Appends to the list the caller passed in and returns that same list, so entries already there
// stay in front.
py::list resolve_member(py::object members, py::list ret) {
    std::set<PyObject*> expanded;
    resolve_members(members, ret, expanded);
    return ret;
}

}  // namespace

py::list resolve_group(py::object self, py::object group) {
    py::list ret;
    py::object g = group;
    // An id is first turned into a group by read_group, called through the Python object so that
    // an override in a subclass takes effect. An id without a group raises ValueError, any other
    // kind of argument TypeError.
    if (is_int(group)) {
        g = self.attr("read_group")(py::arg("groupid") = group);
        if (g.is_none())
            vk::raise_with(PyExc_ValueError, py::str("Gruppe {} nicht gefunden").format(group));
    } else if (!exact(group, "VelkornGroup")) {
        vk::raise_with(
            PyExc_TypeError,
            py::str("Gruppe als Id oder VelkornGroup erwartet, nicht {!r}").format(group));
    }
    // The starting group counts as open from the beginning, so a descendant that holds it does not
    // expand it a second time.
    std::set<PyObject*> expanded{g.ptr()};
    resolve_members(vk::group(g).members(), ret, expanded);
    return ret;
}

py::list read_groups(py::object self, py::object db_in, py::object logid) {
    return read_all_groups(self, db_in, logid, false);
}

void add_group_methods(vk::ClassBuilder& b) {
    const py::object none = py::none();
    const py::str empty("");

    b.def(
        "read_groups2",
        [](py::object self, py::object db, py::object logid) {
            return read_all_groups(self, db, logid, true);
        },
        py::arg("db") = none, py::arg("logid") = empty);
    b.def(
        "_resolve_member",
        [](py::object, py::object members, py::list ret) { return resolve_member(members, ret); },
        py::arg("members"), py::arg("_ret"));
}

}  // namespace vkp

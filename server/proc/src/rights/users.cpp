// Users, memberships and superiors' staff, and the registration of every
// directory reader of the profile class (see users.h).
#include "rights/users.h"

#include <Python.h>

#include <string>

#include "vkproc/calls.h"
#include "rights/archives.h"
#include "dbread.h"
#include "rights/directory.h"
#include "rights/grants.h"
#include "rights/groups.h"
#include "rights/holidays.h"
#include "proc.h"
#include "rights/rights.h"
#include "vk/log.h"
#include "vk/pyutil.h"
#include "vk/module.h"
#include "vk/db.h"
#include "vk/text.h"
#include "vk/model.h"

namespace vkp {

// ------------------------------------------------------------------ values of rows

py::object or_empty(py::object v) { return v.is_none() ? py::object(py::str("")) : v; }

// Flag names of a user or group (see directory.h).
py::list flag_list(py::handle v) {
    py::list out;
    if (v.is_none()) return out;
    // Text holds the names separated by commas: "a,b" gives two entries.
    if (PyUnicode_Check(v.ptr())) return vk::split(v, ",");
    if (PyAnySet_Check(v.ptr())) {
        py::object builtins = vk::imported("builtins");
        // A copy, because names are discarded from it below and the caller's set must stay as it
        // is.
        py::set rest = py::reinterpret_steal<py::set>(PySet_New(v.ptr()));
        if (!rest) throw py::error_already_set();
        // Sorting the items of FLAGS by key gives the known names a fixed order, which a set does
        // not have. With FLAGS {1: "a", 2: "b"}, the set {"x", "b", "a"} gives "a", "b" and then
        // "x".
        py::object known = builtins.attr("sorted")(docmod().attr("FLAGS").attr("items")());
        for (py::handle item : known) {
            py::object name = item.cast<py::tuple>()[1];
            if (rest.contains(name)) {
                out.append(name);
                rest.attr("discard")(name);
            }
        }
        // What is left are names FLAGS does not know; they are kept, not dropped. Comparing by str
        // lets values of different types be sorted together.
        for (py::handle name : builtins.attr("sorted")(rest, py::arg("key") = builtins.attr("str")))
            out.append(name);
        return out;
    }
    for (py::handle item : v) out.append(item);
    return out;
}

// Lets a caller pass a user object or a bare id. Whatever is not a VelkornUser comes back
// unchanged, none included, and is not checked to be an id.
py::object user_id_of(py::handle user) {
    return exact(user, "VelkornUser") ? py::object(vk::user(user).id())
                                      : py::reinterpret_borrow<py::object>(user);
}

namespace {

// ------------------------------------------------------------------ users

py::object user_from_row(py::handle self, py::handle row, int v) {
    // Columns are read by position, and the positions differ by schema. Schema 36 follows
    // kUserCols36; schema 35 rows come from "select *", so they depend on the column order of
    // sys_usr. A null name, display name or mail becomes an empty text, while a null password
    // stays none.
    py::object u = make("VelkornUser");
    vk::user(u).set_id(col(row, 0));
    vk::user(u).set_name(or_empty(col(row, 1)));
    if (v == 35) {
        // Schema 35 reads no display name of its own, so the login name serves as both.
        vk::user(u).set_displayname(or_empty(col(row, 1)));
        vk::user(u).set_password(col(row, 2));
        vk::user(u).set_email(or_empty(col(row, 3)));
        vk::user(u).set_flags(flag_list(col(row, 5)));
    } else {
        vk::user(u).set_password(col(row, 2));
        vk::user(u).set_displayname(or_empty(col(row, 5)));
        vk::user(u).set_email(or_empty(col(row, 3)));
        vk::user(u).set_flags(flag_list(col(row, 4)));
        vk::user(u).set_role(col(row, 6));
    }
    vk::user(u).set_profile(py::getattr(self, "profile", py::none()));
    return u;
}

// user_from_row() reads these by position, 0 for userid up to 6 for the role; a new column belongs
// at the end, or the positions there must change too. Adding 0 makes the role read as a number.
const char* kUserCols36 =
    "select userid, username, userpass, usermail, flags, displayname, `role` +0 from sys_user";

}  // namespace

py::object read_user(py::object self, py::object db_in, py::object name, py::object userid,
                     py::object logid) {
    // Has to live until the function returns: `db` below is a reference into it, and the nested
    // readers run on that same connection.
    DbScope scope(self, db_in);
    if (!scope) return py::none();
    if (userid.is_none() && name.is_none()) return py::none();
    const int v = schema(self);
    if (!v) return py::none();
    // The id wins when both an id and a name are given; the name is then ignored.
    const bool by_id = !userid.is_none();
    std::string sql;
    if (v == 35)
        sql = std::string("select * from sys_usr where ") + (by_id ? "usr_id" : "usr_name") +
              " = :key and (Flags & 1) = 1";
    else
        sql = std::string(kUserCols36) + " where " + (by_id ? "userid" : "username") +
              " = :key and (flags & 1) = 1";
    // Just the column name depends on by_id; the value itself is bound as :key in both schemas.
    py::dict p;
    p["key"] = by_id ? userid : name;
    py::object st = vk::db::statement(sql, p);
    const py::object& db = scope.db();
    py::object row =
        vk::db::retried(self, db, st, vk::db::Fetch::One, [&](const py::error_already_set& e) {
            log_of(self).exception(e, "%s Fehler beim Lesen der Benutzer %s", logid, stmt_text(st));
        });
    // A disabled user is filtered out by the statement, so the caller cannot tell him from one
    // that does not exist.
    if (row.is_none()) return py::none();
    py::object u = user_from_row(self, row, v);
    if (v == 35) return u;
    // Called through the Python attribute, so a method that overrides it on the profile is the one
    // that runs. Passing `db` keeps it on the connection already in use.
    vk::user(u).set_grouplist(self.attr("resolve_membership")(
        py::arg("db") = db, py::arg("userid") = vk::user(u).id(), py::arg("logid") = logid));
    // Relies on the flags set by user_from_row(). The staff query is spared for everybody without
    // the flag.
    if (vk::contains(vk::user(u).flags(), py::str("superior")))
        vk::user(u).set_employees(self.attr("resolve_employees")(
            py::arg("db") = db, py::arg("userid") = vk::user(u).id(), py::arg("logid") = logid));
    return u;
}

// Needs one statement for the whole list: groups and staff are not resolved here, so these users
// carry less than one from read_user().
py::list read_users(py::object self, py::object db_in, py::object logid) {
    py::list out;
    DbScope scope(self, db_in);
    if (!scope) return out;
    const int v = schema(self);
    if (!v) return out;
    // Tests the deleted bit alone, so disabled users are listed as well: flags 0 and 1 pass, 2 and
    // 3 do not. A row with null flags is left out, since the comparison then yields null.
    std::string sql = v == 35 ? std::string("select * from sys_usr where (Flags & 2) <> 2")
                              : std::string(kUserCols36) + " where (flags & 2) <> 2";
    py::object st = vk::db::statement(sql, py::dict());
    py::object rows = vk::db::retried(
        self, scope.db(), st, vk::db::Fetch::All, [&](const py::error_already_set& e) {
            log_of(self).exception(e, "%s Fehler beim Lesen der Benutzer %s", logid, stmt_text(st));
        });
    for (py::handle row : rows) out.append(user_from_row(self, row, v));
    return out;
}

// ------------------------------------------------------------------ memberships and staff

py::list resolve_membership(py::object self, py::object db_in, py::object userid,
                            py::object logid) {
    py::list out;
    if (userid.is_none()) return out;
    py::list ids;
    // A list or tuple is spread into its ids; any other value counts as one id.
    if (PyList_Check(userid.ptr()) || PyTuple_Check(userid.ptr()))
        for (py::handle i : userid) ids.append(i);
    else
        ids.append(userid);
    // No ids, no groups: "in ()" is not valid SQL.
    if (py::len(ids) == 0) return out;
    // Checked before the scope is opened, so a schema without memberships takes neither connection
    // nor lock.
    if (schema(self) != 36) return out;
    DbScope scope(self, db_in);
    if (!scope) return out;
    py::dict p;
    // Distinct gives a group shared by several of the users once. If user 7 is in groups 1 and 2,
    // user 8 in 2 and 3, and group 3 is deleted, the ids 7 and 8 give 1 and 2, in no promised
    // order.
    std::string sql = "select distinct groupid from sys_groupuser where userid in (" +
                      vk::db::in_list("u", ids, p) +
                      ") and groupid in (select groupid from sys_group where (flags & 2) = 0)";
    py::object st = vk::db::statement(sql, p);
    const py::object& db = scope.db();
    py::object rows =
        vk::db::retried(self, db, st, vk::db::Fetch::All, [&](const py::error_already_set& e) {
            log_of(self).exception(e, "%s Fehler bei der Gruppenauflösung %s db = %s", logid,
                                   stmt_text(st), db);
        });
    for (py::handle row : rows) out.append(col(row, 0));
    return out;
}

namespace {

py::list resolve_employees(py::object self, py::object db_in, py::object userid, py::object logid) {
    py::list out;
    if (userid.is_none()) return out;
    py::object id = userid;
    // An id may arrive as text: "12" is looked up as 12. Text that is not a number names nobody
    // and gives an empty list, while any other error of the conversion goes on to the caller.
    if (PyUnicode_Check(userid.ptr())) {
        try {
            id = py::int_(userid);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            return out;
        }
    }
    if (schema(self) != 36) return out;
    DbScope scope(self, db_in);
    if (!scope) return out;
    py::dict p;
    p["sup"] = id;
    // Finds direct staff only. If 5 is the superior of 6 and 6 of 7, asking for 5 gives 6 but not
    // 7.
    py::object st = vk::db::statement(
        "select distinct inf_userid from sys_superior where sup_userid = :sup"
        " and inf_userid in (select userid from sys_user where (flags & 2) = 0)",
        p);
    const py::object& db = scope.db();
    py::object rows =
        vk::db::retried(self, db, st, vk::db::Fetch::All, [&](const py::error_already_set& e) {
            log_of(self).exception(e, "%s Fehler bei der Mitarbeiterauflösung %s db = %s", logid,
                                   stmt_text(st), db);
        });
    for (py::handle row : rows) out.append(col(row, 0));
    return out;
}

}  // namespace

void bind_table_lazily(py::handle profile, const char* attr, const char* table) {
    bind_lazily(profile, attr, table);
}

void add_user_methods(vk::ClassBuilder& b) {
    // The lock is a class attribute, so all profiles of the class share it. Being reentrant, it
    // lets a reader that holds it call another one in the same thread. A lock the builder already
    // has is kept, so there is one lock to agree on.
    if (!b.ns().contains(db_lock_name()))
        b.attr(db_lock_name(), vk::imported("threading").attr("RLock")());
    const py::object none = py::none();
    const py::str empty("");

    // read_user() calls this by name with db, userid and logid as keywords, so neither the method
    // name nor the argument names can change on their own.
    b.def("resolve_employees", &resolve_employees, py::arg("db") = none, py::arg("userid") = none,
          py::arg("logid") = empty);
    add_holiday_methods(b);
    add_group_methods(b);
    add_grant_methods(b);
    add_archive_methods(b);
}

}  // namespace vkp

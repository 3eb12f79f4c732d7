// Users and groups of the administration save: the rows of sys_user and
// sys_group with their history, group 0 of new users, the employees of a
// superior and the members of a group (both changed by difference).
//
// Passwords are stored as salted hashes.  A user sent back without a
// password, with an empty one or with the stored value keeps his password
// (the user listing sends none); any other value is a new password.
#include <pybind11/stl.h>

#include <set>
#include <string>

#include "requests/admin/adminsave.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/module.h"
#include "vk/text.h"
#include "vk/model.h"
#include "vk/values.h"
#include "vk/history_tasks.h"

namespace kvq {

namespace {

using Ids = std::set<long long>;

py::object dec(long long v) { return py::str(std::to_string(v)); }

std::string joined(const Ids& ids) {
    std::string out;
    for (long long v : ids) out += (out.empty() ? "" : ",") + std::to_string(v);
    return out;
}

Ids minus(const Ids& a, const Ids& b) {
    Ids out;
    for (long long v : a)
        if (!b.count(v)) out.insert(v);
    return out;
}

// Stored ids of one column, read row by row (no length limit of a
// database-side concatenation).
Ids stored_ids(AdminSave& a, const std::string& sql, long long owner) {
    py::dict p;
    p["o"] = owner;
    Ids out;
    for (py::handle r : a.execute(sql, p).attr("fetchall")())
        out.insert(to_int(r[py::int_(0)]).cast<long long>());
    return out;
}

// The ids bound as :i0, :i1, ... and their placeholders joined by ", ";
// `pairs` writes each as "(:o, :i<k>)", the rows of a multi-row insert.
std::string bound_ids(const Ids& ids, py::dict& p, bool pairs) {
    std::string out;
    int k = 0;
    for (long long v : ids) {
        std::string key = ":i" + std::to_string(k++);
        p[py::str(key.substr(1))] = v;
        out += (out.empty() ? "" : ", ") + (pairs ? "(:o, " + key + ")" : key);
    }
    return out;
}

// Rows that link an owner (a superior, a group) to users.
struct Links {
    const char* table;
    const char* owner;
    const char* member;
    vk::Task added_task, removed_task;
    const char* add_failed;
    const char* remove_failed;
};

// The stored links brought in line with the wanted ones: all added in one
// insert, all removed in one delete, each with its history entry (`name`:
// the owner's name) once it has succeeded.
void apply_difference(AdminSave& a, const Links& l, long long owner, const Ids& wanted,
                      const Ids& stored, py::handle name) {
    py::object who = py::reinterpret_borrow<py::object>(name);
    Ids add = minus(wanted, stored), del = minus(stored, wanted);
    const std::string table = l.table, owner_col = l.owner, member_col = l.member;
    if (!add.empty()) {
        py::dict p;
        p["o"] = owner;
        bool ok = true;
        try {
            a.execute("insert into " + table + " (" + owner_col + ", " + member_col + ") values " +
                          bound_ids(add, p, true),
                      p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            a.failed(e, vk::tr(l.add_failed));
            ok = false;
        }
        if (ok) a.history(l.added_task, who, py::str(joined(add)));
    }
    if (!del.empty()) {
        py::dict p;
        p["o"] = owner;
        try {
            a.execute("delete from " + table + " where " + owner_col + " = :o and " + member_col +
                          " in (" + bound_ids(del, p, false) + ")",
                      p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            return a.failed(e, vk::tr(l.remove_failed));
        }
        a.history(l.removed_task, who, py::str(joined(del)));
    }
}

long long next_id(AdminSave& a, const char* sql, long long proposed) {
    py::object row = a.first(sql, py::dict());
    py::object top = row.is_none() ? py::none() : py::object(row[py::int_(0)]);
    long long max = top.is_none() ? 0 : to_int(top).cast<long long>();  // empty table: 0
    return proposed <= max ? max + 1 : proposed;
}

long long id_of(py::handle elem) {
    py::object id = elem.attr("id");
    return id.is_none() ? 0 : to_int(id).cast<long long>();
}

void note_tempid(AdminSave& a, py::handle elem, long long id) {
    py::object tempid = py::getattr(elem, "tempid", py::none());
    if (!tempid.is_none()) a.guids[tempid] = id;
}

// A directory user or group that comes back (no row under its id) takes the
// row of its deleted predecessor of the same name (`sql`, name bound as :n),
// with its id; the answer maps the temporary id to it.
py::object predecessor(AdminSave& a, py::handle elem, const std::string& sql, long long& id) {
    py::dict p;
    p["n"] = elem.attr("name");
    py::object stored = a.first(sql, p);
    if (!stored.is_none()) {
        id = to_int(stored[py::int_(0)]).cast<long long>();
        elem.attr("id") = id;
        note_tempid(a, elem, id);
    }
    return stored;
}

// A directory account (flag 4) without a row under its id takes its
// predecessor's (see `predecessor`); a failed query is reported with
// `failure` and leaves `stored` none.
void take_predecessor(AdminSave& a, py::handle elem, long long flags, const std::string& sql,
                      const char* failure, py::object& stored, long long& id) {
    if (!stored.is_none() || !(flags & 4)) return;
    try {
        stored = predecessor(a, elem, sql, id);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        a.failed(e, vk::tr(failure));
    }
}

// The id of a new user or group: the next free one (`max_sql` reads the
// highest), set on the object and mapped from its temporary key.
long long new_account_id(AdminSave& a, py::handle elem, const char* max_sql, long long proposed) {
    const long long id = next_id(a, max_sql, proposed);
    elem.attr("id") = id;
    note_tempid(a, elem, id);
    return id;
}

// Writes an account's row; false when it failed, reported with `failure`.
bool write_account(AdminSave& a, const std::string& sql, const py::dict& p, py::object failure) {
    try {
        a.execute(sql, p);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        a.failed(e, failure);
        return false;
    }
    return true;
}

bool differs(py::handle value, py::handle stored) {
    return !value.is_none() && !py::reinterpret_borrow<py::object>(value).equal(stored);
}

bool empty_text(py::handle v) {
    return v.is_none() || (PyUnicode_Check(v.ptr()) && py::len(v) == 0);
}

// ------------------------------------------------------------------ users

const char* const kUserCols =
    "userid, username, userpass, usermail, flags + 0, displayname, role + 0";

void save_employees(AdminSave& a, py::handle u, long long id) {
    py::object emp = vk::user(u, vk::or_none).employees();
    // Nothing sent, or an empty list: the stored employees stay.
    if (emp.is_none() || !vk::truthy(emp)) return;
    Ids wanted;
    py::object pieces = PyUnicode_Check(emp.ptr()) ? py::object(vk::split(emp, ";")) : emp;
    for (py::handle piece : pieces) wanted.insert(to_int(piece).cast<long long>());
    Ids stored;
    try {
        stored = stored_ids(a, "select inf_userid from sys_superior where sup_userid = :o", id);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return a.failed(e, vk::tr("Fehler bei der Abfrage der Vorgesetztenliste"));
    }
    static const Links kEmployees = {
        "sys_superior",
        "sup_userid",
        "inf_userid",
        vk::Task::staff_added,
        vk::Task::staff_removed,
        "Fehler beim Anlegen neuer Benutzer in der Vorgesetztenliste",
        "Fehler beim Entfernen von Benutzern aus der Vorgesetztenliste"};
    apply_difference(a, kEmployees, id, wanted, stored, vk::user(u).name());
}

// Whether `name` is the profile's client account (names compared without case).
bool is_client_account(const AdminSave& a, py::handle name) {
    py::object account = vk::con(a.con, vk::or_none).kvquser();
    if (account.is_none() || name.is_none()) return false;
    return vk::lower(account.attr("decode")("utf-8")).equal(vk::lower(py::str(name)));
}

}  // namespace

namespace {

// Whether another row has the name (a lookup that fails is logged and
// decides nothing).
bool name_taken(AdminSave& a, long long id, py::handle name) {
    try {
        py::dict p;
        p["id"] = id;
        p["n"] = name;
        return !a.first("select userid from sys_user where userid <> :id and username = :n", p)
                    .is_none();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        a.failed(e, vk::tr("Fehler bei der Abfrage der Benutzertabelle (3)"));
    }
    return false;
}

// The history of a stored user's changes (and the client account's new
// password).
void changed_user_history(AdminSave& a, py::handle u, const py::object& name, py::handle stored,
                          long long id, long long flags, bool new_password, py::handle clear) {
    py::object v1 = dec(id), none = py::none();
    py::object email = vk::user(u).email(), display = vk::user(u).displayname(),
               role = vk::user(u).role();
    py::object flag_table = vk::doc_class("FLAGS");
    py::list row = normalised(stored);
    if (differs(name, row[1])) a.history(vk::Task::user_name_changed, v1, row[1], name);
    if (new_password) {
        a.history(vk::Task::user_password_changed, v1, none, none);
        if (is_client_account(a, name)) update_client_account(a, a.con, clear);
    }
    if (differs(email, row[3])) a.history(vk::Task::user_email_changed, v1, row[3], email);
    if (to_int(row[4]).cast<long long>() != flags)
        a.history(vk::Task::user_flags_changed, v1, flag_names(flag_table, row[4]),
                  flag_names(flag_table, py::int_(flags)));
    if (differs(display, row[5]))
        a.history(vk::Task::user_display_name_changed, v1, row[5], display);
    if (!to_int(row[6]).equal(to_int(role)))
        a.history(vk::Task::user_role_changed, v1, role_text(to_int(row[6])), role_text(role));
}

// The history of a new user, and his row in group 0.
void new_user_history(AdminSave& a, py::handle u, const py::object& name, long long id,
                      long long flags, bool new_password) {
    py::object v1 = dec(id), none = py::none();
    py::object email = vk::user(u).email(), display = vk::user(u).displayname(),
               role = vk::user(u).role();
    py::object flag_table = vk::doc_class("FLAGS");
    if (!name.is_none() && !name.equal(display))
        a.history(vk::Task::user_created_name_display, v1, name, display);
    else
        a.history(vk::Task::user_created_name, v1, name, none);
    if (!empty_text(email)) a.history(vk::Task::user_created_email, v1, email, none);
    if (new_password) a.history(vk::Task::user_created_password, v1, none, none);
    if (flags != 0)
        a.history(vk::Task::user_created_flags, v1, flag_names(flag_table, py::int_(flags)), none);
    if (vk::truthy(role) && !to_int(role).equal(py::int_(0)))
        a.history(vk::Task::user_created_role, v1, role_text(role), none);
    try {
        py::dict g;
        g["id"] = id;
        a.execute("insert into sys_groupuser (groupid, userid) values (0, :id)", g);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        a.log.exception(e, "%s",
                        vk::pformat(vk::tr("%s Fehler beim Speichern des Users %s in die Gruppe 0"),
                                    py::make_tuple(a.name, name)));
    }
}

}  // namespace

void save_user(AdminSave& a, py::handle u) {
    py::object name = vk::user(u).name();
    a.log.tr(vk::level::DEBUG, "%s Speichere User %s", a.name, name);
    long long id = id_of(u);
    py::object stored = py::none();
    try {
        py::dict p;
        p["id"] = id;
        stored =
            a.first(std::string("select ") + kUserCols + " from sys_user where userid = :id", p);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        a.failed(e, vk::tr("Fehler bei der Abfrage der Benutzertabelle"));
        return save_employees(a, u, id);
    }
    if (vk::user(u, vk::or_none).displayname().is_none()) vk::user(u).set_displayname(name);
    long long flags = to_int(vk::user(u).flags()).cast<long long>();
    if (!(flags & 6) && name_taken(a, id, name))
        return a.refused(vk::trf_one(
            "Benutzernamen müssen eindeutig sein. Benutzername %s ist schon vergeben", name));
    // A directory user who comes back takes the row of his deleted predecessor.
    take_predecessor(
        a, u, flags,
        std::string("select ") + kUserCols +
            " from sys_user where username = :n and (flags + 0) & 6 = 6 order by userid",
        "Fehler bei der Abfrage der Benutzertabelle (2)", stored, id);
    // The password: kept, or a new one stored as a hash.
    py::object sent = vk::user(u, vk::or_none).password();
    py::object stored_pass = stored.is_none() ? py::none() : py::object(stored[py::int_(2)]);
    bool new_password =
        !empty_text(sent) && !(!stored_pass.is_none() && py::str(sent).equal(stored_pass));
    py::object clear = py::none(), pass_value = py::none();
    py::dict p;
    p["n"] = name;
    p["m"] = vk::user(u).email();
    p["f"] = flags;
    p["d"] = vk::user(u).displayname();
    p["r"] = vk::user(u).role();
    if (new_password) {
        try {
            pass_value = stored_password(a.con, sent, clear);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            // A password that cannot be read fails the row, like a failed write.
            a.failed(e, vk::trf_one("Fehler beim Speichern des Benutzers %s", name));
            return save_employees(a, u, id);
        }
        p["pw"] = pass_value;
    }
    std::string sql;
    if (!stored.is_none()) {
        sql = std::string(
                  "update sys_user set username = :n, usermail = :m, flags = :f, "
                  "displayname = :d, `role` = :r") +
              (new_password ? ", userpass = :pw" : "") + " where userid = :id";
    } else {
        id = new_account_id(a, u, "select max(userid) from sys_user", id);
        p["pw"] = pass_value;
        sql =
            "insert into sys_user (userid, username, userpass, usermail, flags, displayname, "
            "`role`) values (:id, :n, :pw, :m, :f, :d, :r)";
    }
    p["id"] = id;
    if (!write_account(a, sql, p, vk::trf_one("Fehler beim Speichern des Benutzers %s", name)))
        return save_employees(a, u, id);
    if (!stored.is_none())
        changed_user_history(a, u, name, stored, id, flags, new_password, clear);
    else
        new_user_history(a, u, name, id, flags, new_password);
    save_employees(a, u, id);
}

// ------------------------------------------------------------------ groups

namespace {

const char* const kGroupCols = "groupid, groupname, role + 0, flags + 0, adpath, email";

// The wanted member ids: temporary keys of users of this request resolved,
// anything that is no integer dropped.
Ids wanted_members(const AdminSave& a, py::handle members) {
    Ids out;
    py::object pieces = PyUnicode_Check(members.ptr())
                            ? py::object(vk::split(members, ";"))
                            : py::reinterpret_borrow<py::object>(members);
    for (py::handle piece : pieces) {
        py::object key = py::reinterpret_borrow<py::object>(piece);
        if (PyUnicode_Check(key.ptr())) {
            std::string k = key.cast<std::string>();
            if (k.size() >= 2 && k.front() == '{' && k.back() == '}' && vk::contains(a.guids, key))
                key = a.guids[key];
        }
        try {
            out.insert(to_int(key).cast<long long>());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        }
    }
    return out;
}

void save_members(AdminSave& a, py::handle g, long long id) {
    py::object members = vk::group(g, vk::or_none).members();
    // The client leaves out the member list of a group without members, so it
    // arrives as the object's default, an empty list: all memberships go.
    if (members.is_none()) return;
    py::object name = vk::group(g).name();
    if (py::len(members) == 0) {
        py::dict p;
        p["o"] = id;
        try {
            a.execute("delete from sys_groupuser where groupid = :o", p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            return a.failed(e, vk::tr("Fehler beim Entfernen aller Benutzers aus einer Gruppe"));
        }
        a.history(vk::Task::group_emptied, name);
        return;
    }
    Ids wanted = wanted_members(a, members), stored;
    try {
        stored = stored_ids(a, "select userid from sys_groupuser where groupid = :o", id);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return a.failed(e, vk::tr("Fehler bei der Abfrage der Gruppen"));
    }
    static const Links kMembers = {"sys_groupuser",
                                   "groupid",
                                   "userid",
                                   vk::Task::group_members_added,
                                   vk::Task::group_members_removed,
                                   "Fehler beim Zuordnen eines Benutzers zu einer Gruppe",
                                   "Fehler beim Entfernen eines Benutzers aus einer Gruppe"};
    apply_difference(a, kMembers, id, wanted, stored, name);
}

}  // namespace

void save_group(AdminSave& a, py::handle g) {
    py::object name = vk::group(g).name();
    a.log.tr(vk::level::DEBUG, "%s Speichere Gruppe %s", a.name, name);
    long long id = id_of(g);
    vk::group(g).set_id(id);
    long long flags = to_int(vk::group(g).flags()).cast<long long>();
    py::object stored = py::none();
    bool readable = true;
    // Id 0 (or none) is a new group: the stored group 0 is every user's
    // group, which no save of a client changes.
    if (id != 0) try {
            py::dict p;
            p["id"] = id;
            stored = a.first(
                std::string("select ") + kGroupCols + " from sys_group where groupid = :id", p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            a.failed(e, vk::tr("Fehler bei der Abfrage der Gruppen"));
            readable = false;
        }
    if (readable) {
        // A directory group that comes back takes its deleted predecessor's row.
        take_predecessor(
            a, g, flags,
            std::string("select ") + kGroupCols +
                " from sys_group where groupname = :n and (flags + 0) & 6 = 6 order by groupid",
            "Fehler bei der Abfrage der Gruppen (2)", stored, id);
        py::dict p;
        p["n"] = name;
        p["r"] = vk::group(g).role();
        p["f"] = flags;
        p["a"] = vk::group(g).adpath();
        p["m"] = vk::group(g).email();
        const char* sql;
        if (!stored.is_none()) {
            sql =
                "update sys_group set groupname = :n, `role` = :r, flags = :f, adpath = :a, "
                "email = :m where groupid = :id";
        } else {
            id = new_account_id(a, g, "select max(groupid) from sys_group", id);
            sql =
                "insert into sys_group (groupid, groupname, `role`, flags, adpath, email) values "
                "(:id, :n, :r, :f, :a, :m)";
        }
        p["id"] = id;
        // The name goes in before the translation.
        const bool saved =
            write_account(a, sql, p,
                          vk::tr(vk::pformat(py::str("Fehler bem Speichern der Gruppe %s"),
                                             py::make_tuple(name))));
        if (saved) {
            py::object v1 = dec(id), none = py::none();
            py::object role = vk::group(g).role(), adpath = vk::group(g).adpath(),
                       email = vk::group(g).email();
            py::object table = vk::doc_class("FLAGS_GROUP");
            if (!stored.is_none()) {
                py::list row = normalised(stored);
                if (differs(name, row[1]))
                    a.history(vk::Task::group_name_changed, v1, row[1], name);
                if (!to_int(row[2]).equal(role))
                    a.history(vk::Task::group_role_changed, v1, role_text(to_int(row[2])),
                              role_text(role));
                if (to_int(row[3]).cast<long long>() != flags)
                    a.history(vk::Task::group_flags_changed, v1, flag_names(table, row[3]),
                              flag_names(table, py::int_(flags)));
                if (differs(adpath, row[4]))
                    a.history(vk::Task::group_adpath_changed, v1, row[4], adpath);
                if (differs(email, row[5])) {
                    py::object old = row[5];
                    a.history(vk::Task::group_email_changed, v1,
                              old.equal(py::int_(0)) ? py::object(py::str("")) : old, email);
                }
            } else {
                if (!empty_text(name)) a.history(vk::Task::group_created_name, v1, name, none);
                if (!role.is_none() && !role.equal(py::int_(0)))
                    a.history(vk::Task::group_created_role, v1, role_text(role), none);
                if (flags != 0)
                    a.history(vk::Task::group_created_flags, v1, flag_names(table, py::int_(flags)),
                              none);
                if (!empty_text(adpath))
                    a.history(vk::Task::group_created_adpath, v1, adpath, none);
                if (!empty_text(email)) a.history(vk::Task::group_created_email, v1, email, none);
            }
        }
    }
    save_members(a, g, id);
}

}  // namespace kvq

// Directory readers of the profile object VelkornCon: users, groups,
// memberships, superiors' staff, holiday substitutes, archive and document
// rights, resubmission rights, grants between users, the archive list and
// the walks over the archive tree.
//
// Every value a statement compares with travels as a bound parameter; the
// statement texts themselves are fixed here.  A reader runs on the
// connection its caller passes; a reader given none uses the profile's own
// connection while holding the profile class's lock, so that connection
// never serves two threads at once.
#include "users.h"

#include <Python.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dbread.h"
#include "proc.h"
#include "vk/pyutil.h"
#include "vk/log.h"

namespace vkp {

namespace {

// ------------------------------------------------------------------ small helpers

bool greater_than_zero(py::handle v) {
    // The comparison is left to Python, so it works for integers of any size and other numeric
    // types; a type that cannot be compared with 0 raises its own error.
    py::int_ zero(0);
    int r = PyObject_RichCompareBool(v.ptr(), zero.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Only None is replaced. Other false values, such as 0, pass through unchanged.
py::object or_empty(py::object v) { return v.is_none() ? py::object(py::str("")) : v; }

// Flag names of a user or group: a text is split at every comma; a set of
// names (as the driver delivers a SET column) is listed in the order of the
// flag bits of the vocabulary, names outside it after them; any other
// collection item by item.
py::list flag_list(py::handle v) {
    py::list out;
    if (v.is_none()) return out;
    // An empty text splits into a list holding one empty name, not into an empty list; blanks
    // around a comma stay part of the names.
    if (PyUnicode_Check(v.ptr())) return v.attr("split")(",");
    if (PyAnySet_Check(v.ptr())) {
        py::object builtins = py::module_::import("builtins");
        // Works on a copy, because names are discarded below and the set in the row must stay as
        // it was delivered.
        py::set rest = py::reinterpret_steal<py::set>(PySet_New(v.ptr()));
        if (!rest) throw py::error_already_set();
        // The items are (bit, name) pairs, so sorting them orders the names by bit. With FLAGS
        // holding 1 -> "x" and 2 -> "y", the set {"z", "y", "x"} is listed as x, y, z.
        py::object known = builtins.attr("sorted")(docmod().attr("FLAGS").attr("items")());
        for (py::handle item : known) {
            py::object name = item.cast<py::tuple>()[1];
            if (rest.contains(name)) {
                out.append(name);
                rest.attr("discard")(name);
            }
        }
        // What is left is unknown to the vocabulary. Sorting by the text form gives a steady order
        // and also works if the names are of mixed types.
        for (py::handle name : builtins.attr("sorted")(rest, py::arg("key") = builtins.attr("str")))
            out.append(name);
        return out;
    }
    for (py::handle item : v) out.append(item);
    return out;
}

// Anything other than a VelkornUser is taken to be the id itself and is passed on unconverted.
py::object user_id_of(py::handle user) {
    return exact(user, "VelkornUser") ? py::object(user.attr("id"))
                                      : py::reinterpret_borrow<py::object>(user);
}

// ------------------------------------------------------------------ users

py::object user_from_row(py::handle self, py::handle row, int v) {
    // The columns are read by position, so for schema 36 the numbers must match the order in
    // kUserCols36, and for schema 35 the column order of sys_usr itself. Flags sit at 4 in one and
    // at 5 in the other, which is why the branches cannot be merged.
    py::object u = make("VelkornUser");
    u.attr("id") = col(row, 0);
    u.attr("name") = or_empty(col(row, 1));
    // Schema 35 uses the login name as display name too, and no role is set from the row.
    if (v == 35) {
        u.attr("displayname") = or_empty(col(row, 1));
        u.attr("password") = col(row, 2);
        u.attr("email") = or_empty(col(row, 3));
        u.attr("flags") = flag_list(col(row, 5));
    } else {
        u.attr("password") = col(row, 2);
        u.attr("displayname") = or_empty(col(row, 5));
        u.attr("email") = or_empty(col(row, 3));
        u.attr("flags") = flag_list(col(row, 4));
        u.attr("role") = col(row, 6);
    }
    u.attr("profile") = py::getattr(self, "profile", py::none());
    return u;
}

// The +0 makes the server deliver the role as a number instead of a label. Adding or moving a
// column here means changing the positions in user_from_row as well.
const char* kUserCols36 =
    "select userid, username, userpass, usermail, flags, displayname, `role` +0 from sys_user";

py::object read_user(py::object self, py::object db_in, py::object name, py::object userid,
                     py::object logid) {
    // The scope has to live until the function returns, since its connection is also handed to the
    // nested membership and staff readers.
    DbScope scope(self, db_in);
    if (!scope) return py::none();
    if (userid.is_none() && name.is_none()) return py::none();
    const int v = schema(self);
    if (!v) return py::none();
    // The id wins when both an id and a name are given; the name is then ignored.
    const bool by_id = !userid.is_none();
    std::string sql;
    // Only fixed table and column names are joined into the text. Both lookups bind their value
    // under the same name, key, so one parameter dictionary serves all four statements. The
    // condition on bit 1 makes a user without that bit count as not found.
    if (v == 35)
        sql = std::string("select * from sys_usr where ") + (by_id ? "usr_id" : "usr_name") +
              " = :key and (Flags & 1) = 1";
    else
        sql = std::string(kUserCols36) + " where " + (by_id ? "userid" : "username") +
              " = :key and (flags & 1) = 1";
    py::dict p;
    p["key"] = by_id ? userid : name;
    py::object st = statement(sql, p);
    const py::object& db = scope.db();
    py::object row = run_retried(self, db, st, Fetch::One, [&](const py::error_already_set& e) {
        log_of(self).exception(e, "%s Fehler beim Lesen der Benutzer %s", logid, stmt_text(st));
    });
    if (row.is_none()) return py::none();
    py::object u = user_from_row(self, row, v);
    // The steps below concern schema 36 only; resolve_membership and resolve_employees return
    // empty lists for any other schema.
    if (v == 35) return u;
    // The call goes through the Python object, so an override in a subclass takes effect, and it
    // passes the connection on so that the nested reader works on the same one.
    u.attr("grouplist") = self.attr("resolve_membership")(
        py::arg("db") = db, py::arg("userid") = u.attr("id"), py::arg("logid") = logid);
    // The staff list is read only for users flagged as superior, which saves a statement for
    // everybody else.
    if (vk::contains(u.attr("flags"), py::str("superior")))
        u.attr("employees") = self.attr("resolve_employees")(
            py::arg("db") = db, py::arg("userid") = u.attr("id"), py::arg("logid") = logid);
    return u;
}

py::list read_users(py::object self, py::object db_in, py::object logid) {
    py::list out;
    DbScope scope(self, db_in);
    if (!scope) return out;
    const int v = schema(self);
    if (!v) return out;
    // The filter differs from the one in read_user: here bit 2 must be clear, there bit 1 must be
    // set. A user with flags 0 is listed here but not found there; with flags 3 it is the other
    // way round. Group lists and employees are not filled in for listed users.
    std::string sql = v == 35 ? std::string("select * from sys_usr where (Flags & 2) <> 2")
                              : std::string(kUserCols36) + " where (flags & 2) <> 2";
    py::object st = statement(sql, py::dict());
    py::object rows =
        run_retried(self, scope.db(), st, Fetch::All, [&](const py::error_already_set& e) {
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
    // A single id and a list or tuple of ids end up in the same form, so one statement handles
    // both.
    py::list ids;
    if (PyList_Check(userid.ptr()) || PyTuple_Check(userid.ptr()))
        for (py::handle i : userid) ids.append(i);
    else
        ids.append(userid);
    // No ids, no groups: "in ()" is not valid SQL.
    if (py::len(ids) == 0) return out;
    if (schema(self) != 36) return out;
    DbScope scope(self, db_in);
    if (!scope) return out;
    py::dict p;
    // in_list works on p while the text is put together, so the statement may be made from p only
    // afterwards. Thanks to distinct, a group shared by several of the ids appears once: if users
    // 3 and 5 are both in group 7, the result is [7]. Groups with bit 2 set are left out.
    std::string sql = "select distinct groupid from sys_groupuser where userid in (" +
                      in_list("u", ids, p) +
                      ") and groupid in (select groupid from sys_group where (flags & 2) = 0)";
    py::object st = statement(sql, p);
    const py::object& db = scope.db();
    py::object rows = run_retried(self, db, st, Fetch::All, [&](const py::error_already_set& e) {
        log_of(self).exception(e, "%s Fehler bei der Gruppenauflösung %s db = %s", logid,
                               stmt_text(st), db);
    });
    for (py::handle row : rows) out.append(col(row, 0));
    return out;
}

py::list resolve_employees(py::object self, py::object db_in, py::object userid, py::object logid) {
    py::list out;
    if (userid.is_none()) return out;
    py::object id = userid;
    // Text is parsed as a number: "12" becomes 12, while text that is no number matches nobody and
    // gives an empty list. Errors other than ValueError are passed on.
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
    // Finds direct staff only, one level down; the subselect drops employees whose flags have bit
    // 2 set.
    py::object st = statement(
        "select distinct inf_userid from sys_superior where sup_userid = :sup"
        " and inf_userid in (select userid from sys_user where (flags & 2) = 0)",
        p);
    const py::object& db = scope.db();
    py::object rows = run_retried(self, db, st, Fetch::All, [&](const py::error_already_set& e) {
        log_of(self).exception(e, "%s Fehler bei der Mitarbeiterauflösung %s db = %s", logid,
                               stmt_text(st), db);
    });
    for (py::handle row : rows) out.append(col(row, 0));
    return out;
}

// ------------------------------------------------------------------ holiday substitutes

py::object as_datetime(py::object v) {
    py::module_ dt = py::module_::import("datetime");
    // The test for datetime must come first, because datetime is a subclass of date and its time
    // of day would otherwise be replaced by midnight. Values that are neither are returned as they
    // are.
    if (py::isinstance(v, dt.attr("datetime"))) return v;
    if (py::isinstance(v, dt.attr("date")))
        return dt.attr("datetime").attr("combine")(v, dt.attr("time")());
    return v;
}

// This test reads the version attribute directly instead of calling schema(). A missing version
// counts as the newer table; the comparison follows Python equality, so 3 and 3.0 both match the
// first test, while the text form needs its own.
bool old_holiday_table(py::handle self) {
    py::object v = py::getattr(self, "version", py::none());
    return v.equal(py::int_(3)) || v.equal(py::int_(35)) || v.equal(py::str("3.0"));
}

// Depth first over a tree (or a graph with cycles) without recursion:
// `children(node)` lists the rows below a node, `visit(row)` handles one row
// and returns the node to descend into next (None: do not descend).  The
// rows of a node are listed when it is reached; an explicit stack keeps a
// long chain from exhausting the C stack.
template <typename Children, typename Visit>
void walk_depth_first(py::handle root, Children&& children, Visit&& visit) {
    // One level holds the rows below one node and the index of the next row to visit.
    struct Level {
        py::list rows;
        std::size_t next = 0;
    };
    std::vector<Level> stack;
    // Only the rows below the root are visited; the root itself is never passed to visit, so a
    // caller that wants it in the result has to add it.
    stack.push_back({children(root), 0});
    while (!stack.empty()) {
        // This reference points into the vector, and the push_back at the end of the loop may move
        // the elements. It must not be used after that call.
        Level& top = stack.back();
        if (top.next >= py::len(top.rows)) {
            stack.pop_back();
            continue;
        }
        // The index moves on before the descent, so the walk resumes with the next sibling once
        // the subtree is done. If the root has rows a and b, and a has c below it, the order is a,
        // c, b.
        py::object row = top.rows[top.next++];
        py::object down = visit(row);
        if (!down.is_none()) stack.push_back({children(down), 0});
    }
}

// Appends to `ret` everyone for whom `userid` stands in, depth first: each
// user found is followed at once by those for whom he in turn stands in.
// An explicit stack and the set of ids already listed keep a cycle of
// substitutes or a long chain from looping or exhausting the stack.
py::list add_holidayuser(py::object self, py::list ret, py::object userid, py::object start,
                         py::object end, py::object db_in, py::object get_id, py::object logid) {
    DbScope scope(self, db_in);
    if (!scope) return ret;
    const py::object& db = scope.db();
    // get_id says what ret holds, ids or user objects, and what is appended to it. It must fit the
    // items already in the list.
    const bool ids = vk::truthy(get_id);
    const bool old = old_holiday_table(self);
    // The absence has to reach the end of the window as well as begin by then. For a window from
    // day 10 to day 12, an absence from day 11 to day 14 counts, while one from day 8 to day 11
    // does not, as it is over before day 12.
    const std::string sql = old ? "select * from sys_holyday where usr_id_dst = :uid and `START` "
                                  "<= :wend and `END` >= :wstart"
                                  " and `END` >= :wend"
                                : "select * from sys_holiday where userid_dst = :uid and `start` "
                                  "<= :wend and `end` >= :wstart"
                                  " and `end` >= :wend";
    // Plain dates become midnight, so both bounds are bound as points in time.
    py::object wstart = as_datetime(start), wend = as_datetime(end);

    // Starting from the items already in ret keeps the start user, put there by get_holidaylist,
    // from being listed again as somebody's substitute.
    py::set listed;
    for (py::handle item : ret)
        listed.add(ids ? py::reinterpret_borrow<py::object>(item)
                       : py::getattr(item, "id", py::none()));

    // Runs one statement for each user the walk descends into; the text and the window stay the
    // same and only uid changes.
    auto absences = [&](py::handle uid) -> py::list {
        py::dict p;
        p["uid"] = uid;
        p["wend"] = wend;
        p["wstart"] = wstart;
        py::object st = statement(sql, p);
        py::object rows =
            run_retried(self, db, st, Fetch::All, [&](const py::error_already_set& e) {
                log_of(self).exception(e, "%s Fehler bei _add_holidayuser", logid);
            });
        return py::list(rows);
    };

    walk_depth_first(userid, absences, [&](py::handle row) -> py::object {
        py::object absent = col(row, 1);
        // This check ends cycles. If A stands in for B and B for A, the walk from A lists B, then
        // meets A among the rows below B and goes no further.
        if (listed.contains(absent)) return py::none();
        py::object u = self.attr("read_user")(py::arg("db") = db, py::arg("userid") = absent,
                                              py::arg("logid") = logid);
        if (u.is_none()) return py::none();  // unknown or disabled: neither listed nor followed
        py::object uid = u.attr("id");
        // Both the id from the row and the id of the user read are remembered, so the check above
        // works even if the two are represented differently.
        listed.add(absent);
        listed.add(uid);
        ret.append(ids ? uid : u);
        return uid;
    });
    return ret;
}

py::list get_holidaylist(py::object self, py::object db_in, py::object user, py::object start,
                         py::object end, py::object logid) {
    py::list out;
    if (user.is_none()) return out;
    py::object first, start_id;
    bool ids;
    // The kind of argument decides the kind of result: a user object gives a list of user objects,
    // an integer gives a list of ids. Anything else, a name for example, gives an empty list.
    if (exact(user, "VelkornUser")) {
        start_id = user.attr("id");
        ids = false;
    } else if (is_int(user)) {
        start_id = user;
        ids = true;
    } else {
        return out;
    }
    DbScope scope(self, db_in);
    if (!scope) return out;
    // Both missing bounds take this one value, so a call without dates asks for today only, even
    // around midnight.
    py::object today = py::module_::import("datetime").attr("date").attr("today")();
    if (start.is_none()) start = today;
    if (end.is_none()) end = today;
    // The start user must be in the list before the call below, which takes the items already
    // present as done.
    out.append(ids ? start_id : user);
    // The list is extended in place, so the return value is not needed. The arguments go by
    // position and must follow the order in which _add_holidayuser is registered.
    self.attr("_add_holidayuser")(out, start_id, start, end, scope.db(), py::bool_(ids), logid);
    return out;
}

// ------------------------------------------------------------------ groups

const char* kGroupCols36 =
    "select groupid, groupname, `role` +0, flags, adpath, email from sys_group";

py::object group_from_row(py::handle self, py::handle row, int v) {
    py::object g = make("VelkornGroup");
    g.attr("id") = col(row, 0);
    g.attr("name") = or_empty(col(row, 1));
    // Only id and name are taken from a schema 35 row. The positions for schema 36 follow
    // kGroupCols36, where role comes before flags and email is last.
    if (v == 36) {
        g.attr("email") = or_empty(col(row, 5));
        g.attr("flags") = flag_list(col(row, 3));
        g.attr("role") = col(row, 2);
        g.attr("adpath") = col(row, 4);
    }
    g.attr("profile") = py::getattr(self, "profile", py::none());
    return g;
}

// Both variants select the user id as their only column, so fill_members can read column 0 without
// knowing the schema.
py::object member_statement(py::handle group, int v) {
    py::dict p;
    p["gid"] = group.attr("id");
    return statement(v == 36 ? "select distinct userid from sys_groupuser where groupid = :gid"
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
        // Plain ids are taken over unchecked, whereas objects exist only for users that read_user
        // finds. With members 4 and 9, and 9 lacking flag bit 1, the id form is [4, 9] and the
        // object form holds user 4 alone.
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
    group.attr("members") = members;
}

py::object read_group(py::object self, py::object db_in, py::object name, py::object groupid,
                      py::object get_objects, py::object logid) {
    DbScope scope(self, db_in);
    if (!scope) return py::none();
    if (name.is_none() && groupid.is_none()) return py::none();
    const int v = schema(self);
    if (!v) return py::none();
    const py::object& db = scope.db();
    // As in read_user, the id takes precedence over the name.
    const bool by_id = !groupid.is_none();
    std::string sql = v == 36 ? std::string(kGroupCols36) + " where " +
                                    (by_id ? "groupid" : "groupname") + " = :key"
                              : std::string("select * from sys_grp where ") +
                                    (by_id ? "grp_id" : "grp_name") + " = :key";
    py::dict p;
    p["key"] = by_id ? groupid : name;
    py::object st = statement(sql, p);
    py::object row = run_retried(self, db, st, Fetch::One, [&](const py::error_already_set& e) {
        log_of(self).exception(e, "Fehler beim Lesen der Gruppen %s", stmt_text(st));
    });
    if (row.is_none()) return py::none();
    py::object g = group_from_row(self, row, v);
    // The members need the group's id, which is known only after the row has been read, also when
    // the search was by name. Hence the second statement.
    py::object mst = member_statement(g, v);
    py::object rows = run_retried(self, db, mst, Fetch::All, [&](const py::error_already_set& e) {
        if (v == 36)
            log_of(self).exception(e, "%s Fehler beim Lesen der Gruppenmitgliedschaft %s db = %s",
                                   logid, stmt_text(mst), db);
        else
            log_of(self).exception(e, "Fehler beim Lesen der Gruppenmitgliedschaft %s db = %s",
                                   stmt_text(mst), db);
    });
    // Without get_objects the members are user ids; with it, each member costs a further read_user
    // call.
    fill_members(self, db, g, rows, vk::truthy(get_objects), v, logid);
    return g;
}

// read_groups (second = false) and read_groups2 (second = true).
py::list read_all_groups(py::object self, py::object db_in, py::object logid, bool second) {
    py::list out;
    DbScope scope(self, db_in);
    if (!scope) return out;
    const int v = schema(self);
    if (!v) return out;
    const py::object& db = scope.db();
    if (v == 36) bind_lazily(self, "sys_group", "sys_group");
    py::object st = statement(
        v == 36 ? std::string(kGroupCols36) : std::string("select * from sys_grp"), py::dict());
    py::object rows = run_retried(self, db, st, Fetch::All, [&](const py::error_already_set& e) {
        // The one combination that stays silent here is read_groups on schema 35.
        if (v == 36 || second)
            log_of(self).exception(e, "%s Fehler beim Lesen der Gruppen %s", logid, stmt_text(st));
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
        // The two variants treat a failed member query differently. The second goes through
        // run_retried; the first makes one run_or_null call and gets null on failure, which the
        // branch below sorts out by schema.
        if (second) {
            members = run_retried(self, db, mst, Fetch::All, log_failure);
        } else {
            members = run_or_null(db, mst, Fetch::All, log_failure);
            if (!members) {
                if (v == 36) continue;  // the group is left out
                members = py::list();   // the group stays, without members
            }
        }
        // Only read_groups on schema 36 delivers members as ids; the other three combinations
        // deliver user objects and so call read_user for each member.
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
            py::object id = m.attr("id");
            if (!vk::contains(ret, id)) ret.append(id);
        } else if (exact(m, "VelkornGroup")) {
            // Groups are told apart by object identity, not by id. The pointers are borrowed,
            // which is enough because the member list being walked keeps the objects alive.
            if (!open.insert(m.ptr()).second) continue;
            // The entry must leave the set on both ways out, otherwise a later occurrence of the
            // same group would be taken for a cycle and skipped.
            try {
                resolve_members(m.attr("members"), ret, open);
            } catch (...) {
                open.erase(m.ptr());
                throw;
            }
            open.erase(m.ptr());
        } else if (is_int(m)) {
            ret.append(m);
        }
    }
}

py::list resolve_member(py::object members, py::list ret) {
    // The set starts empty because the call gets a member list and not the group it belongs to.
    // Results go into the caller's list, which is also returned.
    std::set<PyObject*> expanded;
    resolve_members(members, ret, expanded);
    return ret;
}

py::list resolve_group(py::object self, py::object group) {
    py::list ret;
    py::object g = group;
    if (is_int(group)) {
        // get_objects is left at its default, so a group found by id has user ids as members. An
        // unknown id raises an error instead of giving an empty list.
        g = self.attr("read_group")(py::arg("groupid") = group);
        if (g.is_none()) throw py::value_error(py::str("Gruppe {} nicht gefunden").format(group));
    } else if (!exact(group, "VelkornGroup")) {
        throw py::type_error(
            py::str("Gruppe als Id oder VelkornGroup erwartet, nicht {!r}").format(group));
    }
    // The group itself counts as open from the start, so meeting it among its own members does not
    // expand it again. The variable g keeps the object alive while its pointer is in the set.
    std::set<PyObject*> expanded{g.ptr()};
    resolve_members(g.attr("members"), ret, expanded);
    return ret;
}

// ------------------------------------------------------------------ archive and document rights

struct RightsCall {
    // What the rights helpers share for one call of read_rights. By the time rights36 or rights35
    // runs, at most one of uid and gid is set, and grouplist holds at least one entry.
    py::object self, db, logid;
    int v = 0;
    py::object uid = py::none();  // the caller's user id, none without a user
    py::object gid = py::none();  // the group id, none without a group
    py::list grouplist;
};

// rights_entry reads these ten columns by position, and rights_cols35 lists its columns in the
// same order, so one function serves both schemas. A change to one list has to be made in the
// other too.
const char* kRightsCols36 =
    "xs.arcid, xs.userid, xs.groupid, xs.rights+0, usr.userid, usr.username, usr.usermail, "
    "usr.flags,"
    " grp.groupid, grp.groupname";

std::string rights_from36(const char* table) {
    // Left joins keep entries that have no matching user or no matching group, such as a group
    // entry with user id 0; the joined columns are then null.
    return std::string(" from ") + table +
           " xs left join sys_user usr on xs.userid = usr.userid left join sys_group grp on "
           "xs.groupid = grp.groupid";
}

std::string rights_cols35(const char* rights) {
    // The rights expression is a parameter, so the same column list serves plain rows and rows
    // combined with bit_or.
    return std::string("xs.arc_id, xs.usr_id, xs.grp_id, ") + rights +
           ", usr.usr_id, usr.usr_name, usr.usr_mail, usr.flags, grp.grp_id, grp.grp_name";
}

std::string rights_from35(const char* table) {
    return std::string(" from ") + table +
           " xs left join sys_usr usr on xs.usr_id = usr.usr_id left join sys_grp grp on xs.grp_id "
           "= grp.grp_id";
}

// The entry object of one rights row, or null when the row grants nothing.
py::object rights_entry(const RightsCall& c, py::handle row, py::handle gdocid,
                        py::handle caller_uid) {
    py::object rights = col(row, 3);
    // Null or zero rights give an empty handle, which append_entries leaves out. This also drops
    // the row that an aggregate query returns when nothing matched.
    if (rights.is_none() || !vk::truthy(rights)) return py::object();
    // The driver may deliver a number that is no plain integer; it is converted here because the
    // rights are later combined bit by bit.
    if (!is_int(rights)) rights = py::int_(rights);
    py::object r = make("VelkornRights");
    r.attr("arcid") = col(row, 0);
    if (!gdocid.is_none()) r.attr("gdocid") = gdocid;
    r.attr("rights") = rights;
    py::object entry_user = col(row, 1);
    py::object u = make("VelkornUser");
    u.attr("id") = entry_user;
    u.attr("name") = col(row, 5);
    u.attr("email") = or_empty(col(row, 6));
    u.attr("flags") = flag_list(col(row, 7));
    r.attr("user") = u;
    // This is the id from the joined group table, not the one stored in the entry, so it is null
    // when the group does not exist and the entry then gets no group.
    py::object gcol = col(row, 8);
    if (!gcol.is_none()) {
        py::object g;
        // Schema 36 reads the complete group with its members through read_group, which costs
        // extra statements per entry. Schema 35 makes do with the id and name already in the row.
        if (c.v == 36) {
            g = c.self.attr("read_group")(py::arg("db") = c.db, py::arg("groupid") = gcol,
                                          py::arg("logid") = c.logid);
        } else {
            g = make("VelkornGroup");
            g.attr("id") = gcol;
            g.attr("name") = or_empty(col(row, 9));
        }
        if (!g.is_none()) r.attr("group") = g;
    }
    py::list userlist;
    // User id 0 marks an entry without a user of its own and is kept out of the list. For such an
    // entry and caller 12 the list is [12]; for an entry of user 12 and the same caller it is also
    // [12], without a duplicate.
    if (!entry_user.is_none() && greater_than_zero(entry_user)) userlist.append(entry_user);
    if (!caller_uid.is_none() && !vk::contains(userlist, caller_uid)) userlist.append(caller_uid);
    r.attr("userlist") = userlist;
    r.attr("grouplist") = py::list(c.grouplist);
    return r;
}

void append_entries(const RightsCall& c, py::handle rows, py::handle gdocid, py::handle caller_uid,
                    py::list& out) {
    for (py::handle row : rows) {
        py::object e = rights_entry(c, row, gdocid, caller_uid);
        if (e) out.append(e);
    }
}

// The one object of the effective rights of a user or group.
py::object effective(const py::list& entries) {
    py::object r = make("VelkornRights");
    py::object total = py::int_(0);
    py::object arcid = py::none(), gdocid = py::none();
    py::list users, groups;
    for (py::handle e : entries) {
        // Rights are bit masks, so they are combined with a bitwise or: 1 and 4 give 5.
        // PyNumber_Or returns a new reference, or null with an error set, so the result is taken
        // over first and then checked.
        total = py::reinterpret_steal<py::object>(
            PyNumber_Or(total.ptr(), py::object(e.attr("rights")).ptr()));
        if (!total) throw py::error_already_set();
        // If entries name different archives or documents, the last non-empty value is kept. Users
        // and groups, by contrast, are collected from all entries without duplicates, in order of
        // first appearance.
        py::object a = e.attr("arcid"), d = e.attr("gdocid");
        if (!a.is_none() && vk::truthy(a)) arcid = a;
        if (!d.is_none() && vk::truthy(d)) gdocid = d;
        for (py::handle u : e.attr("userlist"))
            if (!vk::contains(users, u)) users.append(u);
        for (py::handle g : e.attr("grouplist"))
            if (!vk::contains(groups, g)) groups.append(g);
    }
    r.attr("rights") = total;
    if (!arcid.is_none()) r.attr("arcid") = arcid;
    if (!gdocid.is_none()) r.attr("gdocid") = gdocid;
    r.attr("userlist") = users;
    r.attr("grouplist") = groups;
    return r;
}

// Schema 36: the archive of a document, none when it is not found or the
// lookup fails.
py::object doc_archive36(const RightsCall& c, py::handle gdocid) {
    py::dict p;
    p["gdocid"] = gdocid;
    py::object st = statement("select arcid from sys_doc where gdocid = :gdocid", p);
    py::object row = run_or_null(c.db, st, Fetch::One, [&](const py::error_already_set& e) {
        log_of(c.self).exception(e, "%s Fehler bei der Abfrage der Arcid für [%s]", c.logid,
                                 gdocid);
    });
    // An empty handle means the query failed and None means there is no such document. Callers get
    // None for both.
    if (!row || row.is_none()) return py::none();
    return col(row, 0);
}

// Document entries of `gdocid` that count for the call: those of the user
// and of the user's groups (group 0 for a user without groups), those of the
// group, or, without either, all of them.  Entries granted to somebody else
// never widen a user's rights.
py::list doc_entries36(const RightsCall& c, py::handle gdocid) {
    py::list out;
    // Without a document or its archive there is nothing to look up, and the empty list adds
    // nothing to the caller's result.
    if (gdocid.is_none() || !vk::truthy(gdocid)) return out;
    py::object arcid = doc_archive36(c, gdocid);
    if (arcid.is_none()) return out;
    py::dict p;
    p["arc"] = arcid;
    p["gdocid"] = gdocid;
    std::string sql = std::string("select ") + kRightsCols36 + rights_from36("sys_docxs") +
                      " where xs.arcid = :arc and xs.rights is not null and xs.gdocid = :gdocid";
    // A group entry is recognised by user id 0. For user 12 in groups 3 and 5, entries for user 12
    // count, and so do those with user id 0 and group 3 or 5; an entry for user 14 with group 3
    // does not. The group list must not be empty, since "in ()" is not valid SQL; read_rights sees
    // to that.
    if (!c.uid.is_none()) {
        p["uid"] = c.uid;
        sql += " and (xs.userid = :uid or (xs.userid = 0 and xs.groupid in (" +
               in_list("g", c.grouplist, p) + ")))";
    } else if (!c.gid.is_none()) {
        p["gid"] = c.gid;
        sql += " and xs.userid = 0 and xs.groupid = :gid";
    }
    py::object st = statement(sql, p);
    py::object rows = run_or_null(c.db, st, Fetch::All, [&](const py::error_already_set& e) {
        log_of(c.self).exception(e, "%s Fehler bei der Rechteabfrage", c.logid);
    });
    if (!rows) return out;
    // No caller id is passed, so the user list of a document entry names only the user of the
    // entry itself.
    append_entries(c, rows, gdocid, py::none(), out);
    return out;
}

py::object rights36(RightsCall& c, py::list arcids, py::object gdocid, bool single,
                    bool doc_rights) {
    py::list out;
    // The document's archive is looked up only when the caller named no archive; archives given
    // explicitly are kept.
    if (!gdocid.is_none() && vk::truthy(gdocid) && py::len(arcids) == 0) {
        py::object a = doc_archive36(c, gdocid);
        if (!a.is_none()) arcids.append(a);
    }
    if (py::len(arcids) == 0) return out;
    py::dict p;
    // This condition can stand twice in the union below, because both halves refer to the same
    // bound parameters.
    const std::string arcs =
        "xs.arcid in (" + in_list("a", arcids, p) + ") and xs.rights is not null";
    const std::string head = std::string("select ") + kRightsCols36;
    // The cases are tried in order: a user with his groups, a group, the entries of one document,
    // and last all archive entries. read_rights has ruled out a user together with a group, so the
    // order of the first two does not matter.
    std::string sql;
    if (!c.uid.is_none()) {
        p["uid"] = c.uid;
        sql = head + rights_from36("sys_arcxs") + " where " + arcs +
              " and (xs.userid = :uid or (xs.userid = 0 and xs.groupid in (" +
              in_list("g", c.grouplist, p) + ")))";
    } else if (!c.gid.is_none()) {
        p["gid"] = c.gid;
        sql = head + rights_from36("sys_arcxs") + " where " + arcs +
              " and xs.userid = 0 and xs.groupid = :gid";
    } else if (doc_rights && !gdocid.is_none()) {
        p["gdocid"] = gdocid;
        sql = head + rights_from36("sys_docxs") + " where " + arcs + " and xs.gdocid = :gdocid";
        // The document entries are already the main result here; clearing the flag keeps them from
        // being added again further down.
        doc_rights = false;
    } else {
        sql = head + rights_from36("sys_arcxs") + " where " + arcs + " and xs.groupid = 0 union " +
              head + rights_from36("sys_arcxs") + " where " + arcs +
              " and xs.groupid <> 0 group by xs.groupid, xs.userid";
    }
    py::object st = statement(sql, p);
    py::object rows = run_or_null(c.db, st, Fetch::All, [&](const py::error_already_set& e) {
        log_of(c.self).exception(e, "%s Fehler bei der Rechteabfrage", c.logid);
    });
    // A failed query and one without rows both end here with an empty list, before any document
    // entries are read.
    if (!rows || py::len(rows) == 0) return out;
    append_entries(c, rows, gdocid, c.uid, out);
    if (doc_rights && !gdocid.is_none())
        for (py::handle e : doc_entries36(c, gdocid)) out.append(e);
    // With single set, the caller gets one object per entry. Otherwise the entries are merged into
    // one object, still inside a list, so callers can read element 0 either way when the list is
    // not empty.
    if (single) return out;
    py::list one;
    one.append(effective(out));
    return one;
}

// Schema 35: archive and archive-local id of a document, none when not found.
py::object doc_location35(const RightsCall& c, py::handle gdocid) {
    py::dict p;
    p["gdocid"] = gdocid;
    py::object st = statement("select arc_id, doc_id from sys_gdocid where gdoc_id = :gdocid", p);
    return fetch(c.db, st, Fetch::One);  // a failure reaches the caller
}

py::list doc_entries35(const RightsCall& c, py::handle gdocid, py::handle location) {
    py::list out;
    py::dict p;
    // Documents in this schema are identified by archive and a number within that archive, so both
    // parts of the location are needed.
    p["arc"] = col(location, 0);
    p["docid"] = col(location, 1);
    std::string sql = "select " + rights_cols35("xs.rights+0") + rights_from35("sys_docxs") +
                      " where xs.arc_id = :arc and xs.rights is not null and xs.doc_id = :docid";
    if (!c.uid.is_none()) {
        p["uid"] = c.uid;
        sql += " and (xs.usr_id = :uid or (xs.usr_id = 0 and xs.grp_id in (" +
               in_list("g", c.grouplist, p) + ")))";
    } else if (!c.gid.is_none()) {
        p["gid"] = c.gid;
        sql += " and xs.grp_id = :gid";
    }
    py::object st = statement(sql, p);
    py::object rows =
        run_retried(c.self, c.db, st, Fetch::All, [&](const py::error_already_set& e) {
            log_of(c.self).exception(e, "Fehler bei Abfrage der Archivberechtigung");
        });
    append_entries(c, rows, gdocid, py::none(), out);
    return out;
}

py::list rights35(RightsCall& c, py::list arcids, py::object gdocid, bool single, bool doc_rights) {
    py::list out;
    py::object location = py::none();
    // A document that is found replaces the archives the caller named, unlike in rights36, where
    // named archives take precedence. If the document is not found, the named archives stay in
    // use.
    if (!gdocid.is_none() && vk::truthy(gdocid)) {
        location = doc_location35(c, gdocid);
        if (!location.is_none()) {
            arcids = py::list();
            arcids.append(col(location, 0));
        }
    }
    const bool found = !location.is_none();
    // Entries carry the document id only if the document was found; otherwise they count as plain
    // archive entries.
    py::object entry_gdocid = found ? gdocid : py::none();
    if (py::len(arcids) == 0) return out;
    py::dict p;
    const std::string arcs =
        "xs.arc_id in (" + in_list("a", arcids, p) + ") and xs.rights is not null";
    const std::string plain = "select " + rights_cols35("xs.rights+0");
    // Here the server merges the rights: entries with 1 and 4 come back as one row with 5. If
    // nothing matches, bit_or still returns one row with 0, which rights_entry drops.
    const std::string combined = "select " + rights_cols35("bit_or(xs.rights)");
    bool doc_again = true;  // the document entries are added after the archive entries
    std::string sql;
    if (c.uid.is_none() && c.gid.is_none()) {
        // doc_rights matters only in this branch. For a user or a group the document entries
        // follow whenever the document was found.
        if (doc_rights && found) {
            p["docid"] = col(location, 1);
            sql = plain + rights_from35("sys_docxs") + " where " + arcs + " and xs.doc_id = :docid";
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
    py::object st = statement(sql, p);
    py::object rows =
        run_retried(c.self, c.db, st, Fetch::All, [&](const py::error_already_set& e) {
            log_of(c.self).exception(e, "Fehler bei Abfrage der Archivberechtigung");
        });
    if (py::len(rows) == 0) return out;
    append_entries(c, rows, entry_gdocid, c.uid, out);
    // The archive rows come first in the list, followed by the document rows as separate entries;
    // this schema does not pass them through effective().
    if (doc_again && found)
        for (py::handle e : doc_entries35(c, gdocid, location)) out.append(e);
    return out;
}

py::object read_rights(py::object self, py::object db_in, py::object arcid, py::object gdocid,
                       py::object group, py::object user, py::object single_rights,
                       py::object doc_rights, py::object grouplist, py::object logid) {
    py::list groups = grouplist.is_none()             ? py::list()
                      : PyList_Check(grouplist.ptr()) ? py::reinterpret_borrow<py::list>(grouplist)
                                                      : py::list(grouplist);
    DbScope scope(self, db_in);
    if (!scope) return py::list();
    // At least one criterion is required, so a call without any does not list all rights.
    if (arcid.is_none() && gdocid.is_none() && group.is_none() && user.is_none()) return py::list();
    RightsCall c;
    c.self = self;
    c.db = scope.db();
    c.logid = logid;
    if (!group.is_none())
        c.gid = exact(group, "VelkornGroup") ? py::object(group.attr("id")) : group;
    auto membership = [&](py::handle uid) -> py::list {
        return self.attr("resolve_membership")(py::arg("db") = c.db, py::arg("userid") = uid,
                                               py::arg("logid") = logid);
    };
    // The groups come from the first source that has any: the user object's own list, then the
    // grouplist argument, then a membership lookup. The lookup is skipped if one of the others is
    // filled, which saves a statement.
    if (exact(user, "VelkornUser")) {
        c.uid = user.attr("id");
        py::object own = user.attr("grouplist");
        if (vk::truthy(own)) {
            groups = py::list(own);
        } else if (py::len(groups) == 0) {
            py::list found = membership(c.uid);
            if (py::len(found) > 0) groups = found;
        }
    } else {
        // The user may also be None here. resolve_membership then returns an empty list without
        // running a query.
        c.uid = user;
        if (py::len(groups) == 0) {
            py::list found = membership(user);
            if (py::len(found) > 0) groups = found;
        }
    }
    // A user without groups counts as a member of group 0.
    if (py::len(groups) == 0) groups.append(py::int_(0));
    c.grouplist = groups;

    // The archive may be a number, text such as "7", which becomes 7, or a collection, which is
    // taken over item by item. Text that is not a number raises ValueError.
    py::list arcids;
    if (arcid.is_none()) {
    } else if (is_int(arcid)) {
        arcids.append(arcid);
    } else if (PyUnicode_Check(arcid.ptr())) {
        arcids.append(py::int_(arcid));
    } else {
        arcids = py::list(arcid);
    }
    c.v = schema(self);
    // An unknown schema gives None, while the other early exits give an empty list. Callers that
    // index the result must allow for both, as read_resubright does.
    if (!c.v) return py::none();
    // No statement serves a user and a group at once.
    if (!c.uid.is_none() && !c.gid.is_none()) return py::list();
    const bool single = vk::truthy(single_rights), docs = vk::truthy(doc_rights);
    if (c.v == 36) return rights36(c, arcids, gdocid, single, docs);
    return rights35(c, arcids, gdocid, single, docs);
}

// ------------------------------------------------------------------ resubmission rights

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
    // Picks the open entries of this user for the document, those whose status has bit 4 clear,
    // and returns the users in whose place the rights are looked up.
    py::object st = statement(
        "select userid_shed from sys_timer where userid_work = :uid and gdocid = :gdocid and "
        "(`status` & 4) = 0",
        p);
    py::object rows = run_retried(self, db, st, Fetch::All, [&](const py::error_already_set& e) {
        log_of(self).exception(e, "Fehler bei der Abfrage der Wiedervorlageberechtigung");
    });
    // None means the user has no open entry for the document. If there are entries but none of
    // them yields rights, the result is a fresh VelkornRights object instead.
    if (py::len(rows) == 0) return py::none();
    py::list collected;
    for (py::handle row : rows) {
        // single_rights stays off, so on schema 36 the answer is either empty or a list with one
        // merged object. That is why element 0 is enough below.
        py::object r = self.attr("read_rights")(
            py::arg("db") = db, py::arg("user") = col(row, 0), py::arg("gdocid") = gdocid,
            py::arg("doc_rights") = true, py::arg("logid") = logid);
        if (!r.is_none() && vk::truthy(r)) collected.append(py::object(r[py::int_(0)]));
    }
    py::object result = make("VelkornRights");
    if (py::len(collected) == 0) return result;
    // The rights of all users found are added together as bits: 1 and 6 give 7.
    py::object total = py::int_(0);
    for (py::handle r : collected) {
        total = py::reinterpret_steal<py::object>(
            PyNumber_Or(total.ptr(), py::object(r.attr("rights")).ptr()));
        if (!total) throw py::error_already_set();
    }
    result.attr("rights") = total;
    return result;
}

// ------------------------------------------------------------------ grants between users

py::list read_docrights(py::object self, py::object db_in, py::object gdocid, py::object user,
                        py::object src_userid, py::object logid) {
    py::list out;
    DbScope scope(self, db_in);
    if (!scope) return out;
    // The user is required even when src_userid is given, although the statement then filters by
    // src_userid alone.
    if (gdocid.is_none() || user.is_none()) return out;
    py::object uid = user_id_of(user);
    if (schema(self) != 36) return out;
    const py::object& db = scope.db();
    py::dict p;
    p["gdocid"] = gdocid;
    // The cast makes the server deliver the rights as a number. The order of these five columns is
    // what the loop below reads by position.
    std::string sql =
        "select gdocid, src_userid, userid, groupid, cast(rights as unsigned) from sys_docxs "
        "where ";
    if (!src_userid.is_none()) {
        p["src"] = src_userid;
        sql += "src_userid = :src and gdocid = :gdocid";
    } else {
        p["uid"] = uid;
        sql += "userid = :uid and gdocid = :gdocid";
    }
    py::object st = statement(sql, p);
    py::object rows = run_retried(self, db, st, Fetch::All, [&](const py::error_already_set& e) {
        log_of(self).exception(e, "%s Fehler bei read_docrights", logid);
    });
    for (py::handle row : rows) {
        py::object rights = col(row, 4);
        // Rows without any rights are skipped, so each object returned grants something.
        if (rights.is_none() || !vk::truthy(rights)) continue;
        py::object r = make("VelkornRights");
        r.attr("gdocid") = gdocid;
        r.attr("rights") = is_int(rights) ? rights : py::int_(rights);
        // The user object is filled from the row alone, with no lookup in the user table, so it
        // carries just the two ids and not a name or flags.
        py::object u = make("VelkornUser");
        u.attr("id") = col(row, 2);
        u.attr("src_userid") = col(row, 1);
        r.attr("user") = u;
        py::object gid = col(row, 3);
        // Group 0 and null both mean that the grant names no group, so no group is read.
        if (!gid.is_none() && vk::truthy(gid)) {
            py::object g = self.attr("read_group")(py::arg("db") = db, py::arg("groupid") = gid,
                                                   py::arg("logid") = logid);
            if (!g.is_none()) r.attr("group") = g;
        }
        out.append(r);
    }
    return out;
}

// ------------------------------------------------------------------ archives

py::list read_archives(py::object self, py::object db_in, py::object arcid, py::object logid) {
    py::list out;
    DbScope scope(self, db_in);
    if (!scope) return out;
    const int v = schema(self);
    if (!v) return out;
    bind_lazily(self, "sys_arc", "sys_arc");
    py::dict p;
    std::string sql =
        v == 36 ? "select arcid, lgrid, arcname, tblname, flags, backpic, icon, `type`, options,"
                  " defdocname, storageid from sys_arc"
                : "select * from sys_arc";
    // Without an id all archives are returned. With one, the result is still a list, which
    // get_parents_recurse relies on when it tests the length.
    if (!arcid.is_none()) {
        p["arcid"] = arcid;
        sql += v == 36 ? " where arcid = :arcid" : " where ARC_ID = :arcid";
    }
    py::object st = statement(sql, p);
    py::object rows =
        run_retried(self, scope.db(), st, Fetch::All, [&](const py::error_already_set& e) {
            log_of(self).exception(e, "%s Fehler bei read_archives", logid);
        });
    for (py::handle row : rows) {
        py::object a = make("VelkornArchive");
        // Schema 36 names its columns in the statement, so the positions are fixed by that list
        // and must change with it. The other schema selects everything and is therefore read by
        // column name.
        if (v == 36) {
            a.attr("id") = col(row, 0);
            a.attr("lgrid") = col(row, 1);
            a.attr("arcname") = col(row, 2);
            a.attr("tblname") = col(row, 3);
            a.attr("flags") = col(row, 4);
            // Filled from the same column as flags, since this schema's statement selects no
            // separate column for it.
            a.attr("enabled") = col(row, 4);
            a.attr("backpic") = col(row, 5);
            a.attr("icon") = col(row, 6);
            a.attr("type") = col(row, 7);
            a.attr("options") = col(row, 8);
            a.attr("defdocname") = col(row, 9);
            a.attr("storageid") = col(row, 10);
        } else {
            a.attr("id") = colname(row, "ARC_ID");
            a.attr("lgrid") = colname(row, "LGR_ID");
            a.attr("arcname") = colname(row, "ARC_Name");
            a.attr("tblname") = colname(row, "ARC_TBLName");
            a.attr("enabled") = colname(row, "ARC_Enabled");
            a.attr("icon") = colname(row, "Icon");
            a.attr("type") = colname(row, "Type");
            a.attr("backpic") = colname(row, "Arc_BackPic");
            a.attr("options") = colname(row, "Options");
            a.attr("defdocname") = colname(row, "DefDocname");
        }
        // Each archive gets a rights object of its own, so filling in one leaves the others
        // untouched.
        a.attr("rights") = make("VelkornRights");
        out.append(a);
    }
    return out;
}

// The start node and every store and archive below it, in pre-order.  Deleted
// nodes and nodes of another kind are left out with their subtrees; a node
// already listed is not descended again, so a cycle of parent links ends.
py::list get_archives_recurse(py::object self, py::object db, py::list ret, py::object arcid) {
    (void)self;
    // ret holds ids here, unlike in get_parents_recurse, where it holds archive objects.
    py::set listed;
    for (py::handle id : ret) listed.add(id);
    auto children = [&](py::handle parent) -> py::list {
        py::dict p;
        p["parent"] = parent;
        py::object st = statement(
            "select arcid, `type` from sys_arc where lgrid = :parent and (flags & 2) = 0", p);
        // fetch is called directly, so a database error ends the walk and reaches the caller.
        return py::list(fetch(db, st, Fetch::All));
    };
    // The walk does not visit its root, so the start node is added by hand. It also has to be in
    // listed, or a cycle leading back to it would list it twice.
    ret.append(arcid);
    listed.add(arcid);
    walk_depth_first(arcid, children, [&](py::handle row) -> py::object {
        py::object id = col(row, 0), type = col(row, 1);
        if (listed.contains(id)) return py::none();
        // Type 0 is a store and type 1 an archive. If store 1 holds archive 2 and store 3, and
        // store 3 holds archive 4, the list becomes 1, 2, 3, 4.
        const bool store = type.equal(py::int_(0));
        if (!store && !type.equal(py::int_(1))) return py::none();
        ret.append(id);
        listed.add(id);
        return store ? id : py::none();  // an archive has no nodes below it
    });
    return ret;
}

// Appends the ancestors of a node, nearest first, until a parent id names no
// node or names a node already in the list.
py::list get_parents_recurse(py::object self, py::object db, py::list ret, py::object lgrid,
                             py::object logid) {
    py::object parent = lgrid;
    while (true) {
        py::object found = self.attr("read_archives")(py::arg("db") = db, py::arg("arcid") = parent,
                                                      py::arg("logid") = logid);
        // This is the normal end at the top of the tree, where the parent id matches no row.
        if (py::len(found) == 0) return ret;
        py::object a = found[py::int_(0)];
        ret.append(a);
        parent = a.attr("lgrid");
        // Checked before the next read, so a node that is its own parent, or a longer cycle, ends
        // the loop. With node 3 below node 1, and 1 naming parent 0 that does not exist, a start
        // at 3 appends 3 and then 1.
        for (py::handle known : ret)
            if (py::getattr(known, "id", py::none()).equal(parent)) return ret;
    }
}

}  // namespace

void bind_table_lazily(py::handle profile, const char* attr, const char* table) {
    bind_lazily(profile, attr, table);
}

void add_user_methods(vk::ClassBuilder& b) {
    // An existing lock in the class is kept. The lock is reentrant, so a thread that already holds
    // it can enter another reader without blocking itself.
    if (!b.ns().contains(kDbLock))
        b.attr(kDbLock, py::module_::import("threading").attr("RLock")());
    const py::object none = py::none();
    const py::str empty("");

    // The argument names belong to the interface: the readers call each other through the Python
    // object with keywords such as db, userid, groupid and logid, so renaming one here breaks
    // those calls.
    b.def("read_user", &read_user, py::arg("db") = none, py::arg("name") = none,
          py::arg("userid") = none, py::arg("logid") = empty);
    b.def("read_users", &read_users, py::arg("db") = none, py::arg("logid") = empty);
    b.def("resolve_membership", &resolve_membership, py::arg("db") = none, py::arg("userid") = none,
          py::arg("logid") = empty);
    b.def("resolve_employees", &resolve_employees, py::arg("db") = none, py::arg("userid") = none,
          py::arg("logid") = empty);
    b.def("get_holidaylist", &get_holidaylist, py::arg("db") = none, py::arg("user") = none,
          py::arg("start") = none, py::arg("end") = none, py::arg("logid") = empty);
    // get_holidaylist passes these by position, so their order matters as much as their names.
    b.def("_add_holidayuser", &add_holidayuser, py::arg("_ret"), py::arg("userid"),
          py::arg("start"), py::arg("end"), py::arg("db"), py::arg("get_id"), py::arg("logid"));
    b.def("read_group", &read_group, py::arg("db") = none, py::arg("name") = none,
          py::arg("groupid") = none, py::arg("get_objects") = false, py::arg("logid") = empty);
    b.def(
        "read_groups",
        [](py::object self, py::object db, py::object logid) {
            return read_all_groups(self, db, logid, false);
        },
        py::arg("db") = none, py::arg("logid") = empty);
    b.def(
        "read_groups2",
        [](py::object self, py::object db, py::object logid) {
            return read_all_groups(self, db, logid, true);
        },
        py::arg("db") = none, py::arg("logid") = empty);
    b.def("resolve_group", &resolve_group, py::arg("group"));
    // The lambda takes and ignores the profile object, which Python passes first to a method and
    // resolve_member has no use for.
    b.def(
        "_resolve_member",
        [](py::object, py::object members, py::list ret) { return resolve_member(members, ret); },
        py::arg("members"), py::arg("_ret"));
    b.def("read_rights", &read_rights, py::arg("db") = none, py::arg("arcid") = none,
          py::arg("gdocid") = none, py::arg("group") = none, py::arg("user") = none,
          py::arg("single_rights") = false, py::arg("doc_rights") = false,
          py::arg("grouplist") = none, py::arg("logid") = empty);
    b.def("read_resubright", &read_resubright, py::arg("db") = none, py::arg("gdocid") = none,
          py::arg("user") = none, py::arg("logid") = empty);
    b.def("read_docrights", &read_docrights, py::arg("db") = none, py::arg("gdocid") = none,
          py::arg("user") = none, py::arg("src_userid") = none, py::arg("logid") = empty);
    b.def("read_archives", &read_archives, py::arg("db") = none, py::arg("arcid") = none,
          py::arg("logid") = empty);
    b.def("_get_archives_recurse", &get_archives_recurse, py::arg("db"), py::arg("_ret"),
          py::arg("arcid"));
    b.def("_get_parents_recurse", &get_parents_recurse, py::arg("db"), py::arg("_ret"),
          py::arg("lgrid"), py::arg("logid"));
}

}  // namespace vkp

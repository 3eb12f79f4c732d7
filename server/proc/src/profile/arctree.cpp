// The archive tree of a user: the nodes he holds rights on (or all nodes),
// merged per node, connected up to the top level, each with its own copies of
// the index-field and state-field definitions that have entries for it.
#include <Python.h>

#include <string>
#include <vector>

#include "rights/archives.h"
#include "dbread.h"
#include "documents/fields.h"
#include "documents/plaincopy.h"
#include "proc.h"
#include "vkproc/rightspy.h"
#include "vk/module.h"
#include "vk/db.h"
#include "vk/pyutil.h"
#include "vk/model.h"

namespace vkp {

namespace {

// ------------------------------------------------------------------ per-node copies

// A definition's rights entries grouped by archive id, in their order.
struct Spread {
    py::object def;
    py::dict by_arc;  // arcid -> [entries]
};

std::vector<Spread> spread(py::handle defs) {
    std::vector<Spread> out;
    for (py::handle d : defs) {
        Spread s{py::reinterpret_borrow<py::object>(d), py::dict()};
        py::object rights = py::getattr(d, "rights", py::none());
        if (!rights.is_none()) {
            for (py::handle e : rights) {
                py::object a = right_value(e, "arcid");
                PyObject* list = PyDict_GetItemWithError(s.by_arc.ptr(), a.ptr());
                if (!list) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    py::list fresh;
                    s.by_arc[a] = fresh;
                    list = fresh.ptr();
                }
                if (PyList_Append(list, e.ptr()) < 0) throw py::error_already_set();
            }
        }
        if (py::len(s.by_arc) > 0) out.push_back(std::move(s));
    }
    return out;
}

// Each node gets deep copies of the definitions that have entries for it
// (copy.deepcopy's result); the attribute `rights` is left out of the copy
// (its place in the attribute order is kept) and gets a container of the
// node's own entries: copying the rights of all archives only to drop them
// again would be most of the work.
// New rights containers of a node's field copies, as the class makes them
// and add() fills them: a copy of one new container whose list of rights
// gets the node's entries (all of them field rights) in one step.  A class
// whose new containers hold more than that one empty list is filled
// through add().
class Containers {
public:
    explicit Containers(PlainCopier& copier) : copier_(copier), proto_(make("VelkornFieldRights")) {
        py::dict d =
            py::reinterpret_steal<py::dict>(PyObject_GenericGetDict(proto_.ptr(), nullptr));
        if (!d) throw py::error_already_set();
        PyObject* held = PyDict_GetItemWithError(d.ptr(), list_name());
        if (!held && PyErr_Occurred()) throw py::error_already_set();
        direct_ = PyDict_GET_SIZE(d.ptr()) == 1 && held && PyList_CheckExact(held) &&
                  PyList_GET_SIZE(held) == 0;
    }

    py::object holding(PyObject* entries) {
        py::object c = copier_.copy(proto_);
        if (direct_) {
            py::dict d = py::reinterpret_steal<py::dict>(PyObject_GenericGetDict(c.ptr(), nullptr));
            if (!d) throw py::error_already_set();
            PyObject* list = PyDict_GetItemWithError(d.ptr(), list_name());
            if (!list) throw py::error_already_set();
            if (PyList_SetSlice(list, 0, 0, entries) < 0) throw py::error_already_set();
            return c;
        }
        static PyObject* const add = vk::intern("add").ptr();
        py::object r =
            py::reinterpret_steal<py::object>(PyObject_CallMethodOneArg(c.ptr(), add, entries));
        if (!r) throw py::error_already_set();
        return c;
    }

private:
    static PyObject* list_name() {
        static PyObject* const name = vk::intern("_rights").ptr();
        return name;
    }
    PlainCopier& copier_;
    py::object proto_;
    bool direct_ = false;
};

// Each node gets deep copies of the definitions that have entries for it
// (copy.deepcopy's result); the attribute `rights` is left out of the copy
// (its place in the attribute order is kept) and gets a container of the
// node's own entries: copying the rights of all archives only to drop them
// again would be most of the work.
void attach(PlainCopier& copier, Containers& containers, const std::vector<Spread>& defs,
            py::handle node, const char* target) {
    static PyObject* const rights_name = vk::intern("rights").ptr();
    static PyObject* const pos_name = vk::intern("pos").ptr();
    py::object id = vk::archive(node).id();
    py::list list = node.attr(target);
    for (const Spread& s : defs) {
        PyObject* entries = PyDict_GetItemWithError(s.by_arc.ptr(), id.ptr());
        if (!entries) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        py::object c = copier.copy(s.def, rights_name);
        py::object rights = containers.holding(entries);
        if (PyObject_SetAttr(c.ptr(), rights_name, rights.ptr()) < 0) throw py::error_already_set();
        py::object pos = right_value(PyList_GET_ITEM(entries, 0), "fieldpos");
        if (PyObject_SetAttr(c.ptr(), pos_name, pos.ptr()) < 0) throw py::error_already_set();
        if (PyList_Append(list.ptr(), c.ptr()) < 0) throw py::error_already_set();
    }
}

// ------------------------------------------------------------------ the tree

// Rights as an integer; rows without rights count as none.
py::object rights_of(py::handle v) {
    return v.is_none() ? py::object(py::int_(0)) : py::reinterpret_borrow<py::object>(v);
}

bool holds_all(py::handle have, py::handle want) {
    PyObject* a = PyNumber_And(have.ptr(), want.ptr());
    if (!a) throw py::error_already_set();
    py::object both = py::reinterpret_steal<py::object>(a);
    int r = PyObject_RichCompareBool(both.ptr(), want.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A node of a rights row (arcid, userid, groupid, rights, then the archive's
// columns).
py::object node_from(py::handle row, py::handle rights, py::handle uid) {
    py::object r = make("VelkornRights");
    vk::rights(r).set_rights(rights);
    vk::rights(r).set_userid(uid);
    return archive36(row, 4, r);
}

// The archives the ancestor walk of the tree needs, by id: the parents not
// in the tree, then their parents, each level in one statement (one per
// ancestor before).  Like the walk, a level asks for every parent id not in
// the tree, 0 included below the top; an id without a row is not a node.
py::dict ancestors(py::handle self, py::handle db, py::handle nodes, py::dict& by_id,
                   py::handle logid) {
    py::dict found;
    py::set asked;
    py::list level;
    auto ask = [&](py::handle id) {
        if (by_id.contains(id) || asked.contains(id)) return;
        asked.add(id);
        level.append(id);
    };
    for (py::handle n : nodes) {
        py::object lgrid = vk::archive(n).lgrid();
        if (!equals_int(lgrid, 0)) ask(lgrid);
    }
    while (py::len(level) > 0) {
        py::dict p;
        std::string sql = std::string("select ") + kArchiveCols36 +
                          " from sys_arc where arcid in (" + vk::db::in_list("a", level, p) + ")";
        py::object rows =
            vk::db::retried(self, db, vk::db::statement(sql, p), vk::db::Fetch::All,
                            [&](const py::error_already_set& e) {
                                log_of(self).exception(e, "%s Fehler bei read_archives", logid);
                            });
        level = py::list();
        for (py::handle row : rows) {
            py::object a = archive36(row);
            found[vk::archive(a).id()] = a;
            ask(vk::archive(a).lgrid());
        }
    }
    return found;
}

// The user a tree is read for: a VelkornUser, an id (read here) or none (no
// rights filter).  `ok` false for anything else, or for an id without a user.
struct TreeUser {
    py::object uid = py::none(), uobj = py::none();
    bool ok = true;
};

TreeUser tree_user(py::handle self, py::handle db, py::handle user, py::object& right,
                   py::handle logid) {
    TreeUser u;
    if (exact(user, "VelkornUser")) {
        u.uobj = py::reinterpret_borrow<py::object>(user);
        u.uid = vk::user(user).id();
    } else if (is_int(user)) {
        u.uid = py::reinterpret_borrow<py::object>(user);
        u.uobj = self.attr("read_user")(py::arg("db") = db, py::arg("userid") = u.uid,
                                        py::arg("logid") = logid);
    } else if (user.is_none()) {
        right = py::none();
    } else {
        u.ok = false;
    }
    return u;
}

// The rights rows of the user's archives (of every archive without a user),
// with the archive's columns after them.  A user without groups counts as
// a member of group 0, and keeps that list.
py::object tree_rows(py::handle self, py::handle db, const TreeUser& u, py::handle logid) {
    py::dict p;
    std::string sql;
    if (!u.uobj.is_none()) {
        const vk::view::User user(u.uobj);
        if (!vk::truthy(user.grouplist())) {
            py::list zero;
            zero.append(py::int_(0));
            user.set_grouplist(zero);
        }
        p["uid"] = u.uid;
        sql =
            "select x.arcid, x.userid, x.groupid, x.rights+0, a.lgrid, a.arcname, a.tblname, "
            "a.flags, a.backpic,"
            " a.icon, a.`type`, a.options, a.defdocname, a.storageid from sys_arcxs x"
            " left join sys_arc a on x.arcid = a.arcid"
            " where (x.userid = :uid or (x.userid = 0 and x.groupid in (" +
            vk::db::in_list("g", user.grouplist(), p) +
            "))) and (a.flags & 2) = 0 order by x.arcid";
    } else {
        sql =
            "select arcid, 0, 0, 0, lgrid, arcname,tblname, flags, backpic, icon, type, options, "
            "defdocname,"
            " storageid from sys_arc where (flags & 2 = 0) order by arcid";
    }
    py::object st = vk::db::statement(sql, p);
    return vk::db::retried(self, db, st, vk::db::Fetch::All, [&](const py::error_already_set& e) {
        log_of(self).exception(e, "%s Fehler bei read_arctree", logid);
    });
}

// One node per archive of the rows that holds all of `wanted` (and lies in
// the branch when one is asked for); later rows of an archive merge their
// rights into its node.
void collect_nodes(py::handle rows, py::handle wanted, const py::set* branch, py::handle uid,
                   py::list& out, py::dict& by_id) {
    for (py::handle row : rows) {
        py::object r = rights_of(col(row, 3));
        if (wanted && !holds_all(r, wanted)) continue;
        py::object id = col(row, 0);
        if (branch && !branch->contains(id)) continue;
        PyObject* known = PyDict_GetItemWithError(by_id.ptr(), id.ptr());
        if (known) {
            const vk::view::Rights rights(vk::archive(known).rights());
            rights.set_rights(merged_rights(rights.rights(), r));
            continue;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object node = node_from(row, r, uid);
        by_id[id] = node;
        out.append(node);
    }
}

// Connect the tree: the ancestors of every node, also of those added here,
// nearest first, as _get_parents_recurse walks them, with the archives read
// a level at a time.
void connect_ancestors(py::handle self, py::handle db, py::list& out, py::dict& by_id,
                       py::handle logid) {
    py::dict found = ancestors(self, db, out, by_id, logid);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(out.ptr()); ++i) {
        py::object parent = vk::archive(PyList_GET_ITEM(out.ptr(), i)).lgrid();
        if (equals_int(parent, 0) || by_id.contains(parent)) continue;
        for (;;) {
            PyObject* a = PyDict_GetItemWithError(found.ptr(), parent.ptr());
            if (!a) {
                if (PyErr_Occurred()) throw py::error_already_set();
                break;  // no such node
            }
            py::object node = py::reinterpret_borrow<py::object>(a);
            out.append(node);
            by_id[vk::archive(node).id()] = node;
            parent = vk::archive(node).lgrid();
            if (by_id.contains(parent)) break;
        }
    }
}

// The field definitions of the user on every node.
void attach_fields(py::handle self, py::handle db, const py::list& out, py::handle uid,
                   py::handle no_addfields, py::handle no_statefields, py::handle logid,
                   py::handle no_fielditems) {
    py::object addfields = py::list(), statefields = py::list();
    if (!vk::truthy(no_addfields))
        addfields = self.attr("read_addfields")(py::arg("db") = db, py::arg("arcid") = py::none(),
                                                py::arg("userid") = uid, py::arg("logid") = logid,
                                                py::arg("no_fielditems") = no_fielditems);
    if (!vk::truthy(no_statefields))
        statefields =
            self.attr("read_statefields")(py::arg("db") = db, py::arg("arcid") = py::none(),
                                          py::arg("userid") = uid, py::arg("logid") = logid);
    if (py::len(addfields) == 0 && py::len(statefields) == 0) return;
    vk::GcPause pause;  // thousands of copies that all stay
    const std::vector<Spread> adds = spread(addfields), states = spread(statefields);
    PlainCopier copier;
    Containers containers(copier);
    for (py::handle node : out) {
        attach(copier, containers, adds, node, "addfields");
        attach(copier, containers, states, node, "statefields");
    }
}

}  // namespace

py::object read_arctree(py::object self, py::object db_in, py::object rootid, py::object user,
                        py::object right, py::object no_addfields, py::object no_statefields,
                        py::object logid, py::object no_fielditems) {
    py::list out;
    DbScope scope(self, db_in);
    if (!scope) return out;
    const py::object& db = scope.db();
    const TreeUser u = tree_user(self, db, user, right, logid);
    if (!u.ok) return out;
    if (schema(self) != 36) return py::none();
    if (!u.uid.is_none() && u.uobj.is_none()) return out;

    const bool branch = vk::truthy(rootid);
    py::set branch_ids;
    if (branch) {
        py::list ids = self.attr("_get_archives_recurse")(db, py::list(), rootid);
        for (py::handle id : ids) branch_ids.add(id);
    }
    py::object rows = tree_rows(self, db, u, logid);
    if (rows.is_none() || py::len(rows) == 0) return out;

    py::object wanted = right.is_none() ? py::object() : vk::rights(right).rights();
    py::dict by_id;
    collect_nodes(rows, wanted, branch ? &branch_ids : nullptr, u.uid, out, by_id);
    connect_ancestors(self, db, out, by_id, logid);
    attach_fields(self, db, out, u.uid, no_addfields, no_statefields, logid, no_fielditems);
    return out;
}

}  // namespace vkp

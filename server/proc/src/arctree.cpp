// The archive tree of a user: the nodes he holds rights on (or all nodes),
// merged per node, connected up to the top level, each with its own copies of
// the index-field and state-field definitions that have entries for it.
#include <Python.h>

#include <string>
#include <vector>

#include "dbread.h"
#include "fields.h"
#include "proc.h"
#include "rightspy.h"
#include "vk/module.h"
#include "vk/db.h"

namespace vkp {

namespace {

// ------------------------------------------------------------------ per-node copies

bool atomic(PyObject* v) {
    // These kinds cannot be changed in place, so a copy may share them with its source. The checks
    // are for the exact type: an instance of a str or int subclass can carry attributes of its own
    // and goes to deepcopy instead.
    return v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v) ||
           PyFloat_CheckExact(v) || PyBytes_CheckExact(v);
}

// Deep copies of definitions, as copy.deepcopy makes them, except that the
// attribute `rights` is left out (its place in the attribute order is kept):
// each copy gets a rights container of its own right after.  Copying the
// rights of all archives only to drop them again would be most of the work.
class Copier {
public:
    Copier() {
        // deepcopy_ is a plain handle that owns no reference; the function stays alive because the
        // copy module holds it.
        const py::object deepcopy = vk::imported("copy").attr(VK_NAME("deepcopy"));
        deepcopy_ = deepcopy;
    }

    // The instance comes straight from tp_new, without running __init__, and then gets a newly
    // filled attribute dict. The memo starts empty for every call: a list met twice within one
    // definition stays one list in its copy, while the copies made for two nodes have no list in
    // common.
    py::object copy(py::handle obj) {
        memo_ = py::object();
        PyTypeObject* type = Py_TYPE(obj.ptr());
        PyObject* made = type->tp_new(type, no_args_.ptr(), nullptr);
        if (!made) throw py::error_already_set();
        py::object out = py::reinterpret_steal<py::object>(made);
        PyObject* src_dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
        if (!src_dict) throw py::error_already_set();
        py::dict src = py::reinterpret_steal<py::dict>(src_dict);
        py::dict dst;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        // PyDict_Next hands out borrowed references in insertion order, which is what keeps the
        // attribute order in dst.
        while (PyDict_Next(src.ptr(), &pos, &key, &value)) {
            py::object v =
                PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "rights") == 0
                    ? py::object(py::none())
                    : value_of(value);
            if (PyDict_SetItem(dst.ptr(), key, v.ptr()) < 0) throw py::error_already_set();
        }
        if (PyObject_GenericSetDict(out.ptr(), dst.ptr(), nullptr) < 0)
            throw py::error_already_set();
        return out;
    }

private:
    // Created on first use, so a definition made up of atomic values alone never pays for a dict.
    py::dict& memo() {
        if (!memo_) memo_ = py::dict();
        return reinterpret_cast<py::dict&>(memo_);
    }

    // Returns a new owner of the value itself when it is atomic, a slice for an exact list of
    // atomic values, and deepcopy's result for everything else.
    py::object value_of(PyObject* v) {
        if (atomic(v)) return py::reinterpret_borrow<py::object>(v);
        if (PyList_CheckExact(v)) {
            Py_ssize_t n = PyList_GET_SIZE(v);
            bool flat = true;
            // Stops at the first member that is not atomic; an empty list counts as flat.
            for (Py_ssize_t i = 0; i < n && flat; ++i) flat = atomic(PyList_GET_ITEM(v, i));
            if (flat) {
                // The key is the object's address as an integer, the same key copy.deepcopy uses
                // for id(). Sharing one memo this way lets a list copied here be found by a later
                // deepcopy call, and the other way round.
                py::object key = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(v));
                PyObject* known = PyDict_GetItemWithError(memo().ptr(), key.ptr());
                if (known) return py::reinterpret_borrow<py::object>(known);
                if (PyErr_Occurred()) throw py::error_already_set();
                py::object c = py::reinterpret_steal<py::object>(PyList_GetSlice(v, 0, n));
                if (!c) throw py::error_already_set();
                memo()[key] = c;
                return c;
            }
        }
        return py::reinterpret_borrow<py::object>(deepcopy_)(py::handle(v), memo());
    }

    py::handle deepcopy_;
    const py::tuple no_args_ = py::tuple(0);  // the arguments of tp_new
    py::object memo_;
};

// A definition's rights entries grouped by archive id, in their order.
struct Spread {
    py::object def;
    // A list in here is never empty, since it is created just before its first entry is appended;
    // attach() relies on that.
    py::dict by_arc;  // arcid -> [entries]
};

// Groups the entries once, so that attach() needs one dict lookup per definition and node instead
// of a walk through all entries. Definitions whose rights are missing, None or empty are dropped.
std::vector<Spread> spread(py::handle defs) {
    std::vector<Spread> out;
    for (py::handle d : defs) {
        Spread s{py::reinterpret_borrow<py::object>(d), py::dict()};
        py::object rights = py::getattr(d, "rights", py::none());
        if (!rights.is_none()) {
            for (py::handle e : rights) {
                py::object a = e.attr("arcid");
                PyObject* list = PyDict_GetItemWithError(s.by_arc.ptr(), a.ptr());
                if (!list) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    py::list fresh;
                    s.by_arc[a] = fresh;
                    // The pointer is borrowed: by_arc already holds the list, so it outlives
                    // `fresh`.
                    list = fresh.ptr();
                }
                if (PyList_Append(list, e.ptr()) < 0) throw py::error_already_set();
            }
        }
        if (py::len(s.by_arc) > 0) out.push_back(std::move(s));
    }
    return out;
}

// Adds to one node a copy of each definition that has entries for the node's id. For example, a
// definition with two entries for archive 5 and one for archive 7 gives node 5 a copy with two
// rights entries, node 7 a separate copy with one, and node 9 nothing.
void attach(Copier& copier, const std::vector<Spread>& defs, py::handle node, const char* target) {
    py::object id = node.attr("id");
    py::list list = node.attr(target);
    for (const Spread& s : defs) {
        PyObject* entries = PyDict_GetItemWithError(s.by_arc.ptr(), id.ptr());
        if (!entries) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        py::object c = copier.copy(s.def);
        py::object rights = make("VelkornFieldRights");
        rights.attr("add")(py::handle(entries));
        c.attr("rights") = rights;
        // The position is taken from the first entry in the order the definition listed them;
        // later entries do not affect it.
        c.attr("pos") = py::handle(PyList_GET_ITEM(entries, 0)).attr("fieldpos");
        list.append(c);
    }
}

// ------------------------------------------------------------------ the tree

// Rights as an integer; rows without rights count as none.
py::object rights_of(py::handle v) {
    return v.is_none() ? py::object(py::int_(0)) : py::reinterpret_borrow<py::object>(v);
}

// True when every bit of `want` is set in `have`: 5 holds 4, since 5 & 4 is 4, but not 6, since 5
// & 6 is 4. A `want` of 0 is held by anything.
bool holds_all(py::handle have, py::handle want) {
    PyObject* a = PyNumber_And(have.ptr(), want.ptr());
    if (!a) throw py::error_already_set();
    py::object both = py::reinterpret_steal<py::object>(a);
    int r = PyObject_RichCompareBool(both.ptr(), want.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The column numbers follow the select lists in read_arctree, so both selects must keep the same
// order. `rights` is passed in rather than read from column 3 because a null there has already
// become 0.
py::object node_from(py::handle row, py::handle rights, py::handle uid) {
    py::object a = make("VelkornArchive");
    a.attr("id") = col(row, 0);
    a.attr("lgrid") = col(row, 4);
    a.attr("arcname") = col(row, 5);
    a.attr("tblname") = col(row, 6);
    a.attr("flags") = col(row, 7);
    a.attr("enabled") = col(row, 7);
    a.attr("backpic") = col(row, 8);
    a.attr("icon") = col(row, 9);
    a.attr("type") = col(row, 10);
    a.attr("options") = col(row, 11);
    a.attr("defdocname") = col(row, 12);
    a.attr("storageid") = col(row, 13);
    py::object r = make("VelkornRights");
    r.attr("rights") = rights;
    r.attr("userid") = uid;
    a.attr("rights") = r;
    return a;
}

}  // namespace

// Gives None when the schema is not 36, and an empty list when there is no connection, `user` is
// of another kind, the user is not found or no row comes back. Without a user it reads all
// archives not excluded by their flags.
py::object read_arctree(py::object self, py::object db_in, py::object rootid, py::object user,
                        py::object right, py::object no_addfields, py::object no_statefields,
                        py::object logid, py::object no_fielditems) {
    py::list out;
    DbScope scope(self, db_in);
    if (!scope) return out;
    const py::object& db = scope.db();
    py::object uid = py::none(), uobj = py::none();
    if (exact(user, "VelkornUser")) {
        uobj = user;
        uid = user.attr("id");
    } else if (is_int(user)) {
        uid = user;
        uobj = self.attr("read_user")(py::arg("db") = db, py::arg("userid") = uid,
                                      py::arg("logid") = logid);
    } else if (user.is_none()) {
        // The select without a user reports rights 0 for each archive, so a non-zero mask would
        // filter out everything; the mask is dropped.
        right = py::none();
    } else {
        return out;
    }
    if (schema(self) != 36) return py::none();
    if (!uid.is_none() && uobj.is_none()) return out;

    // A rootid of None or 0 means no restriction to a branch.
    const bool branch = vk::truthy(rootid);
    py::set branch_ids;
    if (branch) {
        py::list ids = self.attr("_get_archives_recurse")(db, py::list(), rootid);
        for (py::handle id : ids) branch_ids.add(id);
    }

    py::dict p;
    std::string sql;
    if (!uobj.is_none()) {
        if (!vk::truthy(uobj.attr("grouplist"))) {
            py::list zero;
            zero.append(py::int_(0));
            // Gives the in (...) list a member when the user has no groups. The attribute is set
            // on the user object itself, so a caller that passed one sees the change.
            uobj.attr("grouplist") = zero;
        }
        p["uid"] = uid;
        // An archive can come back several times, through the user's own row and through his
        // groups; the loop below merges these. A rights row without a matching archive has null
        // flags from the left join, and the where clause drops it.
        sql =
            "select x.arcid, x.userid, x.groupid, x.rights+0, a.lgrid, a.arcname, a.tblname, "
            "a.flags, a.backpic,"
            " a.icon, a.`type`, a.options, a.defdocname, a.storageid from sys_arcxs x"
            " left join sys_arc a on x.arcid = a.arcid"
            " where (x.userid = :uid or (x.userid = 0 and x.groupid in (" +
            vk::db::in_list("g", uobj.attr("grouplist"), p) + "))) and (a.flags & 2) = 0 order by x.arcid";
    } else {
        // The three zeros take the places of userid, groupid and rights, so that the column
        // numbers match those of the other select.
        sql =
            "select arcid, 0, 0, 0, lgrid, arcname,tblname, flags, backpic, icon, type, options, "
            "defdocname,"
            " storageid from sys_arc where (flags & 2 = 0) order by arcid";
    }
    py::object st = vk::db::statement(sql, p);
    py::object rows = vk::db::retried(self, db, st, vk::db::Fetch::All, [&](const py::error_already_set& e) {
        log_of(self).exception(e, "%s Fehler bei read_arctree", logid);
    });
    if (rows.is_none() || py::len(rows) == 0) return out;

    py::object wanted = right.is_none() ? py::object() : py::object(right.attr("rights"));
    py::dict by_id;
    for (py::handle row : rows) {
        py::object r = rights_of(col(row, 3));
        // The mask is tested per row, before merging: with 6 wanted, rows holding 2 and 4 are both
        // skipped.
        if (wanted && !holds_all(r, wanted)) continue;
        py::object id = col(row, 0);
        if (branch && !branch_ids.contains(id)) continue;
        PyObject* known = PyDict_GetItemWithError(by_id.ptr(), id.ptr());
        if (known) {
            py::object rights = py::handle(known).attr("rights");
            // The node is already in `out` and by_id, which share the object, so changing its
            // rights in place is enough.
            rights.attr("rights") = merged_rights(rights.attr("rights"), r);
            continue;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object node = node_from(row, r, uid);
        by_id[id] = node;
        out.append(node);
    }

    // Connect the tree: the ancestors of every node, also of those added here.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(out.ptr()); ++i) {
        // The list grows inside this loop, so nodes are reached by index and the size is read
        // again on each pass.
        py::object lgrid = py::handle(PyList_GET_ITEM(out.ptr(), i)).attr("lgrid");
        // 0 marks the top level. A parent already in by_id needs no reading, and its own ancestors
        // are handled when the loop reaches it.
        if (equals_int(lgrid, 0) || by_id.contains(lgrid)) continue;
        const Py_ssize_t before = PyList_GET_SIZE(out.ptr());
        self.attr("_get_parents_recurse")(db, out, lgrid, logid);
        for (Py_ssize_t k = before; k < PyList_GET_SIZE(out.ptr()); ++k) {
            py::handle added = PyList_GET_ITEM(out.ptr(), k);
            // Without this, a second child of the same parent would have that parent read and
            // appended again.
            by_id[added.attr("id")] = added;
        }
    }

    // Definitions are read once for the whole tree, with arcid None, and then distributed by node
    // id.
    py::object addfields = py::list(), statefields = py::list();
    if (!vk::truthy(no_addfields))
        addfields = self.attr("read_addfields")(py::arg("db") = db, py::arg("arcid") = py::none(),
                                                py::arg("userid") = uid, py::arg("logid") = logid,
                                                py::arg("no_fielditems") = no_fielditems);
    if (!vk::truthy(no_statefields))
        statefields =
            self.attr("read_statefields")(py::arg("db") = db, py::arg("arcid") = py::none(),
                                          py::arg("userid") = uid, py::arg("logid") = logid);
    if (py::len(addfields) == 0 && py::len(statefields) == 0) return out;
    const std::vector<Spread> adds = spread(addfields), states = spread(statefields);
    Copier copier;
    for (py::handle node : out) {
        attach(copier, adds, node, "addfields");
        attach(copier, states, node, "statefields");
    }
    return out;
}

}  // namespace vkp

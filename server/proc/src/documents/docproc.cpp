// VelkornDocProcessing: the document processing object of one thread, with
// its profile set, one connection per profile and the schema version of the
// main profile; here its construction, the task hook and the field lists of
// a document.
#include <Python.h>

#include <cstring>
#include <memory>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "dbread.h"
#include "documents/docproc.h"
#include "documents/docrow.h"
#include "documents/docwrite.h"
#include "documents/fields.h"
#include "proc.h"
#include "vkproc/calls.h"
#include "sql/sqlengine.h"
#include "vk/fieldtype.h"
#include "vk/log.h"
#include "vk/pyclass.h"
#include "vk/module.h"
#include "vk/db.h"
#include "vk/defaults.h"
#include "vk/text.h"
#include "vk/model.h"

namespace vkp {

std::string bound_name(py::handle con, const char* attr) {
    return vk::db::quoted(py::str(con.attr(attr).attr(VK_NAME("name"))));
}

py::object err(const char* name) {
    return py::reinterpret_borrow<py::module_>(mod().errors).attr(name);
}

py::object ordered_dict() {
    const py::object cls = vk::imported("collections").attr(VK_NAME("OrderedDict"));
    return py::reinterpret_borrow<py::object>(cls)();
}

bool old_schema(py::handle v) {
    return equals_int(v, 3) || equals_int(v, 35) ||
           (PyUnicode_Check(v.ptr()) && py::str(v).cast<std::string>() == "3.0");
}

bool schema36(py::handle v) { return !PyUnicode_Check(v.ptr()) && equals_int(v, 36); }

// The profile object and connection of a profile name: the main ones for
// none or an empty name.
std::pair<py::object, py::object> profile_of(py::handle self, py::handle profile) {
    py::object con = vk::processing(self).con();
    py::object db = vk::processing(self).db();
    if (!vk::truthy(profile)) return {vk::connections(con).main(), db[py::str("main")]};
    return {con[profile], db[profile]};
}

namespace {

// ------------------------------------------------------------------ construction

void init(py::object self, py::object con, py::object con_db, py::object name,
          py::object gridfieldlock, py::object gridfunc) {
    py::object sets =
        py::reinterpret_borrow<py::module_>(mod().module).attr(VK_NAME("VelkornConnections"));
    int is = PyObject_IsInstance(con.ptr(), sets.ptr());
    if (is < 0) throw py::error_already_set();
    if (!is) vk::raise_with(err("NoneConnectionsError"));
    vk::processing(self).set_con(con);
    py::object main = vk::connections(con).main();
    vk::processing(self).set_version(main.is_none() ? py::object(py::none())
                                                    : vk::con(main).version());
    vk::processing(self).set_name(name);
    vk::processing(self).set_gridfieldlock(gridfieldlock);
    vk::processing(self).set_gridfunc(gridfunc);
    // A plain map of the creator is shared, not copied: a reconnect that
    // replaces an entry there reaches this object too.
    py::dict db;
    if (PyDict_CheckExact(con_db.ptr())) {
        db = py::reinterpret_borrow<py::dict>(con_db);
    } else {
        py::object is_connection =
            py::reinterpret_borrow<py::module_>(mod().sql).attr(VK_NAME("is_connection"));
        py::object connections = vk::connections(con).connections();
        for (py::handle key : py::list(connections)) {
            py::object profile = con[key];
            py::object engine = vk::con(profile, vk::or_none).engine();
            if (engine.is_none()) continue;
            py::object c = engine.attr(VK_NAME("connect"))();
            if (!vk::truthy(is_connection(c)))
                vk::raise_with(err("DatabaseConError"), vk::con(profile).confile());
            db[key] = c;
        }
    }
    vk::processing(self).set_db(db);
    if (!main.is_none()) {
        py::object main_name = vk::con(main).profile();
        if (db.contains(main_name)) db["main"] = db[main_name];
    }
}

// ------------------------------------------------------------------ index fields of a document

// The archives whose fields apply to a document: its own, the one a client
// asked for, and those it is linked into.
py::list document_archives(py::handle doc) {
    py::list arcs;
    arcs.append(vk::doc(doc).arcid());
    py::object extra = vk::doc(doc, vk::or_none).fields_arcid();
    if (vk::truthy(extra)) arcs.append(extra);
    py::object links = vk::doc(doc, vk::or_none).symlinks();
    if (vk::truthy(links)) {
        for (py::handle piece : vk::split(links, ";")) {
            py::object id = py::int_(py::reinterpret_borrow<py::object>(piece));
            if (!vk::contains(arcs, id)) arcs.append(id);
        }
    }
    return arcs;
}

// The rest of a document's field query after its tables: the rows of the
// document's archives, of a user or else of a group when one is given, in the
// order asked for.  The display name to sort by is read again by the access
// row's key from `defs` (the definitions' table, joined on `key`): with
// sort keys of the access rows alone the server sorts them in place, while
// keys of both joined tables make it copy the joined rows, long texts
// included, into a temporary table on disk for every call.
std::string document_rows(py::handle doc, py::handle userid, py::handle groupid, bool orderbyname,
                          const char* defs, const char* key, py::dict& p) {
    std::string sql = " where x.arcid in (" + vk::db::in_list("a", document_archives(doc), p) + ")";
    if (!userid.is_none()) {
        p["uid"] = userid;
        sql += " and x.userid = :uid";
    } else if (!groupid.is_none()) {
        p["gid"] = groupid;
        sql += " and x.groupid = :gid";
    }
    const std::string name =
        std::string("(select s.displayname from ") + defs + " s where s." + key + " = x.fieldid)";
    return sql + (orderbyname ? " order by " + name : " order by x.pos, " + name);
}

// The right of one access row (a missing rights value counts as 0).
py::object access_entry(const py::tuple& row, long user, long group, long rights) {
    return field_right(at(row, rights), py::none(), py::none(), at(row, user), at(row, group));
}

// Later rows of a field already collected only add their access entry to its
// rights; true when the field was there.
template <class Entry>
bool add_to_known(const py::object& out, const py::object& key, Entry&& entry) {
    PyObject* known = PyDict_GetItemWithError(out.ptr(), key.ptr());
    if (known) {
        py::handle(known).attr(VK_NAME("rights")).attr(VK_NAME("add"))(entry());
        return true;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
}

// ------------------------------------------------------------------ reused definitions

// Field definitions built from equal rows are equal, so the objects built
// from one set of definition rows are kept, and each load gets a copy of
// its own.  The rows are read on every load: a definition or access row
// changed through any process (or beside the server) gives other rows, and
// so new objects, at once.
constexpr Py_ssize_t kTemplatesKept = 64;

// Whether instances of `t` are copied member by member: the object model's
// plain classes (everything else in a definition is an immutable value).
bool model_class(PyTypeObject* t) {
    if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE) || t->tp_dictoffset == 0) return false;
    PyObject* module = PyDict_GetItemWithError(t->tp_dict, VK_NAME("__module__").ptr());
    if (!module) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    return PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "velkorn_doc") == 0;
}

// Copies that share nothing mutable with their original: lists, dicts and
// objects of the model are copied, other values are shared.  An object gets
// a copy of the members of its original in their order, without its class's
// constructor: the model's constructors only set members, which the copy
// replaces, except that a new VelkornAddfield also counts itself in its
// class's `count` of live fields (its destruction counts it out again).  The
// copies of one set are counted at once, when they are all made: one change
// of the class instead of one per field, so the attribute cache of the class
// stays in force while they are made.  Until then the copier holds them, so
// that none is counted out (destroyed) before it was counted in.
class Copier {
public:
    Copier() : field_(reinterpret_cast<PyTypeObject*>(doc_class("VelkornAddfield").ptr())) {}
    ~Copier() {
        try {
            count_in();
        } catch (py::error_already_set& e) {
            // no rethrow: a destructor; the copies go unfinished with the error of the copy
            e.discard_as_unraisable("VelkornAddfield.count");
        }
    }
    Copier(const Copier&) = delete;
    Copier& operator=(const Copier&) = delete;

    py::object operator()(py::handle v) {
        py::object out = copy(v);
        count_in();
        return out;
    }

    // What copy does with each part of one value, worked out once for a
    // value that nobody changes (a kept set of definitions): its copies
    // then skip the parts they share and look at no type.
    struct Plan {
        enum Kind { Share, List, Dict, OrderedDict, Object } kind = Share;
        // The value the plan was made from (an Object's: its members' dict)
        // and the keys, held by the plan, so that a change to the kept set
        // gives wrong copies at worst, never freed ones.
        py::object value;
        PyTypeObject* type = nullptr;  // of an Object or OrderedDict, held as `type_ref`
        py::object type_ref;
        std::vector<std::pair<py::object, Plan>> keyed;  // members or entries to copy, by key
        std::vector<Plan> items;                         // of a List, one per item
    };
    // The plan of copies of `v`, which must stay as it is while the plan
    // is in use.
    static Plan plan(py::handle v);
    py::object operator()(const Plan& p) {
        py::object out = planned(p);
        count_in();
        return out;
    }

private:
    py::object planned(const Plan& p);
    py::object copy(py::handle v);
    py::object members(PyObject* d);
    py::object object(py::handle v, PyTypeObject* t);
    void count_in() {
        if (made_.empty()) return;
        // per-process: VelkornAddfield.count, this process's own objects
        vk::Defaults::add_to_class_value(reinterpret_cast<PyObject*>(field_), VK_NAME("count"),
                                         static_cast<long>(made_.size()), {});
        made_.clear();
    }

    PyTypeObject* field_;
    std::vector<py::object> made_;  // fields made, not counted yet
};

// `d` copied in one step, its mutable values copied in place.
py::object Copier::members(PyObject* d) {
    py::object out = py::reinterpret_steal<py::object>(PyDict_Copy(d));
    if (!out) throw py::error_already_set();
    Py_ssize_t pos = 0;
    PyObject *k, *val;
    while (PyDict_Next(d, &pos, &k, &val)) {
        PyTypeObject* t = Py_TYPE(val);
        if (t != &PyList_Type && !PyDict_Check(val) && !model_class(t)) continue;
        if (PyDict_SetItem(out.ptr(), k, copy(val).ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

py::object Copier::object(py::handle v, PyTypeObject* t) {
    py::object out = py::reinterpret_steal<py::object>(t->tp_alloc(t, 0));
    if (!out) throw py::error_already_set();
    if (t == field_) made_.push_back(out);
    py::object from = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(v.ptr(), nullptr));
    if (!from) throw py::error_already_set();
    if (PyObject_GenericSetDict(out.ptr(), members(from.ptr()).ptr(), nullptr) < 0)
        throw py::error_already_set();
    return out;
}

py::object Copier::copy(py::handle v) {
    PyTypeObject* t = Py_TYPE(v.ptr());
    if (t == &PyList_Type) {
        const Py_ssize_t n = PyList_GET_SIZE(v.ptr());
        py::list out(n);
        for (Py_ssize_t i = 0; i < n; ++i)
            PyList_SET_ITEM(out.ptr(), i, copy(PyList_GET_ITEM(v.ptr(), i)).release().ptr());
        return out;
    }
    if (t == &PyDict_Type) return members(v.ptr());
    if (PyDict_Check(v.ptr()) && std::strcmp(t->tp_name, "collections.OrderedDict") == 0) {
        py::object out = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t))();
        Py_ssize_t pos = 0;
        PyObject *k, *val;
        while (PyDict_Next(v.ptr(), &pos, &k, &val))
            if (PyObject_SetItem(out.ptr(), k, copy(val).ptr()) < 0) throw py::error_already_set();
        return out;
    }
    if (!model_class(t)) return py::reinterpret_borrow<py::object>(v);
    return object(v, t);
}

py::object copied(py::handle v) { return Copier()(v); }

Copier::Plan Copier::plan(py::handle v) {
    PyTypeObject* t = Py_TYPE(v.ptr());
    Plan p;
    p.value = py::reinterpret_borrow<py::object>(v);
    auto keyed = [&p](PyObject* d, bool all) {
        Py_ssize_t pos = 0;
        PyObject *k, *val;
        while (PyDict_Next(d, &pos, &k, &val)) {
            Plan inner = plan(val);
            if (all || inner.kind != Plan::Share)
                p.keyed.emplace_back(py::reinterpret_borrow<py::object>(k), std::move(inner));
        }
    };
    if (t == &PyList_Type) {
        p.kind = Plan::List;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v.ptr()); ++i)
            p.items.push_back(plan(PyList_GET_ITEM(v.ptr(), i)));
    } else if (t == &PyDict_Type) {
        p.kind = Plan::Dict;
        keyed(v.ptr(), false);
    } else if (PyDict_Check(v.ptr()) && std::strcmp(t->tp_name, "collections.OrderedDict") == 0) {
        p.kind = Plan::OrderedDict;
        p.type = t;
        p.type_ref = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t));
        keyed(v.ptr(), true);
    } else if (model_class(t)) {
        p.kind = Plan::Object;
        p.type = t;
        p.type_ref = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t));
        py::object d = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(v.ptr(), nullptr));
        if (!d) throw py::error_already_set();
        keyed(d.ptr(), false);
        p.value = std::move(d);
    }
    return p;
}

// Does what copy does with the value `p` was made from.
py::object Copier::planned(const Plan& p) {
    switch (p.kind) {
        case Plan::Share: return p.value;
        case Plan::List: {
            const Py_ssize_t n = static_cast<Py_ssize_t>(p.items.size());
            py::list out(n);
            for (Py_ssize_t i = 0; i < n; ++i)
                PyList_SET_ITEM(out.ptr(), i, planned(p.items[i]).release().ptr());
            return out;
        }
        case Plan::OrderedDict: {
            py::object out =
                py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(p.type))();
            for (const auto& [k, inner] : p.keyed)
                if (PyObject_SetItem(out.ptr(), k.ptr(), planned(inner).ptr()) < 0)
                    throw py::error_already_set();
            return out;
        }
        case Plan::Dict:
        case Plan::Object: break;
    }
    py::object d = py::reinterpret_steal<py::object>(PyDict_Copy(p.value.ptr()));
    if (!d) throw py::error_already_set();
    for (const auto& [k, inner] : p.keyed)
        if (PyDict_SetItem(d.ptr(), k.ptr(), planned(inner).ptr()) < 0)
            throw py::error_already_set();
    if (p.kind == Plan::Dict) return d;
    py::object out = py::reinterpret_steal<py::object>(p.type->tp_alloc(p.type, 0));
    if (!out) throw py::error_already_set();
    if (p.type == field_) made_.push_back(out);
    if (PyObject_GenericSetDict(out.ptr(), d.ptr(), nullptr) < 0) throw py::error_already_set();
    return out;
}

// A kept set of definitions with the plan of its copies, and the rows it
// was found for last as the SQL layer read them (where it did).
struct Template {
    py::object definitions;
    Copier::Plan plan;
    // Shared: a load that let the interpreter go while its statement ran
    // still holds the rows it compares with when another load replaces
    // them.
    std::shared_ptr<const RawRows> rows = {};
};

void drop_template(PyObject* capsule) {
    delete static_cast<Template*>(PyCapsule_GetPointer(capsule, "velkorn_proc.template"));
}

std::shared_ptr<const RawRows> shared_rows(std::optional<RawRows> rows) {
    if (!rows) return nullptr;
    return std::make_shared<const RawRows>(std::move(*rows));
}

py::object keep_template(py::object definitions, std::shared_ptr<const RawRows> rows) {
    auto* t = new Template{definitions, Copier::plan(definitions), std::move(rows)};
    PyObject* c = PyCapsule_New(t, "velkorn_proc.template", drop_template);
    if (!c) {
        delete t;
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(c);
}

Template& template_of(PyObject* capsule) {
    auto* t = static_cast<Template*>(PyCapsule_GetPointer(capsule, "velkorn_proc.template"));
    if (!t) throw py::error_already_set();
    return *t;
}

py::object copied_template(PyObject* capsule) { return Copier()(template_of(capsule).plan); }

// The kept objects themselves for a caller that only reads them (`kept`
// given: set true), else a copy of them.
py::object from_kept(PyObject* capsule, bool* kept) {
    if (!kept) return copied_template(capsule);
    *kept = true;
    return template_of(capsule).definitions;
}

// The key of a set of definition rows and the flags that shape the objects;
// null when a value of the rows cannot be a key.
py::object template_key(py::handle rows, bool load_items, bool with_gridcolumns) {
    py::list all;
    for (py::handle r : rows) all.append(row_values(r));
    py::object key =
        py::make_tuple(py::bool_(load_items), py::bool_(with_gridcolumns), py::tuple(all));
    if (PyObject_Hash(key.ptr()) == -1) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    return key;
}

py::dict field_templates() {
    if (!mod().field_templates) mod().field_templates = py::dict().release();
    return py::reinterpret_borrow<py::dict>(mod().field_templates);
}

// The kept set of the entry used last where it was made with these flags,
// else null.
py::object last_with(bool load_items, bool with_gridcolumns) {
    if (!mod().last_template) return py::object();
    const py::object last = py::reinterpret_borrow<py::object>(mod().last_template);
    PyObject* key = PyTuple_GET_ITEM(last.ptr(), 0);
    if ((PyTuple_GET_ITEM(key, 0) == Py_True) != load_items ||
        (PyTuple_GET_ITEM(key, 1) == Py_True) != with_gridcolumns)
        return py::object();
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(last.ptr(), 1));
}

// The kept set of the entry used last when its key is the one of these
// rows and flags (what the look-up by key would find), else null: most
// loads read the same definitions as the one before, and comparing the
// rows with that key costs less than building and hashing a key of them.
py::object same_as_last(py::handle rows, bool load_items, bool with_gridcolumns) {
    if (!last_with(load_items, with_gridcolumns)) return py::object();
    const py::object last = py::reinterpret_borrow<py::object>(mod().last_template);
    PyObject* known = PyTuple_GET_ITEM(PyTuple_GET_ITEM(last.ptr(), 0), 2);
    if (!PyList_CheckExact(rows.ptr()) || PyList_GET_SIZE(rows.ptr()) != PyTuple_GET_SIZE(known))
        return py::object();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(known); ++i) {
        const py::tuple row = row_values(PyList_GET_ITEM(rows.ptr(), i));
        const int same = PyObject_RichCompareBool(row.ptr(), PyTuple_GET_ITEM(known, i), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (!same) return py::object();
    }
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(last.ptr(), 1));
}

void remember_last(py::handle key, py::handle kept) {
    py::handle old = mod().last_template;
    mod().last_template = py::make_tuple(key, kept).release();
    old.dec_ref();
}

// The definitions of `rows` (of the field reader's statement): the kept set
// where they are a set already seen (see from_kept), else objects built
// from them and kept.  `fresh`: the rows as the SQL layer read them, kept
// with the set for the next read of the same rows.  `set`, where given,
// gets the kept set that answered (null where none could be kept).
py::object fields_of_rows(py::handle rows, std::optional<RawRows> fresh, bool load_items,
                          bool with_gridcolumns, bool* kept, py::object* set = nullptr) {
    py::dict templates = field_templates();
    if (!fresh)
        if (py::object same = same_as_last(rows, load_items, with_gridcolumns)) {
            if (set) *set = same;
            return from_kept(same.ptr(), kept);
        }
    const py::object reuse = template_key(rows, load_items, with_gridcolumns);
    if (reuse) {
        PyObject* known = PyDict_GetItemWithError(templates.ptr(), reuse.ptr());
        if (known) {
            const py::object found = py::reinterpret_borrow<py::object>(known);
            // (rows not read by the SQL layer, or brought along, leave
            // those it was found for: equal rows are the same set)
            if (fresh) template_of(found.ptr()).rows = shared_rows(std::move(fresh));
            remember_last(reuse, found);
            if (set) *set = found;
            return from_kept(found.ptr(), kept);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object out = ordered_dict();
    auto entry = [](const py::tuple& row) { return access_entry(row, 1, 2, 4); };
    for (py::handle r : rows) {
        py::tuple row = row_values(r);
        py::object key = at(row, 5);
        if (add_to_known(out, key, [&] { return entry(row); })) continue;
        py::object f = make("VelkornAddfield");
        const auto field = vk::addfield(f);
        field.set_name(at(row, 6));
        field.set_add(key);
        field.set_type(at(row, 7));
        field.set_id(at(row, 0));
        field.set_checkprogram(at(row, 11));
        field.set_description(at(row, 14));
        field.set_mode(at(row, 9));
        field.set_options(at(row, 10));
        field.set_values_query(at(row, 12));
        if (equals_int(field.type(), vk::zfld13_Grid)) {
            py::object grid = grid_config(field.values_query());
            field.set_values_query(grid);
            if (with_gridcolumns && !grid.is_none() && vk::truthy(grid)) {
                for (py::handle column : grid.attr(VK_NAME("columns"))) {
                    py::object add = column.attr(VK_NAME("fieldname"));
                    if (out.contains(add)) continue;
                    py::object c = make("VelkornAddfield");
                    const vk::view::Addfield column_field(c);
                    column_field.set_name(column.attr(VK_NAME("name")));
                    column_field.set_add(add);
                    column_field.set_type(py::int_(int{vk::zfld14_GridColumn}));
                    // An access row of a field stored under the same name
                    // lands here; it needs a container to land in.
                    column_field.set_rights(make("VelkornFieldRights"));
                    out[add] = c;
                }
            }
        }
        field.set_indextableid(at(row, 13));
        if (load_items) add_items(f, at(row, 8));
        field.set_pos(at(row, 3));
        py::object rights = make("VelkornFieldRights");
        field.set_rights(rights);
        rights.attr(VK_NAME("add"))(entry(row));
        out[key] = f;
    }
    if (reuse) {
        if (PyDict_GET_SIZE(templates.ptr()) >= kTemplatesKept) PyDict_Clear(templates.ptr());
        const py::object made = keep_template(copied(out), shared_rows(std::move(fresh)));
        templates[reuse] = made;
        remember_last(reuse, made);
        if (set) *set = made;
    }
    return out;
}

// With `kept` (for a caller that only reads them): the kept objects
// themselves where the rows are a known set (*kept set true), else the
// objects just built.
py::object addfields36(py::object self, py::object /*con*/, py::object db, py::object doc,
                       py::object userid, py::object groupid, bool load_items, bool orderbyname,
                       py::object logid, bool with_gridcolumns, bool* kept = nullptr) {
    py::dict p;
    std::string sql =
        std::string("select ") + kDefinitionRow +
        " from sys_addfieldxs x join sys_addfields f on x.fieldid = f.addfieldid" +
        document_rows(doc, userid, groupid, orderbyname, "sys_addfields", "addfieldid", p) +
        kDefinitionTies;
    py::object st = vk::db::statement(sql, p);
    // The rows the set used last was found for, as the SQL layer read them:
    // the same rows again take that set without becoming Python values.
    const py::object last = last_with(load_items, with_gridcolumns);
    const std::shared_ptr<const RawRows> known_rows = last ? template_of(last.ptr()).rows : nullptr;
    std::optional<RawRows> fresh;
    py::object rows;
    try {
        rows = rows_unless(db, st, known_rows.get(), fresh);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        vk::Logger(vk::processing(self).log())
            .exception(e, "%s Fehler bei der Datenbankabfrage %s", logid, stmt_text(st));
        return ordered_dict();
    }
    if (!rows) return from_kept(last.ptr(), kept);
    return fields_of_rows(rows, std::move(fresh), load_items, with_gridcolumns, kept);
}

py::object addfields35(py::object con, py::object db, py::object doc, bool load_items) {
    py::object out = ordered_dict();
    py::object arcid = vk::doc(doc).arcid();
    if (!arcid.is_none()) {
        py::dict p;
        p["arcid"] = arcid;
        py::object st =
            vk::db::statement("select arc_tblname from sys_arc where arc_id = :arcid", p);
        py::object row = vk::db::retried(con, db, st, vk::db::Fetch::One);
        if (!row.is_none()) vk::doc(doc).set_tblname(col(row, 0));
    }
    py::object stem = vk::doc(doc, vk::or_none).tblname();
    if (!vk::truthy(stem)) return out;
    const std::string table = table_name("cfg_", stem);
    // Only a table the database has: the stem comes from stored data.
    if (!has_table(con, table)) return out;
    try {
        py::object st = vk::db::statement("select * from " + vk::db::quoted(table), py::dict());
        py::object rows = vk::db::retried(con, db, st, vk::db::Fetch::All);
        for (py::handle row : rows) {
            py::object f = addfield35_from(row, make("VelkornFieldRights"), load_items);
            out[vk::addfield(f).add()] = f;
        }
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return ordered_dict();
    }
    return out;
}

}  // namespace

py::object get_addfields(py::object self, py::object con, py::object db, py::object doc,
                         py::object userid, py::object groupid, py::object load_items,
                         py::object orderbyname, py::object logid, py::object with_gridcolumns) {
    if (doc.is_none()) return ordered_dict();
    py::object v = vk::con(con).version();
    if (old_schema(v)) return addfields35(con, db, doc, vk::truthy(load_items));
    if (!equals_int(v, 36) || PyUnicode_Check(v.ptr())) return ordered_dict();
    return addfields36(self, con, db, doc, userid, groupid, vk::truthy(load_items),
                       vk::truthy(orderbyname), logid, vk::truthy(with_gridcolumns));
}

std::pair<py::object, bool> shared_addfields(py::object self, py::object con, py::object db,
                                             py::object doc, bool load_items, py::object logid) {
    if (!schema36(vk::con(con).version())) return {py::object(), false};
    bool kept = false;
    py::object fields = addfields36(self, con, db, doc, py::none(), py::none(), load_items, false,
                                    logid, false, &kept);
    return {fields, kept};
}

std::pair<py::object, bool> brought_addfields(py::object db, py::object doc, py::handle fingerprint,
                                              py::handle limit, bool load_items) {
    constexpr Py_ssize_t kHash = 64;  // hexadecimal digits of one row's hash
    if (!PyLong_CheckExact(limit.ptr())) return {py::object(), false};
    if (!fingerprint.is_none()) {
        // A text as long as the limit may have been cut short.
        if (!PyUnicode_CheckExact(fingerprint.ptr()) ||
            py::int_(PyUnicode_GET_LENGTH(fingerprint.ptr())) >=
                py::reinterpret_borrow<py::int_>(limit) ||
            PyUnicode_GET_LENGTH(fingerprint.ptr()) % kHash != 0)
            return {py::object(), false};
    }
    // The sets kept for fingerprints, beside those kept for rows: rows seen
    // before are their set without being read again.
    py::dict templates = field_templates();
    auto key_of = [&](py::handle text) {
        return py::make_tuple(py::bool_(load_items), py::str("hashed"),
                              py::reinterpret_borrow<py::object>(text));
    };
    if (PyObject* known = PyDict_GetItemWithError(templates.ptr(), key_of(fingerprint).ptr())) {
        bool kept = false;
        py::object fields = from_kept(known, &kept);
        return {fields, kept};
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    py::list rows;
    std::string hashes;
    if (!fingerprint.is_none()) {
        // Rows not seen yet: read with their hashes, so that the set is
        // kept for the rows it is made of (they may have changed since).
        py::dict p;
        std::string sql =
            std::string("select ") + kDefinitionRow + ", " + kDefinitionHash +
            " from sys_addfieldxs x join sys_addfields f on x.fieldid = f.addfieldid" +
            document_rows(doc, py::none(), py::none(), false, "sys_addfields", "addfieldid", p) +
            kDefinitionTies;
        py::object st = vk::db::statement(sql, p);
        py::object read;
        try {
            read = vk::db::run(db, st, vk::db::Fetch::All);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            // the field reader's own way (and its report)
            return {py::object(), false};
        }
        for (py::handle r : read) {
            const py::tuple values = row_values(r);
            const Py_ssize_t n = PyTuple_GET_SIZE(values.ptr());
            PyObject* hash = n > 0 ? PyTuple_GET_ITEM(values.ptr(), n - 1) : nullptr;
            if (!hash || !PyUnicode_CheckExact(hash)) return {py::object(), false};
            hashes += py::str(hash).cast<std::string>();
            PyObject* row = PyTuple_GetSlice(values.ptr(), 0, n - 1);
            if (!row) throw py::error_already_set();
            rows.append(py::reinterpret_steal<py::object>(row));
        }
    }
    bool kept = false;
    py::object set;
    py::object fields = fields_of_rows(rows, std::nullopt, load_items, false, &kept, &set);
    if (set) {
        if (PyDict_GET_SIZE(templates.ptr()) >= kTemplatesKept) PyDict_Clear(templates.ptr());
        py::object read_hashes =
            hashes.empty() ? py::object(py::none()) : py::object(py::str(hashes));
        templates[key_of(read_hashes)] = set;
    }
    return {fields, kept};
}

namespace {

py::object get_addfield(py::object self, py::object addid, py::object name, py::object profile) {
    if (addid.is_none() && name.is_none()) return py::none();
    auto [con, db] = profile_of(self, profile);
    return con.attr(VK_NAME("read_addfield"))(py::arg("db") = db, py::arg("addid") = addid,
                                              py::arg("name") = name);
}

// ------------------------------------------------------------------ state fields of a document

py::object statefields35(py::object con, py::object db, py::object doc) {
    py::object out = ordered_dict();
    const std::string table = table_name("sts_", vk::doc(doc, vk::or_none).tblname());
    if (!has_table(con, table)) return out;
    py::object st = vk::db::statement("select * from " + vk::db::quoted(table) + " order by sts_id",
                                      py::dict());
    py::object rows = vk::db::retried(con, db, st, vk::db::Fetch::All);
    py::object status = vk::doc(doc, vk::or_none).status();
    if (status.is_none()) status = py::int_(0);
    py::int_ bit(2);
    for (py::handle row : rows) {
        py::object both = py::reinterpret_steal<py::object>(PyNumber_And(status.ptr(), bit.ptr()));
        if (!both) throw py::error_already_set();
        out[col(row, 1)] = py::bool_(vk::truthy(both));
        bit = py::int_(
            py::reinterpret_steal<py::object>(PyNumber_Lshift(bit.ptr(), py::int_(1).ptr())));
    }
    return out;
}

// The state fields of one set of definition rows, without what a document
// gives them (the value of its state, its archive and id), with the plan
// of their copies.  The rows read last are kept so: most loads read the
// same ones.  Kept only while the classes of its objects are unchanged.
struct StateTemplate {
    py::object rows;    // a tuple of the rows' values
    py::object fields;  // as statefields36 returns them
    Copier::Plan plan;
    // Per field: its key, index column and bit mask.
    std::vector<std::tuple<py::object, py::object, py::object>> own;
    std::vector<std::pair<PyTypeObject*, unsigned int>> classes;  // with their version tags

    std::optional<RawRows> raw = {};  // the rows as the SQL layer read them, where it did

    // Whether the classes of the objects are as they were made.
    bool classes_current() const {
        if (classes.empty()) return false;
        for (const auto& [t, version] : classes)
            if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) || t->tp_version_tag != version)
                return false;
        return true;
    }
    // Whether `now` are the rows (the classes being current).
    bool current(py::handle now) const {
        if (!PyList_CheckExact(now.ptr()) ||
            PyList_GET_SIZE(now.ptr()) != PyTuple_GET_SIZE(rows.ptr()))
            return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rows.ptr()); ++i) {
            const py::tuple row = row_values(PyList_GET_ITEM(now.ptr(), i));
            const int same =
                PyObject_RichCompareBool(row.ptr(), PyTuple_GET_ITEM(rows.ptr(), i), Py_EQ);
            if (same < 0) throw py::error_already_set();
            if (!same) return false;
        }
        return true;
    }
    // Records the version of the class of `cls`; false when it has none.
    bool under(const char* cls) {
        auto* t = reinterpret_cast<PyTypeObject*>(doc_class(cls).ptr());
        if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG))
            _PyType_Lookup(t, VK_NAME("__init__").ptr());  // gives the class a version tag
        if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) return false;
        classes.emplace_back(t, t->tp_version_tag);
        return true;
    }
};

void drop_state_template(PyObject* capsule) {
    delete static_cast<StateTemplate*>(PyCapsule_GetPointer(capsule, "velkorn_proc.states"));
}

// The state fields of `rows` as statefields36 makes them, without a
// document's own parts.
std::unique_ptr<StateTemplate> state_template(py::handle rows) {
    auto t = std::make_unique<StateTemplate>();
    // The classes as they are before any object is made.
    const bool versioned = t->under("VelkornStatefield") && t->under("VelkornFieldRights") &&
                           t->under("VelkornFieldRight");
    py::object out = ordered_dict();
    py::list values;
    auto entry = [](const py::tuple& row) { return access_entry(row, 0, 1, 2); };
    for (py::handle r : rows) {
        py::tuple row = row_values(r);
        values.append(row);
        py::object flags = at(row, 10);
        long bits = flags.is_none() ? 0 : flags.cast<long>();
        if (bits & 2) continue;  // deleted definition
        py::object key = at(row, 5);
        if (add_to_known(out, key, [&] { return entry(row); })) continue;
        py::object f = prototype(mod().statefields, "VelkornStatefield")();
        vk::statefield(f).set_id(at(row, 4));
        vk::statefield(f).set_name(key);
        vk::statefield(f).set_modified(false);
        vk::statefield(f).set_bitmask(at(row, 6));
        vk::statefield(f).set_indexcolumnid(at(row, 7));
        vk::statefield(f).set_addfieldid(at(row, 8));
        vk::statefield(f).set_func(at(row, 9));
        vk::statefield(f).set_flags(py::int_(bits & 5));
        vk::addfield(f).set_pos(at(row, 3));
        py::object rights = make("VelkornFieldRights");
        rights.attr(VK_NAME("add"))(entry(row));
        vk::statefield(f).set_rights(rights);
        t->own.emplace_back(key, at(row, 7), at(row, 6));
        out[key] = f;
    }
    t->rows = py::tuple(values);
    t->fields = out;
    t->plan = Copier::plan(out);
    if (!versioned || !PyList_CheckExact(rows.ptr())) t->classes.clear(), t->rows = py::tuple();
    return t;
}

py::object statefields36(py::object self, py::object con, py::object db, py::object doc,
                         py::object userid, py::object groupid, bool orderbyname) {
    py::dict p;
    std::string sql =
        "select x.userid, x.groupid, x.rights+0, x.pos, f.stateid, f.displayname, f.bitmask, "
        "f.indexcolumnid,"
        " f.addfieldid, f.`function`, f.flags+0"
        " from sys_statefieldxs x join sys_statefields f on x.fieldid = f.stateid" +
        document_rows(doc, userid, groupid, orderbyname, "sys_statefields", "stateid", p);
    py::object st = vk::db::statement(sql, p);
    // The kept fields when these are the rows read last, else new ones
    // (kept in their place when their classes have versions).
    py::object kept;
    if (mod().state_template) kept = py::reinterpret_borrow<py::object>(mod().state_template);
    auto* t =
        kept ? static_cast<StateTemplate*>(PyCapsule_GetPointer(kept.ptr(), "velkorn_proc.states"))
             : nullptr;
    if (kept && !t) throw py::error_already_set();
    const bool usable = t && t->classes_current();
    // Rows the SQL layer finds to be the kept ones as it read them come
    // back as none.
    std::optional<RawRows> fresh;
    py::object rows = vk::db::retried_after(
        con, db, st, vk::db::Fetch::All,
        [&] { return rows_unless(db, st, usable && t->raw ? &*t->raw : nullptr, fresh); },
        [&](py::error_already_set& e) {
            fresh.reset();
            vk::Logger(vk::processing(self).log())
                .exception(e, "%s Fehler bei der Datenbankabfrage %s", vk::processing(self).name(),
                           stmt_text(st));
        });
    if (rows && !(usable && !fresh && t->current(rows))) {
        std::unique_ptr<StateTemplate> made = state_template(rows);
        made->raw = std::move(fresh);
        t = made.get();
        kept = py::reinterpret_steal<py::object>(
            PyCapsule_New(t, "velkorn_proc.states", drop_state_template));
        if (!kept) throw py::error_already_set();
        made.release();
        if (!t->classes.empty()) {
            py::handle old = mod().state_template;
            mod().state_template = py::object(kept).release();
            old.dec_ref();
        }
    }
    py::object out = Copier()(t->plan);
    py::object states = vk::doc(doc, vk::or_none).states();
    const bool have_states = !states.is_none() && PyMapping_Check(states.ptr());
    if (t->own.empty()) return out;
    py::object arcid = vk::doc(doc).arcid(), gdocid = vk::doc(doc).gdocid();
    // `column in states.keys()`, for a plain dict without making the view.
    auto has_state = [&](py::handle column) {
        if (!PyDict_CheckExact(states.ptr()))
            return vk::contains(states.attr(VK_NAME("keys"))(), column);
        const int r = PyDict_Contains(states.ptr(), column.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    for (const auto& [key, column, mask] : t->own) {
        py::object f = out[key];
        if (have_states && has_state(column)) {
            py::object word = states[column];
            if (word.is_none()) word = py::int_(0);
            py::object both =
                py::reinterpret_steal<py::object>(PyNumber_And(word.ptr(), mask.ptr()));
            if (!both) throw py::error_already_set();
            vk::statefield(f).set_value(
                py::bool_(PyObject_RichCompareBool(both.ptr(), py::int_(0).ptr(), Py_GT) == 1));
            vk::statefield(f).set_modified(false);
        }
        vk::statefield(f).set_arcid(arcid);
        vk::statefield(f).set_gdocid(gdocid);
    }
    return out;
}

}  // namespace

py::object get_statefields(py::object self, py::object con, py::object db, py::object doc,
                           py::object userid, py::object groupid, py::object orderbyname) {
    py::object v = vk::con(con).version();
    if (old_schema(v)) return statefields35(con, db, doc);
    if (!equals_int(v, 36) || PyUnicode_Check(v.ptr())) return ordered_dict();
    return statefields36(self, con, db, doc, userid, groupid, vk::truthy(orderbyname));
}

void init_doc_processing(py::module_& m) {
    vk::ClassBuilder b = processing_class(m, "VelkornDocProcessing", "Main.kvqProc");
    const py::object none = py::none();
    const py::str empty("");
    b.def("__init__", &init, py::arg("_con"), py::arg("_con_db") = none, py::arg("name") = empty,
          py::arg("_gridfieldlock") = none, py::arg("_gridfunc") = none);
    b.def("tasks_to_queue", [](py::object) {});
    // the methods of the server core's typed calls (vkproc/calls.h)
    define_calls(b, vk::proc::Owner::documents);
    b.def("get_addfields", &get_addfields, py::arg("_con"), py::arg("_db"), py::arg("_doc"),
          py::arg("userid") = none, py::arg("groupid") = none, py::arg("load_items") = false,
          py::arg("orderbyname") = false, py::arg("logid") = empty,
          py::arg("with_gridcolumns") = false);
    b.def("get_addfield", &get_addfield, py::arg("addid") = none, py::arg("name") = none,
          py::arg("profile") = none);
    b.def("get_statefields", &get_statefields, py::arg("_con"), py::arg("_db"), py::arg("_doc"),
          py::arg("userid") = none, py::arg("groupid") = none, py::arg("orderbyname") = false);
    add_retention_methods(b);
    add_checkout_methods(b);
    add_placeholder_methods(b);
    add_write_methods(b);
    add_storage_methods(b);
    add_jobfile_methods(b);
    add_move_methods(b);
    b.finish();
}

}  // namespace vkp

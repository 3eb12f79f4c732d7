#include "vk/defaults.h"

#include <string>

#include "vk/pyclass.h"
#include "vk/pyutil.h"

namespace vk __attribute__((visibility("hidden"))) {

    py::object make_default(Def d) {
        switch (d) {
            case Def::False: return py::bool_(false);
            case Def::Zero: return py::int_(0);
            case Def::EmptyText: return py::str("");
            case Def::List: return py::list();
            case Def::Dict: return py::dict();
            case Def::None: break;
        }
        return py::none();
    }

    Defaults& Defaults::add(py::handle name, Def d) {
        Entry e{name.inc_ref().ptr(), nullptr, nullptr, Kind::Shared};
        switch (d) {
            case Def::List: e.kind = Kind::List; break;
            case Def::Dict: e.kind = Kind::Dict; break;
            default: e.shared = make_default(d).release().ptr(); break;
        }
        entries_.push_back(e);
        return *this;
    }

    Defaults& Defaults::add(const Attr& a) {
        if (a.make) {
            entries_.push_back({intern(a.name).ptr(), nullptr, a.make, Kind::Make});
            return *this;
        }
        return add(intern(a.name), a.def);
    }

    Defaults& Defaults::add(const Attr& a, std::string_view owner) {
        std::string_view n(a.name);
        if (!n.starts_with("__") || n.ends_with("__")) return add(a);
        const std::string stored = mangle(owner, n.substr(2));
        Attr own = a;
        own.name = stored.c_str();
        return add(own);  // interns the name, so `stored` may go
    }

    Defaults& Defaults::add_shared(py::handle name, py::object value) {
        entries_.push_back({name.inc_ref().ptr(), value.release().ptr(), nullptr, Kind::Shared});
        return *this;
    }

    // New reference of an entry's value for one object.
    PyObject* Defaults::fresh(const Entry& e) const {
        switch (e.kind) {
            case Kind::Shared: Py_INCREF(e.shared); return e.shared;
            case Kind::Make: return e.make().release().ptr();
            case Kind::List: return PyList_New(0);
            case Kind::Dict: return PyDict_New();
        }
        return nullptr;
    }

    const Defaults::Plan* Defaults::plan_for(PyTypeObject * t) const {
        // Only classes that keep the ordinary attribute protocol and a dict.
        if (t->tp_setattro != PyObject_GenericSetAttr || t->tp_dictoffset == 0) return nullptr;
        for (Plan& p : plans_) {
            if (p.type != t) continue;
            if (PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) &&
                t->tp_version_tag == p.version)
                return &p;
            p.type = nullptr;  // the class changed: made anew below
        }
        constexpr std::size_t kMaxPlans = 16;  // classes per table; the rest take the slow path
        Plan plan;
        plan.type = t;
        plan.direct.resize(entries_.size());
        bool all = true;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            PyObject* descr = _PyType_Lookup(t, entries_[i].name);  // borrowed
            bool data = descr && Py_TYPE(descr)->tp_descr_set != nullptr;
            plan.direct[i] = !data;
            all = all && !data;
        }
        if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) return nullptr;
        plan.version = t->tp_version_tag;
        // A class changed in something else than the table's names keeps
        // its plan, under the new version.
        for (Plan& p : plans_)
            if (!p.type && p.last_type == t && p.direct == plan.direct) {
                p.type = t;
                p.version = plan.version;
                return &p;
            }
        if (all) {
            PyObject* d = PyDict_New();
            if (!d) throw py::error_already_set();
            for (const Entry& e : entries_) {
                PyObject* v = e.kind == Kind::Shared ? e.shared : Py_None;
                if (PyDict_SetItem(d, e.name, v) != 0) {
                    Py_DECREF(d);
                    throw py::error_already_set();
                }
            }
            plan.prepared = d;
        }
        plan.last_type = t;
        for (Plan& p : plans_)
            if (!p.type) {
                Py_XDECREF(p.prepared);  // not in use: apply() is done with it once copied
                p = std::move(plan);
                return &p;
            }
        if (plans_.size() >= kMaxPlans) return nullptr;
        // Never moved once made: a maker may build an object of the same
        // table while an outer apply() still uses its plan.
        if (plans_.capacity() < kMaxPlans) plans_.reserve(kMaxPlans);
        plans_.push_back(std::move(plan));
        return &plans_.back();
    }

    namespace {

    // Whether `name` of the plain class `t` (its metaclass type itself) is
    // read and written in the class's own dict alone: an interned name that
    // is no dunder name, none of type's own descriptors, and a class that
    // may be changed.
    bool plain_class_name(PyTypeObject* t, PyObject* name) {
        if (!Py_IS_TYPE(reinterpret_cast<PyObject*>(t), &PyType_Type) ||
            PyType_HasFeature(t, Py_TPFLAGS_IMMUTABLETYPE) || !PyUnicode_CheckExact(name) ||
            !PyUnicode_CHECK_INTERNED(name))
            return false;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
        if (n >= 4 && PyUnicode_READ_CHAR(name, 0) == '_' && PyUnicode_READ_CHAR(name, 1) == '_')
            return false;
        return _PyType_Lookup(&PyType_Type, name) == nullptr;
    }

    }  // namespace

    py::object Defaults::class_value(py::handle cls, py::handle name) {
        auto* t = reinterpret_cast<PyTypeObject*>(cls.ptr());
        if (plain_class_name(t, name.ptr())) {
            // The class's own dict comes first in its lookup order.
            PyObject* v = PyDict_GetItemWithError(t->tp_dict, name.ptr());
            if (!v && PyErr_Occurred()) throw py::error_already_set();
            if (v && !Py_TYPE(v)->tp_descr_get) return py::reinterpret_borrow<py::object>(v);
        }
        PyObject* v = PyObject_GetAttr(cls.ptr(), name.ptr());
        if (!v) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(v);
    }

    void Defaults::set_class_value(py::handle cls, py::handle name, py::handle value,
                                   std::initializer_list<const Defaults*> tables) {
        auto* t = reinterpret_cast<PyTypeObject*>(cls.ptr());
        const bool plain = plain_class_name(t, name.ptr());
        // The old value lives until the plans are updated: its release could
        // run code that changes the class.
        py::object old;
        if (plain && PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG))
            if (PyObject* o = PyDict_GetItemWithError(t->tp_dict, name.ptr()))
                old = py::reinterpret_borrow<py::object>(o);
        if (PyErr_Occurred()) throw py::error_already_set();
        store(t, name, value, tables, plain);
    }

    void Defaults::add_to_class_value(py::handle cls, py::handle name, long by,
                                      std::initializer_list<const Defaults*> tables) {
        auto* t = reinterpret_cast<PyTypeObject*>(cls.ptr());
        const bool plain = plain_class_name(t, name.ptr());
        py::object now;
        if (plain) {
            PyObject* v = PyDict_GetItemWithError(t->tp_dict, name.ptr());
            if (!v && PyErr_Occurred()) throw py::error_already_set();
            if (v && !Py_TYPE(v)->tp_descr_get) now = py::reinterpret_borrow<py::object>(v);
        }
        if (!now) now = class_value(cls, name);
        const py::object step = py::reinterpret_steal<py::object>(PyLong_FromLong(by));
        PyObject* sum = PyNumber_Add(now.ptr(), step.ptr());
        if (!sum) throw py::error_already_set();
        // `now` holds the old value until the plans are updated.
        store(t, name, py::reinterpret_steal<py::object>(sum), tables, plain);
    }

    void Defaults::store(PyTypeObject * t, py::handle name, py::handle value,
                         std::initializer_list<const Defaults*> tables, bool plain) {
        // Plans stay in force only for a plain class and a value that no
        // attribute lookup would call.
        const bool keep = Py_IS_TYPE(reinterpret_cast<PyObject*>(t), &PyType_Type) &&
                          PyUnicode_CheckExact(name.ptr()) && !Py_TYPE(value.ptr())->tp_descr_get &&
                          !Py_TYPE(value.ptr())->tp_descr_set;
        const bool valid = keep && PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG);
        const unsigned int before = valid ? t->tp_version_tag : 0;
        if (!plain) {
            if (PyObject_SetAttr(reinterpret_cast<PyObject*>(t), name.ptr(), value.ptr()) != 0)
                throw py::error_already_set();
        } else {
            // What type's own attribute write does for such a name: the
            // class's dict, and the class marked as changed.
            if (PyDict_SetItem(t->tp_dict, name.ptr(), value.ptr()) != 0)
                throw py::error_already_set();
            PyType_Modified(t);
        }
        if (!valid) return;
        for (const Defaults* d : tables)
            if (d->has_name(name.ptr())) return;
        _PyType_Lookup(t, name.ptr());  // gives the class a new version tag
        if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) return;
        for (const Defaults* d : tables)
            for (Plan& p : d->plans_)
                if (p.type == t && p.version == before) p.version = t->tp_version_tag;
    }

    bool Defaults::has_name(PyObject * name) const {
        if (name == foreign_) return false;
        // Two interned texts are equal only as the same object.
        const bool interned = PyUnicode_CHECK_INTERNED(name);
        const Py_ssize_t len = PyUnicode_GET_LENGTH(name);
        for (const Entry& e : entries_)
            if (e.name == name ||
                (!(interned && PyUnicode_CHECK_INTERNED(e.name)) &&
                 PyUnicode_GET_LENGTH(e.name) == len && PyUnicode_Compare(e.name, name) == 0))
                return true;
        // Remembered, and held for good so that no other text takes its
        // address (copies of a table share the pointer; callers pass the
        // same few names).
        Py_INCREF(name);
        foreign_ = name;
        return false;
    }

    void Defaults::apply(py::handle self) const {
        PyObject* obj = self.ptr();
        const Plan* plan = plan_for(Py_TYPE(obj));
        py::object dict;
        if (plan) {
            PyObject* d = PyObject_GenericGetDict(obj, nullptr);
            if (!d) throw py::error_already_set();
            dict = py::reinterpret_steal<py::object>(d);
            if (plan->prepared) {
                // The whole table at once, then the values made per object.
                // Names already there keep their place, as with one
                // assignment after the other; makers see nothing of the
                // object, so making their values last changes nothing.
                if (PyDict_Update(d, plan->prepared) != 0) throw py::error_already_set();
                for (const Entry& e : entries_) {
                    if (e.kind == Kind::Shared) continue;
                    PyObject* v = fresh(e);
                    if (!v) throw py::error_already_set();
                    int rc = PyDict_SetItem(d, e.name, v);
                    Py_DECREF(v);
                    if (rc != 0) throw py::error_already_set();
                }
                return;
            }
        }
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const Entry& e = entries_[i];
            PyObject* v = fresh(e);
            if (!v) throw py::error_already_set();
            int rc = plan && plan->direct[i] ? PyDict_SetItem(dict.ptr(), e.name, v)
                                             : PyObject_SetAttr(obj, e.name, v);
            Py_DECREF(v);
            if (rc != 0) throw py::error_already_set();
        }
    }

    namespace {

    // A value that every object may share: nothing can change it in place.
    bool immutable(PyObject* v) {
        return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyUnicode_CheckExact(v) ||
               PyFloat_CheckExact(v) || PyBytes_CheckExact(v);
    }

    }  // namespace

    bool Snapshot::apply(py::handle self) const {
        PyTypeObject* t = Py_TYPE(self.ptr());
        if (!dict_ || t != type_ || !PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) ||
            t->tp_version_tag != version_)
            return false;
        PyObject* d = PyObject_GenericGetDict(self.ptr(), nullptr);
        if (!d) throw py::error_already_set();
        py::object dict = py::reinterpret_steal<py::object>(d);
        if (PyDict_GET_SIZE(d) != 0) return false;  // a second __init__ keeps what is there
        if (PyDict_Update(d, dict_) != 0) throw py::error_already_set();
        for (const Fresh& f : fresh_) {
            PyObject* v = f.table ? f.table->fresh(f.table->entries_[f.entry])
                                  : (f.entry == 0 ? PyList_New(0) : PyDict_New());
            if (!v) throw py::error_already_set();
            const int rc = PyDict_SetItem(d, f.name, v);
            Py_DECREF(v);
            if (rc != 0) throw py::error_already_set();
        }
        return true;
    }

    bool Snapshot::untouched(py::handle self) {
        if (Py_TYPE(self.ptr())->tp_dictoffset == 0) return false;
        PyObject* d = PyObject_GenericGetDict(self.ptr(), nullptr);
        if (!d) throw py::error_already_set();
        const bool empty = PyDict_GET_SIZE(d) == 0;
        Py_DECREF(d);
        return empty;
    }

    void Snapshot::take(py::handle self, std::initializer_list<const Defaults*> tables) const {
        PyTypeObject* t = Py_TYPE(self.ptr());
        if (dict_ && t != type_) return;  // the first class keeps it
        if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) || t->tp_dictoffset == 0 ||
            t->tp_setattro != PyObject_GenericSetAttr)
            return;
        PyObject* d = PyObject_GenericGetDict(self.ptr(), nullptr);
        if (!d) throw py::error_already_set();
        py::object dict = py::reinterpret_steal<py::object>(d);
        py::object copy = py::reinterpret_steal<py::object>(PyDict_Copy(d));
        if (!copy) throw py::error_already_set();
        std::vector<Fresh> fresh;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(copy.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) return;
            PyObject* descr = _PyType_Lookup(t, key);           // borrowed
            if (descr && Py_TYPE(descr)->tp_descr_set) return;  // a setter decides what lands
            // The last table that assigns a name decides how it starts.
            const Defaults* owner = nullptr;
            std::size_t entry = 0;
            for (const Defaults* table : tables)
                for (std::size_t i = 0; i < table->entries_.size(); ++i)
                    if (table->entries_[i].name == key) {
                        owner = table;
                        entry = i;
                    }
            if (owner && owner->entries_[entry].kind != Defaults::Kind::Shared) {
                fresh.push_back({key, owner, entry});
            } else if (immutable(value) || (owner && value == owner->entries_[entry].shared)) {
                continue;  // shared by all objects
            } else if (PyList_CheckExact(value) && PyList_GET_SIZE(value) == 0) {
                fresh.push_back({key, nullptr, 0});
            } else if (PyDict_CheckExact(value) && PyDict_GET_SIZE(value) == 0) {
                fresh.push_back({key, nullptr, 1});
            } else {
                return;  // made by a step this snapshot does not know
            }
        }
        PyObject* old = dict_;
        dict_ = copy.release().ptr();
        fresh_ = std::move(fresh);
        type_ = t;
        version_ = t->tp_version_tag;
        Py_XDECREF(old);
    }

}  // namespace )

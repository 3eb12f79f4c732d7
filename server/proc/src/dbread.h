// Helpers of the profile's readers: objects of the model, the connection of
// one call, lazy table bindings, statements with bound values and the second
// attempt of a failed statement.
#pragma once

#include <Python.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proc.h"
#include "sql/sqlrows.h"
#include "vk/db.h"
#include "vk/log.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"
#include "vk/module.h"
#include "vk/values.h"

namespace vkp __attribute__((visibility("hidden"))) {

    // The stored name of the lock of the profile class under which its own
    // connection `db` is used and tables are bound lazily.
    inline const char* db_lock_name() {
        static const std::string name = vk::mangle("VelkornCon", "dblock");
        return name.c_str();
    }

    inline bool is_int(py::handle v) { return PyLong_Check(v.ptr()); }

    inline py::module_ docmod() {
        const py::object h = vk::imported("velkorn_doc");
        return py::reinterpret_borrow<py::module_>(h);
    }

    // The object-model class `cls` (vk/values.h).
    using vk::doc_class;

    // A new object of the object-model class `cls`.
    inline py::object make(const char* cls) { return doc_class(cls)(); }

    // New objects of a class of the model as its constructor, called without
    // arguments, leaves them, made without calling it: a copy of the members
    // of one object the class made itself, with a new list or dict for each
    // empty one there.  Only for classes whose constructor sets nothing but
    // members (which cannot be checked here).  A class with a finaliser or a
    // __new__ of its own, one whose new objects hold other values than none,
    // numbers, texts and empty lists and dicts, and one changed since the
    // copy was taken are called.
    // Kept in the module's state (see prototype below).
    class Prototype {
    public:
        explicit Prototype(const char* cls) : cls_(cls) {}
        Prototype(const Prototype&) = delete;
        Prototype& operator=(const Prototype&) = delete;
        py::object operator()() const {
            auto* t = reinterpret_cast<PyTypeObject*>(doc_class(cls_).ptr());
            if (!current(t) && !take(t)) return make(cls_);
            py::object out = py::reinterpret_steal<py::object>(t->tp_alloc(t, 0));
            if (!out) throw py::error_already_set();
            py::object d = py::reinterpret_steal<py::object>(PyDict_Copy(dict_));
            if (!d) throw py::error_already_set();
            for (const auto& [name, list] : fresh_) {
                py::object v =
                    py::reinterpret_steal<py::object>(list ? PyList_New(0) : PyDict_New());
                if (!v || PyDict_SetItem(d.ptr(), name, v.ptr()) < 0) throw py::error_already_set();
            }
            if (PyObject_GenericSetDict(out.ptr(), d.ptr(), nullptr) < 0)
                throw py::error_already_set();
            return out;
        }

    private:
        bool current(PyTypeObject* t) const {
            return dict_ && t == type_ && PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) &&
                   t->tp_version_tag == version_;
        }
        bool take(PyTypeObject* t) const {
            if (t->tp_new != PyBaseObject_Type.tp_new || t->tp_finalize || t->tp_dictoffset == 0 ||
                t->tp_setattro != PyObject_GenericSetAttr)
                return false;
            py::object one = make(cls_);
            PyObject* d = PyObject_GenericGetDict(one.ptr(), nullptr);
            if (!d) throw py::error_already_set();
            py::object dict = py::reinterpret_steal<py::object>(d);
            std::vector<std::pair<PyObject*, bool>> fresh;
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            while (PyDict_Next(d, &pos, &k, &v)) {
                const bool empty_list = PyList_CheckExact(v) && PyList_GET_SIZE(v) == 0;
                const bool empty_dict = PyDict_CheckExact(v) && PyDict_GET_SIZE(v) == 0;
                if (empty_list || empty_dict)
                    fresh.emplace_back(k, empty_list);
                else if (!(v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) ||
                           PyUnicode_CheckExact(v) || PyFloat_CheckExact(v)))
                    return false;
            }
            if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) return false;
            Py_XDECREF(dict_);
            dict_ = dict.release().ptr();  // holds the names of `fresh`
            fresh_ = std::move(fresh);
            type_ = t;
            version_ = t->tp_version_tag;
            return true;
        }

        const char* cls_;
        mutable PyTypeObject* type_ = nullptr;
        mutable unsigned int version_ = 0;
        mutable PyObject* dict_ = nullptr;
        mutable std::vector<std::pair<PyObject*, bool>> fresh_;  // (name, a list, else a dict)
    };

    // The prototype of `cls` kept in a slot of the module's state, made on
    // first use.
    inline const Prototype& prototype(Prototype * &slot, const char* cls) {
        if (!slot) slot = new Prototype(cls);
        return *slot;
    }

    // The class of `v` is exactly the object-model class `cls`.
    inline bool exact(py::handle v, const char* cls) {
        return reinterpret_cast<PyObject*>(Py_TYPE(v.ptr())) == doc_class(cls).ptr();
    }

    // One value of a result row, by position or by column name.
    inline py::object col(py::handle row, long i) {
        if (PyObject* values = row_tuple(row.ptr())) {
            const Py_ssize_t n = PyTuple_GET_SIZE(values), k = i < 0 ? i + n : i;
            if (k >= 0 && k < n)
                return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(values, k));
        }
        py::int_ k(i);
        PyObject* o = PyObject_GetItem(row.ptr(), k.ptr());
        if (!o) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(o);
    }
    inline py::object colname(py::handle row, const char* name) {
        py::str k(name);
        PyObject* o = PyObject_GetItem(row.ptr(), k.ptr());
        if (!o) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(o);
    }

    // The values of a result row as a tuple: one call for the whole row instead
    // of one per column.
    inline py::tuple row_values(py::handle row) {
        if (PyObject* values = row_tuple(row.ptr()))
            return py::reinterpret_borrow<py::tuple>(values);
        PyObject* t = PySequence_Tuple(row.ptr());
        if (!t) throw py::error_already_set();
        return py::reinterpret_steal<py::tuple>(t);
    }
    inline py::object at(const py::tuple& values, long i) {
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(values.ptr(), i));
    }

    inline vk::Logger log_of(py::handle self) {
        py::object l = py::getattr(self, "log", py::none());
        return l.is_none() ? vk::Logger("Main.VelkornCon") : vk::Logger(l);
    }

    // The schema version of the profile when it is one the readers serve (35 or
    // 36), otherwise 0.
    inline int schema(py::handle self) {
        py::object v = py::getattr(self, "version", py::none());
        if (!is_int(v)) return 0;
        long x = PyLong_AsLong(v.ptr());
        if (x == -1 && PyErr_Occurred()) PyErr_Clear();
        return x == 35 || x == 36 ? static_cast<int>(x) : 0;
    }

    // The connection of one reader call: the one given, or the profile's own
    // connection held under the profile class's lock for the life of the scope.
    class DbScope {
    public:
        DbScope(py::handle self, py::object db) {
            if (!db.is_none()) {
                db_ = std::move(db);
                return;
            }
            if (py::getattr(self, VK_NAME("db"), py::none()).is_none()) return;
            lock_ = self.attr(vk::name(db_lock_name()));
            lock_.attr(VK_NAME("acquire"))();  // waits without the GIL
            // a reconnect may have replaced it meanwhile
            db_ = py::getattr(self, VK_NAME("db"), py::none());
        }
        ~DbScope() {
            if (!lock_) return;
            try {
                lock_.attr(VK_NAME("release"))();
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable("VelkornCon directory lock");
            }
        }
        DbScope(const DbScope&) = delete;
        DbScope& operator=(const DbScope&) = delete;

        explicit operator bool() const { return !db_.is_none(); }
        const py::object& db() const { return db_; }

    private:
        py::object db_ = py::none();
        py::object lock_;
    };

    // Holds a Python lock for the life of the scope; its acquire waits without
    // the GIL.
    class LockHold {
    public:
        LockHold(py::object lock, const char* what) : lock_(std::move(lock)), what_(what) {
            lock_.attr("acquire")();
        }
        ~LockHold() {
            try {
                lock_.attr("release")();
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable(what_);
            }
        }
        LockHold(const LockHold&) = delete;
        LockHold& operator=(const LockHold&) = delete;

    private:
        py::object lock_;
        const char* what_;
    };

    // Binds a table of the profile by reflection when it is not bound yet.
    inline void bind_lazily(py::handle self, const char* attr, const char* table) {
        if (!py::getattr(self, attr, py::none()).is_none()) return;
        py::object meta = py::getattr(self, "meta", py::none());
        if (meta.is_none()) return;
        LockHold hold(self.attr(db_lock_name()), "VelkornCon directory lock");
        if (!py::getattr(self, attr, py::none()).is_none()) return;
        py::setattr(self, attr, meta.attr("reflect_table")(table));
    }

    // Text of a statement for log lines: the SQL text and its bound values.
    inline py::object stmt_text(py::handle st) {
        py::object params = st.attr("params");
        if (py::len(params) == 0) return st.attr("text");
        return vk::pformat(py::str("%s %r"), py::make_tuple(st.attr("text"), params));
    }

    // Runs a statement; when it fails, `on_failure` writes the log line and
    // null is returned.
    template <typename LogFn>
    py::object run_or_null(py::handle db, py::handle st, vk::db::Fetch f, LogFn && on_failure) {
        try {
            return vk::db::run(db, st, f);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            on_failure(e);
        }
        return py::object();
    }

}  // namespace )

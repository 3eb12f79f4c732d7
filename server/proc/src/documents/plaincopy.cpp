// Deep copies of object-model values (see plaincopy.h).
#include "documents/plaincopy.h"

#include <vector>

#include "vk/module.h"
#include "vk/pyutil.h"

namespace vkp {

namespace {

// Values copy.deepcopy hands back as they are (its atomic types that the
// object model holds).
bool atomic(PyObject* v) {
    return v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v) ||
           PyFloat_CheckExact(v) || PyBytes_CheckExact(v) || PyType_Check(v);
}

py::object steal(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// The attribute `name` as the class finds it along its MRO (borrowed, no
// descriptor called), or null.
PyObject* found_in(PyTypeObject* type, const char* name) {
    py::str key(name);
    return _PyType_Lookup(type, key.ptr());
}

// Names under which an instance could bring its own copy protocol
// (interned once; they live as long as the interpreter).
const std::vector<PyObject*>& protocol_names() {
    static const std::vector<PyObject*> names = [] {
        std::vector<PyObject*> v;
        for (const char* n :
             {"__deepcopy__", "__reduce_ex__", "__reduce__", "__getstate__", "__setstate__"})
            v.push_back(vk::intern(n).ptr());
        return v;
    }();
    return names;
}

// A value gone from a dict being copied (changed by a fallback copy).
[[noreturn]] void throw_if_error_or_changed() {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during copy");
    throw py::error_already_set();
}

}  // namespace

PlainCopier::PlainCopier() {
    deepcopy_ = vk::imported("copy").attr("deepcopy");
    dispatch_ = vk::imported("copyreg").attr("dispatch_table");
}

py::object PlainCopier::copy(py::handle obj, PyObject* skip) {
    made_.clear();
    keep_.clear();
    if (skip && !atomic(obj.ptr()) && plain(Py_TYPE(obj.ptr())))
        return instance_of(obj.ptr(), skip);
    return value_of(obj.ptr());
}

bool PlainCopier::plain(PyTypeObject* type) {
    auto it = plain_.find(type);
    if (it != plain_.end()) return it->second;
    // What copy.deepcopy would take for an instance of `type`: object's own
    // reduction (a new object of the class, then its dict's values deep
    // copied into it), nothing of the class's own on the way.
    PyTypeObject* base = &PyBaseObject_Type;
    bool ok = Py_IS_TYPE(reinterpret_cast<PyObject*>(type), &PyType_Type) &&
              (type->tp_flags & Py_TPFLAGS_HEAPTYPE) && type->tp_dictoffset != 0 &&
              type->tp_itemsize == 0 && type->tp_new == base->tp_new &&
              found_in(type, "__deepcopy__") == nullptr &&
              found_in(type, "__setstate__") == nullptr;
    for (const char* name : {"__reduce_ex__", "__reduce__", "__getstate__", "__new__"})
        ok = ok && found_in(type, name) == found_in(base, name);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (ok) {
        int r = PyDict_Contains(dispatch_.ptr(), reinterpret_cast<PyObject*>(type));
        if (r < 0) throw py::error_already_set();
        ok = r == 0;
    }
    if (ok) {
        // no __slots__ anywhere in the MRO (their values are not in the dict)
        py::object names = vk::imported("copyreg").attr("_slotnames")(
            py::handle(reinterpret_cast<PyObject*>(type)));
        ok = py::len(names) == 0;
    }
    plain_.emplace(type, ok);
    return ok;
}

PyObject* PlainCopier::known(PyObject* original) {
    auto it = made_.find(original);
    return it == made_.end() ? nullptr : it->second.ptr();
}

void PlainCopier::remember(PyObject* original, PyObject* made) {
    made_.emplace(original, py::reinterpret_borrow<py::object>(made));
}

// copy.deepcopy with the copies made so far as its memo (keyed by id, as it
// keeps it); what it copies on the way is known afterwards too.  The
// originals outlive the copy() call: the object being copied holds them.
py::object PlainCopier::fallback(PyObject* v) {
    py::dict memo;
    for (const auto& [original, made] : made_) {
        py::object key = steal(PyLong_FromVoidPtr(original));
        if (PyDict_SetItem(memo.ptr(), key.ptr(), made.ptr()) < 0) throw py::error_already_set();
    }
    py::object out = py::reinterpret_borrow<py::object>(deepcopy_)(py::handle(v), memo);
    const py::object keep_alive = steal(PyLong_FromVoidPtr(memo.ptr()));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(memo.ptr(), &pos, &key, &value)) {
        int same = PyObject_RichCompareBool(key, keep_alive.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same || !PyLong_Check(key)) continue;
        void* original = PyLong_AsVoidPtr(key);
        if (!original && PyErr_Occurred()) throw py::error_already_set();
        made_.emplace(static_cast<PyObject*>(original), py::reinterpret_borrow<py::object>(value));
    }
    // deepcopy's own keep-alive list holds what it copied until the memo goes
    keep_.push_back(memo);
    return out;
}

// Fills the empty dict `dst` with a copy of `src` (atomic keys): one step
// for the table (same order), then each value that is not atomic replaced by
// its deep copy, and the value under `skip` by None.
void PlainCopier::fill(PyObject* dst, PyObject* src, PyObject* skip) {
    if (PyDict_Update(dst, src) < 0) throw py::error_already_set();
    py::object keys = steal(PyDict_Keys(src));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        PyObject* k = PyList_GET_ITEM(keys.ptr(), i);
        if (skip && PyUnicode_Check(k) && PyUnicode_Compare(k, skip) == 0) {
            if (PyDict_SetItem(dst, k, Py_None) < 0) throw py::error_already_set();
            continue;
        }
        PyObject* value = PyDict_GetItemWithError(dst, k);
        if (!value) throw_if_error_or_changed();
        if (atomic(value)) continue;
        // held while a fallback copy runs Python code
        py::object x = py::reinterpret_borrow<py::object>(value);
        py::object copied = value_of(x.ptr());
        if (PyDict_SetItem(dst, k, copied.ptr()) < 0) throw py::error_already_set();
    }
}

py::object PlainCopier::instance_of(PyObject* v, PyObject* skip) {
    py::object src = steal(PyObject_GenericGetDict(v, nullptr));
    for (PyObject* name : protocol_names()) {
        if (PyDict_GetItemWithError(src.ptr(), name)) return fallback(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    PyTypeObject* type = Py_TYPE(v);
    const py::tuple no_args(0);  // the interpreter's one empty tuple
    py::object out = steal(type->tp_new(type, no_args.ptr(), nullptr));
    remember(v, out.ptr());
    // the new object's own (empty) dict, filled in the original's order
    py::object dst = steal(PyObject_GenericGetDict(out.ptr(), nullptr));
    fill(dst.ptr(), src.ptr(), skip);
    return out;
}

py::object PlainCopier::value_of(PyObject* v) {
    if (atomic(v)) return py::reinterpret_borrow<py::object>(v);
    if (PyObject* made = known(v)) return py::reinterpret_borrow<py::object>(made);
    if (PyList_CheckExact(v)) {
        const Py_ssize_t n = PyList_GET_SIZE(v);
        bool flat = true;
        for (Py_ssize_t i = 0; i < n && flat; ++i) flat = atomic(PyList_GET_ITEM(v, i));
        py::object out = steal(flat ? PyList_GetSlice(v, 0, n) : PyList_New(0));
        remember(v, out.ptr());
        if (flat) return out;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(v, i));
            if (PyList_Append(out.ptr(), value_of(item.ptr()).ptr()) < 0)
                throw py::error_already_set();
        }
        return out;
    }
    if (PyDict_CheckExact(v)) {
        bool plain_keys = true;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (plain_keys && PyDict_Next(v, &pos, &key, &value)) plain_keys = atomic(key);
        if (plain_keys) {
            // remembered before its values are copied: they may refer back to it
            py::object out = steal(PyDict_New());
            remember(v, out.ptr());
            fill(out.ptr(), v, nullptr);
            return out;
        }
    }
    if (PyTuple_CheckExact(v)) {
        bool flat = true;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(v) && flat; ++i)
            flat = atomic(PyTuple_GET_ITEM(v, i));
        if (flat) return py::reinterpret_borrow<py::object>(v);
    } else if (plain(Py_TYPE(v))) {
        return instance_of(v, nullptr);
    }
    return fallback(v);
}

}  // namespace vkp

// The dictionary (JSON) form and the direct deep copy.  Both follow object
// references; the depth limit turns a cyclic graph into a RecursionError
// instead of exhausting the stack.

#include "vk/pyutil.h"
#include "xmlfmt.h"

#include <datetime.h>

namespace vkxml {

namespace {

// datetime.h keeps this pointer separately for each source file, null until imported. A failed
// import leaves it null with a Python error set.
void ensure_datetime() {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
    }
}

// A depth equal to the limit still passes; the first one above it raises.
void check_depth(int depth, const char* where) {
    if (depth > max_depth()) raise_too_deep(where);
}

py::object instance_dict_attr(py::handle obj) {
    // obj.__dict__, with the runtime's AttributeError for values without one.
    return obj.attr("__dict__");
}

// A missing key raises KeyError, as d[key] would. The dict's reference is only borrowed, so the
// result takes its own.
py::object dict_item(py::handle d, const char* key) {
    PyObject* v = PyDict_GetItemString(d.ptr(), key);
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_SetObject(PyExc_KeyError, py::str(key).ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// Gives "YYYY-MM-DD HH:MM:SS"; microseconds and time zone are dropped. Years from 1000 on have
// four digits and are written by hand, without a call into Python.
py::object datetime_json(py::handle v) {
    ensure_datetime();
    int y = PyDateTime_GET_YEAR(v.ptr());
    if (y >= 1000) {
        char buf[20];
        // Writes exactly two digits, so 7 becomes "07"; x must lie between 0 and 99.
        auto two = [&](char* p, int x) {
            p[0] = char('0' + x / 10);
            p[1] = char('0' + x % 10);
        };
        // For 2024 the four steps give 2, 20 % 10 = 0, 202 % 10 = 2 and 4.
        buf[0] = char('0' + y / 1000);
        buf[1] = char('0' + y / 100 % 10);
        buf[2] = char('0' + y / 10 % 10);
        buf[3] = char('0' + y % 10);
        buf[4] = '-';
        two(buf + 5, PyDateTime_GET_MONTH(v.ptr()));
        buf[7] = '-';
        two(buf + 8, PyDateTime_GET_DAY(v.ptr()));
        buf[10] = ' ';
        two(buf + 11, PyDateTime_DATE_GET_HOUR(v.ptr()));
        buf[13] = ':';
        two(buf + 14, PyDateTime_DATE_GET_MINUTE(v.ptr()));
        buf[16] = ':';
        two(buf + 17, PyDateTime_DATE_GET_SECOND(v.ptr()));
        return py::str(buf, 19);
    }
    // Early years: strftime's own form, or the ISO form cut to the same shape.
    PyObject* r = PyObject_CallMethod(v.ptr(), "strftime", "O", std_objects().fmt_datetime);
    if (r) return py::reinterpret_steal<py::object>(r);
    // The error of strftime must be gone before the next Python call. The ISO form
    // "0005-03-07T09:05:02" is then cut into its first 10 characters and the 8 after the T.
    PyErr_Clear();
    std::string iso = py::str(v.attr("isoformat")()).cast<std::string>();
    return py::str(iso.substr(0, 10) + " " + iso.substr(11, 8));
}

}  // namespace

// Converts one value, recursing through containers and registered objects. Containers and datetime
// are matched by exact type, so a subclass of list or datetime that is not registered is returned
// unchanged.
py::object add_element_json(py::handle obj_in, const Registry& reg, int depth) {
    check_depth(depth, "obj_to_dict");
    py::object obj = py::reinterpret_borrow<py::object>(obj_in);
    // Most values of a search result are plain numbers and texts, which stay
    // as they are: no look-up in the registry and no type tests for them.
    PyTypeObject* plain = Py_TYPE(obj.ptr());
    if (plain == &PyLong_Type || plain == &PyUnicode_Type || plain == &PyFloat_Type ||
        plain == &PyBool_Type || obj.is_none())
        return obj;
    // A row becomes a list first, so that the tests below treat it as one.
    if (is_row_proxy(obj.ptr())) obj = py::list(obj);
    PyTypeObject* t = Py_TYPE(obj.ptr());
    // One nested object uses two levels of depth: from an object at 0, its attribute is converted
    // at 1 and an object found there at 2.
    if (reg.find(t)) return obj_to_dict(obj, py::none(), reg, depth + 1);
    if (t == &PyDict_Type || reinterpret_cast<PyObject*>(t) == std_objects().OrderedDict) {
        py::dict out;
        py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(obj.ptr()));
        if (!it) throw py::error_already_set();
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object k = py::reinterpret_steal<py::object>(raw);
            PyObject* v = PyObject_GetItem(obj.ptr(), k.ptr());
            if (!v) throw py::error_already_set();
            py::object vv = py::reinterpret_steal<py::object>(v);
            out[k] = add_element_json(vv, reg, depth + 1);
        }
        // PyIter_Next returns null both at the end and on an error, such as a dict that changed
        // size during the walk; only the error indicator tells them apart.
        if (PyErr_Occurred()) throw py::error_already_set();
        return out;
    }
    if (t == &PyList_Type || t == &PyTuple_Type) {
        py::list out;
        for (auto item : obj) out.append(add_element_json(item, reg, depth + 1));
        return out;
    }
    if (PyObject_IsInstance(obj.ptr(), std_objects().BytesIO) == 1 ||
        PyObject_IsInstance(obj.ptr(), std_objects().StringIO) == 1) {
        // Rewinding gets the whole content wherever the stream stood. The caller's stream is left
        // at its end.
        obj.attr("seek")(0);
        py::object content = obj.attr("read")();
        if (PyUnicode_Check(content.ptr())) content = content.attr("encode")("utf-8");
        // p will point into the bytes of `content`, which therefore has to outlive the encoding.
        char* p = nullptr;
        Py_ssize_t n = 0;
        if (PyBytes_AsStringAndSize(content.ptr(), &p, &n) < 0) throw py::error_already_set();
        return py::str(base64_encode(reinterpret_cast<const unsigned char*>(p), size_t(n)));
    }
    // PyObject_IsInstance answers -1 on failure, which the comparison with 1 takes for a no; its
    // error is raised here.
    if (PyErr_Occurred()) throw py::error_already_set();
    ensure_datetime();
    if (t == PyDateTimeAPI->DateTimeType) return datetime_json(obj);
    return obj;  // Decimal, None, numbers, texts, dates, sets, other objects
}

// A list, tuple or row gives a list, anything else a dict of its attributes. Only the outermost
// object is logged, since nested calls pass None as the log.
py::object obj_to_dict(py::handle obj_in, py::handle log, const Registry& reg, int depth) {
    check_depth(depth, "obj_to_dict");
    py::object obj = py::reinterpret_borrow<py::object>(obj_in);
    if (!log.is_none()) {
        py::object cls =
            py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
        log.attr("debug")(py::str(cls));
    }
    if (is_row_proxy(obj.ptr())) obj = py::list(obj);
    PyTypeObject* t = Py_TYPE(obj.ptr());
    if (t == &PyList_Type || t == &PyTuple_Type) {
        py::list out;
        for (auto item : obj) out.append(add_element_json(item, reg, depth + 1));
        return out;
    }
    py::dict out;
    // Copies chosen attributes without converting them. Those in `always` are written even when
    // empty, those in `opt` only when true, but a key missing from either list's source raises
    // KeyError.
    auto fixed = [&](py::object d, const char* const* always, size_t na, const char* const* opt,
                     size_t no) {
        for (size_t i = 0; i < na; ++i) out[always[i]] = dict_item(d, always[i]);
        for (size_t i = 0; i < no; ++i) {
            py::object v = dict_item(d, opt[i]);
            if (vk::truthy(v)) out[opt[i]] = v;
        }
    };
    // Subclasses count here too. The keys are the names Python gives private attributes: __userid
    // in class VelkornRights is stored as _VelkornRights__userid.
    if (reg.rights && PyType_IsSubtype(t, reg.rights)) {
        static const char* const always[] = {"_VelkornRights__userid", "_VelkornRights__groupid",
                                             "_VelkornRights__arcid", "_VelkornRights__gdocid",
                                             "_VelkornRights__rights"};
        static const char* const opt[] = {"_VelkornRights__user", "_VelkornRights__group",
                                          "userlist", "grouplist"};
        fixed(instance_dict_attr(obj), always, 5, opt, 4);
        return out;
    }
    if (reg.fieldright && PyType_IsSubtype(t, reg.fieldright)) {
        static const char* const always[] = {
            "_VelkornFieldRight__userid", "_VelkornFieldRight__groupid",
            "_VelkornFieldRight__arcid", "_VelkornFieldRight__rights",
            "_VelkornFieldRight__fieldpos"};
        static const char* const opt[] = {"_VelkornFieldRight__gdocid", "_VelkornFieldRight__user",
                                          "_VelkornFieldRight__group"};
        fixed(instance_dict_attr(obj), always, 5, opt, 3);
        return out;
    }
    py::object d = instance_dict_attr(obj);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d.ptr(), &pos, &k, &v)) {
        // None, False and the empty str are left out of the result. 0, 0.0 and empty lists stay,
        // so a reader can take a missing key for one of the first three only.
        if (v == Py_None || v == Py_False) continue;
        if (PyUnicode_CheckExact(v) && PyUnicode_GET_LENGTH(v) == 0) continue;
        py::object kk = py::reinterpret_borrow<py::object>(k);
        // PyDict_Next lends its references, and the conversion can run Python code, so key and
        // value are held while it works.
        py::object vv = py::reinterpret_borrow<py::object>(v);
        out[kk] = add_element_json(vv, reg, depth + 1);
    }
    return out;
}

// ------------------------------------------------------------------ copies

py::object create_obj(py::handle obj, const Registry& reg) {
    const Registry::Entry* e = reg.find(Py_TYPE(obj.ptr()));
    if (!e) return py::none();
    PyObject* o = PyObject_CallNoArgs(e->cls.ptr());
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// The constructor runs first and the source's attributes are then written over its defaults.
// Attributes that only the constructor sets remain.
py::object copy_obj(py::handle obj, const Registry& reg, int depth) {
    check_depth(depth, "copy_velkornobj");
    py::object fresh = create_obj(obj, reg);
    if (fresh.is_none()) return fresh;
    // Reads the instance dict directly, past any __dict__ the class defines itself, and returns a
    // new reference that has to be released.
    PyObject* sd = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!sd) throw py::error_already_set();
    py::object src = py::reinterpret_steal<py::object>(sd);
    PyObject* dd = PyObject_GenericGetDict(fresh.ptr(), nullptr);
    if (!dd) throw py::error_already_set();
    py::object dst = py::reinterpret_steal<py::object>(dd);
    // Snapshot: a constructor or a copied value must not disturb the walk.
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(src.ptr()));
    for (auto kv : items) {
        auto pair = kv.cast<py::tuple>();
        py::object val = get_value(pair[1], reg, depth + 1);
        if (PyDict_SetItem(dst.ptr(), pair[0].ptr(), val.ptr()) < 0) throw py::error_already_set();
    }
    return fresh;
}

// Registered objects, exact lists and exact dicts are copied; anything else, tuples included, is
// shared with the source. No record of finished copies is kept, so an object reachable by two
// paths is copied twice.
py::object get_value(py::handle elem, const Registry& reg, int depth) {
    check_depth(depth, "copy_velkornobj");
    PyTypeObject* t = Py_TYPE(elem.ptr());
    if (reg.find(t)) return copy_obj(elem, reg, depth + 1);
    if (t == &PyList_Type) {
        py::list out;
        for (auto item : elem) out.append(get_value(item, reg, depth + 1));
        return out;
    }
    if (t == &PyDict_Type) {
        py::dict out;
        py::list items = py::reinterpret_steal<py::list>(PyDict_Items(elem.ptr()));
        for (auto kv : items) {
            auto pair = kv.cast<py::tuple>();
            // The key is shared with the source and only the value goes through the copy.
            out[pair[0]] = get_value(pair[1], reg, depth + 1);
        }
        return out;
    }
    return py::reinterpret_borrow<py::object>(elem);
}

}  // namespace vkxml

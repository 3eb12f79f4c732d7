// Results and rows of the SQL layer (rules in sqlrows.h).
#include "sql/sqlrows.h"

#include <string>
#include <string_view>
#include <vector>

#include "proc.h"
#include "sql/sqlerrors.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"
#include "vk/text.h"

namespace vkp {

PyObject* find_name(const py::dict& exact, const py::dict& lower, py::handle name) {
    PyObject* o = PyDict_GetItemWithError(exact.ptr(), name.ptr());
    if (!o && !PyErr_Occurred() && PyUnicode_Check(name.ptr()))
        o = PyDict_GetItemWithError(lower.ptr(),
                                    vk::lower(py::reinterpret_borrow<py::object>(name)).ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    return o;
}

namespace {

// The names of a result's columns, shared by its rows: a tuple (names, exact
// name -> position, lower-case name -> position). Where two columns share a
// name (all columns of a join), the name gives the later one, as readers of
// such joins expect.
py::tuple build_keys(const std::vector<vksql::ColumnInfo>& cols, const Codec& codec) {
    py::tuple names(cols.size());
    py::dict index, lower;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        py::object n = to_py(vksql::Value::text(cols[i].name), codec);
        py::int_ pos(i);
        names[i] = n;
        PyObject* low = PyObject_CallMethodNoArgs(n.ptr(), VK_NAME("lower").ptr());
        if (!low) throw py::error_already_set();
        index[n] = pos;
        lower[py::reinterpret_steal<py::object>(low)] = pos;
    }
    return py::make_tuple(names, index, lower);
}

// The server runs the same few statements over and over, so results of the
// same column list share one key tuple instead of making three containers
// and a text per column for each result.  Nothing changes a key tuple once
// made (rows only read it), so sharing cannot leak one result's names into
// another's.  The table is small and direct-mapped by a hash of the names:
// a hit costs the hash and one comparison of the names, with no allocation;
// a list that meets another's slot replaces it (the rows that hold the old
// tuple keep it alive).  Touched with the GIL held only.
struct KeySlot {
    std::size_t hash = 0;
    std::string codec;
    std::vector<std::string> names;
    PyObject* keys = nullptr;

    bool holds(std::size_t h, const std::vector<vksql::ColumnInfo>& cols, const Codec& c) const {
        if (!keys || hash != h || names.size() != cols.size() || codec != c.name) return false;
        for (std::size_t i = 0; i < cols.size(); ++i)
            if (names[i] != cols[i].name) return false;
        return true;
    }
};

}  // namespace

struct ResultKeys {
    static constexpr std::size_t kSlots = 256;
    KeySlot slots[kSlots];
};

namespace {

py::object make_keys(const std::vector<vksql::ColumnInfo>& cols, const Codec& codec) {
    ResultKeys*& table = mod().result_keys;
    if (!table) table = new ResultKeys();  // kept for the process's life, as the module state
    std::size_t h = std::hash<std::string_view>{}(codec.name);
    for (const auto& c : cols) h = h * 1000003u ^ std::hash<std::string_view>{}(c.name);
    KeySlot& slot = table->slots[h % ResultKeys::kSlots];
    if (slot.holds(h, cols, codec)) return py::reinterpret_borrow<py::object>(slot.keys);
    py::tuple keys = build_keys(cols, codec);
    Py_XDECREF(slot.keys);
    slot.keys = py::object(keys).release().ptr();
    slot.hash = h;
    slot.codec = codec.name;
    slot.names.clear();
    for (const auto& c : cols) slot.names.push_back(c.name);
    return keys;
}

// A row is a plain extension type rather than a bound class: results of
// thousands of rows make thousands of them, and a bound class's instance
// costs a registration in the binding library's instance table and a type
// look-up by name for each one made and each one read (together about a
// tenth of reading such a result).
struct RowObject {
    PyObject_HEAD PyObject* values;  // tuple
    PyObject* keys;                  // the result's names, see make_keys
};

// per-process: made with the module
PyTypeObject* row_type = nullptr;  // RowProxy, made with the module

RowObject* as_row(PyObject* o) { return reinterpret_cast<RowObject*>(o); }
PyObject* keymap(PyObject* row, int which) { return PyTuple_GET_ITEM(as_row(row)->keys, which); }

py::object new_row(py::tuple values, const py::object& keys) {
    RowObject* r = PyObject_New(RowObject, row_type);
    if (!r) throw py::error_already_set();
    r->values = values.release().ptr();
    r->keys = py::object(keys).release().ptr();
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(r));
}

// The value of column `name`; a name no column has raises KeyError (or
// AttributeError for an attribute).
PyObject* by_name(PyObject* self, PyObject* name, bool attr) {
    PyObject* ix;
    try {
        ix = find_name(py::reinterpret_borrow<py::dict>(keymap(self, 1)),
                       py::reinterpret_borrow<py::dict>(keymap(self, 2)), name);
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
    if (!ix) {
        PyObject* msg =
            PyUnicode_FromFormat("Could not locate column in row for column '%S'", name);
        if (msg) {
            PyErr_SetObject(attr ? PyExc_AttributeError : PyExc_KeyError, msg);
            Py_DECREF(msg);
        }
        return nullptr;
    }
    PyObject* v = PyTuple_GetItem(as_row(self)->values, PyLong_AsSsize_t(ix));
    Py_XINCREF(v);
    return v;
}

void row_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(as_row(self)->values);
    Py_XDECREF(as_row(self)->keys);
    PyObject_Free(self);
    Py_DECREF(type);  // an instance of a heap type holds its type
}

Py_ssize_t row_len(PyObject* self) { return PyTuple_GET_SIZE(as_row(self)->values); }

PyObject* row_item(PyObject* self, PyObject* key) {
    if (PyLong_Check(key) || PySlice_Check(key)) return PyObject_GetItem(as_row(self)->values, key);
    return by_name(self, key, false);
}

// A sequence too, as a tuple is (the sequence protocol's checks hold).
PyObject* row_at(PyObject* self, Py_ssize_t i) {
    PyObject* v = PyTuple_GetItem(as_row(self)->values, i);
    Py_XINCREF(v);
    return v;
}

PyObject* row_getattr(PyObject* self, PyObject* name) {
    PyObject* v = PyObject_GenericGetAttr(self, name);
    if (v || !PyErr_ExceptionMatches(PyExc_AttributeError)) return v;
    PyErr_Clear();
    return by_name(self, name, true);
}

PyObject* row_iter(PyObject* self) { return PyObject_GetIter(as_row(self)->values); }

PyObject* row_repr(PyObject* self) { return PyObject_Repr(as_row(self)->values); }

Py_hash_t row_hash(PyObject* self) { return PyObject_Hash(as_row(self)->values); }

// A row equals its own tuple of values, a list of them, or another row of
// the same values.
PyObject* row_compare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    PyObject* mine = as_row(self)->values;
    int eq;
    if (Py_TYPE(other) == row_type) {
        eq = PyObject_RichCompareBool(mine, as_row(other)->values, Py_EQ);
    } else if (PyList_Check(other)) {
        PyObject* t = PyList_AsTuple(other);
        if (!t) return nullptr;
        eq = PyObject_RichCompareBool(mine, t, Py_EQ);
        Py_DECREF(t);
    } else {
        eq = PyObject_RichCompareBool(mine, other, Py_EQ);
    }
    if (eq < 0) return nullptr;
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

PyObject* row_keys(PyObject* self, PyObject*) {
    return PySequence_List(PyTuple_GET_ITEM(as_row(self)->keys, 0));
}

PyObject* row_values(PyObject* self, PyObject*) { return PySequence_List(as_row(self)->values); }

PyObject* row_items(PyObject* self, PyObject*) {
    PyObject* names = PyTuple_GET_ITEM(as_row(self)->keys, 0);
    PyObject* values = as_row(self)->values;
    const Py_ssize_t n = PyTuple_GET_SIZE(values);
    PyObject* out = PyList_New(n);
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyTuple_Pack(2, PyTuple_GET_ITEM(names, i), PyTuple_GET_ITEM(values, i));
        if (!pair) {
            Py_DECREF(out);
            return nullptr;
        }
        PyList_SET_ITEM(out, i, pair);
    }
    return out;
}

PyObject* row_mapping(PyObject* self, void*) {
    PyObject* names = PyTuple_GET_ITEM(as_row(self)->keys, 0);
    PyObject* values = as_row(self)->values;
    PyObject* d = PyDict_New();
    if (!d) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(values); ++i)
        if (PyDict_SetItem(d, PyTuple_GET_ITEM(names, i), PyTuple_GET_ITEM(values, i)) < 0) {
            Py_DECREF(d);
            return nullptr;
        }
    return d;
}

PyObject* row_has_key(PyObject* self, PyObject* key) {
    int r = PyDict_Contains(keymap(self, 1), key);
    if (r < 0) return nullptr;
    return PyBool_FromLong(r);
}

PyObject* row_get(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kwnames) {
    static const char* const names[] = {"key", "default", nullptr};
    PyObject* key = nullptr;
    PyObject* dflt = Py_None;
    const Py_ssize_t nk = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (n > 2) {
        PyErr_SetString(PyExc_TypeError, "get() takes at most 2 arguments");
        return nullptr;
    }
    if (n > 0) key = args[0];
    if (n > 1) dflt = args[1];
    for (Py_ssize_t i = 0; i < nk; ++i) {
        PyObject* k = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_CompareWithASCIIString(k, names[0]) == 0 && !key) {
            key = args[n + i];
        } else if (PyUnicode_CompareWithASCIIString(k, names[1]) == 0 && n < 2) {
            dflt = args[n + i];
        } else {
            PyErr_Format(PyExc_TypeError, "get() got an unexpected keyword argument '%S'", k);
            return nullptr;
        }
    }
    if (!key) {
        PyErr_SetString(PyExc_TypeError, "get() missing required argument 'key'");
        return nullptr;
    }
    PyObject* v = by_name(self, key, false);
    if (v || !PyErr_ExceptionMatches(PyExc_KeyError)) return v;
    PyErr_Clear();
    Py_INCREF(dflt);
    return dflt;
}

PyMethodDef row_methods[] = {
    {"keys", row_keys, METH_NOARGS, nullptr},
    {"values", row_values, METH_NOARGS, nullptr},
    {"items", row_items, METH_NOARGS, nullptr},
    {"has_key", row_has_key, METH_O, nullptr},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(row_get)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef row_getset[] = {{"_mapping", row_mapping, nullptr, nullptr, nullptr},
                            {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Made once, with the module, from a spec of slots (a heap type, as the
// binding library's classes are); it lives as long as the module.
PyTypeObject* make_row_type(py::module_& m) {
    static PyType_Slot slots[] = {
        {Py_tp_doc,
         const_cast<char*>("A result row: by position, by column name (key or attribute).")},
        {Py_tp_dealloc, reinterpret_cast<void*>(row_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(row_repr)},
        {Py_tp_hash, reinterpret_cast<void*>(row_hash)},
        {Py_tp_getattro, reinterpret_cast<void*>(row_getattr)},
        {Py_tp_richcompare, reinterpret_cast<void*>(row_compare)},
        {Py_tp_iter, reinterpret_cast<void*>(row_iter)},
        {Py_mp_length, reinterpret_cast<void*>(row_len)},
        {Py_mp_subscript, reinterpret_cast<void*>(row_item)},
        {Py_sq_length, reinterpret_cast<void*>(row_len)},
        {Py_sq_item, reinterpret_cast<void*>(row_at)},
        {Py_tp_methods, row_methods},
        {Py_tp_getset, row_getset},
        {0, nullptr}};
    // A row cannot be made from Python (there is no constructor).
    static PyType_Spec spec = {"velkorn_proc.sql.RowProxy", sizeof(RowObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw py::error_already_set();
    m.attr("RowProxy") = py::reinterpret_steal<py::object>(t);
    return reinterpret_cast<PyTypeObject*>(t);
}

// Row `r` of a result whose names are `keys`.
py::object make_row(const vksql::Row& r, const Codec& codec, const py::object& keys) {
    py::tuple t(r.size());
    for (std::size_t j = 0; j < r.size(); ++j) t[j] = to_py(r[j], codec);
    return new_row(std::move(t), keys);
}

}  // namespace

void need_rows(const vksql::Result& res) {
    if (!res.returns_rows())
        vk::raise_with(
            sql_error(E_Interface),
            "This result object does not return rows. It has been closed automatically.");
}

namespace {

struct ResultProxy {
    vksql::Result res;
    Codec codec;
    py::object keys;  // see make_keys; None for a result without rows
    std::size_t pos = 0;
    bool closed = false;

    py::object row(std::size_t i) { return make_row(res.rows[i], codec, keys); }
    void need_rows() const { vkp::need_rows(res); }
    py::object fetchone() {
        need_rows();
        if (pos >= res.rows.size()) return py::none();
        return row(pos++);
    }
    py::list fetchmany(std::size_t n) {
        need_rows();
        py::list out;
        while (n-- > 0 && pos < res.rows.size()) out.append(row(pos++));
        return out;
    }
    py::list fetchall() {
        need_rows();
        py::list out(res.rows.size() - pos);
        for (Py_ssize_t k = 0; pos < res.rows.size(); ++k) {
            py::object r = row(pos++);
            PyList_SET_ITEM(out.ptr(), k, r.release().ptr());
        }
        return out;
    }
};

}  // namespace

PyObject* row_tuple(PyObject* row) {
    if (!row_type || Py_TYPE(row) != row_type) return nullptr;
    return as_row(row)->values;
}

py::object make_result(vksql::Result r, const Codec& codec) {
    ResultProxy rp;
    rp.codec = codec;
    rp.keys = r.returns_rows() ? py::object(make_keys(r.columns, codec)) : py::object(py::none());
    rp.res = std::move(r);
    return py::cast(std::move(rp));
}

py::object fetch_rows(vksql::Result r, const Codec& codec, bool first_only) {
    need_rows(r);
    if (first_only && r.rows.empty()) return py::none();
    const py::object keys = make_keys(r.columns, codec);
    if (first_only) return make_row(r.rows[0], codec, keys);
    py::list out(r.rows.size());
    for (std::size_t k = 0; k < r.rows.size(); ++k)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k),
                        make_row(r.rows[k], codec, keys).release().ptr());
    return out;
}

std::uint64_t& affected_rows(py::handle result) {
    return result.cast<ResultProxy&>().res.affected_rows;
}

void init_sql_rows(py::module_& m) {
    row_type = make_row_type(m);

    py::class_<ResultProxy>(m, "ResultProxy", "The buffered result of one statement.")
        .def("fetchone", &ResultProxy::fetchone)
        .def("fetchall", &ResultProxy::fetchall)
        .def("fetchmany", &ResultProxy::fetchmany, py::arg("size") = 1)
        .def("first",
             [](ResultProxy& r) {
                 py::object row = r.res.returns_rows() ? r.fetchone() : py::none();
                 r.closed = true;
                 r.pos = r.res.rows.size();
                 return row;
             })
        .def("scalar",
             [](ResultProxy& r) -> py::object {
                 if (!r.res.returns_rows() || r.pos >= r.res.rows.size() ||
                     r.res.rows[r.pos].empty())
                     return py::none();
                 py::object v = to_py(r.res.rows[r.pos][0], r.codec);
                 r.pos = r.res.rows.size();
                 r.closed = true;
                 return v;
             })
        .def("__iter__", [](ResultProxy& r) { return py::iter(r.fetchall()); })
        .def("keys",
             [](const ResultProxy& r) {
                 return r.keys.is_none() ? py::list() : py::list(py::tuple(r.keys)[0]);
             })
        .def("close", [](ResultProxy& r) { r.closed = true; })
        .def_property_readonly("closed", [](const ResultProxy& r) { return r.closed; })
        .def_property_readonly("returns_rows",
                               [](const ResultProxy& r) { return r.res.returns_rows(); })
        .def_property_readonly("rowcount", [](const ResultProxy& r) { return r.res.affected_rows; })
        .def_property_readonly("lastrowid", [](const ResultProxy& r) { return r.res.insert_id; })
        .def_property_readonly("warning_count",
                               [](const ResultProxy& r) { return r.res.warnings; });
}

}  // namespace vkp

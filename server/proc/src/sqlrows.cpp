// Results and rows of the SQL layer (rules in sqlrows.h).
#include "sqlrows.h"

#include <memory>
#include <vector>

#include "sqlerrors.h"
#include "vk/pyclass.h"

namespace vkp {

// Wraps a finished statement result for Python as a buffered result object and rows that can be
// read by position, column name or attribute. make_result builds the name maps once and moves the
// C++ result in; the rows share those maps, while cell values are converted only when a row is
// fetched or a scalar is read. The fetch calls, first and scalar advance one common read position,
// so a row is handed out once. init_sql_rows has to run before make_result can cast its objects,
// and it also sets the type pointer by which row_tuple recognises rows.
PyObject* find_name(const py::dict& exact, const py::dict& lower, py::handle name) {
    PyObject* o = PyDict_GetItemWithError(exact.ptr(), name.ptr());
    // The lower-case map is tried only for text and only after an exact miss. Both lookups return
    // references borrowed from the dictionaries, so the temporary lower-case string may die at the
    // end of the statement.
    if (!o && !PyErr_Occurred() && PyUnicode_Check(name.ptr()))
        o = PyDict_GetItemWithError(lower.ptr(),
                                    py::reinterpret_borrow<py::object>(name).attr("lower")().ptr());
    // A null from the dictionary means a missing key or an error, such as an unhashable key. The
    // error is thrown here, so a null return tells the caller only that the name is missing.
    if (PyErr_Occurred()) throw py::error_already_set();
    return o;
}

namespace {

// Where two columns share a name (all columns of a join), the name gives
// the later one, as readers of such joins expect.
struct KeyMap {
    py::tuple names;
    py::dict index;  // exact name -> position (last wins)
    py::dict lower;  // lower-case name -> position (last wins)
};

// Columns "id", "Name", "ID" give index {id: 0, Name: 1, ID: 2} and lower {id: 2, name: 1}: "id"
// finds column 0 by its exact name, while "Id" falls back to the lower-case map and finds column
// 2.
std::shared_ptr<KeyMap> make_keys(const std::vector<vksql::ColumnInfo>& cols, const Codec& codec) {
    auto k = std::make_shared<KeyMap>();
    k->names = py::tuple(cols.size());
    for (std::size_t i = 0; i < cols.size(); ++i) {
        py::object n = to_py(vksql::Value::text(cols[i].name), codec);
        k->names[i] = n;
        k->index[n] = py::int_(i);
        k->lower[n.attr("lower")()] = py::int_(i);
    }
    return k;
}

struct Row {
    py::tuple values;
    std::shared_ptr<KeyMap> keys;

    // attr picks the exception type: Python's hasattr and getattr with a default swallow only
    // AttributeError, while a failed subscript is expected to raise KeyError.
    py::object by_name(py::handle name, bool attr) const {
        PyObject* ix = find_name(keys->index, keys->lower, name);
        if (!ix) {
            if (attr)
                vk::raise_with(PyExc_AttributeError, py::str("Could not locate column in row for column '{}'").format(name));
            vk::raise_with(PyExc_KeyError, py::str("Could not locate column in row for column '{}'").format(name));
        }
        return values[PyLong_AsSsize_t(ix)];
    }
};

struct ResultProxy {
    vksql::Result res;
    Codec codec;
    std::shared_ptr<KeyMap> keys;
    std::size_t pos = 0;
    bool closed = false;

    py::object row(std::size_t i) {
        const auto& r = res.rows[i];
        py::tuple t(r.size());
        for (std::size_t j = 0; j < r.size(); ++j) t[j] = to_py(r[j], codec);
        return py::cast(Row{std::move(t), keys});
    }
    void need_rows() const {
        if (!res.returns_rows())
            vk::raise_with(
                sql_error(E_Interface),
                "This result object does not return rows. It has been closed automatically.");
    }
    py::object fetchone() {
        need_rows();
        if (pos >= res.rows.size()) return py::none();
        return row(pos++);
    }
    // Stops at n rows or at the end of the buffer, whichever comes first. With 5 rows and pos at
    // 3, fetchmany(4) returns 2 rows and leaves pos at 5; a further call returns an empty list.
    py::list fetchmany(std::size_t n) {
        need_rows();
        py::list out;
        while (n-- > 0 && pos < res.rows.size()) out.append(row(pos++));
        return out;
    }
    py::list fetchall() {
        need_rows();
        py::list out;
        while (pos < res.rows.size()) out.append(row(pos++));
        return out;
    }
};

PyTypeObject* row_type = nullptr;  // RowProxy, set when the module is made

}  // namespace

// The result is borrowed from the row and valid only while the row lives. Null means the object is
// not exactly a RowProxy, or that the class is not registered yet.
PyObject* row_tuple(PyObject* row) {
    if (!row_type || Py_TYPE(row) != row_type) return nullptr;
    return py::handle(row).cast<Row&>().values.ptr();
}

py::object make_result(vksql::Result r, const Codec& codec) {
    ResultProxy rp;
    rp.codec = codec;
    // The keys must be built before r is moved from. They stay null for a statement without rows,
    // which the keys method of the result checks for.
    if (r.returns_rows()) rp.keys = make_keys(r.columns, codec);
    rp.res = std::move(r);
    return py::cast(std::move(rp));
}

// The reference points into the Python-owned result, so it must not outlive that object; a value
// written through it shows up in rowcount.
std::uint64_t& affected_rows(py::handle result) {
    return result.cast<ResultProxy&>().res.affected_rows;
}

void init_sql_rows(py::module_& m) {
    py::class_<Row> rows(m, "RowProxy", "A result row: by position, by column name (key or attribute).");
    row_type = reinterpret_cast<PyTypeObject*>(rows.ptr());
    // Python calls __getattr__ only after the normal lookup fails, so a column named like a
    // method, such as "keys" or "values", can be read only by subscript.
    rows.def("__len__", [](const Row& r) { return py::len(r.values); })
        .def("__iter__", [](const Row& r) { return py::iter(r.values); })
        .def("__getitem__",
             [](const Row& r, py::object key) -> py::object {
                 // Integers and slices follow the tuple's own rules: -1 is the last value, a
                 // position out of range raises IndexError, and a slice gives a plain tuple rather
                 // than a row.
                 if (PyLong_Check(key.ptr()) || PySlice_Check(key.ptr())) return r.values[key];
                 return r.by_name(key, false);
             })
        .def("__getattr__", [](const Row& r, py::str name) { return r.by_name(name, true); })
        .def("keys", [](const Row& r) { return py::list(r.keys->names); })
        .def("values", [](const Row& r) { return py::list(r.values); })
        .def("items",
             [](const Row& r) {
                 py::list out;
                 for (std::size_t i = 0; i < py::len(r.values); ++i)
                     out.append(py::make_tuple(r.keys->names[i], r.values[i]));
                 return out;
             })
        .def("has_key", [](const Row& r, py::object k) { return r.keys->index.contains(k); })
        .def(
            "get",
            [](const Row& r, py::object k, py::object dflt) -> py::object {
                try {
                    return r.by_name(k, false);
                } catch (py::key_error&) {
                    return dflt;
                }
            },
            py::arg("key"), py::arg("default") = py::none())
        .def_property_readonly("_mapping",
                               [](const Row& r) {
                                   // Columns with the same name collapse to the last one here,
                                   // whereas items, which pairs by position, keeps them all.
                                   py::dict d;
                                   for (std::size_t i = 0; i < py::len(r.values); ++i)
                                       d[r.keys->names[i]] = r.values[i];
                                   return d;
                               })
        .def("__eq__",
             [](const Row& r, py::object o) {
                 if (py::isinstance<Row>(o)) return r.values.equal(o.cast<Row&>().values);
                 // A Python tuple does not equal a list, so the list is converted first: the row
                 // (1, "a") equals [1, "a"]. Column names take no part in comparison or hash.
                 if (py::isinstance<py::list>(o)) return r.values.equal(py::tuple(o));
                 return r.values.equal(o);
             })
        .def("__ne__",
             [](const Row& r, py::object o) {
                 if (py::isinstance<Row>(o)) return r.values.not_equal(o.cast<Row&>().values);
                 if (py::isinstance<py::list>(o)) return r.values.not_equal(py::tuple(o));
                 return r.values.not_equal(o);
             })
        .def("__hash__", [](const Row& r) { return py::hash(r.values); })
        .def("__repr__", [](const Row& r) { return py::repr(r.values); });

    py::class_<ResultProxy>(m, "ResultProxy", "The buffered result of one statement.")
        .def("fetchone", &ResultProxy::fetchone)
        .def("fetchall", &ResultProxy::fetchall)
        .def("fetchmany", &ResultProxy::fetchmany, py::arg("size") = 1)
        .def("first",
             [](ResultProxy& r) {
                 // A statement without rows gives None here instead of the error fetchone would
                 // raise. Moving pos to the end afterwards leaves nothing for later fetches.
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
                 // Only the first cell of the next unread row is converted, and no row object is
                 // built.
                 py::object v = to_py(r.res.rows[r.pos][0], r.codec);
                 r.pos = r.res.rows.size();
                 r.closed = true;
                 return v;
             })
        .def("__iter__", [](ResultProxy& r) { return py::iter(r.fetchall()); })
        .def("keys",
             [](const ResultProxy& r) { return r.keys ? py::list(r.keys->names) : py::list(); })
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

// scripts.ini: read_ini of the profile object and VelkornINIObject, the
// section object whose attributes are the converted values of its keys.

#include <Python.h>

#include "baseobj.h"
#include "vk/pyutil.h"
#include "vk/pyclass.h"
#include "vk/module.h"

namespace vkb {

namespace {

// true / false / None / integer / text, in this order.  A key written
// without a value reads as None.
py::object convert(py::handle raw) {
    if (raw.is_none()) return py::none();
    py::str text = py::reinterpret_borrow<py::str>(raw);
    py::object low = text.attr("lower")();
    if (low.equal(py::str("true"))) return py::bool_(true);
    if (low.equal(py::str("false"))) return py::bool_(false);
    if (!vk::truthy(text.attr("strip")())) return py::none();
    // Decimal digits only (str.isdecimal): exactly what int() accepts, so a
    // superscript digit stays text instead of failing the conversion.
    if (vk::truthy(text.attr("isdecimal")())) {
        PyObject* n = PyLong_FromUnicodeObject(text.ptr(), 10);
        if (!n) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(n);
    }
    return py::reinterpret_borrow<py::object>(raw);
}

bool is_dunder(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    if (n < 5) return false;
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ_CHAR(name.ptr(), i); };
    return at(0) == '_' && at(1) == '_' && at(n - 1) == '_' && at(n - 2) == '_';
}

}  // namespace

py::object read_ini(py::object self, py::object inifile) {
    py::object os = vk::imported("os");
    py::object path = os.attr("path");
    if (inifile.is_none()) inifile = path.attr("join")(py::getattr(self, "kvqpath"), "scripts.ini");
    if (!vk::truthy(path.attr("exists")(inifile))) return py::bool_(false);

    py::object cfg =
        vk::imported("configparser")
            .attr("ConfigParser")(py::arg("dict_type") = mod().ordered_dict,
                                  py::arg("allow_no_value") = true, py::arg("strict") = false,
                                  py::arg("interpolation") = py::none());
    py::setattr(self, "config", cfg);
    if (vk::truthy(path.attr("isfile")(inifile))) {
        try {
            read_cp1252(cfg, inifile);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            return py::bool_(false);
        }
    }

    py::object ini = py::getattr(self, "ini");
    for (py::handle section : cfg.attr("sections")()) {
        py::object obj = mod().ini_object();
        ini[section.attr("lower")()] = obj;
        py::dict values = py::getattr(obj, "__dict__");
        for (py::handle key : cfg.attr("options")(section)) {
            if (values.contains(key)) continue;
            values[key] = convert(cfg.attr("get")(section, key));
        }
    }
    py::setattr(self, "config", py::none());
    return py::bool_(true);
}

void init_ini_object(py::module_& m) {
    vk::ClassBuilder b(m, "VelkornINIObject");
    b.doc("Hilfsklasse um eine dynamische INI-Klasse aufzubauen");
    b.attr("version", m.attr("__version__"));
    b.def("__init__", [](py::object) {});
    // Absent keys read as None.  Special names keep the usual error, so that
    // copy, deepcopy and pickle see a plain object.
    b.def(
        "__getattr__",
        [](py::object, py::object name) -> py::object {
            if (is_dunder(name)) {
                PyErr_SetObject(PyExc_AttributeError, name.ptr());
                throw py::error_already_set();
            }
            return py::none();
        },
        py::arg("name"));
    b.def(
        "__getitem__",
        [](py::object self, py::object name) -> py::object {
            py::dict values = py::getattr(self, "__dict__");
            PyObject* v = PyDict_GetItemWithError(values.ptr(), name.ptr());
            if (!v) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return py::none();
            }
            return py::reinterpret_borrow<py::object>(v);
        },
        py::arg("name"));
    b.def("__iter__", [](py::object self) {
        return py::reinterpret_steal<py::object>(
            PyObject_GetIter(py::getattr(self, "__dict__").ptr()));
    });
    mod().ini_object = b.finish().release();
}

}  // namespace vkb

// VelkornBaseObject, the common base of requests, documents and workflows,
// and kvqOrderedDict, the section dictionary of the scripts.ini reader.

#include <Python.h>

#include "baseobj.h"
#include "vk/defaults.h"
#include "vk/model.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"
#include "vk/module.h"

namespace vkb {

namespace {

const char* const kBaseObjectDoc =
    "Basis-Klasse für VelkornDocument und VelkornWorkflow. Die Basisklasse enthält alle "
    "Attribute die benötigt werden,\n"
    "    um ein Objekt mittels Task-Manager zu verarbeiten. Sollen weitere Objekte über den "
    "Taskmanager verarbeitet werden, so müssen diese\n"
    "    von VelkornBaseObject erben";

bool exact_int(py::handle v) { return PyLong_CheckExact(v.ptr()); }

}  // namespace

void init_ordered_dict(py::module_& m) {
    py::object odict = vk::imported("collections").attr("OrderedDict");
    // The dictionary's own store and lookup, bypassing the redefined one.
    py::object base_set = odict.attr("__setitem__");
    py::object base_get = odict.attr("__getitem__");
    vk::ClassBuilder b(m, "kvqOrderedDict", odict);
    b.def(
        "__setitem__",
        [base_set, base_get](py::object self, py::object key, py::object value) {
            // A list stored under a key already present extends the stored
            // list in place, so repeated INI keys keep all their values.
            // An entry that is no list (a key first written without a
            // value) is replaced like any other value.
            if (PyList_Check(value.ptr()) && PySequence_Contains(self.ptr(), key.ptr()) == 1) {
                py::object entry = base_get(self, key);
                if (PyList_Check(entry.ptr())) {
                    entry.attr("extend")(value);
                    return;
                }
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            base_set(self, key, value);
        },
        py::arg("key"), py::arg("value"));
    // Class statements over a dict type get no docstring unless written.
    b.attr("__doc__", py::none());
    mod().ordered_dict = b.finish().release();
}

namespace {

// The attributes every object starts with, in assignment order.
py::object version_default() { return py::int_(36); }
py::object prio_default() { return py::int_(2); }
using vk::Def;
const vk::Attr kBaseObject[] = {VK_BASE_OBJECT_ATTRS(VK_ATTR_ROW)};

}  // namespace

void init_base_object(py::module_& m) {
    vk::ClassBuilder b(m, "VelkornBaseObject");
    b.doc(kBaseObjectDoc);
    // Interned names of the private values (kept for the life of the process).
    auto name = [](const char* n) { return vk::intern(n); };
    const py::handle arcid = name(b.priv("arcid").c_str()), gdocid = name(b.priv("gdocid").c_str()),
                     encoding = name(b.priv("encoding").c_str()),
                     errortext = name(b.priv("errortext").c_str());

    b.def_self("__init__", [table = vk::Defaults(kBaseObject, b.name())](py::handle self) {
        table.apply(self);
    });

    // gdocid: write-once, exactly int; deleting makes it writable again.
    const vk::Accessor get_gdocid = b.stored_getter("_get_gdocid", gdocid);
    const vk::Accessor set_gdocid = b.accessor(
        "_set_gdocid",
        [=](py::object self, py::object v) {
            if (!py::getattr(self, gdocid).is_none()) return;
            py::setattr(self, gdocid, exact_int(v) ? v : py::none());
        },
        py::arg("_gdocid"));
    const vk::Accessor del_gdocid =
        b.accessor("_del_gdocid", [=](py::object self) { py::setattr(self, gdocid, py::none()); });

    // arcid: exactly int, else None.
    const vk::Accessor get_arcid = b.stored_getter("_get_arcid", arcid);
    const vk::Accessor set_arcid = b.accessor(
        "_set_arcid",
        [=](py::object self, py::object v) {
            py::setattr(self, arcid, exact_int(v) ? v : py::none());
        },
        py::arg("_arcid"));

    // errortext: append-only, one line per assignment.
    const vk::Accessor get_errortext = b.stored_getter("_get_errortext", errortext);
    const vk::Accessor set_errortext = b.accessor(
        "_set_errortext",
        [=](py::object self, py::object txt) {
            if (txt.is_none()) return;
            py::object cur = py::getattr(self, errortext);
            if (cur.is_none()) cur = py::str("");
            PyObject* joined = PyNumber_Add(cur.ptr(), txt.ptr());
            if (!joined) throw py::error_already_set();
            py::object line = py::reinterpret_steal<py::object>(joined);
            PyObject* full = PyNumber_Add(line.ptr(), py::str("\r\n").ptr());
            if (!full) throw py::error_already_set();
            py::setattr(self, errortext, py::reinterpret_steal<py::object>(full));
        },
        py::arg("_txt"));

    // encoding: write-once, any value.
    const vk::Accessor get_encoding = b.stored_getter("_get_encoding", encoding);
    const vk::Accessor set_encoding = b.accessor(
        "_set_encoding",
        [=](py::object self, py::object enc) {
            if (py::getattr(self, encoding).is_none()) py::setattr(self, encoding, enc);
        },
        py::arg("_enc"));

    b.properties({{"gdocid", get_gdocid, set_gdocid, del_gdocid},
                  {"arcid", get_arcid, set_arcid},
                  {"errortext", get_errortext, set_errortext},
                  {"encoding", get_encoding, set_encoding}});
    b.finish();
}

}  // namespace vkb

// VelkornBaseObject, the common base of requests, documents and workflows,
// and kvqOrderedDict, the section dictionary of the scripts.ini reader.

#include <Python.h>

#include "baseobj.h"
#include "vk/pyclass.h"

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
    py::object odict = py::module_::import("collections").attr("OrderedDict");
    // The dictionary's own store and lookup, bypassing the redefined one.
    py::object base_set = odict.attr("__setitem__");
    py::object base_get = odict.attr("__getitem__");
    vk::ClassBuilder b(m, "kvqOrderedDict", odict);
    b.def("__setitem__",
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

void init_base_object(py::module_& m) {
    vk::ClassBuilder b(m, "VelkornBaseObject");
    b.doc(kBaseObjectDoc);
    const py::str arcid(b.priv("arcid")), gdocid(b.priv("gdocid")),
        encoding(b.priv("encoding")), errortext(b.priv("errortext"));

    b.def("__init__", [=](py::object self) {
        auto set = [&](const char* name, py::handle v) { py::setattr(self, name, v); };
        auto none = py::none();
        auto f = py::bool_(false);
        py::setattr(self, arcid, none);
        py::setattr(self, gdocid, none);
        set("profile", none);
        set("version", py::int_(36));
        set("result", f);
        set("q_id", none);
        set("wf_id", none);
        set("tim_id", none);
        set("tim_ref", none);
        set("prio", py::int_(2));
        set("debug", f);
        set("userid", none);
        set("groupid", none);
        set("options", none);
        set("required", none);
        set("date", none);
        set("alarm", none);
        set("alarm_date", none);
        set("created", none);
        set("modified", f);
        set("modified_date", none);
        set("modified_userid", none);
        set("error", f);
        set("tasks", py::list());
        set("attachments", py::list());
        set("tempid", none);
        py::setattr(self, encoding, none);
        py::setattr(self, errortext, py::str(""));
    });

    // gdocid: write-once, exactly int; deleting makes it writable again.
    b.def("_get_gdocid", [=](py::object self) { return py::getattr(self, gdocid); });
    b.def("_set_gdocid",
          [=](py::object self, py::object v) {
              if (!py::getattr(self, gdocid).is_none()) return;
              py::setattr(self, gdocid, exact_int(v) ? v : py::none());
          },
          py::arg("_gdocid"));
    b.def("_del_gdocid", [=](py::object self) { py::setattr(self, gdocid, py::none()); });

    // arcid: exactly int, else None.
    b.def("_get_arcid", [=](py::object self) { return py::getattr(self, arcid); });
    b.def("_set_arcid",
          [=](py::object self, py::object v) {
              py::setattr(self, arcid, exact_int(v) ? v : py::none());
          },
          py::arg("_arcid"));

    // errortext: append-only, one line per assignment.
    b.def("_get_errortext", [=](py::object self) { return py::getattr(self, errortext); });
    b.def("_set_errortext",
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
    b.def("_get_encoding", [=](py::object self) { return py::getattr(self, encoding); });
    b.def("_set_encoding",
          [=](py::object self, py::object enc) {
              if (py::getattr(self, encoding).is_none()) py::setattr(self, encoding, enc);
          },
          py::arg("_enc"));

    py::dict& ns = b.ns();
    b.property("gdocid", ns["_get_gdocid"], ns["_set_gdocid"], ns["_del_gdocid"]);
    b.property("arcid", ns["_get_arcid"], ns["_set_arcid"]);
    b.property("errortext", ns["_get_errortext"], ns["_set_errortext"]);
    b.property("encoding", ns["_get_encoding"], ns["_set_encoding"]);
    b.finish();
}

}  // namespace vkb

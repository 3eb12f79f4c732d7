// The document object.
#include "ops_common.h"

namespace vkdoc::ops {

void VelkornDocument(vk::ClassBuilder& b) {
    py::object base = py::reinterpret_borrow<py::object>(base_object());
    b.def("__init__", [base](py::object self, py::kwargs kargs) {
        vk::call_base_init(base, self);
        set(self, "_VelkornDocument__tempname", py::str(""));
        set(self, "_VelkornDocument__path", py::none());
    });
    b.def("__del__", [](py::object) {});
    default_text_forms(b, true, true);
    getter(b, "_get_tempname", "_VelkornDocument__tempname");
    b.def("_set_tempname", [](py::object self, py::object newname) {
        set(self, "_VelkornDocument__tempname",
            PyUnicode_Check(newname.ptr()) ? newname : py::object(py::str("")));
    }, py::arg("newname"));
    getter(b, "_get_path", "_VelkornDocument__path");
    b.def("_set_path", [](py::object self, py::object jobpath) {
        py::object ospath = py::module_::import("os").attr("path");
        bool exists = ospath.attr("exists")(ospath.attr("expandvars")(jobpath)).cast<bool>();
        set(self, "_VelkornDocument__path", exists ? jobpath : py::object(py::none()));
    }, py::arg("jobpath"));
    getter(b, "_get_con", "_VelkornDocument__con");
    getter(b, "_get_is_checkout", "_VelkornDocument__is_checkout");
    plain_setter(b, "_set_is_checkout", "_VelkornDocument__is_checkout");
    getter(b, "_getsrcloc", "_srcloc");
    b.def("_setsrcloc", [](py::object self, py::object value) { set(self, "_srcloc", value); },
          py::arg("value"));
    b.def("_delsrcloc", [](py::object self) {
        if (PyObject_DelAttrString(self.ptr(), "_srcloc") != 0) throw py::error_already_set();
    });
}

}  // namespace vkdoc::ops

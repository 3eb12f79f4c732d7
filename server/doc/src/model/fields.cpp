// State fields and additional (index) fields of a document.
#include "ops_common.h"

namespace vkdoc::ops {

void VelkornStatefield(vk::ClassBuilder& b) {
    b.def("__init__", [](py::object) {});
    default_text_forms(b, true, false);
    getter(b, "get_value", "_VelkornStatefield__value");
    getter(b, "get_oldvalue", "_VelkornStatefield__oldvalue");
    getter(b, "get_bitmask", "_VelkornStatefield__bitmask");
    getter(b, "get_function", "func");
    pending(b, "set_value");
    plain_setter(b, "set_oldvalue", "_VelkornStatefield__oldvalue");
    plain_setter(b, "set_bitmask", "_VelkornStatefield__bitmask");
    plain_setter(b, "set_function", "func");
}

void VelkornAddfield(vk::ClassBuilder& b) {
    // `count` is the class-wide number of live fields; the GIL is held for
    // the whole read-add-store, so each change is one indivisible step.
    auto bump = [](py::object self, long by) {
        py::object cls = module_attr("VelkornAddfield");
        cls.attr("count") = py::int_(cls.attr("count").cast<long>() + by);
    };
    b.def("__init__", [bump](py::object self, py::object) { bump(self, 1); },
          py::arg("_encoding") = "utf-8");
    b.def("__del__", [bump](py::object self) {
        try {
            bump(self, -1);
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("VelkornAddfield.__del__");
        }
    });
    default_text_forms(b, true, false);
    getter(b, "get_value", "_VelkornAddfield__value");
    pending(b, "set_value");
    getter(b, "get_format", "_VelkornAddfield__format");
    pending(b, "set_format");
    pending(b, "clear");
    pending(b, "formatvalue");
}

}  // namespace vkdoc::ops

// Workflows, tasks and their parameter sets, GetField rules, notifications.
#include "ops_common.h"

namespace vkdoc::ops {

void VelkornWorkflow(vk::ClassBuilder& b) {
    py::object base = py::reinterpret_borrow<py::object>(base_object());
    b.def("__init__", [base](py::object self) {
        vk::call_base_init(base, self);
        set(self, "wf_type", py::int_(0));
    });
    default_text_forms(b, true, false);
}

void VelkornTask(vk::ClassBuilder& b) {
    b.def("__init__", [](py::object, py::object) {}, py::arg("_task") = py::none());
    default_text_forms(b, true, false);
    b.def("show_tasks", [](py::object self) {
        py::dict groups = get(self, "groups");
        py::list parts;
        for (auto [key, names] : groups) {
            parts.append(vk::pformat(py::str("Funktionsgruppe: %s \n"), py::make_tuple(key)));
            parts.append(vk::pformat(py::str("%s\n"), py::make_tuple(names)));
        }
        return py::str("").attr("join")(parts);
    });
}

void VelkornParameter(vk::ClassBuilder& b) {
    b.def("__init__", [](py::object) {});
    // Stands where the class would be looked up: the element and type name of
    // a parameter set is always "VelkornParameter".
    b.def("__class__", [](py::object) { return py::str("VelkornParameter"); });
    default_text_forms(b, true, false);
}

void VelkornGetField(vk::ClassBuilder& b) { b.def("__init__", [](py::object) {}); }
void VelkornNotification(vk::ClassBuilder& b) { b.def("__init__", [](py::object) {}); }

}  // namespace vkdoc::ops

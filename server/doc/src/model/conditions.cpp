// Condition trees and condition sets.
#include "ops_common.h"

namespace vkdoc::ops {

void VelkornConditionObject(vk::ClassBuilder& b) {
    b.def("__init__", [](py::object, py::object, py::object) {}, py::arg("junc") = py::none(),
          py::arg("item") = py::none());
    default_text_forms(b, true, false);
    getter(b, "_get_junc", "_VelkornConditionObject__junc");
    pending(b, "_set_junc");
    getter(b, "_get_item", "_VelkornConditionObject__item");
    pending(b, "_set_item");
    pending(b, "execute");
    pending(b, "_resolve");
    pending(b, "_interpret");
}

void VelkornConditionSet(vk::ClassBuilder& b) {
    b.def("__init__", [](py::object, py::object, py::object, py::object, py::object, py::object,
                         py::object) {},
          py::arg("param") = py::none(), py::arg("type") = py::none(),
          py::arg("operator") = py::none(), py::arg("value") = py::none(),
          py::arg("tolerant") = false, py::arg("ignorecase") = false);
    default_text_forms(b, true, false);
    pending(b, "_set_param");
    getter(b, "_get_param", "_VelkornConditionSet__param");
    pending(b, "_set_typ");
    getter(b, "_get_typ", "_VelkornConditionSet__typ");
    pending(b, "_set_operator");
    getter(b, "_get_operator", "_VelkornConditionSet__operator");
    pending(b, "_set_value");
    getter(b, "_get_value", "_VelkornConditionSet__value");
    pending(b, "execute");
}

}  // namespace vkdoc::ops

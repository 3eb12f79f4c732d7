// Companion records of documents and requests: mails, attachments,
// annotations, memory streams, page areas, history entries.
#include "ops.h"

namespace vkdoc::ops {

namespace {
void empty_init(vk::ClassBuilder& b) {
    b.def("__init__", [](py::object) {});
}
}  // namespace

void VelkornEmail(vk::ClassBuilder& b) { empty_init(b); }
void VelkornAttachment(vk::ClassBuilder& b) { empty_init(b); }
void VelkornAnnotation(vk::ClassBuilder& b) { empty_init(b); }
void VelkornRect(vk::ClassBuilder& b) { empty_init(b); }

void VelkornStream(vk::ClassBuilder& b) {
    empty_init(b);
    b.def("__del__", [](py::object) {});
    pending(b, "_get_size");
}

void VelkornHistory(vk::ClassBuilder& b) {
    b.def("__init__",
          [](py::object, py::object, py::object, py::object, py::object, py::object, py::object,
             py::object) {},
          py::arg("gdocid") = py::none(), py::arg("taskid") = py::none(),
          py::arg("userid") = py::none(), py::arg("value1") = "", py::arg("value2") = "",
          py::arg("value3") = "", py::arg("username") = py::none());
    for (const char* n : {"_get_gdocid", "_set_gdocid", "_get_date", "_get_msg"}) pending(b, n);
}

}  // namespace vkdoc::ops

// The full text of a document, page by page.
#include "ops.h"

namespace vkdoc::ops {

void VelkornFulltext(vk::ClassBuilder& b) {
    b.def("__init__", [](py::object) {});
    b.def("__del__", [](py::object) {});
    for (const char* n : {"__len__", "__getitem__", "__setitem__", "__iter__", "__delitem__",
                          "delete", "append", "insert", "clear", "count", "find_all", "_get_text",
                          "_set_text", "_get_encoding", "_set_encoding", "_get_is_empty",
                          "_get_pages"})
        pending(b, n);
}

}  // namespace vkdoc::ops

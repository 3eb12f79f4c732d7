// The Python helpers the pieces of the bookmark reader and writer share, and
// the methods they give the search processor.
#include <Python.h>

#include "bookmarks/bookmark.h"
#include "proc.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"
#include "vk/module.h"

namespace vkp {

namespace bookmark {

py::module_ etree() {
    const py::object h = vk::imported("xml.etree.ElementTree");
    return py::reinterpret_borrow<py::module_>(h);
}
py::module_ osmod() {
    const py::object h = vk::imported("os");
    return py::reinterpret_borrow<py::module_>(h);
}
py::object datetime_cls() {
    const py::object h = vk::imported("datetime").attr(VK_NAME("datetime"));
    return py::reinterpret_borrow<py::object>(h);
}
py::object builtin(const char* name) { return vk::imported("builtins").attr(name); }

bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()); }
bool is_list(py::handle v) { return PyList_Check(v.ptr()); }

}  // namespace bookmark

void register_fav_reader(py::handle xml) {
    // A search a client sends in its own "fav" form is read with the
    // bookmark vocabulary, so that a stored bookmark and a sent search mean
    // the same; an element it cannot read fails the reading of the message.
    xml.attr("FAV_READER") = py::cpp_function(
        [](py::object fav, bool typed) { return bookmark::read_fav(py::none(), fav, typed); },
        py::arg("fav"), py::arg("typed") = false);
}

void add_bookmark_methods(vk::ClassBuilder& b) {
    py::object none = py::none();
    b.def("read_xmlfile", &bookmark::read_xmlfile, py::arg("path"), py::arg("name") = none,
          py::arg("favid") = none, py::arg("userid") = none, py::arg("groupid") = none);
    b.def("read_xmlroot", &bookmark::read_xmlroot, py::arg("root"), py::arg("name"),
          py::arg("favid"), py::arg("userid"), py::arg("groupid"), py::arg("ret_list"));
    b.def("fill_search_with_node", &bookmark::fill_search_with_node, py::arg("fav"));
    b.def("_convert_client_datefloat", &bookmark::convert_client_datefloat, py::arg("datestr"));
    b.def("write_xmlfile", &bookmark::write_xmlfile, py::arg("path"), py::arg("items"));
    b.def("create_xml", &bookmark::create_xml, py::arg("items"));
    b.def("write_xml", &bookmark::write_xml, py::arg("favs"));
}

}  // namespace vkp

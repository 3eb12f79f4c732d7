// Stored searches (bookmarks) of the search processor: reading bookmark XML
// into search objects and writing search objects back as bookmark XML.
//
// Bookmark texts come from clients (the texts kept in sys_bookmarks and the
// bookmark files of the client programs), so they are parsed with the same
// hardened expat set-up as every other XML from outside: no document type
// declaration (hence no entity can be declared, expanded or fetched), the
// nesting depth and the size limited.  The element tree is the standard
// library's, and so is the serialiser of the written form.
#pragma once
#include <Python.h>

#include <string_view>

#include "proc.h"

namespace vkp::bookmark {

// The modules and classes the pieces use.
py::module_ etree();
py::module_ osmod();
py::object datetime_cls();
py::object builtin(const char* name);

bool is_text(py::handle v);
bool is_list(py::handle v);

// A list as the writer marks it.
constexpr const char* kListMark = "list";

// The tag of an element as text (empty for a comment or processing
// instruction); `keep` holds the text the view points into.
std::string_view tag_of(py::handle el, py::object& keep);

// Reading (fav.cpp, read.cpp): one search from one fav element, `self` the
// processor or none (`typed`: a fav a client sent whose members carry their
// `typ`, each read as its plain text would be or as a value of its own
// kind); the processor's methods of the same names.
py::object read_fav(py::handle self, py::handle fav, bool typed = false);
py::object fill_search_with_node(py::object self, py::object fav);
py::object convert_client_datefloat(py::object, py::object datestr);
py::object read_xmlroot(py::object self, py::object root, py::object name, py::object favid,
                        py::object userid, py::object groupid, py::object ret_list);
py::object read_xmlfile(py::object self, py::object path, py::object name, py::object favid,
                        py::object userid, py::object groupid);

// Writing (write.cpp): the processor's methods of the same names.
py::object write_xml(py::object self, py::object favs);
py::object create_xml(py::object self, py::object items);
py::object write_xmlfile(py::object self, py::object path, py::object items);

}  // namespace vkp::bookmark

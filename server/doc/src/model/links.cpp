// A document's entries in outside systems (version control, SAP).
#include "ops.h"

#include <string>

namespace vkdoc::ops {

namespace {
void accessors(vk::ClassBuilder& b, std::initializer_list<std::pair<const char*, bool>> props) {
    for (const auto& [name, deleter] : props) {
        for (const char* kind : {"_get_", "_set_"}) {
            std::string n = std::string(kind) + name;
            pending(b, n.c_str());
        }
        if (deleter) pending(b, (std::string("_del_") + name).c_str());
    }
}
}  // namespace

void VelkornSvnField(vk::ClassBuilder& b) {
    b.def("__init__", [](py::object) {});
    accessors(b, {{"gdocid", false}, {"svn_id", true}, {"svn_date", false}, {"svn_version", false},
                  {"svn_revision", false}, {"svn_userid", false}, {"svn_link", false}});
}

void VelkornSAPField(vk::ClassBuilder& b) {
    b.def("__init__", [](py::object) {});
    accessors(b, {{"gdocid", false}, {"sap_id", true}, {"sap_contrep", false}, {"sap_docid", false},
                  {"sap_compid", false}, {"sap_docprot", false}, {"sap_docstatus", false},
                  {"sap_tstampc", false}, {"sap_tstampm", false}, {"sap_content_path", true},
                  {"sap_content_type", false}, {"sap_charset", false}, {"sap_version", false}});
}

}  // namespace vkdoc::ops

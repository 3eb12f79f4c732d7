// A document's entries in outside systems (version control, SAP).  Each
// entry takes the first value other than none and ignores later ones; the
// id entries (and the SAP content path) can be reset.
#include <string>
#include <vector>

#include "ops_common.h"

namespace vkdoc::ops {

namespace {

// Turns tables of rows into properties: each row gives a getter, a write-once setter and, if asked
// for, a reset. The constructors put none in the stored attributes, and none is the state in which
// a setter still accepts a value. A new row therefore needs its stored name in the constructor
// too. A reset puts none back, which opens the entry again.
struct Entry {
    const char* name;  // property; stored as "_" + name
    bool integer;      // converted to int on assignment
    bool reset;        // has a _del_ operation
};

// The accessors of each entry, then one property per entry over them.
void accessors(vk::ClassBuilder& b, std::initializer_list<Entry> entries) {
    std::vector<vk::Property> props;
    for (const Entry& e : entries) {
        const std::string stored = std::string("_") + e.name;
        // The reference holds for this pass only, as the next emplace_back may move the elements.
        vk::Property& p = props.emplace_back(vk::Property{e.name, {}});
        p.get = getter(b, ("_get_" + std::string(e.name)).c_str(), stored.c_str());
        // Copied because the setter outlives the table that e refers to.
        const bool integer = e.integer;
        p.set = b.accessor(("_set_" + std::string(e.name)).c_str(),
                           [stored, integer](py::object self, py::object value) {
                               // Tested before the conversion: with 12 stored in svn_id, assigning
                               // "x" is ignored without an error, while on an unset svn_id it
                               // raises. Assigning none to an unset integer entry raises as well.
                               if (!get(self, stored.c_str()).is_none()) return;
                               if (integer) {
                                   PyObject* n = PyNumber_Long(value.ptr());
                                   if (!n) throw py::error_already_set();
                                   value = py::reinterpret_steal<py::object>(n);
                               }
                               set(self, stored.c_str(), value);
                           },
                           py::arg("value"));
        if (e.reset)
            p.del = b.accessor(("_del_" + std::string(e.name)).c_str(), [stored](py::object self) {
                set(self, stored.c_str(), py::none());
            });
    }
    // A second loop, so that the properties follow all the accessors in the class.
    for (const vk::Property& p : props) b.property(p);
}

}  // namespace

void VelkornSvnField(vk::ClassBuilder& b) {
    b.def("__init__", [](py::object self) {
        // "svn_info" has no underscore and no row below, so it is a plain attribute without the
        // write-once rule.
        for (const char* n : {"_gdocid", "_svn_id", "_svn_version", "_svn_revision", "_svn_date",
                              "svn_info", "_svn_userid", "_svn_link"})
            set(self, n, py::none());
    });
    accessors(b, {{"gdocid", true, false},
                  {"svn_id", true, true},
                  {"svn_date", false, false},
                  {"svn_version", true, false},
                  {"svn_revision", true, false},
                  {"svn_userid", false, false},
                  {"svn_link", false, false}});
}

void VelkornSAPField(vk::ClassBuilder& b) {
    // Static, so the constructor lambda can use it without a capture after this function returns.
    static const char* const names[] = {
        "gdocid",           "sap_id",        "sap_contrep", "sap_docid",   "sap_compid",
        "sap_docprot",      "sap_docstatus", "sap_tstampc", "sap_tstampm", "sap_content_path",
        "sap_content_type", "sap_charset",   "sap_version"};
    b.def("__init__", [](py::object self) {
        for (const char* n : names) set(self, ("_" + std::string(n)).c_str(), py::none());
    });
    // Unlike svn_version, sap_version is stored as given, without conversion to int.
    accessors(b, {{"gdocid", true, false},
                  {"sap_id", true, true},
                  {"sap_contrep", false, false},
                  {"sap_docid", false, false},
                  {"sap_compid", false, false},
                  {"sap_docprot", false, false},
                  {"sap_docstatus", false, false},
                  {"sap_tstampc", false, false},
                  {"sap_tstampm", false, false},
                  {"sap_content_path", false, true},
                  {"sap_content_type", false, false},
                  {"sap_charset", false, false},
                  {"sap_version", false, false}});
}

}  // namespace vkdoc::ops

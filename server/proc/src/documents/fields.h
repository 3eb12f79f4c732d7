// Field-definition readers and the archive tree of the profile object, and
// the small pieces the document processing shares with them.
#pragma once

#include <string>

#include "vk/pyclass.h"

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // Adds, in this order, read_arctree, read_addfields, read_addfields2,
    // read_addfield, read_statefields, read_statefields2 and read_statefield to
    // the profile class being built.
    void add_field_methods(vk::ClassBuilder & con_class);

    // The archive tree of a user (see arctree.cpp).
    py::object read_arctree(py::object self, py::object db, py::object rootid, py::object user,
                            py::object right, py::object no_addfields, py::object no_statefields,
                            py::object logid, py::object no_fielditems);

    // Appends the parts of an item text split at ";" to the field's `items`
    // (nothing for an empty or missing text; parts are not trimmed).
    void add_items(py::handle field, py::handle text);
    // The grid configuration object of a stored configuration text; none for
    // none or an empty text.
    py::object grid_config(py::handle text);
    // v == n by value (an int compared without a Python call).
    bool equals_int(py::handle v, long n);
    // An index-field definition from a row of an old-layout archive's
    // definition table, with these rights (and its items when asked).
    py::object addfield35_from(py::handle row, py::handle rights, bool items);
    // A field right with these values; a missing rights value counts as 0.
    py::object field_right(py::handle rights, py::handle arcid, py::handle pos, py::handle userid,
                           py::handle groupid);
    // The value `name` ("arcid", "fieldpos", ...) of a field right as its
    // property gives it: straight from the object's dict for the model's own
    // class (its getters hand the stored value back), else through the
    // property.
    py::object right_value(py::handle right, const char* name);
    // prefix + stem ("" for a missing stem).
    std::string table_name(const std::string& prefix, py::handle stem);
    // The database reported a table of this name when the engine was made.
    bool has_table(py::handle con, const std::string& name);

}  // namespace )

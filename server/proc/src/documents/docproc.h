// Pieces of the document processing object that its operations share: the
// profile of a call, the schema tests and the field lists of a document.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "vk/pyclass.h"

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // The quoted name of a table the profile has bound under `attr`.
    std::string bound_name(py::handle con, const char* attr);
    // An exception class of velkorn_errors.
    py::object err(const char* name);
    py::object ordered_dict();
    // 3, 35 or "3.0": the old per-archive layout.
    bool old_schema(py::handle v);
    // 36 as a number.
    bool schema36(py::handle v);
    // The profile object and connection of a profile name (the main ones for
    // none or ""); a name without a connection raises the lookup error.
    std::pair<py::object, py::object> profile_of(py::handle self, py::handle profile);
    // The stored (mangled) name of a private operation of the processing
    // class, for the version dispatch that calls it.
    inline std::string doc_priv(std::string_view name) {
        return vk::mangle("VelkornDocProcessing", name);
    }

    py::object get_addfields(py::object self, py::object con, py::object db, py::object doc,
                             py::object userid, py::object groupid, py::object load_items,
                             py::object orderbyname, py::object logid, py::object with_gridcolumns);
    // The index-field definitions a load at "base" gives `doc` (its archives,
    // with their items where `load_items`), for a caller that only reads them: the kept objects
    // themselves (second: true) where the definition rows are a set already
    // seen, else objects of their own; null where the layout has none.
    std::pair<py::object, bool> shared_addfields(py::object self, py::object con, py::object db,
                                                 py::object doc, bool load_items, py::object logid);
    // The same for a document whose definition rows the caller's statement
    // told by their fingerprint (see kDefinitionColumns): `fingerprint`
    // the rows' hashes (none: no rows), `limit` the database's limit of
    // joined texts; the kept set of rows of that fingerprint, else the rows
    // read (with their hashes, on `db`) for `doc`'s archives.  Null where
    // the fingerprint cannot be taken as whole or the read failed (the
    // caller reads the definitions then).
    std::pair<py::object, bool> brought_addfields(
        py::object db, py::object doc, py::handle fingerprint, py::handle limit, bool load_items);
    py::object get_statefields(py::object self, py::object con, py::object db, py::object doc,
                               py::object userid, py::object groupid, py::object orderbyname);

    // Methods of the class being built, each group in its own file.
    void add_retention_methods(vk::ClassBuilder & b);  // expiry dates
    void add_checkout_methods(vk::ClassBuilder & b);   // check-out/in, edit mode
    void add_storage_methods(vk::ClassBuilder & b);    // storage folders, file names, copies
    void add_jobfile_methods(vk::ClassBuilder & b);    // job files, templates, queue folders
    void add_move_methods(vk::ClassBuilder & b);       // re-filing and moves between archives

    // Operations the loaders call directly.
    py::object read_history(py::object self, py::object doc, py::object gdocid, py::object userid,
                            py::object taskid, py::object profile, py::object params);
    py::object get_annotations(py::object self, py::object gdocid, py::object profile,
                               py::object userids, py::object logid);

}  // namespace )

// What the readers of archive and document rights share: the call, the
// entries of rows, and the statements of each schema (rights36.cpp,
// rights35.cpp).  See rights.h for the rules.
#pragma once

#include "vk/pyclass.h"

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    struct RightsCall {
        py::object self, db, logid;
        int v = 0;
        py::object uid = py::none();  // the caller's user id, none without a user
        py::object gid = py::none();  // the group id, none without a group
        py::list grouplist;
    };

    // The entry object of one rights row (arcid, user id, group id, rights,
    // user id, name, mail, flags, group id, group name), or null when the row
    // grants nothing.  The user list holds the row's user (when above 0) and
    // the caller; the group list is the call's.
    py::object rights_entry(const RightsCall& c, py::handle row, py::handle gdocid,
                            py::handle caller_uid);
    // Appends the entries of the rows that grant something.
    void append_entries(const RightsCall& c, py::handle rows, py::handle gdocid,
                        py::handle caller_uid, py::list& out);
    // The one object of the effective rights of a user or group.
    py::object effective(const py::list& entries);

    // The entries of each schema: archive rows of `arcids` (or of the
    // document's archive), then the document's rows when asked.  Schema 36
    // merges them into one effective entry unless `single`; schema 35
    // merges in its statement.
    py::object rights36(RightsCall & c, py::list arcids, py::object gdocid, bool single,
                        bool doc_rights);
    py::list rights35(RightsCall & c, py::list arcids, py::object gdocid, bool single,
                      bool doc_rights);

}  // namespace )

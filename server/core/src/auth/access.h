// Access checks of the worker thread (rights on documents, fields and
// archives, read audit, accessibility request, private annotation layers).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "vk/pyclass.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    void add_access_checks(vk::ClassBuilder & b, py::handle m);

    // check_docrights of the worker, and the users the check found the
    // caller standing in for today: the holiday reader's answer for him (he
    // first), or empty when the check ended before it knew them or the
    // request names its user in another form than an integer.
    //
    // With `with_inedit` the check's own statement also reads what
    // get_inedit gives when it reads the open resubmissions (its profile
    // does not list the server's table): `in_edit` is that text then, or
    // null when the check did not read it (another layout, a named archive,
    // no document row, a failed statement, a list longer than the
    // database's limit of joined texts).
    //
    // With `row_statement` (what the processing object's row_statement
    // gives) the check's own statement also reads the document row that the
    // load would read next: `row` is (shape, values) for the load's `row`
    // then, or none when the check did not read it.
    struct DocRights {
        py::object rights;
        py::list users;
        py::object in_edit;
        py::object row = py::none();
        // With the documents in edit: the bits of the state words that
        // state fields own, "column:mask" joined by "," (null when the
        // check did not read them).
        py::object state_masks;
    };
    DocRights document_rights(py::object worker, py::object gdocid = py::none(),
                              py::object arcid = py::none(), bool with_inedit = false,
                              py::handle row_statement = py::none());

}  // namespace )

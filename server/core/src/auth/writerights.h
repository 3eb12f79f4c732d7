// The one rule for requests that change a document or create one.
//
// A change of a stored document needs the requester's right on that document
// (its own archive, the archives it is linked into, grants and resubmissions:
// check_docrights) for the kind of change:
//   Modify    a stored value or the record itself        modify
//   Fill      a value that is not stored yet            write or modify
//   Annotate  common annotations and comments           awrite or amodify
//   Delete    the document or one of its entries        delete
//   Move      the document to another archive           move (source) and
//                                                        import (target)
// A new document in an archive needs the import right there.  Index and
// state values need the field right as well; the caller checks it, since
// only it knows the stored value.  A missing rights row is no right.
#pragma once

#include <pybind11/pybind11.h>

#include "worker/handler.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    enum class Change { Modify, Fill, Annotate, Delete, Move };

    // Whether a rights object (check_docrights' answer; none: no right)
    // allows the change.
    bool allows(py::handle rights, Change change);
    // The requester's rights on `gdocid` allow the change.
    bool may_change(const Handler& h, py::handle gdocid, Change change);
    // Setting an index or state value: the modify right, or the write right
    // when nothing is stored yet.
    bool may_set_value(py::handle rights, bool stored_empty);
    // Creating a document in, or moving one into, archive `arcid`.
    bool may_import(const Handler& h, py::handle arcid);
    // Moving a document (or its link) out of archive `arcid`.
    bool may_move_from(const Handler& h, py::handle arcid);

}  // namespace )

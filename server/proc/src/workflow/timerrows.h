// The rows of resubmissions (sys_timer) as the completion, forwarding,
// copy and retraction read them.
#pragma once

#include "workflow/workflow.h"

namespace vkp __attribute__((visibility("hidden"))) {
    namespace wf {

    // A row as a map of column names to values; raw bytes are decoded with
    // `encoding` unless it is none.
    py::dict row_map(py::handle r, py::handle encoding);
    // A whole-number column of a row map (0 for NULL).
    long long col(const py::dict& row, const char* name);
    // An id that names a row (neither none nor 0).
    bool set_id(py::handle v);
    // A subject with a prefix; a row without subject gives the prefix alone.
    py::str prefixed(const char* prefix, py::handle subject);
    // A timer id as a number.
    py::object int_tim_id(py::handle v);
    // The document takes the reference of its row (a different one is
    // logged and replaced).
    void adopt_reference(py::handle self, py::handle doc, py::handle ref);
    // The resubmission a copy or a retraction works on: its timer id (as a
    // number) and its profile's database.  False, with the call then
    // answering None, for an object that is no resubmission, one without a
    // timer id, or a document of the old schema; the document's result is
    // set to false first.
    bool resub_of(py::handle self, py::handle doc, py::object& tim_id, Target& t);

    // Takes a resubmission back to where it came from (retract.cpp).
    py::object retract_resub(py::object self, py::object doc);

    }  // namespace wf
}  // namespace )

// The index and state fields of a document that travel to its reader.
//
// Rules:
// - a field travels only where one of its access entries lets the reader
//   (his own, those of the users he stands in for today, the resubmission
//   recipient's, and their groups') read it;
// - the entries of an archive other than the document's own count only
//   where the document is linked into it and the reader may read it there
//   (see field_scope); a fields archive a client names adds nothing else;
// - the bits of the state words that belong to state fields he may not
//   read are cleared.
#pragma once

#include <pybind11/pybind11.h>

#include "auth/access.h"
#include "worker/handler.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // Removes from `doc` (loaded) what its reader may not read; the item
    // lists of index fields stay only `with_items`.  `checked` is the
    // rights check of the request (its users, when it found them, and its
    // state masks).
    void visible_fields(const Handler& h, py::handle prof, py::object doc, const DocRights& checked,
                        bool with_items = false);

}  // namespace )

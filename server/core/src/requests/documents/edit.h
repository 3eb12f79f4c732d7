// The worker's editing requests: edit locks, saving a document's metadata
// and the history entries that clients have written.
#pragma once

#include <pybind11/pybind11.h>

#include "worker/handler.h"
#include "vk/pyclass.h"
#include "worker/bind.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // Ends the requester's own database edit marks on the documents (after
    // his save).
    void end_edit_marks(const Handler& h, const py::list& gdocids);
    // do_save.
    void add_save_request(vk::ClassBuilder & b, py::handle m);
    // The tag locks of the small edits.
    void add_document_edits(vk::ClassBuilder & b, py::handle m);

}  // namespace )

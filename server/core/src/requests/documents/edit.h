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
    // reqSave and do_save.
    void add_save_request(vk::ClassBuilder & b, py::handle m);
    // Small edits: last change, layer sharing, index values, tags, names,
    // comments, accounting rows.
    void add_document_edits(vk::ClassBuilder & b, py::handle m);
    // File requests: check-out, check-in, check-out list, synchronisation.
    void add_file_requests(vk::ClassBuilder & b, py::handle m);
    // Import requests: import templates, empty documents, and (through
    // add_upload_imports) the spool upload and document creation.
    void add_import_requests(vk::ClassBuilder & b, py::handle m);
    void add_upload_imports(vk::ClassBuilder & b, py::handle m);
    // The archive `arcid` of `profile` from that table; an id it does not
    // know has the table read again first (an archive made meanwhile, also
    // in the database alone); None when there is no such archive.
    py::object archive_of(py::object self, py::handle m, py::handle profile, py::handle arcid);

}  // namespace )

// Older revisions of a document's original, for reqOri: the profile's
// version-control client ("svn" section, `svnpath`) writes the revision of
// the original's working copy into a folder of its own per request below
// the server's `tempdir`.
//
// Rules:
// - the client runs with an argument vector, bounded by the worker's
//   `revision_timeout`;
// - the working copy must be a file of the storage (containment.h);
// - a folder whose revision was not retrieved goes at once; the caller
//   removes a retrieved one once the file is sent.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "worker/handler.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    struct Revision {
        enum Outcome { NotConfigured, Retrieved, Failed } outcome = Failed;
        std::string path, folder;  // the file retrieved, and its folder
    };

    // An integer revision as Python reads one (int, or a text of digits).
    bool revision_number(py::handle v, long long& out);

    // The revision the request names (`revision`) of document `doc` of
    // profile object `prof`; errors are logged.
    Revision fetch_revision_of(const Handler& h, py::handle prof, py::object doc);

    // The worker's method fetch_revision: ("notconfigured" | "retrieved" |
    // "failed", the file retrieved or None).
    py::object fetch_revision(py::object self, py::object prof, py::object doc, py::handle m);

}  // namespace )

// Annotation layers that travel with a document but are no stored
// annotation of it.
#pragma once

#include <pybind11/pybind11.h>

#include "worker/handler.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // Develop mode's layers of the request's document: every file
    // "<gdocid>_<layer>_<page>.svg" in the server's folder (`mypath`, the
    // name compared in lower case), as annotations with that layer and page,
    // the file's text (Windows-1252) as `svg` and now as `modified_date`.
    py::list development_svgs(const Handler& h);

}  // namespace )

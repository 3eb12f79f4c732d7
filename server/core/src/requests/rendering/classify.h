// Re-OCR request, document classifier requests and naming-rule requests of
// the worker thread.
//
// Rules:
// - A document's text or fields reach the classifier (and its answer the
//   client) only past the read gate; re-OCR is queued only for documents the
//   requester may read.
// - The two training operations of the classifier run under the class lock
//   `classifierlock` (waited for without the GIL, released on every path);
//   the other operations run without it.
// - One answer per request at most (a removal without document sends none).
#pragma once

#include <pybind11/pybind11.h>

#include "vk/pyclass.h"
#include "worker/bind.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

}  // namespace )

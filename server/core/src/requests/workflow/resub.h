// Resubmission, subscription and absence requests of the worker thread:
// reqSaveResub with its history entries and the workflow end file,
// reqDeleteResub, reqDocAbo/reqDeleteAbo with check_abo, and the four
// absence requests.
//
// Rules:
// - One answer per request; every value reaches SQL as a bound parameter.
// - The document's resubmission flag (bit 1 of docstate_0) is always
//   recomputed from the document's open entries, one statement that touches
//   that bit only.
// - A request never clears need_reconnect; it only sets it.
// - Rights: creating a resubmission and subscribing need the read right on
//   the document; an existing entry is reached only through its stored row
//   (its reference comes from there, never from the client).
#pragma once

#include <pybind11/pybind11.h>

#include "vk/pyclass.h"
#include "worker/bind.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

}  // namespace )

// What the document file requests (checkout.cpp) give the editing requests.
#pragma once

#include <pybind11/pybind11.h>

#include "vk/pyclass.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // write_reocr_file of the file requests.
    void add_file_requests(vk::ClassBuilder & b, py::handle m);

}  // namespace )

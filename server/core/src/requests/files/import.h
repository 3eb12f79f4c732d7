// What the import requests (import.cpp) give other requests: the server
// object's archive table.
#pragma once

#include <pybind11/pybind11.h>

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // The archive `arcid` of `profile` from that table; an id it does not
    // know has the table read again first (an archive made meanwhile, also
    // in the database alone); None when there is no such archive.
    py::object archive_of(py::object self, py::handle m, py::handle profile, py::handle arcid);

}  // namespace )

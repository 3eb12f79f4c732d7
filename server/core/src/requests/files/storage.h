// Stored files on this machine: their contents, page counts and magic, and
// the documents in edit (the paths themselves: worker/storedpath.h).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "vk/pyclass.h"
#include "worker/storedpath.h"
#include "worker/bind.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // The whole file at `path` as bytes (open errors raise OSError).
    py::object read_file(const std::string& path);

    // The page count of the stored file at local path `path`, from the file
    // itself whatever its name: a TIFF counted by the worker's pagetally, a
    // PDF by the rendering engine, 1 for any other file; none when the file
    // is missing or cannot be counted.
    py::object file_pages(py::handle worker, const std::string& path);

    // The first four bytes of the file at `path` (fewer for a shorter or
    // unreadable file), read without the GIL; and whether they mark a TIFF.
    std::string file_magic(const std::string& path);
    bool is_tiff_magic(const std::string& magic);

    // Whether get_inedit of the worker reads the documents in edit from the
    // open resubmissions (the request's profile does not list them from the
    // server's table).
    bool inedit_from_timer(py::object worker);

}  // namespace )

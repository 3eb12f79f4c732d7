// Stored paths on this machine.  Stored paths are Windows paths that may
// hold environment-variable references (%NAME%, $NAME, ${NAME}); they are
// expanded just before the file system is touched, "\" becomes "/", and a
// name that does not exist as written is looked up without regard to case,
// folder by folder (the clients' file system ignores case).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "vk/pyclass.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // The local path of stored path `path` (a str): the existing file or
    // folder when one matches, else the expanded path as written.
    std::string local_path(py::handle path);

    // The same for a path already expanded with "/" separators (see
    // `expanded`, upload.h).
    std::string local_of(std::string path);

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

    // create_nrs_filepath, get_inedit, pagetally of the worker; find_path of
    // the module.
    void add_storage(vk::ClassBuilder & b, py::handle m);
    void init_storage(py::module_ m);

}  // namespace )

// Stored paths on this machine.  Stored paths are Windows paths that may
// hold environment-variable references (%NAME%, $NAME, ${NAME}); they are
// expanded just before the file system is touched, "\" becomes "/", and a
// name that does not exist as written is looked up without regard to case,
// folder by folder (the clients' file system ignores case).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // A stored path with its %NAME% references expanded and "/" separators.
    std::string expanded(py::handle path);

    // The local path of stored path `path` (a str): the existing file or
    // folder when one matches, else the expanded path as written.
    std::string local_path(py::handle path);

    // The same for a path already expanded with "/" separators (see
    // `expanded`).
    std::string local_of(std::string path);

}  // namespace )

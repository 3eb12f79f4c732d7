// Access checks of the worker thread (rights on documents, fields and
// archives, read audit, accessibility request, private annotation layers).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "vk/pyclass.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    void add_access_checks(vk::ClassBuilder & b, py::handle m);

    // check_docrights of the worker, and the users the check found the
    // caller standing in for today: the holiday reader's answer for him (he
    // first), or empty when the check ended before it knew them or the
    // request names its user in another form than an integer.
    struct DocRights {
        py::object rights;
        py::list users;
    };
    DocRights document_rights(py::object worker, py::object gdocid = py::none(),
                              py::object arcid = py::none());

}  // namespace )

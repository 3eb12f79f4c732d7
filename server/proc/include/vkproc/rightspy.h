// Rights masks between Python values and the merging rule of rightsmask.h.
//
// Rules:
// - A mask arrives as an int, or as anything int() takes (the driver may hand
//   a set column over as another number type); None is a row without a mask.
// - A mask outside 0 .. 2**64-1 is no rights mask: OverflowError.
// - The merged mask goes back as an int.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include "vkproc/rightsmask.h"

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // The mask of one row (see the rules above).
    inline rights::RowMask row_mask(py::handle v) {
        if (v.is_none()) return std::nullopt;
        py::object n = PyLong_Check(v.ptr())
                           ? py::reinterpret_borrow<py::object>(v)
                           : py::object(py::int_(py::reinterpret_borrow<py::object>(v)));
        const unsigned long long m = PyLong_AsUnsignedLongLong(n.ptr());
        if (m == static_cast<unsigned long long>(-1) && PyErr_Occurred())
            throw py::error_already_set();
        return rights::Mask(m);
    }

    // `have` (a mask value) merged with the row mask `row`, as an int.
    inline py::int_ merged_rights(py::handle have, py::handle row) {
        rights::RowMask h = row_mask(have);
        return py::int_(rights::merge(h.value_or(0), row_mask(row)));
    }

    // The merged mask of the `rights` of every object in `items`.
    inline py::int_ merged_rights_of(py::handle items) {
        rights::Mask have = 0;
        for (py::handle e : items) have = rights::merge(have, row_mask(e.attr("rights")));
        return py::int_(have);
    }

}  // namespace )

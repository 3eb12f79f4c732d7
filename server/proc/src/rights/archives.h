// The archive list and the walks over the archive tree.
//
// Rules:
// - read_archives lists every archive (or the one asked for) with empty
//   rights.
// - _get_archives_recurse lists a node and every store and archive below it,
//   in pre-order; deleted nodes and nodes of another kind are left out with
//   their subtrees, and a node already listed is not descended again, so a
//   cycle of parent links ends.
// - _get_parents_recurse lists the ancestors of a node, nearest first, until
//   a parent id names no node or names a node already listed.
#pragma once

#include "vk/pyclass.h"

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // The columns of a schema-36 archive row as read_archives reads them,
    // and the archive object made of such a row: its id first, the other
    // columns from `first` on; with these rights (empty ones when not given).
    extern const char* const kArchiveCols36;
    py::object archive36(py::handle row, long first = 1, py::object rights = py::object());

    // Adds read_archives, _get_archives_recurse and _get_parents_recurse to
    // the profile class.
    void add_archive_methods(vk::ClassBuilder & con_class);

}  // namespace )

// The depth-first walk of the directory readers (substitute chains, the
// archive tree).
//
// Rules:
// - `children(node)` lists the rows below a node when the node is reached;
//   `visit(row)` handles one row and returns the node to descend into next
//   (None: do not descend).  Rows are visited in pre-order.
// - The walk keeps an explicit stack instead of recursing, so a long chain
//   cannot exhaust the C stack.  It does not remember nodes itself: a caller
//   walking a graph that may hold a cycle returns None for a node it has seen.
#pragma once

#include <cstddef>
#include <vector>

#include "vk/pyclass.h"

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // Walks the rows below `root` (see the rules above).
    template <typename Children, typename Visit>
    void walk_depth_first(py::handle root, Children && children, Visit && visit) {
        struct Level {
            py::list rows;
            std::size_t next = 0;
        };
        std::vector<Level> stack;
        stack.push_back({children(root), 0});
        while (!stack.empty()) {
            Level& top = stack.back();
            if (top.next >= py::len(top.rows)) {
                stack.pop_back();
                continue;
            }
            py::object row = top.rows[top.next++];
            py::object down = visit(row);
            if (!down.is_none()) stack.push_back({children(down), 0});
        }
    }

}  // namespace )

// The depth-first walk of substitute chains and of the archive tree, shared
// by the server's directory readers and the client library.  Plain C++.
//
// Rules:
// - `children(node)` gives the rows below a node (anything with size() and
//   operator[]) when the node is reached; `visit(row)` handles one row and
//   returns the node to descend into next, or an empty optional for none.
//   Rows are visited in pre-order.
// - The walk keeps an explicit stack instead of recursing, so a long chain
//   cannot exhaust the C stack.  It does not remember nodes itself: a caller
//   walking a graph that may hold a cycle returns no node for one it has seen.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

namespace vk {

template <typename Node, typename Children, typename Visit>
void walk_depth_first(const Node& root, Children&& children, Visit&& visit) {
    using Rows = std::decay_t<decltype(children(root))>;
    struct Level {
        Rows rows;
        std::size_t next = 0;
    };
    std::vector<Level> stack;
    stack.push_back({children(root), 0});
    while (!stack.empty()) {
        Level& top = stack.back();
        if (top.next >= static_cast<std::size_t>(top.rows.size())) {
            stack.pop_back();
            continue;
        }
        auto down = visit(top.rows[top.next++]);
        if (down) stack.push_back({children(*down), 0});
    }
}

}  // namespace vk

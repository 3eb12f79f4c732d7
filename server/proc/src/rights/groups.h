// Groups and their members.
//
// Rules:
// - read_group gives one group with its members (ids, or user objects when
//   asked).  When the members of a group cannot be read, read_groups leaves
//   a schema-36 group out and keeps a schema-35 group without members;
//   read_groups2 tries once more and lets a second failure reach the caller.
// - resolve_group and _resolve_member expand member groups into user ids:
//   a member group is expanded each time it occurs, except inside its own
//   expansion, so a group that holds itself cannot loop.
#pragma once

#include "vk/pyclass.h"

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // Adds read_group, read_groups, read_groups2, resolve_group and
    // _resolve_member to the profile class.
    void add_group_methods(vk::ClassBuilder & con_class);

}  // namespace )

// Directory readers of the profile: users, groups, memberships, superiors'
// staff, holiday substitutes, archive and document rights, resubmission
// rights, grants between users and the archive list.
#pragma once

#include "vk/pyclass.h"

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // Adds the directory readers to the profile class being built.  Also adds
    // the class attribute "_VelkornCon__dblock" (a threading.RLock) unless the
    // builder has one already: whoever runs a statement on the profile's own
    // connection `db` holds it, so that connection never serves two threads at
    // once; the lazy table bindings of the readers are made under it as well.
    void add_user_methods(vk::ClassBuilder & con_class);

    // Binds the profile's table `table` by reflection into its attribute `attr`
    // unless it is bound already; the binding is made under the profile's lock.
    void bind_table_lazily(py::handle profile, const char* attr, const char* table);

}  // namespace )

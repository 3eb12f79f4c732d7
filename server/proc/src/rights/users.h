// Directory readers of the profile: users, groups, memberships, superiors'
// staff, holiday substitutes, archive and document rights, resubmission
// rights, grants between users and the archive list.  One file per concept
// (users.cpp, groups.cpp, holidays.cpp, rights*.cpp, grants.cpp,
// archives.cpp); this is what the rest of the module sees of them.
//
// Rules of every reader:
// - Every value a statement compares with travels as a bound parameter; the
//   statement texts themselves are fixed in the readers.
// - A reader runs on the connection its caller passes; a reader given none
//   uses the profile's own connection while holding the profile class's
//   lock, so that connection never serves two threads at once.  Without any
//   connection a reader returns none or an empty list.
// - A reader serves the schemas 35 and 36 (the profile's `version`); for
//   another one it returns none or an empty list.
// - Users: read_user finds only an enabled user (flag bit 1); read_users lists
//   those not deleted (flag bit 2).  A schema-36 user read singly carries his
//   groups and, when he is a superior, his staff.
// - Memberships and staff exist in schema 36 only; they count only groups
//   and users not deleted, and an empty id list gives no groups.
#pragma once

#include "vk/pyclass.h"

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // Adds the directory readers to the profile class being built.  Also adds
    // the private class attribute `dblock` (a threading.RLock, stored under
    // db_lock_name()) unless the builder has one already: whoever runs a
    // statement on the profile's own connection `db` holds it, so that
    // connection never serves two threads at once; the lazy table bindings of
    // the readers are made under it as well.
    void add_user_methods(vk::ClassBuilder & con_class);

    // Binds the profile's table `table` by reflection into its attribute `attr`
    // unless it is bound already; the binding is made under the profile's lock.
    void bind_table_lazily(py::handle profile, const char* attr, const char* table);

}  // namespace )

// The store of the server processes as the core sees it (see
// sharedstore.h): none in a server of one process, where every table stays
// the process's own Python dict.
//
// Rules:
// - `store()` is set once, by `join_shared_store` at start, before any
//   server thread runs;
// - a session's key in the store is the profile, the user id and the
//   session id of the connector's `(userid, sessionid)` key.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "processes/sharedstore.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    shared::Store* store();

    // The store's key of `userkey` ((userid, sessionid)) in `profile`; none
    // when it has no such form.
    std::optional<shared::SessionKey> session_key(py::handle profile, py::handle userkey);
    // Wall-clock seconds, as the sessions' times are kept.
    double wall_now();
    // The store's key of an address's refused logins and of its hold.
    inline std::string refusal_key(const std::string& ip) { return "refused:" + ip; }

    // A lock of the processes' store (a SharedLock itself, no subclass) is
    // taken and let go here without a call through Python; false, and
    // nothing done, for any other lock.  GIL held; a wait lets it go.
    bool acquire_store_lock(py::handle lock);
    bool release_store_lock(py::handle lock);

    // kvqServerCore.join_shared_store, SharedLock and SharedTable.
    void init_shared(py::module_ & m);

}  // namespace )

// The worker's database links between requests, and what the log says while
// a profile's database cannot be reached.
//
// Rules:
// - A kept connection is usable when it does not report itself invalidated
//   and the server has not closed it while it lay idle (restart, KILL,
//   idle time-out); the test sends nothing while the link's socket has
//   nothing to read.  An unusable one is replaced before the request runs,
//   so the request runs whole on the fresh link.
// - A request that cannot get a usable link is not run: its client gets
//   respError "Keine Verbindung zur Datenbank.", never an answer with empty
//   data.
// - The log names the profile and the reason once when its database becomes
//   unreachable (error) and once when it is back (warning); the requests
//   in between log at debug level only.  The state is kept per server
//   object and profile, shared by all of its threads.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // The text a client gets when its request could not reach the database.
    py::object no_database_text();

    // Whether `conn` may serve the next request (see the rules); an object
    // without the link test counts by its invalidated flag alone.
    bool link_usable(py::handle conn);

    // Whether a caught database error is the link's loss (the client
    // library's connection errors, or a link that is no longer usable):
    // such a failure is answered "Keine Verbindung zur Datenbank.", never
    // as a refusal of rights or as found nothing.
    bool lost_link(const py::error_already_set& e, py::handle conn);

    // The profile's database failed with `reason` (the error's text; it
    // carries no password).  True when this begins an outage for this
    // process (logged now by the first of the server's processes).
    bool note_outage(py::handle srv, py::handle profile, py::handle reason, py::handle logger);
    // The profile's database answered again: logged once after an outage,
    // by the process that logged the outage.
    void note_reachable(py::handle srv, py::handle profile, py::handle logger);
    // Whether the profile's database is known to be unreachable now.
    bool in_outage(py::handle srv, py::handle profile);

}  // namespace )

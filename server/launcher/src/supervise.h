// A launcher that runs several server processes and supervises them.
//
// The launcher binds the port once and creates the processes' store; each
// server process inherits both and is today's server (connector, login
// thread, workers), the first one also runs the queue check and the
// lifecycle work.  A process that dies is started again after a pause (its
// connections, counts and sessions held by them alone are dropped from the
// store first); one that fails at its first start stops them all with its
// status.  SIGINT or SIGTERM are passed to every process once (a second one
// as well, which ends them at once); a process that has not ended within
// shutdown_timeout and a grace time more is killed.
#pragma once
#include <signal.h>

#include "options.h"

namespace launcher {

// Runs o.processes server processes until a signal ends them; the
// launcher's exit status.
int supervise(Options& o, const sigset_t& sigs);

}  // namespace launcher

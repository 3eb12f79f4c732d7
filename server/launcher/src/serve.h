// One server process, and the check of a configuration (--check).
#pragma once
#include <signal.h>

#include "options.h"

namespace launcher {

// One server process: the interpreter, the modules, the server threads.
int serve(const Options& o, const sigset_t& sigs);

// --check: what a start would read, tested without starting: one line per
// problem on standard error, status 1 when there is any.
int check_configuration(const Options& o);

}  // namespace launcher

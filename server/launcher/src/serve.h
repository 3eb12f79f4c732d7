// One server process, and the check of a configuration (--check).
#pragma once
#include <signal.h>

#include "options.h"

namespace launcher {

// Before each interpreter of the program: file names, paths and the
// standard streams are UTF-8 whatever the locale of the environment (a
// service starts without LANG, where Python would take ASCII and fail on
// every name with an umlaut), so that a stored path names the same file
// for every process of every start.
void prepare_interpreter();

// One server process: the interpreter, the modules, the server threads.
int serve(const Options& o, const sigset_t& sigs);

// --check: what a start would read, tested without starting: one line per
// problem on standard error, status 1 when there is any.
int check_configuration(const Options& o);

}  // namespace launcher

// One server process, and the check of a configuration (--check).
#pragma once
#include <signal.h>

#include "options.h"

namespace launcher {

// Before an interpreter starts: the settings the python program itself
// starts with, so that a service without LANG (the C locale) still reads
// and writes file names, the console and the log in UTF-8 and still has a
// locale name, and no message of the server is lost to an ASCII console.
void prepare_interpreter();

// One server process: the interpreter, the modules, the server threads.
int serve(const Options& o, const sigset_t& sigs);

// --check: what a start would read, tested without starting: one line per
// problem on standard error, status 1 when there is any.
int check_configuration(const Options& o);

}  // namespace launcher

// Runs an outside program from an argument vector (never through a shell),
// collecting its standard output and error while it runs.
#pragma once

#include <string>
#include <vector>

namespace kvq {

struct RunResult {
    bool timed_out = false;
    int exit_code = 0;  // valid when !timed_out (negative: killed by signal -n)
    std::string out, err;
};

// Checks every `tick` seconds whether the program ended; when more than
// `max_checks` checks passed, the program is asked to terminate (SIGTERM)
// and the call returns at once (the child is reaped in the background).
// With `own_group` the program starts a process group of its own, and the
// whole group is killed (SIGKILL) when the checks run out.
// Throws std::system_error when the program cannot be started.
RunResult run_program(const std::vector<std::string>& args, long max_checks, double tick = 0.1,
                      bool own_group = false);

}  // namespace kvq

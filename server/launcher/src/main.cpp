// velkorn-server: the host process of the archive server.  Embeds the
// interpreter, loads the server modules, builds the profile set and the
// shared server object, starts the server threads and stops them cleanly on
// SIGINT or SIGTERM.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "auth/password.h"
#include "options.h"
#include "serve.h"
#include "service.h"
#include "supervise.h"

using namespace launcher;

namespace {

// The stored form of a new password, made by the same code as the login's
// check.  The password comes on standard input, never on the command line
// (where every user of the machine could read it).
int print_password_hash() {
    std::string clear;
    if (!std::getline(std::cin, clear) || clear.empty()) {
        std::cerr << "velkorn-server: no password on standard input" << std::endl;
        return 2;
    }
    if (!clear.empty() && clear.back() == '\r') clear.pop_back();
    try {
        std::cout << kvq::auth::hash_password(clear) << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "velkorn-server: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}

// A request builds and drops thousands of rows and objects. With the C
// library's defaults the freed top of each heap goes back to the kernel after
// every request and returns as fresh zeroed pages for the next: page faults
// were about a sixth of the CPU of reading a result of 9,000 rows. Each heap
// keeps up to 8 MiB of freed memory now (more gained nothing measurable, and
// a process has a heap per busy thread); blocks of 1 MiB and more (large
// texts and files) are still mapped on their own and go back when freed.
// Set before the first thread starts, so every process forked from here
// has it.
void keep_freed_memory() {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

}  // namespace

int main(int argc, char** argv) {
    keep_freed_memory();
    Options o;
    if (!parse(argc, argv, o)) {
        if (!o.error.empty()) {
            std::cerr << "velkorn-server: " << o.error << std::endl;
            return 2;
        }
        usage(argv[0]);
        return 2;
    }
    if (o.hash_password) return print_password_hash();
    if (const std::string why = check_values(o); !why.empty()) {
        std::cerr << "velkorn-server: " << why << std::endl;
        return 2;
    }
    o.journal = stderr_is_journal();
    if (o.home.empty()) o.home = exe_folder();
    if (!resolve_profiles(o)) return 1;
    if (o.module_dir.empty()) {
        // An installed launcher takes the modules installed beside it; one in
        // the build folder takes the build's.
        const char* env = std::getenv("VK_MODULE_DIR");
        const std::string installed = installed_dir() + "/modules";
        if (env)
            o.module_dir = env;
        else if (::access(installed.c_str(), R_OK | X_OK) == 0)
            o.module_dir = installed;
        else
#ifdef VK_DEFAULT_MODULE_DIR
            o.module_dir = VK_DEFAULT_MODULE_DIR;
#else
            o.module_dir = exe_folder() + "/../modules";
#endif
    }
    // The signals are taken by this thread alone (sigtimedwait below); every
    // thread started later inherits the blocked mask.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    // A client gone while its answer is written is an error of that write,
    // not the end of the server.
    ::signal(SIGPIPE, SIG_IGN);
    if (o.check) return check_configuration(o);
    if (o.processes > 1) return supervise(o, sigs);
    return serve(o, sigs);
}

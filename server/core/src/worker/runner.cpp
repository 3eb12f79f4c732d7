/*
 * Starts a program with its three standard streams on pipes and gathers its output until it ends
 * or its checks run out. run_program alternates between two steps: collect drains the pipes for
 * one tick, then a non-blocking waitpid looks for the end. Draining during the wait matters, since
 * a program blocked on a full pipe would never exit. A closed stream is marked by -1 in the
 * descriptor array that both functions share.
 */
#include "worker/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

extern char** environ;

namespace kvq {

namespace {

// Owns both ends; -1 marks an end closed or handed over. O_CLOEXEC keeps the ends out of the
// started program, except the copies that dup2 makes on 0, 1 and 2.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe");
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
};

// Reads what is available from the open descriptors, waiting at most `ms`.
void collect(int* fds, std::string* bufs, int ms) {
    pollfd p[2];
    int n = 0;
    int idx[2];
    for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0) {
            // Slots are packed, so idx leads back to the stream: with standard output closed, slot
            // 0 is standard error and idx[0] is 1.
            p[n] = {fds[i], POLLIN, 0};
            idx[n++] = i;
        }
    if (n == 0) {
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    int r = ::poll(p, nfds_t(n), ms);
    if (r <= 0) return;
    char buf[65536];
    for (int k = 0; k < n; ++k) {
        // Also set for a hang-up without data; the read then returns 0 and the stream is closed.
        if (!p[k].revents) continue;
        int i = idx[k];
        ssize_t got = ::read(fds[i], buf, sizeof buf);
        if (got > 0) {
            bufs[i].append(buf, std::size_t(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            ::close(fds[i]);
            fds[i] = -1;
        }
    }
}

}  // namespace

RunResult run_program(const std::vector<std::string>& args, long max_checks, double tick,
                      bool own_group) {
    if (args.empty())
        throw std::system_error(EINVAL, std::generic_category(), "empty argument list");
    Pipe in, out, err;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in.r, 0);
    posix_spawn_file_actions_adddup2(&fa, out.w, 1);
    posix_spawn_file_actions_adddup2(&fa, err.w, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    }
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), args[0]);
    // The program reads end of input at once.
    ::close(in.w);
    // Keeps the destructor from closing this number again, when it may already belong to another
    // descriptor.
    in.w = -1;
    ::close(out.w);
    // While this process held a write end, the read ends would never report end of file.
    out.w = -1;
    ::close(err.w);
    err.w = -1;
    int fds[2] = {out.r, err.r};
    out.r = err.r = -1;
    RunResult res;
    std::string bufs[2];
    const int tick_ms = int(tick * 1000.0 + 0.5);
    long checks = 0;
    int status = 0;
    for (;;) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(tick_ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) break;
            // Returns early when output arrives, hence the loop up to the deadline.
            collect(fds, bufs, int(left));
        }
        ++checks;
        // With max_checks 3 and a tick of 0.1, waitpid is asked at about 100, 200 and 300 ms, and
        // the signal goes out at 400 ms.
        if (checks > max_checks) {
            if (own_group)
                ::kill(-pid, SIGKILL);
            else
                ::kill(pid, SIGTERM);
            std::thread([pid]() {
                int st;
                while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
                }
            }).detach();
            res.timed_out = true;
            break;
        }
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            // Whatever is still in the pipes; a grandchild that keeps them
            // open does not hold the caller for more than a second.
            auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while ((fds[0] >= 0 || fds[1] >= 0) && std::chrono::steady_clock::now() < stop)
                collect(fds, bufs, 100);
            // An exit status of 3 gives 3, death by SIGKILL gives -9.
            res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            break;
        }
    }
    for (int& fd : fds)
        if (fd >= 0) ::close(fd);
    res.out = std::move(bufs[0]);
    res.err = std::move(bufs[1]);
    return res;
}

}  // namespace kvq

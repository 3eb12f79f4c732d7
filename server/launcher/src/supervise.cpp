// Several server processes (see supervise.h).
#include "supervise.h"

#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "processes/listen.h"
#include "processes/sharedstore.h"
#include "serve.h"
#include "service.h"
#include "vk/settings.h"

namespace launcher {

namespace {

namespace py = pybind11;

double monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A line of the launcher in the form of the server's log, on the console
// and in the log file.
void supervisor_log(const Options& o, const char* level, const std::string& text) {
    if (o.journal) {
        const std::string_view l(level);
        const int prio = l == "CRITICAL"  ? 2
                         : l == "ERROR"   ? 3
                         : l == "WARNING" ? 4
                         : l == "DEBUG"   ? 7
                                          : 6;
        std::fprintf(stderr, "<%d>L Main %s\n", prio, text.c_str());
        std::fflush(stderr);
        return;
    }
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    localtime_r(&ts.tv_sec, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    char line[1024];
    std::snprintf(line, sizeof line, "%s,%03ld %-8s L Main %s\n", when, ts.tv_nsec / 1000000, level,
                  text.c_str());
    std::fputs(line, stderr);
    std::fflush(stderr);
    if (!o.log_folder.empty()) {
        if (FILE* f = std::fopen((o.log_folder + "/velkorn-server.log").c_str(), "a")) {
            std::fputs(line, f);
            std::fclose(f);
        }
    }
}

std::string status_text(int st) {
    if (WIFEXITED(st)) return "Status " + std::to_string(WEXITSTATUS(st));
    if (WIFSIGNALED(st)) return "Signal " + std::to_string(WTERMSIG(st));
    return "Zustand " + std::to_string(st);
}

// A number setting of the launcher as --set gave it, else its row's default.
template <vk::settings::Type T>
double setting_seconds(const Options& o, vk::settings::Key<T> key) {
    const std::string name(key.row().name);
    double dflt = std::strtod(std::string(key.row().fallback).c_str(), nullptr);
    for (const std::string& kv : o.settings) {
        if (kv.compare(0, name.size() + 1, name + "=") != 0) continue;
        char* end = nullptr;
        const double v = std::strtod(kv.c_str() + name.size() + 1, &end);
        if (end && *end == '\0' && v >= 0) dflt = v;
    }
    return dflt;
}

struct ServerProcess {
    pid_t pid = -1;
    bool ready = false, ever_ready = false, started = false;
    double start_at = 0, pause = 1.0;
};

// fork() for a child of the launcher: the pid in the launcher, 0 in the
// child, which ends with its launcher however that ends and gets the
// terminal's signals only through it (the launcher passes them on once).
pid_t fork_child() {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    ::setpgid(0, 0);
    return 0;
}

pid_t start_process(Options o, int index, bool restarted, int ready_w, const sigset_t& sigs) {
    if (const pid_t pid = fork_child(); pid != 0) return pid;
    pthread_sigmask(SIG_SETMASK, &sigs, nullptr);
    o.process_index = index;
    o.restarted = restarted;
    o.ready_fd = ready_w;
    const int rc = serve(o, sigs);
    std::fflush(nullptr);
    ::_exit(rc);
}

// The installation lock's holder: a process of its own that runs the
// set-up module's hold_installation (it waits for the database, takes the
// lock, writes one byte to `ready_w` and holds the lock until it ends).
pid_t start_holder(const Options& o, const sigset_t& sigs, int ready_w) {
    if (const pid_t pid = fork_child(); pid != 0) return pid;
    // Told from the server processes by its name (ps, /proc/PID/comm).
    ::prctl(PR_SET_NAME, "velkorn-lock");
    // The launcher's SIGTERM ends it at once (the lock goes with its link).
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    (void)sigs;
    int rc = 1;
    {
        prepare_interpreter();
        py::scoped_interpreter interp(false);
        try {
            py::module_::import("sys").attr("path").attr("insert")(0, o.module_dir);
            py::object g = py::module_::import("velkorn_server");
            rc = g.attr("hold_installation")(o.profiles, o.log_level, o.log_folder, ready_w,
                                             o.journal)
                     .cast<int>();
        } catch (py::error_already_set& e) {
            // no rethrow: the lock holder's last handler, one line and status 1
            std::string what = e.what();
            what = what.substr(0, what.find("\n\nAt:"));
            std::cerr << "velkorn-server: " << what << std::endl;
            rc = 1;
        }
    }
    std::fflush(nullptr);
    ::_exit(rc);
}

// Starts the holder and waits until it holds the lock: 0 then, else the
// launcher's exit status (refused by another installation, or a signal).
int take_installation(const Options& o, const sigset_t& sigs, const sigset_t& waits,
                      pid_t& holder) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
        supervisor_log(o, "CRITICAL", std::string("pipe: ") + std::strerror(errno));
        return 1;
    }
    // The holder writes to its end; it must survive the holder's exec-free fork.
    ::fcntl(pipefd[1], F_SETFD, 0);
    holder = start_holder(o, sigs, pipefd[1]);
    ::close(pipefd[1]);
    if (holder < 0) {
        ::close(pipefd[0]);
        supervisor_log(
            o, "CRITICAL",
            std::string("Halter der Installationssperre nicht gestartet: ") + std::strerror(errno));
        return 1;
    }
    ::fcntl(pipefd[0], F_SETFL, ::fcntl(pipefd[0], F_GETFL) | O_NONBLOCK);
    for (;;) {
        char b;
        const ssize_t n = ::read(pipefd[0], &b, 1);
        if (n == 1) {
            ::close(pipefd[0]);
            return 0;
        }
        int st = 0;
        if (::waitpid(holder, &st, WNOHANG) == holder) {
            ::close(pipefd[0]);
            holder = -1;
            // A refusal by another installation (status 3) is the holder's
            // own line, the one the administrator reads; anything else is
            // told here.
            const bool refused = WIFEXITED(st) && WEXITSTATUS(st) == 3;
            supervisor_log(o, refused ? "INFO" : "CRITICAL",
                           "Die Installationssperre der Datenbank wurde nicht gesetzt (" +
                               status_text(st) + "), Server wird nicht gestartet");
            return 1;
        }
        timespec ts{0, 100 * 1000 * 1000};
        const int sig = sigtimedwait(&waits, nullptr, &ts);
        if (sig == SIGINT || sig == SIGTERM) {
            ::kill(holder, SIGTERM);
            ::waitpid(holder, nullptr, 0);
            holder = -1;
            ::close(pipefd[0]);
            supervisor_log(
                o, "INFO",
                "Signal " + std::to_string(sig) + " erhalten, Server wird nicht gestartet");
            return 1;
        }
    }
}

// The listening socket (bound now, listened on by the first server process
// that can serve) and the processes' store, made once for all processes
// into o.listen_fd and o.store_fd: 0, else the launcher's exit status.
int open_shared(Options& o) {
    const bool named = !(o.host.empty() || o.host == "0.0.0.0");
    std::string error;
    int err = 0;
    o.listen_fd = kvq::open_listening_socket(named ? o.host : std::string(), o.port, 0, error, err);
    if (o.listen_fd < 0) {
        supervisor_log(o, "CRITICAL", "Der Server konnte den Socket nicht öffnen: " + error);
        return 1;
    }
    try {
        // The table sizes of the store are settings of the launcher (their
        // bounds, checked before, are the settings table's).
        kvq::shared::Sizes sizes;
        sizes.sessions = int(setting_seconds(o, vk::settings::store_sessions));
        sizes.entries = int(setting_seconds(o, vk::settings::store_entries));
        sizes.counters = int(setting_seconds(o, vk::settings::store_counters));
        o.store_fd = kvq::shared::Store::create(sizes);
    } catch (const std::exception& e) {
        supervisor_log(
            o, "CRITICAL",
            std::string("Gemeinsamer Speicher der Serverprozesse nicht angelegt: ") + e.what());
        return 1;
    }
    return 0;
}

// The server processes, the holder of the installation lock and the stop,
// watched in turns: each turn starts what is due, waits a moment for a
// signal, takes the ready bytes of the processes, reaps what ended and acts
// on the signal.
class Supervision {
public:
    Supervision(const Options& o, const sigset_t& sigs, int ready_r, int ready_w, pid_t holder)
        : o_(o),
          sigs_(sigs),
          ready_r_(ready_r),
          ready_w_(ready_w),
          holder_(holder),
          procs_(std::size_t(o.processes)),
          shutdown_timeout_(setting_seconds(o, vk::settings::shutdown_timeout)) {}

    // Until every server process has ended; the launcher's exit status.
    int run(const sigset_t& waits) {
        for (;;) {
            start_due(monotonic_now());
            timespec ts{0, 200 * 1000 * 1000};
            const int sig = sigtimedwait(&waits, nullptr, &ts);
            take_ready();
            reap();
            if (sig == SIGINT || sig == SIGTERM) on_signal(sig);
            if (stopping_ && all_ended()) break;
        }
        if (holder_ > 0) {
            ::kill(holder_, SIGTERM);
            ::waitpid(holder_, nullptr, 0);
        }
        log_summary();
        return rc_;
    }

private:
    void signal_all(int sig) {
        for (ServerProcess& p : procs_)
            if (p.pid > 0) ::kill(p.pid, sig);
    }

    void begin_stop(int sig) {
        // New connections are refused from now on, for every process at
        // once: the socket stops listening (those in its queue are reset)
        // while the processes end the requests they are running.
        if (o_.listen_fd >= 0) ::shutdown(o_.listen_fd, SHUT_RD);
        stopping_ = true;
        stop_began_ = monotonic_now();
        notify_service_manager("STOPPING=1");
        signal_all(sig);
        kill_at_ = monotonic_now() + shutdown_timeout_ + 10.0;
    }

    // The holder again when it ended by itself, and every process whose
    // (re)start is due.
    void start_due(double now) {
        if (stopping_) return;
        if (holder_restart_) {
            // The lock's holder ended by itself: it takes the lock again (a
            // refusal now ends the server below).
            holder_restart_ = false;
            holder_ = start_holder(o_, sigs_, -1);
        }
        for (std::size_t i = 0; i < procs_.size(); ++i) {
            ServerProcess& p = procs_[i];
            if (p.pid > 0 || p.start_at > now) continue;
            p.ready = false;
            p.pid = start_process(o_, int(i), p.started, ready_w_, sigs_);
            // A process that never started is not "restarted" at its
            // first real start: its start-up cleanup still runs.
            if (p.pid > 0) p.started = true;
            if (p.pid < 0) {
                supervisor_log(o_, "ERROR",
                               "Serverprozess " + std::to_string(i) +
                                   " nicht gestartet: " + std::strerror(errno));
                p.start_at = now + p.pause;
            }
        }
    }

    // The ready bytes of the processes (each its index), and the start's
    // events once all of them serve.
    void take_ready() {
        unsigned char buf[64];
        for (ssize_t n; (n = ::read(ready_r_, buf, sizeof buf)) > 0;) {
            for (ssize_t k = 0; k < n; ++k) {
                if (buf[k] >= procs_.size()) continue;
                ServerProcess& p = procs_[buf[k]];
                // The start of a process after it ended is an event of its own.
                if (announced_ && !p.ready && !stopping_)
                    supervisor_log(
                        o_, "INFO",
                        "Serverprozess " + std::to_string(int(buf[k])) + " läuft wieder");
                p.ready = p.ever_ready = true;
                p.pause = 1.0;
            }
        }
        if (!announced_ && std::all_of(procs_.begin(), procs_.end(),
                                       [](const ServerProcess& p) { return p.ready; })) {
            // The start's events, once for all processes.
            announced_ = true;
            supervisor_log(o_, "INFO",
                           "Velkorn-Server läuft auf " + o_.host + ":" + std::to_string(o_.port) +
                               ", alle " + std::to_string(procs_.size()) +
                               " Serverprozesse laufen");
            supervisor_log(o_, "INFO", renderer_choice(o_));
            notify_service_manager("READY=1");
        }
    }

    // Every child that ended since the last turn.
    void reap() {
        int st = 0;
        for (pid_t pid; (pid = ::waitpid(-1, &st, WNOHANG)) > 0;) {
            if (pid == holder_)
                holder_ended(st);
            else
                process_ended(pid, st);
        }
    }

    void holder_ended(int st) {
        holder_ = -1;
        if (stopping_) return;
        if (WIFEXITED(st) && (WEXITSTATUS(st) == 3 || WEXITSTATUS(st) == 4)) {
            supervisor_log(o_, "CRITICAL",
                           "Die Installationssperre der Datenbank ist verloren, "
                           "Server wird beendet");
            rc_ = 1;
            begin_stop(SIGTERM);
        } else {
            supervisor_log(o_, "ERROR",
                           "Halter der Installationssperre beendet (" + status_text(st) +
                               "), er wird neu gestartet");
            holder_restart_ = true;
        }
    }

    void process_ended(pid_t pid, int st) {
        auto it = std::find_if(procs_.begin(), procs_.end(),
                               [pid](const ServerProcess& p) { return p.pid == pid; });
        if (it == procs_.end()) return;
        const int index = int(it - procs_.begin());
        it->pid = -1;
        try {
            kvq::shared::Store gone(o_.store_fd, index);
            gone.reset_process();
            gone.set_running(false);  // new connections go to the others
        } catch (const std::exception&) {
        }
        const bool failed = !WIFEXITED(st) || WEXITSTATUS(st) != 0;
        if (stopping_) {
            if (failed) {
                rc_ = 1;
                ++ended_failed_;
            }
            return;
        }
        if (!it->ever_ready) {
            supervisor_log(o_, "CRITICAL",
                           "Serverprozess " + std::to_string(index) + " konnte nicht starten (" +
                               status_text(st) + "), Server wird beendet");
            rc_ = WIFEXITED(st) && WEXITSTATUS(st) ? WEXITSTATUS(st) : 1;
            begin_stop(SIGTERM);
            return;
        }
        supervisor_log(o_, "ERROR",
                       "Serverprozess " + std::to_string(index) + " (pid " + std::to_string(pid) +
                           ") beendet (" + status_text(st) + "), er wird neu gestartet");
        it->start_at = monotonic_now() + it->pause;
        it->pause = std::min(it->pause * 2, 30.0);
    }

    void on_signal(int sig) {
        if (!stopping_) {
            supervisor_log(
                o_, "INFO",
                "Signal " + std::to_string(sig) + " erhalten, Serverprozesse werden beendet");
            begin_stop(sig);
        } else {
            supervisor_log(o_, "WARNING",
                           "Signal " + std::to_string(sig) +
                               " erneut erhalten, Serverprozesse werden sofort beendet");
            signal_all(sig);
        }
    }

    // While stopping: whether every process has ended; past the deadline the
    // rest are killed.
    bool all_ended() {
        if (std::none_of(procs_.begin(), procs_.end(),
                         [](const ServerProcess& p) { return p.pid > 0; }))
            return true;
        if (monotonic_now() > kill_at_) {
            supervisor_log(o_, "CRITICAL", "Serverprozesse laufen noch, sie werden abgebrochen");
            for (const ServerProcess& p : procs_) killed_ += p.pid > 0;
            signal_all(SIGKILL);
            rc_ = 1;
            kill_at_ = monotonic_now() + 3600;
        }
        return false;
    }

    // One summary of the stop instead of every process's own lines.
    void log_summary() {
        char took[32];
        std::snprintf(took, sizeof took, "%.1f", stopping_ ? monotonic_now() - stop_began_ : 0.0);
        std::string summary = "Server beendet: " + std::to_string(procs_.size()) +
                              " Serverprozesse in " + took + " s";
        if (ended_failed_ > killed_)
            summary += ", " + std::to_string(ended_failed_ - killed_) + " mit Fehler";
        if (killed_) summary += ", " + std::to_string(killed_) + " abgebrochen";
        supervisor_log(o_, rc_ ? "WARNING" : "INFO", summary);
    }

    const Options& o_;
    const sigset_t& sigs_;
    const int ready_r_, ready_w_;
    pid_t holder_;
    std::vector<ServerProcess> procs_;
    const double shutdown_timeout_;
    int rc_ = 0;
    bool stopping_ = false, announced_ = false, holder_restart_ = false;
    double kill_at_ = 0, stop_began_ = 0;
    int ended_failed_ = 0, killed_ = 0;
};

}  // namespace

int supervise(Options& o, const sigset_t& sigs) {
    if (const int opened = open_shared(o); opened != 0) return opened;
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC | O_NONBLOCK) != 0) {
        supervisor_log(o, "CRITICAL", std::string("pipe: ") + std::strerror(errno));
        return 1;
    }
    sigset_t waits = sigs;
    sigaddset(&waits, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &waits, nullptr);
    pid_t holder = -1;
    if (const int held = take_installation(o, sigs, waits, holder); held != 0) return held;
    return Supervision(o, sigs, ready[0], ready[1], holder).run(waits);
}

}  // namespace launcher

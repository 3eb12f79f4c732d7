// VelkornLoginThread: the one thread that logs users in and keeps the
// session tables.  Other threads hand it commands through its class-level
// queue; read_userrights is also called directly by worker threads.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <thread>
#include <unordered_map>

#include "auth/auth.h"
#include "auth/checkpool.h"
#include "auth/login_common.h"
#include "auth/login_thread.h"
#include "auth/password.h"
#include "core.h"
#include "processes/shared.h"
#include "vk/model.h"
#include "vk/pyclass.h"
#include "vk/module.h"
#include "vk/db.h"
#include "vk/setting.h"

namespace kvq {

namespace {

using namespace loginthread;

// ------------------------------------------------------------------ basics

void init(py::object self, py::object kvqserver) {
    // threading.Thread's own constructor has to run before the object is used as a thread, so it
    // comes ahead of the fields set below.
    vk::call_base_init(vk::imported("threading").attr("Thread"), self);
    vk::login_thread(self).set_stopsignal(false);
    vk::login_thread(self).set_kvqserver(kvqserver);
    vk::login_thread(self).set_job(py::none());
    py::dict db;
    vk::login_thread(self).set_db(db);
    py::object connections = vk::server(kvqserver).con().attr("connections");
    for (py::handle key : connections) {
        py::object pobj = connections[key];
        py::object engine = py::getattr(pobj, "engine", py::none());
        // A profile without an engine gets no entry in the table; reconnect returns false for such
        // a profile as well.
        if (engine.is_none()) continue;
        db[pobj.attr("profile")] = engine.attr("connect")();
    }
    vk::Logger(vk::login_thread(self).log())
        .tr(vk::level::DEBUG, "gestartet %s", vk::login_thread(self).name());
}

// Opens the new connection first and puts it into the thread's table only once connect and the
// autocommit option have both worked, so a failure there leaves the old entry in place. The result
// is true only when the SQL layer also recognises the new object as a connection.
bool reconnect(py::object self, py::object profile) {
    vk::Logger log(vk::login_thread(self).log());
    py::object name = vk::login_thread(self).name();
    log.log(vk::level::DEBUG, "%s reconnect", name);
    py::object pobj = vk::server(vk::login_thread(self).kvqserver()).con()[profile];
    py::object engine = py::getattr(pobj, "engine", py::none());
    if (engine.is_none()) return false;
    py::object conn;
    try {
        conn = engine.attr("connect")();
        conn = conn.attr("execution_options")(py::arg("autocommit") = true);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.tr(vk::level::ERROR, "%s Reconnect gescheitert", name);
        return false;
    }
    py::dict db = vk::login_thread(self).db();
    // The profile may have no connection yet; the None that stands for it is ignored by
    // close_quietly.
    py::object old = db.attr("get")(profile, py::none());
    db[profile] = conn;
    // The replaced connection is closed, not left to the pool's mercy.
    if (!old.is(conn)) close_quietly(old);
    if (vk::truthy(sql_module(self).attr("is_connection")(conn))) {
        log.tr(vk::level::WARNING, "%s Reconnect erfolgreich db = %s", name, py::str(conn));
        return true;
    }
    log.tr(vk::level::ERROR, "%s Reconnect gescheitert", name);
    return false;
}

// The check threads of one run of the login thread; they end with it.
// Without a number of threads set, one per core, of which this process's
// share of the cores runs at once: with several server processes the
// cores over the processes that serve now.
struct RunPool {
    auth::CheckPool pool;
    explicit RunPool(unsigned n) : pool(n, n > 0 ? auth::CheckPool::Share() : core_share) {}
    static unsigned core_share() {
        // hardware_concurrency may return 0 when the number of cores is unknown; it then counts as
        // one.
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        shared::Store* st = kvq::store();
        // Whole-number division with a floor of one: 16 cores and 3 serving processes give 5, 2
        // cores and 4 processes give 1 instead of 0.
        return st ? std::max(1u, cores / unsigned(std::max(1, st->serving()))) : cores;
    }
    ~RunPool() {
        // The GIL is given up for the stop, so Python threads that need it can go on meanwhile.
        py::gil_scoped_release nogil;
        pool.stop();
    }
};

// Takes one command at a time from the class-level queue and carries it out on this thread. Each
// pass has two guarded halves, fetching and executing, so an error in either is logged and the
// loop goes on with the next command.
void run(py::object self) {
    vk::Logger log(vk::login_thread(self).log());
    py::object cls = py::type::of(self);
    py::object queue = vk::login_thread(cls).queue();
    py::object empty = vk::imported("queue").attr("Empty");
    const double wait = vk::setting(cls, vk::settings::wait_timeout);
    const double threads = double(vk::setting(cls, vk::settings::check_threads));
    // The fraction is cut off: 2.7 gives 2 threads, while 0.5 gives 0 and so the sizing by cores.
    RunPool checks(threads >= 1 ? unsigned(threads) : 0u);
    while (!vk::login_thread(self).stopsignal()) {
        // Clearing the job first means that a failed or timed-out fetch leaves None, which the
        // check below skips; otherwise the previous command's arguments would still stand there.
        vk::login_thread(self).set_job(py::none());
        py::object cmd = py::none();
        try {
            // Waits at most `wait` seconds and then raises queue.Empty, so that an idle thread
            // still gets to look at its stop signal.
            py::object item = queue.attr("get")(true, wait);
            // PySequence_Tuple returns a new reference, hence the steal; a null result means that
            // a Python error is already set, which is thrown on as a C++ exception.
            py::tuple pair = py::reinterpret_steal<py::tuple>(PySequence_Tuple(item.ptr()));
            if (!pair) throw py::error_already_set();
            if (pair.size() != 2) {
                vk::raise_with(PyExc_ValueError, "a command is a pair (name, arguments)");
            }
            cmd = pair[0];
            vk::login_thread(self).set_job(pair[1]);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            // An empty queue is the normal idle case and is not logged as an error. What else goes
            // wrong in the fetch, such as an item that is no pair, is.
            if (e.matches(empty)) {
                if (vk::login_thread(self).stopsignal()) {
                    log.tr(vk::level::INFO, "%s Stopsignal erhalten, Queue leer, beende Thread",
                           vk::login_thread(self).name());
                    break;
                }
            } else {
                log.trace_tr(vk::level::ERROR, e, "Fehler  bei get_next_job");
            }
        }
        py::object job = vk::login_thread(self).job();
        // This also drops a command whose arguments are empty, for example an empty tuple.
        if (!vk::truthy(job)) continue;
        try {
            if (!py::isinstance<py::str>(cmd)) continue;
            std::string c = cmd.cast<std::string>();
            if (c == "login") {
                login_queued(self, job, checks.pool, queue);
            } else if (c == "login_checked") {
                py::object resume = py::tuple(job)[0];
                // A false result hands the command back: it goes to the end of the queue, and the
                // short sleep, without the GIL, keeps this thread from fetching it again at once.
                if (!vk::truthy(resume(self))) {
                    queue.attr("put")(py::make_tuple(cmd, job));
                    sleep_s(0.01);  // so that its own thread takes it
                }
            } else if (c == "replace_sock") {
                // Here the job is a tuple spread over the parameters, whereas clear_authlist gets
                // the job itself as its single argument.
                self.attr("replace_sock")(*job);
            } else if (c == "clear_authlist") {
                self.attr("clear_authlist")(job);
            } else if (c == "remove_userkey") {
                self.attr("remove_userkey")(*job);
            } else if (c == "end_edit_marks") {
                self.attr("end_edit_marks")(*job);
            }
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log.trace_tr(vk::level::ERROR, e, "Fehler in VelkornLoginThread %s",
                         vk::login_thread(self).name());
        }
    }
    log.tr(vk::level::DEBUG, "%s stopped", vk::login_thread(self).name());
}

}  // namespace

void init_login(py::module_ m) {
    py::object thread = vk::imported("threading").attr("Thread");
    vk::ClassBuilder b(m, "VelkornLoginThread", thread);
    b.doc("The central authentication thread: authentication requests reach it through its queue.");
    // per-process: the login thread's own queue, fed by this process's connector
    b.attr("queue", vk::imported("queue").attr("Queue")(0));
    // per-process: guards the session dicts, this process's view of the store's sessions
    b.attr("authlock", vk::imported("threading").attr("Lock")());
    b.attr("log", vk::class_logger("Main.VelkornLoginThread", vk::level::INHERIT));
    // Waits and pauses; tests shorten them.
    // Login delays, password-check threads and bounds: vk/settings.h.
    b.settings();
    b.def("__init__", &init, py::arg("kvqserver"));
    b.def("reconnect", &reconnect, py::arg("_profile"));
    b.def("run", &run);
    // Only sets the flag and returns without waiting for the thread. An idle thread notices it
    // when its current wait on the queue runs out, a busy one after the command in hand.
    b.def("shutdown", [](py::object self) { vk::login_thread(self).set_stopsignal(true); });
    b.def("login", &login, py::arg("userkey"), py::arg("username"), py::arg("userpass"),
          py::arg("sock"), py::arg("profile"), py::arg("lang"));
    b.def("check_adlogin", &check_adlogin, py::arg("username"), py::arg("typedname"),
          py::arg("password"), py::arg("con"), py::arg("sock"));
    b.def("clear_authlist", &clear_authlist, py::arg("sock"));
    b.def("remove_userkey", &remove_userkey, py::arg("profile"), py::arg("userkey"));
    b.def("end_edit_marks", &end_edit_marks, py::arg("profile"), py::arg("userid"),
          py::arg("gdocids"));
    b.def("replace_sock", &replace_sock, py::arg("userkey"), py::arg("sock"), py::arg("profile"));
    // Adds clear_state, which works on the same per-profile connections as the login thread.
    add_resubmission_rebuild(b);
    // Without `db` the rights are read over this thread's own connection to the profile; a caller
    // on another thread can pass the connection it uses itself.
    b.def("read_userrights", &read_userrights, py::arg("userid"), py::arg("profile"),
          py::arg("db") = py::none());
    b.finish();
}

}  // namespace kvq

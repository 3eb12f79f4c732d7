// VelkornWorkerThread: the dispatch loop, the general error answer, the
// reconnect of a profile's connection and the external program runner.
#include <malloc.h>
#include <pybind11/stl.h>

#include <optional>
#include <system_error>

#include "core.h"
#include "worker/dblink.h"
#include "worker/handler.h"
#include "worker/jobqueue.h"
#include "sockets/pysock.h"
#include "worker/requests.h"
#include "worker/runner.h"
#include "worker/share.h"
#include "processes/shared.h"
#include "vk/log.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"
#include "vk/reqtypes.h"
#include "vk/translate.h"
#include "vk/module.h"
#include "worker/bind.h"
#include "worker/handlers.h"
#include "vk/text.h"
#include "vkproc/api.h"
#include "vk/setting.h"

namespace kvq {

namespace {

py::object ec(py::handle m, const char* name) { return m.attr(name); }

void set_error(py::handle job, py::object code) { vk::req(job).set_error(code); }

// The job's error text goes to the client in a json answer: it never
// carries the worker's name, which the log line puts beside it.
void log_errortext(const vk::Logger& log, py::handle job, py::handle name) {
    log.error("%s %s", name, vk::req(job).errortext_object());
}

// Resolves the operation that serves `job`; none when there is none.
// `rt`: the job's request type as read from it (None when it has none).
py::object find_operation(py::object self, py::object job, py::object rt, std::string& name) {
    py::object tasks = vk::req(job, vk::or_none).tasks();
    if (!tasks.is_none() && vk::truthy(tasks) && py::len(tasks) > 0) {
        py::object task = tasks[py::int_(0)];
        py::object t = py::getattr(task, VK_NAME("task"), py::none());
        name = t.is_none() ? std::string() : py::str(t).cast<std::string>();
        // Task names reach the processing object's task operations only,
        // never a request handler of the worker (whose session check the
        // request's own type decided).
        py::object proc = vk::worker(self).kvqProcessing();
        py::object ops = vk::worker(self).task_operations();
        if (!name.empty() && vk::contains(ops, py::str(name))) {
            // A name of the task operations: few, and the code's own.
            py::object op = py::getattr(proc, vk::name(name.c_str()), py::none());
            if (op.is_none()) return op;
            vk::processing(proc).set_job(job);
            return op;
        }
        return py::none();
    }
    name = (rt.is_none() || !py::isinstance<py::str>(rt)) ? std::string() : rt.cast<std::string>();
    if (name.empty()) {
        if (!rt.is_none()) name = py::str(rt).cast<std::string>();
        return py::none();
    }
    // The row of worker/handlers.cpp that serves the type.
    const HandlerRow* row = find_handler(name);
    if (!row) return py::none();
    // Internal job types come only from jobs that the server queued itself.
    if (vk::reqtypes::is_internal(vk::reqtypes::find(row->name)) &&
        !vk::req(job, vk::or_none).sock().is_none())
        return py::none();
    // Through the method the row was bound as (a test may have replaced
    // it); the row's name is the code's own text, so its interned form is
    // found by its address.
    return py::getattr(self, vk::name(row->name.data()), py::none());
}

void general_answer(py::object self, py::handle m, py::object job, const vk::Logger& log,
                    py::handle name) {
    py::object sock = vk::req(job, vk::or_none).sock();
    py::object answer = py::none();
    py::object param = vk::req(job, vk::or_none).parameter();
    if (!param.is_none() && vk::truthy(param)) {
        if (py::isinstance<py::str>(param)) {
            param = vk::split(param, ";");
            vk::req(job).set_parameter(param);
        }
        if (py::isinstance<py::list>(param) && vk::contains(param, py::str("asjson"))) {
            answer = refusal(vk::req(job).errortext_object()).parameter("json").bytes(m);
        }
    }
    // A request that could not reach its database says so (the log has
    // named the profile and the reason already).
    py::object code = vk::req(job).error();
    bool no_db = code.equal(ec(m, "EC_NORECONNECT")) || code.equal(ec(m, "EC_NODATABASEENGINE"));
    if (answer.is_none() && no_db) {
        answer = refusal(no_database_text())
                     .userid(0)
                     .gdocid(vk::req(job, vk::or_none).gdocid())
                     .bytes(m);
    } else if (answer.is_none()) {
        log.error("%s Allgemeiner Serverfehler im Workerthread", name);
        answer = refusal(vk::tr("Allgemeiner Serverfehler"))
                     .userid(0)
                     .gdocid(vk::req(job, vk::or_none).gdocid())
                     .bytes(m);
    }
    try {
        sock.attr(VK_NAME("sendall"))(answer);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.tr(vk::level::WARNING, "%s Client scheint weg zu sein, Empfangen wird abgebrochen",
               name);
    }
    (void)self;
}

// With several server processes: the user and rights of a session entered
// on another process are read on its first request here, and what another
// process changed in the profile's configuration (its generations in the
// store, see server/README.md "State shared between processes") is read
// again before the request uses it: users and rights, the archive table,
// the columns of the index tables and the state columns, the grid-field
// library's columns.
void own_session_tables(py::object self, py::handle m, py::handle job, py::handle profile) {
    shared::Store* st = store();
    if (!st || !vk::req(job, vk::or_none).has_session()) return;
    py::object srv = vk::worker(self).kvqserver();
    py::object login = vk::server(srv).kvqLogin();
    py::object db = vk::worker(self).db()[profile];
    const std::string prof = py::str(profile).cast<std::string>();
    py::object workers = m.attr(VK_NAME("VelkornWorkerThread"));
    py::object seen = vk::worker(workers).generations();
    auto noted = [&](int kind) {
        return seen.attr(VK_NAME("get"))(py::make_tuple(profile, kind), py::int_(0))
            .equal(py::int_(st->generation(prof, kind)));
    };
    // The common case: nothing changed since this process read it.
    const bool current = noted(shared::kRightsGeneration) && noted(shared::kArchivesGeneration) &&
                         noted(shared::kColumnsGeneration) && noted(shared::kGridGeneration);
    // Otherwise one worker of the process reads again what moved, and the
    // others wait for it: a worker that went on while another was still
    // reading would use the state of before (a save of a field that the
    // administration just added failed on the index table's old columns).
    std::optional<LockHold> reading;
    if (!current) reading.emplace(vk::worker(workers).generationlock());
    // True (once per process) when the generation of `kind` moved on since
    // this process read it; the new one is noted before the reading, so a
    // change made meanwhile is read again next time.
    auto moved = [&](int kind) {
        if (current) return false;
        py::object key = py::make_tuple(profile, kind);
        py::int_ gen(st->generation(prof, kind));
        if (seen.attr(VK_NAME("get"))(key, py::int_(0)).equal(gen)) return false;
        seen[key] = gen;
        return true;
    };
    if (moved(shared::kRightsGeneration)) {
        // The user records (flags, administrator) and rights of every user
        // this process serves.
        py::object users = vk::server(srv).user()[profile];
        py::object reader = vk::server(srv).con().attr(VK_NAME("connections"))[profile];
        for (py::handle uid : py::list(users.attr(VK_NAME("keys"))())) {
            py::object user = vk::proc::read_user(
                reader, {.db = db, .userid = uid, .logid = vk::worker(self).name()});
            if (!user.is_none()) users[uid] = user;
        }
        for (py::handle uid :
             py::list(vk::server(srv).userrights()[profile].attr(VK_NAME("keys"))()))
            login.attr(VK_NAME("read_userrights"))(uid, profile, py::arg("db") = db);
    }
    if (moved(shared::kArchivesGeneration)) {
        py::object archives = vk::server(srv, vk::or_none).archives();
        if (!archives.is_none() && vk::contains(archives, profile)) {
            archives[profile].attr(VK_NAME("clear"))();
            fill_archives(self, m);
        }
    }
    if (moved(shared::kColumnsGeneration)) {
        LockHold hold(vk::worker(m.attr(VK_NAME("VelkornWorkerThread"))).altertablelock());
        reload_columns(vk::server(srv).con()[profile], db);
    }
    // The grid-field library of this process reads its columns again.
    if (moved(shared::kGridGeneration) && vk::truthy(vk::server(srv, vk::or_none).gridfunc()) &&
        py::hasattr(srv, VK_NAME("gridload"))) {
        LockHold hold(vk::worker(m.attr(VK_NAME("VelkornWorkerThread"))).gridfieldlock());
        vk::server(srv).gridload()();
    }
    reading.reset();
    py::object uid = vk::req(job).userid();
    if (vk::contains(vk::server(srv).user()[profile], uid)) return;
    py::object user =
        vk::proc::read_user(vk::server(srv).con().attr(VK_NAME("connections"))[profile],
                            {.db = db, .userid = uid, .logid = vk::worker(self).name()});
    if (!user.is_none()) vk::server(srv).user()[profile][uid] = user;
    login.attr(VK_NAME("read_userrights"))(uid, profile, py::arg("db") = db);
}

// The waiting side of the loop: the next job of the worker's queue, or null
// when a wait brought none.
struct JobSource {
    py::object self, q, empty, wait, get;
    JobQueue* jobs;  // the module's own queue, asked directly (any other through its get)
    double wait_s;
    vk::Logger log;
    py::object name;

    JobSource(py::object s, const vk::Logger& l, py::object n)
        : self(std::move(s)), log(l), name(std::move(n)) {
        q = vk::worker(self).queue();
        empty = vk::imported("queue").attr(VK_NAME("Empty"));
        wait_s = vk::setting(self, vk::settings::worker_queue_wait);
        wait = py::float_(wait_s);
        get = q.attr(VK_NAME("get"));
        jobs = job_queue_of(q);
    }
    // `wake`: the connector's waker that the job before left due (may be
    // null), woken as the GIL is let go for the wait.
    py::object next(Waker* wake) {
        try {
            if (jobs) return jobs->get(wait_s, wake);
            if (wake) wake->wake();
            return get(py::bool_(true), wait);
        } catch (py::error_already_set& err) {
            vk::recover(err);
            if (!err.matches(empty))
                log.trace_tr(vk::level::ERROR, err, "%s Fehler bei get_next_job", name);
            return py::object();
        }
    }
    // Looked at when a wait brought no job.
    bool stop_requested() const {
        if (!vk::worker(self).stopsignal()) return false;
        log.tr(vk::level::INFO, "%s Stopsignal erhalten, Queue leer, beende Thread", name);
        return true;
    }
};

// The database link of the job's profile before its request: also a link
// that the server closed while it lay idle (a restart, KILL) is replaced,
// so that the request runs whole on the fresh one.  Without a link the job
// gets its error code and text.
void ensure_link(py::object self, py::handle m, py::handle job, py::handle profile,
                 const vk::Logger& log, py::handle name) {
    if (link_usable(vk::worker(self).db()[profile])) return;
    py::object srv = vk::worker(self).kvqserver();
    py::object prof = vk::server(srv).con()[profile];
    if (!py::getattr(prof, VK_NAME("engine"), py::none()).is_none()) {
        if (!vk::truthy(self.attr(VK_NAME("reconnect"))(profile))) {
            // once per outage at error level (reconnect logged it)
            log.tr(in_outage(srv, profile) ? vk::level::DEBUG : vk::level::ERROR,
                   "%s Reconnect zu Datenbank fehlgeschlagen.", name);
            set_error(job, ec(m, "EC_NORECONNECT"));
        }
    } else {
        log.tr(vk::level::ERROR, "%s Datenbank-Engine steht nicht zur Verfügung.", name);
        set_error(job, ec(m, "EC_NODATABASEENGINE"));
    }
    if (!vk::truthy(vk::req(job).error())) return;
    vk::req(job).set_errortext(vk::tr("Keine Verbindung zu Datenbank, Funktion wird abgebrochen."));
    if (in_outage(srv, profile))
        log.debug("%s %s", name, vk::req(job).errortext_object());
    else
        log_errortext(log, job, name);
}

// Runs the operation that serves the job, or marks the job with "function
// not found".
void dispatch(py::object self, py::handle m, py::object job, py::object rt, py::handle profile,
              const vk::Logger& log, py::handle name) {
    std::string opname;
    py::object op = find_operation(self, job, rt, opname);
    if (!op.is_none()) {
        own_session_tables(self, m, job, profile);
        op();
        return;
    }
    set_error(job, ec(m, "EC_FUNCTIONNOTFOUND"));
    // The name comes from the client: escaped, and named even when the
    // reader dropped it (an internal job type).
    py::object shown =
        opname.empty() ? py::object(py::str("(ohne Namen)")) : log_text(py::str(opname));
    vk::req(job).set_errortext(
        vk::pformat(vk::tr("Die Funktion %s konnte nicht gefunden werden"), py::make_tuple(shown)));
    log_errortext(log, job, name);
}

// However a job ends, its connection may send its next request: as soon as
// its answer is out (the client's next request may then be read at once),
// at the latest when the pass ends.  A connector that waits for the end
// (bytes came meanwhile) is woken through `due` once the worker lets the
// GIL go for its next wait, so that it does not wake only to wait for it.
struct RequestEnd {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<Waker>& due;
    void now() {
        if (conn)
            if (auto w = conn->end_request_later()) {
                if (due && due != w) due->wake();
                due = std::move(w);
            }
        conn.reset();
    }
    // Wakes the connector now (before work that may take long).
    void wake_now() {
        if (due) due->wake();
        due.reset();
    }
    ~RequestEnd() { now(); }
};

// The waker left due when the loop ends.
struct DueWake {
    std::shared_ptr<Waker> w;
    ~DueWake() {
        if (w) w->wake();
    }
};

// An answer built in memory at least this large (a search near its byte
// bound) leaves its many small blocks freed in the middle of the heaps,
// which the allocator keeps (keep_freed_memory only gives back the top and
// large blocks): they go back to the system once it is out, so that a burst
// of such answers does not stay resident.  A transfer's file is sent from
// the disk and builds nothing.
constexpr unsigned long long kLargeAnswer = 4ull << 20;

// What a job's pass ends with: no answer yet (serve it), or dropped.
enum class Pass { Serve, Dropped };

// The steps before the handler: the link, a client that has gone, the
// transfer's admission.
Pass prepare(py::object self, py::handle m, py::object job, py::handle rt, py::handle profile,
             const RequestEnd& done, TransferGuard& transfer, const vk::Logger& log,
             py::handle name) {
    ensure_link(self, m, job, profile, log, name);
    if (done.conn && (done.conn->closed() || done.conn->peer_gone())) {
        // The client has gone: its queued work is dropped.
        log.tr(vk::level::DEBUG, "%s Client nicht mehr verbunden, Job verworfen", name);
        return Pass::Dropped;
    }
    if (!vk::truthy(vk::req(job).error()) && !transfer.admit(self, m, job, rt))
        return Pass::Dropped;
    return Pass::Serve;
}

void worker_run(py::object self, py::handle m) {
    vk::worker(self).set_running(true);
    vk::Logger log(vk::worker(self).log());
    py::object name = vk::worker(self).name();
    JobSource source(self, log, name);
    const py::object zero = py::int_(0);
    // Every job that was taken goes there once, served or failed.
    auto finished = [&self](py::handle job) {
        py::object q = vk::server(vk::worker(self).kvqserver()).resultqueue();
        PyObject* r = PyObject_CallMethodOneArg(q.ptr(), VK_NAME("put").ptr(), job.ptr());
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
    };
    DueWake due;
    const bool grown = vk::worker(self).grown();
    struct Ended {
        bool grown;
        ~Ended() {
            if (grown) grown_transfer_worker_ended();
        }
    } ended{grown};
    for (;;) {
        vk::worker(self).set_job(py::none());
        vk::worker(self).set_timeout(zero);
        py::object job = source.next(due.w.get());
        due.w.reset();
        if (!job) {
            if (source.stop_requested() || grown) break;
            continue;
        }
        RequestEnd done{conn_of(vk::req(job, vk::or_none).sock()), due.w};
        // What the connection had written before the job: anything after it
        // is the job's answer (Conn::answered_since).
        const unsigned long long sent_before = done.conn ? done.conn->sent() : 0;
        py::object profile = py::none();
        // A transfer holds its user's slot until it ends, and runs at a
        // minimum rate.
        TransferGuard transfer;
        try {
            // Its type is read once; nothing below changes it before the handler runs.
            const py::object rt = vk::req(job, vk::or_none).reqtype();
            transfer.hold(job, rt);
            vk::worker(self).set_job(job);
            if (log.enabled(vk::level::DEBUG)) {
                py::object sock = vk::req(job, vk::or_none).sock();
                log.tr(vk::level::DEBUG, "%s Job entgegen genommen <%s>", name,
                       py::str("0x%x").attr(VK_NAME("__mod__"))(
                           vk::imported("builtins").attr(VK_NAME("id"))(sock)));
            }
            profile = vk::req(job).profile();
            if (prepare(self, m, job, rt, profile, done, transfer, log, name) == Pass::Dropped) {
                transfer.release();
                done.now();
                finished(job);
                continue;
            }
            if (!vk::truthy(vk::req(job).error())) dispatch(self, m, job, rt, profile, log, name);
        } catch (py::error_already_set& err) {
            vk::recover(err);  // an interrupt ends the worker, never one job
            // A commit whose answer was lost has logged it and ended the
            // client's connection: no answer may follow.
            if (!err.matches(mod().outcome_unknown_type)) {
                log.trace_tr(vk::level::ERROR, err, "Fehler in WorkerThread %s", name);
                // A database link lost in the request is said as that.
                py::object conn =
                    profile.is_none()
                        ? py::object(py::none())
                        : py::object(vk::worker(self).db().attr(VK_NAME("get"))(profile));
                set_error(job,
                          ec(m, lost_link(err, conn) ? "EC_NORECONNECT" : "EC_WORKERTHREADERROR"));
            }
        }
        if (vk::truthy(vk::req(job).error()) && !vk::req(job, vk::or_none).sock().is_none()) {
            // A handler that failed after it had answered gets no second
            // answer: the client would take it for its next request's.
            if (done.conn && done.conn->answered_since(sent_before))
                log.tr(vk::level::WARNING,
                       "%s Fehler nach der Antwort, keine weitere Antwort gesendet", name);
            else
                general_answer(self, m, job, log, name);
        }
        // The answer is out: the connection may bring its next request.
        transfer.release();
        const bool large =
            done.conn && !transfer.moved_file() && done.conn->sent() - sent_before >= kLargeAnswer;
        done.now();
        if (large) {
            py::gil_scoped_release nogil;
            ::malloc_trim(0);
        }
        if (vk::req(job, vk::or_none).need_reconnect()) {
            done.wake_now();
            self.attr(VK_NAME("reconnect"))(vk::req(job).profile());
        }
        finished(job);
    }
    log.tr(vk::level::DEBUG, "%s stopped", name);
    vk::worker(self).set_running(false);
}

py::object timeoutprocess(py::object self, py::object args, py::object timeout) {
    std::vector<std::string> argv;
    for (auto a : args) argv.push_back(py::str(a).cast<std::string>());
    long limit = long(timeout.cast<double>() * 10.0);
    RunResult r;
    try {
        py::gil_scoped_release nogil;
        r = run_program(argv, limit);
    } catch (const std::system_error& e) {
        int code = e.code().value();
        py::object err = py::reinterpret_borrow<py::object>(PyExc_OSError)(
            code, std::string(std::strerror(code)), argv.empty() ? std::string() : argv[0]);
        PyErr_SetObject(PyExc_OSError, err.ptr());
        throw py::error_already_set();
    }
    if (r.timed_out) {
        std::string joined;
        for (std::size_t i = 0; i < argv.size(); ++i) joined += (i ? " " : "") + argv[i];
        vk::Logger(vk::worker(self).log())
            .tr(vk::level::ERROR, "%s process timeout (%s)", vk::worker(self).name(), joined);
    }
    py::object out = py::bytes(r.out).attr(VK_NAME("decode"))("cp1252");
    py::object err = py::bytes(r.err).attr(VK_NAME("decode"))("cp1252");
    return py::make_tuple(py::bool_(r.timed_out),
                          r.timed_out ? py::object(py::none()) : py::object(py::int_(r.exit_code)),
                          py::make_tuple(out, err));
}

}  // namespace

// Text of a connection for the log: its kind and identity only (the
// connection's own text could carry its URL).
py::object conn_text(py::handle c) {
    return py::str("<%s 0x%x>")
        .attr(VK_NAME("__mod__"))(py::make_tuple(py::type::handle_of(c).attr(VK_NAME("__name__")),
                                                 vk::imported("builtins").attr(VK_NAME("id"))(c)));
}

py::object open_autocommit(py::handle engine) {
    py::object c = engine.attr(VK_NAME("connect"))();
    py::object r = c.attr(VK_NAME("execution_options"))(py::arg("autocommit") = true);
    return r.is_none() ? c : r;
}

namespace {

void worker_init(py::object self, py::object kvqserver, py::object classifier, py::handle m) {
    vk::call_base_init(vk::imported("threading").attr(VK_NAME("Thread")), self);
    vk::worker(self).set_classifier(classifier);
    vk::worker(self).set_stopsignal(false);
    vk::worker(self).set_kvqserver(kvqserver);
    vk::worker(self).set_running(false);
    vk::worker(self).set_starting(true);
    // The files of unfinished transfers are noted in the server's own
    // folder, where the next start finds them (see upload.h).
    py::object home = vk::server(kvqserver, vk::or_none).mypath();
    if (!home.is_none() && vk::truthy(home))
        set_transfer_journal(py::str(home).cast<std::string>() + "/.transfers");
    vk::Logger log(vk::worker(self).log());
    py::object name = vk::worker(self).name();
    vk::worker(self).set_kvqocr(m.attr(VK_NAME("KvqTessOCR"))(
        py::arg("logid") = name + py::str("-ocr"), py::arg("logger") = log));
    py::object urr = vk::server(kvqserver, vk::or_none).useremoterenderer();
    if (urr.ptr() == Py_False) {
        // The launcher says it once for all workers.
        log.tr(vk::level::DEBUG, "%s verwende lokalen Renderer", name);
        py::object cfg = vk::imported("os.path").attr(VK_NAME("join"))(
            vk::server(kvqserver).mypath(), "renderer.cfg");
        try {
            vk::worker(self).set_renderer(
                m.attr(VK_NAME("Renderer")).attr(VK_NAME("Renderer"))(cfg));
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log.tr(vk::level::CRITICAL,
                   "%s Renderer konnte nicht gestartet werden. Server kann keine Voransichten "
                   "rendern!",
                   name);
            log.tr(vk::level::CRITICAL, "%s Configfile %s vorhanden ?", name, cfg);
        }
    }
    if (vk::server(kvqserver, vk::or_none).get_annotext().is_none() &&
        !vk::worker(self, vk::or_none).annotext_missing_noted()) {
        // Saved annotations then keep the text that was stored with them.
        // per-process: logged once per process
        vk::worker(py::type::of(self)).set_annotext_missing_noted(true);
        log.tr(vk::level::INFO,
               "%s Keine Annotationstext-Bibliothek: Annotationstexte werden nicht erneuert", name);
    }
    vk::worker(self).set_timeout(py::int_(0));
    vk::worker(self).set_job(py::none());
    log.tr(vk::level::DEBUG, "%s gestartet...", name);
    py::dict db, search_db, search_engine;
    vk::worker(self).set_db(db);
    vk::worker(self).set_search_db(search_db);
    vk::worker(self).set_search_engine(search_engine);
    py::object con = vk::server(kvqserver).con();
    py::object sql = m.attr(VK_NAME("velkorn_proc")).attr(VK_NAME("sql"));
    for (auto key : con.attr(VK_NAME("connections"))) {
        py::object prof = con[key];
        py::object engine = py::getattr(prof, VK_NAME("engine"), py::none());
        if (!engine.is_none()) {
            py::object c = open_autocommit(engine);
            if (!vk::truthy(sql.attr(VK_NAME("is_connection"))(c)))
                vk::raise_with(m.attr(VK_NAME("DatabaseConError")), prof.attr(VK_NAME("confile")));
            db[key] = c;
            log.debug("%s db = %s", name, conn_text(c));
        }
        // Search connections use the profile's application account: the
        // search account ("suuser") is the desktop program's, which may run
        // its resubmission watch and nothing of the search.
        py::object url = vk::proc::makeconstr(prof, vk::con(prof).user(), vk::con(prof).password());
        py::object args = vk::proc::makeconargs(prof);
        py::object eng = sql.attr(VK_NAME("create_engine"))(
            url, py::arg("pool_size") = 10, py::arg("max_overflow") = 10,
            // not a setting: the engine's keyword; the search links keep an hour
            py::arg("pool_pre_ping") = true, py::arg("pool_recycle") = 3600.0,
            py::arg("autocommit") = true, py::arg("connect_args") = args);
        search_engine[key] = eng;
        try {
            search_db[key] = eng.attr(VK_NAME("connect"))();
        } catch (py::error_already_set& err) {
            vk::recover(err);
            log.exception(err, "Fehler bei Verbindung mit der Datenbank");
            vk::raise_with(m.attr(VK_NAME("DatabaseNotConnectedError")), key);
        }
    }
    py::object proc = m.attr(VK_NAME("velkorn_proc"));
    vk::worker(self).set_kvqProcessing(proc.attr(VK_NAME("VelkornDocProcessing"))(
        con, py::arg("_con_db") = db, py::arg("name") = name,
        py::arg("_gridfieldlock") = vk::worker(self).gridfieldlock(),
        py::arg("_gridfunc") = vk::server(kvqserver, vk::or_none).gridfunc()));
    // The workflow processing keeps the worker's map itself and adds "main" to it.
    vk::worker(self).set_kvqWorkflow(proc.attr(VK_NAME("VelkornWorkflowProcessing"))(
        con, py::arg("_con_db") = db, py::arg("name") = name));
    vk::worker(self).set_SearchProc(proc.attr(VK_NAME("VelkornSearchProcessing"))(
        con, py::arg("_con_db") = search_db, py::arg("name") = name));
    fill_archives(self, m);
}

bool worker_reconnect(py::object self, py::object profile, py::handle m) {
    vk::Logger log(vk::worker(self).log());
    py::object name = vk::worker(self).name();
    log.debug("%s reconnect", name);
    py::object con = vk::server(vk::worker(self).kvqserver()).con();
    py::object engine = py::getattr(con[profile], VK_NAME("engine"), py::none());
    if (engine.is_none()) return false;
    py::object c;
    py::object srv = vk::worker(self).kvqserver();
    try {
        c = open_autocommit(engine);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        // The error's text names the server and the cause, never the password.
        py::object reason = py::str(e.value());
        bool first = note_outage(srv, profile, reason, vk::worker(self).log());
        log.tr(first ? vk::level::ERROR : vk::level::DEBUG, "%s Reconnect gescheitert", name);
        return false;
    }
    if (!vk::truthy(m.attr(VK_NAME("velkorn_proc"))
                        .attr(VK_NAME("sql"))
                        .attr(VK_NAME("is_connection"))(c))) {
        log.tr(vk::level::ERROR, "%s Reconnect gescheitert", name);
        return false;
    }
    py::object db = vk::worker(self).db();
    py::object old = db.attr(VK_NAME("get"))(profile);
    db[profile] = c;
    log.tr(vk::level::WARNING, "%s Reconnect erfolgreich db = %s", name, conn_text(c));
    note_reachable(srv, profile, vk::worker(self).log());
    if (profile.equal(con.attr(VK_NAME("main")).attr(VK_NAME("profile")))) {
        // The document and workflow processing share the worker's map; the
        // search processing keeps its own connection (its engine's pool
        // replaces a broken link by itself).
        vk::processing(vk::worker(self).kvqProcessing()).db()["main"] = c;
        vk::processing(vk::worker(self).kvqWorkflow()).db()["main"] = c;
    }
    // The old connection is given back rather than left open.
    if (!old.is_none() && !old.is(c)) {
        try {
            old.attr(VK_NAME("close"))();
        } catch (py::error_already_set& e) {
            vk::recover(e);  // a link that will not close is dropped all the same
        }
    }
    return true;
}

}  // namespace

py::object init_worker(py::module_ m) {
    py::object threading = vk::imported("threading");
    vk::ClassBuilder b(m, "VelkornWorkerThread", threading.attr(VK_NAME("Thread")));
    b.doc(
        "Provides every function that the server can carry out; the requests (kvqReq objects) are "
        "put "
        "into the queue of the worker threads.");
    // Unbounded FIFO with the calls of the standard library's queue.Queue
    // (maxsize 0, task_done, join) that the administration handler and other
    // callers of the request queue know; the worker idle last takes the next
    // job (worker/jobqueue.h).
    b.attr("queue", py::reinterpret_borrow<py::object>(mod().job_queue_type)());
    b.attr("log", vk::class_logger("Main.VelkornWorkerThread", vk::level::INHERIT));
    // inventory: locks around database and storage changes (the shared ones become the store's
    // SharedLocks at start; cachelock, classifierlock and generationlock guard this process's own
    // tables)
    for (const char* l :
         {"cachelock", "in_progresslock", "auditprooflock", "annolock", "gridfieldlock",
          "refreshlock", "altertablelock", "classifierlock", "generationlock"})
        b.attr(l, threading.attr(VK_NAME("Lock"))());
    // One re-seed of the process-wide generator from the system's randomness.
    vk::imported("random").attr(VK_NAME("seed"))();
    // The request types the worker serves: the rows of its handler table
    // (worker/handlers.cpp), each bound as the method of its name.
    py::list names;
    for (const HandlerRow* h = handlers_begin(); h != handlers_end(); ++h)
        names.append(py::str(h->name.data(), h->name.size()));
    b.attr("handlers", py::reinterpret_steal<py::object>(PyFrozenSet_New(names.ptr())));
    b.attr("task_operations", py::make_tuple("tasks_to_queue"));
    // A transfer worker started beyond transfer_workers (net/share.h) ends
    // once a wait for a job brings none.
    // per-process: the thread's own
    b.attr("grown", py::bool_(false));
    // per-process: the generation of each (profile, kind of configuration)
    // this process has read (several server processes only; rule 2 of the
    // inventory)
    b.attr("generations", py::dict());
    // Transfer workers and their bounds, the search cap, image and job
    // bounds, upload, mail and edit-mark settings: vk/settings.h.
    b.settings();
    py::handle mh = m;
    b.def(
        "__init__",
        [mh](py::object self, py::object kvqserver, py::object classifier) {
            worker_init(self, kvqserver, classifier, mh);
        },
        py::arg("kvqserver"), py::arg("classifier") = py::none());
    b.def(
        "reconnect",
        [mh](py::object self, py::object profile) { return worker_reconnect(self, profile, mh); },
        py::arg("profile"));
    b.def("run", [mh](py::object self) { worker_run(self, mh); });
    b.def("shutdown", [](py::object self) { vk::worker(self).set_stopsignal(true); });
    b.def("_timeoutprocess", &timeoutprocess, py::arg("args"), py::arg("timeout") = 120);
    bind_handlers(b, mh);
    add_access_checks(b, mh);
    add_edit_requests(b, mh);
    add_search_requests(b, mh);
    add_download(b, mh);
    add_storage(b, mh);
    add_mail(b, mh);
    add_resub(b, mh);
    add_dlm_requests(b, mh);
    add_directory_requests(b, mh);
    add_field_transfer(b, mh);
    add_move_requests(b, mh);
    add_document_files(b, mh);
    add_admin_requests(b, mh);
    add_client_packages(b, mh);
    return b.finish();
}

}  // namespace kvq

// One transaction around a writing request (see atomic.h).
#include "worker/atomic.h"

#include "core.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/db.h"
#include "sockets/pysock.h"

namespace kvq {

namespace {

std::uint64_t counter(py::handle conn, const char* name) {
    return py::getattr(conn, name, py::int_(0)).cast<std::uint64_t>();
}

py::object link_of(py::handle conn) {
    return py::getattr(conn, VK_NAME("connection_id"), py::none());
}

// The worker thread's row of the outcome table: process and thread.
std::string thread_slot() { return std::to_string(::getpid()) + ":" + std::to_string(::gettid()); }

unsigned long long new_txid() {
    // per-process: a random source per thread
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return rng() >> 1;  // fits a signed BIGINT
}

}  // namespace

// per-process: a setting, the same in every process
double Atomic::outcome_wait = 30.0;

void register_outcome_unknown(py::module_ m) {
    mod().outcome_unknown_type =
        py::register_exception<OutcomeUnknown>(m, "OutcomeUnknown", PyExc_RuntimeError);
}

Atomic::Atomic(const Handler& h) : h_(h), conn_(h.conn) {
    if (conn_.is_none()) fail(PyExc_RuntimeError, "keine Datenbankverbindung");
    joined_ = !vk::truthy(conn_.attr(VK_NAME("autocommit")));
    if (!joined_) conn_.attr(VK_NAME("execution_options"))(py::arg("autocommit") = false);
    open_ = true;
    failures_ = counter(conn_, "failed_statements");
    locks_ = counter(conn_, "lock_failures");
    link_ = link_of(conn_);
}

Atomic::~Atomic() {
    if (open_) rollback();
}

// Autocommit again as soon as the transaction ended, so that a request that
// goes on after its commit (and may open a transaction of its own) runs on
// a connection in its ordinary state.
void Atomic::release() {
    if (joined_) return;
    try {
        conn_.attr(VK_NAME("execution_options"))(py::arg("autocommit") = true);
    } catch (py::error_already_set&) {
        // no rethrow: the destructor ends here too (through rollback()); a
        // broken link is replaced before the next request.
    }
}

bool Atomic::failed() const {
    return counter(conn_, "failed_statements") != failures_ || !link_of(conn_).equal(link_);
}

bool Atomic::lock_conflict() const { return counter(conn_, "lock_failures") != locks_; }

bool Atomic::commit() {
    if (!open_) return false;
    if (joined_) {
        open_ = false;
        return !failed();
    }
    if (failed()) {
        rollback();
        return false;
    }
    // The transaction's marker, its last statement (see atomic.h).
    py::object prof = vk::server(h_.srv).con()[h_.profile];
    if (vk::truthy(py::getattr(prof, VK_NAME("txoutcome"), py::bool_(false)))) {
        slot_ = thread_slot();
        txid_ = new_txid();
        py::dict p;
        p["s"] = slot_;
        p["t"] = py::int_(txid_);
        try {
            vk::db::run(conn_, "replace into sys_txoutcome (slot, txid, at) values (:s, :t, now())",
                        p);
            marked_ = true;
        } catch (py::error_already_set& e) {
            vk::recover(e);
            rollback();
            return false;
        }
        if (failed()) {
            rollback();
            return false;
        }
    }
    try {
        conn_.attr(VK_NAME("commit"))();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        // Whether the COMMIT reached the server, as after a statement.
        if (vk::truthy(
                py::getattr(conn_, VK_NAME("last_failure_reached_server"), py::bool_(false)))) {
            open_ = false;
            release();
            const Outcome outcome = resolve_lost_commit();
            if (outcome != Outcome::Unknown) relink();
            switch (outcome) {
                case Outcome::Applied:
                    h_.log.warning(
                        "%s Antwort des Commits verloren, die Änderungen sind gespeichert",
                        h_.name);
                    return true;
                case Outcome::NotApplied:
                    h_.log.warning(
                        "%s Antwort des Commits verloren, die Änderungen sind nicht gespeichert",
                        h_.name);
                    return false;
                case Outcome::Unknown: break;
            }
            end_unanswered();
            throw OutcomeUnknown();
        }
        rollback();
        return false;
    }
    open_ = false;
    release();
    return true;
}

// The marker read on a new link of the profile (see atomic.h).  New links
// are tried for outcome_wait seconds (the database may be restarting); the
// locking read waits for the old transaction at most the lock-wait time.
Atomic::Outcome Atomic::resolve_lost_commit() {
    if (!marked_) return Outcome::Unknown;
    py::object engine =
        py::getattr(vk::server(h_.srv).con()[h_.profile], VK_NAME("engine"), py::none());
    if (engine.is_none()) return Outcome::Unknown;
    py::dict p;
    p["s"] = slot_;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(outcome_wait);
    bool end_old = false;
    for (;;) {
        py::object link;
        try {
            link = engine.attr(VK_NAME("connect"))();
            if (end_old) end_old_link(link);
            py::object row =
                vk::db::run(link,
                            "select txid from sys_txoutcome where slot = :s lock in share mode", p)
                    .attr(VK_NAME("fetchone"))();
            vk::db::run(link, "rollback", py::dict());
            link.attr(VK_NAME("close"))();
            const bool mine =
                !row.is_none() && to_int(row[py::int_(0)]).cast<unsigned long long>() == txid_;
            return mine ? Outcome::Applied : Outcome::NotApplied;
        } catch (py::error_already_set& e) {
            vk::recover(e);
            if (link) {
                try {
                    link.attr(VK_NAME("close"))();
                } catch (py::error_already_set& e2) {
                    vk::recover(e2);
                }
            }
            // The old transaction held the marker beyond the lock-wait time:
            // its link is still open on the database's side.  Only this
            // thread writes its row and a transaction does not outlive a
            // restart, so the holder is that link: it is ended, which ends
            // its transaction one way or the other, and the marker read
            // again.
            if (is_lock_conflict(e)) {
                if (end_old || link_.is_none()) return Outcome::Unknown;
                end_old = true;
                continue;
            }
        }
        if (std::chrono::steady_clock::now() >= until) return Outcome::Unknown;
        py::gil_scoped_release nogil;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

// The request goes on after a lost commit whose outcome is known (its
// answer, its steps after the commit): on a new link of the worker, which
// the processing objects share, not on the lost one.
void Atomic::relink() {
    try {
        if (vk::truthy(h_.self.attr(VK_NAME("reconnect"))(h_.profile)))
            h_.conn = vk::worker(h_.self).db()[h_.profile];
    } catch (py::error_already_set& e) {
        vk::recover(e);  // the next request's link check tries again
        h_.log.warning("%s Keine neue Verbindung zur Datenbank nach dem Commit", h_.name);
    }
}

// Ends the link the transaction began on (see resolve_lost_commit).
void Atomic::end_old_link(py::handle link) {
    const long long id = to_int(link_).cast<long long>();
    if (id <= 0) return;
    h_.log.warning(
        "%s Die alte Verbindung %d zur Datenbank hält ihre Transaktion, sie wird beendet", h_.name,
        id);
    try {
        vk::db::run(link, "kill connection " + std::to_string(id), py::dict());
    } catch (py::error_already_set& e) {
        vk::recover(e);  // ended meanwhile (unknown thread id): read the marker
    }
}

// The client hears neither success nor failure: its connection ends.
void Atomic::end_unanswered() {
    h_.log.error(
        "%s Verbindung zur Datenbank beim Commit verloren, ob die Änderungen gespeichert sind, ist "
        "unbekannt; die Verbindung zum Client wird ohne Antwort beendet",
        h_.name);
    if (auto client = conn_of(py::getattr(h_.job, VK_NAME("sock"), py::none()))) {
        py::gil_scoped_release nogil;
        try {
            client->shutdown(SHUT_RDWR);
        } catch (const NetError&) {
            // gone already
        }
    }
}

void Atomic::rollback() {
    if (!open_) return;  // a failed commit has rolled back already
    open_ = false;
    if (joined_) return;
    try {
        conn_.attr(VK_NAME("rollback"))();
    } catch (py::error_already_set&) {
        // no rethrow: the destructor calls this; the database server rolls
        // back an open transaction of a lost link itself.
    }
    release();
}

void lock_documents(const Handler& h, const py::list& gdocids, int wait) {
    std::vector<long long> ids;
    for (py::handle id : gdocids) ids.push_back(to_int(id).cast<long long>());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty()) return;
    py::object table = vk::server(h.srv).con()[h.profile].attr(VK_NAME("sys_doc"));
    py::dict p;
    py::list values;
    for (auto& id : ids) values.append(id);
    std::string list = vk::db::in_list("g", values, p);
    h.execute("select gdocid from " + vk::db::quoted(table.attr(VK_NAME("name"))) +
                  " where gdocid in (" + list + ") order by gdocid for update" +
                  (wait < 0 ? std::string() : " wait " + std::to_string(wait)),
              p)
        .attr(VK_NAME("fetchall"))();
}

bool try_lock_documents(const Handler& h, const py::list& gdocids, int wait) {
    try {
        lock_documents(h, gdocids, wait);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || !is_lock_conflict(e)) throw;
        return false;
    }
}

bool is_lock_conflict(const py::error_already_set& e) {
    py::object no = py::getattr(e.value(), VK_NAME("errno"), py::none());
    return !no.is_none() && (no.equal(py::int_(1205)) || no.equal(py::int_(1213)));
}

py::object busy_text() { return vk::tr("Das Dokument wird gerade bearbeitet"); }

}  // namespace kvq

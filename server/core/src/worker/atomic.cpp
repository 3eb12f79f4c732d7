// One transaction around a writing request (see atomic.h).
#include "worker/atomic.h"

#include "core.h"

#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/db.h"
#include "net/pysock.h"

namespace kvq {

namespace {

std::uint64_t counter(py::handle conn, const char* name) {
    return py::getattr(conn, name, py::int_(0)).cast<std::uint64_t>();
}

py::object link_of(py::handle conn) { return py::getattr(conn, VK_NAME("connection_id"), py::none()); }

}  // namespace

void register_outcome_unknown(py::module_ m) {
    mod().outcome_unknown_type = py::register_exception<OutcomeUnknown>(m, "OutcomeUnknown", PyExc_RuntimeError);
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
        // A broken link is replaced before the next request.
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
    try {
        conn_.attr(VK_NAME("commit"))();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        // Whether the COMMIT reached the server, as after a statement.
        if (vk::truthy(py::getattr(conn_, VK_NAME("last_failure_reached_server"), py::bool_(false)))) {
            open_ = false;
            release();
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

// The client hears neither success nor failure: its connection ends.
void Atomic::end_unanswered() {
    h_.log.error("%s Verbindung zur Datenbank beim Commit verloren, ob die Änderungen gespeichert sind, ist "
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
        // The server rolls back an open transaction of a lost link itself.
    }
    release();
}

void lock_documents(const Handler& h, const py::list& gdocids) {
    std::vector<long long> ids;
    for (py::handle id : gdocids) ids.push_back(to_int(id).cast<long long>());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty()) return;
    py::object table = h.srv.attr(VK_NAME("con"))[h.profile].attr(VK_NAME("sys_doc"));
    py::dict p;
    py::list values;
    for (auto& id : ids) values.append(id);
    std::string list = vk::db::in_list("g", values, p);
    h.execute("select gdocid from " + vk::db::quoted(table.attr(VK_NAME("name"))) + " where gdocid in (" + list +
                  ") order by gdocid for update",
              p)
        .attr(VK_NAME("fetchall"))();
}

bool try_lock_documents(const Handler& h, const py::list& gdocids) {
    try {
        lock_documents(h, gdocids);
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

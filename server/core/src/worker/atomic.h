// One transaction around the statements of a writing request, on the
// worker's connection of the request's profile (the connection that the
// processing objects use for that profile too).
//
// Rules: the scope switches the connection's autocommit off, so every
// statement of every step lies inside it, also the statements of steps that
// catch their own errors and carry on.  commit() commits only when no
// statement failed since the start and the link is still the one the scope
// began on; otherwise it rolls back.  Leaving the scope without a commit rolls
// back.  Autocommit is switched on again when the transaction ends, whatever
// happened.
// A commit whose answer was lost (the link broke after the COMMIT was sent)
// may have gone through or not.  Where the profile has the outcome table
// (`sys_txoutcome`, made by the server at start), the transaction writes
// its own marker row last (one row per worker thread, replaced by each
// transaction), and after a lost answer the marker is read on a new link
// with a locking read, which waits until the old transaction has ended
// either way: the marker there is a commit (commit() returns true), any
// other a rollback (false); the request then goes on on a new link (the
// handler's `conn` is replaced).  An old link that still holds the marker
// beyond the lock-wait time (its end not seen by the database) is ended
// from the new one and the marker read again.  Only when that cannot be
// told (no new link within the wait, the marker still held, no outcome
// table) neither a
// failure nor a success is answered: the client's connection is ended
// without an answer, as a crash would end it, and commit() throws
// OutcomeUnknown, so that the request undoes nothing (files it placed
// stay for the start-up cleanup, which keeps them when their row is
// there).
// A scope opened while another one is open on the same connection joins it:
// it neither commits nor rolls back, the outer scope decides (commit() then
// only tells whether the inner steps went through).
// Row locks are taken in document-id order, so two requests on the same
// documents wait for each other instead of deadlocking.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "worker/handler.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    struct OutcomeUnknown : std::runtime_error {
        OutcomeUnknown()
            : std::runtime_error(
                  "Ausgang des Commits unbekannt: Verbindung zur Datenbank verloren") {}
    };

    // Makes OutcomeUnknown the Python exception kvqServerCore.OutcomeUnknown
    // (a RuntimeError), so that the worker tells it from other failures.
    void register_outcome_unknown(py::module_ m);

    class Atomic {
    public:
        explicit Atomic(const Handler& h);
        ~Atomic();
        Atomic(const Atomic&) = delete;
        Atomic& operator=(const Atomic&) = delete;

        // True when the changes are committed: every statement since the
        // start succeeded, the link stayed the same and the commit went
        // through.  Otherwise everything is rolled back.  Throws
        // OutcomeUnknown when the commit's answer was lost.
        bool commit();
        void rollback();
        // A statement since the start failed / waited out a row lock or lost
        // a deadlock.
        bool failed() const;
        bool lock_conflict() const;

        // Seconds that the outcome of a lost commit is looked for (new links
        // to a restarting database); a test sets it shorter.
        // per-process: a setting, the same in every process
        static double outcome_wait;

    private:
        enum class Outcome { Applied, NotApplied, Unknown };
        Outcome resolve_lost_commit();
        void end_old_link(py::handle link);
        void relink();
        void release();
        void end_unanswered();
        bool marked_ = false;
        std::string slot_;
        unsigned long long txid_ = 0;
        const Handler& h_;
        py::object conn_;
        py::object link_;
        std::uint64_t failures_ = 0, locks_ = 0;
        bool open_ = false;
        bool joined_ = false;
    };

    // The statements of one entry of a request in one transaction, committed
    // when the entry ends, whichever way: a refusal keeps what the entry did
    // before it, a statement that failed takes back all of the entry.
    struct EntryTx {
        Atomic tx;
        explicit EntryTx(const Handler& h) : tx(h) {}
        ~EntryTx() {
            try {
                tx.commit();
            } catch (...) {
                // Rolled back by the scope; the entry's answer says what failed.
            }
        }
        EntryTx(const EntryTx&) = delete;
        EntryTx& operator=(const EntryTx&) = delete;
    };

    // Locks the rows of the documents in sys_doc (in id order) for the rest
    // of the transaction; raises the database's error when a lock is not
    // granted within the lock-wait time.
    // `wait`: seconds to wait for a row another session holds, instead of
    // the link's lock-wait time (-1).
    void lock_documents(const Handler& h, const py::list& gdocids, int wait = -1);

    // lock_documents(), but false instead of the error when a row is held by
    // another session beyond the lock-wait time.
    bool try_lock_documents(const Handler& h, const py::list& gdocids, int wait = -1);

    // Whether a caught database error is a row lock that was not granted
    // (lock-wait time-out or deadlock).
    bool is_lock_conflict(const py::error_already_set& e);

    // The answer text for a request that met a document held by another
    // session: "Das Dokument wird gerade bearbeitet".
    py::object busy_text();

}  // namespace )

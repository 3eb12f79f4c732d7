// The login thread's session tables: a session's end, a connection's end,
// a connection that takes a session over, and the rights of a logged-in user.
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
#include "vkproc/rightspy.h"
#include "core.h"
#include "processes/shared.h"
#include "vk/model.h"
#include "vk/pyclass.h"
#include "vk/module.h"
#include "vk/db.h"
#include "vkproc/api.h"

namespace kvq::loginthread {

// The user's count of `sock` goes once no session of the user on this
// process holds it (`except`: a session about to go).
void uncount_connection(py::handle sessions, py::handle profile, py::handle uid, py::handle sock,
                        py::handle except) {
    kvq::shared::Store* st = kvq::store();
    // Counts exist only with a store and for integer user ids; otherwise there is nothing to give
    // back.
    if (!st || !PyLong_Check(uid.ptr())) return;
    // The socket is identified by its object address, so the same Python object must be passed
    // here as when it was counted.
    const CountedConn key{py::str(profile).cast<std::string>(), uid.cast<long long>(), sock.ptr()};
    auto it = counted_conns().find(key);
    // A connection that was not counted, or whose count is already gone, returns here, so repeated
    // calls give back no more than was taken.
    if (it == counted_conns().end()) return;
    for (auto item : sessions.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (except && py::object(kv[0]).equal(py::reinterpret_borrow<py::object>(except))) continue;
        if (!py::object(py::reinterpret_borrow<py::tuple>(kv[0])[0])
                 .equal(py::reinterpret_borrow<py::object>(uid)))
            continue;
        // Another session of the user still holds the connection. With two sessions on one socket,
        // the end of the first stops here and only the end of the second gives the count back.
        if (vk::contains(py::object(kv[1]), sock)) return;
    }
    // `key` is a separate copy, so it can still be read after the entry is erased.
    counted_conns().erase(it);
    st->give(user_count_key(std::get<0>(key), std::get<1>(key)));
}

// The database marks (reqEdit2) of the documents `ids` that `uid` held end
// with his last session, and their times with them: a statement by the
// documents' keys, run by the one process that freed them.
void end_edit_marks(py::object self, py::object p, py::object uid, py::object ids) {
    if (py::len(ids) == 0) return;
    vk::Logger log(vk::login_thread(self).log());
    py::object name = vk::login_thread(self).name();
    try {
        py::object db = vk::login_thread(self).db()[p];
        py::dict params;
        params["u"] = uid;
        // in_list adds the document ids to `params` next to `u`, and the statement gets them all
        // as bound parameters.
        const std::string in = vk::db::in_list("g", py::list(ids), params);
        // The condition on editmode leaves a document alone that carries another user's mark by
        // now.
        db.attr("execute")(
            sql_module(self).attr("text")("update sys_doc set editmode = 0 where gdocid in (" + in +
                                          ") and editmode = :u"),
            params);
        // Commits only when the connection has a transaction open, since one in autocommit mode
        // may have none.
        if (vk::truthy(db.attr("in_transaction")())) db.attr("commit")();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.trace_tr(vk::level::ERROR, e, "%s Editmode konnte nicht zurückgesetzt werden", name);
        // The times are kept when the database still holds the marks, so the two stay in step.
        return;
    }
    py::object workers = vk::imported("kvqServerCore").attr("VelkornWorkerThread");
    py::object times = vk::worker(workers).edit_mark_times();
    // The times belong to the worker threads' class and are guarded by its lock, not by the
    // authlock.
    PyLockGuard g(vk::worker(workers).in_progresslock());
    // A document without a recorded time is no error, as pop has a default.
    for (py::handle id : ids) times.attr("pop")(py::make_tuple(p, id), py::none());
}

// With several processes, this process's copies of `uid`'s other sessions
// that have ended elsewhere go (they would keep his documents in edit).
void drop_ended_copies(py::object srv, py::object p, py::handle uid, py::object lock) {
    kvq::shared::Store* st = kvq::store();
    if (!st) return;
    py::object sessions = vk::server(srv).authuser()[p];
    // `keys` and `skeys` grow together: the same index names the same session in both and in the
    // answer from the store.
    py::list keys;
    std::vector<kvq::shared::SessionKey> skeys;
    for (py::handle other : sessions) {
        if (!py::object(py::reinterpret_borrow<py::object>(other)[py::int_(0)])
                 .equal(py::reinterpret_borrow<py::object>(uid)))
            continue;
        // A session that has no store key is left out and so stays in the table.
        if (auto sk = kvq::session_key(p, other)) {
            keys.append(other);
            skeys.push_back(*sk);
        }
    }
    if (skeys.empty()) return;
    std::vector<bool> alive;
    {
        // The question to the store needs only C++ values, so other Python threads can run while
        // it is answered.
        py::gil_scoped_release nogil;
        alive = st->alive(skeys);
    }
    py::object active = vk::server(srv).active_user()[p];
    PyLockGuard g(lock);
    for (std::size_t i = 0; i < skeys.size(); ++i) {
        if (alive[i]) continue;
        py::object key = keys[i];
        // The tables may have changed while the GIL was released, so a session already gone is
        // skipped.
        if (!vk::contains(sessions, key)) continue;
        // The counts are settled while the session is still in the table, with its key passed as
        // the exception; after the deletion its list of sockets could no longer be looked up.
        for (py::handle sock : py::list(sessions[key]))
            uncount_connection(sessions, p, uid, sock, key);
        sessions.attr("__delitem__")(key);
        active.attr("pop")(key, py::none());
    }
}

void remove_userkey(py::object self, py::object p, py::object k) {
    vk::Logger log(vk::login_thread(self).log());
    py::object name = vk::login_thread(self).name();
    py::object srv = vk::login_thread(self).kvqserver();
    py::object lock = vk::login_thread(py::type::of(self)).authlock();
    // A session key starts with the user id; the tables of rights and users are keyed by that id
    // alone.
    py::object uid = k[py::int_(0)];
    log.tr(vk::level::DEBUG, "%s remove_userkey %s", name, uid);
    if (vk::truthy(vk::server(srv, vk::or_none).develop())) log.info(uid);
    py::object pobj = vk::server(srv).con()[p];
    py::object sessions = vk::server(srv).authuser()[p];
    // Ending a session that is already gone does nothing, so the command may arrive more than
    // once.
    if (!vk::contains(sessions, k)) return;
    py::object active = vk::server(srv).active_user()[p];
    bool auto_rc = vk::truthy(pobj.attr("auto_reconnect"));
    kvq::shared::Store* st = kvq::store();
    // Empty without a store and also when the session has no store key; both cases are then
    // decided from this process's own tables.
    const auto skey = st ? kvq::session_key(p, k) : std::nullopt;
    if (skey) {
        // With several processes the store decides, over the connections
        // and the activity of all of them.
        if (!st->release(*skey, kvq::wall_now(), false)) {
            log.log(vk::level::DEBUG, "%s remove_userkey Sitzung von User %i bleibt bestehen", name,
                    uid);
            return;
        }
    } else if (auto_rc && vk::contains(active, k)) {
        // With automatic reconnect the last activity decides here, not the number of connections.
        // With a user_timeout of 600 and activity at 10:00:00, a call at 10:05:00 keeps the
        // session and one at 10:11:00 ends it. A time of None does not keep it.
        py::object t = active[k];
        if (!t.is_none() &&
            vk::truthy(plus_seconds(t, pobj.attr("user_timeout")).attr("__gt__")(datetime_now()))) {
            log.log(vk::level::DEBUG, "%s remove_userkey User %i noch innerhalb des Timeouts", name,
                    uid);
            return;
        }
    } else if (py::len(sessions[k]) != 0) {
        // Otherwise the session lives as long as at least one connection holds it.
        log.log(vk::level::DEBUG, "%s remove_userkey noch Verbindungen für User %i vorhanden", name,
                uid);
        return;
    }
    {
        PyLockGuard g(lock);
        try {
            // The session is still in the table, so its key is passed as the exception; without
            // that it would count as holding its own sockets and no count would be given back.
            for (py::handle sock : py::list(sessions[k]))
                uncount_connection(sessions, p, uid, sock, k);
            sessions.attr("__delitem__")(k);
            log.tr(vk::level::DEBUG, "%s Verbindung aus Authentifizierungsliste entfernt %s", name,
                   uid);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log.trace_tr(vk::level::ERROR, e, "%s Verbindung konnte nicht entfernt werde %s", name,
                         uid);
        }
    }
    // Has to come before the search for other sessions below, or a copy that has ended elsewhere
    // would keep the user's rights and documents here.
    drop_ended_copies(srv, p, uid, lock);
    // While the user has another session in this profile, his rights, user entry and documents in
    // edit stay.
    for (py::handle other : sessions)
        if (py::object(py::reinterpret_borrow<py::object>(other)[py::int_(0)]).equal(uid)) return;
    // Filled under the lock and used after it, so that the database statement does not hold up
    // others waiting for the authlock.
    py::list freed;
    {
        PyLockGuard g(lock);
        py::object rights = vk::server(srv).userrights()[p];
        rights.attr("pop")(uid, py::none());
        vk::server(srv).user()[p].attr("pop")(uid, py::none());
        // The user's documents in edit are free once his last session ended
        // (on every process).
        if (!skey || !st->user_has_session(py::str(p).cast<std::string>(), uid.cast<int64_t>())) {
            py::object progress = vk::server(srv).in_progress()[p];
            // A copy of the entries, because the loop removes from the dictionary that it walks
            // through.
            py::list items = progress.attr("items")();
            for (py::handle it : items) {
                py::tuple kv = py::reinterpret_borrow<py::tuple>(it);
                // Only a document that this call really took out is noted, so its database mark is
                // cleared for that entry alone.
                if (py::object(kv[1]).equal(uid) &&
                    !progress.attr("pop")(kv[0], py::none()).is_none())
                    freed.append(kv[0]);
            }
        }
        active.attr("pop")(k, py::none());
    }
    end_edit_marks(self, p, uid, freed);
    log.tr(vk::level::DEBUG, "%s User %i aus Berechtigungsliste entfernt", name, uid);
    log.tr(vk::level::INFO, "%s Angemeldete Verbindungen: %i", name, py::len(sessions));
}

// Works in two steps for each profile: first the socket leaves every session that holds it, then
// remove_userkey decides for each of these sessions whether it ends.
void clear_authlist(py::object self, py::object sock) {
    vk::Logger log(vk::login_thread(self).log());
    py::object name = vk::login_thread(self).name();
    py::object srv = vk::login_thread(self).kvqserver();
    py::object lock = vk::login_thread(py::type::of(self)).authlock();
    log.tr(vk::level::DEBUG, "%s clear_authlist <%s>", name, sock_id(sock));
    py::object authuser = vk::server(srv).authuser();
    // A copy of the profile names, so the walk does not depend on the live table.
    py::list profiles = py::reinterpret_steal<py::list>(PySequence_List(authuser.ptr()));
    for (py::handle p : profiles) {
        py::object sessions = authuser[p];
        // Every session the connection holds (a connection logged in again
        // holds the sessions of each login).
        py::list keys;
        // The keys are collected first, since remove_userkey deletes from `sessions` later on.
        for (py::handle k : sessions)
            if (vk::contains(py::object(sessions[k]), sock)) keys.append(k);
        for (py::handle kh : keys) {
            py::object key = py::reinterpret_borrow<py::object>(kh);
            PyLockGuard g(lock);
            try {
                // The socket must be out of the list before its count is looked at; otherwise
                // uncount_connection would still find it in this session and keep the count.
                sessions[key].attr("remove")(sock);
                uncount_connection(sessions, p, key[py::int_(0)], sock);
                // The store learns here that the session has lost this connection. The result is
                // not used; whether the session ends is asked again in remove_userkey.
                if (kvq::store())
                    if (auto skey = kvq::session_key(p, key))
                        kvq::store()->release(*skey, kvq::wall_now(), true);
            } catch (py::error_already_set& e) {
                // An error with one session is logged and the others are still dealt with.
                vk::recover(e);
                log.trace_tr(vk::level::ERROR, e, "%s Fehler beim entfernen des Sockets %s <%s>",
                             name, key[py::int_(0)], sock_id(sock));
            }
        }
        // Runs after the guard is released: remove_userkey takes the authlock itself, and a
        // threading.Lock taken twice by one thread would block forever.
        for (py::handle kh : keys) self.attr("remove_userkey")(p, kh);
    }
}

// Takes `sock` out of the session and closes it. The session stays in the table even when its list
// is now empty, as remove_userkey is not called here.
void replace_sock(py::object self, py::object k, py::object sock, py::object p) {
    py::object srv = vk::login_thread(self).kvqserver();
    vk::Logger(vk::login_thread(self).log())
        .tr(vk::level::DEBUG, "%s replace_sock %s <%s>", vk::login_thread(self).name(),
            k[py::int_(0)], sock_id(sock));
    {
        PyLockGuard g(vk::login_thread(py::type::of(self)).authlock());
        // An unknown profile or session raises here, before the socket is closed; the thread's
        // loop logs the error.
        py::object socks = vk::server(srv).authuser()[p][k];
        if (vk::contains(socks, sock)) {
            socks.attr("remove")(sock);
            uncount_connection(vk::server(srv).authuser()[p], p, k[py::int_(0)], sock);
        }
    }
    // Closed outside the lock, and also when the session did not hold it.
    close_quietly(sock);
}

// ------------------------------------------------------------------ rights

void read_userrights(py::object self, py::object userid, py::object profile, py::object db) {
    vk::Logger log(vk::login_thread(self).log());
    py::object name = vk::login_thread(self).name();
    log.log(vk::level::DEBUG, "%s read_userrights", name);
    // Called without a connection, it uses the login thread's own for this profile.
    if (db.is_none()) db = vk::login_thread(self).db()[profile];
    try {
        py::object srv = vk::login_thread(self).kvqserver();
        py::object pobj = vk::server(srv).con().attr("connections")[profile];
        py::list groups = py::list(
            vk::proc::resolve_membership(pobj, {.db = db, .userid = userid, .logid = name}));
        // Keeps the list in the statement from being empty for a user without groups.
        if (py::len(groups) == 0) groups.append(py::int_(0));
        // Picks the user's own rows and, among those with user id 0, the rows of his groups.
        // Adding 0 delivers the rights as a number.
        std::string sql =
            "select `arcxsid`, `arcid`, `userid`, `groupid`, `rights` + 0 as `rights` from "
            "`sys_arcxs` "
            "where `userid` = :userid or (`userid` = 0 and `groupid` in (";
        py::dict params;
        params["userid"] = userid;
        sql += vk::db::in_list("g", groups, params) + ")) order by `arcid`";
        py::list rows =
            db.attr("execute")(sql_module(self).attr("text")(sql), params).attr("fetchall")();
        if (py::len(rows) == 0) return;
        py::dict rights;
        for (py::handle row : rows) {
            py::object r = row[py::str("rights")];
            // Rows without rights are skipped, so an archive with nothing but such rows gets no
            // entry.
            if (r.is_none()) continue;
            py::int_ bits(r);
            if (bits.cast<long long>() == 0) continue;
            py::object arcid = py::int_(row[py::str("arcid")]);
            // An archive can turn up several times, through the user and through each group; the
            // rows are then merged into one value.
            if (rights.contains(arcid))
                rights[arcid] = vkp::merged_rights(rights[arcid], bits);
            else
                rights[arcid] = bits;
        }
        // The lock is taken only once the new dictionary is complete. It replaces the old one in a
        // single assignment, so a reader finds either the former rights or the new ones, not a
        // half-filled set.
        PyLockGuard g(vk::login_thread(py::type::of(self)).authlock());
        vk::server(srv).userrights()[profile][userid] = rights;
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.trace_tr(
            vk::level::ERROR, e,
            "%s Fehler bei Abfrage von sys_arcxs. Konnte Userrechte für User %s nicht ermitteln",
            name, userid);
    }
}

}  // namespace kvq::loginthread

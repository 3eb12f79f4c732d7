// The parts of the login thread (login_thread.cpp: the thread and its
// class; sessions.cpp: the session tables and a user's rights; login.cpp:
// one login from its request to its answer) and what they share.
// Internal to auth/.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "auth/checkpool.h"
#include "auth/login_common.h"
#include "vk/pyutil.h"
#include "vk/module.h"
#include "vk/text.h"

namespace kvq::loginthread {

inline py::object sql_module(py::handle self) {
    return module_of(self).attr("velkorn_proc").attr("sql");
}

// Closes a connection that is being replaced; a failure to close is of no
// interest (the link is usually gone already).
inline void close_quietly(py::handle conn) {
    if (conn.is_none()) return;
    try {
        conn.attr("close")();
    } catch (py::error_already_set& e) {
        vk::recover(e);
    }
}

inline void sleep_s(double s) {
    py::gil_scoped_release nogil;
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

inline py::object datetime_now() { return vk::imported("datetime").attr("datetime").attr("now")(); }

// A datetime plus `seconds`.
inline py::object plus_seconds(py::handle t, py::handle seconds) {
    py::object delta = vk::imported("datetime").attr("timedelta")(py::arg("seconds") = seconds);
    return t.attr("__add__")(delta);
}

// Members of a set-valued column as the SQL layer delivers it (a text
// "a,b" or a collection of texts).
inline bool has_flag(py::handle flags, const char* flag) {
    if (flags.is_none()) return false;
    if (py::isinstance<py::str>(flags)) {
        std::string s = flags.cast<std::string>(), f = flag;
        std::size_t start = 0;
        while (true) {
            std::size_t comma = s.find(',', start);
            if (s.compare(start, comma == std::string::npos ? std::string::npos : comma - start,
                          f) == 0 &&
                (comma == std::string::npos ? s.size() - start : comma - start) == f.size())
                return true;
            if (comma == std::string::npos) return false;
            start = comma + 1;
        }
    }
    return vk::contains(flags, py::str(flag));
}

// The client's address of a socket, for log lines ("?" when unknown).
inline py::object peer_address(py::handle sock) {
    try {
        return sock.attr("getpeername")()[py::int_(0)];
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return py::str("?");
    }
}

inline py::object lower(py::handle text) {
    return text.is_none() ? py::object(py::none()) : vk::lower(text);
}

// With several processes, each connection logged in as a user counts once
// against the user's max_connections_per_user in the store (however many
// sessions it logs in), from its first login as that user until it holds
// none of the user's sessions any more.  Touched with the GIL held.
using CountedConn = std::tuple<std::string, long long, PyObject*>;
inline std::set<CountedConn>& counted_conns() {
    // per-process: the connections of this process (a connection lives in one process); their
    // counts are in the store
    static std::set<CountedConn> s;
    return s;
}

inline std::string user_count_key(const std::string& profile, long long uid) {
    return "user:" + profile + "/" + std::to_string(uid);
}

// The user's count of `sock` goes once no session of the user on this
// process holds it (`except`: a session about to go).
void uncount_connection(py::handle sessions, py::handle profile, py::handle uid, py::handle sock,
                        py::handle except = py::handle());

void remove_userkey(py::object self, py::object p, py::object k);
// The database marks of documents a user's last session held (see sessions.cpp).
void end_edit_marks(py::object self, py::object p, py::object uid, py::object ids);
void clear_authlist(py::object self, py::object sock);
void replace_sock(py::object self, py::object k, py::object sock, py::object p);
void read_userrights(py::object self, py::object userid, py::object profile, py::object db);

void login(py::object self, py::object userkey, py::object username, py::object userpass,
           py::object sock, py::object profile, py::object lang);
void login_queued(py::object self, py::handle job, auth::CheckPool& pool, py::object queue);

}  // namespace kvq::loginthread

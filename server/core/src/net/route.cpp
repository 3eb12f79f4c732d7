// The connector's routing: the requests it answers itself, the session
// check, and the hand-over of every other request to the workers' queues.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core.h"
#include "net/connector_loop.h"
#include "net/framing.h"
#include "logtext.h"
#include "sockets/netio.h"
#include "sockets/pysock.h"
#include "worker/share.h"
#include "processes/shared.h"
#include "worker/jobqueue.h"
#include "vk/log.h"
#include "vk/model.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"
#include "vk/reqtypes.h"
#include "vk/translate.h"
#include "vk/module.h"

namespace kvq::netloop {

void Engine::route(py::object req, Entry& e, py::object userkey) {
    py::object con = vk::server(kvqserver_).con();
    py::object profile = vk::req(req).profile();
    if (profile.is_none()) profile = con.attr(k_.main).attr(k_.profile);
    profile =
        py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(profile.ptr(), k_.lower.ptr()));
    if (!profile) throw py::error_already_set();
    vk::req(req).set_profile(profile);
    if (!vk::contains(con.attr(k_.connections), profile)) {
        answer(e, Answer("respAuthError")
                      .data(vk::pformat(
                          vk::tr("Anmeldung mit dem Profil %s an diesem Server nicht möglich"),
                          py::make_tuple(profile))));
        return;
    }
    py::object rt = vk::req(req, vk::or_none).reqtype();
    std::string reqtype = rt.is_none() ? std::string() : py::str(rt).cast<std::string>();
    py::object tasks = vk::req(req, vk::or_none).tasks();
    bool has_tasks = !tasks.is_none() && vk::truthy(tasks);

    const vk::reqtypes::RequestType* row = vk::reqtypes::find(reqtype);
    // A request that carries tasks runs a task operation, which needs a
    // session whatever its request type says.
    if (vk::reqtypes::session_free(row) && !has_tasks) {
        sessionless(req, e, userkey, profile, rt, reqtype);
        return;
    }
    if (reqtype == "reqDisconnectUser") {
        py::object active = vk::server(kvqserver_).active_user()[profile];
        if (vk::contains(active, userkey)) {
            active[userkey] = py::none();
            if (store())
                if (auto key = session_key(profile, userkey)) store()->end(*key);
        }
        login_put(py::str("clear_authlist"), e.pysock);
        drop_client(e);
        return;
    }
    if (reqtype == "reqHeartBeat") {
        refresh(profile, userkey);
        return;
    }
    if (reqtype == "reqQueueCount") {
        refresh(profile, userkey);
        // With several processes the first one counts, and its text is in the
        // store once it has counted.
        std::optional<std::string> text;
        if (store()) text = store()->counts(py::str(profile).cast<std::string>());
        const std::string out =
            text ? *text : queue_count_text(vk::server(kvqserver_).queue_counts()[profile]);
        send_answer(e, count_answer(out));
        return;
    }
    const bool known = session_of(profile, userkey);
    if (reqtype == "reqAuthenticate") {
        authenticate(req, e, userkey, profile, known);
        return;
    }
    if (!known) {
        answer(e, Answer("respAuthError")
                      .data(vk::pformat(vk::tr("Userid %s nicht an Profil %s authentifiziert"),
                                        py::make_tuple(userkey[py::int_(0)], profile)))
                      .datatype("text"));
        return;
    }
    refresh(profile, userkey);
    log_.tr(vk::level::DEBUG, "%s Request an Server-Mainloop übergeben", name_);
    vk::req(req).set_has_session(true);
    queue_job(req, e, reqtype);
    if (vk::reqtypes::is_upload(row)) {
        // The worker's handler reads the uploaded bytes from here on.
        drop_client(e);
        login_put(py::str("clear_authlist"), e.pysock);
    }
}

// A type that needs no session (vk/reqtypes.h): queued with or without
// one, within the share of its address when without.
void Engine::sessionless(py::object req, Entry& e, py::object userkey, py::handle profile,
                         py::handle rt, const std::string& reqtype) {
    // Whether the request carries a valid session is set here for every
    // such request, never taken from a client (the update requests show the
    // profile file only with a session).
    const bool has_session = session_of(profile, userkey);
    vk::req(req).set_has_session(has_session);
    // Without a session each address gets a bounded share of this work.
    if (!has_session && !expiry_sender(reqtype, e.conn->peer_ip()) &&
        !sessionless_allowed(e.conn->peer_ip())) {
        if (within(sessionless_log_, kSessionlessLogWindow))
            log_.tr(vk::level::WARNING, "%s Zu viele Anfragen ohne Anmeldung von %s, %s abgewiesen",
                    name_, e.conn->peer_ip(), log_text(rt));
        answer(e,
               refusal(vk::tr("Zu viele Anfragen ohne Anmeldung, bitte später erneut versuchen."))
                   .datatype("text"));
        return;
    }
    queue_job(req, e, reqtype);
}

// reqAuthenticate: a login for the login thread, unless the connection
// holds the session already (`known`: the key is a session of `profile`).
void Engine::authenticate(py::object req, Entry& e, py::object userkey, py::handle profile,
                          bool known) {
    py::object login = py::make_tuple(userkey, vk::req(req).parameter(), vk::req(req).data(),
                                      e.pysock, profile, vk::req(req, vk::or_none).lang());
    if (!known) {
        try {
            e.conn->begin_request();
            login_put(py::str("login"), login);
        } catch (py::error_already_set& err) {
            vk::recover(err);
            e.conn->end_request();
            log_.trace_tr(vk::level::ERROR, err, "%s Allgemeiner Fehler bei der Anmeldung.", name_);
            answer(e,
                   Answer("respAuthError").data(vk::tr("Allgemeiner Fehler bei der Anmeldung.")));
        }
        return;
    }
    refresh(profile, userkey);
    log_.tr(vk::level::DEBUG, "Neuanmeldung von %s", userkey[py::int_(0)]);
    py::object socks = vk::server(kvqserver_).authuser()[profile][userkey];
    if (!vk::contains(socks, e.pysock)) {
        e.conn->begin_request();
        login_put(py::str("login"), login);
        return;
    }
    answer(e, Answer("respAuth")
                  .data(vk::tr("Neuanmeldung erfolgreich"))
                  .datatype("text")
                  .userid(userkey[py::int_(0)]));
}

// `reqtype`: the text of the request's type, as route() read it.
void Engine::queue_job(py::object req, Entry& e, const std::string& reqtype) {
    vk::req(req).set_sock(e.pysock);
    e.conn->begin_request();
    try {
        bool ahead = false;
        py::object q = queue_for(kvqserver_, workers_, req, reqtype, *e.conn, ahead);
        if (JobQueue* jobs = job_queue_of(q))
            handoff_.push_back({std::move(q), jobs, req.release().ptr(), ahead});
        else
            q.attr(k_.put)(req);
    } catch (...) {
        e.conn->end_request();
        throw;
    }
}

void Engine::hand_over() {
    for (HandOff& h : handoff_) {
        if (!h.job) continue;
        h.jobs->put_owned(h.job, h.ahead);
        h.job = nullptr;
    }
}

}  // namespace kvq::netloop

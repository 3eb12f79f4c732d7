// The connector's view of the sessions: the activity of a session, whether
// a key holds one (the processes' store decides), the login thread's queue
// and the time-out sweeps.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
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
#include "vk/translate.h"
#include "vk/module.h"

namespace kvq::netloop {

void Engine::refresh(py::handle profile, py::handle userkey) {
    // One membership test and one store, both with the GIL held and nothing
    // in between that could let the login thread in.
    py::object active = vk::server(kvqserver_).active_user()[profile];
    if (vk::contains(active, userkey)) {
        active[userkey] = now_();
        if (store())
            if (auto key = session_key(profile, userkey)) store()->touch(*key, wall_now());
    }
}

// Whether `userkey` holds a session of `profile`.  With several server
// processes the store decides: a session entered on another process comes
// into this process's tables (the worker that serves its first request here
// reads its user and rights), and one that ended elsewhere leaves them.
bool Engine::session_of(py::handle profile, py::handle userkey) {
    py::object sessions = vk::server(kvqserver_).authuser().attr(VK_NAME("get"))(profile);
    const bool local = !sessions.is_none() && vk::contains(sessions, userkey);
    shared::Store* st = store();
    if (!st || sessions.is_none()) return local;
    auto key = session_key(profile, userkey);
    std::optional<shared::SessionState> found;
    if (key) found = st->find(*key);
    const bool alive = found && found->last != shared::kEnded;
    if (alive == local) return alive;
    py::object active = vk::server(kvqserver_).active_user()[profile];
    authlock_.attr(VK_NAME("acquire"))();
    struct Release {
        py::handle lock;
        ~Release() {
            try {
                lock.attr(VK_NAME("release"))();
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable("authlock release");
            }
        }
    } release{authlock_};
    if (alive) {
        sessions[userkey] = py::list();
        if (found->last >= 0)
            active[userkey] = vk::imported("datetime")
                                  .attr(VK_NAME("datetime"))
                                  .attr(VK_NAME("fromtimestamp"))(found->last);
        return true;
    }
    sessions.attr(VK_NAME("pop"))(userkey, py::none());
    active.attr(VK_NAME("pop"))(userkey, py::none());
    py::object uid = py::reinterpret_borrow<py::tuple>(userkey)[0];
    for (py::handle other : sessions)
        if (py::object(py::reinterpret_borrow<py::tuple>(other)[0]).equal(uid)) return false;
    vk::server(kvqserver_).userrights()[profile].attr(VK_NAME("pop"))(uid, py::none());
    vk::server(kvqserver_).user()[profile].attr(VK_NAME("pop"))(uid, py::none());
    return false;
}

void Engine::login_put(py::object cmd, py::object arg) {
    vk::login_thread(vk::server(kvqserver_).kvqLogin())
        .queue()
        .attr(VK_NAME("put"))(py::make_tuple(cmd, arg));
}

// The store's sessions past their time-out go whatever process entered
// them (this process's own copies with them), every `store_sweep_interval`
// seconds, also while the connector is busy.
void Engine::sweep_store() {
    shared::Store* st = store();
    if (!st || now_s() < next_store_sweep_) return;
    next_store_sweep_ = now_s() + set_[S::store_sweep_interval];
    std::vector<shared::SessionKey> gone;
    std::vector<shared::Store::Freed> freed;
    std::vector<shared::SessionKey> copies;
    py::list copy_keys;
    py::object authuser = vk::server(kvqserver_).authuser();
    // This process's copies of sessions: one that has ended on any process
    // goes with this sweep, so that the tables do not grow with ended
    // sessions and no copy outlives its session.
    for (auto [profile, sessions] : py::reinterpret_borrow<py::dict>(authuser)) {
        for (py::handle userkey : sessions)
            if (auto key = session_key(profile, userkey)) {
                copies.push_back(*key);
                copy_keys.append(py::make_tuple(profile, userkey));
            }
    }
    std::vector<bool> alive;
    {
        py::gil_scoped_release nogil;
        gone = st->sweep(wall_now(), &freed);
        alive = st->alive(copies);
    }
    for (std::size_t i = 0; i < copies.size(); ++i)
        if (!alive[i]) login_put(py::str("remove_userkey"), copy_keys[i]);
    // The database marks of the documents the sweep freed end on this
    // process alone, once per user.
    std::map<std::pair<std::string, int64_t>, py::list> marks;
    for (const shared::Store::Freed& f : freed)
        marks[{f.profile, f.holder}].append(py::int_(f.key));
    for (auto& [who, ids] : marks)
        login_put(py::str("end_edit_marks"),
                  py::make_tuple(py::str(who.first), py::int_(who.second), ids));
    (void)gone;
}

void Engine::sweep() {
    py::object authuser = vk::server(kvqserver_).authuser();
    py::object con = vk::server(kvqserver_).con();
    py::list profiles = py::reinterpret_steal<py::list>(PySequence_List(authuser.ptr()));
    for (auto profile : profiles) {
        py::object prof = con[profile];
        if (!vk::truthy(prof.attr(VK_NAME("auto_reconnect")))) continue;
        authlock_.attr(VK_NAME("acquire"))();
        try {
            py::object sessions = authuser[profile];
            py::object active = vk::server(kvqserver_).active_user()[profile];
            py::object now = datetime_now();
            const py::object td = vk::imported("datetime").attr(VK_NAME("timedelta"));
            py::object limit = td(py::arg("seconds") = prof.attr(VK_NAME("user_timeout")));
            for (auto userkey : sessions) {
                if (!vk::contains(active, userkey)) continue;
                py::object last = active[userkey];
                if (last.is_none()) continue;
                py::object until = last + limit;
                if (until < now && store()) {
                    // Activity on another process keeps the session.
                    auto key = session_key(profile, userkey);
                    auto found = key ? store()->find(*key) : std::nullopt;
                    if (found && found->last >= 0 && found->last + found->timeout > wall_now()) {
                        active[userkey] = vk::imported("datetime")
                                              .attr(VK_NAME("datetime"))
                                              .attr(VK_NAME("fromtimestamp"))(found->last);
                        continue;
                    }
                }
                if (until < now) {
                    log_.debug("%s Timeout der Verbindung des User %i", name_,
                               userkey[py::int_(0)]);
                    active[userkey] = py::none();
                    login_put(py::str("remove_userkey"), py::make_tuple(profile, userkey));
                    break;
                }
            }
        } catch (...) {
            authlock_.attr(VK_NAME("release"))();
            throw;
        }
        authlock_.attr(VK_NAME("release"))();
    }
}

}  // namespace kvq::netloop

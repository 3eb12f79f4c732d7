// The connector's accept side: one wait and the reads it allows, new
// connections and their TLS handshakes, the deadlines and the client list.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include <algorithm>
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
#include "vk/translate.h"
#include "vk/module.h"

namespace kvq::netloop {

constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

void Engine::arm(Entry& e) {
    if (e.armed) return;
    const int fd = e.conn->fd();
    if (fd < 0) return;
    e.armed = poller_.modify(fd, kReadEvents, e.id);
}

// The wait watches the listening socket only while this process takes new
// connections (several processes: see leaves_turn).
void Engine::watch_listener(bool on) {
    if (!listener_open_ || on == listener_watched_) return;
    poller_.modify(listener_->fd(), on ? EPOLLIN : EPOLLONESHOT, kListenId);
    listener_watched_ = on;
}

// Deadlines: a connection without a session must start a request soon and
// complete it soon after; one with a session may rest as long as a session
// may.  Connections whose request the server itself is working on wait.
double Engine::due(const Entry& e) const {
    if (e.conn->has_session()) return std::max(e.since, e.last_read) + idle_timeout_;
    if (e.buf.empty()) return e.since + set_[S::first_byte_timeout];
    return e.first_byte + set_[S::frame_timeout];
}

// Where a client stands after the wait reported it (`readable`) or when a
// pass looks at it again; true while it belongs in the active list.
//
// A connection whose request is queued or being served is read only once
// that is done; it is waited on meanwhile, so that the client's next request
// wakes this loop without a hand-off from the thread that answered.  Bytes
// that come before (or the peer's close) park it until the request's end
// wakes the loop.  A writer on the connection holds it; its bytes wait, as
// do those of a connection held back after a refused login.
bool Engine::settle(Entry& e, std::vector<Event>& events, bool readable, double& hold_wait) {
    Conn* c = e.conn.get();
    if (e.dropped || e.evicting || c->closed()) return false;
    if (c->request_pending()) {
        if (!readable) {
            if (!c->parked()) arm(e);
            return true;
        }
        c->set_parked(true);
        if (c->request_pending()) return true;  // its end wakes the loop
        // done meanwhile: read now, as the next pass would
    }
    if (c->parked()) {
        c->set_parked(false);
        readable = true;
    }
    if (c->busy()) return true;
    const double held = c->held_until();
    if (held > 0) {
        const double now = now_s();
        if (held > now) {
            hold_wait = std::min(hold_wait, held - now);
            return true;
        }
        c->hold_until(0);
        e.since = now;  // its deadlines count from the end of the hold
    }
    bool framed = false;
    if (readable) {
        const std::size_t before = events.size();
        read_client(e, events);
        if (events.size() != before) {
            // A frame: its request is followed from the active list; any
            // other event ends the connection.
            if (events.back().kind != Ev::Frame) return false;
            framed = true;
        }
    }
    arm(e);
    schedule(e);
    return framed;
}

// The active list, looked at every pass; those that became idle leave it.
// Returns the wait until the first hold after a refused login ends.
double Engine::settle_active(std::vector<Event>& events) {
    double hold_wait = set_[S::select_timeout];
    std::vector<Entry*>& keep = active_next_;
    keep.clear();
    for (Entry* e : active_) {
        if (settle(*e, events, false, hold_wait))
            keep.push_back(e);
        else
            e->active = false;
    }
    active_.swap(keep);
    return hold_wait;
}

void Engine::register_handshake(Pending& p) {
    const std::uint32_t ev = (p.want == POLLOUT ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
    const int fd = p.conn->fd();
    if (fd < 0) return;
    if (p.id == 0) {
        p.id = next_id_++;
        poller_.add(fd, ev, p.id);
    } else {
        poller_.modify(fd, ev, p.id);
    }
}

// One step of each TLS handshake that the wait found ready; those done,
// failed, closed, evicted or past their deadline leave `pending_` as an
// event (a finished one keeps its registration, add_client takes it over).
void Engine::step_handshakes(std::vector<Event>& events) {
    std::vector<Pending>& still = still_;
    still.clear();
    const double now = now_s();
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        Pending& p = pending_[i];
        if (p.evicted) {
            events.push_back({Ev::HandshakeEvicted, p.conn, {}, {}});
            continue;
        }
        if (p.ready) {
            p.ready = false;
            std::string err;
            switch (p.conn->handshake_step(err)) {
                case Conn::Step::Done: events.push_back({Ev::Accepted, p.conn, {}, {}}); continue;
                case Conn::Step::Failed:
                    events.push_back({Ev::HandshakeFailed, p.conn, {}, err});
                    continue;
                case Conn::Step::Closed:
                    events.push_back({Ev::HandshakeClosed, p.conn, {}, {}});
                    continue;
                case Conn::Step::WantRead: p.want = POLLIN; break;
                case Conn::Step::WantWrite: p.want = POLLOUT; break;
            }
            register_handshake(p);
        }
        if (now >= p.deadline) {
            events.push_back({Ev::HandshakeFailed, p.conn, {}, "TLS handshake timed out"});
            continue;
        }
        still.push_back(std::move(p));
    }
    pending_.swap(still);
}

// One wait and the reads it allows; true when the wait found nothing.
bool Engine::io_pass(std::vector<Event>& events) {
    if (store()) store()->set_load(long(order_.size() + pending_.size()));
    // Several processes share the listening socket: one that has left a
    // new connection to a process with fewer looks again a moment later.
    const bool leave_turn = store() && now_s() < listen_pause_until_;
    watch_listener(!leave_turn);
    const std::size_t before = events.size();
    const double hold_wait = settle_active(events);
    double t = std::max(0.0, std::min(set_[S::select_timeout], hold_wait));
    const double now = now_s();
    if (leave_turn) t = std::min(t, std::max(0.0, listen_pause_until_ - now));
    for (auto& p : pending_) t = std::min(t, p.evicted ? 0.0 : std::max(0.0, p.deadline - now));
    if (events.size() != before) t = 0;  // parked bytes were read: handle them first
    const std::size_t room = std::min<std::size_t>(1024, 64 + active_.size() + pending_.size());
    int r = poller_.wait(int(t * 1000.0 + 0.5), room);
    if (r < 0) {
        if (errno != EINTR) events.push_back({Ev::WaitError, nullptr, {}, std::strerror(errno)});
        return events.size() == before;
    }
    bool listen_ready = false, woken = false;
    ready_.clear();
    if (!pending_.empty()) {
        handshake_at_.clear();
        for (std::size_t i = 0; i < pending_.size(); ++i)
            if (pending_[i].id) handshake_at_[pending_[i].id] = i;
    }
    for (const Poller::Ready& rd : poller_.ready()) {
        if (rd.id == kListenId) {
            listen_ready = true;
        } else if (rd.id == kWakeId) {
            woken = true;
        } else if (auto it = by_id_.find(rd.id); it != by_id_.end()) {
            it->second->armed = false;
            ready_.push_back(it->second);
        } else if (!pending_.empty()) {
            if (auto h = handshake_at_.find(rd.id); h != handshake_at_.end())
                pending_[h->second].ready = true;
        }
    }
    bool idle = r == 0 && events.size() == before;
    // The listening socket was looked at and had nothing waiting: whatever
    // this process left to the others has been taken, and a later
    // connection waits from its own arrival on.
    if (!leave_turn && !listen_ready) left_since_ = 0;
    if (woken) waker_->drain();
    if (listen_ready) accept_all(events);
    step_handshakes(events);
    // A request was done: a connection whose bytes came meanwhile is read
    // now (they are there), any other is waited on again.
    if (woken) settle_active(events);
    double unused = 0;
    for (Entry* e : ready_)
        if (settle(*e, events, true, unused)) activate(*e);
    expire(events);
    return idle;
}

// Processes that share the listening socket take one connection per turn
// each, and the one with the fewest connections takes it: a process with
// more leaves it to the others for up to kLeaveTurn.  True when this one
// leaves it now.
bool Engine::leaves_turn(shared::Store& st) {
    const long mine = long(order_.size() + pending_.size());
    st.set_load(mine);
    const double now = now_s();
    if (!st.least_loaded(mine)) {
        // The time counts while no process takes a connection: a burst
        // of clients that the others take one by one is theirs to take.
        // On a loaded machine a process may not get to its accept for
        // 20-60 ms; a connection it then leaves to a busier process
        // unbalances them for the connection's whole life.
        const std::uint64_t taken = st.accepts();
        if (left_since_ == 0 || taken != left_accepts_) {
            left_since_ = now;
            left_accepts_ = taken;
        }
        if (now - left_since_ < kLeaveTurn) {
            listen_pause_until_ = now + 0.002;
            return true;
        }
    }
    left_since_ = 0;
    return false;
}

// Full: the longest-waiting connection that has not logged in makes room,
// so that idle connections cannot lock others out.  A handshake still in
// progress has no session either: it goes before a logged-in connection
// does.  So does a connection accepted earlier in this same pass (no
// request read from it yet): the earliest of them.  False when none can.
bool Engine::make_room(std::vector<Event>& events) {
    Entry* victim = eviction_candidate();
    Pending* handshake = nullptr;
    Event* newcomer = nullptr;
    if (!victim || victim->conn->has_session()) {
        for (auto& p : pending_)
            if (!p.evicted) {
                handshake = &p;
                break;
            }
        if (!handshake)
            for (auto& ev : events)
                if (ev.kind == Ev::Accepted) {
                    newcomer = &ev;
                    break;
                }
    }
    if (handshake) {
        handshake->evicted = true;
    } else if (newcomer) {
        newcomer->kind = Ev::HandshakeEvicted;  // logged and closed as one
    } else if (!victim) {
        return false;
    } else {
        uncount(*victim);
        victim->evicting = true;
        events.push_back({Ev::Evicted, victim->conn, {}, {}});
    }
    return true;
}

void Engine::accept_all(std::vector<Event>& events) {
    shared::Store* st = store();
    if (st && leaves_turn(*st)) return;
    const int burst = st ? 1 : 64;
    for (int i = 0; i < burst; ++i) {
        std::string ip;
        int port = 0;
        int fd;
        try {
            fd = listener_->accept_one(ip, port);
        } catch (const NetError& err) {
            if (err.code() == EINVAL) {
                // No longer listening: the launcher refuses new connections
                // for every process at the stop.
                poller_.remove(listener_->fd());
                listener_open_ = listener_watched_ = false;
                return;
            }
            events.push_back({Ev::AcceptError, nullptr, {}, err.what()});
            return;
        }
        if (fd < 0) return;
        // Counted at once: the others compare with it before this process
        // has taken the connection into its lists.
        if (st) {
            st->set_load(long(order_.size() + pending_.size()) + 1);
            st->count_accept();
        }
        auto c = std::make_shared<Conn>(fd, ip, port);
        // Clients accepted earlier in this pass are not in the list yet.
        std::size_t fresh = 0, evicted = 0, same = 0;
        for (auto& ev : events) {
            if (ev.kind == Ev::Accepted) {
                ++fresh;
                if (ev.conn->peer_ip() == ip) ++same;
            }
            if (ev.kind == Ev::Evicted) ++evicted;
        }
        if (auto it = per_address_.find(ip); it != per_address_.end()) same += it->second;
        std::size_t waiting = 0;
        for (auto& p : pending_) {
            if (p.evicted) continue;
            ++waiting;
            if (p.conn->peer_ip() == ip) ++same;
        }
        if (same >= set_.size(S::max_clients_per_address)) {
            events.push_back({Ev::RefusedAddress, c, {}, {}});
            continue;
        }
        if (st) {
            // Over all processes: the address's connections in the store,
            // each given back when its connection closes.
            const std::string key = "conn:" + ip;
            const shared::Got got =
                st->take_count(key, long(set_.size(S::max_clients_per_address)));
            if (got != shared::Got::Ok) {
                events.push_back({shared::full(got) ? Ev::RefusedFull : Ev::RefusedAddress,
                                  c,
                                  {},
                                  {},
                                  got == shared::Got::FullFirst});
                continue;
            }
            c->on_close([st, key] { st->give(key); });
        }
        if (order_.size() - evicted + waiting + fresh >= set_.size(S::max_clients) &&
            !make_room(events)) {
            events.push_back({Ev::Refused, c, {}, {}});
            continue;
        }
        if (!ctx_) {
            events.push_back({Ev::Accepted, c, {}, {}});
            continue;
        }
        try {
            c->start_tls(ctx_->get());
        } catch (const NetError& err) {
            events.push_back({Ev::HandshakeFailed, c, {}, err.what()});
            continue;
        }
        std::string herr;
        switch (c->handshake_step(herr)) {
            case Conn::Step::Done: events.push_back({Ev::Accepted, c, {}, {}}); break;
            case Conn::Step::Failed: events.push_back({Ev::HandshakeFailed, c, {}, herr}); break;
            case Conn::Step::Closed: events.push_back({Ev::HandshakeClosed, c, {}, {}}); break;
            case Conn::Step::WantRead:
                pending_.push_back({c, now_s() + set_[S::handshake_timeout], POLLIN});
                register_handshake(pending_.back());
                break;
            case Conn::Step::WantWrite:
                pending_.push_back({c, now_s() + set_[S::handshake_timeout], POLLOUT});
                register_handshake(pending_.back());
                break;
        }
    }
}

Entry* Engine::eviction_candidate() {
    // The longest-waiting connection without a session; when every place
    // is logged in, the one idle longest (its session stays: the client
    // may come back with it).
    Entry* idlest = nullptr;
    for (Entry* ep : order_) {
        Conn* c = ep->conn.get();
        if (ep->dropped || ep->evicting || c->closed() || c->request_pending() || c->busy())
            continue;
        if (!c->has_session()) return ep;
        if (!idlest ||
            std::max(ep->since, ep->last_read) < std::max(idlest->since, idlest->last_read))
            idlest = ep;
    }
    return idlest;
}

// The clients whose deadline is due (see due): those past it end; one that
// the server is working on (or a writer or a hold keeps) is looked at again
// when it leaves the active list.
void Engine::expire(std::vector<Event>& events) {
    const double now = now_s();
    due_ids_.clear();
    deadlines_.take_due(now, due_ids_);
    for (std::uint64_t id : due_ids_) {
        auto it = by_id_.find(id);
        if (it == by_id_.end()) continue;
        Entry& e = *it->second;
        Conn* c = e.conn.get();
        if (e.dropped || e.evicting || c->closed()) continue;
        if (c->busy() || c->request_pending() || c->held_until() > 0) {
            activate(e);
            continue;
        }
        if (now > due(e)) {
            uncount(e);
            e.evicting = true;
            events.push_back({Ev::Expired, e.conn, {}, {}});
        } else {
            schedule(e);
        }
    }
}

void Engine::uncount(Entry& e) {
    if (!e.counted) return;
    e.counted = false;
    auto it = per_address_.find(e.conn->peer_ip());
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

// The stop: the listening socket closes first, so that a connection made
// while the running requests end is refused by the system instead of
// waiting unserved (several processes: the launcher has refused them for
// all already, this closes the process's own copy); handshakes and clients
// without a request end now, those with one get their answer first.
void Engine::close_for_stop() {
    if (listener_open_) poller_.remove(listener_->fd());
    listener_open_ = listener_watched_ = false;
    std::vector<std::shared_ptr<Conn>> idle;
    for (auto& p : pending_) idle.push_back(p.conn);
    pending_.clear();
    for (Entry* e : order_) {
        Conn* c = e->conn.get();
        if (e->dropped || c->closed() || c->request_pending() || c->busy()) continue;
        idle.push_back(e->conn);
    }
    py::gil_scoped_release nogil;
    listener_->close();
    for (auto& c : idle) c->close();
}

void Engine::add_client(std::shared_ptr<Conn> c) {
    // Sends and reads of the login thread and the workers on this
    // connection wait this long at most for the client.
    c->set_timeout(set_[S::client_timeout]);
    c->set_waker(waker_);
    // An address whose logins were refused just now waits with its new
    // connections too.
    // With several processes the hold is the store's, whatever process
    // refused the login.
    double held = store() ? store()->address_held_until(refusal_key(c->peer_ip()))
                          : address_held_until(c->peer_ip());
    if (held > now_s()) c->hold_until(held);
    auto e = std::make_unique<Entry>(c, set_.size(S::max_request_size));
    e->pysock = py::cast(c);
    e->ident = hex_id(e->pysock);
    clients_list_.attr(VK_NAME("append"))(e->pysock);
    Conn* key = c.get();
    Entry* ep = e.get();
    entries_[key] = std::move(e);
    ep->pos = order_.insert(order_.end(), ep);
    ++per_address_[c->peer_ip()];
    ep->id = next_id_++;
    by_id_[ep->id] = ep;
    // A finished handshake is registered already: it takes the client's id.
    if (c->fd() >= 0 && !poller_.modify(c->fd(), EPOLLONESHOT, ep->id))
        poller_.add(c->fd(), EPOLLONESHOT, ep->id);
    if (held > now_s())
        activate(*ep);  // read once the hold has passed
    else
        arm(*ep);
    schedule(*ep);
    log_.tr(vk::level::INFO,
            c->tls() ? "%s +++ Client %s verbunden (SSL) mit <%s>"
                     : "%s +++ Client %s verbunden mit <%s>",
            name_, c->peer_ip(), ep->ident);
}

void Engine::drop_client(Entry& e) {
    if (e.dropped) return;
    e.dropped = true;
    uncount(e);
    by_id_.erase(e.id);
    deadlines_.cancel(e.id);
    if (e.conn->fd() >= 0) poller_.remove(e.conn->fd());
    buffered_ -= std::min(buffered_, e.buf.size());
    dropped_.push_back(&e);
    e.conn->run_close_hook();
    need_purge_ = true;
    if (vk::contains(clients_list_, e.pysock)) clients_list_.attr(VK_NAME("remove"))(e.pysock);
}

void Engine::purge() {
    if (!need_purge_) return;
    need_purge_ = false;
    bool were_active = false;
    for (Entry* e : dropped_) were_active |= e->active;
    if (were_active)
        active_.erase(
            std::remove_if(active_.begin(), active_.end(), [](Entry* e) { return e->dropped; }),
            active_.end());
    for (Entry* e : dropped_) {
        order_.erase(e->pos);
        entries_.erase(e->conn.get());
    }
    dropped_.clear();
}

void Engine::connection_ended(Entry& e) {
    log_.tr(vk::level::INFO, "%s +++ Verbindung zu %s auf <%s> beendet", name_, e.conn->peer_ip(),
            e.ident);
    if (vk::truthy(vk::server(kvqserver_).nossl()))
        log_.tr(vk::level::INFO,
                "%s (Da der Server ohne SSL Verschlüsselung läuft, kann es sich auch um einen "
                "SSL-Client gehandelt haben <%s>)",
                name_, e.ident);
    // Dropped first: a socket at end of file left in the list would make
    // every following wait return at once.
    drop_client(e);
    login_put(py::str("clear_authlist"), e.pysock);
}

}  // namespace kvq::netloop

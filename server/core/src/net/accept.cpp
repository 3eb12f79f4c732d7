// The connector's accept side: one wait and the reads it allows, new
// connections and their TLS handshakes, the deadlines and the client list.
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
#include "net/netio.h"
#include "net/pysock.h"
#include "net/share.h"
#include "processes/shared.h"
#include "worker/jobqueue.h"
#include "vk/log.h"
#include "vk/model.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/module.h"

namespace kvq::netloop {

// One wait and the reads it allows; true when the wait found nothing.
// The descriptors of this pass: the listening socket, the waker, the TLS
// handshakes, the connections to read (`polled_`) and those whose request is
// being served (`watched_`, after them; `parked_` the ones of them not
// waited on, whose bytes came already).  Returns the wait until the first
// hold after a refused login ends.
double Engine::gather_fds(bool leave_turn) {
    std::vector<pollfd>& fds = fds_;
    fds.clear();
    fds.push_back({listener_->fd(), short(leave_turn ? 0 : POLLIN), 0});
    fds.push_back({waker_->fd(), POLLIN, 0});
    for (auto& p : pending_) fds.push_back({p.conn->fd(), p.want, 0});
    polled_.clear();
    watched_.clear();
    parked_.clear();
    double hold_wait = select_timeout_;
    buffered_ = 0;
    for (Entry* ep : order_) buffered_ += ep->buf.size();
    for (Entry* ep : order_) {
        Entry& e = *ep;
        Conn* c = e.conn.get();
        if (e.dropped || e.evicting || c->closed()) continue;
        // A connection whose request is queued or being served is read
        // only once that is done; it is waited on meanwhile, so that the
        // client's next request wakes this loop without a hand-off from
        // the thread that answered.  Bytes that come before (or the peer's
        // close) park it until the request's end wakes the loop.
        if (c->request_pending()) {
            (c->parked() ? parked_ : watched_).push_back(&e);
            continue;
        }
        if (c->parked()) c->set_parked(false);
        // A writer on the connection holds it; its bytes wait, as do those
        // of a connection held back after a refused login.
        if (c->busy()) continue;
        double held = c->held_until();
        if (held > 0) {
            if (held > now_s()) {
                hold_wait = std::min(hold_wait, held - now_s());
                continue;
            }
            c->hold_until(0);
            e.since = now_s();  // its deadlines count from the end of the hold
        }
        fds.push_back({c->fd(), POLLIN, 0});
        polled_.push_back(&e);
    }
    for (Entry* e : watched_) fds.push_back({e->conn->fd(), POLLIN, 0});
    return hold_wait;
}

// One step of each TLS handshake that poll found ready (the first `waited`
// of `pending_`, whose descriptors follow the waker's); those done, failed,
// closed, evicted or past their deadline leave `pending_` as an event.
void Engine::step_handshakes(std::vector<Event>& events, std::size_t waited) {
    std::vector<Pending>& still = still_;
    still.clear();
    const double now = now_s();
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        Pending& p = pending_[i];
        if (p.evicted) {
            events.push_back({Ev::HandshakeEvicted, p.conn, {}, {}});
            continue;
        }
        if (i < waited && fds_[2 + i].revents) {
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
        }
        if (now >= p.deadline) {
            events.push_back({Ev::HandshakeFailed, p.conn, {}, "TLS handshake timed out"});
            continue;
        }
        still.push_back(std::move(p));
    }
    pending_.swap(still);
}

// Reads the connections that poll found readable, from descriptor `k` on
// (`polled_`, then `watched_`).  True when a watched one had something.
bool Engine::read_ready(std::vector<Event>& events, std::size_t k) {
    bool woke = false;
    for (Entry* e : polled_) {
        pollfd& f = fds_[k++];
        if (f.revents) read_client(*e, events);
    }
    for (Entry* e : watched_) {
        if (!fds_[k++].revents) continue;
        woke = true;
        Conn* c = e->conn.get();
        c->set_parked(true);
        if (c->request_pending()) continue;
        // Done meanwhile: read now, as the next pass would (unless a writer
        // or a hold after a refused login keeps it for later).
        c->set_parked(false);
        if (!c->busy() && c->held_until() <= 0) read_client(*e, events);
    }
    return woke;
}

// Parked connections (bytes or the peer's close came while their request
// was served) whose request has ended since: read as the next pass would,
// unless a writer or a hold after a refused login keeps them for later.
void Engine::read_parked(const std::vector<Entry*>& parked, std::vector<Event>& events) {
    for (Entry* e : parked) {
        Conn* c = e->conn.get();
        if (c->closed() || c->request_pending() || !c->parked()) continue;
        c->set_parked(false);
        if (!c->busy() && c->held_until() <= 0) read_client(*e, events);
    }
}

bool Engine::io_pass(std::vector<Event>& events) {
    if (store()) store()->set_load(long(order_.size() + pending_.size()));
    // Several processes share the listening socket: one that has left a
    // new connection to a process with fewer looks again a moment later.
    const bool leave_turn = store() && now_s() < listen_pause_until_;
    const double hold_wait = gather_fds(leave_turn);
    double t = std::max(0.0, std::min(select_timeout_, hold_wait));
    const double now = now_s();
    if (leave_turn) t = std::min(t, std::max(0.0, listen_pause_until_ - now));
    for (auto& p : pending_) t = std::min(t, p.evicted ? 0.0 : std::max(0.0, p.deadline - now));
    int r = ::poll(fds_.data(), fds_.size(), int(t * 1000.0 + 0.5));
    if (r < 0) {
        if (errno != EINTR) events.push_back({Ev::WaitError, nullptr, {}, std::strerror(errno)});
        return true;
    }
    bool idle = r == 0;
    // The listening socket was looked at and had nothing waiting: whatever
    // this process left to the others has been taken, and a later
    // connection waits from its own arrival on.
    if (!leave_turn && !fds_[0].revents) left_since_ = 0;
    const bool woken = fds_[1].revents != 0;
    if (woken) {
        waker_->drain();
        // A request was done: a connection whose bytes came meanwhile is
        // read below (they are there), any other is polled from the next pass.
        if (r == 1) idle = false;
    }
    // Handshakes that were polled; accept_all may add new ones behind them,
    // which have no entry in fds yet.
    const std::size_t waited = pending_.size();
    if (fds_[0].revents) accept_all(events);
    step_handshakes(events, waited);
    if (woken) read_parked(parked_, events);
    if (read_ready(events, 2 + waited)) idle = false;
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
        for (Entry* ep : order_)
            if (!ep->dropped && !ep->evicting && ep->conn->peer_ip() == ip) ++same;
        std::size_t waiting = 0;
        for (auto& p : pending_) {
            if (p.evicted) continue;
            ++waiting;
            if (p.conn->peer_ip() == ip) ++same;
        }
        if (same >= max_per_address_) {
            events.push_back({Ev::RefusedAddress, c, {}, {}});
            continue;
        }
        if (st) {
            // Over all processes: the address's connections in the store,
            // each given back when its connection closes.
            const std::string key = "conn:" + ip;
            const shared::Got got = st->take_count(key, long(max_per_address_));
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
        if (order_.size() - evicted + waiting + fresh >= max_clients_ && !make_room(events)) {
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
                pending_.push_back({c, now_s() + handshake_timeout_, POLLIN});
                break;
            case Conn::Step::WantWrite:
                pending_.push_back({c, now_s() + handshake_timeout_, POLLOUT});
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

// Deadlines: a connection without a session must start a request soon and
// complete it soon after; one with a session may rest as long as a session
// may.  Connections whose request the server itself is working on wait.
void Engine::expire(std::vector<Event>& events) {
    double now = now_s();
    for (Entry* ep : order_) {
        Entry& e = *ep;
        Conn* c = e.conn.get();
        if (e.dropped || e.evicting || c->closed() || c->busy() || c->request_pending() ||
            c->held_until() > 0)
            continue;
        bool late;
        if (c->has_session())
            late = now - std::max(e.since, e.last_read) > idle_timeout_;
        else if (e.buf.empty())
            late = now - e.since > first_byte_timeout_;
        else
            late = now - e.first_byte > frame_timeout_;
        if (late) {
            e.evicting = true;
            events.push_back({Ev::Expired, e.conn, {}, {}});
        }
    }
}

void Engine::add_client(std::shared_ptr<Conn> c) {
    // Sends and reads of the login thread and the workers on this
    // connection wait this long at most for the client.
    c->set_timeout(client_timeout_);
    c->set_waker(waker_);
    // An address whose logins were refused just now waits with its new
    // connections too.
    // With several processes the hold is the store's, whatever process
    // refused the login.
    double held = store() ? store()->address_held_until(refusal_key(c->peer_ip()))
                          : address_held_until(c->peer_ip());
    if (held > now_s()) c->hold_until(held);
    auto e = std::make_unique<Entry>(c, max_request_);
    e->pysock = py::cast(c);
    e->ident = hex_id(e->pysock);
    clients_list_.attr(VK_NAME("append"))(e->pysock);
    Conn* key = c.get();
    Entry* ep = e.get();
    entries_[key] = std::move(e);
    order_.push_back(ep);
    log_.tr(vk::level::INFO,
            c->tls() ? "%s +++ Client %s verbunden (SSL) mit <%s>"
                     : "%s +++ Client %s verbunden mit <%s>",
            name_, c->peer_ip(), ep->ident);
}

void Engine::drop_client(Entry& e) {
    if (e.dropped) return;
    e.dropped = true;
    e.conn->run_close_hook();
    need_purge_ = true;
    if (vk::contains(clients_list_, e.pysock)) clients_list_.attr(VK_NAME("remove"))(e.pysock);
}

void Engine::purge() {
    if (!need_purge_) return;
    need_purge_ = false;
    for (auto it = order_.begin(); it != order_.end();) {
        Entry* e = *it;
        if (e->dropped) {
            it = order_.erase(it);
            entries_.erase(e->conn.get());
        } else {
            ++it;
        }
    }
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

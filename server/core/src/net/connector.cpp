// VelkornSocketConnector: the listening socket, the accept/read loop, the
// framing checks of one request and its routing.
//
// One thread runs the loop.  Waiting, accepting, TLS handshakes and reading
// happen without the GIL and without blocking: each connection collects its
// bytes in its own buffer across passes, so a slow or silent client never
// stalls the others.  Complete messages are then handled with the GIL held.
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
#include "net/framing.h"
#include "logtext.h"
#include "net/netio.h"
#include "net/pysock.h"
#include "net/share.h"
#include "processes/shared.h"
#include "worker/jobqueue.h"
#include "vk/log.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/module.h"

namespace kvq {

namespace {

using Clock = std::chrono::steady_clock;

double now_s() { return steady_now(); }

py::object datetime_now() {
    const py::object now = vk::imported("datetime").attr(VK_NAME("datetime")).attr(VK_NAME("now"));
    return now();
}

double attr_double(py::handle o, const char* name, double dflt) {
    py::object v = py::getattr(o, name, py::none());
    return v.is_none() ? dflt : v.cast<double>();
}

long attr_long(py::handle o, const char* name, long dflt) {
    py::object v = py::getattr(o, name, py::none());
    return v.is_none() ? dflt : v.cast<long>();
}

}  // namespace

bool is_session_free(const std::string& t) {
    return t == "reqCalculateExpiredDate" || t == "reqCheckUpdates" || t == "reqSendUpdates" ||
           t == "reqGetOCRText";
}

bool is_internal_job(const std::string& t) {
    return t == "set_expired_for_archive" || t == "recalculate_expired_for_archives";
}

namespace {

struct Entry {
    std::shared_ptr<Conn> conn;
    FrameBuffer buf;
    py::object pysock;  // touched with the GIL only
    std::string ident;
    bool dropped = false;
    bool reject_logged = false;  // a rejected frame of this connection is in the log
    bool evicting = false;       // picked to make room for a new client
    double since;                // accepted, or the last request completed
    double first_byte = 0;       // first byte of the frame being read, 0: none yet
    double last_read;            // last bytes received
    Entry(std::shared_ptr<Conn> c, std::size_t max) : conn(std::move(c)), buf(max) {
        since = last_read = now_s();
    }
};

// At most `limit` events per window of `window` seconds.
struct WindowLimit {
    long limit = 0;
    double window = 1.0;
    double start = -1e18;
    long used = 0, skipped = 0;
    bool take(double now) {
        if (now - start >= window) {
            start = now;
            used = 0;
        }
        if (used < limit) {
            ++used;
            return true;
        }
        ++skipped;
        return false;
    }
    // Events refused in a window that has ended (counted once).
    long skipped_before(double now) {
        if (skipped == 0 || now - start < window) return 0;
        long n = skipped;
        skipped = 0;
        return n;
    }
};

struct Pending {
    std::shared_ptr<Conn> conn;
    double deadline;
    short want;
    bool evicted = false;  // closed at its next poll to make room
};

enum class Ev {
    Accepted,
    Refused,
    RefusedAddress,
    RefusedFull,  // no room in the processes' store for the address's count
    Evicted,
    HandshakeEvicted,
    Expired,
    HandshakeFailed,
    HandshakeClosed,
    AcceptError,
    Frame,
    Closed,
    TooLarge,
    OverBudget,
    ReadError,
    WaitError
};

struct Event {
    Ev kind;
    std::shared_ptr<Conn> conn;
    std::string bytes;
    std::string text;
    bool first = false;  // RefusedFull: the first since the table filled
};

constexpr std::size_t kReadPiece = 16384;
// How long a process with more connections leaves a new one to the others
// (several processes) while none of them takes any.
constexpr double kLeaveTurn = 0.2;
constexpr int kPiecesPerPass = 64;

// Writes the connector's own answers on a thread of its own.  Writing a
// short answer costs about as much as everything else the connector does
// for the request (within the send the kernel wakes the waiting client);
// meanwhile the connector goes on reading and routing.  A connection counts
// as busy with a request until its answer is written, so the connector reads
// nothing more from it and the answers of one connection keep their order;
// there is thus at most one queued answer per connection.  No GIL is taken
// here.
class AnswerWriter {
public:
    AnswerWriter(double timeout, std::shared_ptr<Waker> waker)
        : timeout_(timeout), waker_(std::move(waker)), th_([this] { run(); }) {}
    ~AnswerWriter() { stop(); }
    AnswerWriter(const AnswerWriter&) = delete;
    AnswerWriter& operator=(const AnswerWriter&) = delete;

    void post(std::shared_ptr<Conn> c, std::string bytes) {
        c->begin_request();
        bool wake;
        {
            std::lock_guard<std::mutex> g(mu_);
            queue_.push_back({std::move(c), std::move(bytes)});
            wake = waiting_;
        }
        if (wake) cv_.notify_one();
    }

    // Writes what is queued, then ends the thread.  Waits: call without the GIL.
    void stop() {
        {
            std::lock_guard<std::mutex> g(mu_);
            stopping_ = true;
        }
        cv_.notify_one();
        if (th_.joinable()) th_.join();
    }

    // Some answer could not be written since the last take_failed.
    bool has_failed() {
        std::lock_guard<std::mutex> g(mu_);
        return failed_ > 0;
    }

    // Answers that could not be written since the last call.
    long take_failed() {
        std::lock_guard<std::mutex> g(mu_);
        long n = failed_;
        failed_ = 0;
        return n;
    }

private:
    struct Item {
        std::shared_ptr<Conn> conn;
        std::string bytes;
    };

    void run() {
        std::deque<Item> batch;
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            while (queue_.empty() && !stopping_) {
                waiting_ = true;
                cv_.wait(lk);
                waiting_ = false;
            }
            if (queue_.empty()) return;
            batch.swap(queue_);
            lk.unlock();
            long bad = 0;
            for (Item& it : batch) {
                try {
                    it.conn->send_all(it.bytes.data(), it.bytes.size(), timeout_);
                } catch (const std::exception&) {
                    ++bad;
                }
                it.conn->end_request();
            }
            batch.clear();
            lk.lock();
            if (bad) {
                failed_ += bad;
                waker_->wake();  // the connector logs them
            }
        }
    }

    double timeout_;
    std::shared_ptr<Waker> waker_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    bool waiting_ = false, stopping_ = false;
    long failed_ = 0;
    std::thread th_;  // last: started once the rest is set up
};

class Engine {
public:
    Engine(py::object self, py::handle module) : self_(std::move(self)), m_(module) {
        log_ = vk::Logger(self_.attr(VK_NAME("log")));
        name_ = self_.attr(VK_NAME("name"));
        kvqserver_ = self_.attr(VK_NAME("kvqserver"));
        clients_list_ = self_.attr(VK_NAME("clients"));
        listener_ = self_.attr(VK_NAME("server")).cast<std::shared_ptr<Listener>>();
        listen_ident_ = hex_id(self_.attr(VK_NAME("server")));
        if (!vk::truthy(kvqserver_.attr(VK_NAME("nossl")))) {
            py::object ctx = py::getattr(self_, VK_NAME("context"), py::none());
            if (!ctx.is_none()) ctx_ = ctx.cast<std::shared_ptr<TlsContext>>();
        }
        select_timeout_ = attr_double(self_, "select_timeout", 0.5);
        handshake_timeout_ = attr_double(self_, "handshake_timeout", 10.0);
        send_timeout_ = attr_double(self_, "send_timeout", 1.0);
        writer_ = std::make_unique<AnswerWriter>(send_timeout_, waker_);
        max_request_ = std::size_t(attr_long(self_, "max_request_size", 32L << 20));
        max_clients_ = std::size_t(attr_long(self_, "max_clients", 501));
        max_per_address_ = std::size_t(attr_long(self_, "max_clients_per_address", 512));
        max_presession_ = std::size_t(attr_long(self_, "max_login_request_size", 64L << 10));
        buffer_budget_ = std::size_t(attr_long(self_, "max_buffered_bytes", 512L << 20));
        first_byte_timeout_ = attr_double(self_, "first_byte_timeout", 30.0);
        frame_timeout_ = attr_double(self_, "frame_timeout", 60.0);
        client_timeout_ = attr_double(self_, "client_timeout", 60.0);
        idle_timeout_ = attr_double(self_, "idle_timeout", -1.0);
        if (idle_timeout_ < 0) {
            // Longer than any session may rest: the largest user_timeout of
            // the profiles, with a margin, and never under an hour.
            double longest = 0;
            py::object con = kvqserver_.attr(VK_NAME("con"));
            for (auto key : con.attr(VK_NAME("connections"))) {
                py::object t =
                    py::getattr(con.attr(VK_NAME("connections"))[key], "user_timeout", py::none());
                if (!t.is_none()) longest = std::max(longest, t.cast<double>());
            }
            idle_timeout_ = std::max(3600.0, longest + 600.0);
        }
        dump_limit_.limit = attr_long(self_, "max_dump_files", 100);
        dump_limit_.window = attr_double(self_, "dump_window", 3600.0);
        max_dump_bytes_ = std::size_t(attr_long(self_, "max_dump_bytes", 1L << 20));
        reject_log_.limit = attr_long(self_, "reject_log_limit", 20);
        reject_log_.window = attr_double(self_, "reject_log_window", 60.0);
        max_logged_frame_ = std::size_t(attr_long(self_, "max_logged_frame", 4096));
        sessionless_rate_ = attr_double(self_, "sessionless_rate", 2.0);
        sessionless_burst_ = attr_double(self_, "sessionless_burst", 20.0);
        sessionless_total_rate_ = attr_double(self_, "sessionless_total_rate", 20.0);
        sessionless_total_burst_ = attr_double(self_, "sessionless_total_burst", 100.0);
        store_sweep_interval_ = attr_double(self_, "store_sweep_interval", 10.0);
        trim_idle_ = attr_double(self_, "trim_idle", 10.0);
        sessionless_log_.limit = reject_log_.limit;
        sessionless_log_.window = reject_log_.window;
        xml_to_object_ = m_.attr(VK_NAME("xml_to_object"));
        for (auto [slot, text] : {std::pair{&k_.userid, "userid"},
                                  {&k_.sessionid, "sessionid"},
                                  {&k_.need_reconnect, "need_reconnect"},
                                  {&k_.develop, "develop"},
                                  {&k_.con, "con"},
                                  {&k_.profile, "profile"},
                                  {&k_.main, "main"},
                                  {&k_.lower, "lower"},
                                  {&k_.connections, "connections"},
                                  {&k_.reqtype, "reqtype"},
                                  {&k_.tasks, "tasks"},
                                  {&k_.requestqueue, "requestqueue"},
                                  {&k_.put, "put"},
                                  {&k_.sock, "sock"},
                                  {&k_.active_user, "active_user"},
                                  {&k_.queue_counts, "queue_counts"},
                                  {&k_.items, "items"},
                                  {&k_.authuser, "authuser"}})
            *slot = py::reinterpret_borrow<py::object>(vk::intern(text));
        k_.respOK = py::str("respOK");
        create_xml_request_ = m_.attr(VK_NAME("create_xml_request"));
        kvqreq_ = m_.attr(VK_NAME("kvqReq"));
        authlock_ = m_.attr(VK_NAME("VelkornLoginThread")).attr(VK_NAME("authlock"));
        workers_ = m_.attr(VK_NAME("VelkornWorkerThread"));
        now_ = vk::imported("datetime").attr(VK_NAME("datetime")).attr(VK_NAME("now"));
    }

    ~Engine() {
        {
            py::gil_scoped_release nogil;
            hand_over();
            writer_.reset();
        }
        handoff_.clear();
        // Drops the connector's own references (the GIL is held here).
        entries_.clear();
    }

    void loop();

private:
    // ---- I/O phase (no GIL) ----
    bool io_pass(std::vector<Event>& events);
    void accept_all(std::vector<Event>& events);
    void read_client(Entry& e, std::vector<Event>& events);
    void expire(std::vector<Event>& events);
    Entry* eviction_candidate();

    // ---- Python phase ----
    void handle(Event& ev);
    Entry* entry_of(const std::shared_ptr<Conn>& c) {
        auto it = entries_.find(c.get());
        return it == entries_.end() || it->second->dropped ? nullptr : it->second.get();
    }
    void add_client(std::shared_ptr<Conn> c);
    void drop_client(Entry& e);
    void purge();
    void connection_ended(Entry& e);
    void on_message(Entry& e, const std::string& bytes, bool peer_closed);
    void reject(Entry& e, const std::string& bytes, const FrameCheck& c);
    void report_suppressed();
    void dump(const std::string& bytes);
    void accepted(Entry& e, py::object text, const std::string& bytes);
    void route(py::object req, Entry& e, py::object userkey);
    void refresh(py::handle profile, py::handle userkey);
    bool session_of(py::handle profile, py::handle userkey);
    void login_put(py::object cmd, py::object arg);
    void queue_job(py::object req, Entry& e, const std::string& reqtype);
    // Puts the jobs of this pass into their queues; needs no GIL.
    void hand_over();
    void answer(Entry& e, py::dict fields);
    void send_answer(Entry& e, py::handle data);
    void report_failed_sends();
    py::object count_answer(const std::string& text);
    void sweep();
    void sweep_store();
    void general_error(const char* what, py::object exc_info, Entry* e);

    // Attribute names of the per-request path, made once.
    struct Names {
        py::object userid, sessionid, need_reconnect, develop, con, profile, main, lower,
            connections, reqtype, tasks, requestqueue, put, sock, active_user, queue_counts, items,
            authuser, respOK;
    } k_;
    // Jobs of this pass for the workers: put once the GIL is let go, so
    // that the worker they wake does not wait for it again at once (or
    // when the pass has more events to handle first).
    struct HandOff {
        py::object queue;  // keeps `jobs` alive; dropped with the GIL
        JobQueue* jobs;
        PyObject* job;  // owned until put
    };
    std::vector<HandOff> handoff_;
    // Answers to queue-count requests by their text: the same counts give
    // the same bytes, so they are built once (bounded, see count_answer).
    std::unordered_map<std::string, py::object> count_answers_;
    bool need_purge_ = false;

    py::object self_;
    py::handle m_;
    vk::Logger log_;
    py::object name_, kvqserver_, clients_list_;
    py::object xml_to_object_, create_xml_request_, kvqreq_, authlock_, workers_;
    py::object now_;  // datetime.datetime.now, for the activity of every request
    std::shared_ptr<Listener> listener_;
    std::string listen_ident_;
    std::shared_ptr<TlsContext> ctx_;
    std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
    std::unique_ptr<AnswerWriter> writer_;
    double select_timeout_, handshake_timeout_, send_timeout_;
    std::size_t max_request_, max_clients_, max_dump_bytes_, max_logged_frame_;
    std::size_t max_per_address_, max_presession_, buffer_budget_, buffered_ = 0;
    // Several processes: since when this one leaves new connections to the
    // others, and until when it does not look at the listening socket.
    double left_since_ = 0, listen_pause_until_ = 0;
    std::uint64_t left_accepts_ = 0;  // the store's count of accepts then
    double first_byte_timeout_, frame_timeout_, client_timeout_, idle_timeout_;
    WindowLimit dump_limit_, reject_log_, sessionless_log_;
    double sessionless_rate_ = 2.0, sessionless_burst_ = 20.0;
    double sessionless_total_rate_ = 20.0, sessionless_total_burst_ = 100.0;
    double next_store_sweep_ = 0, store_sweep_interval_ = 10.0;
    // Memory freed after a burst goes back to the system once the
    // connector has been quiet for `trim_idle` seconds.
    double last_busy_ = 0, trim_idle_ = 10.0;
    bool trimmed_ = true;
    RateLimit sessionless_limit_;
    // The import program's expiry-date requests from the addresses named
    // for them are not limited.
    // A request without a session from `ip`: within the address's share and
    // within the share of all addresses together (over all processes).
    bool sessionless_allowed(const std::string& ip) {
        const double now = now_s();
        shared::Store* st = store();
        if (!st) {
            if (sessionless_rate_ > 0 && !sessionless_limit_.take(ip, sessionless_rate_, sessionless_burst_, now))
                return false;
            return sessionless_total_rate_ <= 0 ||
                   sessionless_limit_.take("*", sessionless_total_rate_, sessionless_total_burst_, now);
        }
        auto ok = [&](const std::string& key, double rate, double burst) {
            if (rate <= 0) return true;
            const shared::Got got = st->rate(key, rate, burst, now);
            if (got == shared::Got::FullFirst)
                log_.tr(vk::level::ERROR,
                        "%s Tabelle der Zähler im gemeinsamen Speicher voll, Anfragen ohne Anmeldung werden "
                        "abgewiesen (Einstellung store_counters)",
                        name_);
            return got == shared::Got::Ok;
        };
        return ok("free:" + ip, sessionless_rate_, sessionless_burst_) &&
               ok("free:*", sessionless_total_rate_, sessionless_total_burst_);
    }

    bool expiry_sender(const std::string& reqtype, const std::string& ip) {
        if (reqtype != "reqCalculateExpiredDate") return false;
        py::object allowed =
            py::getattr(m_.attr(VK_NAME("VelkornWorkerThread")), "calc_expiry_addresses", py::none());
        return !allowed.is_none() && vk::contains(allowed, py::str(ip));
    }

    std::unordered_map<Conn*, std::unique_ptr<Entry>> entries_;
    std::vector<Entry*> order_;  // clients in the order they were accepted
    // Work lists of one pass, kept to spare their allocations.
    std::vector<pollfd> fds_;
    std::vector<Entry*> polled_;
    std::vector<Entry*> watched_;  // connections whose request is being served
    std::vector<Pending> still_;
    std::vector<Pending> pending_;
};

// One wait and the reads it allows; true when the wait found nothing.
bool Engine::io_pass(std::vector<Event>& events) {
    std::vector<pollfd>& fds = fds_;
    if (store()) store()->set_load(long(order_.size() + pending_.size()));
    fds.clear();
    // Several processes share the listening socket: one that has left a
    // new connection to a process with fewer looks again a moment later.
    const bool leave_turn = store() && now_s() < listen_pause_until_;
    fds.push_back({listener_->fd(), short(leave_turn ? 0 : POLLIN), 0});
    fds.push_back({waker_->fd(), POLLIN, 0});
    for (auto& p : pending_) fds.push_back({p.conn->fd(), p.want, 0});
    std::vector<Entry*>& polled = polled_;
    polled.clear();
    double hold_wait = select_timeout_;
    buffered_ = 0;
    for (Entry* ep : order_) buffered_ += ep->buf.size();
    std::vector<Entry*>& watched = watched_;
    watched.clear();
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
            if (!c->parked()) watched.push_back(&e);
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
        polled.push_back(&e);
    }
    for (Entry* e : watched) fds.push_back({e->conn->fd(), POLLIN, 0});
    double t = std::max(0.0, std::min(select_timeout_, hold_wait));
    double now = now_s();
    if (leave_turn) t = std::min(t, std::max(0.0, listen_pause_until_ - now));
    for (auto& p : pending_) t = std::min(t, p.evicted ? 0.0 : std::max(0.0, p.deadline - now));
    int r = ::poll(fds.data(), fds.size(), int(t * 1000.0 + 0.5));
    if (r < 0) {
        if (errno != EINTR) events.push_back({Ev::WaitError, nullptr, {}, std::strerror(errno)});
        return true;
    }
    bool idle = r == 0;
    // The listening socket was looked at and had nothing waiting: whatever
    // this process left to the others has been taken, and a later
    // connection waits from its own arrival on.
    if (!leave_turn && !fds[0].revents) left_since_ = 0;
    if (fds[1].revents) {
        waker_->drain();
        // A request was done: its connection is polled from the next pass.
        if (r == 1) idle = false;
    }
    // Handshakes that were polled; accept_all may add new ones behind them,
    // which have no entry in fds yet.
    const std::size_t waited = pending_.size();
    if (fds[0].revents) accept_all(events);
    // TLS handshakes in progress.
    std::vector<Pending>& still = still_;
    still.clear();
    now = now_s();
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        Pending& p = pending_[i];
        if (p.evicted) {
            events.push_back({Ev::HandshakeEvicted, p.conn, {}, {}});
            continue;
        }
        if (i < waited && fds[2 + i].revents) {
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
    std::size_t k = 2 + waited;
    for (Entry* e : polled) {
        pollfd& f = fds[k++];
        if (f.revents) read_client(*e, events);
    }
    for (Entry* e : watched) {
        if (!fds[k++].revents) continue;
        idle = false;
        Conn* c = e->conn.get();
        c->set_parked(true);
        if (c->request_pending()) continue;
        // Done meanwhile: read now, as the next pass would (unless a writer
        // or a hold after a refused login keeps it for later).
        c->set_parked(false);
        if (!c->busy() && c->held_until() <= 0) read_client(*e, events);
    }
    expire(events);
    return idle;
}

void Engine::accept_all(std::vector<Event>& events) {
    // Processes that share the listening socket take one connection per
    // turn each, and the one with the fewest connections takes it: a
    // process with more leaves it to the others for up to kLeaveTurn.
    shared::Store* st = store();
    if (st) {
        const long mine = long(order_.size() + pending_.size());
        st->set_load(mine);
        const double now = now_s();
        if (!st->least_loaded(mine)) {
            // The time counts while no process takes a connection: a burst
            // of clients that the others take one by one is theirs to take.
            // On a loaded machine a process may not get to its accept for
            // 20-60 ms; a connection it then leaves to a busier process
            // unbalances them for the connection's whole life.
            const std::uint64_t taken = st->accepts();
            if (left_since_ == 0 || taken != left_accepts_) {
                left_since_ = now;
                left_accepts_ = taken;
            }
            if (now - left_since_ < kLeaveTurn) {
                listen_pause_until_ = now + 0.002;
                return;
            }
        }
        left_since_ = 0;
    }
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
                events.push_back({shared::full(got) ? Ev::RefusedFull : Ev::RefusedAddress, c, {}, {},
                                  got == shared::Got::FullFirst});
                continue;
            }
            c->on_close([st, key] { st->give(key); });
        }
        if (order_.size() - evicted + waiting + fresh >= max_clients_) {
            // Full: the longest-waiting connection that has not logged in
            // makes room, so that idle connections cannot lock others out.
            // A handshake still in progress has no session either: it goes
            // before a logged-in connection does.
            // So does a connection accepted earlier in this same pass (no
            // request read from it yet): the earliest of them.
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
                events.push_back({Ev::Refused, c, {}, {}});
                continue;
            } else {
                victim->evicting = true;
                events.push_back({Ev::Evicted, victim->conn, {}, {}});
            }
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
        if (!idlest || std::max(ep->since, ep->last_read) < std::max(idlest->since, idlest->last_read))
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

void Engine::read_client(Entry& e, std::vector<Event>& events) {
    char piece[kReadPiece];
    // Until the connection has logged in only a small request is taken.
    e.buf.set_max_size(e.conn->has_session() ? max_request_
                                             : std::min(max_presession_, max_request_));
    for (int i = 0; i < kPiecesPerPass; ++i) {
        long n;
        try {
            n = e.conn->read_some(piece, sizeof piece);
        } catch (const NetError& err) {
            e.buf.take();  // what was read so far is dropped with the connection
            events.push_back({Ev::ReadError, e.conn, {}, err.what()});
            return;
        }
        if (n < 0) return;
        double now = now_s();
        if (n == 0) {
            buffered_ -= std::min(buffered_, e.buf.size());
            events.push_back({Ev::Closed, e.conn, e.buf.take(), {}});
            return;
        }
        if (e.buf.empty()) e.first_byte = now;
        e.last_read = now;
        buffered_ += std::size_t(n);
        if (buffered_ > buffer_budget_) {
            // All connections together may hold only so much unfinished
            // input: the one that goes beyond it is ended.
            buffered_ -= std::min(buffered_, e.buf.size() + std::size_t(n));
            events.push_back({Ev::OverBudget, e.conn, e.buf.take(), {}});
            return;
        }
        switch (e.buf.append(piece, std::size_t(n))) {
            case FrameBuffer::State::Complete:
                buffered_ -= std::min(buffered_, e.buf.size());
                e.since = now;
                e.first_byte = 0;
                events.push_back({Ev::Frame, e.conn, e.buf.take(), {}});
                return;
            case FrameBuffer::State::TooLarge:
                events.push_back({Ev::TooLarge, e.conn, e.buf.take(), {}});
                return;
            case FrameBuffer::State::Invalid:
                // Not text (a TLS client on a plain server, say): the
                // connection ends now rather than when the peer gives up.
                e.buf.take();
                events.push_back({Ev::ReadError, e.conn, {}, "received bytes are not valid UTF-8"});
                return;
            case FrameBuffer::State::Incomplete: break;
        }
    }
}

void Engine::loop() {
    std::vector<Event> events;
    for (;;) {
        events.clear();
        // Looked at on every pass: steady traffic must not delay a stop.
        if (vk::truthy(self_.attr(VK_NAME("stopsignal")))) {
            log_.tr(vk::level::INFO,
                    "%s Stopsignal erhalten, keine eingehenden Sockets, beende Thread", name_);
            break;
        }
        bool idle;
        {
            // Passes that bring nothing to handle (a finished request's
            // wake-up, part of a frame, a handshake step) need no GIL; the
            // stop request is still looked at every tenth of a second.
            py::gil_scoped_release nogil;
            hand_over();
            const double until = now_s() + std::min(select_timeout_, 0.1);
            do {
                idle = io_pass(events);
            } while (!idle && events.empty() && !writer_->has_failed() && now_s() < until);
        }
        handoff_.clear();
        report_failed_sends();
        for (auto& ev : events) {
            // With more events in the pass, a job queued for an earlier
            // one goes to its worker before the next is handled.
            if (&ev != &events.front()) {
                hand_over();
                handoff_.clear();
            }
            try {
                handle(ev);
            } catch (py::error_already_set& err) {
                general_error(nullptr, vk::Logger::exc_info(err),
                              ev.conn ? entry_of(ev.conn) : nullptr);
            } catch (const std::exception& err) {
                general_error(err.what(), py::none(), ev.conn ? entry_of(ev.conn) : nullptr);
            }
            purge();
        }
        // A failed wait counts as a pass without readable sockets, so a stop
        // request is still honoured while the wait keeps failing.
        bool quiet = idle;
        for (auto& ev : events)
            if (ev.kind != Ev::WaitError) quiet = false;
        try {
            sweep_store();
        } catch (py::error_already_set& err) {
            general_error(nullptr, vk::Logger::exc_info(err), nullptr);
        }
        if (!events.empty()) {
            last_busy_ = now_s();
            trimmed_ = false;
        } else if (!trimmed_ && trim_idle_ >= 0 && now_s() - last_busy_ >= trim_idle_) {
            trimmed_ = true;
            py::gil_scoped_release nogil;
            ::malloc_trim(0);
        }
        if (quiet) {
            if (vk::truthy(self_.attr(VK_NAME("stopsignal")))) {
                log_.tr(vk::level::INFO,
                        "%s Stopsignal erhalten, keine eingehenden Sockets, beende Thread", name_);
                break;
            }
            try {
                report_suppressed();
                sweep();
            } catch (py::error_already_set& err) {
                general_error(nullptr, vk::Logger::exc_info(err), nullptr);
            } catch (const std::exception& err) {
                general_error(err.what(), py::none(), nullptr);
            }
        }
    }
    {
        // The answers still queued are written before the thread ends.
        py::gil_scoped_release nogil;
        writer_->stop();
    }
    report_failed_sends();
    log_.tr(vk::level::DEBUG, "%s stopped", name_);
}

void Engine::general_error(const char* what, py::object exc_info, Entry* e) {
    py::object text = what ? py::str(what) : py::str(exc_info[py::int_(1)]);
    // exc_info None logs no trace
    log_.trace_tr(vk::level::ERROR, exc_info,
                  "%s Allgemeiner Fehler im SocketConnector-Mainloop: %s", name_, text);
    if (!exc_info.is_none() && log_.enabled(vk::level::DEBUG)) {
        py::object tb = py::str("").attr(VK_NAME("join"))(
            vk::imported("traceback")
                .attr(VK_NAME("format_exception"))(exc_info[py::int_(0)], exc_info[py::int_(1)],
                                          exc_info[py::int_(2)]));
        log_.tr(vk::level::DEBUG, "%s traceback: %s", name_, tb);
    }
    if (!e) return;
    try {
        py::dict f;
        f["reqtype"] = "respError";
        f["data"] = vk::tr("Allgemeiner Fehler im SocketConnector-Mainloop.");
        answer(*e, f);
    } catch (py::error_already_set& err) {
        log_.exception(err, "%s answer failed", name_);
    }
}

void Engine::add_client(std::shared_ptr<Conn> c) {
    // Sends and reads of the login thread and the workers on this
    // connection wait this long at most for the client.
    c->set_timeout(client_timeout_);
    c->set_waker(waker_);
    // An address whose logins were refused just now waits with its new
    // connections too.
    double held = address_held_until(c->peer_ip());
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

void Engine::handle(Event& ev) {
    switch (ev.kind) {
        case Ev::Accepted: add_client(ev.conn); return;
        case Ev::Refused: {
            py::object s = py::cast(ev.conn);
            log_.tr(vk::level::WARNING, "%s Zuviele Client-Socket Connections %s mit <%s>", name_,
                    ev.conn->peer_ip(), hex_id(s));
            py::gil_scoped_release nogil;
            ev.conn->close();
            return;
        }
        case Ev::RefusedAddress: {
            log_.tr(vk::level::WARNING, "%s Zuviele Verbindungen von %s, <%s> abgewiesen", name_,
                    ev.conn->peer_ip(), hex_id(py::cast(ev.conn)));
            py::gil_scoped_release nogil;
            ev.conn->close();
            return;
        }
        case Ev::RefusedFull: {
            if (ev.first)
                log_.tr(vk::level::ERROR,
                        "%s Tabelle der Zähler im gemeinsamen Speicher voll, neue Verbindungen werden abgewiesen "
                        "(Einstellung store_counters)",
                        name_);
            py::gil_scoped_release nogil;
            ev.conn->close();
            return;
        }
        case Ev::HandshakeEvicted: {
            log_.tr(vk::level::INFO, "%s Verbindung zu %s auf <%s> ohne Anmeldung beendet, um Platz zu schaffen",
                    name_, ev.conn->peer_ip(), hex_id(py::cast(ev.conn)));
            py::gil_scoped_release nogil;
            ev.conn->close();
            return;
        }
        case Ev::HandshakeClosed:
            // A plain connect that ends before any TLS byte (a port check).
            log_.debug("%s Verbindung von %s vor TLS beendet", name_, ev.conn->peer_ip());
            return;
        case Ev::HandshakeFailed:
            log_.error("Fehler beim Herstellen einer SSL Verbindung (Client Addr %s) %s",
                       ev.conn->peer_ip(), ev.text);
            return;
        case Ev::AcceptError:
            log_.tr(vk::level::ERROR,
                    "%s !!! Fehler bei der Herstellung einer Client-Socket Verbindung <%s>", name_,
                    listen_ident_);
            log_.debug("%s %s", name_, ev.text);
            return;
        case Ev::WaitError:
            log_.tr(vk::level::ERROR, "%s !!! Fehler beim Lesen von einem Client-Socket", name_);
            log_.debug("%s %s", name_, ev.text);
            return;
        default: break;
    }
    Entry* e = entry_of(ev.conn);
    if (!e) return;
    switch (ev.kind) {
        case Ev::Frame: on_message(*e, ev.bytes, false); return;
        case Ev::Closed:
            if (ev.bytes.empty())
                connection_ended(*e);
            else
                on_message(*e, ev.bytes, true);
            return;
        case Ev::ReadError:
            log_.debug("%s <%s> %s", name_, e->ident, ev.text);
            connection_ended(*e);
            return;
        case Ev::Evicted:
        case Ev::Expired: {
            log_.tr(
                vk::level::INFO,
                ev.kind == Ev::Expired ? "%s Verbindung zu %s auf <%s> nach Ablauf der Frist beendet"
                : e->conn->has_session()
                    ? "%s Ruhende angemeldete Verbindung zu %s auf <%s> beendet, um Platz zu schaffen"
                    : "%s Verbindung zu %s auf <%s> ohne Anmeldung beendet, um Platz zu schaffen",
                name_, e->conn->peer_ip(), e->ident);
            connection_ended(*e);
            py::gil_scoped_release nogil;
            e->conn->shutdown(SHUT_RDWR);
            return;
        }
        case Ev::OverBudget: {
            log_.tr(vk::level::WARNING,
                    "%s Zu viele ungelesene Daten aller Clients, Verbindung zu %s auf <%s> wird "
                    "beendet",
                    name_, e->conn->peer_ip(), e->ident);
            connection_ended(*e);
            py::gil_scoped_release nogil;
            e->conn->shutdown(SHUT_RDWR);
            return;
        }
        case Ev::TooLarge: {
            log_.warning(
                "%s Request von <%s> zu gross (mehr als %s Bytes), Verbindung wird beendet", name_,
                e->ident, e->buf.max_size());
            dump(ev.bytes);
            connection_ended(*e);
            // The rest of the oversized message would only be read as garbage.
            py::gil_scoped_release nogil;
            e->conn->shutdown(SHUT_RDWR);
            return;
        }
        default: return;
    }
}

void Engine::connection_ended(Entry& e) {
    log_.tr(vk::level::INFO, "%s +++ Verbindung zu %s auf <%s> beendet", name_, e.conn->peer_ip(),
            e.ident);
    if (vk::truthy(kvqserver_.attr(VK_NAME("nossl"))))
        log_.tr(vk::level::INFO,
                "%s (Da der Server ohne SSL Verschlüsselung läuft, kann es sich auch um einen "
                "SSL-Client gehandelt haben <%s>)",
                name_, e.ident);
    // Dropped first: a socket at end of file left in the list would make
    // every following wait return at once.
    drop_client(e);
    login_put(py::str("clear_authlist"), e.pysock);
}

void Engine::on_message(Entry& e, const std::string& bytes, bool peer_closed) {
    PyObject* t = PyUnicode_DecodeUTF8(bytes.data(), Py_ssize_t(bytes.size()), "strict");
    if (!t) {
        PyErr_Clear();
        connection_ended(e);
        return;
    }
    py::object text = py::reinterpret_steal<py::object>(t);
    FrameCheck c = check_frame(bytes);
    if (!c.accepted()) {
        reject(e, bytes, c);
        if (peer_closed) connection_ended(e);
        return;
    }
    accepted(e, text, bytes);
}

void Engine::reject(Entry& e, const std::string& bytes, const FrameCheck& c) {
    // Once per connection and a bounded number per window for all of them:
    // a client repeating bad frames must not fill the log.
    if (!e.reject_logged && log_.enabled(vk::level::WARNING)) {
        if (reject_log_.take(now_s())) {
            e.reject_logged = true;
            std::string shown = frame_for_log(bytes, max_logged_frame_);
            log_.tr(vk::level::WARNING, "%s verwerfe unbekannten Request %s auf %s", name_,
                    py::reinterpret_steal<py::str>(
                        PyUnicode_DecodeUTF8(shown.data(), Py_ssize_t(shown.size()), "replace")),
                    py::repr(e.pysock));
            if (log_.enabled(vk::level::DEBUG))
                for (bool b : {c.bare, c.dquote, c.squote, c.end}) log_.debug(b ? "True" : "False");
        }
    }
    dump(bytes);
}

void Engine::report_suppressed() {
    long n = reject_log_.skipped_before(now_s());
    if (n > 0)
        log_.tr(vk::level::WARNING, "%s %s weitere verworfene Requests nicht protokolliert", name_,
                n);
}

void Engine::dump(const std::string& bytes) {
    // With several processes the bound holds for all of them together.
    if (shared::Store* st = store()) {
        if (!st->window(now_s(), dump_limit_.limit, dump_limit_.window)) return;
    } else if (!dump_limit_.take(now_s())) {
        return;
    }
    py::object folder = py::getattr(self_, VK_NAME("dump_folder"), py::none());
    if (folder.is_none()) folder = py::getattr(kvqserver_, VK_NAME("logpath"), py::none());
    if (folder.is_none()) folder = vk::imported("os").attr(VK_NAME("getcwd"))();
    py::object stamp = datetime_now().attr(VK_NAME("strftime"))("%Y%m%d%H%M%S%f");
    std::string path = vk::imported("os.path")
                           .attr(VK_NAME("join"))(folder, py::str("unknown_%s.dat").attr(VK_NAME("__mod__"))(stamp))
                           .cast<std::string>();
    bool ok = false;
    {
        py::gil_scoped_release nogil;
        // Without the session id and login data, readable by the service only.
        std::string kept = cut_for_dump(bytes, max_dump_bytes_);
        ::unlink(path.c_str());
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            std::size_t off = 0;
            while (off < kept.size()) {
                ssize_t w = ::write(fd, kept.data() + off, kept.size() - off);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) break;
                off += std::size_t(w);
            }
            ok = off == kept.size();
            int err = errno;
            if (::close(fd) != 0 && ok)
                ok = false;
            else
                errno = err;
        }
    }
    if (!ok) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
}

void Engine::accepted(Entry& e, py::object text, const std::string& bytes) {
    log_.tr(vk::level::INFO, "%s Request von <%s> empfangen", name_, e.ident);
    py::object req;
    try {
        req = xml_to_object_(text);
    } catch (py::error_already_set& err) {
        // A request the reader refuses (XML that is not well-formed, a value
        // that is not of its `typ`) is answered with the reader's reason, so
        // that its sender learns what to mend; the log has it as well.
        vk::recover(err);
        py::object reason = py::str(err.value());
        if (py::len(reason) > 400) reason = py::object(reason[py::slice(0, 400, 1)]) + py::str("...");
        // logged as refused frames are: once per connection, a bounded
        // number per window for all of them
        if (!e.reject_logged && log_.enabled(vk::level::WARNING) && reject_log_.take(now_s())) {
            e.reject_logged = true;
            log_.tr(vk::level::WARNING, "%s Anfrage von <%s> nicht lesbar: %s", name_, e.ident,
                    log_text(reason));
        }
        py::dict f;
        f["reqtype"] = "respError";
        f["data"] = vk::pformat(vk::tr("Anfrage nicht lesbar: %s"), py::make_tuple(reason));
        answer(e, f);
        return;
    }
    py::object userid = req.attr(k_.userid);
    py::object userkey = py::make_tuple(userid, req.attr(k_.sessionid));
    if (vk::truthy(kvqserver_.attr(k_.develop))) log_.info("%s userid %s", name_, userid);
    py::delattr(req, k_.sessionid);
    // Set by the server only, never by a client.
    if (py::hasattr(req, k_.need_reconnect)) req.attr(k_.need_reconnect) = py::bool_(false);
    bool warn = log_.enabled(vk::level::WARNING);
    bool dbg = log_.enabled(vk::level::DEBUG);
    bool is_req = py::isinstance(req, kvqreq_);
    if ((!is_req && warn) || dbg) {
        std::string shown = frame_for_log(bytes, max_logged_frame_);
        py::object shortened = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(shown.data(), Py_ssize_t(shown.size()), "replace"));
        if (!is_req)
            log_.tr(vk::level::WARNING, "%s Ankommende Nachricht kein velkorn Request Object! %s",
                    name_, shortened);
        if (dbg) {
            py::object rt = py::getattr(req, k_.reqtype, py::none());
            if (!rt.is_none() && py::str(rt).cast<std::string>() == "reqAuthenticate")
                log_.debug("%s reqAuthenticate %s %s", name_, log_text(req.attr(VK_NAME("profile"))),
                           log_text(req.attr(VK_NAME("parameter"))));
            else
                log_.debug("%s <%s> %s", name_, e.ident, shortened);
        }
    }
    route(req, e, userkey);
}

void Engine::refresh(py::handle profile, py::handle userkey) {
    // One membership test and one store, both with the GIL held and nothing
    // in between that could let the login thread in.
    py::object active = kvqserver_.attr(k_.active_user)[profile];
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
    py::object sessions = kvqserver_.attr(k_.authuser).attr(VK_NAME("get"))(profile);
    const bool local = !sessions.is_none() && vk::contains(sessions, userkey);
    shared::Store* st = store();
    if (!st || sessions.is_none()) return local;
    auto key = session_key(profile, userkey);
    std::optional<shared::SessionState> found;
    if (key) found = st->find(*key);
    const bool alive = found && found->last != shared::kEnded;
    if (alive == local) return alive;
    py::object active = kvqserver_.attr(k_.active_user)[profile];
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
            active[userkey] = vk::imported("datetime").attr(VK_NAME("datetime")).attr(VK_NAME("fromtimestamp"))(found->last);
        return true;
    }
    sessions.attr(VK_NAME("pop"))(userkey, py::none());
    active.attr(VK_NAME("pop"))(userkey, py::none());
    py::object uid = py::reinterpret_borrow<py::tuple>(userkey)[0];
    for (py::handle other : sessions)
        if (py::object(py::reinterpret_borrow<py::tuple>(other)[0]).equal(uid)) return false;
    kvqserver_.attr(VK_NAME("userrights"))[profile].attr(VK_NAME("pop"))(uid, py::none());
    kvqserver_.attr(VK_NAME("user"))[profile].attr(VK_NAME("pop"))(uid, py::none());
    return false;
}

void Engine::login_put(py::object cmd, py::object arg) {
    kvqserver_.attr(VK_NAME("kvqLogin")).attr(VK_NAME("queue")).attr(VK_NAME("put"))(py::make_tuple(cmd, arg));
}

void Engine::answer(Entry& e, py::dict fields) {
    py::object data = create_xml_request_(**fields);
    send_answer(e, data);
}

py::object Engine::count_answer(const std::string& text) {
    auto it = count_answers_.find(text);
    if (it != count_answers_.end()) return it->second;
    py::object data =
        create_xml_request_(py::arg("reqtype") = k_.respOK, py::arg("data") = py::str(text));
    // Only finished bytes are kept; anything else goes its usual way (and
    // fails in the send as it would without the cache).
    if (PyBytes_CheckExact(data.ptr())) {
        // A handful of distinct texts per profile at a time; a long-running
        // server only has to forget the old ones now and then.
        if (count_answers_.size() >= 256) count_answers_.clear();
        count_answers_.emplace(text, data);
    }
    return data;
}

void Engine::send_answer(Entry& e, py::handle data) {
    std::string bytes;
    if (PyBytes_CheckExact(data.ptr())) {
        bytes.assign(PyBytes_AS_STRING(data.ptr()), std::size_t(PyBytes_GET_SIZE(data.ptr())));
    } else {
        py::buffer buf = py::reinterpret_borrow<py::object>(data);
        py::buffer_info bi = buf.request();
        bytes.assign(static_cast<const char*>(bi.ptr), std::size_t(bi.size * bi.itemsize));
    }
    writer_->post(e.conn, std::move(bytes));
}

void Engine::hand_over() {
    for (HandOff& h : handoff_) {
        if (!h.job) continue;
        h.jobs->put_owned(h.job);
        h.job = nullptr;
    }
}

void Engine::report_failed_sends() {
    for (long n = writer_->take_failed(); n > 0; --n)
        log_.tr(vk::level::WARNING, "%s Client scheint weg zu sein, Senden wird abgebrochen",
                name_);
}

void Engine::route(py::object req, Entry& e, py::object userkey) {
    py::object con = kvqserver_.attr(k_.con);
    py::object profile = req.attr(k_.profile);
    if (profile.is_none()) profile = con.attr(k_.main).attr(k_.profile);
    profile = py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(profile.ptr(), k_.lower.ptr()));
    if (!profile) throw py::error_already_set();
    req.attr(k_.profile) = profile;
    if (!vk::contains(con.attr(k_.connections), profile)) {
        py::dict f;
        f["reqtype"] = "respAuthError";
        f["data"] =
            vk::pformat(vk::tr("Anmeldung mit dem Profil %s an diesem Server nicht möglich"),
                        py::make_tuple(profile));
        answer(e, f);
        return;
    }
    py::object rt = py::getattr(req, k_.reqtype, py::none());
    std::string reqtype = rt.is_none() ? std::string() : py::str(rt).cast<std::string>();
    py::object tasks = py::getattr(req, k_.tasks, py::none());
    bool has_tasks = !tasks.is_none() && vk::truthy(tasks);

    // A request that carries tasks runs a task operation, which needs a
    // session whatever its request type says.
    if (is_session_free(reqtype) && !has_tasks) {
        // These types need no session; whether the request carries a valid
        // one is set here for every such request, never taken from a client
        // (the update requests show the profile file only with a session).
        const bool has_session = session_of(profile, userkey);
        req.attr(VK_NAME("has_session")) = py::bool_(has_session);
        // Without a session each address gets a bounded share of this work.
        if (!has_session && !expiry_sender(reqtype, e.conn->peer_ip()) && !sessionless_allowed(e.conn->peer_ip())) {
            if (sessionless_log_.take(now_s()))
                log_.tr(vk::level::WARNING, "%s Zu viele Anfragen ohne Anmeldung von %s, %s abgewiesen", name_,
                        e.conn->peer_ip(), log_text(rt));
            py::dict f;
            f["reqtype"] = "respError";
            f["data"] = vk::tr("Zu viele Anfragen ohne Anmeldung, bitte später erneut versuchen.");
            f["datatype"] = "text";
            answer(e, f);
            return;
        }
        queue_job(req, e, reqtype);
        return;
    }
    if (reqtype == "reqDisconnectUser") {
        py::object active = kvqserver_.attr(VK_NAME("active_user"))[profile];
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
        const std::string out = text ? *text : queue_count_text(kvqserver_.attr(k_.queue_counts)[profile]);
        send_answer(e, count_answer(out));
        return;
    }
    const bool known = session_of(profile, userkey);
    if (reqtype == "reqAuthenticate") {
        py::object login = py::make_tuple(userkey, req.attr(VK_NAME("parameter")), req.attr(VK_NAME("data")),
                                          e.pysock, profile, py::getattr(req, VK_NAME("lang"), py::none()));
        if (!known) {
            try {
                e.conn->begin_request();
                login_put(py::str("login"), login);
            } catch (py::error_already_set& err) {
                e.conn->end_request();
                log_.trace_tr(vk::level::ERROR, err, "%s Allgemeiner Fehler bei der Anmeldung.",
                              name_);
                py::dict f;
                f["reqtype"] = "respAuthError";
                f["data"] = vk::tr("Allgemeiner Fehler bei der Anmeldung.");
                answer(e, f);
            }
            return;
        }
        refresh(profile, userkey);
        log_.tr(vk::level::DEBUG, "Neuanmeldung von %s", userkey[py::int_(0)]);
        py::object socks = kvqserver_.attr(k_.authuser)[profile][userkey];
        if (!vk::contains(socks, e.pysock)) {
            e.conn->begin_request();
            login_put(py::str("login"), login);
        } else {
            py::dict f;
            f["reqtype"] = "respAuth";
            f["data"] = vk::tr("Neuanmeldung erfolgreich");
            f["datatype"] = "text";
            f["userid"] = userkey[py::int_(0)];
            answer(e, f);
        }
        return;
    }
    if (!known) {
        py::dict f;
        f["reqtype"] = "respAuthError";
        f["data"] = vk::pformat(vk::tr("Userid %s nicht an Profil %s authentifiziert"),
                                py::make_tuple(userkey[py::int_(0)], profile));
        f["datatype"] = "text";
        answer(e, f);
        return;
    }
    refresh(profile, userkey);
    log_.tr(vk::level::DEBUG, "%s Request an Server-Mainloop übergeben", name_);
    req.attr(VK_NAME("has_session")) = py::bool_(true);
    queue_job(req, e, reqtype);
    if (reqtype == "reqSavePreview" || reqtype == "reqSyncDoc" || reqtype == "reqCreateDocument" ||
        reqtype == "reqArchive" || reqtype == "reqPredictClass") {
        // The worker's handler reads the uploaded bytes from here on.
        drop_client(e);
        login_put(py::str("clear_authlist"), e.pysock);
    }
}

// `reqtype`: the text of the request's type, as route() read it.
void Engine::queue_job(py::object req, Entry& e, const std::string& reqtype) {
    req.attr(k_.sock) = e.pysock;
    e.conn->begin_request();
    try {
        py::object q = queue_for(kvqserver_, workers_, req, reqtype, *e.conn);
        if (JobQueue* jobs = job_queue_of(q))
            handoff_.push_back({std::move(q), jobs, req.release().ptr()});
        else
            q.attr(k_.put)(req);
    } catch (...) {
        e.conn->end_request();
        throw;
    }
}

// The store's sessions past their time-out go whatever process entered
// them (this process's own copies with them), every `store_sweep_interval`
// seconds, also while the connector is busy.
void Engine::sweep_store() {
    shared::Store* st = store();
    if (!st || now_s() < next_store_sweep_) return;
    next_store_sweep_ = now_s() + store_sweep_interval_;
    std::vector<shared::SessionKey> gone;
    {
        py::gil_scoped_release nogil;
        gone = st->sweep(wall_now());
    }
    py::object authuser = kvqserver_.attr(VK_NAME("authuser"));
    for (const shared::SessionKey& k : gone) {
        py::object sessions = authuser.attr(VK_NAME("get"))(py::str(k.profile));
        if (sessions.is_none()) continue;
        py::object userkey = py::make_tuple(py::int_(k.uid), py::str(k.sid));
        if (vk::contains(sessions, userkey))
            login_put(py::str("remove_userkey"), py::make_tuple(py::str(k.profile), userkey));
    }
}

void Engine::sweep() {
    py::object authuser = kvqserver_.attr(VK_NAME("authuser"));
    py::object con = kvqserver_.attr(VK_NAME("con"));
    py::list profiles = py::reinterpret_steal<py::list>(PySequence_List(authuser.ptr()));
    for (auto profile : profiles) {
        py::object prof = con[profile];
        if (!vk::truthy(prof.attr(VK_NAME("auto_reconnect")))) continue;
        authlock_.attr(VK_NAME("acquire"))();
        try {
            py::object sessions = authuser[profile];
            py::object active = kvqserver_.attr(VK_NAME("active_user"))[profile];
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
                        active[userkey] = vk::imported("datetime").attr(VK_NAME("datetime")).attr(VK_NAME("fromtimestamp"))(found->last);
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

// ---- the class ----

void connector_init(py::object self, py::object kvqserver, py::object port) {
    py::object thread = vk::imported("threading").attr(VK_NAME("Thread"));
    vk::call_base_init(thread, self);
    self.attr(VK_NAME("stopsignal")) = py::bool_(false);
    self.attr(VK_NAME("kvqserver")) = kvqserver;
    self.attr(VK_NAME("server")) = py::none();
    if (py::isinstance<py::str>(port)) port = py::int_(port);
    self.attr(VK_NAME("port")) = port;
    self.attr(VK_NAME("clients")) = py::list();
    py::object path = vk::imported("os.path");
    py::object crt = path.attr(VK_NAME("join"))(kvqserver.attr(VK_NAME("mypath")), "certs", "kvqServer36.crt");
    py::object key = path.attr(VK_NAME("join"))(kvqserver.attr(VK_NAME("mypath")), "certs", "kvqServer36.key");
    vk::Logger log(self.attr(VK_NAME("log")));
    if (!vk::truthy(path.attr(VK_NAME("exists"))(crt)) || !vk::truthy(path.attr(VK_NAME("exists"))(key))) {
        log.warning("Zertifikate nicht gefunden, Server arbeitet ohne SSL-Verschlüsselung");
        kvqserver.attr(VK_NAME("nossl")) = py::bool_(true);
    } else {
        self.attr(VK_NAME("context")) = self.attr(VK_NAME("_tls_context_class"))(crt, key);
    }
    self.attr(VK_NAME("running")) = py::bool_(false);
    self.attr(VK_NAME("starting")) = py::bool_(true);
    log.tr(vk::level::DEBUG, "gestartet %s", self.attr(VK_NAME("name")));
}

bool connector_open_socket(py::object self) {
    vk::Logger log(self.attr(VK_NAME("log")));
    py::object kvqserver = self.attr(VK_NAME("kvqserver"));
    try {
        bool named = vk::truthy(kvqserver.attr(VK_NAME("use_servername")));
        std::string host =
            named ? py::str(kvqserver.attr(VK_NAME("server"))).cast<std::string>() : std::string();
        py::object port = self.attr(VK_NAME("port"));
        int p = port.cast<int>();
        std::shared_ptr<Listener> l;
        py::object inherited = self.attr(VK_NAME("listen_fd"));
        if (!inherited.is_none()) {
            // A server of several processes: the launcher bound the port.
            l = std::make_shared<Listener>(inherited.cast<int>());
        } else {
            py::gil_scoped_release nogil;
            l = std::make_shared<Listener>(host, p, max_backlog());
        }
        self.attr(VK_NAME("server")) = py::cast(l);
        // The launcher's socket of several processes is the launcher's event.
        const int level = inherited.is_none() ? vk::level::INFO : vk::level::DEBUG;
        if (named)
            log.log(level, "Velkorn-Server Socket erstellt %s:%s", host, port);
        else
            log.log(level, "Velkorn-Server Socket erstellt 0.0.0.0:%s", port);
        self.attr(VK_NAME("running")) = py::bool_(true);
        log.tr(vk::level::DEBUG, "Server Socket geöffnet %s",
               py::str(py::make_tuple(l->local_host(), l->local_port())));
    } catch (const NetError& e) {
        log.tr(vk::level::CRITICAL, "Der Server konnte den Socket nicht öffnen: %s", e.what());
        self.attr(VK_NAME("running")) = py::bool_(false);
    } catch (py::error_already_set&) {
        log.tr(vk::level::CRITICAL,
               "Der Server konnte den Socket nicht öffnen: unbekannter Fehler");
        self.attr(VK_NAME("running")) = py::bool_(false);
    } catch (const std::exception&) {
        log.tr(vk::level::CRITICAL,
               "Der Server konnte den Socket nicht öffnen: unbekannter Fehler");
        self.attr(VK_NAME("running")) = py::bool_(false);
    }
    self.attr(VK_NAME("starting")) = py::bool_(false);
    return vk::truthy(self.attr(VK_NAME("running")));
}

}  // namespace

py::object init_connector(py::module_ m) {
    py::object thread = vk::imported("threading").attr(VK_NAME("Thread"));
    vk::ClassBuilder b(m, "VelkornSocketConnector", thread);
    b.doc(
        "Provides the server with the socket through which clients reach it and over which it "
        "receives requests.");
    b.attr("queue", vk::imported("queue").attr(VK_NAME("Queue"))(0));
    b.attr("log", vk::class_logger("Main.VelkornSocket", vk::level::INHERIT));
    b.attr("authlock", vk::imported("threading").attr(VK_NAME("Lock"))());
    // The settings of vk/settings.h; tests and the launcher may change them.
    b.settings();
    b.attr("select_timeout", py::float_(0.5));
    // The listening socket of a server of several processes (the launcher's);
    // None: the connector binds its own.
    b.attr("listen_fd", py::none());
    b.attr("dump_folder", py::none());
    b.attr("_tls_context_class", m.attr(VK_NAME("TlsContext")));
    b.def("__init__", &connector_init, py::arg("kvqserver"), py::arg("port"));
    b.def("open_socket", &connector_open_socket);
    b.def("shutdown", [](py::object self) { self.attr(VK_NAME("stopsignal")) = py::bool_(true); });
    py::handle mh = m;
    b.def("run", [mh](py::object self) {
        if (!self.attr(VK_NAME("open_socket"))().cast<bool>()) return;
        Engine e(self, mh);
        e.loop();
    });
    return b.finish();
}

}  // namespace kvq

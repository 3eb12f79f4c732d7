// The connector's loop (see connector.cpp): the state of one connection, the
// events of one pass, the answer writer and the engine that runs the loop.
// Internal to net/: accept.cpp, read.cpp, route.cpp, sessions.cpp and
// answers.cpp each hold one part of the engine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "answer.h"
#include "core.h"
#include "net/deadlines.h"
#include "net/framing.h"
#include "sockets/netio.h"
#include "sockets/pysock.h"
#include "worker/share.h"
#include "processes/shared.h"
#include "worker/jobqueue.h"
#include "vk/log.h"
#include "vk/model.h"
#include "vk/pyutil.h"
#include "vk/module.h"
#include "vk/setting.h"

namespace kvq::netloop {

using Clock = std::chrono::steady_clock;

inline double now_s() { return steady_now(); }

inline py::object datetime_now() {
    const py::object now = vk::imported("datetime").attr(VK_NAME("datetime")).attr(VK_NAME("now"));
    return now();
}

namespace S = vk::settings;

// The connector's settings (the rows of owner "connector" in vk/settings.h),
// read from the connector's class attributes in one pass over its rows when
// the engine starts; a row's value by its handle: `set_[S::frame_timeout]`,
// `set_.size(S::max_clients)` for a count or size.
class Settings {
public:
    explicit Settings(py::handle self) {
        for (const S::Setting& s : S::kTable)
            if (s.owner == "connector")
                v_[std::size_t(&s - S::kTable)] = vk::setting_number(self, s);
    }
    double operator[](S::Key<S::Type::number> k) const { return v_[unsigned(k.id)]; }
    double operator[](S::Key<S::Type::whole> k) const { return v_[unsigned(k.id)]; }
    std::size_t size(S::Key<S::Type::whole> k) const { return std::size_t(v_[unsigned(k.id)]); }

private:
    double v_[S::kCount] = {};
};

struct Entry {
    std::shared_ptr<Conn> conn;
    FrameBuffer buf;
    py::object pysock;  // touched with the GIL only
    std::string ident;
    bool dropped = false;
    bool reject_logged = false;       // a rejected frame of this connection is in the log
    bool evicting = false;            // picked to make room for a new client
    double since;                     // accepted, or the last request completed
    double first_byte = 0;            // first byte of the frame being read, 0: none yet
    double last_read;                 // last bytes received
    std::uint64_t id = 0;             // its registration in the wait and its deadline
    bool armed = false;               // the wait reports its next readiness
    bool active = false;              // in the list each pass looks at (see settle)
    bool counted = true;              // in its address's count
    std::list<Entry*>::iterator pos;  // in order_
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
    std::uint64_t id = 0;  // its registration in the wait (0: none yet)
    bool ready = false;    // the wait reported it in this pass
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
    // per-process: answers of this process's connections waiting to be written
    std::deque<Item> queue_;
    bool waiting_ = false, stopping_ = false;
    long failed_ = 0;
    std::thread th_;  // last: started once the rest is set up
};

class Engine {
public:
    Engine(py::object self, py::handle module) : self_(std::move(self)), m_(module), set_(self_) {
        log_ = vk::Logger(vk::connector(self_).log());
        name_ = vk::connector(self_).name();
        kvqserver_ = vk::connector(self_).kvqserver();
        clients_list_ = vk::connector(self_).clients();
        listener_ = vk::connector(self_).server().cast<std::shared_ptr<Listener>>();
        listen_ident_ = hex_id(vk::connector(self_).server());
        poller_.add(waker_->fd(), EPOLLIN, kWakeId);
        if (listener_->fd() >= 0) {
            poller_.add(listener_->fd(), EPOLLONESHOT, kListenId);
            listener_open_ = true;
        }
        if (!vk::truthy(vk::server(kvqserver_).nossl())) {
            py::object ctx = vk::connector(self_, vk::or_none).context();
            if (!ctx.is_none()) ctx_ = ctx.cast<std::shared_ptr<TlsContext>>();
        }
        writer_ = std::make_unique<AnswerWriter>(set_[S::send_timeout], waker_);
        idle_timeout_ = set_[S::idle_timeout];
        if (!(idle_timeout_ >= 0)) {
            // Longer than any session may rest: the largest user_timeout of
            // the profiles, with a margin, and never under an hour.
            double longest = 0;
            py::object con = vk::server(kvqserver_).con();
            for (auto key : con.attr(VK_NAME("connections"))) {
                py::object t =
                    py::getattr(con.attr(VK_NAME("connections"))[key], "user_timeout", py::none());
                if (!t.is_none()) longest = std::max(longest, t.cast<double>());
            }
            idle_timeout_ = std::max(3600.0, longest + 600.0);
        }
        dump_limit_.limit = long(set_[S::max_dump_files]);
        dump_limit_.window = set_[S::dump_window];
        reject_log_.limit = long(set_[S::reject_log_limit]);
        reject_log_.window = set_[S::reject_log_window];
        sessionless_log_.limit = reject_log_.limit;
        sessionless_log_.window = reject_log_.window;
        xml_to_object_ = m_.attr(VK_NAME("xml_to_object"));
        for (auto [slot, text] : {std::pair{&k_.sessionid, "sessionid"},
                                  {&k_.need_reconnect, "need_reconnect"},
                                  {&k_.profile, "profile"},
                                  {&k_.main, "main"},
                                  {&k_.lower, "lower"},
                                  {&k_.connections, "connections"},
                                  {&k_.put, "put"}})
            *slot = py::reinterpret_borrow<py::object>(vk::intern(text));
        k_.respOK = py::str("respOK");
        create_xml_request_ = m_.attr(VK_NAME("create_xml_request"));
        kvqreq_ = m_.attr(VK_NAME("kvqReq"));
        authlock_ = vk::login_thread(m_.attr(VK_NAME("VelkornLoginThread"))).authlock();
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
    double settle_active(std::vector<Event>& events);
    bool settle(Entry& e, std::vector<Event>& events, bool readable, double& hold_wait);
    void arm(Entry& e);
    void activate(Entry& e) {
        if (e.active) return;
        e.active = true;
        active_.push_back(&e);
    }
    double due(const Entry& e) const;
    void schedule(Entry& e) { deadlines_.schedule(e.id, due(e)); }
    void uncount(Entry& e);
    void watch_listener(bool on);
    void register_handshake(Pending& p);
    void step_handshakes(std::vector<Event>& events);
    void accept_all(std::vector<Event>& events);
    bool leaves_turn(shared::Store& st);
    bool make_room(std::vector<Event>& events);
    void read_client(Entry& e, std::vector<Event>& events);
    void expire(std::vector<Event>& events);
    Entry* eviction_candidate();

    // ---- Python phase ----
    void handle(Event& ev);
    bool connection_event(Event& ev);
    void client_event(Entry& e, Event& ev);
    void end_and_shut(Entry& e);
    Entry* entry_of(const std::shared_ptr<Conn>& c) {
        auto it = entries_.find(c.get());
        return it == entries_.end() || it->second->dropped ? nullptr : it->second.get();
    }
    void add_client(std::shared_ptr<Conn> c);
    void drop_client(Entry& e);
    void purge();
    // At the stop: no new connection, and those without a request end now.
    void close_for_stop();
    void connection_ended(Entry& e);
    void on_message(Entry& e, const std::string& bytes, bool peer_closed);
    void reject(Entry& e, const std::string& bytes, const FrameCheck& c);
    void report_suppressed();
    void dump(const std::string& bytes);
    void accepted(Entry& e, py::object text, const std::string& bytes);
    void route(py::object req, Entry& e, py::object userkey);
    void sessionless(py::object req, Entry& e, py::object userkey, py::handle profile,
                     py::handle rt, const std::string& reqtype);
    void authenticate(py::object req, Entry& e, py::object userkey, py::handle profile, bool known);
    void refresh(py::handle profile, py::handle userkey);
    bool session_of(py::handle profile, py::handle userkey);
    void login_put(py::object cmd, py::object arg);
    void queue_job(py::object req, Entry& e, const std::string& reqtype);
    // Puts the jobs of this pass into their queues; needs no GIL.
    void hand_over();
    void answer(Entry& e, const Answer& a);
    void send_answer(Entry& e, py::handle data);
    void report_failed_sends();
    py::object count_answer(const std::string& text);
    void sweep();
    void sweep_store();
    void general_error(const char* what, py::object exc_info, Entry* e);

    // Attribute names of the per-request path, made once.
    struct Names {
        py::object sessionid, need_reconnect, profile, main, lower, connections, put, respOK;
    } k_;
    // Jobs of this pass for the workers: put once the GIL is let go, so
    // that the worker they wake does not wait for it again at once (or
    // when the pass has more events to handle first).
    struct HandOff {
        py::object queue;  // keeps `jobs` alive; dropped with the GIL
        JobQueue* jobs;
        PyObject* job;  // owned until put
        bool ahead;     // goes before the jobs waiting (queue_for)
    };
    // per-process: one pass's jobs
    std::vector<HandOff> handoff_;
    // Answers to queue-count requests by their text: the same counts give
    // the same bytes, so they are built once (bounded, see count_answer).
    // per-process: answers built from their text alone, the same bytes in every process
    std::unordered_map<std::string, py::object> count_answers_;
    bool need_purge_ = false;

    // per-process: this process's connector: its handles, settings, buffers
    // and timers
    py::object self_;
    py::handle m_;
    const Settings set_;
    vk::Logger log_;
    // the line of every request, its translation kept (vk/translate.h)
    vk::Translated request_line_{"%s Request von <%s> empfangen"};
    py::object name_, kvqserver_, clients_list_;
    py::object xml_to_object_, create_xml_request_, kvqreq_, authlock_, workers_;
    py::object now_;  // datetime.datetime.now, for the activity of every request
    std::shared_ptr<Listener> listener_;
    std::string listen_ident_;
    std::shared_ptr<TlsContext> ctx_;
    std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
    std::unique_ptr<AnswerWriter> writer_;
    std::size_t buffered_ = 0;
    // Several processes: since when this one leaves new connections to the
    // others, and until when it does not look at the listening socket.
    double left_since_ = 0, listen_pause_until_ = 0;
    std::uint64_t left_accepts_ = 0;  // the store's count of accepts then
    double idle_timeout_;             // the setting, or derived from the profiles when it is none

    // The windows of the dumps and of the log lines of refused requests:
    // their settings, and their counts in a server of one process (with
    // several, the store's window of each counts, one for all processes).
    // inventory: windows of the dumps and of the log lines of refused requests
    WindowLimit dump_limit_, reject_log_, sessionless_log_;
    static constexpr const char* kDumpWindow = "dumps";
    static constexpr const char* kRejectLogWindow = "log:rejected";
    static constexpr const char* kSessionlessLogWindow = "log:sessionless";
    // An event within the window `w` (the store's window `key` when there is
    // a store).
    bool within(WindowLimit& w, const char* key) {
        if (shared::Store* st = store())
            return st->window(key, now_s(), w.limit, w.window) == shared::Got::Ok;
        return w.take(now_s());
    }

    // per-process: timers, and the address shares used without a store (one
    // process)
    double next_store_sweep_ = 0;
    // Memory freed after a burst goes back to the system once the
    // connector has been quiet for `trim_idle` seconds.
    double last_busy_ = 0;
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
            if (set_[S::sessionless_rate] > 0 &&
                !sessionless_limit_.take(ip, set_[S::sessionless_rate], set_[S::sessionless_burst],
                                         now))
                return false;
            return set_[S::sessionless_total_rate] <= 0 ||
                   sessionless_limit_.take("*", set_[S::sessionless_total_rate],
                                           set_[S::sessionless_total_burst], now);
        }
        auto ok = [&](const std::string& key, double rate, double burst) {
            if (rate <= 0) return true;
            const shared::Got got = st->rate(key, rate, burst, now);
            if (got == shared::Got::FullFirst)
                log_.tr(vk::level::ERROR,
                        "%s Tabelle der Zähler im gemeinsamen Speicher voll, Anfragen ohne "
                        "Anmeldung werden "
                        "abgewiesen (Einstellung store_counters)",
                        name_);
            return got == shared::Got::Ok;
        };
        return ok("free:" + ip, set_[S::sessionless_rate], set_[S::sessionless_burst]) &&
               ok("free:*", set_[S::sessionless_total_rate], set_[S::sessionless_total_burst]);
    }

    bool expiry_sender(const std::string& reqtype, const std::string& ip) {
        if (reqtype != "reqCalculateExpiredDate") return false;
        py::object allowed = py::getattr(m_.attr(VK_NAME("VelkornWorkerThread")),
                                         "calc_expiry_addresses", py::none());
        return !allowed.is_none() && vk::contains(allowed, py::str(ip));
    }

    // per-process: this process's connections and the work lists of its passes
    std::unordered_map<Conn*, std::unique_ptr<Entry>> entries_;
    std::list<Entry*> order_;  // clients in the order they were accepted
    // The wait: the listening socket, the waker and every connection stay
    // registered; a connection reports once per arm (one-shot), so a pass
    // costs what the ready ones and the active list cost, not what every
    // connection held costs.
    static constexpr std::uint64_t kListenId = 1, kWakeId = 2;
    Poller poller_;
    std::uint64_t next_id_ = 16;
    std::unordered_map<std::uint64_t, Entry*> by_id_;
    bool listener_watched_ = false, listener_open_ = false;
    // The connections a pass looks at besides the ready ones: a request
    // queued or served, a writer on it, held after a refused login, or a
    // request just read.  Idle ones are not in it.
    std::vector<Entry*> active_;
    std::vector<Entry*> dropped_;  // left for purge
    // Deadlines of the clients (see due); only those due are looked at.
    Deadlines deadlines_;
    // Clients per address (not dropped, not being evicted).
    std::unordered_map<std::string, std::size_t> per_address_;
    // Work lists of one pass, kept to spare their allocations.
    std::vector<Entry*> ready_, active_next_;
    std::vector<std::uint64_t> due_ids_;
    std::unordered_map<std::uint64_t, std::size_t> handshake_at_;
    std::vector<Pending> still_;
    std::vector<Pending> pending_;
};

}  // namespace kvq::netloop

// Bounded shares of users and addresses (see share.h).
#include "worker/share.h"
#include "processes/shared.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>

#include "answer.h"
#include "core.h"
#include "worker/handler.h"
#include "worker/jobqueue.h"
#include "sockets/pysock.h"
#include "vk/log.h"
#include "vk/model.h"
#include "vk/pyutil.h"
#include "vk/reqtypes.h"
#include "vk/translate.h"
#include "vk/setting.h"

namespace kvq {

namespace {

namespace reqtypes = vk::reqtypes;

// The row of a job's request type (None or an unknown type: nullptr).
const reqtypes::RequestType* row_of(py::handle rt) {
    return rt.is_none() ? nullptr : reqtypes::find(py::str(rt).cast<std::string>());
}

// Recognition and rendering (heavy rows of the table) are work of seconds on
// one request.  They run on the transfer workers (never holding the workers
// of short requests), at most a few at a time per user (without a session:
// per address) and over all processes.
bool pooled(const reqtypes::RequestType* t) {
    return reqtypes::is_transfer(t) || reqtypes::is_heavy(t);
}

SlotCounter& transfer_slots() {
    // per-process: counts only without a store (one process); with several, SlotCounter counts in
    // the store
    static SlotCounter s;
    return s;
}

// A setting of the worker class (`of`: a worker or the class itself).
template <vk::settings::Type T>
auto worker_setting(py::handle of, vk::settings::Key<T> key) {
    py::handle cls = PyType_Check(of.ptr()) ? of : py::handle(py::type::handle_of(of));
    return vk::setting(cls, key);
}

// The slots one transfer holds, one key a line.
// Session-free transfers queued or running in this process: at most half
// of its transfer workers, so that the other half stays for logged-in users.
// per-process: bounds this process's own transfer workers
std::mutex free_mu;
long free_here = 0;
constexpr const char* kFreeHere = "(sessionless here)";

// Logged-in users' transfers queued or running in this process, by user
// (private to the process: they share out its own transfer workers, which
// no other process can lend).
// per-process: shares out this process's own transfer workers
std::mutex here_mu;
std::unordered_map<std::string, long> here;
constexpr std::string_view kHere = "(here) ";

// Transfer workers started beyond transfer_workers and not yet ended
// (private to the process: its own threads).
// per-process: counts this process's own threads
std::atomic<long> grown{0};

void give_slots(const std::string& keys) {
    std::size_t at = 0;
    while (at < keys.size()) {
        std::size_t nl = keys.find('\n', at);
        if (nl == std::string::npos) nl = keys.size();
        const std::string key = keys.substr(at, nl - at);
        if (key.starts_with(kHere)) {
            std::lock_guard<std::mutex> g(here_mu);
            auto it = here.find(key.substr(kHere.size()));
            if (it != here.end() && --it->second <= 0) here.erase(it);
        } else if (key == kFreeHere) {
            std::lock_guard<std::mutex> g(free_mu);
            --free_here;
        } else {
            transfer_slots().give(key);
        }
        at = nl + 1;
    }
}

// Starts one more transfer worker on `q` unless transfer_workers_max are
// running.  It is made on a thread of its own: a worker opens its database
// links as it is made, which the connector must not wait for.
void grow(py::handle kvqserver, py::handle workers, py::handle q) {
    const long base = long(worker_setting(workers, vk::settings::transfer_workers));
    const long most = long(worker_setting(workers, vk::settings::transfer_workers_max));
    long now = grown.load();
    do {
        if (base + now >= most) return;
    } while (!grown.compare_exchange_weak(now, now + 1));
    py::object srv = py::reinterpret_borrow<py::object>(kvqserver);
    py::object cls = py::reinterpret_borrow<py::object>(workers);
    py::object queue = py::reinterpret_borrow<py::object>(q);
    const long number = base + now + 1;
    py::cpp_function start([srv, cls, queue, number]() {
        try {
            py::object t = cls(srv);
            t.attr(VK_NAME("queue")) = queue;
            t.attr(VK_NAME("name")) = py::str("Transfer-" + std::to_string(number));
            t.attr(VK_NAME("grown")) = py::bool_(true);
            // Waited for at a stop as the others are (the thread that makes
            // it is a daemon, whose kind a new thread would inherit).
            t.attr(VK_NAME("daemon")) = py::bool_(false);
            t.attr(VK_NAME("start"))();
        } catch (py::error_already_set& e) {
            vk::recover(e);
            grown_transfer_worker_ended();
            vk::Logger(cls.attr(VK_NAME("log")))
                .exception(e, "Zusätzlicher Übertragungs-Worker konnte nicht gestartet werden");
        }
    });
    py::object th =
        vk::imported("threading")
            .attr(VK_NAME("Thread"))(py::arg("target") = start, py::arg("daemon") = true);
    th.attr(VK_NAME("start"))();
}

}  // namespace

namespace {
constexpr std::uint64_t kMemoryUnit = 1 << 20;
constexpr const char* kJobMemory = "job memory";
// The jobs' memory without a store (one process; private to it).
// per-process: a server of one process only (several count in the store)
std::mutex memory_mu;
long memory_here = 0;
}  // namespace

namespace {
void give_memory(long n) {
    if (n <= 0) return;
    if (shared::Store* st = store()) {
        st->give_counts(kJobMemory, n);
        return;
    }
    std::lock_guard<std::mutex> g(memory_mu);
    memory_here -= n;
}
}  // namespace

bool JobMemory::resize(py::handle workers, std::uint64_t bytes) {
    const double most = double(worker_setting(workers, vk::settings::job_memory));
    if (most <= 0) return true;  // no bound
    const long cap = long(most / double(kMemoryUnit));
    const long n = long((bytes + kMemoryUnit - 1) / kMemoryUnit);
    if (n <= units_) {
        give_memory(units_ - n);
        units_ = n;
        return true;
    }
    if (n > cap) return false;  // never fits
    const long more = n - units_;
    if (shared::Store* st = store()) {
        if (st->take_counts(kJobMemory, more, cap) != shared::Got::Ok) return false;
    } else {
        std::lock_guard<std::mutex> g(memory_mu);
        if (memory_here + more > cap) return false;
        memory_here += more;
    }
    units_ = n;
    return true;
}

JobMemory::~JobMemory() { give_memory(units_); }

long grown_transfer_workers() { return grown.load(); }
void grown_transfer_worker_ended() { grown.fetch_sub(1); }

bool SlotCounter::take(const std::string& key, long cap) {
    // Several server processes: the cap holds over all of them.
    if (shared::Store* st = store()) {
        const shared::Got got = st->take_count("transfer:" + key, cap);
        if (got == shared::Got::FullFirst)
            vk::imported("logging")
                .attr("getLogger")("Main.SharedStore")
                .attr("error")(
                    "Tabelle der Zähler im gemeinsamen Speicher voll, Übertragungen werden "
                    "abgewiesen "
                    "(Einstellung store_counters)");
        return got == shared::Got::Ok;
    }
    std::lock_guard<std::mutex> g(mu_);
    long& n = held_[key];
    if (n >= cap) return false;
    ++n;
    return true;
}

void SlotCounter::give(const std::string& key) {
    if (shared::Store* st = store()) return st->give("transfer:" + key);
    std::lock_guard<std::mutex> g(mu_);
    auto it = held_.find(key);
    if (it == held_.end()) return;
    if (--it->second <= 0) held_.erase(it);
}

bool RateLimit::take(const std::string& key, double rate, double burst, double now) {
    std::lock_guard<std::mutex> g(mu_);
    if (buckets_.size() > 10000 && now - last_purge_ > 10) {
        // Buckets that have filled up again are the same as new ones; swept
        // at most every ten seconds, not at every request of a flood.
        last_purge_ = now;
        for (auto it = buckets_.begin(); it != buckets_.end();)
            it = (it->second.tokens + (now - it->second.at) * rate >= burst) ? buckets_.erase(it)
                                                                             : std::next(it);
    }
    auto [it, fresh] = buckets_.try_emplace(key, Bucket{burst, now});
    Bucket& b = it->second;
    if (!fresh) {
        b.tokens = std::min(burst, b.tokens + (now - b.at) * rate);
        b.at = now;
    }
    if (b.tokens < 1.0) return false;
    b.tokens -= 1.0;
    return true;
}

void TransferGuard::hold(py::handle job, py::handle rt) {
    if (!pooled(row_of(rt))) return;
    py::object key = py::getattr(job, VK_NAME("_transfer_slot"), py::none());
    if (!PyUnicode_Check(key.ptr())) return;
    key_ = key.cast<std::string>();
    counted_ = true;
}

bool TransferGuard::admit(py::handle self, py::handle m, py::handle job, py::handle rt) {
    const reqtypes::RequestType* row = row_of(rt);
    if (!pooled(row)) return true;
    const bool transfer = reqtypes::is_transfer(row);
    py::object sock = vk::req(job, vk::or_none).sock();
    std::shared_ptr<Conn> conn = conn_of(sock);
    if (!conn) return true;  // a job the server queued itself
    log_ = vk::worker(self).log();
    name_ = vk::worker(self).name();
    if (vk::truthy(py::getattr(job, VK_NAME("_transfer_refused"), py::bool_(false)))) {
        vk::Logger(log_).tr(vk::level::WARNING,
                            transfer
                                ? "%s Zu viele gleichzeitige Übertragungen von %s, %s abgewiesen"
                                : "%s Zu viele gleichzeitige Aufträge von %s, %s abgewiesen",
                            name_, conn->peer_ip(), log_text(rt));
        send_answer(
            self, sock,
            refusal(transfer
                        ? vk::tr("Zu viele gleichzeitige Übertragungen, bitte später erneut "
                                 "versuchen.")
                        : vk::tr("Zu viele gleichzeitige Aufträge, bitte später erneut versuchen."))
                .userid(0)
                .gdocid(vk::req(job, vk::or_none).gdocid())
                .datatype("text")
                .bytes(m));
        // An upload connection serves its one request only.
        if (reqtypes::is_upload(row))
            close_upload(Handler(py::reinterpret_borrow<py::object>(self), m));
        return false;
    }
    if (!transfer) return true;  // no file moves: no pace
    moved_ = true;
    conn_ = conn;
    conn_->begin_pace(worker_setting(self, vk::settings::transfer_grace),
                      worker_setting(self, vk::settings::transfer_min_rate));
    return true;
}

TransferGuard::~TransferGuard() { release(); }

void TransferGuard::release() {
    if (counted_) give_slots(key_);
    counted_ = false;
    if (!conn_) return;
    const std::shared_ptr<Conn> conn = std::move(conn_);
    if (conn->end_pace()) {
        try {
            vk::Logger(log_).tr(
                vk::level::WARNING,
                "%s Übertragung von %s (%s) unter der Mindestrate, Verbindung beendet", name_,
                log_text(py::str(key_.substr(0, key_.find('\n')))), conn->peer_ip());
        } catch (py::error_already_set&) {
            // no rethrow: release() runs in the guard's destructor
        }
    }
}

py::object queue_for(py::handle kvqserver, py::handle workers, py::handle req,
                     const std::string& reqtype, const Conn& conn, bool& ahead) {
    ahead = false;
    const reqtypes::RequestType* row = reqtypes::find(reqtype);
    const bool transfer = reqtypes::is_transfer(row), heavy = reqtypes::is_heavy(row);
    if (!transfer && !heavy) return vk::server(kvqserver).requestqueue();
    // Set here for every transfer, never taken from a client.
    py::setattr(req, VK_NAME("_transfer_slot"), py::none());
    py::setattr(req, VK_NAME("_transfer_refused"), py::bool_(false));
    // The slots of the transfer: its user's (without a session: its
    // address's) and its address's, and for a session-free one a slot of
    // the share all addresses together may hold, each over all processes;
    // and in this process at most half the transfer workers session-free.
    const bool session = vk::truthy(py::getattr(req, VK_NAME("has_session"), py::bool_(false)));
    const long per_user = long(worker_setting(workers, vk::settings::max_transfers_per_user));
    const long per_address = long(worker_setting(workers, vk::settings::max_transfers_per_address));
    const long free_all = long(worker_setting(workers, vk::settings::max_sessionless_transfers));
    const std::string who = session
                                ? "user " + py::str(vk::req(req).profile()).cast<std::string>() +
                                      "/" + py::str(vk::req(req).userid()).cast<std::string>()
                                : "address " + conn.peer_ip();
    std::vector<std::pair<std::string, long>> wanted;
    if (transfer) {
        wanted.push_back({who, per_user});
        wanted.push_back({"from " + conn.peer_ip(), per_address});
        if (!session) wanted.push_back({"sessionless", free_all});
    }
    if (heavy) {
        wanted.push_back(
            {"jobs " + who, long(worker_setting(workers, vk::settings::max_jobs_per_user))});
        wanted.push_back({"jobs", long(worker_setting(workers, vk::settings::max_jobs))});
    }
    std::string held;
    bool refused = false;
    for (const auto& [key, cap] : wanted) {
        if (cap <= 0) continue;
        if (!transfer_slots().take(key, cap)) {
            refused = true;
            break;
        }
        held += (held.empty() ? "" : "\n") + key;
    }
    bool free_counted = false;
    if (!refused && !session) {
        const long workers_here = long(worker_setting(workers, vk::settings::transfer_workers));
        std::lock_guard<std::mutex> g(free_mu);
        if (workers_here > 0 && free_here >= std::max(1L, workers_here / 2))
            refused = true;
        else
            free_counted = (++free_here, true);
    }
    if (refused) {
        give_slots(held);
        py::setattr(req, VK_NAME("_transfer_refused"), py::bool_(true));
        return vk::server(kvqserver).requestqueue();
    }
    if (free_counted) held += (held.empty() ? "" : "\n") + std::string(kFreeHere);
    py::object q = vk::server(kvqserver, vk::or_none).transferqueue();
    if (transfer && session) {
        // The user's share of this process's transfer workers: his first
        // transfer here goes first, on a worker started for it when none
        // is idle.
        {
            std::lock_guard<std::mutex> g(here_mu);
            ahead = here[who]++ == 0;
        }
        held += (held.empty() ? "" : "\n") + std::string(kHere) + who;
        JobQueue* jobs = job_queue_of(q);
        if (ahead && jobs && jobs->items().waiting() == 0) grow(kvqserver, workers, q);
    }
    if (!held.empty()) py::setattr(req, VK_NAME("_transfer_slot"), py::str(held));
    return q.is_none() ? vk::server(kvqserver).requestqueue() : q;
}

}  // namespace kvq

// Bounded shares of users and addresses (see share.h).
#include "net/share.h"
#include "processes/shared.h"

#include <sys/socket.h>

#include <algorithm>

#include "answer.h"
#include "core.h"
#include "worker/handler.h"
#include "net/pysock.h"
#include "vk/log.h"
#include "vk/model.h"
#include "vk/pyutil.h"
#include "vk/reqtypes.h"
#include "vk/translate.h"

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
double worker_setting(py::handle of, py::handle name, double dflt) {
    py::handle cls = PyType_Check(of.ptr()) ? of : py::handle(py::type::handle_of(of));
    py::object v = py::getattr(cls, name, py::none());
    return v.is_none() ? dflt : v.cast<double>();
}

// The slots one transfer holds, one key a line.
// Session-free transfers queued or running in this process: at most half
// of its transfer workers, so that the other half stays for logged-in users.
// per-process: bounds this process's own transfer workers
std::mutex free_mu;
long free_here = 0;
constexpr const char* kFreeHere = "(sessionless here)";

void give_slots(const std::string& keys) {
    std::size_t at = 0;
    while (at < keys.size()) {
        std::size_t nl = keys.find('\n', at);
        if (nl == std::string::npos) nl = keys.size();
        const std::string key = keys.substr(at, nl - at);
        if (key == kFreeHere) {
            std::lock_guard<std::mutex> g(free_mu);
            --free_here;
        } else {
            transfer_slots().give(key);
        }
        at = nl + 1;
    }
}

}  // namespace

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
    conn_ = conn;
    conn_->begin_pace(worker_setting(self, VK_NAME("transfer_grace"), 30),
                      worker_setting(self, VK_NAME("transfer_min_rate"), 16384));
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
                     const std::string& reqtype, const Conn& conn) {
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
    const long per_user = long(worker_setting(workers, VK_NAME("max_transfers_per_user"), 4));
    const long per_address =
        long(worker_setting(workers, VK_NAME("max_transfers_per_address"), 16));
    const long free_all = long(worker_setting(workers, VK_NAME("max_sessionless_transfers"), 16));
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
            {"jobs " + who, long(worker_setting(workers, VK_NAME("max_jobs_per_user"), 2))});
        wanted.push_back({"jobs", long(worker_setting(workers, VK_NAME("max_jobs"), 32))});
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
        const long workers_here = long(worker_setting(workers, VK_NAME("transfer_workers"), 4));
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
    if (!held.empty()) py::setattr(req, VK_NAME("_transfer_slot"), py::str(held));
    py::object q = vk::server(kvqserver, vk::or_none).transferqueue();
    return q.is_none() ? vk::server(kvqserver).requestqueue() : q;
}

}  // namespace kvq

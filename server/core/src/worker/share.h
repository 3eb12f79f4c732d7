// Bounded shares of the server for one user or address: transfers (uploads
// and downloads, by their kind in vk/reqtypes.h) and heavy jobs run on a
// pool of their own, at most a few per user at a time and each transfer at
// a minimum rate; requests that need no session and cost real work are
// limited per address.
//
// Rules:
// - the counts are kept in C++ under one mutex each; no Python object is
//   touched with a mutex held;
// - a transfer's slot is given back by its guard, however the job ends;
// - a transfer that fell below its rate is logged once, when it ends;
// - no set of users holds every transfer worker of a process: a logged-in
//   user's transfer while none of his runs or waits in the process goes
//   ahead of the others' further ones, and when no worker is idle one more
//   starts for it (up to transfer_workers_max; it ends once idle), so the
//   next user's download starts at once however many users hold slow ones.
//   The workers are threads of one process, so this share is the process's
//   own; the bounds per user and address count over all processes as before.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "sockets/netio.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // Per key at most `cap` at a time.
    class SlotCounter {
    public:
        bool take(const std::string& key, long cap);
        void give(const std::string& key);

    private:
        std::mutex mu_;
        // per-process: used only without a store (one process); with several the store counts
        std::unordered_map<std::string, long> held_;
    };

    // Per key at most `burst` events at once, refilled by `rate` per second
    // (a token bucket); keys unused for a while are forgotten.
    class RateLimit {
    public:
        bool take(const std::string& key, double rate, double burst, double now);

    private:
        struct Bucket {
            double tokens, at;
        };
        std::mutex mu_;
        // per-process: used only without a store (one process); with several the store counts
        std::unordered_map<std::string, Bucket> buckets_;
        double last_purge_ = 0;
    };

    // The transfer of one worker job: holds the user's slot and the pace of
    // the connection while it lives.
    class TransferGuard {
    public:
        TransferGuard() = default;
        ~TransferGuard();
        TransferGuard(const TransferGuard&) = delete;
        TransferGuard& operator=(const TransferGuard&) = delete;

        // Takes over the user's slot that the connector counted for `job`
        // (given back when the guard ends, also for a job that is dropped).
        // `rt`: the job's request type as read from it (None when it has none).
        void hold(py::handle job, py::handle rt);
        // Starts `job` of the worker `self` when it is a transfer: false
        // (the refusal answered and logged) when the connector found its
        // user or address at `max_transfers_per_user` already.
        bool admit(py::handle self, py::handle m, py::handle job, py::handle rt);
        // Gives the slot back and ends the pace now (once; the guard's end
        // does it otherwise).
        void release();
        // Whether the job was a transfer (its answer a file, not built in
        // memory).
        bool moved_file() const { return moved_; }

    private:
        std::string key_;
        std::shared_ptr<Conn> conn_;
        py::object log_, name_;
        bool counted_ = false;
        bool moved_ = false;
    };

    // The memory a recognition or rendering job needs, about (known from
    // its image's size before it starts), held while the guard lives: the
    // jobs of all processes together within the setting `job_memory`
    // (counted in MiB in the store).
    class JobMemory {
    public:
        JobMemory() = default;
        ~JobMemory();
        JobMemory(const JobMemory&) = delete;
        JobMemory& operator=(const JobMemory&) = delete;
        // False (nothing held) when `bytes` more would take the jobs beyond
        // the setting of the worker class `workers` (or of a worker).
        bool take(py::handle workers, std::uint64_t bytes) { return resize(workers, bytes); }
        // Holds `bytes` from now on instead of what it held (a job whose
        // cost changed as it went); false, holding what it held, when more
        // would take the jobs beyond the setting.
        bool resize(py::handle workers, std::uint64_t bytes);

    private:
        long units_ = 0;
    };

    // The queue for `req` (of type `reqtype`, from `conn`): a transfer
    // counts against its user's (without a session: its address's) slots
    // here, when it is queued, and goes to the transfer pool's queue when
    // the server has one; a transfer beyond the cap is marked refused and
    // goes to the ordinary workers, which answer it at once.  `ahead` is
    // set when the job goes before those queued (a logged-in user's first
    // transfer in this process); a worker is started for it then when none
    // waits.
    py::object queue_for(py::handle kvqserver, py::handle workers, py::handle req,
                         const std::string& reqtype, const Conn& conn, bool& ahead);

    // Transfer workers of this process started beyond transfer_workers and
    // still running; a started one says when it ends.
    long grown_transfer_workers();
    void grown_transfer_worker_ended();

}  // namespace )

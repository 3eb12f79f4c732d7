// The pool of an engine: the links it keeps idle, the limit of those in use,
// and the checks before a link is handed out again.  Inside the library only.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "link.h"
#include "vksql/sql.h"

namespace vksql {

class Pool {
public:
    explicit Pool(const EngineOptions& o)
        : size_(o.pool_size),
          overflow_(o.max_overflow),
          timeout_(o.pool_timeout),
          recycle_(o.recycle_seconds),
          pre_ping_(o.pre_ping),
          autocommit_(o.autocommit) {}
    ~Pool() { dispose(); }

    std::unique_ptr<RawConnection> checkout(const Engine& eng);
    void checkin(std::unique_ptr<RawConnection> raw);
    void dispose();
    Engine::Stats stats() const;
    std::uint64_t generation() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    // per-process: this process's idle database links
    std::deque<std::unique_ptr<RawConnection>> idle_;
    int size_, overflow_;
    double timeout_, recycle_;
    bool pre_ping_, autocommit_;
    int open_ = 0;
    int checked_out_ = 0;
    std::uint64_t generation_ = 0;
};

}  // namespace vksql

// The pool of an engine (see pool.h).
#include "pool.h"

#include <algorithm>
#include <string>

namespace vksql {

std::unique_ptr<RawConnection> Pool::checkout(const Engine& eng) {
    std::unique_ptr<RawConnection> raw;
    {
        std::unique_lock lk(mu_);
        auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout_));
        for (;;) {
            if (!idle_.empty()) {
                raw = std::move(idle_.front());
                idle_.pop_front();
                ++checked_out_;
                break;
            }
            if (open_ < size_ + std::max(overflow_, 0)) {
                ++open_;
                ++checked_out_;
                break;
            }
            if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && idle_.empty() &&
                open_ >= size_ + std::max(overflow_, 0))
                throw Error(ErrorKind::Timeout, 0,
                            "pool limit of size " + std::to_string(size_) + " overflow " +
                                std::to_string(overflow_) +
                                " reached, connection timed out, timeout " +
                                std::to_string(static_cast<long>(timeout_)),
                            {}, false);
        }
    }
    // the slot is ours: validate or open outside the lock
    try {
        if (raw) {
            bool stale = recycle_ >= 0 &&
                         Clock::now() - raw->opened() > std::chrono::duration<double>(recycle_);
            // The test before a pooled link is handed out is the one the
            // worker makes before each request: a link whose socket has
            // nothing to read is as the last statement left it (a
            // server that closed or killed it has sent its goodbye), so
            // only a link with something to read costs a ping.  A round
            // trip per check-out was a sixth of a one-hit search.
            if (raw->generation != generation() || stale || raw->invalidated() ||
                (pre_ping_ && raw->closed_while_idle()))
                raw.reset();  // closes it; the slot is reused for a new link
        }
        if (!raw) {
            raw = eng.open_raw();
            raw->generation = generation();
        } else if (raw->autocommit() != autocommit_) {
            raw->set_autocommit(autocommit_);
        }
    } catch (...) {
        raw.reset();
        std::lock_guard lk(mu_);
        --open_;
        --checked_out_;
        cv_.notify_one();
        throw;
    }
    return raw;
}

void Pool::checkin(std::unique_ptr<RawConnection> raw) {
    if (!raw) return;
    bool keep =
        !raw->invalidated() && raw->generation == generation() &&
        !(recycle_ >= 0 && Clock::now() - raw->opened() > std::chrono::duration<double>(recycle_));
    if (keep) {
        // no transaction survives the return to the pool
        if (!raw->autocommit() || raw->in_transaction()) {
            if (mysql_rollback(raw->my()) != 0)
                keep = false;
            else if (raw->autocommit() != autocommit_) {
                try {
                    raw->set_autocommit(autocommit_);
                } catch (const Error&) {
                    keep = false;
                }
            }
        }
    }
    std::unique_ptr<RawConnection> close_me;
    {
        std::lock_guard lk(mu_);
        --checked_out_;
        if (keep && static_cast<int>(idle_.size()) < size_) {
            idle_.push_back(std::move(raw));
        } else {
            --open_;
            close_me = std::move(raw);
        }
        cv_.notify_one();
    }
    // close_me closes the link here, outside the lock
}

void Pool::dispose() {
    std::deque<std::unique_ptr<RawConnection>> gone;
    {
        std::lock_guard lk(mu_);
        gone.swap(idle_);
        open_ -= static_cast<int>(gone.size());
        ++generation_;
        cv_.notify_all();
    }
}

Engine::Stats Pool::stats() const {
    std::lock_guard lk(mu_);
    return Engine::Stats{size_, overflow_, checked_out_, static_cast<int>(idle_.size()), open_};
}

std::uint64_t Pool::generation() const {
    std::lock_guard lk(mu_);
    return generation_;
}

}  // namespace vksql

// HandOffQueue: the unbounded FIFO queue of the workers' jobs, in plain C++.
//
// Rules:
// - Items leave in the order they came (FIFO), each to exactly one taker;
//   an item put in front (put(item, true)) leaves before those waiting.
// - Of the takers that wait, the one that began to wait last gets the next
//   item: a worker that has just finished a request still has its thread and
//   its database links warm, and the database spends noticeably less CPU on
//   one client's statements over one link than over several in turn.
// - An item put while takers wait goes straight to the newest of them, so
//   items wait in the queue only while nobody waits for them: the order of
//   items is kept, and a taker that gives up (time-out) at the moment it is
//   handed one still takes it.
// - Nothing here knows Python: the caller lets the interpreter's lock go
//   before take() may wait, and takes it again afterwards.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kvq {

template <typename T>
class HandOffQueue {
public:
    // Appends `item` (`front`: before every item waiting); wakes the
    // newest waiting taker, if any.  Never waits.
    void put(T item, bool front = false) {
        std::shared_ptr<Waiter> w;
        {
            std::lock_guard<std::mutex> g(mu_);
            ++unfinished_;
            if (waiters_.empty()) {
                if (front)
                    items_.push_front(std::move(item));
                else
                    items_.push_back(std::move(item));
                return;
            }
            w = std::move(waiters_.back());
            waiters_.pop_back();
            w->item.emplace(std::move(item));
        }
        // Woken once the lock is free, so that the taker does not at once
        // wait for it; the waiter's state lives until both are done with it.
        w->cv.notify_one();
    }

    // The oldest item; waits for one at most `timeout` (negative: without
    // limit, zero: not at all).  Empty when none came in time.
    std::optional<T> take(std::chrono::duration<double> timeout) {
        std::unique_lock<std::mutex> lk(mu_);
        if (!items_.empty()) {
            std::optional<T> out(std::move(items_.front()));
            items_.pop_front();
            return out;
        }
        if (timeout.count() == 0) return std::nullopt;
        auto w = std::make_shared<Waiter>();
        waiters_.push_back(w);
        const bool forever = timeout.count() < 0;
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               forever ? std::chrono::duration<double>(0) : timeout);
        while (!w->item) {
            if (forever) {
                w->cv.wait(lk);
            } else if (w->cv.wait_until(lk, until) == std::cv_status::timeout && !w->item) {
                waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
                return std::nullopt;
            }
        }
        return std::move(w->item);
    }

    std::size_t size() const {
        std::lock_guard<std::mutex> g(mu_);
        return items_.size();
    }
    // Takers waiting now.
    std::size_t waiting() const {
        std::lock_guard<std::mutex> g(mu_);
        return waiters_.size();
    }

    // The count of items put and not yet reported done (queue.Queue's
    // task_done / join): false when there was none left to report.
    bool task_done() {
        std::lock_guard<std::mutex> g(mu_);
        if (unfinished_ == 0) return false;
        if (--unfinished_ == 0) all_done_.notify_all();
        return true;
    }
    // Waits until every item put was reported done.
    void join() {
        std::unique_lock<std::mutex> lk(mu_);
        all_done_.wait(lk, [this] { return unfinished_ == 0; });
    }

    // Removes and returns every queued item (for the owner's clean-up).
    std::deque<T> drain() {
        std::lock_guard<std::mutex> g(mu_);
        std::deque<T> out;
        out.swap(items_);
        return out;
    }

private:
    struct Waiter {
        std::condition_variable cv;
        std::optional<T> item;
    };
    mutable std::mutex mu_;
    // per-process: this process's queue of jobs and its idle workers
    std::deque<T> items_;
    std::vector<std::shared_ptr<Waiter>> waiters_;  // the newest at the back
    std::size_t unfinished_ = 0;
    std::condition_variable all_done_;
};

}  // namespace kvq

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
// - A waiting taker sleeps on a word of its own, which put() sets once the
//   item is in the taker's hands: the woken taker returns without taking
//   the queue's lock again.  (Woken through a condition variable it would
//   take the lock again, marked as contended, and its release would cost
//   one more system call on every hand-over.)  Only a taker whose time is
//   up takes the lock again, to leave the waiters or to find the item it
//   was handed meanwhile.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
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
        // Woken once the lock is free; the waiter's state lives until both
        // are done with it.
        w->handed.store(1, std::memory_order_release);
        futex(&w->handed, FUTEX_WAKE_PRIVATE, 1, nullptr);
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
        lk.unlock();
        const bool forever = timeout.count() < 0;
        // The steady clock is the futex's CLOCK_MONOTONIC.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               forever ? std::chrono::duration<double>(0) : timeout);
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
        const timespec at{time_t(ns / 1000000000), long(ns % 1000000000)};
        for (;;) {
            // put() fills the item before it sets the word.
            if (w->handed.load(std::memory_order_acquire)) return std::move(w->item);
            if (futex(&w->handed, FUTEX_WAIT_BITSET_PRIVATE, 0, forever ? nullptr : &at) == 0 ||
                errno != ETIMEDOUT)
                continue;  // woken, the word changed, or a signal: look again
            lk.lock();
            // Handed over at the moment the time ran out: it is this taker's.
            if (w->item) return std::move(w->item);
            waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
            return std::nullopt;
        }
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
        // per-process: one taker's wait, from its start to its hand-over
        std::atomic<std::uint32_t> handed{0};  // 1 once `item` is the taker's
        std::optional<T> item;                 // set under the queue's lock
    };
    static long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t val,
                      const timespec* at) {
        static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
        return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, val, at, nullptr,
                         op == FUTEX_WAIT_BITSET_PRIVATE ? FUTEX_BITSET_MATCH_ANY : 0);
    }
    mutable std::mutex mu_;
    // per-process: this process's queue of jobs and its idle workers
    std::deque<T> items_;
    std::vector<std::shared_ptr<Waiter>> waiters_;  // the newest at the back
    std::size_t unfinished_ = 0;
    std::condition_variable all_done_;
};

}  // namespace kvq

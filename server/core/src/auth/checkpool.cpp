#include "auth/checkpool.h"

#include <algorithm>

namespace kvq::auth {

CheckPool::CheckPool(unsigned threads, Share share) : share_(std::move(share)) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

CheckPool::~CheckPool() { stop(); }

void CheckPool::submit(Work work, Done done) {
    submit(std::string(), std::move(work), std::move(done));
}

void CheckPool::unlist(Lane& lane) {
    (lane.suspect ? suspect_turn_ : turn_).erase(lane.in_line);
    if (lane.fresh) {
        fresh_.erase(lane.in_fresh);
        lane.fresh = false;
    }
}

void CheckPool::submit(const std::string& key, Work work, Done done, bool suspect) {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!stopping_) {
            Lane& lane = lanes_[key];
            const bool idle = lane.queue.empty() && lane.running == 0;
            if (idle) lane.key = key;
            if (!lane.queue.empty() && suspect && !lane.suspect) {
                // Refused meanwhile: its waiting tasks go behind the others'.
                unlist(lane);
                lane.suspect = true;
                lane.in_line = suspect_turn_.insert(suspect_turn_.end(), &lane);
            } else if (lane.queue.empty()) {
                // A key keeps its class while it has tasks running.
                lane.suspect = idle ? suspect : lane.suspect || suspect;
                Line& line = lane.suspect ? suspect_turn_ : turn_;
                lane.in_line = line.insert(line.end(), &lane);
                if (idle && !lane.suspect) {
                    lane.fresh = true;
                    lane.in_fresh = fresh_.insert(fresh_.end(), &lane);
                }
            }
            lane.queue.push_back(Task{std::move(work), std::move(done)});
            cv_.notify_one();
            return;
        }
    }
    done(false);
}

std::size_t CheckPool::pending(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = lanes_.find(key);
    return it == lanes_.end() ? 0 : it->second.queue.size() + it->second.running;
}

void CheckPool::stop() {
    {
        std::lock_guard<std::mutex> g(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
}

unsigned CheckPool::running_places() {
    const unsigned all = unsigned(threads_.size());
    if (!share_) return all;
    return std::clamp(share_(), 1u, all);
}

// The lane whose task runs next, or null when none may run now (called
// with mu_ held).  A stopping pool takes every task, whatever the places.
CheckPool::Lane* CheckPool::pick(bool& suspect) {
    const std::size_t places = stopping_ ? threads_.size() : running_places();
    if (running_ >= places && !stopping_) return nullptr;
    Lane* lane = nullptr;
    if (!turn_.empty()) {
        lane = newest_next_ && !fresh_.empty() ? fresh_.back() : turn_.front();
        newest_next_ = !newest_next_;
    } else if (!suspect_turn_.empty() &&
               (stopping_ || suspect_running_ < std::max<std::size_t>(1, places - 1))) {
        lane = suspect_turn_.front();
    }
    if (!lane) return nullptr;
    suspect = lane->suspect;
    unlist(*lane);
    // The key goes to the end of its line while it has more.
    if (lane->queue.size() > 1) {
        Line& line = suspect ? suspect_turn_ : turn_;
        lane->in_line = line.insert(line.end(), lane);
    }
    return lane;
}

void CheckPool::loop() {
    while (true) {
        Task task;
        bool ran;
        bool suspect = false;
        Lane* lane = nullptr;
        {
            std::unique_lock<std::mutex> g(mu_);
            cv_.wait(g, [&] {
                lane = pick(suspect);
                return lane || (stopping_ && turn_.empty() && suspect_turn_.empty());
            });
            if (!lane) return;  // stopping, nothing left
            task = std::move(lane->queue.front());
            lane->queue.pop_front();
            ++lane->running;
            ++running_;
            if (suspect) ++suspect_running_;
            ran = !stopping_;
        }
        if (ran) {
            try {
                task.work();
            } catch (...) {
                // The work records its own failures; nothing may end a pool thread.
            }
        }
        try {
            task.done(ran);
        } catch (...) {
        }
        std::lock_guard<std::mutex> g(mu_);
        --running_;
        if (suspect) --suspect_running_;
        cv_.notify_one();  // a task may wait for this thread's place
        if (--lane->running == 0 && lane->queue.empty()) {
            const std::string key = lane->key;  // not a reference into what goes
            lanes_.erase(key);
        }
    }
}

}  // namespace kvq::auth

#include "auth/checkpool.h"

#include <algorithm>

namespace kvq::auth {

CheckPool::CheckPool(unsigned threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

CheckPool::~CheckPool() { stop(); }

void CheckPool::submit(Work work, Done done) {
    submit(std::string(), std::move(work), std::move(done));
}

void CheckPool::submit(const std::string& key, Work work, Done done) {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!stopping_) {
            Lane& lane = lanes_[key];
            if (lane.queue.empty()) turn_.push_back(key);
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

void CheckPool::loop() {
    while (true) {
        Task task;
        bool ran;
        std::string key;
        {
            std::unique_lock<std::mutex> g(mu_);
            cv_.wait(g, [this] { return stopping_ || !turn_.empty(); });
            if (turn_.empty()) return;  // stopping, nothing left
            // One task of the key whose turn it is; the key goes to the end
            // of the line while it has more.
            key = std::move(turn_.front());
            turn_.pop_front();
            Lane& lane = lanes_[key];
            task = std::move(lane.queue.front());
            lane.queue.pop_front();
            ++lane.running;
            if (!lane.queue.empty()) turn_.push_back(key);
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
        auto it = lanes_.find(key);
        if (it != lanes_.end() && --it->second.running == 0 && it->second.queue.empty())
            lanes_.erase(it);
    }
}

}  // namespace kvq::auth

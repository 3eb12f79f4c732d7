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

void CheckPool::submit(const std::string& key, Work work, Done done, bool suspect) {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!stopping_) {
            Lane& lane = lanes_[key];
            // A lane keeps its class while it has tasks.
            if (lane.queue.empty() && lane.running == 0) lane.suspect = suspect;
            if (lane.queue.empty()) (lane.suspect ? suspect_turn_ : turn_).push_back(key);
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
        bool suspect = false;
        std::string key;
        {
            std::unique_lock<std::mutex> g(mu_);
            const std::size_t suspect_most = threads_.size() > 1 ? threads_.size() - 1 : 1;
            auto suspect_may = [&] {
                return !suspect_turn_.empty() && suspect_running_ < suspect_most;
            };
            cv_.wait(g, [&] { return stopping_ || !turn_.empty() || suspect_may(); });
            if (turn_.empty() && suspect_turn_.empty()) return;  // stopping, nothing left
            // One task of the key whose turn it is, the others' before the
            // suspects'; the key goes to the end of its line while it has more.
            std::deque<std::string>& line = !turn_.empty() ? turn_ : suspect_turn_;
            key = std::move(line.front());
            line.pop_front();
            Lane& lane = lanes_[key];
            task = std::move(lane.queue.front());
            lane.queue.pop_front();
            ++lane.running;
            suspect = lane.suspect;
            if (suspect) ++suspect_running_;
            if (!lane.queue.empty()) line.push_back(key);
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
        if (suspect) {
            --suspect_running_;
            cv_.notify_one();  // a suspect task may wait for this thread's room
        }
        auto it = lanes_.find(key);
        if (it != lanes_.end() && --it->second.running == 0 && it->second.queue.empty())
            lanes_.erase(it);
    }
}

}  // namespace kvq::auth

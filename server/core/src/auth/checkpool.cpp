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
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!stopping_) {
            queue_.push_back(Task{std::move(work), std::move(done)});
            cv_.notify_one();
            return;
        }
    }
    done(false);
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
        {
            std::unique_lock<std::mutex> g(mu_);
            cv_.wait(g, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, nothing left
            task = std::move(queue_.front());
            queue_.pop_front();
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
    }
}

}  // namespace kvq::auth

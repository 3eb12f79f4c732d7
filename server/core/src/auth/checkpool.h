// A small pool of threads for the costly steps of logins (password hashes),
// so that the one login thread goes on with the next request meanwhile.
//
// Rules:
// - Pure C++: a task's work never touches Python objects and runs without
//   the interpreter lock.
// - Every task's `done` runs exactly once on a pool thread, after its work
//   (ran = true) or without it once the pool stops (ran = false); it may
//   take the GIL, since the pool holds no lock of its own meanwhile.
// - stop() waits for the running tasks: call it without the GIL.
// - The queue holds at most one task per connection in a login (the
//   connector reads nothing more from a connection until its answer).
// - Tasks are queued per key (the client's address) and taken from the
//   keys in turn, so that a flood from one address delays its own logins,
//   not those of others.
// - Keys whose logins were refused before (`suspect`) come after the
//   others: a thread takes a suspect key's task only when no other key has
//   one queued, and at most all threads but one run suspect tasks at once,
//   so that a flood of wrong passwords from many addresses leaves room for
//   addresses that have not failed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <thread>
#include <vector>

namespace kvq::auth {

class CheckPool {
public:
    using Work = std::function<void()>;
    using Done = std::function<void(bool ran)>;

    // `threads` 0: one per core.
    explicit CheckPool(unsigned threads);
    ~CheckPool();
    CheckPool(const CheckPool&) = delete;
    CheckPool& operator=(const CheckPool&) = delete;

    // Queues a task; after stop() its done(false) runs at once, here.
    void submit(Work work, Done done);
    void submit(const std::string& key, Work work, Done done, bool suspect = false);
    // Tasks of `key` queued or running.
    std::size_t pending(const std::string& key);
    // Ends the pool: queued tasks only get done(false); returns when every
    // thread has ended.  Idempotent.
    void stop();
    unsigned size() const { return unsigned(threads_.size()); }

private:
    struct Task {
        Work work;
        Done done;
    };
    struct Lane {
        std::deque<Task> queue;
        std::size_t running = 0;
        bool suspect = false;
    };
    void loop();

    std::mutex mu_;
    std::condition_variable cv_;
    // per-process: this process's login checks waiting for its threads (their count against the
    // bounds is in the store)
    std::unordered_map<std::string, Lane> lanes_;
    std::deque<std::string> turn_;          // keys with queued tasks, in the order they are served
    std::deque<std::string> suspect_turn_;  // the same for suspect keys, served after them
    std::size_t suspect_running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kvq::auth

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
// - At most `share()` tasks run at once (all threads when no share is
//   given), read again at every pick: with several server processes each
//   one's share of the cores, so that the checks of all processes together
//   do not take more cores than there are (a check that shares its core
//   with fifteen others takes sixteen times as long, however early it was
//   taken).
// - Tasks are queued per key (the client's address) and taken from the
//   keys in turn, so that a flood from one address delays its own logins,
//   not those of others.
// - Of the keys in turn every second pick takes the key that came last
//   among those not served since they came (a key new to the pool), the
//   others the key whose turn it is: a login from an address that comes
//   after a burst of first logins from many addresses (which cannot be told
//   from good ones before their check) waits for about one check, not for
//   the burst, while the burst is still served in its order at half the
//   rate.
// - Keys whose logins were refused before (`suspect`) come after the
//   others: a thread takes a suspect key's task only when no other key has
//   one queued, and at most all running places but one hold suspect tasks
//   at once, so that a flood of wrong passwords from many addresses leaves
//   room for addresses that have not failed.  A key that becomes suspect
//   while its tasks wait goes behind the others at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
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
    // The tasks that may run at once now (at least one is run).
    using Share = std::function<unsigned()>;

    // `threads` 0: one per core.
    explicit CheckPool(unsigned threads, Share share = {});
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
    struct Lane;
    using Line = std::list<Lane*>;
    struct Lane {
        std::deque<Task> queue;
        std::size_t running = 0;
        bool suspect = false;
        Line::iterator in_line;   // in turn_ or suspect_turn_ while it has queued tasks
        bool fresh = false;       // in fresh_: not served since it came
        Line::iterator in_fresh;  // valid while fresh
        std::string key;
    };
    void loop();
    unsigned running_places();
    Lane* pick(bool& suspect);
    void unlist(Lane& lane);

    std::mutex mu_;
    std::condition_variable cv_;
    Share share_;
    // per-process: this process's login checks waiting for its threads (their count against the
    // bounds is in the store)
    std::unordered_map<std::string, Lane> lanes_;
    Line turn_;                 // keys with queued tasks, in the order they are served
    Line suspect_turn_;         // the same for suspect keys, served after them
    Line fresh_;                // keys of turn_ not served since they came, the last at the back
    bool newest_next_ = false;  // the next pick of turn_ takes the back of fresh_
    std::size_t running_ = 0, suspect_running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kvq::auth

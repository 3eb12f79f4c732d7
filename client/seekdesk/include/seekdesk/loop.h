// The main thread's event loop: file descriptors (the X connection, the
// bus), timers, and work posted from other threads.  The clock can be
// replaced, so that tests fire timers without waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <vector>

namespace seekdesk {

class EventLoop;

// A repeating timer: fires every Interval() ms while enabled; switching it
// on or changing the interval starts the count again; interval 0 never fires.
class Timer {
public:
    void SetEnabled(bool on);
    bool Enabled() const { return enabled_; }
    void SetInterval(int64_t ms);
    int64_t Interval() const { return interval_; }

private:
    friend class EventLoop;
    Timer(EventLoop& loop, int64_t interval, std::function<void()> fn)
        : loop_(loop), interval_(interval), fn_(std::move(fn)) {}
    EventLoop& loop_;
    int64_t interval_;
    std::function<void()> fn_;
    bool enabled_ = false;
    int64_t due_ = 0;
};

class EventLoop {
public:
    using Clock = std::function<int64_t()>;  // milliseconds, never going back
    static int64_t SteadyMs();
    explicit EventLoop(Clock clock = SteadyMs);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    void Watch(int fd, std::function<void()> onReadable);
    void Unwatch(int fd);
    // Runs `fn` on the loop's thread; callable from any thread.
    void Post(std::function<void()> fn);
    Timer& AddTimer(int64_t intervalMs, std::function<void()> fn);

    // Handles what is ready now without waiting.
    void ProcessMessages() { RunOnce(0); }
    // Waits at most `maxWaitMs` (or until the next timer), then handles
    // what is ready.
    void RunOnce(int maxWaitMs);
    void Run();
    void Quit() { quit_ = true; }
    bool Quitting() const { return quit_; }
    int64_t Now() const { return clock_(); }
    // Fires the timers that are due by the clock.
    void FireDueTimers();
    // Runs before every wait (an X connection drains what Xlib has read ahead).
    std::function<void()> BeforeWait;

private:
    friend class Timer;
    Clock clock_;
    int wake_ = -1;  // eventfd
    bool quit_ = false;
    std::map<int, std::function<void()>> watches_;
    std::list<Timer> timers_;
    std::mutex postMu_;
    std::vector<std::function<void()>> posted_;
};

}  // namespace seekdesk

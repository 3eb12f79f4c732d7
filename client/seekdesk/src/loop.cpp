/*
 * Runs callbacks on one thread for readable descriptors, posted functions and timers. Each round
 * waits in poll until a descriptor is ready, the next timer is due or the longest wait has passed,
 * then runs the handlers, the posted work and the due timers in that order. Post queues under a
 * mutex and wakes the wait through an eventfd.
 */
#include "seekdesk/loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace seekdesk {

void Timer::SetEnabled(bool on) {
    enabled_ = on;
    // Enabling a timer that is already on starts its interval afresh.
    if (on) due_ = loop_.Now() + interval_;
}

void Timer::SetInterval(int64_t ms) {
    interval_ = ms;
    if (enabled_) due_ = loop_.Now() + interval_;
}

int64_t EventLoop::SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

EventLoop::EventLoop(Clock clock) : clock_(std::move(clock)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

EventLoop::~EventLoop() {
    if (wake_ >= 0) ::close(wake_);
}

void EventLoop::Watch(int fd, std::function<void()> onReadable) {
    watches_[fd] = std::move(onReadable);
}

void EventLoop::Unwatch(int fd) { watches_.erase(fd); }

void EventLoop::Post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lk(postMu_);
        posted_.push_back(std::move(fn));
    }
    const uint64_t one = 1;
    // The result may be ignored: a write to the non-blocking counter fails for being full only
    // when it is already readable, and then poll wakes anyway.
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

Timer& EventLoop::AddTimer(int64_t intervalMs, std::function<void()> fn) {
    timers_.push_back(Timer(*this, intervalMs, std::move(fn)));
    return timers_.back();
}

void EventLoop::FireDueTimers() {
    for (auto& t : timers_) {
        if (!t.enabled_ || t.interval_ <= 0 || Now() < t.due_) continue;
        // Set before the call, so a handler that changes its own timer has the last word. Counting
        // from now drops missed ticks: a 100 ms timer that is 350 ms late fires once.
        t.due_ = Now() + t.interval_;
        t.fn_();
    }
}

void EventLoop::RunOnce(int maxWaitMs) {
    if (BeforeWait) BeforeWait();
    int wait = maxWaitMs;
    for (const auto& t : timers_)
        if (t.enabled_ && t.interval_ > 0) {
            const int64_t left = t.due_ - Now();
            // An overdue timer gives 0, so poll returns at once.
            if (left < wait) wait = int(left < 0 ? 0 : left);
        }
    // The wake descriptor takes place 0, which is why the handler loop below starts at 1.
    std::vector<pollfd> fds{{wake_, POLLIN, 0}};
    for (const auto& [fd, fn] : watches_) fds.push_back({fd, POLLIN, 0});
    const int r = ::poll(fds.data(), fds.size(), wait);
    if (r > 0) {
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // Looked up again because an earlier handler in this round may have removed the watch.
            auto it = watches_.find(fds[i].fd);
            if (it != watches_.end()) {
                auto fn = it->second;  // the handler may unwatch itself
                fn();
            }
        }
        if (fds[0].revents & POLLIN) {
            uint64_t n;
            // Resets the counter before the queue is taken. A Post that comes in between has its
            // work run now or leaves the counter set for the next round; the other order could
            // lose a wake-up.
            [[maybe_unused]] ssize_t k = ::read(wake_, &n, sizeof n);
        }
    }
    std::vector<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> lk(postMu_);
        // Taking the whole queue lets the functions run without the lock, so they may call Post
        // themselves; what they add waits for the next round.
        work.swap(posted_);
    }
    for (auto& fn : work) fn();
    FireDueTimers();
}

void EventLoop::Run() {
    while (!quit_) RunOnce(1000);
}

}  // namespace seekdesk

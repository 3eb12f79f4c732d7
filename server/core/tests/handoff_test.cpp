/*
 * Drives the hand-off queue with real threads: takers block with a time-out while putters add
 * items, and the tests compare what came out with what went in. The first test fixes the order in
 * which waiting takers are served, the second the order of items and the count behind task_done
 * and join. The last one races short time-outs against puts. Results are collected under a mutex
 * and read only after the takers are joined.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "worker/handoff.h"

namespace {

using namespace std::chrono_literals;
using Queue = kvq::HandOffQueue<int>;

// Waits (generously) until `n` takers wait on `q`.
void until_waiting(Queue& q, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (q.waiting() < n) {
        // A fatal assertion leaves only this helper; the calling test carries on after it.
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the taker does not wait";
        std::this_thread::sleep_for(1ms);
    }
}

TEST(HandOffQueue, TheTakerThatWaitedLastGetsTheNextItem) {
    Queue q;
    std::mutex mu;
    std::vector<std::pair<int, int>> got;  // (taker, item)
    std::vector<std::thread> takers;
    for (int t = 0; t < 3; ++t) {
        takers.emplace_back([&, t] {
            auto item = q.take(30s);
            std::lock_guard<std::mutex> g(mu);
            // A take that timed out shows up as item -1 in the comparison below.
            got.emplace_back(t, item.value_or(-1));
        });
        // Each taker must be waiting before the next starts, or the order of arrival would be left
        // to the scheduler.
        until_waiting(q, std::size_t(t) + 1);
    }
    for (int item = 0; item < 3; ++item) {
        q.put(item);
        // Joining before the next put fixes the order of entries in got: item 0 goes to taker 2,
        // item 1 to taker 1, item 2 to taker 0.
        takers[std::size_t(2 - item)].join();
    }
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{2, 0}, {1, 1}, {0, 2}}));
}

TEST(HandOffQueue, ItemsLeaveInTheirOrderAndTimeOutsLeaveNoTrace) {
    Queue q;
    EXPECT_FALSE(q.take(0s));
    EXPECT_FALSE(q.take(10ms));  // timed out: no longer a waiter
    EXPECT_EQ(q.waiting(), 0u);
    for (int i = 0; i < 5; ++i) q.put(i);
    EXPECT_EQ(q.size(), 5u);
    // With items queued, even a negative wait yields them, oldest first.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(q.take(-1s), i);
    EXPECT_EQ(q.size(), 0u);
    // join's count: every item put, until reported done
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(q.task_done());
    // Five puts allow five reports; the sixth is refused, and join returns since nothing is
    // outstanding.
    EXPECT_FALSE(q.task_done());
    q.join();
}

TEST(HandOffQueue, TakersThatGiveUpNeitherLoseNorDoubleItems) {
    // Short time-outs race with the hand-over of items to waiting takers.
    Queue q;
    constexpr int kItems = 200000;
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<int> got;
    std::vector<std::thread> takers;
    for (int t = 0; t < 8; ++t)
        takers.emplace_back([&] {
            std::vector<int> mine;
            // Waits vary from 50 to 110 microseconds, and a taker leaves only once stop is set and
            // the queue is empty.
            while (!stop.load() || q.size() > 0)
                if (auto item = q.take(std::chrono::microseconds(50 + 10 * (mine.size() % 7))))
                    mine.push_back(*item);
            std::lock_guard<std::mutex> g(mu);
            got.insert(got.end(), mine.begin(), mine.end());
        });
    std::vector<std::thread> putters;
    for (int p = 0; p < 2; ++p)
        putters.emplace_back([&, p] {
            // One putter adds the even numbers, the other the odd ones, so each value is put
            // exactly once.
            for (int i = p; i < kItems; i += 2) {
                q.put(i);
                if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    for (auto& t : putters) t.join();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (q.size() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    stop = true;
    for (auto& t : takers) t.join();
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got.size(), std::size_t(kItems));
    // After sorting, value i must sit at index i: 0, 1, 1, 3 would fail at index 2.
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[std::size_t(i)], i);
}

}  // namespace

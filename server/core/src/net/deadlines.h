// When the connector looks at a connection's deadline again: a min-heap of
// due times keyed by connection, so that a pass pops only what is due
// instead of scanning every connection.  Pure C++, one thread.
//
// Rules:
// - One time per key: schedule() keeps the earlier of the time held and the
//   new one.  A key whose deadline moved later keeps its earlier time; the
//   caller looks at the connection then and schedules the later time anew.
// - take_due(now) hands out each key whose time lies before `now` once and
//   forgets it; cancel() forgets a key.
// - Replaced and cancelled times stay in the heap until they come up or the
//   heap holds more than twice the live keys (then it is rebuilt), so its
//   size stays bounded by the keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <queue>
#include <unordered_map>
#include <vector>

namespace kvq {

class Deadlines {
public:
    using Key = std::uint64_t;

    void schedule(Key key, double at) {
        auto [it, fresh] = slots_.try_emplace(key, Slot{at, 0});
        if (!fresh) {
            if (it->second.at <= at) return;
            it->second.at = at;
        }
        it->second.gen = ++gen_;
        heap_.push({at, key, it->second.gen});
        if (heap_.size() > 2 * slots_.size() + 64) rebuild();
    }

    void cancel(Key key) { slots_.erase(key); }

    bool scheduled(Key key) const { return slots_.count(key) != 0; }

    // Keys whose time lies before `now`, earliest first, each removed.
    void take_due(double now, std::vector<Key>& out) {
        while (!heap_.empty() && heap_.top().at < now) {
            const Item it = heap_.top();
            heap_.pop();
            auto s = slots_.find(it.key);
            if (s == slots_.end() || s->second.gen != it.gen) continue;  // replaced or cancelled
            slots_.erase(s);
            out.push_back(it.key);
        }
    }

    // The earliest time held (negative when none).
    double next() {
        while (!heap_.empty()) {
            const Item& it = heap_.top();
            auto s = slots_.find(it.key);
            if (s != slots_.end() && s->second.gen == it.gen) return it.at;
            heap_.pop();
        }
        return -1;
    }

    std::size_t size() const { return slots_.size(); }
    std::size_t heap_size() const { return heap_.size(); }

private:
    struct Slot {
        double at;
        std::uint64_t gen;
    };
    struct Item {
        double at;
        Key key;
        std::uint64_t gen;
        bool operator>(const Item& o) const { return at > o.at; }
    };

    void rebuild() {
        std::vector<Item> live;
        live.reserve(slots_.size());
        for (const auto& [key, s] : slots_) live.push_back({s.at, key, s.gen});
        heap_ = decltype(heap_)(std::greater<Item>(), std::move(live));
    }

    std::unordered_map<Key, Slot> slots_;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap_;
    std::uint64_t gen_ = 0;
};

}  // namespace kvq

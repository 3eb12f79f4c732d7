// The timing loop of the server's micro benchmarks (not part of ctest):
// the best of three runs of `rounds` calls of `f`, in nanoseconds per call.
#pragma once

#include <algorithm>
#include <chrono>

namespace vk __attribute__((visibility("hidden"))) {
    namespace bench {

    template <class F>
    double ns_per_call(F f, int rounds) {
        double best = 1e30;
        for (int run = 0; run < 3; ++run) {
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < rounds; ++i) f();
            const std::chrono::duration<double, std::nano> d =
                std::chrono::steady_clock::now() - t0;
            best = std::min(best, d.count() / rounds);
        }
        return best;
    }

    }  // namespace bench
}  // namespace )

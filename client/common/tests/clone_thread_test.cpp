// A document freed on one thread while another thread clones from it or
// into it.  Built also with AddressSanitizer and ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "kvq/objects.h"

using namespace kvq;

namespace {

std::unique_ptr<TkvqDocument> bigDocument(size_t bytes) {
    auto d = std::make_unique<TkvqDocument>();
    d->ID = 1;
    d->DocStream->Bytes.assign(bytes, 0x5A);
    d->OriStream->Bytes.assign(bytes, 0x5B);
    for (int i = 0; i < 200; ++i) {
        d->AddFields->push_back(std::make_unique<TkvqAddField>(i));
        d->History->push_back(std::make_unique<TkvqHistory>());
    }
    return d;
}

enum class Freed { Source, Target };

// Frees one side while the clone runs.  True when the free really met the
// running clone; the clone's results are checked in any case.
bool freeDuringClone(Freed which, size_t bytes) {
    auto source = bigDocument(bytes);
    auto target = std::make_unique<TkvqDocument>();
    TkvqDocument* watched = which == Freed::Source ? source.get() : target.get();
    std::atomic<bool> done{false};
    size_t docBytes = 0, fields = 0;
    std::thread cloner([&] {
        target->Clone(*source, false, true, true, true, false, true);
        if (which == Freed::Source) {
            docBytes = target->DocStream->Size();
            fields = target->AddFields->size();
        }
        done = true;
    });
    while (!watched->InCloneProcess() && !done) std::this_thread::yield();
    const bool met = !done;
    if (which == Freed::Source) {
        source.reset();  // waits for the clone's end
        EXPECT_FALSE(target->InCloneProcess());
        EXPECT_EQ(target->DocStream->Size(), bytes);  // the clone had ended
        EXPECT_EQ(target->OriStream->Size(), bytes);
    } else {
        target.reset();  // waits for the clone's end
    }
    cloner.join();
    if (which == Freed::Source) {
        EXPECT_EQ(docBytes, bytes);
        EXPECT_EQ(fields, 200u);
    }
    return met;
}

}  // namespace

TEST(DocumentLifetime, FreeingWaitsForARunningClone) {
    for (Freed which : {Freed::Source, Freed::Target}) {
        bool met = false;
        for (size_t bytes = size_t(4) << 20; !met && bytes <= (size_t(64) << 20); bytes *= 2)
            met = freeDuringClone(which, bytes);
        EXPECT_TRUE(met) << "no free met a running clone";
    }
}

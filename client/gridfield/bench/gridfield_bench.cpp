// GetValue of a loaded grid field (4 columns, 20 rows) against a bare split
// and join of the same text, measured in the same run; prints the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <cstdio>

#include "kvq/gridfield/addfield.h"
#include "kvq/text.h"

using namespace kvq;

namespace {

// One line of column names and 20 rows, with | between lines and ; between cells. Row 20 is
// "20;2024-03-20;140,5;Zeile 20".
std::u16string sample() {
    std::u16string t = u"Nr;Datum;Betrag;Text";
    for (int r = 1; r <= 20; ++r)
        t += u"|" + IntToStr(r) + u";2024-03-" + IntToStr(r, 2) + u";" + IntToStr(r * 7) + u",5;Zeile " +
             IntToStr(r);
    return t;
}

// The context is declared before the component and is therefore destroyed after it.
struct Loaded {
    ui::Context ctx;
    std::unique_ptr<TKvqAddfieldComp> comp;
    Loaded() {
        ctx.Styles.EditStyleNormal = std::make_unique<ui::StyleController>();
        comp = std::make_unique<TKvqAddfieldComp>(ctx, nullptr, zfld13_Grid, u"", false, nullptr);
        TkvqGridConfig cfg;
        const std::tuple<const char16_t*, TkvqValueType, TkvqColumnType> cols[] = {
            {u"Nr", vltInteger, cltAutoIncrement}, {u"Datum", vltDate, cltDate},
            {u"Betrag", vltCurrency, cltCurrency}, {u"Text", vltString, cltEdit}};
        // The columns come in the order of the cells in sample(), so each cell meets its own type.
        for (auto [f, v, c] : cols) {
            auto col = std::make_unique<TkvqColumnConfig>();
            col->Fieldname = col->Name = f;
            col->ValueType = v;
            col->ColumnType = c;
            cfg.Columns->push_back(std::move(col));
        }
        comp->compGrid->LoadConfig(&cfg, true);
    }
};

// The bare measure: the same splits and joins without types or grid. An empty target marks the
// first item, which holds as the sample's first cells are not empty.
std::u16string split_join(const std::u16string& text) {
    std::u16string out;
    for (const auto& line : SplitGridText(text, u'|')) {
        if (!out.empty()) out += u'|';
        std::u16string l;
        for (const auto& cell : SplitGridText(line, u';')) {
            if (!l.empty()) l += u';';
            l += cell;
        }
        out += l;
    }
    return out;
}

void BM_GetValue(benchmark::State& st) {
    // Static, since the library may call this function several times to find its iteration count;
    // the grid is built once and outside the timed loop.
    static Loaded loaded;
    const std::u16string text = sample();
    for (auto _ : st) {
        // Setting the text belongs to the measured work, as the other side splits it each time
        // too.
        loaded.comp->SetValue(Variant(text));
        benchmark::DoNotOptimize(loaded.comp->compGrid->GetValue(false, false, false));
    }
}
BENCHMARK(BM_GetValue);

void BM_SplitJoin(benchmark::State& st) {
    const std::u16string text = sample();
    for (auto _ : st) benchmark::DoNotOptimize(split_join(text));
}
BENCHMARK(BM_SplitJoin);

// Both measured here, the ratio printed.
double per_call(const std::function<void()>& f) {
    using clk = std::chrono::steady_clock;
    // 200 unmeasured calls first, so that caches and first allocations do not count.
    for (int i = 0; i < 200; ++i) f();
    const int n = 5000;
    auto t0 = clk::now();
    for (int i = 0; i < n; ++i) f();
    // Mean seconds per call over the 5000 timed ones.
    return std::chrono::duration<double>(clk::now() - t0).count() / n;
}

}  // namespace

// Own main, so that the ratio can be printed after the registered benchmarks.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    Loaded loaded;
    const std::u16string text = sample();
    // Both sides run through per_call, so its call overhead is in both figures.
    const double grid = per_call([&] {
        loaded.comp->SetValue(Variant(text));
        benchmark::DoNotOptimize(loaded.comp->compGrid->GetValue(false, false, false));
    });
    const double bare = per_call([&] { benchmark::DoNotOptimize(split_join(text)); });
    std::printf("GetValue / split-and-join: %.1f\n", grid / bare);
    return 0;
}

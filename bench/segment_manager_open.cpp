// The start-up walk of the segment manager over 1000 tables of 20 files (segments, sidecars, a tail
// directory's worth of plain names) against one plain recursive listing of the same tree
// ("x_listing"). Both sides alternate and keep their fastest run, so a busy machine hurts both alike; the
// tree stays in the page cache, which is the case start-up meets after a restart of the server alone.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <benchmark/benchmark.h>

#include "storage/segment/context.h"
#include "storage/segment_manager/manager_core.h"

namespace {

namespace fs = std::filesystem;
namespace sm = korvel::storage::segment_manager;
namespace seg = korvel::storage::segment;
using Clock = std::chrono::steady_clock;

constexpr int kTables = 1000;
constexpr int kFilesPerTable = 20;

fs::path build_tree() {
    fs::path data = fs::temp_directory_path() / ("korvel-bench-smopen-" + std::to_string(::getpid()));
    fs::remove_all(data);
    for (int t = 0; t < kTables; ++t) {
        const fs::path dir = data / ("db" + std::to_string(t % 10)) / ("t" + std::to_string(t));
        fs::create_directories(dir);
        for (int f = 0; f < kFilesPerTable; ++f) {
            char name[32];
            if (f % 2 == 0) {
                std::snprintf(name, sizeof name, "seg_%05d.dat", f / 2 + 1);
            } else {
                std::snprintf(name, sizeof name, "seg_%05d.meta", f / 2 + 1);
            }
            std::ofstream(dir / name) << "x";
        }
    }
    return data;
}

double run_ms(const std::function<void()>& op) {
    const auto t0 = Clock::now();
    op();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void BM_OpenAgainstRecursiveListing(benchmark::State& state) {
    const fs::path data = build_tree();
    seg::StorageContext::Parts parts = seg::StorageContext::standalone_parts();
    seg::StorageContextPtr ctx = seg::StorageContext::create(std::move(parts));

    std::size_t sink = 0;
    auto open = [&] { sink += sm::SegmentManager::open(ctx, data)->table_states_snapshot().size(); };
    auto listing = [&] {
        for (const auto& e : fs::recursive_directory_iterator(data)) sink += e.path().native().size();
    };
    double open_best = 1e300, list_best = 1e300;
    for (auto _ : state) {
        for (int r = 0; r < 7; ++r) {
            list_best = std::min(list_best, run_ms(listing));
            open_best = std::min(open_best, run_ms(open));
        }
    }
    benchmark::DoNotOptimize(sink);
    state.counters["open_ms"] = open_best;
    state.counters["listing_ms"] = list_best;
    state.counters["x_listing"] = open_best / list_best;
    fs::remove_all(data);
}

}  // namespace

BENCHMARK(BM_OpenAgainstRecursiveListing)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

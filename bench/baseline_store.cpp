// One baseline `record` in a store of 1024 entries (the default limit), against its floor measured in the
// same run: one `replace_atomic` of the same file bytes plus twice their serialisation. The record may take
// at most that floor ("record_x_floor" at most 1). Both sides run in alternating rounds and keep their
// fastest; both write to the same file system, so both pay the same sync.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_timing.h"

#include "common/performance_baseline/baseline_store.h"
#include "platform/fs.h"

namespace {

namespace fs = std::filesystem;
namespace pb = korvel::common::performance_baseline;

constexpr int kEntries = 1024;

void BM_BaselineRecord(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        const fs::path dir =
            fs::temp_directory_path() / ("korvel-bench-baseline-store-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        auto store =
            pb::PerformanceBaselineStore::load(dir, korvel::common::config::PerformanceBaselineConfig{});
        // Shapes of the size EXPLAIN ANALYZE keeps: a 16-hex fingerprint and a few hundred characters of
        // shape.
        const std::string shape =
            "Aggregate(group=[c0];aggs=[Sum(c1),CountStar]);Filter((c2Gt?));Scan(t;projection=Some([0, 1, "
            "2]);"
            "filter=none)" +
            std::string(200, 'x');
        const auto fingerprint = [](int i) {
            return fmt::format("{:016x}", 0x9e3779b97f4a7c15ull * (i + 1));
        };
        for (int i = 0; i < kEntries; ++i) {
            store->record("main", fingerprint(i), shape, {12.5 + i, 1048576u + i, 0, 1.25});
        }

        const pb::PerformanceBaselineState state_now =
            *pb::PerformanceBaselineState::read_file(store->path());
        const std::string bytes = state_now.serialize();
        const fs::path floor_path = dir / "meta" / "floor.json";
        const korvel::platform::FileLayer files;
        int k = 0;
        const auto record = [&] {
            benchmark::DoNotOptimize(
                store->record("main", fingerprint(k++ % kEntries), shape, {14.0, 1048576, 0, 1.25}));
        };
        const auto serialize_once = [&] {
            std::string text = state_now.serialize();
            benchmark::DoNotOptimize(text.data());
        };
        // One text at a time: with two megabyte texts alive at once the allocator, not the serialiser, sets
        // the time (it tripled the floor when measured so).
        const auto floor = [&] {
            serialize_once();
            serialize_once();
            files.replace_atomic(floor_path, bytes);
        };
        for (auto _ : state) {
            const auto [record_ns, floor_ns] = korvel::bench::compare(5, 20, record, floor);
            korvel::bench::set_ratio_counters(state, "", "record", record_ns, "floor", floor_ns);
            // The floor's two parts, to tell the file system's share from the serialiser's.
            state.counters["serialize_ns"] = korvel::bench::batch_ns(20, serialize_once);
            state.counters["replace_ns"] =
                korvel::bench::batch_ns(20, [&] { files.replace_atomic(floor_path, bytes); });
        }
        state.counters["file_bytes"] = static_cast<double>(bytes.size());
        fs::remove_all(dir);
    });
}

BENCHMARK(BM_BaselineRecord)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

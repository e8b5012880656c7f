// Unique-index compaction and probes, each against a baseline measured in the same run (the baseline's time
// over ours: "x_..." >= 1 means faster than the baseline):
//   compact   a background compaction of a 10,000,000-entry base with 4,194,304 delta inserts, from the
//             request to the installed state, against reading the base and delta files whole and writing as
//             many bytes as the new base has through an 8 KiB buffer, then syncing ("x_buffered_io"). Also
//             reports how long each locked phase held the maintenance lock ("snapshot_ms", "swap_ms").
//   probe     UniqueIndexState::contains_key of a base key while the delta withdraws 4,194,304 locations,
//             against deriving the withdrawn-location lookup sets once, as a probe would without the sets
//             kept in the state ("x_derive_sets").
// Wall-clock time: the compaction runs on its own thread.

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/log.h"
#include "platform/buffered_writer.h"
#include "platform/fs.h"
#include "storage/index/index_manager.h"
#include "storage/index/state_ops.h"
#include "storage/segment/context.h"
#include "storage/segment_manager/manager_core.h"

namespace {

namespace fs = std::filesystem;
namespace idx = korvel::storage::index;
namespace codec = korvel::storage::index::index_codec;
using BenchClock = std::chrono::steady_clock;

constexpr std::uint64_t kBaseEntries = 10'000'000;
constexpr std::uint64_t kDeltaEntries = 4'194'304;

// Eight big-endian bytes: keys that sort in the order of their numbers.
idx::EncodedKey compaction_bench_key(std::uint64_t n) {
    idx::EncodedKey k(8, '\0');
    for (int b = 0; b < 8; ++b) k[static_cast<std::size_t>(b)] = static_cast<char>(n >> (56 - 8 * b));
    return k;
}

std::string compaction_bench_segment(std::uint64_t n) {
    return "db/orders/seg_000000" + std::to_string(10 + n % 16) + ".dat";
}

struct CompactionBenchWorld {
    fs::path dir = fs::temp_directory_path() / ("korvel-bench-index-compaction-" + std::to_string(::getpid()));
    std::shared_ptr<korvel::storage::segment_manager::SegmentManager> segments;
    std::unique_ptr<idx::IndexManager> manager;
    idx::IndexPaths paths;

    CompactionBenchWorld() {
        fs::remove_all(dir);
        korvel::storage::segment::StorageContext::Parts parts = korvel::storage::segment::StorageContext::standalone_parts();
        segments = korvel::storage::segment_manager::SegmentManager::create(
            korvel::storage::segment::StorageContext::create(std::move(parts)), dir);
        manager = std::make_unique<idx::IndexManager>(dir, segments);
        paths = manager->index_paths("db", "orders", "u");
        fs::create_directories(paths.dir);
    }
    ~CompactionBenchWorld() {
        manager.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Base keys are the even numbers, delta keys odd ones spread over the base.
    void write_files() {
        const korvel::platform::FileLayer files;
        idx::write_base_file(files, paths.base(), {"db", "orders", "u", {"id"}}, [](idx::BaseFileWriter& w) {
            for (std::uint64_t i = 0; i < kBaseEntries; ++i) {
                w.add_entry(compaction_bench_key(2 * i), {compaction_bench_segment(i), i});
            }
            return idx::IndexWatermark{};
        });
        files.try_unlink(paths.delta());
        std::vector<codec::DeltaRecord::Insert> records;
        records.reserve(kDeltaEntries);
        for (std::uint64_t i = 0; i < kDeltaEntries; ++i) {
            const std::uint64_t n = (i * 2654435761u) % kBaseEntries;
            records.push_back({compaction_bench_key(2 * n + 1), {}, {compaction_bench_segment(n), n}});
        }
        codec::append_insert_records_synced(files, paths.delta(), records, 0);
        manager->evict_table("db", "orders");
    }
};

CompactionBenchWorld& compaction_bench_world() {
    static CompactionBenchWorld w;
    return w;
}

double compaction_bench_baseline(const CompactionBenchWorld& w, std::uint64_t out_bytes) {
    const korvel::platform::FileLayer files;
    const auto t0 = BenchClock::now();
    const auto base = files.read_file(w.paths.base());
    const auto delta = files.read_file(w.paths.delta());
    benchmark::DoNotOptimize(base.data());
    benchmark::DoNotOptimize(delta.data());
    korvel::platform::File f = files.open(w.dir / "baseline.out", korvel::platform::OpenMode::Truncate);
    {
        korvel::platform::BufferedWriter out(f, 8192);
        // Pieces of a typical entry's size, as the base writer hands them over.
        const std::vector<std::uint8_t> piece(40, 7);
        for (std::uint64_t done = 0; done < out_bytes; done += piece.size()) out.write(piece);
        out.flush();
    }
    f.sync();
    return std::chrono::duration<double>(BenchClock::now() - t0).count();
}

void BM_Compact(benchmark::State& st) {
    korvel::common::log::ScopedCapture quiet;
    CompactionBenchWorld& w = compaction_bench_world();
    double ours = 0, baseline = 0, snapshot = 0, swap = 0, merge = 0, fold = 0, sync = 0;
    for (auto _ : st) {
        st.PauseTiming();
        w.write_files();
        const idx::StatePtr s = *w.manager->load_state("db", "orders", "u");
        st.ResumeTiming();
        const auto t0 = BenchClock::now();
        w.manager->request_compaction("db", "orders", "u", s);
        w.manager->wait_for_compactions(std::chrono::minutes(10));
        ours += std::chrono::duration<double>(BenchClock::now() - t0).count();
        st.PauseTiming();
        const auto fresh = *w.manager->cached_state("db", "orders", "u");
        if (fresh == s || fresh->base().total() != kBaseEntries + kDeltaEntries) st.SkipWithError("no compaction");
        const idx::CompactionTimes times = w.manager->last_compaction_times();
        snapshot += std::chrono::duration<double, std::milli>(times.snapshot).count();
        swap += std::chrono::duration<double, std::milli>(times.swap).count();
        merge += std::chrono::duration<double, std::milli>(times.merge).count();
        fold += std::chrono::duration<double, std::milli>(times.fold).count();
        sync += std::chrono::duration<double, std::milli>(times.sync).count();
        const std::uint64_t new_bytes = fs::file_size(w.paths.base());
        w.write_files();
        baseline += compaction_bench_baseline(w, new_bytes);
        st.ResumeTiming();
    }
    const double n = static_cast<double>(st.iterations());
    st.counters["x_buffered_io"] = baseline / ours;
    st.counters["snapshot_ms"] = snapshot / n;
    st.counters["swap_ms"] = swap / n;
    st.counters["merge_ms"] = merge / n;
    st.counters["fold_ms"] = fold / n;
    st.counters["sync_ms"] = sync / n;
    st.counters["ours_ms"] = ours * 1000 / n;
    st.counters["baseline_ms"] = baseline * 1000 / n;
}

void BM_Probe(benchmark::State& st) {
    korvel::common::log::ScopedCapture quiet;
    CompactionBenchWorld& w = compaction_bench_world();
    const korvel::platform::FileLayer files;
    idx::write_base_file(files, w.paths.base(), {"db", "orders", "u", {"id"}}, [](idx::BaseFileWriter& wr) {
        for (std::uint64_t i = 0; i < 1000; ++i) wr.add_entry(compaction_bench_key(i), {"", i});
        return idx::IndexWatermark{};
    });
    codec::DeltaState delta;
    for (std::uint64_t i = 0; i < kDeltaEntries; ++i) codec::add_deleted_location(delta, {compaction_bench_segment(i), i});
    const auto state = idx::UniqueIndexState::create(idx::BaseFileReader::open(files, w.paths.base()),
                                                     std::move(delta), {});
    const idx::EncodedKey key = compaction_bench_key(500);
    double ours = 0, derive = 0;
    for (auto _ : st) {
        auto t0 = BenchClock::now();
        constexpr int kProbes = 1000;
        for (int i = 0; i < kProbes; ++i) benchmark::DoNotOptimize(state->contains_key(*w.segments, key));
        ours += std::chrono::duration<double>(BenchClock::now() - t0).count() / kProbes;
        t0 = BenchClock::now();
        benchmark::DoNotOptimize(idx::state_ops::deleted_location_sets(state->delta().deleted_locations));
        derive += std::chrono::duration<double>(BenchClock::now() - t0).count();
    }
    st.counters["x_derive_sets"] = derive / ours;
}

}  // namespace

BENCHMARK(BM_Compact)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Probe)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

BENCHMARK_MAIN();

// The segment manager's common paths against what they are built from, measured in the same run:
//   - an uncontended partition write section against a std::mutex lock/unlock plus one
//     unordered_map<std::string> lookup ("x_mutex_map");
//   - next_segment_path against one stat() of a missing file in the same directory ("x_stat");
//   - 16 threads advancing the flush epochs of 16 tables against the same threads writing 2-byte files
//     with the atomic replace ("x_replace", a throughput ratio: above 1 is faster).
// Each side runs in alternating batches and keeps its fastest batch, so a busy machine hurts both alike.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_timing.h"

#include "platform/fs.h"
#include "storage/segment/context.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"

namespace {

namespace fs = std::filesystem;
namespace sm = korvel::storage::segment_manager;
namespace seg = korvel::storage::segment;
using Clock = std::chrono::steady_clock;
using korvel::bench::batch_ns;
using korvel::bench::compare;

fs::path scratch(const std::string& name) {
    fs::path p =
        fs::temp_directory_path() / ("korvel-bench-segmgr-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

std::shared_ptr<sm::SegmentManager> manager(const fs::path& data) {
    seg::StorageContext::Parts parts = seg::StorageContext::standalone_parts();
    return sm::SegmentManager::create(seg::StorageContext::create(std::move(parts)), data);
}

void BM_PartitionSectionUncontended(benchmark::State& state) {
    const fs::path data = scratch("section");
    auto m = manager(data);
    for (int t = 0; t < 100; ++t) m->table_state("db:t" + std::to_string(t));
    std::uint64_t sink = 0;
    auto op = [&] { sink += m->with_partition_lock("db", "t7", "2024", [&] { return sink & 1; }); };

    std::mutex mu;
    std::unordered_map<std::string, std::uint64_t> map;
    for (int t = 0; t < 100; ++t) map.emplace("db:t" + std::to_string(t), t);
    auto baseline = [&] {
        std::lock_guard lock(mu);
        auto it = map.find(std::string("db") + ":" + "t7");
        sink += it->second;
    };
    double op_ns = 0, base_ns = 0;
    for (auto _ : state) std::tie(op_ns, base_ns) = compare(20, 100000, op, baseline);
    benchmark::DoNotOptimize(sink);
    state.counters["section_ns"] = op_ns;
    state.counters["mutex_map_ns"] = base_ns;
    state.counters["x_mutex_map"] = op_ns / base_ns;
    fs::remove_all(data);
}

void BM_NextSegmentPath(benchmark::State& state) {
    const fs::path data = scratch("naming");
    const fs::path dir = data / "db" / "t";
    fs::create_directories(dir);
    auto m = manager(data);
    std::uint64_t sink = 0;
    auto op = [&] { sink += m->next_segment_path(dir).native().size(); };
    // Each call looks up a name never looked up before (the kernel makes a new negative entry for it), so
    // the baseline stats fresh names too, built beforehand.
    constexpr int kRounds = 20, kBatch = 20000;
    std::vector<std::string> fresh;
    fresh.reserve(kRounds * kBatch);
    for (int i = 0; i < kRounds * kBatch; ++i)
        fresh.push_back((dir / ("seg_9" + std::to_string(i) + ".dat")).native());
    std::size_t next = 0;
    auto baseline = [&] {
        struct stat st;
        sink += ::stat(fresh[next++].c_str(), &st);
    };
    double op_ns = 0, base_ns = 0;
    for (auto _ : state) std::tie(op_ns, base_ns) = compare(kRounds, kBatch, op, baseline);
    benchmark::DoNotOptimize(sink);
    state.counters["next_path_ns"] = op_ns;
    state.counters["stat_ns"] = base_ns;
    state.counters["x_stat"] = op_ns / base_ns;
    fs::remove_all(data);
}

// Wall time of `threads` threads running `per_thread(i)` each.
double wall_seconds(int threads, const std::function<void(int)>& per_thread) {
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            per_thread(i);
        });
    }
    const auto t0 = Clock::now();
    go = true;
    for (auto& t : pool) t.join();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_AdvanceEpochs16Threads(benchmark::State& state) {
    constexpr int kThreads = 16;
    const int each = static_cast<int>(state.range(0));
    const fs::path data = scratch("epochs");
    auto m = manager(data);
    const fs::path plain = data / "plain";
    fs::create_directories(plain);
    const korvel::platform::FileLayer files;
    auto advance = [&](int i) {
        const std::string table = "t" + std::to_string(i);
        for (int k = 0; k < each; ++k) m->advance_flush_epoch("db", table);
    };
    auto replace = [&](int i) {
        const fs::path target = plain / ("f" + std::to_string(i));
        for (int k = 0; k < each; ++k) files.replace_atomic(target, std::string_view("42"));
    };
    double best_advance = 1e300, best_replace = 1e300;
    for (auto _ : state) {
        for (int r = 0; r < 5; ++r) {
            best_replace = std::min(best_replace, wall_seconds(kThreads, replace));
            best_advance = std::min(best_advance, wall_seconds(kThreads, advance));
        }
    }
    const double ops = static_cast<double>(kThreads) * each;
    state.counters["advances_per_s"] = ops / best_advance;
    state.counters["replaces_per_s"] = ops / best_replace;
    state.counters["x_replace"] = best_replace / best_advance;
    fs::remove_all(data);
}

BENCHMARK(BM_PartitionSectionUncontended)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NextSegmentPath)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdvanceEpochs16Threads)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Index probes, multi-index appends and the streaming build. Each figure comes with a baseline measured in the
// same run, reported as the baseline's time over ours ("x_..."; 1 means as fast as the baseline):
//   probe/<op>/<index>/<hit|miss>  IndexManager::contains_key, contains_any_key (batches of 1000) and
//       lookup_row_locations on a current index of 1,000,000 rows in 10 segments ("clean"), and on one that
//       also holds 100,000 delta entries and 10,000 withdrawals ("delta"), against
//       std::unordered_map<std::string, RowLocation>::find of the same encoded keys ("x_map", thread CPU
//       time). "scale": throughput on every core over one core's, divided by the cores (wall time, each
//       side's work repeated to at least 300 ms on one thread, the fastest of three rounds); "map_scale"
//       the same of the map's finds, in rounds alternating with ours: the scaling the shared machine allows.
//   append_two  IndexManager::append_unique_entries of 100 rows into two indexes, statements per second over
//       half the rate of appending 100 such records to one file with an fdatasync each ("x_half_fsync");
//       the entries are built before the calls are timed.
//   build_10m   the streaming build of 10,000,000 keys (push and build_unique_index) against std::sort of the
//       same encoded keys in memory ("x_sort", thread CPU time).
// Keys are one INT64 column.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/log.h"
#include "storage/index/codec.h"
#include "storage/index/index_manager.h"
#include "storage/index/stream_build.h"
#include "storage/segment/context.h"
#include "storage/segment/path_text.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/manager_core.h"
#include "types/record_batch.h"

namespace {

namespace fs = std::filesystem;
namespace idx = korvel::storage::index;
namespace codec = korvel::storage::index::index_codec;
using idx::EncodedKey;
using idx::KeyTuple;
using idx::RowLocation;
using korvel::types::ScalarValue;

double cpu_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double wall_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

constexpr std::int64_t kRows = 1000000;
constexpr std::int64_t kSegmentRows = 100000;
constexpr std::int64_t kDeltaKeys = 100000;
constexpr std::int64_t kWithdrawn = 10000;

EncodedKey key_of(std::int64_t id) {
    const ScalarValue v[] = {ScalarValue::int64(id)};
    return codec::encode_key(v);
}

korvel::storage::segment::StorageContextPtr bench_context() {
    korvel::storage::segment::StorageContext::Parts parts = korvel::storage::segment::StorageContext::standalone_parts();
    return korvel::storage::segment::StorageContext::create(std::move(parts));
}

void write_segment(const korvel::storage::segment::StorageContext& ctx, const fs::path& path, std::int64_t from) {
    using namespace korvel::types;
    fs::create_directories(path.parent_path());
    const std::vector<ColumnDef> cols = {ColumnDef::make("id", DataType::Int64)};
    auto w = korvel::storage::segment::SegmentWriter::create(ctx, path, cols, 1 << 20, {}, 1);
    for (std::int64_t at = 0; at < kSegmentRows; at += 16384) {
        const std::int64_t n = std::min<std::int64_t>(16384, kSegmentRows - at);
        Int64Array ids;
        for (std::int64_t i = 0; i < n; ++i) ids.values.push_back(from + at + i);
        ids.nulls = Bitmap::new_cleared(static_cast<std::size_t>(n));
        w.append_batch(RecordBatch::try_new(Schema{cols}, {ColumnArray(std::move(ids))}));
    }
    std::move(w).seal({}, 0);
}

// A data directory with table db.t of 1,000,000 ids in 10 segments and two current indexes on id: "clean"
// (the base only) and "delta" (plus 100,000 delta entries and 10,000 withdrawn base locations).
struct Fixture {
    fs::path dir = fs::temp_directory_path() / ("korvel-bench-probe-" + std::to_string(::getpid()));
    std::shared_ptr<korvel::storage::segment_manager::SegmentManager> segments;
    std::unique_ptr<idx::IndexManager> manager;
    std::vector<std::string> seg_paths;
    std::unordered_map<std::string, RowLocation> map;  // every live key of "delta"

    RowLocation location(std::int64_t id) const {
        return {seg_paths[static_cast<std::size_t>(id / kSegmentRows)], static_cast<std::uint64_t>(id % kSegmentRows)};
    }

    Fixture() {
        fs::remove_all(dir);
        segments = korvel::storage::segment_manager::SegmentManager::create(bench_context(), dir);
        for (int s = 0; s < kRows / kSegmentRows; ++s) {
            char name[32];
            std::snprintf(name, sizeof name, "seg_%05d.dat", s + 1);
            const fs::path p = dir / "db" / "t" / name;
            write_segment(segments->ctx(), p, s * kSegmentRows);
            seg_paths.push_back(korvel::storage::segment::path_text::of(p));
        }
        manager = std::make_unique<idx::IndexManager>(dir, segments);
        const std::uint64_t epoch = segments->flush_epoch("db", "t");
        for (const char* name : {"clean", "delta"}) {
            std::vector<idx::InitialEntry> entries;
            entries.reserve(kRows);
            for (std::int64_t id = 0; id < kRows; ++id) entries.push_back({{ScalarValue::int64(id)}, location(id)});
            manager->create_index("db", "t", name, {"id"}, std::move(entries), epoch,
                                  manager->segment_row_counts("db", "t"));
        }
        std::vector<idx::InitialEntry> extra;
        for (std::int64_t i = 0; i < kDeltaKeys; ++i) extra.push_back({{ScalarValue::int64(kRows + i)}, location(i)});
        for (std::size_t at = 0; at < extra.size(); at += 10000) {
            const auto part = std::span(extra).subspan(at, std::min<std::size_t>(10000, extra.size() - at));
            manager->append_index_entries("db", "t", "delta", idx::make_insert_entries(part));
        }
        std::vector<RowLocation> withdrawn;
        for (std::int64_t id = 0; id < kWithdrawn; ++id) withdrawn.push_back(location(id * 97 % kRows));
        manager->apply_delete_tombstones("db", "t", "delta", withdrawn);
        for (std::int64_t id = 0; id < kRows; ++id) map.emplace(key_of(id), location(id));
        for (std::int64_t id = 0; id < kWithdrawn; ++id) map.erase(key_of(id * 97 % kRows));
        for (std::int64_t i = 0; i < kDeltaKeys; ++i) map.emplace(key_of(kRows + i), location(i));
    }
    ~Fixture() {
        manager.reset();
        segments.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Probe ids: hits are live keys of both indexes (not withdrawn), misses lie past every key.
std::vector<std::int64_t> probe_ids(bool hit, std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::int64_t> out;
    while (out.size() < n) {
        const auto id = static_cast<std::int64_t>(rng() % kRows);
        if (hit && id % 97 == 0) continue;  // 97 * k mod 10^6 covers ids divisible by 97 below 970,000
        out.push_back(hit ? id : 3 * kRows + id);
    }
    return out;
}

enum class Op { Contains, ContainsAny, Lookup };

// One thread's probes of `ids`; answers how many found.
std::size_t run_probes(Op op, const char* index, const std::vector<std::int64_t>& ids) {
    idx::IndexManager& m = *fixture().manager;
    std::size_t found = 0;
    if (op == Op::ContainsAny) {
        std::vector<KeyTuple> batch;
        for (std::size_t at = 0; at + 1000 <= ids.size(); at += 1000) {
            batch.clear();
            for (std::size_t i = at; i < at + 1000; ++i) batch.push_back({ScalarValue::int64(ids[i])});
            found += m.contains_any_key("db", "t", index, batch).value_or(false);
        }
        return found;
    }
    for (const std::int64_t id : ids) {
        const ScalarValue key[] = {ScalarValue::int64(id)};
        if (op == Op::Contains) {
            found += m.contains_key("db", "t", index, key).value_or(false);
        } else {
            const auto at = m.lookup_row_locations("db", "t", index, KeyTuple{key[0]});
            found += at && !at->empty();
        }
    }
    return found;
}

void probe(benchmark::State& state, Op op, const char* index, bool hit) {
    Fixture& f = fixture();
    const std::size_t n = op == Op::ContainsAny ? 100000 : 20000;
    const std::vector<std::int64_t> ids = probe_ids(hit, n, 7);
    std::vector<EncodedKey> keys;
    for (const std::int64_t id : ids) keys.push_back(key_of(id));
    run_probes(op, index, ids);  // warm the block cache
    double ours = 0, theirs = 0;
    std::size_t found = 0, map_found = 0;
    for (auto _ : state) {
        double t0 = cpu_now();
        found = run_probes(op, index, ids);
        ours += cpu_now() - t0;
        t0 = cpu_now();
        // The baseline encodes nothing: the map is given the encoded keys, which favours it.
        map_found = 0;
        if (op == Op::ContainsAny) {
            for (std::size_t at = 0; at + 1000 <= keys.size(); at += 1000) {
                bool any = false;
                for (std::size_t i = at; i < at + 1000; ++i) any |= f.map.find(keys[i]) != f.map.end();
                map_found += any;
            }
        } else {
            for (const EncodedKey& k : keys) map_found += f.map.find(k) != f.map.end();
        }
        benchmark::DoNotOptimize(map_found);
        theirs += cpu_now() - t0;
    }
    if (found != map_found) state.SkipWithError("the index and the map disagree");
    const double units = static_cast<double>(op == Op::ContainsAny ? n / 1000 : n) * static_cast<double>(state.iterations());
    state.counters[op == Op::ContainsAny ? "batch_ns" : "probe_ns"] = ours / units * 1e9;
    state.counters["map_ns"] = theirs / units * 1e9;
    state.counters["x_map"] = theirs / ours;

    // Scaling: the same work per thread on every core against one thread, wall time. Each side repeats
    // its per-thread work until one thread has run at least `kScaleWindow`, and takes the fastest of three
    // rounds for the one thread and for all cores apart (noise only ever adds time); the rounds alternate
    // ours and the map's, so both see the same neighbours. "scale_lo"/"scale_hi": the spread of the
    // rounds' own scales; "cpu_share" and "cpu_scale" split the figure into the processor the machine gave
    // and what sharing costs.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    static constexpr double kScaleWindow = 0.3;
    constexpr int kScaleRounds = 3;
    struct Scaling {
        std::function<void(unsigned)> work;
        int reps = 0;
        double one = 1e300, all = 1e300, lo = 1e300, hi = 0;
        // Of the round with the fastest all-cores leg: the processor time the threads got over cores x wall,
        // and one thread's processor time over a thread's on all cores (what sharing costs in work done).
        double share = 0, cpu_scale = 0;
        void round(unsigned cores) {
            double w0 = wall_now();
            double c0 = cpu_now();
            if (reps == 0) {
                // The first round fixes the repetitions: as many as one thread runs in the window.
                do {
                    work(0);
                    ++reps;
                } while (wall_now() - w0 < kScaleWindow);
            } else {
                for (int r = 0; r < reps; ++r) work(0);
            }
            const double t1 = wall_now() - w0;
            const double c1 = cpu_now() - c0;
            std::vector<std::thread> threads;
            std::vector<double> cpu(cores);
            w0 = wall_now();
            for (unsigned t = 0; t < cores; ++t) {
                threads.emplace_back([this, t, &cpu] {
                    const double c = cpu_now();
                    for (int r = 0; r < reps; ++r) work(t);
                    cpu[t] = cpu_now() - c;
                });
            }
            for (auto& th : threads) th.join();
            const double tn = wall_now() - w0;
            one = std::min(one, t1);
            if (tn < all) {
                const double used = std::accumulate(cpu.begin(), cpu.end(), 0.0);
                share = used / (tn * cores);
                cpu_scale = c1 / (used / cores);
            }
            all = std::min(all, tn);
            lo = std::min(lo, t1 / tn);
            hi = std::max(hi, t1 / tn);
        }
        // Throughput on every core over one core's, divided by the cores.
        double scale() const { return one / all; }
    };
    std::vector<std::vector<std::int64_t>> per_thread;
    for (unsigned t = 0; t < cores; ++t) per_thread.push_back(probe_ids(hit, n, 100 + t));
    Scaling probes{[&](unsigned t) { run_probes(op, index, per_thread[t]); }};

    // The machine's own scaling in the same moment: the map's finds (no lock, no system call) on every core.
    // What the shared machine leaves for "scale" to reach.
    std::vector<std::vector<EncodedKey>> thread_keys(cores);
    for (unsigned t = 0; t < cores; ++t) {
        for (const std::int64_t id : per_thread[t]) thread_keys[t].push_back(key_of(id));
    }
    Scaling finds{[&](unsigned t) {
        std::size_t hits = 0;
        for (const EncodedKey& k : thread_keys[t]) hits += f.map.find(k) != f.map.end();
        benchmark::DoNotOptimize(hits);
    }};
    for (int r = 0; r < kScaleRounds; ++r) {
        probes.round(cores);
        finds.round(cores);
    }
    state.counters["cores"] = cores;
    state.counters["scale"] = probes.scale();
    state.counters["scale_lo"] = probes.lo;
    state.counters["scale_hi"] = probes.hi;
    state.counters["scale_ms"] = probes.one * 1e3;
    state.counters["cpu_share"] = probes.share;
    state.counters["cpu_scale"] = probes.cpu_scale;
    state.counters["map_scale"] = finds.scale();
    state.counters["map_cpu_share"] = finds.share;
    state.counters["map_cpu_scale"] = finds.cpu_scale;
    state.counters["map_scale_lo"] = finds.lo;
    state.counters["map_scale_hi"] = finds.hi;
}

void append_two(benchmark::State& state) {
    Fixture& f = fixture();
    static bool created = false;
    if (!created) {
        for (const char* name : {"a1", "a2"}) f.manager->create_index("db", "t", name, {"id"}, {}, f.segments->flush_epoch("db", "t"), std::nullopt);
        created = true;
    }
    std::int64_t next = 10 * kRows;
    // The measured work is the call: its input, the encoded entries, is built before each round (and timed
    // apart, "batch_build_us"), as the caller has it in hand by then.
    auto make_batch = [&] {
        std::vector<idx::InitialEntry> pairs;
        for (int i = 0; i < 100; ++i, ++next) pairs.push_back({{ScalarValue::int64(next)}, {"", static_cast<std::uint64_t>(i)}});
        return std::vector<idx::IndexInsertEntries>{{"a1", idx::make_insert_entries(pairs)},
                                                    {"a2", idx::make_insert_entries(pairs)}};
    };
    auto statement = [&](const std::vector<idx::IndexInsertEntries>& batch) {
        if (f.manager->append_unique_entries("db", "t", batch)) throw std::runtime_error("append failed");
    };
    // Baseline: the same bytes (100 Insert records of 49 bytes), appended to one file and synced.
    const fs::path raw = f.dir / "raw.bin";
    const korvel::platform::FileLayer& files = f.manager->files();
    std::vector<std::uint8_t> bytes(100 * 49, 0x5a);
    auto fsync_one = [&] {
        korvel::platform::File file = files.open(raw, korvel::platform::OpenMode::Append);
        file.write_all(bytes);
        file.sync_data();
    };
    double ours = 0, theirs = 0, building = 0;
    constexpr int kN = 200;
    std::vector<std::vector<idx::IndexInsertEntries>> batches(20);
    // Alternating in rounds of 20, so that both sides see the same disk and the same neighbours.
    for (auto _ : state) {
        for (int round = 0; round < kN / 20; ++round) {
            double t0 = wall_now();
            for (auto& b : batches) b = make_batch();
            building += wall_now() - t0;
            t0 = wall_now();
            for (int i = 0; i < 20; ++i) fsync_one();
            theirs += wall_now() - t0;
            t0 = wall_now();
            for (const auto& b : batches) statement(b);
            ours += wall_now() - t0;
        }
    }
    const double statements = kN * static_cast<double>(state.iterations());
    const double fsync_rate = statements / theirs;
    state.counters["batch_build_us"] = building / statements * 1e6;
    state.counters["statements_per_s"] = statements / ours;
    state.counters["fsync_per_s"] = fsync_rate;
    state.counters["x_half_fsync"] = (statements / ours) / (fsync_rate / 2);
}

void build_10m(benchmark::State& state) {
    Fixture& f = fixture();
    constexpr std::size_t kKeys = 10000000;
    std::vector<std::uint64_t> order(kKeys);
    for (std::size_t i = 0; i < kKeys; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(3));
    std::vector<EncodedKey> keys;
    keys.reserve(kKeys);
    for (const std::uint64_t i : order) keys.push_back(key_of(static_cast<std::int64_t>(i)));
    const std::string path = f.seg_paths[0];
    double ours = 0, theirs = 0, push = 0;
    for (auto _ : state) {
        double t0 = cpu_now();
        {
            std::vector<EncodedKey> copy = keys;
            std::sort(copy.begin(), copy.end());
            benchmark::DoNotOptimize(copy.data());
        }
        theirs += cpu_now() - t0;
        t0 = cpu_now();
        idx::stream_build::IndexBuildSorter sorter = idx::stream_build::create_build_dir(*f.manager, "db", "b");
        for (std::size_t i = 0; i < kKeys; ++i) sorter.push(keys[i], {path, order[i]});
        push += cpu_now() - t0;
        idx::stream_build::build_unique_index(*f.manager, "db", "b", "u", {"id"}, std::move(sorter));
        ours += cpu_now() - t0;
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["build_s"] = ours / it;
    state.counters["push_s"] = push / it;
    state.counters["sort_s"] = theirs / it;
    state.counters["x_sort"] = theirs / ours;
}

}  // namespace

BENCHMARK_CAPTURE(probe, contains_clean_hit, Op::Contains, "clean", true)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(probe, contains_clean_miss, Op::Contains, "clean", false)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(probe, contains_delta_hit, Op::Contains, "delta", true)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(probe, contains_delta_miss, Op::Contains, "delta", false)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(probe, any_clean_hit, Op::ContainsAny, "clean", true)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(probe, any_clean_miss, Op::ContainsAny, "clean", false)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(probe, any_delta_hit, Op::ContainsAny, "delta", true)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(probe, any_delta_miss, Op::ContainsAny, "delta", false)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(probe, lookup_clean_hit, Op::Lookup, "clean", true)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(probe, lookup_clean_miss, Op::Lookup, "clean", false)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(probe, lookup_delta_hit, Op::Lookup, "delta", true)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(probe, lookup_delta_miss, Op::Lookup, "delta", false)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(append_two)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(build_10m)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

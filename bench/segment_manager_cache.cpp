// The segment manager's cache hits against what they are built from, measured in the same run:
//   - a cached_segment_reader hit on a sealed segment against a std::mutex lock/unlock plus one
//     unordered_map<std::string> lookup of the same path ("x_mutex_map"), and the part of the hit that is
//     the cache key and the reader cache's own lookup against the same baseline ("x_cache_part"; the rest
//     is the check against the table's active writers);
//   - a segment_meta hit with 1024 footers cached against a cached_segment_reader hit with 1024 readers
//     cached ("x_reader_hit").
// The table has an active writer of another file, so every hit also checks the path against it. Each side
// runs in alternating batches and keeps its fastest batch, so a busy machine hurts both alike.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_timing.h"

#include "storage/segment/context.h"
#include "storage/segment/reader.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/reader_cache.h"
#include "types/record_batch.h"

namespace {

namespace fs = std::filesystem;
namespace sm = korvel::storage::segment_manager;
namespace seg = korvel::storage::segment;
namespace types = korvel::types;
using Clock = std::chrono::steady_clock;
using korvel::bench::batch_ns;
using korvel::bench::compare;

constexpr int kSegments = 1024;

fs::path scratch(const std::string& name) {
    fs::path p =
        fs::temp_directory_path() / ("korvel-bench-smcache-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

// An active writer that only has a path.
class IdleWriter : public sm::ActiveSegmentWriter {
  public:
    explicit IdleWriter(fs::path path) : path_(std::move(path)) {}
    const fs::path& path() const override { return path_; }
    std::uint64_t bytes_written() const override { return 0; }
    std::uint64_t rows_written() const override { return 0; }
    std::uint64_t rows_buffered() const override { return 0; }
    std::span<const std::uint64_t> row_group_rows() const override { return {}; }
    std::size_t meta_row_groups() const override { return 0; }
    std::uint64_t deleted_count() const override { return 0; }
    std::span<const std::uint8_t> delete_bitmap() const override { return {}; }
    bool meta_dirty() const override { return false; }
    Clock::time_point last_flush() const override { return {}; }
    void flush_meta(seg::SegmentManagerHooks&) override {}
    void flush_pending_rows(seg::SegmentManagerHooks&) override {}
    void seal(sm::SegmentManager&, seg::SegmentManagerHooks&) override {}

  private:
    fs::path path_;
};

struct Fixture {
    fs::path data;
    std::shared_ptr<sm::SegmentManager> manager;
    std::vector<fs::path> segments;
};

// kSegments sealed copies of one small segment in <data>/db/t, a manager with caches of 1024 that maps
// them, and an active writer of a further file.
Fixture build(const std::string& name) {
    Fixture f;
    f.data = scratch(name);
    const fs::path dir = f.data / "db" / "t";
    fs::create_directories(dir);
    seg::StorageContext::Parts parts = seg::StorageContext::standalone_parts();
    parts.settings.reader_cache_capacity = kSegments;
    auto ctx = seg::StorageContext::create(std::move(parts));

    const std::vector<types::ColumnDef> cols = {types::ColumnDef::make("a", types::DataType::Int64)};
    types::Int64Array values;
    values.values = {1, 2, 3, 4};
    values.nulls = types::Bitmap::new_cleared(4);
    const fs::path first = dir / "seg_00001.dat";
    auto w = seg::SegmentWriter::create(*ctx, first, cols, 64, {}, 1);
    w.append_batch(types::RecordBatch::try_new(types::Schema{cols}, {types::ColumnArray(std::move(values))}));
    std::move(w).seal({}, 0);
    f.segments.push_back(first);
    for (int i = 2; i <= kSegments; ++i) {
        char name_buf[32];
        std::snprintf(name_buf, sizeof name_buf, "seg_%05d.dat", i);
        fs::copy_file(first, dir / name_buf);
        f.segments.push_back(dir / name_buf);
    }
    sm::SegmentSizing sizing;
    sizing.min_seal_bytes = 1;  // map every sealed file
    f.manager = sm::SegmentManager::create(ctx, f.data, sizing);
    f.manager->table_state("db:t")->lock_active_writers().writers[""] =
        std::make_unique<IdleWriter>(dir / "seg_99999.dat");
    return f;
}

void BM_CachedReaderHit(benchmark::State& state) {
    Fixture f = build("reader");
    for (const fs::path& p : f.segments) f.manager->cached_segment_reader(p);
    const fs::path& target = f.segments[kSegments / 2];
    std::uint64_t sink = 0;
    auto op = [&] { sink += f.manager->cached_segment_reader(target)->total_rows(); };

    std::mutex mu;
    std::unordered_map<std::string, std::uint64_t> map;
    for (std::size_t i = 0; i < f.segments.size(); ++i) map.emplace(f.segments[i].native(), i);
    auto baseline = [&] {
        std::lock_guard lock(mu);
        sink += map.find(target.native())->second;
    };
    sm::SegmentCaches& caches = f.manager->caches();
    auto cache_part = [&] {
        const sm::CacheKey key(target);
        std::lock_guard lock(caches.readers_mu);
        sink += caches.readers.get(key)->total_rows();
    };
    double op_ns = 0, base_ns = 0, part_ns = 0, part_base_ns = 0;
    for (auto _ : state) {
        std::tie(op_ns, base_ns) = compare(20, 100000, op, baseline);
        std::tie(part_ns, part_base_ns) = compare(20, 100000, cache_part, baseline);
    }
    benchmark::DoNotOptimize(sink);
    state.counters["reader_hit_ns"] = op_ns;
    state.counters["mutex_map_ns"] = base_ns;
    state.counters["x_mutex_map"] = op_ns / base_ns;
    state.counters["x_cache_part"] = part_ns / part_base_ns;
    fs::remove_all(f.data);
}

void BM_SegmentMetaHit(benchmark::State& state) {
    Fixture f = build("meta");
    for (const fs::path& p : f.segments) {
        f.manager->cached_segment_reader(p);
        f.manager->segment_meta(p);
    }
    if (f.manager->caches().meta.size() != kSegments || f.manager->caches().readers.size() != kSegments) {
        state.SkipWithError("caches not full");
        return;
    }
    std::size_t next = 0;
    std::uint64_t sink = 0;
    // Every hit moves a key; walking all keys keeps the recency list changing as a scan does.
    auto op = [&] {
        sink += f.manager->segment_meta(f.segments[next])->total_rows;
        next = (next + 1) % kSegments;
    };
    auto baseline = [&] {
        sink += f.manager->cached_segment_reader(f.segments[next])->total_rows();
        next = (next + 1) % kSegments;
    };
    double op_ns = 0, base_ns = 0;
    for (auto _ : state) std::tie(op_ns, base_ns) = compare(20, 100000, op, baseline);
    benchmark::DoNotOptimize(sink);
    state.counters["meta_hit_ns"] = op_ns;
    state.counters["reader_hit_ns"] = base_ns;
    state.counters["x_reader_hit"] = op_ns / base_ns;
    fs::remove_all(f.data);
}

BENCHMARK(BM_CachedReaderHit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SegmentMetaHit)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

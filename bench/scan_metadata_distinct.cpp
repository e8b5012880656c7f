// `SELECT DISTINCT g FROM t` answered from segment metadata, against the ordinary scan of g feeding a
// hand-written `std::unordered_set` loop, measured in one run.
// Data: 4 segments of 1,048,576 rows in 8192-row groups, INT64 g written sorted so that every row group
// holds one value (64 distinct values), INT64 v random beside it, zstd-framed chunks, read from the page
// cache through the reader cache; a data-parallel pool of one thread.
// Reports `speed` (the scan-and-set time over the metadata path's), `chunks_decoded` by the metadata path
// (the goal is 0) and the distinct count, from the fastest of alternating batches.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_rows.h"
#include "bench_timing.h"
#include "common/exec_pool.h"
#include "sql/execution/scan/exec_permits.h"
#include "sql/execution/scan/executor.h"
#include "sql/execution/scan/scan_spec.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/hot_store/manager.h"
#include "storage/memtable/store.h"
#include "storage/segment/context.h"
#include "storage/segment/reader.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/manager_core.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace {

namespace fs = std::filesystem;
namespace scan = korvel::sql::execution::scan;
namespace types = korvel::types;
using korvel::bench_rows::int64s;
using korvel::storage::segment_manager::SegmentManager;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;

constexpr std::size_t kSegments = 4;
constexpr std::size_t kSegmentRows = 1 << 20;
constexpr std::size_t kGroupRows = 8192;
constexpr std::size_t kGroupsPerValue = 8;

std::vector<ColumnDef> smd_columns() {
    return {ColumnDef::make("g", DataType::Int64), ColumnDef::make("v", DataType::Int64)};
}

struct SmdTable {
    SmdTable() : path(fs::temp_directory_path() / ("korvel-bench-distinct-" + std::to_string(::getpid()))) {
        fs::remove_all(path);
        fs::create_directories(path / "db" / "t");
        auto parts = korvel::storage::segment::StorageContext::standalone_parts();
        parts.settings.reader_cache_capacity = 1024;
        manager =
            SegmentManager::create(korvel::storage::segment::StorageContext::create(std::move(parts)), path);
        std::mt19937_64 rng(5);
        std::size_t group = 0;
        for (std::size_t s = 0; s < kSegments; ++s) {
            char name[32];
            std::snprintf(name, sizeof name, "seg_%05zu.dat", s + 1);
            const fs::path p = path / "db" / "t" / name;
            auto w = korvel::storage::segment::SegmentWriter::create(manager->ctx(), p, smd_columns(),
                                                                     kGroupRows, {}, 1);
            for (std::size_t first = 0; first < kSegmentRows; first += kGroupRows, ++group) {
                std::vector<std::int64_t> g(kGroupRows, static_cast<std::int64_t>(group / kGroupsPerValue));
                std::vector<std::int64_t> v(kGroupRows);
                for (std::int64_t& x : v) x = static_cast<std::int64_t>(rng() % 100000);
                w.append_batch(RecordBatch::try_new(types::Schema{smd_columns()},
                                                    {int64s(std::move(g)), int64s(std::move(v))}));
            }
            std::move(w).seal({}, 0);
            manager->invalidate_segment_caches(p);
            segments.push_back(p);
        }
        meta.name = "t";
        meta.database = "db";
        meta.columns = smd_columns();
    }
    ~SmdTable() {
        manager.reset();
        std::error_code ec;
        fs::remove_all(path, ec);
    }

    scan::ScanSpec spec(bool distinct) const {
        scan::ScanSpec s;
        s.table_name = "t";
        s.schema = meta.columns;
        s.projection = std::vector<std::uint64_t>{0};
        if (distinct) {
            s.distinct_column = "g";
            s.has_distinct = true;
        }
        return s;
    }
    std::vector<RecordBatch> run(bool distinct, scan::ScanStats::Map* stats = nullptr) const {
        scan::MaterializedScan m{spec(distinct), meta,  meta.columns, {path, manager, memtables, hot},
                                 "db",           stats, std::nullopt, false};
        return scan::scan_executor::materialize(m);
    }
    std::uint64_t chunks_read() const {
        std::uint64_t n = 0;
        for (const fs::path& p : segments) n += manager->cached_segment_reader(p)->chunks_read();
        return n;
    }

    fs::path path;
    std::shared_ptr<SegmentManager> manager;
    std::shared_ptr<korvel::storage::memtable::MemtableStore> memtables =
        korvel::storage::memtable::MemtableStore::create(8192, 30, 8191, 3600);
    std::shared_ptr<korvel::storage::hot_store::HotStoreManager> hot =
        std::make_shared<korvel::storage::hot_store::HotStoreManager>(std::uint64_t{1} << 30);
    std::vector<fs::path> segments;
    korvel::storage::catalog::schema::TableMeta meta;
};

void BM_DistinctFromMetadataAgainstScanAndSet(benchmark::State& state) {
    korvel::common::exec_pool::init(1);
    scan::ExecPermits::reset_for_testing(1, 1);
    const SmdTable t;
    std::size_t from_metadata = 0, from_scan = 0;
    const auto metadata = [&] {
        const std::vector<RecordBatch> out = t.run(true);
        from_metadata = out.empty() ? 0 : out.front().num_rows();
    };
    const auto scan_and_set = [&] {
        std::unordered_set<std::int64_t> seen;
        for (const RecordBatch& b : t.run(false)) {
            const auto& values = b.columns()[0].materialized().as<types::Int64Array>().values;
            for (const std::int64_t v : values) seen.insert(v);
        }
        from_scan = seen.size();
    };
    // Readers opened and the files in the page cache before either side is timed.
    scan_and_set();
    scan::ScanStats::Map stats;
    const std::uint64_t chunks_before = t.chunks_read();
    t.run(true, &stats);
    const std::uint64_t chunks_decoded = t.chunks_read() - chunks_before;
    double op = 0, base = 0;
    for (auto _ : state) {
        std::tie(op, base) = korvel::bench::compare(5, 3, metadata, scan_and_set);
    }
    if (stats["t"].answered_by != "distinct_metadata")
        state.SkipWithError("DISTINCT was not answered from metadata");
    if (from_metadata != from_scan) state.SkipWithError("the two paths found different values");
    state.counters["speed"] = base / op;
    state.counters["chunks_decoded"] = static_cast<double>(chunks_decoded);
    state.counters["distinct"] = static_cast<double>(from_metadata);
    state.counters["metadata_us"] = op / 1e3;
    state.counters["scan_set_us"] = base / 1e3;
    korvel::common::exec_pool::init(0);
}
BENCHMARK(BM_DistinctFromMetadataAgainstScanAndSet)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

#pragma once
// The table of the metadata benchmarks (aggregates, DISTINCT), built once per process in a scratch data
// directory and read from the page cache: 100 segments of 16 row groups of 8192 rows, zstd-framed chunks,
// with
//   id INT64  ascending from 0 (the footers keep its sums),
//   f  FLOAT64 quarters in [-100, 100),
//   x  INT32  runs of 100 rows of one value in [0, 20) (run-length chunks),
//   k  INT64  1000 values spread over the rows,
//   g  INT64  one value per row group (row group number mod 50).
// The plain arrays of the same rows are kept for the hand-written baselines, and the ordinary scan (the
// materializing road of the scan operator) is one call away.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_rows.h"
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

namespace korvel::bench_meta {

namespace fs = std::filesystem;
namespace scan = sql::execution::scan;

inline constexpr std::size_t kSegments = 100;
inline constexpr std::size_t kGroupsPerSegment = 16;
inline constexpr std::size_t kGroupRows = 8192;
inline constexpr std::size_t kSegmentRows = kGroupsPerSegment * kGroupRows;
inline constexpr std::size_t kRows = kSegments * kSegmentRows;
inline constexpr std::size_t kKeys = 1000;

// Column positions.
inline constexpr std::uint64_t kId = 0, kF = 1, kX = 2, kK = 3, kG = 4;

inline std::vector<types::ColumnDef> meta_columns() {
    using types::ColumnDef;
    using types::DataType;
    return {ColumnDef::make("id", DataType::Int64), ColumnDef::make("f", DataType::Float64),
            ColumnDef::make("x", DataType::Int32), ColumnDef::make("k", DataType::Int64),
            ColumnDef::make("g", DataType::Int64)};
}

struct MetaTable {
    MetaTable() : path(fs::temp_directory_path() / ("korvel-bench-meta-" + std::to_string(::getpid()))) {
        fs::remove_all(path);
        fs::create_directories(dir());
        auto parts = storage::segment::StorageContext::standalone_parts();
        // The server's default: every file stays held once read, as in a running engine.
        parts.settings.reader_cache_capacity = 1024;
        manager = storage::segment_manager::SegmentManager::create(
            storage::segment::StorageContext::create(std::move(parts)), path);
        std::mt19937_64 rng(17);
        id.resize(kRows);
        f.resize(kRows);
        x.resize(kRows);
        k.resize(kRows);
        g.resize(kRows);
        for (std::size_t i = 0; i < kRows; ++i) {
            id[i] = static_cast<std::int64_t>(i);
            f[i] = static_cast<double>(static_cast<std::int64_t>(rng() % 800) - 400) / 4.0;
            x[i] = static_cast<std::int32_t>((i / 100 * 7) % 20);
            k[i] = static_cast<std::int64_t>(rng() % kKeys);
            g[i] = static_cast<std::int64_t>((i / kGroupRows) % 50);
        }
        const std::vector<types::ColumnDef> columns = meta_columns();
        for (std::size_t s = 0; s < kSegments; ++s) {
            char name[32];
            std::snprintf(name, sizeof name, "seg_%05zu.dat", s + 1);
            const fs::path p = dir() / name;
            auto w = storage::segment::SegmentWriter::create(manager->ctx(), p, columns, kGroupRows, {}, 1);
            std::vector<types::RecordBatch> groups;
            for (std::size_t first = s * kSegmentRows; first < (s + 1) * kSegmentRows; first += kGroupRows) {
                const auto from = static_cast<std::ptrdiff_t>(first);
                const auto to = static_cast<std::ptrdiff_t>(first + kGroupRows);
                types::Int32Array xs;
                xs.values.assign(x.begin() + from, x.begin() + to);
                xs.nulls = types::Bitmap::new_cleared(kGroupRows);
                groups.push_back(types::RecordBatch::try_new(
                    types::Schema{columns}, {bench_rows::int64s({id.begin() + from, id.begin() + to}),
                                             bench_rows::float64s({f.begin() + from, f.begin() + to}),
                                             types::ColumnArray(std::move(xs)),
                                             bench_rows::int64s({k.begin() + from, k.begin() + to}),
                                             bench_rows::int64s({g.begin() + from, g.begin() + to})}));
            }
            w.append_batches(groups);
            std::move(w).seal({}, 0);
            manager->invalidate_segment_caches(p);
            segments.push_back(p);
        }
        meta.name = "t";
        meta.database = "db";
        meta.columns = columns;
    }
    ~MetaTable() {
        manager.reset();
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    MetaTable(const MetaTable&) = delete;
    MetaTable& operator=(const MetaTable&) = delete;

    fs::path dir() const { return path / "db" / "t"; }
    scan::ScanStorage storage() const { return {path, manager, memtables, hot}; }

    // Chunks read so far over every segment's cached reader.
    std::uint64_t chunks_read() const {
        std::uint64_t n = 0;
        for (const fs::path& p : segments) n += manager->cached_segment_reader(p)->chunks_read();
        return n;
    }

    // `filter` over the table, reading `projection`.
    scan::ScanSpec spec(std::optional<sql::planner::PlanExpr> filter,
                        std::vector<std::uint64_t> projection) const {
        sql::planner::ScanPlan p;
        p.table_name = "t";
        p.schema.columns = meta.columns;
        p.pushed_filter = std::move(filter);
        scan::ScanSpec s = scan::ScanSpec::from_plan(sql::planner::LogicalPlan(p), "t", meta.columns, meta);
        s.projection = std::move(projection);
        return s;
    }

    // The ordinary scan's batches, each handed to `each` (columns in `spec.projection` order).
    void ordinary_scan(const scan::ScanSpec& s,
                       const std::function<void(const types::RecordBatch&)>& each) const {
        scan::MaterializedScan m{s, meta, meta.columns, storage(), "db", nullptr, std::nullopt, false};
        for (const types::RecordBatch& b : scan::scan_executor::materialize(m)) each(b);
    }

    fs::path path;
    std::shared_ptr<storage::segment_manager::SegmentManager> manager;
    std::shared_ptr<storage::memtable::MemtableStore> memtables =
        storage::memtable::MemtableStore::create(8192, 30, 8191, 3600);
    std::shared_ptr<storage::hot_store::HotStoreManager> hot =
        std::make_shared<storage::hot_store::HotStoreManager>(std::uint64_t{1} << 30);
    std::vector<std::int64_t> id, k, g;
    std::vector<double> f;
    std::vector<std::int32_t> x;
    std::vector<fs::path> segments;
    storage::catalog::schema::TableMeta meta;
};

inline MetaTable& meta_table() {
    static MetaTable t;
    return t;
}

// The 1-minute load average of the machine, for the figures' context.
inline double machine_load() {
    double load = 0.0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0.0;
        std::fclose(f);
    }
    return load;
}

}  // namespace korvel::bench_meta

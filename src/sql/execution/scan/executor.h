#pragma once
// The materializing road of a table scan: every row of one table that the `ScanSpec` asks for, collected
// into a `ScanSink` that applies the row limit and the query memory budget. A table without a TTL is first
// offered to the shortcuts (shortcuts.h), which may answer it whole. The sources are read in a fixed order
// (the hot-store mirror, the sealed segments after partition and cluster-key pruning, the in-memory rows);
// every batch passes the expiry filter. The table's content gate is held for reading while the shortcuts run
// and while the scan pins its inputs (segment list, in-memory rows), not while it decodes; the segment pin
// keeps the listed files readable.
//
//   MaterializedScan scan{spec, meta, columns, storage, "db"};
//   std::vector<RecordBatch> rows = scan_executor::materialize(scan);   // `ScanExec::materialize`
//
// Runs on the query's thread; parallel reads go through the data-parallel pool.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/execution/scan/read_plan.h"
#include "sql/execution/scan/scan_spec.h"
#include "sql/execution/scan/scan_storage.h"
#include "storage/catalog/schema/table_meta.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::segment_manager {
class SegmentManager;
}
namespace korvel::storage::segment {
class SegmentReader;
}

namespace korvel::sql::execution::scan {

// One table's entry of a query's scan statistics (EXPLAIN ANALYZE). Names are static texts.
struct ScanStats {
    std::vector<std::string_view> declined_by;
    std::uint64_t segments = 0;
    std::uint64_t segments_pruned = 0;
    std::uint64_t row_groups_total = 0;
    std::uint64_t row_groups_read = 0;
    std::uint64_t row_groups_pruned = 0;
    std::uint64_t rows_scanned = 0;
    std::uint64_t rows_deleted = 0;
    std::uint64_t bytes_read = 0;
    std::uint64_t hot_mirror_rows = 0;
    std::optional<std::string_view> answered_by;

    using Map = std::map<std::string, ScanStats, std::less<>>;
    // The table's entry, inserted empty when missing.
    static ScanStats& entry(Map& stats, const std::string& table);
};

namespace scan_stats {
// The entry's EXPLAIN ANALYZE text ("Scan t:\n" and its lines); empty when it has nothing to say.
std::string render(std::string_view table, const ScanStats& stats);
// Adds the counters of `from` to `into` and appends its shortcut names; an answer of `from` wins.
void merge(ScanStats& into, const ScanStats& from);
// What a scan inside an operator tree read, added to the query's sink when it keeps one (`storage.stats`):
// one segment with the row groups chosen to be read, and rows decoded (or served by the hot mirror).
void count_segment(const ScanStorage& storage, const ScanSpec& spec, const ReadPlan& plan,
                   std::span<const types::ColumnDef> schema, const storage::segment::SegmentReader& reader,
                   std::span<const std::uint64_t> groups, std::uint64_t probed_bytes = 0);
void count_rows(const ScanStorage& storage, const ScanSpec& spec, std::uint64_t rows, bool hot_mirror);
}  // namespace scan_stats

// The scan statistics of a profiled query whose scans run inside its operator tree: the streaming
// cursors, their decode threads and the materialized scans below a sort each add what they read. Shared by
// the query and its scans; any thread may add.
class ScanStatsSink {
  public:
    void add(const std::string& table, const ScanStats& delta);
    // Adds the whole entries of `stats`.
    void add_all(const ScanStats::Map& stats);
    ScanStats::Map snapshot() const;

  private:
    mutable std::mutex mu_;
    ScanStats::Map tables_;
};

// What the materializing road reads from. `scan_stats` is owned by the query (EXPLAIN ANALYZE) or absent.
struct MaterializedScan {
    ScanSpec spec;
    storage::catalog::schema::TableMeta table_meta;
    std::vector<types::ColumnDef> schema;
    ScanStorage storage;
    std::string database;
    ScanStats::Map* scan_stats = nullptr;
    std::optional<types::RecordBatch> shortcut_answer;
    bool answered_by_shortcut = false;
    // The answer is the result of `spec.aggregate` itself, folded from metadata, not the table's rows.
    bool folded_aggregate = false;
};

// The collector of one materializing call: the row limit and the byte budget. Not copyable.
class ScanSink {
  public:
    // The budget of `query_memory_limit_mb` (`common::QueryMemoryPool::limit_for`).
    explicit ScanSink(std::uint64_t budget) : budget(budget) {}
    ScanSink(const ScanSink&) = delete;
    ScanSink& operator=(const ScanSink&) = delete;

    // True: more rows wanted; false: full or over budget (the batch dropped or cut to the limit).
    bool push(types::RecordBatch batch);

    std::optional<std::uint64_t> limit;
    std::vector<types::RecordBatch> batches;
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    std::uint64_t budget;
    bool exceeded = false;
};

namespace scan_executor {

// Reads the scan into the sink (or leaves a complete answer in `shortcut_answer`). Source errors pass
// through; the caller looks at the sink's `exceeded` first.
void execute(MaterializedScan& scan, ScanSink& sink);

// `ScanExec::materialize`: `execute` with a fresh sink; the one-batch answer, or the collected batches.
// `ResourceBusy` "scan input materialization exceeded the query memory budget ({} > {} bytes); raise
// query_memory_limit_mb" when the sink went over its budget.
std::vector<types::RecordBatch> materialize(MaterializedScan& scan);

// Whether a row group's footer bounds of this type order exactly as the batch sort does. Floats are not:
// a NaN sorts after every number but no bound says where one lies.
bool footer_bounds_orderable(types::DataType t);

// True when the footers prove that `segments`, read in this order with their row groups in footer order,
// give their rows in ascending order of `keys` (catalog columns, found in each segment by identity): every
// row group holds one value of each key, no NULL, and the values never fall from one group to the next.
// A missing footer (an active segment) or statistic is no proof; an empty list is ordered.
bool segments_prove_key_order(storage::segment_manager::SegmentManager& manager,
                              std::span<const std::filesystem::path> segments,
                              std::span<const types::ColumnDef> keys);

}  // namespace scan_executor
}  // namespace korvel::sql::execution::scan

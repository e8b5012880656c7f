#pragma once
// The row groups of one sealed segment folded into a metadata aggregate, each by the cheapest road that
// stays exact: skipped when a comparison excludes it, answered from its statistics and stored sums, folded
// from the runs of one run-length column, or decoded (only the needed columns, deleted rows dropped, the
// scan's filters applied) and grouped. Planning decides the road of every row group from the footer
// alone. The run folds (one small chunk each) run with the planning of their segment; the row groups to
// decode run on the data-parallel pool at most 32 at a time (`JobWindow`, which takes them across
// segments and prepares the next chunk while the caller folds the last). Everything is folded on the
// calling thread in row-group order, so groups appear in the order their rows do. After a fold that
// covered a whole unfiltered segment, what it added to each SUM is remembered in the column-sum cache.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/exec_pool.h"
#include "sql/execution/scan/aggregate_meta/grouping.h"
#include "storage/codec/rleblock.h"
#include "storage/segment/reader.h"

namespace korvel::sql::execution::scan::aggregate_meta {

// One segment as the fold reads it. `conditions` are the context's comparisons placed at segment
// positions, element for element. Everything referred to must outlive the segment's fold and its jobs.
struct SegmentFoldInputs {
    const storage::segment::SegmentReader& reader;
    std::span<const ColumnComparison> conditions;
    const ColumnMap& column_map;
    const ConstantMap& constant_map;
};

namespace row_groups {

// A row group answered from its statistics (`sums_of`: the group whose stored sums SUM and AVG take).
struct MetaFoldEntry {
    std::vector<types::ScalarValue> key;
    const storage::segment::RowGroupMeta* group = nullptr;
    std::uint64_t rows = 0;
    const storage::segment::RowGroupMeta* sums_of = nullptr;
};

// The runs of one column evaluated against the comparisons on it: `predicates` indexes the plan's
// `predicate_sets` (row groups with the same open comparisons share one).
struct RunFoldPlan {
    std::uint32_t predicates = 0;
    std::uint64_t column = 0;  // table position
    std::size_t segment_column = 0;
};

// What a decoded row group reads: `read_columns` (table positions), and the aggregates' and group
// columns' positions among them; `needs_filter` when the scan's conditions must be applied to the rows.
struct JobShape {
    std::vector<std::uint64_t> read_columns;
    std::vector<std::optional<std::size_t>> arg_slots;
    std::vector<std::size_t> key_positions;
    bool needs_filter = false;
    // The read columns the fold itself reads (group and argument columns; ascending read-set indexes),
    // and the slots and key positions among just those: a batch narrowed to them leaves the columns
    // only the filter needed behind.
    std::vector<std::size_t> fold_columns;
    std::vector<std::optional<std::size_t>> narrow_arg_slots;
    std::vector<std::size_t> narrow_key_positions;
};

// A row group that is run-folded or decoded on the pool, read as `shape` of its plan: 0 when every
// comparison holds for every row (only the argument and group columns, unfiltered), 1 otherwise.
struct RowGroupFoldJob {
    std::optional<RunFoldPlan> plan;
    std::size_t row_group = 0;
    std::uint64_t first_row = 0;
    std::uint8_t shape = 1;
};

// The roads of one segment's selected row groups, in row-group order (`order`: (is a job, index)).
struct RowGroupPlan {
    std::vector<MetaFoldEntry> entries;
    std::vector<RowGroupFoldJob> jobs;
    std::vector<std::pair<bool, std::size_t>> order;
    std::vector<ColumnPlace> arg_places;
    std::vector<std::vector<storage::codec::rleblock::RunCondition>> predicate_sets;  // the first one empty
    const std::array<JobShape, 2>* shapes = nullptr;  // the query's (`job_shapes`)
    bool deletes = false;
};

// The two ways the query's decoded row groups are read (see `RowGroupFoldJob::shape`).
std::array<JobShape, 2> job_shapes(const FoldContext& ctx);

// The group key of a row group (or a segment) from its statistics over `rows` rows: per group column its
// constant, or the one value of a column without NULLs, or the NULL key of a column whose every row is
// NULL. None when a column has no such single key, has no statistics, or is FLOAT32 or FLOAT64 (its
// bounds leave NaN rows out).
std::optional<std::vector<types::ScalarValue>> constant_group_key(
    const FoldContext& ctx, std::span<const storage::segment::ColumnStats> stats, std::uint64_t rows,
    const ColumnMap& column_map, const ConstantMap& constant_map);

// One row group's (or a whole segment's) statistics into the accumulators of one group; `sums_of` as for
// `MetaAccumulator::fold_row_group`.
void fold_row_group_metadata(std::span<MetaAccumulator> accumulators,
                             std::span<const storage::segment::ColumnStats> stats, std::uint64_t rows,
                             const storage::segment::RowGroupMeta* sums_of, const ColumnMap& column_map,
                             const ConstantMap& constant_map);

// The roads of the selected row groups (ascending indexes; others ignored). `sums_usable`: the stored sums
// may serve SUM and AVG; `decode_all`: none may be answered from statistics alone. None (the segment
// cannot be folded) for a row group that would have to be filtered without a column to filter on.
std::optional<RowGroupPlan> plan_row_groups(const FoldContext& ctx, const std::array<JobShape, 2>& shapes,
                                            std::span<const MetaAccumulator> fresh,
                                            const SegmentFoldInputs& in, bool sums_usable, bool decode_all,
                                            std::span<const std::uint64_t> selected);
// The matching runs of a job's run plan, when its chunk is run-length encoded and their sum fits 64 bits;
// none otherwise (the row group is decoded instead, where the sum is checked). Reading errors are thrown.
// Reads only shared data; any thread.
std::optional<RunSummary> try_runs(const SegmentFoldInputs& in, const RowGroupPlan& plan,
                                   const RowGroupFoldJob& job);
// A decoded job as the window hands it back: its rows to fold, or (`rows` empty) the accumulators of
// `fresh` with its rows already folded into them where they lay, merged in order by `fold_decoded`.
// Or (`held`) the shape's read columns as the block cache holds them, read in place, with the rows that
// pass (`selection`, ascending; every row when `every_row`).
struct HeldRows {
    std::vector<std::shared_ptr<const types::ColumnArray>> held;
    std::vector<const types::ColumnArray*> columns;
    std::vector<std::uint32_t> selection;
    std::size_t rows = 0;
    bool every_row = true;
};
struct DecodedJob {
    std::optional<types::RecordBatch> rows;
    std::vector<MetaAccumulator> partial;
    bool narrow = false;  // `rows` holds the shape's `fold_columns` only
    std::optional<HeldRows> held;
};

// The job's row group decoded: its shape's read columns, without deleted rows, filtered when the shape
// says so. Without group columns, when every aggregate can (`fold_kept_rows`), the kept rows are folded
// into copies of `fresh` instead of being copied out. Reading, decoding, filtering and "SUM overflow"
// errors are thrown. Any thread.
DecodedJob decode_job(const FoldContext& ctx, const SegmentFoldInputs& in, const RowGroupPlan& plan,
                      const RowGroupFoldJob& job, std::span<const MetaAccumulator> fresh);
// Folds an entry, a job's runs or a job's decoded rows into the table ("SUM overflow" and the like are
// thrown).
void fold_entry(const FoldContext& ctx, MetaGroupTable& table, const RowGroupPlan& plan,
                const MetaFoldEntry& entry);
void fold_runs(const FoldContext& ctx, MetaGroupTable& table, const RowGroupFoldJob& job,
               const RunSummary& runs);
void fold_decoded(const FoldContext& ctx, MetaGroupTable& table, const RowGroupPlan& plan,
                  const RowGroupFoldJob& job, const DecodedJob& decoded);

// Decoded row groups handed out in order: computed on the pool in chunks of at most 32, the next chunk
// prepared on the pool while the caller folds the current one. `decode(i)` decodes job i; it and whatever
// it reads must outlive the window. One thread takes; not copyable.
class JobWindow {
  public:
    static constexpr std::size_t kChunk = 32;

    // `chunk`: jobs per pool call; more when the jobs hand back folded accumulators, not rows.
    JobWindow(std::size_t jobs, std::function<DecodedJob(std::size_t)> decode, std::size_t chunk = kChunk)
        : jobs_(jobs), chunk_(chunk == 0 ? kChunk : chunk), decode_(std::move(decode)) {}
    JobWindow(const JobWindow&) = delete;
    JobWindow& operator=(const JobWindow&) = delete;
    ~JobWindow() = default;  // `pending_` (declared last) waits for a chunk still being prepared

    // Job i's rows; `i` only grows from call to call. A job's error is thrown here.
    DecodedJob take(std::size_t i);

  private:
    std::vector<DecodedJob> compute(std::size_t first) const;
    void prepare_next();

    std::size_t jobs_;
    std::size_t chunk_;
    std::function<DecodedJob(std::size_t)> decode_;
    std::vector<DecodedJob> current_;
    std::size_t current_first_ = 0;
    std::vector<DecodedJob> next_;
    std::size_t next_first_ = 0;
    common::exec_pool::Pending pending_;
};

// After a segment's entries and jobs were folded: stores what it added to each SUM of group 0 (against
// `before`, the sums before it) under the segment's path and footer row count, when it was folded whole:
// a SUM and no stored sums, no group columns, no filters, no deleted rows. Never fails.
void remember_segment_sums(const FoldContext& ctx, const MetaGroupTable& table,
                           std::span<const CachedSum> before, const std::filesystem::path& segment,
                           std::uint64_t rows, const storage::segment::SegmentReader& reader,
                           bool sums_usable);

// Per SUM aggregate, its argument as the sum cache keys it.
std::vector<SumCacheColumn> sum_cache_columns(const FoldContext& ctx);

}  // namespace row_groups
}  // namespace korvel::sql::execution::scan::aggregate_meta

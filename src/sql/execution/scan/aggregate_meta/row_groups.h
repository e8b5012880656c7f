#pragma once
// The row groups of one sealed segment folded into a metadata aggregate, each by the cheapest road that
// stays exact: skipped when a comparison excludes it, answered from its statistics and stored sums, folded
// from the runs of one run-length column, or decoded (only the needed columns, deleted rows dropped, the
// scan's filters applied) and grouped. Decoding and run folding run on the data-parallel pool in chunks
// of at most 32 row groups; the results are folded on the calling thread in row-group order, so groups
// appear in the order their rows do. After a fold that covered a whole unfiltered segment, what it added
// to each SUM is remembered in the column-sum cache.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "sql/execution/scan/aggregate_meta/grouping.h"
#include "storage/segment/reader.h"

namespace korvel::sql::execution::scan::aggregate_meta {

// One segment as the fold reads it. `conditions` are the context's comparisons placed at segment
// positions, element for element.
struct SegmentFoldInputs {
    const storage::segment::SegmentReader& reader;
    std::span<const ColumnComparison> conditions;
    const ColumnMap& column_map;
    const ConstantMap& constant_map;
};

namespace row_groups {

// The group key of a row group (or a segment) from its statistics over `rows` rows: per group column its
// constant, or the one value of a column without NULLs, or the NULL key of a column whose every row is
// NULL. None when a column has no such single key, has no statistics, or is FLOAT32 or FLOAT64 (its
// bounds leave NaN rows out).
std::optional<std::vector<types::ScalarValue>> constant_group_key(const FoldContext& ctx,
                                                                  std::span<const storage::segment::ColumnStats> stats,
                                                                  std::uint64_t rows, const ColumnMap& column_map,
                                                                  const ConstantMap& constant_map);

// One row group's (or a whole segment's) statistics into the accumulators of one group; `sums_of` as for
// `MetaAccumulator::fold_row_group`.
void fold_row_group_metadata(std::vector<MetaAccumulator>& accumulators,
                             std::span<const storage::segment::ColumnStats> stats, std::uint64_t rows,
                             const storage::segment::RowGroupMeta* sums_of, const ColumnMap& column_map,
                             const ConstantMap& constant_map);

// Folds the selected row groups (ascending indexes; others ignored). `sums_usable`: the stored sums may
// serve SUM and AVG; `decode_all`: none may be answered from statistics alone. False (the segment cannot
// be folded; the table is then discarded) for a row group that would have to be filtered without a
// column to filter. The first error is thrown (the table keeps what was folded before it).
bool fold_runs(const FoldContext& ctx, MetaGroupTable& table, const SegmentFoldInputs& in, bool sums_usable,
               bool decode_all, std::span<const std::uint64_t> selected);

// After a successful `fold_runs`: stores what the segment added to each SUM of group 0 (against `before`,
// the sums before it) under the segment's path and footer row count, when it was folded whole: a SUM and
// no stored sums, no group columns, no filters, no deleted rows. Never fails.
void remember_segment_sums(const FoldContext& ctx, const MetaGroupTable& table, std::span<const CachedSum> before,
                           const std::filesystem::path& segment, std::uint64_t rows,
                           const storage::segment::SegmentReader& reader, bool sums_usable);

// Per SUM aggregate, its argument as the sum cache keys it.
std::vector<SumCacheColumn> sum_cache_columns(const FoldContext& ctx);

}  // namespace row_groups
}  // namespace korvel::sql::execution::scan::aggregate_meta

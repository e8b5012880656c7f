#pragma once
// Reading one row group of a segment sorted by the clustering key for a scan whose conditions bound that
// key: only the key columns are decoded whole, the run of rows within the bounds is found by binary
// search, and the other needed columns are decoded at the rows of the run alone; the run is then filtered
// by every pushed conjunct. A filter that is nothing but `k = v` on the key's range column scans the
// encoded key chunk for v instead and never decodes the key. A row group whose keys turn out unsorted is
// read predicate-first. Pure functions of a shared, read-only reader; any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sql/execution/scan/read_plan.h"
#include "sql/execution/scan/scan_spec.h"
#include "sql/planner/plan.h"
#include "types/column_array.h"
#include "types/column_def.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::storage::segment {
class SegmentReader;
}

namespace korvel::sql::execution::scan {

// What a row group is read for: catalog column indexes throughout.
struct ClusterLookup {
    const ClusterKeyBounds* bounds = nullptr;
    std::span<const std::uint64_t> read_set;
    std::span<const std::uint64_t> predicate_columns;
    std::span<const ColumnEquality> equalities;
    std::span<const ColumnComparison> ranges;
    std::span<const ColumnInList> in_lists;
    const planner::PlanExpr* residual = nullptr;
};

namespace row_filter {

// The live rows of the row group that pass every conjunct, as the read-set columns in read-set order under
// the table's definitions. Reader and filter errors pass through; a plan that does not fit the batches it
// reads is an `Internal` error.
types::RecordBatch cluster_key_lookup(const storage::segment::SegmentReader& reader, std::size_t row_group,
                                      std::span<const types::ColumnDef> columns, const ClusterLookup& lookup);

// The first row whose key prefix is not below `tuple` / is above it. A NULL on either side, or values
// without an order, count as above.
std::size_t key_lower_bound(std::span<const types::ColumnArray> keys, std::span<const types::ScalarValue> tuple);
std::size_t key_upper_bound(std::span<const types::ColumnArray> keys, std::span<const types::ScalarValue> tuple);

// The columns of `a`, then of `b`, each once, first seen first.
std::vector<std::uint64_t> union_columns(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b);

// `filtered` holds `needed` in order; the read-set columns out of it, in read-set order.
types::RecordBatch project_candidates(const types::RecordBatch& filtered, std::span<const std::uint64_t> needed,
                                      std::span<const std::uint64_t> read_set);

}  // namespace row_filter
}  // namespace korvel::sql::execution::scan

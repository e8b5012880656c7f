#pragma once
// The scan's row filter over decoded batches: binding (column references rewritten from catalog column
// indexes to batch positions) and filtering (the rows that pass every equality, range comparison and IN
// list, then the residual predicate). Conjuncts run column by column through the kernels into one mask
// byte per row; evaluation stops once no row is left. Pure functions; any thread.
//
//   auto map = row_filter::position_map(read_set, 0);
//   BoundRowFilter f = row_filter::bind_row_filter(spec, map);
//   RecordBatch kept = row_filter::filter_batch(batch, f);

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "sql/execution/scan/scan_spec.h"
#include "sql/planner/plan.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::scan {

// The conditions of a `ScanSpec` with batch positions as their columns.
struct BoundRowFilter {
    std::vector<ColumnEquality> equalities;
    std::vector<ColumnComparison> ranges;
    std::vector<ColumnInList> in_lists;
    std::optional<planner::PlanExpr> residual;
};

namespace row_filter {

// Catalog column index -> batch position.
using PositionMap = std::unordered_map<std::uint64_t, std::uint64_t>;

// Entry i maps `columns[i]` to `base + i`; a later repeat overwrites an earlier one.
PositionMap position_map(std::span<const std::uint64_t> columns, std::uint64_t base);

// A copy whose `Column` nodes hold batch positions; subqueries are copied as they are. A column the map
// lacks is the `Internal` DbError "predicate column {} was not read".
planner::PlanExpr bind_predicate(const planner::PlanExpr& predicate, const PositionMap& map);

// Equalities, ranges, IN lists, then the residual; the first missing column fails as above.
BoundRowFilter bind_row_filter(const ScanSpec& spec, const PositionMap& map);

// The rows that pass, in order, under the input's schema. A condition on a position beyond the batch
// keeps no row. Dictionary columns are decoded first. Errors of the residual predicate pass through.
types::RecordBatch filter_batch(const types::RecordBatch& batch, std::span<const ColumnEquality> equalities,
                                std::span<const ColumnComparison> ranges,
                                std::span<const ColumnInList> in_lists, const planner::PlanExpr* residual);
types::RecordBatch filter_batch(const types::RecordBatch& batch, const BoundRowFilter& filter);

// The batch with every VARCHAR dictionary view decoded to plain form, other columns copied.
types::RecordBatch materialize_dictionary_columns(const types::RecordBatch& batch);

}  // namespace row_filter
}  // namespace korvel::sql::execution::scan

#pragma once
// The scan's conditions over a decoded batch whose columns are a list of catalog columns: the conditions
// are bound to the batch positions of their columns, then the row filter runs. Pure; any thread.

#include <cstdint>
#include <span>

#include "sql/execution/scan/row_filter.h"
#include "sql/execution/scan/scan_spec.h"
#include "sql/planner/plan.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::scan::row_filter {

// Column i of `batch` holds catalog column `columns[i]`. A condition on a column not in the list is the
// `Internal` error "predicate column {} was not read"; errors of the filter pass through.
types::RecordBatch filter_decoded_batch(const types::RecordBatch& batch, std::span<const std::uint64_t> columns,
                                        std::span<const ColumnEquality> equalities,
                                        std::span<const ColumnComparison> ranges,
                                        std::span<const ColumnInList> in_lists, const planner::PlanExpr* residual);

// The same rows as a mask over the batch's rows (`filter_mask`), with the same errors.
RowMask filter_decoded_mask(const types::RecordBatch& batch, std::span<const std::uint64_t> columns,
                            std::span<const ColumnEquality> equalities,
                            std::span<const ColumnComparison> ranges, std::span<const ColumnInList> in_lists,
                            const planner::PlanExpr* residual);

// The same over plain columns held elsewhere (`columns_held[i]` holds catalog column `columns[i]`, `rows`
// rows each), without a residual.
RowMask filter_decoded_mask(std::span<const types::ColumnArray* const> columns_held, std::size_t rows,
                            std::span<const std::uint64_t> columns,
                            std::span<const ColumnEquality> equalities,
                            std::span<const ColumnComparison> ranges, std::span<const ColumnInList> in_lists);

}  // namespace korvel::sql::execution::scan::row_filter

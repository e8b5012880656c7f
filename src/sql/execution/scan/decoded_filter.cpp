/*
 * Runs a scan's conditions over batches whose columns lie in the order they were read rather than
 * under their catalog numbers. Each entry point has `df_bind` copy the conditions and swap catalog
 * columns for batch positions, then hands the copies to the row filter. The form that returns rows
 * expands dictionary columns first; the two mask forms pass the columns on as they are. Nothing is
 * kept between calls, as the bound copies live only for the call that made them.
 */
#include "sql/execution/scan/decoded_filter.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "sql/execution/scan/row_filter.h"

namespace korvel::sql::execution::scan::row_filter {

namespace {

// The conditions with the batch positions of their columns.
struct BoundConditions {
    std::vector<ColumnEquality> eqs;
    std::vector<ColumnComparison> ranges;
    std::vector<ColumnInList> ins;
    std::optional<planner::PlanExpr> residual;
    // Points into this object, so the result holds only while the object is alive and not moved;
    // null means there is no residual.
    const planner::PlanExpr* residual_ptr() const { return residual ? &*residual : nullptr; }
};

// With `columns` {7, 3, 9}, a condition on catalog column 9 comes back with column 2. The copies
// are needed because the spans are read-only and the caller's conditions must keep their catalog
// numbers.
BoundConditions df_bind(std::span<const std::uint64_t> columns, std::span<const ColumnEquality> equalities,
                        std::span<const ColumnComparison> ranges, std::span<const ColumnInList> in_lists,
                        const planner::PlanExpr* residual) {
    const PositionMap map = position_map(columns, 0);
    auto at = [&](std::uint64_t column) {
        const auto it = map.find(column);
        if (it == map.end()) throw DbError::internal(fmt::format("predicate column {} was not read", column));
        return it->second;
    };
    BoundConditions b{{equalities.begin(), equalities.end()},
                      {ranges.begin(), ranges.end()},
                      {in_lists.begin(), in_lists.end()},
                      std::nullopt};
    for (ColumnEquality& e : b.eqs) e.column = at(e.column);
    for (ColumnComparison& r : b.ranges) r.column = at(r.column);
    for (ColumnInList& l : b.ins) l.column = at(l.column);
    if (residual != nullptr) b.residual = bind_predicate(*residual, map);
    return b;
}

bool df_has_dictionary(const types::RecordBatch& batch) {
    return std::any_of(batch.columns().begin(), batch.columns().end(),
                       [](const types::ColumnArray& c) { return c.form() == types::ColumnForm::Dictionary; });
}

}  // namespace

types::RecordBatch filter_decoded_batch(const types::RecordBatch& batch,
                                        std::span<const std::uint64_t> columns,
                                        std::span<const ColumnEquality> equalities,
                                        std::span<const ColumnComparison> ranges,
                                        std::span<const ColumnInList> in_lists,
                                        const planner::PlanExpr* residual) {
    const BoundConditions b = df_bind(columns, equalities, ranges, in_lists, residual);
    // One dictionary column is enough to have the batch expanded. The expanded batch is a
    // temporary that lives until `filter_batch` has returned its result.
    if (df_has_dictionary(batch))
        return filter_batch(materialize_dictionary_columns(batch), b.eqs, b.ranges, b.ins, b.residual_ptr());
    return filter_batch(batch, b.eqs, b.ranges, b.ins, b.residual_ptr());
}

RowMask filter_decoded_mask(const types::RecordBatch& batch, std::span<const std::uint64_t> columns,
                            std::span<const ColumnEquality> equalities,
                            std::span<const ColumnComparison> ranges, std::span<const ColumnInList> in_lists,
                            const planner::PlanExpr* residual) {
    const BoundConditions b = df_bind(columns, equalities, ranges, in_lists, residual);
    return filter_mask(batch, b.eqs, b.ranges, b.ins, b.residual_ptr());
}

RowMask filter_decoded_mask(std::span<const types::ColumnArray* const> columns_held, std::size_t rows,
                            std::span<const std::uint64_t> columns,
                            std::span<const ColumnEquality> equalities,
                            std::span<const ColumnComparison> ranges,
                            std::span<const ColumnInList> in_lists) {
    // This form takes no residual, so only the three lists are bound and `residual` stays empty.
    const BoundConditions b = df_bind(columns, equalities, ranges, in_lists, nullptr);
    return filter_mask(columns_held, rows, b.eqs, b.ranges, b.ins, nullptr, nullptr);
}

}  // namespace korvel::sql::execution::scan::row_filter

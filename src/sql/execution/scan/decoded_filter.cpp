#include "sql/execution/scan/decoded_filter.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "sql/execution/scan/row_filter.h"

namespace korvel::sql::execution::scan::row_filter {

types::RecordBatch filter_decoded_batch(const types::RecordBatch& batch, std::span<const std::uint64_t> columns,
                                 std::span<const ColumnEquality> equalities, std::span<const ColumnComparison> ranges,
                                 std::span<const ColumnInList> in_lists, const planner::PlanExpr* residual) {
    const PositionMap map = position_map(columns, 0);
    auto at = [&](std::uint64_t column) {
        const auto it = map.find(column);
        if (it == map.end()) throw DbError::internal(fmt::format("predicate column {} was not read", column));
        return it->second;
    };
    std::vector<ColumnEquality> eqs(equalities.begin(), equalities.end());
    for (ColumnEquality& e : eqs) e.column = at(e.column);
    std::vector<ColumnComparison> rs(ranges.begin(), ranges.end());
    for (ColumnComparison& r : rs) r.column = at(r.column);
    std::vector<ColumnInList> ins(in_lists.begin(), in_lists.end());
    for (ColumnInList& l : ins) l.column = at(l.column);
    std::optional<planner::PlanExpr> bound;
    if (residual != nullptr) bound = bind_predicate(*residual, map);
    const bool dictionary = std::any_of(batch.columns().begin(), batch.columns().end(), [](const types::ColumnArray& c) {
        return c.form() == types::ColumnForm::Dictionary;
    });
    if (dictionary) return filter_batch(materialize_dictionary_columns(batch), eqs, rs, ins, bound ? &*bound : nullptr);
    return filter_batch(batch, eqs, rs, ins, bound ? &*bound : nullptr);
}

}  // namespace korvel::sql::execution::scan::row_filter

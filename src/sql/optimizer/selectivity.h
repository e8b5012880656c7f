#pragma once
// The share of input rows a predicate is expected to pass, from persisted column statistics or from the
// distinct counts estimated for a Filter's input. Reads metadata only; unknown shapes get fixed defaults.

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

#include "sql/planner/plan.h"
#include "storage/catalog/schema/statistics.h"
#include "types/column_def.h"

namespace korvel::sql::optimizer {

using ColumnStatsMap = std::unordered_map<std::string, storage::catalog::schema::ColumnStatisticsMeta>;

// What one estimate reads: the columns the predicate's positions name, their statistics by exact name,
// and the input's row count. Borrows everything; build it for one call on the caller's thread.
struct SelectivityContext {
    std::span<const types::ColumnDef> columns;
    const ColumnStatsMap* column_stats = nullptr;  // null or empty: no statistics
    std::int64_t row_count = 0;

    // In [0, 1], except IS NULL over statistics whose null count exceeds the row count.
    double predicate_selectivity(const planner::PlanExpr& predicate) const;
    double equality_selectivity(std::uint64_t column, const types::ScalarValue& value) const;
};

// The same estimate under the name the scan code uses.
namespace cardinality {

using CardinalityStats = SelectivityContext;

double predicate_selectivity(const CardinalityStats& stats, const planner::PlanExpr& predicate);
double equality_selectivity(const CardinalityStats& stats, std::uint64_t column, const types::ScalarValue& value);

}  // namespace cardinality

}  // namespace korvel::sql::optimizer

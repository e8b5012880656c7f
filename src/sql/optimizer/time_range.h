#pragma once
// Time range and partition filter of a scan from the Filter directly on it: the bounds that comparisons
// with constants put on one column, and the values one column must take. Constants are first brought to
// the column's representation, never so that the scan skips a row the Filter would keep.

#include <cstddef>
#include <optional>

#include "sql/optimizer/optimizer.h"

namespace korvel::sql::optimizer {

struct TimeRangePushdown {
    static RuleResult apply(LogicalPlan plan);
};

std::optional<planner::TimeRange> extract_time_range(const PlanExpr& predicate, const types::Schema& schema);
std::optional<planner::PartitionFilter> extract_partition_filter(const PlanExpr& predicate,
                                                                 const types::Schema& schema);
// The literal in the representation of the column at `position`; none when it cannot serve that column.
std::optional<types::ScalarValue> coerce_literal_to_column(const types::ScalarValue& literal,
                                                           const types::Schema& schema, std::size_t position);

}  // namespace korvel::sql::optimizer

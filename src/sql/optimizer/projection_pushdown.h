#pragma once
// Projection pushdown: a scan learns which of its columns the Project above it, or the join inputs
// below one, really need.

#include <cstdint>
#include <utility>
#include <vector>

#include "sql/optimizer/optimizer.h"

namespace korvel::sql::optimizer {

struct ProjectionPushdown {
    static RuleResult apply(LogicalPlan plan);
};

std::pair<LogicalPlan, bool> push_required_columns(LogicalPlan node, std::vector<std::uint64_t> required);
std::pair<LogicalPlan, bool> narrow_join_input(LogicalPlan node, std::vector<std::uint64_t> required,
                                               std::uint64_t width);
// The entries below `width`, in order.
std::vector<std::uint64_t> left_input_columns(const std::vector<std::uint64_t>& list, std::uint64_t width);
// The entries at or above `width`, in order, each less `width`.
std::vector<std::uint64_t> right_input_columns(const std::vector<std::uint64_t>& list, std::uint64_t width);

}  // namespace korvel::sql::optimizer

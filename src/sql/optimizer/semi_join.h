#pragma once
// Semi and anti joins become SemiJoin nodes, and the scans under a SemiJoin learn which columns its
// condition reads: the right scan, whose columns nothing above reads, is narrowed to them; the left scan,
// whose columns all pass upwards, only gains the condition's columns when it already has a projection.

#include <cstdint>
#include <utility>
#include <vector>

#include "sql/optimizer/optimizer.h"

namespace korvel::sql::optimizer {

struct SemiJoinConversion {
    static RuleResult apply(LogicalPlan plan);
};
struct SemiJoinColumnPruning {
    static RuleResult apply(LogicalPlan plan);
};

// Appends the position of every Column the expression reads; subqueries read none.
void collect_column_indices(const PlanExpr& e, std::vector<std::uint64_t>& out);

// A Scan input gets exactly the needed columns (ascending) unless its projection already holds them all.
// Other inputs and an empty list come back as they are.
std::pair<LogicalPlan, bool> prune_scan_projection(LogicalPlan input, const std::vector<std::uint64_t>& needed,
                                                   std::uint64_t column_count);
// A Scan input with a projection gains the needed columns it lacks (kept ascending); nothing is dropped,
// and a Scan without a projection already reads everything.
std::pair<LogicalPlan, bool> widen_scan_projection(LogicalPlan input, const std::vector<std::uint64_t>& needed);

}  // namespace korvel::sql::optimizer

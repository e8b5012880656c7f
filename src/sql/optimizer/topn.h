#pragma once
// Limit over Sort becomes one TopN, and a TopN hands an earlier cut to the scan below it or to the left
// input of a LEFT join. The TopN itself always stays.

#include <cstdint>
#include <vector>

#include "sql/optimizer/optimizer.h"

namespace korvel::sql::optimizer {

struct SortLimitToTopN {
    static RuleResult apply(LogicalPlan plan);
};
struct TopNPushdown {
    static RuleResult apply(LogicalPlan plan);
};

using SortKeys = std::vector<planner::SortKey>;

bool can_push_topn_into_filtered_scan(const SortKeys& keys, const PlanExpr& predicate, const planner::ScanPlan& scan);
bool can_push_topn_into_left_join(const SortKeys& keys, const planner::JoinPlan& join, std::uint64_t rows);
bool can_push_topn_through_filter(const SortKeys& keys, const PlanExpr& predicate, const planner::JoinPlan& join,
                                  std::uint64_t rows);
bool has_equivalent_topn(const LogicalPlan& plan, const SortKeys& keys, std::uint64_t rows);
// True when a Filter holding `conjunct` stands where every row of `plan` has passed it.
bool plan_has_conjunct(const LogicalPlan& plan, const PlanExpr& conjunct);
bool has_conjunct(const PlanExpr& e, const PlanExpr& conjunct);
bool has_selective_conjunct(const PlanExpr& predicate);
bool columns_below(const PlanExpr& e, std::uint64_t bound);

}  // namespace korvel::sql::optimizer

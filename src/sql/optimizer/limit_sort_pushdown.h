#pragma once
// Limit and sort pushdown: the row count of a Limit or TopN and the keys of a Sort or TopN are copied into
// the scan directly below, so the scan can stop early and deliver ordered rows. The nodes above stay.

#include "sql/optimizer/optimizer.h"

namespace korvel::sql::optimizer {

struct LimitPushdown {
    static RuleResult apply(LogicalPlan plan);
};
struct SortPushdown {
    static RuleResult apply(LogicalPlan plan);
};

// A plain column of the scan of a type the scan can deliver in order.
bool is_pushable_sort_key(const planner::SortKey& key, const planner::ScanPlan& scan);
bool all_pushable(const std::vector<planner::SortKey>& keys, const planner::ScanPlan& scan);

}  // namespace korvel::sql::optimizer

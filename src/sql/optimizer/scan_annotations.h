#pragma once
// Scan annotations from the predicate of a Filter directly on a scan: zone-map filters (column = literal),
// bloom-filter columns (compared with =) and index columns (compared with =, <, >, <=, >=). The Filter
// stays; these only let the scan skip data.

#include <string>
#include <vector>

#include "sql/optimizer/optimizer.h"

namespace korvel::sql::optimizer {

struct ZoneMapPushdown {
    static RuleResult apply(LogicalPlan plan);
};
struct BloomColumnSelection {
    static RuleResult apply(LogicalPlan plan);
};
struct IndexColumnSelection {
    static RuleResult apply(LogicalPlan plan);
};

void zone_map_filters_from_predicate(const PlanExpr& predicate, const types::Schema& schema,
                                     std::vector<planner::ZoneMapFilter>& out);
void bloom_candidate_columns(const PlanExpr& predicate, const types::Schema& schema, std::vector<std::string>& out);
void index_candidate_columns(const PlanExpr& predicate, const types::Schema& schema, std::vector<std::string>& out);

}  // namespace korvel::sql::optimizer

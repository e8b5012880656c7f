#pragma once
// Puts the AND-conjuncts of each Filter it reaches in order of a rank read off each conjunct's top node:
// equalities and IN lists first, then ranges, then other tests, negations, and the rest last. Join
// conditions keep their order, and nothing below a TopN, Distinct, Window or SemiJoin is visited.

#include <cstdint>

#include "sql/optimizer/optimizer.h"

namespace korvel::sql::optimizer {

struct ConjunctReordering {
    static RuleResult apply(LogicalPlan plan);
};

// Smaller runs first; only the top node counts.
std::uint32_t conjunct_rank(const PlanExpr& conjunct);

}  // namespace korvel::sql::optimizer

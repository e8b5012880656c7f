#pragma once
// Folding of constant binary operations, trivial identities and double negations in Filter predicates
// and Project expressions. Arithmetic faults never surface: an overflow folds to the INT64 NULL, and a
// division or remainder by zero is left for evaluation to decide.

#include <utility>

#include "sql/optimizer/optimizer.h"

namespace korvel::sql::optimizer {

std::pair<PlanExpr, bool> fold_constants(PlanExpr e);

struct ConstantFolding {
    static RuleResult apply(LogicalPlan plan);
};

}  // namespace korvel::sql::optimizer

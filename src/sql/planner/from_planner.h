#pragma once
// The FROM clause as the bottom of a plan: a scan, or a left-deep chain of joins over scans, with the
// combined input columns and the bindings of FROM names to their column ranges. Pure; any thread.

#include <optional>
#include <vector>

#include "sql/parser/expr.h"
#include "sql/planner/context.h"
#include "sql/planner/plan.h"
#include "types/record_batch.h"

namespace korvel::sql::parser {
struct FromClause;
}

namespace korvel::sql::planner {

// The combined columns of a FROM clause in FROM order and the range each FROM name covers.
struct FromColumns {
    types::Schema schema;
    FromBindings bindings;
};

struct FromPlan {
    LogicalPlan plan;
    FromColumns columns;
};

// Fails with "subquery in FROM not yet supported in planner", "subquery in JOIN not yet supported in
// planner", "table '{}' not found" or an error of the ON condition.
FromPlan plan_from(const parser::FromClause& from, const TableSchemaMap& tables);

// The same columns and bindings without a plan: derived tables and tables missing from the map are
// skipped instead of failing.
FromColumns collect_from_bindings(const parser::FromClause& from, const TableSchemaMap& tables);

// The conditions joined left-deep with AND in list order; none for an empty list.
std::optional<parser::Expr> conjoin_exprs(std::vector<parser::Expr> exprs);

}  // namespace korvel::sql::planner

#pragma once
// The two conjunct rewrites of decorrelation and what they share. Each leaves the plan and the conjunct
// to its caller untouched when it does not apply: the subquery then runs per row.

#include <cstdint>
#include <optional>
#include <vector>

#include "sql/optimizer/decorrelate/decorrelate.h"
#include "sql/planner/context.h"
#include "sql/planner/plan.h"
#include "types/column_def.h"

namespace korvel::sql::parser {
struct Statement;
}  // namespace korvel::sql::parser

namespace korvel::sql::optimizer::decorrelate {

struct ScalarRewrite {
    planner::LogicalPlan plan;                // the Left join over the plan built so far
    std::vector<types::ColumnDef> columns;    // its output: the old columns, then the subquery's
    planner::PlanExpr conjunct;               // the conjunct reading the aggregate column
};

// A conjunct holding the one scalar correlated subquery `subquery`, an ungrouped aggregate tied to the
// outer query by equalities. `current` is moved into the join only on success.
std::optional<ScalarRewrite> rewrite_scalar_aggregate(planner::LogicalPlan& current,
                                                      const std::optional<std::vector<types::ColumnDef>>& columns,
                                                      const planner::PlanExpr& conjunct,
                                                      const planner::CorrelatedSubqueryPlan& subquery,
                                                      DecorrelateContext& context);

// A conjunct that is a correlated EXISTS, NOT EXISTS or IN: the semi (anti) join. `current` is moved into
// it only on success.
std::optional<planner::LogicalPlan> rewrite_exists_in(planner::LogicalPlan& current,
                                                      const std::optional<std::vector<types::ColumnDef>>& columns,
                                                      const planner::PlanExpr& conjunct, DecorrelateContext& context);

// ---- shared by both

// A copy of the schemas of subquery `id`'s snapshot; none without a source or such a snapshot.
std::optional<planner::TableSchemaMap> snapshot_schemas(const DecorrelateContext& context, std::uint64_t id);

// The rewritten subquery planned over the snapshot schemas, optimised, its Scans renamed; none when
// planning fails.
std::optional<planner::LogicalPlan> plan_rewritten_subquery(const parser::Statement& statement,
                                                            const planner::TableSchemaMap& schemas, std::uint64_t id,
                                                            DecorrelateContext& context);

// Where `e` stands in `list` under structural equality, appended when absent.
std::size_t position_in_group(std::vector<parser::Expr>& list, const parser::Expr& e);

}  // namespace korvel::sql::optimizer::decorrelate

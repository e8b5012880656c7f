#pragma once
// Predicate pushdown: WHERE conjuncts are copied into scans' pushed filters and into join inputs (the
// Filter above keeps them all), a Filter moves below a Sort, stacked Filters merge, and single-side
// conjuncts of a join's ON condition move into that input. Conjuncts holding a correlated subquery never
// go below their Filter or join: neither a scan nor a join input can evaluate them.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "sql/optimizer/optimizer.h"

namespace korvel::sql::optimizer {

struct PredicatePushdown {
    static RuleResult apply(LogicalPlan plan);
};

namespace predicate_pushdown {

enum class JoinSide { Left, Right, Both, NoColumns };
enum class Direction { LeftToRight, RightToLeft };

std::vector<PlanExpr> split_and(PlanExpr e);
// The left-deep AND chain in list order (`planner::conjoin_conjuncts`); none for an empty list.
std::optional<PlanExpr> conjoin(std::vector<PlanExpr> list);
PlanExpr and_expr(PlanExpr left, PlanExpr right);
std::vector<const PlanExpr*> conjunct_refs(const PlanExpr& e);

// Positions below `left_width` are the left input's; from there up to `output_width` the right's.
JoinSide classify_side(const PlanExpr& e, std::uint64_t left_width, std::uint64_t output_width);
// The expression over the right input's own positions; none when it reads a left column or a subquery.
std::optional<PlanExpr> shift_columns(const PlanExpr& e, std::uint64_t offset);
// col = literal carried across an equi-join pair of the condition to the other input.
std::optional<PlanExpr> derive_constant_equality(const PlanExpr& c, const PlanExpr& condition,
                                                 std::uint64_t left_width, std::uint64_t output_width,
                                                 Direction direction);
// The conjuncts that are not already among the AND-conjuncts of `existing`.
std::vector<PlanExpr> retain_new_conjuncts(std::vector<PlanExpr> conjuncts, const PlanExpr& existing);

std::pair<LogicalPlan, bool> push_filter(LogicalPlan input, PlanExpr predicate);
// A Filter of the conjuncts over the plan, leaving out those the Filter directly below already holds.
LogicalPlan wrap_filter(LogicalPlan plan, std::vector<PlanExpr> list);

// The rule's walk, changing the plan where it stands.
bool pushdown_in_place(LogicalPlan& p);

}  // namespace predicate_pushdown

}  // namespace korvel::sql::optimizer

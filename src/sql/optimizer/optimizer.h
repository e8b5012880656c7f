#pragma once
// The rule-based optimizer: a table of stateless rewrite rules run in passes over a freshly planned tree
// until a pass makes no change that alters the plan's size score, at most 100 passes. Pure functions on a
// plan owned by the calling thread; nothing fails.

#include <cstdint>
#include <span>
#include <string_view>

#include "sql/planner/plan.h"

namespace korvel::sql::optimizer {

using planner::LogicalPlan;
using planner::PlanExpr;

// A rule's answer: the rewritten plan and the rule's own claim that it changed something.
struct RuleResult {
    LogicalPlan plan;
    bool changed = false;
};

// One rewrite rule of the table: its name and its function. Rules keep no state, so an entry is all
// there is of a rule; the plan moves into `apply` and comes back in the result.
struct OptimizerRule {
    std::string_view name;
    RuleResult (*apply)(LogicalPlan plan) = nullptr;
};

inline constexpr std::uint32_t kMaxPasses = 100;

// The sixteen rules in their order; a rule's position is its number.
std::span<const OptimizerRule> default_rules();

struct OptimizeOutcome {
    LogicalPlan plan;
    std::uint32_t passes = 0;  // passes run, the last (unchanged) one included
};

OptimizeOutcome optimize_counted(LogicalPlan plan, std::span<const OptimizerRule> rules = default_rules());
LogicalPlan optimize(LogicalPlan plan, std::span<const OptimizerRule> rules = default_rules());

// The size score that confirms a reported change really altered the plan.
std::uint64_t plan_size_score(const LogicalPlan& plan);
std::uint64_t expr_size(const PlanExpr& e);

// Rules that leave every plan as it is; they hold places in the table.
struct NoOpRule {
    static RuleResult apply(LogicalPlan plan);
};
struct ExpressionRewrite {
    static RuleResult apply(LogicalPlan plan);
};

}  // namespace korvel::sql::optimizer

/*
 * Plans the two sides of an aggregation: what it reads and how later expressions read its result.
 * Collected calls are planned over the input and stripped of duplicates, then computed keys and
 * arguments are moved into a projection beneath the aggregation. Select and HAVING expressions are
 * rewritten to positions in the output, groups first and then calls. That rewrite compares
 * expressions as planned over the original input, so it needs the key and call lists as they were
 * before the projection replaced their entries with positions.
 */
#include "sql/planner/aggregate_planner.h"

#include <fmt/format.h>

#include <string>
#include <variant>

#include "base/error.h"
#include "sql/parser/token.h"
#include "sql/planner/decimal_scale.h"
#include "sql/planner/expr.h"

namespace korvel::sql::planner {

namespace {

bool is_plain_argument(const PlanExpr& e) { return e.is<PlanExpr::Column>() || e.is<PlanExpr::Wildcard>(); }

// The top-down rewrite, made in place on one copy of the expression.
class OverAggregate {
public:
    OverAggregate(const std::vector<PlanExpr>& group_by, const std::vector<AggregateExpr>& aggregates,
                  const types::Schema& input)
        : group_by_(group_by), aggregates_(aggregates), input_(input) {}

    PlanExpr operator()(const PlanExpr& e) const {
        PlanExpr out = e;
        rewrite(out);
        return out;
    }

private:
    // With GROUP BY x and the one call SUM(y), x + SUM(y) becomes column 0 + column 1. The walk
    // returns after each replacement, because the new column is an output position and must not be
    // looked up again as an input column.
    void rewrite(PlanExpr& e) const {
        parser::check_copy_stack();
        // A whole expression equal to a group key reads that key, whatever its kind.
        for (std::size_t i = 0; i < group_by_.size(); ++i) {
            if (group_by_[i] == e) {
                e = PlanExpr::column(i);
                return;
            }
        }
        // A column that reaches this point is neither a key nor inside an aggregate, so it has no
        // single value per group. An index beyond the schema is reported with an empty name.
        if (const auto* c = e.as_if<PlanExpr::Column>()) {
            const std::string name = c->index < input_.columns.size() ? input_.columns[c->index].name : std::string();
            throw common::DbError::sql(fmt::format(
                "column '{}' must appear in the GROUP BY clause or be used in an aggregate function",
                parser::message_excerpt(name)));
        }
        if (const auto* a = e.as_if<PlanExpr::Aggregate>()) {
            for (std::size_t j = 0; j < aggregates_.size(); ++j) {
                if (aggregates_[j] == *a) {
                    e = PlanExpr::column(group_by_.size() + j);
                    return;
                }
            }
            // A call without a match stays as it is. Its argument is not entered, since a column
            // there is allowed without being a group key.
            return;
        }
        // Subqueries are planned over their own FROM clause.
        if (e.is<PlanExpr::ScalarSubquery>() || e.is<PlanExpr::ExistsSubquery>() || e.is<PlanExpr::InSubquery>() ||
            e.is<PlanExpr::CorrelatedSubquery>()) {
            return;
        }
        e.for_each_child([this](PlanExpr& c) { rewrite(c); });
    }

    const std::vector<PlanExpr>& group_by_;
    const std::vector<AggregateExpr>& aggregates_;
    const types::Schema& input_;
};

}  // namespace

// Keeps the order of first appearance: SUM(x), COUNT(*), SUM(x) yields two entries, and the
// rewrite later points both uses of SUM(x) at the same column.
std::vector<AggregateExpr> plan_aggregate_calls(const std::vector<CollectedAggregate>& calls,
                                                const types::Schema& input, const FromBindings& bindings,
                                                const PlanContext& ctx) {
    std::vector<AggregateExpr> out;
    for (const auto& c : calls) {
        AggregateExpr a;
        a.func = c.func;
        a.distinct = c.distinct;
        if (!c.arg) {
            // The wildcard stands for the absent argument, so arg is set in each planned call;
            // project_aggregate_inputs dereferences it without a check.
            a.arg = box_expr(PlanExpr::Wildcard{});
        } else {
            // The pre-projection computes arguments row by row; an aggregate there has no rows to fold.
            if (has_aggregate_call(*c.arg)) throw common::DbError::sql("aggregate function calls cannot be nested");
            a.arg = box_expr(plan_select_expr(*c.arg, input, bindings, ctx));
        }
        bool seen = false;
        for (const auto& earlier : out) {
            if (earlier == a) {
                seen = true;
                break;
            }
        }
        if (!seen) out.push_back(std::move(a));
    }
    return out;
}

AggregateInputs project_aggregate_inputs(LogicalPlan input, std::vector<PlanExpr> group_by,
                                         std::vector<AggregateExpr> aggregates) {
    bool plain = true;
    for (const auto& k : group_by) plain = plain && k.is<PlanExpr::Column>();
    for (const auto& a : aggregates) plain = plain && is_plain_argument(*a.arg);
    // With nothing to compute, the plan and both lists pass through unchanged and positions still
    // refer to the original input.
    if (plain) return {std::move(input), std::move(group_by), std::move(aggregates)};

    // One computed expression sends all keys and arguments through the projection, plain columns
    // included, because the aggregation then sees only the projected columns. GROUP BY a + b with
    // SUM(c * 2), COUNT(*) and MIN(d) projects a + b, c * 2 and d, and the arguments become column
    // 1, the wildcard and column 2.
    ProjectPlan project;
    for (std::size_t i = 0; i < group_by.size(); ++i) {
        project.expressions.push_back(std::move(group_by[i]));
        project.aliases.emplace_back(fmt::format("__group_{}", i));
        group_by[i] = PlanExpr::column(i);
    }
    for (std::size_t j = 0; j < aggregates.size(); ++j) {
        PlanExpr& arg = *aggregates[j].arg;
        if (arg.is<PlanExpr::Wildcard>()) continue;
        // Taken before the push, so it is the position the argument is about to occupy. It can
        // differ from the j in the alias: MIN(d) above is __agg_arg_2, and so is its position, but
        // without COUNT(*) skipped a key fewer would shift them apart.
        const std::size_t p = project.expressions.size();
        project.expressions.push_back(std::move(arg));
        project.aliases.emplace_back(fmt::format("__agg_arg_{}", j));
        arg = PlanExpr::column(p);
    }
    project.input = box_plan(std::move(input));
    return {LogicalPlan(std::move(project)), std::move(group_by), std::move(aggregates)};
}

PlanExpr rewrite_over_aggregate(const PlanExpr& e, const std::vector<PlanExpr>& group_by,
                                const std::vector<AggregateExpr>& aggregates, const types::Schema& input,
                                const types::Schema& output) {
    // Planned over the input, an aggregate call had no DECIMAL scale to give the values picked beside it.
    return with_picked_values_rescaled_throughout(OverAggregate(group_by, aggregates, input)(e), output);
}

PlanExpr plan_having(const parser::Expr& having, const types::Schema& input, const FromBindings& bindings,
                     const PlanContext& ctx, const std::vector<PlanExpr>& group_by,
                     const std::vector<AggregateExpr>& aggregates, const types::Schema& output) {
    // HAVING is planned over the input like a select expression and only then moved onto the
    // output. Calls written only in HAVING must already be in aggregates, or the rewrite finds no
    // column for them.
    return rewrite_over_aggregate(plan_select_expr(having, input, bindings, ctx), group_by, aggregates, input,
                                  output);
}

}  // namespace korvel::sql::planner

// Plan preparation: a Filter goes only where its scan applies every conjunct of it.

#include "sql/execution/query/select_exec/prepare.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "optimizer_test_util.h"

namespace korvel::sql::execution::query::select_exec {
namespace {

using namespace optimizer::testing;
namespace ot = optimizer::testing;
using planner::LogicalPlan;
using planner::PlanExpr;
using planner::ScanPlan;
using planner::SortKey;

PlanExpr between(PlanExpr e, PlanExpr low, PlanExpr high) {
    return PlanExpr::Between{planner::box_expr(std::move(e)), planner::box_expr(std::move(low)),
                             planner::box_expr(std::move(high)), false};
}
PlanExpr in_list(PlanExpr e, std::vector<std::int64_t> values) {
    std::vector<ScalarValue> v;
    for (std::int64_t x : values) v.push_back(ScalarValue::int64(x));
    return PlanExpr::In{planner::box_expr(std::move(e)), std::move(v), false};
}
PlanExpr call(std::string name, std::vector<PlanExpr> args) {
    return PlanExpr::Function{std::move(name), std::move(args)};
}
PlanExpr op(PlanExpr l, BinaryOperator o, PlanExpr r) { return bin(std::move(l), o, std::move(r)); }

// A scan of (a, b, c) with `pushed` as its pushed filter.
LogicalPlan pushed_scan(std::optional<PlanExpr> pushed) {
    LogicalPlan s = scan_abc();
    node<ScanPlan>(s).pushed_filter = std::move(pushed);
    return s;
}

TEST(IsSimplePredicate, ColumnAgainstConstantShapesOnly) {
    struct Case {
        const char* name;
        PlanExpr expr;
        bool simple;
    };
    const Case cases[] = {
        {"a = 5", eq(col(0), lit(5)), true},
        {"5 > a", gt(lit(5), col(0)), true},
        {"a <= 5", op(col(0), BinaryOperator::Lte, lit(5)), true},
        {"a BETWEEN 1 AND 9", between(col(0), lit(1), lit(9)), true},
        {"a IN (1, 2)", in_list(col(0), {1, 2}), true},
        {"a = 5 AND b BETWEEN 1 AND 9", and_(eq(col(0), lit(5)), between(col(1), lit(1), lit(9))), true},
        {"a <> 5", op(col(0), BinaryOperator::Neq, lit(5)), false},
        {"a = 5 OR b = 1", op(eq(col(0), lit(5)), BinaryOperator::Or, eq(col(1), lit(1))), false},
        {"a = b", eq(col(0), col(1)), false},
        {"abs(a) = 5", eq(call("abs", {col(0)}), lit(5)), false},
        {"a + 1 = 5", eq(op(col(0), BinaryOperator::Add, lit(1)), lit(5)), false},
        {"a BETWEEN b AND 9", between(col(0), col(1), lit(9)), false},
        {"abs(a) IN (1)", in_list(call("abs", {col(0)}), {1}), false},
        {"a = 5 AND a <> 1", and_(eq(col(0), lit(5)), op(col(0), BinaryOperator::Neq, lit(1))), false},
        {"NOT a = 5", not_(eq(col(0), lit(5))), false},
        {"TRUE", litb(true), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_simple_predicate(c.expr), c.simple);
    }
}

TEST(DropCoveredFilters, DropsAFilterOnlyWhereTheScanAppliesEveryConjunct) {
    const PlanExpr a5 = eq(col(0), lit(5));
    const PlanExpr b19 = between(col(1), lit(1), lit(9));
    const PlanExpr neq = op(col(0), BinaryOperator::Neq, lit(5));
    const PlanExpr either = op(a5, BinaryOperator::Or, eq(col(1), lit(1)));
    const PlanExpr fn = eq(call("abs", {col(0)}), lit(5));
    struct Case {
        const char* name;
        PlanExpr predicate;
        std::optional<PlanExpr> pushed;
        bool dropped;
    };
    const Case cases[] = {
        {"a = 5 AND b BETWEEN 1 AND 9, all pushed", and_(a5, b19), and_(a5, b19), true},
        {"the same conjuncts pushed in another order", and_(b19, a5), and_(a5, b19), true},
        {"a <> 5", neq, neq, false},
        {"an OR", either, either, false},
        {"a function call", fn, fn, false},
        // The optimizer keeps correlated conjuncts out of the scan: the EXISTS must still run.
        {"a = 5 AND a correlated EXISTS, only a = 5 pushed", and_(a5, correlated(2)), a5, false},
        {"a conjunct the pushed filter lacks", and_(a5, eq(col(2), lit(1))), a5, false},
        {"no pushed filter", a5, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LogicalPlan s = pushed_scan(c.pushed);
        const LogicalPlan plan = ot::filter(c.predicate, s);
        EXPECT_TRUE(drop_covered_filters(plan) == (c.dropped ? s : plan));
    }
}

TEST(DropCoveredFilters, WalksSingleInputsButNotJoins) {
    const PlanExpr a5 = eq(col(0), lit(5));
    const LogicalPlan s = pushed_scan(a5);
    struct Case {
        const char* name;
        LogicalPlan plan;
        LogicalPlan want;
    };
    const Case cases[] = {
        {"under a Sort and a Limit", ot::sort({SortKey{col(0)}}, limit(3, 0, ot::filter(a5, s))),
         ot::sort({SortKey{col(0)}}, limit(3, 0, s))},
        {"two stacked Filters", ot::filter(a5, ot::filter(a5, s)), s},
        {"a Filter over a Project over the scan", ot::filter(a5, project({col(0), col(1), col(2)}, s)),
         ot::filter(a5, project({col(0), col(1), col(2)}, s))},
        {"a Filter under a Join", join(ot::filter(a5, s), scan_abc("u"), JoinType::Inner, eq(col(0), col(3))),
         join(ot::filter(a5, s), scan_abc("u"), JoinType::Inner, eq(col(0), col(3)))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(drop_covered_filters(c.plan) == c.want);
    }
}

}  // namespace
}  // namespace korvel::sql::execution::query::select_exec

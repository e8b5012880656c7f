/*
 * Checks constant folding at two levels: on single expressions, through a table of inputs with
 * their printed results, and on whole plans, where the rule has to reach the expressions inside
 * Project and Filter nodes. Many of the table's cases pin down expressions that must stay as
 * written, with the changed flag false.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "sql/optimizer/constant_folding.h"
#include "sql/optimizer_test_util.h"
#include "sql/planner_test_util.h"

namespace korvel::sql::optimizer {
namespace {

using namespace testing;
using planner::testing::show_expr;
using Op = BinaryOperator;

struct FoldCase {
    std::string name;
    PlanExpr in;
    std::string out;  // shown form of the result
    bool changed;
};

TEST(ConstantFolding, FoldsAndLeavesExpressions) {
    const PlanExpr x = col(0);
    // The smallest value % -1 needs care: the quotient doesn't fit in 64 bits, so the C++ operator
    // is undefined there, although the remainder is 0.
    const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // The argument would fold to 3 on its own, so an unchanged result shows that folding stops at
    // calls.
    const PlanExpr fn = PlanExpr::Function{"abs", {bin(lit(1), Op::Add, lit(2))}};
    // Integer overflow gives NULL, while a zero divisor of either sign leaves the expression
    // unfolded. NULL AND FALSE is false whatever the unknown value is, but NULL AND TRUE stays
    // NULL. x * 0 isn't folded to 0, which would be wrong for a NULL x. Adding 0 is dropped when
    // the 0 is on the right, so 0 + x stays, whereas AND with TRUE folds from either side. Whole
    // floats print without a fraction, so the (1 = 1) that stays is an integer against a float.
    const FoldCase cases[] = {
        {"nested arithmetic", bin(bin(lit(1), Op::Add, lit(2)), Op::Mul, lit(3)), "9", true},
        {"int division is float", bin(lit(7), Op::Div, lit(2)), "3.5", true},
        {"remainder", bin(lit(7), Op::Mod, lit(3)), "1", true},
        {"remainder keeps the dividend's sign", bin(lit(-7), Op::Mod, lit(3)), "-1", true},
        {"smallest % -1 is 0", bin(bin(lit(-kMax), Op::Sub, lit(1)), Op::Mod, lit(-1)), "0", true},
        {"smallest literal % -1 is 0", bin(lit(kMin), Op::Mod, lit(-1)), "0", true},
        {"overflow is NULL", bin(lit(kMax), Op::Add, lit(1)), "NULL", true},
        {"division by zero stays", bin(lit(7), Op::Div, lit(0)), "(7 / 0)", false},
        {"remainder by zero stays", bin(lit(7), Op::Mod, lit(0)), "(7 % 0)", false},
        {"float division by zero stays", bin(litf(1.5), Op::Div, litf(0.0)), "(1.5 / 0)", false},
        {"float remainder by zero stays", bin(litf(1.5), Op::Mod, litf(-0.0)), "(1.5 % -0)", false},
        {"int against float stays", eq(lit(1), litf(1.0)), "(1 = 1)", false},
        {"text comparison stays", eq(lits("a"), lits("a")), "('a' = 'a')", false},
        {"NaN is unequal", bin(litf(NAN), Op::Neq, litf(NAN)), "true", true},
        {"NaN is not equal", eq(litf(NAN), litf(NAN)), "false", true},
        {"bool equality", eq(litb(true), litb(false)), "false", true},
        {"bool order stays", bin(litb(true), Op::Lt, litb(false)), "(true < false)", false},
        {"NULL + 1 stays", bin(null_int(), Op::Add, lit(1)), "(NULL + 1)", false},
        {"NULL AND FALSE", and_(null_bool(), litb(false)), "false", true},
        {"NULL AND TRUE", and_(null_bool(), litb(true)), "NULL", true},
        {"NULL OR FALSE", bin(null_bool(), Op::Or, litb(false)), "NULL", true},
        {"NULL AND NULL stays", and_(null_bool(), null_bool()), "(NULL AND NULL)", false},
        {"x AND TRUE", and_(x, litb(true)), "#0", true},
        {"TRUE AND x", and_(litb(true), x), "#0", true},
        {"x OR TRUE", bin(x, Op::Or, litb(true)), "true", true},
        {"x OR FALSE", bin(x, Op::Or, litb(false)), "#0", true},
        {"x + 0", bin(x, Op::Add, lit(0)), "#0", true},
        {"x - 0", bin(x, Op::Sub, lit(0)), "#0", true},
        {"x * 1", bin(x, Op::Mul, lit(1)), "#0", true},
        {"0 + x stays", bin(lit(0), Op::Add, x), "(0 + #0)", false},
        {"x * 0 stays", bin(x, Op::Mul, lit(0)), "(#0 * 0)", false},
        {"x + 0.0 stays", bin(x, Op::Add, litf(0.0)), "(#0 + 0)", false},
        {"constant conjunct drops", and_(gt(x, lit(1)), gt(lit(2), lit(1))), "(#0 > 1)", true},
        {"double negation", not_(not_(x)), "#0", true},
        {"NOT TRUE stays", not_(litb(true)), "NOT true", false},
        {"no descent into calls", fn, "abs((1 + 2))", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [out, changed] = fold_constants(c.in);
        EXPECT_EQ(show_expr(out), c.out);
        EXPECT_EQ(changed, c.changed);
    }
}

// One application folds at both levels: 1 + 2 in the projection and, further down, in the filter.
// A TopN ends the walk, so the same filter below it keeps its unfolded sum and the flag stays
// false.
TEST(ConstantFolding, FoldsFiltersAndProjectsButNotBelowATopN) {
    const PlanExpr constant = bin(lit(1), Op::Add, lit(2));
    LogicalPlan p = project({constant}, filter(eq(col(0), constant), scan_abc()));
    auto r = ConstantFolding::apply(std::move(p));
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(show_expr(node<planner::ProjectPlan>(r.plan).expressions[0]), "3");
    auto& f = node<planner::FilterPlan>(*node<planner::ProjectPlan>(r.plan).input);
    EXPECT_EQ(show_expr(f.predicate), "(#0 = 3)");

    const LogicalPlan under_topn = topn({SortKey{col(0), false}}, 1, 0, filter(eq(col(0), constant), scan_abc()));
    auto t = ConstantFolding::apply(under_topn);
    EXPECT_FALSE(t.changed);
    EXPECT_TRUE(t.plan.eq(under_topn));
}

// Folding rewrites the predicate but doesn't remove the node, even though the filter now lets
// every row through.
TEST(ConstantFolding, PredicateFoldedToTrueKeepsItsFilter) {
    auto r = ConstantFolding::apply(filter(eq(lit(1), lit(1)), scan_abc()));
    ASSERT_TRUE(r.plan.is<planner::FilterPlan>());
    EXPECT_EQ(show_expr(node<planner::FilterPlan>(r.plan).predicate), "true");
}

}  // namespace
}  // namespace korvel::sql::optimizer

/*
 * Checks how WHERE and ON predicates move towards the scans. A pushed conjunct is copied: the
 * Filter stays and the scan gets its own pushed_filter, so the tests look at both places. At a
 * join the conjuncts are sorted by the side whose columns they read, renumbered for that side and
 * wrapped around its input, and a constant can cross an equi-join to the other side. Because the
 * originals remain, repeated passes must recognise what is already below, and several tests check
 * that a plan settles. The last two tests call the helper functions directly.
 */
#include <gtest/gtest.h>

#include "sql/optimizer/predicate_pushdown.h"
#include "sql/optimizer_test_util.h"
#include "sql/planner_test_util.h"

namespace korvel::sql::optimizer {
namespace {

using namespace testing;
using planner::FilterPlan;
using planner::JoinPlan;
using planner::testing::show_expr;
using planner::testing::show_plan;

// l(k, y) and r(k, flag): left positions 0-1, right 2-3 in a join.
LogicalPlan pd_left() { return scan("l", {{"k"}, {"y"}}); }
// A predicate that moves into r has its positions lowered by two: flag is #3 above the join and #1
// below it.
LogicalPlan pd_right() { return scan("r", {{"k"}, {"flag"}}); }

// Gives different texts for a node that is not a scan and for a scan without a pushed filter, so a
// failure tells the two apart.
std::string pd_pushed(const LogicalPlan& p) {
    const auto* s = p.as_if<ScanPlan>();
    if (!s) return "<not a scan>";
    return s->pushed_filter ? show_expr(*s->pushed_filter) : "<none>";
}

TEST(PredicatePushdown, CopiesConjunctsIntoTheScanOnce) {
    auto r = PredicatePushdown::apply(filter(and_(eq(col(0), lit(1)), gt(col(1), lit(2))), scan_abc()));
    EXPECT_TRUE(r.changed);
    auto& f = node<FilterPlan>(r.plan);
    EXPECT_EQ(show_expr(f.predicate), "((#0 = 1) AND (#1 > 2))");
    EXPECT_EQ(pd_pushed(*f.input), "((#0 = 1) AND (#1 > 2))");

    // Copied first because the next line moves the plan away.
    const LogicalPlan once = r.plan;
    auto again = PredicatePushdown::apply(std::move(r.plan));
    EXPECT_FALSE(again.changed);
    EXPECT_TRUE(again.plan.eq(once));
}

// One correlated conjunct in the WHERE holds back the whole predicate: even #0 = 1, which could be
// pushed alone, stays out of the scan.
TEST(PredicatePushdown, CorrelatedWhereStaysWhole) {
    const LogicalPlan in = filter(and_(eq(col(0), lit(1)), correlated_ref(0)), scan_abc());
    auto r = PredicatePushdown::apply(in);
    EXPECT_FALSE(r.changed);
    EXPECT_TRUE(r.plan.eq(in));
}

// Here the correlated conjunct sits in a lower Filter. The merged Filter holds both conjuncts, but
// the scan receives only the outer, uncorrelated one.
TEST(PredicatePushdown, CorrelatedConjunctMergedFromBelowNeverReachesTheScan) {
    auto r = PredicatePushdown::apply(filter(eq(col(0), lit(1)), filter(correlated_ref(1), scan_abc())));
    auto& f = node<FilterPlan>(r.plan);
    EXPECT_EQ(show_expr(f.predicate), "((#0 = 1) AND correlated#1)");
    EXPECT_EQ(pd_pushed(*f.input), "(#0 = 1)");
}

TEST(PredicatePushdown, StackedFiltersMergeOuterFirstAndFilterMovesBelowSort) {
    auto merged = PredicatePushdown::apply(filter(eq(col(0), lit(1)), filter(eq(col(1), lit(2)), scan_abc())));
    EXPECT_EQ(show_plan(merged.plan), "Filter(((#0 = 1) AND (#1 = 2)) | Scan(t))");

    // A Sort neither drops rows nor renumbers columns, so the predicate can pass below it
    // unchanged.
    auto sorted = PredicatePushdown::apply(filter(eq(col(0), lit(1)), sort({SortKey{col(1), false}}, scan_abc())));
    EXPECT_EQ(show_plan(sorted.plan), "Sort(#1 | Filter((#0 = 1) | Scan(t)))");
    auto& f = node<FilterPlan>(*node<planner::SortPlan>(sorted.plan).input);
    EXPECT_EQ(pd_pushed(*f.input), "(#0 = 1)");

    // Never below a Project.
    auto proj = PredicatePushdown::apply(filter(eq(col(0), lit(1)), project({col(0)}, scan_abc())));
    EXPECT_EQ(show_plan(proj.plan), "Filter((#0 = 1) | Project(#0 | Scan(t)))");
}

// The join condition is l.k = r.flag, that is #0 = #3. From #0 = 5 follows #3 = 5, which is #1 = 5
// in the right input's own numbering. The WHERE itself stays above the join.
TEST(PredicatePushdown, WhereOverInnerJoinReachesBothInputsThroughTheEquiJoin) {
    auto r = PredicatePushdown::apply(
        filter(eq(col(0), lit(5)), join(pd_left(), pd_right(), JoinType::Inner, eq(col(0), col(3)))));
    EXPECT_TRUE(r.changed);
    auto& top = node<FilterPlan>(r.plan);
    EXPECT_EQ(show_expr(top.predicate), "(#0 = 5)");
    auto& j = node<JoinPlan>(*top.input);
    EXPECT_EQ(show_plan(*j.left), "Filter((#0 = 5) | Scan(l))");
    EXPECT_EQ(show_plan(*j.right), "Filter((#1 = 5) | Scan(r))");
    EXPECT_EQ(pd_pushed(*node<FilterPlan>(*j.right).input), "(#1 = 5)");
}

TEST(PredicatePushdown, OuterJoinsKeepWhatTheyMayNotMove) {
    struct Case {
        const char* name;
        JoinType type;
        // A case about the ON condition uses a constant TRUE here, so that only the condition can
        // move.
        PlanExpr where;
        PlanExpr on;
        const char* left;
        const char* right;
        const char* condition;
    };
    // In a left join, a left row that fails the ON condition must still appear, padded with NULLs,
    // so a left-only conjunct cannot become a Filter on the left input. A right-only conjunct
    // merely limits the matches and may move. A WHERE on the padded side has to see the padded
    // rows and stays above. An anti join returns exactly the left rows without a match, so
    // filtering those by the ON condition beforehand would lose results. Conjuncts that read no
    // column, or that are correlated, belong to neither side.
    const Case cases[] = {
        {"left join keeps a right-side WHERE", JoinType::Left, gt(col(3), lit(0)), eq(col(0), col(2)), "Scan(l)",
         "Scan(r)", "(#0 = #2)"},
        {"right join keeps a left-side WHERE", JoinType::Right, gt(col(1), lit(0)), eq(col(0), col(2)), "Scan(l)",
         "Scan(r)", "(#0 = #2)"},
        {"left join moves only the right-only ON conjunct", JoinType::Left, litb(true),
         and_(and_(eq(col(0), col(2)), eq(col(3), lit(1))), gt(col(1), lit(0))), "Scan(l)",
         "Filter((#1 = 1) | Scan(r))", "((#0 = #2) AND (#1 > 0))"},
        {"anti join keeps its left-only ON conjunct", JoinType::Anti, litb(true),
         and_(eq(col(0), col(2)), gt(col(1), lit(0))), "Scan(l)", "Scan(r)", "((#0 = #2) AND (#1 > 0))"},
        {"a wholly moved ON becomes TRUE", JoinType::Inner, litb(true), and_(gt(col(1), lit(0)), eq(col(3), lit(1))),
         "Filter((#1 > 0) | Scan(l))", "Filter((#1 = 1) | Scan(r))", "true"},
        {"a correlated ON conjunct stays", JoinType::Inner, litb(true), and_(eq(col(0), col(2)), correlated_ref(1)),
         "Scan(l)", "Scan(r)", "((#0 = #2) AND correlated#1)"},
        {"a constant ON conjunct stays", JoinType::Inner, litb(true), and_(eq(col(0), col(2)), eq(lit(1), lit(1))),
         "Scan(l)", "Scan(r)", "((#0 = #2) AND (1 = 1))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = PredicatePushdown::apply(filter(c.where, join(pd_left(), pd_right(), c.type, c.on)));
        // Relies on the Filter staying on top of the join, even when its predicate is only TRUE.
        auto& j = node<JoinPlan>(*node<FilterPlan>(r.plan).input);
        EXPECT_EQ(show_plan(*j.left), c.left);
        EXPECT_EQ(show_plan(*j.right), c.right);
        EXPECT_EQ(show_expr(j.condition), c.condition);
    }
}

TEST(PredicatePushdown, WhereOverJoinWithOnConjunctSettlesInTwoPasses) {
    // WHERE l.y = 1 over l JOIN r ON l.k = r.k AND l.y > 0: the left Filter must not gain a copy per pass.
    const OptimizerRule only[] = {{"PredicatePushdown", &PredicatePushdown::apply}};
    auto out = optimize_counted(filter(eq(col(1), lit(1)), join(pd_left(), pd_right(), JoinType::Inner,
                                                                and_(eq(col(0), col(2)), gt(col(1), lit(0))))),
                                only);
    // A left Filter that gained a copy in each pass would keep reporting changes and raise this
    // count.
    EXPECT_EQ(out.passes, 2u);
    auto& j = node<JoinPlan>(*node<FilterPlan>(out.plan).input);
    // Both conjuncts end up in one Filter, with the one from the ON condition ahead of the one
    // from the WHERE.
    EXPECT_EQ(show_plan(*j.left), "Filter(((#1 > 0) AND (#1 = 1)) | Scan(l))");
    EXPECT_EQ(show_expr(j.condition), "(#0 = #2)");
}

// Only conjuncts not yet present below get a new Filter. If none remain, or the list is empty, the
// plan comes back without an extra node.
TEST(PredicatePushdown, WrapFilterLeavesOutConjunctsAlreadyBelow) {
    using predicate_pushdown::wrap_filter;
    const LogicalPlan below = filter(and_(eq(col(0), lit(1)), gt(col(1), lit(2))), scan_abc());
    EXPECT_TRUE(wrap_filter(below, {gt(col(1), lit(2))}).eq(below));
    EXPECT_EQ(show_plan(wrap_filter(below, {gt(col(1), lit(2)), eq(col(2), lit(3))})),
              "Filter((#2 = 3) | Filter(((#0 = 1) AND (#1 > 2)) | Scan(t)))");
    EXPECT_TRUE(wrap_filter(scan_abc(), {}).eq(scan_abc()));
}

TEST(PredicatePushdown, HelpersClassifyShiftAndDerive) {
    using namespace predicate_pushdown;
    // The numbers are the width of the left input and the total width, so #0 and #1 are left and
    // #2 and #3 are right.
    EXPECT_EQ(classify_side(eq(col(0), lit(1)), 2, 4), JoinSide::Left);
    EXPECT_EQ(classify_side(eq(col(3), lit(1)), 2, 4), JoinSide::Right);
    EXPECT_EQ(classify_side(eq(col(0), col(3)), 2, 4), JoinSide::Both);
    EXPECT_EQ(classify_side(eq(lit(1), lit(1)), 2, 4), JoinSide::NoColumns);
    // Column 7 lies beyond the four columns of the join. Classing it as Both keeps the predicate
    // from moving to either side.
    EXPECT_EQ(classify_side(eq(col(7), lit(1)), 2, 4), JoinSide::Both);
    // Column 1 lowered by 2 would be negative, so there is no result.
    EXPECT_FALSE(shift_columns(eq(col(1), lit(1)), 2));
    EXPECT_EQ(show_expr(*shift_columns(eq(col(3), lit(1)), 2)), "(#1 = 1)");
    // The equality is written right column first and stands beside an unrelated conjunct, and it
    // must still be found in either direction.
    const PlanExpr on = and_(gt(col(1), lit(0)), eq(col(2), col(0)));
    // From 5 = #0 and #2 = #0 follows #2 = 5. The result is in the right input's numbering, hence
    // #0, with the column placed first.
    EXPECT_EQ(show_expr(*derive_constant_equality(eq(lit(5), col(0)), on, 2, 4, Direction::LeftToRight)),
              "(#0 = 5)");
    EXPECT_EQ(show_expr(*derive_constant_equality(eq(col(2), lit(5)), on, 2, 4, Direction::RightToLeft)),
              "(#0 = 5)");
    // Only an equality with a constant carries over; a greater-than yields nothing.
    EXPECT_FALSE(derive_constant_equality(gt(col(0), lit(5)), on, 2, 4, Direction::LeftToRight));
}

}  // namespace
}  // namespace korvel::sql::optimizer

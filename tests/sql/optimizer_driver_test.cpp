/*
 * Checks the driver that runs a list of rules over a plan, pass after pass, and the size score it
 * uses to see progress. Small fake rules count calls, claim changes they didn't make or grow the
 * plan, which shows when another pass starts and when the loop gives up. The rest covers the
 * default rule table, the score's arithmetic and whether ordinary plans reach a form that a
 * further run leaves alone.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sql/optimizer/optimizer.h"
#include "sql/optimizer/rule_util.h"
#include "sql/optimizer/conjunct_reordering.h"
#include "sql/optimizer/constant_folding.h"
#include "sql/optimizer/semi_join.h"
#include "sql/optimizer_test_util.h"

namespace korvel::sql::optimizer {
namespace {

using namespace testing;

// A rule is held as a plain function pointer and can't carry state, so the count lives here. A
// test has to reset it before each run it measures.
int g_driver_calls = 0;

RuleResult driver_counting_rule(LogicalPlan p) {
    ++g_driver_calls;
    return {std::move(p), false};
}

// Claims a change but leaves the score as it was.
RuleResult driver_false_claim(LogicalPlan p) { return {std::move(p), true}; }

// Wraps the plan in one more Limit on every call.
RuleResult driver_grower(LogicalPlan p) { return {limit(1, 0, std::move(p)), true}; }

// Grows the plan without saying so.
RuleResult driver_silent_grower(LogicalPlan p) { return {limit(1, 0, std::move(p)), false}; }

TEST(OptimizerDriver, PlanNoRuleChangesTakesOnePassAndComesBackEqual) {
    const LogicalPlan input = project({col(0)}, scan_abc());
    std::vector<LogicalPlan> inputs{input, LogicalPlan{planner::EmptyPlan{}}};
    const OptimizerRule rules[] = {{"count", &driver_counting_rule}, {"noop", &NoOpRule::apply}};
    for (const auto& in : inputs) {
        g_driver_calls = 0;
        auto out = optimize_counted(in, rules);
        EXPECT_EQ(out.passes, 1u);
        EXPECT_EQ(g_driver_calls, 1);
        EXPECT_TRUE(out.plan.eq(in));
    }
}

TEST(OptimizerDriver, DefaultRulesLeaveEmptyAsEmpty) {
    auto out = optimize_counted(planner::EmptyPlan{});
    EXPECT_EQ(out.passes, 1u);
    EXPECT_TRUE(out.plan.is<LogicalPlan::Empty>());
}

// A second pass needs both signs of progress: a rule that reports a change and a score that
// differs. The first rule gives just the report, the second just the score. The silent rule's
// Limit still ends up in the result, so its plan is kept although the flag is false.
TEST(OptimizerDriver, ChangeClaimWithoutScoreChangeRunsNoSecondPass) {
    const OptimizerRule rules[] = {{"claim", &driver_false_claim}};
    EXPECT_EQ(optimize_counted(scan_abc(), rules).passes, 1u);
    const OptimizerRule silent[] = {{"silent", &driver_silent_grower}};
    auto out = optimize_counted(scan_abc(), silent);
    EXPECT_EQ(out.passes, 1u);
    EXPECT_TRUE(out.plan.is<LogicalPlan::Limit>());
}

TEST(OptimizerDriver, EndlessGrowthStopsAfterTheHundredthPass) {
    const OptimizerRule rules[] = {{"grow", &driver_grower}};
    auto out = optimize_counted(scan_abc(), rules);
    EXPECT_EQ(out.passes, kMaxPasses);
    // The scan scores 1 and each pass adds a Limit worth 1, so the total also shows that each pass
    // builds on the one before.
    EXPECT_EQ(plan_size_score(out.plan), 1u + kMaxPasses);
}

TEST(OptimizerDriver, EachRuleSeesThePlanThePreviousRuleReturned) {
    // Two growers per pass: the second wraps what the first returned.
    const OptimizerRule rules[] = {{"grow", &driver_grower}, {"grow", &driver_grower}};
    auto out = optimize_counted(scan_abc(), rules);
    // If the second rule were given the pass's starting plan instead, one of the two Limits would
    // be lost and the score would be 1 + kMaxPasses.
    EXPECT_EQ(plan_size_score(out.plan), 1u + 2 * kMaxPasses);
}

TEST(OptimizerDriver, PlaceholderRulesReportNoChange) {
    for (auto fn : {&NoOpRule::apply, &ExpressionRewrite::apply}) {
        const LogicalPlan in = filter(eq(col(0), lit(1)), scan_abc());
        auto r = fn(in);
        EXPECT_FALSE(r.changed);
        EXPECT_TRUE(r.plan.eq(in));
    }
}

TEST(OptimizerDriver, RuleTableHoldsTheSixteenRulesInOrder) {
    const char* names[] = {"ConstantFolding", "PredicatePushdown", "ProjectionPushdown", "ZoneMapPushdown",
                           "BloomColumnSelection", "LimitPushdown", "SortPushdown", "SortLimitToTopN",
                           "TopNPushdown", "ConjunctReordering", "IndexColumnSelection", "TimeRangePushdown",
                           "NoOpRule", "SemiJoinConversion", "SemiJoinColumnPruning", "ExpressionRewrite"};
    auto rules = default_rules();
    // The size is asserted first because the loop indexes names by it and the checks after the
    // loop use fixed positions.
    ASSERT_EQ(rules.size(), 16u);
    for (std::size_t i = 0; i < rules.size(); ++i) EXPECT_EQ(rules[i].name, names[i]) << i;
    EXPECT_EQ(rules[12].apply, &NoOpRule::apply);
    EXPECT_EQ(rules[9].apply, &ConjunctReordering::apply);
    EXPECT_EQ(rules[13].apply, &SemiJoinConversion::apply);
    EXPECT_EQ(rules[14].apply, &SemiJoinColumnPruning::apply);
}

TEST(OptimizerDriver, ScoreCountsScanFieldsAndExpressionParts) {
    LogicalPlan s = scan_abc();
    auto& sc = node<ScanPlan>(s);
    sc.projection = std::vector<std::uint64_t>{0, 1};
    sc.pushed_filter = eq(col(0), lit(1));  // 3
    sc.pushed_limit = 0;                    // a zero limit does not count
    sc.index_columns = {"a"};
    // One for the scan node, two for the projection entries, three for the pushed filter (the
    // operator and its two operands) and one for the index column make 7. The limit of 5 set next
    // adds 1, not 5.
    EXPECT_EQ(plan_size_score(s), 1u + 2 + 3 + 1);
    sc.pushed_limit = 5;
    EXPECT_EQ(plan_size_score(s), 1u + 2 + 3 + 1 + 1);
    planner::PlanExpr::In in{planner::box_expr(col(0)), {ScalarValue::int64(1), ScalarValue::int64(2)}, false};
    EXPECT_EQ(expr_size(PlanExpr(std::move(in))), 2u);  // the constants do not count
    EXPECT_EQ(plan_size_score(filter(and_(col(0), col(1)), planner::EmptyPlan{})), 1u + 3 + 1);
}

}  // namespace
}  // namespace korvel::sql::optimizer

namespace korvel::sql::optimizer {
namespace {

using namespace testing;

TEST(OptimizerDriver, TypicalPlansSettleWithinThreePassesAndStayPut) {
    auto j = join(scan("l", {{"ts", DataType::Timestamp}, {"k"}}), scan("r", {{"k"}, {"y"}}), JoinType::Left,
                  eq(col(1), col(2)));
    const LogicalPlan plans[] = {
        limit(10, 0, sort({SortKey{col(1), false}}, filter(and_(eq(col(0), lit(1)), gt(col(2), lit(2))), scan_abc()))),
        limit(10, 5, sort({SortKey{col(0), true}}, j)),
        project({col(0)}, filter(and_(eq(col(1), lit(1)), gt(col(0), lit(0))), j)),
    };
    for (const auto& p : plans) {
        auto out = optimize_counted(p);
        EXPECT_LE(out.passes, 3u);
        // The second run starts from the finished plan. One pass and an equal plan show a fixed
        // point, where no rule undoes another's work.
        auto again = optimize_counted(out.plan);
        EXPECT_EQ(again.passes, 1u);
        EXPECT_TRUE(again.plan.eq(out.plan));
    }
}

}  // namespace
}  // namespace korvel::sql::optimizer

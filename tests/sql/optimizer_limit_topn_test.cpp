/*
 * Checks how row limits and sort orders travel down a plan towards the scan. LimitPushdown and
 * SortPushdown annotate a scan and leave the plan nodes in place, SortLimitToTopN fuses a Limit
 * directly over a Sort, and TopNPushdown carries the fused node into a scan or into the left input
 * of a left join. Many tests apply a rule once and compare the plan or the scan's pushed fields;
 * those that need rules to build on each other run them through optimize. Refusals matter as much
 * as rewrites here, since a budget pushed too far would lose rows.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "sql/optimizer/limit_sort_pushdown.h"
#include "sql/optimizer/predicate_pushdown.h"
#include "sql/optimizer/topn.h"
#include "sql/optimizer_test_util.h"
#include "sql/planner_test_util.h"

namespace korvel::sql::optimizer {
namespace {

using namespace testing;
using planner::FilterPlan;
using planner::JoinPlan;
using planner::TopNPlan;
using planner::testing::show_expr;
using planner::testing::show_plan;

// Largest row count, used to show that limit plus offset saturates.
constexpr std::uint64_t kMaxRows = std::numeric_limits<std::uint64_t>::max();

// (ts TIMESTAMP, amount DECIMAL, a INT64)
LogicalPlan lt_scan(std::string name = "l") {
    // The tests address these columns by position: ts is #0, amount #1 and a #2. In a join of two
    // such scans the right side's columns are #3 to #5.
    return scan(std::move(name), {{"ts", DataType::Timestamp}, {"amount", DataType::Decimal, 2}, {"a"}});
}

// Follows the single input of Filter, Limit, Sort and TopN nodes down to the scan and throws on
// any other node, so a plan with a Join or Project must be entered below it. The reference points
// into p.
ScanPlan& lt_leaf(LogicalPlan& p) {
    LogicalPlan* cur = &p;
    while (!cur->is<ScanPlan>()) {
        if (auto* f = cur->as_if<FilterPlan>()) cur = f->input.get();
        else if (auto* l = cur->as_if<planner::LimitPlan>()) cur = l->input.get();
        else if (auto* s = cur->as_if<planner::SortPlan>()) cur = s->input.get();
        else if (auto* t = cur->as_if<TopNPlan>()) cur = t->input.get();
        else throw std::logic_error("no scan below");
    }
    return node<ScanPlan>(*cur);
}

TEST(LimitPushdown, LimitOnAScanBecomesItsRowBudget) {
    struct Case {
        std::uint64_t limit, offset;
        std::uint64_t pushed;
    };
    // The scan must deliver the skipped rows too, so the budget is limit plus offset: 10 + 5 = 15.
    // A limit of 0 is still pushed as a budget of 0, which differs from having no budget. In the
    // last case a plain 64-bit sum would wrap round to 3, so it is held at the maximum.
    for (const Case& c : {Case{10, 5, 15}, Case{0, 0, 0}, Case{kMaxRows - 1, 5, kMaxRows}}) {
        auto r = LimitPushdown::apply(limit(c.limit, c.offset, lt_scan()));
        EXPECT_TRUE(r.changed);
        EXPECT_EQ(lt_leaf(r.plan).pushed_limit, c.pushed);
        // The Limit has to stay, because the budget only bounds what the scan returns and does not
        // skip the offset rows.
        EXPECT_TRUE(r.plan.is<planner::LimitPlan>());
        EXPECT_FALSE(LimitPushdown::apply(std::move(r.plan)).changed);
    }
}

TEST(LimitPushdown, PushedFilterStopsRuleFiveButNotRuleSix) {
    LogicalPlan filtered = lt_scan();
    // A filter already inside the scan makes LimitPushdown refuse, while SortPushdown still
    // accepts the same plan and sets the budget of 3.
    node<ScanPlan>(filtered).pushed_filter = eq(col(2), lit(1));
    const LogicalPlan in = limit(3, 0, filtered);
    EXPECT_FALSE(LimitPushdown::apply(in).changed);
    auto r = SortPushdown::apply(in);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(lt_leaf(r.plan).pushed_limit, 3u);
    // A Limit over a Filter is not directly on the scan.
    const LogicalPlan over_filter = limit(3, 0, filter(eq(col(2), lit(1)), lt_scan()));
    EXPECT_FALSE(LimitPushdown::apply(over_filter).changed);
    EXPECT_FALSE(SortPushdown::apply(over_filter).changed);
}

TEST(SortPushdown, OnlyPlainOrderableColumnsBecomeTheScanOrder) {
    auto r = SortPushdown::apply(sort({SortKey{col(0), false}, SortKey{col(2), true}}, lt_scan()));
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(lt_leaf(r.plan).pushed_order, (std::vector<SortKey>{SortKey{col(0), false}, SortKey{col(2), true}}));
    EXPECT_FALSE(SortPushdown::apply(std::move(r.plan)).changed);

    // Column 1 is the DECIMAL amount, which is not taken as a scan order, and the second key is
    // computed and not a plain column.
    const std::vector<SortKey> refused[] = {{SortKey{col(1), false}},
                                            {SortKey{bin(col(2), BinaryOperator::Add, lit(1)), false}}};
    for (const auto& keys : refused) {
        auto out = SortPushdown::apply(sort(keys, lt_scan()));
        EXPECT_FALSE(out.changed);
        EXPECT_FALSE(lt_leaf(out.plan).pushed_order);
    }
}

TEST(SortLimitToTopN, FusesLimitDirectlyOverSort) {
    auto r = SortLimitToTopN::apply(limit(10, 5, sort({SortKey{col(0), true}}, lt_scan())));
    EXPECT_TRUE(r.changed);
    EXPECT_TRUE(r.plan.eq(topn({SortKey{col(0), true}}, 10, 5, lt_scan())));

    // The Project between the two nodes is enough to prevent the fusion, even though it only
    // passes the sort column through.
    const LogicalPlan over_project = limit(10, 0, project({col(0)}, sort({SortKey{col(0), false}}, lt_scan())));
    auto p = SortLimitToTopN::apply(over_project);
    EXPECT_FALSE(p.changed);
    EXPECT_TRUE(p.plan.eq(over_project));

    // The inner pair below the new TopN is never reached.
    auto nested = optimize(limit(1, 0, sort({SortKey{col(0), false}},
                                           limit(2, 0, sort({SortKey{col(2), false}}, lt_scan())))),
                           std::vector<OptimizerRule>{{"SortLimitToTopN", &SortLimitToTopN::apply}});
    EXPECT_TRUE(nested.eq(topn({SortKey{col(0), false}}, 1, 0,
                               limit(2, 0, sort({SortKey{col(2), false}}, lt_scan())))));
}

TEST(TopNPushdown, TopNOnAScanPushesOrderAndBudget) {
    auto r = TopNPushdown::apply(topn({SortKey{col(0), true}}, kMaxRows, 5, lt_scan()));
    EXPECT_TRUE(r.changed);
    auto& s = lt_leaf(r.plan);
    // The maximum limit plus the offset of 5 saturates here as well.
    EXPECT_EQ(s.pushed_limit, kMaxRows);
    EXPECT_EQ(s.pushed_order, (std::vector<SortKey>{SortKey{col(0), true}}));
}

TEST(TopNPushdown, TopNOverFilteredScanPushesOnlyTheFilter) {
    // A budget without the order would cut rows in storage order.
    auto r = TopNPushdown::apply(topn({SortKey{col(0), false}}, 10, 2, filter(eq(col(2), lit(1)), lt_scan())));
    EXPECT_TRUE(r.changed);
    auto& s = lt_leaf(r.plan);
    ASSERT_TRUE(s.pushed_filter);
    EXPECT_EQ(show_expr(*s.pushed_filter), "(#2 = 1)");
    // The 12 rows wanted (10 + 2) stay out of the scan even though its filter is now set.
    EXPECT_FALSE(s.pushed_limit);
    EXPECT_FALSE(s.pushed_order);

    // None of these counts as selective enough to push: a range open at one end, an inequality,
    // and an equality whose predicate also holds a correlated reference.
    const PlanExpr refused[] = {bin(col(2), BinaryOperator::Lte, lit(1)), bin(col(2), BinaryOperator::Neq, lit(1)),
                                and_(eq(col(2), lit(1)), correlated_ref(2))};
    for (const auto& pred : refused) {
        const LogicalPlan in = topn({SortKey{col(0), false}}, 10, 2, filter(pred, lt_scan()));
        auto out = TopNPushdown::apply(in);
        EXPECT_FALSE(out.changed);
        EXPECT_TRUE(out.plan.eq(in));
    }
}

// Checks which shapes count as selective. An IN list may have up to 100 entries, and entries are
// counted without removing duplicates: the refused list holds the same value 101 times.
TEST(TopNPushdown, SelectiveConjuncts) {
    PlanExpr::In in100{planner::box_expr(col(0)), std::vector<ScalarValue>(100, ScalarValue::int64(1)), false};
    PlanExpr::In in101{planner::box_expr(col(0)), std::vector<ScalarValue>(101, ScalarValue::int64(1)), false};
    EXPECT_TRUE(has_selective_conjunct(PlanExpr(in100)));
    EXPECT_FALSE(has_selective_conjunct(PlanExpr(in101)));
    // Two bounds on one column close the range, which is enough. Only the shape is examined, since
    // no value is both at least 1 and below 1.
    EXPECT_TRUE(has_selective_conjunct(and_(bin(col(0), BinaryOperator::Gte, lit(1)), bin(col(0), BinaryOperator::Lt, lit(1)))));
    // The equality is one branch of an OR, not a conjunct, so it does not restrict the rows by
    // itself.
    EXPECT_FALSE(has_selective_conjunct(bin(eq(col(0), lit(1)), BinaryOperator::Or, lit(1))));
}

// l(ts, amount, a) LEFT JOIN r(ts, amount, a) ON l.a = r.a
LogicalPlan lt_join(JoinType type) { return join(lt_scan("l"), lt_scan("r"), type, eq(col(2), col(5))); }

// A left join returns at least one row for each left row, so when the sort uses left columns only,
// the first limit + offset left rows are enough to fill the result. Here that is 10 + 5 = 15.
TEST(TopNPushdown, TopNOverLeftJoinCutsTheLeftInputOnce) {
    // The first rule has to create the TopN before the second has anything to push.
    const OptimizerRule rules[] = {{"SortLimitToTopN", &SortLimitToTopN::apply},
                                   {"TopNPushdown", &TopNPushdown::apply}};
    auto out = optimize(limit(10, 5, sort({SortKey{col(0), true}}, lt_join(JoinType::Left))), rules);
    auto& top = node<TopNPlan>(out);
    EXPECT_EQ(top.limit, 10u);
    // The offset stays at the top and the cut below has none. One left row may match several right
    // rows, so skipping 5 left rows is not the same as skipping 5 joined rows.
    EXPECT_EQ(top.offset, 5u);
    auto& j = node<JoinPlan>(*top.input);
    auto& cut = node<TopNPlan>(*j.left);
    EXPECT_EQ(cut.sort_keys, top.sort_keys);
    EXPECT_EQ(cut.limit, 15u);
    EXPECT_EQ(cut.offset, 0u);
    // The next pass pushed the cut into the scan; no second copy came.
    EXPECT_TRUE(cut.input->is<ScanPlan>());
    EXPECT_EQ(lt_leaf(*j.left).pushed_limit, 15u);

    struct Refused {
        JoinType type;
        std::uint64_t key;
    };
    // An inner join can drop left rows, so 15 of them might not yield 15 results. Column 3 is the
    // right side's ts, by which the left input cannot be sorted.
    for (const Refused& c : {Refused{JoinType::Inner, 0}, Refused{JoinType::Left, 3}}) {
        const LogicalPlan in = topn({SortKey{col(c.key), true}}, 10, 5, lt_join(c.type));
        auto r = TopNPushdown::apply(in);
        EXPECT_FALSE(r.changed);
        EXPECT_TRUE(r.plan.eq(in));
    }
}

// A cut below the Filter is sound only if the left rows it counts have already passed that Filter.
// Otherwise the 4 rows kept could be ones the Filter then removes, and the result would be too
// short.
TEST(TopNPushdown, FilterOverLeftJoinNeedsThePredicateWhereEveryLeftRowPassedIt) {
    const PlanExpr pred = eq(col(2), lit(7));
    // Builds TopN over Filter over a left join, so that only the left input varies between the
    // cases.
    auto with_left = [&](LogicalPlan left) {
        return topn({SortKey{col(0), false}}, 4, 0,
                    filter(pred, join(std::move(left), lt_scan("r"), JoinType::Left, eq(col(2), col(5)))));
    };
    // Placed by predicate pushdown: pushed.
    auto pushed = PredicatePushdown::apply(with_left(lt_scan()));
    auto r = TopNPushdown::apply(std::move(pushed.plan));
    EXPECT_TRUE(r.changed);
    auto& j = node<JoinPlan>(*node<FilterPlan>(*node<TopNPlan>(r.plan).input).input);
    EXPECT_EQ(show_plan(*j.left), "TopN(Filter((#2 = 7) | Scan(l)))");
    EXPECT_EQ(node<TopNPlan>(*j.left).limit, 4u);

    // Only in a pushed filter, below a Project, or in a nested join's right input: not pushed.
    LogicalPlan only_pushed = lt_scan();
    node<ScanPlan>(only_pushed).pushed_filter = pred;
    // Positions explain the last of these: inside the nested join's right input, #2 is that
    // input's own column, which is #5 above the nested join. The predicate looks equal there but
    // tests other data.
    const LogicalPlan lefts[] = {
        only_pushed,
        project({col(0), col(1), col(2)}, filter(pred, lt_scan())),
        join(lt_scan(), filter(pred, lt_scan("x")), JoinType::Inner, litb(true)),
    };
    for (const auto& left : lefts) {
        EXPECT_FALSE(plan_has_conjunct(left, pred)) << show_plan(left);
        const LogicalPlan in = with_left(left);
        EXPECT_FALSE(TopNPushdown::apply(in).changed);
    }
    // The left input of a nested join does count, because its columns keep their positions in the
    // join's output. One conjunct of a larger AND is enough.
    EXPECT_TRUE(plan_has_conjunct(join(filter(and_(pred, lit(1)), lt_scan()), lt_scan("x"), JoinType::Inner,
                                       litb(true)),
                                  pred));
}

}  // namespace
}  // namespace korvel::sql::optimizer

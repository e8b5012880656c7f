/*
 * Checks three plan rewrites on small hand-built plans: sorting a filter's conjuncts by rank,
 * turning Semi and Anti joins into SemiJoin nodes, and cutting the columns that scans below such
 * nodes read. Each rule takes a plan and returns the new plan with a changed flag, and the tests
 * check both. Join conditions number the left input's columns first, so next to a three-column
 * left table #3 is the first column on the right.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/optimizer/conjunct_reordering.h"
#include "sql/optimizer/optimizer.h"
#include "sql/optimizer/semi_join.h"
#include "sql/optimizer_test_util.h"
#include "sql/planner_test_util.h"

namespace korvel::sql::optimizer {
namespace {

using namespace testing;
using planner::FilterPlan;
using planner::JoinPlan;
using planner::SemiJoinPlan;
using planner::testing::show_expr;
using planner::testing::show_plan;

PlanExpr csr_lt(PlanExpr l, PlanExpr r) { return bin(std::move(l), BinaryOperator::Lt, std::move(r)); }
PlanExpr csr_in(PlanExpr e, std::vector<ScalarValue> values, bool negated = false) {
    return PlanExpr::In{planner::box_expr(std::move(e)), std::move(values), negated};
}
PlanExpr csr_like(PlanExpr e) { return PlanExpr::Like{planner::box_expr(std::move(e)), "a%", false}; }
PlanExpr csr_fn(PlanExpr arg) { return PlanExpr::Function{"abs", {std::move(arg)}}; }

// Splitting walks nested ANDs from left to right and stops at other nodes, so the result keeps the
// written order. The sorting tests below rely on that order to judge stability.
TEST(ConjunctReordering, SplitConjunctsDescendsAndsLeftFirst) {
    const PlanExpr a = eq(col(0), lit(1)), b = gt(col(1), lit(2)), c = eq(col(2), lit(3));
    const PlanExpr either = bin(a, BinaryOperator::Or, and_(b, c));  // an OR is one conjunct, its ANDs unsplit
    struct Case {
        PlanExpr predicate;
        std::vector<PlanExpr> expected;
    };
    const Case cases[] = {
        {and_(and_(a, b), and_(either, c)), {a, b, either, c}},
        {either, {either}},
        {litb(true), {litb(true)}},
    };
    for (const Case& k : cases) EXPECT_EQ(PlanExpr::split_conjuncts(k.predicate), k.expected) << show_expr(k.predicate);
}

// A lower rank sorts nearer the front. It depends on the kind of the top node, not on the
// operands: abs(#0) alone ranks 100, yet abs(#0) = 1 is an equality and ranks 10, and NOT (#0 = 1)
// ranks 60 although the test inside it ranks 10.
TEST(ConjunctReordering, RanksComeFromTheTopNodeOnly) {
    struct Case {
        PlanExpr e;
        std::uint32_t rank;
    };
    const Case cases[] = {
        {eq(csr_fn(col(0)), lit(1)), 10},
        {csr_in(col(0), {ScalarValue::int64(1)}), 10},
        {csr_in(col(0), {ScalarValue::int64(1)}, true), 10},  // NOT IN still ranks as a list
        {csr_lt(col(0), lit(1)), 33},
        {PlanExpr::Between{planner::box_expr(col(0)), planner::box_expr(lit(1)), planner::box_expr(lit(2)), true}, 33},
        {bin(col(0), BinaryOperator::Neq, lit(1)), 50},
        {bin(col(0), BinaryOperator::In, lit(1)), 50},  // an IN the planner left as an operator
        {bin(eq(col(0), lit(1)), BinaryOperator::Or, eq(col(1), lit(2))), 50},
        {PlanExpr::IsNull{planner::box_expr(col(0))}, 50},
        {csr_like(col(0)), 50},
        {not_(eq(col(0), lit(1))), 60},
        {col(0), 100},
        {csr_fn(col(0)), 100},
        {PlanExpr::Case{{}, {}, planner::box_expr(lit(1))}, 100},
    };
    for (const Case& c : cases) EXPECT_EQ(conjunct_rank(c.e), c.rank) << show_expr(c.e);
}

TEST(ConjunctReordering, FilterConjunctsSortStablyIntoALeftDeepChain) {
    // An empty expected string means the printed form isn't compared; the loop's order checks
    // still apply. The flag tells whether conjuncts moved, not whether the tree was rebuilt.
    struct Case {
        PlanExpr predicate;
        std::string expected;
        bool changed;
    };
    // In the second case all three conjuncts rank 10 and none moves: the right-nested tree comes
    // back left-deep, yet changed is false. In the third the ranks read 10, 50, 60, 10, so the IN
    // list moves up to second place, behind the equality of the same rank.
    const Case cases[] = {
        {and_(gt(col(0), lit(5)), eq(col(1), lit(3))), "((#1 = 3) AND (#0 > 5))", true},
        {and_(eq(col(0), lit(1)), and_(eq(col(1), lit(2)), eq(col(2), lit(3)))),
         "(((#0 = 1) AND (#1 = 2)) AND (#2 = 3))", false},
        {and_(and_(eq(csr_fn(col(0)), lit(1)), csr_like(col(1))),
              and_(not_(eq(col(2), lit(1))), csr_in(col(0), {ScalarValue::int64(1), ScalarValue::int64(2)}))),
         "", true},
        {and_(csr_lt(col(0), lit(5)), PlanExpr::Between{planner::box_expr(col(1)), planner::box_expr(lit(1)),
                                                         planner::box_expr(lit(2)), false}),
         "", false},
        {and_(not_(eq(col(0), lit(1))), PlanExpr::IsNull{planner::box_expr(col(0))}), "", true},
    };
    for (const Case& c : cases) {
        auto r = ConjunctReordering::apply(filter(c.predicate, scan_abc()));
        EXPECT_EQ(r.changed, c.changed) << show_expr(c.predicate);
        const PlanExpr& got = node<FilterPlan>(r.plan).predicate;
        if (!c.expected.empty()) {
            EXPECT_EQ(show_expr(got), c.expected);
        }
        // The same conjuncts, sorted by rank, equal ranks in their first order.
        std::vector<PlanExpr> before = PlanExpr::split_conjuncts(c.predicate);
        // Both predicates are flattened, so these checks don't depend on the tree's shape. The
        // sizes must match before the loops index one list by the other's length, hence the
        // ASSERT.
        std::vector<PlanExpr> after = PlanExpr::split_conjuncts(got);
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t i = 1; i < after.size(); ++i) EXPECT_LE(conjunct_rank(after[i - 1]), conjunct_rank(after[i]));
        // A stable sort of the input by the same rank is the reference and pins down ties too; the
        // pairwise check above would accept equal ranks in either order.
        std::stable_sort(before.begin(), before.end(),
                         [](const PlanExpr& a, const PlanExpr& b) { return conjunct_rank(a) < conjunct_rank(b); });
        for (std::size_t i = 0; i < after.size(); ++i) EXPECT_TRUE(after[i].eq(before[i])) << show_expr(after[i]);
    }
}

TEST(ConjunctReordering, MixedShapesComeBackEqInLikeNot) {
    const PlanExpr e = eq(csr_fn(col(0)), lit(1));
    const PlanExpr l = csr_like(col(1));
    const PlanExpr n = not_(eq(col(2), lit(1)));
    const PlanExpr i = csr_in(col(0), {ScalarValue::int64(1), ScalarValue::int64(2)});
    // The ranks in written order are 10 for e, 50 for l, 60 for n and 10 for i. So i passes l and
    // n but stays behind e.
    auto r = ConjunctReordering::apply(filter(and_(and_(and_(e, l), n), i), scan_abc()));
    EXPECT_TRUE(r.changed);
    EXPECT_TRUE(node<FilterPlan>(r.plan).predicate.eq(and_(and_(and_(e, i), l), n)));
}

// The walk goes through Project, Join and Filter nodes but stops at a TopN, and it rewrites filter
// predicates, not join conditions.
TEST(ConjunctReordering, OnlyFiltersOnTheVisitedPathAreReordered) {
    const PlanExpr unsorted = and_(gt(col(0), lit(5)), eq(col(1), lit(3)));
    const PlanExpr sorted = and_(eq(col(1), lit(3)), gt(col(0), lit(5)));

    // Under a TopN: not visited.
    const LogicalPlan under_topn = topn({SortKey{col(0), false}}, 5, 0, filter(unsorted, scan_abc()));
    auto r1 = ConjunctReordering::apply(under_topn);
    EXPECT_FALSE(r1.changed);
    EXPECT_TRUE(r1.plan.eq(under_topn));

    // In a join input: visited; the ON condition keeps its order.
    auto r2 = ConjunctReordering::apply(
        project({col(0)}, join(filter(unsorted, scan_abc("l")), scan_abc("r"), JoinType::Inner, unsorted)));
    EXPECT_TRUE(r2.changed);
    auto& j = node<JoinPlan>(*node<planner::ProjectPlan>(r2.plan).input);
    EXPECT_TRUE(j.condition.eq(unsorted));
    EXPECT_TRUE(node<FilterPlan>(*j.left).predicate.eq(sorted));

    // A single test is left alone and reports only what happened below it.
    auto r3 = ConjunctReordering::apply(filter(eq(col(0), lit(1)), filter(unsorted, scan_abc())));
    // The outer filter holds one conjunct and can't change, so this flag comes from the unsorted
    // filter beneath it. Without that inner filter the flag is false, as the last check shows.
    EXPECT_TRUE(r3.changed);
    EXPECT_TRUE(node<FilterPlan>(r3.plan).predicate.eq(eq(col(0), lit(1))));
    EXPECT_FALSE(ConjunctReordering::apply(filter(eq(col(0), lit(1)), scan_abc())).changed);
}

// ---- semi-join conversion

LogicalPlan sj_semi(JoinType t, LogicalPlan l, LogicalPlan r, PlanExpr cond) {
    return join(std::move(l), std::move(r), t, std::move(cond));
}

TEST(SemiJoinConversion, SemiAndAntiJoinsBecomeSemiJoinNodes) {
    for (JoinType t : {JoinType::Semi, JoinType::Anti}) {
        LogicalPlan in = sj_semi(t, scan_abc("l"), scan("r", {{"k"}}), eq(col(0), col(3)));
        // This copy is the reference for the comparisons below and is independent of the plan
        // handed to the rule.
        const JoinPlan ij = node<JoinPlan>(in);
        auto r = SemiJoinConversion::apply(filter(eq(col(1), lit(2)), in));
        EXPECT_TRUE(r.changed);
        auto& f = node<FilterPlan>(r.plan);
        EXPECT_TRUE(f.predicate.eq(eq(col(1), lit(2))));
        auto& s = node<SemiJoinPlan>(*f.input);
        EXPECT_EQ(s.is_anti, t == JoinType::Anti);
        EXPECT_TRUE(s.condition.eq(ij.condition));
        EXPECT_EQ(s.left_schema, ij.left_schema);
        EXPECT_EQ(s.right_schema, ij.right_schema);
        EXPECT_TRUE(s.left->eq(*ij.left));
        EXPECT_TRUE(s.right->eq(*ij.right));
    }
}

TEST(SemiJoinConversion, NestedSemiJoinsConvertInOneApplication) {
    // A Semi join passes up just its left columns, so each inner() is three columns wide and #3 in
    // the conditions below is the first column of the right-hand input.
    auto inner = [] { return sj_semi(JoinType::Semi, scan_abc("a"), scan("b", {{"k"}}), eq(col(0), col(3))); };
    // Below a Left join, on either side.
    auto r1 = SemiJoinConversion::apply(join(inner(), inner(), JoinType::Left, eq(col(0), col(3))));
    EXPECT_TRUE(r1.changed);
    auto& lj = node<JoinPlan>(r1.plan);
    EXPECT_TRUE(lj.left->is<SemiJoinPlan>());
    EXPECT_TRUE(lj.right->is<SemiJoinPlan>());
    // Inside another Semi join's input: the driver would not run another pass for it.
    auto r2 = SemiJoinConversion::apply(sj_semi(JoinType::Anti, inner(), scan("c", {{"k"}}), eq(col(1), col(3))));
    EXPECT_TRUE(r2.changed);
    auto& outer = node<SemiJoinPlan>(r2.plan);
    EXPECT_TRUE(outer.is_anti);
    EXPECT_TRUE(outer.left->is<SemiJoinPlan>());
    // A second application finds no Semi or Anti join left to convert. The call moves r2.plan,
    // into which outer refers, so it has to come after the checks on outer.
    EXPECT_FALSE(SemiJoinConversion::apply(std::move(r2.plan)).changed);
}

TEST(SemiJoinConversion, PlanWithoutSemiJoinsComesBackEqual) {
    const LogicalPlan in = limit(5, 0, join(filter(eq(col(0), lit(1)), scan_abc("l")), scan_abc("r"),
                                            JoinType::Inner, eq(col(0), col(3))));
    auto r = SemiJoinConversion::apply(in);
    EXPECT_FALSE(r.changed);
    EXPECT_TRUE(r.plan.eq(in));
}

// ---- semi-join column pruning

LogicalPlan sj_node(LogicalPlan l, LogicalPlan r, PlanExpr cond) {
    // The output schemas have to be read before the plans are moved into their boxes below.
    types::Schema ls = l.output_schema();
    types::Schema rs = r.output_schema();
    return planner::SemiJoinPlan{planner::box_plan(std::move(l)), planner::box_plan(std::move(r)), std::move(cond),
                                 planner::SchemaSlice(std::move(ls)), planner::SchemaSlice(std::move(rs)), false};
}

LogicalPlan sj_scan(std::string name, std::optional<std::vector<std::uint64_t>> projection) {
    LogicalPlan s = scan_abc(std::move(name));
    node<ScanPlan>(s).projection = std::move(projection);
    return s;
}

using SemiProj = std::optional<std::vector<std::uint64_t>>;

// The two sides follow different rules. The columns the condition reads replace the right scan's
// projection, as nothing from the right goes upwards. The left scan's columns may be needed above,
// so an existing projection can gain columns but loses none.
TEST(SemiJoinColumnPruning, RightScanNarrowsLeftScanOnlyGains) {
    struct Case {
        const char* what;
        SemiProj left, right;
        PlanExpr condition;
        SemiProj left_after, right_after;
        bool changed;
    };
    const SemiProj none;
    // Condition indices count the full three-column left table even when it has a projection, so 3
    // is subtracted for the right side. In the second case #4 and #5 become {1, 2}, which replaces
    // {0, 1}. In the third the left {0, 1} gains column 2 from #2, while #3 becomes {0} on the
    // right. Where the condition reads no right column, the right scan stays without a projection
    // instead of getting an empty one.
    const Case cases[] = {
        // Left columns all pass upwards: a left scan without a projection keeps reading them all.
        {"left 2 = right 1", none, none, eq(col(2), col(4)), none, SemiProj{{1}}, true},
        {"right [0,1] reads 1 and 2", none, SemiProj{{0, 1}}, and_(eq(col(0), col(4)), eq(col(1), col(5))), none,
         SemiProj{{1, 2}}, true},
        {"left [0,1] reads 1 and 2", SemiProj{{0, 1}}, none, and_(eq(col(1), col(3)), gt(col(2), lit(0))),
         SemiProj{{0, 1, 2}}, SemiProj{{0}}, true},
        {"left [0,1,2] reads 1", SemiProj{{0, 1, 2}}, SemiProj{{0}}, eq(col(1), col(3)), SemiProj{{0, 1, 2}}, SemiProj{{0}}, false},
        {"a column read twice", none, none, and_(eq(col(0), col(5)), gt(col(5), lit(1))), none, SemiProj{{2}}, true},
        {"left columns only", SemiProj{{0}}, none, eq(col(0), col(1)), SemiProj{{0, 1}}, none, true},
        {"no columns", SemiProj{{0}}, none, litb(true), SemiProj{{0}}, none, false},
        {"subquery only", SemiProj{{0}}, none,
         PlanExpr::ExistsSubquery{planner::box_plan(scan_abc("s"))}, SemiProj{{0}}, none, false},
    };
    for (const Case& c : cases) {
        auto r = SemiJoinColumnPruning::apply(sj_node(sj_scan("l", c.left), sj_scan("r", c.right), c.condition));
        EXPECT_EQ(r.changed, c.changed) << c.what;
        auto& s = node<SemiJoinPlan>(r.plan);
        EXPECT_EQ(node<ScanPlan>(*s.left).projection, c.left_after) << c.what;
        EXPECT_EQ(node<ScanPlan>(*s.right).projection, c.right_after) << c.what;
    }
}

TEST(SemiJoinColumnPruning, WalkContinuesIntoInputsThatAreNotScans) {
    // The outer left input is a Filter (not pruned itself); a SemiJoin below it is pruned in the same call.
    LogicalPlan nested = sj_node(sj_scan("a", std::nullopt), sj_scan("b", std::nullopt), eq(col(0), col(3)));
    LogicalPlan outer = sj_node(filter(eq(col(0), lit(1)), std::move(nested)), sj_scan("c", std::nullopt),
                                eq(col(1), col(5)));
    auto r = SemiJoinColumnPruning::apply(std::move(outer));
    EXPECT_TRUE(r.changed);
    auto& o = node<SemiJoinPlan>(r.plan);
    // #5 less the three left columns is column 2 of c; in the nested join #3 becomes column 0 of
    // b. The scan of a has no projection and must stay that way, as its columns pass upwards.
    EXPECT_EQ(node<ScanPlan>(*o.right).projection, SemiProj{{2}});
    auto& inner = node<SemiJoinPlan>(*node<FilterPlan>(*o.left).input);
    EXPECT_EQ(node<ScanPlan>(*inner.right).projection, SemiProj{{0}});
    EXPECT_FALSE(node<ScanPlan>(*inner.left).projection.has_value());
}

// Indices are appended in visiting order, not sorted: BETWEEN gives 2 and then 1, CASE gives its
// operand 7, the WHEN result 3 and the ELSE 4, and the call gives 9. The 8 is missing because an
// IN over a subquery adds nothing, not even for its outer operand.
TEST(SemiJoinColumnPruning, ColumnIndicesFollowTheWalkOrder) {
    PlanExpr::Case cs;
    cs.operand = planner::box_expr(col(7));
    cs.when_clauses.push_back({lit(1), col(3)});
    cs.else_clause = planner::box_expr(col(4));
    const PlanExpr e = and_(
        PlanExpr::Between{planner::box_expr(col(2)), planner::box_expr(col(1)), planner::box_expr(lit(2)), false},
        and_(PlanExpr(std::move(cs)),
             and_(csr_fn(col(9)), PlanExpr::InSubquery{planner::box_expr(col(8)), planner::box_plan(scan_abc()), false})));
    std::vector<std::uint64_t> out;
    collect_column_indices(e, out);
    EXPECT_EQ(out, (std::vector<std::uint64_t>{2, 1, 7, 3, 4, 9}));
}

// Pruning works on SemiJoin nodes, so the Semi join has to be converted first, and the default
// rule table has them in that order. #4 is column 1 of r, the one column its scan is left to read.
TEST(SemiJoinRules, OptimizerConvertsAndPrunesInOnePass) {
    auto out = optimize(sj_semi(JoinType::Semi, scan_abc("l"), scan_abc("r"), eq(col(0), col(4))));
    auto& s = node<SemiJoinPlan>(out);
    EXPECT_FALSE(s.is_anti);
    EXPECT_EQ(node<ScanPlan>(*s.right).projection, SemiProj{{1}});
}

}  // namespace
}  // namespace korvel::sql::optimizer

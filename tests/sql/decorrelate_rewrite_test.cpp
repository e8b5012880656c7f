// Decorrelation at plan level: which correlated conjuncts become semi, anti or Left joins, the shape of
// those joins and their generated inputs, and which stay in the Filter for the per-row runtime.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "decorrelate_test_util.h"

namespace korvel::sql::optimizer::decorrelate::rewrite_test {
namespace {

using namespace decorrelate::testing;
using optimizer::testing::and_;
using optimizer::testing::col;
using optimizer::testing::eq;
using optimizer::testing::filter;
using optimizer::testing::gt;
using optimizer::testing::lit;
using optimizer::testing::not_;
using optimizer::testing::project;
using planner::BinaryOperator;
using planner::JoinType;
using P = LogicalPlan;

// Builds a Filter holding correlated conjuncts over the scan of o, runs decorrelate_plan on it and
// compares the resulting tree with one written out by hand. A test registers a snapshot of t
// first; the id it gets goes into the subquery's spec and returns in the generated table name,
// "__corr_1__t" for id 1, under which the result's inputs hold the snapshot's rows. Expected
// column numbers follow from the plan's layout: o fills 0 to 2, and the right side of the first
// join starts at 3. Conjuncts that do not fit must leave the plan equal to the one passed in.
PlanExpr dr_lt(PlanExpr l, PlanExpr r) { return PlanExpr::binary(std::move(l), BinaryOperator::Lt, std::move(r)); }

// GoogleTest builds a new fixture for each test, so registration ids start again at 1. The tests
// that spell out names such as "__corr_1__t" depend on that.
class DecorrelateRewrite : public ::testing::Test {
protected:
    // Puts the predicate directly over the scan of o, so a lone conjunct that is rewritten leaves
    // the join as the root of the plan.
    Decorrelated run(PlanExpr predicate) { return decorrelate_plan(filter(std::move(predicate), outer_scan()), &world_.source()); }

    DecorrelateWorld world_;
};

// ---- the semi and anti joins

TEST_F(DecorrelateRewrite, ExistsAndInShapesBecomeSemiJoinsOverTheGeneratedTable) {
    // right_sql is the uncorrelated query the right side must equal once its scan of t is renamed
    // for the id. The condition numbers the three columns of o first and the columns of right_sql
    // from 3 on.
    struct Case {
        const char* name;
        SubquerySpec spec;
        const char* right_sql;
        PlanExpr condition;
        bool anti;
    };
    const std::uint64_t id = world_.register_t();
    // Without aggregates, the right side projects the inner columns that the condition needs. With
    // them, it groups by the correlated columns, which then come first. So "in over a column"
    // reads amount at 3 and cust at 4, while "in over an aggregate" reads cust at 3 and the
    // maximum at 4. The IN comparison is added after the correlation in both.
    const Case cases[] = {
        {"exists", {id, exists_kind(), "SELECT 1 FROM t", "t.cust = ?"}, "SELECT t.cust FROM t", eq(col(3), col(kCust)),
         false},
        {"not exists over two correlations",
         {id, exists_kind(true), "SELECT * FROM t", "t.cust = ? AND t.amount > ?", {{0, kCust}, {1, kAmount}}},
         "SELECT t.cust, t.amount FROM t", and_(eq(col(3), col(kCust)), gt(col(4), col(kAmount))), true},
        {"exists with having",
         {id, exists_kind(), "SELECT 1 FROM t HAVING count(*) > 1", "t.cust = ?"},
         "SELECT t.cust FROM t GROUP BY t.cust HAVING count(*) > 1", eq(col(kCust), col(3)), false},
        {"in over a column",
         {id, in_kind(), "SELECT t.amount FROM t", "t.cust = ?", {{0, kCust}}, col(kAmount)},
         "SELECT t.amount, t.cust FROM t", and_(eq(col(4), col(kCust)), eq(col(kAmount), col(3))), false},
        {"in over an aggregate",
         {id, in_kind(), "SELECT max(t.amount) FROM t", "t.cust = ?", {{0, kCust}}, col(kAmount)},
         "SELECT t.cust, max(t.amount) FROM t GROUP BY t.cust", and_(eq(col(kCust), col(3)), eq(col(kAmount), col(4))),
         false},
        // The same column named twice is projected once.
        {"one column, two correlations",
         {id, exists_kind(), "SELECT 1 FROM t", "t.cust = ? AND t.cust < ?", {{0, kCust}, {1, kAmount}}},
         "SELECT t.cust FROM t", and_(eq(col(3), col(kCust)), dr_lt(col(3), col(kAmount))), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decorrelated d = run(correlated(c.spec));
        // Semi and anti joins share one node type and differ only in is_anti.
        const auto* semi = d.plan.as_if<P::SemiJoin>();
        ASSERT_NE(semi, nullptr) << "the conjunct was not rewritten";
        EXPECT_EQ(*semi->left, outer_scan());
        EXPECT_EQ(*semi->right, world_.expected_right(c.right_sql, id));
        EXPECT_EQ(semi->condition, c.condition);
        EXPECT_EQ(semi->is_anti, c.anti);
        EXPECT_EQ(semi->left_schema, outer_schema());
        ASSERT_EQ(d.inputs.size(), 1u);
        // The key must match the table name in the renamed scan, because that name is how the plan
        // finds its rows.
        ASSERT_EQ(d.inputs.count("__corr_" + std::to_string(id) + "__t"), 1u);
        // The elements are shared pointers, so this compares the identity of the batch and not its
        // contents.
        EXPECT_EQ(d.inputs.begin()->second.front(), world_.t_rows()) << "the snapshot's batch is shared, not copied";
    }
}

TEST_F(DecorrelateRewrite, NotOverAPlainExistsIsTheAntiJoin) {
    const std::uint64_t id = world_.register_t();
    // The negation is outside the subquery here instead of in its kind, and both forms must give
    // the same join. This is exact because EXISTS is true or false and never NULL.
    Decorrelated d = run(not_(correlated({id, exists_kind(), "SELECT 1 FROM t", "t.cust = ?"})));
    const auto* semi = d.plan.as_if<P::SemiJoin>();
    ASSERT_NE(semi, nullptr);
    EXPECT_TRUE(semi->is_anti);
    EXPECT_EQ(semi->condition, eq(col(3), col(kCust)));
}

TEST_F(DecorrelateRewrite, TheOtherConjunctsStayInAFilterAboveTheJoin) {
    const std::uint64_t id = world_.register_t();
    const PlanExpr a = eq(col(kId), lit(1));
    const PlanExpr b = eq(col(kAmount), lit(2));
    Decorrelated d = run(and_(and_(a, correlated({id, exists_kind(), "SELECT 1 FROM t", "t.cust = ?"})), b));
    const auto* f = d.plan.as_if<P::Filter>();
    ASSERT_NE(f, nullptr);
    // The conjunct taken out came from the middle, and the other two are joined again in their old
    // order. Their column numbers stay valid because a semi join passes on just its left columns.
    EXPECT_EQ(f->predicate, and_(a, b));
    const auto* semi = f->input->as_if<P::SemiJoin>();
    ASSERT_NE(semi, nullptr);
    EXPECT_EQ(*semi->left, outer_scan());
}

// ---- the scalar aggregate

TEST_F(DecorrelateRewrite, AScalarAverageBecomesALeftJoinWithTheGroupedSubquery) {
    const std::uint64_t id = world_.register_t();
    Decorrelated d = run(gt(col(kAmount), correlated({id, scalar_kind(), "SELECT avg(t.amount) FROM t", "t.cust = ?"})));
    const auto* f = d.plan.as_if<P::Filter>();
    ASSERT_NE(f, nullptr);
    // The right side adds cust at 3 and the average at 4, so the subquery in the predicate is
    // replaced by column 4.
    EXPECT_EQ(f->predicate, gt(col(kAmount), col(4)));
    const auto* j = f->input->as_if<P::Join>();
    ASSERT_NE(j, nullptr);
    // A Left join keeps an outer row that has no group and gives it NULL as the average. The
    // filter above then drops it, since a comparison with NULL is not true, which is also what the
    // subquery would have led to for that row.
    EXPECT_EQ(j->join_type, JoinType::Left);
    EXPECT_EQ(j->condition, eq(col(kCust), col(3)));
    EXPECT_EQ(*j->left, outer_scan());
    EXPECT_EQ(*j->right, world_.expected_right("SELECT t.cust, avg(t.amount) FROM t GROUP BY t.cust", id));
    // Three columns from o and two from the grouped subquery.
    EXPECT_EQ(j->output_schema.size(), 5u);
    EXPECT_EQ(j->left_schema, outer_schema());
    EXPECT_EQ(d.inputs.count("__corr_1__t"), 1u);
}

TEST_F(DecorrelateRewrite, ACountReadsZeroForAnOuterRowWithoutAGroup) {
    const std::uint64_t id = world_.register_t();
    // Any letter case of the name; the subquery may sit anywhere in the conjunct.
    const PlanExpr sub = correlated({id, scalar_kind(), "SELECT COUNT(*) FROM t", "t.cust = ?"});
    Decorrelated d = run(PlanExpr::IsNotNull{planner::box_expr(PlanExpr::binary(sub, BinaryOperator::Add, lit(1)))});
    const auto* f = d.plan.as_if<P::Filter>();
    ASSERT_NE(f, nullptr);
    // A Left join yields NULL where no group matches, but a count over no rows is 0. With coalesce
    // such a row gives 0 + 1 = 1, which is not null, and is kept; without it the sum would be NULL
    // and the row would be lost.
    PlanExpr::Function coalesce;
    coalesce.name = "coalesce";
    coalesce.args = {col(4), lit(0)};
    EXPECT_EQ(f->predicate, PlanExpr(PlanExpr::IsNotNull{planner::box_expr(
                                PlanExpr::binary(PlanExpr(std::move(coalesce)), BinaryOperator::Add, lit(1)))}));
}

TEST_F(DecorrelateRewrite, GroupingColumnsAreListedOnceEach) {
    const std::uint64_t id = world_.register_t();
    struct Case {
        const char* correlation;
        const char* right_sql;
        PlanExpr condition;
        // The aggregate follows the grouping columns, so it is at 4 after one of them and at 5
        // after two.
        std::uint64_t aggregate_at;
    };
    // In the first case both markers are compared with cust. The grouping lists it once, and both
    // equalities read the same column 3, so neither comparison is lost.
    const Case cases[] = {
        {"t.cust = ? AND t.cust = ?", "SELECT t.cust, max(t.amount) FROM t GROUP BY t.cust",
         and_(eq(col(kCust), col(3)), eq(col(kId), col(3))), 4},
        {"t.cust = ? AND t.tag = ?", "SELECT t.cust, t.tag, max(t.amount) FROM t GROUP BY t.cust, t.tag",
         and_(eq(col(kCust), col(3)), eq(col(kId), col(4))), 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.correlation);
        // The second marker stands for kId here, which is why the expected conditions compare that
        // column.
        Decorrelated d = run(gt(col(kAmount), correlated({id, scalar_kind(), "SELECT max(t.amount) FROM t",
                                                          c.correlation, {{0, kCust}, {1, kId}}})));
        const auto* f = d.plan.as_if<P::Filter>();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->predicate, gt(col(kAmount), col(c.aggregate_at)));
        const auto* j = f->input->as_if<P::Join>();
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(j->condition, c.condition);
        EXPECT_EQ(*j->right, world_.expected_right(c.right_sql, id));
    }
}

// ---- stacking

TEST_F(DecorrelateRewrite, TwoRewritesStackTheFirstInnermostAndNumberAfterIt) {
    // The generated table name contains the id, so two registrations keep the inputs of the two
    // subqueries under separate names.
    const std::uint64_t first = world_.register_t();
    const std::uint64_t second = world_.register_t();
    Decorrelated d = run(and_(
        gt(col(kAmount), correlated({first, scalar_kind(), "SELECT avg(t.amount) FROM t", "t.cust = ?"})),
        dr_lt(col(kAmount), correlated({second, scalar_kind(), "SELECT max(t.amount) FROM t", "t.cust = ?"}))));
    const auto* f = d.plan.as_if<P::Filter>();
    ASSERT_NE(f, nullptr);
    // The first join adds (cust, avg) at 3 and 4, the second (cust, max) at 5 and 6.
    EXPECT_EQ(f->predicate, and_(gt(col(kAmount), col(4)), dr_lt(col(kAmount), col(6))));
    // The outermost join belongs to the second conjunct. Its left side is the first join, now five
    // columns wide, so its own cust is at 5.
    const auto* outer = f->input->as_if<P::Join>();
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(outer->condition, eq(col(kCust), col(5)));
    EXPECT_EQ(*outer->right, world_.expected_right("SELECT t.cust, max(t.amount) FROM t GROUP BY t.cust", second));
    const auto* inner = outer->left->as_if<P::Join>();
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(*inner->left, outer_scan());
    EXPECT_EQ(*inner->right, world_.expected_right("SELECT t.cust, avg(t.amount) FROM t GROUP BY t.cust", first));
    EXPECT_EQ(d.inputs.size(), 2u);
    EXPECT_EQ(d.inputs.count("__corr_2__t"), 1u);

    // A semi join keeps the left columns: a scalar rewrite after it numbers from 3 again.
    Decorrelated mixed = run(
        and_(correlated({first, exists_kind(), "SELECT 1 FROM t", "t.cust = ?"}),
             gt(col(kAmount), correlated({second, scalar_kind(), "SELECT avg(t.amount) FROM t", "t.cust = ?"}))));
    const auto* mf = mixed.plan.as_if<P::Filter>();
    ASSERT_NE(mf, nullptr);
    EXPECT_EQ(mf->predicate, gt(col(kAmount), col(4)));
    const auto* mj = mf->input->as_if<P::Join>();
    ASSERT_NE(mj, nullptr);
    // The semi join from the first conjunct is below the Left join of the second. The aggregate is
    // still at 4 because the semi join added no columns.
    EXPECT_TRUE(mj->left->is<P::SemiJoin>());
}

TEST_F(DecorrelateRewrite, AFilterOverAFilterIsRewrittenInnermostFirstAndProjectionsAreWalked) {
    const std::uint64_t first = world_.register_t();
    const std::uint64_t second = world_.register_t();
    // The inner filter uses the first registration and becomes the semi join; the outer one
    // becomes the anti join above it.
    LogicalPlan plan = project(
        {col(kId)},
        filter(correlated({second, exists_kind(true), "SELECT 1 FROM t", "t.cust = ?"}),
               filter(correlated({first, exists_kind(), "SELECT 1 FROM t", "t.cust = ?"}), outer_scan())));
    Decorrelated d = decorrelate_plan(std::move(plan), &world_.source());
    const auto* p = d.plan.as_if<P::Project>();
    ASSERT_NE(p, nullptr);
    // The projection's input is the join itself: a filter whose only conjunct was rewritten
    // disappears.
    const auto* anti = p->input->as_if<P::SemiJoin>();
    ASSERT_NE(anti, nullptr);
    EXPECT_TRUE(anti->is_anti);
    const auto* semi = anti->left->as_if<P::SemiJoin>();
    ASSERT_NE(semi, nullptr);
    EXPECT_FALSE(semi->is_anti);
}

// ---- what stays for the runtime

TEST_F(DecorrelateRewrite, ConjunctsThatDoNotFitStayInTheFilterAsTheyWere) {
    const std::uint64_t id = world_.register_t();
    // An id that was not registered, so no snapshot can be found for it.
    const std::uint64_t missing = 99;
    struct Case {
        const char* name;
        PlanExpr conjunct;
    };
    // Builds "amount > subquery" for the cases that differ only in the select text and the
    // correlation.
    auto scalar = [id](const char* select, const char* correlation) {
        return gt(col(kAmount), correlated({id, scalar_kind(), select, correlation}));
    };
    // Each case breaks something a join would rely on. NOT IN over a set holding a NULL is never
    // true, yet an anti join would keep the row. Under "t.cust > ?" an aggregate spans several
    // cust values, so no single group has the answer. An aggregate without HAVING returns a row
    // even over no input, so EXISTS holds for customers that have no group.
    const Case cases[] = {
        {"not in", correlated({id, in_kind(true), "SELECT t.amount FROM t", "t.cust = ?", {{0, kCust}}, col(kAmount)})},
        {"two scalar subqueries", gt(correlated({id, scalar_kind(), "SELECT avg(t.amount) FROM t", "t.cust = ?"}),
                                     correlated({id, scalar_kind(), "SELECT max(t.amount) FROM t", "t.cust = ?"}))},
        {"an inequality in aggregate mode",
         correlated({id, exists_kind(), "SELECT 1 FROM t HAVING count(*) > 1", "t.cust > ?"})},
        {"an inequality under a scalar aggregate", scalar("SELECT avg(t.amount) FROM t", "t.cust > ?")},
        {"an expression on the subquery side", scalar("SELECT avg(t.amount) FROM t", "lower(t.tag) = ?")},
        {"arithmetic over the aggregate", scalar("SELECT max(t.amount) + 1 FROM t", "t.cust = ?")},
        {"a distinct count", scalar("SELECT count(DISTINCT t.amount) FROM t", "t.cust = ?")},
        {"an aggregate argument reading the outer query",
         gt(col(kAmount), correlated({id, scalar_kind(), "SELECT max(t.amount + ?) FROM t", "t.cust = ?"}))},
        {"a grouped scalar subquery", scalar("SELECT max(t.amount) FROM t GROUP BY t.tag", "t.cust = ?")},
        {"a limited exists", correlated({id, exists_kind(), "SELECT 1 FROM t LIMIT 1", "t.cust = ?"})},
        {"an aggregate under exists without having",
         correlated({id, exists_kind(), "SELECT count(*) FROM t", "t.cust = ?"})},
        {"in over an expression", correlated({id, in_kind(), "SELECT t.amount + 1 FROM t", "t.cust = ?",
                                              {{0, kCust}}, col(kAmount)})},
        {"in over two items", correlated({id, in_kind(), "SELECT t.amount, t.cust FROM t", "t.cust = ?",
                                          {{0, kCust}}, col(kAmount)})},
        {"a like over a column pattern", correlated({id, exists_kind(), "SELECT 1 FROM t", "t.tag LIKE t.tag AND t.cust = ?"})},
        {"an unknown snapshot", correlated({missing, exists_kind(), "SELECT 1 FROM t", "t.cust = ?"})},
        // Over the empty set these yield a row that passes, which no group of the grouped subquery stands for.
        {"in over a count", correlated({id, in_kind(), "SELECT count(*) FROM t", "t.cust = ?", {{0, kCust}}, lit(0)})},
        {"exists with a having that holds for no rows",
         correlated({id, exists_kind(), "SELECT 1 FROM t HAVING count(*) = 0", "t.cust = ?"})},
        {"not exists with a having that holds for no rows",
         correlated({id, exists_kind(true), "SELECT 1 FROM t HAVING count(*) < 1", "t.cust = ?"})},
        {"in over a coalesced aggregate", correlated({id, in_kind(), "SELECT coalesce(max(t.amount), 0) FROM t",
                                                      "t.cust = ?", {{0, kCust}}, col(kAmount)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LogicalPlan before = filter(c.conjunct, outer_scan());
        Decorrelated d = decorrelate_plan(before, &world_.source());
        // The whole plan is compared, so a partly applied rewrite would show as well.
        EXPECT_EQ(d.plan, before);
        // A refused conjunct must not leave an input behind for a scan that the plan does not
        // contain.
        EXPECT_TRUE(d.inputs.empty());
    }
}

// Over a Window the columns are unknown; over an Aggregate (a HAVING) the parameters' positions, which
// number the FROM clause's columns, would read the aggregate's output instead.
TEST_F(DecorrelateRewrite, AFilterOverAWindowOrAnAggregateKeepsItsConjuncts) {
    const std::uint64_t id = world_.register_t();
    planner::WindowFuncPlan rank;
    rank.kind.value = planner::WindowFuncKind::RowNumber{};
    rank.output_name = "rn";
    // Groups by all three columns of o, so the output is as wide as the scan and the parameter
    // positions would still point at existing columns. The conjunct has to be kept because of the
    // node type, not because a number is out of range.
    planner::AggregatePlan grouped{{col(kId), col(kCust), col(kAmount)}, {}, planner::box_plan(outer_scan()),
                                   std::nullopt, false};
    struct Case {
        const char* name;
        LogicalPlan input;
    };
    // The sort case checks that a node which passes its input's columns through does not hide the
    // window below it.
    const Case cases[] = {
        {"window", planner::WindowPlan{{rank}, planner::box_plan(outer_scan())}},
        {"sort over window", optimizer::testing::sort({planner::SortKey{col(0), false}},
                                                      planner::WindowPlan{{rank}, planner::box_plan(outer_scan())})},
        {"aggregate", grouped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Tries both kinds of rewrite, the semi join and the Left join, since each must refuse
        // these inputs.
        for (const PlanExpr& conjunct :
             {correlated({id, exists_kind(), "SELECT 1 FROM t", "t.cust = ?"}),
              gt(col(kAmount), correlated({id, scalar_kind(), "SELECT avg(t.amount) FROM t", "t.cust = ?"}))}) {
            const LogicalPlan before = filter(conjunct, c.input);
            EXPECT_EQ(decorrelate_plan(before, &world_.source()).plan, before);
        }
    }
}

TEST_F(DecorrelateRewrite, AKeptConjunctIsRejoinedLeftDeepOnlyWhenTheFilterTriggered) {
    const std::uint64_t id = world_.register_t();
    const PlanExpr a = eq(col(kId), lit(1));
    const PlanExpr b = eq(col(kAmount), lit(2));
    const PlanExpr c = eq(col(kCust), lit(3));
    const PlanExpr not_in =
        correlated({id, in_kind(true), "SELECT t.amount FROM t", "t.cust = ?", {{0, kCust}}, col(kAmount)});

    // The NOT IN cannot be rewritten, but its presence is enough for the filter to be split into
    // conjuncts and joined again. The order a, not_in, b is kept, while the nesting changes from a
    // AND (not_in AND b) to (a AND not_in) AND b.
    const Decorrelated kept = run(and_(a, and_(not_in, b)));
    EXPECT_EQ(kept.plan, filter(and_(and_(a, not_in), b), outer_scan()));

    // Nothing correlated: the very predicate, right-deep as it came, and the registry never locked.
    const LogicalPlan plain = filter(and_(a, and_(b, c)), outer_scan());
    // Held by this thread while the rewrite runs on another, so a rewrite that tried to take the
    // lock would block. A second thread is needed because a std::mutex must not be locked twice by
    // the same one.
    std::unique_lock<std::mutex> held(world_.registry()->mutex);
    auto pending = std::async(std::launch::async, [&] { return decorrelate_plan(plain, &world_.source()); });
    // The time limit turns a blocked rewrite into a failed expectation instead of a test that
    // hangs.
    const bool returned = pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Must come before get(): a rewrite waiting for this mutex could not finish while it is held,
    // and get() would then wait forever.
    held.unlock();
    const Decorrelated d = pending.get();
    EXPECT_TRUE(returned) << "decorrelation waited for the registry lock";
    // Equal to the right-deep original, so a filter with nothing correlated is not even split and
    // rejoined.
    EXPECT_EQ(d.plan, plain);
    EXPECT_TRUE(d.inputs.empty());
}

TEST_F(DecorrelateRewrite, WithoutARegistryACorrelatedConjunctStays) {
    const LogicalPlan before = filter(correlated({1, exists_kind(), "SELECT 1 FROM t", "t.cust = ?"}), outer_scan());
    // With no source there is no snapshot to plan the subquery against, so the filter comes back
    // unchanged.
    EXPECT_EQ(decorrelate_plan(before, nullptr).plan, before);
}

TEST_F(DecorrelateRewrite, ASnapshotWithoutItsBatchesStillRenamesTheScanButRegistersNothing) {
    // Passing false registers the snapshot without its batches. The join can still be planned, and
    // only the entry in inputs is absent.
    const std::uint64_t id = world_.register_t(false);
    Decorrelated d = run(correlated({id, exists_kind(), "SELECT 1 FROM t", "t.cust = ?"}));
    const auto* semi = d.plan.as_if<P::SemiJoin>();
    ASSERT_NE(semi, nullptr);
    EXPECT_EQ(*semi->right, world_.expected_right("SELECT t.cust FROM t", id));
    EXPECT_TRUE(d.inputs.empty());
}

TEST_F(DecorrelateRewrite, RenamingReachesEveryScanAndRegistersOnlyTheTablesTheSnapshotHolds) {
    const std::uint64_t id = world_.register_t();
    LogicalPlan u = optimizer::testing::scan("u", {{"k"}});
    // The scan carries a pushed filter so that the comparison below also shows that renaming keeps
    // it.
    u.as_if<P::Scan>()->pushed_filter = gt(col(0), lit(1));
    // The scan of t is directly under the join, while that of u is below a filter, so the renaming
    // has to descend through both kinds of node.
    const LogicalPlan plan = optimizer::testing::join(
        optimizer::testing::scan("t", {{"cust"}}), filter(gt(col(0), lit(1)), u), JoinType::Inner, eq(col(0), col(1)));
    // Calls the renaming step directly with a context made by hand, which allows an entry to exist
    // before it runs.
    DecorrelateContext context{&world_.source(), {}};
    context.inputs["__corr_1__t"] = {};  // a stale entry is replaced
    const LogicalPlan renamed = rename_correlated_scans(plan, id, context);

    LogicalPlan expected = plan;
    // The expected plan is the input with only the two table names changed, so any other
    // difference fails the comparison.
    auto& j = *expected.as_if<P::Join>();
    j.left->as_if<P::Scan>()->table_name = "__corr_1__t";
    j.right->as_if<P::Filter>()->input->as_if<P::Scan>()->table_name = "__corr_1__u";
    EXPECT_EQ(renamed, expected);
    // The scan of u is renamed too, but the snapshot holds no such table, so it gets no entry in
    // inputs.
    ASSERT_EQ(context.inputs.size(), 1u);
    EXPECT_EQ(context.inputs["__corr_1__t"], (std::vector<std::shared_ptr<types::RecordBatch>>{world_.t_rows()}));
}

}  // namespace
}  // namespace korvel::sql::optimizer::decorrelate::rewrite_test

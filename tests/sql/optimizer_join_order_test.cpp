/*
 * Checks join reordering from its parts up to whole plans. A tree of Inner joins is flattened into
 * relations with row counts and a list of predicates; orders grow by one relation at a time and
 * are costed, and the winner is built back into joins under a Project that restores the column
 * order. Columns have global ids, counted from left to right over the tree's leaves. The
 * cancellation test sets a current token, which has to be cleared again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/scope_exit.h"
#include "common/query_cancel.h"
#include "sql/optimizer/join_order.h"
#include "sql/optimizer_test_util.h"
#include "sql/planner_test_util.h"

namespace korvel::sql::optimizer::join_order {
namespace {

using namespace optimizer::testing;
using planner::testing::show_plan;
using storage::catalog::schema::TableMeta;

// Tables in the context with row counts and no statistics.
TableContext jord_context(std::initializer_list<std::pair<const char*, std::int64_t>> tables) {
    TableContext ctx;
    for (const auto& [name, rows] : tables) {
        TableMeta t;
        t.name = name;
        t.row_count = rows;
        ctx.tables[name] = std::move(t);
    }
    return ctx;
}

// a(x, flag) 1000 rows, b(x, y) 10 rows, c(y, z) 100 rows: global ids a 0-1, b 2-3, c 4-5.
LogicalPlan jord_abc(PlanExpr ab_condition, PlanExpr c_condition) {
    auto ab = join(scan("a", {{"x"}, {"flag"}}), scan("b", {{"x"}, {"y"}}), JoinType::Inner, std::move(ab_condition));
    return join(std::move(ab), scan("c", {{"y"}, {"z"}}), JoinType::Inner, std::move(c_condition));
}

const TableContext& jord_abc_context() {
    static const TableContext ctx = jord_context({{"a", 1000}, {"b", 10}, {"c", 100}});
    return ctx;
}

TEST(JoinOrdering, CandidateCostsSumRelationAndJoinRows) {
    const LogicalPlan tree = jord_abc(eq(col(0), col(2)), eq(col(3), col(4)));
    const auto g = flatten_join_tree(tree, jord_abc_context());
    ASSERT_TRUE(g.has_value());
    ASSERT_EQ(g->relations.size(), 3u);
    EXPECT_EQ(g->relations[2].ids, (std::vector<std::uint64_t>{4, 5}));
    auto cost_of = [&](std::vector<std::uint32_t> order) {
        // One slot per relation marks what is already joined. The newcomer is marked after
        // connecting_predicates has looked for predicates between it and that set.
        RelationSet in(3, 0);
        JoinCandidate c = relation_candidate(g->relations[order[0]]);
        in[order[0]] = 1;
        for (std::size_t k = 1; k < order.size(); ++k) {
            c = extend_candidate(c, g->relations[order[k]], connecting_predicates(*g, in, order[k]));
            in[order[k]] = 1;
        }
        EXPECT_EQ(c.order, order);
        return static_cast<std::uint64_t>(c.cost);
    };
    // In these figures an equality without statistics keeps a tenth of the row pairs. For a, b, c
    // the relations add 1000 + 10 + 100, the first join 1000 * 10 / 10 = 1000 and the second 1000
    // * 100 / 10 = 10000, in all 12110. Starting with b and c makes the first join 10 * 100 / 10 =
    // 100, which saves 900.
    EXPECT_EQ(cost_of({0, 1, 2}), 12110u);
    EXPECT_EQ(cost_of({1, 2, 0}), 11210u);
}

TEST(JoinOrdering, CheaperOrderIsBuiltWithColumnsRestored) {
    const LogicalPlan tree = jord_abc(eq(col(0), col(2)), eq(col(3), col(4)));
    // The best order is b, c, a, so b's columns become #0 and #1, c's #2 and #3, and a's #4 and
    // #5. The Project lists them in the old order a, b, c, so that nodes above can keep their
    // column numbers.
    const LogicalPlan out = reorder_plan(tree, jord_abc_context());
    EXPECT_EQ(show_plan(out),
              "Project(#4 AS x, #5 AS flag, #0 AS x, #1 AS y, #2 AS y, #3 AS z | "
              "Join(Inner, (#4 = #0) | Join(Inner, (#1 = #2) | Scan(b) | Scan(c)) | Scan(a)))");
    EXPECT_EQ(out.output_schema(), tree.output_schema());
    // The cast is there to call node; out is a const object and must not be written through it.
    const auto& outer = node<planner::JoinPlan>(*node<planner::ProjectPlan>(const_cast<LogicalPlan&>(out)).input);
    EXPECT_EQ(outer.output_schema.size(), 6u);
    EXPECT_EQ(outer.left_schema.columns()[0].name, "x");
    EXPECT_EQ(outer.right_schema.columns()[1].name, "flag");
}

TEST(JoinOrdering, SingleRelationConditionsBecomeOneFilterAboveTheTree) {
    // Conditions on one table join nothing, so they are gathered from both levels of the tree.
    // They are renumbered for the new order: a.flag goes from #1 to #5 and c.z from #5 to #3.
    const PlanExpr flag = eq(col(1), lit(1));
    const LogicalPlan tree = jord_abc(and_(eq(col(0), col(2)), flag), and_(eq(col(3), col(4)), gt(col(5), lit(0))));
    const LogicalPlan out = reorder_plan(tree, jord_abc_context());
    EXPECT_EQ(show_plan(out),
              "Project(#4 AS x, #5 AS flag, #0 AS x, #1 AS y, #2 AS y, #3 AS z | "
              "Filter(((#5 = 1) AND (#3 > 0)) | "
              "Join(Inner, (#4 = #0) | Join(Inner, (#1 = #2) | Scan(b) | Scan(c)) | Scan(a))))");
}

TEST(JoinOrdering, TreesItCannotImproveOrJoinStayAsTheyAre) {
    const TableContext& ctx = jord_abc_context();
    struct Case {
        const char* what;
        LogicalPlan plan;
    };
    // A relation joined ON TRUE, or by a test on c alone, has no predicate that connects it to the
    // rest. In the last case c, b, a costs 1110 + 100 + 10000 = 11210. Starting with b and then c
    // costs the same and gives as many rows, so the tie goes to the smaller index list, {0, 1, 2},
    // which is the given order.
    const Case cases[] = {
        {"two tables", join(scan("a", {{"x"}}), scan("b", {{"x"}}), JoinType::Inner, eq(col(0), col(1)))},
        {"a relation joined ON TRUE", jord_abc(eq(col(0), col(2)), litb(true))},
        {"a relation joined by a one-sided test", jord_abc(eq(col(0), col(2)), gt(col(4), lit(1)))},
        {"a condition reading a subquery",
         jord_abc(eq(col(0), col(2)), and_(eq(col(3), col(4)), PlanExpr::ExistsSubquery{planner::box_plan(scan_abc())}))},
        {"a condition reading past its join", jord_abc(eq(col(0), col(9)), eq(col(3), col(4)))},
        {"the best order is the given one", join(join(scan("c", {{"y"}}), scan("b", {{"y"}, {"x"}}), JoinType::Inner,
                                                      eq(col(0), col(1))),
                                                 scan("a", {{"x"}}), JoinType::Inner, eq(col(2), col(3)))},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(reorder_plan(c.plan, ctx).eq(c.plan)) << c.what << ": " << show_plan(reorder_plan(c.plan, ctx));
    }
}

TEST(JoinOrdering, WalkReordersEachInnerTreeBelowOtherNodes) {
    const LogicalPlan tree = jord_abc(eq(col(0), col(2)), eq(col(3), col(4)));
    const LogicalPlan reordered = reorder_plan(tree, jord_abc_context());
    // The two inputs of a Left join are reordered on their own; the Left join itself stays.
    const LogicalPlan left = limit(5, 0, filter(eq(col(0), lit(1)), join(tree, tree, JoinType::Left, eq(col(0), col(6)))));
    const LogicalPlan out = reorder_plan(left, jord_abc_context());
    // The Project above each reordered tree puts its six columns back in place, so the Left join's
    // condition needs no renumbering; #6 is still the first column of the right-hand copy.
    const LogicalPlan expected =
        limit(5, 0, filter(eq(col(0), lit(1)), join(reordered, reordered, JoinType::Left, eq(col(0), col(6)))));
    EXPECT_TRUE(out.eq(expected)) << show_plan(out);
}

// Candidates compare by cost, then rows, then order, and each change to b below is outranked by
// the next: its shorter order wins until its rows grow, and its larger row count loses until its
// cost drops.
TEST(JoinOrdering, EqualCostAndRowsPickTheSmallerOrder) {
    JoinCandidate a;
    a.cost = 5;
    a.rows = 7;
    a.order = {0, 1};
    JoinCandidate b = a;
    b.order = {1, 0};
    EXPECT_TRUE(candidate_less(a, b));
    EXPECT_FALSE(candidate_less(b, a));
    EXPECT_FALSE(candidate_less(a, a));
    b.order = {0};
    EXPECT_TRUE(candidate_less(b, a));  // a proper prefix is smaller
    b.rows = 8;
    EXPECT_TRUE(candidate_less(a, b));
    b.cost = 4;
    EXPECT_TRUE(candidate_less(b, a));
    // Costs saturate instead of wrapping.
    JoinCandidate big;
    // Adding r's 5 rows to a cost one below the largest value would wrap round to a tiny number,
    // and a very expensive order would then look cheapest.
    big.cost = ~static_cast<unsigned __int128>(0) - 1;
    big.rows = 1;
    big.order = {0};
    JoinRelation r;
    r.ids = {1};
    r.rows = 5;
    r.index = 1;
    const PlanExpr p = eq(col(0), col(1));
    const PlanExpr* preds[] = {&p};
    EXPECT_EQ(extend_candidate(big, r, preds).cost, ~static_cast<unsigned __int128>(0));
}

// t0 .. t{n-1} each (k, v); t_i.v = t_{i+1}.k along the chain.
LogicalPlan jord_chain(std::size_t n) {
    LogicalPlan tree = scan("t0", {{"k"}, {"v"}});
    for (std::size_t i = 1; i < n; ++i) {
        // Table i owns columns 2i and 2i + 1, so 2i - 1 is the v of the table before it: for i = 1
        // the condition is #1 = #2.
        tree = join(std::move(tree), scan("t" + std::to_string(i), {{"k"}, {"v"}}), JoinType::Inner,
                    eq(col(2 * i - 1), col(2 * i)));
    }
    return tree;
}

const planner::ScanPlan& jord_leftmost(const LogicalPlan& p) {
    // The leftmost leaf is the relation the chosen order starts with. The path down to it must
    // hold nothing but Project, Filter and Join nodes above a Scan, since the last branch
    // dereferences its result without a test.
    const LogicalPlan* cur = &p;
    for (;;) {
        if (const auto* pr = cur->as_if<planner::ProjectPlan>()) cur = pr->input.get();
        else if (const auto* f = cur->as_if<planner::FilterPlan>()) cur = f->input.get();
        else if (const auto* j = cur->as_if<planner::JoinPlan>()) cur = j->left.get();
        else return *cur->as_if<planner::ScanPlan>();
    }
}

TEST(JoinOrdering, NineRelationsSearchGreedilyFromTheSmallest) {
    TableContext ctx = jord_context({});
    for (int i = 0; i < 9; ++i) {
        TableMeta t;
        // t6 has 3 rows and the others at least 1000, so it must lead although it sits in the
        // middle of the chain.
        t.row_count = i == 6 ? 3 : 1000 + i;
        ctx.tables["t" + std::to_string(i)] = t;
    }
    const LogicalPlan tree = jord_chain(9);
    const LogicalPlan out = reorder_plan(tree, ctx);
    EXPECT_EQ(jord_leftmost(out).table_name, "t6");
    EXPECT_EQ(out.output_schema(), tree.output_schema());
    // Every leaf once, every condition kept: eight joins of one equality each.
    const auto g = flatten_join_tree(*node<planner::ProjectPlan>(const_cast<LogicalPlan&>(out)).input, ctx);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->relations.size(), 9u);
    EXPECT_EQ(g->predicates.size(), 8u);

    // A relation that nothing joins to stops the greedy search: that join stays, and the walk goes on into
    // its inputs, where the chain of eight is a tree of its own.
    const LogicalPlan broken = join(jord_chain(8), scan("t8", {{"k"}, {"v"}}), JoinType::Inner, litb(true));
    LogicalPlan kept = reorder_plan(broken, ctx);
    auto& top = node<planner::JoinPlan>(kept);
    EXPECT_TRUE(top.condition.eq(litb(true)));
    EXPECT_EQ(node<ScanPlan>(*top.right).table_name, "t8");
    // Equality with a separate reordering of the chain isn't enough, as both could have been left
    // untouched; the next check rules that out.
    EXPECT_TRUE(top.left->eq(reorder_plan(jord_chain(8), ctx)));
    EXPECT_FALSE(top.left->eq(jord_chain(8)));
}

// t0 (k, v) joined to t1 .. t{n-1} each on its own k: every relation but t0 connects at every step.
LogicalPlan jord_star(std::size_t n) {
    LogicalPlan tree = scan("t0", {{"k"}, {"v"}});
    for (std::size_t i = 1; i < n; ++i) {
        tree = join(std::move(tree), scan("t" + std::to_string(i), {{"k"}, {"v"}}), JoinType::Inner,
                    eq(col(0), col(2 * i)));
    }
    return tree;
}

// Hundreds of relations: each greedy step weighs a bounded number of candidates, smallest first, and gives
// way to the query's cancellation.
TEST(JoinOrdering, ManyRelationsOrderInBoundedStepsThatGiveWayToCancellation) {
    constexpr std::size_t kRelations = 400;
    TableContext ctx = jord_context({});
    for (std::size_t i = 0; i < kRelations; ++i) {
        TableMeta t;
        // The added part is 0 for i = 0 and differs for each i used here, as 7919 and 5000 share
        // no factor. So t0 is the one smallest relation, with 1000 rows, and no two counts tie.
        t.row_count = static_cast<std::int64_t>(1000 + (i * 7919) % 5000);
        ctx.tables["t" + std::to_string(i)] = t;
    }
    const LogicalPlan tree = jord_star(kRelations);
    const LogicalPlan out = reorder_plan(tree, ctx);
    EXPECT_EQ(out.output_schema(), tree.output_schema());
    const auto g = flatten_join_tree(*node<planner::ProjectPlan>(const_cast<LogicalPlan&>(out)).input, ctx);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->relations.size(), kRelations);
    EXPECT_EQ(g->predicates.size(), kRelations - 1);
    // The smallest relation leads, then the smallest of those that join to what is there.
    EXPECT_EQ(jord_leftmost(out).table_name, "t0");

    const auto token = common::query_cancel::CancelToken::create(0);
    // The token is cancelled before it becomes current, so the searches below start out cancelled;
    // the full reordering above ran before that.
    token->cancel("query was killed");
    common::query_cancel::set_current(token);
    // The current token would outlive the test, and a cancelled one would stop the searches of
    // later tests. The guard clears it even when an exception leaves the test.
    const ScopeExit clear([] { common::query_cancel::set_current(nullptr); });
    try {
        (void)reorder_plan(tree, ctx);
        ADD_FAILURE() << "the cancellation was not seen";
    } catch (const DbError& e) {
        EXPECT_EQ(e.display(), "SQL error: query was killed");
    }
    // A small tree searched exhaustively gives way as well.
    try {
        (void)reorder_plan(jord_chain(4), ctx);
        ADD_FAILURE() << "the cancellation was not seen";
    } catch (const DbError& e) {
        EXPECT_EQ(e.display(), "SQL error: query was killed");
    }
}

TEST(JoinOrdering, LostOutputColumnIsAnInternalFault) {
    const LogicalPlan tree = jord_abc(eq(col(0), col(2)), eq(col(3), col(4)));
    const auto g = flatten_join_tree(tree, jord_abc_context());
    ASSERT_TRUE(g.has_value());
    // The candidate joins b and c and leaves a out, while the requested output still names a's x
    // and flag. Building has to throw instead of returning a plan that lacks those columns.
    RelationSet in(3, 0);
    in[1] = 1;
    JoinCandidate partial = extend_candidate(relation_candidate(g->relations[1]), g->relations[2],
                                             connecting_predicates(*g, in, 2));
    EXPECT_THROW(build_ordered_plan(*g, partial, tree.output_schema().columns), InternalFault);
}

}  // namespace
}  // namespace korvel::sql::optimizer::join_order

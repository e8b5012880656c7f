// The child visitors of both expression trees: which children each kind hands over, in which order, and
// that a transform reaches every one of them. A kind that forgets a child would make every walk built on
// the visitor (column references, rewrites, subquery tests) skip it.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "parser_test_util.h"
#include "sql/parser/statement.h"
#include "sql/planner/plan.h"

namespace korvel::sql {
namespace {

using parser::Box;
using planner::box_expr;
using planner::PlanExpr;

PlanExpr col(std::uint64_t i) { return PlanExpr::column(i); }
Box<PlanExpr> bcol(std::uint64_t i) { return box_expr(col(i)); }

// The child columns' positions in visiting order; -1 for a child that is no column.
std::vector<int> child_columns(const PlanExpr& e) {
    // Positions stand in for the children themselves, so order, gaps and repeats can be read from
    // a list of numbers.
    std::vector<int> out;
    e.for_each_child([&](const PlanExpr& c) {
        // as_if gives a null pointer when the child is of another kind, which is why the result is
        // tested before the index is read.
        const auto* k = c.as_if<PlanExpr::Column>();
        out.push_back(k ? static_cast<int>(k->index) : -1);
    });
    return out;
}

// Shared by both tests below, which rely on one rule: the column children of a case are numbered
// from 0 in the order the visitor should hand them over. A new case must follow it, and its
// children must be plain columns, because the transform test reads their index without a check.
std::vector<std::pair<const char*, PlanExpr>> plan_cases() {
    using E = PlanExpr;
    std::vector<std::pair<const char*, PlanExpr>> out;
    out.emplace_back("binary", E::binary(col(0), planner::BinaryOperator::Add, col(1)));
    out.emplace_back("not", E::Not{bcol(0)});
    out.emplace_back("is null", E::IsNull{bcol(0)});
    out.emplace_back("is not null", E::IsNotNull{bcol(0)});
    out.emplace_back("aggregate", E::Aggregate{parser::AggFunc::Sum, bcol(0), false});
    // The list holds scalar values and not expressions, so the tested column is the only child.
    out.emplace_back("in", E::In{bcol(0), {types::ScalarValue::int64(1)}, false});
    out.emplace_back("between", E::Between{bcol(0), bcol(1), bcol(2), false});
    // The operand is 0, the WHEN and THEN of the clause are 1 and 2, and the ELSE is 3, so the
    // clauses have to be visited between the two optional parts.
    E::Case c{bcol(0), {}, bcol(3)};
    c.when_clauses.emplace_back(col(1), col(2));
    out.emplace_back("case", std::move(c));
    // Both boxes are empty here: the visitor must pass over the missing operand and ELSE, leaving
    // only the clause's pair.
    E::Case searched{Box<PlanExpr>(), {}, Box<PlanExpr>()};
    searched.when_clauses.emplace_back(col(0), col(1));
    out.emplace_back("searched case without else", std::move(searched));
    out.emplace_back("like", E::Like{bcol(0), "a%", false});
    out.emplace_back("function", E::Function{"f", {col(0), col(1), col(2)}});
    out.emplace_back("in subquery", E::InSubquery{bcol(0), planner::box_plan(planner::EmptyPlan{}), false});
    planner::CorrelatedSubqueryPlan corr;
    // The left side lives inside the subquery's plan and not beside it, but it still counts as a
    // child expression.
    corr.lhs = bcol(0);
    out.emplace_back("correlated", E::CorrelatedSubquery{parser::make_box<planner::CorrelatedSubqueryPlan>(corr)});
    return out;
}

// The numbering rule of plan_cases lets the expected list be built from positions, with no list
// written out per kind.
TEST(PlanExprWalk, EveryKindHandsOverItsChildrenInOrder) {
    for (const auto& [name, e] : plan_cases()) {
        SCOPED_TRACE(name);
        const std::vector<int> got = child_columns(e);
        // The expected list is 0, 1, 2 and so on, so children visited in the wrong order, or one
        // left out between two others, make the lists differ.
        std::vector<int> want(got.size());
        for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<int>(i);
        EXPECT_EQ(got, want);
        // Two empty lists would compare equal above, so a kind that handed over nothing has to be
        // caught separately.
        EXPECT_FALSE(got.empty());
    }
    const PlanExpr leaves[] = {col(0), PlanExpr::literal(types::ScalarValue::int64(1)), PlanExpr::Wildcard{},
                               PlanExpr::ScalarSubquery{planner::box_plan(planner::EmptyPlan{})},
                               PlanExpr::ExistsSubquery{planner::box_plan(planner::EmptyPlan{})}};
    for (const PlanExpr& e : leaves) EXPECT_TRUE(child_columns(e).empty()) << "a subquery plan is no child";
}

// The cases are bound by mutable reference because the transform changes the expression in place;
// the list is built anew by the call, so the other test is not affected.
TEST(PlanExprWalk, TransformAndAnyChildReachEveryChild) {
    for (auto& [name, e] : plan_cases()) {
        SCOPED_TRACE(name);
        const std::size_t n = child_columns(e).size();
        // Adding 10 separates a rewritten child from an untouched one: children 0, 1, 2 must read
        // back as 10, 11, 12, which also shows that the transform kept their places.
        e.transform_children([](PlanExpr&& c) { return PlanExpr::column(c.as_if<PlanExpr::Column>()->index + 10); });
        const std::vector<int> got = child_columns(e);
        ASSERT_EQ(got.size(), n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(got[i], static_cast<int>(10 + i));
        int seen = 0;
        // The predicate turns true at the n-th call only, so a true result needs n visits.
        // as_const selects the const overload here, and the last check in the loop uses the
        // mutable one.
        EXPECT_TRUE(std::as_const(e).any_child([&](const PlanExpr&) { return ++seen == static_cast<int>(n); }));
        EXPECT_EQ(seen, static_cast<int>(n)) << "stops at the first true";
        EXPECT_FALSE(e.any_child([](PlanExpr&) { return false; }));
    }
}

// The parser's tree: child column names in order, "?" for a child that is no plain column.
std::vector<std::string> child_names(const parser::Expr& e, int* statements = nullptr) {
    std::vector<std::string> out;
    e.for_each_child(
        [&](const parser::Expr& c) {
            const auto* k = c.as_if<parser::Expr::Column>();
            out.push_back(k ? k->name : "?");
        },
        [&](const parser::Statement&) {
            if (statements) ++*statements;
        });
    return out;
}

// The trees come from the real parser, so an expected list covers the whole route from text to
// children. A window call gives its arguments first, then PARTITION BY, then ORDER BY. The 1 in
// lag(a, 1, b) does not appear, not even as a question mark, so it is not handed over as a child
// expression. EXISTS does hand over one child, which is no column.
TEST(ExprWalk, EveryKindHandsOverItsChildrenInOrder) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* sql;
        Names children;
    };
    const Case cases[] = {
        {"a + b", {"a", "b"}},
        {"NOT a", {"a"}},
        {"-a", {"a"}},
        {"a IS NULL", {"a"}},
        {"a IS NOT NULL", {"a"}},
        {"a IN (b, c)", {"a", "b", "c"}},
        {"a NOT BETWEEN b AND c", {"a", "b", "c"}},
        {"CASE a WHEN b THEN c ELSE d END", {"a", "b", "c", "d"}},
        {"CASE WHEN a THEN b END", {"a", "b"}},
        {"a LIKE b", {"a", "b"}},
        {"f(a, b, c)", {"a", "b", "c"}},
        {"sum(a) OVER (PARTITION BY b ORDER BY c)", {"a", "b", "c"}},
        {"lag(a, 1, b) OVER (PARTITION BY c ORDER BY d)", {"a", "b", "c", "d"}},
        {"row_number() OVER (ORDER BY a)", {"a"}},
        {"EXISTS (SELECT 1)", {"?"}},
        {"a", {}},
        {"t.a", {}},
        {"1", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(child_names(parser::testing::expr_of(c.sql)), c.children);
    }
    int statements = 0;
    const parser::Expr sub = parser::testing::expr_of("(SELECT 1)");
    EXPECT_TRUE(child_names(sub, &statements).empty());
    EXPECT_EQ(statements, 1) << "a subquery's statement goes to its own callback";
}

TEST(ExprWalk, MutableWalkAndAnyChildReachEveryChild) {
    parser::Expr e = parser::testing::expr_of("CASE a WHEN b THEN c ELSE d END");
    // Assigning through the reference replaces the child inside the tree; if the visitor handed
    // out copies, the names would still read a, b, c, d.
    e.for_each_child([](parser::Expr& c) { c = parser::Expr::Column{"x"}; });
    EXPECT_EQ(child_names(e), (std::vector<std::string>{"x", "x", "x", "x"}));
    int seen = 0;
    // The CASE has four children, so a count of 2 shows that the walk ended at the first true
    // answer.
    EXPECT_TRUE(e.any_child([&](const parser::Expr&) { return ++seen == 2; }));
    EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace korvel::sql

/*
 * Checks that plan trees behave as plain values: copies are independent, equality reaches into
 * nested expressions and statements, and assigning a node from its own child works. The last part
 * covers InListValues, whose copies instead share the structures derived from the list. Those
 * tests use small index types with static counters, so that the number of builds can be observed.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/error.h"
#include "parser_test_util.h"
#include "sql/parser/statement.h"
#include "sql/planner/plan.h"

namespace korvel::sql::planner {
namespace {

using types::ColumnDef;
using types::DataType;
using types::ScalarValue;
using types::Schema;

// Column 0 is the number a and column 1 the text b; the predicates below refer to them by
// position.
ScanPlan plan_test_scan(std::string name) {
    ScanPlan s;
    s.table_name = std::move(name);
    s.schema.columns = {ColumnDef::make("a", DataType::Int64), ColumnDef::make("b", DataType::VarChar)};
    return s;
}

LogicalPlan plan_test_filter_over_scan(PlanExpr predicate) {
    return FilterPlan{std::move(predicate), box_plan(plan_test_scan("t"))};
}

TEST(PlanModel, CopyOfScalarSubqueryIsIndependent) {
    LogicalPlan sub = plan_test_filter_over_scan(
        PlanExpr::binary(PlanExpr::column(0), BinaryOperator::Gt, PlanExpr::literal(ScalarValue::int64(1))));
    // The subquery plan sits inside an expression of another plan, so a copy has to pass through
    // both kinds of node to reach it.
    LogicalPlan source = ProjectPlan{{PlanExpr::ScalarSubquery{box_plan(sub)}}, {std::nullopt},
                                     box_plan(plan_test_scan("u"))};
    LogicalPlan copy = source;
    // Equality is asserted before the edit, so the later difference can only come from the changed
    // table name.
    ASSERT_EQ(copy, source);

    // The edit goes through the copy, four levels down to the scan. Were any box on the way
    // shared, the source would show the new name too.
    auto& inner = *copy.as_if<ProjectPlan>()->expressions[0].as_if<PlanExpr::ScalarSubquery>()->plan;
    inner.as_if<FilterPlan>()->input->as_if<ScanPlan>()->table_name = "changed";
    EXPECT_NE(copy, source);
    const auto& kept = *source.as_if<ProjectPlan>()->expressions[0].as_if<PlanExpr::ScalarSubquery>()->plan;
    EXPECT_EQ(kept.as_if<FilterPlan>()->input->as_if<ScanPlan>()->table_name, "t");
}

TEST(PlanModel, LiteralsCompareByTypeAndBits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        ScalarValue a;
        ScalarValue b;
        bool equal;
    };
    // Ordinary floating-point comparison would give the opposite answer for two of these: NaN
    // would differ from itself, and 0.0 would equal -0.0. Comparing type and bits makes a copied
    // literal equal to its source, whatever its value.
    const Case cases[] = {
        {"NaN equals itself", ScalarValue::float64(nan), ScalarValue::float64(nan), true},
        {"types differ", ScalarValue::int32(1), ScalarValue::int64(1), false},
        {"NULLs of two types", ScalarValue::null(DataType::Bool), ScalarValue::null(DataType::Int64), false},
        {"NULLs of one type", ScalarValue::null(DataType::VarChar), ScalarValue::null(DataType::VarChar), true},
        {"signed zeros", ScalarValue::float64(0.0), ScalarValue::float64(-0.0), false},
        {"texts", ScalarValue::varchar("x"), ScalarValue::varchar("x"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PlanExpr::literal(c.a).eq(PlanExpr::literal(c.b)), c.equal);
        // Inside a tree as well, so a rule can see the filter it placed.
        EXPECT_EQ(plan_test_filter_over_scan(PlanExpr::literal(c.a)).eq(plan_test_filter_over_scan(PlanExpr::literal(c.b))),
                  c.equal);
    }
    // A NULL keeps the type it was made with, which is why NULLs of two types are unequal above.
    const PlanExpr null_bool = PlanExpr::literal(ScalarValue::null(DataType::Bool));
    EXPECT_EQ(null_bool.as_if<PlanExpr::Literal>()->value.data_type(), DataType::Bool);
}

TEST(PlanModel, EqualityLooksAtEveryField) {
    // Each comparison below changes one field and holds the others fixed, so a field left out of
    // equality would make its line fail.
    auto agg = [](AggFunc f, bool distinct) {
        return PlanExpr(AggregateExpr{f, box_expr(PlanExpr::column(0)), distinct});
    };
    EXPECT_EQ(agg(AggFunc::Sum, false), agg(AggFunc::Sum, false));
    EXPECT_NE(agg(AggFunc::Sum, false), agg(AggFunc::Sum, true));
    EXPECT_NE(agg(AggFunc::Sum, false), agg(AggFunc::Min, false));

    ScanPlan pushed = plan_test_scan("t");
    pushed.pushed_limit = 10;
    EXPECT_NE(LogicalPlan(pushed), LogicalPlan(plan_test_scan("t")));

    LimitPlan a{10, 0, box_plan(EmptyPlan{})};
    LimitPlan b{10, 5, box_plan(EmptyPlan{})};
    EXPECT_NE(LogicalPlan(a), LogicalPlan(b));
}

TEST(PlanModel, CorrelatedSubqueryCarriesItsStatementThroughCopies) {
    CorrelatedSubqueryPlan c;
    c.id = 3;
    c.kind.value = CorrelatedKind::In{true};
    c.lhs = box_expr(PlanExpr::column(1));
    c.stmt = make_box<parser::Statement>(parser::testing::statement_of("SELECT k FROM u WHERE u.x = t.x"));
    c.conjuncts.push_back(parser::testing::expr_of("u.x = t.x"));
    c.params = {{0, 1}};
    c.result_type = DataType::VarChar;
    const PlanExpr source = PlanExpr::CorrelatedSubquery{make_box<CorrelatedSubqueryPlan>(c)};
    PlanExpr copy = source;
    EXPECT_EQ(copy, source);
    // Only the statement of the copy is replaced. The inequality shows both that equality looks at
    // the statement and that the source kept its own.
    copy.as_if<PlanExpr::CorrelatedSubquery>()->subquery->stmt =
        make_box<parser::Statement>(parser::testing::statement_of("SELECT 1"));
    EXPECT_NE(copy, source);
}

TEST(PlanModel, SelfAssignmentFromChildKeepsTheChild) {
    PlanExpr e = PlanExpr::Not{box_expr(PlanExpr::Not{box_expr(PlanExpr::column(4))})};
    // This reference points into the tree that the assignment replaces. The assignment must secure
    // the child before it frees the old tree, or it would read freed memory.
    const PlanExpr& child = *e.as_if<PlanExpr::Not>()->expr;
    e = child;
    EXPECT_EQ(e, PlanExpr(PlanExpr::Not{box_expr(PlanExpr::column(4))}));
    // The child is fetched again because the first assignment replaced the tree that the old
    // reference pointed into. NOT(#4) now becomes #4, this time by move.
    e = std::move(*e.as_if<PlanExpr::Not>()->expr);
    EXPECT_EQ(e, PlanExpr::column(4));
}

// Stand-ins for the scan's key set: they count how often they were made, and one fails its first build as
// a cancelled statement would.
struct CountedListIndex {
    // The counter is static and not reset, so the expected count of 1 holds only while a single
    // test builds this type.
    explicit CountedListIndex(const planner::InListValues::List& values) : size(values.size()) { ++made; }
    std::size_t size;
    static inline int made = 0;
};

struct OtherListIndex {
    explicit OtherListIndex(const planner::InListValues::List& values) : first(values.at(0).as_i64()) {}
    std::int64_t first;
};

struct FirstBuildFails {
    explicit FirstBuildFails(const planner::InListValues::List&) {
        // The attempt is counted before the throw, so the first construction fails and the second
        // succeeds.
        if (tries++ == 0) throw common::DbError(common::ErrorKind::Sql, "query was cancelled");
    }
    static inline int tries = 0;
};

TEST(InListValues, CopiesShareEachDerivedStructureMadeOnce) {
    const planner::InListValues list{ScalarValue::int64(1), ScalarValue::int64(2)};
    const planner::InListValues copy = list;
    // The list is also placed in an IN expression, and that expression is copied, to show that
    // sharing survives copies of the surrounding tree.
    const PlanExpr in{PlanExpr::In{box_expr(PlanExpr::column(0)), list, false}};
    const PlanExpr in_copy = in;

    const CountedListIndex& a = list.derived<CountedListIndex>();
    // Addresses are compared, not contents, because two equal but separate indexes would mean the
    // work was done twice.
    EXPECT_EQ(&copy.derived<CountedListIndex>(), &a);
    EXPECT_EQ(&in_copy.as_if<PlanExpr::In>()->values.derived<CountedListIndex>(), &a);
    EXPECT_EQ(CountedListIndex::made, 1);
    EXPECT_EQ(a.size, 2u);
    // A second kind over the same list is a structure of its own; the first stays.
    const OtherListIndex& b = copy.derived<OtherListIndex>();
    EXPECT_EQ(b.first, 1);
    EXPECT_EQ(&list.derived<CountedListIndex>(), &a);
    EXPECT_EQ(CountedListIndex::made, 1);
}

TEST(InListValues, AFailedBuildLeavesTheListToTheNextCaller) {
    const planner::InListValues list{ScalarValue::int64(1)};
    // The exception must reach the caller and leave nothing stored. Otherwise one cancelled query
    // would spoil the list for later users of the same plan.
    EXPECT_THROW((void)list.derived<FirstBuildFails>(), common::DbError);
    EXPECT_NO_THROW((void)list.derived<FirstBuildFails>());
    // Two attempts show that the second call really built the structure again.
    EXPECT_EQ(FirstBuildFails::tries, 2);
}

}  // namespace
}  // namespace korvel::sql::planner

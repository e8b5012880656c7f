/*
 * Checks how a FROM clause becomes a join plan plus the name bindings that later expressions
 * resolve against. SQL text is parsed into a statement, its FROM clause goes to plan_from or
 * collect_from_bindings, and the resulting plan, schema or ranges are compared with written-out
 * values. Columns are numbered across the joined tables from left to right, so a binding is a
 * range into that combined row. The refusal cases go through plan_error and compare the whole
 * message.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/error.h"
#include "parser_test_util.h"
#include "planner_test_util.h"
#include "sql/parser/statement.h"
#include "sql/planner/from_planner.h"

namespace korvel::sql::planner {
namespace {

using parser::testing::expr_of;
using parser::testing::sql_error;
using parser::testing::statement_of;
using testing::plan_error;
using testing::plan_of;
using testing::show_plan;

// The result points into the statement, so the statement must outlive it. Both dereferences are
// unchecked: pass only a SELECT that has a FROM clause.
const parser::FromClause& from_clause_of(const parser::Statement& s) {
    return *s.as_if<parser::Statement::Select>()->from;
}

// The bindings as name -> "start..end", sorted by name.
std::map<std::string, std::string> from_test_ranges(const FromBindings& b) {
    std::map<std::string, std::string> out;
    // The end is exclusive: a four-column table placed first shows as 0..4, and the next table
    // starts at 4.
    for (const auto& [name, r] : b) out[name] = std::to_string(r.start) + ".." + std::to_string(r.end);
    return out;
}

std::vector<std::string> from_test_column_names(std::span<const types::ColumnDef> columns) {
    std::vector<std::string> out;
    for (const auto& c : columns) out.push_back(c.name);
    return out;
}

TEST(FromPlanning, BindsAliasBareAndQualifiedNames) {
    TableSchemaMap tables = testing::planner_test_tables();
    tables["T"] = tables["t"];  // the map is keyed by the name as written
    struct BindCase {
        std::string_view sql;
        std::map<std::string, std::string> ranges;
    };
    // Tables are looked up as written, but binding names come out in lower case: T AS X binds t
    // and x over the same four columns. An alias adds a name and does not hide the table's own.
    const BindCase cases[] = {
        {"SELECT 1 FROM T AS X", {{"t", "0..4"}, {"x", "0..4"}}},
        {"SELECT 1 FROM e.t", {{"e.t", "0..2"}, {"t", "0..2"}}},
        // The later table wins the bare name; the qualified names keep their own ranges.
        {"SELECT 1 FROM t JOIN e.t ON 1 = 1", {{"e.t", "4..6"}, {"t", "4..6"}}},
        {"SELECT 1 FROM t AS p JOIN u AS q ON 1 = 1", {{"p", "0..4"}, {"q", "4..6"}, {"t", "0..4"}, {"u", "4..6"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        const auto stmt = statement_of(c.sql);
        EXPECT_EQ(from_test_ranges(plan_from(from_clause_of(stmt), tables).columns.bindings), c.ranges);
        // Both routes must number columns alike, or a name resolved through one would point at the
        // wrong column of the other.
        EXPECT_EQ(from_test_ranges(collect_from_bindings(from_clause_of(stmt), tables).bindings), c.ranges);
    }
    // The map has u but not U, so this fails, and the message keeps the spelling of the query.
    EXPECT_EQ(sql_error([&] { plan_from(from_clause_of(statement_of("SELECT 1 FROM U")), tables); }),
              "table 'U' not found");
}

TEST(FromPlanning, JoinsLeftDeepWithTheOnConditionOverBothSides) {
    // Table t fills #0 to #3, u #4 and #5, and v #6. So u.k = t.a reads #4 = #0, and the outer
    // condition v.k = u.z reads #6 = #5.
    EXPECT_EQ(show_plan(plan_of("SELECT * FROM t JOIN u ON u.k = t.a LEFT JOIN v ON v.k = u.z")),
              "Project(#0, #1, #2, #3, #4, #5, #6 | "
              "Join(Left, (#6 = #5) | Join(Inner, (#4 = #0) | Scan(t) | Scan(u)) | Scan(v)))");
    EXPECT_EQ(show_plan(plan_of("SELECT u.z FROM t CROSS JOIN u")),
              "Project(#5 AS z | Join(Cross, true | Scan(t) | Scan(u)))");

    const TableSchemaMap tables = testing::planner_test_tables();
    const auto stmt = statement_of("SELECT 1 FROM t JOIN u ON u.k = t.a JOIN e.t ON x = a");
    const FromPlan planned = plan_from(from_clause_of(stmt), tables);
    const std::vector<std::string> all = {"a", "b", "c", "name", "k", "z", "x", "y"};
    EXPECT_EQ(from_test_column_names(planned.columns.schema.columns), all);
    const auto& top = *planned.plan.as_if<JoinPlan>();
    EXPECT_EQ(from_test_column_names(top.output_schema.columns()), all);
    EXPECT_EQ(from_test_column_names(top.right_schema.columns()), (std::vector<std::string>{"x", "y"}));
    // The left side of the top join is the whole t JOIN u result, 4 + 2 columns, while the right
    // side is e.t alone.
    EXPECT_EQ(top.left_schema.size(), 6u);
    EXPECT_EQ(top.right->as_if<ScanPlan>()->table_name, "e.t");
    ASSERT_TRUE(top.left->is<JoinPlan>());
    EXPECT_EQ(planned.plan.output_schema(), planned.columns.schema);
}

TEST(FromPlanning, RefusesWhatItCannotPlan) {
    struct FromFault {
        std::string_view sql;
        std::string_view message;
    };
    // Each query must fail with exactly this text. A qualified table such as d.t is looked up as
    // one name, so the existing t does not satisfy it.
    const FromFault cases[] = {
        {"SELECT * FROM (SELECT a FROM t) AS d", "subquery in FROM not yet supported in planner"},
        {"SELECT * FROM t JOIN (SELECT k FROM u) AS d ON d.k = t.a", "subquery in JOIN not yet supported in planner"},
        {"SELECT * FROM t JOIN nosuch ON 1 = 1", "table 'nosuch' not found"},
        {"SELECT * FROM d.t", "table 'd.t' not found"},
        {"SELECT * FROM t JOIN u ON u.k IN (1, 2)", "unsupported expression type in join context"},
        {"SELECT z.a FROM t",
         "unknown table or alias 'z' (correlated references are only supported in top-level WHERE conjuncts)"},
        {"SELECT t.q FROM t", "column 'q' not found in table 't'"},
        // The join condition is planned when its clause is reached: a later table is not bound yet.
        {"SELECT 1 FROM t JOIN u ON v.k = t.a JOIN v ON 1 = 1",
         "unknown table or alias 'v' (correlated references are only supported in top-level WHERE conjuncts)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(plan_error(c.sql), c.message);
    }
}

// The same shapes make plan_from fail, but collecting passes over them. A skipped table takes no
// column numbers: t ends at 4, the subquery and nosuch add nothing, and v's single column gets
// 4..5.
TEST(FromPlanning, CollectedBindingsSkipWhatPlanningRefuses) {
    const TableSchemaMap tables = testing::planner_test_tables();
    const auto joined = statement_of("SELECT 1 FROM t JOIN (SELECT k FROM u) AS d ON 1 = 1 JOIN nosuch ON 1 = 1 "
                                     "JOIN v ON 1 = 1");
    const FromColumns cols = collect_from_bindings(from_clause_of(joined), tables);
    EXPECT_EQ(from_test_column_names(cols.schema.columns), (std::vector<std::string>{"a", "b", "c", "name", "k"}));
    EXPECT_EQ(from_test_ranges(cols.bindings), (std::map<std::string, std::string>{{"t", "0..4"}, {"v", "4..5"}}));

    const auto derived = statement_of("SELECT 1 FROM (SELECT a FROM t) AS d");
    const FromColumns none = collect_from_bindings(from_clause_of(derived), tables);
    EXPECT_TRUE(none.schema.columns.empty());
    EXPECT_TRUE(none.bindings.empty());
}

TEST(ConjoinExprs, ChainsLeftDeepInListOrder) {
    // An empty list gives no value rather than a TRUE literal, so callers must test the result
    // before using it. A single item comes back without an AND around it.
    EXPECT_FALSE(conjoin_exprs({}).has_value());
    EXPECT_EQ(*conjoin_exprs({expr_of("a = 1")}), expr_of("a = 1"));
    EXPECT_EQ(*conjoin_exprs({expr_of("a"), expr_of("b"), expr_of("c")}), expr_of("(a AND b) AND c"));
}

}  // namespace
}  // namespace korvel::sql::planner

// Correlated subqueries from the statement to their rows: a subquery that fails on its own for a name of
// the enclosing query is planned against that query's FROM clause, its tables snapshotted once, and
// evaluated per outer row.

#include "sql/planner/subquery_planner.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "parser_test_util.h"
#include "query_road_test_util.h"
#include "sql/execution/base/subquery_registry.h"
#include "sql/execution/engine/engine.h"
#include "sql/execution/query/correlated/resolve_query.h"
#include "sql/parser/statement.h"

namespace korvel::sql::execution::engine {
namespace {

using parser::CorrelatedSubquery;
using parser::Expr;
using parser::Statement;
using parser::testing::expr_of;
using parser::testing::show;
using parser::testing::statement_of;
using query::correlated::ResolvedQuery;
using query::correlated::resolve_query;
using testing::Rows;
using Params = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// t1 (id, k, name) and t2 (k, v INT32) for the planning; o and t for the rows.
class CorrelatedSubqueries : public testing::EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open();
        run("CREATE TABLE t1 (id INT64, k INT64, name VARCHAR)");
        run("INSERT INTO t1 VALUES (1, 1, 'one'), (2, 2, 'two')");
        run("CREATE TABLE t2 (k INT64, v INT32)");
        run("INSERT INTO t2 VALUES (1, 3), (1, 7), (2, 9)");
        run("CREATE TABLE t3 (id INT64, v INT32)");
        run("CREATE TABLE o (id INT64, cust INT64, amount INT64)");
        run("INSERT INTO o VALUES (1, 1, 10), (2, 1, 30), (3, 2, 5), (4, 3, 7)");
        run("CREATE TABLE t (cust INT64, amount INT64, tag VARCHAR)");
        run("INSERT INTO t VALUES (1, 10, 'x'), (1, 30, 'y'), (2, 1, 'z')");
    }
    ResolvedQuery resolve(const std::string& sql) { return resolve_query(*engine_, "main", statement_of(sql), 0); }
    std::string resolve_error(const std::string& sql) {
        return testing::display_error([&] { (void)resolve(sql); });
    }
    Rows q(const std::string& sql) { return testing::result_rows(run(sql)); }
};

// The correlated subquery `e` holds, seen through a NOT when there is one.
const CorrelatedSubquery& cp_correlated(const Expr& e) {
    const Expr* inner = &e;
    if (const auto* n = e.as_if<Expr::UnaryNot>()) inner = n->expr.get();
    const auto* c = inner->as_if<Expr::Correlated>();
    if (c == nullptr) throw std::runtime_error("not correlated: " + show(e));
    return *c->subquery;
}

const Statement::Select& cp_select(const ResolvedQuery& r) { return *r.stmt.as_if<Statement::Select>(); }

TEST_F(CorrelatedSubqueries, AnExistsKeepsItsLocalConjunctsAndHoldsTheOuterOnesApart) {
    const ResolvedQuery r = resolve("SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.k = t1.k AND t2.v > 5)");
    EXPECT_TRUE(r.has_correlated);
    const CorrelatedSubquery& c = cp_correlated(*cp_select(r).where_clause);
    EXPECT_EQ(c.id, 1u);
    EXPECT_EQ(c.kind, CorrelatedSubquery::Kind::Exists);
    EXPECT_FALSE(c.negated);
    EXPECT_EQ(*c.stmt, statement_of("SELECT 1 FROM t2 WHERE t2.v > 5"));
    EXPECT_EQ(c.conjuncts, (std::vector<Expr>{expr_of("t2.k = ?")}));
    EXPECT_EQ(c.params, (Params{{0, 1}}));  // k is t1's second column
    EXPECT_EQ(c.result_type, types::DataType::Bool);
    EXPECT_FALSE(c.lhs);

    // NOT EXISTS stays a NOT around the subquery; NOT IN is the negated kind with its tested expression.
    const ResolvedQuery n =
        resolve("SELECT id FROM t1 WHERE NOT EXISTS (SELECT 1 FROM t2 WHERE t2.k = t1.k) AND "
                "id NOT IN (SELECT v FROM t2 WHERE t2.k = t1.k)");
    const auto& both = *cp_select(n).where_clause->as_if<Expr::BinaryOp>();
    ASSERT_TRUE(both.left->is<Expr::UnaryNot>());
    EXPECT_FALSE(cp_correlated(*both.left).negated);
    const CorrelatedSubquery& in = cp_correlated(*both.right);
    EXPECT_EQ(in.kind, CorrelatedSubquery::Kind::In);
    EXPECT_TRUE(in.negated);
    EXPECT_EQ(*in.lhs, expr_of("id"));
    EXPECT_EQ(in.id, 2u);
}

TEST_F(CorrelatedSubqueries, TwoSubqueriesOverOneTableReadItOnceAndAreNumberedInWalkOrder) {
    const ResolvedQuery r = resolve(
        "SELECT (SELECT max(v) FROM t2 WHERE t2.k = t1.k), (SELECT t1.name FROM t2 WHERE t2.k = t1.k LIMIT 1) "
        "FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.k = t1.k)");
    const Statement::Select& s = cp_select(r);
    const auto item = [&](std::size_t i) -> const Expr& {
        return std::get<parser::SelectItem::ExprItem>(s.select_list[i].node).expr;
    };
    const CorrelatedSubquery& max_v = cp_correlated(item(0));
    const CorrelatedSubquery& outward = cp_correlated(item(1));
    EXPECT_EQ(max_v.id, 1u);
    EXPECT_EQ(outward.id, 2u);
    EXPECT_EQ(cp_correlated(*s.where_clause).id, 3u);
    // The probe types max(v) as v is typed, and a select list that reaches outward as the outer column is.
    EXPECT_EQ(max_v.result_type, types::DataType::Int32);
    EXPECT_EQ(outward.result_type, types::DataType::VarChar);
    EXPECT_EQ(show(std::get<parser::SelectItem::ExprItem>(
                       outward.stmt->as_if<Statement::Select>()->select_list[0].node).expr),
              "?1");
    EXPECT_EQ(outward.params, (Params{{0, 1}, {1, 2}}));

    std::lock_guard lock(r.registry->mutex);
    EXPECT_EQ(r.registry->table_snapshots.size(), 1u);
    ASSERT_EQ(r.registry->snapshots.size(), 3u);
    const auto& first = r.registry->snapshots.at(1).batches.at("t2");
    const auto& third = r.registry->snapshots.at(3).batches.at("t2");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, third);  // the same shared batches
}

TEST_F(CorrelatedSubqueries, WhatCannotBeCorrelatedFails) {
    const std::pair<const char*, const char*> cases[] = {
        {"SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.k = t1.k UNION SELECT 1 FROM t2)",
         "SQL error: correlated subqueries must be a single SELECT"},
        {"SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.k = t1.k AND t2.v > ?)",
         "SQL error: parameter markers (?) are not supported inside correlated subqueries"},
        {"SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.k = t1.k AND "
         "t2.v IN (SELECT v FROM t3 WHERE t3.id = t1.id))",
         "SQL error: nested correlated subqueries are not supported (only one level of correlation is supported): "
         "SQL error: unknown table or alias 't1' (correlated references are only supported in top-level WHERE "
         "conjuncts)"},
        // The misspelt name takes the correlated path and fails there.
        {"SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE vv = 1)", "SQL error: column 'vv' not found"},
        {"SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.k = t0.k)",
         "SQL error: unknown table or alias 't0' (correlated references must resolve to the immediately enclosing "
         "query block)"},
        // Not a name error: the subquery's own failure, unchanged (the fast path stops at the second row).
        {"SELECT id FROM t1 WHERE k = (SELECT k FROM t2)", "SQL error: scalar subquery returned more than one row (2)"},
    };
    for (const auto& [sql, error] : cases) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(resolve_error(sql), error);
    }
}

TEST_F(CorrelatedSubqueries, UncorrelatedSubqueriesStillFold) {
    const ResolvedQuery r = resolve("SELECT id FROM t1 WHERE k IN (SELECT k FROM t2 WHERE v > 5)");
    EXPECT_FALSE(r.has_correlated);
    ASSERT_NE(r.registry, nullptr);
    EXPECT_EQ(*cp_select(r).where_clause, expr_of("k IN (1, 2)"));
}

// Decorrelated into joins or run row by row, each form gives the rows the subquery means; an outer row
// without a match still meets the empty set's aggregates.
TEST_F(CorrelatedSubqueries, RowsOfEachFormAreTheSubquerysAnswer) {
    struct Case {
        const char* where;
        Rows ids;
    };
    const Case cases[] = {
        {"amount > (SELECT avg(amount) FROM t WHERE t.cust = o.cust)", {"id", "2", "3"}},
        {"(SELECT count(*) FROM t WHERE t.cust = o.cust) = 0", {"id", "4"}},
        {"EXISTS (SELECT 1 FROM t WHERE t.cust = o.cust)", {"id", "1", "2", "3"}},
        {"NOT EXISTS (SELECT 1 FROM t WHERE t.cust = o.cust)", {"id", "4"}},
        {"amount NOT IN (SELECT amount FROM t WHERE t.cust = o.cust)", {"id", "3", "4"}},
        {"amount IN (SELECT amount FROM t WHERE t.cust = o.cust)", {"id", "1", "2"}},
        {"0 IN (SELECT count(*) FROM t WHERE t.cust = o.cust)", {"id", "4"}},
        {"EXISTS (SELECT 1 FROM t WHERE t.cust = o.cust HAVING count(*) = 0)", {"id", "4"}},
        {"1 IN (SELECT count(*) FROM t WHERE t.cust = o.cust)", {"id", "3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        EXPECT_EQ(q(std::string("SELECT id FROM o WHERE ") + c.where + " ORDER BY id"), c.ids);
    }
}

TEST_F(CorrelatedSubqueries, AScalarWithoutARowIsTheNullOfItsOwnType) {
    const QueryResult r = run("SELECT id, (SELECT tag FROM t WHERE t.cust = o.cust AND t.amount > 20) AS tag FROM o "
                              "ORDER BY id");
    EXPECT_EQ(testing::result_rows(r), (Rows{"id|tag", "1|y", "2|y", "3|NULL", "4|NULL"}));
    EXPECT_EQ(std::get<QueryResult::Rows>(r.value).schema.at(1).data_type, types::DataType::VarChar);
}

// A select list that reads the outer row is typed by what it computes there, not by a stand-in.
TEST_F(CorrelatedSubqueries, AScalarReadingTheOuterRowHasTheTypeOfItsValue) {
    struct Case {
        const char* item;
        types::DataType type;
        Rows rows;
    };
    const Case cases[] = {
        {"t1.name", types::DataType::VarChar, {"id|c", "1|one", "2|two"}},
        {"concat(t1.name, '!')", types::DataType::VarChar, {"id|c", "1|one!", "2|two!"}},
        {"t1.id + 0.5", types::DataType::Float64, {"id|c", "1|1.5", "2|2.5"}},
        {"t2.v + t1.id", types::DataType::Int64, {"id|c", "1|8", "2|11"}},
        {"max(t1.name)", types::DataType::VarChar, {"id|c", "1|one", "2|two"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        const QueryResult r = run(std::string("SELECT id, (SELECT ") + c.item +
                                  " FROM t2 WHERE t2.k = t1.k AND t2.v > 5) AS c FROM t1 ORDER BY id");
        EXPECT_EQ(testing::result_rows(r), c.rows);
        EXPECT_EQ(std::get<QueryResult::Rows>(r.value).schema.at(1).data_type, c.type);
    }
}

// The type is the subquery's plan's, taken before anything runs: it does not hang on the rows the inner
// table holds, nor on what a run with NULL outer values would do. A DECIMAL column keeps the scale its
// values come at (the rows show them unscaled).
TEST_F(CorrelatedSubqueries, AScalarIsTypedByItsPlanNotByARun) {
    run("CREATE TABLE w (k INT64, d DECIMAL(10,2), f FLOAT64, s VARCHAR)");
    run("INSERT INTO w VALUES (1, 1.50, 0.25, 'a')");
    using types::DataType;
    struct Case {
        const char* subquery;
        DataType type;
        std::int32_t scale;
        Rows rows;
    };
    const Case cases[] = {
        {"w.d FROM w WHERE w.k = t1.k", DataType::Decimal, 2, {"id|c", "1|150", "2|NULL"}},
        {"sum(w.d) FROM w WHERE w.k = t1.k", DataType::Decimal, 2, {"id|c", "1|150", "2|NULL"}},
        {"max(w.d) FROM w WHERE w.k = t1.k", DataType::Decimal, 2, {"id|c", "1|150", "2|NULL"}},
        // A computed DECIMAL: the scale the projection gives its values.
        {"w.d * 3 FROM w WHERE w.k = t1.k", DataType::Decimal, 2, {"id|c", "1|450", "2|NULL"}},
        {"w.d * w.d FROM w WHERE w.k = t1.k", DataType::Decimal, 4, {"id|c", "1|22500", "2|NULL"}},
        {"w.d + 1 FROM w WHERE w.k = t1.k", DataType::Decimal, 2, {"id|c", "1|250", "2|NULL"}},
        {"w.s FROM w WHERE w.k = t1.k", DataType::VarChar, 0, {"id|c", "1|a", "2|NULL"}},
        {"w.f FROM w WHERE w.k = t1.k", DataType::Float64, 0, {"id|c", "1|0.25", "2|NULL"}},
        {"count(*) FROM w WHERE w.k = t1.k", DataType::Int64, 0, {"id|c", "1|1", "2|0"}},
        {"avg(t2.v) FROM t2 WHERE t2.k = t1.k", DataType::Float64, 0, {"id|c", "1|5", "2|9"}},
        // t3 is empty.
        {"t3.v FROM t3 WHERE t3.id = t1.id", DataType::Int32, 0, {"id|c", "1|NULL", "2|NULL"}},
        {"max(t3.v) FROM t3 WHERE t3.id = t1.id", DataType::Int32, 0, {"id|c", "1|NULL", "2|NULL"}},
        // With a NULL name the cast overflows; with the names there are it gives NULL.
        {"CAST(coalesce(t1.name, '99999999999') AS INT) FROM w WHERE w.k = t1.k", DataType::Int32, 0,
         {"id|c", "1|NULL", "2|NULL"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subquery);
        const QueryResult r = run(std::string("SELECT id, (SELECT ") + c.subquery + ") AS c FROM t1 ORDER BY id");
        EXPECT_EQ(testing::result_rows(r), c.rows);
        const types::ColumnDef& column = std::get<QueryResult::Rows>(r.value).schema.at(1);
        EXPECT_EQ(column.data_type, c.type);
        EXPECT_EQ(column.scale, c.scale);
    }
}

// An outer DECIMAL value enters each run with its column's scale: w4.e = 1.5000 meets w.d = 1.50, and
// arithmetic with it is typed and computed at its scale.
TEST_F(CorrelatedSubqueries, AnOuterDecimalKeepsItsScale) {
    run("CREATE TABLE w (k INT64, d DECIMAL(10,2))");
    run("INSERT INTO w VALUES (1, 1.50), (2, 2.25)");
    run("CREATE TABLE w4 (k INT64, e DECIMAL(12,4))");
    run("INSERT INTO w4 VALUES (1, 1.5000), (2, 9.0000)");
    struct Case {
        const char* sql;
        Rows rows;
        std::int32_t scale;  // of the last column
    };
    const Case cases[] = {
        {"SELECT k, (SELECT count(*) FROM w WHERE w.d = w4.e) AS c FROM w4 ORDER BY k", {"k|c", "1|1", "2|0"}, 0},
        {"SELECT k, (SELECT count(*) FROM w WHERE w.d < w4.e) AS c FROM w4 ORDER BY k", {"k|c", "1|0", "2|2"}, 0},
        {"SELECT k FROM w4 WHERE EXISTS (SELECT 1 FROM w WHERE w.d = w4.e) ORDER BY k", {"k", "1"}, 0},
        // Stored integers at scale 4: 3.0000 and 11.2500.
        {"SELECT k, (SELECT max(w.d) + w4.e FROM w WHERE w.k = w4.k) AS c FROM w4 ORDER BY k",
         {"k|c", "1|30000", "2|112500"}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const QueryResult r = run(c.sql);
        EXPECT_EQ(testing::result_rows(r), c.rows);
        EXPECT_EQ(std::get<QueryResult::Rows>(r.value).schema.back().scale, c.scale);
    }
}

TEST_F(CorrelatedSubqueries, InsideATransactionTheSubqueriesSeeItsOwnRows) {
    run("BEGIN");
    run("INSERT INTO t VALUES (3, 2, 'w')");
    EXPECT_EQ(q("SELECT id FROM o WHERE EXISTS (SELECT 1 FROM t WHERE t.cust = o.cust) ORDER BY id"),
              (Rows{"id", "1", "2", "3", "4"}));
    EXPECT_EQ(q("SELECT id, (SELECT tag FROM t WHERE t.cust = o.cust AND t.amount < 5) AS tag FROM o ORDER BY id"),
              (Rows{"id|tag", "1|NULL", "2|NULL", "3|z", "4|w"}));
    EXPECT_EQ(q("SELECT id FROM o WHERE amount > (SELECT avg(amount) FROM t WHERE t.cust = o.cust) ORDER BY id"),
              (Rows{"id", "2", "3", "4"}));
    run("ROLLBACK");
    EXPECT_EQ(q("SELECT id FROM o WHERE NOT EXISTS (SELECT 1 FROM t WHERE t.cust = o.cust)"), (Rows{"id", "4"}));
}

}  // namespace
}  // namespace korvel::sql::execution::engine

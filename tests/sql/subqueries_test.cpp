// Uncorrelated subqueries evaluated once and folded into the statement: IN lists, EXISTS booleans and
// scalar values, over real tables of an engine, and what the rewritten predicates then keep.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "batch_text_test_util.h"
#include "engine_test_util.h"
#include "net/client/render.h"
#include "parser_test_util.h"
#include "sql/execution/engine/engine.h"
#include "sql/execution/query/select_exec/nested_query.h"
#include "sql/execution/query/select_exec/select_exec.h"
#include "sql/execution/query/select_exec/subqueries.h"
#include "sql/parser/contains_subquery.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::query::select_exec {
namespace {

using engine::QueryResult;
using parser::Statement;
using parser::testing::statement_of;
using types::ScalarValue;

// The values of a result, one text per row ("1|x"), in order.
std::vector<std::string> sq_texts(const QueryResult& r) {
    return execution::testing::batch_texts(std::get<QueryResult::Rows>(r.value).batches);
}

using Texts = std::vector<std::string>;

class Subqueries : public engine::testing::EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open();
        run("CREATE TABLE t2 (a INT64, b VARCHAR)");
        run("INSERT INTO t2 VALUES (1, 'x'), (2, 'y')");
        run("CREATE TABLE e (a INT64)");
        run("CREATE TABLE n (a INT64)");
        run("INSERT INTO n VALUES (1), (NULL)");
        run("CREATE TABLE xs (x INT64)");
        run("INSERT INTO xs VALUES (1), (2), (3), (NULL)");
        run("CREATE TABLE t (id INT64, name VARCHAR)");
        run("INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three')");
    }
    Texts q(const std::string& sql) { return sq_texts(run(sql)); }
    // Each statement, run through the engine, answers its rows.
    void expect_rows(std::initializer_list<std::pair<const char*, Texts>> cases) {
        for (const auto& [sql, want] : cases) {
            SCOPED_TRACE(sql);
            EXPECT_EQ(q(sql), want);
        }
    }
    Statement folded(const std::string& sql) {
        return with_materialized_subqueries(*engine_, "main", statement_of(sql), 0);
    }
    // The statement folded first, then run as query resolution will run it.
    Texts folded_rows(const std::string& sql) { return sq_texts(exec_select(*engine_, "main", folded(sql))); }
    std::vector<ScalarValue> in_values(const std::string& sql, std::uint64_t txn = 0) {
        return eval_in_subquery(*engine_, "main", statement_of(sql), txn);
    }
};

TEST_F(Subqueries, AnInSubqueryBecomesItsLiteralListBeforePlanning) {
    struct Case {
        const char* sql;
        const char* want;
    };
    const Case cases[] = {
        {"SELECT x FROM xs WHERE x IN (SELECT a FROM t2)", "SELECT x FROM xs WHERE x IN (1, 2)"},
        {"SELECT x FROM xs WHERE x NOT IN (SELECT a FROM t2)", "SELECT x FROM xs WHERE x NOT IN (1, 2)"},
        // Only the first column counts.
        {"SELECT x FROM xs WHERE x IN (SELECT a, b FROM t2)", "SELECT x FROM xs WHERE x IN (1, 2)"},
        // A scalar subquery among several elements is one literal.
        {"SELECT x FROM xs WHERE x IN (0, (SELECT max(a) FROM t2))", "SELECT x FROM xs WHERE x IN (0, 2)"},
        // Nested subqueries go first, and every clause but FROM is rewritten.
        {"SELECT x FROM xs WHERE x IN (SELECT a FROM t2 WHERE a IN (SELECT a FROM n))",
         "SELECT x FROM xs WHERE x IN (1)"},
        {"SELECT (SELECT min(a) FROM t2) AS m, x FROM xs GROUP BY x HAVING x > (SELECT min(a) FROM t2) "
         "ORDER BY x + (SELECT max(a) FROM t2)",
         "SELECT 1 AS m, x FROM xs GROUP BY x HAVING x > 1 ORDER BY x + 2"},
        {"SELECT x FROM xs WHERE EXISTS (SELECT a FROM e) OR NOT EXISTS (SELECT a FROM t2)",
         "SELECT x FROM xs WHERE FALSE OR NOT TRUE"},
        {"SELECT x FROM xs WHERE EXISTS (SELECT 1 FROM t2 LIMIT 0)", "SELECT x FROM xs WHERE FALSE"},
        {"SELECT x FROM xs WHERE EXISTS (SELECT NULL FROM t2)", "SELECT x FROM xs WHERE TRUE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const Statement rewritten = folded(c.sql);
        EXPECT_EQ(rewritten, statement_of(c.want));
        EXPECT_FALSE(parser::contains_subquery(rewritten));
    }
}

TEST_F(Subqueries, EmptyAndNullListsKeepNegationAndTypedNulls) {
    const Statement over_empty = folded("SELECT x FROM xs WHERE x NOT IN (SELECT a FROM e)");
    const auto& in = *over_empty.as_if<Statement::Select>()->where_clause->as_if<parser::Expr::In>();
    EXPECT_TRUE(in.values.empty());
    EXPECT_TRUE(in.negated);

    const std::vector<ScalarValue> with_null = in_values("SELECT a FROM n");
    ASSERT_EQ(with_null.size(), 2u);
    EXPECT_EQ(with_null[0], ScalarValue::int64(1));
    EXPECT_TRUE(with_null[1].is_null());
    EXPECT_EQ(with_null[1].data_type(), types::DataType::Int64);
}

TEST_F(Subqueries, TheRewrittenInKeepsTheRowsAnInListKeeps) {
    struct Case {
        const char* where;
        Texts want;
    };
    const Case cases[] = {
        {"x IN (SELECT a FROM t2)", {"1", "2"}},
        {"x NOT IN (SELECT a FROM t2)", {"3"}},
        {"x IN (SELECT a, b FROM t2)", {"1", "2"}},
        // Over an empty result NOT IN keeps every x but NULL, IN keeps none.
        {"x NOT IN (SELECT a FROM e)", {"1", "2", "3"}},
        {"x IN (SELECT a FROM e)", {}},
        // A NULL in the result: NOT IN keeps nothing, IN still finds its members.
        {"x NOT IN (SELECT a FROM n)", {}},
        {"x IN (SELECT a FROM n)", {"1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        EXPECT_EQ(folded_rows(std::string("SELECT x FROM xs WHERE ") + c.where + " ORDER BY x"), c.want);
    }
    // The same through the engine, where a SELECT without FROM rewrites its own clauses.
    expect_rows({
        {"SELECT 1 WHERE 2 IN (SELECT a FROM t2)", {"1"}},
        {"SELECT 1 WHERE 5 NOT IN (SELECT a FROM e)", {"1"}},
        {"SELECT 1 WHERE NULL NOT IN (SELECT a FROM e)", {}},
        {"SELECT 1 WHERE 5 IN (SELECT a FROM e)", {}},
        {"SELECT 1 WHERE 5 NOT IN (SELECT a FROM n)", {}},
    });
}

TEST_F(Subqueries, AnInOverOneDerivedTableIsAnsweredByTheInnerQuery) {
    struct Case {
        const char* sql;
        Texts want;
    };
    // The outer SELECT around a derived table is never run: these answer before derived tables are planned.
    const Case cases[] = {
        {"SELECT d.a FROM (SELECT a FROM t2) d", {"1", "2"}},
        {"SELECT D.b FROM (SELECT a, b FROM t2) d", {"x", "y"}},
        {"SELECT * FROM (SELECT b, a FROM t2) d", {"x", "y"}},
        {"SELECT DISTINCT a FROM (SELECT a FROM t2 WHERE a > 1) d ORDER BY a", {"2"}},
        {"SELECT a FROM (SELECT a FROM t2 WHERE a IN (SELECT a FROM n)) d", {"1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        Texts got;
        for (const ScalarValue& v : in_values(c.sql)) got.push_back(v.to_text().value_or("NULL"));
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(Subqueries, EXISTSStopsAtOneRowAndKeepsItsOwnLimitAndOffset) {
    expect_rows({
        {"SELECT EXISTS (SELECT 1 FROM t LIMIT 0)", {"false"}},
        {"SELECT EXISTS (SELECT NULL FROM t)", {"true"}},
        {"SELECT EXISTS (SELECT a FROM e)", {"false"}},
        {"SELECT 'kept' WHERE NOT EXISTS (SELECT a FROM e)", {"kept"}},
        {"SELECT EXISTS (SELECT id FROM t WHERE id > 2)", {"true"}},
        {"SELECT EXISTS (SELECT id FROM t LIMIT 5 OFFSET 2)", {"true"}},
        {"SELECT EXISTS (SELECT id FROM t LIMIT 5 OFFSET 3)", {"false"}},
    });
}

// A set operation runs whole through the set-operation road: no LIMIT is added to it, and its one
// batch feeds the IN list, the EXISTS test and the scalar value.
TEST_F(Subqueries, ASetOperationSubqueryRunsThroughTheSetOperationRoad) {
    expect_rows({
        {"SELECT EXISTS (SELECT a FROM e UNION SELECT a FROM e)", {"false"}},
        {"SELECT EXISTS (SELECT a FROM e UNION SELECT 7)", {"true"}},
        {"SELECT (SELECT a FROM t2 EXCEPT SELECT 1)", {"2"}},
        {"SELECT 'kept' WHERE 3 = (SELECT 3 INTERSECT SELECT 3)", {"kept"}},
    });
    EXPECT_EQ(folded_rows("SELECT x FROM xs WHERE x IN (SELECT a FROM t2 UNION SELECT 3) ORDER BY x"),
              (Texts{"1", "2", "3"}));
    EXPECT_EQ(folded_rows("SELECT x FROM xs WHERE x NOT IN (SELECT a FROM t2 INTERSECT SELECT 2)"),
              (Texts{"1", "3"}));
}

TEST_F(Subqueries, AScalarSubqueryIsItsOneValueOrATypedNull) {
    expect_rows({
        {"SELECT (SELECT name FROM t WHERE id = 2)", {"two"}},
        {"SELECT (SELECT name, id FROM t WHERE id = 3)", {"three"}},
        {"SELECT (SELECT max(id) FROM t) + 1", {"4"}},
        {"SELECT (SELECT 5, 'x')", {"5"}},
        {"SELECT (SELECT a FROM n WHERE a IS NULL)", {"NULL"}},
        {"SELECT (SELECT name FROM t WHERE id = 9)", {"NULL"}},
    });
    // No row: NULL of the column's type, which then types the column of the statement around it.
    const Statement no_row = statement_of("SELECT name FROM t WHERE id = 9");
    EXPECT_EQ(eval_scalar_subquery(*engine_, "main", no_row, 0), ScalarValue::null(types::DataType::VarChar));
    const QueryResult r = run("SELECT (SELECT name FROM t WHERE id = 9) AS s");
    EXPECT_EQ(std::get<QueryResult::Rows>(r.value).schema.at(0).data_type, types::DataType::VarChar);
}

// Each row's first column as the client shows it: a DECIMAL by its column's scale ("1.50").
Texts sq_shown(const QueryResult& r) {
    const auto& rows = std::get<QueryResult::Rows>(r.value);
    Texts out;
    for (const types::RecordBatch& b : rows.batches) {
        for (std::size_t i = 0; i < b.num_rows(); ++i) {
            std::string cell;
            net::client::format_cell(cell, b.columns().at(0), i, rows.schema.at(0).scale);
            out.push_back(std::move(cell));
        }
    }
    return out;
}

// A statement, its first column as the client shows it, and that column's type and scale.
struct ShownCase {
    const char* sql;
    Texts shown;
    types::DataType type;
    std::int32_t scale;
};

// DECIMAL values of several scales for the folds below: w.d DECIMAL(10,2) holds 1.50, w4.e DECIMAL(12,4)
// 1.5000 and -2.2500, w0.z DECIMAL(10,0) 3, and we.d none.
class DecimalSubqueries : public Subqueries {
  protected:
    void check_shown(std::span<const ShownCase> cases) {
        for (const ShownCase& c : cases) {
            SCOPED_TRACE(c.sql);
            const QueryResult r = run(c.sql);
            EXPECT_EQ(sq_shown(r), c.shown);
            const types::ColumnDef& column = std::get<QueryResult::Rows>(r.value).schema.at(0);
            EXPECT_EQ(column.data_type, c.type);
            EXPECT_EQ(column.scale, c.scale);
        }
    }
    void SetUp() override {
        Subqueries::SetUp();
        run("CREATE TABLE w (id INT64, d DECIMAL(10,2))");
        run("INSERT INTO w VALUES (1, 1.50)");
        run("CREATE TABLE w4 (id INT64, e DECIMAL(12,4))");
        run("INSERT INTO w4 VALUES (1, 1.5000), (2, -2.2500)");
        run("CREATE TABLE w0 (z DECIMAL(10,0))");
        run("INSERT INTO w0 VALUES (3)");
        run("CREATE TABLE we (d DECIMAL(10,2))");
    }
};

// A DECIMAL value folds with its column's scale: it means 1.50, not the 150 it is stored as, wherever it
// lands (a select item with or without FROM, arithmetic with a column of the same or another scale, a
// comparison or IN against one, an IN list), and its column is typed by that scale.
TEST_F(DecimalSubqueries, AFoldedValueKeepsItsScale) {
    using types::DataType;
    const ShownCase cases[] = {
        {"SELECT (SELECT d FROM w) AS c", {"1.50"}, DataType::Decimal, 2},
        {"SELECT (SELECT e FROM w4 WHERE id = 2) AS c", {"-2.2500"}, DataType::Decimal, 4},
        {"SELECT (SELECT z FROM w0) AS c", {"3"}, DataType::Decimal, 0},
        {"SELECT (SELECT sum(d) FROM w) AS c", {"1.50"}, DataType::Decimal, 2},
        {"SELECT (SELECT max(e) FROM w4) - 1 AS c", {"0.5000"}, DataType::Decimal, 4},
        {"SELECT -(SELECT d FROM w) AS c", {"-1.50"}, DataType::Decimal, 2},
        {"SELECT (SELECT d FROM w) + d AS c FROM w", {"3.00"}, DataType::Decimal, 2},
        {"SELECT (SELECT d FROM w) * d AS c FROM w", {"2.2500"}, DataType::Decimal, 4},
        {"SELECT (SELECT e FROM w4 WHERE id = 2) + d AS c FROM w", {"-0.7500"}, DataType::Decimal, 4},
        {"SELECT (SELECT z FROM w0) + d AS c FROM w", {"4.50"}, DataType::Decimal, 2},
        {"SELECT (SELECT d FROM w) + id AS c FROM w4 ORDER BY id", {"2.50", "3.50"}, DataType::Decimal, 2},
        {"SELECT (SELECT d FROM we) AS c", {"NULL"}, DataType::Decimal, 2},
        {"SELECT (SELECT d FROM w WHERE id = 9) + d AS c FROM w", {"NULL"}, DataType::Decimal, 2},
        {"SELECT id FROM w WHERE d = (SELECT d FROM w)", {"1"}, DataType::Int64, 0},
        {"SELECT id FROM w4 WHERE e = (SELECT d FROM w)", {"1"}, DataType::Int64, 0},
        {"SELECT id FROM w4 WHERE (SELECT d FROM w) = e", {"1"}, DataType::Int64, 0},
        {"SELECT id FROM w4 WHERE e < (SELECT d FROM w)", {"2"}, DataType::Int64, 0},
        {"SELECT id FROM w4 WHERE e >= (SELECT d FROM w) - 4 ORDER BY id", {"1", "2"}, DataType::Int64, 0},
        {"SELECT id FROM w4 WHERE e BETWEEN -3 AND (SELECT d FROM w) ORDER BY id", {"1", "2"}, DataType::Int64, 0},
        {"SELECT id FROM w4 WHERE id < (SELECT d FROM w)", {"1"}, DataType::Int64, 0},
        {"SELECT id FROM w4 WHERE id * 1.0 < (SELECT d FROM w)", {"1"}, DataType::Int64, 0},
        {"SELECT id FROM w4 WHERE e IN (SELECT d FROM w)", {"1"}, DataType::Int64, 0},
        {"SELECT id FROM w WHERE d IN (SELECT e FROM w4)", {"1"}, DataType::Int64, 0},
        {"SELECT id FROM w WHERE d NOT IN (SELECT e FROM w4)", {}, DataType::Int64, 0},
        {"SELECT id FROM w4 WHERE id IN (SELECT z - 2 FROM w0)", {"1"}, DataType::Int64, 0},
        {"SELECT id FROM w4 WHERE e IN (7, (SELECT d FROM w))", {"1"}, DataType::Int64, 0},
        {"SELECT CASE WHEN (SELECT d FROM w) > 2 THEN 'big' ELSE 'small' END AS c FROM w", {"small"},
         DataType::VarChar, 0},
    };
    check_shown(cases);
}

// A function or CAST over a DECIMAL column reads the number it stands for, not its stored integer: abs
// of 1.50 was NULL, CAST to DOUBLE gave 150 and CAST to DECIMAL(12,4) 1500000 shown without its scale.
TEST_F(DecimalSubqueries, AFunctionOrCastReadsTheNumberADecimalStandsFor) {
    using types::DataType;
    const ShownCase cases[] = {
        {"SELECT abs(e) AS c FROM w4 ORDER BY id", {"1.5", "2.25"}, DataType::Float64, 0},
        {"SELECT round(e, 1) AS c FROM w4 ORDER BY id", {"1.5", "-2.3"}, DataType::Float64, 0},
        {"SELECT floor(e) AS c FROM w4 ORDER BY id", {"1", "-3"}, DataType::Float64, 0},
        {"SELECT sqrt(z + 1) AS c FROM w0", {"2"}, DataType::Float64, 0},
        {"SELECT to_string(d) AS c FROM w", {"1.50"}, DataType::VarChar, 0},
        {"SELECT CAST(d AS DECIMAL(12,4)) AS c FROM w", {"1.5000"}, DataType::Decimal, 4},
        {"SELECT CAST(e AS DECIMAL(10,2)) AS c FROM w4 ORDER BY id", {"1.50", "-2.25"}, DataType::Decimal, 2},
        {"SELECT CAST(e AS DECIMAL(10,1)) AS c FROM w4 ORDER BY id", {"1.5", "-2.3"}, DataType::Decimal, 1},
        {"SELECT CAST(e AS DECIMAL) AS c FROM w4 ORDER BY id", {"2", "-2"}, DataType::Decimal, 0},
        {"SELECT CAST(id AS DECIMAL(10,2)) AS c FROM w", {"1.00"}, DataType::Decimal, 2},
        {"SELECT CAST(e AS DOUBLE) AS c FROM w4 ORDER BY id", {"1.5", "-2.25"}, DataType::Float64, 0},
        {"SELECT CAST(e AS INT) AS c FROM w4 ORDER BY id", {"2", "-2"}, DataType::Int32, 0},
        {"SELECT CAST(e AS VARCHAR) AS c FROM w4 ORDER BY id", {"1.5000", "-2.2500"}, DataType::VarChar, 0},
        {"SELECT id FROM w4 WHERE abs(e) > 2", {"2"}, DataType::Int64, 0},
        {"SELECT a.id FROM w4 a JOIN w4 b ON a.id = b.id AND abs(a.e) < 2", {"1"}, DataType::Int64, 0},
    };
    check_shown(cases);
    EXPECT_THROW(run("SELECT CAST(e AS DECIMAL(20,19)) FROM w4"), DbError);
}

// A value picked from several (coalesce and its kin, CASE) over DECIMAL values is typed by their largest
// scale, the other values brought to it: coalesce(d, 0) showed 150 for 1.50, and nullif(d, 1.5) compared
// 150 with 1.5. A SELECT without FROM reads a CAST to DECIMAL, or a folded value under a function, by its
// number, and a folded value's column is named by that number.
TEST_F(DecimalSubqueries, APickedOrConstantValueKeepsItsScale) {
    using types::DataType;
    run("CREATE TABLE wn (id INT64, d DECIMAL(10,2))");
    run("INSERT INTO wn VALUES (1, NULL), (2, 2.25)");
    const ShownCase cases[] = {
        {"SELECT coalesce(d, 0) AS c FROM w", {"1.50"}, DataType::Decimal, 2},
        {"SELECT coalesce(d, 1) AS c FROM wn ORDER BY id", {"1.00", "2.25"}, DataType::Decimal, 2},
        {"SELECT ifnull(d, 5) AS c FROM wn ORDER BY id", {"5.00", "2.25"}, DataType::Decimal, 2},
        {"SELECT coalesce(d, (SELECT e FROM w4 WHERE id = 2)) AS c FROM wn ORDER BY id", {"-2.2500", "2.2500"},
         DataType::Decimal, 4},
        {"SELECT coalesce(NULL, e) AS c FROM w4 ORDER BY id", {"1.5000", "-2.2500"}, DataType::Decimal, 4},
        {"SELECT coalesce(d, 0) + 1 AS c FROM wn ORDER BY id", {"1.00", "3.25"}, DataType::Decimal, 2},
        {"SELECT nullif(d, 1.5) AS c FROM w", {"NULL"}, DataType::Decimal, 2},
        {"SELECT nullif(d, 2) AS c FROM wn ORDER BY id", {"NULL", "2.25"}, DataType::Decimal, 2},
        {"SELECT CASE WHEN id = 1 THEN 7 ELSE d END AS c FROM wn ORDER BY id", {"7.00", "2.25"}, DataType::Decimal, 2},
        {"SELECT CASE WHEN id = 1 THEN (SELECT e FROM w4 WHERE id = 2) ELSE d END AS c FROM wn ORDER BY id",
         {"-2.2500", "2.2500"}, DataType::Decimal, 4},
        {"SELECT coalesce(d, 1.5) AS c FROM wn ORDER BY id", {"1.5", "2.25"}, DataType::Float64, 0},
        {"SELECT CAST(1.50 AS DECIMAL(10,2)) AS c", {"1.50"}, DataType::Decimal, 2},
        {"SELECT CAST(1.50 AS DECIMAL(10,2)) + 1 AS c", {"2.50"}, DataType::Decimal, 2},
        {"SELECT coalesce(NULL, CAST(1.50 AS DECIMAL(10,2))) AS c", {"1.50"}, DataType::Decimal, 2},
        {"SELECT abs(CAST(-1.50 AS DECIMAL(10,2))) AS c", {"1.5"}, DataType::Float64, 0},
        {"SELECT CAST(CAST(1.5 AS DECIMAL(10,2)) AS DECIMAL(12,4)) AS c", {"1.5000"}, DataType::Decimal, 4},
        {"SELECT abs((SELECT d FROM w)) AS c", {"1.5"}, DataType::Float64, 0},
        {"SELECT 1.50 + 1 AS c", {"2.5"}, DataType::Float64, 0},
        {"SELECT abs(-1.50) AS c", {"1.5"}, DataType::Float64, 0},
        {"SELECT coalesce(NULL, 1.50) AS c", {"1.5"}, DataType::Float64, 0},
    };
    check_shown(cases);
    for (const char* sql : {"SELECT (SELECT d FROM w)", "SELECT (SELECT d FROM w) FROM w4"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(std::get<QueryResult::Rows>(run(sql).value).schema.at(0).name, "1.50");
    }
}

// An expression over an aggregate of DECIMAL values is typed by the aggregate's scale: coalesce(sum(d), 0)
// showed 375 for 3.75, and HAVING coalesce(max(d), 0) > 1.6 compared 150 with 1.6.
TEST_F(DecimalSubqueries, AnExpressionOverAnAggregateKeepsItsScale) {
    using types::DataType;
    run("CREATE TABLE wn (id INT64, d DECIMAL(10,2))");
    run("INSERT INTO wn VALUES (1, NULL), (2, 2.25), (3, 1.50)");
    const ShownCase cases[] = {
        {"SELECT coalesce(sum(d), 0) AS c FROM wn", {"3.75"}, DataType::Decimal, 2},
        {"SELECT coalesce(sum(d), 0) AS c FROM we", {"0.00"}, DataType::Decimal, 2},
        {"SELECT coalesce(sum(d), 0) AS c FROM wn GROUP BY id ORDER BY id", {"0.00", "2.25", "1.50"},
         DataType::Decimal, 2},
        {"SELECT ifnull(max(e), 5) AS c FROM w4", {"1.5000"}, DataType::Decimal, 4},
        {"SELECT nullif(min(d), 1.5) AS c FROM wn", {"NULL"}, DataType::Decimal, 2},
        {"SELECT CASE WHEN count(*) > 1 THEN sum(d) ELSE 0 END AS c FROM wn", {"3.75"}, DataType::Decimal, 2},
        {"SELECT sum(d) + 1 AS c FROM wn", {"4.75"}, DataType::Decimal, 2},
        {"SELECT min(e) * 2 AS c FROM w4", {"-4.5000"}, DataType::Decimal, 4},
        {"SELECT abs(sum(e)) AS c FROM w4", {"0.75"}, DataType::Float64, 0},
        {"SELECT coalesce(sum(d), 0) + 1 AS c FROM wn", {"4.75"}, DataType::Decimal, 2},
        {"SELECT id FROM wn GROUP BY id HAVING max(d) > 1.6", {"2"}, DataType::Int64, 0},
        {"SELECT id FROM wn GROUP BY id HAVING coalesce(max(d), 0) > 1.6", {"2"}, DataType::Int64, 0},
        {"SELECT id FROM wn GROUP BY id HAVING coalesce(max(d), 0) < 1 ORDER BY id", {"1"}, DataType::Int64, 0},
        {"SELECT id FROM w4 GROUP BY id HAVING coalesce(min(e), 0) IN (1.5)", {"1"}, DataType::Int64, 0},
        {"SELECT id FROM w4 GROUP BY id ORDER BY coalesce(sum(e), 0)", {"2", "1"}, DataType::Int64, 0},
    };
    check_shown(cases);
}

// A statement that writes a folded DECIMAL, or a row read from a DECIMAL column, stores what it means at
// the target column's scale.
TEST_F(DecimalSubqueries, AWrittenValueKeepsItsScale) {
    const std::pair<const char*, Texts> cases[] = {
        {"UPDATE w4 SET e = (SELECT d FROM w) WHERE id = 2", {"1.5000", "1.5000"}},
        {"UPDATE w4 SET e = (SELECT d FROM w) + 1 WHERE id = 2", {"1.5000", "2.5000"}},
        {"UPDATE w4 SET e = -(SELECT d FROM w) * 2 WHERE id = 2", {"1.5000", "-3.0000"}},
        {"INSERT INTO w4 SELECT 3, d FROM w", {"1.5000", "-2.2500", "1.5000"}},
        {"DELETE FROM w4 WHERE e = (SELECT d FROM w)", {"-2.2500"}},
        {"DELETE FROM w4 WHERE e < (SELECT d FROM w)", {"1.5000"}},
    };
    for (const auto& [sql, rows] : cases) {
        SCOPED_TRACE(sql);
        run("DELETE FROM w4");
        run("INSERT INTO w4 VALUES (1, 1.5000), (2, -2.2500)");
        run(sql);
        EXPECT_EQ(sq_shown(run("SELECT e FROM w4 ORDER BY id")), rows);
    }
    // Into a column of fewer digits the value is rounded half away from zero.
    run("INSERT INTO w4 VALUES (3, 1.2345), (4, -1.2350)");
    run("INSERT INTO w SELECT id, e FROM w4 WHERE id > 2");
    EXPECT_EQ(sq_shown(run("SELECT d FROM w ORDER BY id")), (Texts{"1.50", "1.23", "-1.24"}));
}

TEST_F(Subqueries, ErrorsOfTheSubqueryReachTheStatement) {
    const std::pair<const char*, const char*> cases[] = {
        {"SELECT (SELECT id FROM t)", "SQL error: scalar subquery returned more than one row (2)"},
        {"SELECT 1 WHERE (SELECT id FROM t WHERE id > 1) = 2",
         "SQL error: scalar subquery returned more than one row (2)"},
        {"SELECT 1 WHERE 1 IN (SELECT a FROM nosuch)", "SQL error: table 'main.nosuch' does not exist"},
        {"SELECT EXISTS (SELECT a FROM db9.t2)", "SQL error: database 'db9' does not exist"},
    };
    for (const auto& [sql, want] : cases) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(error_of(sql), want);
    }
    // A name the subquery cannot resolve is what marks it as correlated to its planning.
    const std::string unresolved = error_of("SELECT 1 WHERE 1 IN (SELECT zz FROM t2)");
    EXPECT_NE(unresolved.find("column 'zz'"), std::string::npos) << unresolved;
    EXPECT_NE(unresolved.find("not found"), std::string::npos) << unresolved;
}

TEST_F(Subqueries, AWindowFunctionsArgumentsAreNotRewritten) {
    const char* sql = "SELECT sum((SELECT max(a) FROM t2)) OVER (PARTITION BY (SELECT min(a) FROM t2)) FROM xs";
    EXPECT_EQ(folded(sql), statement_of("SELECT sum((SELECT max(a) FROM t2)) OVER (PARTITION BY 1) FROM xs"));
    EXPECT_FALSE(parser::contains_subquery(statement_of("SELECT sum((SELECT 1)) OVER (PARTITION BY x) FROM xs")));
}

TEST_F(Subqueries, TheFromClauseIsLeftToQueryResolution) {
    for (const char* sql : {"SELECT * FROM (SELECT a FROM t2 WHERE a IN (SELECT a FROM n)) d",
                            "SELECT xs.x FROM xs JOIN t2 ON EXISTS (SELECT 1 FROM n) AND xs.x = t2.a"}) {
        SCOPED_TRACE(sql);
        EXPECT_TRUE(parser::contains_subquery(statement_of(sql)));
        EXPECT_EQ(folded(sql), statement_of(sql));
    }
}

TEST_F(Subqueries, TheCallersStatementIsNeverChanged) {
    const Statement in = statement_of("SELECT a FROM t2 WHERE a IN (SELECT a FROM n)");
    const Statement exists = statement_of("SELECT a FROM t2");
    const Statement with = statement_of("SELECT x FROM xs WHERE x IN (SELECT a FROM t2)");
    const Statement in_copy = in, exists_copy = exists, with_copy = with;
    EXPECT_EQ(eval_in_subquery(*engine_, "main", in, 0).size(), 1u);
    EXPECT_TRUE(eval_exists_subquery(*engine_, "main", exists, 0));
    (void)with_materialized_subqueries(*engine_, "main", with, 0);
    EXPECT_EQ(in, in_copy);
    EXPECT_EQ(exists, exists_copy);
    EXPECT_EQ(with, with_copy);
}

TEST_F(Subqueries, ColumnValuesSkipBatchesWithoutTheColumn) {
    const QueryResult r = run("SELECT a, b FROM t2");
    std::vector<types::RecordBatch> batches = std::get<QueryResult::Rows>(r.value).batches;
    batches.push_back(types::RecordBatch::try_new(types::Schema{}, {}));
    const std::vector<ScalarValue> second = column_values(batches, 1);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[1], ScalarValue::varchar("y"));
    EXPECT_TRUE(column_values(batches, 2).empty());
}

TEST_F(Subqueries, InsideATransactionSubqueriesReadWithItsId) {
    run("BEGIN");
    run("INSERT INTO t2 VALUES (3, 'z')");
    const std::uint64_t txn = session_.txn();
    ASSERT_NE(txn, 0u);
    // Each form reads through the transaction and sees the row it wrote; with id 0 it would answer from
    // committed rows only.
    expect_rows({
        {"SELECT 1 WHERE 3 IN (SELECT a FROM t2)", {"1"}},
        {"SELECT EXISTS (SELECT a FROM t2 WHERE a = 3)", {"true"}},
        {"SELECT (SELECT max(a) FROM t2)", {"3"}},
        {"SELECT count(*) FROM xs WHERE x IN (SELECT a FROM t2)", {"3"}},
    });
    EXPECT_EQ(in_values("SELECT a FROM t2", txn).size(), 3u);
    EXPECT_EQ(in_values("SELECT a FROM t2", 0).size(), 2u);
    run("ROLLBACK");
    EXPECT_EQ(q("SELECT (SELECT max(a) FROM t2)"), (Texts{"2"}));
    EXPECT_EQ(q("SELECT 1 WHERE 3 IN (SELECT a FROM t2)"), (Texts{}));
    EXPECT_EQ(q("SELECT count(*) FROM xs WHERE x IN (SELECT a FROM t2)"), (Texts{"2"}));
}

}  // namespace
}  // namespace korvel::sql::execution::query::select_exec

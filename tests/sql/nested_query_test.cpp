// The scalar-subquery fast path, which streams a plain SELECT and stops at its second row, and the
// execution of a derived table's query.

#include <cstdint>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/query_cancel.h"
#include "engine_test_util.h"
#include "parser_test_util.h"
#include "sql/execution/engine/engine.h"
#include "sql/execution/query/select_exec/nested_query.h"

namespace korvel::sql::execution::query::select_exec {
namespace {

using parser::testing::statement_of;
using types::ScalarValue;

class NestedQuery : public engine::testing::EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open();
        run("CREATE TABLE t (id INT64, name VARCHAR)");
        run("INSERT INTO t VALUES (1, 'one'), (2, 'two')");
        run("INSERT INTO t VALUES (3, 'three')");
    }

    // What one run of the fast path left behind.
    struct Seen {
        std::optional<std::vector<types::ColumnDef>> columns;
        std::uint64_t rows = 0;
        std::optional<ScalarValue> value;
        std::string error;  // the display text, empty on success
    };
    Seen fast(const std::string& sql, std::uint64_t txn = 0) {
        Seen s;
        try {
            s.columns = run_scalar_subquery(*engine_, "main", statement_of(sql), txn, s.rows, s.value);
        } catch (const DbError& e) {
            s.error = e.display();
        }
        return s;
    }
};

TEST_F(NestedQuery, TheFastPathKeepsTheOneRowsFirstValue) {
    const Seen one = fast("SELECT name, id FROM t WHERE id = 2");
    EXPECT_EQ(one.error, "");
    ASSERT_TRUE(one.columns.has_value());
    ASSERT_EQ(one.columns->size(), 2u);
    EXPECT_EQ(one.rows, 1u);
    EXPECT_EQ(one.value, ScalarValue::varchar("two"));

    // No row: nothing seen, and the planned columns type the caller's NULL.
    const Seen none = fast("SELECT name FROM t WHERE id = 9");
    EXPECT_EQ(none.error, "");
    EXPECT_EQ(none.rows, 0u);
    EXPECT_FALSE(none.value.has_value());
    ASSERT_TRUE(none.columns.has_value());
    ASSERT_EQ(none.columns->size(), 1u);
    EXPECT_EQ(none.columns->at(0).data_type, types::DataType::VarChar);
}

TEST_F(NestedQuery, TheFastPathStopsAtTheSecondRow) {
    for (const bool flushed : {false, true}) {
        SCOPED_TRACE(flushed ? "in segments" : "in memtables");
        if (flushed) run("FLUSH");
        const Seen many = fast("SELECT id FROM t ORDER BY id");
        EXPECT_EQ(many.error, "");
        EXPECT_EQ(many.rows, 2u);
        EXPECT_EQ(many.value, ScalarValue::int64(1));
        // Its caller reports the rows it saw, not the rows there are.
        EXPECT_EQ(error_of("SELECT (SELECT id FROM t)"), "SQL error: scalar subquery returned more than one row (2)");
    }
}

TEST_F(NestedQuery, TheFastPathDeclinesWhatItCannotStream) {
    for (const char* sql : {"SELECT 1", "SELECT id FROM (SELECT id FROM t) d",
                            "SELECT id FROM t WHERE id IN (SELECT id FROM t)",
                            "SELECT id FROM t WHERE EXISTS (SELECT 1)", "SELECT id FROM t UNION SELECT id FROM t"}) {
        SCOPED_TRACE(sql);
        const Seen s = fast(sql);
        EXPECT_EQ(s.error, "");
        EXPECT_FALSE(s.columns.has_value());
        EXPECT_EQ(s.rows, 0u);
        EXPECT_FALSE(s.value.has_value());
    }
    // A transaction's own rows are read by the materialised road only.
    const Seen in_txn = fast("SELECT max(id) FROM t", 7);
    EXPECT_EQ(in_txn.error, "");
    EXPECT_FALSE(in_txn.columns.has_value());
}

TEST_F(NestedQuery, TheFastPathReportsMissingTablesAndCancellation) {
    EXPECT_EQ(fast("SELECT a FROM nosuch").error, "SQL error: table 'main.nosuch' does not exist");
    EXPECT_EQ(fast("SELECT a FROM db9.t").error, "SQL error: database 'db9' does not exist");
    const auto token = common::query_cancel::CancelToken::create(0);
    common::query_cancel::ScopedCurrent current(token);
    token->cancel_disconnected();
    const Seen cancelled = fast("SELECT id FROM t WHERE id = 1");
    EXPECT_EQ(cancelled.error, "SQL error: query cancelled because the client disconnected");
    EXPECT_EQ(cancelled.rows, 0u);
}

TEST_F(NestedQuery, ADerivedTableIsItsQuerysColumnsAndRows) {
    const DerivedResult d =
        exec_derived_table(*engine_, "main", statement_of("SELECT name, id * 10 AS k FROM t WHERE id > 1"), 0);
    ASSERT_EQ(d.columns.size(), 2u);
    EXPECT_EQ(d.columns[1].name, "k");
    std::vector<std::string> names;
    for (const types::RecordBatch& b : d.batches) {
        for (std::size_t i = 0; i < b.num_rows(); ++i) names.push_back(*b.columns()[0].scalar(i).to_text());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"three", "two"}));

    // Inside a transaction it reads as the transaction does: the row just written is among its rows.
    run("BEGIN");
    run("INSERT INTO t VALUES (4, 'four')");
    std::size_t rows = 0;
    for (const types::RecordBatch& b :
         exec_derived_table(*engine_, "main", statement_of("SELECT id FROM t"), session_.txn()).batches) {
        rows += b.num_rows();
    }
    EXPECT_EQ(rows, 4u);
    run("ROLLBACK");
}

}  // namespace
}  // namespace korvel::sql::execution::query::select_exec

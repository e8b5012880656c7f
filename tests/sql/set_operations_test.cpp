// UNION, INTERSECT and EXCEPT through `Engine::execute`, and their combining step on prepared operand
// results where the memory limit and cancellation are easier to reach.

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/config/engine_settings.h"
#include "common/query_cancel.h"
#include "engine_test_util.h"
#include "query_road_test_util.h"
#include "sql/execution/engine/engine.h"
#include "sql/execution/eval/scalar_key.h"
#include "sql/execution/query/select_exec/select_exec.h"
#include "sql/execution/query/select_exec/set_operations.h"
#include "sql/execution/scan/batch_helpers.h"
#include "sql/parser/parser.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {
namespace {

namespace select_exec = query::select_exec;
using types::ColumnArray, types::ColumnDef, types::DataType, types::RecordBatch;
using Rows = std::vector<std::string>;
using Cases = std::vector<std::pair<const char*, Rows>>;

// The column names, then every row as "a|b" text (NULL for NULL). A set operation answers with one batch
// whose columns have the result's types; anything else fails here.
Rows result_rows(const QueryResult& r) {
    const auto& rows = std::get<QueryResult::Rows>(r.value);
    const std::string head = testing::column_header(rows.schema);
    if (rows.batches.size() != 1 || rows.batches[0].columns().size() != rows.schema.size()) {
        ADD_FAILURE() << rows.batches.size() << " batches for " << head;
        return {head};
    }
    for (std::size_t c = 0; c < rows.schema.size(); ++c) {
        EXPECT_EQ(rows.batches[0].columns()[c].data_type(), rows.schema[c].data_type) << rows.schema[c].name;
    }
    return testing::result_rows(r);
}

class SetOperationRoad : public testing::EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open();
        run("CREATE TABLE t (a INT64, b VARCHAR)");
        run("INSERT INTO t VALUES (3, 'c'), (1, 'a'), (3, 'c'), (2, NULL), (1, 'z')");
        run("CREATE TABLE u (a INT64, x VARCHAR)");
        run("INSERT INTO u VALUES (2, NULL), (5, 'e'), (1, 'a')");
        run("CREATE TABLE l (v INT64)");
        run("INSERT INTO l VALUES (1), (1), (2)");
        run("CREATE TABLE n32 (a INT32)");
        run("INSERT INTO n32 VALUES (5), (6), (5)");
        run("CREATE TABLE n64 (b INT64)");
        run("INSERT INTO n64 VALUES (6), (5), (7)");
    }
    Rows q(const std::string& sql) { return result_rows(run(sql)); }
    void expect_rows(const Cases& cases) {
        for (const auto& [sql, want] : cases) {
            SCOPED_TRACE(sql);
            EXPECT_EQ(q(sql), want);
        }
    }
};

TEST_F(SetOperationRoad, CombineRowsByTheirKeysInRowListOrder) {
    expect_rows({
        {"SELECT 1 UNION SELECT 1", {"1", "1"}},
        {"SELECT 1 UNION ALL SELECT 1", {"1", "1", "1"}},
        {"SELECT 1 AS x UNION SELECT 2 AS y", {"x", "1", "2"}},
        // INTERSECT binds more tightly; operators of one level apply from the left.
        {"SELECT 1 UNION SELECT 2 EXCEPT SELECT 2", {"1", "1"}},
        {"SELECT 1 UNION SELECT 2 INTERSECT SELECT 2", {"1", "1", "2"}},
        {"SELECT NULL INTERSECT SELECT NULL", {"NULL", "NULL"}},
        // First appearance wins, the left operand's rows first; NULLs match NULLs.
        {"SELECT a, b FROM t UNION SELECT a, x FROM u", {"a|b", "3|c", "1|a", "2|NULL", "1|z", "5|e"}},
        {"SELECT a, b FROM t UNION ALL SELECT a, x FROM u",
         {"a|b", "3|c", "1|a", "3|c", "2|NULL", "1|z", "2|NULL", "5|e", "1|a"}},
        // Distinct left rows only, in order of first occurrence.
        {"SELECT v FROM l INTERSECT SELECT 1", {"v", "1"}},
        {"SELECT v FROM l EXCEPT SELECT 1", {"v", "2"}},
        {"SELECT a, b FROM t INTERSECT SELECT a, x FROM u", {"a|b", "1|a", "2|NULL"}},
        {"SELECT a, b FROM t EXCEPT SELECT a, x FROM u", {"a|b", "3|c", "1|z"}},
        {"SELECT a FROM t EXCEPT SELECT a FROM t", {"a"}},
        // Widths meet by value; only left rows are output, so the types never clash.
        {"SELECT a FROM n32 INTERSECT SELECT b FROM n64", {"a", "5", "6"}},
        {"SELECT b FROM n64 EXCEPT SELECT a FROM n32", {"b", "7"}},
        // Right values take the left column's type where it holds them exactly; one it cannot hold
        // matches no left row.
        {"SELECT 1 INTERSECT SELECT 1.0", {"1", "1"}},
        {"SELECT a FROM n32 INTERSECT SELECT 5.0", {"a", "5"}},
        {"SELECT a FROM n32 INTERSECT SELECT 5.5", {"a"}},
        {"SELECT a FROM n32 EXCEPT SELECT 5.5", {"a", "5", "6"}},
        {"SELECT 1.5 INTERSECT SELECT 1", {"1.5"}},
        {"SELECT 1.0 INTERSECT SELECT 1", {"1", "1"}},
        {"SELECT a FROM n32 INTERSECT SELECT 'x'", {"a"}},
        {"SELECT a FROM n32 UNION SELECT b FROM n64", {"a", "5", "6", "7"}},
        {"SELECT a FROM n32 UNION ALL SELECT 8.0", {"a", "5", "6", "5", "8"}},
        {"SELECT 1.5 UNION SELECT 2", {"1.5", "1.5", "2"}},
        // A nested operation's one batch is an ordinary input.
        {"SELECT 7 UNION (SELECT a FROM t EXCEPT SELECT a FROM u)", {"7", "7", "3"}},
    });
    const QueryResult typed = run("SELECT a FROM n32 INTERSECT SELECT b FROM n64");
    EXPECT_EQ(std::get<QueryResult::Rows>(typed.value).schema.at(0).data_type, DataType::Int32);
}

TEST_F(SetOperationRoad, OrderByPositionsAndLeftNamesThenOffsetAndLimit) {
    expect_rows({
        {"SELECT a, b FROM t UNION SELECT a, x FROM u ORDER BY 2 DESC",
         {"a|b", "2|NULL", "1|z", "5|e", "3|c", "1|a"}},
        {"SELECT a, b FROM t UNION SELECT a, x FROM u ORDER BY 2",
         {"a|b", "1|a", "3|c", "5|e", "1|z", "2|NULL"}},
        // 0 and below pick the first column; ties keep the combined order.
        {"SELECT a, b FROM t UNION SELECT a, x FROM u ORDER BY 0",
         {"a|b", "1|a", "1|z", "2|NULL", "3|c", "5|e"}},
        {"SELECT a, b FROM t UNION SELECT a, x FROM u ORDER BY -3 DESC",
         {"a|b", "5|e", "3|c", "2|NULL", "1|a", "1|z"}},
        {"SELECT a, b FROM t UNION SELECT a, x FROM u ORDER BY A DESC, B DESC",
         {"a|b", "5|e", "3|c", "2|NULL", "1|z", "1|a"}},
        {"SELECT a FROM t UNION SELECT a FROM u UNION SELECT 4 ORDER BY a LIMIT 2 OFFSET 1", {"a", "2", "3"}},
        {"SELECT a FROM t UNION SELECT a FROM u UNION SELECT 4 ORDER BY a OFFSET 3", {"a", "4", "5"}},
        {"SELECT a FROM t UNION SELECT a FROM u UNION SELECT 4 ORDER BY a LIMIT 9",
         {"a", "1", "2", "3", "4", "5"}},
        {"SELECT a FROM t UNION SELECT a FROM u LIMIT 0", {"a"}},
        // Cut to nothing, still one batch of the left operand's columns.
        {"SELECT a, b FROM t UNION SELECT a, x FROM u ORDER BY a OFFSET 10", {"a|b"}},
    });
}

TEST_F(SetOperationRoad, RefusalsNameTheFault) {
    const std::pair<const char*, const char*> cases[] = {
        {"SELECT 1, 2 UNION SELECT 1, 2, 3",
         "SQL error: UNION operands must have the same column count (2 vs 3)"},
        {"SELECT 1 UNION SELECT 2 ORDER BY 2", "SQL error: ORDER BY position 2 is out of range in UNION"},
        {"SELECT a FROM t UNION SELECT x FROM u ORDER BY x",
         "SQL error: unknown ORDER BY column 'x' in UNION"},
        {"SELECT a FROM t UNION SELECT a FROM u ORDER BY a + 1",
         "SQL error: unsupported UNION ORDER BY expression: BinaryOp { left: Column { name: \"a\" }, op: "
         "Add, "
         "right: Literal { value: Int64(Some(1)) } }"},
        {"SELECT a FROM t UNION SELECT a FROM u ORDER BY t.a",
         "SQL error: unsupported UNION ORDER BY expression: QualifiedColumn { table: \"t\", column: \"a\" }"},
        {"SELECT a FROM t UNION SELECT a FROM u ORDER BY 'a'",
         "SQL error: unsupported UNION ORDER BY expression: Literal { value: VarChar(Some(\"a\")) }"},
        {"SELECT a FROM t UNION SELECT a FROM u LIMIT 'x'",
         "SQL error: expected integer literal for LIMIT/OFFSET"},
        // A right value the left column's type cannot hold exactly: refused even when its row is a
        // duplicate or cut by the LIMIT. An empty right operand appends nothing.
        {"SELECT a FROM n32 UNION SELECT 3000000000",
         "SQL error: cannot cast Int64(Some(3000000000)) to INT32"},
        {"SELECT a FROM n32 UNION ALL SELECT b * 1000000000 FROM n64",
         "SQL error: cannot cast Int64(Some(6000000000)) to INT32"},
        {"SELECT 6 UNION SELECT 6.5 LIMIT 1", "SQL error: cannot cast Float64(Some(6.5)) to INT64"},
        {"SELECT 1 UNION SELECT 'a'", "SQL error: cannot cast VarChar(Some(\"a\")) to INT64"},
        {"SELECT a FROM t UNION SELECT b FROM t", "SQL error: cannot cast VarChar(Some(\"c\")) to INT64"},
        {"SELECT b FROM t UNION SELECT a FROM t", "SQL error: cannot cast Int64(Some(3)) to VARCHAR"},
        {"SELECT a FROM n32 UNION SELECT b FROM n64 WHERE b > 100", "ok"},
        {"SELECT a FROM nosuch UNION SELECT a FROM u", "SQL error: table 'main.nosuch' does not exist"},
        {"SELECT a FROM t UNION SELECT a FROM nosuch", "SQL error: table 'main.nosuch' does not exist"},
        // An operand's fault is reported before a bad ORDER BY.
        {"SELECT 1 UNION SELECT 1, 2 ORDER BY 5",
         "SQL error: UNION operands must have the same column count (1 vs 2)"},
    };
    for (const auto& [sql, want] : cases) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(error_of(sql), want);
    }
}

// The thread sanitizer's frames are several times larger, and on the test's own stack its stack check refuses
// the chain with the nesting error well before 1000 levels; under it the chain stands 300 deep, on the same
// road (an even length, so the same rows).
#if defined(__SANITIZE_THREAD__)
constexpr int kChainLinks = 300;
#else
constexpr int kChainLinks = 1000;
#endif

TEST_F(SetOperationRoad, AChainAsDeepAsTheParserTakesRuns) {
    std::string chain = "SELECT 1";
    for (int i = 0; i < kChainLinks; ++i) chain += i % 2 == 0 ? " UNION SELECT 2" : " UNION ALL SELECT 1";
    // Each UNION folds the rows to {1, 2}, each UNION ALL adds a 1; the last is a UNION ALL.
    EXPECT_EQ(q(chain + " ORDER BY 1"), (Rows{"1", "1", "1", "2"}));
}

// ---- the combining step on prepared results

// A result of `schema` with one batch per column list.
QueryResult result_of(std::vector<ColumnDef> schema, std::vector<std::vector<ColumnArray>> batches) {
    std::vector<RecordBatch> out;
    for (std::vector<ColumnArray>& columns : batches) {
        out.push_back(RecordBatch::try_new(types::Schema{schema}, std::move(columns)));
    }
    return QueryResult::rows(std::move(schema), std::move(out));
}

// a INT64 = first, first + 1, ... in one batch.
QueryResult int64_result(std::size_t rows, std::int64_t first = 0) {
    types::Int64Array a;
    for (std::size_t i = 0; i < rows; ++i) a.values.push_back(first + static_cast<std::int64_t>(i));
    a.nulls = types::Bitmap::new_cleared(rows);
    std::vector<std::vector<ColumnArray>> batches(1);
    batches[0].emplace_back(std::move(a));
    return result_of({ColumnDef::make("a", DataType::Int64)}, std::move(batches));
}

std::uint64_t accounted(const QueryResult& r) {
    std::uint64_t total = 0;
    for (const RecordBatch& b : std::get<QueryResult::Rows>(r.value).batches)
        total += scan::batch_memory_size(b);
    return total;
}

constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

// The operator, ORDER BY, OFFSET and LIMIT of `sql` over the two results.
QueryResult combine(QueryResult left, QueryResult right, const char* sql, std::uint64_t limit = kNoLimit) {
    const parser::Statement s = std::move(parser::parse_sql(sql).at(0));
    return select_exec::combine_set_operands(std::move(left), std::move(right),
                                             *s.as_if<parser::Statement::Union>(), limit);
}

std::string combine_error(QueryResult left, QueryResult right, const char* sql,
                          std::uint64_t limit = kNoLimit) {
    return testing::display_error([&] { (void)combine(std::move(left), std::move(right), sql, limit); });
}

TEST(SetOperationCombine, InputsPastTheLimitFailAndInputsAtItPass) {
    // 2 x 2^21 INT64 rows hold just over 32 MiB with their null bitmaps.
    const std::uint64_t fallback = select_exec::result_memory_limit(common::config::ExecutionLimits{});
    EXPECT_EQ(combine_error(int64_result(1u << 21), int64_result(1u << 21), "SELECT 1 UNION ALL SELECT 1",
                            fallback),
              "resource busy: set operation exceeded memory limit of 32 MB; add filters or LIMIT");
    const std::uint64_t both = 2 * accounted(int64_result(1000));
    EXPECT_EQ(combine_error(int64_result(1000), int64_result(1000, 500), "SELECT 1 UNION SELECT 1", both),
              "ok");
    EXPECT_EQ(combine_error(int64_result(1000), int64_result(1000, 500), "SELECT 1 UNION SELECT 1", both - 1),
              "resource busy: set operation exceeded memory limit of 0 MB; add filters or LIMIT");
}

TEST(SetOperationCombine, ABatchWithoutColumnsIsSkippedAndCountsNoRows) {
    QueryResult left = int64_result(10);
    std::get<QueryResult::Rows>(left.value)
        .batches.push_back(RecordBatch::try_new_with_rows(std::make_shared<const types::Schema>(), {}, 3));
    const std::uint64_t both = 2 * accounted(int64_result(10));
    EXPECT_EQ(result_rows(combine(std::move(left), int64_result(10, 5), "SELECT 1 INTERSECT SELECT 1", both)),
              (Rows{"a", "5", "6", "7", "8", "9"}));
}

// One value per side in a column of its type; rows match exactly when their `key_from_scalar` forms do,
// the right value put in the left column's type where that holds it exactly.
TEST(SetOperationCombine, RowsMatchWhenTheirKeyFormsAreEqual) {
    using types::ScalarValue;
    using Floats = ScalarValue::FloatList;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        ScalarValue left, right;
        bool match;
    };
    const Case cases[] = {
        {ScalarValue::int32(5), ScalarValue::int64(5), true},
        {ScalarValue::int32(-5), ScalarValue::int64(-5), true},
        {ScalarValue::uint64(5), ScalarValue::int64(5), true},
        {ScalarValue::uint64(1ull << 63), ScalarValue::int64(std::numeric_limits<std::int64_t>::min()),
         false},
        {ScalarValue::float32(0.5f), ScalarValue::float64(0.5), true},
        {ScalarValue::float64(-0.0), ScalarValue::float64(0.0), true},
        {ScalarValue::float64(nan), ScalarValue::float32(std::numeric_limits<float>::quiet_NaN()), true},
        {ScalarValue::decimal(100), ScalarValue::int64(100), true},
        {ScalarValue::date(5), ScalarValue::int32(5), false},
        {ScalarValue::boolean(true), ScalarValue::int64(1), false},
        {ScalarValue::varchar("ab"), ScalarValue::varchar("ab"), true},
        {ScalarValue::varchar("ab"), ScalarValue::varchar("abc"), false},
        {ScalarValue::varchar("a"), ScalarValue::blob(ScalarValue::Bytes{'a'}), false},
        {ScalarValue::null(DataType::Int32), ScalarValue::null(DataType::UInt64), true},
        {ScalarValue::null(DataType::VarChar), ScalarValue::varchar(""), false},
        {ScalarValue::vector(Floats{1.0f, -0.0f}), ScalarValue::vector(Floats{1.0f, 0.0f}), true},
        {ScalarValue::vector(Floats{1.0f}), ScalarValue::vector(Floats{1.0f, 0.0f}), false},
    };
    auto one = [](const ScalarValue& v) {
        std::vector<std::vector<ColumnArray>> batches(1);
        batches[0].push_back(ColumnArray::new_empty(v.data_type()));
        batches[0][0].push_scalar(v);
        return result_of({ColumnDef::make("a", v.data_type())}, std::move(batches));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.left.debug() + " vs " + c.right.debug());
        ASSERT_EQ(eval::key_from_scalar(c.left) == eval::key_from_scalar(c.right), c.match);
        const QueryResult out = combine(one(c.left), one(c.right), "SELECT 1 INTERSECT SELECT 1");
        EXPECT_EQ(result_rows(out).size(), c.match ? 2u : 1u);
    }
    // The right value takes the left column's type first, so a NULL of any type meets a NULL.
    const ScalarValue text_null = ScalarValue::null(DataType::VarChar);
    ASSERT_NE(eval::key_from_scalar(text_null), eval::key_from_scalar(ScalarValue::null(DataType::Int64)));
    EXPECT_EQ(result_rows(combine(one(text_null), one(ScalarValue::null(DataType::Int64)),
                                  "SELECT 1 INTERSECT SELECT 1"))
                  .size(),
              2u);
}

TEST(SetOperationCombine, ACancelledQueryFailsBeforeItsFirstBatch) {
    const auto token = common::query_cancel::CancelToken::create(0);
    common::query_cancel::ScopedCurrent current(token);
    token->cancel_disconnected();
    EXPECT_EQ(combine_error(int64_result(10), int64_result(10), "SELECT 1 INTERSECT SELECT 1"),
              "SQL error: query cancelled because the client disconnected");
}

TEST(SetOperationCombine, KeysMetAgainInLaterBatchesAreDuplicates) {
    // Rows (v % 700, text of v % 350) for v in [from, to), `per_batch` rows a batch: 700 distinct rows.
    auto side = [](std::int64_t from, std::int64_t to, std::size_t per_batch) {
        std::vector<std::vector<ColumnArray>> batches;
        for (std::int64_t v = from; v < to;) {
            types::Int64Array a;
            types::VarCharArray s;
            for (std::size_t i = 0; i < per_batch && v < to; ++i, ++v) {
                a.values.push_back(v % 700);
                s.data.push_str(std::to_string(v % 350));
            }
            a.nulls = types::Bitmap::new_cleared(a.values.size());
            s.nulls = types::Bitmap::new_cleared(a.values.size());
            batches.emplace_back();
            batches.back().emplace_back(std::move(a));
            batches.back().emplace_back(std::move(s));
        }
        return result_of({ColumnDef::make("a", DataType::Int64), ColumnDef::make("s", DataType::VarChar)},
                         std::move(batches));
    };
    const Rows rows =
        result_rows(combine(side(0, 5000, 333), side(4000, 9000, 77), "SELECT 1 UNION SELECT 1"));
    ASSERT_EQ(rows.size(), 701u);
    EXPECT_EQ(rows[1], "0|0");
    EXPECT_EQ(rows[700], "699|349");
    EXPECT_EQ(result_rows(combine(side(0, 5000, 333), side(0, 699, 50), "SELECT 1 EXCEPT SELECT 1")),
              (Rows{"a|s", "699|349"}));
}

}  // namespace
}  // namespace korvel::sql::execution::engine

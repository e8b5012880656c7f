/*
 * Checks SchemaAdapterExec, which gives each child batch the columns that the plan expects.
 * Columns are found by name, ignoring case, or by a former name, and a column that is not found
 * becomes NULLs of the expected type. A batch that already fits keeps its schema object, while a
 * found column of another type is an error. null_rows and null_column, which build all-NULL
 * columns, are tested on their own. The last test shows that IN lists do not pass through the
 * adapter.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "operators_test_util.h"
#include "sql/execution/operators/scan.h"
#include "sql/execution/operators/schema_adapter.h"

namespace korvel::sql::execution::operators {
namespace {

using namespace testing;

ColumnDef sa_named(std::string name, DataType t, std::vector<std::string> former = {}) {
    ColumnDef d = sc_def(std::move(name), t);
    // Former names matter on the child's side: its column z lists c, so a plan that asks for c
    // finds z.
    d.previous_names = std::move(former);
    return d;
}

TEST(SchemaAdapterExec, ReshapesEachBatchToTheExpectedColumns) {
    // The child's batch: (B INT64, a VARCHAR, old_c INT64 formerly named c).
    const std::vector<ColumnDef> child = {sa_named("B", DataType::Int64), sa_named("a", DataType::VarChar),
                                          sa_named("z", DataType::Int64, {"c"})};
    const RecordBatch in = sc_batch(
        child, {sc_int64s({1, 2, 3}), sc_texts({"x", "y", std::nullopt}), sc_int64s({7, std::nullopt, 9})});
    // `from`: the child column each output column holds, -1 for all NULL.
    struct Case {
        const char* name;
        std::vector<ColumnDef> expected;
        std::vector<int> from;
    };
    // The missing q must come out as a DATE column, not as NULLs of some default type. In the last
    // case b and B are both fed by the child's single column B, so its values must still be there
    // for the second one.
    const Case cases[] = {
        {"reordered, found ignoring case",
         {sa_named("a", DataType::VarChar), sa_named("b", DataType::Int64)},
         {1, 0}},
        {"a missing column is NULL",
         {sa_named("a", DataType::VarChar), sa_named("q", DataType::Date)},
         {1, -1}},
        {"found through a former name", {sa_named("c", DataType::Int64)}, {2}},
        {"one column twice", {sa_named("b", DataType::Int64), sa_named("B", DataType::Int64)}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t pulls = 0;
        SchemaAdapterExec adapter(
            c.expected, std::make_unique<ScriptedChild>(std::vector<RecordBatch>{in}, std::nullopt, &pulls));
        const std::optional<RecordBatch> out = adapter.next_batch();
        ASSERT_TRUE(out);
        // The output is checked against the expected definitions, so the child's B comes out under
        // the name b when the plan spells it that way.
        op_expect_columns(*out, in, c.expected, c.from);
        EXPECT_FALSE(adapter.next_batch());
        // One pull brings the batch and the second finds the end; the adapter does not read ahead
        // during the first call.
        EXPECT_EQ(pulls, 2u);
    }
}

TEST(SchemaAdapterExec, NullRowsReadAsNullsOfTheirTypeInEveryForm) {
    // Integer-like types come as runs of no value, the others as plain columns; both read as NULLs,
    // materialise to a plain column of their type, and append to a plain column.
    for (const DataType t : {DataType::Int64, DataType::Int32, DataType::Date, DataType::Timestamp, DataType::Decimal,
                             DataType::Float64, DataType::VarChar, DataType::Bool}) {
        SCOPED_TRACE(types::data_type_sql_name(t));
        // Zero rows must still give a column of the right type, since a batch can be empty.
        for (const std::size_t rows : {std::size_t{0}, std::size_t{1}, std::size_t{130}}) {
            const ColumnArray c = null_rows(t, rows);
            EXPECT_EQ(c.data_type(), t);
            EXPECT_EQ(c.len(), rows);
            EXPECT_EQ(c.non_null_count(), 0u);
            for (std::size_t r = 0; r < rows; ++r) ASSERT_TRUE(c.is_null(r));
            const ColumnArray& plain = c.materialized();
            EXPECT_EQ(plain.form(), types::ColumnForm::Plain);
            EXPECT_EQ(plain.len(), rows);
            EXPECT_EQ(plain.non_null_count(), 0u);
            // The target already holds two NULLs, so extend is tested on a column that is not
            // empty: 130 more rows make 132, still without a value.
            ColumnArray grown = null_column(t, 2);
            grown.extend(c);
            EXPECT_EQ(grown.len(), rows + 2);
            EXPECT_EQ(grown.non_null_count(), 0u);
            // With zero rows, rows - 1 would wrap around to the largest size_t, and there is no
            // last row to read.
            if (rows > 0) {
                EXPECT_TRUE(c.scalar(rows - 1).is_null());
            }
        }
    }
}

TEST(SchemaAdapterExec, PassesAShapedBatchUntouched) {
    // Names exact and types equal: other attributes of the definitions do not matter.
    ColumnDef planned = sc_def("x", DataType::Int64);
    // Flipping the flag makes the definition differ from what sc_def returns, whichever default
    // that has.
    planned.nullable = !planned.nullable;
    const RecordBatch in = op_ints(4);
    std::size_t pulls = 0;
    SchemaAdapterExec adapter(
        {planned}, std::make_unique<ScriptedChild>(std::vector<RecordBatch>{in}, std::nullopt, &pulls));
    const std::optional<RecordBatch> out = adapter.next_batch();
    ASSERT_TRUE(out);
    // Comparing pointers shows that the batch kept its own schema object; an equal schema rebuilt
    // from planned would not pass.
    EXPECT_EQ(out->schema_ptr(), in.schema_ptr());

    // No columns on either side; the batch keeps its rows.
    const RecordBatch bare = RecordBatch::try_new_with_rows(std::make_shared<const types::Schema>(), {}, 5);
    SchemaAdapterExec none(
        {}, std::make_unique<ScriptedChild>(std::vector<RecordBatch>{bare}, std::nullopt, &pulls));
    const std::optional<RecordBatch> kept = none.next_batch();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->num_rows(), 5u);
    // A batch without columns gets NULL columns of its row count.
    SchemaAdapterExec filled(
        {sc_def("x", DataType::Int64)},
        std::make_unique<ScriptedChild>(std::vector<RecordBatch>{bare}, std::nullopt, &pulls));
    const std::optional<RecordBatch> nulls = filled.next_batch();
    ASSERT_TRUE(nulls);
    EXPECT_EQ(nulls->num_rows(), 5u);
    EXPECT_EQ(nulls->columns()[0].non_null_count(), 0u);
}

TEST(SchemaAdapterExec, FailsOnAFoundColumnOfAnotherTypeAndPassesChildErrors) {
    std::size_t pulls = 0;
    // x fits, but a is found as VARCHAR where the plan says INT64. The adapter neither casts the
    // column nor replaces it with NULLs; it raises an Internal error. The message counts columns
    // from 0, so a is column 1.
    const RecordBatch in = sc_batch({sc_def("x", DataType::Int64), sc_def("a", DataType::VarChar)},
                                    {sc_int64s({1}), sc_texts({"t"})});
    SchemaAdapterExec wrong(
        {sc_def("x", DataType::Int64), sc_def("a", DataType::Int64)},
        std::make_unique<ScriptedChild>(std::vector<RecordBatch>{in}, std::nullopt, &pulls));
    try {
        (void)wrong.next_batch();
        FAIL() << "accepted";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Internal);
        EXPECT_EQ(e.message(), "type mismatch at column 1: schema says INT64 but array is VARCHAR");
    }

    // The child has no batches, so the first pull already meets the scripted error. It keeps its
    // Storage kind, which sets it apart from the Internal kind of the adapter's own type mismatch.
    SchemaAdapterExec failing(
        {sc_def("x", DataType::Int64)},
        std::make_unique<ScriptedChild>(std::vector<RecordBatch>{}, DbError::storage("disk gone"), &pulls));
    try {
        (void)failing.next_batch();
        FAIL() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Storage);
        EXPECT_EQ(e.message(), "disk gone");
    }
}

// A join's IN list stops at the adapter, even above a scan that would take it.
TEST(SchemaAdapterExec, RefusesInListFiltersWhateverLiesBelow) {
    const std::vector<ColumnDef> cols = sc_int64_columns({"k"});
    // has_order makes the scan below a materialized one, whose spec can be inspected for lists at
    // the end.
    scan::ScanSpec ordered;
    ordered.table_name = "t";
    ordered.schema = cols;
    ordered.has_order = true;
    auto scan =
        std::make_unique<ScanExec>(ScanExec::create(ordered, scan::ScanStorage{}, cols, sc_meta(cols), "db"));
    // Taken before the scan moves into the adapter. Moving a unique_ptr does not move the object,
    // so the pointer stays valid as long as the adapter lives.
    const ScanExec* below = scan.get();
    SchemaAdapterExec adapter(cols, std::move(scan));
    // The scan is unread and the list is not empty, so the scan alone would accept it; the refusal
    // is the adapter's. A list names its column by position, and the adapter can reorder columns,
    // so a position above it need not mean the same column below.
    EXPECT_FALSE(adapter.push_in_list_filter({0, {ScalarValue::int64(1)}}));
    // The return value alone would not show whether the list had been passed down, so the scan's
    // spec is checked as well.
    EXPECT_TRUE(below->materialized()->spec.in_lists.empty());
}

}  // namespace
}  // namespace korvel::sql::execution::operators

/*
 * Checks how a record batch is validated on construction and how new batches are derived from it
 * by selecting, filtering, slicing and taking shared rows. `schema_of` and the column fixtures
 * supply the inputs, and `sample_batch` pairs a plain column with a gathered view so that a
 * derivation can be checked on both layouts. Besides the rows, the tests look at what is shared:
 * derived batches point to the same schema, and an identity selection keeps a view's chunks. Small
 * tests of mask positions, empty arrays per schema and schema printing sit in between. The last
 * group covers row counts, including those of batches with no columns at all.
 */
#include "types/record_batch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.h"

#include "types/column_fixtures.h"
#include "types/column_views.h"
#include "types/scalar_value.h"

namespace korvel::types {
namespace {

using fixtures::column_of;
using fixtures::dictionary_column;
using fixtures::gathered;
using fixtures::int32_column;
using fixtures::int64_column;
using fixtures::nulls_at;
using fixtures::rows_of;
using fixtures::varchar_column;

// Names the columns by position, c0, c1 and so on, so schemas built from the same type list have
// the same column names.
Schema schema_of(std::vector<DataType> types) {
    Schema s;
    for (std::size_t k = 0; k < types.size(); ++k)
        s.columns.push_back(ColumnDef::make(fmt::format("c{}", k), types[k]));
    return s;
}

std::vector<ColumnArray> columns_of(std::vector<ColumnArray> c) {
    return c;
}

TEST(RecordBatchTryNew, ReportsTheFirstFailedCheck) {
    struct Case {
        const char* name;
        std::vector<DataType> schema;
        std::vector<ColumnArray> columns;
        std::string message;
    };
    std::vector<Case> cases;
    // Each case breaks more than one rule where it can, so the message reveals the order of the
    // checks. Here the count, the first type and the lengths are all wrong, and the count must
    // win.
    cases.push_back({"count before types",
                     {DataType::Int64, DataType::VarChar, DataType::Bool},
                     columns_of({int32_column({1}), int32_column({1, 2})}),
                     "column count mismatch: schema has 3 columns but got 2 arrays"});
    // Column 1 has both the wrong type and 5 rows against 4; the type is reported.
    cases.push_back({"types before lengths",
                     {DataType::Int64, DataType::Int64},
                     columns_of({int64_column({1, 2, 3, 4}), int32_column({1, 2, 3, 4, 5})}),
                     "type mismatch at column 1: schema says INT64 but array is INT32"});
    cases.push_back({"no schema, one array",
                     {},
                     columns_of({int64_column({})}),
                     "column count mismatch: schema has 0 columns but got 1 arrays"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            RecordBatch::try_new(schema_of(c.schema), std::move(c.columns));
            ADD_FAILURE() << "expected an error";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Internal);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(RecordBatchTryNew, LengthMismatchNamesTheCallerAndTheColumn) {
    // Captured once and passed in explicitly, so the expected message can be built from the same
    // file and line.
    const auto where = std::source_location::current();
    try {
        RecordBatch::try_new(schema_of({DataType::Int64, DataType::Int64}),
                             columns_of({int64_column({1, 2, 3, 4}), int64_column({1, 2, 3, 4, 5})}), where);
        FAIL() << "expected an error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Internal);
        EXPECT_EQ(e.message(),
                  fmt::format("column length mismatch at {}:{}: column 0 has 4 rows but column 1 "
                              "has 5 rows",
                              where.file_name(), where.line()));
    }
}

TEST(RecordBatchTryNew, AcceptsViewsUnderTheirDataType) {
    auto source = std::make_shared<const ColumnArray>(int64_column({10, 20, 30}));
    std::vector<ColumnArray> cols;
    // Codes 1, 0, 1 read as "b", "a", "b". The schema check goes by data type, so each of the
    // three views passes under the type of the values it yields.
    cols.push_back(dictionary_column({"a", "b"}, {1, 0, 1}));
    cols.push_back(ColumnArray::new_run_length({{7, 3}}, DataType::Int32, Bitmap(), 3));
    cols.push_back(gathered(DataType::Int64, {{source, {2, 1, 0}}}));
    const RecordBatch b = RecordBatch::try_new(
        schema_of({DataType::VarChar, DataType::Int32, DataType::Int64}), std::move(cols));
    EXPECT_EQ(b.num_rows(), 3u);
    EXPECT_EQ(b.columns()[0].scalar(0), ScalarValue::varchar("b"));
}

// With no columns to ask, `try_new` gives a batch of zero rows. NULL rows count like others.
TEST(RecordBatch, RowCountComesFromTheFirstColumn) {
    EXPECT_EQ(RecordBatch::try_new(Schema{}, {}).num_rows(), 0u);
    EXPECT_EQ(
        RecordBatch::try_new(schema_of({DataType::Int32}), columns_of({int32_column({1, std::nullopt})}))
            .num_rows(),
        2u);
}

// Three rows: (1, w), (NULL, y), (3, x). The text column gathers source rows 3 and 1 in one chunk
// and row 0 in a second, so row order differs from source order and crosses a chunk border; "z" is
// never used.
RecordBatch sample_batch() {
    auto source = std::make_shared<const ColumnArray>(varchar_column({"x", "y", "z", "w"}));
    std::vector<ColumnArray> cols;
    cols.push_back(int32_column({1, std::nullopt, 3}));
    cols.push_back(gathered(DataType::VarChar, {{source, {3, 1}}, {source, {0}}}));
    return RecordBatch::try_new(schema_of({DataType::Int32, DataType::VarChar}), std::move(cols));
}

TEST(RecordBatchSelect, IdentityCopiesAndKeepsViewsShared) {
    const RecordBatch b = sample_batch();
    (void)b.columns()[1].materialized();  // fill the source view's caches
    (void)b.columns()[1].null_bitmap();
    const RecordBatch copy = RecordBatch::select(Selection{{0, 1, 2}}, b);
    EXPECT_EQ(copy.schema(), b.schema());
    EXPECT_EQ(rows_of(copy.columns()[0]), rows_of(b.columns()[0]));
    const Gathered& g = copy.columns()[1].as<Gathered>();
    // Compares the chunk pointers, not their contents: the copy must share the chunks rather than
    // rebuild them.
    EXPECT_EQ(g.chunks, b.columns()[1].as<Gathered>().chunks);
    EXPECT_EQ(g.row_count, 3u);
    // The source view's caches were filled above, yet the copy starts with empty ones and has to
    // compute its own when asked.
    EXPECT_EQ(g.plain.get(), nullptr);
    EXPECT_EQ(g.null_cache.get(), nullptr);
}

TEST(RecordBatchSelect, OtherSelectionsTakeRows) {
    const RecordBatch b = sample_batch();
    // As long as the batch but not the identity, so length alone must not trigger the copying
    // path. Positions may repeat and come in any order, and the gathered column comes out as a
    // plain array.
    const RecordBatch picked = RecordBatch::select(Selection{{2, 0, 0}}, b);
    EXPECT_EQ(picked.num_rows(), 3u);
    EXPECT_EQ(rows_of(picked.columns()[0]), rows_of(int32_column({3, 1, 1})));
    EXPECT_TRUE(picked.columns()[1].is<VarCharArray>());
    EXPECT_EQ(rows_of(picked.columns()[1]), rows_of(varchar_column({"x", "w", "w"})));

    // An empty selection drops the rows but keeps the schema and both columns.
    const RecordBatch none = RecordBatch::select(Selection{}, b);
    EXPECT_EQ(none.num_rows(), 0u);
    EXPECT_EQ(none.schema(), b.schema());
    EXPECT_EQ(none.columns().size(), 2u);

    // A prefix of the identity is not the identity.
    EXPECT_EQ(rows_of(RecordBatch::select(Selection{{0, 1}}, b).columns()[0]),
              rows_of(int32_column({1, std::nullopt})));
}

TEST(RecordBatchTakeShared, ComposesViewsAndTakesPlainColumns) {
    const RecordBatch b = sample_batch();
    const auto rows = std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{0, 2});
    // The plain column is copied into a new plain array, while the view stays a view with its
    // positions composed: rows 0 and 2 of the batch map to source rows 3 and 0, which read "w" and
    // "x".
    const RecordBatch t = b.take_shared(rows);
    EXPECT_EQ(t.num_rows(), 2u);
    EXPECT_TRUE(t.columns()[0].is<Int32Array>());
    EXPECT_EQ(rows_of(t.columns()[0]), rows_of(int32_column({1, 3})));
    ASSERT_TRUE(t.columns()[1].is<Gathered>());
    EXPECT_EQ(rows_of(t.columns()[1]), rows_of(varchar_column({"w", "x"})));
}

TEST(Selection, TruePositionsListsNonZeroBytesInOrder) {
    const std::vector<std::uint8_t> mask{0, 1, 1, 0};
    EXPECT_EQ(selection::true_positions(mask), (std::vector<std::uint32_t>{1, 2}));
    // A byte counts as set when it is non-zero, so 7 and 255 select their rows just as 1 does.
    const std::vector<std::uint8_t> wide{7, 0, 255};
    EXPECT_EQ(selection::true_positions(wide), (std::vector<std::uint32_t>{0, 2}));
    EXPECT_TRUE(selection::true_positions({}).empty());
}

TEST(Schema, BuildsEmptyArraysPerColumnType) {
    const Schema s = schema_of({DataType::VarChar, DataType::Float64, DataType::Vector});
    const auto empty = Schema::empty_arrays(s.columns);
    const auto sized = Schema::arrays_with_capacity(s.columns, 16);
    ASSERT_EQ(empty.size(), 3u);
    ASSERT_EQ(sized.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(empty[k].data_type(), s.columns[k].data_type);
        EXPECT_EQ(sized[k].data_type(), s.columns[k].data_type);
        EXPECT_EQ(sized[k].len(), 0u);
    }
    // Reserving may allocate more than asked for, so the capacity is only bounded from below.
    EXPECT_GE(sized[1].as<Float64Array>().values.capacity(), 16u);
}

TEST(Schema, DebugListsItsColumns) {
    EXPECT_EQ(Schema{}.debug(), "Schema { columns: [] }");
    const Schema s = schema_of({DataType::Int64, DataType::Bool});
    // The expected text is assembled from the columns' own `debug` output, so this test fixes only
    // the frame and the separator, not how a single column prints.
    EXPECT_EQ(s.debug(), "Schema { columns: [" + s.columns[0].debug() + ", " + s.columns[1].debug() + "] }");
}

}  // namespace
}  // namespace korvel::types

namespace korvel::types {
namespace {

// A batch without columns (what COUNT(*) reads) keeps its row count through every derivation, and
// derived batches share the schema instead of copying it.
TEST(RecordBatchRows, ZeroColumnBatchKeepsItsRows) {
    const auto schema = std::make_shared<const Schema>();
    // There is no column to derive a length from, so the count of 5 has to be passed in and
    // carried by the batch itself.
    const RecordBatch b = RecordBatch::try_new_with_rows(schema, {}, 5);
    EXPECT_EQ(b.num_rows(), 5u);
    EXPECT_EQ(RecordBatch::select(Selection{{0, 1, 2, 3, 4}}, b).num_rows(), 5u);
    // The new count is the number of selected positions, so a repeated row counts twice.
    EXPECT_EQ(RecordBatch::select(Selection{{4, 4}}, b).num_rows(), 2u);
    const auto rows = std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{0, 1, 2, 3, 4});
    EXPECT_EQ(b.take_shared(rows).num_rows(), 5u);
    EXPECT_EQ(b.filter(std::vector<std::uint8_t>{1, 1, 1, 1, 1}).num_rows(), 5u);
    // The result counts non-zero marks, two here, and this mask has only four entries for five
    // rows.
    EXPECT_EQ(b.filter(std::vector<std::uint8_t>{0, 2, 0, 1}).num_rows(), 2u);
    EXPECT_EQ(b.slice(1, 4).num_rows(), 3u);
    EXPECT_EQ(b.take_shared(rows).schema_ptr().get(), schema.get());
    // Position 5 is one past the last row. It is refused even though there is no column whose
    // lookup could fail.
    EXPECT_THROW((void)RecordBatch::select(Selection{{5}}, b), InternalFault);
}

// Row 0 is dropped and the NULL of row 1 moves to the front with its null bit. The schema check
// compares addresses, so an equal copy of the schema would not pass.
TEST(RecordBatchRows, FilterKeepsMarkedRowsOfEveryColumn) {
    const RecordBatch b = sample_batch();
    const RecordBatch f = b.filter(std::vector<std::uint8_t>{0, 1, 1});
    EXPECT_EQ(f.num_rows(), 2u);
    EXPECT_EQ(f.schema_ptr().get(), b.schema_ptr().get());
    EXPECT_EQ(rows_of(f.columns()[0]), rows_of(int32_column({std::nullopt, 3})));
    // A row count that the columns do not have is refused like any other length mismatch.
    EXPECT_THROW((void)RecordBatch::try_new_with_rows(b.schema_ptr(), ColumnArray::clone_vec(b.columns()), 2),
                 DbError);
}

TEST(RecordBatchRows, SliceCutsEveryColumnToTheRange) {
    const RecordBatch b = sample_batch();  // rows (1, w), (NULL, y), (3, x)
    struct Case {
        const char* name;
        std::size_t start;
        std::size_t end;
        std::vector<std::optional<std::int32_t>> ints;
        std::vector<const char*> texts;
    };
    // Ranges are half-open. The empty range 3 to 3 starts right behind the last row and is still
    // valid.
    const Case cases[] = {
        {"inside", 1, 3, {std::nullopt, 3}, {"y", "x"}},
        {"whole", 0, 3, {1, std::nullopt, 3}, {"w", "y", "x"}},
        {"nothing", 3, 3, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordBatch out = b.slice(c.start, c.end);
        EXPECT_EQ(out.schema_ptr().get(), b.schema_ptr().get());
        EXPECT_EQ(out.num_rows(), c.ints.size());
        EXPECT_EQ(rows_of(out.columns()[0]), rows_of(int32_column(c.ints)));
        // The literals are turned into optional strings because that is the row type handed to
        // `varchar_column`; none of them is NULL.
        std::vector<std::optional<std::string>> texts(c.texts.begin(), c.texts.end());
        EXPECT_EQ(rows_of(out.columns()[1]), rows_of(varchar_column(texts)));
    }
    EXPECT_THROW((void)b.slice(2, 4), InternalFault);
    // A start beyond the end is an error for `slice`, unlike `extend_from_range` on a column,
    // which treats it as empty.
    EXPECT_THROW((void)b.slice(2, 1), InternalFault);
}

}  // namespace
}  // namespace korvel::types

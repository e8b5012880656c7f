/*
 * Pins down how a column grows through `append`, `extend` and `extend_from_range`: which types are
 * refused, where bytes, offsets and null bits land, and what becomes of views on either side. The
 * usual pattern is to build a receiver and an argument, run the operation, and compare `rows_of`
 * the receiver with `rows_of` a plain column holding the expected values. That comparison is about
 * rows, so tests that care about layout look at the array type, offsets or bitmap directly.
 * Mismatched types surface as `DbError`, a range past the argument's end as `InternalFault`.
 */
#include <functional>

#include <gtest/gtest.h>

#include "base/error.h"

#include "types/column_fixtures.h"
#include "types/column_array.h"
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

// Grows an empty column one scalar at a time; a missing row goes through the same
// `ScalarValue::vector` call and ends up as a NULL row, while an empty vector stays a real value.
ColumnArray vector_column(std::vector<std::optional<std::vector<float>>> rows) {
    ColumnArray c = ColumnArray::new_empty(DataType::Vector);
    for (auto& r : rows) c.push_scalar(ScalarValue::vector(r));
    return c;
}

TEST(ColumnAppend, RefusesOtherDataTypesAndAppendsNothing) {
    using Op = std::function<void(ColumnArray&, ColumnArray)>;
    // The argument comes in by value so that one signature fits all three operations: `append`
    // consumes its argument, the other two only read it.
    const Op append = [](ColumnArray& a, ColumnArray b) { a.append(std::move(b)); };
    const Op extend = [](ColumnArray& a, ColumnArray b) { a.extend(b); };
    const Op range = [](ColumnArray& a, ColumnArray b) { a.extend_from_range(b, 0, b.len()); };
    struct Case {
        const char* name;
        Op op;
        ColumnArray receiver;
        ColumnArray other;
        const char* message;
    };
    std::vector<Case> cases;
    cases.push_back({"append varchar to int32", append, int32_column({1}), varchar_column({"a"}),
                     "cannot append VARCHAR to a different column type"});
    cases.push_back({"append blob to varchar", append, varchar_column({"a"}),
                     column_of(DataType::Blob, {ScalarValue::blob(ScalarValue::Bytes{1})}),
                     "cannot append BLOB to a different column type"});
    cases.push_back({"append vector to int64", append, int64_column({1}),
                     vector_column({std::vector<float>{1}}),
                     "cannot append VECTOR to a different column type"});
    // The wording depends on the incoming type. VARCHAR, BLOB and VECTOR arguments to `append`
    // gave "cannot append" above; from here on the message names the receiver first and then the
    // argument, for `append` as well as for the extending calls.
    cases.push_back({"append int32 to varchar", append, varchar_column({"a"}), int32_column({1}),
                     "cannot extend VARCHAR with INT32"});
    cases.push_back({"append int64 to decimal", append,
                     column_of(DataType::Decimal, {ScalarValue::decimal(5)}), int64_column({5}),
                     "cannot extend DECIMAL with INT64"});
    // Views are reported by data type, not by layout, so a dictionary shows up as VARCHAR and the
    // run-length column below as INT64.
    cases.push_back({"extend int32 with dictionary", extend, int32_column({1}),
                     dictionary_column({"a"}, {0}, Bitmap()), "cannot extend INT32 with VARCHAR"});
    cases.push_back({"range of run-length int64 onto int32", range, int32_column({1}),
                     ColumnArray::new_run_length({{1, 2}}, DataType::Int64, Bitmap(), 2),
                     "cannot extend INT32 with INT64"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Snapshot taken before the call, because the check after the catch must show that a
        // refused operation left no partial rows behind.
        const auto before = rows_of(c.receiver);
        try {
            c.op(c.receiver, std::move(c.other));
            // A non-fatal failure keeps the loop going, so the receiver check below and the
            // remaining cases still run.
            ADD_FAILURE() << "expected an error";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Internal);
            EXPECT_EQ(e.message(), c.message);
        }
        EXPECT_EQ(rows_of(c.receiver), before);
    }
}

// The emptiness of the range has to be decided before the types are compared, since VARCHAR onto
// INT32 would otherwise throw. A start beyond the end, as in 2 to 1, also counts as empty here.
TEST(ColumnAppend, EmptyRangeSucceedsWhateverTheTypes) {
    ColumnArray a = int32_column({1});
    a.extend_from_range(varchar_column({"a", "b"}), 1, 1);
    a.extend_from_range(varchar_column({"a", "b"}), 2, 1);
    EXPECT_EQ(rows_of(a), rows_of(int32_column({1})));
}

TEST(ColumnAppend, VarCharAppendRebasesOffsetsBehindTheBytes) {
    ColumnArray a = varchar_column({"abc"});
    ColumnArray b = varchar_column({"de", "f"});
    // Offsets hold one entry more than there are rows. On append the argument's leading 0 is
    // dropped and the others shift by the 3 bytes already present, so 2 and 3 become 5 and 6.
    ASSERT_EQ(b.as<VarCharArray>().data.offsets, (std::vector<std::uint32_t>{0, 2, 3}));
    a.append(std::move(b));
    const auto& v = a.as<VarCharArray>();
    EXPECT_EQ(v.data.offsets, (std::vector<std::uint32_t>{0, 3, 5, 6}));
    EXPECT_EQ(std::string(v.data.bytes.begin(), v.data.bytes.end()), "abcdef");
    EXPECT_EQ(v.nulls.len(), 3u);
}

TEST(ColumnAppend, ViewsAreReadThroughTheirPlainRows) {
    Bitmap nulls = Bitmap::new_cleared(3);
    nulls.set(1);
    ColumnArray a = varchar_column({"x"});
    // Code 1 reads as "q", row 1 is NULL whatever its code, and code 5 lies outside the two-entry
    // dictionary and reads as an empty string that is not NULL.
    a.extend(dictionary_column({"p", "q"}, {1, 0, 5}, nulls));
    EXPECT_EQ(rows_of(a), rows_of(varchar_column({"x", "q", std::nullopt, ""})));

    Bitmap rl_nulls = Bitmap::new_cleared(3);
    rl_nulls.set(0);
    ColumnArray b = int64_column({4});
    // Runs cover only the rows that are not NULL: three rows with row 0 NULL leave two for the run
    // {9, 2}, giving NULL, 9, 9.
    b.extend(ColumnArray::new_run_length({{9, 2}}, DataType::Int64, rl_nulls, 3));
    EXPECT_EQ(rows_of(b), rows_of(int64_column({4, std::nullopt, 9, 9})));

    auto source = std::make_shared<const ColumnArray>(int64_column({1, std::nullopt, 3}));
    ColumnArray c = int64_column({});
    // Source rows 2 and 1 add 3 and NULL. The range in the next call counts rows of the view, so 1
    // to 3 adds NULL and 3.
    c.append(gathered(DataType::Int64, {{source, {2, 1}}}));
    c.extend_from_range(gathered(DataType::Int64, {{source, {0, 1, 2}}}), 1, 3);
    EXPECT_EQ(rows_of(c), rows_of(int64_column({3, std::nullopt, std::nullopt, 3})));
}

// A receiving view is turned into a plain array before the types are checked. The refused `extend`
// therefore changes the layout of `g` but not its rows, which still hold the single value 2.
TEST(ColumnAppend, ReceivingViewIsPlainAfterwardsEvenOnFailure) {
    auto source = std::make_shared<const ColumnArray>(int32_column({1, 2}));
    ColumnArray g = gathered(DataType::Int32, {{source, {1}}});
    EXPECT_THROW(g.extend(varchar_column({"a"})), DbError);
    EXPECT_TRUE(g.is<Int32Array>());
    EXPECT_EQ(rows_of(g), rows_of(int32_column({2})));

    ColumnArray rl = ColumnArray::new_run_length({{5, 2}}, DataType::Int32, Bitmap(), 2);
    rl.extend_from_range(int32_column({7, 8}), 1, 2);
    EXPECT_TRUE(rl.is<Int32Array>());
    EXPECT_EQ(rows_of(rl), rows_of(int32_column({5, 5, 8})));
}

TEST(ColumnAppend, RangeCopiesRowsWithTheirNullBits) {
    struct Case {
        const char* name;
        ColumnArray other;
        ColumnArray receiver;
    };
    std::vector<Case> cases;
    cases.push_back({"int64", int64_column({0, 1, 2, std::nullopt, 4, 5}), int64_column({9})});
    cases.push_back(
        {"varchar", varchar_column({"a", "b", "cc", std::nullopt, "eee", "f"}), varchar_column({"z"})});
    cases.push_back(
        {"blob",
         column_of(DataType::Blob,
                   {ScalarValue::blob(ScalarValue::Bytes{0}), ScalarValue::blob(ScalarValue::Bytes{1}),
                    ScalarValue::blob(ScalarValue::Bytes{2, 2}), ScalarValue::null(DataType::Blob),
                    ScalarValue::blob(ScalarValue::Bytes{4}), ScalarValue::blob(ScalarValue::Bytes{5})}),
         column_of(DataType::Blob, {ScalarValue::blob(ScalarValue::Bytes{})})});
    cases.push_back({"vector",
                     vector_column({std::vector<float>{0}, std::vector<float>{1}, std::vector<float>{2, 2},
                                    std::nullopt, std::vector<float>{}, std::vector<float>{5}}),
                     vector_column({std::vector<float>{9}})});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The range is half-open, so source rows 2, 3 and 4 land behind the one existing row as
        // rows 1, 2 and 3. Source row 3 is the NULL one, hence the NULL expected at receiver row
        // 2.
        c.receiver.extend_from_range(c.other, 2, 5);
        ASSERT_EQ(c.receiver.len(), 4u);
        EXPECT_EQ(c.receiver.null_bitmap().len(), 4u);
        EXPECT_FALSE(c.receiver.is_null(1));
        EXPECT_TRUE(c.receiver.is_null(2));
        EXPECT_FALSE(c.receiver.is_null(3));
        EXPECT_EQ(c.receiver.scalar(1), c.other.scalar(2));
        EXPECT_EQ(c.receiver.scalar(3), c.other.scalar(4));
    }
    ColumnArray a = int64_column({});
    // Two rows cannot supply the range 1 to 3, so it is refused instead of being cut to the rows
    // that exist.
    EXPECT_THROW(a.extend_from_range(int64_column({1, 2}), 1, 3), InternalFault);
}

TEST(ColumnAppend, NullBitsLandOnTheAppendedRows) {
    ColumnArray a = int32_column({1, 2});
    a.append(int32_column({std::nullopt, 4, std::nullopt}));
    EXPECT_EQ(rows_of(a), rows_of(int32_column({1, 2, std::nullopt, 4, std::nullopt})));

    // A receiver whose bitmap stops short of its rows (no NULLs there) is padded before new bits go behind.
    Int32Array short_bits;
    short_bits.values = {1, 2, 3};
    ColumnArray b{std::move(short_bits)};
    // Without padding, the incoming NULL bit would become bit 0 and mark the value 1 as NULL
    // instead of row 3.
    b.extend(int32_column({std::nullopt, 5}));
    EXPECT_EQ(rows_of(b), rows_of(int32_column({1, 2, 3, std::nullopt, 5})));
    EXPECT_EQ(b.null_bitmap().len(), 5u);

    // And an appended column with a short bitmap leaves its tail not NULL, with the bitmap whole.
    Int32Array other;
    other.values = {6, 7};
    ColumnArray c = int32_column({std::nullopt});
    c.append(ColumnArray(std::move(other)));
    // Pushing a NULL exposes a bitmap that was left short: with only one bit present, the new bit
    // would fall on the value 6 rather than on the last row.
    c.push_null();
    EXPECT_EQ(rows_of(c), rows_of(int32_column({std::nullopt, 6, 7, std::nullopt})));
}

TEST(ColumnAppend, MovesVectorsAndExtendsFromItself) {
    ColumnArray v = vector_column({std::vector<float>{1, 2}});
    v.append(vector_column({std::nullopt, std::vector<float>{3}}));
    EXPECT_EQ(v.len(), 3u);
    EXPECT_TRUE(v.is_null(1));
    EXPECT_EQ(v.scalar(2), ScalarValue::vector(std::vector<float>{3}));

    ColumnArray s = varchar_column({"a", std::nullopt});
    // Receiver and argument are the same object, so the rows to copy must be fixed before the
    // column starts to grow. Two rows become four, and the range call then adds "a" once more.
    s.extend(s);
    s.extend_from_range(s, 0, 1);
    EXPECT_EQ(rows_of(s), rows_of(varchar_column({"a", std::nullopt, "a", std::nullopt, "a"})));
}

}  // namespace
}  // namespace korvel::types

/*
 * Fixes how a scalar reads as plain text, as a 128-bit integer, in comparisons and in a memory
 * budget, and how a column name resolves to a position in a schema. Most checks are rows of a
 * local table: a loop names the current row through SCOPED_TRACE, so that a failure points at it,
 * and compares the result with the expected value. An empty optional stands for an answer that
 * does not exist, such as the text of a null or the order of NaN against a number.
 */
#include <cmath>
#include <compare>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::types {
namespace {

TEST(ScalarText, TextFormOfEveryKind) {
    struct Case {
        ScalarValue value;
        std::optional<std::string> text;
    };
    // Whole floats drop the fraction on their own but keep it inside a vector: 100.0 gives 100,
    // while the element 1.0 gives 1.0. 1e20 is spelled out without an exponent, yet the element
    // 0.00001f becomes 1e-5. 0.1f must give 0.1, not the longer digits of its value widened to
    // double. Decimals, dates and timestamps print the integer they were made from.
    const Case cases[] = {
        {ScalarValue::float64(1e20), "100000000000000000000"},
        {ScalarValue::float64(100.0), "100"},
        {ScalarValue::float64(-0.0), "-0"},
        {ScalarValue::float64(std::nan("")), "NaN"},
        {ScalarValue::float32(0.1f), "0.1"},
        {ScalarValue::blob(ScalarValue::Bytes{1, 2, 255}), "[1, 2, 255]"},
        {ScalarValue::blob(ScalarValue::Bytes{}), "[]"},
        {ScalarValue::vector(ScalarValue::FloatList{1.0f, 0.5f, 0.00001f}), "[1.0, 0.5, 1e-5]"},
        {ScalarValue::vector(ScalarValue::FloatList{}), "[]"},
        {ScalarValue::uint64(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {ScalarValue::int8(-5), "-5"},
        {ScalarValue::decimal(150), "150"},
        {ScalarValue::date(0), "0"},
        {ScalarValue::timestamp(-7), "-7"},
        {ScalarValue::boolean(false), "false"},
        {ScalarValue::varchar("a b"), "a b"},
        {ScalarValue::null(DataType::VarChar), std::nullopt},
        {ScalarValue::null(DataType::Int64), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.debug());
        // Both sides are optionals, so a null has to give no text at all; an empty string would
        // fail.
        EXPECT_EQ(c.value.to_text(), c.text);
    }
}

TEST(ScalarText, WideIntegerReadingSignAndZeroExtends) {
    // Sign extension from 64 bits would turn this maximum into -1; the unsigned reading keeps 2^64
    // - 1.
    EXPECT_EQ(ScalarValue::uint64(std::numeric_limits<std::uint64_t>::max()).to_i128(),
              static_cast<__int128>(std::numeric_limits<std::uint64_t>::max()));
    // Zero extension from 8 bits would give 255 here.
    EXPECT_EQ(ScalarValue::int8(-1).to_i128(), -1);
    EXPECT_EQ(ScalarValue::decimal(-150).to_i128(), -150);
    // Dates, floats and nulls have no wide integer reading, even where the payload is a whole
    // number.
    EXPECT_FALSE(ScalarValue::date(3).to_i128());
    EXPECT_FALSE(ScalarValue::float64(1.0).to_i128());
    EXPECT_FALSE(ScalarValue::null(DataType::Int64).to_i128());
}

TEST(ScalarText, EqualityIsIeeeAndKeepsTypesApart) {
    const double nan = std::nan("");
    EXPECT_FALSE(ScalarValue::float64(nan).eq(ScalarValue::float64(nan)));
    EXPECT_TRUE(ScalarValue::float64(nan) == ScalarValue::float64(nan));  // the bitwise form stays
    EXPECT_TRUE(ScalarValue::float64(-0.0).eq(ScalarValue::float64(0.0)));
    EXPECT_FALSE(ScalarValue::int32(1).eq(ScalarValue::int64(1)));
    // Two nulls of one type are equal here, unlike SQL, where NULL = NULL is unknown.
    EXPECT_TRUE(ScalarValue::null(DataType::Int32).eq(ScalarValue::null(DataType::Int32)));
    EXPECT_FALSE(ScalarValue::null(DataType::Int32).eq(ScalarValue::int32(0)));
}

TEST(ScalarText, ComparesAcrossNumericTypesAndNotWithoutAnOrder) {
    using O = std::weak_ordering;
    struct Case {
        const char* name;
        ScalarValue a, b;
        std::optional<O> partial;
    };
    const double nan = std::nan("");
    // The numeric rows rule out shortcuts through one common type. 2^63 cast to int64 would become
    // negative and sort below INT64_MAX. 2^53 + 1 has no exact double and would round to 2^53,
    // making the pair look equivalent. Text against a number and a date against an integer have no
    // order, although two texts or two dates do.
    const Case cases[] = {
        {"int vs float", ScalarValue::int32(2), ScalarValue::float64(2.5), O::less},
        {"uint64 above int64", ScalarValue::uint64(1ull << 63), ScalarValue::int64(INT64_MAX), O::greater},
        {"2^53 + 1 exact", ScalarValue::int64((1ll << 53) + 1), ScalarValue::uint64(1ull << 53), O::greater},
        {"decimal by stored integer", ScalarValue::decimal(150), ScalarValue::int8(100), O::greater},
        {"null", ScalarValue::null(DataType::Int64), ScalarValue::int64(5), std::nullopt},
        {"nan", ScalarValue::float64(nan), ScalarValue::float64(1.0), std::nullopt},
        {"text vs number", ScalarValue::varchar("10"), ScalarValue::int64(9), std::nullopt},
        {"dates", ScalarValue::date(3), ScalarValue::date(4), O::less},
        {"date vs int", ScalarValue::date(3), ScalarValue::int64(4), std::nullopt},
        {"texts", ScalarValue::varchar("b"), ScalarValue::varchar("ab"), O::greater},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a.partial_cmp(c.b), c.partial);
    }
}

ColumnDef col(std::string name, std::vector<std::string> previous = {}) {
    ColumnDef c = ColumnDef::make(std::move(name), DataType::Int64);
    c.previous_names = std::move(previous);
    return c;
}

// What the memory budgets count for a value: the heap buffers only, text kept inside the object as 0.
TEST(ScalarText, HeapSizeCountsOnlyBuffersOutsideTheValue) {
    // 100 characters exceed the inline buffer of common std::string implementations, so the text
    // lives on the heap. The bound is a minimum because a string may reserve more than its length.
    const ScalarValue long_text = ScalarValue::varchar(std::string(100, 'x'));
    EXPECT_GE(long_text.heap_size(), 100u);
    EXPECT_EQ(ScalarValue::varchar("ab").heap_size(), 0u);
    EXPECT_EQ(ScalarValue::blob(ScalarValue::Bytes(10, 1)).heap_size(), 10u);
    // Three floats of 4 bytes each give 12; the count is in bytes, not elements.
    EXPECT_EQ(ScalarValue::vector(ScalarValue::FloatList(3, 0.5f)).heap_size(), 12u);
    EXPECT_EQ(ScalarValue::null(DataType::VarChar).heap_size(), 0u);
    EXPECT_EQ(ScalarValue::int64(7).heap_size(), 0u);
}

TEST(SchemaLookup, CurrentNamesWinOverFormerNames) {
    struct Case {
        const char* name;
        std::vector<ColumnDef> columns;
        const char* lookup;
        std::optional<std::size_t> position;
    };
    // A former name counts only when no current name matches: with b (once a) followed by a new a,
    // looking up "a" gives position 1, not 0. If two columns share a former name, the first in the
    // schema wins. Case is folded for ASCII letters only, so "ID" finds "id" but "ÄB" does not
    // find "äb".
    const Case cases[] = {
        {"ascii case ignored", {col("x"), col("id")}, "ID", 1},
        {"non-ascii exact", {col("äb")}, "ÄB", std::nullopt},
        {"prefix is no match", {col("price")}, "pric", std::nullopt},
        {"former name", {col("x"), col("b", {"a"})}, "A", 1},
        {"renamed a to b, then a new a", {col("b", {"a"}), col("a")}, "a", 1},
        {"former names in schema order", {col("c", {"z"}), col("d", {"z"})}, "z", 0},
        {"empty schema", {}, "a", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Schema::column_index(c.columns, c.lookup), c.position);
        // The form taking a bare column list and the member form must give the same position.
        EXPECT_EQ(Schema{c.columns}.column_index(c.lookup), c.position);
    }
}

}  // namespace
}  // namespace korvel::types

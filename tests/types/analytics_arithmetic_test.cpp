/*
 * Checks the analytics kernels that compute on whole columns: arithmetic between two columns or a
 * column and a constant, 128-bit integer reads, and comparisons between two columns. A kernel
 * answers with an optional, so the tests tell three outcomes apart: a computed row, a NULL row,
 * and an absent result when the pairing is not covered. The helpers unpack a result into a vector
 * of optionals and check on the way that the null bitmap matches the values in length. Integer
 * arithmetic is expected as INT64 rows, division and float arithmetic as FLOAT64 rows. Expected
 * values are literals, or are worked out row by row with plain C++ operators.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "types/edge_values.h"
#include "base/error.h"

#include "types/analytics_fixtures.h"
#include "types/array/analytics/arithmetic.h"
#include "types/array/analytics/compare_columns.h"
#include "types/column_array.h"
#include "types/scalar_value.h"

namespace korvel::types {
namespace {

using namespace edge_values;

using namespace analytics_fixtures;
using analytics::arith_column_scalar;
using analytics::arith_columns;
using analytics::ArithOp;
using analytics::compare_columns;
using analytics::CompareOp;


using Ints = std::vector<std::optional<std::int64_t>>;
using Reals = std::vector<std::optional<double>>;

// The rows of a kernel result, which must be a plain column of type D whose NULL rows hold zero.
template <DataType D>
std::vector<std::optional<element_t<D>>> rows_of(const std::optional<ColumnArray>& result) {
    std::vector<std::optional<element_t<D>>> out;
    if (!result) {
        // Records the failure without throwing, then returns no rows, so that the optional is not
        // dereferenced and the calling test carries on with its remaining cases.
        ADD_FAILURE() << "absent result";
        return out;
    }
    const auto& arr = result->as<FixedArray<D>>();
    // The loop below asks the bitmap about every value index, so the two lengths have to agree.
    EXPECT_EQ(arr.nulls.len(), arr.values.size());
    for (std::size_t i = 0; i < arr.values.size(); ++i) {
        if (arr.nulls.is_set(i)) {
            // The slot under a NULL row is part of the contract checked here: it has to hold zero,
            // not a wrapped or leftover result.
            EXPECT_EQ(arr.values[i], element_t<D>{}) << "NULL row " << i << " holds a value";
            out.push_back(std::nullopt);
        } else {
            out.push_back(arr.values[i]);
        }
    }
    return out;
}

// Reals with NaN compared as NaN.
void expect_reals(const std::optional<ColumnArray>& result, const Reals& want) {
    const Reals got = rows_of<DataType::Float64>(result);
    // ASSERT leaves this helper at once; the loop indexes both vectors by the length of the first,
    // so unequal lengths must not reach it.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        // Once both sides are known to agree on being NULL, testing got[i] alone is enough to make
        // dereferencing want[i] valid below.
        ASSERT_EQ(got[i].has_value(), want[i].has_value());
        if (got[i] && std::isnan(*want[i])) {
            // NaN is unequal to itself, so EXPECT_EQ would fail on two matching NaN rows.
            EXPECT_TRUE(std::isnan(*got[i]));
        } else if (got[i]) {
            EXPECT_EQ(*got[i], *want[i]);
            // Equality treats -0.0 and 0.0 as the same value; comparing the sign bits tells them
            // apart.
            EXPECT_EQ(std::signbit(*got[i]), std::signbit(*want[i]));
        }
    }
}

TEST(ArithmeticTest, IntegerRowsAreExactAndOverflowIsNull) {
    struct Case {
        const char* name;
        ColumnArray left;
        ArithOp op;
        ColumnArray right;
        Ints want;
    };
    // The result must fit INT64 whatever the operand types. UINT64 max plus 0 is NULL although
    // UINT64 could hold it, while UINT64 max minus itself is 0, so the operands themselves may lie
    // outside INT64. 3037000499 squared is 9223372030926249001 and fits; 3037000500 squared is
    // past the INT64 maximum and is NULL. A remainder takes the dividend's sign: -7 mod 3 is -1
    // and 7 mod -3 is 1. DECIMAL takes part as its stored integer, 12345 + 5 = 12350.
    const std::vector<Case> cases = {
        {"int32 add with NULL",
         plain<DataType::Int32>({5, std::nullopt}),
         ArithOp::Add,
         plain<DataType::Int32>({1, 2}),
         {6, std::nullopt}},
        {"int64 max add 1",
         plain<DataType::Int64>({kI64Max}),
         ArithOp::Add,
         plain<DataType::Int64>({1}),
         {std::nullopt}},
        {"uint64 max add 0",
         plain<DataType::UInt64>({kU64Max}),
         ArithOp::Add,
         plain<DataType::UInt64>({0}),
         {std::nullopt}},
        {"int64 min sub 1",
         plain<DataType::Int64>({kI64Min}),
         ArithOp::Sub,
         plain<DataType::Int64>({1}),
         {std::nullopt}},
        {"uint64 sub back into range",
         plain<DataType::UInt64>({kU64Max}),
         ArithOp::Sub,
         plain<DataType::UInt64>({kU64Max}),
         {0}},
        {"uint64 mul overflows 128 bits",
         plain<DataType::UInt64>({kU64Max}),
         ArithOp::Mul,
         plain<DataType::UInt64>({kU64Max}),
         {std::nullopt}},
        {"mul",
         plain<DataType::Int64>({-300, 3037000499, 3037000500}),
         ArithOp::Mul,
         plain<DataType::Int16>({300, 1, 2}),
         {-90000, 3037000499, 6074001000}},
        {"mul past int64",
         plain<DataType::Int64>({3037000499, 3037000500}),
         ArithOp::Mul,
         plain<DataType::Int64>({3037000499, 3037000500}),
         {9223372030926249001, std::nullopt}},
        {"mod signs",
         plain<DataType::Int32>({-7, 7, 7}),
         ArithOp::Mod,
         plain<DataType::Int32>({3, -3, 0}),
         {-1, 1, std::nullopt}},
        {"int64 min mod -1",
         plain<DataType::Int64>({kI64Min}),
         ArithOp::Mod,
         plain<DataType::Int8>({-1}),
         {0}},
        {"uint8 and int8", plain<DataType::UInt8>({200}), ArithOp::Sub, plain<DataType::Int8>({-100}), {300}},
        {"decimal add int32",
         plain<DataType::Decimal>({12345}),
         ArithOp::Add,
         plain<DataType::Int32>({5}),
         {12350}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases are read back as INT64, even those with INT32, UINT64 or DECIMAL inputs, so
        // this also pins the result type.
        EXPECT_EQ(rows_of<DataType::Int64>(arith_columns(c.left, c.op, c.right)), c.want);
    }
}

TEST(ArithmeticTest, DivisionAndFloatRows) {
    // Integer division yields a real quotient, 7 / 2 = 3.5 and not 3, and a zero divisor makes
    // only its own row NULL.
    expect_reals(arith_columns(plain<DataType::Int32>({7, 7}), ArithOp::Div, plain<DataType::Int32>({2, 0})),
                 {3.5, std::nullopt});
    // A divisor of -0.0 counts as zero and gives NULL rather than an infinity, whereas a NaN
    // divisor gives a NaN row, which is not NULL.
    expect_reals(arith_columns(plain<DataType::Float64>({1.0, 1.0, 1.0}), ArithOp::Div,
                               plain<DataType::Float64>({-0.0, kNaN, std::nullopt})),
                 {std::nullopt, kNaN, std::nullopt});
    // The right side's type is not examined; rows without a number are NULL.
    expect_reals(arith_columns(plain<DataType::Int64>({6, 6}), ArithOp::Div, plain<DataType::Bool>({1, 1})),
                 {std::nullopt, std::nullopt});
    // Text is not parsed as a number: dividing by the string 2 gives NULL, not 3.0.
    expect_reals(arith_columns(plain<DataType::Int64>({6}), ArithOp::Div, varchar({"2"})), {std::nullopt});
    // A UINT64 dividend of 2^64-1 gives NULL even when divided by 1; the row beside it is
    // unaffected, 4 / 2 = 2.0.
    expect_reals(
        arith_columns(plain<DataType::UInt64>({kU64Max, 4}), ArithOp::Div, plain<DataType::Int32>({1, 2})),
        {std::nullopt, 2.0});
    // Division reads views through their rows.
    auto source = std::make_shared<const ColumnArray>(plain<DataType::Int32>({8, 4}));
    // The view lists source rows 1 and 0, so the dividends arrive as 4 and 8 and the quotients as
    // 2.0 and 4.0. Reading the source in its own order would swap them.
    expect_reals(
        arith_columns(gathered(source, {1, 0}), ArithOp::Div, run_length_of(plain<DataType::Int32>({2, 2}))),
        {2.0, 4.0});
    // The left side's type does matter: a VARCHAR or DATE dividend makes the whole result absent,
    // where the same kind of mismatch on the right gives NULL rows.
    EXPECT_FALSE(arith_columns(varchar({"1"}), ArithOp::Div, plain<DataType::Int32>({1})));
    EXPECT_FALSE(arith_columns(plain<DataType::Date>({1}), ArithOp::Div, plain<DataType::Int32>({1})));

    // Float remainders also keep the dividend's sign, so -7.5 mod 2.0 is -1.5. A zero divisor
    // gives NULL, a NaN divisor gives NaN.
    expect_reals(arith_columns(plain<DataType::Float64>({7.5, -7.5, 1.0, 1.0}), ArithOp::Mod,
                               plain<DataType::Float64>({2.0, 2.0, 0.0, kNaN})),
                 {1.5, -1.5, std::nullopt, kNaN});
    // The two float widths may be mixed, and the result is read back as FLOAT64.
    expect_reals(
        arith_columns(plain<DataType::Float32>({0.5f}), ArithOp::Add, plain<DataType::Float64>({1.0})),
        {1.5});
}

TEST(ArithmeticTest, UncoveredColumnPairingsAreAbsent) {
    struct Case {
        const char* name;
        ColumnArray left;
        ColumnArray right;
    };
    auto source = std::make_shared<const ColumnArray>(plain<DataType::Int32>({1}));
    // Each case breaks one condition of the two-column form: matching number families, equal
    // lengths, numeric types, and plain storage on both sides. The last two cases put a view on
    // the left and then on the right.
    const std::vector<Case> cases = {
        {"int with float", plain<DataType::Int32>({1}), plain<DataType::Float64>({1.0})},
        {"lengths differ", plain<DataType::Int32>({1}), plain<DataType::Int32>({1, 2})},
        {"bool", plain<DataType::Bool>({1}), plain<DataType::Int32>({1})},
        {"date", plain<DataType::Date>({1}), plain<DataType::Int32>({1})},
        {"varchar", varchar({"1"}), plain<DataType::Int32>({1})},
        {"gathered", gathered(source, {0}), plain<DataType::Int32>({1})},
        {"run length", plain<DataType::Int32>({1}), run_length_of(plain<DataType::Int32>({1}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Div is left out because it follows other rules: it accepts views and answers some
        // mismatched right sides with NULL rows, as DivisionAndFloatRows shows.
        for (ArithOp op : {ArithOp::Add, ArithOp::Sub, ArithOp::Mul, ArithOp::Mod}) {
            // An empty optional is expected here, which is a different answer from a column full
            // of NULLs.
            EXPECT_FALSE(arith_columns(c.left, op, c.right));
        }
    }
}

TEST(ArithmeticTest, ColumnWithConstant) {
    // Overflow is judged row by row: the INT64 maximum plus 1 is NULL while 1 + 1 = 2 in the same
    // column survives.
    EXPECT_EQ(rows_of<DataType::Int64>(arith_column_scalar(plain<DataType::Int64>({kI64Max, 1}), ArithOp::Add,
                                                           ScalarValue::int64(1))),
              (Ints{std::nullopt, 2}));
    EXPECT_EQ(rows_of<DataType::Int64>(
                  arith_column_scalar(plain<DataType::Int32>({-7, 7}), ArithOp::Mod, ScalarValue::int32(3))),
              (Ints{-1, 1}));
    // A zero modulus gives a column of NULL rows, not an absent result.
    EXPECT_EQ(rows_of<DataType::Int64>(
                  arith_column_scalar(plain<DataType::Int32>({7, 8}), ArithOp::Mod, ScalarValue::int32(0))),
              (Ints{std::nullopt, std::nullopt}));
    // The exact sum is 2^64-2, too large for INT64. Arithmetic wrapped to 64 bits would give -2
    // instead of NULL.
    EXPECT_EQ(rows_of<DataType::Int64>(arith_column_scalar(plain<DataType::Int64>({-1}), ArithOp::Add,
                                                           ScalarValue::uint64(kU64Max))),
              (Ints{std::nullopt}));
    // 2^64-1 is odd, so the remainder is 1. Reading the same bits as a signed -1 would give -1.
    EXPECT_EQ(rows_of<DataType::Int64>(arith_column_scalar(plain<DataType::UInt64>({kU64Max}), ArithOp::Mod,
                                                           ScalarValue::int64(2))),
              (Ints{1}));
    // A DECIMAL constant enters as its stored integer, 3 * -4 = -12, although a DECIMAL column is
    // refused further down.
    EXPECT_EQ(rows_of<DataType::Int64>(
                  arith_column_scalar(plain<DataType::Int8>({3}), ArithOp::Mul, ScalarValue::decimal(-4))),
              (Ints{-12}));

    expect_reals(arith_column_scalar(plain<DataType::Int32>({7}), ArithOp::Div, ScalarValue::int32(2)),
                 {3.5});
    expect_reals(arith_column_scalar(plain<DataType::Int32>({7, 1}), ArithOp::Div, ScalarValue::int32(0)),
                 {std::nullopt, std::nullopt});
    // The constant form gives NULL for this large UINT64 dividend just as the column form does.
    expect_reals(arith_column_scalar(plain<DataType::UInt64>({kU64Max}), ArithOp::Div, ScalarValue::int32(1)),
                 {std::nullopt});
    // An integer column with a float constant is covered, unlike an integer column paired with a
    // float column, which is absent.
    expect_reals(arith_column_scalar(plain<DataType::Int32>({1, std::nullopt}), ArithOp::Add,
                                     ScalarValue::float64(0.5)),
                 {1.5, std::nullopt});
    expect_reals(
        arith_column_scalar(plain<DataType::Float64>({-7.5, 1.0}), ArithOp::Mod, ScalarValue::int32(2)),
        {-1.5, 1.0});
    expect_reals(
        arith_column_scalar(plain<DataType::Float32>({1.0f}), ArithOp::Mod, ScalarValue::float64(0.0)),
        {std::nullopt});
    // A NaN constant is a value, not a NULL: the row comes out as NaN.
    expect_reals(
        arith_column_scalar(plain<DataType::Float64>({1.0}), ArithOp::Sub, ScalarValue::float64(kNaN)),
        {kNaN});

    // A NULL constant gives an all-NULL INT64 column, whatever the column (DECIMAL excepted).
    for (const ColumnArray& c : {plain<DataType::Float64>({1.0, 2.0}), varchar({"a", "b"})}) {
        // The VARCHAR column gets a result here too, so a NULL constant takes precedence over the
        // check of the column's type. The result keeps the column's length of two rows.
        EXPECT_EQ(
            rows_of<DataType::Int64>(arith_column_scalar(c, ArithOp::Sub, ScalarValue::int32(std::nullopt))),
            (Ints{std::nullopt, std::nullopt}));
    }

    struct Absent {
        const char* name;
        ColumnArray column;
        ArithOp op;
        ScalarValue constant;
    };
    auto source = std::make_shared<const ColumnArray>(plain<DataType::Int32>({1}));
    // Unlike a right-hand column under Div, a constant's type is checked even for division, so the
    // DATE constant gives an absent result. The NULL constant with a DECIMAL column is the
    // exception to the all-NULL rule above.
    const std::vector<Absent> absent = {
        {"decimal", plain<DataType::Decimal>({1}), ArithOp::Add, ScalarValue::int32(1)},
        {"decimal null", plain<DataType::Decimal>({1}), ArithOp::Add, ScalarValue::int32(std::nullopt)},
        {"bool constant", plain<DataType::Int32>({1}), ArithOp::Add, ScalarValue::boolean(true)},
        {"date constant", plain<DataType::Int32>({1}), ArithOp::Div, ScalarValue::date(1)},
        {"timestamp column", plain<DataType::Timestamp>({1}), ArithOp::Add, ScalarValue::int64(1)},
        {"view", gathered(source, {0}), ArithOp::Add, ScalarValue::int32(1)},
        {"varchar div", varchar({"1"}), ArithOp::Div, ScalarValue::int32(1)},
    };
    // Each case carries its own operation because the refusals are not tied to one operator.
    for (const Absent& a : absent) {
        SCOPED_TRACE(a.name);
        EXPECT_FALSE(arith_column_scalar(a.column, a.op, a.constant));
    }
}

// Remainders by a constant divisor against the plain remainder, across the 32-bit edge of both the dividend
// and the divisor, for both signs of either side.
TEST(ArithmeticTest, RemainderByConstantMatchesDivision) {
    const std::vector<std::int64_t> edges = {0, 1, -1, 7, -7, 99, 100, -100, 12345, -98765, 0x7FFFFFFF,
                                             0xFFFFFFFF, -0xFFFFFFFFLL, 0x100000000, -0x100000000, 0x1234567890,
                                             kI64Max, kI64Min, kI64Min + 1, kI64Max - 1};
    Ints dividends;
    for (std::size_t i = 0; i < 150; ++i) {
        // A NULL now and then, in every 64-row word of the column.
        if (i % 23 == 5) {
            dividends.push_back(std::nullopt);
        } else {
            const std::int64_t e = edges[i % edges.size()];
            // The first 100 rows cycle through the edges as they are; later rows move off them to
            // ordinary values. Dividing by 3 before adding the row number leaves ample room, so
            // even the INT64 extremes cannot overflow.
            dividends.push_back(i < 100 ? e : e / 3 + static_cast<std::int64_t>(i));
        }
    }
    const std::vector<std::int64_t> divisors = {1, -1, 2, 3, -3, 100, -100, 1000003, 0x7FFFFFFF, 0xFFFFFFFF,
                                                -0xFFFFFFFFLL, 0x100000000};
    for (const std::int64_t c : divisors) {
        SCOPED_TRACE(c);
        Ints want;
        for (const auto& x : dividends) {
            // The lowest INT64 value modulo -1 is undefined behaviour in C++, since its quotient
            // does not fit. Any remainder by -1 is 0, so the expected value is written directly.
            want.push_back(x ? std::optional<std::int64_t>(c == -1 ? 0 : *x % c) : std::nullopt);
        }
        EXPECT_EQ(rows_of<DataType::Int64>(
                      arith_column_scalar(plain<DataType::Int64>(dividends), ArithOp::Mod, ScalarValue::int64(c))),
                  want);
    }
    const std::vector<std::optional<std::uint64_t>> unsigned_dividends = {0, 5, 0xFFFFFFFFULL, 0x100000000ULL,
                                                                          kU64Max, std::nullopt};
    for (const std::int64_t c : {7LL, -7LL, 0xFFFFFFFFLL}) {
        SCOPED_TRACE(c);
        Ints want;
        // The unsigned remainder is taken by the divisor's magnitude. Using c itself would convert
        // -7 to 2^64-7. The divisor's sign has no effect on the result, so 7 and -7 expect the
        // same rows.
        const std::uint64_t m = c < 0 ? static_cast<std::uint64_t>(-c) : static_cast<std::uint64_t>(c);
        for (const auto& x : unsigned_dividends) {
            // The remainder is below 2^32 for these divisors, so the cast to a signed value cannot
            // change it. For example, 2^64-1 modulo 7 is 1.
            want.push_back(x ? std::optional<std::int64_t>(static_cast<std::int64_t>(*x % m)) : std::nullopt);
        }
        EXPECT_EQ(rows_of<DataType::Int64>(arith_column_scalar(plain<DataType::UInt64>(unsigned_dividends),
                                                               ArithOp::Mod, ScalarValue::int64(c))),
                  want);
    }
}

TEST(ArithmeticTest, WideColumnsKeepOneBitPerRow) {
    std::vector<std::optional<std::int32_t>> left;
    std::vector<std::optional<std::int32_t>> right;
    Ints want;
    // NULLs fall on different rows in the two inputs: row 5 is NULL on the left only, row 30 on
    // the right only. A kernel that consulted one bitmap alone would fail.
    for (int i = 0; i < 200; ++i) {
        left.push_back(i % 13 == 5 ? std::nullopt : std::optional<std::int32_t>(i));
        right.push_back(i % 29 == 1 ? std::nullopt : std::optional<std::int32_t>(i % 7));
        // A row is NULL for any of three reasons. Row 7 has both inputs but a divisor of 7 % 7 =
        // 0; row 9 is computed as 9 % 2 = 1.
        if (!left.back() || !right.back() || *right.back() == 0) {
            want.push_back(std::nullopt);
        } else {
            want.push_back(*left.back() % *right.back());
        }
    }
    const auto result =
        arith_columns(plain<DataType::Int32>(left), ArithOp::Mod, plain<DataType::Int32>(right));
    EXPECT_EQ(rows_of<DataType::Int64>(result), want);
    // At 64 rows a word, 200 rows need four words, the last of them only partly used.
    EXPECT_EQ(result->null_bitmap().words().size(), 4u);
}

TEST(ArithmeticTest, Int128At) {
    const ColumnArray c = plain<DataType::UInt64>({kU64Max, std::nullopt});
    // An unsigned maximum has to widen to the same positive number, not to -1.
    EXPECT_EQ(analytics::int128_at(c, 0), static_cast<__int128>(kU64Max));
    EXPECT_EQ(analytics::int128_at(c, 1), std::nullopt);
    EXPECT_EQ(analytics::int128_at(plain<DataType::Int8>({-5}), 0), -5);
    EXPECT_EQ(analytics::int128_at(plain<DataType::Decimal>({-5}), 0), -5);
    // DATE and FLOAT64 rows read as no integer, even though 5.0 is whole; the next check shows
    // that a run-length view is not looked through either.
    EXPECT_EQ(analytics::int128_at(plain<DataType::Date>({5}), 0), std::nullopt);
    EXPECT_EQ(analytics::int128_at(plain<DataType::Float64>({5.0}), 0), std::nullopt);
    EXPECT_EQ(analytics::int128_at(run_length_of(plain<DataType::Int32>({5})), 0), std::nullopt);
    // Row 2 lies past the two-row column. That is raised as a fault, not reported as a NULL row.
    EXPECT_THROW(analytics::int128_at(c, 2), InternalFault);
}

// Pairs the two halves of a comparison mask so that one EXPECT_EQ checks values and NULL flags
// together through the defaulted equality.
struct MaskRows {
    std::vector<std::uint8_t> values;
    std::vector<bool> nulls;
    friend bool operator==(const MaskRows&, const MaskRows&) = default;
};
// Flattens a mask into comparable vectors. An absent mask records a failure and yields empty rows,
// as the column version above does.
MaskRows rows_of(const std::optional<analytics::CompareMask>& m) {
    MaskRows out;
    if (!m) {
        ADD_FAILURE() << "absent mask";
        return out;
    }
    EXPECT_EQ(m->nulls.len(), m->values.size());
    out.values = m->values;
    for (std::size_t i = 0; i < m->values.size(); ++i) out.nulls.push_back(m->nulls.is_set(i));
    return out;
}

TEST(CompareColumnsTest, RowsAndNulls) {
    // A NaN on one side marks the row NULL, just as a missing value does, and its value slot is 0.
    // -0.0 equals 0.0.
    EXPECT_EQ(rows_of(compare_columns(plain<DataType::Float64>({1.0, kNaN, std::nullopt, -0.0}),
                                      CompareOp::Eq, plain<DataType::Float64>({1.0, 1.0, 1.0, 0.0}))),
              (MaskRows{{1, 0, 0, 1}, {false, true, true, false}}));
    // 200 and -56 share the same eight bits. As UINT8 the row is greater than 100, and in the INT8
    // check that follows it is not, so each column type needs its own ordering.
    EXPECT_EQ(
        rows_of(compare_columns(plain<DataType::UInt8>({200}), CompareOp::Gt, plain<DataType::UInt8>({100}))),
        (MaskRows{{1}, {false}}));
    EXPECT_EQ(
        rows_of(compare_columns(plain<DataType::Int8>({-56}), CompareOp::Gt, plain<DataType::Int8>({100}))),
        (MaskRows{{0}, {false}}));
    // A string sorts after its own prefix: a is less than ab, but ab is not less than a. The NULL
    // row has value 0 and its flag set.
    EXPECT_EQ(rows_of(compare_columns(varchar({"ab", "a", "ab", std::nullopt}), CompareOp::Lt,
                                      varchar({"a", "ab", "ab", "b"}))),
              (MaskRows{{0, 1, 0, 0}, {false, false, false, true}}));
    EXPECT_EQ(rows_of(compare_columns(varchar({"ab"}), CompareOp::Eq, varchar({"ab"}))),
              (MaskRows{{1}, {false}}));

    struct OpCase {
        CompareOp op;
        std::vector<std::uint8_t> want;
    };
    // The expected triples stand for a row below, equal to and above its partner, in that order.
    const OpCase ops[] = {{CompareOp::Eq, {0, 1, 0}}, {CompareOp::Neq, {1, 0, 1}},
                          {CompareOp::Lt, {1, 0, 0}}, {CompareOp::Lte, {1, 1, 0}},
                          {CompareOp::Gt, {0, 0, 1}}, {CompareOp::Gte, {0, 1, 1}}};
    for (const OpCase& o : ops) {
        SCOPED_TRACE(static_cast<int>(o.op));
        EXPECT_EQ(rows_of(compare_columns(plain<DataType::Timestamp>({1, 2, 3}), o.op,
                                          plain<DataType::Timestamp>({2, 2, 2})))
                      .values,
                  o.want);
        // The same below, equal, above pattern with UINT64 rows. Compared as signed numbers the
        // maximum would be -1, and the first and last rows would swap their answers.
        EXPECT_EQ(rows_of(compare_columns(plain<DataType::UInt64>({0, kU64Max, kU64Max}), o.op,
                                          plain<DataType::UInt64>({kU64Max, kU64Max, 1})))
                      .values,
                  o.want);
    }

    auto source = std::make_shared<const ColumnArray>(plain<DataType::Int32>({1}));
    // Comparison needs the same type, the same length and plain storage on both sides. Two BOOL
    // columns, two gathered views or two dictionary columns are refused even though the sides
    // match each other.
    EXPECT_FALSE(compare_columns(plain<DataType::Int32>({1}), CompareOp::Eq, plain<DataType::Int64>({1})));
    EXPECT_FALSE(compare_columns(plain<DataType::Bool>({1}), CompareOp::Eq, plain<DataType::Bool>({1})));
    EXPECT_FALSE(compare_columns(plain<DataType::Int32>({1}), CompareOp::Eq, plain<DataType::Int32>({1, 2})));
    EXPECT_FALSE(compare_columns(gathered(source, {0}), CompareOp::Eq, gathered(source, {0})));
    EXPECT_FALSE(compare_columns(dictionary({"a"}, {0}), CompareOp::Eq, dictionary({"a"}, {0})));
}

}  // namespace
}  // namespace korvel::types

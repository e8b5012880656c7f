/*
 * Checks the kernels that compare a column with one constant and return a byte per row, 1 where
 * the comparison holds and 0 elsewhere, NULL rows included. A broad sweep pairs sample columns
 * with sample constants and takes its expected mask from the row-at-a-time comparison,
 * compare_with_constant; the same data is then run through gathered and run-length views. Smaller
 * tests with literal masks pin what the sweep could miss if both sides erred alike: signedness,
 * byte order of text, exactness above 2^53 and NaN handling. The last tests cover row lookups
 * through nested views, the decoded copy kept by a dictionary column, and null flag ranges.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "types/edge_values.h"
#include "base/error.h"

#include "types/analytics_fixtures.h"
#include "types/column_array.h"
#include "types/scalar_compare.h"
#include "types/array/analytics/constant_compare.h"
#include "types/column_views.h"
#include "types/scalar_value.h"

namespace korvel::types {
namespace {

using namespace edge_values;

using namespace analytics_fixtures;

using Kernel = std::vector<std::uint8_t> (*)(const ColumnArray&, const ScalarValue&);
// The tests' own name for each operator, so that holds can work out the expected answer without
// calling the kernel under test.
enum class Op { Eq, Ne, Lt, Le, Gt, Ge };
struct OpCase {
    const char* name;
    Kernel kernel;
    Op op;
};
// Each kernel is paired with the operator it must implement. A wrong pairing here would make
// correct kernels fail throughout the sweep.
const OpCase kOps[] = {
    {"eq", &analytics::eq_scalar, Op::Eq}, {"ne", &analytics::ne_scalar, Op::Ne},
    {"lt", &analytics::lt_scalar, Op::Lt}, {"le", &analytics::le_scalar, Op::Le},
    {"gt", &analytics::gt_scalar, Op::Gt}, {"ge", &analytics::ge_scalar, Op::Ge},
};

// From this value on, binary64 can no longer represent every integer: 2^53 + 1 rounds to 2^53.
// Neighbouring values here reveal a comparison that went through double.
constexpr std::int64_t k2p53 = std::int64_t{1} << 53;

// Turns an ordering into the yes or no of one operator. Callers must deal with unordered pairs
// first, because a weak ordering has no such state.
bool holds(Op op, std::weak_ordering o) {
    switch (op) {
        case Op::Eq:
            return o == 0;
        case Op::Ne:
            return o != 0;
        case Op::Lt:
            return o < 0;
        case Op::Le:
            return o <= 0;
        case Op::Gt:
            return o > 0;
        case Op::Ge:
            return o >= 0;
    }
    // Reached only by a value outside the enumeration, as every enumerator returns from the
    // switch.
    return false;
}

// What the row comparison answers for every row; `ieee_ne` is the plain float column's `<>`, true for a
// NaN on either side of a same-type pair.
Mask expected(const ColumnArray& column, const ScalarValue& k, Op op, bool ieee_ne) {
    Mask out;
    for (std::size_t i = 0; i < column.len(); ++i) {
        const ScalarValue row = column.scalar(i);
        // The exception needs a non-NULL row and a non-NULL constant of the same float type. A
        // FLOAT64 NaN against a FLOAT32 constant falls through to the row comparison and gives 0.
        if (ieee_ne && op == Op::Ne && !row.is_null() && !k.is_null() && row.data_type() == k.data_type() &&
            is_float(k.data_type()) && (std::isnan(row.as_f64()) || std::isnan(k.as_f64()))) {
            out.push_back(1);
            continue;
        }
        const auto ord = compare_with_constant(row, k);
        // No ordering means 0 for every operator, Ne included, so a NULL or a pair that cannot be
        // compared is not reported as different.
        out.push_back(ord && holds(op, *ord));
    }
    return out;
}

// Boundary values of each type, repeated past two null words with NULLs sprinkled in.
template <DataType D>
ColumnArray long_column(std::vector<element_t<D>> values) {
    std::vector<std::optional<element_t<D>>> rows;
    // 150 rows fill two 64-row null words and leave a partial third, so both whole-word and tail
    // handling are exercised.
    for (std::size_t i = 0; i < 150; ++i) {
        if (i % 7 == 3) {
            rows.push_back(std::nullopt);
        } else {
            // The list must not be empty, since its size is the divisor here. The index is the row
            // number, so a NULL row skips a value instead of delaying it.
            rows.push_back(values[i % values.size()]);
        }
    }
    return plain<D>(rows);
}

std::vector<ColumnArray> sample_columns() {
    using L = std::numeric_limits<std::int64_t>;
    std::vector<ColumnArray> c;
    c.push_back(long_column<DataType::Bool>({0, 1}));
    c.push_back(long_column<DataType::Int8>({-128, -1, 0, 1, 5, 127}));
    c.push_back(long_column<DataType::Int16>({-32768, -1, 0, 5, 300, 32767}));
    c.push_back(long_column<DataType::Int32>({std::numeric_limits<std::int32_t>::min(), -1, 2, 3, 5, 19000,
                                              std::numeric_limits<std::int32_t>::max()}));
    // 2^53 and 2^53 + 1 sit side by side, together with both INT64 extremes, so rounding and sign
    // errors each show up.
    c.push_back(long_column<DataType::Int64>({L::min(), -1, 0, 5, k2p53, k2p53 + 1, L::max()}));
    c.push_back(long_column<DataType::UInt8>({0, 1, 5, 200, 255}));
    c.push_back(long_column<DataType::UInt16>({0, 5, 300, 65535}));
    c.push_back(long_column<DataType::UInt32>({0, 1, 5, 4294967295u}));
    // Values at and above 2^63 would turn negative if the column were read as signed.
    c.push_back(
        long_column<DataType::UInt64>({0, 5, std::uint64_t{1} << 53, (std::uint64_t{1} << 53) + 1,
                                       std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}));
    // Both zeros and a NaN are included: the zeros must compare equal, and NaN must be unordered
    // except under the plain column's Ne.
    c.push_back(long_column<DataType::Float32>({-1.5f, -0.0f, 0.0f, 2.5f, static_cast<float>(kNaN), 1e30f}));
    c.push_back(long_column<DataType::Float64>({-1.5, -0.0, 0.0, 2.5, kNaN, 9007199254740992.0, 1e300}));
    c.push_back(long_column<DataType::Decimal>({-12345, 0, 1, 5, 12345}));
    c.push_back(long_column<DataType::Date>({-1, 0, 5, 19000, 19001}));
    c.push_back(long_column<DataType::Time>({0, 5, 86399999999}));
    c.push_back(long_column<DataType::Timestamp>({L::min(), -5, 5, k2p53 + 1, L::max()}));
    c.push_back(long_column<DataType::Interval>({-5, 0, 5}));
    std::vector<std::optional<std::string>> text;
    for (std::size_t i = 0; i < 150; ++i) {
        // The words include the empty string, prefixes of one another, both letter cases and a
        // two-byte UTF-8 letter whose bytes are above 0x7F, which would sort wrongly as signed
        // characters.
        static const char* const kWords[] = {"", "a", "ab", "abc", "abd", "Z", "z", "\xc3\xa9", "b"};
        text.push_back(i % 5 == 2 ? std::nullopt : std::optional<std::string>(kWords[i % 9]));
    }
    c.push_back(varchar(text));
    BlobArray blob;
    for (int i = 0; i < 70; ++i) {
        // The lengths are given explicitly because the second value contains a zero byte, at which
        // a C string would end.
        blob.data.push_str(i % 3 == 0 ? std::string("\x01", 1) : std::string("\xff\x00", 2));
        // Bytes are pushed for NULL rows as well, which keeps the data and the null flags at the
        // same row count. Row 4 is the first NULL.
        blob.nulls.push(i % 11 == 4);
    }
    c.push_back(ColumnArray(std::move(blob)));
    VectorArray vec;
    for (int i = 0; i < 5; ++i) {
        // Vectors are short, with only the second element varying; row 2 is stored like the others
        // and then flagged NULL.
        vec.push_row(std::vector<float>{1.0f, static_cast<float>(i)});
        vec.nulls.push(i == 2);
    }
    c.push_back(ColumnArray(std::move(vec)));
    return c;
}

// The constants deliberately mismatch many columns in type, width or range, and two are NULL. The
// literal 9007199254740993.0 is 2^53 + 1, which rounds to 2^53 as a double, so it meets the
// integer columns exactly at that edge.
std::vector<ScalarValue> sample_constants() {
    return {
        ScalarValue::boolean(true),
        ScalarValue::int8(-1),
        ScalarValue::int8(1),
        ScalarValue::int16(300),
        ScalarValue::int32(5),
        ScalarValue::int32(19000),
        ScalarValue::int64(k2p53),
        ScalarValue::int64(kI64Min),
        ScalarValue::int64(-1),
        ScalarValue::int64(1000),
        ScalarValue::uint8(200),
        ScalarValue::uint32(4294967295u),
        ScalarValue::uint64(std::uint64_t{1} << 63),
        ScalarValue::uint64(std::numeric_limits<std::uint64_t>::max()),
        ScalarValue::float32(0.0f),
        ScalarValue::float32(2.5f),
        ScalarValue::float64(2.5),
        ScalarValue::float64(-0.0),
        ScalarValue::float64(kNaN),
        ScalarValue::float64(9007199254740993.0),
        ScalarValue::decimal(12345),
        ScalarValue::date(19000),
        ScalarValue::time(5),
        ScalarValue::timestamp(k2p53 + 1),
        ScalarValue::interval(-5),
        ScalarValue::varchar("ab"),
        ScalarValue::varchar(""),
        ScalarValue::blob(ScalarValue::Bytes{0x01}),
        ScalarValue::vector(ScalarValue::FloatList{1.0f, 0.0f}),
        ScalarValue::int32(std::nullopt),
        ScalarValue::varchar(std::nullopt),
    };
}

// Every pairing of a sample column with a sample constant (and with values of its own rows), plain and
// through each view, answers as the row comparison does; a gathered view answers for the rows it shows.
TEST(ConstantCompareTest, EveryPairingAgreesWithTheRowComparison) {
    for (const ColumnArray& column : sample_columns()) {
        std::vector<ScalarValue> constants = sample_constants();
        // Using the column's own first rows as constants guarantees pairs of identical type, and
        // equal pairs for ordinary values. The length check matters for the five-row vector
        // column.
        for (std::size_t i = 0; i < 12 && i < column.len(); ++i) constants.push_back(column.scalar(i));

        auto source = std::make_shared<const ColumnArray>(column);
        std::vector<std::uint32_t> picked;
        // Rows are listed last to first. The decrement happens inside the condition, so the
        // unsigned index stops after row 0 without wrapping into the body. Row 0 is then repeated,
        // making the view longer than its source.
        for (std::size_t i = column.len(); i-- > 0;) picked.push_back(static_cast<std::uint32_t>(i));
        picked.push_back(0);
        picked.push_back(0);
        const ColumnArray view = gathered(source, picked, 7);
        // A plain column holding the picked rows in view order, so that expected can work out the
        // view's answers without going through the view.
        ColumnArray view_rows = ColumnArray::new_empty(column.data_type());
        for (std::uint32_t r : picked) view_rows.push_scalar(column.scalar(r));
        // Run-length views are tested only for integer-like columns, and UINT64 is excluded. For
        // other types runs stays a default column that is not compared.
        const bool run_length = is_integer_like(column.data_type()) && column.data_type() != DataType::UInt64;
        const ColumnArray runs = run_length ? run_length_of(column) : ColumnArray();

        for (const ScalarValue& k : constants) {
            for (const OpCase& op : kOps) {
                SCOPED_TRACE(std::string(data_type_variant_name(column.data_type())) + " " + op.name + " " +
                             k.debug());
                EXPECT_EQ(op.kernel(column, k), expected(column, k, op.op, true));
                // The flag is false here: through a view a NaN row follows the row comparison, so
                // Ne gives 0 where the plain column gives 1.
                EXPECT_EQ(op.kernel(view, k), expected(view_rows, k, op.op, false));
                if (run_length) {
                    // The plain column's mask has just been checked against the row comparison, so
                    // it serves as the reference for the run-length form.
                    EXPECT_EQ(op.kernel(runs, k), op.kernel(column, k));
                }
            }
        }
    }
}

TEST(ConstantCompareTest, EmptyNullAndAllNullGiveZeros) {
    const ColumnArray empty = ColumnArray::new_empty(DataType::Int32);
    const ColumnArray nulls = plain<DataType::Int32>({std::nullopt, std::nullopt, std::nullopt});
    const ColumnArray text = varchar({"a", std::nullopt, ""});
    for (const OpCase& op : kOps) {
        SCOPED_TRACE(op.name);
        // No rows means an empty mask, not an error.
        EXPECT_TRUE(op.kernel(empty, ScalarValue::int32(1)).empty());
        // Three zeros, one per row: an all-NULL column still yields a mask of full length, and Ne
        // is no exception.
        EXPECT_EQ(op.kernel(nulls, ScalarValue::int32(1)), Mask(3, 0));
        // With a NULL constant the answer is 0 even on rows that have values, for every operator.
        EXPECT_EQ(op.kernel(plain<DataType::Int32>({1, 2}), ScalarValue::int32(std::nullopt)), Mask(2, 0));
        EXPECT_EQ(op.kernel(text, ScalarValue::varchar(std::nullopt)), Mask(3, 0));
    }
}

// Builds a BLOB column without NULL rows. Each slice is followed by one unset flag, so data and
// bitmap stay the same length.
ColumnArray blob(const std::vector<std::vector<std::uint8_t>>& rows) {
    BlobArray a;
    for (const auto& r : rows) {
        a.data.push_slice(r);
        a.nulls.push_unset();
    }
    return ColumnArray(std::move(a));
}

TEST(ConstantCompareTest, TypedLoopsOrderByTheColumnType) {
    struct Case {
        const char* name;
        ColumnArray column;
        ScalarValue constant;
        Kernel kernel;
        Mask want;
    };
    // UINT8 255 read as signed would be -1 and fail the test against 1. NaN differs from a FLOAT64
    // 0.0 but gives 0 against a FLOAT32 0.0, because only a same-type pair uses the IEEE rule.
    // INT32 2 is below 2.5, which would be lost if the constant were truncated to 2. Text and
    // blobs compare as unsigned bytes, with a prefix sorting first. DATE against TIMESTAMP, and
    // VARCHAR or BOOL against an integer, give 0 even for equal-looking values.
    const std::vector<Case> cases = {
        {"int8 -1 < 1", plain<DataType::Int8>({-1}), ScalarValue::int8(1), &analytics::lt_scalar, {1}},
        {"uint8 255 > 1", plain<DataType::UInt8>({255}), ScalarValue::uint8(1), &analytics::gt_scalar, {1}},
        {"bool lt true",
         plain<DataType::Bool>({0, 1, std::nullopt}),
         ScalarValue::boolean(true),
         &analytics::lt_scalar,
         {1, 0, 0}},
        {"bool ge true",
         plain<DataType::Bool>({0, 1, std::nullopt}),
         ScalarValue::boolean(true),
         &analytics::ge_scalar,
         {0, 1, 0}},
        {"bool ne true",
         plain<DataType::Bool>({0, 1, std::nullopt}),
         ScalarValue::boolean(true),
         &analytics::ne_scalar,
         {1, 0, 0}},
        {"f64 eq 0.0",
         plain<DataType::Float64>({kNaN, 1.0, -0.0}),
         ScalarValue::float64(0.0),
         &analytics::eq_scalar,
         {0, 0, 1}},
        {"f64 ne 0.0",
         plain<DataType::Float64>({kNaN, 1.0, -0.0}),
         ScalarValue::float64(0.0),
         &analytics::ne_scalar,
         {1, 1, 0}},
        {"f64 gt 0.0",
         plain<DataType::Float64>({kNaN, 1.0, -0.0}),
         ScalarValue::float64(0.0),
         &analytics::gt_scalar,
         {0, 1, 0}},
        {"f64 ne f32 0.0",
         plain<DataType::Float64>({kNaN, 1.0, -0.0}),
         ScalarValue::float32(0.0f),
         &analytics::ne_scalar,
         {0, 1, 0}},
        {"null row ne",
         plain<DataType::Int64>({std::nullopt, 1}),
         ScalarValue::int64(2),
         &analytics::ne_scalar,
         {0, 1}},
        {"varchar ab < abc",
         varchar({"ab", "abc", "Z", "", "\xc3\xa9"}),
         ScalarValue::varchar("abc"),
         &analytics::lt_scalar,
         {1, 0, 1, 1, 0}},
        {"varchar abc < abd",
         varchar({"abc", "abd"}),
         ScalarValue::varchar("abd"),
         &analytics::lt_scalar,
         {1, 0}},
        {"varchar Z < a, e-acute > z",
         varchar({"Z", "\xc3\xa9"}),
         ScalarValue::varchar("z"),
         &analytics::gt_scalar,
         {0, 1}},
        {"varchar empty eq empty",
         varchar({"", "a", std::nullopt}),
         ScalarValue::varchar(""),
         &analytics::eq_scalar,
         {1, 0, 0}},
        {"int32 lt f64 2.5",
         plain<DataType::Int32>({2, 3}),
         ScalarValue::float64(2.5),
         &analytics::lt_scalar,
         {1, 0}},
        {"uint32 gt int64 -1",
         plain<DataType::UInt32>({0, 4294967295u, std::nullopt}),
         ScalarValue::int64(-1),
         &analytics::gt_scalar,
         {1, 1, 0}},
        {"int64 eq int32 5",
         plain<DataType::Int64>({5, 6}),
         ScalarValue::int32(5),
         &analytics::eq_scalar,
         {1, 0}},
        {"date eq int32",
         plain<DataType::Date>({19000, 19001}),
         ScalarValue::int32(19000),
         &analytics::eq_scalar,
         {1, 0}},
        {"date vs timestamp",
         plain<DataType::Date>({19000}),
         ScalarValue::timestamp(19000),
         &analytics::eq_scalar,
         {0}},
        {"varchar vs int", varchar({"1"}), ScalarValue::int32(1), &analytics::ne_scalar, {0}},
        {"bool vs int", plain<DataType::Bool>({1}), ScalarValue::int8(1), &analytics::eq_scalar, {0}},
        {"blob eq bytes",
         blob({{0x01}, {0xff}, {0x01, 0x00}}),
         ScalarValue::blob(ScalarValue::Bytes{0x01}),
         &analytics::eq_scalar,
         {1, 0, 0}},
        {"blob gt bytes",
         blob({{0x01}, {0xff}, {0x01, 0x00}}),
         ScalarValue::blob(ScalarValue::Bytes{0x01}),
         &analytics::gt_scalar,
         {0, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.kernel(c.column, c.constant), c.want);
    }
}

// Integer-like pairs never pass through binary64: values above 2^53 stay apart, UINT64 rows above 2^63
// keep their order, and a constant outside the column's range settles every row.
TEST(ConstantCompareTest, IntegerPairsCompareExactly) {
    const ColumnArray big = plain<DataType::Int64>({k2p53, k2p53 + 1, kI64Max});
    // Only the first row equals the constant. Through double, 2^53 + 1 would round to 2^53 and the
    // second row would wrongly give 0.
    EXPECT_EQ(analytics::gt_scalar(big, ScalarValue::int64(k2p53)), (Mask{0, 1, 1}));
    EXPECT_EQ(analytics::eq_scalar(big, ScalarValue::uint64(std::uint64_t{1} << 53)), (Mask{1, 0, 0}));
    EXPECT_EQ(analytics::gt_scalar(run_length_of(big), ScalarValue::int64(k2p53)), (Mask{0, 1, 1}));
    // A small INT32 constant that matches no run gives zeros for all three rows.
    EXPECT_EQ(analytics::eq_scalar(run_length_of(big), ScalarValue::int32(5)), (Mask{0, 0, 0}));

    const ColumnArray unsigned_big = plain<DataType::UInt64>({std::uint64_t{1} << 63, 1});
    // 2^63 must count as positive; seen as a signed number it would be the lowest INT64 and fail
    // this test.
    EXPECT_EQ(analytics::gt_scalar(unsigned_big, ScalarValue::int64(0)), (Mask{1, 1}));
    EXPECT_EQ(analytics::lt_scalar(unsigned_big, ScalarValue::uint64(std::numeric_limits<std::uint64_t>::max())),
              (Mask{1, 1}));

    const ColumnArray small = plain<DataType::Int8>({-128, 0, 127, std::nullopt});
    // 1000 cannot be narrowed to INT8: its low eight bits read as -24, and 0 < -24 would be false.
    // Every non-NULL row is below it, while the NULL row stays 0.
    EXPECT_EQ(analytics::lt_scalar(small, ScalarValue::int64(1000)), (Mask{1, 1, 1, 0}));
    EXPECT_EQ(analytics::ne_scalar(small, ScalarValue::int64(1000)), (Mask{1, 1, 1, 0}));
    EXPECT_EQ(analytics::ge_scalar(small, ScalarValue::int64(kI64Min)), (Mask{1, 1, 1, 0}));
    // Narrowing -1 to UINT8 would give 255, and neither row would then be greater.
    EXPECT_EQ(analytics::gt_scalar(plain<DataType::UInt8>({0, 255}), ScalarValue::int64(-1)), (Mask{1, 1}));
}

TEST(ConstantCompareTest, RunLengthViewsOfTemporalTypesMeetTheirOwnConstants) {
    const ColumnArray ts = plain<DataType::Timestamp>({1700000000000000, std::nullopt, 1700000000000000, 5});
    const ColumnArray runs = run_length_of(ts);
    const ScalarValue equal = ScalarValue::timestamp(1700000000000000);
    // Rows 0 and 2 hold the same timestamp with a NULL between them, so the NULL must separate
    // them without matching. The next check finds only the 5 in row 3 below the constant.
    EXPECT_EQ(analytics::eq_scalar(runs, equal), (Mask{1, 0, 1, 0}));
    EXPECT_EQ(analytics::lt_scalar(runs, equal), (Mask{0, 0, 0, 1}));
    for (DataType t : {DataType::Date, DataType::Time, DataType::Interval}) {
        SCOPED_TRACE(data_type_variant_name(t));
        ColumnArray c = ColumnArray::new_empty(t);
        // A typed NULL serves as the starting value; every branch of the switch replaces it before
        // use.
        ScalarValue v = ScalarValue::null(t);
        switch (t) {
            case DataType::Date:
                v = ScalarValue::date(7);
                break;
            case DataType::Time:
                v = ScalarValue::time(7);
                break;
            default:
                v = ScalarValue::interval(7);
                break;
        }
        // The constant itself becomes row 0, followed by a NULL row, so Eq and Ge must both give 1
        // and then 0.
        c.push_scalar(v);
        c.push_null();
        EXPECT_EQ(analytics::eq_scalar(run_length_of(c), v), (Mask{1, 0}));
        EXPECT_EQ(analytics::ge_scalar(run_length_of(c), v), (Mask{1, 0}));
    }
}

TEST(ConstantCompareTest, ViewsFollowTheirRows) {
    // A gathered float view answers as the row comparison: a NaN row is unordered, so `<>` is false there.
    auto floats = std::make_shared<const ColumnArray>(plain<DataType::Float64>({kNaN, 1.0}));
    EXPECT_EQ(analytics::ne_scalar(gathered(floats, {0, 1}), ScalarValue::float64(0.0)), (Mask{0, 1}));
    // The same data read directly as a plain column gives 1 for the NaN row, the opposite of the
    // view's answer.
    EXPECT_EQ(analytics::ne_scalar(*floats, ScalarValue::float64(0.0)), (Mask{1, 1}));

    // A gathered view over a run-length, a dictionary and another gathered view.
    auto runs =
        std::make_shared<const ColumnArray>(run_length_of(plain<DataType::Int32>({4, 4, std::nullopt, 9})));
    // The picked rows 3, 2 and 0 resolve through the runs to 9, NULL and 4, and only 9 is at least
    // 5.
    EXPECT_EQ(analytics::ge_scalar(gathered(runs, {3, 2, 0}), ScalarValue::int32(5)), (Mask{1, 0, 0}));
    // Two levels of row lookup: the inner view shows 9 and 4, and the outer one picks its rows 1,
    // 0, 0, giving 4, 9, 9.
    auto inner = std::make_shared<const ColumnArray>(gathered(runs, {3, 0}, 1));
    EXPECT_EQ(analytics::eq_scalar(gathered(inner, {1, 0, 0}), ScalarValue::int32(9)), (Mask{0, 1, 1}));

    // A dictionary column decodes once and answers as its plain copy; codes beyond the dictionary are "".
    const ColumnArray dict = dictionary({"b", "a"}, {0, std::nullopt, 1, 7});
    // The codes resolve to b, NULL, a and, for code 7, the empty string. This comparison must run
    // first, because the decoded copy examined next is expected to exist after it.
    EXPECT_EQ(analytics::lt_scalar(dict, ScalarValue::varchar("b")), (Mask{0, 0, 1, 1}));
    const ColumnArray* copy = dict.as<DictionaryVarChar>().plain.get();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(analytics::eq_scalar(dict, ScalarValue::varchar("")), (Mask{0, 0, 0, 1}));
    // An unchanged pointer after a second comparison shows that the decoded copy was reused and
    // not rebuilt.
    EXPECT_EQ(dict.as<DictionaryVarChar>().plain.get(), copy);
    auto shared_dict = std::make_shared<const ColumnArray>(dict);
    // A gathered view over the dictionary picks a, b and the NULL row, so only the first one
    // matches.
    EXPECT_EQ(analytics::eq_scalar(gathered(shared_dict, {2, 0, 1}), ScalarValue::varchar("a")), (Mask{1, 0, 0}));
}

TEST(ConstantCompareTest, GatheredRowBeyondItsColumnIsAFault) {
    auto source = std::make_shared<const ColumnArray>(plain<DataType::Int64>({1, 2}));
    // Index 2 is one past the end of the two-row source. The view can be built; the fault is
    // raised when a kernel reads through it.
    const ColumnArray view = gathered(source, {0, 2});
    EXPECT_THROW(analytics::eq_scalar(view, ScalarValue::int64(1)), InternalFault);
}

TEST(ConstantCompareTest, NullFlagsRange) {
    ColumnArray c = plain<DataType::Int32>({1, std::nullopt, 3, std::nullopt});
    EXPECT_TRUE(analytics::null_flags_range(c, 2, 2).empty());
    // A range whose start lies beyond its end is treated as empty.
    EXPECT_TRUE(analytics::null_flags_range(c, 3, 1).empty());
    // The end is exclusive: rows 1, 2 and 3 are reported, with flags counted from the start of the
    // range.
    EXPECT_EQ(analytics::null_flags_range(c, 1, 4), (Mask{1, 0, 1}));
    // A bitmap shorter than the column: the rows past it are not NULL.
    Int32Array shorter{{1, 2, 3}, Bitmap::from_bool_bytes(std::vector<std::uint8_t>{1})};
    EXPECT_EQ(analytics::null_flags_range(ColumnArray(std::move(shorter)), 0, 3), (Mask{1, 0, 0}));
    auto source = std::make_shared<const ColumnArray>(c);
    // The range counts the view's rows, not the source's. They map to source rows 3, 0 and 1, of
    // which the first and last are NULL.
    EXPECT_EQ(analytics::null_flags_range(gathered(source, {3, 0, 1}), 0, 3), (Mask{1, 0, 1}));
}

}  // namespace
}  // namespace korvel::types

/*
 * Checks three related operations on column rows: the total order between two rows of a column,
 * the comparison of a row with a constant, and the bytes a row adds to a key. The first ranks
 * every pair, NULL and NaN included, while the second answers nullopt when a pair has no order.
 * The same rows are also wrapped as run-length, dictionary and gathered views, whose answers must
 * match the plain column. Many values sit just beyond the range in which binary64 holds integers
 * exactly, so a comparison through floating point is noticed.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include <gtest/gtest.h>

#include "types/edge_values.h"
#include "base/error.h"

#include "types/column_fixtures.h"
#include "types/column_array.h"
#include "types/scalar_compare.h"
#include "types/column_views.h"
#include "types/scalar_value.h"

namespace korvel::types {
namespace {

using namespace edge_values;

using fixtures::column_of;
using fixtures::dictionary_column;
using fixtures::gathered;
using fixtures::int32_column;
using fixtures::int64_column;
using fixtures::nulls_at;
using fixtures::varchar_column;

using Ord = std::optional<std::weak_ordering>;
constexpr auto kLess = std::weak_ordering::less;
constexpr auto kEq = std::weak_ordering::equivalent;
constexpr auto kGreater = std::weak_ordering::greater;

ColumnArray float64_column(std::vector<std::optional<double>> rows) {
    ColumnArray c = ColumnArray::new_empty(DataType::Float64);
    for (auto r : rows) c.push_scalar(ScalarValue::float64(r));
    return c;
}

// The same rows as a plain column, a `RunLength` view (one run per non-NULL row) and a `Gathered` view.
std::vector<ColumnArray> all_forms(const ColumnArray& plain) {
    // Results come in a fixed order: the plain column first, the gathered view last, and the
    // run-length view at index 1 when there is one. Callers depend on this through [1] and back().
    // Float callers use only the gathered form, because decoding a FLOAT64 run-length view is a
    // fault.
    std::vector<ColumnArray> out;
    out.push_back(plain);
    std::vector<RunEntry> runs;
    for (std::size_t i = 0; i < plain.len(); ++i) {
        // A NULL row adds no run, as the reader takes NULLs from the bitmap and uses up a run
        // entry only for non-NULL rows. Rows 7, NULL, 5 therefore become the runs 7 and 5.
        if (auto v = plain.int_at(i)) runs.push_back({*v, 1});
    }
    // UINT64 is no run-length type.
    if (plain.data_type() != DataType::UInt64) {
        out.push_back(ColumnArray::new_run_length(runs, plain.data_type(), plain.null_bitmap(), plain.len()));
    }
    std::vector<std::uint32_t> all(plain.len());
    // The indexes 0, 1, 2 and so on make the gathered view an exact image of the source.
    std::iota(all.begin(), all.end(), 0u);
    out.push_back(gathered(plain.data_type(), {{std::make_shared<const ColumnArray>(plain), all}}));
    return out;
}

TEST(CompareRows, NullsSortLastAndFloatsInOneTotalOrder) {
    // The cases refer to these rows by number: 0 and 5 are NaN with opposite signs, 2 and 6 are
    // NULL, 3 and 4 are the two zeros.
    const ColumnArray f = float64_column({kNaN, 1.0, std::nullopt, -0.0, 0.0, -kNaN, std::nullopt});
    struct Case {
        std::size_t a, b;
        std::weak_ordering expected;
    };
    const Case cases[] = {
        {2, 1, kGreater}, {1, 2, kLess}, {2, 6, kEq},  // NULLs after values, all equal
        {0, 1, kGreater}, {1, 0, kLess},               // NaN after every number
        {0, 5, kEq},                                   // NaNs of either sign are equal
        {0, 2, kLess},                                 // NaN before NULL
        {3, 4, kEq},                                   // -0.0 equals 0.0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(f.compare_rows(c.a, c.b), c.expected);
    }
}

// Under the plain < on doubles a NaN looks equal to every number, which breaks the ordering
// std::sort requires and makes its behaviour undefined. Sorting 200 mixed rows shows that
// compare_rows() gives a usable order.
TEST(CompareRows, SortingFloatsWithNaNIsWellDefined) {
    std::vector<std::optional<double>> values;
    for (int k = 0; k < 200; ++k) {
        // The first test wins: k = 77 is divisible by both 7 and 11 and becomes NaN. NULLs start
        // at k = 11.
        if (k % 7 == 0)
            values.push_back(kNaN);
        else if (k % 11 == 0)
            values.push_back(std::nullopt);
        else
            values.push_back(std::sin(k) * 100);
    }
    // The same rows are sorted once as a plain column and once through the gathered view.
    for (const ColumnArray& c : {float64_column(values), all_forms(float64_column(values)).back()}) {
        std::vector<std::size_t> order(c.len());
        std::iota(order.begin(), order.end(), 0u);
        std::sort(order.begin(), order.end(), [&](auto a, auto b) { return c.compare_rows(a, b) < 0; });
        // Numbers ascending, then NaNs, then NULLs.
        int phase = 0;
        double last = -std::numeric_limits<double>::infinity();
        for (std::size_t i : order) {
            const auto v = c.f64_at(i);
            // Ranks a row as 0 for a number, 1 for NaN and 2 for NULL. Along the sorted order this
            // rank may only stay or rise.
            const int p = !v ? 2 : std::isnan(*v) ? 1 : 0;
            ASSERT_GE(p, phase);
            phase = p;
            // Only numbers are checked against the previous one, since comparisons with NaN are
            // false and NULL has no value to read.
            if (p == 0) {
                ASSERT_GE(*v, last);
                last = *v;
            }
        }
    }
}

TEST(CompareRows, OrdersEveryFamily) {
    const ColumnArray s = varchar_column({"ab", "abc", "b"});
    EXPECT_EQ(s.compare_rows(0, 1), kLess);
    EXPECT_EQ(s.compare_rows(2, 1), kGreater);
    // Blob bytes compare as unsigned values: 0xff is 255 and ranks above 1, though as a signed
    // byte it would be -1.
    const ColumnArray blob = column_of(DataType::Blob, {ScalarValue::blob(ScalarValue::Bytes{0xff}),
                                                        ScalarValue::blob(ScalarValue::Bytes{0x01})});
    EXPECT_EQ(blob.compare_rows(0, 1), kGreater);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const ColumnArray vec = column_of(
        DataType::Vector,
        {ScalarValue::vector(std::vector<float>{1, 2}), ScalarValue::vector(std::vector<float>{1, 2, 0}),
         ScalarValue::vector(std::vector<float>{nan, 5}), ScalarValue::vector(std::vector<float>{nan, 5})});
    // Row 0 is a prefix of row 1, so the shorter vector ranks first.
    EXPECT_EQ(vec.compare_rows(0, 1), kLess);
    EXPECT_EQ(vec.compare_rows(2, 0), kGreater);  // NaN element after numbers, as in a float column
    EXPECT_EQ(vec.compare_rows(2, 3), kEq);
    // Read as a signed integer the largest UINT64 would be -1 and rank below 0.
    const ColumnArray u =
        column_of(DataType::UInt64, {ScalarValue::uint64(18446744073709551615ull), ScalarValue::uint64(0)});
    EXPECT_EQ(u.compare_rows(0, 1), kGreater);
    const ColumnArray i8 = column_of(DataType::Int8, {ScalarValue::int8(-1), ScalarValue::int8(1)});
    EXPECT_EQ(i8.compare_rows(0, 1), kLess);
    const ColumnArray b =
        column_of(DataType::Bool, {ScalarValue::boolean(false), ScalarValue::boolean(true)});
    EXPECT_EQ(b.compare_rows(0, 1), kLess);
    // Rows compare by their text and not by their codes. Row 0 has the smaller code 0 but stands
    // for "b", which ranks above "a".
    EXPECT_EQ(dictionary_column({"b", "a"}, {0, 1}).compare_rows(0, 1), kGreater);
    // Three rows end at index 2, so index 3 is a fault even though the other row is valid.
    EXPECT_THROW((void)s.compare_rows(0, 3), InternalFault);
}

// Unlike the row order, this comparison may have no answer. A NULL on either side, a NaN, or types
// that do not compare give nullopt, which is a different result from equal.
TEST(CompareWithScalar, FollowsTheTypeRules) {
    struct Case {
        const char* name;
        ColumnArray column;
        ScalarValue constant;
        Ord expected;
    };
    // 2^53 + 1 is the first positive integer that binary64 cannot hold; it would round to 2^53 and
    // compare equal to big - 1.
    const std::int64_t big = (std::int64_t{1} << 53) + 1;
    std::vector<Case> cases;
    cases.push_back({"int32 vs float64", int32_column({3}), ScalarValue::float64(2.5), kGreater});
    cases.push_back({"value vs NULL", int32_column({3}), ScalarValue::null(DataType::Int32), std::nullopt});
    cases.push_back({"NULL row", int32_column({std::nullopt}), ScalarValue::int32(3), std::nullopt});
    cases.push_back({"float32 NaN", column_of(DataType::Float32, {ScalarValue::float32(std::nanf(""))}),
                     ScalarValue::float32(1.0f), std::nullopt});
    cases.push_back({"-0.0 vs 0.0", float64_column({-0.0}), ScalarValue::float64(0.0), kEq});
    cases.push_back(
        {"int64 beyond float precision", int64_column({big}), ScalarValue::int64(big - 1), kGreater});
    cases.push_back({"int64 vs int32, exactly", int64_column({big}), ScalarValue::int32(5), kGreater});
    cases.push_back({"uint64 max vs int64 0, exactly",
                     column_of(DataType::UInt64, {ScalarValue::uint64(18446744073709551615ull)}),
                     ScalarValue::int64(0), kGreater});
    // Turning -1 into an unsigned number would give a huge value and make 0 the smaller side. The
    // comparison has to keep the sign.
    cases.push_back({"uint32 vs negative int64", column_of(DataType::UInt32, {ScalarValue::uint32(0)}),
                     ScalarValue::int64(-1), kGreater});
    // A DATE column accepts an integer constant as a day number, but the reverse case below, an
    // INT64 column against a DATE constant, has no order. The rule depends on which side is the
    // column.
    cases.push_back({"date vs int32 day", column_of(DataType::Date, {ScalarValue::date(19000)}),
                     ScalarValue::int32(19000), kEq});
    cases.push_back({"date vs timestamp", column_of(DataType::Date, {ScalarValue::date(1)}),
                     ScalarValue::timestamp(1), std::nullopt});
    cases.push_back({"int64 vs date constant", int64_column({1}), ScalarValue::date(1), std::nullopt});
    // The decimal takes part as its stored integer 1234, without applying a scale, and is
    // therefore below 1235.
    cases.push_back({"decimal vs int64", column_of(DataType::Decimal, {ScalarValue::decimal(1234)}),
                     ScalarValue::int64(1235), kLess});
    cases.push_back({"varchar vs int", varchar_column({"1"}), ScalarValue::int32(1), std::nullopt});
    cases.push_back({"varchar bytes", varchar_column({"ab"}), ScalarValue::varchar("abc"), kLess});
    cases.push_back({"bool vs int", column_of(DataType::Bool, {ScalarValue::boolean(true)}),
                     ScalarValue::int32(1), std::nullopt});
    // Vectors have no order against a constant, even an equal one, although compare_rows() does
    // rank two vector rows.
    cases.push_back({"vector", column_of(DataType::Vector, {ScalarValue::vector(std::vector<float>{1})}),
                     ScalarValue::vector(std::vector<float>{1}), std::nullopt});
    cases.push_back({"dictionary", dictionary_column({"m"}, {0}), ScalarValue::varchar("a"), kGreater});
    cases.push_back({"gathered blob",
                     all_forms(column_of(DataType::Blob, {ScalarValue::blob(ScalarValue::Bytes{2})})).back(),
                     ScalarValue::blob(ScalarValue::Bytes{1, 9}), kGreater});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.column.compare_with_scalar(0, c.constant), c.expected);
    }
}

TEST(CompareWithScalar, ViewsAnswerAsTheirPlainColumn) {
    // Run-length and gathered forms of every integer-like type, against constants of their own and of
    // other types: the answers must be those of the plain column, exactly (no detour through binary64).
    const std::int64_t p53 = std::int64_t{1} << 53;
    std::vector<ColumnArray> plains;
    const DataType same64[] = {DataType::Int64, DataType::Decimal, DataType::Time, DataType::Timestamp,
                               DataType::Interval};
    for (DataType t : same64) {
        ColumnArray c = ColumnArray::new_empty(t);
        // 2^53 + 1 and 2^53 are neighbours that binary64 would merge, and -2^53 - 1 does the same
        // on the negative side. Zero adds a value that is exact either way.
        for (std::int64_t v : {p53 + 1, p53, -p53 - 1, std::int64_t{0}}) {
            ScalarValue s = t == DataType::Int64       ? ScalarValue::int64(v)
                            : t == DataType::Decimal   ? ScalarValue::decimal(v)
                            : t == DataType::Time      ? ScalarValue::time(v)
                            : t == DataType::Timestamp ? ScalarValue::timestamp(v)
                                                       : ScalarValue::interval(v);
            c.push_scalar(s);
        }
        // The NULL is the last row, so the run-length form is also read at a row for which no run
        // entry is left.
        c.push_null();
        plains.push_back(std::move(c));
    }
    plains.push_back(column_of(DataType::Date, {ScalarValue::date(-3), ScalarValue::date(19000),
                                                ScalarValue::null(DataType::Date)}));
    plains.push_back(column_of(DataType::Int8, {ScalarValue::int8(-128), ScalarValue::int8(127)}));
    plains.push_back(column_of(DataType::UInt32, {ScalarValue::uint32(4294967295u), ScalarValue::uint32(0)}));
    // Both values exceed the INT64 maximum. This type gets no run-length form, so its only view is
    // the gathered one.
    plains.push_back(column_of(DataType::UInt64, {ScalarValue::uint64(18446744073709551615ull),
                                                  ScalarValue::uint64(9223372036854775808ull)}));

    // The constants mix matching types, other integer widths, temporal types, floats, a NULL and a
    // text. Many pairs therefore have no order, and a view must return nullopt for exactly the
    // same pairs as the plain column.
    const std::vector<ScalarValue> constants = {
        ScalarValue::int64(p53),
        ScalarValue::int64(p53 + 1),
        ScalarValue::int32(0),
        ScalarValue::uint64(18446744073709551615ull),
        ScalarValue::int8(-128),
        ScalarValue::decimal(p53),
        ScalarValue::time(p53),
        ScalarValue::timestamp(p53 + 1),
        ScalarValue::interval(0),
        ScalarValue::date(19000),
        ScalarValue::float64(0.5),
        ScalarValue::float32(-1.0f),
        ScalarValue::null(DataType::Int64),
        ScalarValue::varchar("1"),
    };
    for (const ColumnArray& plain : plains) {
        const auto forms = all_forms(plain);
        // Form 0 is the plain column itself and would only be compared with its own answers, so
        // the loop begins at 1.
        for (std::size_t f = 1; f < forms.size(); ++f) {
            for (const ScalarValue& k : constants) {
                for (std::size_t i = 0; i < plain.len(); ++i) {
                    SCOPED_TRACE(::testing::Message() << data_type_sql_name(plain.data_type()) << " form "
                                                      << f << " row " << i << " vs " << k.debug());
                    EXPECT_EQ(forms[f].compare_with_scalar(i, k), plain.compare_with_scalar(i, k));
                }
            }
        }
    }
    // The two faults this guards against: 2^53 + 1 equal to 2^53, and temporal runs without any order.
    const auto rl = all_forms(plains[0])[1];
    // Agreement with the plain column would not catch an error that both share, so two answers are
    // also fixed by value. Row 0 holds 2^53 + 1 and must be above 2^53.
    EXPECT_EQ(rl.compare_with_scalar(0, ScalarValue::int64(p53)), kGreater);
    // Index 3 is the TIMESTAMP column, following the order of same64. Its row 1 holds 2^53, one
    // below the constant.
    const auto ts = all_forms(plains[3])[1];
    EXPECT_EQ(ts.compare_with_scalar(1, ScalarValue::timestamp(p53 + 1)), kLess);
}

TEST(CompareWithConstant, IsSharedByScalarPairs) {
    // The smallest signed and the largest unsigned value cannot both fit one 64-bit type, so their
    // signs have to be considered before the magnitudes.
    EXPECT_EQ(compare_with_constant(ScalarValue::int64(std::numeric_limits<std::int64_t>::min()),
                                    ScalarValue::uint64(std::numeric_limits<std::uint64_t>::max())),
              kLess);
    EXPECT_EQ(compare_with_constant(ScalarValue::float64(kNaN), ScalarValue::int32(1)), std::nullopt);
    EXPECT_EQ(compare_with_constant(ScalarValue::timestamp(5), ScalarValue::timestamp(5)), kEq);
    EXPECT_EQ(compare_with_constant(ScalarValue::timestamp(5), ScalarValue::int64(5)), kEq);
    // The sides are not interchangeable: a timestamp accepts an integer constant, as the line
    // above shows, but an integer does not accept a timestamp constant.
    EXPECT_EQ(compare_with_constant(ScalarValue::int64(5), ScalarValue::timestamp(5)), std::nullopt);
    // The same NaN that has no order against a constant does have a place in the total order,
    // above infinity.
    EXPECT_EQ(float_total_order(kNaN, std::numeric_limits<double>::infinity()), kGreater);
}

std::vector<std::uint8_t> key_of(const ColumnArray& c, std::size_t i) {
    std::vector<std::uint8_t> key;
    // append_key_bytes() adds to the end of the vector it is given, so starting from an empty one
    // yields the bytes of this single row.
    c.append_key_bytes(i, key);
    return key;
}

using Bytes = std::vector<std::uint8_t>;

// A key starts with a type tag and a presence byte, followed for a present value by its
// little-endian bytes. INT16 300 is 0x012c, so its key is 03 01 2c 01. Texts carry a four-byte
// length before their bytes, which keeps neighbouring texts apart when several keys are joined.
TEST(KeyBytes, EncodesTypeTagPresenceAndValue) {
    struct Case {
        const char* name;
        ColumnArray column;
        Bytes expected;
    };
    std::vector<Case> cases;
    // A NULL ends after the presence byte 0, so it cannot equal the key of any value of that type,
    // zero included.
    cases.push_back({"NULL int32", int32_column({std::nullopt}), {0x04, 0x00}});
    cases.push_back({"int32 1", int32_column({1}), {0x04, 0x01, 0x01, 0x00, 0x00, 0x00}});
    cases.push_back(
        {"varchar", varchar_column({"abc"}), {0x11, 0x01, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'}});
    cases.push_back(
        {"dictionary", dictionary_column({"abc"}, {0}), {0x11, 0x01, 0x03, 0, 0, 0, 'a', 'b', 'c'}});
    // A code outside the dictionary is encoded as a present text of length 0, matching how such a
    // row decodes, and not as NULL.
    cases.push_back({"code beyond dictionary", dictionary_column({"abc"}, {4}), {0x11, 0x01, 0, 0, 0, 0}});
    cases.push_back({"bool", column_of(DataType::Bool, {ScalarValue::boolean(true)}), {0x01, 0x01, 0x01}});
    cases.push_back(
        {"uint16", column_of(DataType::UInt16, {ScalarValue::uint16(0x1234)}), {0x07, 0x01, 0x34, 0x12}});
    cases.push_back({"decimal",
                     column_of(DataType::Decimal, {ScalarValue::decimal(-1)}),
                     {0x0c, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}});
    // The sign of zero is dropped: stored as it is, the last byte would be 0x80 and the key would
    // differ from that of 0.0.
    cases.push_back({"float32 -0.0",
                     column_of(DataType::Float32, {ScalarValue::float32(-0.0f)}),
                     {0x0a, 0x01, 0, 0, 0, 0}});
    // Whatever its sign or payload, a NaN is written as the one pattern 0x7fc00000, so NaN rows
    // fall under a single key.
    cases.push_back({"float32 NaN",
                     column_of(DataType::Float32, {ScalarValue::float32(-std::nanf("7"))}),
                     {0x0a, 0x01, 0x00, 0x00, 0xc0, 0x7f}});
    cases.push_back({"float64 NaN", float64_column({-kNaN}), {0x0b, 0x01, 0, 0, 0, 0, 0, 0, 0xf8, 0x7f}});
    // Vector elements are written unchanged after a four-byte element count, so here -0.0 keeps
    // its sign in the final 0x80. The zero and NaN rules of float columns do not apply.
    cases.push_back({"vector as stored",
                     column_of(DataType::Vector, {ScalarValue::vector(std::vector<float>{-0.0f})}),
                     {0x13, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0x80}});
    cases.push_back({"run-length",
                     ColumnArray::new_run_length({{300, 1}}, DataType::Int16, Bitmap(), 1),
                     {0x03, 0x01, 0x2c, 0x01}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(key_of(c.column, 0), c.expected);
    }
}

// Equal values must give identical bytes however they are stored, or grouping by key would split
// one value into several groups.
TEST(KeyBytes, EqualValuesGiveEqualKeysAcrossForms) {
    const ColumnArray f32 =
        column_of(DataType::Float32, {ScalarValue::float32(-0.0f), ScalarValue::float32(0.0f)});
    EXPECT_EQ(key_of(f32, 0), key_of(f32, 1));
    double nan_a = kNaN;
    // This pattern is a NaN too, as its exponent bits are all set and its fraction is not zero,
    // but its fraction differs from that of kNaN. memcpy copies the bits without any
    // floating-point conversion that might change them.
    std::uint64_t bits = 0x7ff0000000000001ull;
    double nan_b;
    std::memcpy(&nan_b, &bits, 8);
    const ColumnArray f64 = float64_column({nan_a, nan_b});
    EXPECT_EQ(key_of(f64, 0), key_of(f64, 1));

    const ColumnArray plain = varchar_column({"zz", "q"});
    // Code 1 stands for "zz" here, the text in row 0 of the plain column. The key must come from
    // the text and not from the code.
    EXPECT_EQ(key_of(dictionary_column({"q", "zz"}, {1}), 0), key_of(plain, 0));
    auto source = std::make_shared<const ColumnArray>(plain);
    // Row 1 of the view lies in the second chunk at position 0, which points at row 1 of the
    // source.
    EXPECT_EQ(key_of(gathered(DataType::VarChar, {{source, {0}}, {source, {1}}}), 1), key_of(plain, 1));

    // The type tag keeps INT32 5 and INT64 5 apart.
    EXPECT_NE(key_of(int32_column({5}), 0), key_of(int64_column({5}), 0));
    // A row past the end is a fault here as well; it does not produce a NULL key.
    EXPECT_THROW((void)key_of(plain, 2), InternalFault);
}

}  // namespace
}  // namespace korvel::types

/*
 * Checks the integer and float sums, the minimum and maximum and the NULL masks of a column
 * against values worked out independently. Integer sums face random rows and an exact 128-bit
 * reference; the rest use small tables with known answers. Many cases run again through a gathered
 * or run-length view of the same rows, which must give the same result as the rows themselves. An
 * empty optional stands for "no answer" throughout: no non-NULL row, a sum outside INT64, or a
 * type the kernel does not handle.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "types/edge_values.h"
#include "types/analytics_fixtures.h"
#include "types/column_array.h"
#include "types/array/analytics/aggregate.h"
#include "types/column_views.h"
#include "types/scalar_value.h"

namespace korvel::types {
namespace {

using namespace edge_values;

using namespace analytics_fixtures;


// The sum a careful reader would compute: exact, absent when there is no row or it leaves INT64.
template <class E>
std::optional<std::int64_t> reference_sum(const std::vector<std::optional<E>>& rows, std::size_t start,
                                          std::size_t end) {
    // Wide enough that a running total may leave INT64 and come back: a thousand values of 64 bits
    // need about 74 bits.
    __int128 total = 0;
    // Tells a sum of 0 from no non-NULL row at all.
    bool any = false;
    for (std::size_t i = start; i < end && i < rows.size(); ++i) {
        if (!rows[i]) continue;
        if constexpr (std::is_same_v<E, std::uint64_t>) {
            // One value above INT64 settles it: unsigned totals only grow, so the sum could not
            // come back into range.
            if (*rows[i] > static_cast<std::uint64_t>(kI64Max)) return std::nullopt;
        }
        total += *rows[i];
        any = true;
    }
    if (!any || total < kI64Min || total > kI64Max) return std::nullopt;
    return static_cast<std::int64_t>(total);
}

// Random values over whole words, mixed words and the tail, with and without NULLs, against the exact
// sum; ranges start and end inside words.
template <DataType D>
void check_random_sums(std::mt19937_64& rng, bool with_nulls, bool near_limits) {
    using E = element_t<D>;
    // 1000 rows make 15 whole words of 64 and a tail of 40.
    std::vector<std::optional<E>> rows;
    for (std::size_t i = 0; i < 1000; ++i) {
        // Every third word, starting with rows 64 to 127, is mostly NULL and keeps just the rows
        // divisible by five. The other words are mostly valid and lose rows such as 4, 21 and 38.
        const bool null_word = (i / 64) % 3 == 1;
        const bool null = with_nulls && ((null_word && i % 5 != 0) || (!null_word && i % 17 == 4));
        E v;
        if (near_limits) {
            // Alternates between the two ends of the type. For a signed type a neighbouring pair
            // adds up to between -8 and 6, so totals swing to the limit and back; NULLs break the
            // pairs and can push an Int64 total out of range.
            v = (i % 2 == 0) ? std::numeric_limits<E>::max() - static_cast<E>(rng() % 8)
                             : std::numeric_limits<E>::min() + static_cast<E>(rng() % 8);
        } else if constexpr (sizeof(E) == 8 && std::is_signed_v<E>) {
            v = static_cast<std::int64_t>(rng()) >> 12;  // both signs, sums that fit
        } else if constexpr (sizeof(E) == 8) {
            // Values stay below 2^52, so a thousand of them stay below 2^62 and the sum is
            // present.
            v = rng() >> 12;
        } else {
            // Cutting the random word to the narrow type covers its whole range, negative values
            // included when it is signed.
            v = static_cast<E>(rng());
        }
        rows.push_back(null ? std::nullopt : std::optional<E>(v));
    }
    const ColumnArray column = plain<D>(rows);
    // Covers the whole column, a piece inside the first word, a span with partial words at both
    // ends, exactly one word, a start one past a word edge, an end in the tail, and a single row.
    const std::pair<std::size_t, std::size_t> ranges[] = {{0, 1000},  {3, 61},     {60, 200}, {64, 128},
                                                          {129, 999}, {900, 1000}, {0, 1}};
    for (const auto& [start, end] : ranges) {
        SCOPED_TRACE(std::string(data_type_variant_name(D)) + " [" + std::to_string(start) + ", " +
                     std::to_string(end) + ") nulls=" + std::to_string(with_nulls));
        const auto want = reference_sum(rows, start, end);
        // The kernel takes a start and a length, the reference a start and an end.
        EXPECT_EQ(analytics::sum_int_range(column, start, end - start), want);
        EXPECT_TRUE(want.has_value() || near_limits);  // the random sums must exercise present results
    }
    auto source = std::make_shared<const ColumnArray>(column);
    std::vector<std::uint32_t> picked;
    std::vector<std::optional<E>> picked_rows;
    // Picks with repeats and in no order, so the view's rows cannot be read as one contiguous
    // stretch of the source.
    for (std::size_t i = 0; i < 400; ++i) {
        picked.push_back(static_cast<std::uint32_t>(rng() % rows.size()));
        picked_rows.push_back(rows[picked.back()]);
    }
    const ColumnArray view = gathered(source, picked, 37);
    EXPECT_EQ(analytics::sum_int(view), reference_sum(picked_rows, 0, picked_rows.size()));
    // Start 50 and length 100, hence the reference range 50 to 150.
    EXPECT_EQ(analytics::sum_int_range(view, 50, 100), reference_sum(picked_rows, 50, 150));
}

// A fixed seed makes failures reproduce. The generator is shared by all calls, so adding or moving
// one changes the data of those after it.
TEST(AggregateTest, IntegerSumsAreExact) {
    std::mt19937_64 rng(7);
    for (bool nulls : {false, true}) {
        for (bool limits : {false, true}) {
            check_random_sums<DataType::Int8>(rng, nulls, limits);
            check_random_sums<DataType::Int16>(rng, nulls, limits);
            check_random_sums<DataType::Int32>(rng, nulls, limits);
            check_random_sums<DataType::Int64>(rng, nulls, limits);
            check_random_sums<DataType::UInt8>(rng, nulls, limits);
            check_random_sums<DataType::UInt16>(rng, nulls, limits);
            check_random_sums<DataType::UInt32>(rng, nulls, limits);
            check_random_sums<DataType::UInt64>(rng, nulls, limits);
            check_random_sums<DataType::Decimal>(rng, nulls, limits);
        }
    }
}

// The limit applies to the final sum, not to the steps on the way to it.
TEST(AggregateTest, SumsThatDoNotFitAreAbsent) {
    struct Case {
        const char* name;
        ColumnArray column;
        std::optional<std::int64_t> want;
    };
    // 2^62 twice is 2^63, one more than INT64 holds. INT64 max, 1, -1 passes that limit midway but
    // ends on it, so it must be present. A UInt64 value of 2^63 is absent even alone, while 2^63-1
    // is the largest that fits.
    const std::vector<Case> cases = {
        {"int64 2^62 twice", plain<DataType::Int64>({4611686018427387904, 4611686018427387904}),
         std::nullopt},
        {"int64 min minus one", plain<DataType::Int64>({kI64Min, -1}), std::nullopt},
        {"int64 min alone", plain<DataType::Int64>({kI64Min, std::nullopt}), kI64Min},
        {"fits after a detour", plain<DataType::Int64>({kI64Max, 1, -1}), kI64Max},
        {"uint64 above int64", plain<DataType::UInt64>({kU64Max, 1}), std::nullopt},
        {"uint64 2^63 alone", plain<DataType::UInt64>({std::uint64_t{1} << 63}), std::nullopt},
        {"uint64 int64 max", plain<DataType::UInt64>({static_cast<std::uint64_t>(kI64Max)}), kI64Max},
        {"uint64 big but NULL", plain<DataType::UInt64>({1, std::nullopt}), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(analytics::sum_int(c.column), c.want);
        auto source = std::make_shared<const ColumnArray>(c.column);
        // The same rows in the same order through a view, so the overflow rules must hold on that
        // path too.
        EXPECT_EQ(analytics::sum_int(gathered(source, all_rows(c.column), 1)), c.want);
    }
}

// A range outside the column is no error: it is cut to the rows that exist, and none left means
// absent.
TEST(AggregateTest, SumRangeBounds) {
    const ColumnArray c = plain<DataType::Int32>({1, 2, 3, 4});
    // Starts exactly at the end, one past the last row.
    EXPECT_EQ(analytics::sum_int_range(c, 4, 1), std::nullopt);
    EXPECT_EQ(analytics::sum_int_range(c, 9, 1), std::nullopt);
    EXPECT_EQ(analytics::sum_int_range(c, 1, 0), std::nullopt);
    // The length runs past the end, so just rows 2 and 3 count: 3 + 4.
    EXPECT_EQ(analytics::sum_int_range(c, 2, 100), 7);
    EXPECT_EQ(analytics::sum_int_range(c, 1, kU64Max), 9);  // start + length saturates
    EXPECT_EQ(analytics::sum_int(c), 10);
    // Empty and all-NULL columns give an absent sum, not 0.
    EXPECT_EQ(analytics::sum_int(ColumnArray::new_empty(DataType::Int64)), std::nullopt);
    EXPECT_EQ(analytics::sum_int(plain<DataType::Int64>({std::nullopt, std::nullopt})), std::nullopt);
    // A bitmap shorter than the column leaves the rows past it non-NULL.
    Int64Array shorter{{5, 6, 7}, Bitmap::from_bool_bytes(std::vector<std::uint8_t>{1})};
    // A set bit means NULL. Row 0 is NULL, rows 1 and 2 have no bit and count: 6 + 7.
    EXPECT_EQ(analytics::sum_int(ColumnArray(std::move(shorter))), 13);
}

TEST(AggregateTest, TypesOutsideEachKernelAreAbsent) {
    // Dates, times and intervals are refused although they hold numbers, text is not parsed, and
    // the run-length case shows that a view does not hide the type beneath it.
    const std::vector<ColumnArray> no_int_sum = {
        plain<DataType::Bool>({1}),      plain<DataType::Float32>({1.0f}),
        plain<DataType::Float64>({1.0}), plain<DataType::Date>({1}),
        plain<DataType::Time>({1}),      plain<DataType::Timestamp>({1}),
        plain<DataType::Interval>({1}),  varchar({"1"}),
        dictionary({"1"}, {0}),          run_length_of(plain<DataType::Date>({1})),
    };
    for (const ColumnArray& c : no_int_sum) {
        SCOPED_TRACE(data_type_variant_name(c.data_type()));
        EXPECT_EQ(analytics::sum_int(c), std::nullopt);
    }
    // The float sum does not convert: integers and decimals are absent rather than widened.
    for (const ColumnArray& c :
         {plain<DataType::Int32>({1}), plain<DataType::Decimal>({1}), varchar({"1"})}) {
        EXPECT_EQ(analytics::sum_float(c), std::nullopt);
    }
    // These types have an order but no sum, so minimum and maximum work where `sum_int` is absent.
    for (DataType t : {DataType::Date, DataType::Time, DataType::Timestamp, DataType::Interval}) {
        SCOPED_TRACE(data_type_variant_name(t));
        ColumnArray c = ColumnArray::new_empty(t);
        // A column holding nothing but a NULL has no minimum.
        c.push_null();
        EXPECT_EQ(analytics::min_value(c), std::nullopt);
        ColumnArray typed = ColumnArray::new_empty(t);
        // The smallest value sits in the middle, so taking the first or last row would fail.
        for (std::int64_t v : {9, 3, 5}) {
            // A placeholder of the right type; the switch replaces it in each branch, with
            // `default` serving Interval.
            ScalarValue s = ScalarValue::null(t);
            switch (t) {
                case DataType::Date:
                    s = ScalarValue::date(static_cast<std::int32_t>(v));
                    break;
                case DataType::Time:
                    s = ScalarValue::time(v);
                    break;
                case DataType::Timestamp:
                    s = ScalarValue::timestamp(v);
                    break;
                default:
                    s = ScalarValue::interval(v);
                    break;
            }
            typed.push_scalar(s);
        }
        EXPECT_EQ(analytics::sum_int(typed), std::nullopt);
        // Stops the test here when the result is absent, as the next lines dereference it.
        ASSERT_TRUE(analytics::min_value(typed));
        // The result keeps the column's own type instead of turning into a plain integer.
        EXPECT_EQ(analytics::min_value(typed)->data_type(), t);
        EXPECT_EQ(analytics::min_value(typed)->as_i64(), 3);
        EXPECT_EQ(analytics::max_value(typed)->as_i64(), 9);
    }
}

TEST(AggregateTest, FloatSumAddsInRowOrder) {
    // 0.1f is widened to double before it is added, so the result carries the float's rounding and
    // is not 0.1.
    EXPECT_EQ(analytics::sum_float(plain<DataType::Float32>({0.1f})), 0.10000000149011612);
    EXPECT_TRUE(std::isnan(*analytics::sum_float(plain<DataType::Float64>({1.0, kNaN}))));
    // One addition after the other: 1e16 + 1 rounds back to 1e16.
    EXPECT_EQ(analytics::sum_float(plain<DataType::Float64>({1e16, 1.0, -1e16})), 0.0);
    // As with integers, no non-NULL row gives an absent sum rather than 0.0.
    EXPECT_EQ(analytics::sum_float(plain<DataType::Float64>({std::nullopt})), std::nullopt);
    EXPECT_EQ(analytics::sum_float(ColumnArray::new_empty(DataType::Float64)), std::nullopt);

    std::vector<std::optional<double>> rows;
    double want = 0.0;
    for (int i = 0; i < 300; ++i) {
        // Rows 64 to 127 form a wholly NULL word; elsewhere every ninth row from row 2 is NULL.
        const bool null = (i >= 64 && i < 128) || i % 9 == 2;
        rows.push_back(null ? std::nullopt : std::optional<double>(i * 0.37));
        // Adds the same doubles in the same order as the kernel must. The comparison below is
        // exact, and another order could differ in the last bits.
        if (!null) want += i * 0.37;
    }
    const ColumnArray c = plain<DataType::Float64>(rows);
    EXPECT_EQ(analytics::sum_float(c), want);
    auto source = std::make_shared<const ColumnArray>(c);
    EXPECT_EQ(analytics::sum_float(gathered(source, all_rows(c), 50)), want);
}

// NULLs are skipped, and NaN is skipped while any number is present.
TEST(AggregateTest, MinimumAndMaximum) {
    struct Case {
        const char* name;
        ColumnArray column;
        std::optional<ScalarValue> min;
        std::optional<ScalarValue> max;
    };
    // Text compares by content, so "a" comes before "ab". The dictionary stores "b" at code 0 and
    // "a" at code 1, so comparing codes would swap its two answers. False sorts below true.
    const std::vector<Case> cases = {
        {"int8", plain<DataType::Int8>({3, -4, std::nullopt, 7}), ScalarValue::int8(-4),
         ScalarValue::int8(7)},
        {"uint64", plain<DataType::UInt64>({kU64Max, 1}), ScalarValue::uint64(1),
         ScalarValue::uint64(kU64Max)},
        {"decimal", plain<DataType::Decimal>({-5, 5}), ScalarValue::decimal(-5), ScalarValue::decimal(5)},
        {"float nan skipped", plain<DataType::Float64>({1.0, kNaN}), ScalarValue::float64(1.0),
         ScalarValue::float64(1.0)},
        {"float nan first", plain<DataType::Float32>({static_cast<float>(kNaN), 2.0f, 1.0f}),
         ScalarValue::float32(1.0f), ScalarValue::float32(2.0f)},
        {"float zero earliest", plain<DataType::Float64>({0.0, -0.0}), ScalarValue::float64(0.0),
         ScalarValue::float64(0.0)},
        {"bool null true", plain<DataType::Bool>({std::nullopt, 1}), ScalarValue::boolean(true),
         ScalarValue::boolean(true)},
        {"bool false true", plain<DataType::Bool>({0, 1}), ScalarValue::boolean(false),
         ScalarValue::boolean(true)},
        {"varchar", varchar({"ab", "a", std::nullopt, "b"}), ScalarValue::varchar("a"),
         ScalarValue::varchar("b")},
        {"dictionary", dictionary({"b", "a"}, {0, 1, std::nullopt}), ScalarValue::varchar("a"),
         ScalarValue::varchar("b")},
        {"run length", run_length_of(plain<DataType::Int16>({4, std::nullopt, -2, 4})),
         ScalarValue::int16(-2), ScalarValue::int16(4)},
        {"all null", plain<DataType::Int32>({std::nullopt}), std::nullopt, std::nullopt},
        {"empty", ColumnArray::new_empty(DataType::VarChar), std::nullopt, std::nullopt},
        {"blob", ColumnArray(BlobArray{}), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(analytics::min_value(c.column), c.min);
        EXPECT_EQ(analytics::max_value(c.column), c.max);
    }
    // NaN is kept only when every value is NaN; equal zeros keep the earliest sign.
    EXPECT_TRUE(std::isnan(analytics::min_value(plain<DataType::Float64>({kNaN, kNaN}))->as_f64()));
    // Reads the sign bit because == treats 0.0 and -0.0 as equal and could not tell which zero was
    // kept.
    EXPECT_TRUE(std::signbit(analytics::max_value(plain<DataType::Float64>({-0.0, 0.0}))->as_f64()));
    VectorArray vec;
    vec.push_row(std::vector<float>{1.0f});
    // Marks the row as non-NULL, so the absent maximum comes from the vector type having no order,
    // not from a missing value.
    vec.nulls.push_unset();
    EXPECT_EQ(analytics::max_value(ColumnArray(std::move(vec))), std::nullopt);
}

// The base rows are 5, NULL, -3, 5, 5, 8, with a sum of 20. Rows 3 and 4 are equal neighbours and
// give the run-length view a run longer than one.
TEST(AggregateTest, ViewsReduceLikeTheirRows) {
    const ColumnArray base = plain<DataType::Int32>({5, std::nullopt, -3, 5, 5, 8});
    const ColumnArray runs = run_length_of(base);
    EXPECT_EQ(analytics::sum_int(runs), analytics::sum_int(base));
    // Rows 2 and 3 give -3 + 5. The range ends between the two equal fives, so a run must be
    // counted in part.
    EXPECT_EQ(analytics::sum_int_range(runs, 2, 2), 2);
    EXPECT_EQ(analytics::min_value(runs), analytics::min_value(base));
    EXPECT_EQ(analytics::max_value(runs), analytics::max_value(base));

    auto source = std::make_shared<const ColumnArray>(base);
    // The view's rows are 5, 5, NULL, 8, -3, 5: row 0 of the base is used three times and its rows
    // 3 and 4 not at all.
    const ColumnArray view = gathered(source, {0, 0, 1, 5, 2, 0}, 2);
    EXPECT_EQ(analytics::sum_int(view), 5 + 5 + 8 - 3 + 5);
    EXPECT_EQ(analytics::sum_int_range(view, 2, 1), std::nullopt);  // only the NULL row
    // View rows 1 to 3 are 5, NULL and 8.
    EXPECT_EQ(analytics::sum_int_range(view, 1, 3), 13);
    EXPECT_EQ(analytics::min_value(view), ScalarValue::int32(-3));

    // Gathered over a run-length view and over another gathered view.
    auto shared_runs = std::make_shared<const ColumnArray>(runs);
    // Row 5 of the runs is the 8, taken twice.
    EXPECT_EQ(analytics::sum_int(gathered(shared_runs, {5, 5})), 16);
    auto inner = std::make_shared<const ColumnArray>(view);
    // Indices count in the inner view: rows 3, 2, 3 are 8, NULL, 8. Applied to the base by mistake
    // they would give 5 - 3 + 5 = 7.
    EXPECT_EQ(analytics::sum_int(gathered(inner, {3, 2, 3})), 16);

    auto text = std::make_shared<const ColumnArray>(varchar({"a"}));
    // Gathering does not make text summable.
    EXPECT_EQ(analytics::sum_int(gathered(text, {0})), std::nullopt);
}

// Masks hold one entry per row, 1 for yes, and the two masks are exact opposites.
TEST(AggregateTest, NullMasks) {
    EXPECT_TRUE(analytics::is_null_mask(ColumnArray::new_empty(DataType::Int32)).empty());
    const ColumnArray c = plain<DataType::Int32>({1, std::nullopt, 3, std::nullopt, 5});
    EXPECT_EQ(analytics::is_null_mask(c), (Mask{0, 1, 0, 1, 0}));
    EXPECT_EQ(analytics::is_not_null_mask(c), (Mask{1, 0, 1, 0, 1}));

    std::vector<std::optional<std::int64_t>> rows(150, 1);
    // 150 rows are two words and a tail of 22. The NULLs sit at the first row, on both sides of
    // the first word edge, inside the second word and at the very last row.
    for (std::size_t i : {0, 63, 64, 100, 149}) rows[i] = std::nullopt;
    const ColumnArray wide = plain<DataType::Int64>(rows);
    const Mask nulls = analytics::is_null_mask(wide);
    const Mask valid = analytics::is_not_null_mask(wide);
    // Checked first, as the loop indexes the mask up to row 149.
    ASSERT_EQ(nulls.size(), 150u);
    for (std::size_t i = 0; i < 150; ++i) {
        EXPECT_EQ(nulls[i], !rows[i].has_value()) << i;
        EXPECT_EQ(valid[i], rows[i].has_value()) << i;
    }

    Int32Array shorter{{1, 2, 3}, Bitmap::from_bool_bytes(std::vector<std::uint8_t>{0, 1})};
    // The bitmap covers two of the three rows; row 2, past its end, counts as non-NULL.
    EXPECT_EQ(analytics::is_null_mask(ColumnArray(std::move(shorter))), (Mask{0, 1, 0}));
    auto source = std::make_shared<const ColumnArray>(c);
    // Rows 3, 0 and 1 are NULL, 1 and NULL, so the mask follows the view's order and not the
    // source's.
    EXPECT_EQ(analytics::is_null_mask(gathered(source, {3, 0, 1})), (Mask{1, 0, 1}));
    EXPECT_EQ(analytics::is_not_null_mask(dictionary({"a"}, {0, std::nullopt})), (Mask{1, 0}));
}

}  // namespace
}  // namespace korvel::types

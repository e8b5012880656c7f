/*
 * Checks the statistics kept for a column chunk and how they are combined and queried. Small
 * helpers build typed columns, writer::compute_column_chunk_stats summarizes a row range of them,
 * and the tests compare the resulting bounds, NULL count, sum, value set and bloom filter. Such
 * results, or hand-made entries, are also put into RowGroupMeta objects and passed to
 * segment_stats, which merges bounds across groups, decides whether stored sums can be used, and
 * probes value sets. The tests share no state and can run in any order.
 */
#include "storage/segment/stats.h"
#include "types/column_views.h"

#include <bit>
#include <cmath>

#include <gtest/gtest.h>

namespace korvel::storage::segment {
namespace {

using types::Bitmap;
using types::ColumnArray;
using types::DataType;
using types::ScalarValue;

// Builds a fixed-width column of array type A. In nulls a 1 marks a NULL, one byte per row, and an
// empty list means that no row is NULL. The value under a NULL stays in the array, so a test can
// put one there that must be ignored.
template <class A, class E>
ColumnArray fixed(std::vector<E> values, std::vector<std::uint8_t> nulls = {}) {
    A a;
    a.values.assign(values.begin(), values.end());
    a.nulls = nulls.empty() ? Bitmap::new_cleared(a.values.size()) : Bitmap::from_bool_bytes(nulls);
    return ColumnArray(std::move(a));
}

ColumnArray varchar(std::vector<std::string> values) {
    types::VarCharArray a;
    for (auto& v : values) a.data.push_str(v);
    a.nulls = Bitmap::new_cleared(values.size());
    return ColumnArray(std::move(a));
}

// Rows may differ in length, which the vector prefix case needs.
ColumnArray vectors(std::vector<std::vector<float>> values) {
    const std::size_t n = values.size();
    return ColumnArray(types::VectorArray::from_rows(values, Bitmap::new_cleared(n)));
}

// Covers the whole column: the range starts at row 0 and runs for len() rows.
ColumnChunkStats stats_of(const ColumnArray& c, bool bloom = false) {
    return writer::compute_column_chunk_stats(c, 0, c.len(), bloom);
}

// Tells a missing set from an empty one: an all-NULL chunk has a set of size 0, while a set that
// was given up reads as SIZE_MAX.
std::size_t set_size(const ColumnChunkStats& s) {
    return s.value_set ? s.value_set->size() : SIZE_MAX;
}

TEST(SegmentChunkStats, MinMaxNullsAndValueSetsPerType) {
    const double nan = std::nan("");
    struct Case {
        const char* name;
        ColumnArray column;
        std::optional<ScalarValue> min, max;
        std::uint64_t nulls;
        std::size_t set;  // SIZE_MAX: no value set
    };
    // Bounds and sets treat floats differently. NaN stays out of the bounds as long as a number
    // exists, yet counts as one set member, so {1, NaN, 2} has bounds 1 and 2 and a set of 3. The
    // two zeros are separate members although they compare equal. In the signed case 99 sits under
    // the NULL and must not become the maximum.
    const Case cases[] = {
        {"all NULL", fixed<types::Int32Array, std::int32_t>({1, 2}, {1, 1}), std::nullopt, std::nullopt, 2,
         0},
        {"bool only true", fixed<types::BoolArray, std::uint8_t>({1, 1}), ScalarValue::boolean(true),
         ScalarValue::boolean(true), 0, 1},
        {"bool both", fixed<types::BoolArray, std::uint8_t>({1, 0, 1}), ScalarValue::boolean(false),
         ScalarValue::boolean(true), 0, 2},
        {"signed with a NULL", fixed<types::Int16Array, std::int16_t>({-3, 99, 7}, {0, 1, 0}),
         ScalarValue::int16(-3), ScalarValue::int16(7), 1, 2},
        {"unsigned order", fixed<types::UInt64Array, std::uint64_t>({~0ull, 1}), ScalarValue::uint64(1),
         ScalarValue::uint64(~0ull), 0, 2},
        {"NaN in the middle", fixed<types::Float64Array, double>({1.0, nan, 2.0}), ScalarValue::float64(1.0),
         ScalarValue::float64(2.0), 0, 3},
        // A leading NaN no longer blinds the bounds.
        {"NaN first", fixed<types::Float64Array, double>({nan, 1.0, 2.0}), ScalarValue::float64(1.0),
         ScalarValue::float64(2.0), 0, 3},
        {"only NaN", fixed<types::Float64Array, double>({nan, nan}), ScalarValue::float64(nan),
         ScalarValue::float64(nan), 0, 1},
        {"zero then minus zero", fixed<types::Float32Array, float>({0.0f, -0.0f}), ScalarValue::float32(0.0f),
         ScalarValue::float32(0.0f), 0, 2},
        {"text with the empty string", varchar({"ab", "", "b"}), ScalarValue::varchar(""),
         ScalarValue::varchar("b"), 0, 3},
        {"text prefix is smaller", varchar({"abc", "ab"}), ScalarValue::varchar("ab"),
         ScalarValue::varchar("abc"), 0, 2},
        {"vector prefix", vectors({{1, 2}, {1, 2, 0}}), ScalarValue::vector(std::vector<float>{1, 2}),
         ScalarValue::vector(std::vector<float>{1, 2, 0}), 0, 2},
        // Vectors order as the value order has them: a NaN element after every number.
        {"vector NaN sorts last", vectors({{1, static_cast<float>(nan)}, {1, 5}, {1, -1}}),
         ScalarValue::vector(std::vector<float>{1, -1}),
         ScalarValue::vector(std::vector<float>{1, static_cast<float>(nan)}), 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ColumnChunkStats s = stats_of(c.column);
        // This has to be an assert, because s.min is dereferenced below whenever the case expects
        // a bound.
        ASSERT_EQ(s.min.has_value(), c.min.has_value());
        if (c.min) {
            // The only-NaN case needs ScalarValue equality to treat two NaNs as equal, unlike ==
            // on double.
            EXPECT_EQ(*s.min, *c.min) << s.min->debug();
            EXPECT_EQ(*s.max, *c.max) << s.max->debug();
        }
        EXPECT_EQ(s.null_count, c.nulls);
        EXPECT_EQ(set_size(s), c.set);
    }
}

TEST(SegmentChunkStats, ValueSetGivesUpAfter1024DistinctValues) {
    // The multiples of 7 from 0 to 7161 are 1024 distinct values, which is still within the limit.
    // 14 is among them at i = 2, while -1 is not, so it is the value that ends the set.
    std::vector<std::int64_t> v(1024);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int64_t>(i * 7);
    for (int i = 0; i < 100; ++i) v.push_back(14);  // repeats do not count
    EXPECT_EQ(set_size(stats_of(fixed<types::Int64Array, std::int64_t>(v))), 1024u);
    v.push_back(-1);  // the 1025th distinct value, in the last row
    EXPECT_EQ(set_size(stats_of(fixed<types::Int64Array, std::int64_t>(v))), SIZE_MAX);

    // The same limit holds for text: the numbers 0 to 1024 make 1025 strings, and removing the
    // last one brings the set back.
    std::vector<std::string> t;
    for (int i = 0; i < 1025; ++i) t.push_back(std::to_string(i));
    EXPECT_EQ(set_size(stats_of(varchar(t))), SIZE_MAX);
    t.pop_back();
    EXPECT_EQ(set_size(stats_of(varchar(t))), 1024u);
}

TEST(SegmentChunkStats, RangeSelectsRows) {
    auto c = fixed<types::Int32Array, std::int32_t>({100, 5, 6, -100});
    // The two numbers are a start row and a count, not an end: rows 1 and 2 are selected and sum
    // to 5 + 6 = 11. The 100 and -100 around them would show in the bounds if the range slipped.
    ColumnChunkStats s = writer::compute_column_chunk_stats(c, 1, 2, false);
    EXPECT_EQ(*s.min, ScalarValue::int32(5));
    EXPECT_EQ(*s.max, ScalarValue::int32(6));
    EXPECT_EQ(s.sum, 11);
    // Rows past the column's end are not visited.
    s = writer::compute_column_chunk_stats(c, 3, 10, false);
    EXPECT_EQ(*s.min, ScalarValue::int32(-100));
}

TEST(SegmentChunkStats, SumsWrapAndAreTrustedOnlyWhenBoundsProveNoOverflow) {
    auto big = fixed<types::Int64Array, std::int64_t>({INT64_MAX, 2});
    ColumnChunkStats s = stats_of(big);
    EXPECT_EQ(s.sum, INT64_MIN + 1);  // the stored form wraps

    // Puts one chunk's statistics into a single-column row group. min and max are dereferenced, so
    // the chunk needs at least one non-NULL value. The sum is stored as its unsigned bit pattern.
    auto group = [](const ColumnChunkStats& st, std::uint64_t rows) {
        RowGroupMeta g;
        g.row_count = rows;
        g.stats = {{*st.min, *st.max, st.null_count, rows}};
        g.sums = {static_cast<std::uint64_t>(st.sum)};
        return g;
    };
    // Two rows of up to INT64_MAX could reach twice that value, so the bounds cannot rule out a
    // wrapped sum.
    EXPECT_FALSE(segment_stats::trusted_chunk_sum(group(s, 2), 0, DataType::Int64));

    auto small = stats_of(fixed<types::Int64Array, std::int64_t>({-4, 10, 3}));
    // Three rows between -4 and 10 must sum to something in -12..30, which fits, so the stored 9
    // is returned.
    EXPECT_EQ(segment_stats::trusted_chunk_sum(group(small, 3), 0, DataType::Int64), 9);
    // Each group is trusted, but their total leaves the range.
    auto half = stats_of(fixed<types::Int64Array, std::int64_t>({INT64_MAX / 2 + 1}));
    // INT64_MAX / 2 + 1 is 2^62. Two such groups make 2^63, one more than INT64_MAX, so the column
    // total is refused. With one of them erased the total is 2^62 + 9.
    std::vector<RowGroupMeta> groups = {group(half, 1), group(half, 1), group(small, 3)};
    EXPECT_FALSE(segment_stats::trusted_column_sum(groups, 0, DataType::Int64));
    groups.erase(groups.begin());
    EXPECT_EQ(segment_stats::trusted_column_sum(groups, 0, DataType::Int64), INT64_MAX / 2 + 1 + 9);
    // Types that keep no sum: 0 stored, nothing trusted.
    for (auto t : {DataType::UInt64, DataType::Date, DataType::Timestamp, DataType::Float64}) {
        EXPECT_FALSE(segment_stats::has_column_sum(t));
    }
    EXPECT_EQ(stats_of(fixed<types::UInt64Array, std::uint64_t>({5, 6})).sum, 0);
    EXPECT_EQ(stats_of(fixed<types::TimestampArray, std::int64_t>({5, 6})).sum, 0);
    // UInt32 values are widened without a sign: 4000000000 exceeds the signed 32-bit range and
    // would turn negative if read as such.
    EXPECT_EQ(stats_of(fixed<types::UInt32Array, std::uint32_t>({4000000000u, 1})).sum, 4000000001);
}

TEST(SegmentChunkStats, BloomHoldsExactlyTheValuesBits) {
    auto s = stats_of(fixed<types::Int64Array, std::int64_t>({42, 0}, {0, 1}), true);
    ASSERT_TRUE(s.bloom);
    auto want = BloomFilter::with_default_size();
    want.insert_fixed(4, 42, 8);
    // Comparing all the bits also catches an extra key, such as the 0 stored under the NULL, which
    // a probe for 42 would miss.
    EXPECT_EQ(s.bloom->bits, want.bits);

    // A requested filter exists even when there is nothing to insert, while one that was not
    // requested is absent.
    auto none = stats_of(fixed<types::Int64Array, std::int64_t>({1}, {1}), true);
    ASSERT_TRUE(none.bloom);
    EXPECT_FALSE(none.bloom->any_bit_set());
    EXPECT_FALSE(stats_of(fixed<types::Int64Array, std::int64_t>({1})).bloom);

    auto text = stats_of(varchar({"", "x"}), true);
    EXPECT_TRUE(bloom::might_contain(*text.bloom, ScalarValue::varchar("")));
    EXPECT_TRUE(bloom::might_contain(*text.bloom, ScalarValue::varchar("x")));
}

// The pass feeds the filter only the value set's new keys while the set lives; the filter must still come
// out as if every non-NULL value went in, also when the set dies in the middle of the chunk.
TEST(SegmentChunkStats, BloomOfRepeatedValuesEqualsInsertingEveryValue) {
    struct Case {
        const char* name;
        std::size_t rows;
        std::uint64_t distinct;  // values cycle through this many keys, then run on fresh ones past `fresh_at`
        std::size_t fresh_at;
    };
    const Case cases[] = {
        {"100 distinct", 16384, 100, SIZE_MAX},
        {"set dies mid-chunk, then repeats of kept and dropped keys", 16384, 1500, SIZE_MAX},
        {"repeats, then every value new", 8192, 7, 4000},
    };
    for (const Case& c : cases) {
        std::vector<std::int64_t> v(c.rows);
        std::vector<std::uint8_t> nulls(c.rows, 0);
        for (std::size_t i = 0; i < c.rows; ++i) {
            // The multiplier shares no factor with 100, 1500 or 7, so the keys repeat in a
            // scattered order that reaches each of them. From fresh_at on the key is the row
            // number itself, which has not occurred before.
            const std::uint64_t k = i < c.fresh_at ? (i * 2654435761u) % c.distinct : i;
            v[i] = static_cast<std::int64_t>(k) - 50;  // negatives too: keys are sign-extended
            nulls[i] = i % 13 == 0;
        }
        auto want = BloomFilter::with_default_size();
        auto want32 = BloomFilter::with_default_size();
        for (std::size_t i = 0; i < c.rows; ++i) {
            if (nulls[i]) continue;
            // Both types insert the same 64-bit key and differ in tag and width. For example, -50
            // goes in as FFFFFFFFFFFFFFCE, with a width of 8 for Int64 and 4 for Int32.
            want.insert_fixed(bloom::scalar_tag(DataType::Int64), static_cast<std::uint64_t>(v[i]), 8);
            want32.insert_fixed(bloom::scalar_tag(DataType::Int32), static_cast<std::uint64_t>(v[i]), 4);
        }
        auto s = stats_of(fixed<types::Int64Array, std::int64_t>(v, nulls), true);
        ASSERT_TRUE(s.bloom) << c.name;
        EXPECT_EQ(s.bloom->bits, want.bits) << c.name;
        std::vector<std::int32_t> v32(v.begin(), v.end());
        auto s32 = stats_of(fixed<types::Int32Array, std::int32_t>(v32, nulls), true);
        EXPECT_EQ(s32.bloom->bits, want32.bits) << c.name;
        // The first case keeps its 100 keys. The second passes 1024 with its 1500 keys, and the
        // third with its fresh rows from 4000 on, so both end without a set.
        EXPECT_EQ(set_size(s), c.distinct <= 1024 && c.fresh_at == SIZE_MAX ? c.distinct : SIZE_MAX) << c.name;
    }
}

TEST(SegmentChunkStats, ViewsGiveTheStatsOfTheirPlainForm) {
    const std::vector<std::uint8_t> null_bytes = {0, 0, 1, 0, 0, 0};
    // Run lengths count non-NULL rows alone: 2 fives and 3 minus ones make 5, and the NULL at row
    // 2 brings the length to 6. The plain form is 5, 5, NULL, -1, -1, -1, with the sum 10 - 3 = 7.
    auto runs = ColumnArray::new_run_length({{5, 2}, {-1, 3}}, DataType::Int32,
                                            Bitmap::from_bool_bytes(null_bytes), 6);
    auto rs = stats_of(runs, true);
    auto ps =
        stats_of(fixed<types::Int32Array, std::int32_t>({5, 5, 0, -1, -1, -1}, {0, 0, 1, 0, 0, 0}), true);
    EXPECT_EQ(*rs.min, *ps.min);
    EXPECT_EQ(*rs.max, *ps.max);
    EXPECT_EQ(rs.null_count, 1u);
    EXPECT_EQ(rs.sum, ps.sum);
    EXPECT_EQ(rs.bloom, ps.bloom);

    types::DictionaryVarChar d;
    // Codes index the dictionary, so the rows read b, a, b. The bounds and the set must describe
    // these strings, not the codes.
    d.codes = {1, 0, 1};
    d.dictionary.push_str("a");
    d.dictionary.push_str("b");
    d.nulls = Bitmap::new_cleared(3);
    auto ds = stats_of(ColumnArray(std::move(d)));
    EXPECT_EQ(*ds.min, ScalarValue::varchar("a"));
    EXPECT_EQ(*ds.max, ScalarValue::varchar("b"));
    EXPECT_EQ(ds.sum, 0);
    EXPECT_EQ(set_size(ds), 2u);
}

ColumnStats cs(ScalarValue min, ScalarValue max, std::uint64_t nulls, std::uint64_t rows) {
    return {std::move(min), std::move(max), nulls, rows};
}

// The group's own row_count is not set, so the merged row counts have to come from the ColumnStats
// entries.
RowGroupMeta with_stats(std::vector<ColumnStats> stats) {
    RowGroupMeta g;
    g.stats = std::move(stats);
    return g;
}

TEST(SegmentStatsMerge, MergesBoundsAndCounts) {
    // Without groups the result is an empty list, not three blank entries.
    EXPECT_TRUE(segment_stats::merge_row_group_stats({}, 3).empty());

    const auto null_i32 = ScalarValue::null(DataType::Int32);
    const auto null_i64 = ScalarValue::null(DataType::Int64);
    const double nan = std::nan("");
    // A list may be shorter than the column count: the second group lacks column 3, and the third
    // has just column 0. A missing entry adds nothing to the merge, so column 3 ends with 1 row.
    std::vector<RowGroupMeta> groups = {
        with_stats({cs(ScalarValue::int32(5), ScalarValue::int32(9), 0, 100), cs(null_i32, null_i32, 4, 4),
                    cs(ScalarValue::float64(nan), ScalarValue::float64(nan), 0, 1),
                    cs(ScalarValue::float64(nan), ScalarValue::float64(nan), 0, 1)}),
        with_stats({cs(ScalarValue::int32(-2), ScalarValue::int32(7), 3, 50), cs(null_i32, null_i32, 2, 2),
                    cs(ScalarValue::float64(3.0), ScalarValue::float64(4.0), 0, 1)}),
        with_stats({cs(ScalarValue::int32(-2), ScalarValue::int32(9), 0, 1)}),  // a shorter list
    };
    auto merged = segment_stats::merge_row_group_stats(groups, 4);
    ASSERT_EQ(merged.size(), 4u);
    // The bounds are the smallest of 5, -2, -2 and the largest of 9, 7, 9. The counts add up to 0
    // + 3 + 0 NULLs and 100 + 50 + 1 rows.
    EXPECT_EQ(merged[0], cs(ScalarValue::int32(-2), ScalarValue::int32(9), 3, 151));
    EXPECT_EQ(merged[1], cs(null_i64, null_i64, 6, 6));
    // NaN bounds give way to real ones, and stay where nothing else exists.
    EXPECT_EQ(merged[2], cs(ScalarValue::float64(3.0), ScalarValue::float64(4.0), 0, 2));
    EXPECT_EQ(merged[3], cs(ScalarValue::float64(nan), ScalarValue::float64(nan), 0, 1));

    std::vector<RowGroupMeta> wrap = {with_stats({cs(null_i32, null_i32, ~0ull, ~0ull)}),
                                      with_stats({cs(null_i32, null_i32, 2, 2)})};
    // Row counts wrap modulo 2^64, so (2^64 - 1) + 2 gives 1.
    EXPECT_EQ(segment_stats::merge_row_group_stats(wrap, 1)[0].row_count, 1u);
}

TEST(SegmentStatsMerge, ValueSetProbeTreatsZerosAlikeAndNeverPrunesNaN) {
    // A chunk's set can hold one zero without the other, yet the two compare equal, so a probe for
    // 0.0 must match a stored -0.0 or matching rows would be skipped. A NaN probe answers true
    // even though this set holds none.
    const std::vector<ScalarValue> zeros = {ScalarValue::float64(-0.0), ScalarValue::float64(5.0)};
    EXPECT_TRUE(segment_stats::value_set_might_contain(zeros, ScalarValue::float64(0.0)));
    EXPECT_FALSE(segment_stats::value_set_might_contain(zeros, ScalarValue::float64(1.0)));
    EXPECT_TRUE(segment_stats::value_set_might_contain(zeros, ScalarValue::float64(std::nan(""))));
    // Integers have no such exceptions: a value absent from the set is ruled out.
    const std::vector<ScalarValue> ints = {ScalarValue::int64(1)};
    EXPECT_FALSE(segment_stats::value_set_might_contain(ints, ScalarValue::int64(2)));
    EXPECT_TRUE(segment_stats::value_set_might_contain(ints, ScalarValue::int64(1)));
}

}  // namespace
}  // namespace korvel::storage::segment

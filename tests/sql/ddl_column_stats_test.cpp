// The ANALYZE sketches: distinct counts, NULL counts, bounds, the value sample and its histogram, and the
// sketches of column groups.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/siphash.h"
#include "sql/execution/ddl/column_stats.h"
#include "types/column_array.h"
#include "types/column_views.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::ddl {
namespace {

using types::ColumnArray;
using types::ScalarValue;

ColumnArray stats_ints(const std::vector<std::optional<std::int64_t>>& values) {
    ColumnArray c = ColumnArray::new_empty(types::DataType::Int64);
    for (const auto& v : values) c.push_scalar(ScalarValue::int64(v));
    return c;
}

ColumnArray stats_texts(const std::vector<std::optional<std::string>>& values) {
    ColumnArray c = ColumnArray::new_empty(types::DataType::VarChar);
    for (const auto& v : values) c.push_scalar(ScalarValue::varchar(v));
    return c;
}

TEST(DdlColumnStats, OneRepeatedValueIsOneDistinctValueInOneBucket) {
    ColumnStatsAccumulator acc;
    acc.update(stats_ints(std::vector<std::optional<std::int64_t>>(10, 7)));
    const auto s = acc.finish();
    EXPECT_EQ(s.distinct_count, 1);
    EXPECT_EQ(s.null_count, 0);
    EXPECT_EQ(s.min_value, ScalarValue::int64(7));
    EXPECT_EQ(s.max_value, ScalarValue::int64(7));
    ASSERT_EQ(s.histogram.size(), 1u);
    EXPECT_EQ(s.histogram[0].lower_bound, ScalarValue::int64(7));
    EXPECT_EQ(s.histogram[0].upper_bound, ScalarValue::int64(7));
    EXPECT_EQ(s.histogram[0].sample_count, 10u);
}

TEST(DdlColumnStats, SixtyFourValuesMakeThirtyTwoBucketsOfTwo) {
    std::vector<std::optional<std::int64_t>> values;
    for (std::int64_t v = 64; v >= 1; --v) values.push_back(v);  // order of arrival does not matter
    ColumnStatsAccumulator acc;
    acc.update(stats_ints(values));
    const auto s = acc.finish();
    ASSERT_EQ(s.histogram.size(), 32u);
    for (std::size_t b = 0; b < 32; ++b) {
        EXPECT_EQ(s.histogram[b].lower_bound, ScalarValue::int64(static_cast<std::int64_t>(2 * b + 1)));
        EXPECT_EQ(s.histogram[b].upper_bound, ScalarValue::int64(static_cast<std::int64_t>(2 * b + 2)));
        EXPECT_EQ(s.histogram[b].sample_count, 2u);
    }
    EXPECT_EQ(s.min_value, ScalarValue::int64(1));
    EXPECT_EQ(s.max_value, ScalarValue::int64(64));
    EXPECT_NEAR(static_cast<double>(s.distinct_count), 64.0, 2.0);
}

TEST(DdlColumnStats, ABucketTakesInTheRepeatsOfItsLastValue) {
    // 3 buckets wide would cut inside the run of 2s; the bucket runs on to the run's end.
    std::vector<std::optional<std::int64_t>> values{1, 2, 2, 2, 2, 3};
    for (int i = 0; i < 90; ++i) values.push_back(100 + i);
    ColumnStatsAccumulator acc;
    acc.update(stats_ints(values));
    const auto s = acc.finish();
    ASSERT_FALSE(s.histogram.empty());
    EXPECT_EQ(s.histogram[0].lower_bound, ScalarValue::int64(1));
    EXPECT_EQ(s.histogram[0].upper_bound, ScalarValue::int64(2));
    EXPECT_EQ(s.histogram[0].sample_count, 5u);
    EXPECT_EQ(s.histogram[1].lower_bound, ScalarValue::int64(3));
}

TEST(DdlColumnStats, RegistersTakeTheRankOfTheUpperBitsAtTheLowBitsIndex) {
    struct Case {
        const char* name;
        std::uint64_t hash;
        std::size_t index;
        std::uint8_t rank;
    };
    const Case cases[] = {
        {"upper bits zero", 0x0000000000000abcull, 0xabc, 53},
        {"top bit set", 0x8000000000000001ull, 1, 1},
        {"lowest upper bit", 0x0000000000001fffull, 0xfff, 52},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        statistics::Registers r{};
        statistics::sketch_add(r, c.hash);
        EXPECT_EQ(r[c.index], c.rank);
        statistics::sketch_add(r, c.hash | (1ull << 63));  // rank 1 never lowers a register
        EXPECT_EQ(r[c.index], c.rank);
    }
    statistics::Registers none{};
    EXPECT_EQ(statistics::estimate_distinct(none), 0);
    none[5] = 1;  // 4096 * ln(4096 / 4095) rounds to 1
    EXPECT_EQ(statistics::estimate_distinct(none), 1);
}

TEST(DdlColumnStats, BucketsAreAThirtySecondOfTheSampleAndNeverSplitARun) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::int64_t>> values;
        std::vector<std::uint32_t> counts;
    };
    std::vector<std::optional<std::int64_t>> hundred, thirty_three, run;
    for (std::int64_t v = 0; v < 100; ++v) hundred.push_back(v);
    for (std::int64_t v = 0; v < 33; ++v) thirty_three.push_back(v);
    for (std::int64_t v = 0; v < 10; ++v) run.push_back(v);
    for (int i = 0; i < 40; ++i) run.push_back(50);
    for (std::int64_t v = 90; v < 100; ++v) run.push_back(v);
    const std::vector<Case> cases = {
        {"100 values", hundred, std::vector<std::uint32_t>(25, 4)},
        {"33 values", thirty_three, [] {
             std::vector<std::uint32_t> c(16, 2);
             c.push_back(1);
             return c;
         }()},
        // Width 2: five buckets below the run, the run of 40 whole, five above.
        {"a run of 40", run, {2, 2, 2, 2, 2, 40, 2, 2, 2, 2, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ColumnStatsAccumulator acc;
        acc.update(stats_ints(c.values));
        std::vector<std::uint32_t> counts;
        for (const auto& b : acc.finish().histogram) counts.push_back(b.sample_count);
        EXPECT_EQ(counts, c.counts);
    }
}

TEST(DdlColumnStats, TheSampleIsTheValuesOfSmallestPriority) {
    // Priority: SipHash-1-3 (keys 0) of the value's key bytes followed by the non-NULL count after it.
    std::vector<std::optional<std::int64_t>> values;
    for (std::int64_t i = 0; i < 3000; ++i) values.push_back(i % 10 == 3 ? std::nullopt : std::optional(i * 7919 % 100000));
    const ColumnArray column = stats_ints(values);
    std::vector<std::pair<std::uint64_t, std::int64_t>> ranked;
    statistics::Registers registers{};
    std::uint64_t count = 0;
    for (std::size_t row = 0; row < column.len(); ++row) {
        if (!values[row]) continue;
        std::vector<std::uint8_t> key;
        column.append_key_bytes(row, key);
        common::siphash::SipHasher13 h;
        h.write(key.data(), key.size());
        statistics::sketch_add(registers, h.finish());
        h.write_u64(++count);
        ranked.emplace_back(h.finish(), *values[row]);
    }
    std::sort(ranked.begin(), ranked.end());
    std::vector<std::int64_t> sample;
    for (std::size_t i = 0; i < 2048; ++i) sample.push_back(ranked[i].second);
    std::sort(sample.begin(), sample.end());

    ColumnStatsAccumulator acc;
    acc.update(column);
    EXPECT_EQ(acc.finish().distinct_count, statistics::estimate_distinct(registers));
    const auto histogram = acc.finish().histogram;
    ASSERT_EQ(histogram.size(), 32u);
    for (std::size_t b = 0; b < 32; ++b) {
        EXPECT_EQ(histogram[b].lower_bound, ScalarValue::int64(sample[64 * b]));
        EXPECT_EQ(histogram[b].upper_bound, ScalarValue::int64(sample[64 * b + 63]));
    }
}

TEST(DdlColumnStats, PiecesMergedInOrderEqualOnePass) {
    // Two pieces of a column, NULLs and repeats in both, more values than the sample holds.
    std::vector<std::optional<std::int64_t>> first, second;
    for (int i = 0; i < 3000; ++i) first.push_back(i % 7 == 0 ? std::nullopt : std::optional<std::int64_t>(i % 1000));
    for (int i = 0; i < 2500; ++i) second.push_back(i % 5 == 0 ? std::nullopt : std::optional<std::int64_t>(-i));
    ColumnStatsAccumulator whole;
    whole.update(stats_ints(first));
    whole.update(stats_ints(second));
    ColumnStatsAccumulator head;
    head.update(stats_ints(first));
    ColumnStatsAccumulator tail(head.non_null_count());
    tail.update(stats_ints(second));
    head.merge(std::move(tail));
    EXPECT_EQ(head.null_count(), whole.null_count());
    EXPECT_EQ(head.non_null_count(), whole.non_null_count());
    EXPECT_EQ(head.finish(), whole.finish());
}

TEST(DdlColumnStats, ADictionaryColumnGivesWhatItsPlainTextGives) {
    // The long entry is counted but never sampled, as a plain long text is.
    const std::vector<std::string> words{"red", "green", std::string(1100, 'l')};
    types::DictionaryVarChar dict;
    for (const std::string& w : words) dict.dictionary.push_str(w);
    std::vector<std::optional<std::string>> plain;
    for (std::uint32_t i = 0; i < 3000; ++i) {
        dict.codes.push_back(i % 3);
        plain.push_back(i % 11 == 0 ? std::nullopt : std::optional<std::string>(words[i % 3]));
    }
    dict.nulls = types::Bitmap::new_cleared(3000);
    for (std::size_t i = 0; i < 3000; i += 11) dict.nulls.set(i);
    ColumnStatsAccumulator coded;
    coded.update(ColumnArray(std::move(dict)));
    ColumnStatsAccumulator text;
    text.update(stats_texts(plain));
    EXPECT_EQ(coded.finish(), text.finish());
    EXPECT_EQ(coded.finish().distinct_count, 3);
}

TEST(DdlColumnStats, NullsOnlyCountAndNothingLeavesEmptyStatistics) {
    ColumnStatsAccumulator nulls;
    nulls.update(stats_ints({std::nullopt, std::nullopt, std::nullopt}));
    const auto s = nulls.finish();
    EXPECT_EQ(s.null_count, 3);
    EXPECT_EQ(s.distinct_count, 0);
    EXPECT_FALSE(s.min_value);
    EXPECT_FALSE(s.max_value);
    EXPECT_TRUE(s.histogram.empty());
    EXPECT_EQ(ColumnStatsAccumulator().finish(), storage::catalog::schema::ColumnStatisticsMeta{});
}

TEST(DdlColumnStats, LongTextIsCountedButNotSampled) {
    const std::string at_limit(1024, 'b');
    const std::string over(1025, 'z');
    ColumnStatsAccumulator acc;
    acc.update(stats_texts({at_limit, over, std::string("a")}));
    EXPECT_EQ(acc.sample_size(), 2u);
    const auto s = acc.finish();
    EXPECT_EQ(s.distinct_count, 3);
    EXPECT_EQ(s.min_value, ScalarValue::varchar("a"));
    EXPECT_EQ(s.max_value, ScalarValue::varchar(over));
    ASSERT_EQ(s.histogram.size(), 2u);
    EXPECT_EQ(s.histogram[1].upper_bound, ScalarValue::varchar(at_limit));
}

TEST(DdlColumnStats, TheSampleKeepsTwoThousandAndFortyEightValuesInProportion) {
    // 3 of every 4 rows hold 1: the sample, a uniform pick of rows, is mostly 1s.
    std::vector<std::optional<std::int64_t>> values;
    for (int i = 0; i < 40000; ++i) values.push_back(i % 4 == 0 ? std::optional<std::int64_t>(i) : 1);
    ColumnStatsAccumulator acc;
    acc.update(stats_ints(values));
    EXPECT_EQ(acc.sample_size(), 2048u);
    std::uint64_t ones = 0;
    for (const auto& b : acc.finish().histogram) {
        if (b.lower_bound == ScalarValue::int64(1) && b.upper_bound == ScalarValue::int64(1)) ones += b.sample_count;
    }
    EXPECT_GT(ones, 1400u);
    EXPECT_LT(ones, 1700u);
    EXPECT_NEAR(static_cast<double>(acc.finish().distinct_count), 10001.0, 500.0);
}

TEST(DdlColumnStats, GroupsCountTuplesAndRowsWithANullOrAMissingColumn) {
    types::RecordBatch batch = types::RecordBatch::try_new(
        types::Schema{{types::ColumnDef::make("a", types::DataType::Int64), types::ColumnDef::make("b", types::DataType::VarChar)}},
        {stats_ints({1, 1, 2, 2, std::nullopt}), stats_texts({std::string("x"), std::string("x"), std::string("x"), std::string("y"), std::string("y")})});
    CompositeStatsAccumulator group({"a", "b"}, {0, 1}, true);
    group.update(batch);
    const auto s = group.finish();
    EXPECT_EQ(s.columns, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.distinct_count, 3);
    EXPECT_EQ(s.null_count, 1);
    EXPECT_TRUE(s.unique);

    CompositeStatsAccumulator missing({"a", "c"}, {0, 2}, false);
    missing.update(batch);
    EXPECT_EQ(missing.finish().null_count, 5);
    EXPECT_EQ(missing.finish().distinct_count, 0);
}

}  // namespace
}  // namespace korvel::sql::execution::ddl

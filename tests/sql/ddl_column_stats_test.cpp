// The ANALYZE sketches: distinct counts, NULL counts, bounds, the value sample and its histogram, and the
// sketches of column groups.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/execution/ddl/column_stats.h"
#include "types/column_array.h"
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

// The ANALYZE sketches: distinct counts, NULL counts, bounds, the value sample and its histogram, and the
// sketches of column groups. Then ANALYZE TABLE itself: which multi-column keys get a composite set, what is
// stored in the catalog record and its file, the flush of buffered rows first, and the refusals that leave
// the catalog file alone.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/siphash.h"
#include "engine_test_util.h"
#include "platform/fault.h"
#include "sql/execution/ddl/introspection_analyze.h"
#include "storage/segment_manager/column_stats.h"
#include "types/column_array.h"
#include "types/column_def.h"
#include "types/column_views.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::ddl {
namespace {

namespace statistics = storage::segment_manager::statistics;
using storage::segment_manager::ColumnStatsAccumulator;
using storage::segment_manager::CompositeStatsAccumulator;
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
    // The parentheses matter: they give ten copies of 7, while braces would give the two values 10
    // and 7.
    acc.update(stats_ints(std::vector<std::optional<std::int64_t>>(10, 7)));
    const auto s = acc.finish();
    EXPECT_EQ(s.distinct_count, 1);
    EXPECT_EQ(s.null_count, 0);
    EXPECT_EQ(s.min_value, ScalarValue::int64(7));
    EXPECT_EQ(s.max_value, ScalarValue::int64(7));
    // Ten values over 32 buckets give a width of 1 after rounding up, yet equal values are not
    // split, so the single bucket grows to the whole run of 10.
    ASSERT_EQ(s.histogram.size(), 1u);
    EXPECT_EQ(s.histogram[0].lower_bound, ScalarValue::int64(7));
    EXPECT_EQ(s.histogram[0].upper_bound, ScalarValue::int64(7));
    EXPECT_EQ(s.histogram[0].sample_count, 10u);
}

// The width is the sample size over 32, here 64 / 32 = 2, so bucket b covers 2b+1 and 2b+2; the
// last one, b = 31, covers 63 and 64.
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
    // Unlike the bounds, the distinct count is estimated from hash registers, which is why it is
    // checked with a tolerance of 2.
    EXPECT_NEAR(static_cast<double>(s.distinct_count), 64.0, 2.0);
}

TEST(DdlColumnStats, ABucketTakesInTheRepeatsOfItsLastValue) {
    // 3 buckets wide would cut inside the run of 2s; the bucket runs on to the run's end.
    std::vector<std::optional<std::int64_t>> values{1, 2, 2, 2, 2, 3};
    // Ninety more distinct values bring the sample to 96 and the width to 96 / 32 = 3. The first
    // bucket would end after 1, 2, 2 and takes in the other two 2s, so it counts 5 and the next
    // one starts at 3.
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
    // The low 12 bits pick one of 4096 registers; the rank is the number of leading zeros in the
    // other 52 bits, plus one. For 0x1fff the index is 0xfff and only the lowest of the 52 bits is
    // set: 51 zeros, rank 52. With all 52 clear the rank is 53, the highest.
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
    // With all 4096 registers at zero the formula gives 4096 * ln(4096 / 4096) = 0, so an
    // untouched sketch means no values.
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
    // The width is the sample size divided by 32 and rounded up: 100 values give 4 and so 25
    // buckets, 33 give 2, and the 60 values of the run case give 2. The samples are under the 2048
    // limit, so every value is kept and the counts are exact.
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

// Works out the sample a second time by hand and compares it with the accumulator's, so a change
// to the hash, the key bytes or the counting shows up here.
TEST(DdlColumnStats, TheSampleIsTheValuesOfSmallestPriority) {
    // Priority: SipHash-1-3 (keys 0) of the value's key bytes followed by the non-NULL count after it.
    std::vector<std::optional<std::int64_t>> values;
    // One row in ten is NULL, which leaves 2700 values, more than the 2048 the sample holds, so
    // some must be turned away. 7919 shares no factor with 100000, so these values are all
    // different and no bucket has to grow.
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
        // The order matters: the registers get the hash of the key bytes alone, so equal values
        // land alike and count once. Only then is the running count written, starting at 1, which
        // gives repeats of a value priorities of their own.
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
    // 2048 / 32 = 64 values go to a bucket, so bucket 0 spans sorted positions 0 to 63 and bucket
    // 31 spans 1984 to 2047.
    for (std::size_t b = 0; b < 32; ++b) {
        EXPECT_EQ(histogram[b].lower_bound, ScalarValue::int64(sample[64 * b]));
        EXPECT_EQ(histogram[b].upper_bound, ScalarValue::int64(sample[64 * b + 63]));
    }
}

TEST(DdlColumnStats, PiecesMergedInOrderEqualOnePass) {
    // Two pieces of a column, NULLs and repeats in both, more values than the sample holds.
    std::vector<std::optional<std::int64_t>> first, second;
    // 429 of these rows are NULL and 2571 are not; the second piece adds 2000 more values, so the
    // merged sample has to drop some of the 4571.
    for (int i = 0; i < 3000; ++i) first.push_back(i % 7 == 0 ? std::nullopt : std::optional<std::int64_t>(i % 1000));
    for (int i = 0; i < 2500; ++i) second.push_back(i % 5 == 0 ? std::nullopt : std::optional<std::int64_t>(-i));
    ColumnStatsAccumulator whole;
    whole.update(stats_ints(first));
    whole.update(stats_ints(second));
    ColumnStatsAccumulator head;
    head.update(stats_ints(first));
    // The second accumulator is told how many values came before, 2571, because a value's priority
    // hashes its running count. Its first value is then number 2572, as in the single pass;
    // starting from 1 would give other priorities and so could give another sample. The head must
    // be updated before its count is read.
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
    // Rows 0, 11, 22 and so on are NULL, yet they still get a code, so that codes and NULL bits
    // stay lined up by row.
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
    // NULLs leave the bounds unset instead of storing a NULL value in them, and an accumulator
    // that saw no rows gives the default record.
    EXPECT_FALSE(s.min_value);
    EXPECT_FALSE(s.max_value);
    EXPECT_TRUE(s.histogram.empty());
    EXPECT_EQ(ColumnStatsAccumulator().finish(), storage::catalog::schema::ColumnStatisticsMeta{});
}

// Length affects sampling alone: a text of 1024 bytes is still sampled and one of 1025 is not, but
// the longer text is counted and is the upper bound. A histogram may thus end below max_value, as
// here, where its last bucket ends at the 1024-byte text.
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
    // The 10000 rows whose number divides by 4 hold that number, and the other 30000 hold 1. As 1
    // is not divisible by 4, there are 10001 distinct values.
    for (int i = 0; i < 40000; ++i) values.push_back(i % 4 == 0 ? std::optional<std::int64_t>(i) : 1);
    ColumnStatsAccumulator acc;
    acc.update(stats_ints(values));
    EXPECT_EQ(acc.sample_size(), 2048u);
    std::uint64_t ones = 0;
    for (const auto& b : acc.finish().histogram) {
        if (b.lower_bound == ScalarValue::int64(1) && b.upper_bound == ScalarValue::int64(1)) ones += b.sample_count;
    }
    // Three quarters of 2048 is 1536, and the limits leave roughly 150 on either side. Sampling
    // distinct values instead of rows would leave 1 a single place at most.
    EXPECT_GT(ones, 1400u);
    EXPECT_LT(ones, 1700u);
    EXPECT_NEAR(static_cast<double>(acc.finish().distinct_count), 10001.0, 500.0);
}

TEST(DdlColumnStats, GroupsCountTuplesAndRowsWithANullOrAMissingColumn) {
    types::RecordBatch batch = types::RecordBatch::try_new(
        types::Schema{{types::ColumnDef::make("a", types::DataType::Int64), types::ColumnDef::make("b", types::DataType::VarChar)}},
        {stats_ints({1, 1, 2, 2, std::nullopt}), stats_texts({std::string("x"), std::string("x"), std::string("x"), std::string("y"), std::string("y")})});
    // Positions 0 and 1 say where a and b lie in the batch. Of the five rows, (1,x), (1,x), (2,x)
    // and (2,y) form 3 distinct tuples, and (NULL,y) counts only as a NULL row. The unique flag is
    // carried over from the constructor and not worked out from the rows: (1,x) occurs twice and
    // it stays true.
    CompositeStatsAccumulator group({"a", "b"}, {0, 1}, true);
    group.update(batch);
    const auto s = group.finish();
    EXPECT_EQ(s.columns, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.distinct_count, 3);
    EXPECT_EQ(s.null_count, 1);
    EXPECT_TRUE(s.unique);

    // Position 2 lies past the two columns of the batch. Such a column reads as NULL in every row,
    // so all 5 rows count as NULL rows and no tuple is formed.
    CompositeStatsAccumulator missing({"a", "c"}, {0, 2}, false);
    missing.update(batch);
    EXPECT_EQ(missing.finish().null_count, 5);
    EXPECT_EQ(missing.finish().distinct_count, 0);
}

}  // namespace
}  // namespace korvel::sql::execution::ddl

namespace korvel::sql::execution::engine::testing {
namespace {

namespace introspection = execution::ddl::introspection;
using schema::CompositeStatisticsMeta;

// Whole seconds with the fraction dropped, to compare with collected_at; a reading before a
// statement and one after it enclose the stored time, with equality allowed.
std::int64_t analyze_now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Puts a fault injector under the engine's file layer, both to make chosen operations fail and to
// count the renames by which catalogs are saved. The count starts after open(), so renames during
// opening are not in it.
class DdlAnalyze : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        faults_ = std::make_shared<platform::FaultInjector>();
        open({.files = platform::FileLayer(faults_)});
        faults_->on_call([this](platform::FileOp op, const fs::path& path) {
            if (op != platform::FileOp::Rename || path.parent_path().filename() != "catalogs") return;
            std::lock_guard lock(mu_);
            ++catalog_saves_;
        });
    }
    std::size_t catalog_saves() {
        std::lock_guard lock(mu_);
        return catalog_saves_;
    }
    std::string catalog_text(const std::string& db) const {
        std::ifstream in(catalog_file(db), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::shared_ptr<platform::FaultInjector> faults_;
    std::mutex mu_;
    std::size_t catalog_saves_ = 0;  // guarded by `mu_`
};

TEST_F(DdlAnalyze, AKeyAndItsReversedUniqueIndexAreTwoUniqueSetsAndTheClusterKeyNone) {
    ASSERT_EQ(error_of("CREATE TABLE k (a INT64, b INT64, c VARCHAR, PRIMARY KEY (a, b), UNIQUE KEY ba (B, A)) "
                       "CLUSTER BY (a, b)"),
              "ok");
    ASSERT_EQ(error_of("INSERT INTO k (a, b, c) VALUES (1, 1, 'x'), (1, 2, 'y'), (2, 1, NULL)"), "ok");
    const std::int64_t before = analyze_now_secs();
    common::log::ScopedCapture cap;
    // The rows are still buffered: the flush puts them where the pass reads.
    EXPECT_EQ(run("ANALYZE TABLE k").affected_count(), 3u);
    const std::int64_t after = analyze_now_secs();

    const auto events = cap.sink().events();
    const auto done = std::find_if(events.begin(), events.end(),
                                   [](const auto& e) { return e.message == "ANALYZE TABLE completed"; });
    ASSERT_NE(done, events.end());
    EXPECT_EQ(log_field(*done, "row_count"), "3");
    EXPECT_EQ(log_field(*done, "table"), "k");

    const auto meta = table_meta("main", "k");
    ASSERT_TRUE(meta->statistics);
    const schema::TableStatisticsMeta& s = *meta->statistics;
    EXPECT_EQ(s.row_count, 3);
    EXPECT_EQ(s.schema_version, meta->schema_version);
    EXPECT_GE(s.collected_at, before);
    EXPECT_LE(s.collected_at, after);
    // The pairs (1,1), (1,2) and (2,1) are distinct in either column order. The reversed index is
    // a set apart and keeps its own spelling; the cluster key matches the primary key and gets no
    // third entry.
    EXPECT_EQ(s.composite_columns, (std::vector<CompositeStatisticsMeta>{{{"a", "b"}, 3, 0, true},
                                                                         {{"B", "A"}, 3, 0, true}}));
    ASSERT_EQ(s.columns.size(), 3u);
    EXPECT_EQ(s.columns.at("a").distinct_count, 2);
    EXPECT_EQ(s.columns.at("c").null_count, 1);
    EXPECT_EQ(s.columns.at("c").max_value, types::ScalarValue::varchar("y"));
    // And the file holds the same record.
    EXPECT_EQ(read_catalog("main").tables.at("k")->statistics, meta->statistics);
}

TEST_F(DdlAnalyze, CompositeSetsSkipSingleColumnsRepeatsAndDroppedNames) {
    struct Case {
        const char* name;
        schema::TableMeta meta;
        std::vector<std::vector<std::string>> sets;
        std::vector<bool> unique;
    };
    const auto cols = [](std::vector<std::string> names, std::vector<std::string> keyed) {
        std::vector<types::ColumnDef> out;
        for (const std::string& n : names) {
            types::ColumnDef c = types::ColumnDef::make(n, types::DataType::Int64);
            c.primary_key = std::find(keyed.begin(), keyed.end(), n) != keyed.end();
            out.push_back(c);
        }
        return out;
    };
    const auto meta = [](std::vector<types::ColumnDef> columns, std::vector<schema::UniqueIndexMeta> unique,
                         std::vector<std::string> cluster) {
        schema::TableMeta m;
        m.columns = std::move(columns);
        m.unique_indexes = std::move(unique);
        m.cluster_key = std::move(cluster);
        return m;
    };
    // The index (A, B) differs from the primary key by case alone and yields no second set. In the
    // table without a primary key, the index names the absent column gone and is passed over, so
    // the cluster key (b, a) is the one set, marked not unique.
    const std::vector<Case> cases = {
        {"same key in another case", meta(cols({"a", "b"}, {"a", "b"}), {{"u", {"A", "B"}}}, {}), {{"a", "b"}}, {true}},
        {"cluster key equal to the primary key", meta(cols({"a", "b"}, {"a", "b"}), {}, {"a", "b"}), {{"a", "b"}}, {true}},
        {"single columns", meta(cols({"a", "b"}, {"a"}), {{"u", {"b"}}}, {"a"}), {}, {}},
        {"a dropped column", meta(cols({"a", "b"}, {}), {{"u", {"a", "gone"}}}, {"b", "a"}), {{"b", "a"}}, {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<CompositeGroup> groups = introspection::analyze_composite_groups(c.meta);
        ASSERT_EQ(groups.size(), c.sets.size());
        for (std::size_t i = 0; i < groups.size(); ++i) {
            EXPECT_EQ(groups[i].columns, c.sets[i]);
            EXPECT_EQ(groups[i].unique, c.unique[i]);
        }
    }
}

TEST_F(DdlAnalyze, AnEmptyTableGetsStatisticsWithItsTime) {
    ASSERT_EQ(error_of("CREATE TABLE e (a INT64, b VARCHAR)"), "ok");
    // The clock is a parameter of analyze_table, so a fixed one lets the stored time be checked
    // exactly.
    const auto clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
    EXPECT_EQ(introspection::analyze_table(*engine_, "main", "e", clock), 0u);
    const schema::TableStatisticsMeta& s = *table_meta("main", "e")->statistics;
    EXPECT_EQ(s.row_count, 0);
    EXPECT_EQ(s.collected_at, 1700000000);
    EXPECT_EQ(s.columns.at("a"), schema::ColumnStatisticsMeta{});
    EXPECT_EQ(s.columns.at("b"), schema::ColumnStatisticsMeta{});
    EXPECT_TRUE(s.composite_columns.empty());
    // Five seconds before the epoch comes back as 0, so a clock set too early gives no negative
    // time.
    EXPECT_EQ(introspection::analyze_seconds_since_epoch(std::chrono::system_clock::time_point(std::chrono::seconds(-5))),
              0);
}

TEST_F(DdlAnalyze, AMissingTableOrDatabaseLeavesTheCatalogFileUntouched) {
    const std::string text = catalog_text("main");
    // A rewrite with the same bytes would pass the text check; the rename count catches it.
    const std::size_t saves = catalog_saves();
    EXPECT_EQ(error_of("ANALYZE TABLE x"), "SQL error: table 'main.x' does not exist");
    EXPECT_EQ(error_of("ANALYZE TABLE sales.x"), "SQL error: database 'sales' does not exist");
    EXPECT_EQ(catalog_saves(), saves);
    EXPECT_EQ(catalog_text("main"), text);
}

TEST_F(DdlAnalyze, AFailedSaveKeepsTheStatisticsInMemory) {
    ASSERT_EQ(error_of("CREATE TABLE f (a INT64)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO f (a) VALUES (1), (2)"), "ok");
    ASSERT_EQ(error_of("FLUSH TABLE f"), "ok");
    // The fault comes last so that creating and flushing the table can succeed before renames
    // under catalogs fail with EIO.
    faults_->add({platform::FileOp::Rename, EIO, "catalogs", 0, 0});
    const std::string error = error_of("ANALYZE TABLE f");
    EXPECT_NE(error.find("failed to write catalog"), std::string::npos) << error;
    // The failed save does not take the new statistics back: memory has them with 2 rows, and the
    // file, whose replacing rename failed, still holds the record without them.
    ASSERT_TRUE(table_meta("main", "f")->statistics);
    EXPECT_EQ(table_meta("main", "f")->statistics->row_count, 2);
    EXPECT_FALSE(read_catalog("main").tables.at("f")->statistics);
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing

// The metadata aggregate over a table: what it declines, what it answers without reading a chunk, the
// roads row groups take (statistics, runs, decoding), the hot-store split, deletes, added columns, sums
// past 64 bits and the column-sum cache.

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan_meta_test_util.h"
#include "sql/execution/scan/aggregate_meta/grouping.h"
#include "sql/execution/scan/aggregate_meta/sum_cache.h"

namespace korvel::sql::execution::scan {
namespace {

using namespace testing;
using aggregate_meta::FoldRoads;
using Op = BinaryOperator;

constexpr std::int64_t kFoldQuarter = std::int64_t{1} << 62;

using Rows = std::vector<std::vector<ScalarValue>>;

SegmentFile groups_of(std::uint64_t rows, std::vector<std::uint64_t> deleted = {}) {
    return SegmentFile{.row_group_rows = rows, .deleted = std::move(deleted), .bloom_positions = {}};
}

std::vector<std::optional<std::int64_t>> ints(std::int64_t first, std::int64_t last) {
    std::vector<std::optional<std::int64_t>> v;
    for (std::int64_t i = first; i <= last; ++i) v.push_back(i);
    return v;
}

class MetaFold : public MetaFoldTest {};

TEST_F(MetaFold, AnEmptyTableGivesOneRowWithoutGroupByAndNoneWithIt) {
    const std::vector<AggregateExpr> aggs{meta_agg(AggFunc::Count), meta_agg(AggFunc::Sum, 1),
                                          meta_agg(AggFunc::Avg, 1), meta_agg(AggFunc::Min, 1),
                                          meta_agg(AggFunc::Max, 1)};
    const Rows none{{ScalarValue::int64(0), ScalarValue::null(DataType::Int64),
                     ScalarValue::null(DataType::Float64), ScalarValue::null(DataType::Int64),
                     ScalarValue::null(DataType::Int64)}};
    EXPECT_EQ(meta_rows(*fold(where(), {}, aggs)), none);
    const std::optional<RecordBatch> grouped = fold(where(), {sc_col(0)}, aggs);
    ASSERT_TRUE(grouped);
    EXPECT_EQ(grouped->num_rows(), 0u);
    EXPECT_EQ(grouped->schema().columns.size(), 6u);
    fs::remove_all(table_dir());  // no directory at all reads as no segments
    EXPECT_EQ(meta_rows(*fold(where(), {}, aggs)), none);
}

TEST_F(MetaFold, DeclinesWhatTheMetadataCannotAnswerExactly) {
    ColumnDef money = sc_def("m", DataType::Decimal, 2);
    money.precision = 10;
    use_columns({sc_def("k", DataType::Int64), sc_def("v", DataType::Int64), sc_def("u", DataType::UInt64),
                 sc_def("d", DataType::Date), sc_def("w", DataType::UInt32), money});
    types::UInt64Array u;
    u.values = {1, 2};
    u.nulls = types::Bitmap::new_cleared(2);
    types::DateArray d;
    d.values = {1, 2};
    d.nulls = types::Bitmap::new_cleared(2);
    types::UInt32Array w;
    w.values = {1, 2};
    w.nulls = types::Bitmap::new_cleared(2);
    seg(1, sc_batch(cols_, {sc_int64s({1, 2}), sc_int64s({3, 4}), ColumnArray(std::move(u)),
                            ColumnArray(std::move(d)), ColumnArray(std::move(w)), sc_decimals({150, 250})}));
    struct Case {
        const char* name;
        std::function<void(TableMeta&)> change;
        std::optional<PlanExpr> filter;
        AggregateExpr agg;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"a table with a TTL",
         [](TableMeta& m) {
             m.ttl = storage::catalog::schema::TtlInfo{"k", 60, 0};
         },
         std::nullopt, meta_agg(AggFunc::Count), "declined"},
        {"an equality on the first clustering column", [](TableMeta& m) { m.cluster_key = {"k"}; },
         sc_bin(sc_col(0), Op::Eq, sc_int(1)), meta_agg(AggFunc::Count), "declined"},
        {"a range on the first clustering column", [](TableMeta& m) { m.cluster_key = {"k"}; },
         sc_bin(sc_col(0), Op::Gt, sc_int(1)), meta_agg(AggFunc::Count), "ok"},
        {"SUM over UINT64", nullptr, std::nullopt, meta_agg(AggFunc::Sum, 2), "declined"},
        {"SUM over DATE", nullptr, std::nullopt, meta_agg(AggFunc::Sum, 3), "declined"},
        {"SUM over DECIMAL", nullptr, std::nullopt, meta_agg(AggFunc::Sum, 5), "declined"},
        {"AVG over UINT32", nullptr, std::nullopt, meta_agg(AggFunc::Avg, 4), "declined"},
        {"AVG over DECIMAL", nullptr, std::nullopt, meta_agg(AggFunc::Avg, 5), "ok"},
        {"a DISTINCT aggregate", nullptr, std::nullopt, meta_agg(AggFunc::Count, 1, true), "declined"},
        {"MIN over UINT64", nullptr, std::nullopt, meta_agg(AggFunc::Min, 2), "ok"},
    };
    const TableMeta plain = meta_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        meta_ = plain;
        if (c.change) c.change(meta_);
        EXPECT_EQ(fold_error(where(c.filter), {}, {c.agg}), c.want);
    }
    meta_ = plain;
    EXPECT_EQ(meta_rows(*fold(where(), {}, {meta_agg(AggFunc::Avg, 5)})),
              (Rows{{ScalarValue::float64(2.0)}}));
    EXPECT_EQ(fold_error(where(), {sc_bin(sc_col(0), Op::Add, sc_int(1))}, {meta_agg(AggFunc::Count)}),
              "declined");
}

// Columns added after a segment was written: their default counts once per row, without a chunk read;
// a NULL default under SUM and a default evaluated per row decline.
TEST_F(MetaFold, ColumnsAddedLaterAnswerFromTheirDefaults) {
    const fs::path p = seg(1, rows(ints(1, 1000)), groups_of(300));
    ColumnDef c = sc_def("c", DataType::Int32);
    use_columns({sc_def("k", DataType::Int64), sc_def("v", DataType::Int64), c});
    FoldRoads roads;
    EXPECT_EQ(meta_rows(*fold(where(), {}, {meta_agg(AggFunc::Count), meta_agg(AggFunc::Count, 2)}, &roads)),
              (Rows{{ScalarValue::int64(1000), ScalarValue::int64(0)}}));
    EXPECT_EQ(fold_error(where(), {}, {meta_agg(AggFunc::Sum, 2)}), "declined");

    c.default_value = types::DefaultValue::literal(ScalarValue::int32(7));
    use_columns({sc_def("k", DataType::Int64), sc_def("v", DataType::Int64), c});
    EXPECT_EQ(meta_rows(*fold(where(), {},
                              {meta_agg(AggFunc::Sum, 2), meta_agg(AggFunc::Avg, 2),
                               meta_agg(AggFunc::Min, 2), meta_agg(AggFunc::Max, 2)})),
              (Rows{{ScalarValue::int64(7000), ScalarValue::float64(7.0), ScalarValue::int32(7),
                     ScalarValue::int32(7)}}));
    EXPECT_EQ(chunks(p), 0u);
    // A filter on the column the segment lacks: its rows would have to be tested one by one.
    EXPECT_EQ(fold_error(where(sc_bin(sc_col(2), Op::Gt, sc_lit(ScalarValue::int32(1)))), {},
                         {meta_agg(AggFunc::Count)}),
              "declined");

    c.default_value = types::DefaultValue::current_timestamp();
    use_columns({sc_def("k", DataType::Int64), sc_def("v", DataType::Int64), c});
    EXPECT_EQ(fold_error(where(), {}, {meta_agg(AggFunc::Count, 2)}), "declined");
}

// COUNT, SUM, MIN and MAX from the footers alone; a segment the statistics exclude is not even opened.
TEST_F(MetaFold, StatisticsAnswerWithoutReadingAChunk) {
    const fs::path a = seg(1, rows(ints(1, 100)), groups_of(30));
    const fs::path b = seg(2, rows(ints(101, 200)), groups_of(30));
    const std::vector<AggregateExpr> aggs{meta_agg(AggFunc::Count), meta_agg(AggFunc::Sum, 0),
                                          meta_agg(AggFunc::Min, 0), meta_agg(AggFunc::Max, 0)};
    FoldRoads roads;
    EXPECT_EQ(meta_rows(*fold(where(), {}, aggs, &roads)),
              (Rows{{ScalarValue::int64(200), ScalarValue::int64(20100), ScalarValue::int64(1),
                     ScalarValue::int64(200)}}));
    EXPECT_EQ(roads.segments_from_stats, 2u);
    EXPECT_EQ(roads.row_groups_from_stats, 0u);
    // A condition every row meets still rules out the segment-wide answer; each row group answers alone.
    roads = FoldRoads{};
    EXPECT_EQ(meta_rows(*fold(where(sc_bin(sc_col(0), Op::Gte, sc_int(1))), {}, aggs, &roads)),
              (Rows{{ScalarValue::int64(200), ScalarValue::int64(20100), ScalarValue::int64(1),
                     ScalarValue::int64(200)}}));
    EXPECT_EQ(roads.row_groups_from_stats, 8u);
    EXPECT_EQ(chunks(a) + chunks(b), 0u);

    std::mutex mu;  // segments are planned on the pool
    std::set<std::string> opened;
    ReadHook hook([&](const fs::path& p) {
        std::lock_guard lock(mu);
        opened.insert(p.filename().string());
    });
    roads = {};
    EXPECT_EQ(meta_rows(*fold(where(sc_bin(sc_col(0), Op::Gt, sc_int(150))), {}, {meta_agg(AggFunc::Count)},
                              &roads)),
              (Rows{{ScalarValue::int64(50)}}));
    EXPECT_EQ(roads.segments_pruned, 1u);
    EXPECT_EQ(opened, (std::set<std::string>{"seg_00002.dat"}));
}

// Stored sums wrap on overflow: a row group whose bounds cannot rule that out is decoded, its exact sum
// reports the overflow, and AVG takes the exact sum.
TEST_F(MetaFold, SumsPastSixtyFourBitsReportTheOverflow) {
    seg(1, rows({kFoldQuarter, kFoldQuarter, kFoldQuarter, kFoldQuarter, 1}), groups_of(8));
    EXPECT_EQ(fold_error(where(), {}, {meta_agg(AggFunc::Sum, 0)}), "SQL error: SUM overflow");
    EXPECT_EQ(meta_rows(*fold(where(), {}, {meta_agg(AggFunc::Avg, 0)})),
              (Rows{{ScalarValue::float64((4.0 * static_cast<double>(kFoldQuarter) + 1.0) / 5.0)}}));
    // Each group's stored sum is sound; their total is not.
    seg(2, rows({kFoldQuarter, kFoldQuarter, kFoldQuarter}), groups_of(1));
    fs::remove(table_dir() / "seg_00001.dat");
    manager_->invalidate_table_caches(table_dir());
    EXPECT_EQ(fold_error(where(), {}, {meta_agg(AggFunc::Sum, 0)}), "SQL error: SUM overflow");
}

// (x INT32 in runs, f FLOAT64, y INT64): `sum(x) WHERE x > 10` is folded from x's runs alone; a float
// column, a second filtered column or a group column decode.
TEST_F(MetaFold, RunsServeOneFilteredIntegerColumn) {
    use_columns({sc_def("x", DataType::Int32), sc_def("f", DataType::Float64), sc_def("y", DataType::Int64)});
    std::vector<std::optional<std::int32_t>> x;
    std::vector<std::optional<double>> f;
    std::vector<std::optional<std::int64_t>> y;
    for (int i = 0; i < 4000; ++i) {
        x.push_back((i / 100) % 17);
        f.push_back(static_cast<double>((i / 100) % 17));
        y.push_back(i % 7);
    }
    const fs::path p =
        seg(1, sc_batch(cols_, {meta_int32s(x), sc_float64s(f), sc_int64s(y)}), groups_of(1000));
    const auto check = [&](std::optional<PlanExpr> filter, std::vector<PlanExpr> group_by,
                           std::vector<std::uint64_t> groups, AggregateExpr agg, std::uint64_t from_runs) {
        FoldRoads roads;
        const std::uint64_t before = chunks(p);
        const std::optional<RecordBatch> got =
            fold(where(filter), group_by, {meta_agg(AggFunc::Count), agg}, &roads);
        const std::uint64_t read = chunks(p) - before;
        HandAggregate hand(groups, {meta_agg(AggFunc::Count), agg}, cols_);
        for (const RecordBatch& b : run(where(filter))) hand.add(b);
        hand.expect_same(got);
        EXPECT_EQ(roads.row_groups_from_runs, from_runs);
        EXPECT_EQ(roads.row_groups_from_runs + roads.row_groups_decoded, 3u);  // x < 10 in the first group
        return read;
    };
    const PlanExpr x_above = sc_bin(sc_col(0), Op::Gt, sc_lit(ScalarValue::int32(10)));
    {
        SCOPED_TRACE("runs");
        EXPECT_EQ(check(x_above, {}, {}, meta_agg(AggFunc::Sum, 0), 3),
                  3u);  // one chunk of x per row group read
    }
    {
        SCOPED_TRACE("min and max from runs");
        check(x_above, {}, {}, meta_agg(AggFunc::Max, 0), 3);
    }
    {
        SCOPED_TRACE("float column");
        check(sc_bin(sc_col(1), Op::Gt, sc_lit(ScalarValue::float64(10.0))), {}, {},
              meta_agg(AggFunc::Sum, 1), 0);
    }
    {
        SCOPED_TRACE("second filtered column");
        check(sc_and(x_above, sc_bin(sc_col(2), Op::Gt, sc_int(3))), {}, {}, meta_agg(AggFunc::Sum, 0), 0);
    }
    {
        SCOPED_TRACE("group column");
        check(x_above, {sc_col(2)}, {2}, meta_agg(AggFunc::Sum, 0), 0);
    }
}

// Filtered COUNT and integer SUM fold the passing rows where they lie, on the pool: the answers of the
// rows themselves, with NULLs, a narrow column, no passing row, a repeated query served from the columns
// the block cache holds, and a sum past 64 bits only when its rows pass; grouped, the passing rows are
// handed on as rows.
TEST_F(MetaFold, FilteredCountsAndSumsFoldThePassingRowsWhereTheyLie) {
    use_columns({sc_def("k", DataType::Int64), sc_def("u", DataType::Int64), sc_def("d", DataType::Int32),
                 sc_def("b", DataType::Int8)});
    std::vector<std::optional<std::int64_t>> k;
    std::vector<std::optional<std::int64_t>> u;
    std::vector<std::optional<std::int32_t>> d;
    types::Int8Array b;
    for (std::int64_t i = 0; i < 3500; ++i) {
        k.push_back(i % 10);
        d.push_back(i % 7 == 0 ? std::nullopt
                               : std::optional<std::int32_t>(static_cast<std::int32_t>(i - 2000)));
        u.push_back(i < 3000 ? i : kFoldQuarter + i);
        b.values.push_back(static_cast<std::int8_t>(i % 200 - 100));
    }
    b.nulls = types::Bitmap::new_cleared(3500);
    seg(1, sc_batch(cols_, {sc_int64s(k), sc_int64s(u), meta_int32s(d), ColumnArray(std::move(b))}),
        groups_of(1000));
    const PlanExpr k_below = sc_bin(sc_col(0), Op::Lt, sc_int(3));
    const std::vector<AggregateExpr> aggs{meta_agg(AggFunc::Count), meta_agg(AggFunc::Count, 2),
                                          meta_agg(AggFunc::Sum, 2), meta_agg(AggFunc::Sum, 3)};
    struct Case {
        const char* name;
        std::optional<PlanExpr> filter;
    };
    const std::vector<Case> cases{
        {"some rows pass", k_below},
        {"no row passes", sc_bin(sc_col(0), Op::Gt, sc_int(100))},
        {"every row passes", sc_bin(sc_col(0), Op::Gte, sc_int(0))},
        {"two conditions", sc_and(k_below, sc_bin(sc_col(2), Op::Gt, sc_lit(ScalarValue::int32(-100))))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandAggregate hand({}, aggs, cols_);
        for (const RecordBatch& rows : run(where(c.filter))) hand.add(rows);
        for (int round = 0; round < 2; ++round) hand.expect_same(fold(where(c.filter), {}, aggs));
    }
    {
        SCOPED_TRACE("grouped: the passing rows gathered from the held columns");
        HandAggregate hand({3}, aggs, cols_);
        for (const RecordBatch& rows : run(where(k_below))) hand.add(rows);
        for (int round = 0; round < 2; ++round) hand.expect_same(fold(where(k_below), {sc_col(3)}, aggs));
    }
    // Rows 3000 on hold 2^62 and more in u: one of them fits 64 bits beside the small ones, two do not.
    const PlanExpr one_large =
        sc_and(sc_bin(sc_col(1), Op::Lt, sc_int(kFoldQuarter + 3010)), sc_bin(sc_col(0), Op::Eq, sc_int(0)));
    std::int64_t want = 0;
    for (std::int64_t i = 0; i <= 3000; i += 10) want += i < 3000 ? i : kFoldQuarter + i;
    const std::optional<RecordBatch> one = fold(where(one_large), {}, {meta_agg(AggFunc::Sum, 1)});
    ASSERT_TRUE(one);
    EXPECT_EQ(meta_rows(*one), (Rows{{ScalarValue::int64(want)}}));
    EXPECT_EQ(fold_error(where(k_below), {}, {meta_agg(AggFunc::Sum, 1)}), "SQL error: SUM overflow");
}

// A run plan over a chunk that is not run-length encoded decodes it instead.
TEST_F(MetaFold, APlanForRunsOverAPlainChunkDecodes) {
    use_columns({sc_def("x", DataType::Int32)});
    std::vector<std::optional<std::int32_t>> x;
    for (int i = 0; i < 2000; ++i) x.push_back((i * 7919) % 1000);
    seg(1, sc_batch(cols_, {meta_int32s(x)}), groups_of(1000));
    FoldRoads roads;
    const PlanExpr filter = sc_bin(sc_col(0), Op::Gt, sc_lit(ScalarValue::int32(10)));
    HandAggregate hand({}, {meta_agg(AggFunc::Sum, 0)}, cols_);
    for (const RecordBatch& b : run(where(filter))) hand.add(b);
    hand.expect_same(fold(where(filter), {}, {meta_agg(AggFunc::Sum, 0)}, &roads));
    EXPECT_EQ(roads.row_groups_decoded, 2u);
}

// COUNT(*) over a segment with deleted rows: each group's row count less its deleted rows, no chunk read.
TEST_F(MetaFold, CountWithDeletesSubtractsTheDeletedRowsOfEachGroup) {
    const fs::path p = seg(1, rows(ints(1, 20)), groups_of(8, {1, 2, 9, 19}));
    FoldRoads roads;
    EXPECT_EQ(meta_rows(*fold(where(), {}, {meta_agg(AggFunc::Count)}, &roads)),
              (Rows{{ScalarValue::int64(16)}}));
    EXPECT_EQ(roads.row_groups_from_stats, 3u);
    EXPECT_EQ(chunks(p), 0u);
    // Any other aggregate decodes and drops the deleted rows.
    EXPECT_EQ(meta_rows(*fold(where(), {}, {meta_agg(AggFunc::Sum, 0)})),
              (Rows{{ScalarValue::int64(210 - 2 - 3 - 10 - 20)}}));
}

// A HOT table's newest partition comes from the hot store; segments then serve only rows at or below the
// mirror's start, so mirrored rows count once.
TEST_F(MetaFold, AHotTableReadPartlyFromTheHotStoreCountsEachRowOnce) {
    mirrored_hot_table();
    const ScanSpec s =
        where(sc_and(sc_bin(sc_col(0), Op::Eq, sc_int(1)), sc_bin(sc_col(1), Op::Eq, sc_int(5))));
    FoldRoads roads;
    EXPECT_EQ(meta_rows(*fold(s, {}, {meta_agg(AggFunc::Count), meta_agg(AggFunc::Sum, 0)}, &roads)),
              (Rows{{ScalarValue::int64(2), ScalarValue::int64(2)}}));
    EXPECT_EQ(roads.segments_pruned, 1u);
}

// Keys met in segments, whole row groups and memtables merge into one row each, in first-seen order;
// two GROUP BY items over one column give one key column.
TEST_F(MetaFold, GroupsFromEverySourceMergeInFirstSeenOrder) {
    seg(1, rows({1, 2, 2, 2}), groups_of(2));  // groups [1, 2] (decoded), [2, 2] (one key: statistics)
    seg(2, rows({3, 3, 3}), groups_of(8));
    mem(rows({1, 4, std::nullopt}));
    FoldRoads roads;
    const std::optional<RecordBatch> got =
        fold(where(), {sc_col(0), sc_col(0)}, {meta_agg(AggFunc::Count), meta_agg(AggFunc::Sum, 1)}, &roads);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->schema().columns.size(), 3u);
    // v is each row's position within its own batch.
    EXPECT_EQ(meta_rows(*got),
              (Rows{{ScalarValue::int64(1), ScalarValue::int64(2), ScalarValue::int64(0)},
                    {ScalarValue::int64(2), ScalarValue::int64(3), ScalarValue::int64(6)},
                    {ScalarValue::int64(3), ScalarValue::int64(3), ScalarValue::int64(3)},
                    {ScalarValue::int64(4), ScalarValue::int64(1), ScalarValue::int64(1)},
                    {ScalarValue::null(DataType::Int64), ScalarValue::int64(1), ScalarValue::int64(2)}}));
    EXPECT_EQ(roads.row_groups_from_stats, 1u);
    EXPECT_EQ(roads.segments_from_stats, 1u);
    EXPECT_EQ(roads.in_memory_batches, 1u);
}

// Float statistics leave NaN rows out of their bounds: MIN and MAX, and a key, come from decoded rows.
TEST_F(MetaFold, FloatColumnsAreDecodedForMinMaxAndKeys) {
    use_columns({sc_def("f", DataType::Float64)});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    seg(1, sc_batch(cols_, {sc_float64s({1.0, nan, 1.0})}));
    FoldRoads roads;
    const auto extremes =
        meta_rows(*fold(where(), {}, {meta_agg(AggFunc::Min, 0), meta_agg(AggFunc::Max, 0)}, &roads));
    EXPECT_EQ(extremes[0][0], ScalarValue::float64(1.0));
    EXPECT_TRUE(std::isnan(extremes[0][1].as_f64()));
    EXPECT_EQ(roads.row_groups_decoded, 1u);
    const auto keys = meta_rows(*fold(where(), {sc_col(0)}, {meta_agg(AggFunc::Count)}));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], (std::vector<ScalarValue>{ScalarValue::float64(1.0), ScalarValue::int64(2)}));
    EXPECT_TRUE(std::isnan(keys[1][0].as_f64()));
    EXPECT_EQ(keys[1][1], ScalarValue::int64(1));
}

// A float SUM cannot take footer sums: the first fold decodes and remembers each segment's share, the
// second answers from the cache without a chunk read, with the same total.
TEST_F(MetaFold, TheSecondFloatSumComesFromTheSumCache) {
    use_columns({sc_def("f", DataType::Float64)});
    const fs::path a = seg(1, sc_batch(cols_, {sc_float64s({0.5, 1.25, std::nullopt})}));
    const fs::path b = seg(2, sc_batch(cols_, {sc_float64s({2.0, 4.0})}));
    FoldRoads first;
    EXPECT_EQ(meta_rows(*fold(where(), {}, {meta_agg(AggFunc::Sum, 0), meta_agg(AggFunc::Count)}, &first)),
              (Rows{{ScalarValue::float64(7.75), ScalarValue::int64(5)}}));
    EXPECT_EQ(first.row_groups_decoded, 2u);
    const std::uint64_t read = chunks(a) + chunks(b);
    FoldRoads second;
    EXPECT_EQ(meta_rows(*fold(where(), {}, {meta_agg(AggFunc::Sum, 0), meta_agg(AggFunc::Count)}, &second)),
              (Rows{{ScalarValue::float64(7.75), ScalarValue::int64(5)}}));
    EXPECT_EQ(second.segments_from_cache, 2u);
    EXPECT_EQ(chunks(a) + chunks(b), read);
    // A filtered SUM neither uses nor fills the cache.
    FoldRoads filtered;
    EXPECT_EQ(meta_rows(*fold(where(sc_bin(sc_col(0), Op::Gt, sc_lit(ScalarValue::float64(1.0)))), {},
                              {meta_agg(AggFunc::Sum, 0)}, &filtered)),
              (Rows{{ScalarValue::float64(7.25)}}));
    EXPECT_EQ(filtered.segments_from_cache, 0u);
}

// The cached share of a SUM over a column the segment lacks already holds its default's rows: a hit must
// not add them a second time.
TEST_F(MetaFold, ACachedSumOverAnAddedColumnCountsItsDefaultOnce) {
    use_columns({sc_def("f", DataType::Float64)});
    seg(1, sc_batch(cols_, {sc_float64s({0.5, 1.5, 2.0})}));
    ColumnDef c = sc_def("c", DataType::Int32);
    c.default_value = types::DefaultValue::literal(ScalarValue::int32(7));
    use_columns({sc_def("f", DataType::Float64), c});
    const std::vector<AggregateExpr> aggs{meta_agg(AggFunc::Sum, 0), meta_agg(AggFunc::Sum, 1),
                                          meta_agg(AggFunc::Max, 1)};
    const Rows want{{ScalarValue::float64(4.0), ScalarValue::int64(21), ScalarValue::int32(7)}};
    EXPECT_EQ(meta_rows(*fold(where(), {}, aggs)), want);
    FoldRoads roads;
    EXPECT_EQ(meta_rows(*fold(where(), {}, aggs, &roads)), want);
    EXPECT_EQ(roads.segments_from_cache, 1u);
}

// Metadata answers never approximate: a listed segment that cannot be opened any more declines the fold.
TEST_F(MetaFold, ASegmentThatVanishedDeclines) {
    seg(1, rows(ints(1, 10)));
    const fs::path gone = seg(2, rows(ints(11, 20)));
    ReadHook hook([&](const fs::path& p) {
        if (p != gone) return;
        fs::remove(p);
        manager_->invalidate_segment_caches(p);
    });
    EXPECT_EQ(fold_error(where(sc_bin(sc_col(0), Op::Gt, sc_int(3))), {}, {meta_agg(AggFunc::Sum, 1)}),
              "declined");
}

}  // namespace
}  // namespace korvel::sql::execution::scan

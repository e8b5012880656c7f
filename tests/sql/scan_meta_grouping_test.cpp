// Grouping of decoded batches into the metadata aggregate's table of groups and the answer batch: first
// seen order, one NULL group, the key equality of the hash aggregate (NaN one key, -0.0 with 0.0), batches
// with one key folded whole, and the output columns.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "scan_meta_test_util.h"
#include "sql/execution/scan/aggregate_meta/grouping.h"
#include "types/column_views.h"

namespace korvel::sql::execution::scan {
namespace {

using namespace testing;
using aggregate_meta::AggArg;
using aggregate_meta::MetaGroupTable;

const double kGroupNaN = std::numeric_limits<double>::quiet_NaN();

// GROUP BY column 0 with COUNT(*) and SUM of column 1 over `schema`.
struct Grouped {
    explicit Grouped(std::vector<ColumnDef> columns, std::vector<std::uint64_t> groups = {0})
        : schema(std::move(columns)),
          group_columns(std::move(groups)),
          table(aggregate_meta::new_accumulators(aggs, args, schema), group_columns.size()) {}

    bool fold(const RecordBatch& b) {
        return aggregate_meta::grouping::fold_batch(table, group_columns, args, schema, b);
    }
    RecordBatch answer() {
        return aggregate_meta::grouping::build_output(std::move(table), group_columns, aggs, schema);
    }

    std::vector<ColumnDef> schema;
    std::vector<std::uint64_t> group_columns;
    std::vector<AggregateExpr> aggs{meta_agg(AggFunc::Count), meta_agg(AggFunc::Sum, 1)};
    std::vector<AggArg> args{AggArg{}, AggArg{true, 1}};
    MetaGroupTable table;
};

TEST(MetaGrouping, GroupsFollowFirstSeenOrderAndNullKeysFormOneGroup) {
    Grouped g({sc_def("g", DataType::Int64), sc_def("v", DataType::Int64)});
    const auto batch = [&](std::vector<std::optional<std::int64_t>> keys,
                           std::vector<std::optional<std::int64_t>> v) {
        return sc_batch(g.schema, {sc_int64s(keys), sc_int64s(v)});
    };
    ASSERT_TRUE(g.fold(batch({3, 1, std::nullopt, 3}, {1, 2, 3, 4})));
    ASSERT_TRUE(g.fold(batch({std::nullopt, std::nullopt}, {10, std::nullopt})));  // one key: folded whole
    ASSERT_TRUE(g.fold(batch({1, 1, 1}, {100, 100, 100})));
    ASSERT_TRUE(g.fold(batch({7}, {std::nullopt})));
    const RecordBatch out = g.answer();
    EXPECT_EQ(meta_rows(out),
              (std::vector<std::vector<ScalarValue>>{
                  {ScalarValue::int64(3), ScalarValue::int64(2), ScalarValue::int64(5)},
                  {ScalarValue::int64(1), ScalarValue::int64(4), ScalarValue::int64(302)},
                  {ScalarValue::null(DataType::Int64), ScalarValue::int64(3), ScalarValue::int64(13)},
                  {ScalarValue::int64(7), ScalarValue::int64(1), ScalarValue::null(DataType::Int64)},
              }));
    std::vector<std::string> names;
    for (const ColumnDef& c : out.schema().columns) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"g", "count(*)", "sum(v)"}));
}

// Every NaN is one key and -0.0 meets 0.0, as in the hash aggregate; the first value met is the group's
// output. A float batch whose minimum and maximum agree is not one key: they leave its NaN rows out.
TEST(MetaGrouping, NaNRowsFormOneGroupAndMinusZeroMeetsZero) {
    Grouped g({sc_def("f", DataType::Float64), sc_def("v", DataType::Int64)});
    const double other_nan = -std::numeric_limits<double>::quiet_NaN();
    ASSERT_TRUE(g.fold(
        sc_batch(g.schema, {sc_float64s({kGroupNaN, 1.0, -0.0, other_nan, 0.0}), sc_int64s({1, 2, 3, 4, 5})})));
    ASSERT_TRUE(g.fold(sc_batch(g.schema, {sc_float64s({2.0, kGroupNaN, 2.0}), sc_int64s({10, 20, 30})})));
    const auto rows = meta_rows(g.answer());
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_TRUE(std::isnan(rows[0][0].as_f64()));
    EXPECT_EQ(rows[0][1], ScalarValue::int64(3));
    EXPECT_EQ(rows[0][2], ScalarValue::int64(25));
    EXPECT_EQ(rows[1], (std::vector<ScalarValue>{ScalarValue::float64(1.0), ScalarValue::int64(1),
                                                 ScalarValue::int64(2)}));
    EXPECT_TRUE(std::signbit(rows[2][0].as_f64()));
    EXPECT_EQ(rows[2][1], ScalarValue::int64(2));
    EXPECT_EQ(rows[2][2], ScalarValue::int64(8));
    EXPECT_EQ(rows[3], (std::vector<ScalarValue>{ScalarValue::float64(2.0), ScalarValue::int64(2),
                                                 ScalarValue::int64(40)}));
}

// A range of keys by offset may end at the largest INT64: growing it again stays exact.
TEST(MetaGrouping, ARangeEndingAtTheLargestKeyGrows) {
    Grouped g({sc_def("g", DataType::Int64), sc_def("v", DataType::Int64)});
    const auto batch = [&](std::vector<std::optional<std::int64_t>> keys) {
        std::vector<std::optional<std::int64_t>> ones(keys.size(), std::int64_t{1});
        return sc_batch(g.schema, {sc_int64s(keys), sc_int64s(ones)});
    };
    ASSERT_TRUE(g.fold(batch({INT64_MAX, INT64_MAX - 2})));
    ASSERT_TRUE(g.fold(batch({INT64_MAX - 1, INT64_MAX})));
    ASSERT_TRUE(g.fold(batch({INT64_MAX - 4})));
    EXPECT_EQ(meta_rows(g.answer()),
              (std::vector<std::vector<ScalarValue>>{
                  {ScalarValue::int64(INT64_MAX), ScalarValue::int64(2), ScalarValue::int64(2)},
                  {ScalarValue::int64(INT64_MAX - 2), ScalarValue::int64(1), ScalarValue::int64(1)},
                  {ScalarValue::int64(INT64_MAX - 1), ScalarValue::int64(1), ScalarValue::int64(1)},
                  {ScalarValue::int64(INT64_MAX - 4), ScalarValue::int64(1), ScalarValue::int64(1)},
              }));
}

// Keys of a small range are found by offset, others by hash; a key met one way is the same group the
// other way.
TEST(MetaGrouping, KeysMeetTheirGroupsWhateverTheirRange) {
    Grouped g({sc_def("g", DataType::Int64), sc_def("v", DataType::Int64)});
    const std::int64_t far = std::int64_t{1} << 40;
    const auto batch = [&](std::vector<std::optional<std::int64_t>> keys) {
        std::vector<std::optional<std::int64_t>> ones(keys.size(), std::int64_t{1});
        return sc_batch(g.schema, {sc_int64s(keys), sc_int64s(ones)});
    };
    ASSERT_TRUE(g.fold(batch({5, 6, std::nullopt, 5})));
    ASSERT_TRUE(g.fold(batch({far, 6, -far, std::nullopt})));
    ASSERT_TRUE(g.fold(batch({6, 5, 4})));
    ASSERT_TRUE(g.fold(batch({INT64_MIN, INT64_MAX, far})));
    EXPECT_EQ(meta_rows(g.answer()),
              (std::vector<std::vector<ScalarValue>>{
                  {ScalarValue::int64(5), ScalarValue::int64(3), ScalarValue::int64(3)},
                  {ScalarValue::int64(6), ScalarValue::int64(3), ScalarValue::int64(3)},
                  {ScalarValue::null(DataType::Int64), ScalarValue::int64(2), ScalarValue::int64(2)},
                  {ScalarValue::int64(far), ScalarValue::int64(2), ScalarValue::int64(2)},
                  {ScalarValue::int64(-far), ScalarValue::int64(1), ScalarValue::int64(1)},
                  {ScalarValue::int64(4), ScalarValue::int64(1), ScalarValue::int64(1)},
                  {ScalarValue::int64(INT64_MIN), ScalarValue::int64(1), ScalarValue::int64(1)},
                  {ScalarValue::int64(INT64_MAX), ScalarValue::int64(1), ScalarValue::int64(1)},
              }));
}

// Keys spread over more values than the small dense index takes: once enough groups are met it takes the
// wider range, and groups met before it keep their place.
TEST(MetaGrouping, ManyGroupsOverAWideRangeKeepTheirCountsAndOrder) {
    Grouped g({sc_def("g", DataType::Int64), sc_def("v", DataType::Int64)});
    constexpr std::int64_t kKeys = 200000;  // above the small index's 65,536 values
    const auto key_of = [](std::int64_t i) { return (i * 7919) % kKeys; };  // a permutation: 7919 is prime
    for (std::int64_t start = 0; start < 2 * kKeys; start += 4096) {
        std::vector<std::optional<std::int64_t>> keys;
        std::vector<std::optional<std::int64_t>> values;
        for (std::int64_t i = start; i < std::min(start + 4096, 2 * kKeys); ++i) {
            keys.emplace_back(key_of(i));
            values.emplace_back(i);
        }
        ASSERT_TRUE(g.fold(sc_batch(g.schema, {sc_int64s(keys), sc_int64s(values)})));
    }
    const std::vector<std::vector<ScalarValue>> rows = meta_rows(g.answer());
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kKeys));
    for (std::int64_t j = 0; j < kKeys; j += 997) {
        SCOPED_TRACE(j);
        // Group j is key_of(j), met at rows j and j + kKeys.
        EXPECT_EQ(rows[j], (std::vector<ScalarValue>{ScalarValue::int64(key_of(j)), ScalarValue::int64(2),
                                                     ScalarValue::int64(2 * j + kKeys)}));
    }
}

// Rows read in place through a selection fold as a batch of just those rows does, and the rows of one key
// are told apart from rows of several (those take the batch road, which folds them whole).
TEST(MetaGrouping, SelectedRowsOfHeldColumnsFoldAsTheirBatchWould) {
    const std::vector<ColumnDef> schema{sc_def("g", DataType::Int64), sc_def("v", DataType::Int64)};
    const RecordBatch held =
        sc_batch(schema, {sc_int64s({5, std::nullopt, 2, 5, 9, std::nullopt, 2, 1LL << 40}),
                          sc_int64s({1, 2, 3, std::nullopt, 5, 6, 7, 8})});
    const std::vector<const ColumnArray*> columns{&held.columns()[0], &held.columns()[1]};
    const std::vector<std::size_t> keys{0};
    const std::vector<std::optional<std::size_t>> slots{std::nullopt, 1};
    struct Case {
        std::vector<std::uint32_t> selection;
        bool every_row;
    };
    // The last case meets a key far outside the dense range after dense groups were made.
    for (const Case& c : {Case{{}, true}, Case{{1, 2, 4, 6}, false}, Case{{0, 3}, false}, Case{{7, 0, 6}, false}}) {
        SCOPED_TRACE(c.selection.size());
        std::vector<std::uint32_t> selection = c.selection;
        std::sort(selection.begin(), selection.end());
        const std::size_t count = c.every_row ? held.num_rows() : selection.size();
        Grouped in_place(schema);
        Grouped batch(schema);
        if (c.every_row) {
            aggregate_meta::grouping::fold_selected_rows(in_place.table, columns, keys, slots, nullptr, count);
            ASSERT_TRUE(batch.fold(held));
        } else {
            aggregate_meta::grouping::fold_selected_rows(in_place.table, columns, keys, slots, selection.data(),
                                                         count);
            ASSERT_TRUE(batch.fold(sc_batch(schema, {held.columns()[0].take(selection),
                                                     held.columns()[1].take(selection)})));
        }
        EXPECT_EQ(meta_rows(in_place.answer()), meta_rows(batch.answer()));
    }
    const auto share = [&](std::vector<std::uint32_t> selection) {
        return aggregate_meta::grouping::selected_rows_share_key(columns, keys, selection.data(), selection.size());
    };
    EXPECT_TRUE(share({0, 3}));   // 5 and 5
    EXPECT_TRUE(share({1, 5}));   // NULL and NULL
    EXPECT_FALSE(share({0, 1}));  // 5 and NULL
    EXPECT_FALSE(share({2, 4}));
    EXPECT_FALSE(aggregate_meta::grouping::selected_rows_share_key(columns, keys, nullptr, held.num_rows()));
}

// Text keys, plain and as dictionary codes, meet as one group each whatever their length, beside a NULL
// group and a group the hash index made first (as a row group answered from its statistics does).
TEST(MetaGrouping, TextKeysOfPlainAndDictionaryBatchesMeetAsOneGroupEach) {
    Grouped g({sc_def("g", DataType::VarChar), sc_def("v", DataType::Int64)});
    const std::string mid(20, 'm');
    const std::string long_text = std::string(39, 'l') + "!";
    ASSERT_TRUE(g.fold(sc_batch(g.schema, {sc_texts({"b", "", std::nullopt, long_text, "b", mid}),
                                           sc_int64s({1, 2, 3, 4, 5, 6})})));
    (void)g.table.find_or_create({ScalarValue::varchar("c")});
    types::DictionaryVarChar dict;
    for (const std::string& t : {std::string("c"), std::string("b"), std::string("x"), mid}) dict.dictionary.push_str(t);
    dict.codes = {0, 1, 2, 3, 2};
    dict.nulls = types::Bitmap::new_cleared(5);
    dict.nulls.set(4);
    ASSERT_TRUE(g.fold(sc_batch(g.schema, {ColumnArray(std::move(dict)), sc_int64s({10, 20, 30, 40, 50})})));
    ASSERT_TRUE(g.fold(sc_batch(g.schema, {sc_texts({"x", long_text}), sc_int64s({100, 200})})));
    const auto row = [](ScalarValue key, std::int64_t count, std::int64_t sum) {
        return std::vector<ScalarValue>{std::move(key), ScalarValue::int64(count), ScalarValue::int64(sum)};
    };
    EXPECT_EQ(meta_rows(g.answer()),
              (std::vector<std::vector<ScalarValue>>{
                  row(ScalarValue::varchar("b"), 3, 26),
                  row(ScalarValue::varchar(""), 1, 2),
                  row(ScalarValue::null(DataType::VarChar), 2, 53),
                  row(ScalarValue::varchar(long_text), 2, 204),
                  row(ScalarValue::varchar(mid), 2, 46),
                  row(ScalarValue::varchar("c"), 1, 10),
                  row(ScalarValue::varchar("x"), 2, 130),
              }));
}

// The group column carries the table column's scale and precision: DECIMAL(10,2) 150 is 1.50.
TEST(MetaGrouping, ADecimalKeyKeepsItsScaleAndPrecision) {
    ColumnDef d = sc_def("d", DataType::Decimal, 2);
    d.precision = 10;
    Grouped g({d, sc_def("v", DataType::Int64)});
    ASSERT_TRUE(g.fold(sc_batch(g.schema, {sc_decimals({150, 150}), sc_int64s({1, 2})})));
    const RecordBatch out = g.answer();
    EXPECT_EQ(out.schema().columns[0].scale, 2);
    EXPECT_EQ(out.schema().columns[0].precision, 10);
    EXPECT_EQ(meta_rows(out),
              (std::vector<std::vector<ScalarValue>>{
                  {ScalarValue::decimal(150), ScalarValue::int64(2), ScalarValue::int64(3)}}));
}

// A batch without a group column is refused whole; one without an aggregate's column adds nothing to it
// and still counts its rows.
TEST(MetaGrouping, MissingColumnsOfABatch) {
    Grouped g({sc_def("g", DataType::Int64), sc_def("v", DataType::Int64)});
    EXPECT_FALSE(g.fold(sc_batch({sc_def("v", DataType::Int64)}, {sc_int64s({1})})));
    ASSERT_TRUE(g.fold(sc_batch({sc_def("G", DataType::Int64)}, {sc_int64s({4, 4})})));
    EXPECT_EQ(meta_rows(g.answer()),
              (std::vector<std::vector<ScalarValue>>{
                  {ScalarValue::int64(4), ScalarValue::int64(2), ScalarValue::null(DataType::Int64)}}));
}

TEST(MetaGrouping, WithoutGroupColumnsThereIsAlwaysOneRow) {
    Grouped g({sc_def("g", DataType::Int64), sc_def("v", DataType::Int64)}, {});
    EXPECT_EQ(
        meta_rows(g.answer()),
        (std::vector<std::vector<ScalarValue>>{{ScalarValue::int64(0), ScalarValue::null(DataType::Int64)}}));
}

}  // namespace
}  // namespace korvel::sql::execution::scan

// The metadata aggregate's accumulators: cached segment sums, constant defaults multiplied by row counts,
// whole decoded columns (sums past 64 bits, averages of DECIMAL, float extremes in the one value order),
// row-group statistics, and the data-fold columns of a row group.

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan_meta_test_util.h"
#include "sql/execution/scan/aggregate_meta/columns.h"
#include "sql/execution/scan/aggregate_meta/grouping.h"

namespace korvel::sql::execution::scan {
namespace {

using namespace testing;
using aggregate_meta::AggArg;
using aggregate_meta::CachedSum;
using aggregate_meta::ColumnMap;
using aggregate_meta::MetaAccumulator;
using storage::segment::ColumnStats;

// Two of these add up to 2^63, one more than INT64 can hold, yet each converts to double exactly.
constexpr std::int64_t kQuarter = std::int64_t{1} << 62;

// One accumulator of `func` over column 0 of `column` (or `*`).
MetaAccumulator accumulator(AggFunc func, const ColumnDef& column, bool star = false) {
    // COUNT(*) is described twice, and both must agree: the aggregate names no column, and its
    // AggArg stays at the default instead of pointing to column 0.
    const std::vector<AggregateExpr> aggs{
        meta_agg(func, star ? std::nullopt : std::optional<std::uint64_t>(0))};
    const std::vector<AggArg> args{star ? AggArg{} : AggArg{true, 0}};
    const std::vector<ColumnDef> schema{column};
    return aggregate_meta::new_accumulators(aggs, args, schema).front();
}

// Turns a value or a DbError into text, so a table of cases can hold both in one string. Fold and
// finish both belong inside the closure, as either may throw; any other exception escapes and
// fails the test.
std::string outcome(const std::function<ScalarValue()>& f) {
    try {
        return f().debug();
    } catch (const DbError& e) {
        return e.display();
    }
}

TEST(MetaAccumulators, CachedSumsFoldByColumnKindAndOverflowLeavesTheTotal) {
    // The totals are the accumulator's state before the fold, the wants its state after. On
    // overflow want_int is not read, because the total is compared with int_total instead.
    struct Case {
        DataType type;
        std::optional<std::int64_t> int_total;
        std::optional<double> float_total;
        CachedSum sum;
        std::optional<std::int64_t> want_int;
        std::optional<double> want_float;
        bool overflow;
    };
    // The column type decides which half of the cached sum counts. INT64 takes 5 and ignores 5.0;
    // INT32 without an integer sum keeps -3 rather than taking 2.5; FLOAT64 does not fall back to
    // the integer 7 and stays empty; FLOAT32 goes from 1.0 to 1.5.
    const std::vector<Case> cases = {
        {DataType::Int64, std::nullopt, std::nullopt, {5, 5.0}, 5, std::nullopt, false},
        {DataType::Int64,
         std::numeric_limits<std::int64_t>::max(),
         std::nullopt,
         {1, std::nullopt},
         std::nullopt,
         std::nullopt,
         true},
        {DataType::Int32, -3, std::nullopt, {std::nullopt, 2.5}, -3, std::nullopt, false},  // no integer sum
        {DataType::Float64, std::nullopt, std::nullopt, {7, std::nullopt}, std::nullopt, std::nullopt, false},
        {DataType::Float32, std::nullopt, 1.0, {7, 0.5}, std::nullopt, 1.5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        aggregate_meta::SumAccumulator acc{c.type, c.int_total, c.float_total};
        try {
            aggregate_meta::add_cached_sum(acc, c.sum);
            EXPECT_FALSE(c.overflow);
            EXPECT_EQ(acc.int_sum, c.want_int);
        } catch (const DbError& e) {
            EXPECT_TRUE(c.overflow);
            EXPECT_EQ(e.kind(), ErrorKind::Sql);
            EXPECT_EQ(e.message(), "SUM overflow");
            // The failed addition must not have touched the total: the maximum INT64 is still
            // there, neither wrapped nor cleared.
            EXPECT_EQ(acc.int_sum, c.int_total);
        }
        // Stands outside the try so that the float total is checked after an overflow as well.
        EXPECT_EQ(acc.float_sum, c.want_float);
    }
}

TEST(MetaAccumulators, SegmentColumnMapFindsCatalogColumnsByNameOrFormerName) {
    ColumnDef name = ColumnDef::make("name", DataType::VarChar);
    // The segment below still calls this column "label", so only the former name can link the two.
    name.previous_names = {"label"};
    const std::vector<ColumnDef> schema{ColumnDef::make("id", DataType::Int64), name};
    const std::vector<std::uint64_t> requested{1, 0};
    // Stored in the opposite order to the catalog, so a map that simply kept positions would be
    // noticed.
    const std::vector<ColumnDef> segment{ColumnDef::make("label", DataType::VarChar),
                                         ColumnDef::make("id", DataType::Int64)};
    // Pairs are catalog position, then segment position, in the order requested: "name" at 1 is
    // found as "label" at 0, and "id" at 0 is found at 1.
    EXPECT_EQ(aggregate_meta::segment_column_map(schema, segment, requested), (ColumnMap{{1, 0}, {0, 1}}));
    // With an empty catalog schema there are no names to match, and each requested position maps
    // to itself.
    EXPECT_EQ(aggregate_meta::segment_column_map({}, segment, requested), (ColumnMap{{1, 1}, {0, 0}}));
    const std::vector<std::uint64_t> out_of_range{5};
    EXPECT_THROW(aggregate_meta::segment_column_map(schema, segment, out_of_range), DbError);
    // A requested column that the segment has under neither name is an error here; it is not
    // silently left out of the map.
    const std::vector<ColumnDef> without_name{ColumnDef::make("id", DataType::Int64)};
    EXPECT_THROW(aggregate_meta::segment_column_map(schema, without_name, requested), DbError);
}

// A column added after a segment was written counts its default once per row of the segment.
TEST(MetaAccumulators, ConstantDefaultsFoldOncePerRow) {
    // Two digits of scale: the decimal 250 in the cases means 2.50.
    ColumnDef money = sc_def("m", DataType::Decimal, 2);
    money.precision = 10;
    // The want is either the debug text of the result or the text of the error, as outcome() gives
    // it.
    struct Case {
        const char* name;
        ColumnDef column;
        AggFunc func;
        ScalarValue constant;
        std::uint64_t rows;
        std::string want;
    };
    // A NULL default adds nothing: COUNT stays 0 and SUM stays NULL. SUM keeps the unscaled form,
    // 250 x 4 = 1000, which is 10.00, while AVG applies the scale and gives 2.5. MIN and MAX do
    // not depend on the row count. 2^62 x 4 is 2^64 and must be reported as an overflow, not
    // wrapped to 0.
    const std::vector<Case> cases = {
        {"count of a NULL default", sc_def("c", DataType::Int64), AggFunc::Count,
         ScalarValue::null(DataType::Int64), 1000, "Int64(Some(0))"},
        {"sum of a NULL default", sc_def("c", DataType::Int64), AggFunc::Sum,
         ScalarValue::null(DataType::Int64), 1000, "Int64(None)"},
        {"sum of 2.50", money, AggFunc::Sum, ScalarValue::decimal(250), 4, "Decimal(Some(1000))"},
        {"avg of 2.50", money, AggFunc::Avg, ScalarValue::decimal(250), 4, "Float64(Some(2.5))"},
        {"sum of 7", sc_def("c", DataType::Int32), AggFunc::Sum, ScalarValue::int32(7), 1000,
         "Int64(Some(7000))"},
        {"avg of 7", sc_def("c", DataType::Int32), AggFunc::Avg, ScalarValue::int32(7), 1000,
         "Float64(Some(7.0))"},
        {"min of 7", sc_def("c", DataType::Int32), AggFunc::Min, ScalarValue::int32(7), 1000,
         "Int32(Some(7))"},
        {"max of 7", sc_def("c", DataType::Int32), AggFunc::Max, ScalarValue::int32(7), 1000,
         "Int32(Some(7))"},
        {"sum of 2^62 x 4", sc_def("c", DataType::Int64), AggFunc::Sum, ScalarValue::int64(kQuarter), 4,
         "SQL error: SUM overflow"},
        {"float default under an integer sum", sc_def("c", DataType::Int64), AggFunc::Sum,
         ScalarValue::float64(1.5), 4, "internal error: constant default 1.5 not foldable as INT64 SUM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MetaAccumulator acc = accumulator(c.func, c.column);
        EXPECT_EQ(outcome([&] {
                      // A constant in the first argument is enough to fold the row group: the
                      // statistics are empty and the reader is null, so only the constant and the
                      // row count can shape the result.
                      acc.fold_row_group(&c.constant, {}, c.rows, nullptr, {});
                      return acc.finish();
                  }),
                  c.want);
    }
}

TEST(MetaAccumulators, CountStarCountsNullRowsAndCountOfAColumnDoesNot) {
    const RecordBatch b = sc_batch({sc_def("v", DataType::Int64)}, {sc_int64s({1, std::nullopt, 3})});
    MetaAccumulator star = accumulator(AggFunc::Count, b.schema().columns[0], true);
    MetaAccumulator column = accumulator(AggFunc::Count, b.schema().columns[0]);
    // COUNT(*) has no column to look at and takes the batch's row count, 3. The column count
    // leaves out the NULL in the middle and gets 2.
    star.fold_column(b, std::nullopt);
    column.fold_column(b, 0);
    EXPECT_EQ(star.count, 3u);
    EXPECT_EQ(column.count, 2u);
    const ScalarValue null = ScalarValue::null(DataType::Int64);
    // Value by value the same rule holds: the NULL raises the star count from 3 to 4, and the
    // column count stays at 2.
    star.fold_value(&null);
    column.fold_value(&null);
    // A null pointer, where there is no value at all, adds nothing to a column count, just like a
    // NULL value.
    column.fold_value(nullptr);
    EXPECT_EQ(star.count, 4u);
    EXPECT_EQ(column.count, 2u);
}

TEST(MetaAccumulators, AvgOfDecimalDividesByTenToTheScale) {
    const ColumnDef d = sc_def("d", DataType::Decimal, 2);
    MetaAccumulator acc = accumulator(AggFunc::Avg, d);
    // The unscaled values add up to 400; over 2 rows that is 200, and divided by 10^2 it is 2.0.
    // Without the scale the average would come out as 200.
    acc.fold_column(sc_batch({d}, {sc_decimals({150, 250})}), 0);
    EXPECT_EQ(acc.finish(), ScalarValue::float64(2.0));
}

// The column kernel gives no sum past 64 bits: SUM reports the overflow instead of dropping the rows, and
// AVG takes the exact sum.
TEST(MetaAccumulators, ColumnSumsPastSixtyFourBitsOverflowAndAveragesStayExact) {
    const ColumnDef v = sc_def("v", DataType::Int64);
    // Three times 2^62 does not fit in INT64. The NULL is there to show that AVG divides by the 3
    // values and not by the 4 rows.
    const RecordBatch b = sc_batch({v}, {sc_int64s({kQuarter, kQuarter, kQuarter, std::nullopt})});
    MetaAccumulator sum = accumulator(AggFunc::Sum, v);
    // Gives the accumulator a total before the failing fold, so the check after it can tell an
    // untouched total from one that was reset or partly updated.
    sum.add_int_sum(5);
    EXPECT_EQ(outcome([&] {
                  sum.fold_column(b, 0);
                  return sum.finish();
              }),
              "SQL error: SUM overflow");
    EXPECT_EQ(sum.sum.int_sum, 5);
    MetaAccumulator avg = accumulator(AggFunc::Avg, v);
    avg.fold_column(b, 0);
    // The exact sum 3 x 2^62 divided by 3 is 2^62 again, a power of two that a double holds
    // without rounding, so equality can be tested directly.
    EXPECT_EQ(avg.finish(), ScalarValue::float64(static_cast<double>(kQuarter)));
    EXPECT_EQ(avg.avg_count, 3u);
}

// NaN after every number, -0.0 equal to 0.0 with the first kept: the order of the sorts and the hash
// aggregate, which the kernels' minimum and maximum (leaving NaN out) are not.
TEST(MetaAccumulators, FloatExtremesFollowTheOneValueOrder) {
    const ColumnDef f = sc_def("f", DataType::Float64);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // -0.0 comes before 0.0, so keeping the first of two equal values must give -0.0. NaN comes
    // before 3.0, so a maximum that let a later number replace it would end at 3.0.
    const RecordBatch b = sc_batch({f}, {sc_float64s({1.0, nan, -0.0, std::nullopt, 0.0, 3.0})});
    MetaAccumulator lo = accumulator(AggFunc::Min, f);
    MetaAccumulator hi = accumulator(AggFunc::Max, f);
    lo.fold_column(b, 0);
    hi.fold_column(b, 0);
    ASSERT_FALSE(lo.finish().is_null());
    EXPECT_EQ(lo.finish().as_f64(), 0.0);
    // Comparing with 0.0 cannot tell the two zeros apart, as they are equal; only the sign bit
    // shows which one was kept.
    EXPECT_TRUE(std::signbit(lo.finish().as_f64()));
    EXPECT_TRUE(std::isnan(hi.finish().as_f64()));

    // Folds the same rows one at a time, with the NULL passed as a value, because the path by
    // value has to follow the same order as the path by column.
    MetaAccumulator rows = accumulator(AggFunc::Max, f);
    for (std::size_t r = 0; r < b.num_rows(); ++r) {
        const ScalarValue v = b.columns()[0].scalar(r);
        rows.fold_value(&v);
    }
    EXPECT_TRUE(std::isnan(rows.finish().as_f64()));
}

TEST(MetaAccumulators, StatisticsFoldCountsMinAndMax) {
    const ColumnDef c = sc_def("c", DataType::Int32);
    // The fields are minimum, maximum, number of NULLs and number of rows. COUNT is therefore 10 -
    // 2 = 8, found without reading a value.
    const std::vector<ColumnStats> values{{ScalarValue::int32(-4), ScalarValue::int32(9), 2, 10}};
    const std::vector<ColumnStats> nulls{
        {ScalarValue::null(DataType::Int32), ScalarValue::null(DataType::Int32), 10, 10}};
    MetaAccumulator count = accumulator(AggFunc::Count, c);
    MetaAccumulator lo = accumulator(AggFunc::Min, c);
    MetaAccumulator hi = accumulator(AggFunc::Max, c);
    // With no constant and no reader given, these three aggregates must be answered from the
    // statistics alone.
    for (MetaAccumulator* a : {&count, &lo, &hi}) a->fold_row_group(nullptr, values, 10, nullptr, {});
    EXPECT_EQ(count.finish(), ScalarValue::int64(8));
    EXPECT_EQ(lo.finish(), ScalarValue::int32(-4));
    EXPECT_EQ(hi.finish(), ScalarValue::int32(9));

    // All 10 rows are NULL, so there is no bound to fold and MIN ends as a NULL of the column's
    // own type.
    MetaAccumulator none = accumulator(AggFunc::Min, c);
    none.fold_row_group(nullptr, nulls, 10, nullptr, {});
    EXPECT_EQ(none.finish(), ScalarValue::null(DataType::Int32));
}

// Statistics answer a column only where their bounds speak for every row that is not NULL.
TEST(MetaAccumulators, StatisticsCoverAnArgumentOnlyWithBoundsForItsValues) {
    const ColumnDef i = sc_def("i", DataType::Int64);
    const ColumnDef f = sc_def("f", DataType::Float64);
    const ScalarValue none = ScalarValue::null(DataType::Int64);
    struct Case {
        const char* name;
        ColumnDef column;
        AggFunc func;
        ColumnStats stats;
        bool covered;
    };
    // Missing bounds are fine only if the NULL count equals the row count. With 0 NULLs in 10 rows
    // and no bounds the statistics do not describe the column, so even COUNT is refused; with 4
    // NULLs, 6 values have no known bounds. For a float column MIN is refused even though bounds
    // exist, while COUNT needs only the number of NULLs.
    const std::vector<Case> cases = {
        {"bounds", i, AggFunc::Min, {ScalarValue::int64(1), ScalarValue::int64(2), 3, 10}, true},
        {"every row NULL", i, AggFunc::Min, {none, none, 10, 10}, true},
        {"no statistics", i, AggFunc::Count, {none, none, 0, 10}, false},
        {"values without bounds", i, AggFunc::Max, {none, none, 4, 10}, false},
        {"float minimum", f, AggFunc::Min, {ScalarValue::float64(1), ScalarValue::float64(2), 0, 10}, false},
        {"float count", f, AggFunc::Count, {ScalarValue::float64(1), ScalarValue::float64(2), 0, 10}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<MetaAccumulator> accs{accumulator(c.func, c.column)};
        const std::vector<AggArg> args{AggArg{true, 0}};
        const std::vector<ColumnStats> stats{c.stats};
        EXPECT_EQ(aggregate_meta::stats_cover_arguments(accs, args, stats, 10, {}, {}), c.covered);
    }
}

class DataFoldColumns : public SegmentDirTest {};

// Columns the segment lacks are their constants; a read of constants only opens no chunk.
TEST_F(DataFoldColumns, ConstantsFillEveryRowAndStoredColumnsAreDecoded) {
    const std::vector<ColumnDef> stored{sc_def("k", DataType::Int64)};
    // Five rows in groups of three: row group 0 holds 1, 2 and 3, row group 1 holds 4 and 5.
    const fs::path p = write_segment("seg_00001.dat", sc_batch(stored, {sc_int64s({1, 2, 3, 4, 5})}),
                                     SegmentFile{.row_group_rows = 3, .deleted = {}, .bloom_positions = {}});
    const std::vector<ColumnDef> schema{sc_def("k", DataType::Int64), sc_def("c", DataType::Int32)};
    // Keyed by position in the catalog schema: column "c" at 1 is not in the segment and reads as
    // 7 in every row.
    const aggregate_meta::ConstantMap constants{{1, ScalarValue::int32(7)}};
    const auto reader = manager_->cached_segment_reader(p);

    const std::vector<std::uint64_t> only_constant{1};
    // Reads row group 1, the short one. The constant has to be repeated for its 2 rows, a count
    // that must be known without decoding a column.
    const RecordBatch c =
        aggregate_meta::columns::data_fold_columns(*reader, schema, 1, only_constant, constants);
    EXPECT_EQ(c.num_rows(), 2u);
    EXPECT_EQ(c.schema().columns, (std::vector<ColumnDef>{schema[1]}));
    // Has to be checked before the next read, which uses the same reader and does need the stored
    // column.
    EXPECT_EQ(reader->chunks_read(), 0u);

    // The output follows the order requested, not that of the schema, so the constant comes first
    // and k second.
    const std::vector<std::uint64_t> both{1, 0};
    const RecordBatch b = aggregate_meta::columns::data_fold_columns(*reader, schema, 0, both, constants);
    EXPECT_EQ(meta_rows(b),
              (std::vector<std::vector<ScalarValue>>{{ScalarValue::int32(7), ScalarValue::int64(1)},
                                                     {ScalarValue::int32(7), ScalarValue::int64(2)},
                                                     {ScalarValue::int32(7), ScalarValue::int64(3)}}));

    // The schema ends at position 1 and no constant is given for 2, so the request is refused.
    const std::vector<std::uint64_t> beyond{2};
    EXPECT_THROW(aggregate_meta::columns::data_fold_columns(*reader, schema, 0, beyond, constants), DbError);
}

}  // namespace
}  // namespace korvel::sql::execution::scan

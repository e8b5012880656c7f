// The hash aggregate: calls and their results, groups and their order, HAVING, the fast grouping path
// against the general one, the SUM and AVG mends, the group limit and a spilled run of groups.

#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/query_memory.h"
#include "common/query_profile.h"
#include "operators_test_util.h"
#include "sql/execution/base/group_limit.h"
#include "sql/execution/base/sum_overflow.h"
#include "sql/execution/operators/aggregate/aggregate_exec.h"
#include "sql/execution/operators/aggregate/aggregate_fast.h"
#include "storage/storage_context_util.h"
#include "types/column_views.h"
#include "support/scratch_name.h"

namespace korvel::sql::execution::testing {
namespace {

namespace fs = std::filesystem;
using operators::aggregate::AggregateExec;
using operators::aggregate::AggregateLimits;
using operators::testing::FeedingChild;
using operators::testing::ScriptedChild;
using planner::AggFunc;
using planner::AggregateExpr;
using namespace scan::testing;

AggregateExpr ag_call(AggFunc f, std::optional<std::uint64_t> col, bool distinct = false) {
    AggregateExpr a{f, {}, distinct};
    if (col) a.arg = planner::box_expr(sc_col(*col));
    return a;
}

// A call the fast grouping road does not take, so the aggregation beside it runs on the general one.
AggregateExpr ag_general_only(std::uint64_t col) { return ag_call(AggFunc::Count, col, true); }

template <DataType D>
ColumnArray ag_fixed(const std::vector<std::optional<types::element_t<D>>>& values) {
    types::FixedArray<D> a;
    a.nulls = types::Bitmap::new_cleared(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        a.values.push_back(values[i].value_or(0));
        if (!values[i]) a.nulls.set(i);
    }
    return ColumnArray(std::move(a));
}

ColumnArray ag_dict(const std::vector<std::string>& dict, const std::vector<std::uint32_t>& codes) {
    types::DictionaryVarChar d;
    for (const auto& s : dict) d.dictionary.push_str(s);
    d.codes = codes;
    d.nulls = types::Bitmap::new_cleared(codes.size());
    return ColumnArray(std::move(d));
}

ColumnArray ag_runs(DataType t, std::vector<types::RunEntry> runs) {
    std::uint64_t rows = 0;
    for (const auto& r : runs) rows += r.count;
    return ColumnArray::new_run_length(std::move(runs), t, types::Bitmap::new_cleared(rows), rows);
}

class AggregateExecTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / korvel::test::scratch_name("korvel-agg-test");
        fs::remove_all(root_);
        ctx_ = storage::segment::make_test_context();
    }
    void TearDown() override { fs::remove_all(root_); }

    // Every batch the aggregate answers, concatenated.
    std::vector<RecordBatch> run(std::vector<ColumnDef> defs, std::vector<RecordBatch> batches,
                                 std::vector<std::uint64_t> groups, std::vector<AggregateExpr> calls,
                                 AggregateLimits limits = {}, std::optional<PlanExpr> having = std::nullopt,
                                 std::size_t fed = 0, std::size_t tasks = 0) {
        std::vector<PlanExpr> group_exprs;
        for (std::uint64_t g : groups) group_exprs.push_back(sc_col(g));
        drained_ = false;
        operators::OperatorPtr child;
        if (fed > 0) {
            child = std::make_unique<FeedingChild>(std::move(batches), fed, &drained_, false, tasks);
        } else {
            child = std::make_unique<ScriptedChild>(std::move(batches));
        }
        AggregateExec op(std::move(group_exprs), std::move(calls), types::Schema{std::move(defs)}, std::move(child),
                         limits, storage::spill::SpillPlace{ctx_, root_});
        op.set_filter(std::move(having));
        std::vector<RecordBatch> out;
        while (auto b = op.next_batch()) out.push_back(std::move(*b));
        fast_ = op.used_fast_path();
        runs_ = op.runs_written();
        return out;
    }
    // One answered batch, as rows of values.
    static std::vector<std::vector<ScalarValue>> rows_of(const std::vector<RecordBatch>& out) {
        std::vector<std::vector<ScalarValue>> rows;
        for (const RecordBatch& b : out) {
            for (std::size_t r = 0; r < b.num_rows(); ++r) {
                std::vector<ScalarValue> row;
                for (const ColumnArray& c : b.columns()) row.push_back(c.scalar(r));
                rows.push_back(std::move(row));
            }
        }
        return rows;
    }
    std::size_t spill_files() const {
        std::size_t n = 0;
        if (!fs::exists(root_ / "korvel-spill")) return 0;
        for (const auto& e : fs::directory_iterator(root_ / "korvel-spill")) n += e.is_regular_file() ? 1 : 0;
        return n;
    }

    fs::path root_;
    storage::segment::StorageContextPtr ctx_;
    bool fast_ = false;
    bool drained_ = false;
    std::size_t runs_ = 0;
};

const std::vector<ColumnDef> kKV{sc_def("k", DataType::Int64), sc_def("v", DataType::Int64)};

TEST_F(AggregateExecTest, EmptyInputGivesEmptyGroupsOrOneRowThatHavingCanRemove) {
    const std::vector<AggregateExpr> calls{ag_call(AggFunc::Count, std::nullopt), ag_call(AggFunc::Sum, 1),
                                           ag_call(AggFunc::Avg, 1),           ag_call(AggFunc::Min, 1),
                                           ag_call(AggFunc::Max, 1),           ag_call(AggFunc::Count, 1, true)};
    auto grouped = run(kKV, {}, {0}, calls);
    ASSERT_EQ(grouped.size(), 1u);
    EXPECT_EQ(grouped[0].num_rows(), 0u);
    EXPECT_EQ(grouped[0].columns().size(), 7u);

    auto global = rows_of(run(kKV, {}, {}, calls));
    ASSERT_EQ(global.size(), 1u);
    EXPECT_EQ(global[0][0], ScalarValue::int64(0));
    EXPECT_TRUE(global[0][1].is_null());
    EXPECT_TRUE(global[0][2].is_null());
    EXPECT_TRUE(global[0][3].is_null());
    EXPECT_TRUE(global[0][4].is_null());
    EXPECT_EQ(global[0][5], ScalarValue::int64(0));

    PlanExpr count_star = PlanExpr{PlanExpr::Node{ag_call(AggFunc::Count, std::nullopt)}};
    auto filtered = run(kKV, {}, {}, calls, {}, sc_bin(std::move(count_star), planner::BinaryOperator::Gt, sc_int(0)));
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered[0].num_rows(), 0u);
}

TEST_F(AggregateExecTest, CallResultsAndNames) {
    const std::vector<ColumnDef> defs{sc_def("i", DataType::Int32), sc_def("d", DataType::Decimal, 2),
                                      sc_def("ts", DataType::Time)};
    RecordBatch b = sc_batch(defs, {ag_fixed<DataType::Int32>({2147483647, 1}), sc_decimals({125, 275}),
                                    ag_fixed<DataType::Time>({std::nullopt, std::nullopt})});
    auto out = run(defs, {b}, {},
                   {ag_call(AggFunc::Sum, 0), ag_call(AggFunc::Avg, 1), ag_call(AggFunc::Avg, 1, true),
                    ag_call(AggFunc::Min, 2), ag_call(AggFunc::Max, 2), ag_call(AggFunc::Count, std::nullopt, true)});
    const auto rows = rows_of(out);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], ScalarValue::int64(2147483648));
    EXPECT_EQ(rows[0][1], ScalarValue::float64(2.0));
    EXPECT_EQ(rows[0][2], ScalarValue::float64(2.0));
    EXPECT_EQ(rows[0][3], ScalarValue::null(DataType::Time));
    EXPECT_EQ(out[0].schema().columns[4].name, "max(ts)");
    EXPECT_EQ(out[0].schema().columns[5].name, "count(DISTINCT *)");
    EXPECT_EQ(rows[0][5], ScalarValue::int64(2));
}

TEST_F(AggregateExecTest, CountDistinctStarCountsWholeRowsWithNanAndSignedZeroOnce) {
    const std::vector<ColumnDef> defs{sc_def("f", DataType::Float64)};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    RecordBatch b = sc_batch(defs, {sc_float64s({nan, -nan, 0.0, -0.0, std::nullopt, std::nullopt, 1.0})});
    const auto rows = rows_of(run(defs, {b}, {}, {ag_call(AggFunc::Count, std::nullopt, true)}));
    EXPECT_EQ(rows[0][0], ScalarValue::int64(4));
}

TEST_F(AggregateExecTest, NullNanAndSignedZeroKeysEachFormOneGroupInFirstSeenOrder) {
    const std::vector<ColumnDef> defs{sc_def("f", DataType::Float64)};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    RecordBatch b = sc_batch(defs, {sc_float64s({std::nullopt, nan, 0.0, -0.0, std::nullopt, nan, 2.0})});
    const auto rows = rows_of(run(defs, {b}, {0}, {ag_call(AggFunc::Count, std::nullopt)}));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_TRUE(rows[0][0].is_null());
    EXPECT_EQ(rows[0][1], ScalarValue::int64(2));
    EXPECT_TRUE(std::isnan(rows[1][0].as_f64()));
    EXPECT_EQ(rows[1][1], ScalarValue::int64(2));
    EXPECT_EQ(rows[2][1], ScalarValue::int64(2));
    EXPECT_EQ(rows[3][0], ScalarValue::float64(2.0));

    // Text keys, fast and general path (MIN over text keeps it general) alike.
    const std::vector<ColumnDef> tdefs{sc_def("t", DataType::VarChar), sc_def("v", DataType::Int64)};
    for (bool general : {false, true}) {
        SCOPED_TRACE(general);
        RecordBatch t = sc_batch(tdefs, {sc_texts({"b", "a", "b", "c", "a"}), sc_int64s({1, 2, 3, 4, 5})});
        std::vector<AggregateExpr> calls{ag_call(AggFunc::Sum, 1)};
        if (general) calls.push_back(ag_call(AggFunc::Min, 0));
        const auto got = rows_of(run(tdefs, {t}, {0}, calls));
        EXPECT_EQ(fast_, !general);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0][0].as_string(), "b");
        EXPECT_EQ(got[0][1], ScalarValue::int64(4));
        EXPECT_EQ(got[1][0].as_string(), "a");
        EXPECT_EQ(got[2][0].as_string(), "c");
    }
}

TEST_F(AggregateExecTest, HavingFiltersGroupsByAggregateName) {
    RecordBatch b = sc_batch(kKV, {sc_int64s({1, 2, 1, 3}), sc_int64s({10, 20, 30, 40})});
    PlanExpr sum = PlanExpr{PlanExpr::Node{ag_call(AggFunc::Sum, 1)}};
    const auto rows = rows_of(run(kKV, {b}, {0}, {ag_call(AggFunc::Sum, 1)}, {},
                                  sc_bin(std::move(sum), planner::BinaryOperator::Gt, sc_int(25))));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], ScalarValue::int64(1));
    EXPECT_EQ(rows[1][0], ScalarValue::int64(3));
}

// SUM fails rather than lose values or clamp; AVG sums exactly; SUM refuses what it cannot add.
TEST_F(AggregateExecTest, SumAndAvgMends) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::vector<ColumnDef> udefs{sc_def("k", DataType::Int64), sc_def("u", DataType::UInt64)};
    const std::vector<ColumnDef> idefs{sc_def("k", DataType::Int64), sc_def("v", DataType::Int64)};
    for (bool grouped : {false, true}) {
        SCOPED_TRACE(grouped);
        const std::vector<std::uint64_t> groups = grouped ? std::vector<std::uint64_t>{0} : std::vector<std::uint64_t>{};
        RecordBatch u = sc_batch(udefs, {sc_int64s({1}), ag_fixed<DataType::UInt64>({18446744073709551615ull})});
        EXPECT_THROW(
            {
                try {
                    run(udefs, {u}, groups, {ag_call(AggFunc::Sum, 1)});
                } catch (const DbError& e) {
                    EXPECT_EQ(e.message(), "SUM overflow");
                    throw;
                }
            },
            DbError);
        RecordBatch d = sc_batch(idefs, {sc_int64s({1, 1}), sc_int64s({kMax, 1})});
        try {
            run(idefs, {d}, groups, {ag_call(AggFunc::Sum, 1, true)});
            ADD_FAILURE() << "SUM(DISTINCT) beyond INT64 succeeded";
        } catch (const DbError& e) {
            EXPECT_EQ(e.message(), "SUM overflow");
        }
        RecordBatch a = sc_batch(idefs, {sc_int64s({1, 1}), sc_int64s({kMax, kMax})});
        const auto rows = rows_of(run(idefs, {a}, groups, {ag_call(AggFunc::Avg, 1)}));
        EXPECT_EQ(rows[0].back(), ScalarValue::float64(9223372036854775808.0));
        RecordBatch au = sc_batch(udefs, {sc_int64s({1, 1}),
                                          ag_fixed<DataType::UInt64>({9223372036854775808ull, 9223372036854775808ull})});
        EXPECT_EQ(rows_of(run(udefs, {au}, groups, {ag_call(AggFunc::Avg, 1)}))[0].back(),
                  ScalarValue::float64(9223372036854775808.0));
    }

    const std::vector<ColumnDef> tdefs{sc_def("t", DataType::VarChar)};
    const std::vector<ColumnDef> ddefs{sc_def("d", DataType::Date)};
    for (const bool distinct : {false, true}) {
        try {
            run(tdefs, {sc_batch(tdefs, {sc_texts({"x"})})}, {}, {ag_call(AggFunc::Sum, 0, distinct)});
            ADD_FAILURE() << "SUM over VARCHAR succeeded, distinct " << distinct;
        } catch (const DbError& e) {
            EXPECT_EQ(e.message(), "SUM is not supported for VARCHAR values");
        }
        try {
            run(ddefs, {sc_batch(ddefs, {ag_fixed<DataType::Date>({3, 4})})}, {}, {ag_call(AggFunc::Sum, 0, distinct)});
            ADD_FAILURE() << "SUM over DATE succeeded, distinct " << distinct;
        } catch (const DbError& e) {
            EXPECT_EQ(e.message(), "SUM is not supported for DATE values");
        }
    }
    const std::vector<ColumnDef> vdefs{sc_def("iv", DataType::Interval)};
    const auto iv = run(vdefs, {sc_batch(vdefs, {ag_fixed<DataType::Interval>({5, 7})})}, {}, {ag_call(AggFunc::Sum, 0)});
    EXPECT_EQ(rows_of(iv)[0][0], ScalarValue::interval(12));
    EXPECT_EQ(iv[0].schema().columns[0].data_type, DataType::Interval);
}

TEST_F(AggregateExecTest, RunLengthSumsUnderADictionaryGroup) {
    const std::vector<ColumnDef> defs{sc_def("g", DataType::VarChar), sc_def("r", DataType::Int64),
                                      sc_def("f", DataType::Float64)};
    std::vector<std::optional<double>> fs(1024, 0.5);
    RecordBatch b = sc_batch(defs, {ag_dict({"only"}, std::vector<std::uint32_t>(1024, 0)),
                                    ag_runs(DataType::Int64, {{5, 1000}, {7, 24}}), sc_float64s(fs)});
    for (bool with_float : {false, true}) {
        SCOPED_TRACE(with_float);
        std::vector<AggregateExpr> calls{ag_call(AggFunc::Sum, 1), ag_call(AggFunc::Count, std::nullopt)};
        if (with_float) calls.push_back(ag_call(AggFunc::Sum, 2));
        const auto rows = rows_of(run(defs, {b}, {0}, calls));
        EXPECT_TRUE(fast_);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][1], ScalarValue::int64(5168));
        EXPECT_EQ(rows[0][2], ScalarValue::int64(1024));
    }

    // A run-length INT16 argument: the fast path declines it and the general path sums every value.
    const std::vector<ColumnDef> sdefs{sc_def("k", DataType::Int64), sc_def("s", DataType::Int16)};
    RecordBatch s = sc_batch(sdefs, {sc_int64s(std::vector<std::optional<std::int64_t>>(30, 1)),
                                     ag_runs(DataType::Int16, {{3, 10}, {4, 20}})});
    const auto rows = rows_of(run(sdefs, {s}, {0}, {ag_call(AggFunc::Sum, 1), ag_call(AggFunc::Avg, 1)}));
    EXPECT_FALSE(fast_);
    EXPECT_EQ(rows[0][1], ScalarValue::int64(110));
}

TEST_F(AggregateExecTest, FastPathAgreesWithTheGeneralPathAcrossPartitions) {
    AggregateLimits limits;
    limits.max_parallel_row_groups = 4;
    // Text keys of 1 to 24 bytes, some sharing their first or last eight bytes, and integer keys on both
    // sides of the directly indexed range.
    const std::vector<ColumnDef> tdefs{sc_def("k", DataType::VarChar), sc_def("v", DataType::Int64)};
    for (bool text : {false, true})
    for (std::size_t n : {8191u, 8192u, 100000u}) {
        SCOPED_TRACE(::testing::Message() << n << (text ? " text" : " integer"));
        std::vector<std::optional<std::int64_t>> k, v;
        std::vector<std::optional<std::string>> t;
        for (std::size_t r = 0; r < n; ++r) {
            const std::int64_t key = static_cast<std::int64_t>((r * 7919) % 1013);
            k.push_back(r % 97 == 0 ? std::nullopt : std::optional<std::int64_t>(key % 3 == 0 ? key : key << 40));
            const std::string s = "abcdefgh" + std::to_string(key) + "ijklmnop";
            t.push_back(r % 97 == 0 ? std::nullopt : std::optional<std::string>(s.substr(key % 8, 1 + key % 24)));
            v.push_back(r % 5 == 0 ? std::nullopt : std::optional<std::int64_t>(r));
        }
        const auto& defs = text ? tdefs : kKV;
        RecordBatch b = sc_batch(defs, {text ? sc_texts(t) : sc_int64s(k), sc_int64s(v)});
        const std::vector<AggregateExpr> calls{ag_call(AggFunc::Count, std::nullopt), ag_call(AggFunc::Count, 1),
                                               ag_call(AggFunc::Sum, 1), ag_call(AggFunc::Avg, 1)};
        auto fast = rows_of(run(defs, {b}, {0}, calls, limits));
        EXPECT_TRUE(fast_);
        std::vector<AggregateExpr> general_calls = calls;
        general_calls.push_back(ag_general_only(1));
        auto general = rows_of(run(defs, {b}, {0}, general_calls, limits));
        EXPECT_FALSE(fast_);
        for (auto& row : general) row.pop_back();
        auto by_key = [](const auto& a, const auto& b) { return a[0].debug() < b[0].debug(); };
        std::sort(fast.begin(), fast.end(), by_key);
        std::sort(general.begin(), general.end(), by_key);
        EXPECT_EQ(fast, general);
    }
}

TEST_F(AggregateExecTest, PartitionSumsThatOverflowTogetherFail) {
    AggregateLimits limits;
    limits.max_parallel_row_groups = 2;
    constexpr std::int64_t kHalf = std::numeric_limits<std::int64_t>::max() / 2 + 1;
    std::vector<std::optional<std::int64_t>> k(16384, 1), v(16384, 0);
    v[0] = kHalf;
    v[16383] = kHalf;
    try {
        run(kKV, {sc_batch(kKV, {sc_int64s(k), sc_int64s(v)})}, {0}, {ag_call(AggFunc::Sum, 1)}, limits);
        ADD_FAILURE() << "no overflow";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "SUM overflow");
    }
}

TEST_F(AggregateExecTest, TextSeenPlainAndDictionaryCodedIsOneGroup) {
    const std::vector<ColumnDef> defs{sc_def("t", DataType::VarChar), sc_def("v", DataType::Int64)};
    RecordBatch plain = sc_batch(defs, {sc_texts({"x", "y"}), sc_int64s({1, 2})});
    RecordBatch dict = sc_batch(defs, {ag_dict({"y", "x"}, {0, 1, 1}), sc_int64s({10, 20, 30})});
    const auto rows = rows_of(run(defs, {plain, dict}, {0}, {ag_call(AggFunc::Sum, 1)}));
    EXPECT_TRUE(fast_);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0].as_string(), "x");
    EXPECT_EQ(rows[0][1], ScalarValue::int64(51));
    EXPECT_EQ(rows[1][1], ScalarValue::int64(12));
}

TEST_F(AggregateExecTest, GroupLimitOnBothPaths) {
    AggregateLimits limits;
    limits.max_groups = 3;
    for (bool general : {false, true}) {
        SCOPED_TRACE(general);
        std::vector<AggregateExpr> calls{ag_call(AggFunc::Count, std::nullopt)};
        if (general) calls.push_back(ag_general_only(0));
        RecordBatch three = sc_batch(kKV, {sc_int64s({1, 2, 3, 1}), sc_int64s({0, 0, 0, 0})});
        EXPECT_EQ(rows_of(run(kKV, {three}, {0}, calls, limits)).size(), 3u);
        RecordBatch four = sc_batch(kKV, {sc_int64s({1, 2, 3, 4}), sc_int64s({0, 0, 0, 0})});
        try {
            run(kKV, {four}, {0}, calls, limits);
            ADD_FAILURE() << "four groups under a limit of 3";
        } catch (const DbError& e) {
            EXPECT_EQ(e.message(),
                      "aggregate group count exceeds limit 3; consider refining GROUP BY to reduce cardinality");
        }
    }
}

TEST_F(AggregateExecTest, PartitionsBelowTheGroupLimitThatExceedItTogetherFailAtTheEnd) {
    AggregateLimits limits;
    limits.max_groups = 4;
    limits.max_parallel_row_groups = 2;
    std::vector<std::optional<std::int64_t>> k, v(16384, 1);
    for (int r = 0; r < 16384; ++r) k.push_back(r < 8192 ? r % 3 : 3 + r % 3);
    try {
        run(kKV, {sc_batch(kKV, {sc_int64s(k), sc_int64s(v)})}, {0}, {ag_call(AggFunc::Count, std::nullopt)},
            limits);
        ADD_FAILURE() << "six groups under a limit of 4";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(),
                  "aggregate group count exceeds limit 4; consider refining GROUP BY to reduce cardinality");
    }
    // Under the limit the groups come out partition by partition, each in the order it met them.
    limits.max_groups = 6;
    const auto rows = rows_of(
        run(kKV, {sc_batch(kKV, {sc_int64s(k), sc_int64s(v)})}, {0}, {ag_call(AggFunc::Count, std::nullopt)}, limits));
    ASSERT_EQ(rows.size(), 6u);
    const std::int64_t first_seen[] = {0, 1, 2, 5, 3, 4};  // row 8192 opens partition 1 with key 5
    for (std::size_t g = 0; g < 6; ++g) EXPECT_EQ(rows[g][0], ScalarValue::int64(first_seen[g]));
}

TEST_F(AggregateExecTest, UngroupedDistinctSetsSpillAsValueRunsAndStayExact) {
    AggregateLimits limits;
    limits.memory_limit = 1;  // every batch moves its sets out
    limits.spill_batch_rows = 3;
    std::vector<RecordBatch> batches;
    for (int b = 0; b < 5; ++b) {
        std::vector<std::optional<std::int64_t>> k, v;
        for (int r = 0; r < 10; ++r) {
            k.push_back(0);
            v.push_back(r % 2 == 0 ? std::optional<std::int64_t>((b * 10 + r) % 17) : std::nullopt);
        }
        batches.push_back(sc_batch(kKV, {sc_int64s(k), sc_int64s(v)}));
    }
    const auto rows = rows_of(run(kKV, batches, {},
                                  {ag_call(AggFunc::Count, 1, true), ag_call(AggFunc::Sum, 1, true),
                                   ag_call(AggFunc::Count, std::nullopt)},
                                  limits));
    EXPECT_GT(runs_, 1u);
    // Even row numbers 0..48 mod 17: every residue 0..16 occurs.
    EXPECT_EQ(rows[0][0], ScalarValue::int64(17));
    EXPECT_EQ(rows[0][1], ScalarValue::int64(136));
    EXPECT_EQ(rows[0][2], ScalarValue::int64(50));
    EXPECT_EQ(spill_files(), 0u);
    EXPECT_EQ(ctx_->query_memory().used_bytes(), 0u);
}

// Enabled once the merge of group runs is in.
TEST_F(AggregateExecTest, SpilledGroupsComeBackOnceInKeyOrderAndLeaveNoFile) {
    AggregateLimits limits;
    limits.memory_limit = 1;  // every check spills
    limits.spill_batch_rows = 7;
    for (bool general : {false, true}) {
        SCOPED_TRACE(general);
        std::vector<RecordBatch> batches;
        for (int b = 0; b < 130; ++b) {
            std::vector<std::optional<std::int64_t>> k, v;
            for (int r = 0; r < 10; ++r) {
                k.push_back((b * 10 + r) % 50);
                v.push_back(1);
            }
            batches.push_back(sc_batch(kKV, {sc_int64s(k), sc_int64s(v)}));
        }
        std::vector<AggregateExpr> calls{ag_call(AggFunc::Sum, 1)};
        if (general) calls.push_back(ag_general_only(0));
        const auto out = run(kKV, batches, {0}, calls, limits);
        EXPECT_GT(runs_, 1u);
        const auto rows = rows_of(out);
        ASSERT_EQ(rows.size(), 50u);
        for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i][1], ScalarValue::int64(26));
        EXPECT_EQ(spill_files(), 0u);
        EXPECT_EQ(ctx_->query_memory().used_bytes(), 0u);
    }
}

// Partitions that share keys spill a run each; the merge makes each key one group again.
TEST_F(AggregateExecTest, FastPartitionRunsThatShareKeysMergeIntoOneGroupEach) {
    AggregateLimits limits;
    limits.max_parallel_row_groups = 4;
    limits.memory_limit = 1;  // every batch spills
    limits.spill_batch_rows = 7;
    std::vector<RecordBatch> batches;
    for (int b = 0; b < 3; ++b) {
        std::vector<std::optional<std::int64_t>> k, v;
        for (int r = 0; r < 16384; ++r) {
            k.push_back(r % 3000);
            v.push_back(2);
        }
        batches.push_back(sc_batch(kKV, {sc_int64s(k), sc_int64s(v)}));
    }
    const auto rows = rows_of(
        run(kKV, batches, {0}, {ag_call(AggFunc::Count, std::nullopt), ag_call(AggFunc::Sum, 1)}, limits));
    EXPECT_TRUE(fast_);
    EXPECT_GT(runs_, 3u);
    ASSERT_EQ(rows.size(), 3000u);
    std::vector<bool> seen(3000, false);
    for (const auto& row : rows) {
        const std::int64_t key = row[0].as_i64();
        ASSERT_TRUE(key >= 0 && key < 3000 && !seen[static_cast<std::size_t>(key)]) << key;
        seen[static_cast<std::size_t>(key)] = true;
        const std::int64_t per_batch = key < 16384 % 3000 ? 6 : 5;
        EXPECT_EQ(row[1], ScalarValue::int64(3 * per_batch)) << key;
        EXPECT_EQ(row[2], ScalarValue::int64(6 * per_batch)) << key;
    }
    EXPECT_EQ(spill_files(), 0u);
    EXPECT_EQ(ctx_->query_memory().used_bytes(), 0u);
}

// New groups batch after batch: the containers of the fast road double as they grow, and the budget is
// checked before a batch may grow them, so what the groups hold never passes it.
TEST_F(AggregateExecTest, FastGroupsNeverHoldMoreThanTheBudget) {
    for (bool text : {false, true}) {
        SCOPED_TRACE(text ? "text" : "integer");
        const std::vector<ColumnDef> tdefs{sc_def("k", DataType::VarChar), sc_def("v", DataType::Int64)};
        const auto& defs = text ? tdefs : kKV;
        AggregateLimits limits;
        limits.memory_limit = 2u << 20;
        limits.spill_batch_rows = 4096;
        std::vector<RecordBatch> batches;
        constexpr std::int64_t kBatches = 60;
        for (std::int64_t b = 0; b < kBatches; ++b) {
            std::vector<std::optional<std::int64_t>> k, v;
            std::vector<std::optional<std::string>> t;
            for (std::int64_t r = 0; r < 4096; ++r) {
                const std::int64_t key = (std::int64_t{1} << 20) + b * 4096 + r;
                k.push_back(key);
                t.push_back("key-" + std::to_string(key));
                v.push_back(1);
            }
            batches.push_back(sc_batch(defs, {text ? sc_texts(t) : sc_int64s(k), sc_int64s(v)}));
        }
        auto profile = std::make_shared<common::QueryProfile>();
        const common::OperatorProfileHandle handle = profile->register_operator(0, "Aggregate", 0);
        std::vector<std::vector<ScalarValue>> rows;
        {
            common::profile::CurrentScope current(handle);
            rows = rows_of(run(defs, std::move(batches), {0}, {ag_call(AggFunc::Sum, 1)}, limits));
        }
        EXPECT_TRUE(fast_);
        EXPECT_GT(runs_, 1u);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(kBatches * 4096));
        for (const auto& row : rows) ASSERT_EQ(row[1], ScalarValue::int64(1));
        EXPECT_LE(profile->snapshot_all().at(0).peak_memory, limits.memory_limit);
        EXPECT_EQ(ctx_->query_memory().used_bytes(), 0u);
    }
}

// Tasks that each meet the same groups, more than a task's share of the budget holds: each hands its
// groups to the operator, which folds them into one copy (a task fed more batches groups them into the
// operator's shared partition from then on), so nothing is spilled, the answer is that of one consumer,
// and the operator's reservations together stay within the budget.
TEST_F(AggregateExecTest, TasksOverTheirShareFoldIntoOneCopyWithinTheBudget) {
    const std::vector<ColumnDef> defs{sc_def("k", DataType::Int64), sc_def("t", DataType::VarChar),
                                      sc_def("p", DataType::Int64), sc_def("v", DataType::Int64)};
    constexpr std::int64_t kKeys = 12000;
    std::vector<RecordBatch> batches;
    for (std::int64_t b = 0; b < 24; ++b) {
        std::vector<std::optional<std::int64_t>> k, p, v;
        std::vector<std::optional<std::string>> t;
        for (std::int64_t r = 0; r < 16384; ++r) {
            k.push_back(r % kKeys);
            t.push_back("key-" + std::to_string(r % kKeys));
            p.push_back(r % 7);
            v.push_back(b + r);
        }
        batches.push_back(sc_batch(defs, {sc_int64s(k), sc_texts(t), sc_int64s(p), sc_int64s(v)}));
    }
    struct Case {
        const char* name;
        std::vector<std::uint64_t> groups;
    };
    const Case cases[] = {{"integer", {0}}, {"text", {1}}, {"two integers", {0, 2}}};
    for (const Case& c : cases) {
      for (const std::size_t tasks : {std::size_t{0}, std::size_t{3}}) {
        SCOPED_TRACE(std::string(c.name) + (tasks == 0 ? ", a task per batch" : ", three tasks"));
        std::map<std::string, std::pair<std::int64_t, std::int64_t>> want;  // count and sum per key
        for (const RecordBatch& b : batches) {
            for (std::size_t r = 0; r < b.num_rows(); ++r) {
                std::string key;
                for (const std::uint64_t g : c.groups) key += b.columns()[g].scalar(r).debug() + "|";
                auto& [count, sum] = want[key];
                ++count;
                sum += b.columns()[3].scalar(r).as_i64();
            }
        }
        AggregateLimits limits;
        limits.max_parallel_row_groups = 8;
        limits.memory_limit = 32u << 20;  // a task's share, 2 MB, holds two thirds of the groups or less
        ctx_ = storage::segment::make_test_context();  // a pool of this run alone
        const auto rows = rows_of(run(defs, batches, c.groups, {ag_call(AggFunc::Count, std::nullopt), ag_call(AggFunc::Sum, 3)},
                                      limits, std::nullopt, batches.size(), tasks));
        EXPECT_TRUE(fast_);
        EXPECT_TRUE(drained_);
        EXPECT_EQ(runs_, 0u);
        EXPECT_LE(ctx_->query_memory().peak_bytes(), limits.memory_limit);
        EXPECT_EQ(ctx_->query_memory().used_bytes(), 0u);
        ASSERT_EQ(rows.size(), want.size());
        const std::size_t nk = c.groups.size();
        for (const auto& row : rows) {
            std::string key;
            for (std::size_t i = 0; i < nk; ++i) key += row[i].debug() + "|";
            const auto it = want.find(key);
            ASSERT_NE(it, want.end()) << key;
            EXPECT_EQ(row[nk], ScalarValue::int64(it->second.first)) << key;
            EXPECT_EQ(row[nk + 1], ScalarValue::int64(it->second.second)) << key;
            want.erase(it);
        }
      }
    }
}

// Groups too many for one batch come out a bounded batch at a time, each once and in first-seen order,
// their table reserved until the last is out; a batch that HAVING empties is skipped.
TEST_F(AggregateExecTest, ManyGroupsComeOutInBoundedBatchesWhileTheirTableStaysReserved) {
    constexpr std::int64_t kGroups = 200000;
    // Kept: sum(v) < kLow or sum(v) >= kHigh, so the second 65,536 groups are all dropped.
    constexpr std::int64_t kLow = 10000;
    constexpr std::int64_t kHigh = 140000;
    for (bool general : {false, true}) {
        SCOPED_TRACE(general);
        std::vector<RecordBatch> batches;
        for (std::int64_t from = 0; from < kGroups; from += 10000) {
            std::vector<std::optional<std::int64_t>> k;
            for (std::int64_t key = from; key < from + 10000; ++key) k.push_back(key);
            batches.push_back(sc_batch(kKV, {sc_int64s(k), sc_int64s(k)}));
        }
        std::vector<AggregateExpr> calls{ag_call(AggFunc::Sum, 1)};
        if (general) calls.push_back(ag_general_only(0));
        auto sum = [] { return PlanExpr{PlanExpr::Node{ag_call(AggFunc::Sum, 1)}}; };
        AggregateExec op({sc_col(0)}, calls, types::Schema{kKV}, std::make_unique<ScriptedChild>(std::move(batches)),
                         {}, storage::spill::SpillPlace{ctx_, root_});
        op.set_filter(sc_bin(sc_bin(sum(), planner::BinaryOperator::Lt, sc_int(kLow)), planner::BinaryOperator::Or,
                             sc_bin(sum(), planner::BinaryOperator::Gte, sc_int(kHigh))));
        std::vector<std::int64_t> keys;
        std::vector<std::size_t> sizes;
        while (auto b = op.next_batch()) {
            sizes.push_back(b->num_rows());
            for (std::size_t r = 0; r < b->num_rows(); ++r) keys.push_back(b->columns()[0].scalar(r).as_i64());
            if (keys.empty() || keys.back() != kGroups - 1) {
                EXPECT_GT(ctx_->query_memory().used_bytes(), 0u) << "the groups not yet out are not reserved";
            }
        }
        EXPECT_EQ(op.used_fast_path(), !general);
        EXPECT_EQ(sizes, (std::vector<std::size_t>{kLow, 196608 - kHigh, kGroups - 196608}));
        std::vector<std::int64_t> want;
        for (std::int64_t key = 0; key < kGroups; ++key) {
            if (key < kLow || key >= kHigh) want.push_back(key);
        }
        EXPECT_EQ(keys, want);
        EXPECT_EQ(ctx_->query_memory().used_bytes(), 0u);
    }
}

// ---- the same groups and values at 1 and at 8 partitions, in memory and spilled, against a plain reference

struct AgRandomCase {
    const char* name;
    std::vector<std::uint64_t> groups;  // columns of `kAgRandomDefs`
    bool fast;                          // whether the fast road takes it
    std::uint64_t partitions;
    bool spill;
    // All batches but the last are grouped inside the input's tasks, the last after them.
    bool fed = false;
    // The tasks cut rows of many groups by hash (else each groups into a table of its own).
    bool cut = true;
};

void PrintTo(const AgRandomCase& c, std::ostream* os) {
    *os << c.name << " at " << c.partitions << (c.spill ? " spilled" : "") << (c.fed ? " fed" : "")
        << (c.fed && !c.cut ? " uncut" : "");
}

const std::vector<ColumnDef> kAgRandomDefs{sc_def("k", DataType::Int64),  sc_def("p", DataType::Int32),
                                           sc_def("d", DataType::Decimal, 2), sc_def("f", DataType::Float64),
                                           sc_def("v", DataType::Int64),  sc_def("t", DataType::VarChar),
                                           sc_def("u", DataType::VarChar)};

// Every call the operator knows without DISTINCT, over an integer, a DECIMAL and a FLOAT column.
std::vector<AggregateExpr> ag_random_calls() {
    std::vector<AggregateExpr> calls{ag_call(AggFunc::Count, std::nullopt)};
    for (std::uint64_t c : {4, 2, 3}) {
        for (AggFunc f : {AggFunc::Count, AggFunc::Sum, AggFunc::Avg, AggFunc::Min, AggFunc::Max}) {
            calls.push_back(ag_call(f, c));
        }
    }
    calls.push_back(ag_call(AggFunc::Min, 1));
    calls.push_back(ag_call(AggFunc::Max, 1));
    return calls;
}

// Rows with NULLs in every column, keys both small and far apart, and floats among NaN, -0.0, 0.0 and
// halves, whose sums are exact in any order.
std::vector<RecordBatch> ag_random_batches(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto pick = [&](std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng); };
    std::vector<RecordBatch> out;
    for (std::size_t rows : {20000u, 9000u, 17u, 30000u}) {
        std::vector<std::optional<std::int64_t>> k, v, d;
        std::vector<std::optional<std::int32_t>> p;
        std::vector<std::optional<double>> f;
        std::vector<std::optional<std::string>> t, u;
        for (std::size_t r = 0; r < rows; ++r) {
            const std::int64_t kk = pick(0, 99);
            k.push_back(kk < 3 ? std::nullopt : std::optional<std::int64_t>(kk < 60 ? kk : (kk << 40) - pick(0, 700)));
            p.push_back(pick(0, 19) == 0 ? std::nullopt : std::optional<std::int32_t>(pick(-3, 5)));
            d.push_back(pick(0, 24) == 0 ? std::nullopt : std::optional<std::int64_t>(pick(-10000, 10000)));
            switch (pick(0, 9)) {
                case 0: f.push_back(std::nullopt); break;
                case 1: f.push_back(std::numeric_limits<double>::quiet_NaN()); break;
                case 2: f.push_back(-0.0); break;
                case 3: f.push_back(0.0); break;
                default: f.push_back(static_cast<double>(pick(-40, 40)) / 2); break;
            }
            v.push_back(pick(0, 9) == 0 ? std::nullopt : std::optional<std::int64_t>(pick(-1000, 1000)));
            const std::int64_t tt = pick(0, 30);
            t.push_back(tt == 0 ? std::nullopt : std::optional<std::string>("text-" + std::to_string(tt * 7)));
            // Texts of many groups, short and long, which the tasks cut by their hash.
            const std::int64_t uu = pick(0, 9999);
            u.push_back(uu == 0 ? std::nullopt
                                : std::optional<std::string>((uu % 3 == 0 ? "a longer text of many groups " : "") +
                                                             std::to_string(uu * 13)));
        }
        out.push_back(sc_batch(kAgRandomDefs, {sc_int64s(k), ag_fixed<DataType::Int32>(p), ag_fixed<DataType::Decimal>(d),
                                               sc_float64s(f), sc_int64s(v), sc_texts(t), sc_texts(u)}));
    }
    return out;
}

// NaN above every number; of -0.0 and 0.0, MIN keeps -0.0 and MAX 0.0.
bool ag_float_takes(bool max, double x, double held) {
    if (std::isnan(x) || std::isnan(held)) return max ? std::isnan(x) && !std::isnan(held) : std::isnan(held) && !std::isnan(x);
    if (x != held) return max ? x > held : x < held;
    return std::signbit(x) != std::signbit(held) && (max ? std::signbit(held) : std::signbit(x));
}

// The answer worked out row by row: per group, in the order `ag_random_calls` names them.
std::vector<std::vector<ScalarValue>> ag_reference(const std::vector<RecordBatch>& batches,
                                                    const std::vector<std::uint64_t>& groups) {
    struct Column {
        std::int64_t count = 0;
        __int128 isum = 0;
        double fsum = 0;
        std::optional<ScalarValue> min, max;
    };
    struct Group {
        std::vector<ScalarValue> key;
        std::int64_t rows = 0;
        std::array<Column, 4> cols;  // v, d, f, p
    };
    std::vector<Group> out;
    std::map<std::string, std::size_t> index;
    for (const RecordBatch& b : batches) {
        for (std::size_t r = 0; r < b.num_rows(); ++r) {
            std::string key_text;
            std::vector<ScalarValue> key;
            for (std::uint64_t g : groups) {
                ScalarValue x = b.columns()[g].scalar(r);
                // Key equality: every NaN one key, -0.0 the key of 0.0.
                if (x.data_type() == DataType::Float64 && !x.is_null()) {
                    key_text += std::isnan(x.as_f64()) ? "nan" : x.as_f64() == 0.0 ? "0" : x.debug();
                } else {
                    key_text += x.debug();
                }
                key_text += '|';
                key.push_back(std::move(x));
            }
            auto [it, fresh] = index.emplace(key_text, out.size());
            if (fresh) out.push_back({std::move(key), 0, {}});
            Group& grp = out[it->second];
            ++grp.rows;
            const std::uint64_t cols[] = {4, 2, 3, 1};
            for (std::size_t j = 0; j < 4; ++j) {
                const ScalarValue x = b.columns()[cols[j]].scalar(r);
                if (x.is_null()) continue;
                Column& c = grp.cols[j];
                ++c.count;
                const bool fl = x.data_type() == DataType::Float64;
                if (fl) {
                    c.fsum += x.as_f64();
                } else {
                    c.isum += x.as_i64();
                }
                auto takes = [&](bool max, const ScalarValue& held) {
                    if (fl) return ag_float_takes(max, x.as_f64(), held.as_f64());
                    return max ? x.as_i64() > held.as_i64() : x.as_i64() < held.as_i64();
                };
                if (!c.min || takes(false, *c.min)) c.min = x;
                if (!c.max || takes(true, *c.max)) c.max = x;
            }
        }
    }
    std::vector<std::vector<ScalarValue>> rows;
    for (const Group& g : out) {
        std::vector<ScalarValue> row = g.key;
        row.push_back(ScalarValue::int64(g.rows));
        for (std::size_t j = 0; j < 3; ++j) {
            const Column& c = g.cols[j];
            const DataType t = j == 0 ? DataType::Int64 : j == 1 ? DataType::Decimal : DataType::Float64;
            row.push_back(ScalarValue::int64(c.count));
            if (c.count == 0) {
                row.push_back(t == DataType::Float64 ? ScalarValue::float64(std::nullopt) : ScalarValue::null(t));
                row.push_back(ScalarValue::float64(std::nullopt));
                row.push_back(ScalarValue::null(t));
                row.push_back(ScalarValue::null(t));
                continue;
            }
            const double sum = t == DataType::Float64 ? c.fsum : static_cast<double>(c.isum);
            if (t == DataType::Float64) {
                row.push_back(ScalarValue::float64(c.fsum));
            } else if (t == DataType::Decimal) {
                row.push_back(ScalarValue::decimal(static_cast<std::int64_t>(c.isum)));
            } else {
                row.push_back(ScalarValue::int64(static_cast<std::int64_t>(c.isum)));
            }
            double avg = sum / static_cast<double>(c.count);
            if (t == DataType::Decimal) avg /= 100.0;
            row.push_back(ScalarValue::float64(avg));
            row.push_back(*c.min);
            row.push_back(*c.max);
        }
        const Column& p = g.cols[3];
        row.push_back(p.min.value_or(ScalarValue::null(DataType::Int32)));
        row.push_back(p.max.value_or(ScalarValue::null(DataType::Int32)));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Values equal as the answer must give them: floats by bits but every NaN alike (a key's -0.0 and 0.0
// alike too, since which one names the group is the first met).
bool ag_same(const ScalarValue& a, const ScalarValue& b, bool key) {
    if (a.is_null() || b.is_null()) return a.is_null() == b.is_null();
    if (a.data_type() == DataType::Float64 && b.data_type() == DataType::Float64) {
        if (std::isnan(a.as_f64()) || std::isnan(b.as_f64())) return std::isnan(a.as_f64()) == std::isnan(b.as_f64());
        return a.as_f64() == b.as_f64() && (key || std::signbit(a.as_f64()) == std::signbit(b.as_f64()));
    }
    return a == b;
}

class AggregateRandomTest : public AggregateExecTest, public ::testing::WithParamInterface<AgRandomCase> {};

TEST_P(AggregateRandomTest, GroupsAndValuesMatchTheReference) {
    const AgRandomCase& c = GetParam();
    AggregateLimits limits;
    limits.max_parallel_row_groups = c.partitions;
    limits.spill_batch_rows = 300;
    if (c.spill) limits.memory_limit = 48 * 1024;
    const std::vector<RecordBatch> batches = ag_random_batches(20261219);
    const std::size_t fed = c.fed ? batches.size() - 1 : 0;
    // What the tasks hold is always gathered into disjoint parts (unless it spilled or was cut so).
    if (c.fed) limits.disjoint_merge_groups = 0;
    limits.cut_by_hash = c.cut;
    // Small part batches: the tasks group into the parts' tables while they read, on their recycled
    // buffers, and meet each other there.
    limits.cut_batch_rows = 256;
    auto want = ag_reference(batches, c.groups);
    auto got = rows_of(run(kAgRandomDefs, batches, c.groups, ag_random_calls(), limits, std::nullopt, fed));
    EXPECT_EQ(fast_, c.fast);
    EXPECT_EQ(drained_, c.fed && c.fast);
    if (c.spill) {
        EXPECT_GE(runs_, 1u);
    } else {
        EXPECT_EQ(runs_, 0u);
    }
    ASSERT_EQ(got.size(), want.size());
    // Groups by key text; the order the groups come out in is not what is compared.
    const std::size_t nk = c.groups.size();
    auto key_of = [nk](const std::vector<ScalarValue>& row) {
        std::string s;
        for (std::size_t i = 0; i < nk; ++i) {
            const ScalarValue& x = row[i];
            const bool fl = !x.is_null() && x.data_type() == DataType::Float64;
            s += fl && std::isnan(x.as_f64()) ? "nan" : fl && x.as_f64() == 0.0 ? "0" : x.debug();
            s += '|';
        }
        return s;
    };
    auto expect_reference = [&](const std::vector<std::vector<ScalarValue>>& rows) {
        ASSERT_EQ(rows.size(), want.size());
        std::map<std::string, const std::vector<ScalarValue>*> by_key;
        for (const auto& row : rows) EXPECT_TRUE(by_key.emplace(key_of(row), &row).second) << key_of(row);
        for (const auto& row : want) {
            const auto it = by_key.find(key_of(row));
            ASSERT_NE(it, by_key.end()) << key_of(row);
            const std::vector<ScalarValue>& g = *it->second;
            ASSERT_EQ(g.size(), row.size());
            for (std::size_t i = 0; i < row.size(); ++i) {
                EXPECT_TRUE(ag_same(g[i], row[i], i < nk)) << key_of(row) << " column " << i << ": " << g[i].debug()
                                                            << " against " << row[i].debug();
            }
        }
    };
    expect_reference(got);

    // Part buffers that a task's budget will not hold (enough to cut, not for 16 parts of that many rows):
    // the task groups what it cut at once, and its later rows into a table of its own beside the parts'.
    if (c.fed && c.cut && !c.spill && c.partitions > 1) {
        AggregateLimits roomy = limits;
        roomy.memory_limit = std::uint64_t{256} << 20;
        roomy.cut_batch_rows = 300000;
        SCOPED_TRACE("part buffers beyond the budget");
        expect_reference(rows_of(run(kAgRandomDefs, batches, c.groups, ag_random_calls(), roomy, std::nullopt, fed)));
    }

    // HAVING keeps the same groups at every setting: with the tasks' parts disjoint, their batches are
    // made side by side and the predicate then keeps their rows.
    {
        const PlanExpr count{PlanExpr::Node{ag_call(AggFunc::Count, std::nullopt)}};
        const auto kept = rows_of(run(kAgRandomDefs, batches, c.groups, ag_random_calls(), limits,
                                      sc_bin(count, planner::BinaryOperator::Gt, sc_int(1)), fed));
        std::map<std::string, std::int64_t> want_kept;
        for (const auto& row : want) {
            if (row[nk].as_i64() > 1) want_kept.emplace(key_of(row), row[nk].as_i64());
        }
        std::map<std::string, std::int64_t> got_kept;
        for (const auto& row : kept) EXPECT_TRUE(got_kept.emplace(key_of(row), row[nk].as_i64()).second) << key_of(row);
        EXPECT_EQ(got_kept, want_kept);
    }

    // The group limit, one short of the groups there are, and a SUM that overflows only once two
    // partitions' parts of one group meet.
    limits.max_groups = want.size() - 1;
    try {
        run(kAgRandomDefs, batches, c.groups, ag_random_calls(), limits, std::nullopt, fed);
        ADD_FAILURE() << "the group limit held";
    } catch (const DbError& e) {
        // The merge of spilled runs words it without the advice.
        const std::string short_text = fmt::format("aggregate group count exceeds limit {}", want.size() - 1);
        if (!c.spill || e.message() != short_text) {
            EXPECT_EQ(e.message(), operators::aggregate::group_limit_error(want.size() - 1).message());
        }
    }
    limits.max_groups = std::numeric_limits<std::uint64_t>::max();
    constexpr std::int64_t kHalf = std::numeric_limits<std::int64_t>::max() / 2 + 1;
    std::vector<RecordBatch> overflowing;
    for (std::size_t i = 0; i < batches.size(); ++i) {
        const RecordBatch& b = batches[i];
        std::vector<ColumnArray> cols = b.columns();
        std::vector<std::optional<std::int64_t>> v;
        for (std::size_t r = 0; r < b.num_rows(); ++r) {
            // The first row and the last: in the first and the last partition.
            const bool big = (i == 0 && r == 0) || (i + 1 == batches.size() && r + 1 == b.num_rows());
            v.push_back(big ? std::optional<std::int64_t>(kHalf) : std::nullopt);
        }
        cols[4] = sc_int64s(v);
        overflowing.push_back(sc_batch(kAgRandomDefs, std::move(cols)));
    }
    // Every row in one group.
    for (RecordBatch& b : overflowing) {
        std::vector<ColumnArray> cols = b.columns();
        for (std::uint64_t g : c.groups) {
            const std::size_t n = b.num_rows();
            switch (kAgRandomDefs[g].data_type) {
                case DataType::Int64: cols[g] = sc_int64s(std::vector<std::optional<std::int64_t>>(n, 7)); break;
                case DataType::Int32: cols[g] = ag_fixed<DataType::Int32>(std::vector<std::optional<std::int32_t>>(n, 7)); break;
                case DataType::Decimal: cols[g] = ag_fixed<DataType::Decimal>(std::vector<std::optional<std::int64_t>>(n, 7)); break;
                case DataType::Float64: cols[g] = sc_float64s(std::vector<std::optional<double>>(n, 7.0)); break;
                default: cols[g] = sc_texts(std::vector<std::optional<std::string>>(n, std::string("seven"))); break;
            }
        }
        b = sc_batch(kAgRandomDefs, std::move(cols));
    }
    try {
        run(kAgRandomDefs, overflowing, c.groups, ag_random_calls(), limits, std::nullopt, fed);
        ADD_FAILURE() << "the sum did not overflow";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), operators::aggregate::sum_overflow_error().message());
    }
}

std::vector<AgRandomCase> ag_random_cases() {
    struct Keys {
        const char* name;
        std::vector<std::uint64_t> groups;
        bool fast;
    };
    // "int32_decimal_small": two keys of small values, looked up by pair index, with negative values and NULLs
    // beside them in the multi-column map.
    const Keys keys[] = {{"int", {0}, true},          {"int_int32", {0, 1}, true},   {"int32_decimal_int", {1, 2, 0}, true},
                         {"text", {5}, true},         {"float", {3}, false},         {"text_int", {5, 0}, false},
                         {"int32_decimal_small", {1, 2}, true}, {"many_texts", {6}, true}};
    std::vector<AgRandomCase> out;
    for (const Keys& k : keys) {
        for (std::uint64_t parts : {1, 8}) {
            for (bool spill : {false, true}) {
                out.push_back({k.name, k.groups, k.fast, parts, spill});
                if (parts > 1) out.push_back({k.name, k.groups, k.fast, parts, spill, true});
                if (parts > 1) out.push_back({k.name, k.groups, k.fast, parts, spill, true, false});
            }
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Keys, AggregateRandomTest, ::testing::ValuesIn(ag_random_cases()),
                         [](const ::testing::TestParamInfo<AgRandomCase>& info) {
                             return std::string(info.param.name) + "_" + std::to_string(info.param.partitions) +
                                    (info.param.spill ? "_spilled" : "") + (info.param.fed ? "_fed" : "") +
                                    (info.param.fed && !info.param.cut ? "_uncut" : "");
                         });

// Cut rows keep every value and NULL of their row, each row lands in one part, a key's rows all in the
// same part, and text keys carry the hash their grouping would make; a part goes out once it fills.
TEST(HashCutterTest, EveryRowLandsOnceInTheOnePartOfItsKey) {
    using operators::aggregate_fast::CutRows;
    using operators::aggregate_fast::HashCutter;
    struct Case {
        const char* name;
        std::vector<std::size_t> keys;
        bool recycle;  // each part batch's buffers handed back once read
    };
    // "small int": values that the cut keeps together by blocks, also as the first of two keys.
    const Case cases[] = {{"int", {0}, false},       {"text", {2}, false},       {"two ints", {0, 3}, false},
                          {"int", {0}, true},        {"text", {2}, true},        {"two ints", {0, 3}, true},
                          {"small int", {4}, true},  {"small int pair", {4, 3}, true}};
    const std::vector<ColumnDef> defs{sc_def("k", DataType::Int64), sc_def("f", DataType::Float64),
                                      sc_def("t", DataType::VarChar), sc_def("p", DataType::Int32),
                                      sc_def("s", DataType::Int64)};
    std::mt19937_64 rng(7);
    auto pick = [&](std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng); };
    std::vector<RecordBatch> batches;
    for (std::size_t rows : {9000u, 300u, 12000u}) {
        std::vector<std::optional<std::int64_t>> k;
        std::vector<std::optional<double>> f;
        std::vector<std::optional<std::string>> t;
        std::vector<std::optional<std::int32_t>> p;
        std::vector<std::optional<std::int64_t>> sm;
        for (std::size_t r = 0; r < rows; ++r) {
            const std::int64_t x = pick(0, 5000);
            sm.push_back(x % 83 == 0 ? std::nullopt : std::optional<std::int64_t>(x * 7 + pick(0, 6)));
            k.push_back(x % 97 == 0 ? std::nullopt : std::optional<std::int64_t>(x << 20));
            f.push_back(pick(0, 9) == 0 ? std::nullopt : std::optional<double>(static_cast<double>(r) / 4));
            t.push_back(x % 89 == 0 ? std::nullopt
                                    : std::optional<std::string>(x % 2 == 0 ? std::to_string(x) : "a text past sixteen bytes " + std::to_string(x)));
            p.push_back(pick(0, 11) == 0 ? std::nullopt : std::optional<std::int32_t>(static_cast<std::int32_t>(pick(-5, 5))));
        }
        batches.push_back(
            sc_batch(defs, {sc_int64s(k), sc_float64s(f), sc_texts(t), ag_fixed<DataType::Int32>(p), sc_int64s(sm)}));
    }
    auto row_text = [](const RecordBatch& b, std::size_t r, std::span<const std::size_t> cols) {
        std::string s;
        for (const std::size_t c : cols) s += b.columns()[c].scalar(r).debug() + "|";
        return s;
    };
    const std::size_t all[] = {0, 1, 2, 3, 4};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        operators::aggregate_fast::FastSetup setup;
        setup.group_column = c.keys[0];
        setup.group_columns = c.keys;
        HashCutter cutter(5000);
        std::vector<std::vector<CutRows>> out;
        // A first batch of few groups is not worth cutting when the cutter decides.
        EXPECT_FALSE(cutter.cut(sc_batch(defs, {sc_int64s({1, 2}), sc_float64s({1.0, 2.0}), sc_texts({"a", "b"}),
                                                ag_fixed<DataType::Int32>({1, 2}), sc_int64s({1, 2})}),
                                setup, 4, true, out));
        std::map<std::string, int> got;
        std::map<std::string, std::size_t> part_of_key;
        const operators::aggregate_fast::TextGroupMap hasher;
        std::size_t full = 0;
        // Reads every part batch out so far, and hands its buffers back when the case recycles.
        auto read_out = [&] {
            for (std::size_t i = 0; i < out.size(); ++i) {
                for (CutRows& cr : out[i]) {
                    EXPECT_EQ(cr.text_hashes.empty(), c.keys[0] != 2);
                    if (!cr.text_hashes.empty()) EXPECT_EQ(cr.text_hashes.size(), cr.rows.num_rows());
                    for (std::size_t r = 0; r < cr.rows.num_rows(); ++r) {
                        ++got[row_text(cr.rows, r, all)];
                        const auto [it, fresh] = part_of_key.emplace(row_text(cr.rows, r, c.keys), i);
                        EXPECT_EQ(it->second, i) << it->first;
                        if (!cr.text_hashes.empty() && !cr.rows.columns()[2].is_null(r)) {
                            EXPECT_EQ(cr.text_hashes[r], hasher.hash(cr.rows.columns()[2].scalar(r).as_string()));
                        }
                    }
                    if (c.recycle) cutter.recycle(i, std::move(cr));
                }
                out[i].clear();
            }
        };
        // Later batches are cut whatever groups they hold: a key's part must not change.
        for (std::size_t i = 0; i < batches.size(); ++i) {
            ASSERT_TRUE(cutter.cut(batches[i], setup, 4, i == 0, out));
            for (const auto& part : out) full += part.size();
            read_out();
        }
        EXPECT_GE(full, 2u);  // parts that filled went out before the end
        cutter.close(out);
        read_out();
        std::map<std::string, int> want;
        for (const RecordBatch& b : batches) {
            for (std::size_t r = 0; r < b.num_rows(); ++r) ++want[row_text(b, r, all)];
        }
        EXPECT_EQ(got, want);
        EXPECT_GT(part_of_key.size(), 2048u);
    }
}

}  // namespace
}  // namespace korvel::sql::execution::testing

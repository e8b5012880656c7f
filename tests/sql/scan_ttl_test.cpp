/*
 * Runs the scan's TTL step, `strategy::apply_ttl_at`, on two-column batches built in memory, with
 * the current time passed in as a fixed value so that expiry can be tested to the microsecond. The
 * fixture holds table metadata that names `ts` as the TTL column with a duration of 3600 seconds,
 * and a read set covering both columns. Rows get their position as `id`, so the ids left in the
 * output tell which rows survived. Further tests cover removing the TTL column from the result and
 * handing a batch back untouched.
 */
#include <gtest/gtest.h>

#include <limits>

#include "scan_test_util.h"
#include "sql/execution/scan/strategy.h"

namespace korvel::sql::execution::scan {
namespace {

using namespace testing;
using storage::catalog::schema::TtlInfo;

// 3600 seconds times 1,000,000: the fixture's TTL duration in microseconds, the unit of the
// timestamps.
constexpr std::int64_t kHourUs = 3'600'000'000;
constexpr std::int64_t kNow = 1'700'000'000'000'000;

// (id INT64, ts TIMESTAMP), TTL on ts.
class TtlFilter : public ::testing::Test {
  protected:
    TableMeta meta_ = [] {
        TableMeta m = sc_meta({sc_def("id", DataType::Int64), sc_def("ts", DataType::Timestamp)});
        m.ttl = TtlInfo{"ts", 3600, 1};
        return m;
    }();
    // Table positions of the batch's columns, in batch order. The filter needs the TTL column's
    // position in here to find it in the batch.
    const std::vector<std::uint64_t> read_set_{0, 1};

    RecordBatch rows(std::vector<std::optional<std::int64_t>> ts,
                     ColumnDef ts_def = sc_def("ts", DataType::Timestamp)) {
        std::vector<std::optional<std::int64_t>> ids;
        for (std::size_t i = 0; i < ts.size(); ++i) ids.push_back(static_cast<std::int64_t>(i));
        // Has to come before the return below, which moves `ts_def` away. Any type other than
        // Timestamp gets an INT64 array.
        ColumnArray col = ts_def.data_type == DataType::Timestamp ? sc_timestamps(ts) : sc_int64s(ts);
        return sc_batch({sc_def("id", DataType::Int64), std::move(ts_def)}, {sc_int64s(ids), std::move(col)});
    }
};

TEST_F(TtlFilter, HidesRowsAtOrPastTheirExpiry) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::int64_t>> ts;
        std::vector<std::optional<std::int64_t>> ids;
    };
    // The cutoff is kNow - 3'600'000'000: a value equal to it expires and the next microsecond
    // stays.
    const Case cases[] = {
        {"exactly one hour old expires, a microsecond younger stays",
         {kNow - kHourUs, kNow - kHourUs + 1},
         {1}},
        {"NULL expires", {std::nullopt, kNow}, {1}},
        {"future rows stay", {kNow + 5, kNow}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordBatch out = strategy::apply_ttl_at(rows(c.ts), meta_, read_set_, false, kNow);
        EXPECT_EQ(sc_ints_of(out, 0), c.ids);
        EXPECT_EQ(out.columns().size(), 2u);
    }
}

TEST_F(TtlFilter, ANonTimestampValueStaysVisible) {
    // A TTL column whose values are not timestamps: compaction keeps such rows, so scans show them.
    const RecordBatch out = strategy::apply_ttl_at(
        rows({0, std::nullopt, kNow}, sc_def("ts", DataType::Int64)), meta_, read_set_, false, kNow);
    // As a timestamp, 0 would have expired long ago; here only the NULL row, id 1, goes.
    EXPECT_EQ(sc_ints_of(out, 0), (std::vector<std::optional<std::int64_t>>{0, 2}));
}

TEST_F(TtlFilter, HugeDurationSaturates) {
    meta_.ttl->duration_secs = std::numeric_limits<std::int64_t>::max();
    // The largest int64 of seconds does not fit in int64 microseconds. A wrapped product could
    // expire live rows; a saturated one expires nothing, not even 0.
    const RecordBatch out = strategy::apply_ttl_at(rows({0, 1, std::numeric_limits<std::int64_t>::max()}),
                                                   meta_, read_set_, false, kNow);
    EXPECT_EQ(out.num_rows(), 3u);
}

TEST_F(TtlFilter, DropFlagRemovesTheTtlColumn) {
    const RecordBatch expired = strategy::apply_ttl_at(rows({0, 1}), meta_, read_set_, true, kNow);
    EXPECT_EQ(expired.num_rows(), 0u);
    // The column goes even when no row is left, so an empty result has the same schema as a filled
    // one.
    ASSERT_EQ(expired.schema().columns.size(), 1u);
    EXPECT_EQ(expired.schema().columns[0].name, "id");

    const RecordBatch kept = strategy::apply_ttl_at(rows({kNow, std::nullopt}), meta_, read_set_, true, kNow);
    EXPECT_EQ(sc_ints_of(kept, 0), (std::vector<std::optional<std::int64_t>>{0}));
    EXPECT_EQ(kept.columns().size(), 1u);
}

TEST_F(TtlFilter, UntouchedBatchesComeBackAsTheyAre) {
    struct Case {
        const char* name;
        RecordBatch batch;
        std::vector<std::uint64_t> read_set;
    };
    const std::vector<std::uint64_t> without_ttl{0};
    // The drop flag is on for all three, yet both columns must come back. In the last, `{0, 3, 1}`
    // puts the TTL column at index 2 of a batch with two columns.
    Case cases[] = {
        {"no rows", rows({}), read_set_},
        {"read set without the TTL column", rows({0}), without_ttl},
        {"TTL column beyond the batch", rows({0}), {0, 3, 1}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.batch.num_rows();
        const RecordBatch out = strategy::apply_ttl_at(std::move(c.batch), meta_, c.read_set, true, kNow);
        EXPECT_EQ(out.num_rows(), n);
        EXPECT_EQ(out.columns().size(), 2u);
    }
    // Nothing expired: the columns are handed back, not copied.
    RecordBatch live = rows({kNow, kNow});
    const void* values = live.columns()[1].as<types::TimestampArray>().values.data();
    const RecordBatch out = strategy::apply_ttl_at(std::move(live), meta_, read_set_, false, kNow);
    EXPECT_EQ(out.columns()[1].as<types::TimestampArray>().values.data(), values);
}

}  // namespace
}  // namespace korvel::sql::execution::scan

/*
 * Checks the SHOW and RESET PERFORMANCE BASELINES statements against an engine, and the two
 * functions behind their figures on their own. The engine tests put run summaries straight into
 * the engine's baseline store instead of timing real queries, then read them back through SQL, so
 * the expected figures are exact. Entries belong to a database and are kept in a JSON file below
 * the data directory, which is why reopening, a failing save and a read-only engine have tests of
 * their own. A test calls open() before it records or runs anything.
 */
#include "sql/execution/performance/baselines.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/performance_baseline/baseline_store.h"
#include "engine_test_util.h"

namespace korvel::sql::execution::engine::testing {
namespace {

using common::performance_baseline::PerformanceBaselineEntry;
using common::performance_baseline::RunSummary;

// The order matters: the tests below read cells by index into this list, such as 5 for Status, 9
// for ElapsedRatio and 16 for UpdatedAt.
const std::vector<std::string> kBaselineColumns = {
    "Fingerprint",
    "Environment",
    "Version",
    "QueryShape",
    "Samples",
    "Status",
    "RegressionReasons",
    "BaselineElapsedMs",
    "LastElapsedMs",
    "ElapsedRatio",
    "BaselinePeakMemory",
    "LastPeakMemory",
    "BaselineSpillBytes",
    "LastSpillBytes",
    "BaselineRowError",
    "LastRowError",
    "UpdatedAt",
};

// Goes through engine_ on each call, so the helpers also work on the engine that a second open()
// in the same test brings up.
class PerformanceBaselinesTest : public EngineTest {
  protected:
    // Stores one run without executing a query and returns the entry as it stands afterwards. The
    // query shape is fixed, so entries differ by database, fingerprint and figures. The summary's
    // values are, in order, elapsed milliseconds, peak memory, spilled bytes and row error.
    PerformanceBaselineEntry record(std::string_view db, std::string_view fingerprint, RunSummary run) {
        return engine_->baselines()->record(db, fingerprint, "Scan(t)", run);
    }
    fs::path baseline_file() const { return data_ / "meta" / "performance_baselines.json"; }
};

TEST_F(PerformanceBaselinesTest, EmptyDatabaseShowsTheColumnsAndResetAnswersZero) {
    open();
    const QueryResult shown = run("SHOW PERFORMANCE BASELINES");
    const auto& rows = std::get<QueryResult::Rows>(shown.value);
    std::vector<std::string> names;
    for (const types::ColumnDef& c : rows.schema) {
        names.push_back(c.name);
        // The schema declares each column nullable, even though the entries shown in the next test
        // hold no NULL.
        EXPECT_TRUE(c.nullable);
    }
    EXPECT_EQ(names, kBaselineColumns);
    const types::DataType I = types::DataType::Int64, F = types::DataType::Float64,
                          V = types::DataType::VarChar;
    // One type per name in kBaselineColumns, in the same order: counts and bytes are integers,
    // while times, the ratio and row errors are floating point.
    const std::vector<types::DataType> want_types = {
        V, V, V, V, I, V, V, F, F, F, I, I, I, I, F, F, types::DataType::Timestamp};
    for (std::size_t i = 0; i < want_types.size(); ++i)
        EXPECT_EQ(rows.schema[i].data_type, want_types[i]) << i;
    // An empty answer is still one batch with no rows, not an empty list of batches.
    ASSERT_EQ(rows.batches.size(), 1u);
    EXPECT_EQ(rows.batches[0].num_rows(), 0u);

    // Neither opening the engine nor SHOW may create the file, so its presence after the next
    // statement is the work of RESET.
    EXPECT_FALSE(fs::exists(baseline_file()));
    EXPECT_EQ(run("RESET PERFORMANCE BASELINES").affected_count(), 0u);
    EXPECT_TRUE(fs::exists(baseline_file()));  // rewritten even with nothing removed
}

TEST_F(PerformanceBaselinesTest, ShowsEachEntryInListOrderWithItsFigures) {
    open();
    // Warm-up of three: "steady" becomes stable; "spiky" then regresses on elapsed time and spill.
    for (double ms : {10.0, 20.0, 30.0}) record("main", "steady", {ms, 1048576, 0, 1.0});
    for (double ms : {10.0, 10.0, 10.0}) record("main", "spiky", {ms, 2048, 0, 1.5});
    // The fourth run takes 40 ms against a baseline of 10. It counts as a sample but is not
    // averaged in: the row below still shows 10, where a mean of all four runs would be 17.5.
    const PerformanceBaselineEntry spiky = record("main", "spiky", {40.0, 2048, 9, 1.5});
    // Memory baselines averaging to halves.
    record("main", "warming", {0.0, 1048576, 5, 1.0});
    const PerformanceBaselineEntry warming = record("main", "warming", {0.0, 1048577, 4, 1.0});
    // An entry of another database, which must not show up among the three rows expected below.
    record("elsewhere", "other", {1.0, 1, 0, 1.0});

    const QueryResult shown = run("SHOW PERFORMANCE BASELINES");
    const std::vector<std::vector<std::string>> rows = display_rows(shown);
    ASSERT_EQ(rows.size(), 3u);
    // Leaves out the 17th cell, UpdatedAt, which depends on the clock and is compared with the
    // recorded entry further down.
    const std::vector<std::string> first(rows[0].begin(), rows[0].begin() + 16);
    // The regressed entry comes first, then the warming one, then the stable one, which is neither
    // the order of recording nor that of the alphabet. The ratio is 40 / 10 = 4, and both reasons
    // share one cell, joined by a comma.
    EXPECT_EQ(first, (std::vector<std::string>{"spiky", "default", "0.2.7", "Scan(t)", "4", "regression",
                                               "elapsed,spill", "10", "40", "4", "2048", "2048", "0", "9",
                                               "1.5", "1.5"}));
    EXPECT_EQ(rows[1][0], "warming");
    EXPECT_EQ(rows[1][5], "warming");
    EXPECT_EQ(rows[1][9], "1");         // 0 ms over a 0 ms baseline
    EXPECT_EQ(rows[1][10], "1048577");  // 1048576.5, half away from zero
    EXPECT_EQ(rows[1][12], "5");        // 4.5
    EXPECT_EQ(rows[2][0], "steady");
    // An entry without a regression has an empty string here, not NULL.
    EXPECT_EQ(rows[2][6], "");

    // UpdatedAt is the stored second count itself, and no value is NULL.
    const types::RecordBatch& batch = std::get<QueryResult::Rows>(shown.value).batches.at(0);
    EXPECT_EQ(batch.columns()[16].scalar(0), types::ScalarValue::timestamp(spiky.updated_at));
    EXPECT_EQ(batch.columns()[16].scalar(1), types::ScalarValue::timestamp(warming.updated_at));
    for (const types::ColumnArray& c : batch.columns()) {
        for (std::size_t i = 0; i < batch.num_rows(); ++i) EXPECT_FALSE(c.scalar(i).is_null());
    }
}

// Calls the two functions directly to reach inputs that are awkward to produce through recorded
// runs, such as negative baselines, NaN and values beyond the integer range.
TEST(PerformanceBaselineValues, RatioAndWholeBytes) {
    constexpr double kMax = std::numeric_limits<double>::max();
    struct RatioCase {
        double baseline;
        double last;
        double want;
    };
    // The ratio is last over baseline, 6 / 4 = 1.5. A baseline of zero or less cannot be divided
    // by: no time against a zero baseline counts as unchanged, 1.0, and a positive time gives the
    // largest finite double, so the result never becomes infinite or NaN.
    for (const RatioCase& c : {RatioCase{0, 0, 1.0}, RatioCase{0, 0.5, kMax}, RatioCase{-1, 2, kMax},
                               RatioCase{4, 6, 1.5}, RatioCase{4, 0, 0.0}}) {
        PerformanceBaselineEntry e;
        e.baseline_elapsed_ms = c.baseline;
        e.last_elapsed_ms = c.last;
        EXPECT_EQ(performance::elapsed_ratio(e), c.want) << c.baseline << " " << c.last;
    }
    struct BytesCase {
        double bytes;
        std::int64_t want;
    };
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
    // Halves round up, negative values and NaN become 0, and 9.3e18, which is above the 64-bit
    // maximum, is held at that maximum. The last case is the largest double below 2^63 and must
    // come through exactly, so the upper bound may not cut in too early.
    for (const BytesCase& c :
         {BytesCase{1048576.5, 1048577}, BytesCase{1048576.4, 1048576}, BytesCase{-0.4, 0}, BytesCase{-3, 0},
          BytesCase{std::nan(""), 0}, BytesCase{9.3e18, kLargest},
          BytesCase{9223372036854774784.0, 9223372036854774784}}) {
        EXPECT_EQ(performance::whole_bytes(c.bytes), c.want) << c.bytes;
    }
}

TEST_F(PerformanceBaselinesTest, CaseOfTheCurrentDatabaseDoesNotMatterAndResetStartsOver) {
    open();
    record("Sales", "f", {1.0, 0, 0, 1.0});
    record("Sales", "g", {1.0, 0, 0, 1.0});
    record("main", "f", {1.0, 0, 0, 1.0});
    // Both sessions name the database that was recorded as "Sales", once in the same case and once
    // in lower case, and must see the same two entries.
    Session upper{.user = "root", .database = "Sales"};
    Session lower{.user = "root", .database = "sales"};
    EXPECT_EQ(display_rows(run(upper, "SHOW PERFORMANCE BASELINES")).size(), 2u);
    EXPECT_EQ(display_rows(run(lower, "SHOW PERFORMANCE BASELINES")).size(), 2u);

    // Neither is refused inside an explicit transaction.
    run(lower, "BEGIN");
    EXPECT_EQ(run(lower, "RESET PERFORMANCE BASELINES").affected_count(), 2u);
    EXPECT_EQ(display_rows(run(lower, "SHOW PERFORMANCE BASELINES")).size(), 0u);
    run(lower, "ROLLBACK");
    // ROLLBACK does not bring the entries back, because the reset is not part of the transaction.
    // The entry of the other database is untouched, as the next check shows.
    EXPECT_EQ(display_rows(run(upper, "SHOW PERFORMANCE BASELINES")).size(), 0u);
    EXPECT_EQ(display_rows(run("SHOW PERFORMANCE BASELINES")).size(), 1u);

    // A fingerprint seen before the reset starts again at one sample. The returned entry carries
    // the database name in lower case.
    const PerformanceBaselineEntry again = record("sales", "f", {1.0, 0, 0, 1.0});
    EXPECT_EQ(again.samples, 1u);
    EXPECT_EQ(again.status, "warming");
    EXPECT_EQ(again.database, "sales");

    // The store is the engine's: a reopened engine reads what was saved.
    open();
    EXPECT_EQ(display_rows(run(lower, "SHOW PERFORMANCE BASELINES")).size(), 1u);
}

TEST_F(PerformanceBaselinesTest, AFailedSaveFailsResetWithItsError) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open({.files = platform::FileLayer(faults)});
    record("main", "f", {1.0, 0, 0, 1.0});
    // Added only after the entry is recorded, so that the first rename to fail is the one made by
    // RESET.
    faults->add({platform::FileOp::Rename, EIO, "performance_baselines"});
    EXPECT_NE(error_of("RESET PERFORMANCE BASELINES").find("I/O error"), std::string::npos);
    // The entries are gone from memory although the statement failed: the error reports the save,
    // it does not undo the removal.
    EXPECT_EQ(display_rows(run("SHOW PERFORMANCE BASELINES")).size(), 0u);
}

TEST_F(PerformanceBaselinesTest, StandbyShowsButDoesNotReset) {
    open();
    record("main", "f", {1.0, 0, 0, 1.0});
    // Set after recording, so there is an entry that the refused RESET could have removed.
    engine_->set_read_only();
    EXPECT_EQ(display_rows(run("SHOW PERFORMANCE BASELINES")).size(), 1u);
    EXPECT_EQ(error_of("RESET PERFORMANCE BASELINES"),
              "SQL error: server is running as a replication standby and is read-only");
    // The refusal has to come before anything is removed, so the entry is still listed.
    EXPECT_EQ(display_rows(run("SHOW PERFORMANCE BASELINES")).size(), 1u);
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing

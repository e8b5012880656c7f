// The close of day of one table: what it records in the catalog file, what it compacts and in which
// order, what it leaves resident, its fallbacks and errors, and a close killed half-way.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "engine_test_util.h"
#include "sql/execution/engine/close_of_day.h"
#include "storage/hot_store/manager.h"
#include "storage/memtable/store.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::engine::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2024-05-17 10:00 UTC, noon two hours east of it.
const system_clock::time_point kCloseInstant =
    system_clock::time_point(std::chrono::sys_days(std::chrono::year(2024) / std::chrono::May / 17)) + 10h;
// Seconds east of UTC: 10:00 UTC plus 7200 s is 12:00 local, still on 2024-05-17.
constexpr std::int32_t kOffset = 7200;
// The close instant in milliseconds since the epoch, in UTC: the zone offset shifts the recorded
// date but not this value.
constexpr std::int64_t kCloseMillis = 1715940000000;

// Pins the wall clock and the zone so that the recorded date and time are predictable. The instant
// is captured by value because the returned timing outlives this call.
BackgroundTiming close_timing(system_clock::time_point wall = kCloseInstant) {
    BackgroundTiming t;
    t.wall = [wall] { return wall; };
    t.utc_offset = [](std::int64_t) { return std::optional<std::int32_t>(kOffset); };
    return t;
}

// Builds the list that follows VALUES: rows_text(10, 2, 1) gives ids 10 and 11, both with p 1 and
// the same timestamp. A count of zero gives an empty text, which completes no INSERT.
std::string rows_text(std::int64_t first, std::int64_t count, std::int64_t p) {
    std::string sql;
    for (std::int64_t id = first; id < first + count; ++id) {
        if (!sql.empty()) sql += ", ";
        sql += "(" + std::to_string(id) + ", " + std::to_string(p) + ", '2024-05-17 08:00:00')";
    }
    return sql;
}

// The injector is shared between the test and the engine's file layer, so a fault or step hook
// added in mid-test acts on the engine already running.
class CloseOfDayArchive : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open({.files = platform::FileLayer(faults_)});
    }
    // An empty argument makes the table unpartitioned, with p as a plain column. The 16:05 close
    // time matters only to the scheduler's tick; close() calls the archive directly and succeeds
    // at local noon.
    void make_hot(const std::string& partition = " PARTITION BY p") {
        ASSERT_EQ(error_of("CREATE TABLE h (id INT64, p INT64, ts TIMESTAMP)" + partition +
                           " HOT BY (ts) INDEX (id) CLOSE AT '16:05'"),
                  "ok");
    }
    // Ten rows in each of the partitions, ids from 10 * p: half in sealed segments, half buffered.
    void fill(const std::vector<std::int64_t>& partitions) {
        for (std::int64_t p : partitions) ASSERT_EQ(error_of("INSERT INTO h VALUES " + rows_text(10 * p, 5, p)), "ok");
        // The flush splits each partition in two. For partition 2, ids 20 to 24 are in segments
        // and 25 to 29 stay buffered, so a close that skipped the buffers would lose the second
        // half.
        engine_->flush_table_buffers("main", "h");
        for (std::int64_t p : partitions) {
            ASSERT_EQ(error_of("INSERT INTO h VALUES " + rows_text(10 * p + 5, 5, p)), "ok");
        }
    }
    // Turns a DbError into its display text, so a test can compare one string; any other exception
    // escapes and fails the test.
    std::string close(system_clock::time_point wall = kCloseInstant) {
        try {
            engine_->close_of_day_archive("main", "h", close_timing(wall));
            return "ok";
        } catch (const DbError& e) {
            return e.display();
        }
    }
    std::vector<std::vector<std::string>> point(std::int64_t id) {
        return display_rows(run("SELECT id, p FROM h WHERE id = " + std::to_string(id)));
    }
    // Reads the file anew instead of asking the engine, so what the tests check is what a restart
    // would find. The reference points into saved_ and holds only until the next call.
    const schema::TableMeta& saved() {
        saved_ = read_catalog("main");
        const schema::TableMeta* m = saved_.get_table("h");
        if (!m) throw std::runtime_error("table h not in the catalog file");
        return *m;
    }
    // The field of every event with the message, in order.
    static std::vector<std::string> fields_of(const common::log::CaptureSink& sink, std::string_view message,
                                              std::string_view field) {
        std::vector<std::string> out;
        for (const auto& e : sink.events()) {
            if (e.message == message) out.push_back(log_field(e, field));
        }
        return out;
    }

    std::shared_ptr<platform::FaultInjector> faults_ = std::make_shared<platform::FaultInjector>();
    schema::DatabaseCatalog saved_;
};

// Tests find compactions and closes by these exact log messages, so a change of wording in the
// engine has to be made here too.
constexpr std::string_view kPartitionDone = "requested partition optimization completed";
constexpr std::string_view kTableDone = "optimization completed";
constexpr std::string_view kClosed = "close-of-day: table resident state evicted and optimized";

// Partitions are filled as 3, 1, 2 but must be compacted as 1, 2, 3, which shows that the order is
// sorted and not that of arrival.
TEST_F(CloseOfDayArchive, ClosesAPartitionedTableIntoHistoryAndRecordsTheClose) {
    make_hot();
    fill({3, 1, 2});
    const auto before = point(25);
    ASSERT_EQ(before, (std::vector<std::vector<std::string>>{{"25", "2"}}));
    // Capture starts after the fill, so the events counted below belong to the close.
    common::log::ScopedCapture cap;
    ASSERT_EQ(close(), "ok");

    EXPECT_EQ(fields_of(cap.sink(), kPartitionDone, "requested_partition"), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(fields_of(cap.sink(), kClosed, "partitions_optimized"), (std::vector<std::string>{"3"}));
    EXPECT_EQ(fields_of(cap.sink(), "close-of-day: resident state evicted before optimization", "dirty_partitions"),
              (std::vector<std::string>{R"({"1", "2", "3"})"}));
    const schema::TableMeta& m = saved();
    EXPECT_EQ(m.hot_last_close_date, std::optional<std::string>("2024-05-17"));
    EXPECT_EQ(m.hot_last_close_at, std::optional<std::int64_t>(kCloseMillis));
    // The coverage recorded is 3, the highest of the three partition values.
    EXPECT_EQ(m.hot_mirror_covers_from, std::optional<std::int64_t>(3));
    EXPECT_EQ(m.row_count, 30);
    // With the hot store entry, active segments and memtables all gone, the queries below must be
    // answered from compacted history. Id 25 was still buffered before the close, so finding it
    // again shows that the buffers were written out first.
    EXPECT_EQ(engine_->hot_store()->get("main", "h"), nullptr);
    EXPECT_TRUE(engine_->segment_manager()->active_segment_list("main", "h").empty());
    EXPECT_TRUE(engine_->memtables()->unflushed_memtables("main", "h").empty());
    EXPECT_EQ(point(25), before);
    EXPECT_EQ(display_rows(run("SELECT count(*) FROM h")), (std::vector<std::vector<std::string>>{{"30"}}));
}

// The second close comes a day later with no insert between. It must still move the recorded date
// and time on, by 24 h or 86400000 ms, although it optimizes 0 partitions.
TEST_F(CloseOfDayArchive, NothingWrittenSinceTheLastCloseCompactsNothingButRecordsTheClose) {
    make_hot();
    fill({1});
    ASSERT_EQ(close(), "ok");
    common::log::ScopedCapture cap;
    ASSERT_EQ(close(kCloseInstant + 24h), "ok");
    EXPECT_TRUE(fields_of(cap.sink(), kPartitionDone, "requested_partition").empty());
    EXPECT_FALSE(cap.sink().contains("close-of-day index auto-rebuild failed; falling back to snapshot invalidation"));
    EXPECT_EQ(fields_of(cap.sink(), kClosed, "partitions_optimized"), (std::vector<std::string>{"0"}));
    const schema::TableMeta& m = saved();
    EXPECT_EQ(m.hot_last_close_date, std::optional<std::string>("2024-05-18"));
    EXPECT_EQ(m.hot_last_close_at, std::optional<std::int64_t>(kCloseMillis + 86400000));
}

// The values 1 and 2 passed to fill are ordinary column data here. The whole table counts as one
// unit, so partitions_optimized is 1 and the event is the table-wide one.
TEST_F(CloseOfDayArchive, AnUnpartitionedTableGetsOneTableCompaction) {
    make_hot("");
    fill({1, 2});
    common::log::ScopedCapture cap;
    ASSERT_EQ(close(), "ok");
    EXPECT_EQ(fields_of(cap.sink(), kTableDone, "sort_by_cluster_key"), (std::vector<std::string>{"true"}));
    EXPECT_EQ(fields_of(cap.sink(), kClosed, "partitions_optimized"), (std::vector<std::string>{"1"}));
    // No partition column: no coverage can be stated.
    EXPECT_EQ(saved().hot_mirror_covers_from, std::nullopt);
    EXPECT_EQ(point(15), (std::vector<std::vector<std::string>>{{"15", "1"}}));
}

// Partitions are compacted in ascending order, so a failure at 2 leaves 1 done and 3 untouched.
// All 30 rows must stay readable from this mix, and with no date recorded the table does not count
// as closed.
TEST_F(CloseOfDayArchive, AFailedPartitionCompactionStopsTheCloseAndRecordsNothing) {
    make_hot();
    fill({1, 2, 3});
    // Once the table is sealed, the second partition's compaction output cannot be written.
    faults_->on_crash_point([this](std::string_view step) {
        // The step hook serves as a timer: adding the fault only after sealing lets the flush and
        // the seal write their own files undisturbed.
        if (step == kCloseOfDayAfterSeal) faults_->add({platform::FileOp::Write, EIO, "/p2_", 0, 1000});
    });
    common::log::ScopedCapture cap;
    EXPECT_NE(close(), "ok");
    faults_->on_crash_point({});
    faults_->clear();
    EXPECT_EQ(fields_of(cap.sink(), kPartitionDone, "requested_partition"), (std::vector<std::string>{"1"}));
    EXPECT_FALSE(cap.sink().contains(kClosed));
    EXPECT_EQ(saved().hot_last_close_date, std::nullopt);
    EXPECT_EQ(display_rows(run("SELECT count(*) FROM h")), (std::vector<std::vector<std::string>>{{"30"}}));
}

// Each partition loses 5 of its 10 rows, so the count goes from 20 to 10. Subtracting a running
// total per partition would take off 5 and then 10, and leave 5.
TEST_F(CloseOfDayArchive, RowsDroppedInTwoPartitionsComeOffTheCountOnce) {
    ASSERT_EQ(error_of("CREATE TABLE h (id INT64, p INT64, ts TIMESTAMP) PARTITION BY p TTL (ts, 3600) "
                       "HOT BY (ts) INDEX (id) CLOSE AT '16:05'"),
              "ok");
    // Five expired and five current rows in each partition, over two segments so the partition is rewritten.
    const auto insert = [&](std::int64_t first, std::int64_t expired, std::int64_t current) {
        // With insert(0, 3, 2), partition 1 gets expired ids 100 to 102 and current ids 103 and
        // 104. The years 2000 and 2099 lie so far from the present that the exact clock does not
        // affect the one-hour TTL.
        for (std::int64_t p : {1, 2}) {
            std::string sql = "INSERT INTO h VALUES ";
            for (std::int64_t i = 0; i < expired + current; ++i) {
                if (i) sql += ", ";
                sql += "(" + std::to_string(100 * p + first + i) + ", " + std::to_string(p) + ", " +
                       (i < expired ? "'2000-01-01 00:00:00'" : "'2099-01-01 00:00:00'") + ")";
            }
            ASSERT_EQ(error_of(sql), "ok");
        }
    };
    insert(0, 3, 2);
    // Flushing between the two inserts puts their rows into separate segments.
    engine_->flush_table_buffers("main", "h");
    insert(10, 2, 3);
    ASSERT_EQ(table_meta("main", "h")->row_count, 20);
    ASSERT_EQ(close(), "ok");
    EXPECT_EQ(table_meta("main", "h")->row_count, 10);
    EXPECT_EQ(saved().row_count, 10);
}

TEST_F(CloseOfDayArchive, MissingTablesAreRefusedAndADroppedOneStillSucceeds) {
    // No table has been created yet. This text carries the "SQL error: " prefix because close()
    // returns display(), while the check below uses the bare message().
    EXPECT_EQ(close(), "SQL error: table 'main.h' does not exist");
    try {
        engine_->close_of_day_archive("nodb", "h", close_timing());
        FAIL() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "database 'nodb' does not exist");
    }
    make_hot();
    fill({1});
    // Dropped from the catalog between the listing and the save.
    faults_->on_crash_point([this](std::string_view step) {
        // The hook is called for other steps too and must ignore them. It takes the catalogs' lock
        // exclusively, so the close must not be holding that lock when it reaches this step.
        if (step != kCloseOfDayBeforeCatalogSave) return;
        std::unique_lock write(engine_->catalogs()->lock);
        engine_->catalogs()->map.at("main").remove_table("h");
    });
    EXPECT_EQ(close(), "ok");
    faults_->on_crash_point({});
    // The save must not write the dropped table back.
    EXPECT_EQ(read_catalog("main").get_table("h"), nullptr);
}

// Index upkeep is secondary to the close: the rebuild fails, yet the date is recorded. Partition 1
// holds ids 10 to 19, so the final insert of id 11 is a true duplicate that the key has to catch
// without a rebuilt index.
TEST_F(CloseOfDayArchive, AFailedIndexRebuildInvalidatesTheIndexesAndTheCloseGoesOn) {
    ASSERT_EQ(error_of("CREATE TABLE h (id INT64 PRIMARY KEY, p INT64, ts TIMESTAMP) PARTITION BY p "
                       "HOT BY (ts) INDEX (id) CLOSE AT '16:05'"),
              "ok");
    fill({1, 2});
    // Index builds cannot make their work directory.
    faults_->add({platform::FileOp::Mkdir, EIO, "index", 0, 1000});
    common::log::ScopedCapture cap;
    EXPECT_EQ(close(), "ok");
    faults_->clear();
    EXPECT_TRUE(cap.sink().contains("close-of-day index auto-rebuild failed; falling back to snapshot invalidation"));
    EXPECT_EQ(saved().hot_last_close_date, std::optional<std::string>("2024-05-17"));
    // The key still refuses a duplicate: the invalidated index answers from the segments.
    EXPECT_NE(error_of("INSERT INTO h VALUES (11, 1, '2024-05-17 09:00:00')"), "ok");
}

// Each case closes twice: the first close compacts the single row, the second has nothing to
// compact and only has to work out the coverage. The text column clears it silently; the failed
// listing also logs a message.
TEST_F(CloseOfDayArchive, CoverageIsClearedWhenItCannotBeStated) {
    struct Case {
        const char* name;
        const char* partition;
        bool fail_listing;
    };
    const std::vector<Case> cases = {
        {"a text partition column", " PARTITION BY s", false},
        {"an unreadable table directory", " PARTITION BY p", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(error_of(std::string("CREATE TABLE h (id INT64, p INT64, s VARCHAR, ts TIMESTAMP)") + c.partition +
                           " HOT BY (ts) INDEX (id) CLOSE AT '16:05'"),
                  "ok");
        ASSERT_EQ(error_of("INSERT INTO h VALUES (1, 1, 'a', '2024-05-17 08:00:00')"), "ok");
        ASSERT_EQ(close(), "ok");
        {
            // Planting a 7 makes the check meaningful: the field can be empty afterwards only if
            // the second close cleared it.
            std::unique_lock write(engine_->catalogs()->lock);
            engine_->catalogs()->map.at("main").table_mut("h")->hot_mirror_covers_from = 7;
        }
        // Nothing new to compact: the listing is the close's first look at the directory.
        if (c.fail_listing) faults_->add({platform::FileOp::List, EIO, "main/h", 0, 1});
        common::log::ScopedCapture cap;
        ASSERT_EQ(close(kCloseInstant + 24h), "ok");
        faults_->clear();
        EXPECT_EQ(cap.sink().contains("close-of-day: segment discovery failed, hybrid mirror coverage disabled"),
                  c.fail_listing);
        EXPECT_EQ(saved().hot_mirror_covers_from, std::nullopt);
        EXPECT_EQ(saved().hot_last_close_date, std::optional<std::string>("2024-05-18"));
        // The next case creates h again with another partition column.
        ASSERT_EQ(error_of("DROP TABLE h"), "ok");
    }
}

// args: the step the close dies at.
KORVEL_ENGINE_CHILD(close_of_day_killed) {
    // This runs in a process of its own against the table the parent created, and repeats the
    // parent's fill({1, 2, 3}) by hand because the fixture is not available here.
    Session s{.user = "root", .database = "main"};
    for (std::int64_t p : {1, 2, 3}) child.engine.execute(s, "INSERT INTO h VALUES " + rows_text(10 * p, 5, p));
    child.engine.flush_table_buffers("main", "h");
    for (std::int64_t p : {1, 2, 3}) child.engine.execute(s, "INSERT INTO h VALUES " + rows_text(10 * p + 5, 5, p));
    // Armed only after the inserts and the flush, so the kill can strike nowhere but in the close
    // itself.
    child.faults.kill_at(child.args.at(0));
    child.engine.close_of_day_archive("main", "h", close_timing());
    ::_exit(5);  // the step was never reached
}

// A close killed at each of its steps loses no row and doubles none, records no close, and the next
// due tick after the restart closes the table.
TEST_F(CloseOfDayArchive, AKilledCloseLeavesEveryRowOnceAndIsRedoneOnTheNextTick) {
    // The steps run from just after the flush to just before the catalog save, so the crash is
    // tried with the rows in each stage of the move to history.
    for (const std::string_view step : {kCloseOfDayAfterFlush, kCloseOfDayAfterSeal,
                                        std::string_view("compact.tmp_sealed"), kCloseOfDayBeforeCatalogSave}) {
        SCOPED_TRACE(std::string(step));
        make_hot();
        // The parent gives up its engine first, since the child opens one on the same data.
        engine_->shutdown();
        engine_.reset();
        ASSERT_NO_FATAL_FAILURE(run_killed_child("close_of_day_killed", {std::string(step)}));
        open({.files = platform::FileLayer(faults_)});
        // The pair tells the two failures apart: a lost row lowers both numbers, a doubled row
        // raises only the first.
        EXPECT_EQ(display_rows(run("SELECT count(*), count(DISTINCT id) FROM h")),
                  (std::vector<std::vector<std::string>>{{"30", "30"}}));
        EXPECT_EQ(table_meta("main", "h")->hot_last_close_date, std::nullopt);

        CloseOfDayState state;
        state.engine = engine_;
        // 10:00 UTC plus 4 h 10 min is 14:10 UTC, or 16:10 local, five minutes past the table's
        // CLOSE AT.
        state.timing = close_timing(kCloseInstant + 4h + 10min);  // 16:10 local
        // The tick sleeps before it works; an empty sleep lets it go straight to the check.
        state.timing.sleep = [](const std::atomic<bool>&, common::thread_supervisor::Duration) {};
        // Marking the purge as just done keeps the TTL pass out of this tick.
        state.last_ttl_purge = std::chrono::steady_clock::now();
        // One call is one tick and then returns, so the test needs no thread. With no close date
        // stored, the table is due and the interrupted close is carried out in full.
        close_of_day_thread(state);
        EXPECT_EQ(table_meta("main", "h")->hot_last_close_date, std::optional<std::string>("2024-05-17"));
        EXPECT_EQ(display_rows(run("SELECT count(*) FROM h")), (std::vector<std::vector<std::string>>{{"30"}}));
        ASSERT_EQ(error_of("DROP TABLE h"), "ok");
    }
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing

// FLUSH, the table flush's slow warning, the end of bulk import, the shutdown's order and the checkpoint
// that a killed process relies on.

#include <gtest/gtest.h>

#include <atomic>

#include "base/log.h"
#include "protocol/bulk_batch.h"
#include "sql/engine_bulk_test_util.h"
#include "storage/index/index_manager.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_writer/bulk_decode.h"

namespace korvel::sql::execution::engine::testing {
namespace {

// The first event with the message, or none.
std::optional<common::log::Event> event_of(const std::vector<common::log::Event>& events, std::string_view message) {
    for (const common::log::Event& e : events) {
        if (e.message == message) return e;
    }
    return std::nullopt;
}

// "INSERT INTO t VALUES (first, ...), ..., (first + count - 1, ...)", v ten times the id.
std::string insert_text(const std::string& table, std::int64_t first, std::int64_t count) {
    std::string sql = "INSERT INTO " + table + " VALUES ";
    for (std::int64_t id = first; id < first + count; ++id) {
        if (id != first) sql += ", ";
        sql += "(" + std::to_string(id) + ", " + std::to_string(id * 10) + ")";
    }
    return sql;
}

class EngineFlushTest : public BulkEngineTest {
  protected:
    types::RecordBatch batch_of(const std::string& table, const Bytes& payload) {
        return storage::segment_manager::helpers::decode_bulk_payload(protocol::bulk_batch::parse(payload),
                                                                      table_meta("main", table)->columns);
    }
    // A steady clock that moves on by `step_` at every reading, so that two readings lie `step_` apart.
    EngineOptions stepping_clock() {
        EngineOptions options;
        options.clock = [this] {
            if (on_clock_) std::exchange(on_clock_, nullptr)();
            ticks_ += step_.load();
            return Clock::time_point{} + Clock::duration(ticks_.load());
        };
        return options;
    }
    std::atomic<Clock::rep> ticks_{0};
    std::atomic<Clock::rep> step_{0};
    std::function<void()> on_clock_;
};

TEST_F(EngineFlushTest, FlushWritesEveryCatalogAgain) {
    open();
    ASSERT_EQ(error_of("CREATE DATABASE other"), "ok");
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64, v INT64)"), "ok");
    ASSERT_EQ(error_of(insert_text("t", 1, 3)), "ok");
    fs::remove(catalog_file("main"));
    fs::remove(catalog_file("other"));
    ASSERT_EQ(error_of("FLUSH"), "ok");
    EXPECT_TRUE(fs::exists(catalog_file("main")));
    EXPECT_TRUE(fs::exists(catalog_file("other")));
    EXPECT_EQ(stored_ids("t"), (std::map<std::int64_t, int>{{1, 1}, {2, 1}, {3, 1}}));
}

TEST_F(EngineFlushTest, ATableFlushOfThirtySecondsIsReported) {
    open(stepping_clock());
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64, v INT64)"), "ok");
    struct Case {
        std::chrono::milliseconds took;
        bool reported;
    };
    for (const Case c : {Case{std::chrono::milliseconds(29'900), false}, Case{std::chrono::milliseconds(30'000), true}}) {
        SCOPED_TRACE(c.took.count());
        ASSERT_EQ(error_of(insert_text("t", 1, 2)), "ok");
        common::log::ScopedCapture cap;
        step_ = std::chrono::duration_cast<Clock::duration>(c.took).count();
        engine_->flush_table_buffers("main", "t");
        step_ = 0;
        const auto slow = event_of(cap.sink().events(),
                                   "slow table buffer flush; the requesting bulk client waited for the whole duration");
        ASSERT_EQ(slow.has_value(), c.reported);
        if (slow) {
            EXPECT_EQ(slow->level, common::log::Level::Warn);
            EXPECT_EQ(log_field(*slow, "table"), "t");
            EXPECT_EQ(log_field(*slow, "elapsed_ms"), "30000");
            EXPECT_NE(log_field(*slow, "rows"), "<none>");
        }
    }
}

TEST_F(EngineFlushTest, EveryEndedBulkSessionGivesItsCompactionPauseBack) {
    open(stepping_clock());
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64, v INT64)"), "ok");
    storage::index::IndexManager& indexes = *engine_->index_manager();
    engine_->bulk().start_bulk_import();
    engine_->bulk().note_bulk_loaded_table("main", "t");
    // A second session opens while the last one's end flushes the bulk-loaded table.
    on_clock_ = [this] { engine_->bulk().start_bulk_import(); };
    ASSERT_TRUE(engine_->bulk().end_bulk_import().has_value());
    EXPECT_EQ(engine_->bulk().active_bulk_imports(), 1u);
    EXPECT_TRUE(indexes.compaction_paused());
    // Its end is the last: nothing stays paused.
    ASSERT_TRUE(engine_->bulk().end_bulk_import().has_value());
    EXPECT_FALSE(indexes.compaction_paused());
    EXPECT_FALSE(engine_->bulk().end_bulk_import().has_value());
    EXPECT_FALSE(indexes.compaction_paused());
}

TEST_F(EngineFlushTest, AFailedTableFlushKeepsItAndTheLaterTablesForTheNextEnd) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open_with(settings(), {.files = platform::FileLayer(faults)});
    ASSERT_EQ(error_of("CREATE TABLE a (id INT64, v INT64)"), "ok");
    ASSERT_EQ(error_of("CREATE TABLE z (id INT64, v INT64)"), "ok");
    ASSERT_EQ(error_of(insert_text("a", 1, 2)), "ok");
    ASSERT_EQ(error_of(insert_text("z", 3, 2)), "ok");
    engine_->bulk().start_bulk_import();
    engine_->bulk().note_bulk_loaded_table("main", "a");
    engine_->bulk().note_bulk_loaded_table("main", "z");
    faults->add({platform::FileOp::Open, ENOSPC, (fs::path("main") / "a" / "seg").string(), 0, 0});
    EXPECT_THROW(engine_->bulk().end_bulk_import(), DbError);
    EXPECT_EQ(engine_->bulk().bulk_loaded_tables(),
              (std::set<std::pair<std::string, std::string>>{{"main", "a"}, {"main", "z"}}));
    EXPECT_TRUE(stored_ids("z").empty());
    // The session's pause is given back although a flush failed.
    EXPECT_FALSE(engine_->index_manager()->compaction_paused());
    faults->clear();
    EXPECT_NO_THROW(engine_->bulk().finish_bulk_import());
    EXPECT_TRUE(engine_->bulk().bulk_loaded_tables().empty());
    EXPECT_EQ(stored_ids("z"), (std::map<std::int64_t, int>{{3, 1}, {4, 1}}));
}

TEST_F(EngineFlushTest, ShutdownStopsTheThreadsCheckpointsAndStopsTheWriter) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64, v INT64)"), "ok");
    ASSERT_EQ(error_of(insert_text("t", 1, 2)), "ok");
    common::log::ScopedCapture cap;
    engine_->shutdown();
    const auto events = cap.sink().events();
    ASSERT_TRUE(event_of(events, "engine shutdown: checkpointing resident data").has_value());
    EXPECT_EQ(event_of(events, "engine shutdown: checkpointing resident data")->level, common::log::Level::Info);
    EXPECT_FALSE(event_of(events, "engine shutdown checkpoint failed").has_value());
    EXPECT_TRUE(engine_->background_threads().empty());
    const std::multiset<std::string> threads = engine_thread_names();
    EXPECT_EQ(threads.count("korvel-auto-compact"), 0u);
    // A second stop finds nothing to do and logs nothing.
    cap.sink().clear();
    engine_->shutdown();
    EXPECT_TRUE(cap.sink().events().empty());
    open();
    EXPECT_EQ(error_of("FLUSH"), "ok");
    EXPECT_EQ(stored_ids("t"), (std::map<std::int64_t, int>{{1, 1}, {2, 1}}));
}

TEST_F(EngineFlushTest, AShutdownCheckpointFailureIsLoggedAndTheStopGoesOn) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open_with(settings(), {.files = platform::FileLayer(faults)});
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64, v INT64)"), "ok");
    // Rows the bulk road keeps buffered in the active segment, which the checkpoint writes out.
    ASSERT_EQ(engine_->bulk().insert_bulk_batch("main", "t", *table_meta("main", "t"), batch_of("t", rows_of("t", {1, 2})),
                                         true),
              2u);
    ASSERT_GT(engine_->segment_manager()->active_segment_rows("main", "t"), 0u);
    faults->add({platform::FileOp::Write, ENOSPC, ".dat", 0, 0});
    common::log::ScopedCapture cap;
    engine_->shutdown();
    const auto failed = event_of(cap.sink().events(), "engine shutdown checkpoint failed");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->level, common::log::Level::Warn);
    EXPECT_NE(log_field(*failed, "error"), "<none>");
    EXPECT_TRUE(engine_->background_threads().empty());
}

// A child writes 10,000 rows into two tables with the durable tail's fsync deferred, checkpoints and is
// killed at a step of the checkpoint or after it: every row comes back exactly once.
// args: the checkpoint step the child dies at, or "after" for a kill once the checkpoint is done.
KORVEL_ENGINE_CHILD(checkpoint_killed) {
    const std::string& step = child.args.at(0);
    Session s{.user = "root", .database = "main"};
    for (std::int64_t first = 0; first < 5000; first += 1000) {
        child.engine.execute(s, insert_text("a", first, 1000));
        child.engine.execute(s, insert_text("b", first, 1000));
    }
    if (step != "after") child.faults.kill_at(step);
    child.engine.checkpoint_all();
    if (step != "after") ::_exit(5);  // the step was never reached
    ::kill(::getpid(), SIGKILL);
}

TEST_F(EngineFlushTest, EveryRowSurvivesAKillAtEachCheckpointStep) {
    config::EngineStorageSettings deferred = settings();
    deferred.tail_async_fsync = true;
    const std::vector<std::string> steps = {std::string(kCheckpointAfterMemtables),
                                            std::string(kCheckpointAfterSegments), "after"};
    for (const std::string& step : steps) {
        SCOPED_TRACE(step);
        if (engine_) engine_->shutdown();
        engine_.reset();
        fs::remove_all(data_);
        fs::create_directories(data_);
        open_with(deferred);
        ASSERT_EQ(error_of("CREATE TABLE a (id INT64, v INT64)"), "ok");
        ASSERT_EQ(error_of("CREATE TABLE b (id INT64, v INT64)"), "ok");
        engine_->shutdown();
        engine_.reset();
        ASSERT_NO_FATAL_FAILURE(run_killed_child("checkpoint_killed", {step}, {.async_fsync = true}));
        open_with(deferred);
        ASSERT_EQ(error_of("FLUSH"), "ok");
        for (const std::string table : {"a", "b"}) {
            const std::map<std::int64_t, int> ids = stored_ids(table);
            EXPECT_EQ(ids.size(), 5000u) << table;
            EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [](const auto& e) { return e.second == 1; })) << table;
        }
    }
}

// With the fsync deferred, acknowledged rows wait in the page cache, which a killed process leaves to the
// system: a table created and written by the child, killed before any sync, keeps every row.
KORVEL_ENGINE_CHILD(deferred_fsync_tables_killed) {
    Session s{.user = "root", .database = "main"};
    child.engine.execute(s, "CREATE TABLE n (id INT64, v INT64)");
    child.engine.execute(s, "CREATE TABLE k (id INT64 PRIMARY KEY, v INT64)");
    child.engine.execute(s, insert_text("n", 0, 300));
    child.engine.execute(s, insert_text("k", 0, 300));
    ::kill(::getpid(), SIGKILL);
}

TEST_F(EngineFlushTest, DeferredFsyncRowsOfANewTableSurviveAProcessKill) {
    config::EngineStorageSettings deferred = settings();
    deferred.tail_async_fsync = true;
    open_with(deferred);
    engine_->shutdown();
    engine_.reset();
    ASSERT_NO_FATAL_FAILURE(run_killed_child("deferred_fsync_tables_killed", {}, {.async_fsync = true}));
    open_with(deferred);
    ASSERT_EQ(error_of("FLUSH"), "ok");
    for (const std::string table : {"n", "k"}) {
        const std::map<std::int64_t, int> ids = stored_ids(table);
        EXPECT_EQ(ids.size(), 300u) << table;
        EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [](const auto& e) { return e.second == 1; })) << table;
    }
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing

namespace korvel::sql::execution::engine::testing {
namespace {

// INSERT ... VALUES gives left-out and DEFAULT columns their auto-increment value or default.
TEST_F(EngineFlushTest, InsertFillsLeftOutColumns) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64 AUTO_INCREMENT, v INT64 DEFAULT 7, c INT64 NOT NULL)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO t (c) VALUES (1), (2)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO t (v, c) VALUES (DEFAULT, 3)"), "ok");
    EXPECT_EQ(error_of("INSERT INTO t (v) VALUES (4)"), "SQL error: column 'c' cannot be NULL");
    ASSERT_EQ(error_of("FLUSH"), "ok");
    // Ids 1, 2, 3 (the failed row drew 4); v is the default in every row.
    EXPECT_EQ(stored_ids("t"), (std::map<std::int64_t, int>{{1, 1}, {2, 1}, {3, 1}}));
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing

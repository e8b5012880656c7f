// Row counts and auto-increment copies in the catalogs: when the shared throttle lets a change reach the
// catalog file, what ROLLBACK, deletes and retractions do to a count, and what a failed save leaves.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_util.h"
#include "platform/fault.h"
#include "sql/optimizer/cardinality.h"
#include "storage/catalog/auto_increment.h"
#include "storage/memtable/store.h"

namespace korvel::sql::execution::engine::testing {
namespace {

using namespace std::chrono_literals;

class EngineRowCounts : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        faults_ = std::make_shared<platform::FaultInjector>();
        faults_->on_crash_point([this](std::string_view step) {
            if (step == schema::kCatalogBeforeSave) ++saves_;
        });
        open({.files = platform::FileLayer(faults_), .clock = [this] { return now_; }});
        ASSERT_EQ(error_of("CREATE TABLE t (id INT64 AUTO_INCREMENT, a INT64)"), "ok");
    }
    std::int64_t count_in_memory() const { return table_meta("main", "t")->row_count; }
    std::int64_t count_on_disk() const { return read_catalog("main").tables.at("t")->row_count; }

    std::shared_ptr<platform::FaultInjector> faults_;
    Clock::time_point now_ = Clock::time_point(100s);
    int saves_ = 0;
};

TEST_F(EngineRowCounts, TheThrottleSavesAtHalfAMillionPendingRowsOrAfterASecond) {
    engine_->row_count_throttle().reset(now_);
    const int before = saves_;
    engine_->record_inserted_rows("main", "t", 300000, false, true);
    EXPECT_EQ(saves_, before);
    EXPECT_EQ(count_in_memory(), 300000);
    EXPECT_EQ(count_on_disk(), 0);
    engine_->record_inserted_rows("main", "t", 300000, false, true);  // 600,000 pending
    EXPECT_EQ(saves_, before + 1);
    EXPECT_EQ(count_on_disk(), 600000);

    now_ += 1200ms;
    engine_->record_inserted_rows("main", "t", 1, false, true);
    EXPECT_EQ(saves_, before + 2);
    now_ += 500ms;
    engine_->record_inserted_rows("main", "t", 1, false, true);
    EXPECT_EQ(saves_, before + 2);
    EXPECT_EQ(count_on_disk(), 600001);

    // 499,999 pending rows are not yet due, the 500,000th is; a bulk batch (no flags) never touches it.
    engine_->row_count_throttle().reset(now_);
    EXPECT_FALSE(engine_->row_count_throttle().save_due(now_, 499998, 1));
    engine_->record_inserted_rows("main", "t", 5, false, false);
    EXPECT_TRUE(engine_->row_count_throttle().save_due(now_, 0, 1));
    // Deleted rows count towards the same total; a forced save ignores it.
    EXPECT_FALSE(engine_->row_count_throttle().save_due(now_, 0, 499999));
    const int forced = saves_;
    engine_->record_inserted_rows("main", "t", 1, true, false);
    EXPECT_EQ(saves_, forced + 1);
    EXPECT_EQ(count_on_disk(), count_in_memory());
}

TEST_F(EngineRowCounts, RowsOfConcurrentWritersAllCountTowardsTheNextSave) {
    // The clock stands still: only rows make a save due, one per 500,000 of them.
    constexpr int kThreads = 8;
    constexpr int kCalls = 20000;
    constexpr std::uint64_t kRows = 1000;
    engine_->row_count_throttle().reset(now_);
    std::atomic<int> due{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < kCalls; ++n) due += engine_->row_count_throttle().save_due(now_, kRows, 0) ? 1 : 0;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(due.load(), kThreads * kCalls * kRows / kRowCountSaveRows);
    // Nothing left over and nothing lost: the next save is due at exactly 500,000 more rows.
    EXPECT_FALSE(engine_->row_count_throttle().save_due(now_, kRowCountSaveRows - 1, 0));
    EXPECT_TRUE(engine_->row_count_throttle().save_due(now_, 1, 0));
}

TEST_F(EngineRowCounts, RollbackTakesTheRowsBackSavesTheCatalogOnceAndRestartsTheThrottle) {
    engine_->row_count_throttle().reset(now_);
    ASSERT_EQ(error_of("BEGIN"), "ok");
    ASSERT_EQ(run("INSERT INTO t (a) VALUES (1), (2), (3)").affected_count(), 3u);
    EXPECT_EQ(count_in_memory(), 3);
    const int before = saves_;
    EXPECT_EQ(run("ROLLBACK").affected_count(), 3u);
    EXPECT_EQ(count_in_memory(), 0);
    EXPECT_EQ(saves_, before + 1);
    EXPECT_EQ(count_on_disk(), 0);
    // The catalog was just saved: nothing is pending any more.
    EXPECT_FALSE(engine_->row_count_throttle().save_due(now_, 499999, 0));
    EXPECT_TRUE(engine_->row_count_throttle().save_due(now_, 500000, 0));
}

TEST_F(EngineRowCounts, AnInsertWhoseRowsAreInIsNoFailureForAFailedSave) {
    faults_->add({platform::FileOp::Rename, EIO, "main.json", 0, 0});
    // Outside a transaction the rows are durable: a failure would have the client send them again.
    now_ += 2s;
    EXPECT_EQ(run("INSERT INTO t (a) VALUES (1)").affected_count(), 1u);
    // Inside one they are staged: a failure would leave the transaction without writes, and its COMMIT
    // without them.
    ASSERT_EQ(error_of("BEGIN"), "ok");
    const std::uint64_t txn = session_.txn_id;
    now_ += 2s;
    EXPECT_EQ(run("INSERT INTO t (a) VALUES (2), (3)").affected_count(), 2u);
    EXPECT_EQ(session_.txn_state, kTxnWrites);
    faults_->clear();
    EXPECT_EQ(error_of("COMMIT"), "ok");
    EXPECT_TRUE(engine_->memtables()->transaction_memtables(txn).empty());
    EXPECT_EQ(count_in_memory(), 3);
    // The next save writes what the failed ones could not.
    engine_->record_inserted_rows("main", "t", 0, true, false);
    EXPECT_EQ(count_on_disk(), 3);
}

TEST_F(EngineRowCounts, DeletesAndRetractionsStopAtZero) {
    engine_->record_inserted_rows("main", "t", 10, false, false);
    engine_->record_deleted_rows("main", "t", 15, false);  // no throttle: saved
    EXPECT_EQ(count_in_memory(), 0);
    EXPECT_EQ(count_on_disk(), 0);

    engine_->record_inserted_rows("main", "t", 10, false, false);
    const int before = saves_;
    Engine::retract_table_rows(*engine_->catalogs(), engine_->files(), data_, "main", "t", 0);
    EXPECT_EQ(saves_, before);  // nothing retracted, nothing saved
    Engine::retract_table_rows(*engine_->catalogs(), engine_->files(), data_, "main", "t", 25);
    EXPECT_EQ(saves_, before + 1);
    EXPECT_EQ(count_on_disk(), 0);
}

TEST_F(EngineRowCounts, MissingTablesChangeNothing) {
    const int before = saves_;
    engine_->record_inserted_rows("main", "gone", 5, true, false);
    engine_->record_inserted_rows("nosuch", "t", 5, true, false);
    engine_->record_deleted_rows("main", "gone", 5, false);
    Engine::retract_table_rows(*engine_->catalogs(), engine_->files(), data_, "main", "gone", 5);
    engine_->sync_auto_increment("main", "gone", true);
    EXPECT_EQ(saves_, before);
}

TEST_F(EngineRowCounts, CountersReachTheCatalogWithTheRowCount) {
    engine_->auto_increment()->observe_value("main", "t", 41);
    engine_->sync_auto_increment("main", "t", false);
    EXPECT_EQ(table_meta("main", "t")->auto_increment_next_value, 42u);
    EXPECT_EQ(read_catalog("main").tables.at("t")->auto_increment_next_value, 1u);
    engine_->auto_increment()->observe_value("main", "t", 99);
    engine_->record_inserted_rows("main", "t", 1, true, false);
    EXPECT_EQ(read_catalog("main").tables.at("t")->auto_increment_next_value, 100u);
}

TEST_F(EngineRowCounts, AFailedSaveIsReportedAfterTheChangeExceptForRetractions) {
    faults_->add({platform::FileOp::Rename, EIO, "main.json", 0, 0});
    EXPECT_THROW(engine_->record_inserted_rows("main", "t", 7, true, false), DbError);
    EXPECT_EQ(count_in_memory(), 7);
    EXPECT_THROW(engine_->record_deleted_rows("main", "t", 2, false), DbError);
    EXPECT_EQ(count_in_memory(), 5);
    Engine::retract_table_rows(*engine_->catalogs(), engine_->files(), data_, "main", "t", 1);
    EXPECT_EQ(count_in_memory(), 4);
    EXPECT_EQ(count_on_disk(), 0);
    faults_->clear();
    engine_->record_inserted_rows("main", "t", 0, true, false);
    EXPECT_EQ(count_on_disk(), 4);
}

// ---- every write road keeps the catalog's count at the table's live rows, also across a restart

class RowCountRoads : public EngineTest {
  protected:
    std::int64_t counted(const std::string& table) const { return table_meta("main", table)->row_count; }
    std::int64_t live(const std::string& table) {
        const auto rows = display_rows(run("SELECT COUNT(*) FROM " + table));
        return rows.size() == 1 ? std::stoll(rows[0][0]) : -1;
    }
    void step(const std::string& sql) { ASSERT_EQ(error_of(sql), "ok") << sql; }
};

TEST_F(RowCountRoads, EachWriteRoadLeavesTheLiveRowsCountedAndARestartKeepsThem) {
    open();
    step("CREATE TABLE t (a INT64, k VARCHAR) PARTITION BY k");
    step("CREATE TABLE r (a INT64) DURABILITY = RELAXED");
    step("CREATE TABLE p (id INT64 PRIMARY KEY, v INT64)");
    const auto numbers = [](const std::string& table, int n) {
        std::string sql = "INSERT INTO " + table + " VALUES ";
        for (int i = 0; i < n; ++i) sql += (i ? ", (" : "(") + std::to_string(i) + ")";
        return sql;
    };
    struct Step {
        const char* name;
        std::function<void()> act;
        const char* table;
        std::int64_t rows;
    };
    const Step steps[] = {
        {"INSERT", [&] { step("INSERT INTO t VALUES (1, 'x'), (2, 'x'), (3, 'y')"); }, "t", 3},
        {"INSERT in bulk-import mode, the direct road",
         [&] {
             session_.bulk_import_mode = 1;
             step("INSERT INTO t VALUES (4, 'y'), (5, 'z')");
             session_.bulk_import_mode = 0;
         },
         "t", 5},
        {"a RELAXED batch of 1024 rows, the direct road", [&] { step(numbers("r", 1024)); }, "r", 1024},
        {"DELETE", [&] { step("DELETE FROM t WHERE a = 1"); }, "t", 4},
        {"DELETE committed in a transaction",
         [&] {
             step("BEGIN");
             step("DELETE FROM t WHERE a = 2");
             step("COMMIT");
         },
         "t", 3},
        {"UPDATE", [&] { step("UPDATE t SET a = 30 WHERE k = 'y'"); }, "t", 3},
        {"REPLACE of one stored and one new key",
         [&] {
             step("INSERT INTO p VALUES (1, 1), (2, 2)");
             step("REPLACE INTO p VALUES (2, 20), (3, 30)");
         },
         "p", 3},
        {"TRUNCATE PARTITION", [&] { step("ALTER TABLE t TRUNCATE PARTITION y"); }, "t", 1},
        {"DROP PARTITION", [&] { step("ALTER TABLE t DROP PARTITION z"); }, "t", 0},
        {"TRUNCATE TABLE", [&] { step("TRUNCATE TABLE r"); }, "r", 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        s.act();
        EXPECT_EQ(live(s.table), s.rows);
        EXPECT_EQ(counted(s.table), s.rows);
    }
    step("INSERT INTO t VALUES (6, 'x'), (7, 'w')");
    step(numbers("r", 2000));
    open();
    for (const auto& [table, rows] : std::vector<std::pair<std::string, std::int64_t>>{{"t", 2}, {"r", 2000}, {"p", 3}}) {
        SCOPED_TRACE(table + " after a restart");
        EXPECT_EQ(live(table), rows);
        EXPECT_EQ(counted(table), rows);
        EXPECT_EQ(read_catalog("main").tables.at(table)->row_count, rows);
    }
}

KORVEL_ENGINE_CHILD(row_counts_killed) {
    Session s{.user = "root", .database = "main"};
    child.engine.execute(s, "DELETE FROM t WHERE a = 1");
    child.engine.execute(s, "INSERT INTO t VALUES (3), (4), (5)");
    // The direct road, into a segment the import's end would finish: cut short by the kill, those rows are
    // not kept, and not counted either.
    s.bulk_import_mode = 1;
    child.engine.execute(s, "INSERT INTO b VALUES (2), (3)");
    ::kill(::getpid(), SIGKILL);
}

// A process killed before its counts reached the catalog file: the rows its durable log brings back and
// those already in segments count again on the next open.
TEST_F(RowCountRoads, AfterAKillTheCountIsWhatTheTableHolds) {
    open();
    step("CREATE TABLE t (a INT64)");
    step("CREATE TABLE b (a INT64)");
    step("INSERT INTO t VALUES (1), (2)");
    step("INSERT INTO b VALUES (1)");
    engine_->shutdown();
    engine_.reset();
    // The clock stands still, so the throttle saves no count after the open.
    const Clock::time_point frozen = Clock::time_point(std::chrono::seconds(100));
    ASSERT_NO_FATAL_FAILURE(run_killed_child("row_counts_killed", {}, {.frozen_clock = frozen}));
    open();
    for (const auto& [table, rows] : std::vector<std::pair<std::string, std::int64_t>>{{"t", 4}, {"b", 1}}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(live(table), rows);
        EXPECT_EQ(counted(table), rows);
    }
}

// ANALYZE's statistics count as current while their row count is the table's: the count taken again at
// an open agrees with theirs, deleted rows and rows still in memory included, until the next write.
TEST_F(RowCountRoads, AnalyzedStatisticsStayCurrentAcrossARestartUntilTheNextWrite) {
    open();
    step("CREATE TABLE t (a INT64)");
    step("INSERT INTO t VALUES (1), (2), (3), (4)");
    step("FLUSH TABLE t");
    step("DELETE FROM t WHERE a = 2");
    step("INSERT INTO t VALUES (5)");
    step("ANALYZE TABLE t");
    const auto current = [&] { return optimizer::join_order::statistics_current(*table_meta("main", "t")); };
    EXPECT_TRUE(current());
    open();
    EXPECT_EQ(counted("t"), 4);
    EXPECT_TRUE(current());
    step("INSERT INTO t VALUES (6)");
    EXPECT_FALSE(current());
}

// ROLLBACK answers the rows it discards: the staged rows still there and the rows its deferred deletes
// held. Staged rows the transaction deleted itself were gone already.
TEST_F(RowCountRoads, ARollbackAnswersTheRowsItDiscarded) {
    open();
    step("CREATE TABLE t (a INT64)");
    step("INSERT INTO t VALUES (100), (200)");
    struct Case {
        const char* name;
        const char* deletes;
        std::uint64_t deleted;
        std::uint64_t discarded;
    };
    const Case cases[] = {
        {"insert 3, delete none", "DELETE FROM t WHERE a = 7", 0, 3},
        {"insert 3, delete 2 of them", "DELETE FROM t WHERE a <= 2", 2, 1},
        {"insert 3, delete 2 of them and a stored row", "DELETE FROM t WHERE a <= 2 OR a = 100", 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        step("BEGIN");
        ASSERT_EQ(run("INSERT INTO t VALUES (1), (2), (3)").affected_count(), 3u);
        EXPECT_EQ(run(c.deletes).affected_count(), c.deleted);
        EXPECT_EQ(run("ROLLBACK").affected_count(), c.discarded);
        EXPECT_EQ(live("t"), 2);
        EXPECT_EQ(counted("t"), 2);
    }
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing

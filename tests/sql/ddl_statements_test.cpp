// DROP TABLE, TRUNCATE TABLE, RENAME TO and DROP / TRUNCATE PARTITION through `Engine::execute`: what the
// catalog, the data directory, the counters and the rows look like afterwards, the refusals that change
// nothing, leftover entries, a writer holding the table's lock, an open transaction naming the table and
// a CREATE TABLE racing a drop.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "platform/fault.h"
#include "sql/execution/ddl/table/drop_table.h"
#include "sql/execution/ddl/table/partition_drop.h"
#include "sql/execution/ddl/table/rename_table.h"
#include "sql/execution/ddl/table/truncate_table.h"
#include "storage/catalog/auto_increment.h"
#include "storage/index/index_manager.h"
#include "storage/memtable/store.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"
#include "support/bounded_wait.h"

namespace korvel::sql::execution::engine::testing {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Inserts through this table leave `id` out, so the ids read back show where the counter stands.
// The year of `ts` is the partition key: a row of 2024-03-01 belongs to key `2024`, which the
// statements below name `p2024`.
constexpr const char* kYearTable =
    "CREATE TABLE t (id INT64 AUTO_INCREMENT, ts TIMESTAMP, v INT64) PARTITION BY YEAR(ts)";

// Gives the tests an engine already opened on `data_`, plus helpers that look at a table from
// different sides: through queries, through the catalog and through the directory itself. Tests
// call `open()` again near their end so that the last checks see what a restarted engine makes of
// the files.
class DdlStatements : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open();
    }
    fs::path table_dir(const std::string& table) const { return data_ / "main" / table; }
    // With root `.korvel-drop-tombstones` and table `t` this is `main/.korvel-drop-tombstones/t`
    // under `data_`, the place where a statement sets a table's files aside.
    fs::path entry(const std::string& root, const std::string& table) const { return data_ / "main" / root / table; }

    // Rows of 2023, 2024 and 2025; the first two years also flushed to segments, 2024 again in memory.
    void fill_years() {
        // A failed ASSERT returns from this helper alone; the calling test carries on with
        // whatever was filled so far.
        ASSERT_EQ(error_of(kYearTable), "ok");
        ASSERT_EQ(error_of("INSERT INTO t (ts, v) VALUES ('2023-03-01 00:00:00', 1), ('2024-03-01 00:00:00', 2), "
                           "('2024-04-01 00:00:00', 3)"),
                  "ok");
        // Writes v = 1 to a 2023 segment and v = 2 and 3 to a 2024 one. Rows 4 and 5 are inserted
        // afterwards and stay in memory, so 2024 has rows in both places and 2025 has no segment.
        ASSERT_EQ(error_of("FLUSH"), "ok");
        ASSERT_EQ(error_of("INSERT INTO t (ts, v) VALUES ('2024-05-01 00:00:00', 4), ('2025-01-01 00:00:00', 5)"),
                  "ok");
        // The partitions list as the catalog keeps it.
        std::unique_lock write(engine_->catalogs()->lock);
        schema::TableMeta* meta = engine_->catalogs()->map.at("main").table_mut("t");
        // After the key come the row count and the segment count. They add up to the table totals
        // set below: 1 + 3 + 1 = 5 rows and 1 + 1 + 0 = 2 segments. Tests that drop or truncate a
        // partition subtract from these numbers, so a change to the inserted rows must be matched
        // here.
        meta->partitions = {{"2023", 1, 1, 0, 0}, {"2024", 3, 1, 0, 0}, {"2025", 1, 0, 0, 0}};
        meta->row_count = 5;
        meta->segment_count = 2;
        engine_->save_catalog_locked("main");
    }
    // Counts by running a query, so the result can be held against the `row_count` kept in the
    // catalog instead of repeating it.
    std::int64_t count(const std::string& table, const std::string& where = "") {
        const Rows rows = display_rows(run("SELECT COUNT(*) FROM " + table + (where.empty() ? "" : " WHERE " + where)));
        return std::stoll(rows.at(0).at(0));
    }
    // The sort is on strings, where "10" comes before "2"; expected lists are easy to write
    // because the tests use single digits.
    std::vector<std::string> values(const std::string& table) {
        std::vector<std::string> out;
        for (const auto& row : display_rows(run("SELECT v FROM " + table))) out.push_back(row.at(0));
        std::sort(out.begin(), out.end());
        return out;
    }
    // A directory that does not exist gives an empty list, so a check that a tombstone root is
    // empty holds both when it was never created and when it was emptied.
    std::vector<std::string> dir_names(const fs::path& dir) const {
        std::vector<std::string> out;
        if (!fs::exists(dir)) return out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Keeps the `.dat` and `.meta` names and ignores other files in the table directory, so an
    // empty result does not mean an empty directory.
    std::vector<std::string> segment_files(const std::string& table) const {
        std::vector<std::string> out;
        for (const std::string& n : dir_names(table_dir(table))) {
            if (n.ends_with(".dat") || n.ends_with(".meta")) out.push_back(n);
        }
        return out;
    }
    std::vector<std::string> partition_keys(const std::string& table) {
        std::vector<std::string> out;
        for (const auto& p : table_meta("main", table)->partitions) out.push_back(p.key);
        return out;
    }
    // Asks `read_catalog` while other checks ask `table_meta`, so a test can require that both
    // views agree that a table is there or gone.
    bool cataloged(const std::string& table) const {
        const schema::DatabaseCatalog c = read_catalog("main");
        return c.tables.contains(table);
    }
    std::vector<std::string> ids(const std::string& table) {
        std::vector<std::string> out;
        for (const auto& row : display_rows(run("SELECT id FROM " + table))) out.push_back(row.at(0));
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(DdlStatements, MissingObjectsAreRefusedBeforeAnythingChanges) {
    ASSERT_EQ(error_of("CREATE TABLE u (a INT64)"), "ok");
    ASSERT_EQ(error_of("CREATE TABLE y (a INT64, ts TIMESTAMP) PARTITION BY YEAR(ts)"), "ok");
    struct Case {
        std::string sql;
        std::string error;
    };
    // IF EXISTS excuses a missing table but not a missing database: `x` gives ok and `nodb.x` is
    // still an error. An ALTER that mixes a rename or a partition drop with another operation is
    // refused as a whole, even when the table and the columns are fine.
    const Case cases[] = {
        {"DROP TABLE x", "SQL error: table 'main.x' does not exist"},
        {"DROP TABLE IF EXISTS x", "ok"},
        {"DROP TABLE nodb.x", "SQL error: database 'nodb' does not exist"},
        {"DROP TABLE IF EXISTS nodb.x", "SQL error: database 'nodb' does not exist"},
        {"TRUNCATE TABLE x", "SQL error: table 'main.x' does not exist"},
        {"TRUNCATE TABLE nodb.x", "SQL error: database 'nodb' does not exist"},
        {"ALTER TABLE x RENAME TO z", "SQL error: table 'main.x' does not exist"},
        {"ALTER TABLE u RENAME TO y", "SQL error: table 'main.y' already exists"},
        {"ALTER TABLE y DROP PARTITION x", "SQL error: partition 'x' does not exist in table 'main.y'"},
        {"ALTER TABLE y TRUNCATE PARTITION p2024", "SQL error: partition 'p2024' does not exist in table 'main.y'"},
        {"ALTER TABLE u ADD COLUMN b INT64, RENAME TO z",
         "SQL error: RENAME TABLE, DROP PARTITION, TRUNCATE PARTITION, and SET HOT must be executed as a single ALTER "
         "operation"},
        {"ALTER TABLE y DROP PARTITION p2024, SET COMPRESSION_LEVEL 3",
         "SQL error: RENAME TABLE, DROP PARTITION, TRUNCATE PARTITION, and SET HOT must be executed as a single ALTER "
         "operation"},
        // New names become directory names.
        {"ALTER TABLE u RENAME TO `..`", "SQL error: invalid table name '..'"},
    };
    // Taken once, after both tables exist, and compared after each case. The tombstone roots live
    // in this same directory, so a refused statement that had already created one would show up
    // here.
    const std::vector<std::string> before = dir_names(data_ / "main");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(error_of(c.sql), c.error);
        EXPECT_EQ(dir_names(data_ / "main"), before);
        EXPECT_TRUE(cataloged("u"));
        EXPECT_TRUE(cataloged("y"));
    }
}

TEST_F(DdlStatements, DropTableRemovesTheTableItsFilesAndItsCounter) {
    // The three flushed rows and the fourth in memory make the drop deal with segments, memtables,
    // a counter and a unique index in one go.
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64 AUTO_INCREMENT, v INT64, UNIQUE KEY uk_v (v))"), "ok");
    ASSERT_EQ(error_of("INSERT INTO t (v) VALUES (1), (2), (3)"), "ok");
    ASSERT_EQ(error_of("FLUSH"), "ok");
    ASSERT_EQ(error_of("INSERT INTO t (v) VALUES (4)"), "ok");
    // The capture starts right before the drop, so the steps collected below belong to that
    // statement and not to the setup.
    common::log::ScopedCapture capture;
    ASSERT_EQ(error_of("DROP TABLE t"), "ok");

    EXPECT_FALSE(cataloged("t"));
    EXPECT_EQ(table_meta("main", "t"), nullptr);
    EXPECT_FALSE(fs::exists(table_dir("t")));
    EXPECT_TRUE(dir_names(data_ / "main" / ".korvel-drop-tombstones").empty());
    // The counter is held apart from the catalog entry. Four rows were inserted, so one that
    // outlived the drop would number the next table's first row 5 instead of 1.
    EXPECT_EQ(engine_->auto_increment()->get("main", "t"), nullptr);
    std::vector<std::string> steps;
    for (const common::log::Event& e : capture.sink().events()) {
        if (e.message.starts_with("drop table: ")) steps.push_back(e.message);
    }
    // `front()` and `back()` on an empty vector are undefined, so the test must stop here if no
    // step was logged.
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front(), "drop table: start");
    EXPECT_EQ(steps.back(), "drop table: finished");
    EXPECT_NE(std::find(steps.begin(), steps.end(), "drop table: staged table directory"), steps.end());

    // A table made again under the name starts empty, numbers from 1 and knows no old key.
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64 AUTO_INCREMENT, v INT64, UNIQUE KEY uk_v (v))"), "ok");
    EXPECT_EQ(count("t"), 0);
    ASSERT_EQ(error_of("INSERT INTO t (v) VALUES (1)"), "ok");
    EXPECT_EQ(ids("t"), std::vector<std::string>{"1"});
    // The restart checks that neither the four old rows nor the old keys come back from disk once
    // a new table has the name.
    open();
    EXPECT_EQ(values("t"), std::vector<std::string>{"1"});
}

TEST_F(DdlStatements, DropTableDeletesALeftoverEntryOfAnUncatalogedName) {
    // Builds what an interrupted drop leaves: an entry with files under a name the catalog does
    // not know. The nested directory makes the deletion go deeper than one level.
    fs::create_directories(entry(".korvel-drop-tombstones", "x") / "sub");
    std::ofstream(entry(".korvel-drop-tombstones", "x") / "sub" / "seg_00001.dat") << "old";
    common::log::ScopedCapture capture;
    // The name is not in the catalog, yet the statement succeeds because it had an entry to finish
    // deleting. The second DROP finds neither table nor entry and gives the ordinary error.
    EXPECT_EQ(error_of("DROP TABLE x"), "ok");
    EXPECT_FALSE(fs::exists(entry(".korvel-drop-tombstones", "x")));
    EXPECT_TRUE(capture.sink().contains("drop table: completed pending physical cleanup"));
    EXPECT_EQ(error_of("DROP TABLE x"), "SQL error: table 'main.x' does not exist");
}

TEST_F(DdlStatements, AFailedCleanupOfTheDroppedDirectoryIsReportedAndLeftForTheNextStart) {
    // The test and the engine's file layer share this injector, so rules added or cleared later
    // act on the engine while it runs.
    auto faults = std::make_shared<platform::FaultInjector>();
    open({.files = platform::FileLayer(faults)});
    ASSERT_EQ(error_of("CREATE TABLE t (a INT64)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO t (a) VALUES (1)"), "ok");
    ASSERT_EQ(error_of("FLUSH"), "ok");
    // The rule matches deletions inside the staged entry, which start after the catalog has been
    // saved without `t`. The failure therefore comes too late to undo the drop: the statement
    // reports an error although the table is gone.
    faults->add({platform::FileOp::Unlink, ENOSPC, ".korvel-drop-tombstones/t", 0, 0});
    const std::string staged = entry(".korvel-drop-tombstones", "t").string();
    const std::string error = error_of("DROP TABLE t");
    EXPECT_TRUE(error.starts_with("storage error: table 'main.t' was removed from the catalog, but physical data "
                                  "cleanup failed for '" +
                                  staged + "': "))
        << error;
    EXPECT_TRUE(error.ends_with("; cleanup will be retried when the engine restarts")) << error;
    EXPECT_FALSE(cataloged("t"));
    EXPECT_TRUE(fs::exists(staged));
    // Cleared before the restart so that the cleanup at start can delete the entry.
    faults->clear();
    open();
    EXPECT_FALSE(fs::exists(staged));
    // The plain error shows that the restart left no entry behind. With one still there, this DROP
    // would have completed its cleanup and answered ok.
    EXPECT_EQ(error_of("DROP TABLE t"), "SQL error: table 'main.t' does not exist");
}

TEST_F(DdlStatements, ACatalogSaveFailureKeepsTheTableWhole) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open({.files = platform::FileLayer(faults)});
    fill_years();
    // All five cases run against this one table, so each failed statement has to put back rows,
    // files and counts completely, or the following cases fail too.
    const std::vector<std::string> all = values("t");
    const std::vector<std::string> files = segment_files("t");
    struct Case {
        std::string sql;
        std::string_view staged;  // the step after which the statement saves the catalog
    };
    // Each statement is paired with the step at which its data has been moved aside but the
    // catalog has not been saved.
    const Case cases[] = {
        {"DROP TABLE t", execution::ddl::table::kDropTableStaged},
        {"TRUNCATE TABLE t", execution::ddl::table::kTruncateStaged},
        {"ALTER TABLE t RENAME TO u", execution::ddl::table::kRenameMoved},
        {"ALTER TABLE t DROP PARTITION p2024", execution::ddl::table::kPartitionStaged},
        {"ALTER TABLE t TRUNCATE PARTITION p2023", execution::ddl::table::kPartitionStaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        faults->on_crash_point([&](std::string_view step) {
            // The failure is armed at that step and not before the statement, so it hits the
            // catalog save when the files are already out of place. That forces the statement to
            // move them back instead of just stopping early.
            if (step == c.staged) faults->add({platform::FileOp::Rename, EIO, "catalogs/main.json"});
        });
        EXPECT_NE(error_of(c.sql), "ok");
        // Both the hook and its rule go before the checks, so the next case starts without a
        // leftover failure and arms its own.
        faults->on_crash_point({});
        faults->clear();
        EXPECT_EQ(values("t"), all);
        EXPECT_EQ(segment_files("t"), files);
        EXPECT_TRUE(cataloged("t"));
        EXPECT_FALSE(cataloged("u"));
        EXPECT_EQ(partition_keys("t"), (std::vector<std::string>{"2023", "2024", "2025"}));
        EXPECT_EQ(table_meta("main", "t")->row_count, 5);
        // An entry left in any root would mean the files were copied back or abandoned rather than
        // moved back, and a later statement on `t` could be refused because of it.
        for (const char* root : {".korvel-drop-tombstones", ".korvel-truncate-tombstones", ".korvel-rename-tombstones",
                                 ".korvel-partition-tombstones"}) {
            EXPECT_TRUE(dir_names(data_ / "main" / root).empty()) << root;
        }
    }
    // The checks so far asked the running engine; this one shows that the files and the saved
    // catalog also still hold the five rows.
    open();
    EXPECT_EQ(values("t"), all);
}

TEST_F(DdlStatements, TruncateWaitsOutABusyWriterWithoutHoldingTheCatalog) {
    fill_years();
    // Kept for later: TRUNCATE TABLE sets the partitions' counts to zero but leaves the partitions
    // in the list.
    const std::vector<std::string> keys = partition_keys("t");
    ASSERT_FALSE(keys.empty());
    common::log::ScopedCapture capture;
    std::atomic<bool> holding{false};
    std::thread writer([&] {
        engine_->segment_manager()->with_table_mutation_lock("main", "t", [&] {
            holding = true;
            // The hold must last long enough for the truncate to reach its 200th attempt, because
            // the log fields checked below come from the first attempt and from that one. A
            // shorter sleep would leave `attempts` with a single element.
            std::this_thread::sleep_for(std::chrono::seconds(12));
        });
    });
    (void)korvel::test::wait_until([&] { return static_cast<bool>(holding); }, "`holding` to be set");
    std::string truncated;
    std::thread truncate([&] { truncated = error_of(session_, "TRUNCATE TABLE t"); });
    (void)korvel::test::wait_until(
        [&] { return capture.sink().contains("truncate table: table mutation lock busy; retrying without the catalog lock"); },
        "the truncate to meet the busy lock");
    // `session_` is in use by the truncate thread, so the second statement needs a session of its
    // own.
    Session other{.user = "root", .database = "main"};
    const auto asked = std::chrono::steady_clock::now();
    // SHOW TABLES needs the catalog. If the truncate kept the catalog lock while it waited, this
    // query would be stuck for the rest of the writer's 12 seconds instead of finishing within 2.
    EXPECT_EQ(display_rows(run(other, "SHOW TABLES")).size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    // `truncated` is written by that thread without a lock, so it may be read only after the join.
    truncate.join();
    writer.join();
    EXPECT_EQ(truncated, "ok");

    std::vector<std::string> attempts;
    for (const common::log::Event& e : capture.sink().events()) {
        if (e.message == "truncate table: table mutation lock busy; retrying without the catalog lock") {
            attempts.push_back(log_field(e, "lock_attempts"));
        }
    }
    // The next two lines index the vector, so this has to be an ASSERT.
    ASSERT_GE(attempts.size(), 2u);
    EXPECT_EQ(attempts.at(0), "1");
    EXPECT_EQ(attempts.at(1), "200");
    EXPECT_EQ(count("t"), 0);
    EXPECT_EQ(partition_keys("t"), keys);
    for (const auto& p : table_meta("main", "t")->partitions) {
        EXPECT_EQ(p.row_count, 0);
        EXPECT_EQ(p.segment_count, 0);
    }
    EXPECT_EQ(table_meta("main", "t")->row_count, 0);
    EXPECT_TRUE(segment_files("t").empty());
    ASSERT_EQ(error_of("INSERT INTO t (ts, v) VALUES ('2024-06-01 00:00:00', 9)"), "ok");
    // The counter starts over with the truncate; had it carried on after the five old rows, this
    // id would be 6.
    EXPECT_EQ(ids("t"), std::vector<std::string>{"1"});
    EXPECT_TRUE(dir_names(data_ / "main" / ".korvel-truncate-tombstones").empty());
    open();
    EXPECT_EQ(values("t"), std::vector<std::string>{"9"});
}

TEST_F(DdlStatements, ALeftoverEntryRefusesItsStatement) {
    fill_years();
    struct Case {
        std::string root;
        std::string sql;
        std::string words;
    };
    const Case cases[] = {
        {".korvel-truncate-tombstones", "TRUNCATE TABLE t", "pending TRUNCATE recovery"},
        {".korvel-rename-tombstones", "ALTER TABLE t RENAME TO u", "pending rename recovery"},
        {".korvel-partition-tombstones", "ALTER TABLE t DROP PARTITION p2024", "pending partition recovery"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        // An empty directory is enough: the statement goes by the presence of the entry, not by
        // what is in it. For the rename the entry carries the old name, `t`.
        fs::create_directories(entry(c.root, "t"));
        EXPECT_EQ(error_of(c.sql), "storage error: table 'main.t' has a " + c.words + " at '" +
                                       entry(c.root, "t").string() + "'");
        // Removing the whole root lets the next case meet only its own entry. The count then shows
        // that the refusal left the five rows alone.
        fs::remove_all(data_ / "main" / c.root);
        EXPECT_EQ(count("t"), 5);
    }
}

// Two statements of a kind that both passed the first look for a pending entry while a writer held the
// table: the second to get the locks waits for the first to finish deleting its entry after its locks,
// instead of writing its journal and data into the entry being deleted; both succeed.
TEST_F(DdlStatements, StatementsThatMetAtTheLockNeverShareAnEntry) {
    struct Case {
        std::string first;
        std::string second;
        std::string root;
        std::vector<std::string> left;
    };
    // The order in which the two statements get the lock is not fixed, so `left` must hold for
    // both orders. Dropping 2023 takes v = 1 and truncating 2024 takes 2, 3 and 4, which leaves 5
    // either way.
    const Case cases[] = {
        {"TRUNCATE TABLE t", "TRUNCATE TABLE t", ".korvel-truncate-tombstones", {}},
        {"ALTER TABLE t DROP PARTITION p2023",
         "ALTER TABLE t TRUNCATE PARTITION p2024",
         ".korvel-partition-tombstones",
         {"5"}},
    };
    auto faults = std::make_shared<platform::FaultInjector>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        // The engine must be down before its directory is removed. Each case then starts from an
        // empty directory with an engine that uses the injector; the one opened by `SetUp` does
        // not.
        engine_->shutdown();
        engine_.reset();
        fs::remove_all(data_);
        fs::create_directories(data_);
        open({.files = platform::FileLayer(faults)});
        fill_years();
        const fs::path journal = entry(c.root, "t") / "before.json";
        std::atomic<int> finished{0};
        std::atomic<bool> paused{false};
        // The first post-lock deletion of the journal waits a while for the other statement to be done.
        faults->on_call([&](platform::FileOp op, const fs::path& path) {
            // The exchange is evaluated last, so calls that do not match leave `paused` unset, and
            // the first matching one claims the pause for itself.
            if (op != platform::FileOp::Unlink || path != journal || paused.exchange(true)) return;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            // The wait has to be bounded. When the second statement rightly waits for this
            // deletion, `finished` stays 0 and the loop runs its full second; without the limit
            // both would wait for each other. If the statements shared the entry, the second could
            // finish here and its files would then be deleted with the first one's.
            while (finished == 0 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        std::atomic<bool> holding{false};
        std::thread writer([&] {
            engine_->segment_manager()->with_table_mutation_lock("main", "t", [&] {
                holding = true;
                // Long enough for both statements to start, look for a pending entry, find none
                // and queue up at the lock.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            });
        });
        (void)korvel::test::wait_until([&] { return static_cast<bool>(holding); }, "`holding` to be set");
        std::string results[2];
        const std::string* sqls[2] = {&c.first, &c.second};
        std::vector<std::thread> statements;
        for (int i = 0; i < 2; ++i) {
            // `i` is captured by value because the loop goes on changing it while the threads
            // start. Each thread writes its own slot of `results`, so no lock is needed before the
            // joins.
            statements.emplace_back([&, i] {
                Session s{.user = "root", .database = "main"};
                results[i] = error_of(s, *sqls[i]);
                ++finished;
            });
        }
        for (std::thread& t : statements) t.join();
        writer.join();
        // The hook refers to `journal`, `paused` and `finished`, which end with this iteration, so
        // it must be taken out before they do.
        faults->on_call({});
        // Shows that the pause really happened; otherwise the case could pass without the
        // statements having met in the window it is about.
        EXPECT_TRUE(paused);
        EXPECT_EQ(results[0], "ok");
        EXPECT_EQ(results[1], "ok");
        EXPECT_TRUE(dir_names(data_ / "main" / c.root).empty());
        EXPECT_TRUE(fs::is_directory(table_dir("t")));
        EXPECT_EQ(values("t"), c.left);
        open({.files = platform::FileLayer(faults)});
        EXPECT_EQ(values("t"), c.left);
    }
}

// A drop of a table made again under the name, while the earlier drop still deletes its entry after its
// locks: the new directory must not move into that entry until the deletion is done, or the deletion takes
// it with it and a failed save has nothing whole to put back.
TEST_F(DdlStatements, ADropWaitsForAnEarlierDropStillDeletingItsEntry) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open({.files = platform::FileLayer(faults)});
    ASSERT_EQ(error_of("CREATE TABLE t (v INT64)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO t (v) VALUES (1), (2)"), "ok");
    ASSERT_EQ(error_of("FLUSH"), "ok");
    // Appending an empty path adds a trailing separator, so the prefix matches files inside the
    // entry of `t` but neither the directory itself nor an entry such as `t2`.
    const std::string inside = (entry(".korvel-drop-tombstones", "t") / "").string();
    std::atomic<bool> paused{false};
    std::atomic<bool> second_staged{false};
    std::atomic<bool> first_done{false};
    const auto wait_for = [](const std::atomic<bool>& flag) {
        // Gives up after 3 seconds without failing. That is the expected course for
        // `second_staged`: the second drop may not stage while the first is deleting, so the flag
        // cannot come before the first one goes on.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!flag && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    // The first drop's deletion stops at its first file until the second drop has staged.
    faults->on_call([&](platform::FileOp op, const fs::path& path) {
        // Stops one deletion only, the first under the entry. By then the first drop has taken `t`
        // out of the catalog and let go of its locks, which is why the CREATE below can succeed.
        if (op != platform::FileOp::Unlink || !path.string().starts_with(inside) || paused.exchange(true))
            return;
        wait_for(second_staged);
    });
    std::string first;
    std::thread dropping([&] {
        Session s{.user = "root", .database = "main"};
        first = error_of(s, "DROP TABLE t");
        first_done = true;
    });
    (void)korvel::test::wait_until([&] { return static_cast<bool>(paused); }, "`paused` to be set");

    ASSERT_EQ(error_of("CREATE TABLE t (v INT64)"), "ok");
    // These values differ from the first table's 1 and 2, so the final check tells which table's
    // files were put back.
    ASSERT_EQ(error_of("INSERT INTO t (v) VALUES (7), (8), (9)"), "ok");
    ASSERT_EQ(error_of("FLUSH"), "ok");
    // Once staged, the second drop lets the first go on to the end and then fails to save its catalog.
    faults->on_crash_point([&](std::string_view step) {
        // The hook is set while the first drop is already past this step, so it sees the second
        // drop alone. Waiting for `first_done` before arming the failure gives a deletion still in
        // progress the chance to take the newly staged files, and keeps the failed save away from
        // the first drop.
        if (step != execution::ddl::table::kDropTableStaged) return;
        second_staged = true;
        wait_for(first_done);
        faults->add({platform::FileOp::Rename, EIO, "catalogs/main.json"});
    });
    // The save fails after staging, so this drop must move the directory back out of the entry
    // with all three rows.
    EXPECT_NE(error_of("DROP TABLE t"), "ok");
    faults->on_crash_point({});
    faults->on_call({});
    dropping.join();
    EXPECT_EQ(first, "ok");
    EXPECT_EQ(values("t"), (std::vector<std::string>{"7", "8", "9"}));
    open();
    EXPECT_EQ(values("t"), (std::vector<std::string>{"7", "8", "9"}));
}

TEST_F(DdlStatements, RenameMovesRowsCounterAndCompressionLevel) {
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64 AUTO_INCREMENT, v INT64, UNIQUE KEY uk_v (v)) COMPRESSION_LEVEL 7"),
              "ok");
    ASSERT_EQ(error_of("INSERT INTO t (v) VALUES (1), (2)"), "ok");
    ASSERT_EQ(error_of("FLUSH"), "ok");
    ASSERT_EQ(error_of("INSERT INTO t (v) VALUES (3)"), "ok");

    // A directory without a catalog entry in the place of the new name. The rename must refuse it,
    // since moving there would mix the table's files with unknown ones.
    fs::create_directories(table_dir("stray"));
    EXPECT_EQ(error_of("ALTER TABLE t RENAME TO stray"),
              "storage error: cannot rename table 'main.t': destination directory '" + table_dir("stray").string() +
                  "' already exists");
    EXPECT_EQ(values("t"), (std::vector<std::string>{"1", "2", "3"}));

    ASSERT_EQ(error_of("ALTER TABLE t RENAME TO u"), "ok");
    EXPECT_EQ(error_of("SELECT * FROM t"), "SQL error: table 'main.t' does not exist");
    EXPECT_FALSE(fs::exists(table_dir("t")));
    EXPECT_TRUE(dir_names(data_ / "main" / ".korvel-rename-tombstones").empty());
    EXPECT_EQ(values("u"), (std::vector<std::string>{"1", "2", "3"}));
    // The segment manager looks the level up by directory, so the rename has to carry 7 over to
    // the new path; the catalog's own copy is checked after the restart.
    EXPECT_EQ(engine_->segment_manager()->table_compression_level_for_dir(table_dir("u")), 7u);
    EXPECT_EQ(engine_->auto_increment()->get("main", "t"), nullptr);
    // Three rows came before, so the moved counter must give 4. The insert after the restart must
    // give 5, which shows the counter's position also survives under the new name.
    ASSERT_EQ(error_of("INSERT INTO u (v) VALUES (4)"), "ok");
    EXPECT_EQ(ids("u"), (std::vector<std::string>{"1", "2", "3", "4"}));
    open();
    EXPECT_EQ(values("u"), (std::vector<std::string>{"1", "2", "3", "4"}));
    ASSERT_EQ(error_of("INSERT INTO u (v) VALUES (5)"), "ok");
    EXPECT_EQ(ids("u"), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(table_meta("main", "u")->compression_level, 7);
    // The unique key's index was made again for the new name.
    EXPECT_EQ(error_of("INSERT INTO u (v) VALUES (2)"), "SQL error: duplicate unique key 'uk_v' for table 'u': (2)");
}

TEST_F(DdlStatements, PartitionDropAndTruncateTakeOnlyThatPartition) {
    fill_years();
    const std::vector<std::string> before = segment_files("t");
    // The capital `P` is deliberate: the name still finds the partition whose key is `2024`.
    ASSERT_EQ(error_of("ALTER TABLE t DROP PARTITION P2024"), "ok");
    std::vector<std::string> kept;
    for (const std::string& n : before) {
        if (!n.starts_with("p2024_")) kept.push_back(n);
    }
    // Makes sure there was a 2024 segment to remove; without one the comparison below would hold
    // even if the drop deleted nothing.
    ASSERT_NE(kept.size(), before.size());
    EXPECT_EQ(segment_files("t"), kept);
    // v = 2 and 3 were in the segment and 4 in memory, so the drop has to clear both places.
    EXPECT_EQ(values("t"), (std::vector<std::string>{"1", "5"}));
    EXPECT_EQ(partition_keys("t"), (std::vector<std::string>{"2023", "2025"}));
    // 5 rows less the 3 of 2024 leave 2, and 2 segments less its 1 leave 1.
    EXPECT_EQ(table_meta("main", "t")->row_count, 2);
    EXPECT_EQ(table_meta("main", "t")->segment_count, 1);
    EXPECT_EQ(error_of("ALTER TABLE t DROP PARTITION x"), "SQL error: partition 'x' does not exist in table 'main.t'");

    ASSERT_EQ(error_of("ALTER TABLE t TRUNCATE PARTITION p2023"), "ok");
    EXPECT_EQ(values("t"), std::vector<std::string>{"5"});
    // Unlike DROP, TRUNCATE keeps the partition in the list with zero counts. The ASSERT also
    // guards the `at(0)` lookups below, which rely on 2023 being first.
    ASSERT_EQ(partition_keys("t"), (std::vector<std::string>{"2023", "2025"}));
    EXPECT_EQ(table_meta("main", "t")->partitions.at(0).row_count, 0);
    EXPECT_EQ(table_meta("main", "t")->partitions.at(0).segment_count, 0);
    // 2 rows less the one of 2023. The next line wants the same number from the saved catalog, so
    // the memory and file copies cannot drift apart unnoticed.
    EXPECT_EQ(table_meta("main", "t")->row_count, 1);
    EXPECT_EQ(read_catalog("main").get_table("t")->row_count, 1);
    EXPECT_TRUE(dir_names(data_ / "main" / ".korvel-partition-tombstones").empty());
    // Nothing of the dropped partitions comes back from a tail or a segment.
    open();
    EXPECT_EQ(values("t"), std::vector<std::string>{"5"});
}

TEST_F(DdlStatements, SetHotWritesTheTableOutAndStoresTheClause) {
    ASSERT_EQ(error_of("CREATE TABLE h (id INT64, ts TIMESTAMP, v INT64)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO h (id, ts, v) VALUES (1, '2026-01-01 00:00:00', 1), (2, '2026-01-02 00:00:00', 2)"),
              "ok");
    // Comparing the whole serialized entry catches a change to any stored field, not just the hot
    // ones.
    const std::string before = table_meta("main", "h")->serialize();
    EXPECT_EQ(error_of("ALTER TABLE h SET HOT BY (v) INDEX (id)"), "SQL error: HOT BY column 'v' must be TIMESTAMP, got INT64");
    EXPECT_EQ(table_meta("main", "h")->serialize(), before);
    // The refusal has to come before the table is written out, so the two rows must still be in
    // memtables.
    EXPECT_FALSE(engine_->memtables()->table_memtables("main", "h").empty());

    ASSERT_EQ(error_of("ALTER TABLE h SET HOT BY (ts) INDEX (id) CLOSE AT '06:30'"), "ok");
    // Empty memtables together with segment files show that the rows were written out and not
    // lost; the query at the end confirms both values.
    EXPECT_TRUE(engine_->memtables()->table_memtables("main", "h").empty());
    EXPECT_FALSE(segment_files("h").empty());
    // Kept in a named variable because `saved` is a pointer obtained from it and is used over the
    // following lines.
    const schema::DatabaseCatalog file = read_catalog("main");
    const schema::TableMeta* saved = file.get_table("h");
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->hot_time_column, "ts");
    EXPECT_EQ(saved->hot_index_column, "id");
    EXPECT_EQ(saved->hot_close_time, "06:30");
    EXPECT_FALSE(saved->hot_last_close_date.has_value());
    EXPECT_EQ(values("h"), (std::vector<std::string>{"1", "2"}));
}

TEST_F(DdlStatements, AnOpenTransactionPinsItsTable) {
    ASSERT_EQ(error_of("CREATE TABLE t (v INT64)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO t (v) VALUES (1), (2)"), "ok");
    ASSERT_EQ(error_of("FLUSH"), "ok");
    const std::vector<std::string> segments = segment_files("t");
    ASSERT_FALSE(segments.empty());
    const std::string pinned =
        "resource busy: table 'main.t' is pinned by an open transaction; retry after it commits or rolls back";
    // Partition `x` does not exist and `t` is not partitioned, yet the expected answer is the
    // pinned error. So the check for open transactions must come before the partition is looked
    // up.
    const char* statements[] = {"DROP TABLE t", "TRUNCATE TABLE t", "ALTER TABLE t RENAME TO u",
                                "ALTER TABLE t DROP PARTITION x", "ALTER TABLE t TRUNCATE PARTITION x"};
    const auto refused_while = [&](const std::string& why) {
        for (const char* sql : statements) {
            SCOPED_TRACE(why + " / " + sql);
            EXPECT_EQ(error_of(sql), pinned);
        }
        // The uncommitted v = 3 stays invisible to this session, so the same two values are
        // expected under both kinds of pin.
        EXPECT_EQ(values("t"), (std::vector<std::string>{"1", "2"}));
    };
    // Rows it inserted wait in memtables it owns until its COMMIT.
    Session txn{.user = "root", .database = "main"};
    ASSERT_EQ(error_of(txn, "BEGIN"), "ok");
    ASSERT_EQ(error_of(txn, "INSERT INTO t (v) VALUES (3)"), "ok");
    refused_while("owned memtable");
    // Ends the first kind of pin, so that the next refusals can come only from the recorded
    // deletes.
    ASSERT_EQ(error_of(txn, "ROLLBACK"), "ok");
    // Its deferred deletes name the table's segment by path.
    const fs::path segment = table_dir("t") / segments.front();
    const std::uint8_t bitmap[] = {1};
    const std::uint64_t positions[] = {0};
    // Recorded directly under transaction number 77, with no session behind it, which isolates
    // this kind of pin from owned memtables.
    engine_->txn_mutations()->record_segment_deletes(77, "main", "t", std::nullopt, segment, bitmap, positions);
    refused_while("deferred deletes");
    // Must name the same transaction, segment and positions as the record above. The DROP that
    // follows succeeds only if nothing of the pin remains.
    engine_->txn_mutations()->forget_segment_deletes(77, "main", "t", segment, positions);
    EXPECT_EQ(error_of("DROP TABLE t"), "ok");
}

// A CREATE TABLE that takes the catalog lock the moment the drop lets it go must keep its counter.
TEST_F(DdlStatements, ACreateRightAfterADropKeepsItsCounter) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open({.files = platform::FileLayer(faults)});
    // The outcome depends on how the threads are scheduled, so the race is run several times.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(error_of("CREATE TABLE t (id INT64 AUTO_INCREMENT, v INT64)"), "ok");
        ASSERT_EQ(error_of("INSERT INTO t (v) VALUES (1)"), "ok");
        std::thread create;
        Session other{.user = "root", .database = "main"};
        std::string created;
        faults->on_crash_point([&](std::string_view step) {
            if (step != execution::ddl::table::kDropTableCleared) return;
            // The create starts while the drop still holds the catalog lock, and the short sleep
            // gives it time to be waiting when the lock is released.
            create = std::thread([&] { created = error_of(other, "CREATE TABLE t (id INT64 AUTO_INCREMENT, v INT64)"); });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        });
        ASSERT_EQ(error_of("DROP TABLE t"), "ok");
        // The hook must be gone before the DROP at the end of the round, which would otherwise
        // start another create in a thread that nobody joins.
        faults->on_crash_point({});
        // Fails if the drop never reached the step, in which case no create was started.
        ASSERT_TRUE(create.joinable());
        create.join();
        ASSERT_EQ(created, "ok");
        // A drop that removed the counter by name after releasing the lock would delete the new
        // table's counter here.
        ASSERT_NE(engine_->auto_increment()->get("main", "t"), nullptr);
        ASSERT_EQ(error_of("INSERT INTO t (v) VALUES (2)"), "ok");
        // 1 and not 2: the new table has a counter of its own and did not inherit the dropped
        // one's position.
        EXPECT_EQ(ids("t"), std::vector<std::string>{"1"});
        ASSERT_EQ(error_of("DROP TABLE t"), "ok");
    }
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing

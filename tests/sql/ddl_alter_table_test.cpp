// ALTER TABLE through `Engine::execute`: the operations in statement order on one table, what DESCRIBE,
// SHOW INDEX and the catalog file show afterwards, refusals that leave everything as it was (also after a
// later save), the side effects that follow only a saved statement, and a child killed at each durable step.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "platform/fault.h"
#include "sql/execution/ddl/table/alter_table.h"
#include "sql/execution/dml_insert/insert_batch.h"
#include "storage/catalog/auto_increment.h"
#include "storage/durable_tail/names.h"
#include "storage/durable_tail/statement_guard.h"
#include "storage/memtable/store.h"
#include "storage/segment_manager/manager_core.h"
#include "types/value_order.h"

namespace korvel::sql::execution::engine::testing {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// The unique indexes with files in the table directory, sorted.
std::vector<std::string> alter_indexes_with_files(const fs::path& table_dir) {
    // An index may have several files; the part of the file name before the first dot is taken as
    // its name and listed once. A missing directory counts as no indexes. The list is sorted
    // because directory iteration has no fixed order.
    std::vector<std::string> out;
    const fs::path dir = table_dir / "indexes" / "unique";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        const std::string index = name.substr(0, name.find('.'));
        if (std::find(out.begin(), out.end(), index) == out.end()) out.push_back(index);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The unique keys get the names the tests use: uk_dev from the UNIQUE on dev, uk_1 for (id, ts)
// and uk_2 for (ts). dev is also in the cluster key and is the hot index column, so renaming it
// touches several parts of the definition.
constexpr const char* kAlterM =
    "CREATE TABLE m (id INT64 AUTO_INCREMENT, ts TIMESTAMP, dev VARCHAR UNIQUE, v DECIMAL(12,4), UNIQUE KEY (id, "
    "ts), UNIQUE KEY (ts)) CLUSTER BY (dev, ts) HOT BY (ts) INDEX (dev) CLOSE AT '06:15' PARTITION BY MONTH(ts) TTL "
    "(ts, 2592000)";
// id is left out, so the counter hands out 1 and 2. Both rows have the same v, so a unique key on
// v must be refused. The error shows the stored decimal: 1.5 with four decimal places is 15000.
constexpr const char* kAlterRows =
    "INSERT INTO m (ts, dev, v) VALUES ('2026-12-01 00:00:00', 'a', 1.5), ('2026-12-02 00:00:00', 'b', 1.5)";

// Starts each test with table m in a fresh engine and offers views of a table as DESCRIBE, SHOW
// INDEX, the catalog file and the table directory show it.
class DdlAlterTable : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open();
        ASSERT_EQ(error_of(kAlterM), "ok");
    }
    std::vector<std::string> column_list(const std::string& table) {
        std::vector<std::string> out;
        for (const auto& row : display_rows(run("DESCRIBE TABLE " + table))) out.push_back(row.at(0));
        return out;
    }
    Rows show_index(const std::string& table) { return display_rows(run("SHOW INDEX FROM " + table)); }
    // Read in binary, so that two calls compare the file byte for byte.
    std::string catalog_text() {
        std::ifstream in(catalog_file("main"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path table_dir(const std::string& table) const { return data_ / "main" / table; }
};

TEST_F(DdlAlterTable, OperationsApplyInOrderToColumnsAndIndexes) {
    // b1 covers v, which the ALTER below drops; the expected SHOW INDEX rows therefore no longer
    // contain b1.
    ASSERT_EQ(error_of("CREATE INDEX b1 ON m (v, dev) TYPE minmax"), "ok");
    ASSERT_EQ(run("ALTER TABLE m ADD COLUMN note VARCHAR DEFAULT 'n', RENAME COLUMN dev TO device, DROP COLUMN v")
                  .affected_count(),
              0u);
    // Runs once on the live engine and once after opening again, so the definition in memory and
    // the one loaded from disk must agree.
    const auto check = [&] {
        EXPECT_EQ(column_list("m"), (std::vector<std::string>{"id", "ts", "device", "note"}));
        // The rename reaches the columns of uk_dev, but not the index's name. The cluster key and
        // the hot index column go on saying dev, and the column keeps dev among its previous
        // names.
        EXPECT_EQ(show_index("m"), (Rows{{"m", "0", "cluster_key", "1", "dev", "CLUSTER_BY"},
                                         {"m", "0", "cluster_key", "2", "ts", "CLUSTER_BY"},
                                         {"m", "0", "uk_dev", "1", "device", "UNIQUE"},
                                         {"m", "0", "uk_1", "1", "id", "UNIQUE"},
                                         {"m", "0", "uk_1", "2", "ts", "UNIQUE"},
                                         {"m", "0", "uk_2", "1", "ts", "UNIQUE"}}));
        const auto meta = table_meta("main", "m");
        EXPECT_EQ(meta->columns.at(2).previous_names, std::vector<std::string>{"dev"});
        // A constant default sets no time on the column, unlike the CURRENT_TIMESTAMP default
        // further down.
        EXPECT_FALSE(meta->columns.at(3).added_at_micros.has_value());
        EXPECT_EQ(meta->hot_index_column, "dev");
    };
    check();
    open();
    check();
    // A TIMESTAMP column added and given the TTL in one statement; CURRENT_TIMESTAMP stamps the column.
    ASSERT_EQ(error_of("ALTER TABLE m ADD COLUMN seen TIMESTAMP DEFAULT CURRENT_TIMESTAMP, SET TTL seen 60"), "ok");
    const auto meta = table_meta("main", "m");
    EXPECT_GT(meta->columns.back().added_at_micros.value_or(0), 0);
    EXPECT_EQ(meta->ttl->column, "seen");
    // Counted from 0 after the earlier changes: id, ts, device, note, seen. SET TTL thus works on
    // the columns as ADD COLUMN left them within the same statement.
    EXPECT_EQ(meta->ttl->column_idx, 4);
}

TEST_F(DdlAlterTable, RefusedStatementsLeaveEverythingAsItWas) {
    ASSERT_EQ(error_of(kAlterRows), "ok");
    // Taken after the rows are in, since every refused case is compared with this state.
    const std::string before = catalog_text();
    const auto meta_before = table_meta("main", "m");
    const std::vector<std::string> files_before = alter_indexes_with_files(table_dir("m"));
    struct Case {
        const char* sql;
        const char* error;
    };
    // Several cases put a valid operation before the failing one, so a refusal must also undo work
    // already done in the statement. Each operation is checked against the result of those before
    // it: once id is dropped and q added, adding r reports q as the expected counter column, not
    // id. The key name uk_4 fits the three unique indexes that m already has.
    const Case cases[] = {
        {"ALTER TABLE m MODIFY COLUMN ts INT64",
         "SQL error: MODIFY COLUMN type changes require column rewrite and are not supported yet for 'ts'"},
        {"ALTER TABLE m MODIFY COLUMN nosuch INT64", "SQL error: column 'nosuch' does not exist in table 'm'"},
        {"ALTER TABLE m ADD COLUMN z INT64 NOT NULL",
         "SQL error: cannot add NOT NULL column 'z' without default to non-empty table"},
        {"ALTER TABLE m ADD COLUMN z INT64 PRIMARY KEY",
         "SQL error: cannot add NOT NULL column 'z' without default to non-empty table"},
        {"ALTER TABLE m ADD COLUMN q INT64, ADD COLUMN q INT64", "SQL error: column 'q' already exists in table 'm'"},
        {"ALTER TABLE m DROP INDEX uk_2, DROP COLUMN nosuch", "SQL error: column 'nosuch' does not exist in table 'm'"},
        {"ALTER TABLE m DROP INDEX uk_2, DROP INDEX nope", "SQL error: index 'nope' does not exist"},
        {"ALTER TABLE m ADD COLUMN q INT64 AUTO_INCREMENT",
         "internal error: auto_increment column mismatch: expected id, got q"},
        {"ALTER TABLE m DROP COLUMN id, ADD COLUMN q INT64 AUTO_INCREMENT, ADD COLUMN r INT64 AUTO_INCREMENT",
         "internal error: auto_increment column mismatch: expected q, got r"},
        {"ALTER TABLE m ADD UNIQUE KEY uk_d (dev), ADD UNIQUE KEY (ts, v), SET COMPRESSION_LEVEL 0",
         "SQL error: COMPRESSION_LEVEL must be between 1 and 22, got 0"},
        {"ALTER TABLE m ADD COLUMN q INT64, ADD UNIQUE KEY (v)",
         "SQL error: duplicate unique key 'uk_4' for table 'm': (15000)"},
        {"ALTER TABLE m ADD UNIQUE KEY uk_dev (v)", "SQL error: index 'uk_dev' already exists"},
        {"ALTER TABLE m ADD UNIQUE KEY (zz)", "SQL error: index column 'zz' not found"},
        {"ALTER TABLE m SET TTL v 60", "SQL error: TTL column 'v' must be TIMESTAMP"},
        {"ALTER TABLE m RENAME COLUMN dev TO ts", "SQL error: column 'ts' already exists in table 'm'"},
        // New names become file names and keys.
        {"ALTER TABLE m ADD COLUMN `a/b` INT64", "SQL error: invalid column name 'a/b'"},
        {"ALTER TABLE m RENAME COLUMN dev TO `..`", "SQL error: invalid column name '..'"},
        {"ALTER TABLE m ADD UNIQUE KEY `x:y` (v)", "SQL error: invalid index name 'x:y'"},
        {"ALTER TABLE m ADD UNIQUE KEY `__korvel_primary.location` (v)",
         "SQL error: invalid index name '__korvel_primary.location'"},
        {"ALTER TABLE nosuch ADD COLUMN q INT64", "SQL error: table 'main.nosuch' does not exist"},
        {"ALTER TABLE nosuch SET TTL ts 60", "SQL error: table 'main.nosuch' does not exist"},
        {"ALTER TABLE nodb.m DROP COLUMN v", "SQL error: database 'nodb' does not exist"},
        // The whole-table operations stand alone.
        {"ALTER TABLE m ADD COLUMN q INT64, TRUNCATE PARTITION p1",
         "SQL error: RENAME TABLE, DROP PARTITION, TRUNCATE PARTITION, and SET HOT must be executed as a single ALTER "
         "operation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(error_of(c.sql), c.error);
        // A refusal must leave no trace in the catalog file, in the record in memory, among the
        // index files or in the registered counter. Each is checked, because a statement could
        // restore one and forget another.
        EXPECT_EQ(catalog_text(), before);
        EXPECT_EQ(*table_meta("main", "m"), *meta_before);
        EXPECT_EQ(alter_indexes_with_files(table_dir("m")), files_before);
        // Cases above drop id or add another AUTO_INCREMENT column; the counter must still be
        // there and still belong to id.
        ASSERT_NE(engine_->auto_increment()->get("main", "m"), nullptr);
        EXPECT_EQ(engine_->auto_increment()->get("main", "m")->column(), "id");
    }
    // A later save writes none of the refused changes.
    ASSERT_EQ(error_of("ALTER TABLE m SET COMPRESSION_LEVEL 5"), "ok");
    // Opening again discards the state in memory, so the checks below see what the save wrote.
    open();
    const auto meta = table_meta("main", "m");
    EXPECT_EQ(column_list("m"), (std::vector<std::string>{"id", "ts", "dev", "v"}));
    EXPECT_EQ(meta->unique_indexes.size(), 3u);
    EXPECT_EQ(alter_indexes_with_files(table_dir("m")), files_before);
}

TEST_F(DdlAlterTable, NotNullColumnsNeedADefaultOnlyOnceTheTableHoldsRows) {
    // m is still empty here, so no existing row would lack a value for z.
    ASSERT_EQ(error_of("ALTER TABLE m ADD COLUMN z INT64 NOT NULL"), "ok");
    ASSERT_EQ(error_of("INSERT INTO m (ts, dev, z) VALUES ('2026-12-01 00:00:00', 'a', 1), ('2026-12-02 00:00:00', 'b', 2)"),
              "ok");
    EXPECT_EQ(error_of("ALTER TABLE m ADD COLUMN y INT64 NOT NULL"),
              "SQL error: cannot add NOT NULL column 'y' without default to non-empty table");
    // The default supplies the value for rows written before the column existed, so both of them
    // read 7.
    EXPECT_EQ(error_of("ALTER TABLE m ADD COLUMN y INT64 NOT NULL DEFAULT 7"), "ok");
    EXPECT_EQ(display_rows(run("SELECT y FROM m")), (Rows{{"7"}, {"7"}}));
}

TEST_F(DdlAlterTable, UniqueKeysAreNamedCheckedAndDropped) {
    ASSERT_EQ(error_of(kAlterRows), "ok");
    // The standalone DROP INDEX removes the index's files as well as its entry.
    ASSERT_EQ(run("DROP INDEX uk_1 ON m").affected_count(), 0u);
    EXPECT_EQ(alter_indexes_with_files(table_dir("m")), (std::vector<std::string>{"uk_2", "uk_dev"}));
    // With no name given, the key becomes uk_3, which fits the two unique indexes left after the
    // drop.
    ASSERT_EQ(run("ALTER TABLE m ADD UNIQUE KEY (id)").affected_count(), 0u);
    const Rows rows = show_index("m");
    EXPECT_EQ(rows.back(), (std::vector<std::string>{"m", "0", "uk_3", "1", "id", "UNIQUE"}));
    // The count is of indexes, not rows: uk_dev, uk_2 and uk_3 make 3, while the table holds 2
    // rows.
    EXPECT_EQ(run("REBUILD UNIQUE INDEX ON m").affected_count(), 3u);
    // The first row got id 1 before uk_3 existed, so this refusal shows that adding the key also
    // indexed the rows already there.
    EXPECT_EQ(error_of("INSERT INTO m (id, ts, dev) VALUES (1, '2026-12-03 00:00:00', 'c')"),
              "SQL error: duplicate unique key 'uk_3' for table 'm': (1)");
    // DROP INDEX as an operation: a secondary index, then a unique one with its files, after the save.
    ASSERT_EQ(error_of("CREATE INDEX b1 ON m (v)"), "ok");
    // B1 finds the index made as b1, so the name is matched without regard to case.
    ASSERT_EQ(run("ALTER TABLE m DROP INDEX B1, DROP INDEX uk_3").affected_count(), 0u);
    EXPECT_TRUE(table_meta("main", "m")->secondary_indexes.empty());
    EXPECT_EQ(alter_indexes_with_files(table_dir("m")), (std::vector<std::string>{"uk_2", "uk_dev"}));
    // Dropped and made again in one statement: the new index keeps its files.
    ASSERT_EQ(run("ALTER TABLE m DROP INDEX uk_2, ADD UNIQUE KEY uk_2 (ts, dev)").affected_count(), 0u);
    EXPECT_EQ(table_meta("main", "m")->unique_indexes.back().columns, (std::vector<std::string>{"ts", "dev"}));
    EXPECT_EQ(alter_indexes_with_files(table_dir("m")), (std::vector<std::string>{"uk_2", "uk_dev"}));
    // The timestamp repeats row 'a', which the old uk_2 on ts alone would refuse. The new uk_2
    // covers (ts, dev), and the pair with 'z' is new.
    EXPECT_EQ(error_of("INSERT INTO m (ts, dev) VALUES ('2026-12-01 00:00:00', 'z')"), "ok");
    // The timestamp is new this time, but the row before has taken 'z', so the untouched uk_dev
    // refuses it.
    EXPECT_EQ(error_of("INSERT INTO m (ts, dev) VALUES ('2026-12-09 00:00:00', 'z')"),
              "SQL error: duplicate unique key 'uk_dev' for table 'm': (z)");
}

TEST_F(DdlAlterTable, CountersFollowTheSavedStatement) {
    ASSERT_EQ(error_of(kAlterRows), "ok");
    // Looks the counter up afresh on each call, because an ALTER TABLE may remove it or register
    // another; null means the table has none.
    auto counter = [&] { return engine_->auto_increment()->get("main", "m"); };
    ASSERT_NE(counter(), nullptr);
    // MODIFY to the same type advances the schema version and copies the counter.
    const std::uint64_t version = table_meta("main", "m")->schema_version;
    // The type is unchanged, so no column rewrite is needed and MODIFY is accepted. The inserts
    // used ids 1 and 2, which makes the copied next value 3.
    ASSERT_EQ(error_of("ALTER TABLE m MODIFY COLUMN id INT64"), "ok");
    EXPECT_EQ(table_meta("main", "m")->schema_version, version + 1);
    EXPECT_EQ(table_meta("main", "m")->auto_increment_next_value, 3u);
    // Dropping the counter's column removes the counter and sets the saved next value back to 1,
    // so the column added next starts at 1 and not at 3.
    ASSERT_EQ(error_of("ALTER TABLE m DROP COLUMN id"), "ok");
    EXPECT_EQ(counter(), nullptr);
    EXPECT_EQ(table_meta("main", "m")->auto_increment_next_value, 1u);
    ASSERT_EQ(error_of("ALTER TABLE m ADD COLUMN seq INT64 AUTO_INCREMENT"), "ok");
    ASSERT_NE(counter(), nullptr);
    EXPECT_EQ(counter()->column(), "seq");
    EXPECT_EQ(counter()->current(), 1u);

    // A failed save registers and removes nothing and puts the old record back.
    auto faults = std::make_shared<platform::FaultInjector>();
    // The engine must be opened over the injector before the loop, or the faults added there would
    // never reach its file calls.
    open({.files = platform::FileLayer(faults)});
    const std::string before = catalog_text();
    // The first statement would remove the counter, the second would replace it and the third
    // touches only columns. After each failure the counter must still belong to seq.
    for (const char* sql : {"ALTER TABLE m DROP COLUMN seq", "ALTER TABLE m DROP COLUMN seq, ADD COLUMN n2 INT64 AUTO_INCREMENT",
                            "ALTER TABLE m ADD COLUMN q INT64, RENAME COLUMN dev TO device"}) {
        SCOPED_TRACE(sql);
        // One fault is added for each statement and is used up by it; the save after the loop goes
        // through.
        faults->add({platform::FileOp::Rename, EIO, "main.json"});
        EXPECT_NE(error_of(sql), "ok");
        ASSERT_NE(counter(), nullptr);
        EXPECT_EQ(counter()->column(), "seq");
        EXPECT_EQ(column_list("m"), (std::vector<std::string>{"ts", "dev", "v", "seq"}));
        EXPECT_EQ(catalog_text(), before);
    }
    // A good save writes the record the engine now holds. Four columns in the file show that none
    // of the failed statements left its change in memory to be written later.
    ASSERT_EQ(error_of("ALTER TABLE m SET COMPRESSION_LEVEL 4"), "ok");
    EXPECT_EQ(read_catalog("main").tables.at("m")->columns.size(), 4u);
}

TEST_F(DdlAlterTable, ColumnLayoutWaitsForOpenTransactions) {
    ASSERT_EQ(error_of("CREATE TABLE t (a INT64)"), "ok");
    // A second session keeps a transaction open while the test's own session alters the table.
    Session other{.user = "root", .database = "main"};
    ASSERT_EQ(error_of(other, "BEGIN"), "ok");
    ASSERT_EQ(error_of(other, "INSERT INTO t VALUES (1)"), "ok");
    const std::string refused =
        "SQL error: cannot ALTER the column layout of 'main.t' while a transaction has written to it; commit or "
        "rollback first";
    // Adding and dropping a column both change how a row is laid out, so both are refused while
    // the other session's uncommitted row is in the old layout.
    EXPECT_EQ(error_of("ALTER TABLE t ADD COLUMN b INT64"), refused);
    EXPECT_EQ(error_of("ALTER TABLE t DROP COLUMN a"), refused);
    // The other operations are not refused on that account.
    EXPECT_EQ(error_of("ALTER TABLE t SET COMPRESSION_LEVEL 7"), "ok");
    ASSERT_EQ(error_of(other, "COMMIT"), "ok");
    // The same statement passes once the transaction has ended, so the refusal does not outlast
    // it.
    EXPECT_EQ(error_of("ALTER TABLE t ADD COLUMN b INT64 DEFAULT 2"), "ok");
    // The flushed rows and the new ones read under the new layout.
    ASSERT_EQ(error_of("INSERT INTO t VALUES (3, 4)"), "ok");
    // The committed row was written with a alone and reads the default 2 for b; the later row has
    // its own 4.
    EXPECT_EQ(display_rows(run("SELECT a, b FROM t ORDER BY a")), (Rows{{"1", "2"}, {"3", "4"}}));
}

TEST_F(DdlAlterTable, CompressionLevelAloneReachesTheSegmentManager) {
    ASSERT_EQ(error_of("CREATE TABLE t (a INT64)"), "ok");
    // Asks the segment manager, which is separate from the level in the table's metadata.
    const auto level = [&] { return engine_->segment_manager()->table_compression_level_for_dir(table_dir("t")); };
    ASSERT_EQ(error_of("ALTER TABLE t SET COMPRESSION_LEVEL 11"), "ok");
    EXPECT_EQ(level(), 11u);
    // With a second operation in the statement, the new level 12 goes to the metadata only and the
    // segment manager stays at 11. Only the statement that sets the level alone reached it.
    ASSERT_EQ(error_of("ALTER TABLE t SET COMPRESSION_LEVEL 12, DROP TTL"), "ok");
    EXPECT_EQ(level(), 11u);
    EXPECT_EQ(table_meta("main", "t")->compression_level, 12);
    // DEFAULT clears the stored level rather than storing a number.
    ASSERT_EQ(error_of("ALTER TABLE t SET COMPRESSION_LEVEL = DEFAULT"), "ok");
    EXPECT_FALSE(table_meta("main", "t")->compression_level.has_value());
}

// The durable steps of one ALTER TABLE, in order.
TEST_F(DdlAlterTable, AKilledStatementLeavesTheOldOrTheNewDefinition) {
    // The order matters to the test: a kill at either of the first two steps must leave the old
    // definition, and at either of the last two the new one.
    const std::vector<std::string> steps = {std::string(schema::kCatalogBeforeSave),
                                            std::string(schema::kCatalogTempWritten),
                                            std::string(schema::kCatalogSaved),
                                            std::string(execution::ddl::table::kAlterTableSaved)};
    const std::vector<std::string> old_columns{"id", "ts", "dev", "v"};
    const std::vector<std::string> new_columns{"id", "ts", "dev", "v", "k"};
    for (const std::string& step : steps) {
        SCOPED_TRACE(step);
        // Each step starts from an empty directory. The engine is shut down and released before
        // its files are removed, and the check for null covers a test with no engine open.
        if (engine_) engine_->shutdown();
        engine_.reset();
        fs::remove_all(data_);
        fs::create_directories(data_);
        open();
        ASSERT_EQ(error_of(kAlterM), "ok");
        ASSERT_EQ(error_of(kAlterRows), "ok");
        // The engine is closed before the child runs its statement on the same data.
        engine_->shutdown();
        engine_.reset();
        // The statement both adds a column and drops an index, so a half-applied change would show
        // as one without the other.
        ASSERT_NO_FATAL_FAILURE(run_killed_statement(step, 1, "ALTER TABLE m ADD COLUMN k INT64, DROP INDEX uk_dev"));

        open();
        // The saved catalog decides: from that step on the statement counts as done, even though
        // the child died before finishing it.
        const bool altered = step == schema::kCatalogSaved || step == execution::ddl::table::kAlterTableSaved;
        EXPECT_EQ(column_list("m"), altered ? new_columns : old_columns);
        const Rows indexes = show_index("m");
        const bool listed = std::any_of(indexes.begin(), indexes.end(), [](const auto& r) { return r.at(2) == "uk_dev"; });
        EXPECT_EQ(listed, !altered);
        // The old definition lists two rows for the cluster key, one for uk_dev, two for uk_1 and
        // one for uk_2, 6 in all. Without uk_dev there are 5.
        EXPECT_EQ(indexes.size(), altered ? 5u : 6u);
        if (!altered) {
            // A kill before the save must leave uk_dev working as well as listed, so the 'a' from
            // the first rows is still refused.
            EXPECT_EQ(error_of("INSERT INTO m (ts, dev) VALUES ('2026-12-05 00:00:00', 'a')"),
                      "SQL error: duplicate unique key 'uk_dev' for table 'm': (a)");
            continue;
        }
        // A row the dropped index never saw; the index made again knows it.
        ASSERT_EQ(error_of("INSERT INTO m (ts, dev) VALUES ('2026-12-05 00:00:00', 'c')"), "ok");
        // Reusing the name checks that anything the killed DROP INDEX left behind does not pass
        // for the new index: it must know 'c', which was written while no uk_dev existed.
        ASSERT_EQ(error_of("ALTER TABLE m ADD UNIQUE KEY uk_dev (dev)"), "ok");
        EXPECT_EQ(error_of("INSERT INTO m (ts, dev) VALUES ('2026-12-06 00:00:00', 'c')"),
                  "SQL error: duplicate unique key 'uk_dev' for table 'm': (c)");
        EXPECT_EQ(error_of("INSERT INTO m (ts, dev) VALUES ('2026-12-07 00:00:00', 'd')"), "ok");
    }
}

// `rows` rows of r from `base` on, (a, b) with `extra` after them.
std::string alter_insert_values(int rows, int base, const char* extra) {
    std::string sql = "INSERT INTO r VALUES ";
    // The comma goes before every row but the first. With 2 rows, base 1000 and ", 9" this gives
    // (1000, 0, 9),(1001, 1, 9). Larger row counts make the values of a overlap between calls,
    // which is harmless because r has no unique key.
    for (int i = 0; i < rows; ++i) sql += fmt::format("{}({}, {}{})", i ? "," : "", base + i, i, extra);
    return sql;
}

// args: the rows each write carries. A write held at its layout-dependent step while an ALTER TABLE adds a
// column, then one more write; the child dies after them.
KORVEL_ENGINE_CHILD(write_across_an_alter) {
    const int rows = std::stoi(child.args.at(0));
    const auto values = alter_insert_values;
    // `mu` guards `paused` and `altered`, through which the two threads take turns: the writer
    // reports that it is held, the main thread alters the table and then lets it go.
    std::mutex mu;
    std::condition_variable cv;
    bool paused = false;
    bool altered = false;
    std::atomic<bool> armed{true};
    child.faults.on_crash_point([&](std::string_view step) {
        // Only the first write to reach this step is held. Other steps return before `exchange`,
        // so they do not disarm it, and the later INSERT on the main thread passes freely.
        if (step != dml_insert::write::kCrashBeforeWrite || !armed.exchange(false)) return;
        std::unique_lock lock(mu);
        paused = true;
        cv.notify_all();
        // The wait is bounded, so a stuck ALTER TABLE ends the child with code 6 instead of
        // hanging the test. `_exit` leaves at once, without joining the other thread. The codes 6,
        // 7 and 8 tell which stage failed.
        if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return altered; })) ::_exit(6);
    });
    std::atomic<bool> stale_ok{false};
    std::thread writer([&] {
        Session other{.user = "root", .database = "main"};
        // These values have two columns, as r had when the statement was written; by the time it
        // reaches the table there are three.
        child.engine.execute(other, values(rows, 1000, ""));
        stale_ok = true;
    });
    {
        std::unique_lock lock(mu);
        // The ALTER must not start until the writer is held, or the INSERT might read the new
        // layout and the case would not be tested.
        if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return paused; })) ::_exit(7);
    }
    Session session{.user = "root", .database = "main"};
    child.engine.execute(session, "ALTER TABLE r ADD COLUMN c INT64 DEFAULT 7");
    {
        std::lock_guard lock(mu);
        // Set under the mutex, so that the writer cannot check the flag, miss the change and then
        // sleep through the notification.
        altered = true;
    }
    cv.notify_all();
    // The held write must be finished before the last INSERT, so that the new-layout rows follow
    // the old-layout ones.
    writer.join();
    if (!stale_ok) ::_exit(8);
    // This statement is written for the new layout and gives c the value 9, which sets its rows
    // apart from those that take the default 7.
    child.engine.execute(session, values(rows, 2000, ", 9"));
    ::raise(SIGKILL);
}

// A write that read the table's layout before an ALTER TABLE ADD COLUMN and reaches the table after it: its
// rows take the new layout on the memtable road and on the RELAXED direct one, the writes after it go on,
// and a kill then sets nothing aside at restart.
TEST_F(DdlAlterTable, AWriteThatReadTheOldLayoutLandsInTheNewOne) {
    struct Case {
        const char* durability;
        int rows;
    };
    const auto values = alter_insert_values;
    // Each case has its own durability and row count, chosen to send the write down one of the two
    // roads.
    for (const Case& c : {Case{"STRICT", 3}, Case{"RELAXED", 1500}}) {
        SCOPED_TRACE(c.durability);
        if (engine_) engine_->shutdown();
        engine_.reset();
        fs::remove_all(data_);
        fs::create_directories(data_);
        open();
        ASSERT_EQ(error_of(fmt::format("CREATE TABLE r (a INT64, b INT64) DURABILITY = {}", c.durability)), "ok");
        // The first of three equal sets of rows: this one before the ALTER, the other two from the
        // child.
        ASSERT_EQ(error_of(values(c.rows, 0, "")), "ok");
        engine_->shutdown();
        engine_.reset();
        ASSERT_NO_FATAL_FAILURE(run_killed_child("write_across_an_alter", {std::to_string(c.rows)}));
        open();
        // The sets written before the ALTER and across it read c as 7, and the child's last set
        // has 9, so the sum is (7 + 7 + 9) = 23 for each row of a set. With 3 rows that means
        // counts of 9 and a sum of 69. A lost row would lower the count, and a null c would lower
        // count(c).
        EXPECT_EQ(display_rows(run("SELECT count(*), count(c), sum(c) FROM r")),
                  (Rows{{std::to_string(3 * c.rows), std::to_string(3 * c.rows), std::to_string(23 * c.rows)}}));
        // The table must also take new rows after the restart and flush them along with the
        // recovered ones, which brings the total to four sets.
        ASSERT_EQ(error_of(values(c.rows, 3000, ", 9")), "ok");
        ASSERT_EQ(error_of("FLUSH"), "ok");
        EXPECT_EQ(display_rows(run("SELECT count(*) FROM r")), (Rows{{std::to_string(4 * c.rows)}}));
    }
}

// A statement guard that a multi-memtable statement (a COMMIT's deferred DELETE, a REPLACE) still holds keeps
// its memtable out of the ALTER TABLE's flush: the column change is refused while it stands, so no row written
// after the change is cut to the old layout and kept in a tail that the next start would set aside.
TEST_F(DdlAlterTable, AMemtableAFlushHoldsBackRefusesTheColumnChange) {
    ASSERT_EQ(error_of("CREATE TABLE t (a INT64, b INT64)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO t VALUES (1, 1), (2, 2)"), "ok");
    // The guard is written for a particular memtable, so the test first makes sure that the two
    // rows sit in exactly one.
    const std::vector<storage::memtable::MemtablePtr> held = engine_->memtables()->table_memtables("main", "t");
    ASSERT_EQ(held.size(), 1u);
    const storage::segment::StorageContext& ctx = engine_->segment_manager()->ctx();
    const fs::path tails = storage::durable_tail::tail_dir_of(table_dir("t"));
    const std::vector<storage::durable_tail::GuardLeg> legs{{held[0]->id(), "", 2}};
    // Writes the guard by hand under the memtable's id, which puts the table in the state of a
    // multi-memtable statement still in progress without having to stop one midway.
    storage::durable_tail::sidecar::write_statement_guard(ctx, tails, held[0]->id(), 1, legs);
    EXPECT_EQ(error_of("ALTER TABLE t ADD COLUMN c INT64 DEFAULT 7"),
              "resource busy: cannot ALTER the column layout of 'main.t' while rows of it wait in memory for a "
              "statement that changes several memtables; retry after it ends");
    // The refusal comes before any change to the definition, so c must not be listed.
    EXPECT_EQ(column_list("t"), (std::vector<std::string>{"a", "b"}));
    // With the guard gone the flush can take the memtable, and the same ALTER TABLE succeeds.
    storage::durable_tail::sidecar::remove_statement_guards(ctx, table_dir("t"), held[0]->id());
    ASSERT_EQ(error_of("ALTER TABLE t ADD COLUMN c INT64 DEFAULT 7"), "ok");
    ASSERT_EQ(error_of("INSERT INTO t VALUES (3, 3, 9)"), "ok");
    EXPECT_EQ(display_rows(run("SELECT a, c FROM t ORDER BY a")), (Rows{{"1", "7"}, {"2", "7"}, {"3", "9"}}));
    // The same answer after a restart shows that the row written under the new layout was
    // recovered whole, with its 9, beside the older rows that read the default.
    open();
    EXPECT_EQ(display_rows(run("SELECT a, c FROM t ORDER BY a")), (Rows{{"1", "7"}, {"2", "7"}, {"3", "9"}}));
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing

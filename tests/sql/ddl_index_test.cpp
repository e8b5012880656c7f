// CREATE INDEX, DROP INDEX and REBUILD UNIQUE INDEX through `Engine::execute`: what SHOW INDEX, SHOW CREATE
// TABLE and the index directory show afterwards, the refusals that change nothing, a failed save that leaves
// all as it was, and index files an earlier statement left behind that a new index of the name must not use.

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "platform/fault.h"
#include "sql/execution/ddl/table/index_ddl.h"
#include "sql/execution/dml_insert/constraint_lock.h"
#include "sql/execution/dml_insert/insert_batch.h"
#include "support/bounded_wait.h"
#include "types/value_order.h"

namespace korvel::sql::execution::engine::testing {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using schema::SecondaryIndexType;

// The unique indexes with files in the table directory, sorted.
std::vector<std::string> indexes_with_files(const fs::path& table_dir) {
    // A missing directory gives an empty list, because `directory_iterator` would throw on it.
    // This lets callers ask about tables that never had a unique index.
    std::vector<std::string> out;
    const fs::path dir = table_dir / "indexes" / "unique";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // One index may own several files that share the part before the first dot, so that part
        // is the index and is listed once. With no dot, `find` gives `npos` and `substr` keeps the
        // whole name.
        const std::string index = name.substr(0, name.find('.'));
        if (std::find(out.begin(), out.end(), index) == out.end()) out.push_back(index);
    }
    // Directory iteration has no fixed order; the tests compare with sorted literals.
    std::sort(out.begin(), out.end());
    return out;
}

// Makes three unique indexes with files: `uk_dev` from the UNIQUE column, and `uk_1` and `uk_2`
// from the two unnamed keys.
constexpr const char* kIndexM =
    "CREATE TABLE m (id INT64 AUTO_INCREMENT, ts TIMESTAMP, dev VARCHAR UNIQUE, v DECIMAL(12,4), UNIQUE KEY (id, "
    "ts), UNIQUE KEY (ts)) CLUSTER BY (dev, ts) HOT BY (ts) INDEX (dev) CLOSE AT '06:15' PARTITION BY MONTH(ts) TTL "
    "(ts, 2592000)";
// Has a primary key but no unique index, so REBUILD has nothing to count here.
constexpr const char* kIndexEv = "CREATE TABLE ev (k VARCHAR NOT NULL, n INT64, PRIMARY KEY (k))";

// Each test starts with an open engine and an empty table `m`. Calling `open()` again in a test
// reopens the same data directory, so what is seen afterwards was read back from disk.
class DdlIndex : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open();
        ASSERT_EQ(error_of(kIndexM), "ok");
    }
    Rows show_index(const std::string& table) { return display_rows(run("SHOW INDEX FROM " + table)); }
    // The text is the second field of the first row; `at` throws if either is missing.
    std::string create_text(const std::string& table) {
        return display_rows(run("SHOW CREATE TABLE " + table)).at(0).at(1);
    }
    // The raw bytes of the catalog file of `main`. Comparing them before and after a refused
    // statement also catches changes that no SHOW statement would print.
    std::string catalog_text() {
        std::ifstream in(catalog_file("main"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path table_dir(const std::string& table) const { return data_ / "main" / table; }
};

TEST_F(DdlIndex, SecondaryIndexShowsInIndexListAndCreateText) {
    ASSERT_EQ(run("CREATE INDEX b1 ON m (v, dev) TYPE minmax").affected_count(), 0u);
    const Rows rows = show_index("m");
    // The secondary index comes last in the list, with one row per column. The second field is "1"
    // here and "0" for a unique index; the fourth counts the columns from 1.
    EXPECT_EQ(std::vector<Rows::value_type>(rows.end() - 2, rows.end()),
              (Rows{{"m", "1", "b1", "1", "v", "MINMAX"}, {"m", "1", "b1", "2", "dev", "MINMAX"}}));
    // The secondary index is not part of the CREATE TABLE statement; it follows as a statement of
    // its own, with the type text in lower case.
    EXPECT_TRUE(create_text("m").ends_with(";\nCREATE INDEX b1 ON m (v, dev) TYPE minmax")) << create_text("m");
    // The kinds by their texts, a missing one being bloom; the catalog file has them after a restart.
    ASSERT_EQ(error_of("CREATE INDEX b2 ON m (ts)"), "ok");
    // `MIN_MAX` and `minmax` name the same kind, and case does not matter.
    ASSERT_EQ(error_of("CREATE INDEX b3 ON m (ts) TYPE MIN_MAX"), "ok");
    ASSERT_EQ(error_of("CREATE INDEX b4 ON m (dev, ts) TYPE SET"), "ok");
    open();
    const auto meta = table_meta("main", "m");
    // The list keeps the order of creation: b1, b2, b3, b4 at positions 0 to 3.
    ASSERT_EQ(meta->secondary_indexes.size(), 4u);
    EXPECT_EQ(meta->secondary_indexes[1].index_type, SecondaryIndexType::Bloom);
    EXPECT_EQ(meta->secondary_indexes[2].index_type, SecondaryIndexType::MinMax);
    EXPECT_EQ(meta->secondary_indexes[3].index_type, SecondaryIndexType::Set);
    // Columns are gathered over all indexes of the kind, in index order: b1 gives v and dev, then
    // b3 adds ts. The bloom index b2 on ts adds nothing here.
    EXPECT_EQ(execution::ddl::table::secondary_index_columns(*meta, SecondaryIndexType::MinMax),
              (std::vector<std::string>{"v", "dev", "ts"}));
    EXPECT_EQ(execution::ddl::table::secondary_index_columns(*meta, SecondaryIndexType::Set),
              (std::vector<std::string>{"dev", "ts"}));
    // Secondary indexes have no files.
    EXPECT_EQ(indexes_with_files(table_dir("m")),
              (std::vector<std::string>{"uk_1", "uk_2", "uk_dev"}));
    // `B3` finds `b3`, so index names are matched without regard to case.
    ASSERT_EQ(run("DROP INDEX B3 ON m").affected_count(), 0u);
    EXPECT_EQ(table_meta("main", "m")->secondary_indexes.size(), 3u);
}

TEST_F(DdlIndex, RefusalsChangeNothing) {
    ASSERT_EQ(error_of("CREATE INDEX b1 ON m (v, dev) TYPE minmax"), "ok");
    // The rename leaves `v` as a former name of `value`, which the two cases on column `v` below
    // depend on.
    ASSERT_EQ(error_of("ALTER TABLE m RENAME COLUMN v TO value"), "ok");
    ASSERT_EQ(error_of("CREATE TABLE t (a INT64)"), "ok");
    // Two equal values, so that a unique index on `a` must fail on the stored rows and not on its
    // definition.
    ASSERT_EQ(error_of("INSERT INTO t VALUES (5), (5)"), "ok");
    // Taken after the setup, so any later difference comes from a statement that should have been
    // refused.
    const std::string before = catalog_text();
    const std::vector<std::string> files_before = indexes_with_files(table_dir("m"));
    struct Case {
        const char* sql;
        const char* error;
    };
    // Secondary and unique indexes share one set of names, compared without case, while the
    // message repeats the name as typed. An unknown type is reported in lower case (`BTree` as
    // 'btree'). Columns are checked even when IF NOT EXISTS meets an existing index: `b1` on `zz`
    // fails instead of passing quietly.
    const Case cases[] = {
        {"CREATE INDEX UK_DEV ON m (ts)", "SQL error: index 'UK_DEV' already exists"},
        {"CREATE UNIQUE INDEX B1 ON m (ts)", "SQL error: index 'B1' already exists"},
        {"CREATE INDEX b9 ON m (ts) TYPE hash", "SQL error: unsupported index type 'hash'; supported types: bloom, minmax, set"},
        {"CREATE INDEX b9 ON m (ts) TYPE BTree", "SQL error: unsupported index type 'btree'; supported types: bloom, minmax, set"},
        {"CREATE INDEX b9 ON m (ts, TS)", "SQL error: duplicate index column 'TS'"},
        {"CREATE INDEX IF NOT EXISTS b1 ON m (zz)", "SQL error: index column 'zz' not found"},
        {"CREATE INDEX b9 ON nosuch (ts)", "SQL error: table 'main.nosuch' does not exist"},
        {"CREATE INDEX b9 ON nodb.m (ts)", "SQL error: database 'nodb' does not exist"},
        // A former name resolves the columns but does not name a column of the record.
        {"CREATE INDEX b9 ON m (v)", "SQL error: index column 'v' not found"},
        {"CREATE UNIQUE INDEX u9 ON m (v)", "SQL error: unique index column 'v' not found"},
        {"CREATE INDEX `a/b` ON m (ts)", "SQL error: invalid index name 'a/b'"},
        {"CREATE UNIQUE INDEX `..` ON m (ts)", "SQL error: invalid index name '..'"},
        {"CREATE UNIQUE INDEX `__korvel.primary_location` ON m (ts)",
         "SQL error: invalid index name '__korvel.primary_location'"},
        // A name whose files would be another unique index's.
        {"CREATE UNIQUE INDEX `uk.dev` ON m (ts)", "SQL error: index 'uk.dev' already exists"},
        {"CREATE UNIQUE INDEX u5 ON t (a)", "SQL error: duplicate unique key 'u5' for table 't': (5)"},
        {"DROP INDEX nope ON m", "SQL error: index 'nope' does not exist"},
        {"DROP INDEX uk_dev ON nosuch", "SQL error: table 'main.nosuch' does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(error_of(c.sql), c.error);
        // Compared after each case, so a change is pinned to the statement that made it.
        EXPECT_EQ(catalog_text(), before);
    }
    EXPECT_EQ(indexes_with_files(table_dir("m")), files_before);
    // The refused `u5` got as far as reading the rows of `t`, yet leaves no files and no record.
    EXPECT_TRUE(indexes_with_files(table_dir("t")).empty());
    EXPECT_TRUE(table_meta("main", "t")->unique_indexes.empty());
    // With IF NOT EXISTS the name alone decides: `b1` covers other columns than (ts), but the
    // statement succeeds and the index stays as it was.
    EXPECT_EQ(run("CREATE INDEX IF NOT EXISTS B1 ON m (ts)").affected_count(), 0u);
    EXPECT_EQ(run("DROP INDEX IF EXISTS nope ON m").affected_count(), 0u);
    EXPECT_EQ(catalog_text(), before);
}

TEST_F(DdlIndex, UniqueIndexChecksTheStoredRowsAndGuardsLaterWrites) {
    ASSERT_EQ(error_of("CREATE TABLE t (a INT64, b VARCHAR)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO t VALUES (1, 'x'), (2, 'y')"), "ok");
    // Made over a table that already has rows, so the keys 1 and 2 must be taken from storage.
    ASSERT_EQ(run("CREATE UNIQUE INDEX ua ON t (a)").affected_count(), 0u);
    EXPECT_EQ(show_index("t"), (Rows{{"t", "0", "ua", "1", "a", "UNIQUE"}}));
    // The 2 was stored before the index existed; the refusal shows that the new index knows it.
    EXPECT_EQ(error_of("INSERT INTO t VALUES (2, 'z')"), "SQL error: duplicate unique key 'ua' for table 't': (2)");
    EXPECT_EQ(error_of("INSERT INTO t VALUES (3, 'z')"), "ok");
    ASSERT_EQ(run("DROP INDEX ua ON t").affected_count(), 0u);
    EXPECT_TRUE(indexes_with_files(table_dir("t")).empty());
    // The same key passes once the index is dropped, so the check goes with the index.
    EXPECT_EQ(error_of("INSERT INTO t VALUES (2, 'w')"), "ok");
}

// A new unique key and an INSERT of a key the table already holds, racing: either the key's check of the
// stored rows sees the INSERT's row and refuses, or the INSERT checks the new key and is refused. The INSERT
// is held where it has read the table (keyless then) and checked nothing, or where its checks passed and
// nothing is written yet, while the key is made.
TEST_F(DdlIndex, ANewUniqueKeyAndAnInsertRacingItNeverBothPass) {
    // The text the INSERT gets when it loses; both DDL forms name the key `u`, so one string
    // serves all rounds.
    const std::string duplicate = "SQL error: duplicate unique key 'u' for table 'r': (1)";
    for (const char* ddl : {"CREATE UNIQUE INDEX u ON r (a)", "ALTER TABLE r ADD UNIQUE KEY u (a)"}) {
        for (const bool before_checks : {true, false}) {
            SCOPED_TRACE(std::string(ddl) + (before_checks ? ", the INSERT held before its checks"
                                                           : ", the INSERT held before its write"));
            // Each round opens the engine with a new injector, so no callback or fault carries
            // over from the round before.
            auto faults = std::make_shared<platform::FaultInjector>();
            open({.files = platform::FileLayer(faults)});
            ASSERT_EQ(error_of("CREATE TABLE r (a INT64, b INT64)"), "ok");
            ASSERT_EQ(error_of("INSERT INTO r VALUES (1, 1)"), "ok");
            // The crash points serve as places to stop the INSERT; nothing crashes here.
            const std::string_view held_at =
                before_checks ? dml_insert::write::kCrashBeforeChecks : dml_insert::write::kCrashBeforeWrite;
            std::atomic<bool> reached{false};
            std::atomic<bool> go{false};
            // Runs on the thread that reaches the step and blocks it there until `go` is set.
            // `reached.exchange(true)` holds only the first arrival, so later statements pass the
            // same step freely. The callback refers to locals of this round and is therefore taken
            // off before they end.
            faults->on_crash_point([&](std::string_view step) {
                if (step != held_at || reached.exchange(true)) return;
                (void)korvel::test::wait_until([&] { return go.load(); }, "the test to let the INSERT go");
            });
            std::string inserted;
            std::string made;
            std::thread inserting([&] {
                Session s{.user = "root", .database = "main"};
                inserted = error_of(s, "INSERT INTO r VALUES (1, 2)");
            });
            // The DDL must not start until the INSERT is held; otherwise it could finish first and
            // there would be no race.
            ASSERT_TRUE(korvel::test::wait_until([&] { return reached.load(); }, "the INSERT to be held"));
            if (before_checks) {
                // The held INSERT blocks nothing the DDL needs, so the DDL can run to its end on
                // this thread. It sees only (1, 1) and succeeds. The INSERT read the table without
                // a key, but must still check the new one when it goes on.
                made = error_of(ddl);
                go = true;
                inserting.join();
                EXPECT_EQ(made, "ok");
                EXPECT_EQ(inserted, duplicate);
            } else {
                // Here the DDL waits for the INSERT, so it needs a thread of its own: run on this
                // one, it would keep `go` from being set.
                std::thread making([&] {
                    Session s{.user = "root", .database = "main"};
                    made = error_of(s, ddl);
                });
                // A counted waiter proves that the DDL has reached the lock while the INSERT still
                // holds it. Letting the INSERT go sooner would leave the order to chance.
                EXPECT_TRUE(korvel::test::wait_until(
                    [] { return dml_insert::constraint_lock_waiters("main", "r") > 0; },
                    "the key's check to wait for the INSERT"));
                go = true;
                inserting.join();
                making.join();
                // The INSERT had passed its checks, so it stands. The key then finds (1, 1) and
                // (1, 2) and refuses.
                EXPECT_EQ(inserted, "ok");
                EXPECT_TRUE(made.starts_with("SQL error: duplicate")) << made;
            }
            // Must come before `reached` and `go` go out of scope, as the callback holds
            // references to them.
            faults->on_crash_point({});
            // Exactly one side won: with the key there is one row with a = 1, without it there are
            // two.
            const bool keyed = made == "ok";
            EXPECT_EQ(display_rows(run("SELECT COUNT(*) FROM r WHERE a = 1")), (Rows{{keyed ? "1" : "2"}}));
            // After reopening, the winner must still hold: the key refuses a third row with a = 1,
            // or there is no key and the row goes in.
            open();
            EXPECT_EQ(error_of("INSERT INTO r VALUES (1, 3)"), keyed ? duplicate : "ok");
            // The data directory outlives the round, and the next one creates `r` again.
            run("DROP TABLE r");
        }
    }
}

// Rows an open transaction wrote are no stored rows a new key's check can see, and its COMMIT checks no key
// it did not know: the key waits for the transaction.
TEST_F(DdlIndex, ANewUniqueKeyWaitsForATransactionHoldingRowsOfTheTable) {
    ASSERT_EQ(error_of("CREATE TABLE r (a INT64, b INT64)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO r VALUES (1, 1)"), "ok");
    // Only the start of the message is compared; the rest is left open.
    const std::string busy = "resource busy: table 'main.r' is pinned by an open transaction";
    for (const char* ddl : {"CREATE UNIQUE INDEX u ON r (a)", "ALTER TABLE r ADD UNIQUE KEY u (a)"}) {
        SCOPED_TRACE(ddl);
        // This session owns the transaction. The `error_of` calls without `s` run outside it, as
        // another client would.
        Session s{.user = "root", .database = "main"};
        ASSERT_EQ(error_of(s, "BEGIN"), "ok");
        ASSERT_EQ(error_of(s, "INSERT INTO r VALUES (1, 2)"), "ok");
        const std::string refused = error_of(ddl);
        EXPECT_TRUE(refused.starts_with(busy)) << refused;
        // Takes (1, 2) back, leaving a = 1 in one row, so the very same DDL now passes.
        ASSERT_EQ(error_of(s, "ROLLBACK"), "ok");
        ASSERT_EQ(error_of(ddl), "ok");
        EXPECT_EQ(error_of(s, "BEGIN"), "ok");
        // A transaction begun after the key was made knows it and is refused at the INSERT, not at
        // COMMIT.
        EXPECT_EQ(error_of(s, "INSERT INTO r VALUES (1, 3)"), "SQL error: duplicate unique key 'u' for table 'r': (1)");
        EXPECT_EQ(error_of(s, "ROLLBACK"), "ok");
        // Frees the name `u` for the second form of the DDL.
        ASSERT_EQ(error_of("DROP INDEX u ON r"), "ok");
    }
    // Only (1, 1) is left: every other row was rolled back or refused.
    EXPECT_EQ(display_rows(run("SELECT COUNT(*) FROM r")), (Rows{{"1"}}));
}

TEST_F(DdlIndex, RebuildCountsTheIndexesItRebuilt) {
    ASSERT_EQ(error_of(kIndexEv), "ok");
    ASSERT_EQ(error_of("INSERT INTO m (ts, dev, v) VALUES ('2026-01-01 00:00:00', 'a', 1.5)"), "ok");
    // The count is of indexes, not rows: one row in `m`, three unique indexes. A named rebuild
    // counts one.
    EXPECT_EQ(run("REBUILD UNIQUE INDEX ON m").affected_count(), 3u);
    EXPECT_EQ(run("REBUILD UNIQUE INDEX UK_2 ON m").affected_count(), 1u);
    EXPECT_EQ(run("REBUILD UNIQUE INDEX ON ev").affected_count(), 0u);
    // The table has a primary key, but its location index is not one that a user can name here.
    EXPECT_EQ(error_of("REBUILD UNIQUE INDEX __korvel_primary_location ON ev"),
              "SQL error: unique index '__korvel_primary_location' does not exist");
    EXPECT_EQ(error_of("REBUILD UNIQUE INDEX ON nosuch"), "SQL error: table 'main.nosuch' does not exist");
    // The rebuilt index still guards the key.
    EXPECT_EQ(error_of("INSERT INTO m (ts, dev, v) VALUES ('2026-01-02 00:00:00', 'a', 2)"),
              "SQL error: duplicate unique key 'uk_dev' for table 'm': (a)");
}

TEST_F(DdlIndex, DropRemovesTheFilesOnlyOnceSaved) {
    ASSERT_EQ(run("DROP INDEX uk_1 ON m").affected_count(), 0u);
    EXPECT_EQ(indexes_with_files(table_dir("m")), (std::vector<std::string>{"uk_2", "uk_dev"}));
    EXPECT_EQ(show_index("m").size(), 4u);

    // A failed save leaves the index listed and its files in place.
    auto faults = std::make_shared<platform::FaultInjector>();
    // Reopened with a fault layer; the engine opened in `SetUp` has none to make fail.
    open({.files = platform::FileLayer(faults)});
    const std::string before = catalog_text();
    // The catalog is saved by renaming a file to `main.json`, so failing that rename fails the
    // save at its last step. A fault serves one statement and is added again before each of those
    // below.
    faults->add({platform::FileOp::Rename, EIO, "main.json"});
    EXPECT_NE(error_of("DROP INDEX uk_2 ON m"), "ok");
    EXPECT_EQ(catalog_text(), before);
    // The table's record must go back as well as the file, or a later save would write the drop
    // after all.
    EXPECT_EQ(table_meta("main", "m")->unique_indexes.size(), 2u);
    EXPECT_EQ(indexes_with_files(table_dir("m")), (std::vector<std::string>{"uk_2", "uk_dev"}));
    // The same for a new index: nothing recorded, no files.
    faults->add({platform::FileOp::Rename, EIO, "main.json"});
    // `m` has no rows, so no duplicate can be the cause of this error; it comes from the failed
    // save.
    EXPECT_NE(error_of("CREATE UNIQUE INDEX u9 ON m (v)"), "ok");
    faults->add({platform::FileOp::Rename, EIO, "main.json"});
    EXPECT_NE(error_of("CREATE INDEX b9 ON m (v)"), "ok");
    EXPECT_EQ(indexes_with_files(table_dir("m")), (std::vector<std::string>{"uk_2", "uk_dev"}));
    // A later save writes none of it.
    ASSERT_EQ(error_of("CREATE INDEX b1 ON m (ts)"), "ok");
    // Read from the file after a save that worked: `uk_2` and `uk_dev`, and `b1` alone as
    // secondary index. Neither `u9` nor `b9` came back with it.
    const auto saved = read_catalog("main").tables.at("m");
    EXPECT_EQ(saved->unique_indexes.size(), 2u);
    EXPECT_EQ(saved->secondary_indexes.size(), 1u);
}

// Files of a name the catalog no longer lists: DROP COLUMN keeps them, and so does a crash after a drop's
// save. An index made again under the name starts from the table's rows, also those written after the old
// index left the catalog.
TEST_F(DdlIndex, NewUniqueIndexIgnoresFilesLeftByAnEarlierOne) {
    struct Case {
        std::string table;
        std::string made_again;
    };
    // Both ways of making a unique index must start afresh; each gets its own table, so the first
    // leaves nothing for the second.
    const Case cases[] = {
        {"t1", "CREATE UNIQUE INDEX kb ON t1 (b)"},
        {"t2", "ALTER TABLE t2 ADD UNIQUE KEY kb (b)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.made_again);
        const std::string t = c.table;
        const auto duplicate = [&](const char* key) {
            return "SQL error: duplicate unique key 'kb' for table '" + t + "': (" + key + ")";
        };
        ASSERT_EQ(error_of("CREATE TABLE " + t + " (a INT64, b VARCHAR, UNIQUE KEY kb (b))"), "ok");
        ASSERT_EQ(error_of("INSERT INTO " + t + " VALUES (1, 'x')"), "ok");
        // Dropping its only column takes `kb` out of the catalog while its files, built from 'x',
        // stay on disk.
        ASSERT_EQ(error_of("ALTER TABLE " + t + " DROP COLUMN b"), "ok");
        EXPECT_TRUE(table_meta("main", t)->unique_indexes.empty());
        EXPECT_EQ(indexes_with_files(table_dir(t)), (std::vector<std::string>{"kb"}));
        ASSERT_EQ(error_of("ALTER TABLE " + t + " ADD COLUMN b VARCHAR"), "ok");
        // A row the files left behind never saw.
        ASSERT_EQ(error_of("INSERT INTO " + t + " VALUES (2, 'w')"), "ok");
        ASSERT_EQ(error_of(c.made_again), "ok");
        // 'w' was written while no key existed, so only an index built from the table's rows can
        // refuse it.
        EXPECT_EQ(error_of("INSERT INTO " + t + " VALUES (3, 'w')"), duplicate("w"));
        // A value no row has still passes, so the new index does not simply refuse everything.
        EXPECT_EQ(error_of("INSERT INTO " + t + " VALUES (4, 'v')"), "ok");
    }
}

// Tests the column lookup alone, without an engine. It accepts a former name, which CREATE INDEX
// on a stored table still refuses.
TEST(IndexColumns, ResolveByCurrentThenFormerNames) {
    std::vector<types::ColumnDef> columns{types::ColumnDef::make("a", types::DataType::Int64),
                                          types::ColumnDef::make("B", types::DataType::Int64)};
    columns[1].previous_names = {"old"};
    struct Case {
        // What is asked for, the positions expected, and the error, null where the lookup should
        // succeed.
        std::vector<std::string> names;
        std::vector<std::size_t> positions;
        const char* error;
    };
    // Positions follow the order asked for, not that of the table: b, A gives 1, 0. Current and
    // former names can meet in one column: `b` and `old` both resolve to position 1, so the second
    // is a duplicate and is named as typed.
    const Case cases[] = {
        {{"b", "A"}, {1, 0}, nullptr},
        {{"OLD"}, {1}, nullptr},
        {{}, {}, "SQL error: index must contain at least one column"},
        {{"a", "zz"}, {}, "SQL error: index column 'zz' not found"},
        {{"b", "old"}, {}, "SQL error: duplicate index column 'old'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.names));
        try {
            EXPECT_EQ(execution::ddl::table::validate_index_columns(columns, c.names), c.positions);
            // Reached only if nothing was thrown, so a case that expects an error fails here.
            EXPECT_EQ(c.error, nullptr);
        } catch (const DbError& e) {
            // Must stop the test before the comparison below, which needs a real string.
            ASSERT_NE(c.error, nullptr);
            EXPECT_EQ(e.display(), c.error);
        }
    }
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing

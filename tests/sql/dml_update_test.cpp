// UPDATE end to end: rows rewritten in memtables and segments (also while a flush moves rows between
// them), the SET list's rules, the touched keys and the keys after the statement, staging limits, a failing
// segment among several, and the entry's refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "dml_test_util.h"
#include "engine_test_util.h"
#include "sql/execution/base/dml_plan.h"
#include "sql/execution/dml_update/execute_update.h"
#include "sql/execution/eval/predicate_mask.h"
#include "sql/execution/dml_update/row_rewrite.h"
#include "sql/parser/parser.h"
#include "sql/parser_test_util.h"
#include "storage/hot_store/manager.h"
#include "storage/index/index_manager.h"
#include "storage/index/rebuild_scan.h"
#include "storage/memtable/store.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment_manager/manager_core.h"

extern char** environ;

namespace korvel::sql::execution::engine::testing {
namespace {

namespace dml_update = execution::dml_update;
namespace dml_delete = execution::dml_delete;
namespace txn_dml = execution::txn_dml;
namespace change_events = execution::change_events;

class DmlUpdate : public DmlEngineTest {
  protected:
    void keyed_table(const std::string& name = "t") {
        run("CREATE TABLE " + name + " (id INT64 PRIMARY KEY, k INT64, v FLOAT64, s VARCHAR, UNIQUE KEY us (s))");
    }
    // Rows id in [from, to) with k = id % 5, v = id and s = "s<id>", 4000 to a statement.
    void insert_rows(const std::string& table, std::int64_t from, std::int64_t to) {
        for (std::int64_t start = from; start < to; start += 4000) {
            std::string sql = "INSERT INTO " + table + " VALUES ";
            for (std::int64_t id = start; id < std::min(to, start + 4000); ++id) {
                if (id != start) sql += ", ";
                sql += "(" + std::to_string(id) + ", " + std::to_string(id % 5) + ", " + std::to_string(id) + ", 's" +
                       std::to_string(id) + "')";
            }
            run(sql);
        }
    }
    std::uint64_t updated(const std::string& sql) { return run(sql).affected_count(); }
    bool primary_location_cached(const std::string& table) {
        return engine_->index_manager()->cached_state("main", table, "__korvel_primary_location").has_value();
    }
};

TEST_F(DmlUpdate, RewritesMatchesInMemtablesAndSegmentsForGood) {
    keyed_table();
    insert_rows("t", 1, 11);
    seal("t");
    insert_rows("t", 11, 21);
    EXPECT_EQ(updated("UPDATE t SET v = 1.5 WHERE k = 3"), 4u);  // 3 and 8 flushed, 13 and 18 buffered
    EXPECT_EQ(ints("SELECT id FROM t WHERE v = 1.5"), (std::vector<std::int64_t>{3, 8, 13, 18}));
    EXPECT_EQ(count("t"), 20);
    EXPECT_EQ(texts("SELECT s FROM t WHERE v = 1.5"), (std::vector<std::string>{"s13", "s18", "s3", "s8"}));
    // No statement journal is left beside a segment once the statement committed.
    for (const auto& [path, bytes] : files_of("t")) EXPECT_FALSE(path.ends_with(".dat.del")) << path;
    EXPECT_EQ(updated("UPDATE t SET v = 2 WHERE k = 9"), 0u);

    open_small();
    EXPECT_EQ(ints("SELECT id FROM t WHERE v = 1.5"), (std::vector<std::int64_t>{3, 8, 13, 18}));
    EXPECT_EQ(count("t"), 20);
    // A row deleted in its segment is neither found nor written again.
    ASSERT_EQ(run("DELETE FROM t WHERE id = 4").affected_count(), 1u);
    seal("t");
    EXPECT_EQ(updated("UPDATE t SET v = 77 WHERE k = 4"), 3u);
    EXPECT_EQ(ints("SELECT id FROM t WHERE v = 77"), (std::vector<std::int64_t>{9, 14, 19}));
    EXPECT_EQ(count("t"), 19);
    EXPECT_EQ(updated("UPDATE t SET v = 0"), 19u);
    EXPECT_EQ(count("t", "v = 0"), 19);
}

TEST_F(DmlUpdate, TheSetListIsEvaluatedOnceByItsRules) {
    keyed_table();
    insert_rows("t", 1, 6);
    seal("t");
    insert_rows("t", 6, 11);
    struct Case {
        const char* sql;
        const char* error;  // nullptr: succeeds
        const char* check;  // a query answering 1 after it
    };
    const std::vector<Case> cases = {
        {"UPDATE t SET v = 1, v = 2 WHERE id = 1", nullptr, "SELECT count(*) FROM t WHERE id = 1 AND v = 1"},
        {"UPDATE t SET v = 3, v = 1/0 WHERE id = 6", nullptr, "SELECT count(*) FROM t WHERE id = 6 AND v = 3"},
        {"UPDATE t SET V = 4 WHERE ID = 2", nullptr, "SELECT count(*) FROM t WHERE id = 2 AND v = 4"},
        {"UPDATE t SET v = 1, nosuch = 2", "SQL error: unknown column 'nosuch' in SET clause", nullptr},
        {"UPDATE t SET id = NULL WHERE id = 999", "SQL error: column 'id' cannot be NULL", nullptr},
        {"UPDATE t SET v = 'x'", "", nullptr},
        {"UPDATE t SET v = (SELECT max(id) FROM t) WHERE id = 7", nullptr,
         "SELECT count(*) FROM t WHERE id = 7 AND v = 10"},
        {"UPDATE t SET s = NULL WHERE id = 3", nullptr, "SELECT count(*) FROM t WHERE id = 3 AND s IS NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const std::string got = error_of(c.sql);
        if (c.error == nullptr) {
            EXPECT_EQ(got, "ok");
        } else if (*c.error == '\0') {
            EXPECT_NE(got, "ok");
        } else {
            EXPECT_EQ(got, c.error);
        }
        if (c.check) {
            EXPECT_EQ(ints(c.check), std::vector<std::int64_t>{1});
        }
    }
    // A failed SET list changed nothing.
    EXPECT_EQ(count("t", "v = 1"), 1);

    // A former name updates the renamed column, in the segment and in a memtable still under the old name.
    run("ALTER TABLE t RENAME COLUMN v TO w");
    EXPECT_EQ(updated("UPDATE t SET v = 88 WHERE id = 4 OR id = 9"), 2u);
    EXPECT_EQ(ints("SELECT id FROM t WHERE w = 88"), (std::vector<std::int64_t>{4, 9}));
    EXPECT_EQ(updated("UPDATE t SET w = 55 WHERE v = 88"), 2u);
    EXPECT_EQ(count("t", "w = 55"), 2);
    EXPECT_EQ(count("t"), 10);
}

// A memtable written under another layout than the catalog's is aligned before it is matched: the WHERE
// clause and the SET values meet the columns they name, not the ones at the same places.
TEST_F(DmlUpdate, AMemtableOfAnotherLayoutIsAlignedBeforeItIsMatched) {
    run("CREATE TABLE t (id INT64 PRIMARY KEY, k INT64, v FLOAT64, s VARCHAR)");
    run("INSERT INTO t VALUES (1, 11, 1.0, 's1'), (2, 12, 2.0, 's2')");
    // The catalog as after a reorder with an added column: (id, s, v, w, k).
    const std::vector<types::ColumnDef> table = table_meta("main", "t")->columns;
    std::vector<types::ColumnDef> layout = {table[0], table[3], table[2],
                                            types::ColumnDef::make("w", types::DataType::Int64), table[1]};
    const eval::BoundPredicate where(parser::testing::expr_of("k = 12 AND w IS NULL"), layout);
    const txn_dml::DmlPlan plan = txn_dml::plan_dml(*engine_, "main", "t", nullptr);
    dml_update::AssignmentMap set{{2, types::ScalarValue::float64(9.5)}, {3, types::ScalarValue::int64(5)}};
    dml_update::StatementBudget budget = dml_update::statement_budget();
    dml_delete::IndexKeyTracker tracker(plan, layout);
    change_events::ChangeEventCollector events = change_events::new_collector("update", "main", "t");
    std::uint64_t matched = 0;
    dml_update::UpdateStaging staging{.assignments = set,
                                      .predicate = &where,
                                      .budget = budget,
                                      .tracker = tracker,
                                      .matched_rows = matched,
                                      .change_events = false,
                                      .events = events};
    std::vector<dml_update::MemtableUpdate> updates;
    dml_update::stage_memtable_updates(*engine_, "main", "t", layout, 0, std::nullopt, staging, updates);
    EXPECT_EQ(matched, 1u);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].positions, std::vector<std::uint32_t>{1});
    const types::RecordBatch& b = *updates[0].updated;
    ASSERT_EQ(b.columns().size(), 5u);
    for (std::size_t c = 0; c < layout.size(); ++c) EXPECT_EQ(b.schema().columns[c].name, layout[c].name);
    const std::vector<std::string> row = {"2", "s2", "9.5", "5", "12"};
    for (std::size_t c = 0; c < row.size(); ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(types::value_order::display_text(b.columns()[c].scalar(1)), row[c]);
    }
    EXPECT_EQ(types::value_order::display_text(b.columns()[2].scalar(0)), "1");
    EXPECT_GT(budget.charged, 0u);
    // Staged only: the memtable still answers as it was.
    EXPECT_EQ(count("t", "v = 9.5"), 0);
}

TEST_F(DmlUpdate, ThePartitionColumnIsRefusedAndAFixedPartitionUpdates) {
    run("CREATE TABLE pt (p INT64, x INT64) PARTITION BY p");
    run("INSERT INTO pt VALUES (1, 10), (2, 20), (1, 11)");
    seal("pt");
    run("INSERT INTO pt VALUES (1, 12), (2, 21)");
    EXPECT_EQ(error_of("UPDATE pt SET x = 0, P = 2 WHERE x = 10"),
              "SQL error: updating partition key 'p' is not supported; use DELETE followed by INSERT");
    EXPECT_EQ(updated("UPDATE pt SET x = 0 WHERE p = 1"), 3u);
    EXPECT_EQ(ints("SELECT x FROM pt"), (std::vector<std::int64_t>{0, 0, 0, 20, 21}));
    EXPECT_EQ(ints("SELECT p FROM pt WHERE x = 0"), (std::vector<std::int64_t>{1, 1, 1}));

    // Renamed, the column is refused under its new name too: a buffered row rewritten in place would stay
    // in partition 1 and go with it. The message names the partition key as the table stores it.
    run("ALTER TABLE pt RENAME COLUMN p TO q");
    for (const char* sql : {"UPDATE pt SET q = 2 WHERE x = 0", "UPDATE pt SET Q = 2, x = 5", "UPDATE pt SET p = 2"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(error_of(sql), "SQL error: updating partition key 'p' is not supported; use DELETE followed by INSERT");
    }
    run("ALTER TABLE pt DROP PARTITION \"1\"");
    EXPECT_EQ(ints("SELECT x FROM pt"), (std::vector<std::int64_t>{20, 21}));
}

TEST_F(DmlUpdate, TouchedKeysStayUnique) {
    keyed_table();
    insert_rows("t", 1, 6);
    seal("t");
    insert_rows("t", 6, 11);
    struct Case {
        const char* sql;
        const char* error;
    };
    const std::vector<Case> cases = {
        // Two rows given one value: both in the segment, both buffered, one of each.
        {"UPDATE t SET s = 'z' WHERE id = 1 OR id = 2", "SQL error: duplicate unique key 'us' for table 't': (z)"},
        {"UPDATE t SET s = 'z' WHERE id = 6 OR id = 7", "SQL error: duplicate unique key 'us' for table 't': (z)"},
        {"UPDATE t SET s = 'z' WHERE id = 1 OR id = 7", "SQL error: duplicate unique key 'us' for table 't': (z)"},
        // A value another row keeps, wherever that row is.
        {"UPDATE t SET s = 's2' WHERE id = 7", "SQL error: duplicate unique key 'us' for table 't': (s2)"},
        {"UPDATE t SET s = 's8' WHERE id = 1", "SQL error: duplicate unique key 'us' for table 't': (s8)"},
        {"UPDATE t SET id = 2 WHERE id = 9", "SQL error: duplicate unique key 'PRIMARY' for table 't': (2)"},
        {"UPDATE t SET id = 8 WHERE id = 3", "SQL error: duplicate unique key 'PRIMARY' for table 't': (8)"},
        // A row keeping its own key, and NULL keys, conflict with nothing.
        {"UPDATE t SET s = 's3', v = 0 WHERE id = 3", nullptr},
        {"UPDATE t SET s = 's8' WHERE id = 8", nullptr},
        {"UPDATE t SET s = NULL WHERE id = 4 OR id = 10", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(error_of(c.sql), c.error ? c.error : "ok");
    }
    EXPECT_EQ(count("t"), 10);
    EXPECT_EQ(count("t", "s = 'z'"), 0);

    // Two segment rows trade their values through a third, each step checked against the other.
    seal("t");
    for (const char* sql : {"UPDATE t SET s = 'tmp' WHERE id = 1", "UPDATE t SET s = 's1' WHERE id = 2",
                            "UPDATE t SET s = 's2' WHERE id = 1"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(error_of(sql), "ok");
        seal("t");
    }
    EXPECT_EQ(ints("SELECT id FROM t WHERE s = 's1'"), std::vector<std::int64_t>{2});
    EXPECT_EQ(ints("SELECT id FROM t WHERE s = 's2'"), std::vector<std::int64_t>{1});
}

// A rewritten row keeps the keys the SET list does not change: they must still refuse a duplicate, also
// when the row moved out of its segment.
TEST_F(DmlUpdate, KeysKeptByTheStatementStillRefuseDuplicates) {
    keyed_table();
    insert_rows("t", 1, 6);
    seal("t");
    insert_rows("t", 6, 11);
    ASSERT_EQ(updated("UPDATE t SET v = 2 WHERE id = 1"), 1u);
    EXPECT_EQ(error_of("INSERT INTO t VALUES (1, 0, 0, 'fresh')"), "SQL error: duplicate primary key for table 't'");
    EXPECT_NE(error_of("INSERT INTO t VALUES (100, 0, 0, 's1')"), "ok");
    ASSERT_EQ(updated("UPDATE t SET v = 3 WHERE id = 7"), 1u);
    EXPECT_NE(error_of("INSERT INTO t VALUES (7, 0, 0, 'fresh')"), "ok");
    // A changed key frees the old one and holds the new one.
    ASSERT_EQ(updated("UPDATE t SET id = 50, s = 'n50' WHERE id = 2 OR id = 0"), 1u);
    ASSERT_EQ(updated("UPDATE t SET id = 60 WHERE id = 8"), 1u);
    EXPECT_EQ(error_of("INSERT INTO t VALUES (2, 0, 0, 's2'), (8, 0, 0, 'x8')"), "ok");
    EXPECT_NE(error_of("INSERT INTO t VALUES (50, 0, 0, 'y')"), "ok");
    EXPECT_NE(error_of("INSERT INTO t VALUES (60, 0, 0, 'y')"), "ok");
    EXPECT_NE(error_of("INSERT INTO t VALUES (61, 0, 0, 'n50')"), "ok");
    open_small();
    EXPECT_EQ(error_of("INSERT INTO t VALUES (1, 0, 0, 'fresh')"), "SQL error: duplicate primary key for table 't'");
    EXPECT_EQ(count("t"), 12);
}

TEST_F(DmlUpdate, TheKeyTrackingCapSwitchesToInvalidationAndKeysStayEnforced) {
    keyed_table("big");
    insert_rows("big", 0, 70000);
    engine_->flush_table_buffers("main", "big");
    common::log::ScopedCapture capture;
    EXPECT_EQ(updated("UPDATE big SET v = -1"), 70000u);
    EXPECT_TRUE(capture.sink().contains("UPDATE fell back to unique-index snapshot invalidation"));
    EXPECT_FALSE(primary_location_cached("big"));
    EXPECT_EQ(count("big", "v = -1"), 70000);
    EXPECT_NE(error_of("INSERT INTO big VALUES (7, 0, 0, 'fresh')"), "ok");
    EXPECT_NE(error_of("INSERT INTO big VALUES (70000, 0, 0, 's69999')"), "ok");
    EXPECT_EQ(error_of("INSERT INTO big VALUES (70000, 0, 0, 'fresh')"), "ok");
}

// With no index to answer, the key check scans the table: a flush publishing while it takes the segments
// and the memtable rows moves none of them out of its sight.
TEST_F(DmlUpdate, AKeyCheckByScanMissesNoRowAFlushMovesMeanwhile) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open_small({.files = platform::FileLayer(faults)});
    keyed_table();
    insert_rows("t", 0, 10);
    bool flushed = false;
    faults->on_crash_point([&](std::string_view step) {
        if (step != storage::index::constraints::kRebuildAfterInputs || flushed) return;
        flushed = true;
        engine_->flush_table_buffers("main", "t");
    });
    engine_->index_manager()->invalidate_primary_location("main", "t");
    EXPECT_EQ(error_of("INSERT INTO t VALUES (5, 0, 0, 'fresh')"),
              "SQL error: duplicate unique key '__korvel_primary_location' for table 't': (5)");
    EXPECT_TRUE(flushed);
    EXPECT_EQ(count("t"), 10);
}

// The third of five segment rewrites fails: the first two get their bitmaps back, the last two are never
// written, the new versions are rolled back, and what the table derived is rebuilt from the data.
TEST_F(DmlUpdate, AFlushBetweenItsClaimAndItsSegmentIsWaitedFor) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open_small({.files = platform::FileLayer(faults)});
    keyed_table();
    insert_rows("t", 0, 10);
    EXPECT_EQ(during_held_flush(*engine_, *faults, "t", [&] { return updated("UPDATE t SET k = 9"); }), 10u);
    EXPECT_EQ(count("t"), 10);
    EXPECT_EQ(count("t", "k = 9"), 10);
}

TEST_F(DmlUpdate, AFailedSegmentPutsTheOthersBackAndInvalidatesIndexes) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open_small({.files = platform::FileLayer(faults)});
    keyed_table();
    for (std::int64_t s = 0; s < 5; ++s) {
        insert_rows("t", s * 10, s * 10 + 10);
        seal("t");
    }
    const std::vector<fs::path> segments = segment_files("t");
    ASSERT_EQ(segments.size(), 5u);
    std::map<std::string, std::string> before = files_of("t");
    // A failure before anything is written leaves the cached indexes alone.
    EXPECT_NE(error_of("INSERT INTO t VALUES (1, 0, 0, 'x')"), "ok");
    ASSERT_TRUE(primary_location_cached("t"));
    EXPECT_EQ(error_of("UPDATE t SET s = 's1' WHERE id = 2"), "SQL error: duplicate unique key 'us' for table 't': (s1)");
    EXPECT_TRUE(primary_location_cached("t"));

    faults->add({platform::FileOp::Write, EIO, segments[2].stem().string(), 0, 0});
    EXPECT_NE(error_of("UPDATE t SET v = -1 WHERE k = 3"), "ok");
    faults->clear();
    EXPECT_FALSE(primary_location_cached("t"));
    EXPECT_EQ(count("t", "v = -1"), 0);
    EXPECT_EQ(count("t"), 50);
    const std::map<std::string, std::string> after = files_of("t");
    for (std::size_t i = 3; i < 5; ++i) EXPECT_EQ(after.at(segments[i].string()), before.at(segments[i].string()));
    EXPECT_NE(error_of("INSERT INTO t VALUES (3, 0, 0, 'x')"), "ok");
    EXPECT_EQ(updated("UPDATE t SET v = -1 WHERE k = 3"), 10u);
    open_small();
    EXPECT_EQ(count("t", "v = -1"), 10);
    EXPECT_EQ(count("t"), 50);
}

// What the table derived from its rows (the resident store, every index snapshot) is thrown away once a
// failing statement has written something, and kept when it failed before.
TEST_F(DmlUpdate, AFailureAfterTheFirstWriteDropsTheResidentStoreAndEveryIndex) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open_small({.files = platform::FileLayer(faults)});
    run("CREATE TABLE h (ts TIMESTAMP, id INT64 PRIMARY KEY, v INT64, s VARCHAR, UNIQUE KEY us (s)) HOT BY (ts) INDEX (id)");
    for (int seg = 0; seg < 2; ++seg) {
        std::string sql = "INSERT INTO h VALUES ";
        for (int id = seg * 10; id < seg * 10 + 10; ++id) {
            sql += (id % 10 ? ", (" : "(") + std::string("'2024-01-01 00:00:0") + std::to_string(id % 10) + "', " +
                   std::to_string(id) + ", 0, 's" + std::to_string(id) + "')";
        }
        run(sql);
        seal("h");
    }
    // Both indexes loaded by the checks of refused inserts.
    EXPECT_NE(error_of("INSERT INTO h VALUES ('2024-01-01 00:00:00', 1, 0, 'fresh')"), "ok");
    EXPECT_NE(error_of("INSERT INTO h VALUES ('2024-01-01 00:00:00', 100, 0, 's1')"), "ok");
    const auto cached = [&](const char* index) {
        return engine_->index_manager()->cached_state("main", "h", index).has_value();
    };
    ASSERT_TRUE(cached("__korvel_primary_location"));
    ASSERT_TRUE(cached("us"));
    ASSERT_FALSE(engine_->hot_store()->is_stale("main", "h"));

    EXPECT_EQ(error_of("UPDATE h SET s = 's1' WHERE id = 12"), "SQL error: duplicate unique key 'us' for table 'h': (s1)");
    EXPECT_TRUE(cached("__korvel_primary_location"));
    EXPECT_TRUE(cached("us"));
    EXPECT_FALSE(engine_->hot_store()->is_stale("main", "h"));

    faults->add({platform::FileOp::Write, EIO, segment_files("h").at(1).stem().string(), 0, 0});
    EXPECT_NE(error_of("UPDATE h SET v = 1, s = 'n' WHERE id = 12"), "ok");
    faults->clear();
    EXPECT_FALSE(cached("__korvel_primary_location"));
    EXPECT_FALSE(cached("us"));
    EXPECT_TRUE(engine_->hot_store()->is_stale("main", "h"));
    EXPECT_EQ(count("h", "v = 1"), 0);
    EXPECT_EQ(ints("SELECT id FROM h WHERE s = 's12'"), std::vector<std::int64_t>{12});
    EXPECT_NE(error_of("INSERT INTO h VALUES ('2024-01-01 00:00:00', 101, 0, 's12')"), "ok");
}

TEST_F(DmlUpdate, TheEntryRefusesStandbysAndPinnedTables) {
    keyed_table();
    insert_rows("t", 1, 11);
    seal("t");
    const std::string pinned = "resource busy: table 'main.t' is pinned by an open transaction; retry after it commits "
                               "or rolls back";
    const std::vector<std::uint8_t> bitmap(2, 0);
    const std::vector<std::uint64_t> positions{0};
    engine_->txn_mutations()->record_segment_deletes(77, "main", "t", std::nullopt, segment_files("t").at(0), bitmap,
                                                     positions);
    EXPECT_EQ(error_of("UPDATE t SET v = 0 WHERE k = 1"), pinned);
    engine_->txn_mutations()->discard_txn(77);

    engine_->set_read_only();
    const std::vector<parser::Statement> parsed = parser::parse_sql("UPDATE t SET v = 0");
    const parser::Statement::Update& update = *parsed.at(0).as_if<parser::Statement::Update>();
    try {
        dml_update::execute_update(*engine_, "main", "t", update.assignments, nullptr, 0, 0);
        ADD_FAILURE() << "updated on a standby";
    } catch (const DbError& e) {
        EXPECT_EQ(e.display(), "SQL error: server is running as a replication standby and is read-only");
    }
    // Refused before planning: a table that is not there, or a SET list that would fail, gives the same.
    const std::vector<parser::Statement> bad = parser::parse_sql("UPDATE t SET nosuch = 1");
    const parser::Statement::Update& unknown = *bad.at(0).as_if<parser::Statement::Update>();
    for (const char* table : {"t", "nosuch"}) {
        SCOPED_TRACE(table);
        try {
            dml_update::execute_update(*engine_, "main", table, unknown.assignments, nullptr, 0, 0);
            ADD_FAILURE() << "updated on a standby";
        } catch (const DbError& e) {
            EXPECT_EQ(e.display(), "SQL error: server is running as a replication standby and is read-only");
        }
    }
    EXPECT_EQ(count("t", "v = 0"), 0);
}

// The budget is read once per process: these run in a copy of this test binary started with the variable set.
constexpr const char* kBudgetChild = "KORVEL_UPDATE_BUDGET_CHILD";

TEST_F(DmlUpdate, BudgetChildWideUpdatesFailAndChangeNothing) {
    if (std::getenv(kBudgetChild) == nullptr) GTEST_SKIP() << "runs in the child of BudgetIsEnforcedBeforeAnyChange";
    ASSERT_EQ(storage::memtable::txn_mutations::mutation_budget_bytes(), 20000u);
    run("CREATE TABLE plain (id INT64, k INT64, v FLOAT64)");
    for (std::int64_t s = 0; s < 3; ++s) {
        std::string sql = "INSERT INTO plain VALUES ";
        for (std::int64_t id = s * 1000; id < s * 1000 + 1000; ++id) {
            sql += (id == s * 1000 ? "(" : ", (") + std::to_string(id) + ", " + std::to_string(id % 2) + ", 0)";
        }
        run(sql);
        seal("plain");
    }
    const auto files = files_of("plain");
    const std::string error = error_of("UPDATE plain SET v = 1 WHERE k = 1");
    EXPECT_TRUE(error.starts_with("resource busy: DML statement staging exceeded the mutation budget (")) << error;
    EXPECT_TRUE(error.ends_with(" > 20000 bytes); narrow the statement")) << error;
    EXPECT_EQ(files_of("plain"), files);
    EXPECT_EQ(count("plain", "v = 1"), 0);
    EXPECT_EQ(updated("UPDATE plain SET v = 1 WHERE id < 10"), 10u);
}

TEST(DmlUpdateBudget, BudgetIsEnforcedBeforeAnyChange) {
    if (std::getenv(kBudgetChild) != nullptr) GTEST_SKIP();
    expect_budget_child_passes("DmlUpdate.BudgetChildWideUpdatesFailAndChangeNothing", "20000", kBudgetChild);
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing

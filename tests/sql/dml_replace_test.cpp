// REPLACE through `Engine::execute`: answers and stored rows across memtables, segments and a reopen, the
// in-statement supersession on either key, the index withdrawals, NULL keys, tables without keys, the
// refusals, the checkpoint flush of large memtables and the statement's profile.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "dml_test_util.h"
#include "engine_test_util.h"
#include "sql/execution/replace/replace_profile.h"
#include "sql/execution/replace/replace_core.h"
#include "storage/index/index_manager.h"
#include "storage/memtable/store.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"
#include "support/bounded_wait.h"

namespace korvel::sql::execution::engine::testing {
namespace {

namespace evlog = common::log;
using dml_insert::ReplaceProfile;

class DmlReplace : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open();
    }
    std::vector<std::vector<std::string>> rows_of(const std::string& sql) { return display_rows(run(sql)); }
    std::int64_t row_count(const std::string& table) { return table_meta("main", table)->row_count; }
    // "INSERT INTO t VALUES (first, 'v<first>'), ..." over [first, end).
    static std::string values(std::string_view verb, std::int64_t first, std::int64_t end) {
        std::string sql = std::string(verb) + " INTO t VALUES ";
        for (std::int64_t id = first; id < end; ++id) {
            sql += (id == first ? "(" : ", (") + std::to_string(id) + ", 'v" + std::to_string(id) + "')";
        }
        return sql;
    }
    // Every event of the message, in order.
    static std::vector<evlog::Event> events_of(const evlog::CaptureSink& sink, std::string_view message) {
        std::vector<evlog::Event> out;
        for (const evlog::Event& e : sink.events()) {
            if (e.message == message) out.push_back(e);
        }
        return out;
    }
    void pin_table(std::uint64_t txn) {
        const std::uint8_t bitmap[] = {1};
        const std::uint64_t positions[] = {0};
        engine_->txn_mutations()->record_segment_deletes(txn, "main", "t", std::nullopt, data_ / "none.seg", bitmap,
                                                         positions);
    }
};

TEST_F(DmlReplace, LaterRowsAndReplacedRowsAreCountedAndOneRowPerKeyStays) {
    run("CREATE TABLE t (id INT64 PRIMARY KEY, v VARCHAR)");
    EXPECT_EQ(run("REPLACE INTO t VALUES (1, 'a'), (1, 'b')").affected_count(), 3u);
    EXPECT_EQ(rows_of("SELECT id, v FROM t"), (std::vector<std::vector<std::string>>{{"1", "b"}}));
    // The stored row is in a memtable.
    EXPECT_EQ(run("REPLACE INTO t VALUES (1, 'c')").affected_count(), 2u);
    EXPECT_EQ(rows_of("SELECT id, v FROM t"), (std::vector<std::vector<std::string>>{{"1", "c"}}));
    EXPECT_EQ(row_count("t"), 1);

    // Now in a segment.
    run("FLUSH TABLE t");
    EXPECT_EQ(run("REPLACE INTO t VALUES (1, 'd'), (2, 'e')").affected_count(), 3u);
    EXPECT_EQ(rows_of("SELECT id, v FROM t ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"1", "d"}, {"2", "e"}}));
    EXPECT_EQ(row_count("t"), 2);

    open();
    EXPECT_EQ(rows_of("SELECT id, v FROM t ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"1", "d"}, {"2", "e"}}));
    EXPECT_EQ(row_count("t"), 2);
    EXPECT_EQ(run("REPLACE INTO t VALUES (2, 'f')").affected_count(), 2u);
    run("FLUSH TABLE t");
    open();
    EXPECT_EQ(rows_of("SELECT id, v FROM t ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"1", "d"}, {"2", "f"}}));
    EXPECT_EQ(row_count("t"), 2);
}

TEST_F(DmlReplace, EitherKeySupersedesAndStoredRowsGoOnTheUniqueKeyToo) {
    run("CREATE TABLE t (id INT64 PRIMARY KEY, v VARCHAR, UNIQUE KEY u (v))");
    // (1, 'x') falls to (2, 'x') on u, which falls to (2, 'y') on the primary key.
    EXPECT_EQ(run("REPLACE INTO t VALUES (1, 'x'), (2, 'x'), (2, 'y')").affected_count(), 5u);
    EXPECT_EQ(rows_of("SELECT id, v FROM t"), (std::vector<std::vector<std::string>>{{"2", "y"}}));

    run("INSERT INTO t VALUES (5, 'q'), (6, 'r')");
    run("FLUSH TABLE t");
    // One new row takes two stored rows, one by each key.
    EXPECT_EQ(run("REPLACE INTO t VALUES (5, 'r')").affected_count(), 3u);
    EXPECT_EQ(rows_of("SELECT id, v FROM t ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"2", "y"}, {"5", "r"}}));
    EXPECT_EQ(row_count("t"), 2);
    // The unique key's index still knows 'y' belongs to 2.
    EXPECT_NE(error_of("INSERT INTO t VALUES (7, 'y')"), "ok");
}

// The replaced segment rows are withdrawn from the index states the statement found cached, not from
// states loaded again (a full reload of every index of the table), and the delta files hold the same
// withdrawals for a restart.
TEST_F(DmlReplace, ReplacedRowsAreWithdrawnFromTheCachedIndexStatesAndTheirFiles) {
    namespace index = storage::index;
    const std::string pk(index::index_manager::kPrimaryLocationIndex);
    const auto scalar = [](std::int64_t id) { return types::ScalarValue::int64(id); };
    run("CREATE TABLE t (id INT64 PRIMARY KEY, v VARCHAR, UNIQUE KEY u (v))");
    run(values("INSERT", 1, 21));
    run("FLUSH TABLE t");
    // Brings both indexes into use.
    EXPECT_EQ(run("REPLACE INTO t VALUES (100, 'v100')").affected_count(), 1u);
    index::IndexManager& indexes = *engine_->index_manager();
    const std::vector<index::KeyTuple> keys = {{scalar(5)}, {scalar(6)}};
    const std::optional<std::vector<index::RowLocation>> stored = indexes.lookup_locations("main", "t", pk, keys);
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), 2u);
    const std::optional<index::StatePtr> primary = indexes.cached_state("main", "t", pk);
    const std::optional<index::StatePtr> unique = indexes.cached_state("main", "t", "u");
    ASSERT_TRUE(primary && unique);

    // 5 goes by the primary key, 6 by u.
    EXPECT_EQ(run("REPLACE INTO t VALUES (5, 'v6')").affected_count(), 3u);
    const auto withdrawn = [&](const index::StatePtr& state) {
        std::shared_lock lock(state->delta_lock());
        for (const index::RowLocation& l : *stored) {
            if (!state->delta().deleted_locations.contains(l)) return false;
        }
        return true;
    };
    for (const auto& [name, before] : {std::pair{pk, *primary}, std::pair{std::string("u"), *unique}}) {
        SCOPED_TRACE(name);
        const std::optional<index::StatePtr> now = indexes.cached_state("main", "t", name);
        ASSERT_TRUE(now.has_value());
        EXPECT_EQ(now->get(), before.get());
        EXPECT_TRUE(withdrawn(*now));
    }
    EXPECT_EQ(indexes.lookup_locations("main", "t", pk, keys), std::vector<index::RowLocation>{});
    EXPECT_NE(error_of("INSERT INTO t VALUES (5, 'z')"), "ok");
    EXPECT_NE(error_of("INSERT INTO t VALUES (31, 'v6')"), "ok");

    open();
    for (const std::string& name : {pk, std::string("u")}) {
        SCOPED_TRACE(name);
        const std::optional<index::StatePtr> loaded = engine_->index_manager()->load_state("main", "t", name);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_TRUE(withdrawn(*loaded));
    }
    EXPECT_NE(error_of("INSERT INTO t VALUES (5, 'z')"), "ok");
    EXPECT_NE(error_of("INSERT INTO t VALUES (31, 'v6')"), "ok");
    EXPECT_EQ(rows_of("SELECT id, v FROM t WHERE id IN (5, 6) ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"5", "v6"}}));
}

// The keys of the rows a REPLACE removed that none of its new rows took are free again, also after a
// restart: the entries an INSERT published for them while they sat in a memtable name no location, so only
// a withdrawal by key frees them.
TEST_F(DmlReplace, KeysOfReplacedRowsThatNoNewRowTookAreFreeAgain) {
    run("CREATE TABLE t (id INT64 PRIMARY KEY, v VARCHAR, UNIQUE KEY u (v))");
    run("INSERT INTO t VALUES (5, 'v5'), (6, 'v6')");
    run("FLUSH TABLE t");
    // Takes 5 by the primary key and 6 by u: 'v5' and the id 6 are nobody's now.
    EXPECT_EQ(run("REPLACE INTO t VALUES (5, 'v6')").affected_count(), 3u);
    // The keys the new row took stay taken.
    EXPECT_NE(error_of("INSERT INTO t VALUES (5, 'x')"), "ok");
    EXPECT_NE(error_of("INSERT INTO t VALUES (7, 'v6')"), "ok");
    EXPECT_EQ(error_of("INSERT INTO t VALUES (6, 'v5')"), "ok");
    EXPECT_EQ(rows_of("SELECT id, v FROM t ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"5", "v6"}, {"6", "v5"}}));
}

TEST_F(DmlReplace, KeysOfReplacedRowsStayFreeAfterARestart) {
    run("CREATE TABLE t (id INT64 PRIMARY KEY, v VARCHAR, UNIQUE KEY u (v))");
    run("INSERT INTO t VALUES (5, 'v5'), (6, 'v6')");
    run("FLUSH TABLE t");
    EXPECT_EQ(run("REPLACE INTO t VALUES (5, 'v6')").affected_count(), 3u);
    open();
    EXPECT_NE(error_of("INSERT INTO t VALUES (5, 'x')"), "ok");
    EXPECT_NE(error_of("INSERT INTO t VALUES (7, 'v6')"), "ok");
    EXPECT_EQ(error_of("INSERT INTO t VALUES (6, 'w')"), "ok");
    EXPECT_EQ(error_of("INSERT INTO t VALUES (8, 'v5')"), "ok");
    EXPECT_EQ(rows_of("SELECT id, v FROM t ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"5", "v6"}, {"6", "w"}, {"8", "v5"}}));
}

// The removed rows still sat in a memtable: their keys come from the memtable's rows.
TEST_F(DmlReplace, KeysOfReplacedMemtableRowsAreFreeAgain) {
    run("CREATE TABLE t (id INT64 PRIMARY KEY, v VARCHAR, UNIQUE KEY u (v))");
    run("INSERT INTO t VALUES (5, 'v5'), (6, 'v6')");
    EXPECT_EQ(run("REPLACE INTO t VALUES (5, 'v6')").affected_count(), 3u);
    EXPECT_NE(error_of("INSERT INTO t VALUES (5, 'x')"), "ok");
    EXPECT_NE(error_of("INSERT INTO t VALUES (7, 'v6')"), "ok");
    EXPECT_EQ(error_of("INSERT INTO t VALUES (6, 'w')"), "ok");
    EXPECT_EQ(error_of("INSERT INTO t VALUES (8, 'v5')"), "ok");
    open();
    EXPECT_NE(error_of("INSERT INTO t VALUES (6, 'y')"), "ok");
    EXPECT_NE(error_of("INSERT INTO t VALUES (9, 'v5')"), "ok");
    EXPECT_EQ(error_of("INSERT INTO t VALUES (9, 'v9')"), "ok");
    EXPECT_EQ(rows_of("SELECT id, v FROM t ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"5", "v6"}, {"6", "w"}, {"8", "v5"}, {"9", "v9"}}));
}

TEST_F(DmlReplace, NullKeysNeverSupersede) {
    run("CREATE TABLE t (id INT64 PRIMARY KEY, v VARCHAR, UNIQUE KEY u (v))");
    run("INSERT INTO t VALUES (1, NULL)");
    EXPECT_EQ(run("REPLACE INTO t VALUES (2, NULL), (3, NULL)").affected_count(), 2u);
    EXPECT_EQ(rows_of("SELECT id FROM t ORDER BY id"), (std::vector<std::vector<std::string>>{{"1"}, {"2"}, {"3"}}));
    EXPECT_EQ(row_count("t"), 3);
}

constexpr const char* kNan = "CAST('nan' AS FLOAT64)";

// One rule for float keys wherever the stored row is, whichever key and statement meet it: -0.0 is the key
// 0.0 and every NaN is one key, as the key checks and the index files take them. A REPLACE supersedes
// exactly the rows an INSERT of its row is refused for.
TEST_F(DmlReplace, FloatKeysMeetAsTheChecksCompareThemWhereverTheStoredRowIs) {
    struct Case {
        const char* name;
        const char* stored;     // the key the table holds first, with v = 1
        std::string statement;  // then this, over (k, v)
        bool refused;
        std::int64_t rows;  // of the table after the statement
    };
    const std::string nan = kNan;
    const Case cases[] = {
        {"-0.0 replaces 0.0", "0.0", "REPLACE INTO t (k, v) VALUES (-0.0, 2)", false, 1},
        {"0.0 replaces -0.0", "-0.0", "REPLACE INTO t (k, v) VALUES (0.0, 2)", false, 1},
        {"a NaN replaces a NaN", kNan, "REPLACE INTO t (k, v) VALUES (" + nan + ", 2)", false, 1},
        {"-0.0 after 0.0", "0.0", "INSERT INTO t (k, v) VALUES (-0.0, 2)", true, 1},
        {"a NaN after a NaN", kNan, "INSERT INTO t (k, v) VALUES (" + nan + ", 2)", true, 1},
        {"two NaNs in one INSERT", "1.0", "INSERT INTO t (k, v) VALUES (" + nan + ", 2), (" + nan + ", 3)", true, 1},
        {"0.0 and -0.0 in one INSERT", "1.0", "INSERT INTO t (k, v) VALUES (0.0, 2), (-0.0, 3)", true, 1},
    };
    for (const char* create : {"CREATE TABLE t (k FLOAT64 PRIMARY KEY, v INT64)",
                               "CREATE TABLE t (k FLOAT64, v INT64, UNIQUE KEY uk (k))"}) {
        for (const bool sealed : {false, true}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.name) + ", " + create +
                             (sealed ? ", stored row in a segment" : ", stored row in a memtable"));
                run("DROP TABLE IF EXISTS t");
                run(create);
                run(std::string("INSERT INTO t (k, v) VALUES (") + c.stored + ", 1)");
                if (sealed) run("FLUSH TABLE t");
                const std::string error = error_of(c.statement);
                if (c.refused) {
                    EXPECT_TRUE(error.starts_with("SQL error: duplicate")) << error;
                } else {
                    EXPECT_EQ(error, "ok");
                }
                EXPECT_EQ(rows_of("SELECT COUNT(*) FROM t"),
                          (std::vector<std::vector<std::string>>{{std::to_string(c.rows)}}));
                EXPECT_EQ(rows_of("SELECT v FROM t"), (std::vector<std::vector<std::string>>{{c.refused ? "1" : "2"}}));
            }
        }
        // Within one statement the later of two equal keys stays.
        run("DROP TABLE t");
        run(create);
        EXPECT_EQ(error_of("REPLACE INTO t (k, v) VALUES (0.0, 1), (-0.0, 2), (" + nan + ", 3), (" + nan + ", 4)"),
                  "ok");
        EXPECT_EQ(rows_of("SELECT v FROM t ORDER BY v"), (std::vector<std::vector<std::string>>{{"2"}, {"4"}}));
    }
}

TEST_F(DmlReplace, ATableWithoutKeysTakesEveryRow) {
    run("CREATE TABLE t (id INT64, v VARCHAR)");
    run("INSERT INTO t VALUES (1, 'a')");
    evlog::ScopedCapture capture;
    EXPECT_EQ(run("REPLACE INTO t VALUES (1, 'a'), (1, 'b')").affected_count(), 2u);
    EXPECT_EQ(rows_of("SELECT COUNT(*) FROM t WHERE id = 1"), (std::vector<std::vector<std::string>>{{"3"}}));
    EXPECT_EQ(row_count("t"), 3);
    EXPECT_TRUE(events_of(capture.sink(), "REPLACE checkpoint selection").empty());
}

// The stored row is in flight, claimed by a flush but in no segment yet: the REPLACE waits for it, or both
// versions of the key would stay.
TEST_F(DmlReplace, AFlushBetweenItsClaimAndItsSegmentIsWaitedFor) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open({.files = platform::FileLayer(faults)});
    run("CREATE TABLE t (id INT64 PRIMARY KEY, v VARCHAR)");
    run(values("INSERT", 0, 10));
    EXPECT_EQ(during_held_flush(*engine_, *faults, "t", [&] { return run("REPLACE INTO t VALUES (3, 'new')"); })
                  .affected_count(),
              2u);
    EXPECT_EQ(rows_of("SELECT v FROM t WHERE id = 3"), (std::vector<std::vector<std::string>>{{"new"}}));
    EXPECT_EQ(rows_of("SELECT COUNT(*) FROM t"), (std::vector<std::vector<std::string>>{{"10"}}));
}

TEST_F(DmlReplace, RefusesTransactionsAndPinnedTablesBeforeChangingAnything) {
    run("CREATE TABLE t (id INT64 PRIMARY KEY, v VARCHAR)");
    run("INSERT INTO t VALUES (1, 'a')");
    const std::string pinned =
        "resource busy: table 'main.t' is pinned by an open transaction; retry after it commits or rolls back";

    run("BEGIN");
    // The table lock is held meanwhile: a refusal that waited for any lock would not come back.
    std::future<std::string> in_txn;
    engine_->segment_manager()->with_table_mutation_lock("main", "t", [&] {
        in_txn = std::async(std::launch::async, [&] { return error_of("REPLACE INTO t VALUES (1, 'b')"); });
        (void)korvel::test::ready_within(
            in_txn, "the REPLACE's refusal inside a transaction, under a held table lock");
    });
    EXPECT_EQ(in_txn.get(), "SQL error: REPLACE is not supported inside an explicit transaction");
    run("ROLLBACK");

    pin_table(900001);
    EXPECT_EQ(error_of("REPLACE INTO t VALUES (1, 'b')"), pinned);
    engine_->txn_mutations()->discard_txn(900001);

    // Pinned while the statement waits for the table lock (its ticket queued): seen again under it.
    std::future<std::string> waited;
    engine_->segment_manager()->with_table_mutation_lock("main", "t", [&] {
        waited = std::async(std::launch::async, [&] { return error_of("REPLACE INTO t VALUES (1, 'c')"); });
        const auto state = engine_->segment_manager()->registered_table_state("main", "t");
        ASSERT_NE(state, nullptr);
        (void)korvel::test::wait_until([&] { return state->table_queue().waiting() > 0; },
                                       "the REPLACE to queue for the table lock");
        pin_table(900002);
    });
    ASSERT_TRUE(korvel::test::ready_within(waited, "the REPLACE waiting for the table lock to answer"));
    EXPECT_EQ(waited.get(), pinned);
    engine_->txn_mutations()->discard_txn(900002);

    EXPECT_EQ(rows_of("SELECT id, v FROM t"), (std::vector<std::vector<std::string>>{{"1", "a"}}));
    EXPECT_EQ(run("REPLACE INTO t VALUES (1, 'd')").affected_count(), 2u);
    EXPECT_EQ(rows_of("SELECT id, v FROM t"), (std::vector<std::vector<std::string>>{{"1", "d"}}));
}

TEST_F(DmlReplace, OnlyLargeMemtablesWithFewCollisionsAreFlushedFirst) {
    struct Case {
        const char* name;
        std::int64_t stored;
        std::int64_t colliding;
        bool candidate;
        bool flushed;
    };
    for (const Case& c : {Case{"few collisions", 5000, 10, true, true}, Case{"many collisions", 5000, 2000, true, false},
                          Case{"small memtable", 4095, 10, false, false}}) {
        SCOPED_TRACE(c.name);
        run("DROP TABLE IF EXISTS t");
        run("CREATE TABLE t (id INT64 PRIMARY KEY, v VARCHAR)");
        run(values("INSERT", 0, c.stored));
        evlog::ScopedCapture capture;
        EXPECT_EQ(run(values("REPLACE", c.stored - c.colliding, c.stored + 5)).affected_count(),
                  static_cast<std::uint64_t>(2 * c.colliding + 5 + 0));
        const std::vector<evlog::Event> selection = events_of(capture.sink(), "REPLACE checkpoint selection");
        ASSERT_EQ(selection.size(), c.candidate ? 1u : 0u);
        if (c.candidate) {
            EXPECT_EQ(log_field(selection[0], "candidate_memtables"), "1");
            EXPECT_EQ(log_field(selection[0], "selected_memtables"), c.flushed ? "1" : "0");
        }
        std::uint64_t buffered = 0;
        for (const auto& m : engine_->memtables()->visible_memtables("main", "t")) buffered += m->row_count();
        // Flushed first: only the statement's own rows are left in memtables.
        EXPECT_EQ(buffered, c.flushed ? static_cast<std::uint64_t>(c.colliding + 5)
                                      : static_cast<std::uint64_t>(c.stored + 5));
        EXPECT_EQ(rows_of("SELECT COUNT(*) FROM t"),
                  (std::vector<std::vector<std::string>>{{std::to_string(c.stored + 5)}}));
        EXPECT_EQ(row_count("t"), c.stored + 5);
    }
}

TEST_F(DmlReplace, TheProfileListsEveryPhaseInOrder) {
    run("CREATE TABLE t (id INT64 PRIMARY KEY, v VARCHAR)");
    run("INSERT INTO t VALUES (1, 'a')");
    evlog::ScopedCapture capture;
    run("REPLACE INTO t VALUES (1, 'b')");
    std::vector<std::string> started;
    for (const evlog::Event& e : events_of(capture.sink(), "REPLACE phase started")) {
        started.push_back(log_field(e, "phase"));
    }
    const std::vector<std::string> expected = {"constraint_wait", "materialize",   "checkpoint_candidates",
                                               "table_wait",      "location_indexes", "memtable_plan",
                                               "stage_images",    "segment_delete", "memtable_delete",
                                               "commit_submit",   "index_publish", "commit_wait",
                                               "cleanup",         "finalize_delete", "catalog_insert",
                                               "finished"};
    EXPECT_EQ(started, expected);
    std::vector<evlog::Event> done = events_of(capture.sink(), "REPLACE execution");
    // On a loaded machine the statement can pass the one-second slow mark and log the warning form instead.
    for (const evlog::Event& e : events_of(capture.sink(), "slow REPLACE execution")) done.push_back(e);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].level,
              done[0].message == "slow REPLACE execution" ? evlog::Level::Warn : evlog::Level::Debug);
    EXPECT_EQ(log_field(done[0], "success"), "true");
    EXPECT_EQ(log_field(done[0], "last_phase"), "catalog_insert");
    EXPECT_EQ(log_field(done[0], "input_rows"), "1");
    EXPECT_NE(log_field(done[0], "txn_id"), "0");
    const std::string phases = log_field(done[0], "phases_us");
    EXPECT_EQ(phases.rfind("[(validation, ", 0), 0u) << phases;
    EXPECT_NE(phases.find("), (constraint_wait, "), std::string::npos) << phases;
    EXPECT_NE(phases.find("(catalog_insert, "), std::string::npos) << phases;
    EXPECT_NE(log_field(done[0], "table_hold_us"), "<none>");

    // A refused statement is profiled too, unsuccessful, ending in its first phase.
    capture.sink().clear();
    run("BEGIN");
    EXPECT_NE(error_of("REPLACE INTO t VALUES (1, 'c')"), "ok");
    run("ROLLBACK");
    const std::vector<evlog::Event> refused = events_of(capture.sink(), "REPLACE execution");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(log_field(refused[0], "success"), "false");
    EXPECT_EQ(log_field(refused[0], "last_phase"), "validation");
}

TEST(ReplaceProfile, TheSlowThresholdIsInWholeSecondsWithZeroCountingAsOne) {
    struct Case {
        std::chrono::milliseconds took;
        std::uint64_t warn_secs;
        evlog::Level level;
        const char* message;
    };
    for (const Case& c : {Case{std::chrono::milliseconds(1200), 0, evlog::Level::Warn, "slow REPLACE execution"},
                          Case{std::chrono::milliseconds(900), 0, evlog::Level::Debug, "REPLACE execution"},
                          Case{std::chrono::milliseconds(2500), 3, evlog::Level::Debug, "REPLACE execution"},
                          Case{std::chrono::milliseconds(3100), 3, evlog::Level::Warn, "slow REPLACE execution"}}) {
        SCOPED_TRACE(c.took.count());
        evlog::ScopedCapture capture;
        ReplaceProfile profile("main", "t", 4);
        profile.statement_start -= c.took;
        profile.phase_start -= c.took;
        profile.log_phase_start("constraint_wait");
        dml_insert::replace_profile::finish(profile, c.warn_secs);
        std::vector<evlog::Event> ends;
        for (const evlog::Event& e : capture.sink().events()) {
            if (e.message == "REPLACE execution" || e.message == "slow REPLACE execution") ends.push_back(e);
        }
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].message, c.message);
        EXPECT_EQ(ends[0].level, c.level);
        EXPECT_EQ(log_field(ends[0], "last_phase"), "constraint_wait");
        EXPECT_GE(std::stoull(log_field(ends[0], "total_us")), static_cast<std::uint64_t>(c.took.count()) * 1000);
        EXPECT_EQ(log_field(ends[0], "phases_us").rfind("[(validation, ", 0), 0u);
    }
}

TEST(ReplaceProfile, PhasesRenderAsNamedPairs) {
    EXPECT_EQ(dml_insert::replace_profile::render_phases({{"validation", 12}, {"constraint_wait", 3}}),
              "[(validation, 12), (constraint_wait, 3)]");
    EXPECT_EQ(dml_insert::replace_profile::render_phases({}), "[]");
}

// The process's first REPLACE is number 1: checked in a fresh process, where no other test drew one.
TEST_F(DmlReplace, TheFirstReplaceAfterStartIsNumberOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    run("CREATE TABLE t (id INT64 PRIMARY KEY, v VARCHAR)");
    EXPECT_EXIT(
        {
            evlog::ScopedCapture capture;
            run("REPLACE INTO t VALUES (1, 'a')");
            std::string id = "<none>";
            for (const evlog::Event& e : capture.sink().events()) {
                if (e.message == "REPLACE execution" || e.message == "slow REPLACE execution") {
                    id = log_field(e, "replace_id");
                }
            }
            std::_Exit(id == "1" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing

namespace korvel::sql::execution::engine::testing {
namespace {

// The durability wait fails (the tail append and the fallback flush both, and they keep failing while the
// statement is undone): the rows it replaced must come back, also after a restart.
class DmlReplaceFailedWait : public DmlReplace {
  protected:
    // Rows 1 and 2 in a sealed segment, row 3 in a memtable with its tail; then a REPLACE of 1, 3 and 4
    // whose commit never becomes durable, over an engine whose files `faults` drives. With
    // `sidecars_stick` the conflict delete's sidecar cannot be unlinked either. Returns the rows as they were.
    std::vector<std::vector<std::string>> fail_a_replace(platform::FaultInjector& faults, bool sidecars_stick = false) {
        run("CREATE TABLE t (id INT64 PRIMARY KEY, v VARCHAR)");
        run("INSERT INTO t VALUES (1, 'a'), (2, 'b')");
        run("FLUSH TABLE t");
        engine_->segment_manager()->seal_for_close_of_day("main", "t");
        run("INSERT INTO t VALUES (3, 'c')");
        const auto stored = rows_of("SELECT id, v FROM t ORDER BY id");

        evlog::ScopedCapture capture;
        // From the commit on: the conflict delete before it writes its own tail records.
        faults.on_crash_point([&](std::string_view step) {
            if (step != replace::kCrashAfterMemtableDelete) return;
            faults.add({platform::FileOp::Write, EIO, "memtable_tail", 0, 0});
            faults.add({platform::FileOp::Open, EIO, "seg_00002", 0, 0});
            if (!sidecars_stick) return;
            for (const auto& entry : fs::directory_iterator(data_ / "main" / "t" / "memtable_tail")) {
                if (entry.path().extension() == ".del") {
                    faults.add({platform::FileOp::Unlink, EIO, entry.path().filename().string(), 0, 0});
                }
            }
        });
        EXPECT_NE(error_of("REPLACE INTO t VALUES (1, 'x'), (3, 'y'), (4, 'z')"), "ok");
        faults.clear();
        faults.on_crash_point({});
        // A loaded machine may make the statement a slow one, and its summary a warning.
        std::vector<evlog::Event> done = events_of(capture.sink(), "REPLACE execution");
        for (evlog::Event& e : events_of(capture.sink(), "slow REPLACE execution")) done.push_back(std::move(e));
        EXPECT_EQ(done.size(), 1u);
        if (!done.empty()) {
            EXPECT_EQ(log_field(done[0], "success"), "false");
            EXPECT_EQ(log_field(done[0], "last_phase"), "commit_wait");
        }
        EXPECT_EQ(events_of(capture.sink(), "failed to restore replaced rows after durable commit failure").size(), 1u);
        EXPECT_EQ(rows_of("SELECT id, v FROM t ORDER BY id"), stored);
        EXPECT_FALSE(engine_->txn_mutations()->is_table_pinned("main", "t"));
        return stored;
    }
};

TEST_F(DmlReplaceFailedWait, TheReplacedRowsComeBackAndStayAfterAReopen) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open({.files = platform::FileLayer(faults)});
    const auto stored = fail_a_replace(*faults);
    open();
    EXPECT_EQ(rows_of("SELECT id, v FROM t ORDER BY id"), stored);
    EXPECT_EQ(run("REPLACE INTO t VALUES (1, 'x'), (3, 'y'), (4, 'z')").affected_count(), 5u);
    EXPECT_EQ(rows_of("SELECT id, v FROM t ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"1", "x"}, {"2", "b"}, {"3", "y"}, {"4", "z"}}));
}

// The rows came back, so their keys must stay taken: the undone statement withdraws none of them.
TEST_F(DmlReplaceFailedWait, TheReplacedRowsKeepTheirKeys) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open({.files = platform::FileLayer(faults)});
    const auto stored = fail_a_replace(*faults);
    EXPECT_NE(error_of("INSERT INTO t VALUES (1, 'q')"), "ok");
    EXPECT_NE(error_of("INSERT INTO t VALUES (3, 'q')"), "ok");
    open();
    EXPECT_NE(error_of("INSERT INTO t VALUES (1, 'q')"), "ok");
    EXPECT_NE(error_of("INSERT INTO t VALUES (3, 'q')"), "ok");
    EXPECT_EQ(rows_of("SELECT id, v FROM t ORDER BY id"), stored);
}

// Nor can the undo take back the conflict delete's sidecar: the fallback flush, held back by the
// statement's guard, must leave the tail alone, and the guard drops the sidecar at the restart.
TEST_F(DmlReplaceFailedWait, AStuckRemovalRecordStillLosesToTheOldRowsAtAReopen) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open({.files = platform::FileLayer(faults)});
    const auto stored = fail_a_replace(*faults, true);
    open();
    EXPECT_EQ(rows_of("SELECT id, v FROM t ORDER BY id"), stored);
}

// The fixture's steps over the child's own engine, outside any test.
class FailedWaitChild : public DmlReplaceFailedWait {
  public:
    void TestBody() override {}
    void run_child(EngineChild& child) {
        data_ = child.data;
        engine_ = std::shared_ptr<Engine>(&child.engine, [](Engine*) {});
        (void)fail_a_replace(child.faults);
        run("INSERT INTO t VALUES (5, 'e')");
        run("REPLACE INTO t VALUES (5, 'f')");
        run("DELETE FROM t WHERE id = 2");
        // A failed check here ends the child without the kill the parent waits for.
        if (!::testing::Test::HasFailure()) ::raise(SIGKILL);
    }
};

KORVEL_ENGINE_CHILD(failed_wait_then_more_statements) { FailedWaitChild().run_child(child); }

// The disk is back before a crash: later statements over the restored memtable row must survive it.
TEST_F(DmlReplaceFailedWait, LaterStatementsOverTheRestoredRowSurviveACrash) {
    engine_->shutdown();
    engine_.reset();
    ASSERT_NO_FATAL_FAILURE(run_killed_child("failed_wait_then_more_statements"));
    engine_.reset();
    open();
    EXPECT_EQ(rows_of("SELECT id, v FROM t ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"1", "a"}, {"3", "c"}, {"5", "f"}}));
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing

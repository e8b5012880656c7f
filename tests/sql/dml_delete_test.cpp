// DELETE end to end: matches in memtables and segments (also while a flush moves rows between them),
// pruning by partition and key, the mutation budget, the unique keys after it, refusals, a failing segment
// among several, and a child killed while deleting.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "dml_test_util.h"
#include "engine_test_util.h"
#include "sql/execution/base/dml_plan.h"
#include "sql/execution/dml_delete/execute_delete.h"
#include "sql/execution/dml_delete/row_matching.h"
#include "sql/parser/parser.h"
#include "sql/parser_test_util.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/index/index_manager.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment/reader.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"

// Runs DELETE against a live engine and compares the affected count with the rows, files, metadata
// and cached index state left behind. Tests usually seal some rows into segments and leave others
// in the memtable, so that one statement has to find both. Some go below SQL and call the locked
// core with a plan made earlier, or inject file errors through a FaultInjector shared with the
// engine. The crash tests close the engine, let a child process delete until it is killed, then
// reopen and check what the child had reported.
extern char** environ;

namespace korvel::sql::execution::engine::testing {
namespace {

namespace dml_delete = execution::dml_delete;

// Row contents follow from the id, so expected matches can be worked out by arithmetic: any ten
// consecutive ids hold two rows for each k from 0 to 4.
class DmlDelete : public DmlEngineTest {
  protected:
    // Rows id in [from, to) with k = id % 5 and s = "s<id>", in one statement.
    std::string rows_sql(const std::string& table, std::int64_t from, std::int64_t to) const {
        // Needs from < to; an empty range would leave VALUES with nothing after it. The loop in
        // insert_rows never asks for one.
        std::string sql = "INSERT INTO " + table + " VALUES ";
        for (std::int64_t id = from; id < to; ++id) {
            if (id != from) sql += ", ";
            sql += "(" + std::to_string(id) + ", " + std::to_string(id % 5) + ", 's" + std::to_string(id) + "')";
        }
        return sql;
    }
    void insert_rows(const std::string& table, std::int64_t from, std::int64_t to) {
        // At most 4000 rows go into one statement: 65537 rows take sixteen full statements and a
        // last one of 1537.
        for (std::int64_t start = from; start < to; start += 4000) run(rows_sql(table, start, std::min(to, start + 4000)));
    }
    std::uint64_t deleted(const std::string& sql) { return run(sql).affected_count(); }
    // The counter kept in the table's metadata, which a DELETE has to lower along with what
    // queries see.
    std::int64_t row_count(const std::string& table) const { return table_meta("main", table)->row_count; }
    void keyed_table(const std::string& name = "t") {
        run("CREATE TABLE " + name + " (id INT64 PRIMARY KEY, k INT64, s VARCHAR)");
    }
};

TEST_F(DmlDelete, RemovesMatchesFromMemtablesAndSegmentsForGood) {
    keyed_table();
    // Ids 1 to 10 end up in a segment and 11 to 20 stay in the memtable.
    insert_rows("t", 1, 11);
    seal("t");
    insert_rows("t", 11, 21);
    ASSERT_EQ(row_count("t"), 20);
    EXPECT_EQ(deleted("DELETE FROM t WHERE k = 3"), 4u);  // 3 and 8 flushed, 13 and 18 buffered
    EXPECT_TRUE(ints("SELECT id FROM t WHERE k = 3").empty());
    EXPECT_EQ(count("t"), 16);
    EXPECT_EQ(ints("SELECT id FROM t ORDER BY id").size(), 16u);
    EXPECT_EQ(row_count("t"), 16);
    // Rows already gone are neither found nor counted again.
    EXPECT_EQ(deleted("DELETE FROM t WHERE k = 3"), 0u);
    // Id 3 went with the first DELETE, so only 4 is counted.
    EXPECT_EQ(deleted("DELETE FROM t WHERE id = 3 OR id = 4"), 1u);

    // After reopening, the deletions must still hold for rows that were sealed and for rows that
    // were only buffered.
    open();
    EXPECT_TRUE(ints("SELECT id FROM t WHERE k = 3 OR id = 4").empty());
    EXPECT_EQ(count("t"), 15);
    // The removed keys are free again; the others still refuse a duplicate.
    EXPECT_EQ(error_of("INSERT INTO t VALUES (3, 0, 'again'), (13, 0, 'again')"), "ok");
    // Ids 5 and 15 cover one survivor from the segment and one from the former memtable rows.
    EXPECT_NE(error_of("INSERT INTO t VALUES (5, 0, 'dup')"), "ok");
    EXPECT_NE(error_of("INSERT INTO t VALUES (15, 0, 'dup')"), "ok");
    // Fifteen survivors and the two rows just inserted again.
    EXPECT_EQ(deleted("DELETE FROM t"), 17u);
    EXPECT_EQ(count("t"), 0);
}

TEST_F(DmlDelete, AFreedKeyTakesANewRowAndSurvivorsStillRefuseDuplicates) {
    keyed_table();
    insert_rows("t", 1, 11);
    seal("t");
    EXPECT_EQ(deleted("DELETE FROM t WHERE id = 5"), 1u);
    EXPECT_EQ(error_of("INSERT INTO t VALUES (5, 9, 'new')"), "ok");
    EXPECT_EQ(ints("SELECT k FROM t WHERE id = 5"), (std::vector<std::int64_t>{9}));
    EXPECT_NE(error_of("INSERT INTO t VALUES (6, 9, 'dup')"), "ok");
    // The new row now owns key 5, so a second insert of it is refused like any other duplicate.
    EXPECT_NE(error_of("INSERT INTO t VALUES (5, 9, 'dup')"), "ok");
}

TEST_F(DmlDelete, MatchingNothingChangesNothing) {
    keyed_table();
    insert_rows("t", 1, 11);
    seal("t");
    insert_rows("t", 11, 21);
    (void)count("t", "id = 1");
    // The snapshots are taken after the query above, so nothing that query loads or creates can be
    // mistaken for an effect of the DELETE.
    const auto files = files_of("t");
    const std::int64_t rows = row_count("t");
    const auto state = engine_->index_manager()->cached_state("main", "t", "__korvel_primary_location");
    // k only runs from 0 to 4, so this finds nothing by its value; the next statement finds
    // nothing by the primary key.
    EXPECT_EQ(deleted("DELETE FROM t WHERE k = 99"), 0u);
    EXPECT_EQ(deleted("DELETE FROM t WHERE id = 1000"), 0u);
    EXPECT_EQ(files_of("t"), files);
    EXPECT_EQ(row_count("t"), rows);
    const auto after = engine_->index_manager()->cached_state("main", "t", "__korvel_primary_location");
    // The state may be cached or not, but that must not change. If it is cached, it must be the
    // very same object, not an equal copy.
    EXPECT_EQ(after.has_value(), state.has_value());
    if (after && state) {
        EXPECT_EQ(after->get(), state->get());
    }
}

TEST_F(DmlDelete, WithoutWhereOrKeysWholeSegmentsAreMarkedUnread) {
    // With no primary key there are no removed keys to collect, so a DELETE of everything has no
    // reason to read column values.
    run("CREATE TABLE plain (id INT64, k INT64, s VARCHAR)");
    insert_rows("plain", 0, 300);
    seal("plain");
    insert_rows("plain", 300, 600);
    seal("plain");
    // This leaves one segment partly deleted, so the full DELETE must count 600 - 10 = 590 rows
    // and not 600.
    EXPECT_EQ(deleted("DELETE FROM plain WHERE id < 10"), 10u);
    // The readers are held across the DELETE so that their counters can still be read after it.
    std::vector<std::shared_ptr<const storage::segment::SegmentReader>> readers;
    for (const fs::path& p : segment_files("plain")) readers.push_back(engine_->segment_manager()->cached_segment_reader(p));
    ASSERT_EQ(readers.size(), 2u);
    EXPECT_EQ(deleted("DELETE FROM plain"), 590u);
    for (const auto& r : readers) EXPECT_EQ(r->chunks_read(), 0u) << r->path();
    EXPECT_EQ(count("plain"), 0);
    // Rows already marked are not counted a second time.
    EXPECT_EQ(deleted("DELETE FROM plain"), 0u);
}

TEST_F(DmlDelete, AFixedPartitionLocksAndReadsOnlyItself) {
    EngineOptions options;
    options.lock_timeouts = common::config::LockTimeouts{};
    // The one-second limit makes the DELETE that has to wait for partition 6 give up quickly.
    options.lock_timeouts->mutation_lock_timeout_secs = 1;
    open_small(std::move(options));
    run("CREATE TABLE pt (p INT64, x INT64) PARTITION BY p");
    run("INSERT INTO pt VALUES (5, 1), (5, 2), (5, 3), (6, 1), (6, 2)");
    seal("pt");
    run("INSERT INTO pt VALUES (5, 4), (6, 4)");
    std::shared_ptr<const storage::segment::SegmentReader> other;
    for (const fs::path& p : segment_files("pt")) {
        // Segment file names begin with their partition, which is how the one of partition 6 is
        // found.
        if (p.filename().string().starts_with("p6_")) other = engine_->segment_manager()->cached_segment_reader(p);
    }
    ASSERT_TRUE(other);
    // Partition 6 stays locked by someone else throughout; pinning 5 needs none of its locks.
    engine_->segment_manager()->with_partition_lock("main", "pt", "6", [&] {
        // Takes x = 2 and 3 from the segment and 4 from the memtable, leaving x = 1 for the next
        // statement.
        EXPECT_EQ(deleted("DELETE FROM pt WHERE p = 5 AND x > 1"), 3u);
        EXPECT_EQ(deleted("DELETE FROM pt WHERE 5 = p"), 1u);
        EXPECT_EQ(deleted("DELETE FROM pt WHERE pt.p = 5"), 0u);
        // Two partitions pin nothing: the table-wide section waits for 6 and gives up.
        const std::string wide = error_of("DELETE FROM pt WHERE p = 5 OR p = 6");
        EXPECT_TRUE(wide.starts_with("resource busy")) << wide;
    });
    // Neither the pinned DELETEs nor the one that gave up read a chunk of partition 6.
    EXPECT_EQ(other->chunks_read(), 0u);
    EXPECT_EQ(ints("SELECT x FROM pt"), (std::vector<std::int64_t>{1, 2, 4}));
    // IN pins no partition, so this needs the table-wide section, which is free again now that the
    // callback has returned.
    EXPECT_EQ(deleted("DELETE FROM pt WHERE p IN (6)"), 3u);
}

TEST_F(DmlDelete, AnEqualityOnTheWholeKeyNarrowsToTheSegmentsHoldingIt) {
    run("CREATE TABLE d (id DECIMAL(10,2) PRIMARY KEY, k INT64)");
    run("INSERT INTO d VALUES (1.25, 1), (2.50, 2)");
    seal("d");
    run("INSERT INTO d VALUES (3.75, 3), (4.00, 4)");
    seal("d");
    const std::vector<fs::path> segments = segment_files("d");
    ASSERT_EQ(segments.size(), 2u);
    // No value means that the index cannot narrow the search and every segment stays in play. An
    // empty list is a real answer: no segment holds the key.
    const auto candidates = [&](const char* where) {
        const parser::Expr e = parser::testing::expr_of(where);
        const txn_dml::DmlPlan plan = txn_dml::plan_dml(*engine_, "main", "d", &e);
        return dml_delete::index_candidate_segments(*engine_, "main", "d", &e, plan.schema, plan);
    };
    const auto by_key = candidates("id = 3.75");
    ASSERT_TRUE(by_key);
    ASSERT_EQ(by_key->size(), 1u);
    // Both paths are made canonical, so a different spelling of the same file does not fail the
    // comparison.
    EXPECT_EQ(fs::canonical(by_key->front()), fs::canonical(segments[1]));
    // The WHERE must be the key equality alone; even an added AND gives up the narrowing.
    EXPECT_EQ(candidates("id = 3.75 AND k = 3"), std::nullopt);
    EXPECT_EQ(candidates("id = 3.75 OR id = 1.25"), std::nullopt);
    EXPECT_EQ(candidates("k = 3"), std::nullopt);
    const auto absent = candidates("id = 9.99");
    ASSERT_TRUE(absent);
    EXPECT_TRUE(absent->empty());
    EXPECT_EQ(deleted("DELETE FROM d WHERE id = 3.75"), 1u);
    // The result is the same without narrowing, and 2.50 and 4.00 remain.
    EXPECT_EQ(deleted("DELETE FROM d WHERE id = 1.25 AND k = 1"), 1u);
    EXPECT_EQ(count("d"), 2);
}

TEST_F(DmlDelete, APinnedTableRefusesBeforeAndUnderTheLocks) {
    keyed_table();
    insert_rows("t", 1, 11);
    seal("t");
    const fs::path segment = segment_files("t").at(0);
    // Two bytes give 16 bits, enough for the segment's ten rows.
    const std::vector<std::uint8_t> bitmap(2, 0);
    const std::vector<std::uint64_t> positions{0};
    const std::string pinned = "resource busy: table 'main.t' is pinned by an open transaction; retry after it commits "
                               "or rolls back";
    // A staged but uncommitted delete of transaction 77 is enough to pin the table.
    engine_->txn_mutations()->record_segment_deletes(77, "main", "t", std::nullopt, segment, bitmap, positions);
    const auto files = files_of("t");
    EXPECT_EQ(error_of("DELETE FROM t WHERE k = 1"), pinned);

    // The core asks again once it holds the locks.
    const parser::Expr where = parser::testing::expr_of("k = 1");
    const txn_dml::DmlPlan plan = txn_dml::plan_dml(*engine_, "main", "t", &where);
    dml_delete::IndexKeyTracker tracker(plan, plan.schema);
    dml_delete::DeleteContext ctx{.engine = *engine_, .database = "main", .table = "t", .plan = plan, .tracker = tracker};
    try {
        // Calling the core directly skips the check made before the locks, so the refusal here can
        // only come from the one made under them.
        engine_->batch_writer()->with_table_locks(
            "main", "t", [&](const storage::batch_writer::HeldTableLocks& locks) { dml_delete::delete_rows_locked(ctx, locks); });
        ADD_FAILURE() << "the core ran on a pinned table";
    } catch (const DbError& e) {
        EXPECT_EQ(e.display(), pinned);
    }
    // Neither refusal may leave a new or changed file behind.
    EXPECT_EQ(files_of("t"), files);
    // Dropping the transaction's staged work lifts the pin, and the same DELETE then takes ids 1
    // and 6.
    engine_->txn_mutations()->discard_txn(77);
    EXPECT_EQ(deleted("DELETE FROM t WHERE k = 1"), 2u);
}

// A plan made before an ALTER would read memtable rows and keys by the old layout's positions.
TEST_F(DmlDelete, ALayoutChangedBeforeTheLocksRefusesAndChangesNothing) {
    keyed_table();
    insert_rows("t", 1, 11);
    const parser::Expr where = parser::testing::expr_of("k = 1");
    // The plan captures three columns. The ALTER then slips in before the locks are taken, as
    // another session's could while a DELETE waits.
    const txn_dml::DmlPlan plan = txn_dml::plan_dml(*engine_, "main", "t", &where);
    run("ALTER TABLE t ADD COLUMN extra INT64");
    const auto files = files_of("t");
    dml_delete::IndexKeyTracker tracker(plan, plan.schema);
    dml_delete::DeleteContext ctx{.engine = *engine_, .database = "main", .table = "t", .plan = plan, .tracker = tracker};
    try {
        engine_->batch_writer()->with_table_locks(
            "main", "t", [&](const storage::batch_writer::HeldTableLocks& locks) { dml_delete::delete_rows_locked(ctx, locks); });
        ADD_FAILURE() << "the core ran with a stale plan";
    } catch (const DbError& e) {
        EXPECT_EQ(e.display(), "resource busy: table 'main.t' changed while the DELETE waited for its locks; retry the statement");
    }
    EXPECT_EQ(files_of("t"), files);
    // Run as a statement, the DELETE makes a fresh plan from the new layout and succeeds.
    EXPECT_EQ(deleted("DELETE FROM t WHERE k = 1"), 2u);
}

// A segment written before an ADD COLUMN holds no values of it: they read as its default.
TEST_F(DmlDelete, AColumnAddedAfterTheSegmentMatchesByItsDefault) {
    keyed_table();
    insert_rows("t", 1, 11);
    seal("t");
    run("ALTER TABLE t ADD COLUMN w INT64 DEFAULT 7");
    run("INSERT INTO t VALUES (11, 0, 's11', 8)");
    EXPECT_EQ(deleted("DELETE FROM t WHERE w = 7 AND k = 1"), 2u);  // ids 1 and 6, both in the old segment
    // Only row 11 stores an 8; the old rows read as 7 and must stay. That leaves 11 - 2 - 1 = 8
    // rows.
    EXPECT_EQ(deleted("DELETE FROM t WHERE w = 8"), 1u);
    EXPECT_EQ(count("t"), 8);
    EXPECT_EQ(ints("SELECT id FROM t WHERE k = 1"), std::vector<std::int64_t>{});
}

TEST_F(DmlDelete, AStandbyRefusesWhateverRoadTheStatementTook) {
    keyed_table();
    insert_rows("t", 1, 4);
    engine_->set_read_only();
    // Dispatching an already parsed statement skips the text entry point, so the refusal has to
    // hold on this road too.
    const std::vector<parser::Statement> parsed = parser::parse_sql("DELETE FROM t");
    const std::string refused = "SQL error: server is running as a replication standby and is read-only";
    try {
        engine_->dispatch(session_, parsed.at(0));
        ADD_FAILURE() << "dispatched on a standby";
    } catch (const DbError& e) {
        EXPECT_EQ(e.display(), refused);
    }
    // The refusal comes before the plan would find no such table.
    try {
        dml_delete::execute_delete(*engine_, "main", "nope", nullptr, 0);
        ADD_FAILURE() << "deleted on a standby";
    } catch (const DbError& e) {
        EXPECT_EQ(e.display(), refused);
    }
    // Reads still work on a standby, and all three rows are there.
    EXPECT_EQ(count("t"), 3);
}

TEST_F(DmlDelete, TheTrackingCapSwitchesToInvalidationAndKeysStayEnforced) {
    keyed_table("big");
    // Ids 0 to 65536, one row more than the tracker accepts.
    insert_rows("big", 0, 65537);
    engine_->flush_table_buffers("main", "big");
    {
        // The inner scope ends this capture before the next one starts, so the events of the two
        // DELETEs do not mix.
        common::log::ScopedCapture capture;
        // 65536 rows are exactly at the cap and still tracked, so no fallback is logged.
        EXPECT_EQ(deleted("DELETE FROM big WHERE id < 65536"), 65536u);
        EXPECT_FALSE(capture.sink().contains("DELETE fell back to unique-index snapshot invalidation"));
    }
    // Together with the survivor 65536 the table again holds 65537 rows, which also shows that the
    // freed keys could be reused.
    insert_rows("big", 0, 65536);
    common::log::ScopedCapture capture;
    EXPECT_EQ(deleted("DELETE FROM big"), 65537u);
    bool warned = false;
    for (const common::log::Event& e : capture.sink().events()) {
        if (e.message != "DELETE fell back to unique-index snapshot invalidation") continue;
        warned = true;
        EXPECT_EQ(log_field(e, "db"), "main");
        EXPECT_EQ(log_field(e, "table"), "big");
        EXPECT_EQ(log_field(e, "deleted_rows"), "65537");
    }
    EXPECT_TRUE(warned);
    // The cached key state is dropped, not edited key by key. The inserts below must then still
    // accept free keys and refuse taken ones.
    EXPECT_EQ(engine_->index_manager()->cached_state("main", "big", "__korvel_primary_location"), std::nullopt);
    EXPECT_EQ(error_of("INSERT INTO big VALUES (7, 0, 'back'), (8, 0, 'back')"), "ok");
    EXPECT_NE(error_of("INSERT INTO big VALUES (7, 0, 'dup')"), "ok");
}

TEST_F(DmlDelete, AFlushBetweenItsClaimAndItsSegmentIsWaitedFor) {
    // The test keeps its own pointer to the injector that the engine's file layer uses, so it can
    // hold or fail calls while the engine runs.
    auto faults = std::make_shared<platform::FaultInjector>();
    open_small({.files = platform::FileLayer(faults)});
    keyed_table();
    insert_rows("t", 0, 10);
    // The DELETE starts while a flush of t is held halfway. All ten rows must be counted once,
    // although they are on their way from the memtable to a segment.
    EXPECT_EQ(during_held_flush(*engine_, *faults, "t", [&] { return deleted("DELETE FROM t"); }), 10u);
    EXPECT_EQ(count("t"), 0);
    EXPECT_EQ(row_count("t"), 0);
    EXPECT_EQ(error_of("INSERT INTO t VALUES (3, 0, 'back')"), "ok");
}

TEST_F(DmlDelete, AFailedSegmentLeavesTheOthersAppliedAndIndexesInvalidated) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open_small({.files = platform::FileLayer(faults)});
    keyed_table();
    // The three segments hold ids 0 to 9, 10 to 19 and 20 to 29, each with two rows of k = 3.
    for (std::int64_t s = 0; s < 3; ++s) {
        insert_rows("t", s * 10, s * 10 + 10);
        seal("t");
    }
    const std::vector<fs::path> segments = segment_files("t");
    ASSERT_EQ(segments.size(), 3u);
    (void)count("t", "id = 1");
    // Matching on the file's stem makes only writes for the middle segment fail.
    faults->add({platform::FileOp::Write, EIO, segments[1].stem().string(), 0, 0});
    EXPECT_NE(error_of("DELETE FROM t WHERE k = 3"), "ok");
    faults->clear();
    // 3, 8, 23 and 28 went; 13 and 18 stay with their segment.
    EXPECT_EQ(ints("SELECT id FROM t WHERE k = 3"), (std::vector<std::int64_t>{13, 18}));
    // Four of the thirty rows went, and the metadata must say so even though the statement
    // reported an error.
    EXPECT_EQ(row_count("t"), 26);
    EXPECT_EQ(engine_->index_manager()->cached_state("main", "t", "__korvel_primary_location"), std::nullopt);
    EXPECT_EQ(error_of("INSERT INTO t VALUES (3, 0, 'back')"), "ok");
    EXPECT_NE(error_of("INSERT INTO t VALUES (13, 0, 'dup')"), "ok");
    // Only 13 and 18 are left to match, because id 3 came back with k = 0.
    EXPECT_EQ(deleted("DELETE FROM t WHERE k = 3"), 2u);
}

// Each file call a DELETE makes on its table's files fails in turn with ENOENT: the rows a restart shows
// are the rows shown before it, a success took every match, and an error from one place took nothing.
TEST_F(DmlDelete, EveryFailedFileCallAnswersWhatARestartShows) {
    struct Case {
        const char* name;
        bool sealed_first;  // ids 1..10 in a sealed segment, else in the memtable
        bool buffered_more;  // ids 11..20 in the memtable beside them
        const char* where;
        // Every id that the WHERE selects. A single id means that one place is touched, so a
        // failure there has to be all or nothing.
        std::vector<std::int64_t> matched;
    };
    const std::vector<Case> cases = {
        {"segment", true, false, "id = 5", {5}},
        {"memtable", false, false, "id = 5", {5}},
        {"segment and memtable", true, true, "id = 5 OR id = 15", {5, 15}},
    };
    auto faults = std::make_shared<platform::FaultInjector>();
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const Case& k = cases[c];
        // call picks which file call fails. The loop normally ends when a DELETE finishes without
        // reaching that number; 400 is only an upper limit.
        for (std::uint32_t call = 0; call < 400; ++call) {
            open_small({.files = platform::FileLayer(faults)});
            // A table name of its own for each round lets the path filter below pick out this
            // round's files. "t0_1" is also the start of "t0_10", but that table does not exist
            // yet when "t0_1" is tested.
            const std::string t = "t" + std::to_string(c) + "_" + std::to_string(call);
            keyed_table(t);
            insert_rows(t, 1, 11);
            if (k.sealed_first) seal(t);
            if (k.buffered_more) insert_rows(t, 11, 21);
            std::vector<std::int64_t> all = ints("SELECT id FROM " + t);
            std::mutex mu;
            std::uint32_t seen = 0;
            std::string failed;
            // A look-up that answers "absent" is believed, and a read of an open file cannot meet ENOENT.
            faults->on_call([&](platform::FileOp op, const fs::path& path) {
                if (op == platform::FileOp::Stat || op == platform::FileOp::Read) return;
                if (path.native().find("/" + t) == std::string::npos) return;
                // Guards seen and failed in case the engine makes file calls from more than one
                // thread.
                std::lock_guard lock(mu);
                // The counter moves on at every call that passes the filters, so exactly one call
                // per round is chosen.
                if (seen++ != call) return;
                failed = std::to_string(static_cast<int>(op)) + " " + path.string();
                faults->add({op, ENOENT, path.string(), 0, 1});
            });
            const std::string answer = error_of("DELETE FROM " + t + " WHERE " + k.where);
            // The hook goes before any checking query runs, so those queries' file calls are
            // neither counted nor failed.
            faults->on_call(nullptr);
            faults->clear();
            // No call had this number, so each one the DELETE makes has had its turn and the next
            // case can start.
            if (failed.empty()) break;
            const std::string context = std::string(k.name) + ", call " + std::to_string(call) + " (" + failed + "): " + answer;
            const std::vector<std::int64_t> shown = ints("SELECT id FROM " + t);
            if (answer == "ok") {
                for (const std::int64_t id : k.matched) std::erase(all, id);
                EXPECT_EQ(shown, all) << context;
            } else if (k.matched.size() == 1) {
                EXPECT_EQ(shown, all) << context;
            }
            open_small({.files = platform::FileLayer(faults)});
            // Compared with what was shown after the DELETE, not with the rows before it: a
            // restart may neither bring rows back nor lose more.
            EXPECT_EQ(ints("SELECT id FROM " + t), shown) << "after a restart, " << context;
        }
    }
}

// args: the kill plan. Each statement takes one row from every segment and the memtable.
KORVEL_ENGINE_CHILD(deletes_reported) {
    // A plan that cannot be armed ends the child with its own exit code instead of letting it run
    // without a kill.
    if (!arm_kill(child.engine, child.faults, child.args)) ::_exit(6);
    Session s{.user = "root", .database = "main"};
    // Statement i removes i, 100 + i, 200 + i and 300 + i: one row from each of the three segments
    // and one from the memtable.
    for (std::int64_t i = 0; i < 100; ++i) {
        child.engine.execute(s, "DELETE FROM t WHERE id % 100 = " + std::to_string(i));
        // Reporting comes after execute returns, so a reported DELETE is one the engine had
        // acknowledged.
        child.report(i);
    }
    ::raise(SIGKILL);
}

// Reports each acknowledged DELETE of one id; killed at the plan's point or at random.
class DmlDeleteCrash : public DmlDelete {
  protected:
    void SetUp() override {
        DmlDelete::SetUp();
        keyed_table();
        for (std::int64_t s = 0; s < 3; ++s) {
            insert_rows("t", s * 100, s * 100 + 100);
            seal("t");
        }
        insert_rows("t", 300, 400);  // buffered
        // The engine has to let go of the data before the child process opens it.
        engine_->shutdown();
        engine_.reset();
    }

    // The DELETEs acknowledged before the child died.
    // `plan`: the kill the child arms (`kill_at_args`, `kill_after_args`).
    std::size_t crash_and_check(const korvel::test::ChildArgs& plan) {
        const std::vector<std::int64_t> acknowledged = run_reporting_child("deletes_reported", plan);
        open();
        // Counting per id reveals a row that recovery brought back twice, for instance from both a
        // segment and the memtable.
        std::map<std::int64_t, int> stored;
        for (const std::int64_t id : ints("SELECT id FROM t")) ++stored[id];
        for (const auto& [id, n] : stored) EXPECT_EQ(n, 1) << "id " << id;
        // For an acknowledged 7, the ids 7, 107, 207 and 307 must all be gone. The converse is not
        // checked, because the statement cut off by the kill may have removed some of its rows.
        for (const std::int64_t i : acknowledged) {
            for (std::int64_t s = 0; s < 4; ++s) EXPECT_FALSE(stored.contains(s * 100 + i)) << "undone: " << s * 100 + i;
        }
        if (!stored.empty()) {
            const std::int64_t present = stored.begin()->first;
            // The keys must also survive the crash: the smallest id still stored has to be refused
            // as a duplicate.
            EXPECT_NE(error_of("INSERT INTO t VALUES (" + std::to_string(present) + ", 0, 'dup')"), "ok");
        }
        return acknowledged.size();
    }
};

TEST_F(DmlDeleteCrash, AfterTheMemtableSidecar) {
    std::size_t acknowledged = 0;
    // Each statement reaches this point once, so the third hit falls in the third DELETE, with two
    // acknowledged. The assignment sits inside the macro so that a fatal failure in the helper
    // ends the test.
    ASSERT_NO_FATAL_FAILURE(acknowledged = crash_and_check(kill_at_args("tail.sidecar.after_rename", 3)));
    EXPECT_EQ(acknowledged, 2u);
}

TEST_F(DmlDeleteCrash, AfterTheFirstFooterRewrite) {
    std::size_t acknowledged = 0;
    // Each statement rewrites three footers: the fourth is the second statement's first.
    ASSERT_NO_FATAL_FAILURE(acknowledged = crash_and_check(kill_at_args("delete.after_rewrite", 4)));
    EXPECT_EQ(acknowledged, 1u);
}

TEST_F(DmlDeleteCrash, AfterTheLastFooterRewrite) {
    std::size_t acknowledged = 0;
    // The sixth rewrite is the second statement's last. All its footers are written by then, but
    // it has not been acknowledged.
    ASSERT_NO_FATAL_FAILURE(acknowledged = crash_and_check(kill_at_args("delete.after_rewrite", 6)));
    EXPECT_EQ(acknowledged, 1u);
}

TEST_F(DmlDeleteCrash, AtARandomMoment) {
    std::mt19937 rng(std::random_device{}());
    const int ms = std::uniform_int_distribution<int>(5, 200)(rng);
    // Puts the chosen delay into any failure message, so the run can be tried again with it.
    SCOPED_TRACE(ms);
    // The number acknowledged is not checked, since the kill is tied to the clock and not to a
    // statement.
    ASSERT_NO_FATAL_FAILURE(crash_and_check(kill_after_args(ms)));
}

// The budget is read once per process: these run in a copy of this test binary started with the variable set.
constexpr const char* kBudgetChild = "KORVEL_DELETE_BUDGET_CHILD";

TEST_F(DmlDelete, BudgetChildWideDeletesFailAndChangeNothing) {
    // In an ordinary run the budget is not the small one this test counts on, so it only runs in
    // the child.
    if (std::getenv(kBudgetChild) == nullptr) GTEST_SKIP() << "runs in the child of BudgetIsEnforcedBeforeAnyChange";
    // Makes sure that the small budget really took effect before the sizes below are relied on.
    ASSERT_EQ(storage::memtable::txn_mutations::mutation_budget_bytes(), 1000u);
    run("CREATE TABLE plain (id INT64, k INT64, s VARCHAR)");
    for (std::int64_t s = 0; s < 3; ++s) {
        // 3000 rows in each segment need 3000 / 8 = 375 bytes of bitmap.
        insert_rows("plain", s * 3000, s * 3000 + 3000);
        seal("plain");
    }
    const auto files = files_of("plain");
    // 375 bytes of bitmap per segment: each fits alone, the three together do not.
    EXPECT_EQ(error_of("DELETE FROM plain WHERE k = 1"),
              "resource busy: DML statement staging exceeded the mutation budget (1125 > 1000 bytes); narrow the statement");
    EXPECT_EQ(files_of("plain"), files);
    // The id range keeps the matches in the first segment, so 375 bytes are staged and the
    // statement fits.
    EXPECT_EQ(deleted("DELETE FROM plain WHERE id < 3000 AND k = 1"), 600u);
    insert_rows("plain", 10000, 10500);
    // These 500 rows are buffered, which shows that memtable deletes count against the budget too.
    // Only the start of the message is compared, leaving the amount open.
    const std::string error = error_of("DELETE FROM plain WHERE id >= 10000");
    EXPECT_TRUE(error.starts_with("resource busy: DML statement staging exceeded the mutation budget (")) << error;
    EXPECT_EQ(count("plain", "id >= 10000"), 500);
}

TEST(DmlDeleteBudget, BudgetIsEnforcedBeforeAnyChange) {
    // Keeps the child from starting another child if it is asked to run this test too.
    if (std::getenv(kBudgetChild) != nullptr) GTEST_SKIP();
    // The child test is chosen by its name as text, so renaming it means changing this string;
    // "1000" is the budget that it asserts first.
    expect_budget_child_passes("DmlDelete.BudgetChildWideDeletesFailAndChangeNothing", "1000", kBudgetChild);
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing

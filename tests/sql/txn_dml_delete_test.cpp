// DELETE inside an explicit transaction and COMMIT's application of it: own rows go at once, committed
// rows wait for COMMIT and pin the table, unsupported tables are refused before any lock, the byte budget,
// the change-event images, an unreadable table directory, and a COMMIT failing on its second table.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/scope_exit.h"
#include "dml_test_util.h"
#include "engine_test_util.h"
#include "platform/fault.h"
#include "sql/execution/base/dml_plan.h"
#include "sql/execution/txn_dml/txn_delete.h"
#include "sql/execution/txn_dml/txn_entry.h"
#include "sql/parser_test_util.h"
#include "storage/durable_tail/names.h"
#include "storage/durable_tail/sidecar.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment/reader.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"
#include "support/bounded_wait.h"
#include "support/recording_pubsub.h"

namespace korvel::sql::execution::engine::testing {
namespace {

// Runs SQL through two sessions on one engine, the fixture's own with the open transaction and
// `other_` beside it, and checks what the two see at each stage. Several tests put some rows in a
// sealed segment and the rest in a memtable, since a deferred delete is kept and applied
// differently for the two. Deletes are followed from the statement into the transaction's buffer,
// then through COMMIT or ROLLBACK into the segments, the tail files and the table's `row_count`,
// and in some tests into a reopened engine.
class TxnDmlDelete : public DmlEngineTest {
  protected:
    // Rows id in [from, to) with v = id % 10, in one statement.
    void insert_rows(const std::string& table, std::int64_t from, std::int64_t to, Session* s = nullptr) {
        // A range wider than 4000 ids is sent as several statements: 0 to 5000 becomes ids 0..3999
        // and then 4000..4999. An empty range sends nothing.
        for (std::int64_t start = from; start < to; start += 4000) {
            std::string sql = "INSERT INTO " + table + " VALUES ";
            for (std::int64_t id = start; id < std::min(to, start + 4000); ++id) {
                if (id != start) sql += ", ";
                sql += "(" + std::to_string(id) + ", " + std::to_string(id % 10) + ")";
            }
            run(s ? *s : session_, sql);
        }
    }
    std::uint64_t deleted(Session& s, const std::string& sql) { return run(s, sql).affected_count(); }
    std::int64_t count_in(Session& s, const std::string& table) {
        const QueryResult r = run(s, "SELECT count(*) FROM " + table);
        return std::get<QueryResult::Rows>(r.value).batches.at(0).columns()[0].scalar(0).as_i64();
    }
    // Taken from the table's metadata, not from a scan. The tests compare it with count(*) because
    // COMMIT has to adjust it by as many rows as it adds or removes.
    std::int64_t row_count(const std::string& table) const { return table_meta("main", table)->row_count; }
    void plain_table(const std::string& name) { run("CREATE TABLE " + name + " (id INT64, v INT64)"); }
    // With `tail` set the durable tail directory is searched instead of the table's own. A
    // directory that does not exist gives an empty list, so an expectation of no files also holds
    // when it was never made.
    std::vector<fs::path> files_ending(const std::string& table, const std::string& suffix, bool tail = false) const {
        std::vector<fs::path> out;
        const fs::path dir = tail ? storage::durable_tail::tail_dir_of(table_dir(table)) : table_dir(table);
        if (!fs::exists(dir)) return out;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().string().ends_with(suffix)) out.push_back(e.path());
        }
        return out;
    }
    // The table's deferred deletes in the transaction's buffer, by count of rows.
    std::uint64_t deferred_rows(std::uint64_t txn, const std::string& table) {
        storage::memtable::TxnMutations& buffer = *engine_->txn_mutations();
        // Taking the record removes it from the buffer, so it has to go back through restore_txn
        // below, or the later COMMIT or ROLLBACK would find nothing of the transaction. With no
        // record the answer is 0 and there is nothing to put back.
        std::optional<storage::memtable::TxnRecord> record = buffer.take_for_commit(txn);
        std::uint64_t rows = 0;
        if (!record) return rows;
        for (const storage::memtable::TxnTableEntry& e : record->tables) {
            if (e.table != table) continue;
            for (const auto& s : e.segment_deletes) rows += s.positions.size();
            for (const auto& m : e.memtable_deletes) rows += m.positions ? m.positions->size() : 0;
        }
        buffer.restore_txn(txn, std::move(*record));
        return rows;
    }
    Session other_{.user = "root", .database = "main"};
};

// Rows the transaction inserted itself are visible to no one else, so deleting them needs no
// deferral. The table stays unpinned, and the other session's DELETE of id 100 goes through while
// the transaction is open.
TEST_F(TxnDmlDelete, OwnRowsGoAtOnceAndPinNothing) {
    plain_table("t");
    insert_rows("t", 100, 103);
    const std::int64_t before = row_count("t");
    run("BEGIN");
    insert_rows("t", 1, 4);
    EXPECT_EQ(deleted(session_, "DELETE FROM t WHERE id <= 2"), 2u);
    EXPECT_EQ(ints("SELECT id FROM t WHERE id < 100"), (std::vector<std::int64_t>{3}));
    EXPECT_FALSE(engine_->txn_mutations()->is_table_pinned("main", "t"));
    // Another session deletes from the table meanwhile, and does not see the transaction's rows.
    EXPECT_EQ(deleted(other_, "DELETE FROM t WHERE id = 100"), 1u);
    run("ROLLBACK");
    EXPECT_EQ(ints("SELECT id FROM t"), (std::vector<std::int64_t>{101, 102}));
    // Three committed rows less the one the other session deleted gives 2. The three rows inserted
    // and two deleted in the rolled back transaction must leave no trace in the figure.
    EXPECT_EQ(row_count("t"), before - 1);

    // Committed, only the row that was left counts.
    run("BEGIN");
    insert_rows("t", 1, 4);
    EXPECT_EQ(deleted(session_, "DELETE FROM t WHERE id <= 2"), 2u);
    run("COMMIT");
    EXPECT_EQ(ints("SELECT id FROM t"), (std::vector<std::int64_t>{3, 101, 102}));
    EXPECT_EQ(row_count("t"), 3);
}

// A DELETE that matches no row still moves the session from kTxnOpen to kTxnWrites, so that state
// does not prove that something is deferred. A DELETE refused for the budget leaves it at
// kTxnOpen, as a test further down checks.
TEST_F(TxnDmlDelete, EveryDeleteMarksTheTransactionAsWritingEvenWithoutAMatch) {
    plain_table("t");
    run("BEGIN");
    EXPECT_EQ(session_.txn_state, kTxnOpen);
    EXPECT_EQ(deleted(session_, "DELETE FROM t WHERE id = 5"), 0u);
    EXPECT_EQ(session_.txn_state, kTxnWrites);
    run("COMMIT");
    EXPECT_EQ(session_.txn_state, kTxnNone);
}

// Follows one DELETE across both storage forms: ids 1, 2, 3 lie in the sealed segment and 7, 8 in
// the memtable. Until COMMIT they are hidden from the transaction alone; then the first three go
// into the segment's delete bitmap and the other two into a tail sidecar.
TEST_F(TxnDmlDelete, CommittedRowsWaitForCommitAndPinTheTable) {
    plain_table("t");
    insert_rows("t", 1, 7);  // 1..6 sealed
    seal("t");
    insert_rows("t", 7, 11);  // 7..10 in a memtable
    const std::int64_t before = row_count("t");
    ASSERT_EQ(before, 10);

    run("BEGIN");
    EXPECT_EQ(deleted(session_, "DELETE FROM t WHERE id <= 3 OR id = 7 OR id = 8"), 5u);
    // Already deferred: a second statement finds nothing to count.
    EXPECT_EQ(deleted(session_, "DELETE FROM t WHERE id <= 3"), 0u);
    EXPECT_EQ(count("t"), 5);  // the transaction's own view

    EXPECT_EQ(count_in(other_, "t"), 10);
    run(other_, "BEGIN");
    // The transaction never touched id 9, yet its deletion is refused: the pin covers the whole
    // table. The refusal is worded differently inside a transaction and outside one, so both paths
    // are tried.
    EXPECT_EQ(error_of(other_, "DELETE FROM t WHERE id = 9"),
              "resource busy: table 'main.t' is being modified by another open transaction; retry after it commits "
              "or rolls back");
    run(other_, "ROLLBACK");
    EXPECT_EQ(error_of(other_, "DELETE FROM t WHERE id = 9"),
              "resource busy: table 'main.t' is pinned by an open transaction; retry after it commits or rolls back");
    EXPECT_EQ(row_count("t"), before);

    run("COMMIT");
    EXPECT_EQ(count_in(other_, "t"), 5);
    EXPECT_EQ(ints("SELECT id FROM t"), (std::vector<std::int64_t>{4, 5, 6, 9, 10}));
    EXPECT_EQ(row_count("t"), before - 5);
    const std::vector<fs::path> segments = segment_files("t");
    ASSERT_EQ(segments.size(), 1u);
    const auto reader = engine_->segment_manager()->cached_segment_reader(segments[0]);
    EXPECT_EQ(reader->deleted_count(), 3u);
    // Segment rows 0..5 hold ids 1..6, so deleting ids 1, 2, 3 sets bits 0, 1, 2, which is 0x07.
    // The mask 0x3F keeps the six bits that stand for rows.
    EXPECT_EQ(reader->delete_bitmap().at(0) & 0x3F, 0x07);
    EXPECT_TRUE(files_ending("t", ".del").empty());
    const std::vector<fs::path> sidecars = files_ending("t", ".del", true);
    ASSERT_EQ(sidecars.size(), 1u);
    // Ids 7 and 8 were the first two rows of the memtable, hence positions 0 and 1. The sidecar
    // lies in the tail directory, and none lies beside the segment.
    EXPECT_EQ(storage::durable_tail::sidecar::read_sidecar(*engine_->context(), sidecars[0], false).rows,
              (std::vector<std::uint32_t>{0, 1}));
    EXPECT_TRUE(files_ending("t", ".guard", true).empty());
    EXPECT_FALSE(engine_->txn_mutations()->is_table_pinned("main", "t"));
    EXPECT_EQ(deleted(other_, "DELETE FROM t WHERE id = 9"), 1u);

    // What COMMIT applied is what a restart finds.
    open_small();
    EXPECT_EQ(ints("SELECT id FROM t"), (std::vector<std::int64_t>{4, 5, 6, 10}));
}

// Holds a flush of the table partway and runs the DELETE meanwhile. The ten rows are then on their
// way from the memtable to a segment, and an answer below 10 would mean that the statement missed
// some of them. After COMMIT both the scan and `row_count` must be 0.
TEST_F(TxnDmlDelete, AFlushBetweenItsClaimAndItsSegmentIsWaitedFor) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open_small({.files = platform::FileLayer(faults)});
    plain_table("t");
    insert_rows("t", 0, 10);
    run("BEGIN");
    EXPECT_EQ(during_held_flush(*engine_, *faults, "t", [&] { return deleted(session_, "DELETE FROM t"); }), 10u);
    run("COMMIT");
    EXPECT_EQ(count("t"), 0);
    EXPECT_EQ(row_count("t"), 0);
}

// Rows a bulk write keeps in a segment still being written are the table's rows like any other, and that
// writer takes no delete bitmap at COMMIT: the statement must leave them in a segment that does.
TEST_F(TxnDmlDelete, RowsOfASegmentStillBeingWrittenAreDeletedThroughCommit) {
    struct Case {
        std::string table;
        std::string partition_by;
        std::string where;
        // The ids that must survive. The rows are (1, 1), (1, 2), (1, 3) and (2, 4) as (p, id), so
        // `id >= 2` leaves id 1, and `p = 1 AND id >= 2` leaves 1 and 4.
        std::vector<std::int64_t> left;
    };
    const std::vector<Case> cases = {
        {"whole", "", "id >= 2", {1}},
        {"parted", " PARTITION BY p", "p = 1 AND id >= 2", {1, 4}},
    };
    open();  // segments big enough to stay open after the write
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        run("CREATE TABLE " + c.table + " (p INT64, id INT64)" + c.partition_by);
        const auto meta = table_meta("main", c.table);
        const auto column = [](std::vector<std::int64_t> values) {
            types::ColumnArray out = types::ColumnArray::with_capacity(types::DataType::Int64, values.size());
            for (const std::int64_t v : values) out.push_scalar(types::ScalarValue::int64(v));
            return out;
        };
        ASSERT_EQ(engine_->bulk().insert_bulk_batch(
                      "main", c.table, *meta,
                      types::RecordBatch::try_new(types::Schema{meta->columns},
                                                  {column({1, 1, 1, 2}), column({1, 2, 3, 4})}),
                      true),
                  4u);
        // Guards the premise: without rows in a segment that is still open, the rest would pass
        // without testing the case.
        ASSERT_GT(engine_->segment_manager()->active_segment_rows("main", c.table), 0u);
        run("BEGIN");
        const std::uint64_t gone = 4 - c.left.size();
        EXPECT_EQ(deleted(session_, "DELETE FROM " + c.table + " WHERE " + c.where), gone);
        EXPECT_EQ(deferred_rows(session_.txn_id, c.table), gone);
        EXPECT_EQ(count_in(other_, c.table), 4);
        run("COMMIT");
        EXPECT_EQ(ints("SELECT id FROM " + c.table), c.left);
        EXPECT_EQ(count_in(other_, c.table), static_cast<std::int64_t>(c.left.size()));
        EXPECT_FALSE(engine_->txn_mutations()->is_table_pinned("main", c.table));
    }
    open();
    for (const Case& c : cases) EXPECT_EQ(ints("SELECT id FROM " + c.table), c.left) << c.table;
}

// Calls planning and staging directly so that the table can change between the two, a gap that a
// single SQL statement gives no hold on. The plan is made while column v exists, its WHERE clause
// uses v, and the other session then drops it.
TEST_F(TxnDmlDelete, ALayoutChangedSincePlanningIsRefusedBeforeAnything) {
    plain_table("t");
    insert_rows("t", 1, 5);
    seal("t");
    insert_rows("t", 5, 9);
    run("BEGIN");
    const parser::Expr where = parser::testing::expr_of("v < 3");
    const txn_dml::DmlPlan stale = txn_dml::plan_dml(*engine_, "main", "t", &where);
    run(other_, "ALTER TABLE t DROP COLUMN v");
    const txn_dml::TxnDeleteStaging staging{.database = "main", .table = "t", .plan = stale, .table_dir = table_dir("t")};
    try {
        txn_dml::with_txn_dml_lock_scope(*engine_, stale, "main", "t", [&] {
            return txn_dml::stage_transactional_delete(*engine_, session_.txn_id, staging);
        });
        FAIL() << "a stale plan was staged";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "table 'main.t' changed while the DELETE waited for its locks; retry the statement");
    }
    EXPECT_EQ(deferred_rows(session_.txn_id, "t"), 0u);
    run("ROLLBACK");
    EXPECT_EQ(count("t"), 8);
}

TEST_F(TxnDmlDelete, RollbackDropsDeferredDeletesAndUnpins) {
    plain_table("t");
    insert_rows("t", 1, 7);
    seal("t");
    insert_rows("t", 7, 11);
    const auto files = files_of("t");
    run("BEGIN");
    EXPECT_EQ(deleted(session_, "DELETE FROM t WHERE v >= 5"), 5u);
    run("ROLLBACK");
    EXPECT_EQ(count("t"), 10);
    EXPECT_EQ(row_count("t"), 10);
    // The files are the same as before BEGIN: a deferred delete lives in the transaction's buffer
    // and adds no file to the table before COMMIT.
    EXPECT_EQ(files_of("t"), files);
    EXPECT_EQ(deleted(other_, "DELETE FROM t WHERE v >= 5"), 5u);
}

TEST_F(TxnDmlDelete, APinnedPartitionIsTheScopeLockedNowAndAtCommit) {
    EngineOptions options;
    options.lock_timeouts = common::config::LockTimeouts{};
    options.lock_timeouts->mutation_lock_timeout_secs = 1;
    open_small(std::move(options));
    run("CREATE TABLE pt (p INT64, x INT64) PARTITION BY p");
    run("INSERT INTO pt VALUES (5, 1), (5, 2), (6, 1), (6, 2)");
    seal("pt");
    run("INSERT INTO pt VALUES (5, 3), (6, 3)");
    // Reads the partitions recorded for the transaction's first table by taking its record and
    // putting it back. It dereferences the record unchecked, so it may be called only after a
    // DELETE has deferred something.
    const auto scope = [&] {
        std::optional<storage::memtable::TxnRecord> record = engine_->txn_mutations()->take_for_commit(session_.txn_id);
        std::optional<std::vector<std::string>> partitions = record->tables.at(0).partitions;
        engine_->txn_mutations()->restore_txn(session_.txn_id, std::move(*record));
        return partitions;
    };
    run("BEGIN");
    // Partition 6 stays locked by someone else throughout: neither the DELETE nor its COMMIT needs it.
    engine_->segment_manager()->with_partition_lock("main", "pt", "6", [&] {
        EXPECT_EQ(deleted(session_, "DELETE FROM pt WHERE p = 5 AND x >= 2"), 2u);
        EXPECT_EQ(scope(), (std::optional<std::vector<std::string>>{{"5"}}));
        run("COMMIT");
    });
    EXPECT_EQ(ints("SELECT x FROM pt WHERE p = 5"), (std::vector<std::int64_t>{1}));

    // Without WHERE the whole table is the scope.
    run("BEGIN");
    EXPECT_EQ(deleted(session_, "DELETE FROM pt"), 4u);
    // No value stands for the whole table. It must not be confused with an empty list, which would
    // name no partition at all.
    EXPECT_EQ(scope(), std::nullopt);
    run("COMMIT");
    EXPECT_EQ(count("pt"), 0);
}

// The second table has both a PRIMARY KEY and a TTL and expects the PRIMARY KEY reason, so the
// order in which the reasons are tested matters to the message.
TEST_F(TxnDmlDelete, UnsupportedTablesAreRefusedBeforeAnyLock) {
    const struct {
        const char* create;
        const char* reason;
    } cases[] = {
        {"CREATE TABLE k (id INT64, v INT64, UNIQUE KEY uk (v))", "UNIQUE index"},
        {"CREATE TABLE k (id INT64 PRIMARY KEY, ts TIMESTAMP) TTL ts 86400", "PRIMARY KEY"},
        {"CREATE TABLE k (id INT64, ts TIMESTAMP) HOT BY (ts) INDEX (id)", "HOT table"},
        {"CREATE TABLE k (id INT64, ts TIMESTAMP) TTL ts 86400", "TTL table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.create);
        run(c.create);
        // The table's lock is held elsewhere: a statement that waited for it would not answer.
        {
            // `held` tells the test that the lock is taken, and `release` tells the holder to let
            // it go. Without the first, the DELETE could run before the lock was held and prove
            // nothing.
            std::promise<void> held;
            std::promise<void> release;
            std::future<void> holding = held.get_future();
            std::thread holder([&] {
                engine_->segment_manager()->with_table_mutation_lock("main", "k", [&] {
                    held.set_value();
                    release.get_future().wait();
                });
            });
            // The holder is let go and joined on every way out, a failed check or a throw included.
            const ScopeExit let_go([&] {
                // The release has to come before the join, as the holder waits for it. `let_go` is
                // declared after `holder` and so runs before the thread's destructor, which would
                // end the program if the thread were still joinable.
                release.set_value();
                holder.join();
            });
            if (holding.wait_for(test::kWaitLimit) != std::future_status::ready) {
                // Leaving the block by a return would run `let_go`, and its join could hang on a
                // holder that still waits for the lock.
                test::abandon("the holder to take the table's lock", test::kWaitLimit);
            }
            run("BEGIN");
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(error_of("DELETE FROM k WHERE id = 1"),
                      std::string("SQL error: DML on table 'main.k' inside an explicit transaction is not supported (") +
                          c.reason + "); commit or roll back first");
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
            run("ROLLBACK");
        }
        run("DROP TABLE k");
    }
}

// A stat that fails with EACCES or EIO does not say that the directory is missing. Taken that way,
// the rows of the sealed segment would be passed over and the DELETE would answer 0 as if nothing
// had matched.
TEST_F(TxnDmlDelete, AnUnreadableTableDirectoryFailsTheStatement) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open_small({.files = platform::FileLayer(faults)});
    plain_table("t");
    insert_rows("t", 1, 7);
    seal("t");
    for (const int error : {EACCES, EIO}) {
        SCOPED_TRACE(error);
        run("BEGIN");
        faults->add({platform::FileOp::Stat, error, table_dir("t").string()});
        EXPECT_NE(error_of("DELETE FROM t WHERE id <= 3"), "ok");
        EXPECT_EQ(deferred_rows(session_.txn_id, "t"), 0u);
        faults->clear();
        EXPECT_EQ(deleted(session_, "DELETE FROM t WHERE id <= 3"), 3u);
        run("ROLLBACK");
        // Outside a transaction the same: no rows skipped while the answer says success.
        faults->add({platform::FileOp::Stat, error, table_dir("t").string()});
        EXPECT_NE(error_of("DELETE FROM t WHERE id <= 3"), "ok");
        faults->clear();
        EXPECT_EQ(count("t"), 6);
    }
}

// The budget is read once per process: this runs in a copy of this test binary started with the variable set.
constexpr const char* kBudgetChild = "KORVEL_TXN_DELETE_BUDGET_CHILD";

// Tries one DELETE too wide for the budget and one that fits. A deferred row is charged 48 bytes
// here: 5000 rows would need 240000 bytes and 1000 rows need 48000, against a limit of 65536,
// which has room for 1365 rows.
TEST_F(TxnDmlDelete, BudgetChildRefusesTheWideDeleteAndKeepsTheTransaction) {
    if (std::getenv(kBudgetChild) == nullptr) GTEST_SKIP() << "runs in the child of DeferredDeletesStayInTheBudget";
    ASSERT_EQ(storage::memtable::txn_mutations::mutation_budget_bytes(), 65536u);
    plain_table("t");
    insert_rows("t", 0, 5000);
    seal("t");
    insert_rows("t", 5000, 6000);
    seal("t");
    run("BEGIN");
    EXPECT_EQ(error_of("DELETE FROM t WHERE id < 5000"),
              "resource busy: transaction deferred mutations would charge 240000 bytes against the 65536 byte "
              "in-memory mutation budget; commit or roll back and split the work");
    // The refused statement neither marks the transaction as writing nor leaves part of its rows
    // buffered, so the narrower DELETE that follows has the whole budget to itself.
    EXPECT_EQ(session_.txn_state, kTxnOpen);
    EXPECT_EQ(deferred_rows(session_.txn_id, "t"), 0u);
    EXPECT_EQ(deleted(session_, "DELETE FROM t WHERE id >= 5000"), 1000u);
    EXPECT_EQ(engine_->txn_mutations()->charged_bytes(session_.txn_id), 48000u);
    run("COMMIT");
    EXPECT_EQ(count("t"), 5000);
}

// Starts the test above in a child process with the budget set to 65536. The child carries the
// variable, and this test skips itself there so that it cannot start a further child.
TEST(TxnDmlDeleteBudget, DeferredDeletesStayInTheBudget) {
    if (std::getenv(kBudgetChild) != nullptr) GTEST_SKIP();
    expect_budget_child_passes("TxnDmlDelete.BudgetChildRefusesTheWideDeleteAndKeepsTheTransaction", "65536",
                               kBudgetChild);
}

TEST_F(TxnDmlDelete, EventImagesAreStagedForCommitAndNothingIsPublishedBefore) {
    plain_table("t");
    insert_rows("t", 1, 7);
    seal("t");
    insert_rows("t", 7, 11);
    run("BEGIN");
    const std::uint64_t txn = session_.txn_id;
    korvel::test::RecordingChangeSink hub;
    const txn_dml::DmlPlan plan = txn_dml::plan_dml(*engine_, "main", "t", nullptr);
    // A WHERE-less DELETE still owes subscribers the images of every row.
    const txn_dml::TxnDeleteStaging staging{
        .database = "main", .table = "t", .plan = plan, .table_dir = table_dir("t"), .subscriptions = &hub};
    const std::uint64_t n = txn_dml::with_txn_dml_lock_scope(*engine_, plan, "main", "t", [&] {
        return txn_dml::stage_transactional_delete(*engine_, txn, staging);
    });
    EXPECT_EQ(n, 10u);
    // The images wait in the transaction's record. An event published now would announce deletes
    // that a ROLLBACK can still undo.
    EXPECT_TRUE(hub.events().empty());

    std::optional<storage::memtable::TxnRecord> record = engine_->txn_mutations()->take_for_commit(txn);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->tables.size(), 1u);
    std::vector<std::int64_t> imaged;
    for (const types::RecordBatch& b : record->tables[0].delete_events) {
        EXPECT_EQ(b.columns().size(), 2u);
        for (std::size_t i = 0; i < b.num_rows(); ++i) imaged.push_back(b.columns()[0].scalar(i).as_i64());
    }
    std::sort(imaged.begin(), imaged.end());
    EXPECT_EQ(imaged, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_TRUE(record->tables[0].update_events.empty());
    // The images are charged with the deferred rows.
    EXPECT_GT(record->charged_bytes, 10u * storage::memtable::kDeferredPositionBytes);
    engine_->txn_mutations()->restore_txn(txn, std::move(*record));
    run("ROLLBACK");
    EXPECT_FALSE(engine_->txn_mutations()->take_for_commit(txn));
    EXPECT_TRUE(hub.events().empty());
}

TEST_F(TxnDmlDelete, ACommitFailingOnItsSecondTableKeepsTheFirstAndARetryFinishesOnlyTheRest) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open_small({.files = platform::FileLayer(faults)});
    for (const std::string t : {"ta", "tb"}) {
        plain_table(t);
        insert_rows(t, 1, 7);
        seal(t);
        insert_rows(t, 7, 13);
    }
    run("BEGIN");
    // Even v in ids 1..12 means ids 2, 4, 6 in the segment and 8, 10, 12 in the memtable, where 10
    // and 12 have v = 0 and v = 2. Table tb loses the odd half, so the two results cannot be
    // mistaken for each other.
    EXPECT_EQ(deleted(session_, "DELETE FROM ta WHERE v % 2 = 0"), 6u);
    EXPECT_EQ(deleted(session_, "DELETE FROM tb WHERE v % 2 = 1"), 6u);
    // The fault hits the write to tb's memtable tail. COMMIT reaches ta first, so ta is already
    // applied when the error comes.
    faults->add({platform::FileOp::Write, EIO, (table_dir("tb") / "memtable_tail").string()});
    const std::string error = error_of("COMMIT");
    EXPECT_NE(error, "ok");
    EXPECT_EQ(faults->injected(), 1u);
    EXPECT_EQ(session_.txn_state, kTxnWrites);
    EXPECT_EQ(ints("SELECT id FROM ta"), (std::vector<std::int64_t>{1, 3, 5, 7, 9, 11}));
    EXPECT_EQ(row_count("ta"), 6);
    EXPECT_EQ(count_in(other_, "tb"), 12);
    EXPECT_EQ(row_count("tb"), 12);
    // The first table's work is done but still pins it until the transaction ends: a restart before then
    // takes its deletes back and needs the rows they hide. The second's is still to do.
    EXPECT_TRUE(engine_->txn_mutations()->pinned_by_other_txn(0, "main", "ta"));
    EXPECT_TRUE(engine_->txn_mutations()->pinned_by_other_txn(0, "main", "tb"));

    // The retry applies tb and must not apply ta again: taking its six deletes off a second time
    // would bring the `row_count` of ta from 6 to 0.
    run("COMMIT");
    EXPECT_FALSE(engine_->txn_mutations()->pinned_by_other_txn(0, "main", "ta"));
    EXPECT_FALSE(engine_->txn_mutations()->pinned_by_other_txn(0, "main", "tb"));
    EXPECT_EQ(ints("SELECT id FROM ta"), (std::vector<std::int64_t>{1, 3, 5, 7, 9, 11}));
    EXPECT_EQ(ints("SELECT id FROM tb"), (std::vector<std::int64_t>{2, 4, 6, 8, 10, 12}));
    EXPECT_EQ(row_count("ta"), 6);
    EXPECT_EQ(row_count("tb"), 6);
    for (const std::string t : {"ta", "tb"}) {
        EXPECT_TRUE(files_ending(t, ".del").empty()) << t;
        EXPECT_TRUE(files_ending(t, ".guard", true).empty()) << t;
    }
    open_small();
    EXPECT_EQ(ints("SELECT id FROM ta"), (std::vector<std::int64_t>{1, 3, 5, 7, 9, 11}));
    EXPECT_EQ(ints("SELECT id FROM tb"), (std::vector<std::int64_t>{2, 4, 6, 8, 10, 12}));
}

// After a failed COMMIT the transaction is no longer all or nothing across tables: ta keeps its
// two deletes although ROLLBACK follows, while tb has all four rows again and is free for another
// session's DELETE.
TEST_F(TxnDmlDelete, ARollbackAfterAFailedCommitKeepsWhatTheCommitApplied) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open_small({.files = platform::FileLayer(faults)});
    for (const std::string t : {"ta", "tb"}) {
        plain_table(t);
        insert_rows(t, 1, 5);
    }
    run("BEGIN");
    EXPECT_EQ(deleted(session_, "DELETE FROM ta WHERE id <= 2"), 2u);
    EXPECT_EQ(deleted(session_, "DELETE FROM tb WHERE id <= 2"), 2u);
    faults->add({platform::FileOp::Write, EIO, (table_dir("tb") / "memtable_tail").string()});
    EXPECT_NE(error_of("COMMIT"), "ok");
    run("ROLLBACK");
    EXPECT_EQ(ints("SELECT id FROM ta"), (std::vector<std::int64_t>{3, 4}));
    EXPECT_EQ(ints("SELECT id FROM tb"), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(row_count("ta"), 2);
    EXPECT_EQ(row_count("tb"), 4);
    EXPECT_EQ(deleted(other_, "DELETE FROM tb WHERE id = 1"), 1u);
}

// COMMIT takes the transaction's record before it locks its tables one by one: the tables not reached yet
// must stay pinned meanwhile, or a DELETE elsewhere moves the memtable rows COMMIT then deletes by position.
TEST_F(TxnDmlDelete, TablesACommitHasNotReachedYetStayPinned) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open_small({.files = platform::FileLayer(faults)});
    for (const std::string t : {"ta", "tb"}) {
        plain_table(t);
        insert_rows(t, 1, 5);
    }
    run("BEGIN");
    EXPECT_EQ(deleted(session_, "DELETE FROM ta WHERE id <= 2"), 2u);
    EXPECT_EQ(deleted(session_, "DELETE FROM tb WHERE id <= 2"), 2u);
    const std::string ta_dir = table_dir("ta").string();
    bool fired = false;
    std::string other_error;
    // The hook runs inside the engine's file calls. It acts at the first write below ta's
    // directory, which is when COMMIT is applying ta and still has tb ahead of it.
    faults->on_call([&](platform::FileOp op, const fs::path& path) {
        if (fired || op != platform::FileOp::Write || !path.string().starts_with(ta_dir)) return;
        // Set before the statement runs: its own file calls may come back through this hook, which
        // must then return at once.
        fired = true;
        other_error = error_of(other_, "DELETE FROM tb WHERE id = 1");
    });
    run("COMMIT");
    faults->on_call(nullptr);
    ASSERT_TRUE(fired);
    EXPECT_EQ(other_error,
              "resource busy: table 'main.tb' is pinned by an open transaction; retry after it commits or rolls back");
    EXPECT_EQ(ints("SELECT id FROM ta"), (std::vector<std::int64_t>{3, 4}));
    EXPECT_EQ(ints("SELECT id FROM tb"), (std::vector<std::int64_t>{3, 4}));
    EXPECT_EQ(row_count("tb"), 2);
    EXPECT_FALSE(engine_->txn_mutations()->is_table_pinned("main", "tb"));
}

// One row touched by several statements of a transaction: whatever the order, COMMIT leaves it once or not
// at all and `row_count` follows; ROLLBACK brings back the committed row as it was. Rows 1..4 are in a
// sealed segment, 5..8 in a memtable.
TEST_F(TxnDmlDelete, ARowDeletedAndUpdatedInOneTransactionEndsOnceOrNotAtAll) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::uint64_t>> statements;  // with the rows each answers
        std::vector<std::int64_t> committed;                             // ids, then v of id 2 and 6 if kept
        std::int64_t row_count;
    };
    // A deleted row no longer matches, so an UPDATE after the DELETE answers 0. An updated row
    // still matches, by its new value as well. In "update twice" both rows end with v = 101,
    // written as 101, 101 after the eight ids.
    const std::vector<Case> cases = {
        {"delete then update",
         {{"DELETE FROM t WHERE id IN (2, 6)", 2}, {"UPDATE t SET v = 100 WHERE id IN (2, 6)", 0}},
         {1, 3, 4, 5, 7, 8},
         6},
        {"update then delete",
         {{"UPDATE t SET v = 100 WHERE id IN (2, 6)", 2}, {"DELETE FROM t WHERE id IN (2, 6)", 2}},
         {1, 3, 4, 5, 7, 8},
         6},
        {"update then delete by the new value",
         {{"UPDATE t SET v = 100 WHERE id IN (2, 6)", 2}, {"DELETE FROM t WHERE v = 100", 2}},
         {1, 3, 4, 5, 7, 8},
         6},
        {"update twice",
         {{"UPDATE t SET v = 100 WHERE id IN (2, 6)", 2}, {"UPDATE t SET v = 101 WHERE v = 100", 2}},
         {1, 2, 3, 4, 5, 6, 7, 8, 101, 101},
         8},
        {"insert, update and delete own rows",
         {{"INSERT INTO t VALUES (20, 0), (21, 0)", 2},
          {"UPDATE t SET v = 7 WHERE id >= 20", 2},
          {"DELETE FROM t WHERE id = 20", 1}},
         {1, 2, 3, 4, 5, 6, 7, 8, 21, 2, 6},
         9},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool commit : {true, false}) {
            // Tables are numbered across both loops with COMMIT first, so case i has table 2i
            // committed and table 2i + 1 rolled back: case 3 uses t6 and t7. The checks after the
            // restart find them by this rule.
            const std::string t = "t" + std::to_string(n++);
            plain_table(t);
            insert_rows(t, 1, 5);
            seal(t);
            insert_rows(t, 5, 9);
            run("BEGIN");
            for (const auto& [sql, rows] : c.statements) {
                std::string text = sql;
                // The statements write the table name with a space on both sides, and the first
                // such place is replaced. In a statement without it, find would return npos and
                // replace would throw.
                text.replace(text.find(" t "), 3, " " + t + " ");
                EXPECT_EQ(deleted(session_, text), rows) << text;
            }
            run(commit ? "COMMIT" : "ROLLBACK");
            std::vector<std::int64_t> got = ints("SELECT id FROM " + t + " ORDER BY id");
            if (commit) {
                // The v of ids 2 and 6 is put after the ids. A deleted id returns no row and adds
                // nothing, which is why the first three cases list just six numbers.
                for (const std::int64_t id : {2, 6}) {
                    const std::vector<std::int64_t> v = ints("SELECT v FROM " + t + " WHERE id = " + std::to_string(id));
                    got.insert(got.end(), v.begin(), v.end());
                }
                EXPECT_EQ(got, c.committed);
                EXPECT_EQ(row_count(t), c.row_count);
                EXPECT_EQ(count_in(other_, t), c.row_count);
            } else {
                EXPECT_EQ(got, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
                // The ids alone would also match if an UPDATE had survived the ROLLBACK, so the
                // old values are checked too.
                EXPECT_EQ(ints("SELECT v FROM " + t + " WHERE id IN (2, 6) ORDER BY id"),
                          (std::vector<std::int64_t>{2, 6}));
                EXPECT_EQ(row_count(t), 8);
            }
            EXPECT_FALSE(engine_->txn_mutations()->is_table_pinned("main", t));
        }
    }
    // What COMMIT left is what a flush and a restart find.
    for (int i = 0; i < n; ++i) run("FLUSH TABLE t" + std::to_string(i));
    open_small();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(count_in(session_, "t" + std::to_string(2 * i)), cases[i].row_count);
        EXPECT_EQ(count_in(session_, "t" + std::to_string(2 * i + 1)), 8);
    }
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing

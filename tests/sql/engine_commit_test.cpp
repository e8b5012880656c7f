// COMMIT and ROLLBACK: the transaction states, the durable wait with its one retry and the outcome that
// ROLLBACK can no longer undo, the deferred work put back when its locks are busy, and a ROLLBACK that did
// not finish.

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "common/config/settings.h"
#include "engine_test_util.h"
#include "platform/fault.h"
#include "storage/memtable/store.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment/delete_journal.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/table_state.h"

namespace korvel::sql::execution::engine::testing {
namespace {

class EngineCommit : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        faults_ = std::make_shared<platform::FaultInjector>();
        open(options());
        ASSERT_EQ(error_of("CREATE TABLE t (a INT64)"), "ok");
    }
    // The lock tests below need a short wait.
    EngineOptions options() {
        return {.files = platform::FileLayer(faults_),
                .lock_timeouts = config::LockTimeouts{.mutation_lock_timeout_secs = 1, .mutation_lock_warn_secs = 1}};
    }
    // Neither the tail nor a segment takes rows: a COMMIT's wait and its redrive both fail.
    void fail_durability() {
        faults_->add({platform::FileOp::Sync, EIO, "memtable_tail", 0, 0});
        faults_->add({platform::FileOp::Open, EIO, ".dat", 0, 0});
    }
    std::vector<fs::path> segment_files(const std::string& table) const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(data_ / "main" / table)) {
            if (e.path().extension() == ".dat") out.push_back(e.path());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::int64_t count_of(const std::string& table) {
        const QueryResult r = run("SELECT count(*) FROM " + table);
        return std::get<QueryResult::Rows>(r.value).batches.at(0).columns()[0].scalar(0).as_i64();
    }
    // A table of three rows in one sealed segment of partition "1"; its path.
    fs::path segment_table(const std::string& table) {
        EXPECT_EQ(error_of("CREATE TABLE " + table + " (v INT64, a INT64) PARTITION BY v"), "ok");
        EXPECT_EQ(run("INSERT INTO " + table + " VALUES (1, 10), (1, 11), (1, 12)").affected_count(), 3u);
        engine_->flush_table_buffers("main", table);
        const std::vector<fs::path> segments = segment_files(table);
        EXPECT_EQ(segments.size(), 1u);
        return segments.empty() ? fs::path{} : segments.front();
    }
    // The open transaction's deferred delete of the segment's second row, as a DELETE inside it stages.
    void stage_segment_delete(const std::string& table, const fs::path& segment) {
        const std::optional<std::vector<std::string>> partitions = std::vector<std::string>{"1"};
        const std::uint8_t bitmap[] = {0x02};
        const std::uint64_t rows[] = {1};
        engine_->txn_mutations()->record_segment_deletes(session_.txn_id, "main", table, partitions, segment, bitmap,
                                                         rows);
        engine_->txn_mutations()->add_deleted_rows(session_.txn_id, "main", table, 1);
        session_.txn_state = kTxnWrites;
    }
    // Deferred deletes in tables p and q, and a COMMIT that finds q's partition lock held: p is applied,
    // q not. The segments of p and q.
    std::pair<fs::path, fs::path> commit_failing_on_the_second_table() {
        const fs::path p = segment_table("p");
        const fs::path q = segment_table("q");
        EXPECT_EQ(error_of("BEGIN"), "ok");
        stage_segment_delete("p", p);
        stage_segment_delete("q", q);
        storage::segment_manager::MutationMutex& held =
            engine_->segment_manager()->table_state("main:q")->partition_lock("1")->mutex();
        EXPECT_TRUE(held.try_lock());
        const std::string busy = error_of("COMMIT");
        held.unlock(false);
        EXPECT_TRUE(busy.starts_with("resource busy")) << busy;
        return {p, q};
    }
    std::shared_ptr<platform::FaultInjector> faults_;
};

constexpr std::string_view kAmbiguousPrefix = "storage error: COMMIT applied but the durable-tail wait failed twice (";
constexpr std::string_view kUndidNothing =
    "SQL error: ROLLBACK undid nothing: the transaction's COMMIT was applied although its durability was reported "
    "ambiguous; verify the data with SELECT";

TEST_F(EngineCommit, StatesOutcomesAndACommitWithoutWrites) {
    EXPECT_EQ(error_of("COMMIT"), "SQL error: no active transaction");
    EXPECT_EQ(error_of("ROLLBACK"), "SQL error: no active transaction");

    const std::uint64_t id = run("BEGIN").affected_count();
    EXPECT_EQ(session_.txn_outcome, kTxnOutcomePending);
    // Nothing was written: no file is touched, and no wait can fail.
    std::uint64_t calls = 0;
    faults_->on_call([&](platform::FileOp, const fs::path&) { ++calls; });
    fail_durability();
    EXPECT_EQ(error_of("COMMIT"), "ok");
    faults_->on_call({});
    faults_->clear();
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(session_.txn_state, kTxnNone);
    EXPECT_EQ(session_.txn_outcome, kTxnOutcomeCommitted);
    EXPECT_EQ(session_.txn_id, id);  // kept until the next BEGIN
    EXPECT_EQ(error_of("COMMIT"), "SQL error: no active transaction");

    // BEGIN clears the outcome; ROLLBACK sets it.
    ASSERT_EQ(error_of("BEGIN"), "ok");
    EXPECT_EQ(session_.txn_outcome, kTxnOutcomePending);
    EXPECT_EQ(run("ROLLBACK").affected_count(), 0u);
    EXPECT_EQ(session_.txn_outcome, kTxnOutcomeRolledBack);
}

TEST_F(EngineCommit, RollbackRetractsTheRowCountAndSavesEachDatabaseOnce) {
    ASSERT_EQ(error_of("CREATE TABLE u (a INT64)"), "ok");
    ASSERT_EQ(error_of("BEGIN"), "ok");
    ASSERT_EQ(run("INSERT INTO t VALUES (1), (2), (3), (4), (5), (6), (7), (8), (9), (10)").affected_count(), 10u);
    ASSERT_EQ(run("INSERT INTO u VALUES (1)").affected_count(), 1u);
    EXPECT_EQ(table_meta("main", "t")->row_count, 10);
    std::uint64_t saves = 0;
    faults_->on_call([&](platform::FileOp op, const fs::path& p) {
        if (op == platform::FileOp::Rename && p.string().find("main.json") != std::string::npos) ++saves;
    });
    EXPECT_EQ(run("ROLLBACK").affected_count(), 11u);
    faults_->on_call({});
    EXPECT_EQ(saves, 1u);
    EXPECT_EQ(table_meta("main", "t")->row_count, 0);
    EXPECT_EQ(table_meta("main", "u")->row_count, 0);
    EXPECT_EQ(read_catalog("main").tables.at("t")->row_count, 0);
    EXPECT_EQ(count_of("t"), 0);
}

TEST_F(EngineCommit, AFirstFailedWaitThatTheRedriveRepairsSucceedsAfterThePause) {
    ASSERT_EQ(error_of("BEGIN"), "ok");
    ASSERT_EQ(run("INSERT INTO t VALUES (1), (2)").affected_count(), 2u);
    // The tail write fails and so does the first flush to a segment; the redrive's flush goes through.
    faults_->add({platform::FileOp::Sync, EIO, "memtable_tail", 0, 1});
    faults_->add({platform::FileOp::Open, EIO, ".dat", 0, 1});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of("COMMIT"), "ok");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    faults_->clear();
    EXPECT_EQ(session_.txn_state, kTxnNone);
    EXPECT_TRUE(engine_->memtables()->table_memtables("main", "t").empty());
    EXPECT_EQ(segment_files("t").size(), 1u);
}

TEST_F(EngineCommit, AnAmbiguousCommitIsNeitherSuccessNorUndoneAndItsKeysStay) {
    ASSERT_EQ(error_of("CREATE TABLE k (id INT64 PRIMARY KEY)"), "ok");
    ASSERT_EQ(error_of("BEGIN"), "ok");
    ASSERT_EQ(run("INSERT INTO k VALUES (1), (2)").affected_count(), 2u);
    const std::uint64_t txn = session_.txn_id;
    fail_durability();
    common::log::ScopedCapture capture;
    const std::string commit = error_of("COMMIT");
    EXPECT_TRUE(commit.starts_with(kAmbiguousPrefix)) << commit;
    EXPECT_TRUE(commit.ends_with(
        "); the transaction's changes are visible and ROLLBACK cannot undo them — verify the data with SELECT"))
        << commit;
    bool logged = false;
    for (const common::log::Event& e : capture.sink().events()) {
        if (e.message != "COMMIT durable-tail wait failed and durability redrive failed; transaction fate ambiguous")
            continue;
        logged = e.level == common::log::Level::Error && log_field(e, "txn_id") == std::to_string(txn) &&
                 log_field(e, "first_error") != "<none>" && log_field(e, "retry_error") != "<none>";
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(session_.txn_state, kTxnWrites);
    EXPECT_TRUE(session_.commit_outcome_unknown);
    // It takes no more writes: they would be staged for no commit to come.
    EXPECT_EQ(error_of("INSERT INTO k VALUES (3)"),
              "SQL error: transaction " + std::to_string(txn) +
                  " ended in a COMMIT of unknown outcome; COMMIT again or ROLLBACK");
    faults_->clear();

    EXPECT_EQ(error_of("ROLLBACK"), kUndidNothing);
    EXPECT_EQ(session_.txn_state, kTxnNone);
    EXPECT_EQ(session_.txn_outcome, kTxnOutcomeCommitted);
    // Nothing was retracted: the rows are there, counted, and their keys are committed keys.
    EXPECT_EQ(table_meta("main", "k")->row_count, 2);
    EXPECT_EQ(count_of("k"), 2);
    EXPECT_EQ(error_of("INSERT INTO k VALUES (1)"), "SQL error: duplicate primary key for table 'k'");
    EXPECT_EQ(error_of("ROLLBACK"), "SQL error: no active transaction");
}

TEST_F(EngineCommit, ACommitAgainRetriesTheDurabilityAndThenFinishes) {
    ASSERT_EQ(error_of("BEGIN"), "ok");
    ASSERT_EQ(run("INSERT INTO t VALUES (1)").affected_count(), 1u);
    fail_durability();
    ASSERT_NE(error_of("COMMIT"), "ok");
    // Still no segment: the retry reports the same ambiguity instead of a success.
    const std::string again = error_of("COMMIT");
    EXPECT_TRUE(again.starts_with(kAmbiguousPrefix)) << again;
    EXPECT_TRUE(session_.commit_outcome_unknown);
    faults_->clear();
    EXPECT_EQ(error_of("COMMIT"), "ok");
    EXPECT_EQ(session_.txn_state, kTxnNone);
    EXPECT_EQ(session_.txn_outcome, kTxnOutcomeCommitted);
    EXPECT_FALSE(session_.commit_outcome_unknown);
    EXPECT_TRUE(engine_->memtables()->table_memtables("main", "t").empty());
}

TEST_F(EngineCommit, ARetryWhoseFlushKeepsTheRowsInMemoryIsNoSuccess) {
    ASSERT_EQ(error_of("BEGIN"), "ok");
    ASSERT_EQ(run("INSERT INTO t VALUES (1)").affected_count(), 1u);
    fail_durability();
    ASSERT_NE(error_of("COMMIT"), "ok");
    faults_->clear();
    // Another transaction deleted from the memtable by position: a flush leaves it alone until that one ends.
    auto memtables = engine_->memtables()->table_memtables("main", "t");
    ASSERT_EQ(memtables.size(), 1u);
    const std::uint32_t first_row[] = {0};
    const std::uint64_t other = engine_->segment_manager()->next_txn_id();
    engine_->txn_mutations()->stage_deleted_rows(other, memtables.front()->id(), first_row);
    const std::string kept = error_of("COMMIT");
    EXPECT_TRUE(kept.starts_with(kAmbiguousPrefix)) << kept;
    EXPECT_TRUE(session_.commit_outcome_unknown);
    engine_->txn_mutations()->discard_txn(other);
    EXPECT_EQ(error_of("COMMIT"), "ok");
    EXPECT_TRUE(engine_->memtables()->table_memtables("main", "t").empty());
}

TEST_F(EngineCommit, DeferredDeletesWhosePartitionLockTimesOutStayForTheNextCommit) {
    const fs::path segment = segment_table("p");
    ASSERT_EQ(error_of("BEGIN"), "ok");
    stage_segment_delete("p", segment);

    auto state = engine_->segment_manager()->table_state("main:p");
    ASSERT_TRUE(state);
    storage::segment_manager::MutationMutex& held = state->partition_lock("1")->mutex();
    ASSERT_TRUE(held.try_lock());
    const std::string busy = error_of("COMMIT");
    held.unlock(false);
    EXPECT_TRUE(busy.starts_with("resource busy")) << busy;
    EXPECT_EQ(session_.txn_state, kTxnWrites);
    EXPECT_TRUE(engine_->txn_mutations()->is_table_pinned("main", "p"));
    EXPECT_EQ(table_meta("main", "p")->row_count, 3);

    EXPECT_EQ(error_of("COMMIT"), "ok");
    EXPECT_FALSE(engine_->txn_mutations()->is_table_pinned("main", "p"));
    EXPECT_EQ(table_meta("main", "p")->row_count, 2);
    EXPECT_EQ(count_of("p"), 2);
    // The journal of the rewritten footer is finalised once the COMMIT is durable.
    EXPECT_FALSE(fs::exists(storage::segment::delete_journal_path(segment)));
}

TEST_F(EngineCommit, APreparationThatFailsOnALaterTableDoesNotApplyTheEarlierOneTwice) {
    const auto [p, q] = commit_failing_on_the_second_table();
    // The first table's delete took effect and stays; the second waits for the next COMMIT. The first
    // stays pinned with its journal: until the transaction's rows are durable a restart takes the delete
    // back, and needs the rows it hides, which a compaction would otherwise be free to drop.
    EXPECT_EQ(table_meta("main", "p")->row_count, 2);
    EXPECT_EQ(table_meta("main", "q")->row_count, 3);
    EXPECT_TRUE(engine_->txn_mutations()->is_table_pinned("main", "p"));
    EXPECT_TRUE(fs::exists(storage::segment::delete_journal_path(p)));
    EXPECT_TRUE(engine_->txn_mutations()->is_table_pinned("main", "q"));

    EXPECT_EQ(error_of("COMMIT"), "ok");
    EXPECT_FALSE(engine_->txn_mutations()->is_table_pinned("main", "p"));
    EXPECT_FALSE(engine_->txn_mutations()->is_table_pinned("main", "q"));
    EXPECT_EQ(table_meta("main", "p")->row_count, 2);
    EXPECT_EQ(table_meta("main", "q")->row_count, 2);
    EXPECT_EQ(count_of("p"), 2);
    EXPECT_EQ(count_of("q"), 2);
    // Both tables' journals are finished, the first table's from the failed attempt too: a restart keeps
    // both deletes.
    EXPECT_FALSE(fs::exists(storage::segment::delete_journal_path(p)));
    EXPECT_FALSE(fs::exists(storage::segment::delete_journal_path(q)));
    open(options());
    EXPECT_EQ(count_of("p"), 2);
    EXPECT_EQ(count_of("q"), 2);
}

TEST_F(EngineCommit, ARollbackAfterAFailedPreparationKeepsWhatItAppliedAcrossARestart) {
    const auto [p, q] = commit_failing_on_the_second_table();
    // The first table's delete took effect and is visible to all; ROLLBACK cannot take it back.
    EXPECT_EQ(run("ROLLBACK").affected_count(), 1u);
    EXPECT_FALSE(fs::exists(storage::segment::delete_journal_path(p)));
    open(options());
    EXPECT_EQ(count_of("p"), 2);
    EXPECT_EQ(table_meta("main", "p")->row_count, 2);
    EXPECT_EQ(count_of("q"), 3);
    EXPECT_EQ(table_meta("main", "q")->row_count, 3);
}

TEST_F(EngineCommit, AfterARollbackThatDidNotFinishOnlyARollbackEndsTheTransaction) {
    ASSERT_EQ(error_of("BEGIN"), "ok");
    ASSERT_EQ(run("INSERT INTO t VALUES (1), (2), (3)").affected_count(), 3u);
    bool fail = true;
    faults_->on_crash_point([&](std::string_view step) {
        if (step == kRollbackBeforeStagedRows && fail) throw DbError::storage("staged rows cannot be dropped");
    });
    EXPECT_EQ(error_of("ROLLBACK"), "storage error: staged rows cannot be dropped");
    fail = false;
    EXPECT_EQ(session_.txn_state, kTxnWrites);
    EXPECT_EQ(table_meta("main", "t")->row_count, 0);  // retracted already
    // Committing the staged rows alone would publish a transaction whose counts are gone; writing more
    // would stage rows for it.
    EXPECT_EQ(error_of("COMMIT"), "SQL error: transaction must be rolled back: an earlier ROLLBACK did not finish");
    EXPECT_EQ(error_of("INSERT INTO t VALUES (4)"),
              "SQL error: transaction must be rolled back: an earlier ROLLBACK did not finish");
    EXPECT_EQ(session_.txn_state, kTxnWrites);
    EXPECT_EQ(run("ROLLBACK").affected_count(), 3u);
    faults_->on_crash_point({});
    EXPECT_EQ(session_.txn_state, kTxnNone);
    EXPECT_EQ(table_meta("main", "t")->row_count, 0);  // not retracted twice
    EXPECT_EQ(count_of("t"), 0);
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing

// COMMIT whose durable wait fails: one retry, then an outcome that ROLLBACK cannot undo and says so.

#include <cerrno>

#include "engine_test_util.h"
#include "platform/fault.h"
#include "storage/memtable/store.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::engine::testing {
namespace {

class EngineCommit : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        faults_ = std::make_shared<platform::FaultInjector>();
        open({.files = platform::FileLayer(faults_)});
        ASSERT_EQ(error_of("CREATE TABLE t (a INT64)"), "ok");
    }
    std::shared_ptr<platform::FaultInjector> faults_;
};

TEST_F(EngineCommit, ACommitThatCannotBeMadeDurableIsNeitherSuccessNorUndone) {
    ASSERT_EQ(error_of("BEGIN"), "ok");
    ASSERT_EQ(run("INSERT INTO t VALUES (1), (2)").affected_count(), 2u);
    const std::uint64_t txn = session_.txn_id;
    // Neither the tail nor a segment takes the rows.
    faults_->add({platform::FileOp::Sync, EIO, "memtable_tail", 0, 0});
    faults_->add({platform::FileOp::Open, EIO, ".dat", 0, 0});
    const std::string commit = error_of("COMMIT");
    EXPECT_TRUE(commit.starts_with("storage error: transaction " + std::to_string(txn) +
                                   " failed twice waiting for the durable tail"))
        << commit;
    EXPECT_EQ(session_.txn_state, kTxnWrites);
    EXPECT_TRUE(session_.commit_outcome_unknown);
    // The rows are visible: there is nothing ROLLBACK could take back.
    EXPECT_EQ(engine_->memtables()->table_memtables("main", "t").size(), 1u);
    const std::string rollback = error_of("ROLLBACK");
    EXPECT_EQ(rollback, "SQL error: ROLLBACK undid nothing: the COMMIT of transaction " + std::to_string(txn) +
                            " already made its rows visible and may have made them durable");
    EXPECT_EQ(session_.txn_state, kTxnNone);
    EXPECT_EQ(table_meta("main", "t")->row_count, 2);
    faults_->clear();
}

TEST_F(EngineCommit, ACommitAgainRetriesOnlyTheDurability) {
    ASSERT_EQ(error_of("BEGIN"), "ok");
    ASSERT_EQ(run("INSERT INTO t VALUES (1)").affected_count(), 1u);
    faults_->add({platform::FileOp::Sync, EIO, "memtable_tail", 0, 0});
    faults_->add({platform::FileOp::Open, EIO, ".dat", 0, 0});
    ASSERT_NE(error_of("COMMIT"), "ok");
    // Still no segment: the retry reports the same unknown outcome instead of a success.
    const std::string again = error_of("COMMIT");
    EXPECT_TRUE(again.starts_with("storage error: transaction ")) << again;
    EXPECT_TRUE(session_.commit_outcome_unknown);
    faults_->clear();
    EXPECT_EQ(error_of("COMMIT"), "ok");
    EXPECT_EQ(session_.txn_state, kTxnNone);
    EXPECT_FALSE(session_.commit_outcome_unknown);
    // The rows went to a segment.
    EXPECT_TRUE(engine_->memtables()->table_memtables("main", "t").empty());
}

TEST_F(EngineCommit, ARetryWhoseFlushKeepsTheRowsInMemoryIsNoSuccess) {
    ASSERT_EQ(error_of("BEGIN"), "ok");
    ASSERT_EQ(run("INSERT INTO t VALUES (1)").affected_count(), 1u);
    faults_->add({platform::FileOp::Sync, EIO, "memtable_tail", 0, 0});
    faults_->add({platform::FileOp::Open, EIO, ".dat", 0, 0});
    ASSERT_NE(error_of("COMMIT"), "ok");
    faults_->clear();
    // Another transaction deleted from the memtable by position: a flush leaves it alone until that one ends.
    auto memtables = engine_->memtables()->table_memtables("main", "t");
    ASSERT_EQ(memtables.size(), 1u);
    const std::uint32_t first_row[] = {0};
    const std::uint64_t other = engine_->segment_manager()->next_txn_id();
    engine_->txn_mutations()->stage_deleted_rows(other, memtables.front()->id(), first_row);
    const std::string kept = error_of("COMMIT");
    EXPECT_TRUE(kept.starts_with("storage error: transaction ")) << kept;
    EXPECT_TRUE(session_.commit_outcome_unknown);
    engine_->txn_mutations()->discard_txn(other);
    EXPECT_EQ(error_of("COMMIT"), "ok");
    EXPECT_TRUE(engine_->memtables()->table_memtables("main", "t").empty());
}

TEST_F(EngineCommit, AfterAnUnknownOutcomeTheTransactionTakesNoMoreWrites) {
    ASSERT_EQ(error_of("BEGIN"), "ok");
    ASSERT_EQ(run("INSERT INTO t VALUES (1)").affected_count(), 1u);
    const std::uint64_t txn = session_.txn_id;
    faults_->add({platform::FileOp::Sync, EIO, "memtable_tail", 0, 0});
    faults_->add({platform::FileOp::Open, EIO, ".dat", 0, 0});
    ASSERT_NE(error_of("COMMIT"), "ok");
    faults_->clear();
    // Its COMMIT already ran: rows staged now would belong to no commit that is still to come.
    const std::string refusal = "SQL error: transaction " + std::to_string(txn) +
                                " ended in a COMMIT of unknown outcome; COMMIT again or ROLLBACK";
    for (const char* sql : {"INSERT INTO t VALUES (2)", "UPDATE t SET a = 3", "DELETE FROM t WHERE a = 1",
                            "REPLACE INTO t VALUES (4)"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(error_of(sql), refusal);
    }
    EXPECT_EQ(error_of("SHOW TABLES"), "ok");
    EXPECT_EQ(error_of("COMMIT"), "ok");
    EXPECT_TRUE(engine_->memtables()->transaction_memtables(txn).empty());
    EXPECT_EQ(table_meta("main", "t")->row_count, 1);
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing

// COMMIT and ROLLBACK in storage: visibility, the rows handed over for change events, the fallback flush of
// a failed tail write, commits under held locks and rollback.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "batch_writer_test_util.h"
#include "support/recording_pubsub.h"
#include "storage/durable_tail/generations.h"
#include "storage/durable_tail/recovery.h"
#include "storage/segment_manager/write_sections.h"

namespace korvel::storage::batch_writer::testing {
namespace {

using memtable::MemtableState;

class CommitTest : public BatchWriterFixture {
  protected:
    void insert_in_txn(std::uint64_t txn, const RecordBatch& rows, const std::string& partition) {
        auto [n, ack] = bw_->insert_locked("db", "t", partition, rows, rows.schema().columns, txn, PartitionMark::Set);
        ASSERT_EQ(n, rows.num_rows());
        ASSERT_FALSE(ack);
    }
};

// The storage side publishes nothing: it hands each memtable's rows, as they stood before anything was
// visible or appended, to the caller, which publishes them once they are durable. New versions of
// updated rows come first, as updates.
TEST_F(CommitTest, EachMemtableIsHandedOverOnceForItsSubscribersAndNothingIsPublished) {
    start();
    auto hub = std::make_shared<korvel::test::RecordingChangeSink>();
    bw_->shutdown();
    bw_ = BatchWriter::create({}, manager_, hub);
    insert_in_txn(9, mt_rows(0, 3), "a");
    insert_in_txn(9, mt_rows(3, 2), "b");
    insert_in_txn(9, mt_rows(10, 1), "c");
    for (const MemtablePtr& m : bw_->memtables()->owned_memtables(9)) {
        if (m->partition() == "c") m->set_holds_update_images();
    }
    EXPECT_TRUE(bw_->memtables()->visible_memtables("db", "t").empty());
    std::vector<pubsub::HeldChange> changes;
    std::vector<PendingAck> acks = bw_->commit_txn(9, false, &changes);
    ASSERT_EQ(acks.size(), 3u);
    bw_->flush_after_tail_failure(std::move(acks));
    EXPECT_TRUE(hub->events().empty());
    std::vector<std::string> handed;
    for (const pubsub::HeldChange& c : changes) {
        std::string line = c.db + "." + c.table + " kind " + std::to_string(static_cast<int>(c.kind)) + ":";
        for (const std::int64_t v : mt_values(*c.batch)) line += " " + std::to_string(v);
        handed.push_back(std::move(line));
    }
    EXPECT_EQ(handed, (std::vector<std::string>{"db.t kind 2: 10", "db.t kind 0: 0 1 2", "db.t kind 0: 3 4"}));
    EXPECT_EQ(bw_->memtables()->visible_memtables("db", "t").size(), 3u);
    EXPECT_EQ(durable_tail::api::count_tail_files(ctx(), table_), 3u);
    auto committed = sink_->find("transaction committed to visible memtables");
    ASSERT_TRUE(committed);
    EXPECT_EQ(bw_field(*committed, "rows_committed"), "6");

    // Without a list nothing is taken.
    insert_in_txn(10, mt_rows(20, 1), "a");
    bw_->flush_after_tail_failure(bw_->commit_txn(10, false));
    EXPECT_TRUE(hub->events().empty());
}

TEST_F(CommitTest, TransactionWithoutRowsCommitsNothing) {
    start();
    EXPECT_TRUE(bw_->commit_txn(4, false).empty());
    auto committed = sink_->find("transaction committed to visible memtables");
    ASSERT_TRUE(committed);
    EXPECT_EQ(bw_field(*committed, "rows_committed"), "0");
}

// A failed tail write is answered by flushing the memtable; with the caller's locks held the flush must
// not wait for them.
TEST_F(CommitTest, FailedTailWriteFallsBackToASegmentFlush) {
    struct Case {
        const char* name;
        bool under_held_locks;
    };
    for (const Case c : {Case{"commit then wait", false}, Case{"commit and await under locks", true}}) {
        SCOPED_TRACE(c.name);
        if (bw_) bw_->shutdown();
        fs::remove_all(table_);
        fs::create_directories(table_);
        faults_->clear();
        start();
        insert_in_txn(11, mt_rows(0, 4), "");
        MemtablePtr m = bw_->memtables()->all_memtables().at(0);
        faults_->add({platform::FileOp::Write, EIO, "memtable_tail"});
        if (c.under_held_locks) {
            manager_->with_table_mutation_lock("db", "t", [&] { bw_->commit_and_await(11); });
        } else {
            bw_->flush_after_tail_failure(bw_->commit_txn(11, false));
        }
        EXPECT_EQ(m->state(), MemtableState::Flushed);
        EXPECT_EQ(segment_values(), (std::vector<std::int64_t>{0, 1, 2, 3}));
        EXPECT_TRUE(sink_->find("group-committed durable tail write failed; flushing target memtable"));
    }
}

TEST_F(CommitTest, TimedOutTailWaitWithAGoodFallbackFlushCommits) {
    start({}, nullptr, nullptr, 1);
    std::atomic<bool> stalled{false};
    faults_->on_crash_point([&](std::string_view step) {
        // The write waits until the commit's 1 s wait has timed out, and no longer: the fallback flush then
        // finds it written. Ordered by the event rather than by a sleep that a loaded machine may overrun.
        if (step == "tail.commit.before_write" && !stalled.exchange(true)) {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!sink_->find("group-committed durable tail write failed; flushing target memtable") &&
                   std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    insert_in_txn(12, mt_rows(0, 3), "");
    MemtablePtr m = bw_->memtables()->all_memtables().at(0);
    bw_->flush_after_tail_failure(bw_->commit_txn(12, false));
    EXPECT_TRUE(stalled.load());
    EXPECT_EQ(m->state(), MemtableState::Flushed);
    EXPECT_EQ(segment_values(), (std::vector<std::int64_t>{0, 1, 2}));
    auto warned = sink_->find("group-committed durable tail write failed; flushing target memtable");
    ASSERT_TRUE(warned);
    EXPECT_EQ(bw_field(*warned, "error"), "storage error: durable tail commit timed out after 1000ms");
}

TEST_F(CommitTest, RollbackDiscardsTheTransactionsMemtables) {
    start();
    EXPECT_EQ(bw_->rollback_txn(77), 0u);
    const int storage_layer = sink_->index_of("transaction rolled back in storage layer");
    const int rolled_back = sink_->index_of("transaction rolled back");
    ASSERT_GE(storage_layer, 0);
    EXPECT_GT(rolled_back, storage_layer);
    auto event = sink_->find("transaction rolled back");
    EXPECT_EQ(bw_field(*event, "rows_discarded"), "0");

    insert_in_txn(78, mt_rows(0, 6), "");
    EXPECT_EQ(bw_->rollback_txn(78), 6u);
    EXPECT_TRUE(bw_->memtables()->all_memtables().empty());
    EXPECT_EQ(durable_tail::api::count_tail_files(ctx(), table_), 0u);
}

TEST_F(CommitTest, RedriveFlushesCommittedMemtablesAndSucceedsWithoutAny) {
    start();
    bw_->redrive_durability();
    insert_durable(mt_rows(0, 3));
    bw_->redrive_durability();
    EXPECT_EQ(segment_values(), (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_TRUE(live_memtables().empty());
}

// An UPDATE in place becomes durable through an update sidecar, or a rewritten tail; memtables that are
// not committed and live are left alone.
TEST_F(CommitTest, PersistedUpdateIsReadBackFromTheTail) {
    start();
    insert_durable(mt_rows(0, 4));
    MemtablePtr m = live_memtables().at(0);
    RecordBatch updated = mt_batch({0, 100, 2, 3});
    const std::uint32_t rows[] = {1};
    std::vector<durable_tail::UpdateCell> cells{{0, types::ScalarValue::int64(100)}};
    bw_->persist_memtable_update(m, rows, cells, updated);
    auto tail = durable_tail::memtable::read_spilled_tail(ctx(), table_, m->id(), mt_columns({"id"}));
    ASSERT_TRUE(tail);
    EXPECT_EQ(mt_values(tail->second), (std::vector<std::int64_t>{0, 100, 2, 3}));

    MemtablePtr flushing = memtable_without_tail(mt_rows(0, 2));
    flushing->set_state(MemtableState::Flushing);
    MemtablePtr owned = memtable::Memtable::new_for_transaction("db", "t", "", mt_columns({"id"}), 5);
    MemtablePtr pending = memtable_without_tail(mt_rows(0, 2));
    pending->mark_aborted();
    for (const MemtablePtr& skip : {flushing, owned, pending}) {
        bw_->persist_memtable_update(skip, rows, cells, updated);
        BatchWriter::rewrite_memtable_tail(bw_->parts(), skip, updated);
        EXPECT_FALSE(durable_tail::memtable::read_spilled_tail(ctx(), table_, skip->id(), mt_columns({"id"})));
    }
}

}  // namespace
}  // namespace korvel::storage::batch_writer::testing

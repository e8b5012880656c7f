// The insert path: memtable choice and flush requests, empty and misordered batches, transactional
// inserts, the acknowledgement waits and what a failed tail write leads to.

#include <algorithm>
#include <chrono>
#include <new>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "batch_writer_test_util.h"
#include "support/alloc_probe.h"
#include "storage/durable_tail/generations.h"
#include "storage/durable_tail/recovery.h"
#include "storage/durable_tail/statement_guard.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment_manager/write_sections.h"

namespace korvel::storage::batch_writer::testing {
namespace {

using memtable::MemtableState;

class InsertPathTest : public BatchWriterFixture {
  protected:
    static RecordBatch insert_two_columns(const std::vector<std::string>& names, const std::vector<std::int64_t>& a,
                                          const std::vector<std::int64_t>& b) {
        std::vector<types::ColumnArray> cols{memtable::testing::mt_int64_column(a),
                                             memtable::testing::mt_int64_column(b)};
        return RecordBatch::try_new(types::Schema{mt_columns(names)}, std::move(cols));
    }
};

TEST_F(InsertPathTest, FullMemtableQueuesOneFlushAndTheNextInsertStartsANewOne) {
    start({.flush_rows = 8192, .worker_flushes = false});
    insert_durable(mt_rows(0, 8000));
    EXPECT_EQ(bw_->flush_requests_queued(), 0u);
    insert_durable(mt_rows(8000, 200));
    EXPECT_EQ(bw_->flush_requests_queued(), 1u);
    insert_durable(mt_rows(8200, 5));
    std::vector<MemtablePtr> ms = live_memtables();
    ASSERT_EQ(ms.size(), 2u);
    EXPECT_EQ(ms[0]->row_count(), 8200u);
    EXPECT_EQ(ms[1]->row_count(), 5u);
    EXPECT_EQ(bw_->insert_count(), 3u);
}

TEST_F(InsertPathTest, EmptyBatchTakesNoLockAndCountsNothing) {
    start();
    RecordBatch empty = mt_rows(0, 0);
    // Holding the partition lock here would make an insert that takes it wait on itself.
    auto [rows, ack] = manager_->with_partition_lock("db", "t", "", [&] {
        return bw_->insert_locked("db", "t", "", empty, empty.schema().columns, 0, PartitionMark::Skip);
    });
    EXPECT_EQ(rows, 0u);
    EXPECT_FALSE(ack);
    EXPECT_EQ(bw_->insert_count(), 0u);
    EXPECT_EQ(bw_->flush_requests_queued(), 0u);
    EXPECT_TRUE(live_memtables().empty());
}

TEST_F(InsertPathTest, ColumnsInAnotherOrderAreRearrangedAndTheirFrameReencoded) {
    start();
    const std::vector<ColumnDef> schema = mt_columns({"a", "b"});
    insert_durable(insert_two_columns({"a", "b"}, {1}, {10}));
    RecordBatch swapped = insert_two_columns({"B", "a"}, {20}, {2});
    auto [n, ack] = bw_->insert_locked("db", "t", "", swapped, schema, 0, PartitionMark::Skip);
    ASSERT_TRUE(ack);
    bw_->wait_pending_acks("db", "t", {*ack});
    MemtablePtr m = live_memtables().at(0);
    auto rows = m->shared_data(ctx());
    EXPECT_EQ(mt_values(*rows, 0), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(mt_values(*rows, 1), (std::vector<std::int64_t>{10, 20}));
    auto tail = durable_tail::memtable::read_spilled_tail(ctx(), table_, m->id(), schema);
    ASSERT_TRUE(tail);
    EXPECT_EQ(mt_values(tail->second, 0), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(mt_values(tail->second, 1), (std::vector<std::int64_t>{10, 20}));
}

TEST_F(InsertPathTest, TransactionalInsertWritesNoFrameAndIsCharged) {
    start();
    auto registry = std::make_shared<memtable::TxnMutations>(std::uint64_t{1} << 20);
    bw_->memtables()->set_txn_mutations(registry);
    RecordBatch rows = mt_rows(0, 100);
    const std::uint64_t bytes = memtable::txn_mutations::batch_memory_bytes(rows);
    auto [n, ack] = bw_->insert_locked("db", "t", "", rows, rows.schema().columns, 5, PartitionMark::Set);
    EXPECT_EQ(n, 100u);
    EXPECT_FALSE(ack);
    EXPECT_EQ(registry->charged_bytes(5), bytes);
    EXPECT_EQ(bw_->insert_count(), 0u);
    EXPECT_EQ(durable_tail::api::count_tail_files(ctx(), table_), 0u);

    // Past the budget the batch is refused and not appended.
    RecordBatch big = mt_rows(0, 200000);
    EXPECT_THROW(bw_->insert_locked("db", "t", "", big, big.schema().columns, 5, PartitionMark::Set), DbError);
    EXPECT_EQ(registry->charged_bytes(5), bytes);
    EXPECT_EQ(bw_->memtables()->transaction_memtables(5).at(0)->row_count(), 100u);
}

// Once a thread found the table, its inserts look at the directory no more: the manager's registered state
// vouches for it until a drop removes that state.
TEST_F(InsertPathTest, RepeatedInsertsDoNotLookAtTheTableDirectory) {
    start({.flush_rows = 1u << 30, .worker_flushes = false});
    const RecordBatch rows = mt_rows(0, 3);
    insert_durable(rows);
    fail_next_stat_of(table_, EIO);
    auto [n, ack] = bw_->insert_locked("db", "t", "", rows, rows.schema().columns, 0, PartitionMark::Skip);
    EXPECT_EQ(n, 3u);
    if (ack) bw_->wait_pending_acks("db", "t", {*ack});
    EXPECT_EQ(faults_->injected(), 0u);
    faults_->on_call(nullptr);
}

TEST_F(InsertPathTest, InsertIntoAMissingTableIsAnSqlError) {
    start();
    RecordBatch rows = mt_rows(0, 3);
    try {
        bw_->insert_locked("db", "nope", "", rows, rows.schema().columns, 0, PartitionMark::Skip);
        ADD_FAILURE() << "insert accepted";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Sql);
        EXPECT_EQ(e.message(), "table 'db.nope' does not exist");
    }
    EXPECT_TRUE(bw_->memtables()->table_memtables("db", "nope").empty());
}

TEST_F(InsertPathTest, WaitPendingAcksStopsAtTheFirstFailingAcknowledgement) {
    start({}, nullptr, nullptr, 1);
    auto done = std::make_shared<durable_tail::AckSlot>();
    done->complete(std::nullopt);
    auto failed = std::make_shared<durable_tail::AckSlot>();
    failed->complete("tail write failed");
    auto never = std::make_shared<durable_tail::AckSlot>();
    // The failed one's fallback flush fails too: its spilled rows cannot be read back.
    MemtablePtr broken = memtable::Memtable::from_recovered_tail(platform::random_uuid(), "db", "t", "",
                                                                 mt_columns({"id"}), 3, table_ / "gone.tail");
    MemtablePtr fine = memtable_without_tail(mt_rows(0, 1));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_THROW(bw_->wait_pending_acks("db", "t", {{done, fine}, {failed, broken}, {never, fine}}), DbError);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900));
    EXPECT_TRUE(broken->tail_write_failed());
    EXPECT_FALSE(fine->tail_write_failed());
    EXPECT_FALSE(never->done());
}

// REPLACE inserts under the table's mutation lock: the fallback flush of a failed tail write must not wait
// for that lock.
TEST_F(InsertPathTest, InsertBatchUnderHeldLocksFallsBackWithoutWaitingOnItself) {
    start();
    faults_->add({platform::FileOp::Write, EIO, "memtable_tail"});
    RecordBatch rows = mt_rows(0, 4);
    const std::uint64_t n = manager_->with_table_mutation_lock(
        "db", "t", [&] { return bw_->insert_batch("db", "t", "", rows, rows.schema().columns, 0, PartitionMark::Skip); });
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(segment_values(), (std::vector<std::int64_t>{0, 1, 2, 3}));
    EXPECT_TRUE(live_memtables().empty());
}

// Another transaction's DELETE defers its rows in a memtable by position until COMMIT. A failed tail write
// of an insert under held locks (REPLACE's way) must not flush that memtable in its fallback, or the COMMIT
// finds it flushed and its delete misses the rows; the rows stay in memory, so the insert reports the
// wait's error, as does the durability retry until the memtable can be flushed.
TEST_F(InsertPathTest, FallbackFlushUnderHeldLocksKeepsAMemtableWithDeferredDeletes) {
    start({.flush_rows = 1u << 30, .worker_flushes = false});
    auto registry = std::make_shared<memtable::TxnMutations>(std::uint64_t{1} << 30);
    bw_->memtables()->set_txn_mutations(registry);
    insert_durable(mt_rows(0, 10));
    const MemtablePtr m = live_memtables().at(0);
    const std::uint32_t doomed[] = {2, 3};
    registry->record_memtable_deletes(7, "db", "t", std::nullopt, m, doomed);

    faults_->add({platform::FileOp::Sync, EIO, "memtable_tail"});
    RecordBatch more = mt_rows(10, 5);
    EXPECT_THROW(manager_->with_table_mutation_lock(
                     "db", "t", [&] { return bw_->insert_batch("db", "t", "", more, more.schema().columns, 0, PartitionMark::Skip); }),
                 DbError);
    EXPECT_TRUE(segment_files().empty());
    EXPECT_THROW(bw_->redrive_durability(), DbError);

    // The COMMIT of transaction 7 applies its delete to the memtable it recorded.
    std::optional<memtable::TxnRecord> record = registry->take_for_commit(7);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->tables.size(), 1u);
    for (const memtable::MemtableDeferredDelete& d : record->tables[0].memtable_deletes) {
        std::shared_ptr<const RecordBatch> rows = d.memtable->shared_data(ctx());
        ASSERT_TRUE(rows);
        EXPECT_TRUE(d.memtable->replace_pending_batch(
            ctx(), std::make_shared<RecordBatch>(memtable::txn_mutations::without_positions(*rows, *d.positions))))
            << "the delete found its memtable flushed";
    }
    // The COMMIT ends: its memtables may be flushed again.
    registry->release_commit_pins(7);
    bw_->redrive_durability();
    std::vector<std::int64_t> want{0, 1};
    for (std::int64_t v = 4; v < 15; ++v) want.push_back(v);
    EXPECT_EQ(segment_values(), want);
}

// A failed tail write whose fallback flush a statement guard defers leaves the rows only in memory: the
// wait reports its error instead of success, and so does the commit retry while the guard stays.
TEST_F(InsertPathTest, GuardDeferredFallbackFlushReportsTheWaitError) {
    start();
    insert_durable(mt_rows(0, 3));
    MemtablePtr m = live_memtables().at(0);
    const std::vector<durable_tail::GuardLeg> legs;
    durable_tail::sidecar::write_statement_guard(ctx(), table_ / "memtable_tail", m->id(), 99, legs);
    faults_->add({platform::FileOp::Write, EIO, "memtable_tail"});
    RecordBatch more = mt_rows(3, 2);
    auto [n, ack] = bw_->insert_locked("db", "t", "", more, more.schema().columns, 0, PartitionMark::Skip);
    ASSERT_TRUE(ack);
    EXPECT_THROW(bw_->wait_pending_acks("db", "t", {*ack}), DbError);
    EXPECT_TRUE(m->tail_write_failed());
    EXPECT_EQ(m->state(), MemtableState::Active);
    EXPECT_TRUE(sink_->find("memtable flush deferred: a multi-leg statement guard is pending"));
    EXPECT_THROW(bw_->redrive_durability(), DbError);
    EXPECT_TRUE(segment_files().empty());

    durable_tail::sidecar::remove_statement_guards(ctx(), table_, m->id());
    bw_->redrive_durability();
    EXPECT_EQ(segment_values(), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
}

// A statement whose tail write failed, and whose fallback flush failed too, was refused: its rows leave the
// memtable, and so do those of a statement whose frame failed behind it on the same tail, which then
// reports its error rather than flushing without its rows. No later flush, nor the restart, finds them; the
// rows acknowledged before stay.
TEST_F(InsertPathTest, RowsRefusedWhenTheFallbackFlushFailsAreNeverWrittenLater) {
    start({.flush_rows = 1u << 30, .worker_flushes = false});
    insert_durable(mt_rows(0, 3));
    auto submit = [&](const RecordBatch& rows) {
        auto [n, ack] = bw_->insert_locked("db", "t", "", rows, rows.schema().columns, 0, PartitionMark::Skip);
        EXPECT_TRUE(ack);
        return ack.value_or(PendingAck{});
    };
    faults_->add({platform::FileOp::Write, ENOSPC, "", 0, 0});
    const PendingAck first = submit(mt_rows(3, 2));
    const PendingAck behind = submit(mt_rows(5, 2));
    EXPECT_THROW(bw_->wait_pending_acks("db", "t", {first}), DbError);
    faults_->clear();
    EXPECT_THROW(bw_->wait_pending_acks("db", "t", {behind}), DbError);
    ASSERT_EQ(live_memtables().size(), 1u);
    EXPECT_EQ(live_memtables().front()->row_count(), 3u);
    insert_durable(mt_rows(7, 1));
    bw_->flush_all();
    EXPECT_EQ(segment_values(), (std::vector<std::int64_t>{0, 1, 2, 7}));
    bw_->shutdown();
    EXPECT_EQ(bw_reopened_values(data_, mt_columns({"id"})), (std::vector<std::int64_t>{0, 1, 2, 7}));
}

// A table directory whose look-up fails is no missing table: the insert fails with the look-up's error, not
// "does not exist", which would tell the client the table is gone. A table dropped (its registered state
// removed, its directory gone) is "does not exist" again, also for a thread that inserted before.
TEST_F(InsertPathTest, TableDirectoryThatCannotBeLookedAtFailsTheInsertWithItsError) {
    start({.flush_rows = 1u << 30, .worker_flushes = false});
    fail_next_stat_of(table_, EIO);
    const RecordBatch rows = mt_rows(0, 3);
    try {
        bw_->insert_locked("db", "t", "", rows, rows.schema().columns, 0, PartitionMark::Skip);
        ADD_FAILURE() << "accepted";
    } catch (const DbError& e) {
        EXPECT_EQ(e.display(), "I/O error: Input/output error");
    }
    faults_->on_call(nullptr);
    ASSERT_EQ(faults_->injected(), 1u);
    EXPECT_TRUE(live_memtables().empty() || live_memtables().front()->row_count() == 0);
    insert_durable(rows);
    manager_->remove_table_state("db", "t");
    fs::remove_all(table_);
    try {
        bw_->insert_locked("db", "t", "", rows, rows.schema().columns, 0, PartitionMark::Skip);
        ADD_FAILURE() << "accepted";
    } catch (const DbError& e) {
        EXPECT_EQ(e.display(), "SQL error: table 'db.t' does not exist");
    }
}

// An insert whose rows cannot be folded into the memtable for want of memory fails whole: the memtable
// reads as before, nothing reaches the tail, a transaction gets its charge back, and the next insert goes
// in.
TEST_F(InsertPathTest, InsertThatRunsOutOfMemoryInTheFoldChangesNothing) {
    struct Case {
        const char* name;
        std::uint64_t txn;
    };
    for (const Case c : {Case{"autocommit", 0}, Case{"transaction", 5}}) {
        SCOPED_TRACE(c.name);
        if (bw_) bw_->shutdown();
        fs::remove_all(table_);
        fs::create_directories(table_);
        start({.flush_rows = 1u << 30, .worker_flushes = false});
        auto registry = std::make_shared<memtable::TxnMutations>(std::uint64_t{1} << 30);
        bw_->memtables()->set_txn_mutations(registry);
        auto insert = [&](const RecordBatch& rows) {
            auto [n, ack] = bw_->insert_locked("db", "t", "", rows, rows.schema().columns, c.txn, PartitionMark::Skip);
            if (ack) bw_->wait_pending_acks("db", "t", {*ack});
            return n;
        };
        insert(memtable::testing::mt_text_rows(0, 1, 4096));
        // Queued as it comes, its text buffer full: the next small insert copies onto it and must grow it.
        insert(memtable::testing::mt_text_rows(1, 300, 4096));
        std::vector<MemtablePtr> live = bw_->memtables()->table_memtables("db", "t");
        ASSERT_EQ(live.size(), 1u);
        const MemtablePtr m = live.front();
        const std::uint64_t charged = registry->charged_bytes(c.txn);
        const RecordBatch one = memtable::testing::mt_text_rows(301, 1, 8);
        {
            korvel::test::AllocationProbe probe(1u << 20);
            EXPECT_THROW(insert(one), DbError);
        }
        EXPECT_EQ(m->row_count(), 301u);
        EXPECT_EQ(memtable::testing::mt_texts(*m->shared_data(ctx())).size(), 301u);
        EXPECT_EQ(registry->charged_bytes(c.txn), charged);
        if (c.txn == 0) {
            EXPECT_EQ(durable_tail::api::max_durable_rows(ctx(), table_, m->id()), 301u);
        }
        EXPECT_EQ(insert(one), 1u);
        EXPECT_EQ(memtable::testing::mt_texts(*m->shared_data(ctx())).back(), std::string(8, 'a' + 301 % 26));
        if (c.txn == 0) {
            bw_->shutdown();
            EXPECT_EQ(bw_reopened_values(data_, one.schema().columns),
                      mt_values(memtable::testing::mt_text_rows(0, 302, 1)));
        }
    }
}

// A partition key or VARCHAR text that is not UTF-8 would make recovery refuse the tail, and the whole
// table with it: such an insert or update fails with a `Sql` error before anything is written, and the table
// still opens after a restart.
TEST_F(InsertPathTest, TextThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
    start({.flush_rows = 1u << 30, .worker_flushes = false});
    auto text_rows = [](std::vector<std::string> texts) {
        RecordBatch rows = memtable::testing::mt_text_rows(100, texts.size(), 1);
        std::vector<types::ColumnArray> cols = std::move(rows).into_columns();
        types::VarCharArray text;
        text.nulls = types::Bitmap::new_cleared(texts.size());
        for (const std::string& t : texts) text.data.push_str(t);
        cols[1] = types::ColumnArray(std::move(text));
        return RecordBatch::try_new(rows.schema_ptr(), std::move(cols));
    };
    const RecordBatch good = memtable::testing::mt_text_rows(0, 3, 2);
    insert_durable(good);
    const std::vector<std::string> tails_before = names_in_table_dir();
    struct Case {
        const char* name;
        std::function<void()> write;
        std::string message;
    };
    const std::string value_message =
        "VARCHAR value in row 1 of column 's' is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0";
    const Case cases[] = {
        {"value",
         [&] {
             RecordBatch rows = text_rows({"ok", "\xff"});
             bw_->insert_locked("db", "t", "", rows, rows.schema().columns, 0, PartitionMark::Skip);
         },
         value_message},
        {"value in a transaction",
         [&] {
             RecordBatch rows = text_rows({"ok", "\xff"});
             bw_->insert_locked("db", "t", "", rows, rows.schema().columns, 9, PartitionMark::Skip);
         },
         value_message},
        {"value under held locks",
         [&] {
             RecordBatch rows = text_rows({"ok", "\xff"});
             manager_->with_table_mutation_lock(
                 "db", "t", [&] { return bw_->insert_batch("db", "t", "", rows, rows.schema().columns, 0, PartitionMark::Skip); });
         },
         value_message},
        {"partition key",
         [&] {
             RecordBatch rows = text_rows({"ok"});
             bw_->insert_locked("db", "t", "\xff\xfe", rows, rows.schema().columns, 0, PartitionMark::Skip);
         },
         "partition key is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"update cell",
         [&] {
             const MemtablePtr m = live_memtables().at(0);
             std::vector<durable_tail::UpdateCell> cells{{1, types::ScalarValue::varchar("\xC3")}};
             const std::uint32_t rows[] = {0};
             bw_->persist_memtable_update(m, rows, std::move(cells), *m->shared_data(ctx()));
         },
         "VARCHAR value for column 1 is not valid UTF-8: incomplete utf-8 byte sequence from index 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.write();
            ADD_FAILURE() << "accepted";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Sql);
            EXPECT_EQ(e.message(), c.message);
        }
        ASSERT_EQ(live_memtables().size(), 1u);
        EXPECT_EQ(live_memtables().front()->row_count(), 3u);
        EXPECT_EQ(names_in_table_dir(), tails_before);
        EXPECT_EQ(durable_tail::api::count_tail_files(ctx(), table_), 1u);
    }
    bw_->shutdown();
    EXPECT_EQ(bw_reopened_values(data_, good.schema().columns), (std::vector<std::int64_t>{0, 1, 2}));
}

// Writers of one partition queue at its insert gate: each insert lands once and whole, in both memtables
// and tails.
TEST_F(InsertPathTest, ConcurrentWritersOfOnePartitionEachLandOnce) {
    start({.flush_rows = 1u << 30, .worker_flushes = false});
    constexpr int kWriters = 8;
    constexpr int kInserts = 25;
    constexpr std::size_t kRows = 10;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kInserts; ++i) {
                insert_durable(mt_rows((w * kInserts + i) * static_cast<std::int64_t>(kRows), kRows), "p");
            }
        });
    }
    for (std::thread& t : writers) t.join();
    std::vector<MemtablePtr> live = live_memtables();
    ASSERT_EQ(live.size(), 1u);
    std::vector<std::int64_t> got = mt_values(*live[0]->pending_snapshot());
    std::sort(got.begin(), got.end());
    std::vector<std::int64_t> want(kWriters * kInserts * kRows);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(got, want);
    // The flush writes each row once.
    BatchWriter::flush_memtables(bw_->parts(), live, false);
    EXPECT_EQ(segment_values().size(), want.size());
}

TEST(PartitionInsertGatesTest, AWaitOnABusyGateEndsWithThePartitionLockTimeout) {
    PartitionInsertGates gates;
    PartitionInsertGates::Held held = gates.enter("db", "t", "p", std::chrono::seconds(1));
    std::string other_partition;
    std::string same_partition;
    std::thread([&] {
        try {
            gates.enter("db", "t", "q", std::chrono::seconds(1));
            other_partition = "entered";
        } catch (const DbError& e) {
            other_partition = e.message();
        }
        try {
            gates.enter("db", "t", "p", std::chrono::seconds(1));
            same_partition = "entered";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
            same_partition = e.message();
        }
    }).join();
    EXPECT_EQ(other_partition, "entered");
    EXPECT_EQ(same_partition, "partition mutation lock timeout after 1000ms waiting on db:t partition p");
}

}  // namespace
}  // namespace korvel::storage::batch_writer::testing

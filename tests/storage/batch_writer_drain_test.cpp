// Drains before clears and renames, the flush selections, the checkpoints of pending tails and at
// shutdown, and the spill of memtables whose tails hold their rows.

#include <atomic>
#include <chrono>
#include <functional>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "batch_writer_test_util.h"
#include "storage/durable_tail/generations.h"
#include "support/bounded_wait.h"

namespace korvel::storage::batch_writer::testing {
namespace {

class BatchWriterDrainTest : public BatchWriterFixture {
  protected:
    void SetUp() override {
        BatchWriterFixture::SetUp();
        start();
    }
    // The memtable ids of the clear markers in `memtable_tail`.
    std::vector<std::string> clear_marker_ids() const {
        std::vector<std::string> out;
        const fs::path tails = table_ / "memtable_tail";
        // Without tails the directory may not exist, and iterating a missing directory would
        // throw.
        if (!fs::exists(tails)) return out;
        for (const auto& e : fs::directory_iterator(tails)) {
            auto entry = durable_tail::generations::parse_file_entry(e.path());
            // Names that do not parse as tail files, and tail files of other kinds, are passed
            // over.
            if (entry && entry->kind == durable_tail::TailFileKind::Clear) out.push_back(durable_tail::id_hex(entry->id));
        }
        // Directory order is unspecified, so the ids are sorted; tests that compare against a list
        // of several ids must sort theirs too.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Null when the partition has no live memtable, and the last match when it has several.
    // Callers dereference the result directly, so they must have inserted into that partition
    // first.
    MemtablePtr only_memtable_of(const std::string& partition) const {
        MemtablePtr found;
        for (const MemtablePtr& m : live_memtables()) {
            if (m->partition() == partition) found = m;
        }
        return found;
    }
};

TEST_F(BatchWriterDrainTest, ClearOfATableWithoutMemtablesWritesNoMarker) {
    // The return value is the number of rows discarded, here none.
    EXPECT_EQ(bw_->drain_tail_before_clear("db", "t"), 0u);
    EXPECT_TRUE(clear_marker_ids().empty());
}

TEST_F(BatchWriterDrainTest, ClearRemovesEveryMemtableAndMarksEach) {
    insert_durable(mt_rows(0, 10), "a");
    insert_durable(mt_rows(10, 5), "b");
    // The ids are noted before the drain, since afterwards the memtables are no longer there to
    // ask.
    std::vector<std::string> ids;
    for (const MemtablePtr& m : live_memtables()) ids.push_back(durable_tail::id_hex(m->id()));
    std::sort(ids.begin(), ids.end());
    // 10 rows of "a" plus 5 of "b": the count covers all partitions of the table.
    EXPECT_EQ(bw_->drain_tail_before_clear("db", "t"), 15u);
    EXPECT_TRUE(live_memtables().empty());
    EXPECT_EQ(clear_marker_ids(), ids);
}

TEST_F(BatchWriterDrainTest, PartitionClearTakesOnlyTheExactKey) {
    // The neighbours are picked to catch a loose match: "k10" would go with a prefix comparison
    // and "K1" with one that ignores case.
    insert_durable(mt_rows(0, 10), "k1");
    insert_durable(mt_rows(10, 4), "k10");
    insert_durable(mt_rows(20, 3), "K1");
    const std::string cleared = durable_tail::id_hex(only_memtable_of("k1")->id());
    EXPECT_EQ(bw_->drain_tail_before_partition_clear("db", "t", "k1"), 10u);
    std::vector<std::string> left;
    for (const MemtablePtr& m : live_memtables()) left.push_back(m->partition());
    // Byte order puts upper case first, so "K1" comes before "k10" in the expected list.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"K1", "k10"}));
    EXPECT_EQ(clear_marker_ids(), std::vector<std::string>{cleared});
}

TEST_F(BatchWriterDrainTest, RenameMovesTheMemtablesToTheNewName) {
    insert_durable(mt_rows(0, 7));
    fs::create_directories(data_ / "db" / "t2");
    // Unlike a clear, the rows survive: the 7 counted here are those of the memtable found under
    // "t2" below.
    EXPECT_EQ(bw_->drain_tail_before_rename("db", "t", "t2"), 7u);
    EXPECT_TRUE(live_memtables().empty());
    ASSERT_EQ(bw_->memtables()->table_memtables("db", "t2").size(), 1u);
}

// These drains run after their DDL committed: a failed drain is logged and the memtables are cleared or
// moved all the same, so that no row of a dropped table stays for a later table of the name.
struct FailedDrainCase {
    // The exact log message the drain must leave; the test looks the event up by it.
    std::string warning;
    // Takes the writer as an argument because the table below is built at static initialisation,
    // before any fixture has one to capture.
    std::function<std::uint64_t(BatchWriter&)> run;
    bool moved;  // the rows now under "t2"
};

// The partition case names "", the partition that insert_durable uses when none is given, so all
// three cases act on the same 10 rows.
const FailedDrainCase kFailedDrainCases[] = {
    {"failed to drain durable tail before clear", [](BatchWriter& b) { return b.drain_tail_before_clear("db", "t"); },
     false},
    {"failed to drain durable tail before partition clear",
     [](BatchWriter& b) { return b.drain_tail_before_partition_clear("db", "t", ""); }, false},
    {"failed to drain durable tail before rename",
     [](BatchWriter& b) { return b.drain_tail_before_rename("db", "t", "t2"); }, true},
};

// The parameter is an index into kFailedDrainCases, not the case itself.
class FailedDrainTest : public BatchWriterDrainTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(FailedDrainTest, IsLoggedAndTheMemtablesStillGo) {
    const FailedDrainCase& c = kFailedDrainCases[GetParam()];
    insert_durable(mt_rows(0, 10));
    // Stopped only after the insert, which needs it to make its rows durable. From here on the
    // drain's own tail write cannot succeed.
    bw_->committer()->shutdown();
    std::uint64_t rows = 0;
    // The assignment sits inside the macro so that one call gives both the check for exceptions
    // and the row count.
    EXPECT_NO_THROW(rows = c.run(*bw_));
    EXPECT_EQ(rows, 10u);
    auto event = sink_->find(c.warning);
    ASSERT_TRUE(event);
    EXPECT_EQ(bw_field(*event, "db"), "db");
    EXPECT_EQ(bw_field(*event, "table"), "t");
    // The error text is left open; the field just has to be there, "<missing>" being what the
    // lookup gives for an absent one.
    EXPECT_NE(bw_field(*event, "error"), "<missing>");
    EXPECT_TRUE(live_memtables().empty());
    // Only the rename leaves a memtable under the new name; after the two clears "t2" must stay
    // empty.
    EXPECT_EQ(bw_->memtables()->table_memtables("db", "t2").size(), c.moved ? 1u : 0u);
}

// The range follows the size of the table, so a case added there runs without a change here.
INSTANTIATE_TEST_SUITE_P(Drains, FailedDrainTest, ::testing::Range<std::size_t>(0, std::size(kFailedDrainCases)));

TEST_F(BatchWriterDrainTest, EmptySelectionNeitherWaitsNorFlushes) {
    insert_durable(mt_rows(0, 10));
    std::shared_ptr<std::mutex> lock = bw_->table_flush_lock("db", "t");
    // Stands in for a table flush in progress: a flush that needs this lock would block until it
    // is released.
    std::unique_lock held(*lock);
    std::atomic<bool> returned{false};
    // The call runs on a thread of its own, because std::mutex is not recursive and this thread
    // already owns the lock.
    std::thread caller([&] {
        bw_->flush_selected_memtables("db", "t", {});
        returned = true;
    });
    caller.join();  // would hang while the lock is held if it waited
    held.unlock();
    EXPECT_TRUE(returned);
    EXPECT_EQ(live_memtables().size(), 1u);
    EXPECT_TRUE(segment_files().empty());
}

TEST_F(BatchWriterDrainTest, SelectedFlushTakesOnlyTheNamedMemtables) {
    insert_durable(mt_rows(0, 10), "a");
    insert_durable(mt_rows(100, 5), "b");
    // The selection goes by memtable id. The rows of "b" start at 100, so a flush that took "a" as
    // well would show up as values below 10.
    bw_->flush_selected_memtables("db", "t", {only_memtable_of("b")->id()});
    EXPECT_EQ(segment_values(), (std::vector<std::int64_t>{100, 101, 102, 103, 104}));
    ASSERT_EQ(live_memtables().size(), 1u);
    EXPECT_EQ(live_memtables().front()->partition(), "a");
}

// The flushes that run inside the caller's locks claim memtables without taking a lock: they must only
// run while those locks are held, or an insert appending to a memtable beside the claim loses its rows or
// writes them twice. A flush waits for an insert holding its partition lock, then takes what it wrote.
TEST_F(BatchWriterDrainTest, FlushesInsideTheCallersLocksWaitForAnInsertHoldingThem) {
    struct Case {
        const char* name;
        std::function<void()> flush;
    };
    // Each case takes its locks through the writer and passes the resulting HeldTableLocks to the
    // flush, which is how the flush knows what is held.
    const Case cases[] = {
        {"table", [this] { bw_->with_table_locks("db", "t", [&](const HeldTableLocks& h) { bw_->flush_table(h, "db", "t"); }); }},
        {"partition",
         [this] {
             bw_->with_partition_locks("db", "t", {"p"}, [&](const HeldTableLocks& h) {
                 bw_->flush_table_partition(h, "db", "t", "p");
             });
         }},
        {"one memtable",
         [this] {
             bw_->with_partition_locks("db", "t", {"p"}, [&](const HeldTableLocks& h) {
                 bw_->flush_memtable_and_clear_tail(h, only_memtable_of("p"));
             });
         }},
    };
    // First value of the round. A round uses five: 3 inserted up front and 2 by the thread, so the
    // first writes 0 to 4 and the second 5 to 9.
    std::int64_t next = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        insert_durable(mt_rows(next, 3), "p");
        std::atomic<bool> holding{false};
        std::atomic<bool> release{false};
        std::atomic<bool> flushed{false};
        std::thread insert([&] {
            // Takes the lock first, reports it through `holding`, then keeps it until `release` is
            // set; the append therefore happens with the flusher already started. `next` is
            // captured by reference and must not change until this thread is joined.
            manager_->with_partition_lock("db", "t", "p", [&] {
                holding = true;
                (void)korvel::test::wait_until([&] { return static_cast<bool>(release); },
                                               "`release` to be set");
                RecordBatch rows = mt_rows(next + 3, 2);
                bw_->insert_batch("db", "t", "p", rows, rows.schema().columns, 0, PartitionMark::Skip);
            });
        });
        (void)korvel::test::wait_until([&] { return static_cast<bool>(holding); }, "`holding` to be set");
        // Started only after the insert thread reported that it holds the lock; otherwise the
        // flush could win the race and finish early for a good reason.
        std::thread flusher([&] {
            c.flush();
            flushed = true;
        });
        // Gives a flush that ignored the lock time to finish and be noticed. One that waits
        // properly passes however slow the machine is.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // An EXPECT and not an ASSERT: returning here would destroy two joinable threads, which
        // ends the process, and would leave the insert waiting for `release`.
        EXPECT_FALSE(flushed) << "the flush ran beside an insert holding the partition lock";
        release = true;
        insert.join();
        flusher.join();
        next += 5;
        std::vector<std::int64_t> flushed_rows = segment_values();
        std::sort(flushed_rows.begin(), flushed_rows.end());
        // Segments pile up over the rounds, so the expected list is everything from 0 to next - 1.
        // A lost row leaves a gap and a row written twice makes the list longer.
        std::vector<std::int64_t> want(static_cast<std::size_t>(next));
        std::iota(want.begin(), want.end(), 0);
        EXPECT_EQ(flushed_rows, want);
        // Either outcome is accepted: no live memtable, or one that remains but holds no rows.
        EXPECT_TRUE(live_memtables().empty() || live_memtables().front()->row_count() == 0);
    }
}

TEST_F(BatchWriterDrainTest, FlushesInsideTheCallersLocksRefuseOtherLocks) {
    insert_durable(mt_rows(0, 3), "p");
    const MemtablePtr m = only_memtable_of("p");
    struct Case {
        const char* name;
        std::function<void(const HeldTableLocks&)> flush;
    };
    // All cases run under the lock of partition "p" of db.t alone, and each asks for something it
    // does not cover: the whole table, another table, another partition, or a memtable that
    // belongs to another partition.
    const Case cases[] = {
        {"table flush under partition locks", [this](const HeldTableLocks& h) { bw_->flush_table(h, "db", "t"); }},
        {"another table", [this](const HeldTableLocks& h) { bw_->flush_table_partition(h, "db", "t2", "p"); }},
        {"another partition", [this](const HeldTableLocks& h) { bw_->flush_table_partition(h, "db", "t", "q"); }},
        {"another partition's memtable",
         [this](const HeldTableLocks& h) {
             insert_durable(mt_rows(10, 1), "q");
             bw_->flush_memtable_and_clear_tail(h, only_memtable_of("q"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool faulted = false;
        bw_->with_partition_locks("db", "t", {"p"}, [&](const HeldTableLocks& h) {
            // Caught inside the callback, so that with_partition_locks returns normally and the
            // next case can take the locks again.
            try {
                c.flush(h);
            } catch (const InternalFault&) {
                faulted = true;
            }
        });
        EXPECT_TRUE(faulted);
    }
    // The refusal has to come before any work: no segment was written, and the memtable of "p" was
    // not claimed, as its state is still Active.
    EXPECT_TRUE(segment_files().empty());
    EXPECT_EQ(m->state(), memtable::MemtableState::Active);
}

TEST_F(BatchWriterDrainTest, PendingTailCheckpointsOnlyWhenTheRewriteIsSmall) {
    struct Case {
        std::size_t pending;
        std::uint64_t rewrite;
        bool skip;
        bool flushes;
    };
    // The rewrite must be under a quarter of the pending rows: 4 * 1000 = 4000 is below 5000,
    // while 4 * 1250 = 5000 is not. 4095 pending rows are too few even with nothing to rewrite,
    // and `skip` overrides a case that would flush. With 2^62 the product 4 * 2^62 wraps to 0 in
    // 64 bits, which must not pass for a small rewrite.
    const std::vector<Case> cases = {
        {5000, 1000, false, true},  {5000, 1250, false, false}, {4095, 0, false, false},
        {5000, 1000, true, false},  {5000, std::uint64_t{1} << 62, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.pending << " pending, " << c.rewrite << " to rewrite");
        // Drops what an earlier case left unflushed, so that the pending count is exactly this
        // case's. A clear writes no segment, which is why the total at the end is 5000.
        bw_->drain_tail_before_clear("db", "t");
        insert_durable(mt_rows(0, c.pending));
        const bool ran = bw_->checkpoint_pending_tail("db", "t", c.skip, c.rewrite);
        EXPECT_EQ(ran, c.flushes);
        EXPECT_EQ(live_memtables().empty(), c.flushes);
    }
    auto events = sink_->find_all("checkpointed large pending tail before row rewrite");
    // One event for five cases: those that decline must not log a checkpoint.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(bw_field(events.front(), "pending_rows"), "5000");
    EXPECT_EQ(segment_values().size(), 5000u);
}

TEST_F(BatchWriterDrainTest, ShutdownCheckpointFlushesOnlyWhatNoTailHolds) {
    insert_durable(mt_rows(0, 10), "a");
    insert_durable(mt_rows(100, 3), "b");
    insert_durable(mt_rows(200, 2), "c");
    // The rows of "b" did reach a tail, but the mark alone has to be enough for the checkpoint to
    // stop relying on it.
    only_memtable_of("b")->set_tail_write_failed();
    // No tail holds these rows: a memtable the store knows only from memory.
    insert_durable(mt_rows(300, 1), "d");
    const fs::path tails = table_ / "memtable_tail";
    const segment::MemtableId d_id = only_memtable_of("d")->id();
    for (const auto& e : fs::directory_iterator(tails)) {
        auto entry = durable_tail::generations::parse_file_entry(e.path());
        // Removes every tail file carrying the id of "d", whatever its kind, and leaves those of
        // the other partitions alone.
        if (entry && entry->id == d_id) fs::remove(e.path());
    }
    bw_->checkpoint_all();
    std::vector<std::int64_t> flushed = segment_values();
    std::sort(flushed.begin(), flushed.end());
    // 100 to 102 come from "b", marked as failed, and 300 from "d", whose tail is gone. "a" and
    // "c" stay in memory because their tails can give the rows back.
    EXPECT_EQ(flushed, (std::vector<std::int64_t>{100, 101, 102, 300}));
    std::vector<std::string> left;
    for (const MemtablePtr& m : live_memtables()) left.push_back(m->partition());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a", "c"}));
}

TEST_F(BatchWriterDrainTest, SpillDropsRowsOnlyWhenTheTailHoldsExactlyThem) {
    insert_durable(mt_rows(0, 10), "a");
    insert_durable(mt_rows(20, 4), "b");
    // Rows appended past the tail: the tail would give back fewer than the memtable holds.
    only_memtable_of("b")->append(ctx(), mt_rows(30, 2));
    std::vector<MemtablePtr> candidates = {only_memtable_of("a"), only_memtable_of("b")};
    // A target of 0 resident bytes keeps the spill from stopping early, so both candidates are
    // looked at. "a" matches its tail with 10 rows; "b" holds 6 against 4 in its tail and has to
    // keep them in memory.
    EXPECT_EQ(spill_table_memtables(ctx(), *bw_->committer(), table_, candidates, *bw_->memtables(), 0), 1u);
    EXPECT_TRUE(only_memtable_of("a")->is_spilled());
    EXPECT_FALSE(only_memtable_of("b")->is_spilled());
    // A spilled memtable still reports its rows, although they now live in the tail.
    EXPECT_EQ(only_memtable_of("a")->row_count(), 10u);
    // Spilled rows still flush from their tail.
    bw_->flush_table_with_locks("db", "t");
    // 10 spilled rows of "a", plus the 4 + 2 of "b", including the two that no tail holds.
    EXPECT_EQ(segment_values().size(), 16u);
}

TEST_F(BatchWriterDrainTest, SpillStopsAtTheTarget) {
    insert_durable(mt_rows(0, 10));
    const std::uint64_t resident = resident_bytes(*bw_->memtables());
    // With nothing resident the target below would be 0 and the test would show nothing.
    ASSERT_GT(resident, 0u);
    // The target equals what is resident now, so the limit is already met and no candidate may be
    // spilled.
    EXPECT_EQ(spill_table_memtables(ctx(), *bw_->committer(), table_, live_memtables(), *bw_->memtables(), resident),
              0u);
    EXPECT_FALSE(live_memtables().front()->is_spilled());
    EXPECT_FALSE(spill_memtable(ctx(), *live_memtables().front(), std::nullopt));
}

}  // namespace
}  // namespace korvel::storage::batch_writer::testing

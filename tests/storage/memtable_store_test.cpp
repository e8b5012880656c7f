/*
 * Checks how a store hands out memtables by database, table, partition and transaction, and when a
 * key gets a new one. Most tests call get_or_create, change the memtable's fill, state or schema,
 * and call it again to see whether the same pointer comes back. Others cover registered schemas,
 * commit marks and recovered tails. The last tests use Memtable and TxnMutations without a store.
 * Only the tests that append rows or rename a table need a storage context.
 */
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "memtable_test_util.h"

namespace korvel::storage::memtable {
namespace {

using testing::mt_columns;
using testing::mt_rows;

// The limit is small so that a few appends fill a memtable; 99 as the low-rate limit is the
// largest count that is still not full.
MemtableStorePtr store_of_100_rows() { return MemtableStore::create(100, 30, 99, 3600); }

TEST(MemtableStoreTest, RacingCallersForANewKeyShareOneMemtable) {
    auto store = store_of_100_rows();
    constexpr int kThreads = 8;
    std::vector<MemtablePtr> got(kThreads);
    // Holds the threads in a spin until all have been created, so that their calls overlap as much
    // as possible.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) {
            }
            got[t] = store->get_or_create("db", "t", "p", mt_columns({"id"}), 0);
        });
    }
    go = true;
    for (auto& th : threads) th.join();
    for (const MemtablePtr& m : got) EXPECT_EQ(m, got[0]);
    // Equal pointers alone would not show a second memtable that was created and left in the
    // store.
    EXPECT_EQ(store->all_memtables().size(), 1u);
}

// Fullness is checked when a memtable is handed out, not when rows are appended. At 99 of 100 rows
// it is still handed out, takes 50 more and ends at 149; the next call then creates the successor.
TEST(MemtableStoreTest, FullMemtableTakesOneMoreBatchThenGetsASuccessor) {
    auto ctx = durable_tail::testing::make_context();
    auto store = store_of_100_rows();
    MemtablePtr m = store->get_or_create("db", "t", "", mt_columns({"id"}), 0);
    m->append(*ctx, mt_rows(0, 99));
    EXPECT_EQ(store->get_or_create("db", "t", "", mt_columns({"id"}), 0), m);
    m->append(*ctx, mt_rows(99, 50));
    EXPECT_EQ(m->row_count(), 149u);
    MemtablePtr next = store->get_or_create("db", "t", "", mt_columns({"id"}), 0);
    EXPECT_NE(next, m);
    // The full memtable stays in the store beside its successor, since its rows have not been
    // flushed yet.
    EXPECT_EQ(store->all_memtables(), (std::vector<MemtablePtr>{m, next}));
}

TEST(MemtableStoreTest, KeyWhoseMemtableLeftServiceGetsANewOne) {
    // The key still leads to the old memtable in each of these states, so get_or_create has to
    // look at the state and not just at the key.
    for (MemtableState s : {MemtableState::Flushing, MemtableState::Flushed, MemtableState::Retired}) {
        SCOPED_TRACE(static_cast<int>(s));
        auto store = store_of_100_rows();
        MemtablePtr m = store->get_or_create("db", "t", "", mt_columns({"id"}), 0);
        m->set_state(s);
        EXPECT_NE(store->get_or_create("db", "t", "", mt_columns({"id"}), 0), m);
    }
    // Freed: the store no longer owns it and nobody else holds it.
    auto store = store_of_100_rows();
    // The returned pointer goes away at the end of this statement, so the store is left as the
    // only owner and prune really frees the memtable.
    MemtableId first = store->get_or_create("db", "t", "", mt_columns({"id"}), 0)->id();
    store->all_memtables().front()->set_state(MemtableState::Flushed);
    store->prune();
    EXPECT_TRUE(store->all_memtables().empty());
    EXPECT_NE(store->get_or_create("db", "t", "", mt_columns({"id"}), 0)->id(), first);
}

// The transaction number is part of the key, so the same table and partition give two memtables,
// one pending and one committed.
TEST(MemtableStoreTest, TransactionKeysAreSeparateFromCommittedOnes) {
    auto store = store_of_100_rows();
    MemtablePtr pending = store->get_or_create("db", "t", "p", mt_columns({"id"}), 7);
    EXPECT_EQ(pending->owner_txn(), 7u);
    EXPECT_EQ(pending->visibility(), MemtableVisibility::pending(7));
    MemtablePtr committed = store->get_or_create("db", "t", "p", mt_columns({"id"}), 0);
    EXPECT_NE(committed, pending);
    EXPECT_EQ(committed->visibility(), MemtableVisibility::committed());
    // Even committed, a transaction's memtable never takes non-transactional rows.
    store->transaction_memtables(7);
    EXPECT_EQ(store->get_or_create("db", "t", "p", mt_columns({"id"}), 0), committed);
}

TEST(MemtableStoreTest, NewMemtablesTakeTheRegisteredSchema) {
    auto store = store_of_100_rows();
    MemtablePtr before = store->get_or_create("db", "t", "", mt_columns({"id"}), 0);
    register_table_entry(*store, "db", "t", mt_columns({"id", "added"}));
    // Takes the old memtable out of service, so that the next call has to create one.
    before->set_state(MemtableState::Flushed);
    // The registered columns win over those passed by the caller, while the memtable that already
    // exists keeps its own.
    MemtablePtr after = store->get_or_create("db", "t", "", mt_columns({"other"}), 0);
    EXPECT_EQ(after->schema(), mt_columns({"id", "added"}));
    EXPECT_EQ(before->schema(), mt_columns({"id"}));
}

// A live memtable of the layout before the registration (one a flush held back) takes no more rows: they
// would be cut to its columns.
TEST(MemtableStoreTest, ALiveMemtableOfAnEarlierLayoutGetsASuccessor) {
    auto store = store_of_100_rows();
    MemtablePtr before = store->get_or_create("db", "t", "", mt_columns({"id"}), 0);
    register_table_entry(*store, "db", "t", mt_columns({"id", "added"}));
    // The caller passes the old layout, which matches the live memtable, but the registered one
    // decides.
    MemtablePtr after = store->get_or_create("db", "t", "", mt_columns({"id"}), 0);
    EXPECT_NE(after, before);
    EXPECT_EQ(after->schema(), mt_columns({"id", "added"}));
    // The successor has the registered layout, so it is reused; comparing with the caller's
    // columns instead would create a new memtable on each call.
    EXPECT_EQ(store->get_or_create("db", "t", "", mt_columns({"id"}), 0), after);
}

TEST(MemtableStoreTest, DroppedOrRenamedTableLeavesNoRegisteredSchemaBehind) {
    auto store = store_of_100_rows();
    register_table_entry(*store, "db", "t", mt_columns({"id", "added"}));
    store->remove_table("db", "t");
    EXPECT_EQ(store->table_schema("db", "t"), nullptr);
    // With the registration gone, the caller's columns count again. A leftover entry would give a
    // new table of the same name the dropped table's columns.
    EXPECT_EQ(store->get_or_create("db", "t", "", mt_columns({"id"}), 0)->schema(), mt_columns({"id"}));

    auto ctx = durable_tail::testing::make_context();
    register_table_entry(*store, "db", "u", mt_columns({"id", "added"}));
    // Table u has a schema but no memtables, so this covers the registration moving on its own;
    // the target directory need not exist.
    store->rename_table(*ctx, "db", "u", "v", "/nowhere/db/v");
    EXPECT_EQ(store->table_schema("db", "u"), nullptr);
    ASSERT_NE(store->table_schema("db", "v"), nullptr);
    EXPECT_EQ(*store->table_schema("db", "v"), mt_columns({"id", "added"}));
}

TEST(MemtableStoreTest, RegisteringARecoveredTailTwiceKeepsOneEntry) {
    auto store = store_of_100_rows();
    MemtableId id = platform::random_uuid();
    MemtablePtr a = store->register_recovered(id, "db", "t", "p", mt_columns({"id"}), 4, "/x/memtable_tail/a.tail");
    // Same id with another count and path: the first registration stands, so 9 and b.tail are
    // ignored.
    MemtablePtr b = store->register_recovered(id, "db", "t", "p", mt_columns({"id"}), 9, "/x/memtable_tail/b.tail");
    EXPECT_EQ(a, b);
    EXPECT_EQ(store->all_memtables().size(), 1u);
    EXPECT_EQ(a->row_count(), 4u);
    EXPECT_EQ(a->spilled(), (SpilledTail{"/x/memtable_tail/a.tail", 4}));
    // Never handed out for appends.
    EXPECT_NE(store->get_or_create("db", "t", "p", mt_columns({"id"}), 0), a);
}

TEST(MemtableStoreTest, CommitMarksEveryPartitionBeforeItsRowsBecomeVisible) {
    auto ctx = durable_tail::testing::make_context();
    auto store = store_of_100_rows();
    // Asking for a transaction without memtables gives an empty list and leaves no mark on the
    // table.
    EXPECT_TRUE(store->transaction_memtables(5).empty());
    EXPECT_TRUE(store->is_table_unmarked("db", "t"));

    MemtablePtr p1 = store->get_or_create("db", "t", "p1", mt_columns({"id"}), 5);
    MemtablePtr p2 = store->get_or_create("db", "t", "p2", mt_columns({"id"}), 5);
    p1->append(*ctx, mt_rows(0, 3));
    p2->append(*ctx, mt_rows(0, 5));
    // This call does the commit: it returns the memtables in creation order, made visible and
    // without an owner, and marks the partitions they belong to.
    std::vector<MemtablePtr> done = store->transaction_memtables(5);
    EXPECT_EQ(done, (std::vector<MemtablePtr>{p1, p2}));
    for (const MemtablePtr& m : done) {
        EXPECT_EQ(m->visibility(), MemtableVisibility::committed());
        EXPECT_EQ(m->owner_txn(), 0u);
    }
    EXPECT_FALSE(store->is_partition_unmarked("db", "t", "p1"));
    EXPECT_FALSE(store->is_partition_unmarked("db", "t", "p2"));
    // Marks are kept per partition, so one that the transaction did not write stays unmarked.
    EXPECT_TRUE(store->is_partition_unmarked("db", "t", "p3"));
}

TEST(MemtableStoreTest, MarksCountOnlyNonZeroEventsAndClearPerTable) {
    auto store = store_of_100_rows();
    // A count of zero is no event and must not leave an entry behind.
    store->set_partition_mark("db", "t", "p", 0);
    EXPECT_TRUE(store->is_table_unmarked("db", "t"));
    store->record_reclaimed("db", "t");
    EXPECT_FALSE(store->is_table_unmarked("db", "t"));
    EXPECT_FALSE(store->is_partition_unmarked("db", "t", "any"));  // the table entry covers every partition

    // An empty partition name marks just that partition and does not cover the table, so q stays
    // unmarked below. A table-wide mark, as set above, would cover it.
    store->set_partition_mark("db", "u", "", 2);
    store->set_partition_mark("db", "u", "p", 1);
    store->set_partition_mark("other", "u", "p", 1);
    EXPECT_TRUE(store->is_partition_unmarked("db", "u", "q"));
    // Clears both marks of this table, but neither the table of the same name in another database
    // nor the other table in this one.
    store->clear_table_marks("db", "u");
    EXPECT_TRUE(store->is_table_unmarked("db", "u"));
    EXPECT_FALSE(store->is_table_unmarked("other", "u"));
    EXPECT_FALSE(store->is_table_unmarked("db", "t"));
}

TEST(MemtableStoreTest, ThresholdsKeepTheLowRateAgeAtLeastTheAgeLimit) {
    // The low-rate age of 10 is below the age limit of 30 and is raised to it; otherwise a slow
    // memtable would be flushed sooner than a fast one.
    auto store = MemtableStore::create(8192, 30, 8191, 10);
    EXPECT_EQ(store->low_rate_max_age_secs(), 30u);
    EXPECT_EQ(store->txn_mutations(), nullptr);
    auto mutations = std::make_shared<TxnMutations>();
    store->set_txn_mutations(mutations);
    EXPECT_EQ(store->txn_mutations(), mutations);
}

TEST(MemtableStoreTest, NewMemtablesHaveDistinctVersionFourIds) {
    std::set<MemtableId> seen;
    for (int k = 0; k < 64; ++k) {
        MemtablePtr m = Memtable::create("db", "t", "", mt_columns({"id"}));
        // The high half of byte 6 holds the UUID version, and the top two bits of byte 8 must be
        // 10: a byte of 0xA7, for example, masked with 0xC0 gives 0x80.
        EXPECT_EQ(m->id()[6] >> 4, 4);
        EXPECT_EQ(m->id()[8] & 0xC0, 0x80);
        seen.insert(m->id());
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(MemtableStoreTest, DropDataKeepsTheRowCount) {
    auto ctx = durable_tail::testing::make_context();
    MemtablePtr m = Memtable::create("db", "t", "", mt_columns({"id"}));
    m->append(*ctx, mt_rows(0, 4));
    m->drop_data();
    EXPECT_EQ(m->pending_snapshot(), nullptr);
    // The count outlives the batch, so it cannot be used to tell whether there are rows to read.
    EXPECT_EQ(m->row_count(), 4u);
}

TEST(TxnMutationsTest, StagedRowsHoldAMemtableUntilTheTransactionEnds) {
    TxnMutations tm;
    MemtableId a = platform::random_uuid();
    MemtableId b = platform::random_uuid();
    EXPECT_FALSE(tm.memtable_has_staged_rows(a));
    // Staged out of order on purpose: the positions come back sorted, as 1 and 3.
    const std::uint32_t rows[] = {3, 1};
    tm.stage_deleted_rows(9, a, rows);
    EXPECT_TRUE(tm.memtable_has_staged_rows(a));
    EXPECT_FALSE(tm.memtable_has_staged_rows(b));
    EXPECT_EQ(tm.staged_rows(9, a), (RowPositions{1, 3}));
    tm.end_transaction(9);
    EXPECT_FALSE(tm.memtable_has_staged_rows(a));
}

TEST(TxnMutationsTest, SelectPendingRowsLeavesOutExcludedPositions) {
    struct Case {
        RowPositions excluded;
        std::vector<std::int64_t> want;
    };
    // Excluded numbers are positions in the batch, not values. Leaving out 0 and 2 of the values
    // 10 to 13 keeps 11 and 13, and positions 4 and 9 lie past the last row and change nothing.
    const Case cases[] = {
        {{}, {10, 11, 12, 13}},
        {{4, 9}, {10, 11, 12, 13}},
        {{0, 2}, {11, 13}},
        {{0, 1, 2, 3}, {}},
    };
    for (const Case& c : cases) {
        types::RecordBatch got = txn_mutations::select_pending_rows(mt_rows(10, 4), c.excluded);
        EXPECT_EQ(testing::mt_values(got), c.want);
        // Holds for the last case too: a batch with no rows left still carries its columns.
        EXPECT_EQ(got.schema().columns, mt_columns({"id"}));
    }
}

}  // namespace
}  // namespace korvel::storage::memtable

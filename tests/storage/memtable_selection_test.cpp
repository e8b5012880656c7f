/*
 * Checks which memtables a store picks for flushing, spilling, updating and reading, and what
 * removal, prune and rename do to the memtables they take out. Every test builds its own store,
 * fills it mostly through sel_memtable and then compares the vectors the store returns. Those
 * comparisons include the order, so the order in which a test creates its memtables is part of
 * what it expects. States are set by hand and the time is passed in as an argument, so nothing
 * here sleeps. The rename tests also read rows back, since a rename swaps memtables for new ones
 * with the same ids.
 */
#include <chrono>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memtable_test_util.h"
#include "support/alloc_probe.h"

namespace korvel::storage::memtable {
namespace {

using testing::mt_columns;
using testing::mt_rows;
using testing::mt_values;
using namespace std::chrono_literals;

// Goes through get_or_create, so a second call with the same key appends to the existing memtable
// as long as that one still takes rows, and to a new one once it is full. Values start at 0 on
// each call, and zero rows leaves a new memtable empty.
MemtablePtr sel_memtable(MemtableStore& store, const segment::StorageContext& ctx, const std::string& table,
                         const std::string& partition, std::uint64_t txn, std::size_t rows) {
    MemtablePtr m = store.get_or_create("db", table, partition, mt_columns({"id"}), txn);
    if (rows != 0) m->append(ctx, mt_rows(0, rows));
    return m;
}

class MemtableSelectionTest : public testing::MemtableTailTable {};

// Covers both sides of each limit: a full memtable goes at once, one above low_rate_rows or
// already spilled goes at 30 s, and the rest wait for low_rate_age.
TEST_F(MemtableSelectionTest, PeriodicFlushChoiceFollowsRowsAgeAndSpill) {
    struct Case {
        const char* name;
        std::uint64_t max_rows, low_rate_rows, low_rate_age;
        std::size_t rows;
        bool spilled;
        std::chrono::milliseconds age;
        bool want;
    };
    // With limits 1000, 500 and 600, a memtable of 600 rows is above 500 and goes at 30 s, while
    // one of exactly 500 still counts as slow and waits from 599 s to 600 s. With 8191 as the
    // low-rate limit, anything short of the full 8192 is slow.
    const Case cases[] = {
        {"slow 3599 s", 8192, 8191, 3600, 10, false, 3599s, false},
        {"slow 3600 s", 8192, 8191, 3600, 10, false, 3600s, true},
        {"spilled 30 s", 8192, 8191, 3600, 10, true, 30s, true},
        {"spilled 29.9 s", 8192, 8191, 3600, 10, true, 29900ms, false},
        {"full at once", 8192, 8191, 3600, 8192, false, 0s, true},
        {"fast at 30 s", 1000, 500, 600, 600, false, 30s, true},
        {"slow 500 at 599 s", 1000, 500, 600, 500, false, 599s, false},
        {"slow 500 at 600 s", 1000, 500, 600, 500, false, 600s, true},
        {"1000 at once", 1000, 500, 600, 1000, false, 0s, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = MemtableStore::create(c.max_rows, 30, c.low_rate_rows, c.low_rate_age);
        MemtablePtr m;
        if (c.spilled) {
            MemtableId id = platform::random_uuid();
            // Nothing is written at this path, so the choice has to rest on the registered count
            // and the spilled state, not on the file.
            m = store->register_recovered(id, "db", "t", "", mt_columns({"id"}), c.rows, tails_ / "x.tail");
        } else {
            m = sel_memtable(*store, ctx(), "t", "", 0, c.rows);
        }
        // Counting from the creation time makes the age exact, whatever time the setup took.
        const auto now = m->created_at() + c.age;
        EXPECT_EQ(needs_periodic_flush(*store, *m, now), c.want);
        // The store holds just this memtable, so its candidate list has to agree with the single
        // check above.
        EXPECT_EQ(store->periodic_flush_candidates(now).size(), c.want ? 1u : 0u);
    }
}

// Three full memtables are each kept back for a different reason: an owning transaction, rows
// staged for deletion, and a flush already under way.
TEST_F(MemtableSelectionTest, OwnedHeldOrRetiringMemtablesAreNeverFlushedPeriodically) {
    auto store = MemtableStore::create(8192, 30, 8191, 3600);
    auto mutations = std::make_shared<TxnMutations>();
    store->set_txn_mutations(mutations);
    // 8192 rows reach the limit, so without its owner this memtable would be due at once.
    MemtablePtr owned = sel_memtable(*store, ctx(), "t", "", 4, 8192);
    MemtablePtr held = sel_memtable(*store, ctx(), "t", "a", 0, 8192);
    const std::uint32_t rows[] = {0};
    // Transaction 4 stages row 0 of a committed memtable it does not own; that alone is enough to
    // hold it.
    mutations->stage_deleted_rows(4, held->id(), rows);
    MemtablePtr flushing = sel_memtable(*store, ctx(), "t", "b", 0, 8192);
    flushing->set_state(MemtableState::Flushing);
    // Far beyond both age limits, so a refusal cannot come from a memtable being too young.
    const auto later = Clock::now() + 100000s;
    for (const MemtablePtr& m : {owned, held, flushing}) EXPECT_FALSE(needs_periodic_flush(*store, *m, later));
    EXPECT_TRUE(store->flush_candidates().empty());
    // The held memtable is committed and active, yet it is left out here too while its staged rows
    // stand.
    EXPECT_TRUE(store->visible_memtables("db", "t").empty());
    // Ending the transaction here clears its staged rows but does not commit its memtables, so
    // held becomes a candidate and owned stays out.
    mutations->end_transaction(4);
    EXPECT_TRUE(needs_periodic_flush(*store, *held, later));
    EXPECT_EQ(store->flush_candidates(), (std::vector<MemtablePtr>{held}));
}

// One memtable per combination of owner, state and fill, so that each selection has something to
// leave out.
TEST_F(MemtableSelectionTest, SelectionsFilterByStateOwnerAndVisibility) {
    auto store = MemtableStore::create(8192, 30, 8191, 3600);
    MemtablePtr committed = sel_memtable(*store, ctx(), "t", "p1", 0, 3);
    MemtablePtr pending7 = sel_memtable(*store, ctx(), "t", "p1", 7, 1);
    MemtablePtr pending8 = sel_memtable(*store, ctx(), "t", "p2", 8, 1);
    MemtablePtr empty = sel_memtable(*store, ctx(), "t", "p3", 0, 0);
    MemtablePtr flushed = sel_memtable(*store, ctx(), "t", "p4", 0, 2);
    flushed->set_state(MemtableState::Flushed);
    sel_memtable(*store, ctx(), "other", "p1", 0, 2);

    using V = std::vector<MemtablePtr>;
    EXPECT_EQ(store->table_memtables("db", "t"), (V{committed, pending7, pending8, empty}));
    // A transaction may update its own pending rows and committed ones, but not those of
    // transaction 8.
    EXPECT_EQ(store->memtables_for_update("db", "t", 7), (V{committed, pending7, empty}));
    // Owner 0 means no transaction, so both pending memtables drop out.
    EXPECT_EQ(store->memtables_for_update("db", "t", 0), (V{committed, empty}));
    EXPECT_EQ(store->visible_memtables("db", "t"), (V{committed, empty}));
    // One entry per memtable, not per distinct name: p1 appears twice, and p4 is listed although
    // its memtable is flushed and missing from the selections above.
    EXPECT_EQ(store->memtable_partitions("db", "t"), (std::vector<std::string>{"p1", "p1", "p2", "p3", "p4"}));
    EXPECT_EQ(store->pending_tail_memtables().size(), 3u);  // committed, empty, other

    // The spill pass: committed, in memory, not empty and old enough.
    const auto at60 = committed->created_at() + 61s;
    // The memtable of the other table is created a little after committed, so the extra second
    // makes sure that it has passed 60 s as well.
    EXPECT_EQ(store->committed_memtables(60, at60), (V{committed, store->table_memtables("db", "other")[0]}));
    EXPECT_TRUE(store->committed_memtables(60, committed->created_at() + 59s).empty());
}

TEST_F(MemtableSelectionTest, RemovalsReturnRowsAndLeaveOthersInOrder) {
    auto store = MemtableStore::create(8192, 30, 8191, 3600);
    MemtablePtr a = sel_memtable(*store, ctx(), "t", "p1", 0, 3);
    MemtablePtr x = sel_memtable(*store, ctx(), "keep", "", 0, 1);
    MemtablePtr b = sel_memtable(*store, ctx(), "t", "p2", 0, 2);
    MemtablePtr s = store->register_recovered(platform::random_uuid(), "db", "t", "p1", mt_columns({"id"}), 4,
                                              tails_ / "s.tail");
    // Counts the two rows of b, which must not be counted again by the table removal that follows.
    EXPECT_EQ(store->remove_partition("db", "t", "p2"), 2u);
    // 3 rows of a plus 4 of the recovered memtable, whose rows are counted although they are not
    // in memory.
    EXPECT_EQ(store->remove_table("db", "t"), 7u);
    for (const MemtablePtr& m : {a, b, s}) {
        // Callers that still hold a removed memtable see it as flushed and without a batch, so
        // they cannot read its rows a second time.
        EXPECT_EQ(m->state(), MemtableState::Flushed);
        EXPECT_EQ(m->pending_snapshot(), nullptr);
    }
    EXPECT_EQ(store->all_memtables(), (std::vector<MemtablePtr>{x}));
    // Nothing else holds the removed memtables now: their keys go, the next insert gets a new one.
    const MemtableId old_id = a->id();
    a.reset();
    b.reset();
    store->unregister({{"db", "t", "p1", 0}});
    EXPECT_NE(sel_memtable(*store, ctx(), "t", "p1", 0, 0)->id(), old_id);
}

// Unlike a table removal, an abort changes the visibility and takes the memtables out of the
// store, but leaves state and batch as they were for whoever still holds them.
TEST_F(MemtableSelectionTest, TransactionRemovalAbortsAndKeepsStateAndRows) {
    auto store = MemtableStore::create(8192, 30, 8191, 3600);
    // A transaction without memtables is not an error and removes zero rows.
    EXPECT_EQ(store->remove_transaction(3), 0u);
    MemtablePtr keep1 = sel_memtable(*store, ctx(), "t", "", 0, 1);
    MemtablePtr t1 = sel_memtable(*store, ctx(), "t", "", 3, 3);
    MemtablePtr keep2 = sel_memtable(*store, ctx(), "u", "", 0, 1);
    MemtablePtr t2 = sel_memtable(*store, ctx(), "u", "", 3, 5);
    // 3 + 5 rows: the removal goes by owner and reaches across both tables.
    EXPECT_EQ(store->remove_transaction(3), 8u);
    for (const MemtablePtr& m : {t1, t2}) {
        EXPECT_EQ(m->visibility(), MemtableVisibility::aborted());
        EXPECT_EQ(m->state(), MemtableState::Active);
        EXPECT_NE(m->pending_snapshot(), nullptr);
    }
    EXPECT_EQ(store->all_memtables(), (std::vector<MemtablePtr>{keep1, keep2}));
}

TEST_F(MemtableSelectionTest, PruneKeepsSuccessorKeysAndUnflushedMemtables) {
    auto store = MemtableStore::create(10, 30, 9, 3600);
    // Ten rows reach the limit of 10, so the next call with the same key has to create the
    // successor.
    MemtablePtr full = sel_memtable(*store, ctx(), "t", "", 0, 10);
    MemtablePtr successor = sel_memtable(*store, ctx(), "t", "", 0, 1);
    ASSERT_NE(full, successor);
    MemtablePtr flushing = sel_memtable(*store, ctx(), "t", "f", 0, 1);
    flushing->set_state(MemtableState::Flushing);
    MemtablePtr retired = sel_memtable(*store, ctx(), "t", "r", 0, 1);
    retired->set_state(MemtableState::Retired);
    full->set_state(MemtableState::Flushed);
    // Lets go of the test's own reference, so that prune can free the flushed memtable while its
    // key already leads to the successor.
    full.reset();
    store->prune();
    EXPECT_EQ(store->all_memtables(), (std::vector<MemtablePtr>{successor, flushing, retired}));
    // Pruning the old memtable must not take the shared key with it, or this call would create a
    // third memtable and split the rows.
    EXPECT_EQ(sel_memtable(*store, ctx(), "t", "", 0, 0), successor);

    // Retired memtables outlive prune and leave through this separate call; the flushing one
    // stays, since its rows are still on their way out.
    store->remove_retired("db", "t");
    EXPECT_EQ(store->all_memtables(), (std::vector<MemtablePtr>{successor, flushing}));
}

TEST_F(MemtableSelectionTest, RefreshDropsKeyIndexesOfRemovedMemtables) {
    auto store = MemtableStore::create(8192, 30, 8191, 3600);
    MemtablePtr gone = sel_memtable(*store, ctx(), "t", "a", 0, 1);
    MemtablePtr kept = sel_memtable(*store, ctx(), "t", "b", 0, 1);
    store->put_key_index(gone->id(), std::make_shared<MemtableKeyIndex>());
    store->put_key_index(kept->id(), std::make_shared<MemtableKeyIndex>());
    // No call names the index itself: removing the memtable has to drop the index stored under its
    // id, and no other.
    store->remove_partition("db", "t", "a");
    EXPECT_EQ(store->key_index(gone->id()), nullptr);
    EXPECT_NE(store->key_index(kept->id()), nullptr);
}

// Sets up one memtable of each kind to tell which ones get a replacement under the new name.
// Committed, pending, retired and spilled ones do; empty, aborted and flushed ones do not.
TEST_F(MemtableSelectionTest, RenameKeepsIdsAndMovesSpilledMemtablesAsSpilled) {
    auto store = MemtableStore::create(8192, 30, 8191, 3600);
    MemtablePtr committed = sel_memtable(*store, ctx(), "t", "p", 0, 5);
    MemtablePtr pending = sel_memtable(*store, ctx(), "t", "p", 9, 2);
    MemtablePtr empty = sel_memtable(*store, ctx(), "t", "e", 0, 0);
    MemtablePtr aborted = sel_memtable(*store, ctx(), "t", "a", 4, 1);
    aborted->mark_aborted();
    MemtablePtr retired = sel_memtable(*store, ctx(), "t", "r", 0, 1);
    retired->set_state(MemtableState::Retired);
    MemtableId spilled_id = platform::random_uuid();
    // This tail is really written, because the end of the test reads it from the new directory.
    fs::path tail = write_memtable_tail(spilled_id, mt_rows(0, 3));
    store->register_recovered(spilled_id, "db", "t", "s", mt_columns({"id"}), 3, tail);
    // Its rows went into a segment (a standby's fetched segment): no replacement.
    MemtableId flushed_id = platform::random_uuid();
    MemtablePtr flushed = store->register_recovered(flushed_id, "db", "t", "f", mt_columns({"id"}), 2,
                                                    tails_ / "f.tail");
    store->drop_memtable_data({flushed_id});
    MemtablePtr other = sel_memtable(*store, ctx(), "keep", "", 0, 1);
    store->put_key_index(committed->id(), std::make_shared<MemtableKeyIndex>());

    const fs::path new_dir = root_ / "data" / "db" / "t2";
    // Rows of the committed, pending, retired and spilled memtables; the aborted row and the two
    // flushed rows are not counted.
    EXPECT_EQ(store->rename_table(ctx(), "db", "t", "t2", new_dir), 5u + 2u + 1u + 3u);
    std::vector<MemtablePtr> all = store->all_memtables();
    // Four replacements and the untouched memtable of the other table.
    ASSERT_EQ(all.size(), 5u);
    // Replacements go to the end in their old order, so the memtable of the other table, created
    // last, now comes first.
    EXPECT_EQ(all[0], other);
    const MemtablePtr& c = all[1];
    EXPECT_EQ(c->id(), committed->id());
    EXPECT_EQ(c->table(), "t2");
    EXPECT_EQ(c->partition(), "p");
    EXPECT_EQ(c->row_count(), 5u);
    EXPECT_EQ(c->visibility(), MemtableVisibility::committed());
    EXPECT_EQ(c->state(), MemtableState::Active);
    EXPECT_GE(c->created_at(), committed->created_at());
    EXPECT_EQ(mt_values(*c->pending_snapshot()), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(all[2]->id(), pending->id());
    EXPECT_EQ(all[2]->owner_txn(), 9u);
    EXPECT_EQ(all[2]->visibility(), MemtableVisibility::pending(9));
    EXPECT_EQ(all[3]->state(), MemtableState::Retired);
    const MemtablePtr& s = all[4];
    EXPECT_EQ(s->id(), spilled_id);
    // The path already points into the new directory, although the files have not been moved yet.
    EXPECT_EQ(s->spilled(), (SpilledTail{new_dir / "memtable_tail" / tail.filename(), 3}));
    EXPECT_EQ(s->tail_path(), new_dir / "memtable_tail" / tail.filename());

    for (const MemtablePtr& m : {committed, pending, empty, aborted, retired, flushed}) {
        EXPECT_EQ(m->state(), MemtableState::Flushed);
        EXPECT_EQ(m->pending_snapshot(), nullptr);
    }
    // The index is dropped even though the replacement carries the same id, so a lookup by id
    // cannot return one built for the old memtable.
    EXPECT_EQ(store->key_index(committed->id()), nullptr);
    // Not entered for appends: the next insert under the new name gets a memtable of its own.
    EXPECT_NE(store->get_or_create("db", "t2", "p", mt_columns({"id"}), 0), c);

    // The directory moves; the spilled memtable reads its rows there.
    fs::rename(table_, new_dir);
    EXPECT_EQ(mt_values(*s->shared_data(ctx())), (std::vector<std::int64_t>{0, 1, 2}));
}

// Every allocation of a rename fails in turn: the rename either happens whole or leaves every memtable of
// the store where it was, under its old name, with its rows.
TEST_F(MemtableSelectionTest, RenameThatRunsOutOfMemoryChangesNothing) {
    // Pairs a memtable with the values it must still hold after a failed rename.
    struct Held {
        MemtablePtr memtable;
        std::vector<std::int64_t> values;
    };
    // Each pass starts from a fresh store and moves the refused allocation one further, so n needs
    // no upper bound: the loop ends once a rename gets through with nothing refused.
    for (std::size_t n = 0;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " refused");
        auto store = MemtableStore::create(8192, 30, 8191, 3600);
        MemtablePtr first = sel_memtable(*store, ctx(), "t", "p", 0, 5);
        first->append(ctx(), mt_rows(5, 3));  // queued: the rename folds it
        MemtablePtr other = sel_memtable(*store, ctx(), "keep", "", 0, 1);
        MemtablePtr second = sel_memtable(*store, ctx(), "t", "q", 0, 4);
        const std::vector<MemtablePtr> before = store->all_memtables();
        bool renamed = false;
        std::size_t refused = 0;
        {
            // The probe lives in this block, so the checks after it can allocate freely.
            korvel::test::AllocationProbe probe(korvel::test::AllocationProbe::Nth{n});
            try {
                store->rename_table(ctx(), "db", "t", "t2", root_ / "data" / "db" / "t2");
                renamed = true;
            } catch (const std::bad_alloc&) {
            } catch (const DbError& e) {
                // A refused allocation may also come out as a database error, but just of this
                // kind.
                EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy) << e.display();
            }
            // Read before the block ends, because the count goes away with the probe.
            refused = probe.refused();
        }
        if (!renamed) {
            ASSERT_EQ(store->all_memtables(), before);
            // The first memtable must show all 5 + 3 values, whether or not the queued batch was
            // folded before the failure.
            for (const Held& h : {Held{first, {0, 1, 2, 3, 4, 5, 6, 7}}, Held{second, {0, 1, 2, 3}}}) {
                EXPECT_EQ(h.memtable->table(), "t");
                EXPECT_EQ(h.memtable->state(), MemtableState::Active);
                EXPECT_EQ(h.memtable->row_count(), h.values.size());
                ASSERT_NE(h.memtable->pending_snapshot(), nullptr);
                EXPECT_EQ(mt_values(*h.memtable->pending_snapshot()), h.values);
            }
            continue;
        }
        const std::vector<MemtablePtr> all = store->all_memtables();
        ASSERT_EQ(all.size(), 3u);
        EXPECT_EQ(all[0], other);
        EXPECT_EQ(all[1]->table(), "t2");
        EXPECT_EQ(mt_values(*all[1]->pending_snapshot()), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
        EXPECT_EQ(all[2]->table(), "t2");
        EXPECT_EQ(mt_values(*all[2]->pending_snapshot()), (std::vector<std::int64_t>{0, 1, 2, 3}));
        EXPECT_EQ(first->state(), MemtableState::Flushed);
        EXPECT_EQ(first->pending_snapshot(), nullptr);
        // A rename can succeed although an allocation was refused, if the code got by without it.
        // Such a pass must not end the loop, since later allocations are still untried.
        if (refused == 0) break;  // every allocation of the rename was tried
    }
}

}  // namespace
}  // namespace korvel::storage::memtable

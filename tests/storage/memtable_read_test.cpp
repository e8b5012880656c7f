/*
 * Checks what readers get from a memtable while its batch, state and owner change. A scan takes a
 * spec, optional excluded positions and an optional row filter, and reports rows, no rows or a
 * skip; a batch in clustered order may also be reversed to suit the requested ordering. Batches
 * are shared by pointer, so replacing or converting one installs another and leaves earlier
 * holders untouched. The last tests go through the store, where the owning transaction decides
 * which memtables are counted and handed out.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memtable_test_util.h"
#include "storage/memtable/scan.h"
#include "storage/memtable/store.h"

namespace korvel::storage::memtable {
namespace {

using testing::mt_columns;
using testing::mt_int64_column;
using testing::mt_rows;
using testing::mt_values;
using types::ColumnArray;
using types::RecordBatch;
using Kind = MemtableScanOutcome::Kind;

// Columns `names`, one INT64 value list each.
RecordBatch mr_batch(const std::vector<std::string>& names, const std::vector<std::vector<std::int64_t>>& values) {
    std::vector<ColumnArray> cols;
    for (const auto& v : values) cols.push_back(mt_int64_column(v));
    return RecordBatch::try_new(types::Schema{mt_columns(names)}, std::move(cols));
}

// The pushed `column = value` conjunct as the scan executor would evaluate it.
RowFilter mr_equal_filter(std::size_t column, std::int64_t value) {
    // Captures by value, so the filter stays valid after this function returns. The mask has one
    // byte per row, and rows marked 1 are kept.
    return [column, value](const RecordBatch& b) {
        std::vector<std::uint8_t> mask(b.num_rows(), 0);
        for (std::size_t r = 0; r < b.num_rows(); ++r) mask[r] = b.columns()[column].int_at(r) == value;
        return b.filter(mask);
    };
}

// (sym, ts) clustered by (sym, ts), `sym = ...` pushed, ORDER BY ts: the shape that gets an order hint.
MemtableScanSpec mr_hinted_spec(bool descending) {
    MemtableScanSpec spec;
    spec.schema = mt_columns({"sym", "ts"});
    spec.order_keys = {PushedOrderKey{1, descending}};
    // The upper-case name differs from the schema's "sym" on purpose: cluster key names must match
    // columns regardless of case.
    spec.cluster_key = std::vector<std::string>{"SYM", "ts"};
    // The equality on column 0 fixes sym, the part of the cluster key before ts. Rows clustered by
    // (sym, ts) then run in ts order, which is what makes a hint on column 1 possible.
    spec.equality_columns = {0};
    spec.ordering_requested = true;
    return spec;
}

class MemtableReadTest : public testing::MemtableTailTable {
  protected:
    MemtablePtr mr_memtable(RecordBatch rows, const std::vector<std::string>& names = {"sym", "ts"}) {
        auto m = Memtable::create("db", "t", "", mt_columns(names));
        // An empty batch is not appended at all, so the memtable stays as it was created.
        if (rows.num_rows() > 0) m->append(ctx(), std::move(rows));
        return m;
    }
};

TEST_F(MemtableReadTest, OrderHintReversesOnlyAWhollyReversedRun) {
    struct Case {
        std::vector<std::int64_t> ts;
        bool descending;
        std::vector<std::int64_t> want;
    };
    // A run is turned round only if every step goes against the requested direction or ties: {1,
    // 1, 2, 3} descending becomes {3, 2, 1, 1}. {1, 3, 2} is mixed and comes back as stored,
    // because the hint reverses and does not sort. A run already in order is left alone.
    const Case cases[] = {
        {{1, 2, 3}, true, {3, 2, 1}},  {{1, 3, 2}, true, {1, 3, 2}}, {{2, 2, 2}, true, {2, 2, 2}},
        {{1, 1, 2, 3}, true, {3, 2, 1, 1}}, {{3, 2, 1}, false, {1, 2, 3}}, {{1, 2, 3}, false, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        // Every sym is 7, so the equality filter below keeps all rows and both paths must give the
        // same result.
        auto m = mr_memtable(mr_batch({"sym", "ts"}, {std::vector<std::int64_t>(c.ts.size(), 7), c.ts}));
        // Through both the unfiltered path and the filtered one.
        for (bool filtered : {false, true}) {
            MemtableScanOutcome out = m->scan_with_predicate(ctx(), mr_hinted_spec(c.descending), nullptr,
                                                             filtered ? mr_equal_filter(0, 7) : RowFilter{});
            ASSERT_EQ(out.kind, Kind::HasRows);
            EXPECT_EQ(mt_values(*out.batch, 1), c.want) << ::testing::PrintToString(c.ts) << filtered;
        }
    }
}

TEST_F(MemtableReadTest, OrderHintNeedsTheWholeShape) {
    const types::Schema schema{mt_columns({"sym", "ts"})};
    // The hint names the position of the order column, ts at 1, and whether the order is
    // descending. This unchanged spec is the baseline that the cases below depart from.
    EXPECT_EQ(memtable_scan::order_hint(schema, mr_hinted_spec(true)), (memtable_scan::OrderHint{1, true}));
    struct Case {
        const char* name;
        void (*change)(MemtableScanSpec&);
    };
    // Each case spoils one condition of the baseline. Ordering by column 0 fails because sym comes
    // first in the cluster key, with no fixed prefix before it; equality on column 1 alone fails
    // because it leaves sym free, so ts may restart with each new sym.
    const Case cases[] = {
        {"no ordering above", [](MemtableScanSpec& s) { s.ordering_requested = false; }},
        {"aggregation", [](MemtableScanSpec& s) { s.has_aggregation = true; }},
        {"grouping", [](MemtableScanSpec& s) { s.has_grouping = true; }},
        {"limit shortcut off", [](MemtableScanSpec& s) { s.limit_shortcut_disabled = true; }},
        {"residual", [](MemtableScanSpec& s) { s.has_residual = true; }},
        {"two order keys", [](MemtableScanSpec& s) { s.order_keys.push_back({0, false}); }},
        {"order key past the columns", [](MemtableScanSpec& s) { s.order_keys = {{5, true}}; }},
        {"no cluster key", [](MemtableScanSpec& s) { s.cluster_key.reset(); }},
        {"order key first in the cluster key", [](MemtableScanSpec& s) { s.order_keys = {{0, true}}; }},
        {"prefix not fixed", [](MemtableScanSpec& s) { s.equality_columns = {1}; }},
        {"prefix column missing",
         [](MemtableScanSpec& s) { s.cluster_key = std::vector<std::string>{"other", "ts"}; }},
    };
    for (const Case& c : cases) {
        // A new spec for each case keeps one change from hiding the effect of the next.
        MemtableScanSpec spec = mr_hinted_spec(true);
        c.change(spec);
        EXPECT_FALSE(memtable_scan::order_hint(schema, spec)) << c.name;
    }
}

TEST_F(MemtableReadTest, ScanOutcomes) {
    auto empty = mr_memtable(mr_batch({"sym", "ts"}, {{}, {}}));
    EXPECT_EQ(empty->scan_with_predicate(ctx(), MemtableScanSpec{}, nullptr, {}).kind, Kind::NoRows);

    auto m = mr_memtable(mr_batch({"sym", "ts"}, {{1, 2, 3}, {10, 20, 30}}));
    // Nothing passing is no rows, not an empty batch.
    EXPECT_EQ(m->scan_with_predicate(ctx(), MemtableScanSpec{}, nullptr, mr_equal_filter(0, 9)).kind,
              Kind::NoRows);

    // Positions count rows of the memtable's batch. Leaving out 0 and 2 keeps row 1, which is (2,
    // 20).
    const RowPositions excluded{0, 2};
    MemtableScanSpec projected;
    // Position 7 is past the two columns. It is dropped from the result, not treated as an error,
    // so only ts comes back.
    projected.projection = std::vector<std::size_t>{1, 7};
    MemtableScanOutcome out = m->scan_with_predicate(ctx(), projected, &excluded, {});
    ASSERT_EQ(out.kind, Kind::HasRows);
    ASSERT_EQ(out.batch->columns().size(), 1u);
    EXPECT_EQ(out.batch->schema().columns[0].name, "ts");
    EXPECT_EQ(mt_values(*out.batch), (std::vector<std::int64_t>{20}));

    // An empty exclusion set must act like no set at all: the filter ts = 30 still finds the last
    // row, whose sym is 3.
    const RowPositions none;
    out = m->scan_with_predicate(ctx(), MemtableScanSpec{}, &none, mr_equal_filter(1, 30));
    ASSERT_EQ(out.kind, Kind::HasRows);
    EXPECT_EQ(mt_values(*out.batch), (std::vector<std::int64_t>{3}));

    // A failed reload skips the memtable and gives no shared rows.
    auto lost = Memtable::from_recovered_tail(platform::random_uuid(), "db", "t", "", mt_columns({"sym", "ts"}), 3,
                                              tails_ / "missing.tail");
    // The memtable is declared with three rows but its tail file does not exist. Reporting NoRows
    // here would claim there was nothing to read, so the outcome has to be distinct.
    EXPECT_EQ(lost->scan_with_predicate(ctx(), MemtableScanSpec{}, nullptr, {}).kind, Kind::Skipped);
    EXPECT_EQ(lost->shared_data(ctx()), nullptr);
}

TEST_F(MemtableReadTest, AlignsOnlyABatchOfAnotherLayout) {
    auto m = mr_memtable(mr_batch({"sym", "ts"}, {{1, 2}, {10, 20}}));
    MemtableScanSpec same_but_case;
    // Only the letter case differs from the memtable's column names, which does not count as
    // another layout.
    same_but_case.schema = mt_columns({"SYM", "Ts"});
    MemtableScanOutcome out = m->scan_with_predicate(ctx(), same_but_case, nullptr, {});
    ASSERT_EQ(out.kind, Kind::HasRows);
    // Compares pointers, not contents, so an equal copy would fail.
    EXPECT_EQ(out.batch, m->pending_snapshot()) << "the shared batch itself, no copy";

    MemtableScanSpec wider;
    // Swaps the two columns and adds one the memtable does not have. Values must follow their
    // names: ts moves to position 0 and sym to 1, and "extra" is filled with NULL.
    wider.schema = mt_columns({"ts", "sym", "extra"});
    out = m->scan_with_predicate(ctx(), wider, nullptr, {});
    ASSERT_EQ(out.kind, Kind::HasRows);
    ASSERT_EQ(out.batch->columns().size(), 3u);
    EXPECT_EQ(mt_values(*out.batch, 0), (std::vector<std::int64_t>{10, 20}));
    EXPECT_EQ(mt_values(*out.batch, 1), (std::vector<std::int64_t>{1, 2}));
    EXPECT_TRUE(out.batch->columns()[2].is_null(0));
}

TEST_F(MemtableReadTest, ReplacePendingBatchOnlyWhileActive) {
    auto m = mr_memtable(mt_rows(0, 3), {"id"});
    // Held across the whole test, to compare identity after refused replacements and contents
    // after the accepted one.
    const auto before = m->pending_snapshot();
    const std::uint64_t version = m->batch_version();

    // Once the memtable leaves Active, a replacement must be refused without side effects: same
    // batch pointer, same version.
    m->set_state(MemtableState::Flushing);
    EXPECT_FALSE(m->replace_pending_batch(ctx(), std::make_shared<RecordBatch>(mt_rows(10, 1))));
    EXPECT_EQ(m->pending_snapshot(), before);
    EXPECT_EQ(m->batch_version(), version);

    m->set_state(MemtableState::Active);
    // A null batch is refused even while Active, and the current one stays in place.
    EXPECT_FALSE(m->replace_pending_batch(ctx(), nullptr));
    EXPECT_EQ(m->pending_snapshot(), before);
    EXPECT_TRUE(m->replace_pending_batch(ctx(), std::make_shared<RecordBatch>(mt_rows(10, 2))));
    EXPECT_EQ(mt_values(*m->pending_snapshot()), (std::vector<std::int64_t>{10, 11}));
    EXPECT_EQ(m->row_count(), 2u);
    // Two refused calls and one accepted call raise the version by exactly one. The key index
    // compares versions to tell whether it still fits the batch, so a refused call must not move
    // it.
    EXPECT_EQ(m->batch_version(), version + 1);
    EXPECT_EQ(mt_values(*before), (std::vector<std::int64_t>{0, 1, 2})) << "old holders keep their rows";
}

TEST_F(MemtableReadTest, ShareBatchConvertsOnceAndLeavesOldHoldersAlone) {
    auto m = mr_memtable(mt_rows(5, 4), {"id"});
    // Taken before the conversion, so it still points at the batch with Plain columns.
    const auto held = m->pending_snapshot();
    const auto first = m->share_batch(ctx());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->columns()[0].form(), types::ColumnForm::Gathered);
    EXPECT_EQ(mt_values(*first), (std::vector<std::int64_t>{5, 6, 7, 8}));
    // The second call returns the same pointer, so the conversion result is kept and not made
    // again for each reader.
    EXPECT_EQ(m->share_batch(ctx()), first);
    // The conversion puts a new batch in the memtable instead of changing columns that other
    // holders may be reading.
    EXPECT_EQ(held->columns()[0].form(), types::ColumnForm::Plain);
    EXPECT_EQ(mt_values(*held), (std::vector<std::int64_t>{5, 6, 7, 8}));
    // Appends still work over a converted batch.
    m->append(ctx(), mt_rows(9, 1));
    EXPECT_EQ(mt_values(*m->pending_snapshot()), (std::vector<std::int64_t>{5, 6, 7, 8, 9}));
}

TEST_F(MemtableReadTest, PartitionRowCountsSkipOwnedAndStagedMemtables) {
    // With these small limits, ten rows fill a memtable, so the second add to p1 gets a new one.
    // That makes five memtables in all.
    auto store = MemtableStore::create(10, 30, 9, 3600);
    // Transaction 0 means no owner; any other number makes the memtable belong to that open
    // transaction.
    auto add = [&](const std::string& part, std::size_t rows, std::uint64_t txn) {
        MemtablePtr m = store->get_or_create("db", "t", part, mt_columns({"id"}), txn);
        m->append(ctx(), mt_rows(0, rows));
        return m;
    };
    add("p1", 10, 0);
    add("p1", 5, 0);
    add("p0", 3, 0);
    add("p2", 4, 7);  // owned by an open transaction
    MemtablePtr staged = add("p3", 2, 0);
    auto mutations = std::make_shared<TxnMutations>();
    const std::uint32_t row0 = 0;
    // Transaction 8 stages the deletion of one of p3's two rows. The span points at the local
    // row0, which has to live until the call returns.
    mutations->stage_deleted_rows(8, staged->id(), std::span(&row0, 1));
    store->set_txn_mutations(mutations);
    using Counts = std::vector<std::pair<std::string, std::uint64_t>>;
    // Partitions come back in name order, and p1 adds up both of its memtables, 10 + 5. One staged
    // deletion leaves p3 out entirely; it is not reported as 2 or as 1.
    EXPECT_EQ(store->partition_row_counts("db", "t"), (Counts{{"p0", 3}, {"p1", 15}}));
    EXPECT_TRUE(store->partition_row_counts("db", "other").empty());

    staged->set_state(MemtableState::Flushed);
    // Of the five memtables only p3's is flushed. The remaining four are two for p1, one for p0
    // and the owned one for p2, so ownership does not hide a memtable here.
    EXPECT_EQ(store->unflushed_memtables("db", "t").size(), 4u);
}

TEST_F(MemtableReadTest, ReassignTransactionMovesOwnershipAndVisibility) {
    auto store = MemtableStore::create(100, 30, 99, 3600);
    MemtablePtr owned = store->get_or_create("db", "t", "", mt_columns({"id"}), 5);
    MemtablePtr committed = store->get_or_create("db", "t", "", mt_columns({"id"}), 0);
    // Transaction 4 owns nothing, so this call must change nothing; the memtable of transaction 5
    // keeps its owner.
    store->reassign_transaction(4, 6);
    store->reassign_transaction(0, 6);  // 0 owns nothing: committed memtables stay committed
    EXPECT_EQ(committed->visibility(), MemtableVisibility::committed());
    EXPECT_EQ(owned->owner_txn(), 5u);

    store->reassign_transaction(5, 6);
    EXPECT_EQ(owned->owner_txn(), 6u);
    // Visibility has to move along with the owner, or the rows would still be pending under
    // transaction 5.
    EXPECT_EQ(owned->visibility(), MemtableVisibility::pending(6));
    // The store looks up memtables by owner as well as by table and partition. After the move,
    // transaction 6 gets this same memtable back, while asking for 5 yields a different one.
    EXPECT_EQ(store->get_or_create("db", "t", "", mt_columns({"id"}), 6), owned);
    EXPECT_NE(store->get_or_create("db", "t", "", mt_columns({"id"}), 5), owned);
}

}  // namespace
}  // namespace korvel::storage::memtable

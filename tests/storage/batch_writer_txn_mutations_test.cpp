// The transaction mutation registry: the budget setting, charges at and past the budget, deferred
// deletions and pinning, transfers, entries' partitions and the batch helpers.

#include <gtest/gtest.h>

#include "memtable_test_util.h"
#include "storage/memtable/txn_mutations.h"

namespace korvel::storage::memtable {
namespace {

using testing::mt_rows;
using testing::mt_values;

// In bytes, and small enough that one charge can use it up and the error texts can be checked with
// exact numbers.
constexpr std::uint64_t kTxnTestBudget = 1048576;

// A value counts only if it is a positive whole number that fits 64 bits; otherwise the default of
// 536870912 bytes (512 MiB) applies.
TEST(TxnBudgetTest, VariableValuesGiveTheBudget) {
    struct Case {
        std::optional<std::string_view> value;
        std::uint64_t want;
    };
    // The two long numbers sit on either side of the 64-bit limit: 18446744073709551615 is the
    // largest value and is taken, one more overflows and gives the default. Surrounding white
    // space is dropped, Unicode spaces such as U+3000 and U+2028 included, and a leading plus sign
    // is allowed.
    const Case cases[] = {
        {std::nullopt, 536870912},
        {"0", 536870912},
        {"abc", 536870912},
        {"-5", 536870912},
        {"18446744073709551616", 536870912},
        {"", 536870912},
        {" 1048576 ", 1048576},
        {"\u3000\t1048576\u2028", 1048576},
        {"+2048", 2048},
        {"18446744073709551615", 18446744073709551615ull},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(txn_mutations::parse_mutation_budget(c.value), c.want) << c.value.value_or("<unset>");
    }
}

TEST(TxnMutationsBudgetTest, ChargeToTheBudgetPassesOneByteMoreFails) {
    TxnMutations tm(kTxnTestBudget);
    // Fills the budget exactly, which is still allowed; only a sum above the limit is refused.
    tm.charge(1, "db", "t", kTxnTestBudget);
    EXPECT_EQ(tm.charged_bytes(1), kTxnTestBudget);
    // Caught by hand instead of with EXPECT_THROW, because the kind and the text are checked too.
    // ADD_FAILURE covers the case where nothing is thrown.
    try {
        tm.charge(1, "db", "t", 1);
        ADD_FAILURE() << "charge past the budget accepted";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
        EXPECT_EQ(e.message(),
                  "transaction in-memory mutation budget exceeded: 1048577 bytes charged against a 1048576 byte "
                  "limit (deferred DML plans plus buffered transactional inserts); the transaction is too large to "
                  "keep in memory - commit or roll back and split the work");
    }
    // The refused byte was not kept: the message speaks of 1048577 bytes, but the transaction
    // still holds 1048576.
    EXPECT_EQ(tm.charged_bytes(1), kTxnTestBudget);
    try {
        // The second argument is the number of further bytes, so the message reports 1048576 + 5 =
        // 1048581.
        tm.check_deferred_budget(1, 5);
        ADD_FAILURE() << "pre-check passed";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(),
                  "transaction deferred mutations would charge 1048581 bytes against the 1048576 byte in-memory "
                  "mutation budget; commit or roll back and split the work");
    }
    // Gives back twice what is held. The charge stops at zero; a plain unsigned subtraction would
    // wrap round to a huge number.
    tm.release_charge(1, 2 * kTxnTestBudget);
    EXPECT_EQ(tm.charged_bytes(1), 0u);
}

TEST(TxnMutationsBudgetTest, PositionsAlreadyDeferredChargeNothing) {
    TxnMutations tm(kTxnTestBudget);
    // Position 3 is given twice in one call but is kept and charged once, hence two positions'
    // worth below.
    const std::uint64_t positions[] = {3, 9, 3};
    tm.record_segment_deletes(1, "db", "t", std::nullopt, "/d/db/t/seg_00001.dat", {}, positions);
    EXPECT_EQ(tm.charged_bytes(1), 2 * kDeferredPositionBytes);
    // Uses up what is left of the budget, so from here on even one new position has to be refused.
    tm.charge(1, "db", "t", kTxnTestBudget - tm.charged_bytes(1));
    // The same segment spelled another way: nothing new, so it fits an exhausted budget.
    tm.record_segment_deletes(1, "db", "t", std::nullopt, "/d//db/t/./seg_00001.dat", {}, positions);
    EXPECT_EQ(tm.segment_deferred_positions(1, "/d/db/t/seg_00001.dat"), (std::vector<std::uint64_t>{3, 9}));
    // A new position is refused and leaves no trace.
    const std::uint64_t fresh[] = {20};
    EXPECT_THROW(tm.record_segment_deletes(1, "db", "t", std::nullopt, "/d/db/t/seg_00002.dat", {}, fresh), DbError);
    // The position list and the bitmap are both checked, as a refusal halfway through could leave
    // either one behind.
    EXPECT_TRUE(tm.segment_deferred_positions(1, "/d/db/t/seg_00002.dat").empty());
    EXPECT_EQ(tm.segment_delete_bitmap(1, "/d/db/t/seg_00002.dat"), nullptr);
    auto bits = tm.segment_delete_bitmap(1, "/d/db/t/seg_00001.dat");
    ASSERT_TRUE(bits);
    // Position p is bit p % 8 of byte p / 8, lowest bit first: 3 gives 0x08 in byte 0 and 9 gives
    // 0x02 in byte 1. The bitmap ends with the byte of its highest position.
    EXPECT_EQ(*bits, (std::vector<std::uint8_t>{0x08, 0x02}));
}

// Statements defer positions in any order against what earlier ones held; the kept list stays ascending
// and without repeats, the bitmap and the charge follow it, and forgetting only takes back what was held.
TEST(TxnMutationsBudgetTest, SegmentPositionsMergeAcrossStatementsAndForgetOnlyWhatWasHeld) {
    TxnMutations tm(kTxnTestBudget);
    const std::filesystem::path seg = "/d/db/t/seg_00001.dat";
    const std::uint64_t first[] = {10, 2, 17};
    // Repeats 17 and 2 from the first statement and adds 0, 11 and 30, so eight given positions
    // leave six to keep and charge.
    const std::uint64_t second[] = {17, 0, 11, 2, 30};
    tm.record_segment_deletes(1, "db", "t", std::nullopt, seg, {}, first);
    tm.record_segment_deletes(1, "db", "t", std::nullopt, seg, {}, second);
    EXPECT_EQ(tm.segment_deferred_positions(1, seg), (std::vector<std::uint64_t>{0, 2, 10, 11, 17, 30}));
    EXPECT_EQ(tm.charged_bytes(1), 6 * kDeferredPositionBytes);
    auto before = tm.segment_delete_bitmap(1, seg);
    ASSERT_TRUE(before);
    // Byte by byte: 0 and 2 give 0x05, 10 and 11 give 0x0C, 17 gives 0x02 and 30 gives 0x40.
    EXPECT_EQ(*before, (std::vector<std::uint8_t>{0x05, 0x0C, 0x02, 0x40}));

    const std::uint64_t forget[] = {11, 5, 0, 11};  // 5 was never deferred
    tm.forget_segment_deletes(1, "db", "t", seg, forget);
    EXPECT_EQ(tm.segment_deferred_positions(1, seg), (std::vector<std::uint64_t>{2, 10, 17, 30}));
    // Only 11 and 0 were taken back. The repeated 11 is released once and the unknown 5 not at
    // all, so the charge falls from six positions to four.
    EXPECT_EQ(tm.charged_bytes(1), 4 * kDeferredPositionBytes);
    EXPECT_EQ(*tm.segment_delete_bitmap(1, seg), (std::vector<std::uint8_t>{0x04, 0x04, 0x02, 0x40}));
    // A bitmap handed out earlier never changes.
    EXPECT_EQ(*before, (std::vector<std::uint8_t>{0x05, 0x0C, 0x02, 0x40}));
    // Four deferred positions remain, and they keep the table pinned.
    EXPECT_TRUE(tm.is_table_pinned("db", "t"));

    // Given in descending order, to show that forgetting does not depend on the order either.
    const std::uint64_t rest[] = {30, 17, 10, 2};
    tm.forget_segment_deletes(1, "db", "t", seg, rest);
    EXPECT_TRUE(tm.segment_deferred_positions(1, seg).empty());
    EXPECT_EQ(tm.charged_bytes(1), 0u);
    EXPECT_FALSE(tm.is_table_pinned("db", "t"));
}

TEST(TxnMutationsPinTest, ForgettingTheLastDeferredDeletionUnpins) {
    TxnMutations tm(kTxnTestBudget);
    MemtablePtr m = Memtable::create("db", "t", "", testing::mt_columns({"id"}));
    const std::uint32_t rows[] = {1, 4};
    tm.record_memtable_deletes(7, "db", "t", std::nullopt, m, rows);
    // Transaction 8 holds delete events and an inserted-row count but no deferred deletions, and
    // those alone do not pin the table.
    tm.push_delete_events(8, "db", "t", {mt_rows(0, 2)});
    tm.add_inserted_rows(8, "db", "t", 5);
    EXPECT_TRUE(tm.is_table_pinned("db", "t"));
    EXPECT_FALSE(tm.is_table_pinned("db", "u"));
    // Transaction 8 sees the pin that 7 holds. The reverse check is false, since a transaction's
    // own pin does not count and 8 has none.
    EXPECT_TRUE(tm.pinned_by_other_txn(8, "db", "t"));
    EXPECT_FALSE(tm.pinned_by_other_txn(7, "db", "t"));
    EXPECT_TRUE(tm.memtable_has_deferred_deletes(m->id()));
    // Taken before the forgetting, so the last check can show that this set stays as it was.
    auto held = tm.memtable_deferred_positions(7, m->id());
    tm.forget_memtable_deletes(7, "db", "t", m->id(), rows);
    // Unpinned although transaction 8 still has its events and its count on the same table.
    EXPECT_FALSE(tm.is_table_pinned("db", "t"));
    EXPECT_FALSE(tm.memtable_has_deferred_deletes(m->id()));
    EXPECT_EQ(tm.charged_bytes(7), 0u);
    // A set handed out earlier never changes.
    EXPECT_EQ(*held, (RowPositions{1, 4}));
}

TEST(TxnMutationsTransferTest, RefusedTransferKeepsItsSource) {
    TxnMutations tm(kTxnTestBudget);
    tm.charge(2, "db", "t", 1000);
    tm.charge(3, "db", "t", kTxnTestBudget - 500);
    // 1000 bytes on top of the budget less 500 would be 500 too many, so nothing moves and
    // transaction 2 keeps its charge.
    EXPECT_THROW(tm.transfer_charge(2, 3, "db", "t", 0), DbError);
    EXPECT_EQ(tm.charged_bytes(2), 1000u);
    // Transaction 9 holds nothing, so only the extra 100 bytes are charged to 3, which then stands
    // at the budget less 400.
    EXPECT_EQ(tm.transfer_charge(9, 3, "db", "t", 100), 100u);
    tm.release_charge(3, 1000);
    // After the release, 3 stands at the budget less 1400, so the 1000 bytes of 2 and the extra 10
    // fit. The result is the sum of both.
    EXPECT_EQ(tm.transfer_charge(2, 3, "db", "t", 10), 1010u);
    EXPECT_EQ(tm.charged_bytes(2), 0u);
    // A transaction whose charge has moved away leaves no record behind to commit.
    EXPECT_FALSE(tm.take_for_commit(2));
}

TEST(TxnMutationsEntryTest, PartitionsWidenToTheWholeTableAndStayWhole) {
    TxnMutations tm(kTxnTestBudget);
    MemtablePtr m = Memtable::create("db", "t", "p1", testing::mt_columns({"id"}));
    const std::uint32_t rows[] = {0};
    tm.record_memtable_deletes(4, "db", "t", std::vector<std::string>{"p1"}, m, rows);
    // Names p1 again: the entry's partitions are a union, kept sorted and without repeats.
    tm.record_memtable_deletes(4, "db", "t", std::vector<std::string>{"p2", "p1"}, m, rows);
    auto record = tm.take_for_commit(4);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->tables.size(), 1u);
    EXPECT_EQ(record->tables[0].partitions, (std::vector<std::string>{"p1", "p2"}));
    // take_for_commit removes the record, so it has to be put back before later calls can build on
    // it.
    tm.restore_txn(4, std::move(*record));
    // An inserted-row count names no partitions, so it widens the entry to the whole table. Naming
    // p3 afterwards does not narrow it again.
    tm.add_inserted_rows(4, "db", "t", 3);
    tm.record_memtable_deletes(4, "db", "t", std::vector<std::string>{"p3"}, m, rows);
    record = tm.take_for_commit(4);
    EXPECT_FALSE(record->tables[0].partitions);
    tm.restore_txn(4, std::move(*record));
    // The count has survived being taken and restored. Reading it also clears it, so the second
    // call finds nothing.
    EXPECT_EQ(tm.take_inserted_row_counts(4), (std::vector<InsertedRowCount>{{"db", "t", 3}}));
    EXPECT_TRUE(tm.take_inserted_row_counts(4).empty());
    tm.add_deleted_rows(4, "db", "t", 6);
    // Discarding returns the deleted rows that were counted and drops the record, so a second
    // discard gives zero.
    EXPECT_EQ(tm.discard_txn(4), 6u);
    EXPECT_EQ(tm.discard_txn(4), 0u);
}

TEST(TxnMutationsRowsTest, DeferredRowsAreLeftOut) {
    struct Case {
        RowPositions positions;
        std::vector<std::int64_t> want;
    };
    // Positions past the last row, such as 7 and 9 in a batch of four, are ignored, and removing
    // every row gives an empty batch and no error.
    const Case cases[] = {
        {{}, {10, 11, 12, 13}},
        {{7, 9}, {10, 11, 12, 13}},
        {{0, 2}, {11, 13}},
        {{0, 1, 2, 3}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mt_values(txn_mutations::without_positions(mt_rows(10, 4), c.positions)), c.want);
    }
    TxnMutations tm(kTxnTestBudget);
    MemtablePtr m = Memtable::create("db", "t", "", testing::mt_columns({"id"}));
    auto batch = std::make_shared<const types::RecordBatch>(mt_rows(10, 4));
    auto all = txn_mutations::visible_memtable_rows(tm, 1, *m, batch);
    // With nothing deferred the very same batch comes back, without a copy, and the unset
    // positions mean that every row is visible.
    EXPECT_EQ(all.batch, batch);
    EXPECT_FALSE(all.positions);
    const std::uint32_t rows[] = {1};
    tm.record_memtable_deletes(1, "db", "t", std::nullopt, m, rows);
    auto some = txn_mutations::visible_memtable_rows(tm, 1, *m, batch);
    EXPECT_EQ(mt_values(*some.batch), (std::vector<std::int64_t>{10, 12, 13}));
    // Positions lead from the filtered batch back to the memtable: value 12 is now row 1 of the
    // batch but still row 2 of the memtable.
    EXPECT_EQ(some.positions, (std::vector<std::uint32_t>{0, 2, 3}));
}

}  // namespace
}  // namespace korvel::storage::memtable

// Transaction key staging: how stagings group into lists, and what ROLLBACK withdraws or invalidates.

#include <gtest/gtest.h>

#include "index_manager_test_util.h"

namespace korvel::storage::index {
namespace {

using namespace testing;

// Gives one single-column VARCHAR tuple per email, in the order listed, which the grouping test
// compares exactly.
std::vector<KeyTuple> index_txn_keys(std::initializer_list<const char*> emails) {
    std::vector<KeyTuple> out;
    for (const char* e : emails) out.push_back({types::ScalarValue::varchar(e)});
    return out;
}

class IndexTxnKeysTest : public IndexManagerTest {};

TEST_F(IndexTxnKeysTest, StagingsGroupByIndexNameInOrder) {
    // Transaction 0 stages nothing even when keys are given, and a real transaction with an empty
    // key list gets no entry either.
    manager_->stage_transaction_keys(0, "db", "t", "u", index_txn_keys({"a@x"}));
    manager_->stage_transaction_keys(5, "db", "t", "u", {});
    EXPECT_TRUE(manager_->staged_transaction_keys(0).empty());
    EXPECT_TRUE(manager_->staged_transaction_keys(5).empty());

    manager_->stage_transaction_keys(5, "db", "t", "MyIdx", index_txn_keys({"a@x"}));
    manager_->stage_transaction_keys(5, "db", "t", "myidx", index_txn_keys({"b@x"}));
    // The third staging returns to an index name already seen. Its keys join the first list behind
    // a@x instead of opening a third one, so the lists stand in the order their names first
    // appeared.
    manager_->stage_transaction_keys(5, "db", "t", "MyIdx", index_txn_keys({"c@x", "d@x"}));
    manager_->stage_transaction_keys(5, "db", "t2", "MyIdx", index_txn_keys({"e@x"}));
    const StagedTableKeys staged = manager_->staged_transaction_keys(5);
    // Two tables, t and t2. Within t, MyIdx and myidx stay apart because index names are compared
    // with their case.
    ASSERT_EQ(staged.size(), 2u);
    const std::vector<StagedKeyList>& lists = staged.at({"db", "t"});
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0].index, "MyIdx");
    EXPECT_EQ(lists[0].tuples, index_txn_keys({"a@x", "c@x", "d@x"}));
    EXPECT_EQ(lists[1].index, "myidx");
    EXPECT_EQ(lists[1].tuples, index_txn_keys({"b@x"}));

    manager_->commit_transaction_keys(5);
    EXPECT_TRUE(manager_->staged_transaction_keys(5).empty());
    manager_->commit_transaction_keys(6);  // staged nothing
    manager_->rollback_transaction_keys(6);
}

TEST_F(IndexTxnKeysTest, RollbackWithdrawsTheStagedKeys) {
    create({}, 0);
    create({}, 0, std::string(index_manager::kPrimaryLocationIndex));
    manager_->start_pending_primary_keys("db", "t");
    const std::vector<KeyTuple> keys = index_txn_keys({"a@x", "b@x"});
    // The index receives a@x alone, while both keys are staged below. The rollback therefore meets
    // one key that was inserted and one, b@x, that was not.
    ASSERT_TRUE(manager_->append_index_entries(
        "db", "t", "u", make_insert_entries(std::vector<InitialEntry>{email_entry("a@x", {"", 0})})));
    ASSERT_TRUE(manager_->append_primary_key_inserts("db", "t", keys));
    manager_->stage_transaction_keys(9, "db", "t", "u", keys);
    manager_->stage_transaction_keys(9, "db", "t", index_manager::kPrimaryLocationIndex, keys);

    manager_->rollback_transaction_keys(9);
    EXPECT_TRUE(manager_->staged_transaction_keys(9).empty());
    EXPECT_FALSE(taken(loaded(), "a@x"));
    // A withdrawal is recorded for b@x as well: the rollback goes by what was staged and does not
    // check whether the key ever reached the index.
    EXPECT_TRUE(loaded()->delta().deleted_keys.contains(email_key("b@x")));
    EXPECT_EQ(manager_->find_pending_primary_keys("db", "t", keys), false);  // the set stays, emptied
    // A rollback whose withdrawals all succeed must not mark the index invalid.
    EXPECT_FALSE(fs::exists(paths().marker()));
}

TEST_F(IndexTxnKeysTest, AFailedWithdrawalInvalidatesTheIndex) {
    create({}, 0);
    const std::string primary(index_manager::kPrimaryLocationIndex);
    create({}, 0, primary);
    manager_->start_pending_primary_keys("db", "t");
    loaded();
    loaded(primary);
    // Both base files gone while their states stay cached: the withdrawals answer false.
    fs::remove(paths().base());
    fs::remove(paths(primary).base());
    manager_->stage_transaction_keys(3, "db", "t", "u", index_txn_keys({"a@x"}));
    manager_->stage_transaction_keys(3, "db", "t", primary, index_txn_keys({"a@x"}));
    // The rollback reports no error to the caller. A withdrawal that could not be recorded would
    // leave keys of an undone transaction looking taken, so each affected index is given up
    // instead.
    manager_->rollback_transaction_keys(3);
    EXPECT_TRUE(fs::exists(paths().marker()));
    EXPECT_FALSE(manager_->load_state("db", "t", "u"));
    EXPECT_FALSE(manager_->load_state("db", "t", primary));
    // Absent, not false: compare the successful rollback above, after which the set still answers.
    EXPECT_FALSE(manager_->find_pending_primary_keys("db", "t", index_txn_keys({"a@x"})));  // set dropped
}

TEST_F(IndexTxnKeysTest, RollbackAfterTheIndexesWereDroppedEndsSilently) {
    create({}, 0);
    manager_->stage_transaction_keys(4, "db", "t", "u", index_txn_keys({"a@x"}));
    manager_->stage_transaction_keys(4, "db", "t", index_manager::kPrimaryLocationIndex, index_txn_keys({"a@x"}));
    // With the files removed and the cached state evicted, the rollback has nothing left to
    // withdraw from. The primary index was not even created in this test.
    manager_->remove_index_files("db", "t", "u");
    manager_->evict_table("db", "t");
    manager_->rollback_transaction_keys(4);
    // A marker written here would leave a file behind for an index that has been dropped.
    EXPECT_FALSE(fs::exists(paths().marker()));
    EXPECT_FALSE(manager_->load_state("db", "t", "u"));
}

}  // namespace
}  // namespace korvel::storage::index

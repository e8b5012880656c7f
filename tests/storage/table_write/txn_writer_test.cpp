// A transactional statement's staging in the mutation buffer: whatever way the statement leaves before it
// keeps its staging (an error, an internal fault, an allocation failure), the buffer holds none of its
// removals and none of its charge; kept, all of them stay.

#include <gtest/gtest.h>

#include <new>

#include "table_write_fixture.h"
#include "storage/table_write/txn_writer.h"

namespace korvel::storage::table_write {
namespace {

namespace fs = std::filesystem;
using memtable::testing::mt_batch;

constexpr std::uint64_t kTxn = 7;

class TxnWriterTest : public testing::TableWriteFixture {
  protected:
    TxnWriterTest() : TableWriteFixture(1 << 20) {}

    // Stages removals in a segment and a memtable with a charge, then leaves by `leave` unless it is null.
    void stage(const std::function<void()>& leave) {
        const WriteStores s = stores();
        const TxnTableWrites writes(s, kTxn, "db", "t");
        TxnDeleteStage staging(writes, partitions_);
        staging.charge(4096, 1000);
        staging.defer_segment(segment_, bitmap_, segment_rows_);
        staging.defer_memtable(memtable_, memtable_rows_);
        if (leave) leave();
        staging.keep();
    }

    bool anything_staged() const {
        return txn_mutations_->charged_bytes(kTxn) != 0 ||
               !txn_mutations_->segment_deferred_positions(kTxn, segment_).empty() ||
               txn_mutations_->memtable_has_deferred_deletes(memtable_->id());
    }

    std::optional<std::vector<std::string>> partitions_;
    fs::path segment_ = table_ / "seg_00001.dat";
    std::vector<std::uint8_t> bitmap_ = std::vector<std::uint8_t>(1, 0);
    std::vector<std::uint64_t> segment_rows_ = {1, 3};
    std::vector<std::uint32_t> memtable_rows_ = {0};
    memtable::MemtablePtr memtable_;
};

TEST_F(TxnWriterTest, StagingLeftEarlyLeavesNothingInTheBuffer) {
    insert_durable(mt_batch({1, 2, 3}), "");
    memtable_ = live_memtables().front();
    struct Case {
        const char* name;
        std::function<void()> leave;
    };
    const std::vector<Case> cases = {
        {"error", [] { throw DbError::storage("push failed"); }},
        {"internal fault", [] { throw InternalFault("broken"); }},
        {"out of memory", [] { throw std::bad_alloc(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_ANY_THROW(stage(c.leave));
        EXPECT_FALSE(anything_staged());
    }
    stage(nullptr);
    // The statement's charge and what the recorded positions charge themselves.
    EXPECT_EQ(txn_mutations_->charged_bytes(kTxn), 1000U + deferred_charge_bytes(3));
    EXPECT_EQ(txn_mutations_->segment_deferred_positions(kTxn, segment_), segment_rows_);
    EXPECT_TRUE(txn_mutations_->memtable_has_deferred_deletes(memtable_->id()));
}

TEST_F(TxnWriterTest, RefusedChargeStagesNothing) {
    insert_durable(mt_batch({1, 2, 3}), "");
    memtable_ = live_memtables().front();
    const WriteStores s = stores();
    const TxnTableWrites writes(s, kTxn, "db", "t");
    {
        TxnDeleteStage staging(writes, partitions_);
        EXPECT_THROW(staging.charge(std::uint64_t{1} << 40, 10), DbError);
    }
    EXPECT_FALSE(anything_staged());
}

}  // namespace
}  // namespace korvel::storage::table_write

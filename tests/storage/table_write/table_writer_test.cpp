// The table writer's memtable removals over a real batch writer: what a removal leaves in memory and in
// the tail directory, and that a removal that cannot be recorded leaves every memtable as it found it.

#include <gtest/gtest.h>

#include "table_write_fixture.h"
#include "storage/durable_tail/statement_guard.h"
#include "storage/table_write/table_writer.h"

namespace korvel::storage::table_write {
namespace {

namespace fs = std::filesystem;
using batch_writer::HeldTableLocks;
using memtable::testing::mt_batch;
using memtable::testing::mt_values;

class TableWriterTest : public testing::TableWriteFixture {
  protected:
    // One memtable per partition, holding `values` durably.
    void fill(const std::vector<std::string>& partitions, const std::vector<std::int64_t>& values) {
        for (const std::string& p : partitions) insert_durable(mt_batch(values), p);
    }

    // Every live memtable losing the rows at `gone` (ascending).
    std::vector<MemtableDeletion> plan(const std::vector<std::uint32_t>& gone) {
        std::vector<MemtableDeletion> out;
        for (const memtable::MemtablePtr& m : live_memtables()) {
            memtable::Memtable::BatchPtr before = m->share_batch(ctx());
            std::vector<std::uint32_t> keep;
            for (std::uint32_t r = 0; r < before->num_rows(); ++r) {
                if (std::find(gone.begin(), gone.end(), r) == gone.end()) keep.push_back(r);
            }
            auto surviving = std::make_shared<types::RecordBatch>(
                before->take_shared(std::make_shared<const std::vector<std::uint32_t>>(std::move(keep))));
            out.push_back(MemtableDeletion{gone, m, before, std::move(surviving)});
        }
        return out;
    }

    // Every row of the table, wherever it is, sorted.
    std::vector<std::int64_t> table_values() {
        std::vector<std::int64_t> out = segment_values();
        for (const std::vector<std::int64_t>& m : memtable_values()) out.insert(out.end(), m.begin(), m.end());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::vector<std::vector<std::int64_t>> memtable_values() {
        std::vector<std::vector<std::int64_t>> out;
        for (const memtable::MemtablePtr& m : live_memtables()) out.push_back(mt_values(*m->share_batch(ctx())));
        return out;
    }

    template <typename Body>
    void locked(Body body) {
        bw_->with_table_locks("db", "t", [&](const HeldTableLocks& locks) { body(TableWriter(stores(), locks)); });
    }

};

TEST_F(TableWriterTest, RemovalInSeveralMemtablesLeavesNoGuardBehind) {
    fill({"a", "b"}, {1, 2, 3, 4});
    const std::vector<MemtableDeletion> deletions = plan({1, 3});
    DeleteOutcome outcome;
    locked([&](const TableWriter& writer) { outcome = writer.delete_positions(deletions, {}); });

    EXPECT_FALSE(outcome.failure);
    EXPECT_EQ(outcome.rows_deleted, 4U);
    EXPECT_EQ(memtable_values(), (std::vector<std::vector<std::int64_t>>{{1, 3}, {1, 3}}));
    // The two removals waited on one anchor; once settled no guard keeps them waiting.
    for (const memtable::MemtablePtr& m : live_memtables()) {
        EXPECT_FALSE(durable_tail::sidecar::has_pending_statement_guard(ctx(), table_, m->id()));
    }
}

TEST_F(TableWriterTest, UnrecordedRemovalKeepsEveryRow) {
    // The removal record of one memtable cannot be written: whatever was changed by then is
    // put back, in memory or by a flush to segments, and no row is lost.
    struct Case {
        const char* name;
        std::uint32_t writes_before_failure;
    };
    for (const Case& c : {Case{"first memtable", 0}, Case{"second memtable", 1}}) {
        SCOPED_TRACE(c.name);
        bw_->shutdown();
        fs::remove_all(table_);
        fs::create_directories(table_);
        start();
        fill({"a", "b"}, {10, 20, 30});
        const std::vector<std::int64_t> before = table_values();
        const std::vector<MemtableDeletion> deletions = plan({0});
        faults_->add({platform::FileOp::Write, EIO, "memtable_tail", c.writes_before_failure, 1});
        EXPECT_THROW(locked([&](const TableWriter& writer) { (void)writer.remove_memtable_rows(deletions, {}); }),
                     DbError);
        faults_->clear();
        EXPECT_EQ(table_values(), before);
    }
}

TEST_F(TableWriterTest, RefusesARemovalWhoseRowsDoNotAddUp) {
    fill({""}, {5, 6, 7});
    std::vector<MemtableDeletion> deletions = plan({0});
    deletions.front().deleted_positions.push_back(1);  // the surviving batch still holds row 1
    EXPECT_THROW(locked([&](const TableWriter& writer) { (void)writer.remove_memtable_rows(deletions, {}); }),
                 InternalFault);
    EXPECT_EQ(memtable_values(), (std::vector<std::vector<std::int64_t>>{{5, 6, 7}}));
}

}  // namespace
}  // namespace korvel::storage::table_write

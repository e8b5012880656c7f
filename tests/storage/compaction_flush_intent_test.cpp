// Compaction beside the leftovers of a group flush whose cleanup failed: the memtable's tail and its flush
// intent naming an input segment. Recovery trusts an intent only while its target holds the rows, so an
// input merged away must not leave such an intent behind, or the tail replays beside the merged rows.

#include <gtest/gtest.h>

#include "compaction_test_util.h"
#include "platform/fault.h"
#include "platform/uuid.h"
#include "storage/compaction/compactor.h"
#include "storage/compaction/planning.h"
#include "storage/durable_tail/flush_intent.h"
#include "storage/durable_tail/generations.h"
#include "storage/durable_tail/recovery.h"
#include "storage/durable_tail/tail_files.h"

namespace korvel::storage::compaction::testing {
namespace {

class CompactionFlushIntentTest : public segment_manager::testing::DataDirTest {
  protected:
    void SetUp() override {
        DataDirTest::SetUp();
        faults_ = std::make_shared<platform::FaultInjector>();
        manager_ = segment_manager::testing::make_manager(data_, {.faults = faults_});
        dir_ = data_ / "d" / "t";
        fs::create_directories(dir_);
        ctx_ = std::make_unique<CompactionContext>(data_, manager_);
    }
    const segment::StorageContext& sctx() const { return manager_->ctx(); }
    // What a flush into `target` leaves when its cleanup fails: the memtable's tail holding the rows and
    // its intent expecting `expected` rows in the target.
    void leave_uncleaned_flush(const SegmentSpec& rows, const std::string& target, std::uint64_t expected) {
        const segment::MemtableId id = platform::random_uuid();
        durable_tail::api::write_tail_file(sctx(), dir_, id, "", compaction_batch(compaction_schema(), rows));
        durable_tail::flush_intent::write(sctx(), dir_, id, target, expected);
    }
    CompactionStats compact(const std::vector<fs::path>& inputs) {
        CompactionOutcome o = clustered::compact_partition(
            PartitionJob{*ctx_, "d", "t", dir_, std::nullopt, inputs, compaction_schema(), {}, {}, std::nullopt, 16384, 1});
        return compactor::finish_partition_compaction(*ctx_, "d", "t", dir_, std::nullopt, std::move(o));
    }

    std::shared_ptr<platform::FaultInjector> faults_;
    std::shared_ptr<SegmentManager> manager_;
    fs::path dir_;
    std::unique_ptr<CompactionContext> ctx_;
};

TEST_F(CompactionFlushIntentTest, InputNamedByAFlushIntentGoesOnlyAfterItsCleanup) {
    struct Case {
        const char* name;
        bool all_deleted;        // the input's rows are all deleted: it is retired without a replacement
        std::uint64_t expected;  // rows the intent wants in the input, which holds 10
        bool cleanup_fails;
        bool committed;
        std::uint64_t tail_files_after;  // tails and intents left in `memtable_tail`
    };
    const Case cases[] = {
        {"merged, intent satisfied", false, 10, false, true, 0},
        {"retired empty, intent satisfied", true, 10, false, true, 0},
        // Its rows never reached the input: the tail is what holds them and stays.
        {"merged, intent short of its rows", false, 11, false, true, 2},
        {"merged, cleanup fails", false, 10, true, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        faults_->clear();
        SegmentSpec first;
        first.ids = compaction_seq(0, 10);
        if (c.all_deleted) first.deleted = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        SegmentSpec second;
        second.ids = compaction_seq(10, 20);
        SegmentSpec flushed;
        flushed.ids = first.ids;
        write_compaction_segment(*manager_, dir_ / "seg_00001.dat", first);
        write_compaction_segment(*manager_, dir_ / "seg_00002.dat", second);
        leave_uncleaned_flush(flushed, "seg_00001.dat", c.expected);
        std::vector<fs::path> inputs{dir_ / "seg_00001.dat"};
        if (!c.all_deleted) inputs.push_back(dir_ / "seg_00002.dat");
        if (c.cleanup_fails) faults_->add({platform::FileOp::Unlink, EIO, ".tail"});

        common::log::ScopedCapture quiet;
        bool threw = false;
        try {
            compact(inputs);
        } catch (const DbError&) {
            threw = true;
        }
        faults_->clear();
        EXPECT_EQ(threw, !c.committed);
        const std::vector<fs::path> listed = segment::snapshot::list_segments(sctx(), dir_);
        EXPECT_EQ(std::find(listed.begin(), listed.end(), dir_ / "seg_00001.dat") == listed.end(), c.committed);
        EXPECT_EQ(durable_tail::api::count_tail_files(sctx(), dir_), c.tail_files_after);
        EXPECT_TRUE(compaction_leftovers(dir_).empty());

        // A restart: what the tails give back beside the segments, each row once.
        std::vector<std::int64_t> rows = compaction_dir_ids(sctx(), dir_);
        for (const auto& rec : durable_tail::recovery::recover_table_tails(sctx(), dir_, compaction_schema())) {
            auto tail = durable_tail::memtable::read_spilled_tail(sctx(), dir_, rec.memtable_id, compaction_schema());
            ASSERT_TRUE(tail);
            const auto& ids = tail->second.columns()[0].as<types::Int64Array>().values;
            rows.insert(rows.end(), ids.begin(), ids.end());
        }
        std::sort(rows.begin(), rows.end());
        if (c.expected <= 10) {
            EXPECT_EQ(rows, compaction_seq(c.all_deleted ? 10 : 0, 20));
        }
    }
}

}  // namespace
}  // namespace korvel::storage::compaction::testing

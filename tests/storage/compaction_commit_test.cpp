// Committing a prepared partition: publication and retirement when the inputs are unchanged, discarding
// when they changed or a transaction pinned the table, and a final name taken meanwhile.

#include <gtest/gtest.h>

#include "compaction_test_util.h"
#include "storage/compaction/compactor.h"
#include "storage/compaction/planning.h"
#include "storage/segment_manager/services.h"
#include "storage/segment_writer/active_files.h"

namespace korvel::storage::compaction::testing {
namespace {

class CompactionPinFlag : public segment_manager::TxnMutations {
  public:
    // Answers alike for any database and table, and reads the flag at each call, so a test can pin
    // the table between preparing and committing.
    bool is_table_pinned(std::string_view, std::string_view) const override { return pinned; }
    bool pinned = false;
};

class CompactionCommitTest : public CompactionTableTest {
  public:
    // The base fixture runs first because its data directory is used here; the manager and context
    // are then set to ones that consult `pins_`. The context comes after the manager it is built
    // on.
    void SetUp() override {
        CompactionTableTest::SetUp();
        // Known to the storage context only: the manager's own transaction handle stays unset.
        pins_ = std::make_shared<CompactionPinFlag>();
        segment_manager::testing::ManagerOptions o;
        o.txns = pins_;
        manager_ = segment_manager::testing::make_manager(data_, o);
        ctx_ = std::make_unique<CompactionContext>(data_, manager_);
        // The second list holds row positions to mark deleted. Here position 1 is id 1, so 20 rows
        // are stored and 19 are live.
        put("seg_00001.dat", {compaction_seq(0, 10), {1}});
        put("seg_00002.dat", {compaction_seq(10, 20)});
    }
    // Rewrites the two inputs into a finished outcome but publishes nothing, which leaves a test
    // room to change the table before `commit`.
    CompactionOutcome prepare() {
        return clustered::compact_partition(PartitionJob{*ctx_, "d", "t", dir_, std::nullopt,
                                                         {dir_ / "seg_00001.dat", dir_ / "seg_00002.dat"},
                                                         compaction_schema(), {}, {}, std::nullopt, 16384, 1});
    }
    // Takes the outcome over, and with it the registration of the inputs, which lasts as long as
    // the outcome does.
    CompactionStats commit(CompactionOutcome o) {
        return compactor::finish_partition_compaction(*ctx_, "d", "t", dir_, std::nullopt, std::move(o));
    }
    std::shared_ptr<CompactionPinFlag> pins_;
};

TEST_F(CompactionCommitTest, PublishesReplacementAndRetiresInputs) {
    common::log::ScopedCapture cap;
    CompactionStats s = commit(prepare());
    // Two segments read, one written with 19 rows, and one deleted row dropped.
    EXPECT_EQ(s, (CompactionStats{2, 1, 19, 1, 0}));
    // The context has added up the same figures, since this was its only commit.
    EXPECT_EQ(ctx_->take_stats(), s);
    EXPECT_EQ(segment::snapshot::list_segments(manager_->ctx(), dir_), std::vector<fs::path>{dir_ / "seg_00003.dat"});
    std::vector<std::int64_t> expect = compaction_seq(0, 20);
    std::erase(expect, 1);
    EXPECT_EQ(ids(), expect);
    EXPECT_TRUE(compaction_leftovers(dir_).empty());
    auto done = compaction_events(cap.sink().events(), "compact partition completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(segment_manager::testing::field(done[0], "partition_key"), "<unpartitioned>");
}

TEST_F(CompactionCommitTest, DiscardsWhenInputsChangedOrTableGotPinned) {
    struct Case {
        const char* name;
        std::function<void(CompactionCommitTest&)> meanwhile;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"row deleted meanwhile",
         [](CompactionCommitTest& t) { t.put("seg_00002.dat", {compaction_seq(10, 20), {4}}); },
         "compact inputs changed while rewriting; discarding prepared replacement"},
        {"input retired meanwhile",
         [](CompactionCommitTest& t) {
             segment::snapshot::retire_segments(t.manager_->ctx(), t.dir_, {t.dir_ / "seg_00002.dat"}, *t.manager_);
         },
         "compact inputs changed while rewriting; discarding prepared replacement"},
        {"transaction pinned meanwhile", [](CompactionCommitTest& t) { t.pins_->pinned = true; },
         "transaction pinned the table during compaction; discarding prepared replacement"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // GoogleTest runs SetUp once per test, so each case resets the fixture itself to start
        // from two fresh inputs.
        TearDown();
        SetUp();
        CompactionOutcome o = prepare();
        c.meanwhile(*this);
        // Listed after the change, so a segment that the case itself retired is not blamed on the
        // commit.
        const auto before = segment::snapshot::list_segments(manager_->ctx(), dir_);
        common::log::ScopedCapture cap;
        // A discarded replacement still counts the two segments read, but nothing written.
        EXPECT_EQ(commit(std::move(o)), (CompactionStats{2, 0, 0, 0, 0}));
        auto events = compaction_events(cap.sink().events(), c.message);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(segment_manager::testing::field(events[0], "partition_key"), "<unpartitioned>");
        EXPECT_EQ(segment::snapshot::list_segments(manager_->ctx(), dir_), before);
        EXPECT_TRUE(compaction_leftovers(dir_).empty());
    }
}

TEST_F(CompactionCommitTest, TakenFinalNameGetsANewReservation) {
    CompactionOutcome o = prepare();
    const fs::path reserved = std::get<outcome::Replacement>(o).final_path;
    // Another segment takes the reserved name between prepare and commit, so the publication has
    // to move on to seg_00004.dat rather than overwrite it.
    put(reserved.filename().string(), {{99}});
    common::log::ScopedCapture cap;
    EXPECT_EQ(commit(std::move(o)).segments_written, 1u);
    auto done = compaction_events(cap.sink().events(), "compact partition completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(segment_manager::testing::field(done[0], "final_path"), (dir_ / "seg_00004.dat").string());
    // The 19 live input rows plus id 99 from the segment that took the name.
    EXPECT_EQ(ids().size(), 20u);
}

TEST_F(CompactionCommitTest, EmptyInputRetiresTheInputsAndInputsWithoutFingerprintCountAsChanged) {
    // All three rows are deleted, so the rewrite has nothing to write, yet the input still has to
    // be retired.
    put("seg_00001.dat", {compaction_seq(0, 3), {0, 1, 2}});
    CompactionOutcome o = clustered::compact_partition(PartitionJob{*ctx_, "d", "t", dir_, std::nullopt,
                                                                    {dir_ / "seg_00001.dat"}, compaction_schema(), {0},
                                                                    {0}, std::nullopt, 16384, 1});
    ASSERT_TRUE(std::holds_alternative<outcome::EmptyInput>(o));
    EXPECT_EQ(commit(std::move(o)), (CompactionStats{1, 0, 0, 3, 0}));
    // seg_00002.dat was not an input of this job and stays.
    EXPECT_EQ(segment::snapshot::list_segments(manager_->ctx(), dir_), std::vector<fs::path>{dir_ / "seg_00002.dat"});

    const std::vector<fs::path> inputs = {dir_ / "seg_00002.dat"};
    // The result is true when the inputs count as changed, the reverse of what the name suggests:
    // an input without a fingerprint counts as changed, one with its current fingerprint does not,
    // and neither does an empty list.
    EXPECT_TRUE(compactor::check_inputs_unchanged(*ctx_, "d", "t", "<unpartitioned>", inputs, {}, "r"));
    auto fp = compactor::segment_fingerprint(*manager_, inputs[0]);
    EXPECT_FALSE(compactor::check_inputs_unchanged(*ctx_, "d", "t", "<unpartitioned>", inputs, {*fp}, "r"));
    EXPECT_FALSE(compactor::check_inputs_unchanged(*ctx_, "d", "t", "<unpartitioned>", {}, {}, "r"));
}

TEST_F(CompactionCommitTest, InputsStayRegisteredUntilTheOutcomeGoes) {
    auto state = manager_->table_state(segment_manager::SegmentManager::table_key("d", "t"));
    {
        // The inner scope destroys the outcome uncommitted, and that alone must release its
        // inputs.
        CompactionOutcome o = prepare();
        EXPECT_TRUE(state->is_compaction_input(dir_ / "seg_00001.dat"));
        EXPECT_TRUE(state->is_compaction_input(dir_ / "seg_00002.dat"));
    }
    EXPECT_FALSE(state->is_compaction_input(dir_ / "seg_00001.dat"));
}

// A flush may resume a small sealed segment as its partition's active file between the listing of a
// partition's segments and the registration of its inputs; rewritten under that writer, the rows it appends
// would go with the retired input.
TEST_F(CompactionCommitTest, SegmentResumedByAWriterIsNoInput) {
    auto state = manager_->table_state(segment_manager::SegmentManager::table_key("d", "t"));
    fs::path resumed;
    {
        // The lock lasts only for this block; the writer itself stays in the table state, and that
        // is what `prepare` has to notice.
        segment_manager::TableState::LockedWriters w = state->lock_active_writers();
        segment_manager::open_or_recover_active_segment(*manager_, *state, w, dir_, compaction_schema(), "");
        resumed = w.writers.at("")->path();
    }
    // Either input may be the one resumed; the test does not depend on which.
    ASSERT_TRUE(resumed == dir_ / "seg_00001.dat" || resumed == dir_ / "seg_00002.dat") << resumed;
    common::log::ScopedCapture cap;
    EXPECT_TRUE(std::holds_alternative<outcome::Noop>(prepare()));
    // One taken input stops the whole job, so the other one must not stay registered either.
    EXPECT_FALSE(state->is_compaction_input(dir_ / "seg_00001.dat"));
    EXPECT_FALSE(state->is_compaction_input(dir_ / "seg_00002.dat"));
    EXPECT_EQ(compaction_events(cap.sink().events(),
                                "compaction input taken by an active writer; skipping until a later pass")
                  .size(),
              1u);

    // Once the writer is gone the same inputs compact.
    {
        segment_manager::TableState::LockedWriters w = state->lock_active_writers();
        w.writers.clear();
    }
    EXPECT_TRUE(std::holds_alternative<outcome::Replacement>(prepare()));
}

}  // namespace
}  // namespace korvel::storage::compaction::testing

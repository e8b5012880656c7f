// Crash safety: a child process compacts and is killed at a step of the publication or inside a merge
// pass; the parent reopens the data directory as start-up does and finds every surviving row exactly
// once, deleted rows still deleted and no temporary file of the compaction.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "compaction_test_util.h"
#include "platform/fault.h"
#include "storage/compaction/compactor.h"
#include "storage/compaction/planning.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::storage::compaction::testing {
namespace {

// The compaction a child runs over the data directory `args[0]`, armed to die at the step `args[1]`.
template <class Act>
int compact_armed(const korvel::test::ChildArgs& args, Act&& act) {
    auto faults = std::make_shared<platform::FaultInjector>();
    faults->kill_at(args.at(1));
    common::log::ScopedCapture quiet;
    const fs::path data = args.at(0);
    auto m = segment_manager::testing::make_manager(data, {.faults = faults});
    CompactionContext c(data, m);
    act(c, data / "d" / "t");
    return 0;
}

KORVEL_TEST_CHILD(compaction_crash_optimize) {
    return compact_armed(args, [](CompactionContext& c, const fs::path&) {
        compactor::optimize_table(c, "d", "t", compaction_meta(), false, true);
    });
}

KORVEL_TEST_CHILD(compaction_crash_merge_pass) {
    return compact_armed(args, [](CompactionContext& c, const fs::path& dir) {
        PartitionJob j{c, "d", "t", dir, std::nullopt, {dir / "seg_00001.dat"}, compaction_schema(), {0}, {0},
                       std::nullopt, 8192, 1};
        j.run_chunk_bytes = 1;
        clustered::external_merge_compaction(j, {}, std::chrono::steady_clock::now());
    });
}

class CompactionCrashTest : public CompactionTableTest {
  public:
    // True when the child half `child` reached `step` and died there.
    bool killed_at(const std::string& step, std::string_view child) {
        const pid_t pid = korvel::test::spawn_child(child, {data_.string(), step});
        if (pid < 0) return false;
        int status = 0;
        korvel::test::bounded_waitpid(pid, &status);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    std::vector<std::int64_t> reopened_ids() {
        common::log::ScopedCapture quiet;
        auto m = SegmentManager::open(manager_->context(), data_);
        return compaction_dir_ids(m->ctx(), dir_);
    }
};

TEST_F(CompactionCrashTest, KilledPublicationLeavesEveryRowOnce) {
    const char* steps[] = {"compact.tmp_sealed", "publish.after_journal", "publish.after_rename",
                           "retire.after_segment_delete", "retire.before_journal_delete"};
    std::vector<std::int64_t> expect = compaction_seq(0, 30);
    std::erase(expect, 3);
    std::erase(expect, 25);
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        fs::remove_all(dir_);
        put("seg_00001.dat", {compaction_seq(0, 10), {3}});
        put("seg_00002.dat", {compaction_seq(10, 20)});
        put("seg_00003.dat", {compaction_seq(20, 30), {5}});
        EXPECT_TRUE(killed_at(step, "compaction_crash_optimize"));
        EXPECT_EQ(reopened_ids(), expect);
        EXPECT_TRUE(compaction_leftovers(dir_).empty());
    }
}

TEST_F(CompactionCrashTest, KilledMergePassLeavesNoRunFile) {
    put("seg_00001.dat", {compaction_seq(0, 100), {7}});
    EXPECT_TRUE(killed_at("compact.merge_pass_output", "compaction_crash_merge_pass"));
    EXPECT_FALSE(compaction_leftovers(dir_).empty());
    std::vector<std::int64_t> expect = compaction_seq(0, 100);
    std::erase(expect, 7);
    EXPECT_EQ(reopened_ids(), expect);
    EXPECT_TRUE(compaction_leftovers(dir_).empty());
}

}  // namespace
}  // namespace korvel::storage::compaction::testing

// Catching an index up from the rows its table's segments gained: which row groups and rows are indexed,
// what the watermark and progress file say afterwards, the errors, the profile lines and the status query.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/config/settings.h"
#include "index_manager_test_util.h"
#include "profile_child_util.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::storage::index {
namespace {

using namespace testing;

class IndexRefreshTest : public IndexManagerTest {
  protected:
    std::map<std::string, std::uint64_t> progress_rows(std::optional<std::uint64_t>* epoch = nullptr) const {
        const IndexWatermark w = index_codec::decode_progress(platform::read_file(paths().progress()));
        if (epoch) *epoch = w.flush_epoch;
        return w.segment_rows;
    }
};

TEST_F(IndexRefreshTest, OnlyRowGroupsWithUnindexedRowsAreIndexed) {
    // Segment 1 was covered to its end; segment 2 gained a second group after its first was indexed.
    write_index_segment(seg(1), {idx_rows(0, 3)});
    write_index_segment(seg(2), {idx_rows(10, 3), idx_rows(20, 2)});
    manager_->create_index("db", "t", "u", {"email"}, {}, std::nullopt,
                           std::map<std::string, std::uint64_t>{{seg(1).string(), 3}, {seg(2).string(), 3}});
    const StatePtr s = *manager_->current_state("db", "t", "u");
    EXPECT_EQ(s->delta_size(), 2u);
    EXPECT_TRUE(taken(s, "u20@x"));
    EXPECT_TRUE(taken(s, "u21@x"));
    EXPECT_FALSE(taken(s, "u10@x"));  // not indexed again: the base never held it
    EXPECT_EQ(s->flush_epoch(), segments_->flush_epoch("db", "t"));
    const std::map<std::string, std::uint64_t> rows = {{seg(1).string(), 3}, {seg(2).string(), 5}};
    EXPECT_EQ(s->segment_rows(), rows);
    EXPECT_EQ(progress_rows(), rows);
    // Current now: the next call reads nothing and returns the same state.
    EXPECT_EQ(*manager_->current_state("db", "t", "u"), s);
}

// The progress file replaces the old one only once synced: a failed sync fails the refresh and leaves the
// old file whole, without a temporary.
TEST_F(IndexRefreshTest, TheProgressFileIsSyncedBeforeItReplacesTheOldOne) {
    write_index_segment(seg(1), {idx_rows(0, 3)});
    create({});
    (void)manager_->current_state("db", "t", "u");
    const std::vector<std::uint8_t> before = platform::read_file(paths().progress());
    write_index_segment(seg(2), {idx_rows(10, 2)});
    segments_->advance_flush_epoch("db", "t");
    faults_->add({platform::FileOp::Sync, EIO, ".progress.kvi"});
    EXPECT_EQ(error_of([&] { manager_->current_state("db", "t", "u"); }), "Io: " + DbError::io_errno(EIO).message());
    EXPECT_EQ(faults_->injected(), 1u);
    EXPECT_EQ(platform::read_file(paths().progress()), before);
    EXPECT_FALSE(fs::exists(paths().progress_tmp()));
}

// The fixture over the parent's directory in a fresh process, outside any test: managers of its own, which
// load the index from the files the parent left.
class IndexRefreshChild : public IndexRefreshTest {
  public:
    explicit IndexRefreshChild(const fs::path& dir) {
        dir_ = dir;
        faults_ = std::make_shared<platform::FaultInjector>();
        segments_ = segment_manager::SegmentManager::create(index_test_context(faults_), dir_);
        manager_ = std::make_unique<IndexManager>(dir_, segments_);
    }
    void TestBody() override {}
    int refresh_for_bulk() {
        manager_->refresh_for_bulk("db", "t", "u");
        return 0;
    }
    // The index's refresh, killed at `step`: 3 when it throws, 7 when it is never killed.
    int refresh_killed_at(const std::string& step) {
        faults_->kill_at(step);
        try {
            (void)manager_->current_state("db", "t", "u");
        } catch (...) {
            return 3;
        }
        return 7;
    }
};

// args: the directory and the step.
KORVEL_TEST_CHILD(index_refresh_killed) { return IndexRefreshChild(args.at(0)).refresh_killed_at(args.at(1)); }

// args: the directory.
KORVEL_PROFILED_CHILD(profiled_bulk_refresh) { return IndexRefreshChild(args.at(0)).refresh_for_bulk(); }

// A refresh killed while it writes the progress file, or before its temporary takes the name, leaves a
// whole progress file (the old one, as the new one is never in place before it is whole) and an index
// that reopens and catches up.
TEST_F(IndexRefreshTest, AKillDuringTheProgressWriteLeavesAWholeProgressFile) {
    for (const std::string_view step : {kRefreshProgressWriting, kRefreshProgressSynced}) {
        SCOPED_TRACE(step);
        fs::remove_all(table_dir());
        manager_ = std::make_unique<IndexManager>(dir_, segments_);
        write_index_segment(seg(1), {idx_rows(0, 3)});
        create({});
        (void)manager_->current_state("db", "t", "u");
        const std::vector<std::uint8_t> old_file = platform::read_file(paths().progress());
        write_index_segment(seg(2), {idx_rows(10, 2)});
        segments_->advance_flush_epoch("db", "t");

        const pid_t pid = korvel::test::spawn_child("index_refresh_killed", {dir_.string(), std::string(step)});
        ASSERT_GE(pid, 0);
        int status = 0;
        ASSERT_EQ(korvel::test::bounded_waitpid(pid, &status), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "exit " << WEXITSTATUS(status);

        const std::vector<std::uint8_t> left = platform::read_file(paths().progress());
        const std::map<std::string, std::uint64_t> new_rows = {{seg(1).string(), 3}, {seg(2).string(), 2}};
        EXPECT_TRUE(left == old_file || index_codec::decode_progress(left).segment_rows == new_rows);
        manager_ = std::make_unique<IndexManager>(dir_, segments_);
        const StatePtr s = *manager_->current_state("db", "t", "u");
        EXPECT_TRUE(taken(s, "u11@x"));
        EXPECT_EQ(progress_rows(), new_rows);
        EXPECT_FALSE(fs::exists(paths().progress_tmp()));
    }
}

TEST_F(IndexRefreshTest, NullKeysAndDeletedRowsAreNotIndexed) {
    write_index_segment(seg(1), {{{1, "a@x"}, {2, std::nullopt}, {3, "c@x"}, {4, "d@x"}}}, {2});
    create({});
    const StatePtr s = *manager_->current_state("db", "t", "u");
    EXPECT_EQ(s->delta_size(), 2u);
    EXPECT_TRUE(taken(s, "a@x"));
    EXPECT_FALSE(taken(s, "c@x"));
    EXPECT_TRUE(taken(s, "d@x"));
    // The deltas' records survive a reload.
    manager_->evict_table("db", "t");
    const StatePtr again = loaded();
    EXPECT_EQ(again->delta_size(), 2u);
    EXPECT_EQ(again->delta_length(), fs::file_size(paths().delta()));
    EXPECT_EQ(*manager_->current_state("db", "t", "u"), again);
}

TEST_F(IndexRefreshTest, ASegmentWithoutTheKeyColumnFailsTheRefresh) {
    write_index_segment(seg(1), {idx_rows(0, 2)}, {}, {"id", "mail"});
    create({});
    EXPECT_EQ(error_of([&] { manager_->current_state("db", "t", "u"); }),
              "Storage: unique index column 'email' missing from segment " + seg(1).string());
    EXPECT_FALSE(loaded()->flush_epoch().has_value());
    EXPECT_FALSE(fs::exists(paths().delta()));
}

TEST_F(IndexRefreshTest, AMissingTableDirectoryMakesTheStateCurrentWithNoSegments) {
    manager_->create_index("db", "gone", "u", {"email"}, {}, std::nullopt,
                           std::map<std::string, std::uint64_t>{{"old.dat", 4}});
    fs::remove_all(table_dir("gone"));
    const StatePtr s = *manager_->current_state("db", "gone", "u");
    EXPECT_EQ(s->flush_epoch(), segments_->flush_epoch("db", "gone"));
    EXPECT_TRUE(s->segment_rows().empty());
    const IndexWatermark w =
        index_codec::decode_progress(platform::read_file(paths("u", "gone").progress()));
    EXPECT_EQ(w.flush_epoch, s->flush_epoch());
    EXPECT_TRUE(w.segment_rows.empty());
}

TEST_F(IndexRefreshTest, AStateDroppedMeanwhileIsNotRefreshed) {
    write_index_segment(seg(1), {idx_rows(0, 2)});
    create({});
    const StatePtr s = loaded();
    manager_->mark_invalid("db", "t", "u");
    EXPECT_FALSE(manager_->refresh_stale_state("db", "t", "u", s));
    EXPECT_EQ(s->delta_size(), 0u);
    manager_->refresh_for_bulk("db", "t", "u");  // no state: nothing to do, no error
}

TEST_F(IndexRefreshTest, StatusCountsBaseEntriesAndInsertedLocations) {
    std::vector<InitialEntry> entries;
    for (int i = 0; i < 10; ++i) entries.push_back(email_entry("b" + std::to_string(i), {"", 0}));
    create(std::move(entries), 1);
    append_inserts(loaded(), {{"x", {"", 1}}, {"y", {"", 2}}, {"x", {"", 3}}});
    const auto status = manager_->index_status("db", "t", "u");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->entry_count, 13u);
    EXPECT_EQ(status->columns, std::vector<std::string>{"email"});
    EXPECT_EQ(status->index, "u");
    EXPECT_FALSE(manager_->index_status("db", "t", "other"));
}

TEST_F(IndexRefreshTest, ProfilingPrintsTheRefreshStagesInOrder) {
    write_index_segment(seg(1), {idx_rows(0, 3)});
    create({});
    const fs::path out = dir_ / "stdout.txt";
    const storage::testing::ProfiledChild child =
        storage::testing::run_profiled_child(out, "profiled_bulk_refresh", {dir_.string()});
    ASSERT_EQ(child.exit_code, 0);
    const std::string& printed = child.printed;
    std::size_t at = 0;
    for (const std::string_view stage : {"stale_scan_total rows=3 ", "stale_delta_append rows=3 ",
                                    "stale_progress_persist rows=3 ", "stale_needs_compaction rows=0 elapsed_us=0",
                                    "refresh_stale rows=0 "}) {
        const std::size_t found = printed.find("[insert-profile] stage=index_" + std::string(stage), at);
        ASSERT_NE(found, std::string::npos) << stage << " in\n" << printed;
        at = found;
    }
    // Nothing is printed without the flag.
    ::testing::internal::CaptureStdout();
    manager_->refresh_for_bulk("db", "t", "u");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace korvel::storage::index

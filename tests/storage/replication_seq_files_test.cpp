// The replication sequence files: the text rule both readers share, the primary's persist that only moves
// forward and survives a failed write, the standby's applied tracker, and a kill before either rename.

#include "storage/replication/seq_files.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log.h"
#include "platform/fault.h"
#include "storage/replication/replication.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::storage::replication {
namespace {

class SeqFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("korvel-repl-seq-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Writes through the same atomic replace as the code under test, after making the parent
    // directory, which a new test directory does not have yet.
    void put(const fs::path& p, std::string_view text) const {
        fs::create_directories(p.parent_path());
        platform::FileLayer().replace_atomic(p, text);
    }
    std::string text(const fs::path& p) const { return platform::FileLayer().read_file_text(p); }
    fs::path dir_;
};

TEST_F(SeqFiles, ReadsOneUnsignedDecimalOrNothing) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    };
    // White space around the number, one plus sign and leading zeros are accepted. A minus sign, a
    // space between digits, trailing letters or a hex prefix void the whole text, and so does
    // 18446744073709551616, one more than a u64 can hold.
    const Case cases[] = {
        {"42", 42},     {" 42\r\n", 42}, {"+42", 42},        {"007", 7},         {"\xE2\x80\x83" "5\xC2\xA0", 5},
        {"", {}},       {"+", {}},       {"-", {}},          {"-1", {}},         {"4 2", {}},
        {"42a", {}},    {"0x10", {}},    {"18446744073709551616", {}}, {"\xFF", {}},
        {"18446744073709551615", 18446744073709551615ull},
    };
    const fs::path p = dir_ / "wal" / "replication_seq";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        put(p, c.text);
        EXPECT_EQ(read_seq_file(platform::FileLayer(), p), c.value);
    }
    // A path that cannot be read as a file gives nullopt like bad text does, so callers have one
    // case to handle and no exception.
    EXPECT_EQ(read_seq_file(platform::FileLayer(), dir_ / "missing"), std::nullopt);
    EXPECT_EQ(read_seq_file(platform::FileLayer(), dir_), std::nullopt);  // a directory
}

TEST_F(SeqFiles, ThePrimarysFileOnlyMovesForwardAndKeepsItsValueWhenAWriteFails) {
    auto faults = std::make_shared<platform::FaultInjector>();
    auto log = ReplicationLog::open(16, dir_, platform::FileLayer(faults));
    const fs::path file = seq_file_path(dir_);
    log->persist_seq(512);  // `wal` is made on the way
    EXPECT_EQ(text(file), "512");
    EXPECT_FALSE(fs::exists(file.parent_path() / kSeqTempName));
    // 300 is below the 512 already stored, so the call leaves the file alone.
    log->persist_seq(300);
    EXPECT_EQ(text(file), "512");

    common::log::ScopedCapture capture;
    // Each injected fault is spent on one write: 600 fails at opening the temporary, 700 gets past
    // that and fails at the rename, and 800 succeeds. The primary's persist logs these failures
    // and does not throw.
    faults->add({platform::FileOp::Open, EACCES, std::string(kSeqTempName)});
    log->persist_seq(600);
    EXPECT_TRUE(capture.sink().contains("replication seq persist failed"));
    faults->add({platform::FileOp::Rename, EIO, std::string(kSeqTempName)});
    log->persist_seq(700);
    EXPECT_TRUE(capture.sink().contains("replication seq rename failed"));
    EXPECT_EQ(text(file), "512");
    // The remembered value has to stay at 512 too. Had it moved with the failed writes, a later
    // value between 512 and 700 would be skipped as already stored.
    EXPECT_EQ(log->persisted_seq(), 512u);
    log->persist_seq(800);
    EXPECT_EQ(text(file), "800");
}

TEST_F(SeqFiles, TheStandbysTrackerRecordsTheHighestAppliedValue) {
    auto faults = std::make_shared<platform::FaultInjector>();
    AppliedSeqFile applied = AppliedSeqFile::open(dir_, platform::FileLayer(faults));
    // With no file yet, the tracker starts at 0.
    EXPECT_EQ(applied.persisted(), 0u);
    applied.record(10);
    EXPECT_EQ(text(applied_file_path(dir_)), "10");
    // A lower value than the one recorded is ignored, in memory and on disk.
    applied.record(5);
    EXPECT_EQ(text(applied_file_path(dir_)), "10");
    EXPECT_EQ(applied.persisted(), 10u);
    EXPECT_EQ(AppliedSeqFile::open(dir_).persisted(), 10u);

    faults->add({platform::FileOp::Open, EACCES, std::string(kAppliedTempName)});
    try {
        // Unlike the primary's persist, a failed record throws to its caller, and the tracker
        // keeps 10 so that it does not claim more than the file holds.
        applied.record(11);
        ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
    }
    EXPECT_EQ(applied.persisted(), 10u);
    EXPECT_EQ(text(applied_file_path(dir_)), "10");
}

// args: the directory and the step before which one of the two files is rewritten; ends with 9 there.
KORVEL_TEST_CHILD(seq_file_rewrite_stopped) {
    const fs::path dir = args.at(0);
    const std::string step = args.at(1);
    auto faults = std::make_shared<platform::FaultInjector>();
    faults->on_crash_point([step](std::string_view s) {
        // _exit ends the process without running destructors, much as a kill would. Code 9 sets
        // this apart from the 0 of a child that ran to its end.
        if (s == step) ::_exit(9);
    });
    const platform::FileLayer files(faults);
    // The step's name also picks the file to rewrite. 99 is above the 41 stored by the test, so
    // the forward-only rule does not skip the write.
    if (step == kSeqBeforeRename) {
        ReplicationLog::open(16, dir, files)->persist_seq(99);
    } else {
        AppliedSeqFile::open(dir, files).record(99);
    }
    return 0;
}

// Killed between the flushed temporary and the rename, either file still holds its old value whole.
TEST_F(SeqFiles, AKillBeforeTheRenameLeavesTheOldValue) {
    put(seq_file_path(dir_), "41");
    put(applied_file_path(dir_), "41");
    for (std::string_view step : {kSeqBeforeRename, kAppliedBeforeRename}) {
        SCOPED_TRACE(step);
        const pid_t pid = korvel::test::spawn_child("seq_file_rewrite_stopped", {dir_.string(), std::string(step)});
        ASSERT_GE(pid, 0);
        int status = 0;
        // The wait is bounded so that a hung child fails the test and does not block it.
        ASSERT_EQ(korvel::test::bounded_waitpid(pid, &status), pid);
        ASSERT_TRUE(WIFEXITED(status));
        // A 9 proves that the child reached the step; a 0 would mean the rename went through and
        // the checks below tested nothing.
        EXPECT_EQ(WEXITSTATUS(status), 9);
    }
    EXPECT_EQ(text(seq_file_path(dir_)), "41");
    EXPECT_EQ(text(applied_file_path(dir_)), "41");
    // Both readers start from the old value even though a kill may leave the temporary file beside
    // it.
    EXPECT_EQ(ReplicationLog::open(16, dir_)->next_seq(), 42u);
    EXPECT_EQ(AppliedSeqFile::open(dir_).persisted(), 41u);
}

}  // namespace
}  // namespace korvel::storage::replication

// Flush epochs: reading and advancing, the epoch file and what survives a restart.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/fs.h"
#include "segment_manager_test_util.h"
#include "storage/segment_manager/flush_epochs.h"
#include "storage/segment_manager/helpers.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::storage::segment_manager {
namespace {

using testing::DataDirTest;
using testing::make_manager;
using testing::ManagerOptions;

// Parent directories are made first, so a test can plant an epoch file before a manager has
// created meta/flush_epochs. The stream is a temporary that closes at the end of its statement, so
// the whole text is in the file when the next line runs.
void write_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string read_text(const fs::path& p) {
    return platform::read_file_text(p);
}

// Takes the path from SegmentManager::flush_epoch_path, so the tests that plant or read a file
// follow the manager's own naming rule, and only EpochFileName spells names out.
class Epochs : public DataDirTest {
  protected:
    fs::path epoch_file(std::string_view db, std::string_view table) const {
        return SegmentManager::flush_epoch_path(data_, db, table);
    }
};

TEST(EpochFileText, ReadsAnUnsignedDecimalOrZero) {
    struct Case {
        std::string text;
        std::uint64_t value;
    };
    // White space around the number is dropped, including the no-break space written as \xc2\xa0,
    // and one leading plus is accepted. The largest 64-bit value still reads as itself, while one
    // more gives 0 instead of wrapping or stopping at the maximum. A space inside the digits, a
    // second sign or a stray byte makes the whole text 0, with no partial value such as 4 for "4
    // 2".
    const Case cases[] = {
        {"1", 1},
        {" 41\n", 41},
        {"+5", 5},
        {"007", 7},
        {"\xc2\xa0 12\t\r\n", 12},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 0},
        {"abc", 0},
        {"-3", 0},
        {"+", 0},
        {"", 0},
        {"4 2", 0},
        {"++1", 0},
        {"12\xff", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_u64_text(c.text), c.value);
    }
    // A missing file gives 0 just as unreadable text does, so the caller needs no separate case
    // for a table that has never been persisted.
    EXPECT_EQ(read_u64_file(platform::FileLayer(), "/nonexistent/korvel/epoch"), 0u);
}

TEST(EpochFileName, KeepsLettersDigitsDotAndUnderscore) {
    struct Case {
        std::string db, table, file;
    };
    // A hyphen inside a name becomes an underscore, which leaves the double hyphen as the
    // separator between database and table. The replacement goes by character and not by byte: the
    // two bytes of the accented letter give one underscore. Dots stay, but the slash in "../up"
    // does not, so the name remains a single component under meta/flush_epochs.
    const Case cases[] = {
        {"sales-eu", "q1 2024", "sales_eu--q1_2024.epoch"},
        {"db", "caf\xc3\xa9", "db--caf_.epoch"},
        {"a.b_c", "T9", "a.b_c--T9.epoch"},
        {"../up", "x/y", ".._up--x_y.epoch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(SegmentManager::flush_epoch_path("/d", c.db, c.table),
                  fs::path("/d/meta/flush_epochs") / c.file);
    }
}

TEST_F(Epochs, FirstAdvanceWritesOne) {
    auto m = make_manager(data_);
    EXPECT_EQ(m->flush_epoch("db", "t"), 0u);
    m->advance_flush_epoch("db", "t");
    EXPECT_EQ(m->flush_epoch("db", "t"), 1u);
    EXPECT_EQ(read_text(epoch_file("db", "t")), "1");
}

// The file is read leniently but written strictly: " 41\n" seeds 41, and the advance leaves
// exactly "42" without space or newline. The last manager is built while the first still exists,
// so its 42 has to come from the file.
TEST_F(Epochs, StoredValueSeedsTheTableAndIsRewrittenPlainly) {
    write_text(epoch_file("db", "t"), " 41\n");
    auto m = make_manager(data_);
    EXPECT_EQ(m->flush_epoch("db", "t"), 41u);
    m->advance_flush_epoch("db", "t");
    EXPECT_EQ(read_text(epoch_file("db", "t")), "42");
    EXPECT_EQ(make_manager(data_)->flush_epoch("db", "t"), 42u);
}

// The counter stops at its maximum. Wrapping would turn it into 0, the value of a table that has
// never been flushed, and the epoch would have gone backwards.
TEST_F(Epochs, LargestEpochStays) {
    write_text(epoch_file("db", "t"), "18446744073709551615");
    auto m = make_manager(data_);
    m->advance_flush_epoch("db", "t");
    EXPECT_EQ(m->flush_epoch("db", "t"), 18446744073709551615ull);
}

TEST_F(Epochs, BlockedDirectoryLogsAndKeepsTheAdvance) {
    // A regular file takes the name of the epoch directory, so no epoch file can be created below
    // it and persisting has to fail.
    write_text(data_ / "meta" / "flush_epochs", "not a directory");
    auto m = make_manager(data_);
    {
        common::log::ScopedCapture capture;
        m->advance_flush_epoch("db", "t");
        auto events = capture.sink().events();
        // This has to be an ASSERT, because the lines below index events[0] and would read past
        // the end of an empty list.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, common::log::Level::Error);
        EXPECT_EQ(events[0].message,
                  "failed to persist memtable flush epoch; in-memory epoch still advanced");
        EXPECT_EQ(events[0].fields[0].name, "key");
        EXPECT_EQ(events[0].fields[0].value, "db:t");
        EXPECT_EQ(events[0].fields[1].name, "error");
    }
    // The advance counts in memory although nothing reached the disk, so readers in this process
    // still see that the table changed.
    EXPECT_EQ(m->flush_epoch("db", "t"), 1u);
    // The walk names a directory before its contents, so the expected order is fixed. Just the two
    // planted entries may appear; a leftover temporary would be a third.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(data_))
        names.push_back(e.path().filename().native());
    EXPECT_EQ(names, (std::vector<std::string>{"meta", "flush_epochs"}));

    // Once the obstacle is gone, the next advance writes the current in-memory epoch. The file
    // goes straight to 2, so the lost write of 1 needs no retry of its own.
    fs::remove(data_ / "meta" / "flush_epochs");
    m->advance_flush_epoch("db", "t");
    EXPECT_EQ(read_text(epoch_file("db", "t")), "2");
}

TEST_F(Epochs, FailedWriteLeavesNoTemporary) {
    auto faults = std::make_shared<platform::FaultInjector>();
    // The failure hits the sync of the temporary, a step before the rename. The epoch file must
    // therefore not exist yet, and the temporary has to be removed on the error path.
    faults->add({platform::FileOp::Sync, EIO, ".epoch.tmp"});
    auto m = make_manager(data_, ManagerOptions{.faults = faults});
    common::log::ScopedCapture capture;
    m->advance_flush_epoch("db", "t");
    EXPECT_TRUE(
        capture.sink().contains("failed to persist memtable flush epoch; in-memory epoch still advanced"));
    EXPECT_FALSE(fs::exists(epoch_file("db", "t")));
    EXPECT_FALSE(fs::exists(fs::path(epoch_file("db", "t").native() + ".tmp")));
    EXPECT_EQ(m->flush_epoch("db", "t"), 1u);
}

// Eight threads with 25 advances each must give 200 in memory and in the file. The file check is
// the stricter one: if writes could overtake each other, an older value such as 199 might land
// last.
TEST_F(Epochs, RacingAdvancesAllCount) {
    auto m = make_manager(data_);
    constexpr int kThreads = 8, kEach = 25;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < kEach; ++k) m->advance_flush_epoch("db", "t");
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(m->flush_epoch("db", "t"), std::uint64_t{kThreads * kEach});
    EXPECT_EQ(read_text(epoch_file("db", "t")), std::to_string(kThreads * kEach));
}

// Both threads touch the table first, so both may want to seed it from the file's 10. A reader
// that loaded 10 and stored it after the advance would undo the 11, which the last check would
// show. The file and the manager are renewed in each round so that seeding happens again, and 50
// rounds give the timing a chance to vary.
TEST_F(Epochs, FirstReadRacingAnAdvanceNeverTakesTheOlderFile) {
    for (int round = 0; round < 50; ++round) {
        write_text(epoch_file("db", "t"), "10");
        auto m = make_manager(data_);
        std::uint64_t read = 0;
        std::thread reader([&] { read = m->flush_epoch("db", "t"); });
        m->advance_flush_epoch("db", "t");
        // The join must come before the checks, since read is a plain integer written by the other
        // thread.
        reader.join();
        EXPECT_TRUE(read == 10 || read == 11) << read;
        EXPECT_EQ(m->flush_epoch("db", "t"), 11u);
    }
}

TEST_F(Epochs, OneThreadReadsEachManagerAndTableItsOwnEpoch) {
    // Managers rebuilt one after another tend to land where the last one stood; each must read its own.
    for (std::uint64_t round = 1; round <= 20; ++round) {
        // Each round stores a value the previous manager never had. In round 3 the file says 30
        // while the manager before it ended at 21, so a value carried over from it would be
        // noticed.
        write_text(epoch_file("db", "t"), std::to_string(round * 10));
        auto m = make_manager(data_);
        EXPECT_EQ(m->flush_epoch("db", "t"), round * 10);
        m->advance_flush_epoch("db", "t");
        EXPECT_EQ(m->flush_epoch("db", "t"), round * 10 + 1);
    }
    const fs::path second = data_ / "second";
    auto a = make_manager(data_);
    auto b = make_manager(second);
    a->advance_flush_epoch("db", "u");
    // The reads alternate between managers and tables, so each one follows a read of something
    // else, and three turns also cover repeated reads. The pair "dbu" and "" joins to the same
    // letters as "db" and "u", which catches a key built without a separator.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(a->flush_epoch("db", "u"), 1u);
        EXPECT_EQ(b->flush_epoch("db", "u"), 0u);
        EXPECT_EQ(a->flush_epoch("db", "v"), 0u);
        EXPECT_EQ(a->flush_epoch("dbu", ""), 0u);
    }
    // This thread has already read 0 for the table, so an advance made on another thread must
    // replace whatever it saw before.
    std::thread other([&] { b->advance_flush_epoch("db", "u"); });
    other.join();
    EXPECT_EQ(b->flush_epoch("db", "u"), 1u);
}

TEST_F(Epochs, TablesSharingAFileNeverGoBackAfterARestart) {
    // sales-eu and sales_eu sanitise alike and share one file.
    ASSERT_EQ(epoch_file("sales-eu", "t"), epoch_file("sales_eu", "t"));
    auto m = make_manager(data_);
    EXPECT_EQ(m->flush_epoch("sales_eu", "t"), 0u);  // seeded before the other table advanced
    for (int i = 0; i < 5; ++i) m->advance_flush_epoch("sales-eu", "t");
    m->advance_flush_epoch("sales_eu", "t");  // its own epoch is 1; the file keeps 5
    EXPECT_EQ(m->flush_epoch("sales_eu", "t"), 1u);
    EXPECT_EQ(read_text(epoch_file("sales-eu", "t")), "5");
    auto restarted = make_manager(data_);
    // Both tables are seeded from the one shared file, so sales_eu may come back as 5 after having
    // been at 1. Moving forward is allowed and moving back is not, hence a lower bound in place of
    // an exact value.
    EXPECT_GE(restarted->flush_epoch("sales-eu", "t"), 5u);
    EXPECT_GE(restarted->flush_epoch("sales_eu", "t"), 1u);
}

TEST_F(Epochs, SegmentPathBumpsItsTable) {
    auto m = make_manager(data_);
    m->bump_content_epoch_for_segment(data_ / "db" / "t" / "seg_00001.dat");
    EXPECT_EQ(m->flush_epoch("db", "t"), 1u);
    common::log::ScopedCapture capture;
    // The first path has no database and table directories, and the second lies outside the data
    // directory although it ends in db/t. Neither may advance an epoch, so db.t stays at 1 and
    // each path is reported once.
    m->bump_content_epoch_for_segment(data_ / "seg_00001.dat");
    m->bump_content_epoch_for_segment("/elsewhere/db/t/seg_00001.dat");
    std::size_t unresolved = 0;
    for (const auto& e : capture.sink().events())
        unresolved += e.message == "cannot resolve table for content-epoch bump";
    EXPECT_EQ(unresolved, 2u);
    EXPECT_EQ(m->flush_epoch("db", "t"), 1u);
}

// args: the data directory and the step the advance of db.t's epoch dies at.
KORVEL_TEST_CHILD(epoch_advance_killed) {
    auto faults = std::make_shared<platform::FaultInjector>();
    faults->kill_at(args.at(1));
    auto child = make_manager(args.at(0), ManagerOptions{.faults = faults});
    child->advance_flush_epoch("db", "t");
    // Reached only if the kill never fired; the parent then sees a normal exit and its WIFSIGNALED
    // check fails.
    return 0;
}

// A child advancing the epoch from 41 dies at each durable step; the reopened table reads 41 or 42.
TEST_F(Epochs, KilledPersistNeverSetsTheEpochBack) {
    // The file is reset to 41 for each step. Up to the rename the old text may survive, so 41 and
    // 42 are both accepted; after the persist only 42 is.
    for (std::string_view step : {kEpochAfterAdvance, kEpochBeforeRename, kEpochAfterPersist}) {
        SCOPED_TRACE(step);
        write_text(epoch_file("db", "t"), "41");
        const pid_t pid = korvel::test::spawn_child("epoch_advance_killed", {data_.string(), std::string(step)});
        ASSERT_GE(pid, 0);
        int status = 0;
        korvel::test::bounded_waitpid(pid, &status);
        // A child that exits by itself never reached the step, and the checks below would then
        // prove nothing about a kill.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        const std::uint64_t after = make_manager(data_)->flush_epoch("db", "t");
        EXPECT_TRUE(after == 41 || after == 42) << after;
        if (step == kEpochAfterPersist) {
            EXPECT_EQ(after, 42u);
        }
        // A temporary left by the kill is overwritten by the next persist.
        auto m = make_manager(data_);
        m->advance_flush_epoch("db", "t");
        EXPECT_EQ(read_text(epoch_file("db", "t")), std::to_string(after + 1));
        EXPECT_FALSE(fs::exists(fs::path(epoch_file("db", "t").native() + ".tmp")));
    }
}

}  // namespace
}  // namespace korvel::storage::segment_manager

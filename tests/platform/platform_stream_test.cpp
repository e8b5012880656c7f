// Streamed atomic replacement and the write buffer.

#include <unistd.h>

#include <cerrno>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/buffered_writer.h"
#include "platform/fault.h"
#include "platform/fs.h"
#include "platform/test_bytes.h"
#include "support/alloc_probe.h"

namespace korvel::platform {
namespace {

using test_bytes::bytes_of;

// Gives each test an empty directory named after the process and the test, so parallel runs do not
// collide. `names` lists what is in it, which lets a test prove that no temporary stayed behind.
class StreamDir : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("korvel-platform-stream-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().native());
        return out;
    }
    fs::path dir_;
};

TEST_F(StreamDir, StreamedReplaceWritesThroughTheNamedTemporary) {
    FileLayer files;
    files.replace_atomic(dir_ / "b", std::string_view("old"));
    // Occupies the temporary's name with old bytes. The size of 0 seen inside the callback shows
    // that they are discarded, not appended to.
    files.replace_atomic(dir_ / "b.tmp", std::string_view("leftover"));
    files.replace_atomic_with(
        dir_ / "b",
        [&](File& f) {
            EXPECT_EQ(f.path(), dir_ / "b.tmp");
            EXPECT_EQ(f.size(), 0u);
            f.write_all(bytes_of("new "));
            f.write_all(bytes_of("content"));
        },
        {.temp_path = dir_ / "b.tmp", .before_rename_step = {}});
    EXPECT_EQ(read_file_text(dir_ / "b"), "new content");
    EXPECT_EQ(names(), std::set<std::string>{"b"});
}

TEST_F(StreamDir, FailedStreamedReplaceKeepsTheOldFileAndRemovesTheTemporary) {
    FileLayer files;
    files.replace_atomic(dir_ / "b", std::string_view("old"));
    // Runs once with the temporary's name left to the file layer and once with a given one; the
    // cleanup must hold for both.
    for (bool named : {false, true}) {
        SCOPED_TRACE(named);
        ReplaceOptions options;
        if (named) options.temp_path = dir_ / "b.tmp";
        EXPECT_THROW(files.replace_atomic_with(
                         dir_ / "b",
                         [](File& f) {
                             f.write_all(bytes_of("half"));
                             throw DbError::storage("writer gave up");
                         },
                         options),
                     DbError);
        // The callback threw after writing "half", so the rename must not have happened and the
        // target still holds its old content.
        EXPECT_EQ(read_file_text(dir_ / "b"), "old");
        EXPECT_EQ(names(), std::set<std::string>{"b"});
    }
}

TEST_F(StreamDir, BufferedWriterKeepsEveryByteInOrder) {
    FileLayer files;
    // The fixed seed gives the same piece sizes on every run, so a failure can be repeated.
    std::mt19937 rng(3);
    std::string expected;
    {
        File f = files.open(dir_ / "w", OpenMode::Truncate);
        BufferedWriter out(f, 64);
        for (int i = 0; i < 400; ++i) {
            // Pieces below, at and far above the capacity.
            const std::size_t n = (i % 17 == 0) ? 64 + rng() % 300 : rng() % 70;
            // The letter changes from piece to piece, so lost or swapped pieces show up in the
            // final comparison. Sizes run from 0 to 69 bytes, and from 64 to 363 on every 17th
            // piece.
            std::string piece(n, static_cast<char>('a' + i % 26));
            out.write(bytes_of(piece));
            expected += piece;
            // The count covers all bytes accepted so far, whether still buffered or already in the
            // file.
            ASSERT_EQ(out.bytes_written(), expected.size());
        }
        // The last bytes may still sit in the buffer, so they are flushed before the file is read
        // back.
        out.flush();
    }
    EXPECT_EQ(read_file_text(dir_ / "w"), expected);
}

// A writer of a few small pieces (a statement's index records) must not take its whole buffer up front.
TEST_F(StreamDir, BufferedWriterTakesMemoryAsItFills) {
    FileLayer files;
    File f = files.open(dir_ / "w", OpenMode::Truncate);
    std::size_t largest = 0;
    {
        korvel::test::AllocationProbe probe;
        // The capacity is 1 MiB but the records come to 100 * 49 = 4900 bytes. A buffer reserved
        // in full would show up as one allocation far above the 64 KiB bound checked below.
        BufferedWriter out(f, std::size_t{1} << 20);
        const std::string record(49, 'r');  // about one delta record
        for (int i = 0; i < 100; ++i) out.write(bytes_of(record));
        out.flush();
        // Taken while the probe is still in scope and before the read below allocates memory of
        // its own.
        largest = probe.largest();
    }
    EXPECT_LT(largest, std::size_t{64} << 10);
    EXPECT_EQ(read_file_text(dir_ / "w").size(), 4900u);
}

TEST_F(StreamDir, BufferedWriterReportsAFailedFlushAndEmptiesItsBuffer) {
    auto faults = std::make_shared<FaultInjector>();
    FileLayer files(faults);
    File f = files.open(dir_ / "w", OpenMode::Truncate);
    BufferedWriter out(f, 16);
    out.write(bytes_of("0123456789"));
    // Added after the write: ten bytes fit the capacity of 16 and stay in memory, so the flush is
    // the first to hit the error.
    faults->add({FileOp::Write, ENOSPC});
    EXPECT_THROW(out.flush(), DbError);
    // The failed bytes are dropped and the count restarts at 0. The next flush therefore leaves
    // just "ab" in the file, not the ten digits followed by it.
    EXPECT_EQ(out.bytes_written(), 0u);
    out.write(bytes_of("ab"));
    out.flush();
    EXPECT_EQ(read_file_text(dir_ / "w"), "ab");
}

}  // namespace
}  // namespace korvel::platform

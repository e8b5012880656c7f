// The tail directory: names, unique numbers, new tails, rewrites, clear markers, retirement and the archive,
// the directory sync, and the cut of a torn last frame before anything appends.

#include <cerrno>

#include <gtest/gtest.h>

#include "base/log.h"
#include "storage/durable_tail/generations.h"
#include "storage/durable_tail/tail_files.h"
#include "tail_test_util.h"

namespace korvel::storage::durable_tail {
namespace {

using namespace testing;

// These tests check the tail directory by what is left on disk: most lay down files with fixed low
// unique numbers through the fixture, call one operation, then list the directory or read the
// bytes back. Failures come from a FaultInjector handed to a separate context, so calls through
// the fixture's own ctx() run without the fault. Where a test holds an open platform::File, it
// assigns an empty one over it before reading the file again.
const std::string kId = "a00000000000000000000000000000" "07";

// An id with or without hyphens parses to the same memtable, and a plus sign before the number is
// accepted while a minus is not. The number must fit 64 bits: 18446744073709551615 is the largest
// that parses, and one more is refused rather than wrapped. Rejected rows carry filler in the last
// two columns, which the loop never reads.
TEST(TailNames, OnlyTheGrammarParses) {
    struct Case {
        std::string name;
        bool parses;
        std::uint64_t unique;
        TailFileKind kind;
    };
    const std::vector<Case> cases = {
        {kId + ".17.tail", true, 17, TailFileKind::Tail},
        {kId + ".+17.clear", true, 17, TailFileKind::Clear},
        {kId + ".18446744073709551615.flush", true, ~0ull, TailFileKind::Flush},
        {"a0000000-0000-0000-0000-000000000007.3.del", true, 3, TailFileKind::Del},
        {kId + ".4.upd", true, 4, TailFileKind::Upd},
        {"." + kId + ".17.tmp", false, 0, {}},
        {kId + ".17.tail.bak", false, 0, {}},
        {kId + ".x.tail", false, 0, {}},
        {kId + ".-1.tail", false, 0, {}},
        {kId + "..tail", false, 0, {}},
        {kId + ".18446744073709551616.tail", false, 0, {}},
        {kId + ".17.guard", false, 0, {}},
        {kId + ".17.TAIL", false, 0, {}},
        {"a000000000000000000000000000000.17.tail", false, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<TailFileEntry> e = generations::parse_file_entry(fs::path("/d") / c.name);
        ASSERT_EQ(e.has_value(), c.parses);
        if (!c.parses) continue;
        EXPECT_EQ(e->id, mid(7));
        EXPECT_EQ(e->unique, c.unique);
        EXPECT_EQ(e->kind, c.kind);
    }
    EXPECT_EQ(file_base(mid(7), 17), kId + ".17");
}

TEST(TailUnique, StrictlyRisesAndStaysAboveRaisedFloors) {
    std::uint64_t prev = api::next_unique();
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t u = api::next_unique();
        ASSERT_GT(u, prev);
        prev = u;
    }
    // A floor far ahead of the clock, as recovery finds after the clock went back.
    const std::uint64_t floor = prev + 3'600'000'000'000ull;
    // next_unique takes no context, so the raised floor outlives this test within the process.
    // Other tests should therefore compare fresh numbers with greater-than, not with exact values.
    api::raise_unique(floor);
    EXPECT_EQ(api::next_unique(), floor + 1);
    api::raise_unique(5);  // never lowers
    EXPECT_GT(api::next_unique(), floor + 1);
}

class TailFiles : public TailTable {};

TEST_F(TailFiles, NewTailCreatesItsDirectoryAndKeepsItsTemporaryName) {
    committer::TailLogFile t = committer::create_tail_log(ctx(), tails_, mid(1), "p1");
    EXPECT_EQ(t.temp_path.parent_path(), tails_);
    EXPECT_TRUE(t.temp_path.filename().native().starts_with("." + id_hex(mid(1)) + "."));
    EXPECT_TRUE(t.temp_path.filename().native().ends_with(".tmp"));
    EXPECT_EQ(t.final_path.extension(), ".tail");
    // Gives up the handle before the file is read by path. At this point it holds only the encoded
    // header and no frame.
    t.file = platform::File();
    EXPECT_EQ(read(t.temp_path), format::encode_tail_header("p1"));
    // Nothing visible to listings until the commit thread renames it.
    EXPECT_TRUE(generations::list_memtable_files(ctx(), tails_, mid(1)).empty());
}

TEST_F(TailFiles, RewriteLeavesOnlyTheNewTailOfItsMemtable) {
    for (bool archive : {false, true}) {
        SCOPED_TRACE(archive ? "archive on" : "archive off");
        // Clears the archive so that a file moved there in one round can't satisfy the check in
        // the next.
        fs::remove_all(root_ / "data" / "wal");
        auto c = make_context(archive);
        write_tail(mid(1), 10, {{1, 2}});
        write(name(mid(1), 11, "del"), format::encode_tail_header(""));
        write(name(mid(1), 12, "clear"), {'L', 'I', 'A', 'T'});
        const fs::path other = write_tail(mid(2), 5, {{9}});

        api::write_tail_file(*c, table_, mid(1), "p", int64_batch({3, 4, 5}));

        const std::vector<TailFileEntry> left = generations::list_memtable_files(*c, tails_, mid(1));
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].kind, TailFileKind::Tail);
        // The new tail must be numbered above everything it replaces, here above the clear
        // marker's 12, not just above the old tail's 10.
        EXPECT_GT(left[0].unique, 12u);
        EXPECT_EQ(ids_of(format::decode_tail_log(*c, left[0].path, id_columns()).batch), range(3, 6));
        EXPECT_TRUE(fs::exists(other));
        const fs::path archived = root_ / "data" / "wal" / "db" / "t" / "memtable_tail" / name(mid(1), 10, "tail").filename();
        // The old tail turns up under the wal directory exactly when archiving is on; in both
        // modes it has left the live directory.
        EXPECT_EQ(fs::exists(archived), archive);
        fs::remove(left[0].path);
        fs::remove(other);
    }
}

TEST_F(TailFiles, FailedArchiveMoveDeletesTheTailAndWarnsOnce) {
    auto faults = std::make_shared<platform::FaultInjector>();
    // EXDEV is what a rename across filesystems reports, so the archive move can't succeed and the
    // code has to fall back to deletion.
    faults->add({platform::FileOp::Rename, EXDEV});
    auto c = make_context(true, faults);
    const fs::path old = write_tail(mid(1), 10, {{1}});
    common::log::ScopedCapture capture;
    generations::archive_or_delete(*c, tails_, old);
    EXPECT_FALSE(fs::exists(old));
    std::size_t warnings = 0;
    // Each comparison adds 0 or 1, so this counts matching messages and would catch a repeated
    // warning, which a contains check would miss.
    for (const auto& e : capture.sink().events()) warnings += e.message == "tail archive move failed; deleting instead";
    EXPECT_EQ(warnings, 1u);
}

TEST_F(TailFiles, ClearMarkerRetiresEverythingAndNeedsADirectory) {
    api::write_clear_marker(ctx(), table_, mid(1));
    EXPECT_FALSE(fs::exists(tails_));  // nothing to clear

    write_tail(mid(1), 10, {{1}});
    // An empty update sidecar must be retired too, leaving the marker as the only file.
    write(name(mid(1), 11, "upd"), {});
    api::write_clear_marker(ctx(), table_, mid(1));
    const std::vector<std::string> files = listing();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].ends_with(".clear"));
    EXPECT_EQ(read(tails_ / files[0]), (Bytes{'L', 'I', 'A', 'T'}));
}

TEST_F(TailFiles, WriteNewFileRefusesAnExistingName) {
    const fs::path p = tails_ / "f";
    write(p, {1});
    // Position 0 means the error text begins with this prefix. The read below shows that the
    // refused call left the old byte in place.
    EXPECT_EQ(error_text([&] { format::write_new_file_synced(ctx(), p, Bytes{2}); }).find("I/O error"), 0u);
    EXPECT_EQ(read(p), Bytes{1});
}

TEST_F(TailFiles, DirectorySyncFailsOnlyWhereThePlatformCannot) {
    fs::create_directories(tails_);
    struct Case {
        int error;
        bool throws;
    };
    for (const Case c : {Case{EINVAL, false}, Case{EOPNOTSUPP, false}, Case{EIO, true}}) {
        SCOPED_TRACE(c.error);
        // A new injector for each case keeps one case's fault from reaching the next.
        auto faults = std::make_shared<platform::FaultInjector>();
        faults->add({platform::FileOp::SyncDir, c.error});
        // This local hides the fixture's ctx() for the rest of the loop body.
        auto ctx = make_context(false, faults);
        common::log::ScopedCapture capture;
        if (c.throws) {
            EXPECT_THROW(api::sync_dir(*ctx, tails_), DbError);
        } else {
            EXPECT_NO_THROW(api::sync_dir(*ctx, tails_));
            EXPECT_TRUE(capture.sink().contains(
                "directory fsync unsupported; rename durability relies on the filesystem journal"));
        }
    }
}

// The cut: a torn last frame goes before an append, so the next frame starts on a frame boundary.
TEST_F(TailFiles, AppendAfterATornFrameCutsItFirst) {
    const fs::path p = write_tail(mid(1), 10, {{1, 2}, {3}});
    Bytes torn = read(p);
    const std::size_t whole = torn.size();
    // Only the frame holding row 3 is damaged; the one with rows 1 and 2 stays whole.
    torn.resize(whole - 5);  // the second frame lacks its last bytes
    write(p, torn);

    // Opening for append does the cutting, so the file already ends after the first frame when the
    // new one is written.
    platform::File f = api::open_tail_for_append(ctx(), p);
    const Bytes frame = format::encode_batch_frame(int64_batch({7, 8}));
    api::append_frames(f, frame);
    f.sync_data();
    f = platform::File();

    // Four rows are two from the surviving frame plus the two appended; row 3 went with the torn
    // frame.
    EXPECT_EQ(format::scan_tail_log(read(p)), std::pair(true, std::uint64_t{4}));
    EXPECT_EQ(ids_of(format::decode_tail_log(ctx(), p, id_columns()).batch), (std::vector<std::int64_t>{1, 2, 7, 8}));
}

TEST_F(TailFiles, CutLeavesWholeAndCorruptTailsAlone) {
    const fs::path p = write_tail(mid(1), 10, {{1}, {2}});
    const Bytes whole = read(p);
    EXPECT_FALSE(api::cut_torn_tail(ctx(), p));
    EXPECT_EQ(read(p), whole);

    Bytes corrupt = whole;
    // Flipping one bit damages a frame that has another after it, and the resize below also tears
    // the last one. The cut must then refuse and change nothing, because the damage is more than
    // an unfinished last append.
    corrupt[format::kTailHeaderFixed + format::kFrameHeaderSize + 2] ^= 1;  // first frame's payload
    corrupt.resize(corrupt.size() - 3);
    write(p, corrupt);
    EXPECT_FALSE(api::cut_torn_tail(ctx(), p));
    EXPECT_EQ(read(p), corrupt);
}

TEST_F(TailFiles, FailedAppendTruncatesBackToItsStart) {
    const fs::path p = write_tail(mid(1), 10, {{1}});
    const Bytes before = read(p);
    auto faults = std::make_shared<platform::FaultInjector>();
    auto c = make_context(false, faults);
    platform::File f = api::open_tail_for_append(*c, p);
    // Armed after the open, so the fault strikes the append's own write. The append must restore
    // the old length before it throws, or a partial frame could stay behind the good ones.
    faults->add({platform::FileOp::Write, ENOSPC});
    EXPECT_THROW(api::append_frames(f, format::encode_batch_frame(int64_batch({5}))), DbError);
    f = platform::File();
    EXPECT_EQ(read(p), before);

    // Zero bytes accepted is not an error code, so a loop that simply retried the remainder would
    // never end. The append has to turn it into an error and roll back just as for a full disk.
    faults->add({platform::FileOp::Write, 0});  // a write that accepts nothing must not spin
    platform::File g = api::open_tail_for_append(*c, p);
    EXPECT_EQ(error_text([&] { api::append_frames(g, format::encode_batch_frame(int64_batch({5}))); }),
              "I/O error: failed to write whole buffer");
    g = platform::File();
    EXPECT_EQ(read(p), before);
}

}  // namespace
}  // namespace korvel::storage::durable_tail

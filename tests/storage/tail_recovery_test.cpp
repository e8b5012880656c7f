// Start-up recovery of a table's tails: leftovers, torn and corrupt tails, consumed memtables, sidecar
// consolidation, quarantine, the cut of torn frames, and reading a spilled memtable back.

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "base/log.h"
#include "storage/durable_tail/flush_intent.h"
#include "storage/durable_tail/recovery.h"
#include "storage/durable_tail/sidecar.h"
#include "storage/durable_tail/statement_guard.h"
#include "tail_test_util.h"

namespace korvel::storage::durable_tail {
namespace {

using namespace testing;

// Runs start-up recovery against real files: a test writes tails, sidecars, guards and flush
// intents under chosen unique numbers, recovers the table, then checks the returned records, the
// directory listing and the file bytes. The numbers in the names, not the order of writing, say
// which file is newer. recover() works on the whole table and may rewrite or delete files, while
// spilled() resolves one memtable and gives back its ids, so the two together show that a repair
// kept the right rows. The tests share the fixture's table directory, and loops over cases clear
// it or first prove it unchanged.
class Recovery : public TailTable {
  protected:
    std::vector<LiveTailRecord> recover(std::span<const ColumnDef> columns) const {
        return recovery::recover_table_tails(ctx(), table_, columns);
    }
    std::vector<LiveTailRecord> recover() const { return recover(id_columns()); }
    // Encodes the sidecar directly instead of going through the statement path, so the test picks
    // its number and no guard comes with it. The row numbers are positions among the rows that
    // earlier sidecars left, not positions in the tail.
    fs::path del(const MemtableId& id, std::uint64_t unique, std::vector<std::uint32_t> rows) const {
        fs::path p = name(id, unique, "del");
        write(p, format::encode_delete_sidecar(rows));
        return p;
    }
    std::vector<std::int64_t> spilled(const MemtableId& id) const {
        auto r = memtable::read_spilled_tail(ctx(), table_, id, id_columns());
        // The -999 stands for a memtable that has no result at all, which keeps it apart from a
        // tail that exists and holds no rows.
        return r ? ids_of(r->second) : std::vector<std::int64_t>{-999};
    }
};

TEST_F(Recovery, MissingOrLeftoverOnlyDirectoryRecoversToNothing) {
    EXPECT_TRUE(recover().empty());
    // The leading dot and the .tmp ending mark a file that never got its final name. Recovery
    // removes it and then the emptied directory as well.
    write(tails_ / ("." + file_base(mid(1), 5) + ".del.tmp"), {1});
    EXPECT_TRUE(recover().empty());
    EXPECT_FALSE(fs::exists(tails_));
}

TEST_F(Recovery, TailsWithoutACompleteHeaderStopTheStartAndStay) {
    // Each got its final name only once written and synced: a header that does not parse is damage, not a
    // tear, and deleting it would take acknowledged rows along.
    write_tail(mid(1), 10, {{1, 2}}, "p");
    // The first ends inside the length field, the second claims ten bytes after it and brings
    // four, and the third starts with another magic.
    const std::vector<Bytes> damaged = {Bytes{'V', 'O', 'L', 'T', 1},
                                        Bytes{'V', 'O', 'L', 'T', 10, 0, 0, 0, 'a', 'b', 'c', 'd'},
                                        Bytes{'N', 'O', 'P', 'E', 0, 0, 0, 0, 1, 2, 3}};
    for (const Bytes& bytes : damaged) {
        SCOPED_TRACE(bytes.size());
        // The damaged file is numbered above the sound tail 10 of the same memtable, so this also
        // proves that recovery does not fall back to the older file. Each case overwrites the one
        // before it.
        const fs::path p = name(mid(1), 20, "tail");
        write(p, bytes);
        const std::vector<std::string> before = listing();
        EXPECT_EQ(error_text([&] { recover(); }),
                  "storage error: unsupported or corrupt durable tail version: " + p.string() +
                      ": the log header does not parse");
        EXPECT_EQ(listing(), before);
        // The listing compares names only, so a truncated file would pass it; the bytes need their
        // own check.
        EXPECT_EQ(read(p), bytes);
    }
}

TEST_F(Recovery, TailsAreCountedNotDecodedAndTornFramesCut) {
    const fs::path empty = write_tail(mid(1), 10, {}, "a");
    const fs::path torn = write_tail(mid(2), 11, {{1, 2}, {3, 4, 5}}, "b");
    Bytes b = read(torn);
    const std::size_t whole = b.size();
    // One missing byte tears the second frame, so of the five rows written only the two in the
    // first frame count.
    b.resize(whole - 1);
    write(torn, b);
    std::vector<LiveTailRecord> r = recover();
    ASSERT_EQ(r.size(), 2u);
    // Sorting by memtable id keeps the checks by index independent of the order in which recovery
    // returns its records.
    std::sort(r.begin(), r.end(), [](const auto& x, const auto& y) { return x.memtable_id < y.memtable_id; });
    EXPECT_EQ(r[0].durable_rows, 0u);
    EXPECT_EQ(r[1].durable_rows, 2u);
    // The cut must land exactly on the frame border: the file is then as long as one written with
    // {1, 2} alone.
    EXPECT_EQ(read(torn).size(), tail_bytes({{1, 2}}, "b").size());
    EXPECT_EQ(spilled(mid(2)), (std::vector<std::int64_t>{1, 2}));
    // A header and no whole frame holds no rows and reads as empty.
    EXPECT_EQ(spilled(mid(1)), std::vector<std::int64_t>{});
}

TEST_F(Recovery, CorruptTailsStopTheStartNamedAndWhole) {
    struct Case {
        std::string name;
        bool sidecar;
        // Gets the whole file and the offset at which its second frame starts, and damages the
        // bytes in place.
        std::function<void(Bytes&, std::size_t second)> damage;
        std::string why;
    };
    // Flipping the lowest bit of byte 5 of the eight-byte length adds 2^40 to it, far past the end
    // of a file this small. The other damage hits the first payload byte, which the checksum
    // covers.
    const std::vector<Case> cases = {
        {"bad second frame", false, [](Bytes& b, std::size_t second) { b[second + format::kFrameHeaderSize] ^= 1; },
         "the frame fails its checksum"},
        {"bad second frame with a sidecar", true,
         [](Bytes& b, std::size_t second) { b[second + format::kFrameHeaderSize] ^= 1; }, "the frame fails its checksum"},
        // Read as a tear it would cut the two whole frames behind it away.
        {"second frame's length past the end", false, [](Bytes& b, std::size_t second) { b[second + 5] ^= 0x01; },
         "the frame's length runs past the end of the file although whole frames are there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tails_);
        // Three frames, so a whole one still follows the damaged second. That is what tells
        // corruption from a torn end, where nothing whole comes after.
        Bytes b = tail_bytes({{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}});
        std::uint64_t first = 0;
        std::memcpy(&first, b.data() + format::kTailHeaderFixed, 8);
        // With an empty partition key the first frame starts right after the fixed header, and its
        // length field counts the payload only. A 100-byte payload would put the second frame at
        // header + 100 + overhead.
        const std::size_t second = format::kTailHeaderFixed + first + format::kFrameOverhead;
        c.damage(b, second);
        const fs::path p = name(mid(1), 10, "tail");
        write(p, b);
        // With a sidecar present the tail has to be decoded for folding and not merely counted,
        // and that path must refuse the frame with the same words.
        if (c.sidecar) del(mid(1), 11, {0});
        const std::vector<std::string> before = listing();
        EXPECT_EQ(error_text([&] { recover(); }), "storage error: unsupported or corrupt durable tail version: " +
                                                      p.string() + ": " + c.why + " (frame at offset " +
                                                      std::to_string(second) + ")");
        EXPECT_EQ(read(p), b) << "no byte removed";
        EXPECT_EQ(listing(), before);
    }
}

TEST_F(Recovery, ZerosAfterTheLastFrameAreATear) {
    Bytes b = tail_bytes({{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}});
    const std::size_t whole = b.size();
    // The padding has the length of no real frame: 64 zero bytes that recovery has to cut off,
    // bringing the file back to its size before the resize.
    b.resize(whole + 64, 0);
    write_tail(mid(1), 10, {});
    write(name(mid(1), 10, "tail"), b);
    const std::vector<LiveTailRecord> r = recover();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].durable_rows, 12u);
    EXPECT_EQ(read(r[0].tail_path).size(), whole);
    // All three frames of four rows survive, and the range is half open: 1 up to 12.
    EXPECT_EQ(spilled(mid(1)), range(1, 13));
}

TEST_F(Recovery, HeaderOnlyTailWithASidecarRecoversEmpty) {
    write(name(mid(1), 10, "tail"), tail_bytes({}));
    // Position 0 does not exist in a tail without rows. Recovery must still give a record with
    // zero rows instead of failing on the sidecar.
    del(mid(1), 11, {0});
    const std::vector<LiveTailRecord> r = recover();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].durable_rows, 0u);
    EXPECT_EQ(spilled(mid(1)), std::vector<std::int64_t>{});
}

TEST_F(Recovery, TransientErrorsFailTheStartAndChangeNothing) {
    write_tail(mid(1), 10, {{1, 2, 3}}, "a");
    // The guard carries the same number 11 as the sidecar it covers, and its one leg is this
    // memtable's own tail. The sidecar therefore holds, and the last part of the test sees row 1
    // deleted.
    sidecar::write_statement_guard(ctx(), tails_, mid(1), 11, std::vector<GuardLeg>{{mid(1), "a", 3}});
    del(mid(1), 11, {0});
    write_tail(mid(2), 20, {{4, 5}}, "b");  // flushed: its intent's segment holds the rows
    write_segment("seg.dat", 2);
    write(name(mid(2), 21, "flush"), flush_intent::encode("seg.dat", 2));
    write_tail(mid(3), 30, {{6}}, "c");  // a flush that never wrote its segment
    write(name(mid(3), 31, "flush"), flush_intent::encode("gone.dat", 1));
    write(tails_ / ("." + file_base(mid(4), 40) + ".tmp"), {1, 2});
    // Maps every regular file below the table directory to its bytes, so a changed, removed or
    // added file makes two snapshots differ.
    auto snapshot = [&] {
        std::map<std::string, Bytes> out;
        for (const auto& e : fs::recursive_directory_iterator(table_)) {
            if (e.is_regular_file()) out[e.path().string()] = read(e.path());
        }
        return out;
    };
    const auto before = snapshot();
    struct Case {
        platform::Fault fault;
        std::string error;
    };
    // A fault names the operation, the errno and a part of the path. An errno of 0 on a read gives
    // a short read, which has its own message.
    const std::vector<Case> cases = {
        {{platform::FileOp::List, EMFILE, "memtable_tail"}, "I/O error: Too many open files"},
        {{platform::FileOp::Open, EMFILE, ".tail"}, "I/O error: Too many open files"},
        {{platform::FileOp::Read, EIO, ".tail"}, "I/O error: Input/output error"},
        {{platform::FileOp::Read, 0, ".tail"}, "I/O error: failed to fill whole buffer"},
        {{platform::FileOp::Read, EIO, ".flush"}, "I/O error: Input/output error"},
        {{platform::FileOp::Open, EMFILE, "seg.dat"}, "I/O error: Too many open files"},
        {{platform::FileOp::Read, EIO, "seg.dat"}, "I/O error: Input/output error"},
        {{platform::FileOp::Read, EIO, ".guard"}, "I/O error: Input/output error"},
        {{platform::FileOp::Read, EIO, ".del"}, "I/O error: Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault.path_contains + " " + std::to_string(static_cast<int>(c.fault.op)));
        auto faults = std::make_shared<platform::FaultInjector>();
        faults->add(c.fault);
        // A fresh injector and context for each case keep one fault from reaching into the next.
        segment::StorageContextPtr faulty = make_context(false, faults);
        EXPECT_EQ(error_text([&] { recovery::recover_table_tails(*faulty, table_, id_columns()); }), c.error);
        // Shows that the planned fault was really hit; with a count of zero the error would have
        // come from somewhere else.
        EXPECT_EQ(faults->injected(), 1u);
        EXPECT_EQ(snapshot(), before) << "a failed start changes nothing";
    }
    // The same files recover once the faults are gone, so the failed starts left nothing half
    // done. Memtable 2 gives no record because its segment holds its rows; the other two replay.
    std::vector<LiveTailRecord> r = recover();
    std::sort(r.begin(), r.end(), [](const auto& x, const auto& y) { return x.memtable_id < y.memtable_id; });
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(spilled(mid(1)), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(spilled(mid(3)), (std::vector<std::int64_t>{6}));
    EXPECT_FALSE(fs::exists(name(mid(2), 20, "tail")));
}

TEST_F(Recovery, RepairsThatFailAreLeftForTheNextStart) {
    struct Case {
        platform::Fault fault;
        bool folded;  // a new tail holds the rows afterwards
    };
    // Up to and including the rename the new tail has no final name, so the old tail and its
    // sidecar go on serving. A failure after the rename leaves the new tail in place, and only the
    // clean-up waits.
    const std::vector<Case> cases = {
        {{platform::FileOp::Write, EIO, ".tmp"}, false},
        {{platform::FileOp::Sync, EIO, ".tmp"}, false},
        {{platform::FileOp::Rename, EIO, ".tmp"}, false},
        {{platform::FileOp::SyncDir, EIO, "memtable_tail"}, true},
        {{platform::FileOp::Unlink, EIO, ".del"}, true},
        {{platform::FileOp::Truncate, EIO, ".tail"}, true},  // the cut of the other memtable's torn frame
    };
    common::log::ScopedCapture quiet;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault.path_contains + " " + std::to_string(static_cast<int>(c.fault.op)));
        fs::remove_all(tails_);
        const fs::path old_tail = write_tail(mid(1), 10, {{1, 2, 3}});
        del(mid(1), 11, {0});
        Bytes torn = tail_bytes({{7, 8}, {9}});
        // Tears the frame holding 9, so memtable 2 counts two rows whether or not the cut
        // succeeds.
        torn.pop_back();
        write(name(mid(2), 20, "tail"), torn);
        auto faults = std::make_shared<platform::FaultInjector>();
        faults->add(c.fault);
        segment::StorageContextPtr faulty = make_context(false, faults);
        // Unlike failed reads, a failed repair does not throw: the start goes on and returns both
        // memtables.
        std::vector<LiveTailRecord> r = recovery::recover_table_tails(*faulty, table_, id_columns());
        EXPECT_EQ(faults->injected(), 1u);
        std::sort(r.begin(), r.end(), [](const auto& x, const auto& y) { return x.memtable_id < y.memtable_id; });
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].durable_rows, 2u);
        // The row count is 2 either way, as the delete is applied to the record even when folding
        // failed. Only the path tells which file now backs it.
        EXPECT_EQ(r[0].tail_path == old_tail, !c.folded);
        EXPECT_EQ(r[1].durable_rows, 2u);
        for (const std::string& f : listing()) EXPECT_FALSE(f.ends_with(".tmp")) << f;
        // When the unlink fails, sidecar 11 still lies beside the new tail. Applied a second time,
        // its delete of position 0 would turn {2, 3} into {3}; the new tail's higher number
        // prevents that.
        EXPECT_EQ(spilled(mid(1)), (std::vector<std::int64_t>{2, 3}));
        EXPECT_EQ(spilled(mid(2)), (std::vector<std::int64_t>{7, 8}));
        // The next start runs without faults on whatever the failed repair left, and must reach
        // the same rows.
        EXPECT_EQ(recover().size(), 2u);
        EXPECT_EQ(spilled(mid(1)), (std::vector<std::int64_t>{2, 3}));
    }
}

TEST_F(Recovery, SidecarsAreFoldedIntoOneNewTailNumberedAboveThem) {
    // Traced in number order: sidecar 11 drops positions 0 and 1 and leaves 12, 13, 14; sidecar 12
    // drops position 0 and leaves 13, 14; the update sets column 0 of position 1 to -1, which
    // gives 13, -1.
    write_tail(mid(1), 10, {{10, 11, 12}, {13, 14}}, "p");
    del(mid(1), 11, {0, 1});
    del(mid(1), 12, {0});  // the row that was third
    write(name(mid(1), 13, "upd"),
          format::encode_update_sidecar(std::vector<SidecarCell>{{0, ScalarValue::int64(-1)}}, std::vector<std::uint32_t>{1}));
    const std::vector<LiveTailRecord> r = recover();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].durable_rows, 2u);
    EXPECT_EQ(r[0].partition_key, "p");
    // One above 13, the highest number found. A lower one would let the sidecars apply again to
    // rows that already include them.
    EXPECT_EQ(generations::parse_file_entry(r[0].tail_path)->unique, 14u);
    EXPECT_EQ(listing(), std::vector<std::string>{r[0].tail_path.filename().string()});
    EXPECT_EQ(spilled(mid(1)), (std::vector<std::int64_t>{13, -1}));
}

TEST_F(Recovery, ConsumedMemtablesYieldNoRecord) {
    write_tail(mid(1), 10, {{1}});
    const fs::path clear = name(mid(1), 11, "clear");
    // Numbered above tail 10, so the tail's rows are gone for good and must not replay.
    write(clear, {'L', 'I', 'A', 'T'});
    write_segment("seg.dat", 4);
    write_tail(mid(2), 20, {{1, 2}});
    del(mid(2), 21, {0});
    // The intent is judged by the segment: both say 4 rows, although the tail holds 2 and a
    // sidecar removes one of them.
    write(name(mid(2), 22, "flush"), flush_intent::encode("seg.dat", 4));
    EXPECT_TRUE(recover().empty());
    // Memtable 1 keeps its tail and clear file. Of memtable 2 the tail and the intent go, while
    // the delete sidecar is still listed.
    EXPECT_EQ(listing(), (std::vector<std::string>{name(mid(1), 10, "tail").filename().string(), clear.filename().string(),
                                                   name(mid(2), 21, "del").filename().string()}));
}

TEST_F(Recovery, UnsatisfiedIntentIsDroppedAndTheTailReplays) {
    const fs::path tail = write_tail(mid(1), 10, {{1, 2}});
    write_segment("seg.dat", 1);
    // The intent expects 2 rows and the segment has 1, so the flush does not count as done and the
    // tail stays the only source of the rows.
    write(name(mid(1), 11, "flush"), flush_intent::encode("seg.dat", 2));
    const std::vector<LiveTailRecord> r = recover();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].tail_path, tail);
    EXPECT_EQ(listing(), std::vector<std::string>{tail.filename().string()});
}

TEST_F(Recovery, TailOfAnOlderColumnLayoutIsQuarantinedOnlyWhenItMustBeDecoded) {
    const std::vector<ColumnDef> two = {ColumnDef::make("id", DataType::Int64), ColumnDef::make("v", DataType::Int64)};
    write_tail(mid(1), 10, {{1, 2}});
    common::log::ScopedCapture capture;
    // Counting rows needs no column layout, so the one-column tail passes under the two-column
    // schema.
    EXPECT_EQ(recover(two).size(), 1u);  // counted only
    // The sidecar forces a decode, and only then does the mismatch come to light.
    del(mid(1), 11, {0});
    const std::vector<std::string> before = listing();
    EXPECT_TRUE(recover(two).empty());
    // Quarantine here means no record and an error in the log; the files stay where they are.
    EXPECT_EQ(listing(), before);
    bool quarantined = false;
    for (const auto& e : capture.sink().events()) {
        // The level is tested first, so the second field is looked up only in error events, which
        // must carry at least two fields.
        quarantined = quarantined || (e.level == common::log::Level::Error &&
                                      e.fields[1].value.find("column count mismatch") != std::string::npos);
    }
    EXPECT_TRUE(quarantined);
}

TEST_F(Recovery, LaterFilesAreNumberedAboveEverythingFound) {
    const std::uint64_t far = api::next_unique() + 7'200'000'000'000ull;  // as after the clock went back
    write_tail(mid(1), far, {{1, 2}});
    // A file of another memtable counts too: this guard has the highest number in the directory.
    write(tails_ / (file_base(mid(2), far + 5) + ".guard"), {});
    ASSERT_EQ(recover().size(), 1u);
    // Takes its number from the running process. Had recovery not raised the counter past the
    // files it found, the sidecar would be numbered below its own tail.
    ASSERT_TRUE(sidecar::write_delete_sidecar(ctx(), table_, mid(1), std::vector<std::uint32_t>{0}, {}));
    std::uint64_t newest = 0;
    for (const TailFileEntry& e : generations::list_memtable_files(ctx(), tails_, mid(1))) {
        if (e.kind == TailFileKind::Del) newest = e.unique;
    }
    EXPECT_GT(newest, far);
    EXPECT_EQ(spilled(mid(1)), (std::vector<std::int64_t>{2}));
}

TEST_F(Recovery, OrphanGuardsGoAndGuardedSidecarsAreJudged) {
    write_tail(mid(1), 10, {{1, 2, 3}});
    // The leg names memtable 9, which has no files here. The statement is not complete, so sidecar
    // 11 must not take effect and all three rows stay.
    sidecar::write_statement_guard(ctx(), tails_, mid(1), 11, std::vector<GuardLeg>{{mid(9), "p", 1}});
    del(mid(1), 11, {0});
    sidecar::write_statement_guard(ctx(), tails_, mid(1), 12, {});  // its sidecar never came
    const std::vector<LiveTailRecord> r = recover();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].durable_rows, 3u);
    // Both guards and the rejected sidecar are gone; the tail alone remains.
    EXPECT_EQ(listing(), std::vector<std::string>{r[0].tail_path.filename().string()});
}

TEST_F(Recovery, SpilledReadSeesTheSameResolutionWithoutRewriting) {
    write_tail(mid(1), 10, {{1, 2, 3}});
    del(mid(1), 11, {1});
    const std::vector<std::string> before = listing();
    // No recovery ran before this read: the delete of position 1 is applied in memory, turning 1,
    // 2, 3 into 1, 3, and the files stay as they were.
    EXPECT_EQ(spilled(mid(1)), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(listing(), before);
    // A memtable without files gives no value at all, which callers can tell from an empty tail.
    EXPECT_FALSE(memtable::read_spilled_tail(ctx(), table_, mid(2), id_columns()));
}

}  // namespace
}  // namespace korvel::storage::durable_tail

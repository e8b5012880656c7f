/*
 * Drives the active segment writer from creation to seal and checks the outcome from outside, by
 * opening the file with a reader, parsing its footer and walking its sidecar. Appended rows gather
 * into row groups of a fixed size, flush_meta then makes the written groups visible through a
 * footer and a sidecar record, and seal writes the rest and removes the sidecar. Other tests break
 * this path on purpose with injected write errors, refused allocations and a child process killed
 * in the middle of a seal. Ids run upwards without gaps, so a lost, repeated or misplaced row
 * shows up as a difference in the ids read back.
 */
#include "storage/segment_writer/active_segment_writer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "segment_test_util.h"
#include "storage/segment/format.h"
#include "storage/segment/meta.h"
#include "storage/segment/reader.h"
#include "support/alloc_probe.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"
#include "support/recording_pubsub.h"

namespace korvel::storage::segment_manager::active_writer {
namespace {

using segment::test::Bytes;
using segment::test::int64_range;
using segment::test::int64s;
using segment::test::strings;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;

const std::vector<ColumnDef> kAswCols = {ColumnDef::make("id", DataType::Int64),
                                         ColumnDef::make("s", DataType::VarChar)};

// Ids run from `from` to from + n - 1, while the text repeats every 50 rows: from 48 with n 4
// gives ids 48 to 51 and the texts v48, v49, v0, v1.
RecordBatch asw_rows(std::int64_t from, std::size_t n) {
    std::vector<std::string> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = "v" + std::to_string((from + static_cast<std::int64_t>(i)) % 50);
    return segment::test::batch(kAswCols, {int64_range(from, n), strings(s)});
}

// Counts the cache invalidations a writer asks for.
class AswNotify : public segment::SegmentManagerHooks {
  public:
    void invalidate_segment_caches(const fs::path& p) override { paths.push_back(p); }
    std::vector<fs::path> paths;
};

// The kinds of the sidecar's records, in order.
std::vector<std::uint32_t> asw_sidecar_kinds(const fs::path& segment_path) {
    const fs::path side = segment::meta::sidecar_path(segment_path);
    std::vector<std::uint32_t> kinds;
    // A missing sidecar counts as no records, so a test sees an empty list and not a read error.
    if (!fs::exists(side)) return kinds;
    const Bytes b = platform::read_file(side);
    // Assembles the four bytes as little-endian, whatever the byte order or alignment of the host.
    auto u32 = [&](std::size_t at) {
        return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
               std::uint32_t(b[at + 3]) << 24;
    };
    std::size_t at = 0;
    // The header must fit completely before any of its fields is read; a shorter tail ends the
    // walk.
    while (at + segment::kSidecarHeaderSize <= b.size()) {
        kinds.push_back(u32(at + 8));
        const std::uint64_t footer_len = segment::test::le64_at(b, at + 24);
        // A record is its header, a part whose 32-bit length stands at offset 32, the footer bytes
        // whose 64-bit length stands at offset 24, and four closing bytes. The lengths are read
        // with the old position, so the sum lands on the next header.
        at += segment::kSidecarHeaderSize + u32(at + 32) + footer_len + 4;
    }
    return kinds;
}

// All ids of the segment as a reader opened now sees them.
std::vector<std::int64_t> asw_read_ids(const segment::StorageContext& c, const fs::path& p) {
    // Works on files that are still being written as well as on sealed ones. Rows come back group
    // by group in file order and are not sorted here, so comparing the result also checks the
    // order.
    segment::SegmentReader r = segment::SegmentReader::open(c, p, true);
    std::vector<std::int64_t> ids;
    for (std::size_t g = 0; g < r.row_group_count(); ++g) {
        RecordBatch b = r.read_all_columns(g);
        const auto& col = b.columns()[0].as<types::Int64Array>();
        ids.insert(ids.end(), col.values.begin(), col.values.end());
    }
    return ids;
}

class ActiveSegmentWriterTest : public segment::test::SegmentFiles {
  protected:
    void SetUp() override {
        SegmentFiles::SetUp();
        // The two directory names matter: create receives no database or table name, and the hub
        // test expects its events to carry "d" and "t".
        table_dir_ = dir_ / "d" / "t";
        fs::create_directories(table_dir_);
    }
    // Without a hub the writer has nowhere to send change batches, so most tests leave it out.
    std::unique_ptr<ActiveSegmentWriter> open(const std::string& name, std::uint64_t group_rows,
                                              pubsub::ChangeSinkPtr hub = nullptr) {
        return ActiveSegmentWriter::create(segment::ctx(), table_dir_ / name, kAswCols, group_rows, 3, std::move(hub));
    }
    fs::path table_dir_;
    AswNotify notify_;
};

TEST_F(ActiveSegmentWriterTest, FullGroupsAreWrittenAtOnceAndTheRestWaits) {
    auto exact = open("seg_00001.dat", 8192);
    // Exactly one group's worth of rows goes straight to a group and leaves no buffer behind, not
    // even an empty one.
    exact->append_batch(asw_rows(0, 8192), false);
    EXPECT_EQ(exact->row_groups().size(), 1u);
    EXPECT_FALSE(exact->has_buffer());
    EXPECT_EQ(exact->rows_buffered(), 0u);

    auto w = open("seg_00002.dat", 8192);
    // 20480 rows are two groups of 8192 and a rest of 4096. No meta flush has happened yet, so
    // unflushed_rows counts the written groups as well as the rest.
    w->append_batch(asw_rows(0, 20480), false);
    ASSERT_EQ(w->row_groups().size(), 2u);
    EXPECT_EQ(w->rows_buffered(), 4096u);
    EXPECT_EQ(w->unflushed_rows(), 20480u);
    // The first group starts right after the 32-byte file header and the second where the first
    // ends.
    EXPECT_EQ(w->row_groups()[0].offset, 32u);
    EXPECT_EQ(w->row_groups()[1].offset, 32u + w->row_groups()[0].byte_len);
    EXPECT_EQ(w->data_end(), w->row_groups()[1].offset + w->row_groups()[1].byte_len);
    EXPECT_EQ(w->bytes_written(), w->data_end());
    // flush_meta does not write buffered rows, so the rest has to become a group of its own first;
    // otherwise 4096 rows would remain unflushed below.
    w->flush_pending_rows();
    w->flush_meta(notify_);
    EXPECT_EQ(w->unflushed_rows(), 0u);
    EXPECT_FALSE(w->has_buffer());
    ASSERT_EQ(notify_.paths.size(), 1u);

    std::vector<std::int64_t> want(20480);
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::int64_t>(i);
    EXPECT_EQ(asw_read_ids(segment::ctx(), w->path()), want);
    // data_end stops at the last group, while bytes_written also counts the footer that the meta
    // flush put behind it.
    EXPECT_GT(w->bytes_written(), w->data_end());
}

// An empty batch leaves a buffer with zero rows. Flushing it must not write an empty group or mark
// the meta as changed.
TEST_F(ActiveSegmentWriterTest, EmptyBatchBecomesAnEmptyBuffer) {
    auto w = open("seg_00001.dat", 4);
    w->append_batch(asw_rows(0, 0), false);
    EXPECT_TRUE(w->has_buffer());
    EXPECT_EQ(w->rows_buffered(), 0u);
    w->flush_pending_rows();
    EXPECT_TRUE(w->row_groups().empty());
    EXPECT_FALSE(w->meta_dirty());
}

TEST_F(ActiveSegmentWriterTest, SidecarRecordsAreFullThenDeltaThenFullAfterADelete) {
    auto w = open("seg_00001.dat", 10);
    w->append_batch(asw_rows(0, 10), false);
    w->flush_meta(notify_);
    w->append_batch(asw_rows(10, 10), false);
    w->flush_meta(notify_);
    // Kind 1 is a record with the full footer and kind 2 a delta holding the groups added since.
    // The first flush has nothing to build on, so it is full.
    EXPECT_EQ(asw_sidecar_kinds(w->path()), (std::vector<std::uint32_t>{1, 2}));

    // Nothing changed: no record, no callback.
    const std::size_t calls = notify_.paths.size();
    const Bytes before = read(w->path());
    w->flush_meta(notify_);
    EXPECT_EQ(notify_.paths.size(), calls);
    EXPECT_EQ(read(w->path()), before);
    EXPECT_EQ(asw_sidecar_kinds(w->path()).size(), 2u);

    // 0x05 has bits 0 and 2 set, which marks two rows and matches the count passed beside it. No
    // group is new here, yet the change has to be recorded, and it comes out as a full record.
    w->set_delete_bitmap({0x05}, 2);
    w->flush_meta(notify_);
    EXPECT_EQ(asw_sidecar_kinds(w->path()), (std::vector<std::uint32_t>{1, 2, 1}));
    segment::SegmentReader r = segment::SegmentReader::open(segment::ctx(), w->path(), true);
    // Deleted rows stay in the total; the reader reports them separately.
    EXPECT_EQ(r.total_rows(), 20u);
    EXPECT_EQ(r.deleted_count(), 2u);
}

// Every meta flush leaves the complete footer after the data, whether its sidecar record was full or a
// delta: the footer's checksum holds and it describes every group, as the sealed file will.
TEST_F(ActiveSegmentWriterTest, EveryMetaFlushLeavesTheWholeFooterAfterTheData) {
    auto w = open("seg_00001.dat", 10);
    for (std::int64_t g = 0; g < 3; ++g) {
        w->append_batch(asw_rows(10 * g, 10), false);
        // The delete arrives in the last round, so the three rounds write a full record, a delta
        // and a full record again, and the footer in the file must be complete after each.
        if (g == 2) w->set_delete_bitmap({0x01}, 1);
        w->flush_meta(notify_);
        SCOPED_TRACE(g);
        const segment::EmbeddedFooter e = segment::reader::read_embedded_footer_bytes(segment::ctx(), w->path());
        // The footer always starts at the data end, and the next group is written at that same
        // place, so each flush has to lay down a whole new footer.
        EXPECT_EQ(e.footer_offset, w->data_end());
        EXPECT_EQ(w->bytes_written(), w->data_end() + e.footer.size() + segment::kFooterOffsetSize);
        const segment::SegmentFooter f = segment::reader::parse_footer(e.footer);
        EXPECT_EQ(f.row_groups, w->row_groups());
        EXPECT_EQ(f.total_rows, 10u * static_cast<std::uint64_t>(g + 1));
        EXPECT_EQ(f.segment_stats, segment::segment_stats::merge_row_group_stats(w->row_groups(), 2));
        EXPECT_EQ(f.deleted_count, g == 2 ? 1u : 0u);
    }
}

// Footers past a mebibyte: the entries grow in pieces, and the new entries of a flush may start in one piece
// and end in the next. Each group's 1000 distinct ids keep a value set, so an entry is about 9 KB.
TEST_F(ActiveSegmentWriterTest, FootersPastAMebibyteStayWholeInFileAndSidecar) {
    auto w = open("seg_00001.dat", 1000);
    std::size_t footer_len = 0;
    // g goes 0, 7, up to 126, which makes 19 rounds of seven groups: 133 groups and 133000 rows.
    // At about 9 KB an entry this comes to roughly 1.2 MB of footer.
    for (std::int64_t g = 0; g < 133; g += 7) {
        w->append_batch(asw_rows(1000 * g, 7000), false);
        w->flush_meta(notify_);
        SCOPED_TRACE(g);
        const segment::EmbeddedFooter e = segment::reader::read_embedded_footer_bytes(segment::ctx(), w->path());
        ASSERT_EQ(e.footer_offset, w->data_end());
        const segment::SegmentFooter f = segment::reader::parse_footer(e.footer);
        ASSERT_EQ(f.row_groups, w->row_groups());
        footer_len = e.footer.size();
    }
    // Guards the test itself: if entries became smaller and the footer stayed under a mebibyte,
    // the checks above would pass without ever crossing a piece.
    EXPECT_GT(footer_len, std::size_t{1} << 20);
    // The sidecar folds every delta record, those that crossed pieces among them.
    const auto side = segment::meta::read_sidecar(segment::ctx(), w->path());
    ASSERT_TRUE(side);
    EXPECT_EQ(segment::reader::parse_footer(side->footer).row_groups, w->row_groups());
    w->seal(notify_);
    std::vector<std::int64_t> want(133000);
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::int64_t>(i);
    EXPECT_EQ(asw_read_ids(segment::ctx(), w->path()), want);
}

// The writer counts its own records, so compaction must still happen at the record limit.
TEST_F(ActiveSegmentWriterTest, SidecarIsCompactedAtTheRecordLimit) {
    auto w = open("seg_00001.dat", 2);
    // Each round fills one group and flushes it, so without compaction there would be 300 records.
    // Fewer than 256 means that the sidecar was rewritten at least once, and the rewritten file
    // has to begin with a full record.
    for (std::int64_t i = 0; i < 300; ++i) {
        w->append_batch(asw_rows(2 * i, 2), false);
        w->flush_meta(notify_);
    }
    const auto kinds = asw_sidecar_kinds(w->path());
    EXPECT_LT(kinds.size(), 256u);
    EXPECT_EQ(kinds.front(), 1u);
    EXPECT_EQ(asw_read_ids(segment::ctx(), w->path()).size(), 600u);
    const auto side = segment::meta::read_sidecar(segment::ctx(), w->path());
    ASSERT_TRUE(side);
    // A reader relies on the sidecar to know where the data ends, so after compaction it must
    // still agree with the writer.
    EXPECT_EQ(side->data_end, w->data_end());
}

TEST_F(ActiveSegmentWriterTest, DeletesBesideNewGroupsStillReachTheSidecar) {
    auto w = open("seg_00001.dat", 10);
    w->append_batch(asw_rows(0, 10), false);
    w->flush_meta(notify_);
    w->append_batch(asw_rows(10, 10), false);
    // A new group on its own would lead to a delta. With a delete in the same flush the bitmap has
    // to arrive too, so both the count and the bit of row 0 are checked.
    w->set_delete_bitmap({0x01}, 1);
    w->flush_meta(notify_);
    const auto side = segment::meta::read_sidecar(segment::ctx(), w->path());
    ASSERT_TRUE(side);
    segment::SegmentReader r = segment::SegmentReader::open(segment::ctx(), w->path(), true);
    EXPECT_EQ(r.deleted_count(), 1u);
    EXPECT_TRUE(r.is_deleted(0));
}

TEST_F(ActiveSegmentWriterTest, NewFileHeaderAndExclusiveCreation) {
    common::log::ScopedCapture log;
    auto w = open("seg_00007.dat", 4);
    const Bytes b = read(w->path());
    // A new file consists of its 32-byte header and nothing else, which is why the first group's
    // offset is 32 elsewhere in these tests.
    ASSERT_EQ(b.size(), 32u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{0x58, 0x52, 0x4F, 0x4B, 0x02, 0, 0, 0}));
    EXPECT_TRUE(log.sink().contains("created new active segment"));
    try {
        // The first writer is still alive here. Creating the path again has to fail with an Io
        // error and must not truncate or extend the file that is already there.
        open("seg_00007.dat", 4);
        FAIL() << "second create of one path succeeded";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
    }
    EXPECT_EQ(read(w->path()).size(), 32u);  // the other writer's file is untouched
}

TEST_F(ActiveSegmentWriterTest, FailedCreationLeavesNoFile) {
    auto faults = std::make_shared<platform::FaultInjector>();
    // The fault hits the first write to the new file, before create has returned a writer that
    // could clean up later.
    faults->add({platform::FileOp::Write, ENOSPC, "seg_00003"});
    auto c = segment::make_test_context({}, faults);
    EXPECT_THROW(ActiveSegmentWriter::create(*c, table_dir_ / "seg_00003.dat", kAswCols, 4, 3), DbError);
    // A file left behind would block a retry under the same name, because creation refuses an
    // existing path.
    EXPECT_FALSE(fs::exists(table_dir_ / "seg_00003.dat"));
}

TEST_F(ActiveSegmentWriterTest, SealWritesAFooterEvenWithoutRows) {
    common::log::ScopedCapture log;
    auto w = open("seg_00001.dat", 4);
    // With no rows there is no group to write, but the footer is still needed for the file to open
    // as a segment with zero rows.
    w->seal(notify_);
    EXPECT_FALSE(fs::exists(segment::meta::sidecar_path(w->path())));
    segment::SegmentReader r = segment::SegmentReader::open(segment::ctx(), w->path(), false);
    EXPECT_EQ(r.total_rows(), 0u);
    EXPECT_EQ(r.row_group_count(), 0u);
    EXPECT_TRUE(log.sink().contains("segment sealed"));
    EXPECT_FALSE(notify_.paths.empty());
}

TEST_F(ActiveSegmentWriterTest, SealWritesTheShortLastGroupAndDropsTheSidecar) {
    auto w = open("seg_00001.dat", 4);
    // Six rows make one group of four and leave two buffered. The meta flush creates the sidecar
    // that seal must later remove, and seal writes the two remaining rows as a second, shorter
    // group.
    w->append_batch(asw_rows(0, 6), false);
    w->flush_meta(notify_);
    w->seal(notify_);
    EXPECT_FALSE(fs::exists(segment::meta::sidecar_path(w->path())));
    EXPECT_EQ(asw_read_ids(segment::ctx(), w->path()), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(w->row_group_rows().size(), 2u);
}

TEST_F(ActiveSegmentWriterTest, OnlyPublishedRowsReachTheHubAfterTheFooter) {
    auto hub = std::make_shared<korvel::test::RecordingChangeSink>();
    auto w = open("seg_00001.dat", 4, hub);
    // The flag marks rows for the hub. The groups come out as ids 0 to 3 and 4 to 7, so both mix
    // published and unpublished rows, and the writer has to cut ids 3 and 4 out again.
    w->append_batch(asw_rows(0, 3), true);
    w->append_batch(asw_rows(3, 2), false);
    w->append_batch(asw_rows(5, 3), true);
    EXPECT_EQ(w->row_groups().size(), 2u);
    // Both groups are in the file already, but subscribers must not hear of rows before the footer
    // that makes them readable has been written.
    EXPECT_TRUE(hub->events().empty());
    w->flush_meta(notify_);
    std::vector<std::int64_t> got;
    for (const auto& e : hub->events()) {
        EXPECT_EQ(e.db, "d");
        EXPECT_EQ(e.table, "t");
        const auto& col = e.batch->columns()[0].as<types::Int64Array>();
        got.insert(got.end(), col.values.begin(), col.values.end());
    }
    EXPECT_EQ(got, (std::vector<std::int64_t>{0, 1, 2, 5, 6, 7}));
}

// Each allocation of an append that writes a group and cuts its change batch fails in turn: a group that
// reached the file leaves the buffer however the cut ends, so the seal after it writes no row twice.
TEST_F(ActiveSegmentWriterTest, AnAllocationFailureAfterAGroupWasWrittenWritesNoRowTwice) {
    const std::vector<std::int64_t> before = {0, 1, 2};
    const std::vector<std::int64_t> after = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    common::log::ScopedCapture quiet;
    // The loop has no fixed end, as the number of allocations is not known beforehand. It stops at
    // the first n that the append never reaches.
    for (std::size_t n = 0;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " refused");
        const std::string name = "seg_" + std::to_string(10000 + n) + ".dat";
        auto hub = std::make_shared<korvel::test::RecordingChangeSink>();
        auto w = open(name, 4, hub);
        w->append_batch(asw_rows(0, 3), true);
        std::size_t refused = 0;
        {
            // The probe lives in its own block so that only the append runs under it; opening,
            // sealing and reading back allocate normally.
            korvel::test::AllocationProbe probe(korvel::test::AllocationProbe::Nth{n});
            try {
                // With the three rows buffered before, six more make nine: two groups of four and
                // one row left over.
                w->append_batch(asw_rows(3, 6), true);
            } catch (const std::bad_alloc&) {
            } catch (const DbError& e) {
                EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy) << e.display();
            }
            refused = probe.refused();
        }
        w->seal(notify_);
        const std::vector<std::int64_t> ids = asw_read_ids(segment::ctx(), table_dir_ / name);
        // The append counts as a whole or not at all. Three ids or nine are accepted; anything
        // between, or a repeated id, means that the buffer and the file disagree.
        EXPECT_TRUE(ids == before || ids == after) << ids.size() << " rows " << ::testing::PrintToString(ids);
        if (refused == 0) break;
    }
}

TEST_F(ActiveSegmentWriterTest, NobodyListeningCutsNoBatches) {
    // Built with 0, the sink reports no listeners. The group is full and the meta is flushed, the
    // point at which published rows would otherwise arrive, so an empty list comes from that 0.
    auto hub = std::make_shared<korvel::test::RecordingChangeSink>(0);
    auto w = open("seg_00001.dat", 2, hub);
    w->append_batch(asw_rows(0, 2), true);
    w->flush_meta(notify_);
    EXPECT_TRUE(hub->events().empty());
}

TEST_F(ActiveSegmentWriterTest, CheckedAppendRefusesOtherColumns) {
    auto w = open("seg_00001.dat", 4);
    w->append_batch(asw_rows(0, 1), false);
    std::vector<ColumnDef> wider = kAswCols;
    wider.push_back(ColumnDef::make("x", DataType::Int64));
    try {
        w->append_checked(segment::test::batch(wider, {int64s({1}), strings({"a"}), int64s({2})}), false);
        FAIL();
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Internal);
        EXPECT_EQ(e.message(), "active segment append column count mismatch: 3 != 2");
    }
    // Same number of columns but in the other order, so the count check passes and the type check
    // has to catch it.
    const std::vector<ColumnDef> swapped = {kAswCols[1], kAswCols[0]};
    try {
        w->append_checked(segment::test::batch(swapped, {strings({"a"}), int64s({1})}), false);
        FAIL();
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "active segment append column type mismatch");
    }
    // Neither refusal may touch the buffer. The one row from before is still there, and three more
    // complete the group of four.
    EXPECT_EQ(w->rows_buffered(), 1u);
    w->append_checked(asw_rows(1, 3), false);
    EXPECT_EQ(w->row_groups().size(), 1u);
    EXPECT_EQ(w->rows_buffered(), 0u);
}

// A checked append writes its group before it returns and fails with it; the full groups of a borrowed
// batch may be held for one encoding pass with later ones, so their failure comes from the append or from
// the next call that needs the group. Either way the rows stay buffered and the retry lands at the data end.
TEST_F(ActiveSegmentWriterTest, FailedGroupWriteChangesNothingAndTheRetryLandsAtDataEnd) {
    for (const bool checked : {true, false}) {
        SCOPED_TRACE(checked ? "checked append" : "borrowed batch");
        // Both rounds use the same path and creation refuses an existing file, so the leftovers of
        // the first round have to go.
        fs::remove(table_dir_ / "seg_00001.dat");
        fs::remove(segment::meta::sidecar_path(table_dir_ / "seg_00001.dat"));
        auto faults = std::make_shared<platform::FaultInjector>();
        auto c = segment::make_test_context({}, faults);
        auto w = ActiveSegmentWriter::create(*c, table_dir_ / "seg_00001.dat", kAswCols, 4, 3);
        w->append_batch(asw_rows(0, 4), false);
        w->flush_meta(notify_);
        // Added after the first group and its footer are on disk, so the error strikes the second
        // group.
        faults->add({platform::FileOp::Write, ENOSPC, "seg_00001.dat"});
        if (checked) {
            EXPECT_THROW(w->append_checked(asw_rows(4, 4), false), DbError);
        } else {
            try {
                w->append_batch(asw_rows(4, 4), false);
            } catch (const DbError&) {
            }
        }
        EXPECT_EQ(w->row_groups().size(), 1u);
        EXPECT_EQ(w->rows_written(), 4u);
        EXPECT_EQ(w->rows_buffered(), 4u);
        // The injected error is used up by now, so the same buffered rows can be written without
        // appending them again.
        w->flush_pending_rows();
        ASSERT_EQ(w->row_groups().size(), 2u);
        // The retry must begin directly behind the first group, over whatever the earlier footer
        // and the failed attempt left there, and not at the physical end of the file.
        EXPECT_EQ(w->row_groups()[1].offset, w->row_groups()[0].offset + w->row_groups()[0].byte_len);
        w->seal(notify_);
        EXPECT_EQ(asw_read_ids(*c, w->path()), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    }
}

// Held groups keep the file order of their appends: whole batches, batches with a rest, a meta flush and
// a seal between them, every row read back once and in order.
TEST_F(ActiveSegmentWriterTest, HeldGroupsAreWrittenInAppendOrder) {
    auto w = open("seg_00001.dat", 4);
    std::int64_t next = 0;
    for (int b = 0; b < 12; ++b) {
        const std::size_t n = b % 3 == 2 ? 6 : 4;  // a rest makes the next batch go through the buffer
        w->append_batch(asw_rows(next, n), false);
        next += static_cast<std::int64_t>(n);
        // Six batches have brought 4 + 4 + 6 + 4 + 4 + 6 = 28 rows, exactly seven groups, and
        // groups held back until now have to be written by this flush.
        if (b == 5) {
            w->flush_meta(notify_);
            EXPECT_EQ(w->unflushed_rows(), w->rows_buffered());
        }
    }
    // All twelve batches add up to 56 rows. Each must count as either written or buffered, not as
    // both and not as neither.
    EXPECT_EQ(w->rows_written() + w->rows_buffered(), static_cast<std::uint64_t>(next));
    w->seal(notify_);
    std::vector<std::int64_t> want(static_cast<std::size_t>(next));
    for (std::int64_t i = 0; i < next; ++i) want[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(asw_read_ids(segment::ctx(), w->path()), want);
}

TEST_F(ActiveSegmentWriterTest, SizeIsLoggedInWholeMebibytes) {
    common::log::ScopedCapture log;
    auto w = open("seg_00001.dat", 4);
    w->seal(notify_);
    // Without this flag the test would also pass if the event or its field were never logged.
    bool seen = false;
    for (const auto& e : log.sink().events()) {
        if (e.message != "segment finalized and closed") continue;
        for (const auto& f : e.fields) {
            if (f.name == "size_mb") {
                // The file holds little more than a header and an empty footer, far below a
                // mebibyte, so the size rounds down to 0.
                EXPECT_EQ(f.value, "0");
                seen = true;
            }
        }
    }
    EXPECT_TRUE(seen);
}

// One column: a single encode task runs on the calling thread, so the child needs no pool threads.
const std::vector<ColumnDef> kAswIdOnly = {ColumnDef::make("id", DataType::Int64)};

// args: the file and the step the seal dies at; eight rows flushed to the meta, two more, then the seal.
KORVEL_TEST_CHILD(active_seal_killed) {
    auto faults = std::make_shared<platform::FaultInjector>();
    faults->kill_at(args.at(1));
    auto c = segment::make_test_context({}, faults);
    try {
        common::log::ScopedCapture quiet;
        auto w = ActiveSegmentWriter::create(*c, args.at(0), kAswIdOnly, 4, 3);
        AswNotify notify;
        // Eight rows are two full groups, covered by the meta flush that follows. The two rows
        // after it stay buffered, so the seal has a short group to write.
        w->append_batch(segment::test::batch(kAswIdOnly, {int64_range(0, 8)}), false);
        w->flush_meta(notify);
        w->append_batch(segment::test::batch(kAswIdOnly, {int64_range(8, 2)}), false);
        w->seal(notify);
    } catch (...) {
        // Codes 2 and 3 stand for an exception and for a seal that finished without being killed.
        // The parent accepts nothing but death by SIGKILL, so both make the test fail.
        return 2;
    }
    return 3;
}

// A killed seal leaves a file that opens and holds each row a finished meta flush covered exactly once.
TEST_F(ActiveSegmentWriterTest, KilledSealKeepsFlushedRowsOnce) {
    const char* steps[] = {"active_segment.seal.after_last_row_group", "active_segment.meta.after_footer_sync",
                           "active_segment.meta.after_sidecar", "active_segment.seal.after_footer",
                           "active_segment.seal.after_sync", "active_segment.seal.after_sidecar_removal"};
    int n = 0;
    // Every step gets its own file and its own child, so no step starts from what an earlier kill
    // left behind.
    for (const char* step : steps) {
        const std::string name = "seg_0000" + std::to_string(++n) + ".dat";
        const fs::path p = table_dir_ / name;
        const pid_t pid = korvel::test::spawn_child("active_seal_killed", {p.string(), step});
        ASSERT_GE(pid, 0);
        int status = 0;
        // The wait has a limit, so a child that hangs cannot hang the test with it.
        korvel::test::bounded_waitpid(pid, &status);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << step << " status " << status;
        std::vector<std::int64_t> ids;
        {
            common::log::ScopedCapture quiet;
            ids = asw_read_ids(segment::ctx(), p);
        }
        std::vector<std::int64_t> covered = {0, 1, 2, 3, 4, 5, 6, 7};
        std::vector<std::int64_t> all = covered;
        all.push_back(8);
        all.push_back(9);
        // Rows 8 and 9 were never covered by a finished flush, so they may be missing or present,
        // depending on how far the seal got. They must appear together, and ids 0 to 7 exactly
        // once.
        EXPECT_TRUE(ids == covered || ids == all) << step << ": " << ids.size() << " rows";
    }
}

}  // namespace
}  // namespace korvel::storage::segment_manager::active_writer

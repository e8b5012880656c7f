// Segment deletes, the publication of compacted segments and the retirement of fully deleted ones, over
// real segment files.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log.h"
#include "segment_manager_test_util.h"
#include "segment_test_util.h"
#include "storage/segment/meta.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment/statement_journal.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/reader_cache.h"
#include "storage/segment_manager/segment_deletes.h"
#include "storage/segment_manager/services.h"
#include "storage/segment_manager/table_state.h"
#include "support/ignoring_replication_log.h"

namespace korvel::storage::segment_manager {
namespace {

using testing::DataDirTest;
using types::ColumnDef;
using types::DataType;
namespace segtest = segment::test;
namespace log = common::log;

// Collects the published events in arrival order. The mutex covers submissions from whatever
// thread the manager uses, and the tests read the vectors unlocked, after the manager call under
// test has returned.
class SmDeletesLog : public korvel::test::IgnoringReplicationLog {
  public:
    void submit_event(segment::DeleteBitmapEvent event) override {
        std::lock_guard lock(mu);
        bitmaps.push_back(std::move(event));
    }
    void submit_replacement_event(segment::SegmentReplacementEvent event) override {
        std::lock_guard lock(mu);
        replacements.push_back(std::move(event));
    }
    std::mutex mu;
    std::vector<segment::DeleteBitmapEvent> bitmaps;
    std::vector<segment::SegmentReplacementEvent> replacements;
};

// An active writer over an existing file that records what the manager asks of it.
class SmDeletesWriter : public ActiveSegmentWriter, public DeleteBitmapInstall {
  public:
    explicit SmDeletesWriter(fs::path path) : path_(std::move(path)) {}
    const fs::path& path() const override { return path_; }
    std::uint64_t bytes_written() const override { return 0; }
    std::uint64_t rows_written() const override { return written; }
    std::uint64_t rows_buffered() const override { return buffered; }
    std::span<const std::uint64_t> row_group_rows() const override { return {}; }
    std::size_t meta_row_groups() const override { return 0; }
    std::uint64_t deleted_count() const override { return deleted; }
    std::span<const std::uint8_t> delete_bitmap() const override { return bitmap; }
    bool meta_dirty() const override { return dirty; }
    Clock::time_point last_flush() const override { return {}; }
    // Clears dirty, so a test that finds dirty set after a delete knows that something marked it
    // again after the last metadata flush.
    void flush_meta(segment::SegmentManagerHooks&) override {
        steps.push_back("meta");
        dirty = false;
    }
    // Moves the buffered count to written and marks the metadata dirty. That forces a metadata
    // flush to follow: with 10 buffered rows and dirty false, the manager is expected to leave the
    // steps rows, then meta.
    void flush_pending_rows(segment::SegmentManagerHooks&) override {
        steps.push_back("rows");
        written += buffered;
        buffered = 0;
        dirty = true;
    }
    void seal(SegmentManager&, segment::SegmentManagerHooks&) override {}
    // Copies the bits, because the span only borrows the caller's memory. It adds nothing to
    // steps, so that list shows flushes alone.
    void install_delete_bitmap(std::span<const std::uint8_t> b, std::uint64_t d) override {
        bitmap.assign(b.begin(), b.end());
        deleted = d;
        dirty = true;
    }

    std::uint64_t written = 0, buffered = 0, deleted = 0;
    bool dirty = false;
    std::vector<std::uint8_t> bitmap;
    std::vector<std::string> steps;

  private:
    fs::path path_;
};

// Gives one answer for whichever table is asked about. The flag is atomic so that a test can flip
// it while the manager holds this object.
class SmDeletesPins : public TxnMutations {
  public:
    bool is_table_pinned(std::string_view, std::string_view) const override { return pinned.load(); }
    std::atomic<bool> pinned{false};
};

class SmDeletesTest : public DataDirTest {
  protected:
    // The log is attached to the sink before the manager is built on it, so no event can precede
    // the log. The test keeps its own pointer to the pins and can change them after the manager
    // exists.
    void SetUp() override {
        DataDirTest::SetUp();
        sink_->attach(log_);
        testing::ManagerOptions o;
        o.sink = sink_;
        o.lock_timeout_secs = 1;
        o.txns = pins_;
        m_ = testing::make_manager(data_, o);
    }
    // Pads the number to five digits, so seg(1) is db/t/seg_00001.dat under the data directory.
    // The two directory names match the db and t passed to the manager and the state key db:t.
    fs::path seg(int n) const {
        char name[32];
        std::snprintf(name, sizeof name, "seg_%05d.dat", n);
        return data_ / "db" / "t" / name;
    }
    // Seals a one-column file. With rows equal to 0 no batch is appended, which still gives a
    // valid segment file, but an empty one.
    void write_segment(const fs::path& path, std::size_t rows) {
        fs::create_directories(path.parent_path());
        const std::vector<ColumnDef> cols = {ColumnDef::make("a", DataType::Int64)};
        auto w = segment::SegmentWriter::create(m_->ctx(), path, cols, 64, {}, 1);
        if (rows) w.append_batch(segtest::batch(cols, {segtest::int64_range(0, rows)}));
        std::move(w).seal({}, 0);
    }
    // Builds the sidecar from the footer embedded in the same file, so the two agree until a
    // delete changes one of them.
    void write_real_sidecar(const fs::path& path) {
        const segment::EmbeddedFooter f = segment::reader::read_embedded_footer_bytes(m_->ctx(), path);
        segment::meta::write_sidecar(m_->ctx(), path, 1, f.footer_offset, f.footer);
    }
    // Opens a reader of its own instead of asking the manager's cache, so a stale cached reader
    // cannot hide what the files say.
    std::uint64_t deleted_on_disk(const fs::path& path) {
        return segment::SegmentReader::open(m_->ctx(), path, true).deleted_count();
    }

    std::shared_ptr<segment::ReplicationSink> sink_ = std::make_shared<segment::ReplicationSink>();
    std::shared_ptr<SmDeletesLog> log_ = std::make_shared<SmDeletesLog>();
    std::shared_ptr<SmDeletesPins> pins_ = std::make_shared<SmDeletesPins>();
    std::shared_ptr<SegmentManager> m_;
};

// Bits count from the lowest of each byte, so 0x07 marks rows 0, 1 and 2. Ten rows need two bytes,
// hence the trailing zero byte.
const std::vector<std::uint8_t> kSmDeletesFirstThree = {0x07, 0x00};

TEST_F(SmDeletesTest, ASealedSegmentGetsItsFooterRewrittenWithoutASidecar) {
    write_segment(seg(1), 10);
    write_real_sidecar(seg(1));
    ASSERT_TRUE(fs::exists(segment::meta::sidecar_path(seg(1))));
    // Held across the delete so that the later comparison can show that the cache hands out a
    // different reader, not the one opened when nothing was deleted.
    const auto cached = m_->cached_segment_reader(seg(1));
    const std::uint64_t epoch = m_->flush_epoch("db", "t");
    m_->apply_segment_deletes(seg(1), kSmDeletesFirstThree, 3, std::nullopt);
    EXPECT_EQ(deleted_on_disk(seg(1)), 3u);
    // The sidecar was made from the footer as it stood before the delete. Left in place, it would
    // be a second description of the segment that knows of no deleted rows.
    EXPECT_FALSE(fs::exists(segment::meta::sidecar_path(seg(1))));
    EXPECT_EQ(m_->flush_epoch("db", "t"), epoch + 1);
    ASSERT_EQ(log_->bitmaps.size(), 1u);
    EXPECT_EQ(log_->bitmaps[0].segment, "seg_00001.dat");
    EXPECT_EQ(log_->bitmaps[0].deleted_count, 3u);
    EXPECT_NE(m_->cached_segment_reader(seg(1)), cached);
    EXPECT_EQ(m_->cached_segment_reader(seg(1))->deleted_count(), 3u);
}

TEST_F(SmDeletesTest, AnActiveSegmentWritesItsBufferedRowsFirstAndTakesTheNewBitmap) {
    struct Case {
        std::uint64_t buffered;
        bool dirty;
        std::vector<std::string> steps;
    };
    // Buffered rows need both flushes, a clean idle writer needs none, and dirty metadata without
    // buffered rows needs only the metadata flush.
    for (const Case& c : {Case{10, false, {"rows", "meta"}}, Case{0, false, {}}, Case{0, true, {"meta"}}}) {
        // Clears the previous case's files, since its sidecar would otherwise satisfy the
        // existence check for this case.
        fs::remove_all(data_ / "db");
        write_segment(seg(1), 10);
        auto owned = std::make_unique<SmDeletesWriter>(seg(1));
        // Stays valid after the move below, because only ownership passes to the table state and
        // the writer object keeps its address.
        SmDeletesWriter& w = *owned;
        w.buffered = c.buffered;
        w.dirty = c.dirty;
        // The guard returned here is a temporary that dies at the end of the statement, so the
        // writers are not locked while the delete runs.
        m_->table_state("db:t")->lock_active_writers().writers[""] = std::move(owned);
        m_->apply_segment_deletes(seg(1), kSmDeletesFirstThree, 3, std::nullopt);
        EXPECT_EQ(w.steps, c.steps) << c.buffered;
        EXPECT_EQ(w.buffered, 0u);
        EXPECT_EQ(w.deleted, 3u);
        EXPECT_EQ(w.bitmap, kSmDeletesFirstThree);
        // The install comes after the flushes and marks the metadata dirty again. In the case 0,
        // false nothing else could have set the flag.
        EXPECT_TRUE(w.dirty);
        EXPECT_EQ(deleted_on_disk(seg(1)), 3u);
        // An active segment ends up with a sidecar, where a sealed one loses it.
        EXPECT_TRUE(fs::exists(segment::meta::sidecar_path(seg(1))));
        // Drops the table state so that the next case registers its writer in a fresh one.
        m_->remove_table_state("db", "t");
    }
}

TEST_F(SmDeletesTest, AnActiveWriterThatCannotTakeTheBitmapRefusesBeforeAnyChange) {
    write_segment(seg(1), 10);
    m_->table_state("db:t")->lock_active_writers().writers[""] = std::make_unique<testing::TestSegmentWriter>(seg(1));
    const std::uint64_t epoch = m_->flush_epoch("db", "t");
    try {
        m_->apply_segment_deletes(seg(1), kSmDeletesFirstThree, 3, std::nullopt);
        FAIL() << "applied";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Internal);
    }
    // The footer, the epoch and the event log must all be untouched. A refusal after the footer
    // rewrite would leave deletions on disk that the active writer does not hold.
    EXPECT_EQ(deleted_on_disk(seg(1)), 0u);
    EXPECT_EQ(m_->flush_epoch("db", "t"), epoch);
    EXPECT_TRUE(log_->bitmaps.empty());
}

TEST_F(SmDeletesTest, ADeleteWaitsForTheSealOfItsSegment) {
    write_segment(seg(1), 10);
    auto state = m_->table_state("db:t");
    // The seal is registered on this thread before the delete is called, so the delete cannot slip
    // past before the seal exists.
    state->begin_inflight_seal(seg(1));
    // Taken before the sealer starts, so that its whole sleep lies after it however late this thread runs.
    const auto start = std::chrono::steady_clock::now();
    std::thread sealer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        state->end_inflight_seal(seg(1));
    });
    m_->apply_segment_deletes(seg(1), kSmDeletesFirstThree, 3, std::nullopt);
    // The sealer sleeps 100 ms, and the bound allows 10 ms less as a margin for timing.
    EXPECT_GE(testing::seconds_since(start), 0.09);
    sealer.join();
    EXPECT_EQ(deleted_on_disk(seg(1)), 3u);
}

TEST_F(SmDeletesTest, RetiringPublishesTheTargetAndReportsTheOthers) {
    write_segment(seg(1), 4);
    write_segment(seg(2), 4);
    const fs::path tmp = data_ / "db" / "t" / "seg_00004.dat.merge.tmp.1";
    // Eight rows against four in each source make the merged file recognisable once it stands
    // under the target's name.
    write_segment(tmp, 8);
    const std::uint64_t epoch = m_->flush_epoch("db", "t");
    m_->retire_replaced_segment(tmp, seg(4), {seg(1), seg(2), seg(4)});
    // The target named among the replaced paths is published, not retired.
    EXPECT_EQ(segment::SegmentReader::open(m_->ctx(), seg(4), true).total_rows(), 8u);
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_FALSE(fs::exists(seg(1)));
    EXPECT_FALSE(fs::exists(seg(2)));
    EXPECT_EQ(m_->caches().readers.size(), 1u);  // the target, warmed
    // The whole swap, one segment added and two removed, advances the epoch by a single step.
    EXPECT_EQ(m_->flush_epoch("db", "t"), epoch + 1);
    ASSERT_EQ(log_->replacements.size(), 1u);
    // Events carry bare file names, not paths. Segment 4 was passed among the replaced paths too,
    // yet it appears only as added.
    EXPECT_EQ(log_->replacements[0].added, std::vector<std::string>{"seg_00004.dat"});
    EXPECT_EQ(log_->replacements[0].removed, (std::vector<std::string>{"seg_00001.dat", "seg_00002.dat"}));

    // Onto an existing target: refused, nothing changes.
    write_segment(tmp, 8);
    write_segment(seg(5), 4);
    try {
        m_->retire_replaced_segment(tmp, seg(4), {seg(5)});
        FAIL() << "replaced an existing target";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "segment target already exists: " + seg(4).string());
    }
    EXPECT_TRUE(fs::exists(tmp));
    EXPECT_TRUE(fs::exists(seg(5)));
    EXPECT_THROW(m_->retire_replaced_segment(tmp, "seg_00009.dat", {}), DbError);  // no parent directory
}

TEST_F(SmDeletesTest, CleanupRetiresOnlySegmentsWhoseRowsAreAllDeleted) {
    write_segment(seg(1), 100);
    write_segment(seg(2), 100);
    write_segment(seg(3), 0);
    // A hundred rows need 13 bytes: twelve full ones cover 96 rows and the last holds four. There
    // 0x0f deletes all four, while 0x07 leaves row 99 alive.
    std::vector<std::uint8_t> all(13, 0xff), but_one(13, 0xff);
    all[12] = 0x0f;
    but_one[12] = 0x07;
    m_->apply_segment_deletes(seg(1), all, 100, std::nullopt);
    m_->apply_segment_deletes(seg(2), but_one, 99, std::nullopt);
    const fs::path dir = data_ / "db" / "t";
    EXPECT_EQ(m_->full_delete_cleanup("db", "t", dir), 1u);
    EXPECT_FALSE(fs::exists(seg(1)));
    EXPECT_TRUE(fs::exists(seg(2)));
    // The empty segment has 0 deleted out of 0 rows, so comparing the two counts alone would
    // retire it. It has to stay.
    EXPECT_TRUE(fs::exists(seg(3)));
    EXPECT_EQ(m_->list_sealed_segments("db", "t", dir), (std::vector<fs::path>{seg(2), seg(3)}));

    // Segment 2 now qualifies for retirement as segment 1 did, so the pin set next is the only
    // thing that can keep it.
    m_->apply_segment_deletes(seg(2), all, 100, std::nullopt);
    pins_->pinned = true;  // the storage context's transactions, which every manager has
    log::ScopedCapture capture;
    EXPECT_EQ(m_->full_delete_cleanup("db", "t", dir), 0u);
    EXPECT_TRUE(capture.sink().contains("table pinned by an open transaction, skipping fully-deleted cleanup"));
    EXPECT_TRUE(fs::exists(seg(2)));
}

TEST_F(SmDeletesTest, CleanupWhileAScanPinsTheDirectoryKeepsTheFileUntilTheScanEnds) {
    write_segment(seg(1), 8);
    m_->apply_segment_deletes(seg(1), std::vector<std::uint8_t>{0xff}, 8, std::nullopt);
    const fs::path dir = data_ / "db" / "t";
    {
        // The pin lives to the end of this block. Cleanup still counts the segment as retired, but
        // its file has to remain readable for the scan.
        auto pin = segment::snapshot::pin_directory(m_->ctx(), dir);
        EXPECT_EQ(m_->full_delete_cleanup("db", "t", dir), 1u);
        EXPECT_TRUE(fs::exists(seg(1)));
    }
    // No second cleanup runs in between: releasing the pin is what lets the file go.
    EXPECT_FALSE(fs::exists(seg(1)));
    EXPECT_TRUE(m_->list_sealed_segments("db", "t", dir).empty());
}

}  // namespace
}  // namespace korvel::storage::segment_manager

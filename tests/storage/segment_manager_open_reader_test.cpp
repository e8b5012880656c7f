// Readers opened without the caches: the consistent open of a file an active writer or a seal may still be
// changing, and the choice between it and a mapped open.

#include <thread>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "segdir_test_util.h"
#include "segment_manager_test_util.h"
#include "storage/segment/reader.h"

namespace korvel::storage::segment_manager {
namespace {

using testing::DataDirTest;
using testing::make_manager;
using testing::ManagerOptions;

// An active writer over a real segment of ids: its metadata flush rewrites the file with every row
// encoded so far, so a reader opened after it sees them and one opened before it does not.
class IdFileWriter : public ActiveSegmentWriter {
  public:
    IdFileWriter(fs::path path, std::uint64_t written, std::uint64_t buffered)
        : path_(std::move(path)), written_(written), buffered_(buffered) {
        segment::testing::write_id_segment(path_, 0, written_);
    }
    const fs::path& path() const override { return path_; }
    std::uint64_t bytes_written() const override { return 0; }
    std::uint64_t rows_written() const override { return written_; }
    std::uint64_t rows_buffered() const override { return buffered_; }
    std::span<const std::uint64_t> row_group_rows() const override { return {}; }
    std::size_t meta_row_groups() const override { return 0; }
    std::uint64_t deleted_count() const override { return 0; }
    std::span<const std::uint8_t> delete_bitmap() const override { return {}; }
    bool meta_dirty() const override { return dirty_; }
    Clock::time_point last_flush() const override { return Clock::now(); }

    void flush_pending_rows(segment::SegmentManagerHooks&) override {
        ++row_flushes;
        written_ += buffered_;
        buffered_ = 0;
        dirty_ = true;
    }
    void flush_meta(segment::SegmentManagerHooks& invalidate) override {
        ++meta_flushes;
        segment::testing::write_id_segment(path_, 0, written_);
        dirty_ = false;
        invalidate.invalidate_segment_caches(path_);
    }
    void seal(SegmentManager&, segment::SegmentManagerHooks& invalidate) override {
        flush_pending_rows(invalidate);
        flush_meta(invalidate);
    }

    int row_flushes = 0;
    int meta_flushes = 0;

  private:
    fs::path path_;
    std::uint64_t written_;
    std::uint64_t buffered_;
    bool dirty_ = false;
};

class ConsistentOpen : public DataDirTest {
  protected:
    void SetUp() override {
        DataDirTest::SetUp();
        table_ = data_ / "db" / "t";
        fs::create_directories(table_);
        path_ = table_ / "seg_00001.dat";
    }
    std::shared_ptr<SegmentManager> manager(std::uint64_t timeout_secs = 60) {
        auto m = make_manager(data_, ManagerOptions{.lock_timeout_secs = timeout_secs});
        state_ = m->table_state(SegmentManager::table_key("db", "t"));
        return m;
    }
    IdFileWriter* install_writer(std::uint64_t written, std::uint64_t buffered) {
        auto w = std::make_unique<IdFileWriter>(path_, written, buffered);
        IdFileWriter* raw = w.get();
        state_->lock_active_writers().writers[""] = std::move(w);
        return raw;
    }
    fs::path table_;
    fs::path path_;
    std::shared_ptr<TableState> state_;
};

TEST_F(ConsistentOpen, ActiveSegmentShowsItsBufferedRowsAndIsLeftClean) {
    auto m = manager();
    IdFileWriter* w = install_writer(5, 10);
    segment::SegmentReader r = m->open_segment_reader_consistent(path_);
    EXPECT_EQ(r.total_rows(), 15u);
    EXPECT_EQ(w->rows_buffered(), 0u);
    EXPECT_FALSE(w->meta_dirty());

    // Nothing new: nothing is written.
    segment::SegmentReader again = m->open_segment_reader_consistent(path_);
    EXPECT_EQ(again.total_rows(), 15u);
    EXPECT_EQ(w->row_flushes, 1);
    EXPECT_EQ(w->meta_flushes, 1);
}

TEST_F(ConsistentOpen, UnregisteredTableOpensTheFileAtOnce) {
    auto m = make_manager(data_);
    segment::testing::write_id_segment(path_, 0, 4);
    EXPECT_EQ(m->open_segment_reader_consistent(path_).total_rows(), 4u);
}

TEST_F(ConsistentOpen, PathInFlightWaitsForItsSeal) {
    auto m = manager();
    segment::testing::write_id_segment(path_, 0, 5);
    state_->begin_inflight_seal(path_);
    std::thread sealer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        segment::testing::write_id_segment(path_, 0, 15);
        state_->end_inflight_seal(path_);
    });
    EXPECT_EQ(m->open_segment_reader_consistent(path_).total_rows(), 15u);
    sealer.join();
}

TEST_F(ConsistentOpen, SealOfAnotherSegmentIsNotWaitedFor) {
    // A wait would last the 3 s timeout: a third of it is room enough for a loaded machine.
    auto m = manager(3);
    segment::testing::write_id_segment(path_, 0, 5);
    state_->begin_inflight_seal(table_ / "seg_00002.dat");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m->open_segment_reader_consistent(path_).total_rows(), 5u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST_F(ConsistentOpen, StalledSealIsResourceBusy) {
    auto m = manager(1);
    segment::testing::write_id_segment(path_, 0, 5);
    state_->begin_inflight_seal(path_);
    try {
        m->open_segment_reader_consistent(path_);
        ADD_FAILURE() << "opened a file whose seal never ended";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
        EXPECT_EQ(
            e.message(),
            "in-flight segment seals did not finish within 1000 ms; the sealing disk I/O is stalled or slow");
    }
}

// The writer is detached for sealing after the open looked at the seal list but before it took the
// writer map: the open must wait for that seal rather than read the file the seal is still writing.
TEST_F(ConsistentOpen, DetachRightBeforeTheWriterLookupWaitsForTheSeal) {
    auto m = manager();
    install_writer(5, 10);
    std::unique_ptr<ActiveSegmentWriter> detached;
    std::optional<std::uint64_t> seen;
    std::thread opener;
    {
        TableState::LockedWriters w = state_->lock_active_writers();
        opener = std::thread([&] { seen = m->open_segment_reader_consistent(path_).total_rows(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        detached = std::move(w.writers[""]);
        w.writers.erase("");
        state_->begin_inflight_seal(path_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    detached->seal(*m, *m);
    state_->end_inflight_seal(path_);
    opener.join();
    EXPECT_EQ(seen, 15u);
}

TEST_F(ConsistentOpen, FlushErrorPassesThroughAndOpensNothing) {
    auto m = manager();
    // A writer whose flush fails: the test writer of the shared helpers over the same path.
    auto w = std::make_unique<testing::TestSegmentWriter>(path_);
    w->buffered = 3;
    w->fail_with = DbError::storage("disk full");
    state_->lock_active_writers().writers[""] = std::move(w);
    try {
        m->open_segment_reader_consistent(path_);
        ADD_FAILURE() << "opened after a failed flush";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "disk full");
    }
}

// Whatever the file's kind, a reader reads its chunks below the data end it found at open: bytes
// appended to the file later do not reach it.
TEST_F(ConsistentOpen, UncachedOpenReadsChunksBelowTheDataEndFoundAtOpen) {
    struct Case {
        const char* name;
        std::uint64_t min_seal_bytes;
        bool active;
    } cases[] = {{"below minimum", 1u << 20, false}, {"active", 0, true}, {"sealed at minimum", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        segment::StorageContext::Parts parts = segment::StorageContext::standalone_parts();
        auto m = SegmentManager::create(segment::StorageContext::create(std::move(parts)), data_,
                                        SegmentSizing{.min_seal_bytes = c.min_seal_bytes});
        state_ = m->table_state(SegmentManager::table_key("db", "t"));
        state_->lock_active_writers().writers.clear();
        if (c.active) {
            install_writer(6, 0);
        } else {
            segment::testing::write_id_segment(path_, 0, 6);
        }
        segment::SegmentReader r = m->open_segment_reader(path_);
        EXPECT_EQ(r.total_rows(), 6u);
        const std::uint64_t data_end = r.data_end();
        {
            platform::File f = platform::FileLayer().open(path_, platform::OpenMode::WriteExisting);
            const std::vector<std::uint8_t> junk(4096, 0xA5);
            f.pwrite_all(junk, f.size());
        }
        EXPECT_EQ(r.data_end(), data_end);
        std::uint64_t rows = 0;
        for (std::size_t g = 0; g < r.row_group_count(); ++g) rows += r.read_all_columns(g).num_rows();
        EXPECT_EQ(rows, 6u);
        state_->lock_active_writers().writers.clear();
    }
}

}  // namespace
}  // namespace korvel::storage::segment_manager

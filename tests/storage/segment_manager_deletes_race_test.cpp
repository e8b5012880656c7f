// Readers and seals beside a DELETE's in-place footer rewrite: opens that meet the rewrite, readers opened
// before an invalidation and cached after it, and seals that detach while the delete decides its path.

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "segment_manager_test_util.h"
#include "segment_test_util.h"
#include "storage/segment/delete_bitmap.h"
#include "storage/segment/delete_journal.h"
#include "storage/segment/footer_ext.h"
#include "storage/segment/meta.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/segment_deletes.h"
#include "storage/segment_manager/table_state.h"
#include "support/bounded_wait.h"

namespace korvel::storage::segment_manager {
namespace {

using testing::DataDirTest;
using types::ColumnDef;
using types::DataType;
namespace segtest = segment::test;

// An active writer over an existing file that takes delete bitmaps and counts its flushes.
class RaceWriter : public ActiveSegmentWriter, public DeleteBitmapInstall {
  public:
    explicit RaceWriter(fs::path path) : path_(std::move(path)) {}
    const fs::path& path() const override { return path_; }
    std::uint64_t bytes_written() const override { return 0; }
    std::uint64_t rows_written() const override { return 10; }
    std::uint64_t rows_buffered() const override { return 0; }
    // One group of its ten rows, described by the file's metadata: nothing unseen.
    std::span<const std::uint64_t> row_group_rows() const override { return groups_; }
    std::size_t meta_row_groups() const override { return 1; }
    std::uint64_t deleted_count() const override { return deleted; }
    std::span<const std::uint8_t> delete_bitmap() const override { return bitmap; }
    bool meta_dirty() const override { return dirty; }
    Clock::time_point last_flush() const override { return {}; }
    void flush_meta(segment::SegmentManagerHooks&) override { dirty = false; }
    void flush_pending_rows(segment::SegmentManagerHooks&) override {}
    void seal(SegmentManager&, segment::SegmentManagerHooks&) override {}
    void install_delete_bitmap(std::span<const std::uint8_t> b, std::uint64_t d) override {
        bitmap.assign(b.begin(), b.end());
        deleted = d;
        dirty = true;
    }

    std::uint64_t deleted = 0;
    bool dirty = false;
    std::vector<std::uint8_t> bitmap;

  private:
    fs::path path_;
    std::uint64_t groups_[1] = {10};
};

class SmDeletesRaceTest : public DataDirTest {
  protected:
    void SetUp() override {
        DataDirTest::SetUp();
        testing::ManagerOptions o;
        o.faults = faults_;
        m_ = testing::make_manager(data_, o);
    }
    fs::path seg(int n) const {
        char name[32];
        std::snprintf(name, sizeof name, "seg_%05d.dat", n);
        return data_ / "db" / "t" / name;
    }
    void write_segment(const fs::path& path, std::size_t rows) {
        fs::create_directories(path.parent_path());
        const std::vector<ColumnDef> cols = {ColumnDef::make("a", DataType::Int64)};
        auto w = segment::SegmentWriter::create(m_->ctx(), path, cols, 64, {}, 1);
        w.append_batch(segtest::batch(cols, {segtest::int64_range(0, rows)}));
        std::move(w).seal({}, 0);
    }
    std::uint64_t deleted_on_disk(const fs::path& path) {
        return segment::SegmentReader::open(m_->ctx(), path, true).deleted_count();
    }

    std::shared_ptr<platform::FaultInjector> faults_ = std::make_shared<platform::FaultInjector>();
    std::shared_ptr<SegmentManager> m_;
};

// The first `n` rows deleted.
std::vector<std::uint8_t> first_rows(std::uint64_t n, std::uint64_t rows) {
    std::vector<std::uint8_t> bitmap((rows + 7) / 8, 0);
    for (std::uint64_t r = 0; r < n; ++r) bitmap[r / 8] |= static_cast<std::uint8_t>(1u << (r % 8));
    return bitmap;
}

std::uint64_t set_bits(const std::vector<std::uint8_t>& bitmap) {
    std::uint64_t n = 0;
    for (std::uint8_t b : bitmap) n += static_cast<std::uint64_t>(std::popcount(b));
    return n;
}

// Eight threads open readers of one segment, through the cache and past it, mapped and read whole, while
// a thousand deletes rewrite its footer: no open fails, and each reader shows a bitmap at least as new as
// the last delete finished before it was asked for.
TEST_F(SmDeletesRaceTest, ReadersBesideFooterRewritesSeeAWholeFooterNoOlderThanTheirStart) {
    constexpr std::uint64_t kRows = 1200;
    constexpr std::uint64_t kDeletes = 1000;
    write_segment(seg(1), kRows);
    std::atomic<std::uint64_t> finished{0};
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> opens{0};
    std::mutex mu;
    std::vector<std::string> failures;
    const auto fail = [&](std::string what) {
        std::lock_guard lock(mu);
        if (failures.size() < 10) failures.push_back(std::move(what));
    };
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            for (std::uint64_t i = 0; !done.load(); ++i) {
                const std::uint64_t floor = finished.load();
                try {
                    std::shared_ptr<const segment::SegmentReader> r;
                    switch ((i + t) % 3) {
                        case 0: r = m_->cached_segment_reader(seg(1)); break;
                        case 1:
                            r = std::make_shared<segment::SegmentReader>(
                                segment::SegmentReader::open(m_->ctx(), seg(1), true));
                            break;
                        default:
                            r = std::make_shared<segment::SegmentReader>(
                                segment::SegmentReader::open(m_->ctx(), seg(1), false));
                            (void)r->row_group(r->row_group_count() - 1);
                            break;
                    }
                    opens.fetch_add(1);
                    if (r->deleted_count() < floor) {
                        fail("reader shows " + std::to_string(r->deleted_count()) + " deletes after " +
                             std::to_string(floor) + " finished");
                    }
                    if (set_bits(r->delete_bitmap()) != r->deleted_count()) fail("bitmap and count disagree");
                } catch (const DbError& e) {
                    fail(e.display());
                }
            }
        });
    }
    for (std::uint64_t i = 1; i <= kDeletes; ++i) {
        m_->apply_segment_deletes(seg(1), first_rows(i, kRows), i, std::nullopt);
        finished.store(i);
    }
    done.store(true);
    for (std::thread& r : readers) r.join();
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_GT(opens.load(), kDeletes);
    EXPECT_EQ(m_->cached_segment_reader(seg(1))->deleted_count(), kDeletes);
}

// A reader waits for a delete's footer rewrite only while the file is torn: not while the delete syncs
// its journal, nor while it syncs the rewritten footer, which it sees whole.
TEST_F(SmDeletesRaceTest, AReaderBesideADeleteWaitsForNoSync) {
    write_segment(seg(1), 10);
    std::atomic<std::thread::id> deleter;
    struct Seen {
        bool opened = false;
        std::uint64_t deleted = 99;
    };
    std::vector<std::pair<std::string, Seen>> seen;
    std::vector<std::future<std::uint64_t>> late;  // opens still waiting, joined once the delete ends
    faults_->on_call([&](platform::FileOp op, const fs::path& p) {
        if (std::this_thread::get_id() != deleter.load() || op != platform::FileOp::Sync) return;
        if (!p.filename().string().starts_with(seg(1).filename().string())) return;  // the segment or its journal
        auto open = std::async(std::launch::async, [&] {
            return segment::SegmentReader::open(m_->ctx(), seg(1), true).deleted_count();
        });
        // Far more than an open takes; a reader that waits for the delete never gets there.
        Seen s;
        s.opened = open.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        if (s.opened) s.deleted = open.get();
        seen.emplace_back(p.filename().string(), s);
        if (!s.opened) late.push_back(std::move(open));
    });
    deleter.store(std::this_thread::get_id());
    m_->apply_segment_deletes(seg(1), first_rows(3, 10), 3, std::nullopt);
    faults_->on_call(nullptr);
    for (auto& f : late) (void)korvel::test::ready_within(f, "a late segment open to finish");
    ASSERT_EQ(seen.size(), 2u);  // the journal's sync, then the segment's
    for (const auto& [file, s] : seen) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(s.opened);
    }
    EXPECT_EQ(seen[0].second.deleted, 0u);  // before the rewrite
    EXPECT_EQ(seen[1].second.deleted, 3u);  // rewritten, not yet synced
}

// A rewrite whose attempts fail keeps readers out while the file is torn, between attempts too, and takes
// the guard again for an attempt after one that failed at its sync: every reader sees a whole footer.
TEST_F(SmDeletesRaceTest, ARetriedRewriteKeepsReadersOutOfTheTornFileOnly) {
    write_segment(seg(1), 10);
    const segment::EmbeddedFooter old = segment::reader::read_embedded_footer_bytes(m_->ctx(), seg(1));
    const std::vector<std::uint8_t> footer =
        segment::footer_ext::replace_delete_section(old.footer, 3, first_rows(3, 10));
    // The first attempt fails with half its footer written, the second at its sync; the third succeeds.
    faults_->add({platform::FileOp::Write, EAGAIN, seg(1).filename().string(), 1, 1});
    faults_->add({platform::FileOp::Sync, EAGAIN, seg(1).filename().string(), 0, 1});
    struct Look {
        std::string when;
        bool torn;  // the file is cut, or the attempt before failed with it cut
        bool waited;
        std::future<std::uint64_t> open;
    };
    std::vector<Look> looks;
    const auto look = [&](std::string when, bool torn) {
        auto open = std::async(std::launch::async, [&] {
            return segment::SegmentReader::open(m_->ctx(), seg(1), true).deleted_count();
        });
        // Far more than an open of ten rows takes: one that does not wait for the rewrite gets there.
        const bool waited = open.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
        looks.push_back({std::move(when), torn, waited, std::move(open)});
    };
    const std::thread::id writer = std::this_thread::get_id();
    int attempt = 0;
    faults_->on_call([&](platform::FileOp op, const fs::path& p) {
        if (std::this_thread::get_id() != writer || p != seg(1)) return;
        if (op == platform::FileOp::Truncate) ++attempt;
        if (op == platform::FileOp::Truncate || op == platform::FileOp::Write)
            look("attempt " + std::to_string(attempt) + (op == platform::FileOp::Write ? " write" : " cut"), true);
    });
    segment::reader::RewriteRetry retry;
    retry.sleep = [&](std::chrono::milliseconds) {
        look("after attempt " + std::to_string(attempt), attempt == 1);
    };
    segment::reader::rewrite_footer(m_->ctx(), seg(1), old.footer_offset, footer, retry);
    faults_->on_call(nullptr);
    EXPECT_EQ(attempt, 3);
    for (Look& l : looks) {
        SCOPED_TRACE(l.when);
        EXPECT_EQ(l.waited, l.torn);
        try {
            EXPECT_EQ(l.open.get(), 3u);  // every one ends after the new footer is whole
        } catch (const DbError& e) {
            ADD_FAILURE() << e.display();
        }
    }
}

// A reader that opened the file before a delete and reaches the cache after the delete's invalidation is
// handed out, not cached: the next caller opens the new footer.
TEST_F(SmDeletesRaceTest, AReaderOpenedBeforeAnInvalidationIsNotCachedAfterIt) {
    write_segment(seg(1), 10);
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, release = false;
    std::atomic<std::thread::id> reader_thread;
    bool opened = false;
    faults_->on_call([&](platform::FileOp op, const fs::path& p) {
        if (std::this_thread::get_id() != reader_thread.load() || p != seg(1)) return;
        if (op == platform::FileOp::Open) opened = true;
        // The first look-up after the open: the reader is built and about to go into the cache.
        if (op == platform::FileOp::Stat && opened) {
            std::unique_lock lock(mu);
            held = true;
            cv.notify_all();
            (void)korvel::test::wait_on(
                cv, lock, [&] { return release; }, "the test to release the held reader");
            opened = false;
        }
    });
    std::uint64_t stale_count = 99;
    std::thread reader([&] {
        reader_thread.store(std::this_thread::get_id());
        stale_count = m_->cached_segment_reader(seg(1))->deleted_count();
    });
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
    }
    m_->apply_segment_deletes(seg(1), first_rows(3, 10), 3, std::nullopt);
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    reader.join();
    faults_->on_call(nullptr);
    EXPECT_EQ(stale_count, 0u);  // it opened before the delete
    EXPECT_EQ(m_->cached_segment_reader(seg(1))->deleted_count(), 3u);
}

// The same for an active segment, whose reader opens under the writers' mutex: a flush or a delete of its
// writer invalidates the key once the open let the mutex go, and the reader must not go into the cache
// after that (a clean writer would have it served). The invalidation comes while the open waits here.
TEST_F(SmDeletesRaceTest, AnActiveSegmentsReaderOpenedBeforeAnInvalidationIsNotCachedAfterIt) {
    write_segment(seg(1), 10);
    m_->table_state("db:t")->lock_active_writers().writers[""] = std::make_unique<RaceWriter>(seg(1));
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, release = false;
    std::atomic<std::thread::id> reader_thread;
    faults_->on_call([&](platform::FileOp op, const fs::path& p) {
        if (std::this_thread::get_id() != reader_thread.load() || p != seg(1) || op != platform::FileOp::Open) return;
        std::unique_lock lock(mu);
        if (held) return;
        held = true;
        cv.notify_all();
        (void)korvel::test::wait_on(
            cv, lock, [&] { return release; }, "the test to release the held reader");
    });
    std::shared_ptr<const segment::SegmentReader> opened;
    std::thread reader([&] {
        reader_thread.store(std::this_thread::get_id());
        opened = m_->cached_segment_reader(seg(1));
    });
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
    }
    m_->invalidate_segment_caches(seg(1));
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    reader.join();
    faults_->on_call(nullptr);
    ASSERT_TRUE(opened);
    EXPECT_NE(m_->cached_segment_reader(seg(1)), opened);
    // Opened with nothing in between, it is kept.
    const auto kept = m_->cached_segment_reader(seg(1));
    EXPECT_EQ(m_->cached_segment_reader(seg(1)), kept);
}

// A seal that detaches its writer after the delete looked for in-flight seals but before it took the
// writers' mutex: the delete must wait for that seal, whose final footer would otherwise overwrite the
// rewritten one (the deletes lost).
TEST_F(SmDeletesRaceTest, ASealDetachingWhileTheDeleteDecidesIsWaitedFor) {
    write_segment(seg(1), 10);
    const segment::EmbeddedFooter sealed = segment::reader::read_embedded_footer_bytes(m_->ctx(), seg(1));
    std::shared_ptr<TableState> state = m_->table_state("db:t");
    state->lock_active_writers().writers[""] = std::make_unique<RaceWriter>(seg(1));
    std::future<void> deleting;
    {
        TableState::LockedWriters w = state->lock_active_writers();
        deleting = std::async(std::launch::async,
                              [&] { m_->apply_segment_deletes(seg(1), first_rows(3, 10), 3, std::nullopt); });
        // Let the delete pass its first look at the seals and wait for this mutex.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        w.writers.erase("");
        state->begin_inflight_seal(seg(1));
    }
    // A delete that did not wait finishes now; one that waits does not before the seal ends.
    const bool finished_early = deleting.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready;
    // The seal writes the footer it holds, without the delete, and ends.
    segment::reader::rewrite_footer(m_->ctx(), seg(1), sealed.footer_offset, sealed.footer);
    state->end_inflight_seal(seg(1));
    deleting.get();
    EXPECT_FALSE(finished_early);
    EXPECT_EQ(deleted_on_disk(seg(1)), 3u);
}

// A listing that meets a live delete's journal waits for the delete instead of taking the journal for a
// crash's leftover: it neither removes it under the rewrite nor fails when the delete removed it first.
TEST_F(SmDeletesRaceTest, AListingBesideALiveDeleteLeavesItsJournalAlone) {
    write_segment(seg(1), 10);
    const fs::path journal = segment::delete_journal_path(seg(1));
    std::future<std::vector<fs::path>> listing;
    bool journal_kept = false;
    faults_->on_crash_point([&](std::string_view step) {
        if (step != "delete.after_journal") return;
        listing = std::async(std::launch::async,
                             [&] { return segment::snapshot::list_segments(m_->ctx(), seg(1).parent_path()); });
        (void)listing.wait_for(std::chrono::milliseconds(300));
        journal_kept = fs::exists(journal);
    });
    m_->apply_segment_deletes(seg(1), first_rows(3, 10), 3, std::nullopt);
    faults_->on_crash_point(nullptr);
    EXPECT_TRUE(journal_kept);
    EXPECT_EQ(listing.get(), std::vector<fs::path>{seg(1)});
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(deleted_on_disk(seg(1)), 3u);
}

// A writer kept after a failed seal is sealed again later from what it holds: the delete gives it the
// bitmap, as it does an active writer.
TEST_F(SmDeletesRaceTest, AWriterKeptAfterAFailedSealTakesTheBitmap) {
    write_segment(seg(1), 10);
    std::shared_ptr<TableState> state = m_->table_state("db:t");
    auto owned = std::make_unique<RaceWriter>(seg(1));
    RaceWriter& w = *owned;
    {
        TableState::LockedWriters locked = state->lock_active_writers();
        state->failed_seals(locked).push_back({"", std::move(owned)});
    }
    m_->apply_segment_deletes(seg(1), first_rows(3, 10), 3, std::nullopt);
    EXPECT_EQ(w.deleted, 3u);
    EXPECT_EQ(w.bitmap, first_rows(3, 10));
    EXPECT_EQ(deleted_on_disk(seg(1)), 3u);
}

}  // namespace
}  // namespace korvel::storage::segment_manager

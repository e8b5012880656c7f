// The periodic flush: which writers a pass writes out, PAUSE and RESUME, a failing pass, and the thread's
// start and bounded stop.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log.h"
#include "segment_manager_test_util.h"
#include "storage/segment_manager/table_state.h"

namespace korvel::storage::segment_manager {
namespace {

using testing::DataDirTest;
using testing::TestSegmentWriter;
using testing::WriterLog;
using namespace std::chrono_literals;
namespace log = common::log;

// Puts test writers straight into the tables' active writer maps, so a pass can be run against
// chosen ages and row counts without real segments. The map owns each writer; the reference handed
// back is valid while the entry stays there.
class SmFlushThreadTest : public DataDirTest {
  protected:
    TestSegmentWriter& writer(const std::string& table, std::chrono::milliseconds age, std::uint64_t buffered,
                              bool dirty) {
        auto w = std::make_unique<TestSegmentWriter>(data_ / "db" / table / "seg_00001.dat", log_);
        w->buffered = buffered;
        w->dirty = dirty;
        // The age is made by setting the last flush back in time, so no test has to sleep for five
        // seconds.
        w->flushed_at = ActiveSegmentWriter::Clock::now() - age;
        // Taken before the move. Moving the unique_ptr leaves the object where it is, so the
        // reference still holds afterwards.
        TestSegmentWriter& ref = *w;
        m_->table_state("db:" + table)->lock_active_writers().writers[""] = std::move(w);
        return ref;
    }

    std::shared_ptr<WriterLog> log_ = std::make_shared<WriterLog>();
    std::shared_ptr<SegmentManager> m_ = testing::make_manager(data_ / "unused");
};

TEST_F(SmFlushThreadTest, APassWritesWritersLastFlushedAtLeastFiveSecondsAgo) {
    struct Case {
        const char* table;
        std::chrono::milliseconds age;
        std::uint64_t buffered;
        bool dirty;
        std::uint64_t groups_after;
        bool dirty_after;
    };
    // Exactly 5000ms is already old enough, and 4000ms leaves a second of slack for a slow
    // machine. A writer with no rows but dirty metadata gets a metadata flush alone, and one with
    // neither is left untouched.
    const Case cases[] = {
        {"young", 4000ms, 6, false, 0, false},  // waits for the next pass
        {"old", 5000ms, 6, false, 1, false},    // rows written, then the metadata
        {"meta_only", 9000ms, 0, true, 0, false},
        {"clean", 9000ms, 0, false, 0, false},
    };
    std::vector<TestSegmentWriter*> ws;
    for (const Case& c : cases) ws.push_back(&writer(c.table, c.age, c.buffered, c.dirty));
    // Counts rows, not writers: old gives 6, and meta_only adds nothing. Since young also holds 6,
    // its buffer is checked separately below.
    EXPECT_EQ(m_->flush_dirty_active_segments(), 6u);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(ws[i]->groups.size(), cases[i].groups_after) << cases[i].table;
        EXPECT_EQ(ws[i]->dirty, cases[i].dirty_after) << cases[i].table;
    }
    EXPECT_EQ(ws[0]->buffered, 6u);
    // One metadata flush for old after its rows, and one for meta_only.
    EXPECT_EQ(log_->meta_flushes.load(), 2);
}

TEST_F(SmFlushThreadTest, PausedPassesFlushNothingUntilResumed) {
    TestSegmentWriter& w = writer("t", 6000ms, 4, false);
    auto stop = m_->flush_stop();
    log::ScopedCapture capture;
    m_->pause_flush_thread();
    EXPECT_TRUE(capture.sink().contains("flush thread paused"));
    // Ticks run on the test's own thread, so the number of passes is exact. Each of the three must
    // log one skip and leave the four rows buffered.
    for (int pass = 0; pass < 3; ++pass) SegmentManager::periodic_flush_tick(stop, m_->flush_paused(), m_, 1ms);
    EXPECT_EQ(w.buffered, 4u);
    int skipped = 0;
    for (const log::Event& e : capture.sink().events())
        skipped += e.message == "flush thread paused, skipping periodic check";
    EXPECT_EQ(skipped, 3);
    m_->resume_flush_thread();
    EXPECT_TRUE(capture.sink().contains("flush thread resumed"));
    SegmentManager::periodic_flush_tick(stop, m_->flush_paused(), m_, 1ms);
    EXPECT_EQ(w.buffered, 0u);
}

TEST_F(SmFlushThreadTest, AFailingWriterEndsThePassWithOneWarning) {
    TestSegmentWriter& w = writer("t", 6000ms, 4, false);
    w.fail_with = DbError::io_errno(5);
    log::ScopedCapture capture;
    // The tick has to catch the writer's error itself, since on the real thread nothing above it
    // could. The rows stay buffered, so a later pass can try them again.
    SegmentManager::periodic_flush_tick(m_->flush_stop(), m_->flush_paused(), m_, 1ms);
    int warnings = 0;
    for (const log::Event& e : capture.sink().events()) warnings += e.message == "periodic flush check failed";
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(w.buffered, 4u);
}

TEST_F(SmFlushThreadTest, TheThreadStopsWithinItsSleepStep) {
    SegmentManager::spawn_flush_thread(m_);
    SegmentManager::spawn_flush_thread(m_);  // once only
    const auto start = std::chrono::steady_clock::now();
    m_->stop_flush_thread();
    // The bound fails a stop that waits out a long flush interval instead of noticing the flag
    // between short sleeps.
    EXPECT_LT(testing::seconds_since(start), 2.0);
    EXPECT_TRUE(m_->flush_stop()->load());
    m_->stop_flush_thread();  // nothing left to stop
}

}  // namespace
}  // namespace korvel::storage::segment_manager

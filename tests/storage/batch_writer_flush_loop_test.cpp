// The worker's queued flushes and retries, and the flush thread's passes: spill and flush under memory
// pressure, the tail-file bound and the periodic cycle.

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "batch_writer_test_util.h"
#include "storage/durable_tail/generations.h"
#include "support/bounded_wait.h"

namespace korvel::storage::batch_writer::testing {
namespace {

using namespace std::chrono_literals;

// Fails every group write while `fail` is set.
class FlushLoopFailingTargets : public FlushGroupTargets {
  public:
    explicit FlushLoopFailingTargets(std::shared_ptr<FlushGroupTargets> inner) : inner_(std::move(inner)) {}
    std::atomic<bool> fail{true};

    std::optional<std::string> active_segment_for_flush(std::string_view d, std::string_view t, std::string_view p,
                                                        const RecordBatch& b, std::uint64_t n) override {
        if (fail) throw DbError::storage("segment write failed");
        return inner_->active_segment_for_flush(d, t, p, b, n);
    }
    GroupAppendOutcome append_group_to_active_segment(std::string_view d, std::string_view t, std::string_view p,
                                                      const RecordBatch& b, const MemberIntentWriter& w,
                                                      std::span<const MemtablePtr> m, bool& reached) override {
        return inner_->append_group_to_active_segment(d, t, p, b, w, m, reached);
    }
    void write_group_segment(std::string_view d, std::string_view t, const fs::path& path,
                             const RecordBatch& b) override {
        if (fail) throw DbError::storage("segment write failed");
        inner_->write_group_segment(d, t, path, b);
    }
    void publish_group_segment(std::string_view d, std::string_view t, const fs::path& temp, const fs::path& final_path,
                               std::span<const MemtablePtr> m, bool& reached) override {
        inner_->publish_group_segment(d, t, temp, final_path, m, reached);
    }

  private:
    std::shared_ptr<FlushGroupTargets> inner_;
};

class BatchWriterFlushLoopTest : public BatchWriterFixture {
  protected:
    // The batch writer's parts over a store of their own, so its own threads never see these memtables;
    // with a zero age every memtable is due for the periodic pass.
    FlushParts private_parts() {
        FlushParts p = bw_->parts();
        p.memtables = memtable::MemtableStore::create(8192, 0, 8191, 0);
        return p;
    }
    MemtablePtr add_memtable(const FlushParts& p, const RecordBatch& rows, const std::string& partition = "") {
        MemtablePtr m = p.memtables->get_or_create("db", "t", partition, rows.schema().columns, 0);
        m->append(ctx(), rows);
        return m;
    }
    // Files of a memtable nobody holds, so no flush takes them away.
    void add_stray_tail_files(std::size_t n, std::string_view kind) {
        const fs::path dir = table_ / "memtable_tail";
        fs::create_directories(dir);
        const segment::MemtableId stray{0xab, 0xcd, 0x01};
        for (std::size_t i = 0; i < n; ++i) {
            std::ofstream(dir / (durable_tail::file_base(stray, durable_tail::api::next_unique()) + "." +
                                 std::string(kind)));
        }
    }
    // Runs the flush thread's loop until `done` holds or `run` has passed, then stops it. What the loop
    // must do is waited for rather than given a fixed time, which a loaded machine may not keep.
    void run_flush_thread(const FlushParts& p, std::uint64_t cycle_ticks, std::uint64_t limit,
                          std::uint64_t spill_min_age, std::chrono::milliseconds run,
                          const std::function<bool()>& done = {}) {
        auto stop = std::make_shared<std::atomic<bool>>(false);
        std::thread t([&] { BatchWriter::flush_thread_loop(stop, p, cycle_ticks, limit, spill_min_age, true, 10ms); });
        const auto deadline = std::chrono::steady_clock::now() + run;
        while (std::chrono::steady_clock::now() < deadline && !(done && done())) std::this_thread::sleep_for(5ms);
        stop->store(true);
        t.join();
    }
};

TEST_F(BatchWriterFlushLoopTest, QueuedFlushTakesOnlyLargeMemtables) {
    start();
    insert_durable(mt_rows(0, 5), "a");
    insert_durable(mt_rows(100, 3), "b");
    EXPECT_FALSE(BatchWriter::flush_queued_table(bw_->parts(), 10, "db", "t"));
    EXPECT_TRUE(segment_files().empty());
    EXPECT_EQ(live_memtables().size(), 2u);

    insert_durable(mt_rows(5, 7), "a");
    EXPECT_FALSE(BatchWriter::flush_queued_table(bw_->parts(), 10, "db", "t"));
    EXPECT_EQ(segment_values().size(), 12u);
    ASSERT_EQ(live_memtables().size(), 1u);
    EXPECT_EQ(live_memtables().front()->partition(), "b");
}

// A table that keeps failing must not be retried back to back while inserts are idle; once its flush
// works again a retry brings its rows into segments.
TEST_F(BatchWriterFlushLoopTest, FailingTableIsRetriedOncePerIdleReceive) {
    BatchWriterConfig config;
    config.flush_rows = 10;
    start(config);
    auto failing = std::make_shared<FlushLoopFailingTargets>(make_direct_flush_targets(manager_));
    bw_->shutdown();
    bw_ = BatchWriter::create(config, manager_, nullptr, failing);
    const auto window_start = std::chrono::steady_clock::now();
    insert_durable(mt_rows(0, 10));
    const auto failures = [&] { return sink_->find_all("failed to flush memtables for db.t").size(); };
    ASSERT_TRUE(korvel::test::wait_until([&] { return failures() >= 1; }, "a first failed flush"));
    // Retried back to back, the table would fail hundreds of times in this window; a loaded machine only
    // lowers the count.
    std::this_thread::sleep_until(window_start + 2500ms);
    EXPECT_LE(failures(), 4u);
    failing->fail = false;
    ASSERT_TRUE(korvel::test::wait_until([&] { return !segment_files().empty(); }, "the retried flush's segment"));
    EXPECT_EQ(segment_values().size(), 10u);
}

TEST_F(BatchWriterFlushLoopTest, SpillStopsAtEightyPercentOfTheLimit) {
    start();
    for (int i = 0; i < 6; ++i) insert_durable(mt_rows(i * 100, 40), "p" + std::to_string(i));
    ASSERT_GT(resident_bytes(*bw_->memtables()), 1000u);
    const std::uint64_t spilled = BatchWriter::spill_memtables_for_pressure(bw_->parts(), 1000, 0);
    EXPECT_GE(spilled, 1u);
    EXPECT_LE(resident_bytes(*bw_->memtables()), 800u);
    std::size_t still_resident = 0;
    for (const MemtablePtr& m : live_memtables()) still_resident += m->is_spilled() ? 0 : 1;
    EXPECT_EQ(still_resident + spilled, 6u);
    EXPECT_GE(still_resident, 1u);
}

TEST_F(BatchWriterFlushLoopTest, YoungMemtablesUnderPressureAreFlushedNotSpilled) {
    start();
    FlushParts p = private_parts();
    MemtablePtr m = add_memtable(p, mt_rows(0, 20));
    run_flush_thread(p, 1000, 1, 60, 30s, [&] { return m->state() == memtable::MemtableState::Flushed; });
    EXPECT_FALSE(sink_->find("memory pressure relieved by spilling memtables to durable tails"));
    EXPECT_EQ(segment_values().size(), 20u);
}

TEST_F(BatchWriterFlushLoopTest, StopDuringTheCycleSkipsThePeriodicPass) {
    struct Case {
        std::uint64_t cycle_ticks;
        bool periodic_runs;
    };
    start();
    for (const Case& c : {Case{1000, false}, Case{2, true}}) {
        SCOPED_TRACE(c.cycle_ticks);
        FlushParts p = private_parts();
        MemtablePtr m = add_memtable(p, mt_rows(0, 5));
        // A 10 s cycle is not over after 200 ms; a 20 ms one is waited for.
        if (c.periodic_runs) {
            run_flush_thread(p, c.cycle_ticks, std::uint64_t{1} << 40, 60, 30s,
                             [&] { return m->state() == memtable::MemtableState::Flushed; });
        } else {
            run_flush_thread(p, c.cycle_ticks, std::uint64_t{1} << 40, 60, 200ms);
        }
        EXPECT_EQ(m->state() == memtable::MemtableState::Flushed, c.periodic_runs);
    }
}

TEST_F(BatchWriterFlushLoopTest, TailFileBoundForcesAFlushAtTheLimit) {
    struct Case {
        std::size_t stray;
        std::uint64_t forced;
    };
    start();
    for (const Case& c : {Case{255, 0}, Case{256, 1}}) {
        SCOPED_TRACE(c.stray);
        fs::remove_all(table_ / "memtable_tail");
        add_stray_tail_files(c.stray, "tail");
        FlushParts p = private_parts();
        MemtablePtr m = add_memtable(p, mt_rows(0, 5));
        EXPECT_EQ(BatchWriter::force_flush_for_tail_files(p, 256), c.forced);
        EXPECT_EQ(m->state() == memtable::MemtableState::Flushed, c.forced == 1);
    }
    auto info = sink_->find_all("forced memtable flush to bound durable tail file count");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(bw_field(info.front(), "file_count"), "256");
    EXPECT_EQ(bw_field(info.front(), "max_files_per_table"), "256");
}

TEST_F(BatchWriterFlushLoopTest, UnreclaimedTailFilesWarnWithTheirKinds) {
    start();
    add_stray_tail_files(250, "tail");
    add_stray_tail_files(50, "del");
    add_stray_tail_files(7, "clear");
    FlushParts p = private_parts();
    add_memtable(p, mt_rows(0, 5));
    EXPECT_EQ(BatchWriter::force_flush_for_tail_files(p, 256), 1u);
    auto warn = sink_->find(
        "forced flush did not reclaim durable tail generations; generation kinds identify the appending subsystem");
    ASSERT_TRUE(warn);
    EXPECT_EQ(bw_field(*warn, "remaining"), "300");
    EXPECT_EQ(bw_field(*warn, "histogram"), "tail=250,clear=7,flush=0,del=50,upd=0");
}

}  // namespace
}  // namespace korvel::storage::batch_writer::testing

#include "common/exec_permits.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/config/engine_settings.h"
#include "common/exec_pool.h"
#include "platform/fault.h"
#include "scan_segment_test_util.h"
#include "sql/execution/scan/executor.h"
#include "sql/execution/scan/executor_parallel.h"
#include "sql/execution/scan/read_plan.h"
#include "storage/compaction/compactor.h"
#include "storage/compaction/records.h"

namespace korvel::sql::execution::scan {
namespace {

using namespace testing;
using common::ExecPermits;

// With every permit taken, the next waits until one comes back; a permit outlives a reset that replaced its
// semaphore.
TEST(ExecPermits, APermitWaitsWhileNoneIsFree) {
    ExecPermits::reset_for_testing(1, 0);
    EXPECT_EQ(ExecPermits::cpu_permits(), 1u);
    EXPECT_EQ(ExecPermits::io_permits(), 1u);  // 0 counts as 1
    std::optional<ExecPermits::Permit> first(ExecPermits::cpu());
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        ExecPermits::Permit p = ExecPermits::cpu();
        taken.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(taken.load());
    first.reset();
    waiter.join();
    EXPECT_TRUE(taken.load());
    ExecPermits::Permit io = ExecPermits::io();  // a semaphore of its own
    ExecPermits::reset_for_testing(common::config::buffer_settings().global_cpu_permits,
                                   common::config::buffer_settings().global_io_permits);
}

// The permit counts for the test's length; the installed ones after.
class EpPermits {
  public:
    EpPermits(std::uint64_t cpu, std::uint64_t io) { ExecPermits::reset_for_testing(cpu, io); }
    ~EpPermits() {
        const common::config::ExecutionLimits l = common::config::buffer_settings();
        ExecPermits::reset_for_testing(l.global_cpu_permits, l.global_io_permits);
    }
};

// A data-parallel pool of exactly `n` threads for the test's length.
class EpPool {
  public:
    explicit EpPool(std::size_t n) : before_(common::exec_pool::concurrency()) {
        if (before_ != n) common::exec_pool::init(n);
    }
    ~EpPool() {
        if (common::exec_pool::concurrency() != before_) common::exec_pool::init(before_);
    }

  private:
    std::size_t before_;
};

// Waits for every job; one still running after `limit` is a deadlock, and the process ends with the
// failure printed, since the stuck threads can be neither joined nor left behind.
void ep_finish_within(std::vector<std::future<void>>& jobs, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::future<void>& j : jobs) {
        if (j.wait_until(deadline) != std::future_status::ready) {
            ADD_FAILURE() << "the scans did not finish: a deadlock";
            std::fflush(stdout);
            std::_Exit(1);
        }
    }
    for (std::future<void>& j : jobs) j.get();
}

// Segments of (a, b, c INT64) in db/s for the scans; db/t is the compaction's table.
class PermitsScan : public SegmentDirTest {
  protected:
    void customize(storage::segment::StorageContext::Parts& parts) override {
        parts.files = platform::FileLayer(faults_);
        parts.settings.limits.max_parallel_segments = 4;
        parts.settings.limits.max_parallel_row_groups = 4;
        parts.settings.limits.parallel_scan_min_row_groups = 2;
        parts.settings.limits.query_memory_limit_mb = 0;
    }
    void TearDown() override {
        scan_executor::set_row_group_read_hook({});
        faults_->on_call(nullptr);
        SegmentDirTest::TearDown();
    }

    static RecordBatch rows(const std::vector<ColumnDef>& schema, std::int64_t first, std::size_t n) {
        std::vector<std::int64_t> a = sc_range(first, first + static_cast<std::int64_t>(n) - 1), b, c;
        for (const std::int64_t v : a) {
            b.push_back(2 * v);
            c.push_back(v % 7);
        }
        return sc_batch(schema, {sc_int64_values(a), sc_int64_values(b), sc_int64_values(c)});
    }

    // The scans' segment `seg_<n>.dat` in db/s: a = first, first + 1, ..., in groups of `group_rows`.
    fs::path scan_segment(int n, std::int64_t first, std::size_t count, std::uint64_t group_rows) {
        const fs::path dir = data_ / "db" / "s";
        fs::create_directories(dir);
        const fs::path path = dir / fmt::format("seg_{:04}.dat", n);
        const RecordBatch b = rows(schema_, first, count);
        auto w = storage::segment::SegmentWriter::create(manager_->ctx(), path, schema_, group_rows, {}, 1);
        for (std::size_t at = 0; at < count; at += group_rows) {
            const std::size_t len = std::min<std::size_t>(group_rows, count - at);
            std::vector<ColumnArray> part;
            for (const auto& c : b.columns()) part.push_back(c.slice(at, at + len));
            w.append_batch(RecordBatch::try_new(b.schema_ptr(), std::move(part)));
        }
        std::move(w).seal({}, 0);
        manager_->invalidate_segment_caches(path);
        return path;
    }

    // a < `below`, every column: the predicate column first, the others at its passing rows.
    MaterializedScan scan_below(std::int64_t below) {
        const TableMeta meta = sc_meta(schema_);
        ScanSpec spec = ScanSpec::from_plan(sc_scan(schema_, sc_bin(sc_col(0), BinaryOperator::Lt, sc_int(below))), "t",
                                            schema_, meta);
        spec.projection = std::vector<std::uint64_t>{0, 1, 2};
        return MaterializedScan{std::move(spec), meta, schema_, ScanStorage{data_, manager_, nullptr, nullptr}, "db"};
    }

    static std::size_t rows_in(const std::vector<RecordBatch>& batches) {
        std::size_t n = 0;
        for (const RecordBatch& b : batches) n += b.num_rows();
        return n;
    }

    std::shared_ptr<platform::FaultInjector> faults_ = std::make_shared<platform::FaultInjector>();
    std::vector<ColumnDef> schema_ = sc_int64_columns({"a", "b", "c"});
};

// `global_io_permits` 0 gives one I/O permit: of two parallel scans and a compaction running at once, one
// reads at a time. Each row-group read of the scans and each write of the compaction's output (both done
// under the I/O permit) marks a short window; no two windows overlap.
TEST_F(PermitsScan, OneIoPermitMeansOneReaderAtATime) {
    EpPermits permits(8, 0);
    ASSERT_EQ(ExecPermits::io_permits(), 1u);
    std::vector<fs::path> segments;
    for (int s = 0; s < 6; ++s) segments.push_back(scan_segment(s, s * 4096, 4096, 512));
    // A deleted row in each makes them worth rewriting.
    for (int s = 0; s < 3; ++s)
        write_segment(fmt::format("seg_{:05}.dat", s + 1), rows(schema_, s * 20000, 20000), {.deleted = {0}});

    std::atomic<int> active{0}, most{0}, scan_windows{0}, compaction_windows{0};
    auto window = [&] {
        const int now = ++active;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        --active;
    };
    scan_executor::set_row_group_read_hook([&](std::uint64_t) {
        ++scan_windows;
        window();
    });
    faults_->on_call([&](platform::FileOp op, const fs::path& p) {
        if (op != platform::FileOp::Write || p.string().find("compact_tmp") == std::string::npos) return;
        ++compaction_windows;
        window();
    });

    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::vector<std::future<void>> jobs;
    std::vector<std::size_t> scanned(2);
    for (int i = 0; i < 2; ++i) {
        jobs.push_back(std::async(std::launch::async, [&, i] {
            started.wait();
            const MaterializedScan scan = scan_below(1 << 30);
            const ReadPlan plan = ReadPlan::build(scan.spec, scan.schema, scan.table_meta);
            scanned[i] = rows_in(scan_executor::parallel_materialize(scan, segments, *manager_, plan));
        }));
    }
    storage::compaction::CompactionStats compacted;
    jobs.push_back(std::async(std::launch::async, [&] {
        started.wait();
        storage::compaction::CompactionContext ctx(data_, manager_);
        TableMeta meta = sc_meta(schema_);
        compacted = storage::compaction::compactor::optimize_table(ctx, "db", "t", meta, false, false);
    }));
    go.set_value();
    ep_finish_within(jobs, std::chrono::seconds(120));

    EXPECT_EQ(scanned, (std::vector<std::size_t>{6 * 4096, 6 * 4096}));
    EXPECT_EQ(compacted.rows_written, 60000u - 3);
    EXPECT_EQ(scan_windows.load(), 2 * 6 * 8);
    EXPECT_GT(compaction_windows.load(), 0);
    EXPECT_EQ(most.load(), 1);
}

// One CPU and one I/O permit on eight pool threads: predicate-first reads, whose column decodes are
// nested pool work of a task that holds both permits, all finish, on the segment road, the parallel
// row-group road and the row-group road on the calling thread at once. A waiting permit holder that took
// up a sibling task blocked on its own permit would hang here.
TEST_F(PermitsScan, SinglePermitsOnEightThreadsDoNotDeadlock) {
    EpPermits permits(1, 1);
    EpPool pool(8);
    std::vector<fs::path> segments;
    for (int s = 0; s < 8; ++s) segments.push_back(scan_segment(s, s * 8192, 8192, 256));  // 32 groups each
    const MaterializedScan scan = scan_below(40000);
    const ReadPlan plan = ReadPlan::build(scan.spec, scan.schema, scan.table_meta);
    ASSERT_EQ(plan.strategy, ScanStrategy::PredicateFirst);
    std::vector<std::uint64_t> groups(32);
    for (std::size_t g = 0; g < groups.size(); ++g) groups[g] = g;

    std::vector<std::future<void>> jobs;
    std::size_t by_segments = 0, by_groups = 0, serially = 0;
    jobs.push_back(std::async(std::launch::async, [&] {
        by_segments = rows_in(scan_executor::parallel_materialize(scan, segments, *manager_, plan));
    }));
    auto road = [&](std::uint64_t max_row_groups, std::size_t& count, const fs::path& segment) {
        common::config::ExecutionLimits l;
        l.max_parallel_row_groups = max_row_groups;
        l.parallel_scan_min_row_groups = 2;
        const auto reader = manager_->cached_segment_reader(segment);
        for (int round = 0; round < 4; ++round) {
            scan_executor::read_row_groups(l, scan.spec, plan, scan.schema, *reader, groups, [&](RecordBatch b) {
                count += b.num_rows();
                return true;
            });
        }
    };
    jobs.push_back(std::async(std::launch::async, [&] { road(8, by_groups, segments[1]); }));
    jobs.push_back(std::async(std::launch::async, [&] { road(1, serially, segments[2]); }));
    ep_finish_within(jobs, std::chrono::seconds(120));
    EXPECT_EQ(by_segments, 40000u);
    EXPECT_EQ(by_groups, 4 * 8192u);
    EXPECT_EQ(serially, 4 * 8192u);
}

}  // namespace
}  // namespace korvel::sql::execution::scan

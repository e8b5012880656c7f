// Parallel reads of the scans: the segment road in chunks of segments, the row-group road of one segment,
// their order, budget, vanished and failing segments, and cancellation.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log.h"
#include "common/exec_pool.h"
#include "common/query_cancel.h"
#include "platform/fault.h"
#include "scan_segment_test_util.h"
#include "sql/execution/scan/executor.h"
#include "sql/execution/scan/executor_parallel.h"
#include "sql/execution/scan/read_plan.h"
#include "sql/execution/scan/row_group_sink.h"
#include "sql/execution/scan/segment_read.h"

namespace korvel::sql::execution::scan {
namespace {

using namespace testing;
using common::config::ExecutionLimits;
using std::chrono::seconds;

// A pool of at least `n` threads for the test's length, so tasks that wait for each other can run
// side by side on a small machine.
class PsPoolAtLeast {
  public:
    explicit PsPoolAtLeast(std::size_t n) : before_(common::exec_pool::concurrency()) {
        if (before_ < n) common::exec_pool::init(n);
    }
    ~PsPoolAtLeast() {
        if (common::exec_pool::concurrency() != before_) common::exec_pool::init(before_);
    }

  private:
    std::size_t before_;
};

// Segments of (a, b INT64) with b = -a, under a context whose limits each test tunes.
class ParallelScan : public SegmentDirTest {
  protected:
    void customize(storage::segment::StorageContext::Parts& parts) override {
        parts.files = platform::FileLayer(faults_);
        ExecutionLimits& l = parts.settings.limits;
        l.max_parallel_segments = 4;
        l.max_parallel_row_groups = 4;
        l.parallel_scan_min_row_groups = 2;
        l.query_memory_limit_mb = 0;
        if (tune_) tune_(l);
    }
    void TearDown() override {
        scan_executor::set_segment_read_hook({});
        scan_executor::set_row_group_read_hook({});
        SegmentDirTest::TearDown();
    }

    // The manager again over the same directory, with the limits changed by `tune`.
    void limits(std::function<void(ExecutionLimits&)> tune) {
        tune_ = std::move(tune);
        manager_.reset();
        auto parts = storage::segment::StorageContext::standalone_parts();
        customize(parts);
        manager_ = storage::segment_manager::SegmentManager::create(
            storage::segment::StorageContext::create(std::move(parts)), data_);
    }

    // The sealed segment `seg_<n>.dat` holding a = first, first + 1, ... (`rows` of them).
    fs::path segment(int n, std::int64_t first, std::size_t rows, std::uint64_t group_rows) {
        std::vector<std::int64_t> a = sc_range(first, first + static_cast<std::int64_t>(rows) - 1), b;
        for (const std::int64_t v : a) b.push_back(-v);
        return write_segment(fmt::format("seg_{:04}.dat", n), sc_batch(schema_, {sc_int64_values(a), sc_int64_values(b)}),
                             {.row_group_rows = group_rows});
    }

    MaterializedScan scan_of(std::optional<PlanExpr> filter = std::nullopt) {
        const TableMeta meta = sc_meta(schema_);
        return MaterializedScan{ScanSpec::from_plan(sc_scan(schema_, std::move(filter)), "t", schema_, meta), meta,
                                schema_, ScanStorage{data_, manager_, nullptr, nullptr}, "db"};
    }

    std::vector<RecordBatch> materialize(const std::vector<fs::path>& segments,
                                         std::optional<PlanExpr> filter = std::nullopt) {
        const MaterializedScan scan = scan_of(std::move(filter));
        const ReadPlan plan = ReadPlan::build(scan.spec, scan.schema, scan.table_meta);
        return scan_executor::parallel_materialize(scan, segments, *manager_, plan);
    }

    // The row-group road over `segment`'s groups [0, groups); the pushed batches, or the first `keep`
    // of them when push answers false after that many.
    bool read_groups(const ExecutionLimits& l, const fs::path& segment, std::size_t groups,
                     std::vector<RecordBatch>& pushed, std::size_t keep = SIZE_MAX) {
        const MaterializedScan scan = scan_of();
        const ReadPlan plan = ReadPlan::build(scan.spec, scan.schema, scan.table_meta);
        const auto reader = manager_->cached_segment_reader(segment);
        std::vector<std::uint64_t> wanted(groups);
        for (std::size_t g = 0; g < groups; ++g) wanted[g] = g;
        return scan_executor::read_row_groups(l, scan.spec, plan, scan.schema, *reader, wanted, [&](RecordBatch b) {
            pushed.push_back(std::move(b));
            return pushed.size() < keep;
        });
    }

    static std::vector<std::int64_t> a_values(const std::vector<RecordBatch>& batches) {
        std::vector<std::int64_t> out;
        for (const RecordBatch& b : batches) {
            EXPECT_GT(b.num_rows(), 0u);
            for (const auto& v : sc_ints_of(b, 0)) out.push_back(v.value_or(-1));
        }
        return out;
    }

    std::shared_ptr<platform::FaultInjector> faults_ = std::make_shared<platform::FaultInjector>();
    std::function<void(ExecutionLimits&)> tune_;
    std::vector<ColumnDef> schema_ = sc_int64_columns({"a", "b"});
};

ExecutionLimits ps_limits(std::uint64_t max_row_groups, std::uint64_t min_row_groups) {
    ExecutionLimits l;
    l.max_parallel_row_groups = max_row_groups;
    l.parallel_scan_min_row_groups = min_row_groups;
    return l;
}

// Ten segments, four at a time: the segments of a chunk are read side by side (the first waits for the
// chunk's last to start), a chunk starts only once every row group of the one before was read, and the
// batches come back in segment order.
TEST_F(ParallelScan, SegmentsRunInChunksAndComeBackInOrder) {
    PsPoolAtLeast pool(4);
    std::vector<fs::path> segments;
    for (int s = 0; s < 10; ++s) segments.push_back(segment(s, s * 100, 8, 4));  // two groups each
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::size_t> opened;
    std::map<std::size_t, std::size_t> reads_before_open;
    std::size_t reads = 0;
    bool waited_out = false;
    scan_executor::set_row_group_read_hook([&](std::uint64_t) {
        std::lock_guard lock(mu);
        ++reads;
    });
    scan_executor::set_segment_read_hook([&](const fs::path& p) {
        const std::size_t s = static_cast<std::size_t>(std::find(segments.begin(), segments.end(), p) - segments.begin());
        std::unique_lock lock(mu);
        reads_before_open[s] = reads;
        opened.push_back(s);
        cv.notify_all();
        const std::size_t first = s / 4 * 4, last = std::min<std::size_t>(first + 3, 9);
        if (s == first && !cv.wait_for(lock, seconds(20), [&] {
                return std::find(opened.begin(), opened.end(), last) != opened.end();
            }))
            waited_out = true;
    });
    const std::vector<RecordBatch> batches = materialize(segments);
    EXPECT_FALSE(waited_out);
    ASSERT_EQ(opened.size(), 10u);
    // The chunk's first open comes once all 8 k row groups of the chunks before it were read.
    for (std::size_t k = 0; k < 3; ++k) {
        std::size_t earliest = SIZE_MAX;
        for (std::size_t s = 4 * k; s < std::min<std::size_t>(4 * k + 4, 10); ++s)
            earliest = std::min(earliest, reads_before_open[s]);
        EXPECT_EQ(earliest, 8 * k) << "chunk " << k;
    }
    std::vector<std::int64_t> want;
    for (int s = 0; s < 10; ++s)
        for (int i = 0; i < 8; ++i) want.push_back(s * 100 + i);
    EXPECT_EQ(a_values(batches), want);
    EXPECT_EQ(batches.size(), 20u);
}

// Below the threshold, or with `max_parallel_row_groups` under 2, the row groups are read in order on the
// calling thread; from the threshold on they are read side by side (the first waits for the second).
TEST_F(ParallelScan, RowGroupRoadThreshold) {
    PsPoolAtLeast pool(4);
    struct Case {
        const char* name;
        std::uint64_t max_row_groups;
        std::uint64_t min_row_groups;
        std::size_t groups;
        bool parallel;
    };
    const Case cases[] = {
        {"max_parallel_row_groups 1", 1, 2, 6, false},
        {"max_parallel_row_groups 0 counts as 1", 0, 2, 3, false},
        {"threshold 0 counts as 2: one group", 4, 0, 1, false},
        {"threshold 0 counts as 2: two groups", 4, 0, 2, true},
        {"threshold 1 counts as 2: two groups", 4, 1, 2, true},
        {"fewer groups than the threshold", 4, 4, 3, false},
        {"at the threshold", 4, 4, 4, true},
        {"chunks of 3 over 7 groups", 3, 2, 7, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = segment(++n, 0, c.groups * 4, 4);
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::pair<std::uint64_t, std::thread::id>> reads;
        bool waited_out = false;
        scan_executor::set_row_group_read_hook([&](std::uint64_t g) {
            std::unique_lock lock(mu);
            reads.emplace_back(g, std::this_thread::get_id());
            cv.notify_all();
            if (c.parallel && g == 0 &&
                !cv.wait_for(lock, seconds(20), [&] {
                    return std::any_of(reads.begin(), reads.end(), [](const auto& r) { return r.first == 1; });
                }))
                waited_out = true;
        });
        std::vector<RecordBatch> pushed;
        EXPECT_TRUE(read_groups(ps_limits(c.max_row_groups, c.min_row_groups), path, c.groups, pushed));
        EXPECT_EQ(a_values(pushed), sc_range(0, static_cast<std::int64_t>(c.groups * 4) - 1));
        ASSERT_EQ(reads.size(), c.groups);
        if (c.parallel) {
            EXPECT_FALSE(waited_out);
        } else {
            for (std::size_t g = 0; g < reads.size(); ++g) {
                EXPECT_EQ(reads[g].first, g);
                EXPECT_EQ(reads[g].second, std::this_thread::get_id());
            }
        }
    }
}

// A push that answers false ends the road: nothing past the chunk in hand is read.
TEST_F(ParallelScan, RowGroupRoadStopsWhenPushDeclines) {
    const fs::path path = segment(1, 0, 32, 4);  // eight groups
    struct Case {
        std::uint64_t max_row_groups;
        std::size_t keep;
        std::size_t reads;
    };
    const Case cases[] = {{1, 1, 1}, {1, 3, 3}, {2, 1, 2}, {4, 1, 4}, {4, 5, 8}, {3, 4, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("chunks of {}, push declines after {}", c.max_row_groups, c.keep));
        std::atomic<std::size_t> reads{0};
        scan_executor::set_row_group_read_hook([&](std::uint64_t) { ++reads; });
        std::vector<RecordBatch> pushed;
        EXPECT_FALSE(read_groups(ps_limits(c.max_row_groups, 2), path, 8, pushed, c.keep));
        EXPECT_EQ(reads.load(), c.reads);
        EXPECT_EQ(a_values(pushed), sc_range(0, static_cast<std::int64_t>(c.keep * 4) - 1));
    }
}

// The segment road counts every batch it keeps against `query_memory_limit_mb`; 0 is no limit.
TEST_F(ParallelScan, SegmentRoadBudget) {
    std::vector<fs::path> segments;
    for (int s = 0; s < 4; ++s) segments.push_back(segment(s, s * 32768, 32768, 16384));  // about 2 MiB in all
    const std::vector<RecordBatch> all = materialize(segments);
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(a_values(all), sc_range(0, 4 * 32768 - 1));
    // The count at the first batch that goes over, across segments and chunks.
    std::uint64_t over = 0;
    for (const RecordBatch& b : all) {
        for (const auto& c : b.columns()) over += c.memory_size();
        if (over > 1048576) break;
    }
    ASSERT_GT(over, 1048576u);
    ASSERT_LT(over, 2 * 1048576u);

    limits([](ExecutionLimits& l) { l.query_memory_limit_mb = 1; });
    try {
        (void)materialize(segments);
        ADD_FAILURE() << "no budget error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
        EXPECT_EQ(e.message(), fmt::format("parallel scan materialization exceeded the query memory budget ({} > "
                                           "1048576 bytes); raise query_memory_limit_mb",
                                           over));
    }
    limits([](ExecutionLimits& l) { l.query_memory_limit_mb = 3; });
    EXPECT_EQ(materialize(segments).size(), 8u);
}

// On the segment road every batch passes the expiry filter: a group whose rows all expired gives no batch,
// and a TTL column read only for the filter is dropped again.
TEST_F(ParallelScan, SegmentRoadHidesExpiredRows) {
    const std::vector<ColumnDef> schema{sc_def("a", DataType::Int64), sc_def("ts", DataType::Timestamp)};
    const std::int64_t later = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count() +
                               3'600'000'000LL;
    const fs::path path = write_segment(
        "seg_0001.dat",
        sc_batch(schema, {sc_int64_values({0, 1, 2, 3, 4, 5, 6, 7}),
                          sc_timestamps({0, 0, 0, 0, later, 0, later, std::nullopt})}),
        {.row_group_rows = 4});
    TableMeta meta = sc_meta(schema);
    meta.ttl = storage::catalog::schema::TtlInfo{"ts", 3600, 1};
    ScanSpec spec = ScanSpec::from_plan(sc_scan(schema), "t", schema, meta);
    spec.projection = std::vector<std::uint64_t>{0};
    const MaterializedScan scan{spec, meta, schema, ScanStorage{data_, manager_, nullptr, nullptr}, "db"};
    const ReadPlan plan = ReadPlan::build(scan.spec, scan.schema, scan.table_meta);
    ASSERT_TRUE(plan.ttl_column_added);
    const std::vector<RecordBatch> got = scan_executor::parallel_materialize(scan, std::vector<fs::path>{path}, *manager_, plan);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].columns().size(), 1u);
    EXPECT_EQ(a_values(got), (std::vector<std::int64_t>{4, 6}));
}

// A segment whose cached footer rules out every row group gives no batch and reads no row group.
TEST_F(ParallelScan, SegmentPrunedByItsMetadataGivesNothing) {
    // Groups [1, 4] and [9, 12]: the segment's bounds admit a = 6, none of its groups does.
    const fs::path gap = write_segment("seg_0001.dat",
                                       sc_batch(schema_, {sc_int64_values({1, 2, 3, 4, 9, 10, 11, 12}),
                                                          sc_int64_values({0, 0, 0, 0, 0, 0, 0, 0})}),
                                       {.row_group_rows = 4});
    const std::vector<fs::path> merged{gap, segment(2, 5, 4, 4)};
    ASSERT_TRUE(manager_->segment_meta(gap));
    std::atomic<std::size_t> group_reads{0};
    scan_executor::set_row_group_read_hook([&](std::uint64_t) { ++group_reads; });
    const std::vector<RecordBatch> got = materialize(merged, sc_bin(sc_col(0), BinaryOperator::Eq, sc_int(6)));
    EXPECT_EQ(a_values(got), std::vector<std::int64_t>{6});
    EXPECT_EQ(group_reads.load(), 1u);  // the second segment's one group only
}

// A segment removed between listing and reading is skipped with the warning; the others are read.
TEST_F(ParallelScan, VanishedSegmentIsSkippedWithAWarning) {
    std::vector<fs::path> segments;
    for (int s = 0; s < 4; ++s) segments.push_back(segment(s, s * 10, 8, 4));
    scan_executor::set_segment_read_hook([&](const fs::path& p) {
        if (p == segments[2]) fs::remove(p);
    });
    common::log::ScopedCapture cap;
    const std::vector<RecordBatch> got = materialize(segments);
    std::vector<std::int64_t> want = sc_range(0, 7);
    for (std::int64_t v : sc_range(10, 17)) want.push_back(v);
    for (std::int64_t v : sc_range(30, 37)) want.push_back(v);
    EXPECT_EQ(a_values(got), want);
    std::vector<std::string> warned;
    for (const common::log::Event& e : cap.sink().events()) {
        if (e.message != "parallel scan: segment vanished mid-scan; skipping") continue;
        EXPECT_EQ(e.level, common::log::Level::Warn);
        EXPECT_EQ(e.target, "korvel::sql::execution::scan::executor");
        for (const auto& f : e.fields)
            if (f.name == "segment") warned.push_back(f.value);
    }
    EXPECT_EQ(warned, std::vector<std::string>{segments[2].string()});
}

// A segment that is there but cannot be read fails the scan, whatever the file system says about it:
// a damaged chunk, or no descriptor left for the open and the look-up alike.
TEST_F(ParallelScan, UnreadableSegmentFailsTheScan) {
    std::vector<fs::path> segments;
    for (int s = 0; s < 3; ++s) segments.push_back(segment(s, s * 10, 8, 4));
    struct Case {
        const char* name;
        std::function<void()> damage;
        const char* text;
    };
    const Case cases[] = {
        {"corrupt chunk", [&] { corrupt_chunk(segments[1], 1, 0); }, "checksum mismatch at row group 1"},
        {"EMFILE",
         [&] {
             faults_->clear();
             faults_->add({platform::FileOp::Open, EMFILE, segments[0].filename().string(), 0, 0});
             faults_->add({platform::FileOp::Stat, EMFILE, segments[0].filename().string(), 0, 0});
             manager_->invalidate_segment_caches(segments[0]);
         },
         "Too many open files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        common::log::ScopedCapture cap;
        try {
            (void)materialize(segments);
            ADD_FAILURE() << "no error";
        } catch (const DbError& e) {
            EXPECT_NE(e.display().find(c.text), std::string::npos) << e.display();
        }
        EXPECT_FALSE(cap.sink().contains("parallel scan: segment vanished mid-scan; skipping"));
    }
}

// Of two failing row groups the first in row-group order is reported, though the later one fails first.
TEST_F(ParallelScan, FirstErrorInRowGroupOrder) {
    PsPoolAtLeast pool(4);
    const fs::path path = segment(1, 0, 16, 4);
    corrupt_chunk(path, 1, 0);
    corrupt_chunk(path, 3, 1);
    scan_executor::set_row_group_read_hook([](std::uint64_t g) {
        if (g == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    struct Case {
        const char* name;
        std::function<void()> read;
    };
    const Case cases[] = {
        {"row-group road",
         [&] {
             std::vector<RecordBatch> pushed;
             (void)read_groups(ps_limits(4, 2), path, 4, pushed);
         }},
        {"segment road", [&] { (void)materialize({path}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.read();
            ADD_FAILURE() << "no error";
        } catch (const DbError& e) {
            EXPECT_NE(e.message().find("at row group 1 "), std::string::npos) << e.message();
        }
    }
}

// Tasks that see the cancelled flag read nothing; the calling thread returns the token's error at the next
// chunk boundary, also when the flag went up during the last chunk; a token that no longer honours
// cancellation gets every row though its flag is up.
TEST_F(ParallelScan, Cancellation) {
    PsPoolAtLeast pool(4);
    const fs::path path = segment(1, 0, 16, 4);
    std::atomic<std::size_t> reads{0};
    scan_executor::set_row_group_read_hook([&](std::uint64_t) { ++reads; });

    const MaterializedScan scan = scan_of();
    const ReadPlan plan = ReadPlan::build(scan.spec, scan.schema, scan.table_meta);
    const auto reader = manager_->cached_segment_reader(path);
    auto raised = std::make_shared<std::atomic<bool>>(true);
    const scan_executor::RowGroupTaskContext rg{raised, &scan.spec, &plan, scan.schema, reader.get()};
    EXPECT_FALSE(scan_executor::read_row_group_task(rg, 0, 0));
    EXPECT_FALSE(scan_executor::segment_row_group_task(rg, scan.table_meta, 0));
    EXPECT_FALSE(scan_executor::cursor_row_group_task(rg, 0));
    const scan_executor::SegmentTaskContext seg{raised, &scan, &plan, manager_.get(), 0};
    EXPECT_EQ(scan_executor::parallel_segment_task(seg, 0, path).kind, scan_executor::SegmentResult::Kind::Skipped);
    EXPECT_EQ(reads.load(), 0u);

    struct Case {
        const char* name;
        std::function<void()> read;
    };
    const Case roads[] = {
        {"row-group road",
         [&] {
             std::vector<RecordBatch> pushed;
             (void)read_groups(ps_limits(4, 2), path, 4, pushed);  // one chunk
         }},
        {"segment road", [&] { (void)materialize({path}); }},
    };
    for (const Case& c : roads) {
        SCOPED_TRACE(c.name);
        auto token = common::query_cancel::CancelToken::create(0);
        common::query_cancel::ScopedCurrent current(token);
        // Raised by the first read: the reads in flight finish, the others see the flag.
        scan_executor::set_row_group_read_hook([&](std::uint64_t) { token->cancel("killed by the test"); });
        try {
            c.read();
            ADD_FAILURE() << "no error";
        } catch (const DbError& e) {
            EXPECT_EQ(e.message(), "killed by the test");
        }
    }
    scan_executor::set_row_group_read_hook({});
    for (int road = 0; road < 2; ++road) {
        SCOPED_TRACE(road == 0 ? "row-group road, not cancellable" : "segment road, not cancellable");
        auto token = common::query_cancel::CancelToken::create(0);
        common::query_cancel::ScopedCurrent current(token);
        token->cancel("too late");
        token->make_not_cancellable();
        std::vector<RecordBatch> got;
        if (road == 0) {
            EXPECT_TRUE(read_groups(ps_limits(4, 2), path, 4, got));
        } else {
            got = materialize({path});
        }
        EXPECT_EQ(a_values(got), sc_range(0, 15));
    }
}

// The sink road: every row of every segment is fed exactly once, to states made only as tasks need them
// (never more than run at once) and all handed back; a row group that fails to read makes the road
// throw its error, after the states were handed back.
TEST_F(ParallelScan, SinkRoadFeedsEveryRowOnceAndHandsBackItsStatesAlsoOnError) {
    PsPoolAtLeast pool(4);
    std::vector<fs::path> segments;
    for (int s = 0; s < 3; ++s) segments.push_back(segment(s, s * 100, 40, 4));  // ten groups each
    struct Seen final : RowGroupSinkState {
        std::vector<std::int64_t> values;
        void consume(RecordBatch batch) override {
            EXPECT_GT(batch.num_rows(), 0u);
            for (const auto& v : sc_ints_of(batch, 0)) values.push_back(v.value_or(-1));
        }
    };
    struct Sink final : RowGroupSink {
        std::size_t made = 0;
        std::vector<std::unique_ptr<RowGroupSinkState>> back;
        bool finished = false;
        std::unique_ptr<RowGroupSinkState> make_state() override {
            ++made;
            return std::make_unique<Seen>();
        }
        void finish(std::vector<std::unique_ptr<RowGroupSinkState>> states) override {
            back = std::move(states);
            finished = true;
        }
    };
    const MaterializedScan scan = scan_of();
    const ReadPlan plan = ReadPlan::build(scan.spec, scan.schema, scan.table_meta);
    const scan_executor::SinkRead read{&scan.spec, &plan, scan.schema, &scan.table_meta, &scan.storage};

    Sink sink;
    scan_executor::feed_row_groups(read, *manager_, segments, sink);
    ASSERT_TRUE(sink.finished);
    EXPECT_EQ(sink.back.size(), sink.made);
    EXPECT_LE(sink.made, common::exec_pool::concurrency() + 1);
    std::vector<std::int64_t> got;
    for (const auto& st : sink.back) {
        const auto& v = static_cast<const Seen&>(*st).values;
        got.insert(got.end(), v.begin(), v.end());
    }
    std::sort(got.begin(), got.end());
    std::vector<std::int64_t> want;
    for (int s = 0; s < 3; ++s)
        for (int i = 0; i < 40; ++i) want.push_back(s * 100 + i);
    EXPECT_EQ(got, want);

    scan_executor::set_row_group_read_hook([&](std::uint64_t g) {
        if (g == 7) throw DbError::storage("row group 7 unreadable");
    });
    Sink failing;
    try {
        scan_executor::feed_row_groups(read, *manager_, segments, failing);
        ADD_FAILURE() << "the failing row group went unnoticed";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "row group 7 unreadable");
    }
    EXPECT_TRUE(failing.finished);
    EXPECT_EQ(failing.back.size(), failing.made);
}

}  // namespace
}  // namespace korvel::sql::execution::scan

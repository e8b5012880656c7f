// The materializing scan: the sink's limit and budget, the statistics text, the inputs pinned under the
// content gate and read after it, segments that vanish or fail, cancellation, and the ordered road that
// keeps a row limit only where the footers prove the reading order.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "common/query_cancel.h"
#include "platform/fault.h"
#include "scan_executor_test_util.h"
#include "sql/execution/operators/scan.h"
#include "storage/segment_manager/content_gate.h"

namespace korvel::sql::execution::scan {
namespace {

using operators::ScanExec;

using namespace testing;
namespace log = common::log;
namespace query_cancel = common::query_cancel;

// The sink tells its feeder through push whether to go on: true asks for another batch, false ends
// the read, either because the row limit is reached or because the budget is passed. `exceeded`
// tells the second reason from the first, so a caller can fail the query in one case and return
// the rows in the other.
TEST(ScanSinkTest, AppliesTheLimitAndTheBudgetPerPush) {
    const auto batch = [](std::size_t n) {
        Keys k(n, std::int64_t{7});
        return sc_batch(sc_int64_columns({"k"}), {sc_int64s(k)});
    };
    // The budget cases are written in multiples of the measured size of one 100-row column, so
    // they sit exactly on the boundary without fixing how many bytes a column takes.
    const std::uint64_t each = batch(100).columns()[0].memory_size();
    struct Case {
        const char* name;
        std::optional<std::uint64_t> limit;
        std::uint64_t budget;
        std::vector<std::size_t> pushes;
        // One answer and at most one kept batch per push: `answers` is as long as `pushes`, while
        // `kept` is shorter when a batch was empty, came after the limit or broke the budget.
        std::vector<bool> answers;
        std::vector<std::size_t> kept;
        bool exceeded;
    };
    // With limit 150, the first 100 rows leave room for 50, so the second batch is cut to 50 and
    // answers false. With budget 2 * each - 1, the first batch is charged `each`, the second would
    // bring the total to 2 * each, one byte too many, and is dropped whole instead of being cut.
    const Case cases[] = {
        {"empty batches are dropped uncharged", std::nullopt, 1, {0, 0}, {true, true}, {}, false},
        {"no limit keeps every batch", std::nullopt, UINT64_MAX, {100, 100}, {true, true}, {100, 100}, false},
        {"the batch that reaches the limit is cut", 150, UINT64_MAX, {100, 100}, {true, false}, {100, 50}, false},
        {"a batch that fills the limit exactly ends it", 100, UINT64_MAX, {100, 100}, {false, false}, {100}, false},
        {"up to the budget fits", std::nullopt, 2 * each, {100, 100}, {true, true}, {100, 100}, false},
        {"past the budget the batch is dropped", std::nullopt, 2 * each - 1, {100, 100}, {true, false}, {100}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanSink sink(c.budget);
        sink.limit = c.limit;
        std::vector<bool> answers;
        // Pushing goes on after a false answer on purpose: in the exact-fit case the second push
        // must also answer false and add nothing, so a finished sink stays finished.
        for (const std::size_t n : c.pushes) answers.push_back(sink.push(batch(n)));
        EXPECT_EQ(answers, c.answers);
        std::vector<std::size_t> kept;
        for (const RecordBatch& b : sink.batches) kept.push_back(b.num_rows());
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(sink.exceeded, c.exceeded);
    }
}

// The text has two independent parts, the fast-path lines and the storage lines. An entry that
// names a fast path but counted no segment shows no storage lines, and one with neither gives an
// empty string, without even the "Scan t:" heading.
TEST(ScanStatsTest, RendersOnlyWhatTheEntryHolds) {
    ScanStats full;
    full.segments = 3;
    full.segments_pruned = 4;
    full.row_groups_total = 8;
    full.row_groups_read = 5;
    full.row_groups_pruned = 3;
    full.rows_scanned = 40960;
    full.bytes_read = 2048;
    full.hot_mirror_rows = 12;
    ScanStats declined;
    declined.declined_by = {"ttl_gate", "resident_hot"};
    ScanStats answered;
    answered.answered_by = "folded_aggregate";
    answered.declined_by = {"distinct_metadata"};
    ScanStats one_segment;
    one_segment.segments = 1;
    struct Case {
        const char* name;
        ScanStats stats;
        std::string text;
    };
    // The pruned share is taken of the total: 3 of 8 row groups is 37.5%. A total of 0 must print
    // 0.0% and not divide by zero. The hot_mirror and segment_prune lines go when their count is
    // 0, while row_groups, rows and bytes_read stay once a segment was counted.
    const Case cases[] = {
        {"an empty entry says nothing", ScanStats{}, ""},
        {"declined names joined", declined, "Scan t:\n  fast_path     : declined by ttl_gate, resident_hot\n"},
        {"answered before declined", answered,
         "Scan t:\n  fast_path     : answered by folded_aggregate\n  fast_path     : declined by distinct_metadata\n"},
        {"every storage line", full,
         "Scan t:\n"
         "  segments      : 3\n"
         "  hot_mirror    : 12 rows served by the hybrid resident mirror\n"
         "  segment_prune : 4 by cluster key\n"
         "  row_groups    : 8 total, 5 read, 3 pruned (37.5%)\n"
         "  rows          : 40960 scanned, 0 filtered by delete bitmap\n"
         "  bytes_read    : 2.00 KB\n"},
        {"zero lines left out, no row groups 0.0%", one_segment,
         "Scan t:\n"
         "  segments      : 1\n"
         "  row_groups    : 0 total, 0 read, 0 pruned (0.0%)\n"
         "  rows          : 0 scanned, 0 filtered by delete bitmap\n"
         "  bytes_read    : 0 B\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scan_stats::render("t", c.stats), c.text);
    }
}

// Segment 1 gives 3 of the 5 rows, so segment 2 is cut to its first 2, and neither segment 3 nor
// the memtable is needed. The hook's list of paths proves that the later file was left unread,
// which the rows alone could not show.
TEST_F(ScanExecutorTest, ALimitCutsTheLastBatchAndLeavesLaterSourcesUnread) {
    segment(1, key_range(1, 3));
    segment(2, key_range(10, 19));
    segment(3, key_range(20, 29));
    memtable(key_range(100, 109));
    std::vector<std::string> opened;
    ReadHook hook([&](const fs::path& p) { opened.push_back(p.filename().string()); });
    const std::vector<RecordBatch> out = run(spec(5));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].num_rows(), 2u);
    EXPECT_EQ(keys_of(out), (Keys{1, 2, 3, 10, 11}));
    EXPECT_EQ(opened, (std::vector<std::string>{"seg_00001.dat", "seg_00002.dat"}));
}

// A budget of 1 MB must stop the scan partway, as 16 * 8192 rows of two 8-byte values come to
// 2097152 bytes. A limit of 0 means no budget, not a budget of zero bytes, so the same segment is
// then read in full.
TEST_F(ScanExecutorTest, TheBudgetFailsTheSerialRoadUnlessTheLimitIsZero) {
    // 16 row groups of 8192 rows in two INT64 columns: about 2 MiB of batches.
    segment(1, key_range(0, 16 * 8192 - 1));
    struct Case {
        std::uint64_t limit_mb;
        bool fails;
    };
    for (const Case c : {Case{1, true}, Case{0, false}}) {
        SCOPED_TRACE(c.limit_mb);
        remake([&](auto& parts) { parts.settings.limits.query_memory_limit_mb = c.limit_mb; });
        // A row limit keeps the read on the query's thread, one row group at a time.
        if (!c.fails) {
            // The row limit 1 << 30 is far above the 131072 rows stored, so it picks the road
            // without cutting anything.
            EXPECT_EQ(keys_of(run(spec(1u << 30))).size(), 16u * 8192);
            continue;
        }
        try {
            run(spec(1u << 30));
            FAIL() << "over budget";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
            std::smatch m;
            const std::string text = e.message();
            // The byte count in the message depends on how far the read got, so the pattern
            // captures it instead of fixing it. The match is asserted because the conversion below
            // would throw on an empty capture.
            ASSERT_TRUE(std::regex_match(text, m,
                                         std::regex(R"(scan input materialization exceeded the query memory budget )"
                                                    R"(\((\d+) > 1048576 bytes\); raise query_memory_limit_mb)")))
                << text;
            EXPECT_GT(std::stoull(m[1].str()), 1048576u);
        }
    }
}

// A missing table directory counts as a table with no segments, not as an error, so rows that were
// never flushed can still be read.
TEST_F(ScanExecutorTest, ATableWithoutDirectoryYieldsItsInMemoryRows) {
    fs::remove_all(table_dir());
    memtable(key_range(1, 4));
    EXPECT_EQ(keys_of(run(spec())), key_range(1, 4));
}

// The segments hold the keys 10 to 19, 20 to 29, 30 to 39 and 40 to 49, so k < 0 rules out all
// four. A pruned segment is counted in segments_pruned and not in segments, and its row groups are
// never read.
TEST_F(ScanExecutorTest, StatisticsCountClusterPruningAndTheTtlGate) {
    meta_.cluster_key = {"k"};
    for (int i = 0; i < 4; ++i) segment(i + 1, key_range(10 * (i + 1), 10 * (i + 1) + 9));
    ScanSpec below = spec();
    below.cluster_key = std::vector<std::string>{"k"};
    below.ranges.push_back(ColumnComparison{ScalarValue::int64(0), 0, ComparisonOp::Lt});
    ScanStats::Map stats;
    std::vector<std::string> opened;
    {
        ReadHook hook([&](const fs::path& p) { opened.push_back(p.filename().string()); });
        EXPECT_TRUE(keys_of(run(below, &stats)).empty());
    }
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(stats["t"].segments_pruned, 4u);
    EXPECT_EQ(stats["t"].segments, 0u);
    EXPECT_NE(scan_stats::render("t", stats["t"]).find("  segment_prune : 4 by cluster key\n"), std::string::npos);

    // A TTL table: no shortcut may answer; the rows still come.
    meta_ = sc_meta(cols_);
    meta_.ttl = storage::catalog::schema::TtlInfo{"v", 3600, 1};
    // With the directory gone the rows come from the memtable alone and no segment is counted, so
    // the rendered text holds just the fast-path line.
    fs::remove_all(table_dir());
    memtable(key_range(1, 2));
    ScanStats::Map ttl_stats;
    EXPECT_EQ(keys_of(run(spec(), &ttl_stats)), key_range(1, 2));
    EXPECT_EQ(scan_stats::render("t", ttl_stats["t"]), "Scan t:\n  fast_path     : declined by ttl_gate\n");
}

// The hook runs before the scan opens the file, so removing it there imitates a segment that
// disappears after the scan has listed it. Its rows 10 to 12 are left out, and the segments on
// both sides are still read in order.
TEST_F(ScanExecutorTest, AVanishedSegmentIsSkippedWithAWarning) {
    segment(1, key_range(1, 3));
    const fs::path gone = segment(2, key_range(10, 12));
    segment(3, key_range(20, 22));
    log::ScopedCapture capture;
    ReadHook hook([&](const fs::path& p) {
        if (p == gone) fs::remove(p);
    });
    EXPECT_EQ(keys_of(run(spec(1000))), (Keys{1, 2, 3, 20, 21, 22}));
    int warnings = 0;
    for (const log::Event& e : capture.sink().events()) {
        // Other events may be captured as well, so they are passed over, and the count at the end
        // checks that the skip is reported exactly once.
        if (e.message != "scan: segment vanished mid-scan; skipping") continue;
        ++warnings;
        EXPECT_EQ(e.level, log::Level::Warn);
        EXPECT_EQ(e.target, "korvel::sql::execution::scan::executor");
        ASSERT_EQ(e.fields.size(), 1u);
        EXPECT_EQ(e.fields[0].name, "segment");
        EXPECT_EQ(e.fields[0].value, gone.string());
    }
    EXPECT_EQ(warnings, 1);
}

// Skipping a segment is right when the file is known to be gone. Any other failure must reach the
// caller, or the query would return too few rows without an error.
TEST_F(ScanExecutorTest, AReadErrorOfAFileStillThereFailsTheScan) {
    enum class Fault { Corrupt, TooManyOpenFiles };
    struct Case {
        const char* name;
        Fault fault;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"a corrupt chunk", Fault::Corrupt, ErrorKind::Storage},
        {"EMFILE on the open and the look-up is no vanished file", Fault::TooManyOpenFiles, ErrorKind::Io},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(table_dir());
        fs::create_directories(table_dir());
        // Each case gets a new injector, so faults armed by one case can't leak into the next. The
        // faults are added after the segments are written, or they would hit the writing instead
        // of the scan.
        auto faults = std::make_shared<platform::FaultInjector>();
        remake([&](auto& parts) { parts.files = platform::FileLayer(faults); });
        segment(1, key_range(1, 3));
        const fs::path bad = segment(2, key_range(10, 12));
        if (c.fault == Fault::Corrupt) corrupt_chunk(bad, 0, 0);
        if (c.fault == Fault::TooManyOpenFiles) {
            // The look-up after the failed open fails too (once the listing is done): no proof of absence.
            faults->add({platform::FileOp::Open, EMFILE, bad.filename().string(), 0, 0});
            // The Stat fault is added at the moment the segment is opened, because adding it
            // earlier could break the directory listing before the read starts. `armed` lives in
            // the closure, hence `mutable`, and keeps the fault from being added twice. The
            // injector is captured as a raw pointer since it stores this callback itself: a shared
            // pointer would keep it alive forever.
            faults->on_call([f = faults.get(), bad, armed = false](platform::FileOp op, const fs::path& p) mutable {
                if (armed || op != platform::FileOp::Open || p != bad) return;
                armed = true;
                f->add({platform::FileOp::Stat, EMFILE, bad.filename().string(), 0, 0});
            });
        }
        log::ScopedCapture capture;
        try {
            run(spec(1000));
            FAIL() << "read";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.display();
        }
        // The warning would mean that the failure was mistaken for a vanished file, even if an
        // error followed.
        EXPECT_FALSE(capture.sink().contains("scan: segment vanished mid-scan; skipping"));
    }
}

// Each segment has three row groups of 10 rows. The kill arrives as the second segment is about to
// be read, and the scan must end with the token's own message instead of returning the rows
// gathered so far.
TEST_F(ScanExecutorTest, AKillBetweenRowGroupsReturnsTheTokensError) {
    segment(1, key_range(1, 30), 10);
    const fs::path second = segment(2, key_range(40, 69), 10);
    const std::shared_ptr<query_cancel::CancelToken> token = query_cancel::CancelToken::create(0);
    // The scan is not handed the token: it finds it as the current one, so this guard has to live
    // as long as the run.
    query_cancel::ScopedCurrent current(token);
    std::vector<std::string> opened;
    ReadHook hook([&](const fs::path& p) {
        opened.push_back(p.filename().string());
        if (p == second) token->cancel("query killed by an administrator");
    });
    try {
        run(spec(1000));
        FAIL() << "not cancelled";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Sql);
        EXPECT_EQ(e.message(), "query killed by an administrator");
    }
    // The hook fires once per segment, not per row group, so two entries mean that the scan had
    // reached the second segment when it was stopped.
    EXPECT_EQ(opened.size(), 2u);
}

// The gate is held only while the scan pins its inputs: a group flush published before the segments are
// read does not wait for the scan, and its rows come once, from the memtable batches taken under the gate.
TEST_F(ScanExecutorTest, AGroupFlushPublishedBetweenPinAndReadIsSeenOnce) {
    const fs::path first = segment(1, key_range(1, 10));
    const Keys flushed = key_range(100, 104);
    const MemtablePtr m = memtable(flushed);
    // The flushed rows are already on disk under a temporary name that the scan does not take for
    // a segment. Until publication they count through the memtable.
    const fs::path tmp = write_segment(".tail_flush_0.tmp", rows(flushed));
    ASSERT_TRUE(fs::exists(tmp));
    m->set_state(storage::memtable::MemtableState::Flushing);
    bool published = false;
    std::thread flusher;
    // Destroying a joinable std::thread ends the process, so this joins on every way out, a failed
    // assertion or an exception included. It is declared after `flusher` and so is destroyed
    // before it.
    struct Joiner {
        std::thread& t;
        ~Joiner() {
            if (t.joinable()) t.join();
        }
    } joiner{flusher};
    ReadHook hook([&](const fs::path& p) {
        if (p != first || flusher.joinable()) return;  // once: the later scan finds the published file
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        // The promise moves into the thread because the thread may outlive this callback when the
        // wait below times out.
        flusher = std::thread([&, done = std::move(done)]() mutable {
            try {
                manager_->with_table_write_gate("db", "t", [&] {
                    const std::vector<MemtablePtr> group = {m};
                    storage::segment_manager::content_gate::publish_group_segment(
                        *manager_, tmp, table_dir() / "seg_00002.dat", group);
                });
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
        // The scan stands still here while the flusher asks for the write gate. If the scan still
        // held the content gate, the wait would run out after 10 seconds and leave `published`
        // false, so the test fails instead of hanging.
        published = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (published) finished.get();
    });
    Keys got = keys_of(run(spec(1000)));
    EXPECT_TRUE(published) << "the publication waited for the scan";
    // Publication also moves the memtable to Flushed. The later scan relies on that: it must not
    // count the memtable's rows next to those of the new file.
    EXPECT_EQ(m->state(), storage::memtable::MemtableState::Flushed);
    std::sort(got.begin(), got.end());
    Keys want = key_range(1, 10);
    want.insert(want.end(), flushed.begin(), flushed.end());
    EXPECT_EQ(got, want);
    // The next scan finds the rows in the published segment instead.
    Keys again = keys_of(run(spec(1000)));
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, want);
}

// Disjoint segments whose row groups are each unsorted inside but ordered against each other.
TEST_F(ScanExecutorTest, ProvenOrderKeepsTheLimitAndReadsOnlyTheFirstSegments) {
    meta_.cluster_key = {"k"};
    // Groups of five split this segment into keys 1 to 5 and 6 to 10, so the ranges in the footers
    // don't overlap though the rows inside are shuffled.
    segment(1, {5, 3, 1, 4, 2, 10, 8, 6, 9, 7}, 5);
    segment(2, {15, 13, 11, 14, 12, 20, 18, 16, 19, 17}, 5);
    segment(3, {25, 23, 21, 24, 22, 30, 28, 26, 29, 27}, 5);
    struct Case {
        bool descending;
        Keys keys;
    };
    for (const Case& c : {Case{false, {1, 2, 3, 4, 5}}, Case{true, {30, 29, 28, 27, 26}}}) {
        SCOPED_TRACE(c.descending);
        ScanStats::Map stats;
        // Ascending, the first group of segment 1 already holds 1 to 5. Descending, the read
        // starts from the last group of segment 3, which holds 26 to 30. The keys are compared
        // unsorted, so the scan itself must have sorted the batch before cutting it.
        EXPECT_EQ(keys_of(run(ordered(5, c.descending), &stats)), c.keys);
        EXPECT_EQ(stats["t"].segments, 1u);
        EXPECT_EQ(stats["t"].row_groups_read, 1u);
    }
}

// A scan of the table started while another one reads its segments (a subquery, the other side of a
// self-join) runs: the first no longer holds the content gate once its inputs are pinned.
TEST_F(ScanExecutorTest, AScanOfTheTableStartedDuringAnotherRuns) {
    const fs::path first = segment(1, key_range(1, 3));
    segment(2, key_range(10, 12));
    Keys inner;
    bool nested = false;
    ReadHook hook([&](const fs::path& p) {
        // The inner scan reaches this hook for the same file, so `nested` has to be set before it
        // starts, or the scans would nest without end. The outer scan can't go on until the inner
        // one returns, so a gate still held here could block both.
        if (nested || p != first) return;
        nested = true;
        inner = keys_of(run(spec(1000)));
    });
    EXPECT_EQ(keys_of(run(spec(1000))), (Keys{1, 2, 3, 10, 11, 12}));
    EXPECT_EQ(inner, (Keys{1, 2, 3, 10, 11, 12}));
}

// The operator's materialized form collects on its first pull and hands out one batch per pull; an IN list
// from a hash join is taken only before that.
TEST_F(ScanExecutorTest, TheMaterializedFormCollectsOnceThenHandsOutBatches) {
    segment(1, key_range(1, 5));
    segment(2, key_range(6, 10));
    meta_.cluster_key = {"k"};
    ScanExec op = ScanExec::create(ordered(1000, false), ScanStorage{data_, manager_, memtables_, hot_}, cols_, meta_, "db");
    ASSERT_FALSE(op.is_streaming());
    // True means that the operator took the list and will filter by it: 2 remains of the first
    // segment, 7 and 9 of the second, one batch each. After collecting it must answer false, so
    // that the join does not count on a filter that was never applied.
    EXPECT_TRUE(op.push_in_list_filter({0, {ScalarValue::int64(2), ScalarValue::int64(7), ScalarValue::int64(9)}}));
    std::vector<RecordBatch> pulled;
    while (std::optional<RecordBatch> b = op.next_batch()) pulled.push_back(std::move(*b));
    EXPECT_EQ(pulled.size(), 2u);
    EXPECT_EQ(keys_of(pulled), (Keys{2, 7, 9}));
    EXPECT_FALSE(op.push_in_list_filter({0, {ScalarValue::int64(1)}}));
    EXPECT_FALSE(op.next_batch());
}

// A HOT table's newest partition comes from the hot store; the segments then serve only rows at or below
// the mirror's start, so the mirrored rows are not counted twice.
TEST_F(ScanExecutorTest, TheHotMirrorServesTheNewestRowsOnce) {
    mirrored_hot_table();
    ScanSpec s = ScanSpec::from_plan(
        sc_scan(cols_, sc_and(sc_bin(sc_col(0), BinaryOperator::Eq, sc_int(1)),
                              sc_bin(sc_col(1), BinaryOperator::Eq, sc_int(5)))),
        "t", cols_, meta_);
    s.limit = 1000;
    ScanStats::Map stats;
    const std::vector<RecordBatch> out = run(s, &stats);
    std::size_t rows = 0;
    for (const RecordBatch& b : out) rows += b.num_rows();
    EXPECT_EQ(rows, 2u);
    // Both rows are credited to the mirror, and the total of 2 shows that the segments did not
    // deliver them again.
    EXPECT_EQ(stats["t"].hot_mirror_rows, 2u);
    EXPECT_NE(scan_stats::render("t", stats["t"]).find("  hot_mirror    : 2 rows served by the hybrid resident mirror\n"),
              std::string::npos);

    // Rows of the partition the store lacks: the segments serve the whole partition.
    memtables_->set_partition_mark("db", "t", "5", 1);
    ScanStats::Map gap;
    rows = 0;
    for (const RecordBatch& b : run(s, &gap)) rows += b.num_rows();
    // The result is the same 2 rows, now with none from the mirror: a store with a gap is passed
    // over for the whole partition, not topped up from the segments.
    EXPECT_EQ(rows, 2u);
    EXPECT_EQ(gap["t"].hot_mirror_rows, 0u);
}

// ORDER BY k, v LIMIT 2 over a key of two columns: ties on k are broken by v inside the batch.
TEST_F(ScanExecutorTest, ProvenOrderSortsEachBatchOnEveryOrderColumn) {
    meta_.cluster_key = {"k", "v"};
    const SegmentFile groups_of_four{.row_group_rows = 4, .deleted = {}, .bloom_positions = {}};
    // The tied keys are stored with v as 2, 0, 1, so cutting to two rows before sorting would
    // return 2 and 0 where 0 and 1 are right. All of a segment's rows share one row group, so no
    // tie crosses a group border and the order stays provable.
    write_segment("seg_00001.dat", sc_batch(cols_, {sc_int64s({1, 1, 1, 2}), sc_int64s({2, 0, 1, 3})}), groups_of_four);
    write_segment("seg_00002.dat", sc_batch(cols_, {sc_int64s({5, 6, 6, 6}), sc_int64s({0, 3, 9, 7})}), groups_of_four);
    for (const bool descending : {false, true}) {
        SCOPED_TRACE(descending);
        ScanSpec s = ordered(2, descending);
        s.cluster_key = std::vector<std::string>{"k", "v"};
        s.order_columns.push_back(OrderColumn{1, descending});
        ScanStats::Map stats;
        const std::vector<RecordBatch> out = run(s, &stats);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(sc_ints_of(out[0], 0), (descending ? Keys{6, 6} : Keys{1, 1}));
        EXPECT_EQ(sc_ints_of(out[0], 1), (descending ? Keys{9, 7} : Keys{0, 1}));
        EXPECT_EQ(stats["t"].segments, 1u);
    }
}

}  // namespace
}  // namespace korvel::sql::execution::scan

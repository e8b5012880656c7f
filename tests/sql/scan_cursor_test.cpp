/*
 * Tests the streaming cursor of a table scan on its two roads: decoding in the caller's thread,
 * and decoding ahead in a thread that sends batches through a bounded channel under a memory
 * budget. The fixture writes segments and memtable rows, opens a scan on a chosen road and drains
 * it, and most tests expect the same rows in the same order from both. The rest cover how a scan
 * ends: at a limit, on a fault, by cancellation, at shutdown, or by being dropped. The road switch
 * and the thread count are process-wide, so teardown resets the one and waits for the other.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "base/log.h"
#include "common/config/engine_settings.h"
#include "common/exec_permits.h"
#include "common/query_cancel.h"
#include "platform/fault.h"
#include "scan_segment_test_util.h"
#include "sql/execution/operators/scan.h"
#include "sql/execution/scan/cursor.h"
#include "sql/execution/scan/segment_read.h"
#include "storage/hot_store/manager.h"
#include "storage/memtable/store.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/content_gate.h"
#include "support/bounded_wait.h"

namespace korvel::sql::execution::scan {
namespace {

using operators::ScanExec;

using namespace testing;
using namespace std::chrono_literals;
namespace log = common::log;
namespace query_cancel = common::query_cancel;

// DecodeAhead permits a thread but does not force one: a scan with few row groups still decodes
// inline.
enum class Road { Inline, DecodeAhead };
const char* road_name(Road r) { return r == Road::Inline ? "inline" : "decode-ahead"; }

// Waits (bounded) until `done` holds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = korvel::test::kWaitLimit) {
    // The condition is tested before the clock on each turn, so one that comes true during the
    // last sleep still counts, and one that already holds returns at once.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Segments of (a, b INT64) with b = 10 * a, streamed through the scan operator's cursor.
class StreamingScan : public SegmentDirTest {
  protected:
    // Routes file access through the fault injector, so that a test can make one open fail. It
    // reads a member of this class and calls a virtual method, so it must run after construction.
    void customize(storage::segment::StorageContext::Parts& parts) override {
        parts.files = platform::FileLayer(faults_);
        parts.settings.limits.query_memory_limit_mb = memory_limit_mb();
    }
    virtual std::uint64_t memory_limit_mb() const { return 4096; }
    // Waits for the decode threads before the base class takes down what they work on. A thread
    // left over would also spoil the thread counts of the next test.
    void TearDown() override {
        scan_executor::set_segment_read_hook({});
        cursor::set_inline_decode_for_testing(std::nullopt);
        EXPECT_TRUE(eventually([] { return cursor::decode_threads_running() == 0; }));
        SegmentDirTest::TearDown();
    }

    // a = first..last in groups of `group_rows`.
    fs::path segment(const std::string& name, std::int64_t first, std::int64_t last, std::uint64_t group_rows) {
        SegmentFile f;
        f.row_group_rows = group_rows;
        return write_segment(name, rows(first, last), f);
    }
    RecordBatch rows(std::int64_t first, std::int64_t last) const {
        std::vector<std::int64_t> a = sc_range(first, last), b;
        for (const std::int64_t v : a) b.push_back(10 * v);
        return sc_batch(schema_, {sc_int64_values(a), sc_int64_values(b)});
    }
    // These rows exist only in memory, under the same database and table names that the scans use.
    void memtable_rows(std::int64_t first, std::int64_t last) {
        memtables_->get_or_create("db", "t", "", schema_, 0)->append(manager_->ctx(), rows(first, last));
    }
    ScanStorage handles() const { return ScanStorage{data_, manager_, memtables_, hot_}; }

    ScanExec scan(Road road, std::optional<PlanExpr> filter = std::nullopt, std::optional<std::uint64_t> limit = {}) {
        // Stays set after the call, for later scans too, until another scan or the teardown
        // changes it.
        cursor::set_inline_decode_for_testing(road == Road::Inline);
        LogicalPlan plan = sc_scan(schema_, std::move(filter));
        if (limit) plan = sc_limit(*limit, 0, std::move(plan));
        const TableMeta meta = sc_meta(schema_);
        ScanSpec spec = ScanSpec::from_plan(plan, "t", schema_, meta);
        return *ScanExec::create_streaming(std::move(spec), handles(), schema_, meta, "db");
    }
    // The cursor alone, without the operator's own cancellation check before each call.
    ScanCursor bare_cursor(Road road) {
        // Fills the cursor by hand in order of dependence: the read plan needs the spec, and the
        // remaining row count comes from the plan's limit.
        cursor::set_inline_decode_for_testing(road == Road::Inline);
        ScanCursor c;
        c.table_meta = sc_meta(schema_);
        c.schema = schema_;
        c.spec = ScanSpec::from_plan(sc_scan(schema_), "t", schema_, c.table_meta);
        c.read_plan = ReadPlan::build(c.spec, c.schema, c.table_meta);
        c.remaining = c.read_plan.limit;
        c.storage = handles();
        c.database = "db";
        return c;
    }
    // Every remaining value of a, batch by batch.
    static std::vector<std::int64_t> drain(ScanExec& s) {
        // The dereference relies on column a holding no NULL, which is true of the rows this
        // fixture writes.
        std::vector<std::int64_t> out;
        while (std::optional<RecordBatch> b = s.next_batch())
            for (const auto& v : sc_ints_of(*b, 0)) out.push_back(*v);
        return out;
    }
    static std::vector<std::int64_t> values(const RecordBatch& b) {
        std::vector<std::int64_t> out;
        for (const auto& v : sc_ints_of(b, 0)) out.push_back(*v);
        return out;
    }

    std::vector<ColumnDef> schema_ = sc_int64_columns({"a", "b"});
    std::shared_ptr<platform::FaultInjector> faults_ = std::make_shared<platform::FaultInjector>();
    std::shared_ptr<storage::memtable::MemtableStore> memtables_ =
        storage::memtable::MemtableStore::create(1 << 20, 3600, 1 << 20, 3600);
    std::shared_ptr<storage::hot_store::HotStoreManager> hot_ =
        std::make_shared<storage::hot_store::HotStoreManager>(std::uint64_t{1} << 30);
};

TEST(CursorSizing, DecodeDepthAndBudget) {
    struct Depth {
        std::optional<std::uint64_t> limit;
        std::uint64_t want;
    };
    // The wanted depths follow limit / 4096 rounded down and kept within 4 to 32: 100000 gives 24,
    // 20479 gives 4, 20480 gives 5. No limit takes the full depth.
    for (const Depth& c : {Depth{100000, 24}, Depth{20479, 4}, Depth{20480, 5}, Depth{1000000000, 32},
                           Depth{0, 4}, Depth{std::nullopt, 32}}) {
        SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
        EXPECT_EQ(cursor::decode_depth(c.limit), c.want);
    }
    // The budget is half the query limit, given in MiB and returned in bytes: 1024 gives 512 MiB.
    // Zero means unlimited, and 2^44 MiB would be 2^64 bytes, so it must saturate and not wrap to
    // a tiny budget.
    EXPECT_EQ(cursor::decode_budget(1024), 536870912u);
    EXPECT_EQ(cursor::decode_budget(1), 524288u);
    EXPECT_EQ(cursor::decode_budget(0), UINT64_MAX);
    EXPECT_EQ(cursor::decode_budget(std::uint64_t{1} << 44), UINT64_MAX);
}

TEST(CursorSizing, OnlyAnInlineDecodeOfExactlyOneCounts) {
    // The variable is read once per process: each value gets a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* value;
        bool inline_decode;
    };
    for (const Case& c : {Case{"1", true}, Case{"true", false}, Case{"01", false}, Case{" 1", false}, Case{"", false}}) {
        SCOPED_TRACE(std::string("\"") + c.value + "\"");
        // The child clears the test switch so that the variable decides, and reports the answer as
        // exit code 1 or 2. Neither is 0, so a child that merely ended normally would not pass for
        // an answer.
        EXPECT_EXIT(
            {
                ::setenv("KORVEL_INLINE_DECODE", c.value, 1);
                cursor::set_inline_decode_for_testing(std::nullopt);
                std::_Exit(cursor::inline_decode() ? 1 : 2);
            },
            ::testing::ExitedWithCode(c.inline_decode ? 1 : 2), "");
    }
}

TEST_F(StreamingScan, LimitStopsAtItsRowsOnBothRoads) {
    for (int s = 0; s < 3; ++s) segment("seg_" + std::to_string(s + 1) + ".dat", s * 4000 + 1, s * 4000 + 4000, 1000);
    struct Case {
        std::uint64_t limit;
        std::vector<std::size_t> batches;  // rows of each batch until the end
    };
    for (const Road road : {Road::Inline, Road::DecodeAhead}) {
        // With groups of 1000 rows, a limit of 1500 takes one whole group and cuts the second to
        // 500. A limit of 0 gives no batch at all, not an empty one.
        for (const Case& c : {Case{5, {5}}, Case{0, {}}, Case{1500, {1000, 500}}}) {
            SCOPED_TRACE(std::string(road_name(road)) + " limit " + std::to_string(c.limit));
            ScanExec s = scan(road, std::nullopt, c.limit);
            std::vector<std::size_t> got;
            while (std::optional<RecordBatch> b = s.next_batch()) got.push_back(b->num_rows());
            EXPECT_EQ(got, c.batches);
            // Asking again after the end must give the end again.
            EXPECT_FALSE(s.next_batch());
        }
    }
}

// A decode thread pays only from four row groups on, counted after the footers have ruled segments
// out. The filter a <= 300 excludes seg_2, whose smallest a is 301, and leaves three groups.
TEST_F(StreamingScan, FourPreselectedRowGroupsStartADecodeThreadThreeStayInline) {
    segment("seg_1.dat", 1, 300, 100);   // three groups
    segment("seg_2.dat", 301, 400, 100);  // a fourth, but a filter can rule it out
    struct Case {
        const char* name;
        std::optional<PlanExpr> filter;
        bool thread;
        std::size_t rows;
    };
    const Case cases[] = {
        {"four groups", std::nullopt, true, 400},
        {"three groups: the footer rules out seg_2", sc_bin(sc_col(0), BinaryOperator::Lte, sc_int(300)), false, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanExec s = scan(Road::DecodeAhead, c.filter);
        // The road is known only once the first batch has been asked for, so this call comes
        // before the check of `decode_ahead`.
        ASSERT_TRUE(s.next_batch());
        EXPECT_EQ(s.cursor()->decode_ahead, c.thread);
        // The batch taken above held one group of 100 rows, which the drain no longer sees.
        EXPECT_EQ(drain(s).size() + 100, c.rows);
    }
    // The environment's switch keeps even a large scan inline.
    ScanExec s = scan(Road::Inline);
    ASSERT_TRUE(s.next_batch());
    EXPECT_FALSE(s.cursor()->decode_ahead);
    // The first case's thread ends on its own after its last send, maybe a moment after the drain.
    EXPECT_TRUE(eventually([] { return cursor::decode_threads_running() == 0; }));
}

// At one CPU permit the decode thread reads its row groups itself, one at a time, instead of through the
// pool: every row still comes, in order, and a row group that fails to decode still fails the scan.
TEST_F(StreamingScan, OneCpuPermitDecodesAheadEveryRowInOrder) {
    // Puts the configured permits back on destruction, so a failed assertion cannot leave later
    // tests with one permit. Declared before the scans, it outlives them, and the count does not
    // change under a running scan.
    struct Permits {
        Permits() { common::ExecPermits::reset_for_testing(1, 1); }
        ~Permits() {
            const common::config::ExecutionLimits l = common::config::buffer_settings();
            common::ExecPermits::reset_for_testing(l.global_cpu_permits, l.global_io_permits);
        }
    } permits;
    segment("seg_1.dat", 1, 400, 100);
    segment("seg_2.dat", 401, 800, 100);
    segment("seg_3.dat", 801, 1200, 100);
    {
        ScanExec s = scan(Road::DecodeAhead);
        // Taken on its own so that the road can be checked while the scan is open; its rows are
        // then put before the drained ones to compare the whole order.
        std::vector<std::int64_t> got = values(*s.next_batch());
        EXPECT_TRUE(s.cursor()->decode_ahead);
        for (const std::int64_t v : drain(s)) got.push_back(v);
        EXPECT_EQ(got, sc_range(1, 1200));
    }
    // A segment no scan read before, so nothing of it is cached.
    corrupt_chunk(segment("seg_4.dat", 1201, 1600, 100), 2, 0);
    ScanExec s = scan(Road::DecodeAhead);
    // The decode happens in another thread, so its error has to travel through the channel to the
    // caller.
    EXPECT_THROW(drain(s), DbError);
}

TEST_F(StreamingScan, MemtableRowsComeLastEachRowOnce) {
    segment("seg_1.dat", 1, 500, 100);
    segment("seg_2.dat", 501, 1000, 100);
    memtable_rows(1001, 1100);
    std::vector<std::int64_t> want = sc_range(1, 1100);
    for (const Road road : {Road::Inline, Road::DecodeAhead}) {
        SCOPED_TRACE(road_name(road));
        ScanExec s = scan(road);
        // The rows 1001..1100 must follow both segments, and a row sent twice or lost would break
        // the equality.
        EXPECT_EQ(drain(s), want);
        EXPECT_FALSE(s.next_batch());
    }
    // A table whose directory was never made streams its in-memory rows alone.
    fs::remove_all(table_dir());
    ScanExec s = scan(Road::DecodeAhead);
    EXPECT_EQ(drain(s), sc_range(1001, 1100));
}

// The scan lists its segments first and opens them later, so a file can be gone by then. Only that
// case may be skipped, with a warning; a damaged chunk or a failed open means that rows exist but
// cannot be read, and leaving them out would give a wrong result.
TEST_F(StreamingScan, SegmentFaultsSkipOnlyAVanishedFile) {
    enum class Fault { Vanish, Corrupt, TooManyFiles };
    struct Case {
        const char* name;
        Road road;
        Fault fault;
        const char* warning;  // null: the scan fails
    };
    const Case cases[] = {
        {"inline, unlinked", Road::Inline, Fault::Vanish, "cursor scan: segment vanished mid-scan; skipping"},
        {"decode-ahead, unlinked", Road::DecodeAhead, Fault::Vanish,
         "cursor background decode: segment vanished mid-scan; skipping"},
        {"inline, corrupt", Road::Inline, Fault::Corrupt, nullptr},
        {"decode-ahead, corrupt", Road::DecodeAhead, Fault::Corrupt, nullptr},
        {"inline, EMFILE", Road::Inline, Fault::TooManyFiles, nullptr},
        {"decode-ahead, EMFILE", Road::DecodeAhead, Fault::TooManyFiles, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh directory, since the one before removed or damaged its
        // second segment.
        fs::remove_all(table_dir());
        fs::create_directories(table_dir());
        segment("seg_1.dat", 1, 400, 100);
        const fs::path victim = segment("seg_2.dat", 401, 800, 100);
        segment("seg_3.dat", 801, 1200, 100);
        if (c.fault == Fault::Corrupt) corrupt_chunk(victim, 1, 0);
        // Strikes when the scan comes to read the victim, after it was listed. EMFILE leaves the
        // file in place, so a scan that took any failed open for a vanished file would wrongly
        // skip it.
        scan_executor::set_segment_read_hook([&](const fs::path& p) {
            if (p != victim) return;
            if (c.fault == Fault::Vanish) fs::remove(p);
            if (c.fault == Fault::TooManyFiles) faults_->add({platform::FileOp::Open, EMFILE, victim.string(), 0, 0});
        });
        // Set up before the scan opens, so that no early event is missed.
        log::ScopedCapture capture;
        ScanExec s = scan(c.road);
        if (c.warning == nullptr) {
            EXPECT_THROW(drain(s), DbError);
        } else {
            // Exactly the victim's rows 401..800 are missing, and the segment after it is still
            // read.
            std::vector<std::int64_t> want = sc_range(1, 400);
            for (std::int64_t v = 801; v <= 1200; ++v) want.push_back(v);
            EXPECT_EQ(drain(s), want);
            bool warned = false;
            for (const log::Event& e : capture.sink().events()) {
                if (e.message != c.warning) continue;
                warned = true;
                ASSERT_EQ(e.fields.size(), 1u);
                EXPECT_EQ(e.fields[0].name, "segment");
                EXPECT_EQ(e.fields[0].value, victim.string());
            }
            EXPECT_TRUE(warned);
        }
        // The hook refers to `c` and `victim`, which end with this turn of the loop, so it must be
        // cleared first.
        scan_executor::set_segment_read_hook({});
        faults_->clear();
    }
}

TEST_F(StreamingScan, DroppingTheOperatorEndsItsDecodeThread) {
    // 96 groups: more than the channel holds, so without a budget the thread ends up blocked on a send.
    for (int s = 0; s < 3; ++s) segment("seg_" + std::to_string(s + 1) + ".dat", s * 32768 + 1, (s + 1) * 32768, 1024);
    ScanExec s = scan(Road::DecodeAhead);
    std::optional<RecordBatch> first = s.next_batch();
    ASSERT_TRUE(first);
    ASSERT_EQ(cursor::decode_threads_running(), 1u);
    std::uint64_t group_bytes = 0;
    for (const auto& c : first->columns()) group_bytes += c.memory_size();
    // With 60 of the 96 groups in flight the thread has run far ahead of the single batch taken,
    // so the drop below meets a thread held up by a filling channel and not one that has yet to
    // start.
    ASSERT_TRUE(eventually([&] { return s.cursor()->bytes_in_flight->load() >= 60 * group_bytes; }));
    { ScanExec gone = std::move(s); }
    // A thread blocked on its send has to be woken by the drop, since nobody takes batches any
    // more.
    EXPECT_TRUE(eventually([] { return cursor::decode_threads_running() == 0; }, 2s));
}

class SmallBudgetScan : public StreamingScan {
  protected:
    std::uint64_t memory_limit_mb() const override { return 2; }  // decode-ahead: 1 MiB

    // Segments of 12 groups of 8192 rows (128 KiB each): one segment's chunk overshoots the budget.
    std::int64_t budget_segments(int count) {
        // A group is 8192 rows of two 8-byte columns, 128 KiB, so twelve make 1.5 MiB against a
        // budget of 1 MiB. Values of a continue from one segment to the next, which makes the
        // returned row count also the largest a.
        for (int s = 0; s < count; ++s)
            segment("seg_" + std::to_string(s + 1) + ".dat", s * kPerSegment + 1, (s + 1) * kPerSegment, 8192);
        return count * kPerSegment;
    }
    bool over_budget(const ScanExec& s) const {
        return s.cursor()->bytes_in_flight->load() > (std::uint64_t{1} << 20);
    }
    static constexpr std::int64_t kPerSegment = 12 * 8192;
};

TEST_F(SmallBudgetScan, DecodeAheadWaitsAtItsBudgetAndDeliversEveryRow) {
    const std::int64_t total = budget_segments(4);
    ScanExec s = scan(Road::DecodeAhead);
    std::optional<RecordBatch> first = s.next_batch();
    ASSERT_TRUE(first);
    ASSERT_TRUE(s.cursor()->decode_ahead);
    std::uint64_t group_bytes = 0;
    for (const auto& c : first->columns()) group_bytes += c.memory_size();
    // The budget is checked before a segment's chunk is sent, not within it, so the bytes in
    // flight may pass the limit by part of one chunk.
    ASSERT_TRUE(eventually([&] { return over_budget(s); }));
    // Past its budget the thread sends no further chunk while nothing is taken; the channel would hold all.
    std::this_thread::sleep_for(200ms);
    // The bound is one whole segment of twelve groups. A second chunk sent past the budget would
    // exceed it, as nothing is taken during the sleep.
    EXPECT_LE(s.cursor()->bytes_in_flight->load(), 12 * group_bytes);
    EXPECT_EQ(cursor::decode_threads_running(), 1u);

    // Draining frees room, so the waiting thread must resume and deliver the remaining groups
    // without a gap.
    std::vector<std::int64_t> got = values(*first);
    for (const std::int64_t v : drain(s)) got.push_back(v);
    EXPECT_EQ(got, sc_range(1, total));
    EXPECT_TRUE(eventually([] { return cursor::decode_threads_running() == 0; }));

    // Dropped while it waits for room: the thread sees `stop` and ends; one that missed it would wait for
    // room that never comes, so the bounded wait catches it without a tight limit the load could break.
    ScanExec waiting = scan(Road::DecodeAhead);
    ASSERT_TRUE(waiting.next_batch());
    ASSERT_TRUE(eventually([&] { return over_budget(waiting); }));
    // Gives the thread time to settle into its wait for room, the state in which the drop has to
    // reach it.
    std::this_thread::sleep_for(20ms);
    { ScanExec gone = std::move(waiting); }
    EXPECT_TRUE(eventually([] { return cursor::decode_threads_running() == 0; }));
}

TEST_F(SmallBudgetScan, CancelledQueryReturnsTheTokensErrorNotAShortResult) {
    budget_segments(2);
    for (const Road road : {Road::Inline, Road::DecodeAhead}) {
        SCOPED_TRACE(road_name(road));
        auto token = query_cancel::CancelToken::create(0);
        token->mark_running();
        // Makes the token the current one while the cursor is opened and read. Both are declared
        // before the cursor, so they outlive it.
        query_cancel::ScopedCurrent registered(token);
        ScanCursor c = bare_cursor(road);
        ASSERT_TRUE(c.next_batch());
        // The decode thread waits for room; cancelled there, it ends before sending the rest.
        if (road == Road::DecodeAhead) {
            ASSERT_TRUE(eventually([&] { return c.bytes_in_flight->load() > (std::uint64_t{1} << 20); }));
        }
        token->cancel("killed by test");
        // Nothing is taken from the cursor here, so the thread must notice the cancellation by
        // itself while it waits. On the inline road there is no thread and this holds at once.
        ASSERT_TRUE(eventually([] { return cursor::decode_threads_running() == 0; }));
        try {
            // Batches sent before the cancellation may still arrive, hence the loop. What matters
            // is how it ends: a plain end of data would pass a partial result off as complete.
            while (c.next_batch()) {
            }
            ADD_FAILURE() << "a cancelled scan ended as if complete";
        } catch (const DbError& e) {
            EXPECT_NE(e.display().find("killed by test"), std::string::npos) << e.display();
        }
    }
}

TEST_F(SmallBudgetScan, ShutdownStopsDecodeThreadsAndTheOpenScanFails) {
    const std::int64_t total = budget_segments(2);
    ScanExec s = scan(Road::DecodeAhead);
    ASSERT_TRUE(s.next_batch());
    ASSERT_EQ(cursor::decode_threads_running(), 1u);
    // True means that the threads ended within the given time; the one here is waiting for room in
    // its budget and must be woken for that.
    EXPECT_TRUE(cursor::stop_decode_threads(2000ms));
    EXPECT_EQ(cursor::decode_threads_running(), 0u);
    // What the thread sent still arrives; then the scan says it was cut short.
    EXPECT_THROW(drain(s), DbError);

    // Threads started afterwards run to the end.
    ScanExec later = scan(Road::DecodeAhead);
    // The stop applies to the threads running at that moment and is not a lasting state: a later
    // scan gets all its rows.
    EXPECT_EQ(drain(later).size(), static_cast<std::size_t>(total));
}

TEST_F(StreamingScan, AnOpenCursorLetsAnotherScanOfTheTableOpenOnTheSameThread) {
    segment("seg_1.dat", 1, 400, 100);
    segment("seg_2.dat", 401, 800, 100);
    for (const Road road : {Road::Inline, Road::DecodeAhead}) {
        SCOPED_TRACE(road_name(road));
        ScanExec first = scan(road);
        std::optional<RecordBatch> head = first.next_batch();
        ASSERT_TRUE(head);
        ScanExec second = scan(road);
        // The second scan runs from start to end on the same thread while the first has delivered
        // one batch. If an open cursor kept the table's gate, opening here could fail or block.
        EXPECT_EQ(drain(second), sc_range(1, 800));
        EXPECT_NO_THROW(manager_->with_table_read_gate("db", "t", [] {}));
        // Nor does it hold up a group flush, which takes the gate for writing.
        std::future<void> flush =
            std::async(std::launch::async, [&] { manager_->with_table_write_gate("db", "t", [] {}); });
        // The writer runs on another thread and must get the gate while the first cursor is still
        // open. The wait is bounded, so a gate that is held shows as a failed assertion.
        ASSERT_EQ(flush.wait_for(5s), std::future_status::ready);
        // The first scan goes on where it stopped and is not disturbed by the second scan or by
        // the writer.
        std::vector<std::int64_t> got = values(*head);
        for (const std::int64_t v : drain(first)) got.push_back(v);
        EXPECT_EQ(got, sc_range(1, 800));
    }
}

TEST_F(StreamingScan, ReplacedSegmentsStayReadableThroughThePin) {
    for (const Road road : {Road::Inline, Road::DecodeAhead}) {
        SCOPED_TRACE(road_name(road));
        fs::remove_all(table_dir());
        fs::create_directories(table_dir());
        const fs::path one = segment("seg_1.dat", 1, 400, 100);
        const fs::path two = segment("seg_2.dat", 401, 800, 100);
        segment("seg_3.dat", 801, 1200, 100);
        ScanExec s = scan(road);
        // After this batch the scan has its list of segments, and the replacement below happens
        // under an open cursor.
        std::optional<RecordBatch> head = s.next_batch();
        ASSERT_TRUE(head);
        // A compaction merges the first two listed segments into one and retires them.
        const fs::path merged = segment("seg_4.dat.compact_tmp", 1, 800, 100);
        // Publishes the merged file as seg_4.dat in place of the first two segments. The open scan
        // must go on with the old files: reading the merged one as well would return rows 1..800
        // twice.
        storage::segment::snapshot::publish_replacement(manager_->ctx(), table_dir(), table_dir() / "seg_4.dat",
                                                        merged, {one, two}, *manager_);
        std::vector<std::int64_t> got = values(*head);
        for (const std::int64_t v : drain(s)) got.push_back(v);
        EXPECT_EQ(got, sc_range(1, 1200));
        EXPECT_TRUE(fs::exists(two));  // still pinned by the open cursor
        { ScanExec gone = std::move(s); }
        // The decode thread may still hold the pin for a moment after the operator is gone, so the
        // file is checked once no thread runs.
        ASSERT_TRUE(eventually([] { return cursor::decode_threads_running() == 0; }));
        // Releasing the last pin deletes the retired file.
        EXPECT_FALSE(fs::exists(two));
        ScanExec after = scan(road);
        std::vector<std::int64_t> now = drain(after);
        // The merged rows now sit in seg_4, which may be read after seg_3, so the order is not
        // compared, only that no row is lost or doubled.
        std::sort(now.begin(), now.end());
        EXPECT_EQ(now, sc_range(1, 1200));
    }
}

}  // namespace
}  // namespace korvel::sql::execution::scan

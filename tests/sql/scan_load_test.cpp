// The table's content gate under load, through the scan operators: scans of one table interleaved on one
// thread (a self-join, a subquery, a cursor left open while another scan starts), a long scan beside a
// queued group flush, and a bounded stress run of scans, compactions and drops of another table.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log.h"
#include "common/exec_permits.h"
#include "scan_segment_test_util.h"
#include "sql/execution/operators/scan.h"
#include "sql/execution/scan/cursor.h"
#include "sql/execution/scan/executor.h"
#include "sql/execution/scan/segment_read.h"
#include "storage/compaction/compactor.h"
#include "storage/compaction/records.h"
#include "storage/hot_store/manager.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/store.h"
#include "storage/segment_manager/content_gate.h"
#include "support/bounded_wait.h"

namespace korvel::sql::execution::scan::testing {
namespace {

using common::ExecPermits;
using operators::ScanExec;

using namespace std::chrono_literals;

// The roads a test drives: the materialized form (collected on its first pull) and the streaming cursor,
// its row groups decoded inline or ahead by its decode thread.
enum class Road { Materialized, Inline, DecodeAhead };

const char* road_name(Road r) {
    switch (r) {
        case Road::Materialized:
            return "materialized";
        case Road::Inline:
            return "inline";
        case Road::DecodeAhead:
            return "decode-ahead";
    }
    return "?";
}

// Rows are (id, v = 3 * id), so a row torn between two sources shows.
RecordBatch load_rows(std::int64_t first, std::int64_t count) {
    std::vector<std::int64_t> ids = sc_range(first, first + count - 1), vs;
    for (std::int64_t id : ids) vs.push_back(3 * id);
    return sc_batch(sc_int64_columns({"id", "v"}), {sc_int64_values(ids), sc_int64_values(vs)});
}

// What scans returned: ids in arrival order, and whether any row broke (v != 3 * id).
struct Seen {
    std::vector<std::int64_t> ids;
    bool torn = false;
    void add(const RecordBatch& b) {
        for (std::size_t r = 0; r < b.num_rows(); ++r) {
            const std::optional<std::int64_t> id = b.columns()[0].int_at(r), v = b.columns()[1].int_at(r);
            if (!id || !v || *v != 3 * *id) torn = true;
            ids.push_back(id.value_or(-1));
        }
    }
    std::vector<std::int64_t> sorted() const {
        std::vector<std::int64_t> s = ids;
        std::sort(s.begin(), s.end());
        return s;
    }
};

class ScanLoadTest : public SegmentDirTest {
  protected:
    void SetUp() override {
        SegmentDirTest::SetUp();
        meta_ = sc_meta(sc_int64_columns({"id", "v"}));
    }
    void TearDown() override {
        scan_executor::set_segment_read_hook({});
        cursor::set_inline_decode_for_testing(std::nullopt);
        EXPECT_TRUE(cursor::stop_decode_threads(5s));
        SegmentDirTest::TearDown();
    }

    ScanStorage storage() const { return ScanStorage{data_, manager_, memtables_, hot_}; }

    // `segments` segments of `groups` row groups of `group_rows` rows each, ids from 0 ascending.
    std::vector<std::int64_t> write_table(int segments, int groups, std::uint64_t group_rows) {
        std::vector<std::int64_t> ids;
        const std::int64_t per = static_cast<std::int64_t>(groups * group_rows);
        for (int s = 0; s < segments; ++s) {
            SegmentFile f;
            f.row_group_rows = group_rows;
            write_segment("seg_0000" + std::to_string(s + 1) + ".dat", load_rows(s * per, per), f);
            for (std::int64_t i = 0; i < per; ++i) ids.push_back(s * per + i);
        }
        return ids;
    }

    // A scan of `table` in the road's form; `filter` is pushed down. The decode mode is process-wide and
    // read when a cursor opens.
    ScanExec make_scan(Road road, std::optional<PlanExpr> filter = std::nullopt,
                       const std::string& table = "t") {
        TableMeta meta = meta_;
        meta.name = table;
        ScanSpec spec =
            ScanSpec::from_plan(sc_scan(meta.columns, std::move(filter), table), table, meta.columns, meta);
        spec.projection = std::vector<std::uint64_t>{0, 1};
        spec.has_order = road == Road::Materialized;
        return ScanExec::create(std::move(spec), storage(), meta.columns, meta, "db");
    }

    static void set_decode(Road road) {
        if (road != Road::Materialized) cursor::set_inline_decode_for_testing(road == Road::Inline);
    }

    static Seen drain(ScanExec& scan) {
        Seen seen;
        while (std::optional<RecordBatch> b = scan.next_batch()) seen.add(*b);
        return seen;
    }

    TableMeta meta_;
    std::shared_ptr<storage::memtable::MemtableStore> memtables_ =
        storage::memtable::MemtableStore::create(8192, 30, 8191, 3600);
    std::shared_ptr<storage::hot_store::HotStoreManager> hot_ =
        std::make_shared<storage::hot_store::HotStoreManager>(std::uint64_t{1} << 30);
};

// Runs one case of a loop; a gate taken twice on one thread shows as an `InternalFault`, reported as such.
#define SCAN_LOAD_CASE(...)                              \
    try {                                                \
        __VA_ARGS__;                                     \
    } catch (const InternalFault& f) {                   \
        ADD_FAILURE() << "internal fault: " << f.what(); \
    }

// Two scans of the one table on one thread, in the orders a query plan pulls them.
TEST_F(ScanLoadTest, TwoScansOfOneTableOnOneThreadBothSeeEveryRowOnce) {
    // 3 segments of 4 row groups: every cursor pre-selects 12 row groups, enough for its decode thread.
    const std::vector<std::int64_t> all = write_table(3, 4, 256);
    enum class Order { Alternate, SecondWhileFirstOpen };
    struct Case {
        const char* shape;
        Road first;
        Road second;
        Order order;
    };
    const Case cases[] = {
        {"self-join, materialized beside streaming", Road::Materialized, Road::Inline, Order::Alternate},
        {"self-join, materialized beside streaming", Road::Materialized, Road::DecodeAhead, Order::Alternate},
        {"self-join, two cursors", Road::Inline, Road::Inline, Order::Alternate},
        {"self-join, two cursors", Road::DecodeAhead, Road::DecodeAhead, Order::Alternate},
        {"subquery run while a cursor is open", Road::Inline, Road::Materialized,
         Order::SecondWhileFirstOpen},
        {"subquery run while a cursor is open", Road::DecodeAhead, Road::Materialized,
         Order::SecondWhileFirstOpen},
        {"cursor open while another scan starts", Road::Inline, Road::Inline, Order::SecondWhileFirstOpen},
        {"cursor open while another scan starts", Road::DecodeAhead, Road::DecodeAhead,
         Order::SecondWhileFirstOpen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.shape) + ": " + road_name(c.first) + " then " + road_name(c.second));
        SCAN_LOAD_CASE({
            set_decode(c.first == Road::Materialized ? c.second : c.first);
            ScanExec a = make_scan(c.first);
            ScanExec b = make_scan(c.second);
            Seen sa, sb;
            if (c.order == Order::Alternate) {
                bool a_done = false, b_done = false;
                while (!a_done || !b_done) {
                    if (!a_done) {
                        if (auto batch = a.next_batch())
                            sa.add(*batch);
                        else
                            a_done = true;
                    }
                    if (!b_done) {
                        if (auto batch = b.next_batch())
                            sb.add(*batch);
                        else
                            b_done = true;
                    }
                }
            } else {
                std::optional<RecordBatch> head = a.next_batch();
                ASSERT_TRUE(head);
                sa.add(*head);
                sb = drain(b);
                Seen rest = drain(a);
                sa.ids.insert(sa.ids.end(), rest.ids.begin(), rest.ids.end());
                sa.torn |= rest.torn;
            }
            EXPECT_EQ(sa.sorted(), all);
            EXPECT_EQ(sb.sorted(), all);
            EXPECT_FALSE(sa.torn || sb.torn);
        });
    }
}

// Holds the first segment read after `arm` (the `skip`-th one, counted from 0) until `release`.
class ReadPause {
  public:
    explicit ReadPause(int skip) : skip_(skip) {
        scan_executor::set_segment_read_hook([this](const std::filesystem::path&) {
            std::unique_lock lock(mu_);
            if (calls_++ != skip_) return;
            paused_ = true;
            cv_.notify_all();
            (void)korvel::test::wait_on(
                cv_, lock, [&] { return released_; }, "the test to release the paused read");
        });
    }
    ~ReadPause() {
        release();
        scan_executor::set_segment_read_hook({});
    }
    bool wait_paused(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return paused_; });
    }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int skip_;
    int calls_ = 0;
    bool paused_ = false;
    bool released_ = false;
};

// A thread whose work ends it; `done` tells whether it has.
class Worker {
  public:
    explicit Worker(std::function<void()> work)
        : thread_([this, work = std::move(work)] {
              try {
                  work();
              } catch (...) {
                  std::lock_guard lock(mu_);
                  error_ = std::current_exception();
              }
              std::lock_guard lock(mu_);
              done_ = true;
              cv_.notify_all();
          }) {}
    ~Worker() {
        if (thread_.joinable()) thread_.join();
    }
    bool wait_done(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return done_; });
    }
    // Joins and rethrows what the work threw.
    void finish() {
        thread_.join();
        if (error_) std::rethrow_exception(error_);
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

// A scan paused inside its read (its second segment) must not hold the gate: a group flush queued for the
// write gate goes through, and a scan started after it finishes, both while the first is still paused.
TEST_F(ScanLoadTest, LongScanBesideAQueuedFlushStallsNeitherTheFlushNorANewScan) {
    const std::vector<std::int64_t> all = write_table(3, 4, 256);
    for (Road road : {Road::Materialized, Road::Inline, Road::DecodeAhead}) {
        SCOPED_TRACE(road_name(road));
        SCAN_LOAD_CASE({
            set_decode(road);
            Seen long_rows, new_rows;
            std::optional<ReadPause> pause;
            pause.emplace(1);
            ScanExec long_scan = make_scan(road);
            Worker reader([&] { long_rows = drain(long_scan); });
            bool paused = false;
            for (auto until = std::chrono::steady_clock::now() + 10s;
                 !paused && std::chrono::steady_clock::now() < until && !reader.wait_done(0ms);)
                paused = pause->wait_paused(5ms);
            if (!paused) {
                pause.reset();
                reader.finish();
                ADD_FAILURE() << "the scan never reached its second segment";
                continue;
            }
            std::atomic<bool> flushed{false};
            Worker flush([&] { manager_->with_table_write_gate("db", "t", [&] { flushed = true; }); });
            const bool flush_went = flush.wait_done(10s);
            ScanExec next = make_scan(road);
            Worker next_reader([&] { new_rows = drain(next); });
            const bool next_went = next_reader.wait_done(10s);
            const bool still_paused = !reader.wait_done(0ms);
            pause.reset();  // lets everything end, also when the gate was held
            reader.finish();
            flush.finish();
            next_reader.finish();
            EXPECT_TRUE(flush_went) << "the queued flush waited for the paused scan";
            EXPECT_TRUE(next_went) << "a new scan waited behind the queued flush";
            EXPECT_TRUE(still_paused);
            EXPECT_TRUE(flushed);
            EXPECT_EQ(long_rows.sorted(), all);
            EXPECT_EQ(new_rows.sorted(), all);
        });
    }
}

// Scans of t on both roads beside a thread that writes rows to t (a memtable, then its group flush) and
// compacts t, and one that creates and drops another table u, on a shared segment manager and permits
// scarce enough to contend. Every scan of t sees each row once: all the base rows, and each written batch
// whole or not at all (whole when it was visible before the scan began), from its memtable or its segment.
// Scans of u may meet its drop, never a fault.
class ScanLoadStress : public ScanLoadTest {
  protected:
    static constexpr std::int64_t kBatchRows = 300;
    static constexpr std::int64_t kAddedFrom = 100000;
    static constexpr std::int64_t kDroppedFrom = 500000;

    void SetUp() override {
        ScanLoadTest::SetUp();
        saved_permits_ = {ExecPermits::cpu_permits(), ExecPermits::io_permits()};
        ExecPermits::reset_for_testing(3, 2);
        cursor::set_inline_decode_for_testing(false);
        fs::create_directories(data_ / "staging");
    }
    void TearDown() override {
        ExecPermits::reset_for_testing(saved_permits_.first, saved_permits_.second);
        ScanLoadTest::TearDown();
    }

    // A sealed segment of `rows` at `path`, in 128-row groups.
    void write_file(const fs::path& path, const RecordBatch& rows) {
        auto w =
            storage::segment::SegmentWriter::create(manager_->ctx(), path, rows.schema().columns, 128, {}, 1);
        for (std::size_t first = 0; first < rows.num_rows(); first += 128) {
            const std::size_t n = std::min<std::size_t>(128, rows.num_rows() - first);
            std::vector<ColumnArray> part;
            for (const auto& c : rows.columns()) part.push_back(c.slice(first, first + n));
            w.append_batch(RecordBatch::try_new(rows.schema_ptr(), std::move(part)));
        }
        std::move(w).seal({}, 0);
    }

    // Rows go through t as a write does: into a memtable (visible from here on, `visible` raised), then its
    // group flush writes them into a temporary segment and publishes it under the write gate, dropping the
    // memtable's rows there.
    void write_and_flush(const RecordBatch& rows, std::int64_t k, std::atomic<std::int64_t>& visible) {
        std::shared_ptr<storage::memtable::Memtable> mt =
            memtables_->get_or_create("db", "t", "", meta_.columns, 0);
        mt->append(manager_->ctx(), rows);
        visible = k + 1;
        const fs::path temporary = table_dir() / (".tail_flush_" + std::to_string(k) + ".tmp");
        write_file(temporary, rows);
        mt->set_state(storage::memtable::MemtableState::Flushing);
        const std::shared_ptr<storage::memtable::Memtable> group[] = {mt};
        manager_->with_table_write_gate("db", "t", [&] {
            storage::segment_manager::content_gate::publish_group_segment(
                *manager_, temporary, manager_->next_segment_path(table_dir()), group);
        });
    }

    // Writes `rows` aside and moves it into u's directory.
    void publish_u(const RecordBatch& rows, const std::string& staged_name) {
        const fs::path staged = data_ / "staging" / staged_name;
        write_file(staged, rows);
        const fs::path dir = data_ / "db" / "u";
        manager_->with_table_write_gate("db", "u", [&] {
            const fs::path target = manager_->next_segment_path(dir);
            fs::rename(staged, target);
            manager_->invalidate_segment_caches(target);
        });
    }

    std::pair<std::uint64_t, std::uint64_t> saved_permits_;
};

TEST_F(ScanLoadStress, ScansBesideCompactionsAndDropsSeeEachRowOnce) {
    const std::vector<std::int64_t> base = write_table(4, 4, 128);  // ids [0, 2048)
    common::log::ScopedCapture quiet;                               // compaction logs every round
    std::atomic<std::int64_t> visible{0};                           // batches whose rows are in t
    std::atomic<std::int64_t> begun{0};                             // batches whose publication began
    std::atomic<bool> stop{false};
    std::mutex failures_mu;
    std::vector<std::string> failures;
    auto fail = [&](std::string what) {
        std::lock_guard lock(failures_mu);
        failures.push_back(std::move(what));
    };
    std::atomic<int> scans{0}, compactions{0}, drops{0}, dropped_scan_errors{0};

    // Whether one scan of t saw what the publication counters allow.
    auto check = [&](const Seen& seen, std::int64_t visible_before, std::int64_t begun_after,
                     std::optional<std::int64_t> below) {
        if (seen.torn) return fail("a row torn");
        std::vector<std::int64_t> ids = seen.sorted();
        if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return fail("a row seen twice");
        std::vector<std::int64_t> expect_base;
        for (std::int64_t id : base)
            if (!below || id < *below) expect_base.push_back(id);
        const auto added = std::lower_bound(ids.begin(), ids.end(), kAddedFrom);
        if (std::vector<std::int64_t>(ids.begin(), added) != expect_base) return fail("base rows differ");
        if (below) {
            if (added != ids.end()) fail("a filtered scan returned added rows");
            return;
        }
        std::map<std::int64_t, std::int64_t> per_batch;
        for (auto it = added; it != ids.end(); ++it) per_batch[(*it - kAddedFrom) / kBatchRows]++;
        for (std::int64_t k = 0; k < begun_after; ++k) {
            const std::int64_t n = per_batch.count(k) ? per_batch[k] : 0;
            if (n != 0 && n != kBatchRows) return fail("batch " + std::to_string(k) + " seen in part");
            if (k < visible_before && n == 0) return fail("batch " + std::to_string(k) + " missed");
        }
        if (!per_batch.empty() && per_batch.rbegin()->first >= begun_after) fail("rows of no batch");
    };

    std::vector<std::thread> threads;
    auto guarded = [&](const char* who, std::function<void()> body) {
        threads.emplace_back([&, who, body = std::move(body)] {
            try {
                body();
            } catch (const InternalFault& f) {
                fail(std::string(who) + ": internal fault: " + f.what());
            } catch (const std::exception& e) {
                fail(std::string(who) + ": " + e.what());
            }
        });
    };

    guarded("write, flush and compact", [&] {
        storage::compaction::CompactionContext ctx(data_, manager_);
        TableMeta meta = meta_;
        for (std::int64_t k = 0; !stop; ++k) {
            begun = k + 1;
            write_and_flush(load_rows(kAddedFrom + k * kBatchRows, kBatchRows), k, visible);
            if (k % 2 == 1) {
                storage::compaction::compactor::optimize_table(ctx, "db", "t", meta, false, false);
                ++compactions;
            }
        }
    });
    guarded("create and drop u", [&] {
        const fs::path dir = data_ / "db" / "u";
        for (int round = 0; !stop; ++round) {
            fs::create_directories(dir);
            for (int s = 0; s < 2; ++s)
                publish_u(load_rows(kDroppedFrom + s * 512, 512),
                          "u" + std::to_string(round) + "_" + std::to_string(s));
            std::this_thread::sleep_for(2ms);
            manager_->with_table_write_gate("db", "u", [&] { manager_->remove_table_state("db", "u"); });
            manager_->invalidate_table_caches(dir);
            fs::remove_all(dir);
            ++drops;
        }
    });
    for (int t = 0; t < 3; ++t) {
        guarded("scan", [&, t] {
            std::mt19937 rng(4242 + t);
            for (int i = 0; !stop || i < 3; ++i) {
                const Road road = rng() % 2 == 0 ? Road::Materialized : Road::DecodeAhead;
                const int shape = static_cast<int>(rng() % 5);
                if (shape == 4) {
                    // u: whatever of it is there when read, each row at most once
                    ScanExec scan = make_scan(road, std::nullopt, "u");
                    try {
                        Seen seen = drain(scan);
                        std::vector<std::int64_t> ids = seen.sorted();
                        if (seen.torn || std::adjacent_find(ids.begin(), ids.end()) != ids.end() ||
                            (!ids.empty() &&
                             (ids.front() < kDroppedFrom || ids.back() >= kDroppedFrom + 1024)))
                            fail("a scan of the dropped table returned rows it never held");
                    } catch (const DbError& e) {
                        if (e.kind() == ErrorKind::Internal) throw;
                        ++dropped_scan_errors;
                    }
                    continue;
                }
                // A filter on the first 200 ids leaves two row groups: the cursor decodes them inline.
                std::optional<std::int64_t> below;
                if (shape == 3) below = 200;
                const std::int64_t visible_before = visible;
                ScanExec scan = below ? make_scan(road, sc_bin(sc_col(0), BinaryOperator::Lt, sc_int(*below)))
                                      : make_scan(road);
                const Seen seen = drain(scan);
                check(seen, visible_before, begun.load(), below);
                ++scans;
            }
        });
    }
    // Two seconds, and then (bounded, for slow sanitizer builds) until each kind of work has run a few times.
    std::this_thread::sleep_for(2s);
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until && (scans < 9 || compactions < 2 || drops < 2);)
        std::this_thread::sleep_for(10ms);
    stop = true;
    for (std::thread& t : threads) t.join();
    for (const std::string& f : failures) ADD_FAILURE() << f;
    // Every operator is gone, so every decode thread ends by itself.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         cursor::decode_threads_running() != 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(cursor::decode_threads_running(), 0u);
    EXPECT_GE(scans.load(), 9);
    EXPECT_GE(compactions.load(), 2);
    EXPECT_GE(drops.load(), 2);
    RecordProperty("scans", scans.load());
    RecordProperty("compactions", compactions.load());
    RecordProperty("drops", drops.load());
    RecordProperty("dropped_scan_errors", dropped_scan_errors.load());
}

}  // namespace
}  // namespace korvel::sql::execution::scan::testing

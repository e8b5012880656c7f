// The batch writer against what the disk and the segment writer give, measured in the same run and
// directory.
//
// `BM_Insert/W`: 1000-row inserts from W threads (1, 8, 64) over 8 partitions, each awaited as INSERT does
// (frame encoded and compressed before the partition lock, append and hand-over under it, acknowledgement after it), with
// the default fsync policy. Counters: acknowledged appends/s, `x_fsync` (appends/s over the raw rate of one
// thread's write(1 KiB) + fdatasync loop on the same disk, measured just before), `x_ceiling` (appends/s
// over the disk's ceiling for the run: rounds/s of side by side write + fdatasync on one file per tail,
// times the writers, each of which has one insert in flight), `appends_per_sync` (from
// the commit thread's syncs) and `lock_share` (time inside the partition lock over the whole insert).
// `BM_GroupFlush`: 8 memtables of 8192 rows flushed as one group, against one append of the same rows,
// merged beforehand, into the partition's active segment, each side going first in every other round:
// `x_append` is the group flush's best rows/s over the append's. `/0`: members without tails; `/1`: members
// filled by awaited inserts, each with the durable tail the flush retires. KORVEL_BENCH_DIR picks the directory (default: the system's temporary directory).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_timing.h"
#include "platform/fault.h"
#include "platform/fs.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/segment/context.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"

namespace {

namespace fs = std::filesystem;
namespace bw = korvel::storage::batch_writer;
namespace seg = korvel::storage::segment;
namespace sm = korvel::storage::segment_manager;
namespace mt = korvel::storage::memtable;
namespace types = korvel::types;
using Clock = std::chrono::steady_clock;

constexpr int kBwPartitions = 8;
constexpr std::size_t kBwInsertRows = 1000;
constexpr auto kBwBaselineFor = std::chrono::milliseconds(750);

fs::path bw_bench_root() {
    const char* dir = std::getenv("KORVEL_BENCH_DIR");
    return fs::path(dir && *dir ? dir : fs::temp_directory_path().c_str()) /
           ("korvel-bench-bw-" + std::to_string(::getpid()));
}

class BwScratch {
  public:
    explicit BwScratch(const std::string& name) : dir_(bw_bench_root() / name) {
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "db" / "t");
    }
    BwScratch(const BwScratch&) = delete;
    BwScratch& operator=(const BwScratch&) = delete;
    ~BwScratch() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& dir() const { return dir_; }

  private:
    fs::path dir_;
};

// One thread's write(1 KiB) + fdatasync per second on one file.
double bw_raw_fsync_rate(const fs::path& dir) {
    const std::vector<std::uint8_t> block(1024, 0x5A);
    korvel::platform::File f = korvel::platform::FileLayer().open(dir / "raw", korvel::platform::OpenMode::Append);
    const Clock::time_point start = Clock::now();
    std::uint64_t n = 0;
    while (Clock::now() - start < kBwBaselineFor) {
        f.write_all(block);
        f.sync_data();
        ++n;
    }
    return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Rounds per second of `files` threads that each write `bytes` to a file of their own and fdatasync it,
// all starting a round together and the round ending with the slowest: what the commit thread's side by
// side syncs of that many tails can reach on this disk at best.
double bw_parallel_sync_rounds(const fs::path& dir, int files, std::size_t bytes) {
    const std::vector<std::uint8_t> block(bytes, 0x5A);
    std::vector<korvel::platform::File> handles;
    for (int i = 0; i < files; ++i) {
        handles.push_back(korvel::platform::FileLayer().open(dir / ("round-" + std::to_string(i)),
                                                             korvel::platform::OpenMode::Append));
    }
    std::atomic<bool> stop{false};
    std::uint64_t rounds = 0;
    std::barrier sync_point(files, [&]() noexcept { ++rounds; });
    std::vector<std::thread> ts;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < files; ++i) {
        ts.emplace_back([&, i] {
            for (;;) {
                // Thread 0 decides for everyone, so no thread waits at the barrier for one that left.
                if (i == 0 && Clock::now() - start >= kBwBaselineFor) stop.store(true);
                sync_point.arrive_and_wait();
                if (stop.load()) return;
                handles[static_cast<std::size_t>(i)].write_all(block);
                handles[static_cast<std::size_t>(i)].sync_data();
                sync_point.arrive_and_wait();
            }
        });
    }
    for (std::thread& t : ts) t.join();
    // Two barrier phases per round, the last of them the stop check.
    const double done = static_cast<double>((rounds - 1) / 2);
    return done / std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<types::ColumnDef> bw_columns() {
    return {types::ColumnDef::make("id", types::DataType::Int64), types::ColumnDef::make("v", types::DataType::Int64)};
}

types::RecordBatch bw_rows(std::int64_t first, std::size_t n) {
    types::Int64Array id;
    types::Int64Array v;
    for (std::size_t i = 0; i < n; ++i) {
        id.values.push_back(first + static_cast<std::int64_t>(i));
        v.values.push_back((first + static_cast<std::int64_t>(i)) * 7919 % 100003);
    }
    id.nulls = types::Bitmap::new_cleared(n);
    v.nulls = types::Bitmap::new_cleared(n);
    std::vector<types::ColumnArray> cols;
    cols.emplace_back(std::move(id));
    cols.emplace_back(std::move(v));
    return types::RecordBatch::try_new(types::Schema{bw_columns()}, std::move(cols));
}

struct BwWorld {
    std::shared_ptr<sm::SegmentManager> manager;
    std::shared_ptr<bw::BatchWriter> writer;
};

BwWorld bw_world(const fs::path& dir, std::shared_ptr<korvel::platform::FaultInjector> faults, std::uint64_t flush_rows,
                 bool worker_flushes = true) {
    seg::StorageContext::Parts parts = seg::StorageContext::standalone_parts();
    parts.files = korvel::platform::FileLayer(std::move(faults));
    parts.settings = seg::StorageSettings::installed();
    auto manager = sm::SegmentManager::create(seg::StorageContext::create(std::move(parts)), dir);
    auto writer = bw::BatchWriter::create({.flush_rows = flush_rows, .worker_flushes = worker_flushes}, manager);
    return {manager, writer};
}

void BM_Insert(benchmark::State& state) {
    const int writers = static_cast<int>(state.range(0));
    // A fixed number of inserts keeps the memtables' memory bounded (no flush runs here).
    const int per_writer = std::max(3200 / writers, 50);
    for (auto _ : state) {
        BwScratch run("insert");
        const double raw = bw_raw_fsync_rate(run.dir());
        // Each writer has one insert in flight, so one round of side by side tail syncs acknowledges at
        // most `writers` appends: the disk's ceiling for this run. A tail takes about one 3.4 KiB frame
        // per writer of its partition in a round.
        const int tails = std::min(writers, kBwPartitions);
        const double rounds = bw_parallel_sync_rounds(run.dir(), tails, 3500 * static_cast<std::size_t>(writers / tails));
        const double ceiling = rounds * writers;
        auto faults = std::make_shared<korvel::platform::FaultInjector>();
        std::atomic<std::uint64_t> syncs{0};
        faults->on_crash_point([&](std::string_view step) {
            if (step == "tail.commit.after_sync") syncs.fetch_add(1, std::memory_order_relaxed);
        });
        BwWorld w = bw_world(run.dir(), faults, std::uint64_t{1} << 40);
        const std::vector<types::ColumnDef> schema = bw_columns();
        std::atomic<std::uint64_t> locked_ns{0};
        std::atomic<std::uint64_t> wait_lock_ns{0};
        std::atomic<std::uint64_t> ack_ns{0};
        std::atomic<std::uint64_t> total_ns{0};
        std::latch ready(writers + 1);
        std::vector<std::thread> ts;
        for (int t = 0; t < writers; ++t) {
            ts.emplace_back([&, t] {
                const std::string partition = "p" + std::to_string(t % kBwPartitions);
                // Copies share the columns: the memtable copies the values it appends.
                const types::RecordBatch source = bw_rows(static_cast<std::int64_t>(t) << 32, kBwInsertRows);
                ready.arrive_and_wait();
                std::uint64_t in_lock = 0;
                std::uint64_t to_lock = 0;
                std::uint64_t in_ack = 0;
                const std::filesystem::path dir = bw::table_dir_of(*w.manager, "db", "t");
                const Clock::time_point begin = Clock::now();
                for (int i = 0; i < per_writer; ++i) {
                    types::RecordBatch b = source;
                    // The steps of `insert_locked`, with the time inside the lock taken apart.
                    bw::PreparedTailAppend p = bw::BatchWriter::prepare_tail_append(b);
                    const Clock::time_point asked = Clock::now();
                    bw::AppendOutcome out = [&] {
                        const bw::PartitionInsertGates::Held gate = w.writer->enter_insert_gate("db", "t", partition);
                        return w.manager->with_partition_lock("db", "t", partition, [&] {
                            const Clock::time_point l0 = Clock::now();
                            to_lock += static_cast<std::uint64_t>((l0 - asked).count());
                            bw::AppendOutcome o = w.writer->append_to_memtable("db", "t", partition, std::move(b), schema,
                                                                               0, std::move(p), bw::PartitionMark::Skip, dir);
                            in_lock += static_cast<std::uint64_t>((Clock::now() - l0).count());
                            return o;
                        });
                    }();
                    const Clock::time_point a0 = Clock::now();
                    w.writer->wait_pending_acks("db", "t", {*out.ack});
                    in_ack += static_cast<std::uint64_t>((Clock::now() - a0).count());
                }
                total_ns.fetch_add(static_cast<std::uint64_t>((Clock::now() - begin).count()));
                locked_ns.fetch_add(in_lock);
                wait_lock_ns.fetch_add(to_lock);
                ack_ns.fetch_add(in_ack);
            });
        }
        ready.arrive_and_wait();
        const Clock::time_point start = Clock::now();
        for (std::thread& t : ts) t.join();
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        const double appends = static_cast<double>(writers) * per_writer;
        state.counters["appends_per_s"] = appends / secs;
        state.counters["raw_fsync_per_s"] = raw;
        state.counters["x_fsync"] = appends / secs / raw;
        state.counters["sync_rounds_per_s"] = rounds;
        state.counters["ceiling_appends_per_s"] = ceiling;
        state.counters["x_ceiling"] = appends / secs / ceiling;
        state.counters["appends_per_sync"] = appends / static_cast<double>(std::max<std::uint64_t>(syncs.load(), 1));
        state.counters["lock_share"] =
            static_cast<double>(locked_ns.load()) / static_cast<double>(std::max<std::uint64_t>(total_ns.load(), 1));
        const double total = static_cast<double>(std::max<std::uint64_t>(total_ns.load(), 1));
        state.counters["lock_wait_share"] = static_cast<double>(wait_lock_ns.load()) / total;
        state.counters["ack_share"] = static_cast<double>(ack_ns.load()) / total;
        w.writer->shutdown();
    }
}
BENCHMARK(BM_Insert)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GroupFlush(benchmark::State& state) {
    // 1: the members are filled by awaited inserts, so each has a durable tail the flush retires.
    const bool durable = state.range(0) != 0;
    constexpr int kMembers = 8;
    constexpr std::size_t kMemberRows = 8192;
    constexpr int kRounds = 6;
    for (auto _ : state) {
        BwScratch run("group");
        BwWorld w = bw_world(run.dir(), nullptr, kMemberRows, !durable);
        const seg::StorageContext& ctx = w.manager->ctx();
        auto targets = bw::make_direct_flush_targets(w.manager);
        // The active segment both sides append to.
        {
            mt::MemtablePtr seed = mt::Memtable::create("db", "t", "", bw_columns());
            seed->append(ctx, bw_rows(0, 16));
            bw::BatchWriter::flush_memtables(w.writer->parts(), {seed}, false);
        }
        double group_best = 1e300;
        double append_best = 1e300;
        std::int64_t next = 16;
        for (int r = 0; r < kRounds; ++r) {
            std::vector<mt::MemtablePtr> members;
            for (int m = 0; m < kMembers; ++m) {
                if (durable) {
                    // A full memtable takes no more rows: each insert starts the next one.
                    auto [n, ack] = w.writer->insert_locked("db", "t", "", bw_rows(next, kMemberRows), bw_columns(), 0, bw::PartitionMark::Skip);
                    if (ack) w.writer->wait_pending_acks("db", "t", {*ack});
                } else {
                    members.push_back(mt::Memtable::create("db", "t", "", bw_columns()));
                    members.back()->append(ctx, bw_rows(next, kMemberRows));
                }
                next += kMemberRows;
            }
            if (durable) members = w.writer->memtables()->table_memtables("db", "t");
            const types::RecordBatch merged = bw_rows(next, kMembers * kMemberRows);
            next += kMembers * kMemberRows;
            std::vector<mt::MemtablePtr> claimed;
            for (int m = 0; m < kMembers; ++m) {
                claimed.push_back(mt::Memtable::create("db", "t", "", bw_columns()));
                claimed.back()->set_state(mt::MemtableState::Flushing);
            }
            auto group = [&] {
                group_best = std::min(group_best, korvel::bench::batch_ns(1, [&] {
                    bw::BatchWriter::flush_memtables(w.writer->parts(), members, false);
                }));
            };
            auto append = [&] {
                append_best = std::min(append_best, korvel::bench::batch_ns(1, [&] {
                    bool reached = false;
                    targets->append_group_to_active_segment("db", "t", "", merged,
                                                            [](const std::string&, std::uint64_t) {}, claimed, reached);
                }));
            };
            // Each side goes first in every other round: the one going second finds the memory the first
            // just freed and takes fewer page faults.
            if (r % 2 == 0) {
                group();
                append();
            } else {
                append();
                group();
            }
        }
        const double rows = kMembers * kMemberRows;
        state.counters["group_rows_per_s"] = rows / (group_best * 1e-9);
        state.counters["append_rows_per_s"] = rows / (append_best * 1e-9);
        state.counters["x_append"] = append_best / group_best;
        w.writer->shutdown();
    }
}
BENCHMARK(BM_GroupFlush)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

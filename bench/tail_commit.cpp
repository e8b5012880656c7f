// The tail commit thread against what the disk gives, measured in the same run and directory: a loop of
// write(1 KiB) + fdatasync on one file (its rate and mean time f) and the same loop from W threads on W
// files, each measured just before the case it serves. Synchronous writers append one row per request,
// W = 1, 8 and 64, all to one memtable's tail (`OneTail`) or each to a tail of its own table (`OwnTail`);
// the `Deferred` cases run the deferred policy at 64. Counters: appends/s, syncs per append, the p99 of the
// acknowledgement wait in units of f, f itself, and `x_model` (one tail: appends/s over W / (2 ms + f),
// capped at the raw rate times W) or `x_raw` (own tails: appends/s over the raw rate of W threads on W
// files). KORVEL_BENCH_DIR picks the directory (default: the system's temporary directory).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "platform/fs.h"
#include "storage/durable_tail/row_frame.h"
#include "storage/durable_tail/committer.h"
#include "storage/segment/context.h"

namespace {

namespace fs = std::filesystem;
namespace dt = korvel::storage::durable_tail;
namespace seg = korvel::storage::segment;
namespace types = korvel::types;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kRunFor = std::chrono::milliseconds(1500);
// The disk's speed drifts with whatever else runs, so each case measures its baselines just before itself.
constexpr auto kBaselineFor = std::chrono::milliseconds(750);

fs::path bench_root() {
    const char* dir = std::getenv("KORVEL_BENCH_DIR");
    return fs::path(dir && *dir ? dir : fs::temp_directory_path().c_str()) /
           ("korvel-bench-commit-" + std::to_string(::getpid()));
}

// A fresh directory under the bench root, removed with the value.
class ScratchRun {
  public:
    explicit ScratchRun(const std::string& name) : dir_(bench_root() / name) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    ScratchRun(const ScratchRun&) = delete;
    ScratchRun& operator=(const ScratchRun&) = delete;
    ~ScratchRun() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& dir() const { return dir_; }

  private:
    fs::path dir_;
};

struct RawRate {
    double per_sec = 0;  // all threads together
    double mean_s = 0;   // one write + fdatasync, as one thread sees it
};

// write(1 KiB) + fdatasync from `threads` threads, each on its own file.
RawRate raw_sync_rate(int threads, Clock::duration run_for) {
    ScratchRun run("raw" + std::to_string(threads));
    const Bytes block(1024, 0x5A);
    std::atomic<std::uint64_t> ops{0};
    std::vector<std::thread> ts;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + run_for;
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([&, t] {
            korvel::platform::File f = korvel::platform::FileLayer().open(
                run.dir() / ("f" + std::to_string(t)), korvel::platform::OpenMode::Append);
            std::uint64_t n = 0;
            while (Clock::now() < end) {
                f.write_all(block);
                f.sync_data();
                ++n;
            }
            ops.fetch_add(n);
        });
    }
    for (std::thread& t : ts) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const double n = static_cast<double>(std::max<std::uint64_t>(ops.load(), 1));
    return {n / secs, secs * threads / n};
}

Bytes one_row_frame(std::int64_t v) {
    types::Int64Array a;
    a.values = {v};
    a.nulls = types::Bitmap::new_cleared(1);
    std::vector<types::ColumnArray> cols;
    cols.emplace_back(std::move(a));
    return korvel::storage::durable_tail::row_frame::encode_row_frame(types::RecordBatch::try_new(
        types::Schema{{types::ColumnDef::make("v", types::DataType::Int64)}}, std::move(cols)));
}

struct CommitRun {
    double appends_per_sec = 0;
    double syncs_per_append = 0;
    double p99_s = 0;
};

CommitRun run_committer(int writers, bool one_tail, bool deferred) {
    ScratchRun run("commit");
    auto faults = std::make_shared<korvel::platform::FaultInjector>();
    std::atomic<std::uint64_t> syncs{0};
    faults->on_crash_point([&](std::string_view step) {
        if (step == "tail.commit.after_sync") syncs.fetch_add(1, std::memory_order_relaxed);
    });
    seg::StorageContext::Parts parts = seg::StorageContext::standalone_parts();
    parts.files = korvel::platform::FileLayer(faults);
    parts.settings = seg::StorageSettings::installed();
    const auto ctx = seg::StorageContext::create(std::move(parts));
    auto committer = dt::TailCommitter::start(ctx, {.async_fsync = deferred});

    const Bytes frame = one_row_frame(42);
    std::vector<std::vector<double>> waits(writers);
    std::atomic<std::uint64_t> appends{0};
    std::vector<std::thread> ts;
    // Every tail exists before the clock starts: creating tables and tails is not what is measured.
    std::latch ready(writers + 1);
    std::latch go(1);
    Clock::time_point end;
    for (int w = 0; w < writers; ++w) {
        ts.emplace_back([&, w] {
            const fs::path table = run.dir() / "db" / (one_tail ? std::string("t") : "t" + std::to_string(w));
            // The committer refuses a tail whose table directory is gone, as after a DROP.
            std::error_code made;
            fs::create_directories(table, made);
            dt::MemtableId id{};
            id[0] = 0xBE;
            if (!one_tail) id[15] = static_cast<std::uint8_t>(w);
            auto append = [&] {
                dt::TailPayload p;
                p.row_frame = frame;
                p.rows = 1;
                dt::AckSlotPtr slot = committer->submit_append(table, id, "p", std::move(p));
                dt::TailCommitter::wait_ack(*slot, 30, 30);
            };
            append();
            ready.count_down();
            go.wait();
            std::vector<double>& mine = waits[w];
            while (Clock::now() < end) {
                const Clock::time_point t0 = Clock::now();
                append();
                mine.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            }
            appends.fetch_add(mine.size());
        });
    }
    ready.arrive_and_wait();
    syncs.store(0);
    const Clock::time_point start = Clock::now();
    end = start + kRunFor;
    go.count_down();
    for (std::thread& t : ts) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    committer->shutdown();

    std::vector<double> all;
    for (const auto& w : waits) all.insert(all.end(), w.begin(), w.end());
    std::sort(all.begin(), all.end());
    CommitRun r;
    const double n = static_cast<double>(std::max<std::uint64_t>(appends.load(), 1));
    r.appends_per_sec = n / secs;
    r.syncs_per_append = static_cast<double>(syncs.load()) / n;
    r.p99_s = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return r;
}

void commit_case(benchmark::State& state, bool one_tail, bool deferred) {
    const int writers = static_cast<int>(state.range(0));
    const RawRate one = raw_sync_rate(1, kBaselineFor);
    const RawRate many = one_tail ? RawRate{} : raw_sync_rate(writers, kBaselineFor);
    CommitRun r;
    for (auto _ : state) r = run_committer(writers, one_tail, deferred);
    state.counters["appends/s"] = r.appends_per_sec;
    state.counters["syncs/append"] = r.syncs_per_append;
    state.counters["p99_f"] = r.p99_s / one.mean_s;
    state.counters["f_ms"] = one.mean_s * 1e3;
    if (one_tail) {
        const double model = std::min(writers / (0.002 + one.mean_s), one.per_sec * writers);
        state.counters["x_model"] = r.appends_per_sec / model;
    } else {
        state.counters["raw_W/s"] = many.per_sec;
        state.counters["x_raw"] = r.appends_per_sec / many.per_sec;
    }
}

void BM_OneTail(benchmark::State& state) {
    commit_case(state, true, false);
}
void BM_OwnTail(benchmark::State& state) {
    commit_case(state, false, false);
}
void BM_DeferredOneTail(benchmark::State& state) {
    commit_case(state, true, true);
}
void BM_DeferredOwnTail(benchmark::State& state) {
    commit_case(state, false, true);
}

}  // namespace

BENCHMARK(BM_OneTail)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnTail)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeferredOneTail)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeferredOwnTail)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

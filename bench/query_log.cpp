// `query_log::record` while the writer is stalled on a disk that does not answer, against building the same
// line (`query_log::format_line`: time, masking, escaping, the template) without handing it off, both on
// 8 threads at once. The writer's first write blocks until the end of the run and the queue is filled
// first, so every record meets a full queue: the case where a hand-off that waited, or one that serialised
// the request threads, would show. Counters: `record_ns` and `format_ns` per call on each thread (the
// fastest of alternating rounds), and `record_x_format` (goal at most 2); the same on one thread
// (`one_thread_...`). A record that meets a full queue is not built at all, so `record_x_format` is far
// below 1; `lock_path_x_format` is the design before the backlog count, the line built and refused by the
// full channel's lock on every call, on the same 8 threads.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_timing.h"
#include "common/bounded_channel.h"
#include "net/query_log.h"
#include "platform/fault.h"
#include "platform/fs.h"

namespace {

namespace fs = std::filesystem;
namespace query_log = korvel::net::query_log;
namespace platform = korvel::platform;

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 20'000;
constexpr int kRounds = 7;

constexpr std::string_view kUser = "report_reader";
constexpr std::string_view kDatabase = "sales";
constexpr std::string_view kSql =
    "SELECT region, SUM(amount) AS total FROM orders WHERE created_at >= '2026-01-01' AND status = 'paid' "
    "GROUP BY region ORDER BY total DESC LIMIT 20";
constexpr std::string_view kStatus = "ok";
constexpr std::chrono::nanoseconds kElapsed = std::chrono::microseconds(12'345);

// Holds the writer in its first write until released.
struct Stall {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;

    void hold() {
        std::unique_lock lock(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
    }
    void wait_entered() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(mu);
        released = true;
        cv.notify_all();
    }
};

std::string build_line() {
    return query_log::format_line(std::chrono::system_clock::now(), kUser, kDatabase, kSql, kStatus, kElapsed);
}

// The fastest (op, format) per call on `threads` threads, after one warm-up run of each.
std::pair<double, double> compare_on(int threads, const std::function<void()>& op) {
    auto format = [] {
        std::string line = build_line();
        benchmark::DoNotOptimize(line.data());
    };
    auto timed = [&](const std::function<void()>& f) {
        return korvel::bench::parallel_ns(threads, kCallsPerThread, [&](int, int) { f(); });
    };
    timed(format);
    timed(op);
    double op_best = 1e300, format_best = 1e300;
    for (int r = 0; r < kRounds; ++r) {
        format_best = std::min(format_best, timed(format));
        op_best = std::min(op_best, timed(op));
    }
    return {op_best, format_best};
}

void record_with_stalled_writer(benchmark::State& state) {
    const platform::FileLayer plain;
    const fs::path dir = fs::temp_directory_path() / fmt::format("korvel-bench-query-log-{}", ::getpid());
    auto stall = std::make_shared<Stall>();
    korvel::bench::guarded(state, [&] {
        auto faults = std::make_shared<platform::FaultInjector>();
        faults->on_call([stall](platform::FileOp op, const fs::path&) {
            if (op == platform::FileOp::Write) stall->hold();
        });
        query_log::init_query_log(dir / "query.log", 0, platform::FileLayer(faults));
        query_log::record(kUser, kDatabase, kSql, kStatus, kElapsed);
        stall->wait_entered();
        for (std::size_t i = 0; i < query_log::kQueueCapacity; ++i) {
            query_log::record(kUser, kDatabase, kSql, kStatus, kElapsed);
        }
        auto record = [] { query_log::record(kUser, kDatabase, kSql, kStatus, kElapsed); };
        const auto [record_ns, format_ns] = compare_on(kThreads, record);
        const auto [one_record_ns, one_format_ns] = compare_on(1, record);
        auto [full_tx, full_rx] = korvel::common::bounded_channel::make<std::string>(query_log::kQueueCapacity);
        for (std::size_t i = 0; i < query_log::kQueueCapacity; ++i) full_tx.try_send(std::string());
        auto lock_path = [&tx = full_tx] { benchmark::DoNotOptimize(tx.try_send(build_line())); };
        const auto [lock_path_ns, lock_format_ns] = compare_on(kThreads, lock_path);
        for (auto _ : state) state.SetIterationTime(record_ns * 1e-9);
        korvel::bench::set_ratio_counters(state, "", "record", record_ns, "format", format_ns);
        korvel::bench::set_ratio_counters(state, "one_thread_", "record", one_record_ns, "format", one_format_ns);
        state.counters["lock_path_x_format"] = lock_path_ns / lock_format_ns;
    });
    stall->release();
    plain.try_remove_all(dir);
}
BENCHMARK(record_with_stalled_writer)->Unit(benchmark::kNanosecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

// An enabled log event through the installed pipeline sink (filter, formatting on the emitting thread, the
// hand-off to the writer's channel) against formatting the same line with fmt into a thread-local buffer,
// in the same run: on one thread and on 8, with the writer draining into a destination that takes every
// write at once, and with the writer stalled on a full pipe nobody reads (every line then meets a full
// channel). Counters: `<case>_event_ns`, `<case>_fmt_ns` and `<case>_event_x_fmt` (goal at most 1.5);
// `burst_bytes_per_write` and `burst_min_write` are what the writer issued to the destination during the
// 8-thread burst (the last, partial write left out); `eight_threads_kept_fraction` is the share of the
// 8-thread events that reached the destination (the rest met a full channel).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/civil_date.h"
#include "base/log.h"
#include "bench_timing.h"
#include "common/log_filter.h"
#include "common/log_writer.h"

namespace {

namespace log = korvel::common::log;
namespace log_writer = korvel::common::log_writer;
namespace log_filter = korvel::common::log_filter;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 20'000;
constexpr int kRounds = 5;
constexpr int kBatchBelowCapacity = 4000;
constexpr std::string_view kTarget = "korvel::storage::segment";
const std::string kPath = "/data/db/sales/orders/seg_00000042.dat";

// Counts writes and bytes; takes each at once.
class CountingDestination final : public log_writer::LogDestination {
public:
    void write(std::string_view bytes) override {
        std::lock_guard lock(mu_);
        ++writes_;
        bytes_ += bytes.size();
        lines_ += static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
        if (last_ != 0) min_ = std::min(min_, last_);  // every write but the latest is a finished one
        last_ = bytes.size();
    }
    void reset() {
        std::lock_guard lock(mu_);
        writes_ = 0;
        bytes_ = 0;
        last_ = 0;
        min_ = SIZE_MAX;
    }
    double bytes_per_write() {
        std::lock_guard lock(mu_);
        return writes_ > 1 ? static_cast<double>(bytes_ - last_) / static_cast<double>(writes_ - 1) : 0;
    }
    std::uint64_t lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    double min_write() {
        std::lock_guard lock(mu_);
        return min_ == SIZE_MAX ? 0 : static_cast<double>(min_);
    }

private:
    std::mutex mu_;
    std::uint64_t writes_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t lines_ = 0;
    std::size_t last_ = 0;
    std::size_t min_ = SIZE_MAX;
};

// Writes to a pipe whose reading end nobody reads: the first writes fill it, the next one blocks.
class PipeDestination final : public log_writer::LogDestination {
public:
    explicit PipeDestination(int fd) : fd_(fd) {}
    void write(std::string_view bytes) override {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
};

// One pipeline as `start_console_logger` builds it, over `out`, installed for the object's life.
class Pipeline {
public:
    // `stalls`: the destination never returns from a write, so the writer is left behind at the end.
    Pipeline(log_writer::LogDestination& out, bool stalls) : stalls_(stalls) {
        auto [tx, rx] = korvel::common::bounded_channel::make<std::string>(log_writer::kChannelCapacity);
        tx_ = tx;
        writer_ = std::thread([this, rx = std::move(rx), &out]() mutable { log_writer::run_log_writer(rx, *backlog_, out); });
        previous_ = log::set_sink(
            std::make_shared<log_writer::ChannelSink>(log_filter::LogFilter::parse("info"), std::move(tx), backlog_));
    }
    ~Pipeline() {
        log::set_sink(previous_);
        if (stalls_) {
            writer_.detach();  // it never ends; the process does
        } else {
            log_writer::request_close(tx_, *backlog_, Clock::now() + std::chrono::seconds(10));
            tx_.close();
            writer_.join();
        }
    }
    // Until the writer has taken every line.
    void drain() const {
        while (backlog_->load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    bool full() const { return backlog_->load() >= log_writer::kChannelCapacity; }

private:
    std::shared_ptr<log_writer::Backlog> backlog_ = std::make_shared<log_writer::Backlog>(0);
    log_writer::LineSender tx_;
    std::thread writer_;
    std::shared_ptr<log::Sink> previous_;
    bool stalls_;
};

void emit_event(int i) {
    log::info(kTarget, "segment sealed", {{"path", kPath}, {"rows", static_cast<std::uint64_t>(i)}});
}

// The baseline: the same line, time included, formatted with fmt into a per-thread buffer.
void format_line_with_fmt(int i) {
    thread_local fmt::memory_buffer buf;
    buf.clear();
    using namespace std::chrono;
    const std::int64_t micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const std::int64_t secs = micros / 1'000'000;
    const auto date = korvel::base::civil::civil_from_days(secs / 86400);
    const std::int64_t sod = secs % 86400;
    fmt::format_to(std::back_inserter(buf), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {} path={} rows={}\n",
                   date.year, date.month, date.day, sod / 3600, sod / 60 % 60, sod % 60, micros % 1'000'000,
                   log::level_text(log::Level::Info), kTarget, "segment sealed", kPath, static_cast<std::uint64_t>(i));
    benchmark::DoNotOptimize(buf.data());
}

// The fastest (event, fmt) per call on `threads` threads, alternating; `between` runs after each event round.
std::pair<double, double> compare_on(int threads, const std::function<void()>& between, int calls = kCallsPerThread,
                                     int rounds = kRounds) {
    auto timed = [&](void (*f)(int)) {
        return korvel::bench::parallel_ns(threads, calls, [f](int, int i) { f(i); });
    };
    double event_best = 1e300, fmt_best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        fmt_best = std::min(fmt_best, timed(format_line_with_fmt));
        event_best = std::min(event_best, timed(emit_event));
        between();
    }
    return {event_best, fmt_best};
}

void enabled_event_vs_fmt(benchmark::State& state) {
    CountingDestination counting;
    double one_event = 0, one_fmt = 0, many_event = 0, many_fmt = 0, bytes_per_write = 0, min_write = 0, kept = 0, one_kept = 0;
    {
        Pipeline pipeline(counting, false);
        // Rounds shorter than the channel, drained in between: every event is formatted and queued.
        std::tie(one_event, one_fmt) = compare_on(1, [&] { pipeline.drain(); }, kBatchBelowCapacity, 4 * kRounds);
        pipeline.drain();
        one_kept = static_cast<double>(counting.lines()) / (4.0 * kRounds * kBatchBelowCapacity);
        const std::uint64_t lines_before = counting.lines();
        std::tie(many_event, many_fmt) = compare_on(kThreads, [&] { pipeline.drain(); });
        pipeline.drain();
        kept = static_cast<double>(counting.lines() - lines_before) / (double(kRounds) * kThreads * kCallsPerThread);
        // The burst's writes: 8 threads at once, then everything drained.
        pipeline.drain();
        counting.reset();
        korvel::bench::parallel_ns(kThreads, 1000, [](int, int i) { emit_event(i); });
        pipeline.drain();
        bytes_per_write = counting.bytes_per_write();
        min_write = counting.min_write();
    }
    double stalled_event = 0, stalled_fmt = 0;
    int fds[2];
    if (::pipe(fds) == 0) {
        // Left to the writer thread that stays blocked in it.
        auto* pipe_out = new PipeDestination(fds[1]);
        Pipeline pipeline(*pipe_out, true);
        for (int i = 0; !pipeline.full() && i < 1'000'000; ++i) emit_event(i);
        std::tie(stalled_event, stalled_fmt) = compare_on(kThreads, [] {});
        // The writer stays blocked in its write; the pipe is left open for it.
    }
    for (auto _ : state) state.SetIterationTime(one_event * 1e-9);
    korvel::bench::set_ratio_counters(state, "one_thread_", "event", one_event, "fmt", one_fmt);
    korvel::bench::set_ratio_counters(state, "eight_threads_", "event", many_event, "fmt", many_fmt);
    korvel::bench::set_ratio_counters(state, "stalled_", "event", stalled_event, "fmt", stalled_fmt);
    // Below 1 when the 8 threads outran the writer and the full channel dropped lines (unformatted, so cheap).
    state.counters["eight_threads_kept_fraction"] = kept;
    state.counters["one_thread_kept_fraction"] = one_kept;
    state.counters["burst_bytes_per_write"] = bytes_per_write;
    state.counters["burst_min_write"] = min_write;
}
BENCHMARK(enabled_event_vs_fmt)->Unit(benchmark::kNanosecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

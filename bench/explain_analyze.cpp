// What EXPLAIN ANALYZE and the query memory pool cost, each against a baseline measured in the same run.
//
// group_by_explain_analyze: SELECT k, sum(v), count(*) FROM t GROUP BY k over 20,000,000 rows bulk-loaded
// into segments (INT64 k of 1,000 values, INT64 v). Counters:
//   analyze_x_plain       EXPLAIN ANALYZE's own execution_time over the plain statement's time; goal <= 1.1;
//   profiled_x_unprofiled the statement's own route (the one ANALYZE takes) with a profile and scan
//                         statistics over the same route without them; goal <= 1.05;
//   *_Mrows_per_s_thread  rows per second and per thread of the execution pool, for the peer's sum figure.
// reservation_resize: 8 threads each growing and shrinking their own reservation on one pool, against 8
// threads doing a fetch_add/fetch_sub pair on one shared atomic; `atomic_x_resize` is the pair's time over
// the resize pair's (goal >= 0.5). Growth must be a checked compare-and-swap, so `atomic_x_cas` measures
// the ceiling: a bare compare-and-swap growth and a fetch_sub on the same shared atomic.
// The cost of recording a run in the baseline store is measured beside the store (bench/baseline_store.cpp).
// The fastest of alternating rounds gives each figure. KORVEL_BENCH_SCALE (default 1) divides the rows.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_bulk_rows.h"
#include "bench_engine.h"
#include "bench_timing.h"
#include "common/exec_pool.h"
#include "common/query_memory.h"
#include "common/query_profile.h"
#include "net/bulk_insert.h"
#include "sql/execution/engine/engine.h"
#include "sql/execution/query/select_exec/materialized_route.h"
#include "sql/execution/query/select_exec/select_exec.h"
#include "sql/parser/parser.h"
#include "sql/parser/statement.h"

namespace {

namespace fs = std::filesystem;
namespace engine = korvel::sql::execution::engine;
namespace select_exec = korvel::sql::execution::query::select_exec;
using korvel::bench::bulk_rows::Bytes;

constexpr std::size_t kRows = 20'000'000;
constexpr std::uint32_t kPayloadRows = 1'000'000;
constexpr int kRounds = 5;
constexpr const char* kQuery = "SELECT k, sum(v), count(*) FROM t GROUP BY k";

struct Table {
    fs::path root;
    std::shared_ptr<engine::Engine> engine;
    ~Table() {
        if (engine) engine->shutdown();
        engine.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// `rows` rows of t (k, v), k = row mod 1000, starting at row `first`.
Bytes payload(std::uint64_t first, std::uint32_t rows) {
    Bytes b = {1, 0, 't'};
    korvel::bench::bulk_rows::put_u32(b, rows);
    korvel::bench::bulk_rows::put_u32(b, 2);
    korvel::bench::bulk_rows::put_column_head(b, "k", korvel::types::DataType::Int64, rows);
    for (std::uint32_t r = 0; r < rows; ++r) korvel::bench::bulk_rows::put_le<std::int64_t>(b, (first + r) % 1000);
    korvel::bench::bulk_rows::put_column_head(b, "v", korvel::types::DataType::Int64, rows);
    for (std::uint32_t r = 0; r < rows; ++r)
        korvel::bench::bulk_rows::put_le<std::int64_t>(b, static_cast<std::int64_t>((first + r) * 7 % 1'000'003));
    return b;
}

std::unique_ptr<Table> load(std::size_t n) {
    auto t = std::make_unique<Table>();
    t->root = fs::temp_directory_path() / ("korvel-bench-explain-" + std::to_string(::getpid()));
    fs::remove_all(t->root);
    fs::create_directories(t->root / "data");
    t->engine = korvel::bench::open_bench_engine(t->root / "data");
    engine::Session s = korvel::bench::root_session();
    t->engine->execute(s, "CREATE TABLE t (k INT64, v INT64)");
    for (std::size_t at = 0; at < n; at += kPayloadRows) {
        const auto m = static_cast<std::uint32_t>(std::min<std::size_t>(kPayloadRows, n - at));
        korvel::net::insert_bulk_payload(*t->engine, "main", payload(at, m), false, "root");
    }
    t->engine->execute(s, "FLUSH");
    return t;
}

std::uint64_t group_rows(const engine::QueryResult& r) {
    const auto* rows = std::get_if<engine::QueryResult::Rows>(&r.value);
    if (rows == nullptr) throw std::runtime_error("no rows");
    std::uint64_t n = 0;
    for (const auto& b : rows->batches) n += b.num_rows();
    return n;
}

// The "execution_time   : <ms> ms" line of a report, in seconds.
double execution_time(const engine::QueryResult& r) {
    const auto& rows = std::get<engine::QueryResult::Rows>(r.value);
    for (const auto& b : rows.batches) {
        for (std::size_t i = 0; i < b.num_rows(); ++i) {
            const auto v = b.columns().at(0).scalar(i);
            const std::string line = v.is_null() ? std::string() : v.as_string();
            if (line.rfind("execution_time   : ", 0) == 0) return std::atof(line.c_str() + 19) / 1e3;
        }
    }
    throw std::runtime_error("no execution_time line");
}

void group_by_explain_analyze(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        const std::size_t n = korvel::bench::scaled(kRows);
        const std::unique_ptr<Table> t = load(n);
        engine::Session s = korvel::bench::root_session();
        const korvel::sql::parser::Statement stmt = std::move(korvel::sql::parser::parse_sql(kQuery).at(0));
        const auto routed = [&](bool profiled) {
            select_exec::ScanStatsCollector stats;
            select_exec::SelectOptions options;
            if (profiled) {
                options.scan_stats = &stats;
                options.profile = std::make_shared<korvel::common::QueryProfile>();
            }
            return select_exec::exec_select(*t->engine, "main", stmt, std::move(options));
        };
        double plain = 1e300, analyze = 1e300, profiled = 1e300, unprofiled = 1e300;
        for (int r = 0; r <= kRounds; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            const engine::QueryResult out = t->engine->execute(s, kQuery);
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (group_rows(out) != 1000) throw std::runtime_error("not 1000 groups");
            const double reported = execution_time(t->engine->execute(s, std::string("EXPLAIN ANALYZE ") + kQuery));
            const double with_profile = korvel::bench::seconds_of([&] { (void)routed(true); });
            const double without = korvel::bench::seconds_of([&] { (void)routed(false); });
            if (r == 0) continue;  // warm-up
            plain = std::min(plain, secs);
            analyze = std::min(analyze, reported);
            profiled = std::min(profiled, with_profile);
            unprofiled = std::min(unprofiled, without);
        }
        const double rows = static_cast<double>(n);
        const double threads = static_cast<double>(std::max<std::size_t>(1, korvel::common::exec_pool::concurrency()));
        for (auto _ : state) state.SetIterationTime(analyze);
        state.counters["rows"] = rows;
        state.counters["threads"] = threads;
        state.counters["plain_ms"] = plain * 1e3;
        state.counters["analyze_ms"] = analyze * 1e3;
        state.counters["analyze_x_plain"] = analyze / plain;
        state.counters["profiled_ms"] = profiled * 1e3;
        state.counters["unprofiled_ms"] = unprofiled * 1e3;
        state.counters["profiled_x_unprofiled"] = profiled / unprofiled;
        state.counters["plain_Mrows_per_s_thread"] = rows / plain / threads / 1e6;
        state.counters["analyze_Mrows_per_s_thread"] = rows / analyze / threads / 1e6;
    });
}

void reservation_resize(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        constexpr int kThreads = 8;
        constexpr int kCalls = 200'000;
        korvel::common::QueryMemoryPool pool(korvel::common::QueryMemoryPool::limit_for(0));
        std::vector<std::unique_ptr<korvel::common::MemoryReservation>> mine;
        for (int i = 0; i < kThreads; ++i)
            mine.push_back(std::make_unique<korvel::common::MemoryReservation>("bench", ~std::uint64_t{0}, pool));
        alignas(64) std::atomic<std::uint64_t> shared{0};
        double resize = 1e300, atomic = 1e300, cas = 1e300;
        for (int r = 0; r < kRounds; ++r) {
            // The least a checked growth can do: one load and a compare-and-swap loop, then the shrink.
            cas = std::min(cas, korvel::bench::parallel_ns(kThreads, kCalls, [&](int, int i) {
                const std::uint64_t d = 4096 + static_cast<std::uint64_t>(i & 7);
                std::uint64_t seen = shared.load(std::memory_order_acquire);
                while (!shared.compare_exchange_weak(seen, seen + d, std::memory_order_acq_rel)) {
                }
                shared.fetch_sub(d, std::memory_order_acq_rel);
            }));
            atomic = std::min(atomic, korvel::bench::parallel_ns(kThreads, kCalls, [&](int, int i) {
                shared.fetch_add(4096 + static_cast<std::uint64_t>(i & 7), std::memory_order_acq_rel);
                shared.fetch_sub(4096 + static_cast<std::uint64_t>(i & 7), std::memory_order_acq_rel);
            }));
            resize = std::min(resize, korvel::bench::parallel_ns(kThreads, kCalls, [&](int t, int i) {
                mine[static_cast<std::size_t>(t)]->try_resize(4096 + static_cast<std::uint64_t>(i & 7));
                mine[static_cast<std::size_t>(t)]->try_resize(0);
            }));
        }
        if (pool.used_bytes() != 0) throw std::runtime_error("the pool kept bytes");
        for (auto _ : state) state.SetIterationTime(resize * 1e-9);
        korvel::bench::set_ratio_counters(state, "", "resize_pair", resize, "atomic_pair", atomic);
        state.counters["atomic_x_resize"] = atomic / resize;
        state.counters["cas_pair_ns"] = cas;
        state.counters["atomic_x_cas"] = atomic / cas;  // the ceiling of atomic_x_resize on this machine
        state.counters["cas_x_resize"] = cas / resize;
    });
}

}  // namespace

BENCHMARK(group_by_explain_analyze)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(reservation_resize)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();

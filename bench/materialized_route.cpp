// The materialised SELECT route against the streaming one, measured in the same run over the same table:
// SELECT k, v FROM t WHERE x > 900 over 1,000,000 rows that FLUSH wrote to a segment, t (k INT64, x INT64,
// v INT64), x in [0, 1000) (a tenth of the rows qualify). The measured side runs it in a session with an
// open transaction, which reads the table into memory first and evaluates the plan over it; the baseline
// runs it in a session without one, which streams from the scan. Counters: rows/s of both and
// `txn_x_plain`, the transaction's rows/s over the plain one's (goal at least 0.5). One warm-up run of
// each, then the rounds alternate the two sides and the fastest of each gives the ratio; each answer's row
// count is checked once against the rows generated. KORVEL_BENCH_SCALE (default 1) divides the row count.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_engine.h"
#include "bench_timing.h"
#include "common/config/engine_settings.h"
#include "common/config/server_config.h"
#include "sql/execution/engine/engine.h"
#include "types/record_batch.h"

namespace {

namespace fs = std::filesystem;
namespace config = korvel::common::config;
namespace engine = korvel::sql::execution::engine;

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kInsertRows = 5'000;
constexpr std::int64_t kThreshold = 900;
constexpr int kRounds = 7;
constexpr const char* kQuery = "SELECT k, v FROM t WHERE x > 900";

std::size_t rows() { return korvel::bench::scaled(kRows); }

struct Table {
    fs::path root;
    std::shared_ptr<engine::Engine> engine;
    std::uint64_t qualifying = 0;

    ~Table() {
        if (engine) engine->shutdown();
        engine.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// The table written by INSERT statements and sealed into segments by FLUSH.
std::unique_ptr<Table> load() {
    auto t = std::make_unique<Table>();
    t->root = fs::temp_directory_path() / ("korvel-bench-materialized-" + std::to_string(::getpid()));
    fs::remove_all(t->root);
    fs::create_directories(t->root / "data");
    t->engine = korvel::bench::open_bench_engine(t->root / "data");
    engine::Session s = korvel::bench::root_session();
    t->engine->execute(s, "CREATE TABLE t (k INT64, x INT64, v INT64)");
    std::mt19937_64 rng(0x5eed0003);
    const std::size_t n = rows();
    std::string sql;
    for (std::size_t at = 0; at < n; at += kInsertRows) {
        sql = "INSERT INTO t VALUES ";
        const std::size_t m = std::min(kInsertRows, n - at);
        for (std::size_t i = 0; i < m; ++i) {
            const auto x = static_cast<std::int64_t>(rng() % 1000);
            if (x > kThreshold) ++t->qualifying;
            fmt::format_to(std::back_inserter(sql), "{}({}, {}, {})", i == 0 ? "" : ", ", rng() % 1000, x,
                           rng() % 1'000'000);
        }
        t->engine->execute(s, sql);
    }
    t->engine->execute(s, "FLUSH");
    return t;
}

std::uint64_t row_count(const engine::QueryResult& r) {
    const auto* rows = std::get_if<engine::QueryResult::Rows>(&r.value);
    if (rows == nullptr || rows->schema.size() != 2)
        throw std::runtime_error("the query did not return (k, v) rows");
    std::uint64_t n = 0;
    for (const auto& b : rows->batches) n += b.num_rows();
    return n;
}

void filtered_select_in_transaction(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        const std::unique_ptr<Table> t = load();
        engine::Session plain = korvel::bench::root_session();
        engine::Session txn = korvel::bench::root_session();
        t->engine->execute(txn, "BEGIN");
        if (txn.txn() == 0) throw std::runtime_error("BEGIN opened no transaction");
        double plain_best = 1e300, txn_best = 1e300;
        for (int r = 0; r <= kRounds; ++r) {
            for (engine::Session* s : {&plain, &txn}) {
                const auto t0 = std::chrono::steady_clock::now();
                engine::QueryResult out = t->engine->execute(*s, kQuery);
                const double secs =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                if (r == 0 && row_count(out) != t->qualifying)
                    throw std::runtime_error(
                        fmt::format("{} rows where {} qualify", row_count(out), t->qualifying));
                if (r == 0) continue;
                double& best = s == &plain ? plain_best : txn_best;
                best = std::min(best, secs);
            }
        }
        t->engine->execute(txn, "ROLLBACK");
        const double n = static_cast<double>(rows());
        for (auto _ : state) state.SetIterationTime(txn_best);
        state.counters["txn_Mrows_per_s"] = n / txn_best / 1e6;
        state.counters["plain_Mrows_per_s"] = n / plain_best / 1e6;
        state.counters["txn_x_plain"] = plain_best / txn_best;
        state.counters["plain_ms"] = plain_best * 1e3;
    });
}

}  // namespace

BENCHMARK(filtered_select_in_transaction)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();

// The hash aggregate over 1,000,000 groups (4,000,000 rows, INT64 keys in random order, COUNT(*), SUM and
// AVG of an INT64), forced by its memory limit to spill its group table into 8 runs that are merged back,
// against the same aggregation held in memory, measured in the same run:
// - "fast_8_runs_x_in_memory": one group column, so the fast grouping path groups and spills;
// - "general_8_runs_x_in_memory": MIN(v) added, which takes the general path.
// "runs" reports how many runs each spilled aggregation wrote. KORVEL_BENCH_SCALE (default 1) divides the
// row and group counts for quick runs.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_timing.h"
#include "common/query_memory.h"
#include "operators_bench_util.h"
#include "sql/execution/operators/aggregate/aggregate_exec.h"
#include "storage/segment/context.h"
#include "types/record_batch.h"

namespace {

namespace fs = std::filesystem;
namespace ops = korvel::sql::execution::operators;
namespace agg = korvel::sql::execution::operators::aggregate;
namespace seg = korvel::storage::segment;
using korvel::sql::planner::AggFunc;
using korvel::sql::planner::AggregateExpr;
using korvel::sql::planner::PlanExpr;
using korvel::types::ColumnArray;
using korvel::types::ColumnDef;
using korvel::types::DataType;
using korvel::types::Int64Array;
using korvel::types::RecordBatch;
using korvel::types::Schema;

// Builds one input, finds by trial a memory limit for each of two call lists that gives 8 runs,
// then times each list without and with its limit and reports the ratio of the fastest times. The
// limit search and the timed rounds both go through as_aggregate, so a limit is tuned on the same
// work that is measured later. All aggregations share the input, the spill place and the expected
// group count, and one that returns another number of groups throws.
constexpr std::size_t kBatchRows = 8192;
constexpr std::uint64_t kSpillRows = 4096;

const Schema& as_schema() {
    static const Schema s{{ColumnDef::make("k", DataType::Int64), ColumnDef::make("v", DataType::Int64)}};
    return s;
}

// The seed is fixed, so repeated runs with the same standard library get the same rows. rows must
// be at least groups: with fewer rows some keys would never occur and the group check in
// as_aggregate would throw.
std::vector<RecordBatch> as_input(std::size_t rows, std::size_t groups) {
    std::mt19937_64 rng(5);
    const auto schema = std::make_shared<const Schema>(as_schema());
    std::vector<RecordBatch> out;
    for (std::size_t at = 0; at < rows; at += kBatchRows) {
        // The last batch may be short: 4,000,000 rows make 488 full batches and one of 2,304 rows.
        const std::size_t n = std::min(kBatchRows, rows - at);
        Int64Array k, v;
        k.values.resize(n);
        v.values.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Every group at least once, then at random places.
            const std::size_t r = at + i;
            // With 1,000,000 groups, row 999,999 gets key 999,999 and row 1,000,000 is the first
            // to draw its key.
            k.values[i] = static_cast<std::int64_t>(r < groups ? r : rng() % groups);
            v.values[i] = static_cast<std::int64_t>(rng() % 1000);
        }
        std::vector<ColumnArray> cols;
        cols.emplace_back(std::move(k));
        cols.emplace_back(std::move(v));
        out.push_back(RecordBatch::try_new(schema, std::move(cols)));
    }
    // Only whole batches change places. Rows inside a batch keep their order, so a batch cut from
    // the first `groups` rows still holds ascending keys.
    std::shuffle(out.begin(), out.end(), rng);
    return out;
}

// A call without a column gets the wildcard, which makes Count a COUNT(*). A column is an index
// into as_schema, so 1 means v.
AggregateExpr as_call(AggFunc f, std::optional<std::uint64_t> column) {
    return AggregateExpr{
        f,
        korvel::sql::planner::box_expr(column ? PlanExpr::column(*column) : PlanExpr(PlanExpr::Wildcard{})),
        false};
}

double as_seconds(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct AsRun {
    double seconds = 0;
    std::size_t runs = 0;
};

// Groups by column 0 and drains the operator to its end. Building the operator stays outside the
// timer; pulling the batches and destroying the operator are inside it.
AsRun as_aggregate(const std::vector<RecordBatch>& input, const std::vector<AggregateExpr>& calls,
                   std::uint64_t memory_limit, const korvel::storage::spill::SpillPlace& place,
                   std::size_t groups) {
    // The child operator takes its batches over by move, while the caller needs the input again
    // for the next run.
    std::vector<RecordBatch> copy = input;  // not timed
    agg::AggregateLimits limits;
    limits.memory_limit = memory_limit;
    limits.spill_batch_rows = kSpillRows;
    auto op = std::make_unique<agg::AggregateExec>(
        std::vector<PlanExpr>{PlanExpr::column(0)}, calls, as_schema(),
        std::make_unique<korvel::bench::operator_bench::MemoryChild>(std::move(copy)), limits, place);
    std::size_t out = 0;
    AsRun r;
    r.seconds = as_seconds([&] {
        while (std::optional<RecordBatch> b = op->next_batch()) out += b->num_rows();
        // The count has to be read before the reset below, which leaves op null.
        r.runs = op->runs_written();
        op.reset();
    });
    // The output has one row per group, so any other total, too many as well as too few, makes the
    // measured time worthless.
    if (out != groups) throw std::runtime_error("the aggregate lost groups");
    return r;
}

void BM_AggregateSpill(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        const std::size_t rows = korvel::bench::operator_bench::scaled(4'000'000);
        const std::size_t groups = korvel::bench::operator_bench::scaled(1'000'000);
        const std::vector<RecordBatch> input = as_input(rows, groups);

        // The process id keeps two benchmark processes from sharing a spill directory.
        const fs::path root =
            fs::temp_directory_path() / ("korvel-bench-agg-spill-" + std::to_string(::getpid()));
        seg::StorageContext::Parts parts = seg::StorageContext::standalone_parts();
        parts.settings = seg::StorageSettings::installed();
        parts.settings.limits.query_memory_limit_mb = 0;
        const seg::StorageContextPtr ctx = seg::StorageContext::create(std::move(parts));
        const korvel::storage::spill::SpillPlace place{ctx, root};
        // The in-memory side uses the limit that the pool derives from a setting of 0, the same
        // value as the storage setting above.
        const std::uint64_t unlimited = korvel::common::QueryMemoryPool::limit_for(0);

        const std::vector<AggregateExpr> fast{as_call(AggFunc::Count, std::nullopt), as_call(AggFunc::Sum, 1),
                                              as_call(AggFunc::Avg, 1)};
        std::vector<AggregateExpr> general = fast;
        general.push_back(as_call(AggFunc::Min, 1));

        // The limit that makes 8 runs: a first guess of the table's bytes per group, then corrected by the
        // runs it gave (runs fall roughly as the limit grows).
        const auto limit_for_8_runs = [&](const std::vector<AggregateExpr>& calls, double bytes_per_group) {
            // For the fast list the guess is 210 bytes a group, so 1,000,000 groups start at a
            // limit of 26,250,000 bytes.
            std::uint64_t limit =
                static_cast<std::uint64_t>(bytes_per_group * static_cast<double>(groups) / 8.0);
            // At most four trials are made. If the fourth still misses 8, the limit corrected
            // after it is returned untried, so the run counters tell what the timed rounds really
            // wrote.
            for (int i = 0; i < 4; ++i) {
                const std::size_t runs = as_aggregate(input, calls, limit, place, groups).runs;
                if (runs == 8) break;
                // Ten runs raise the limit by 10/8 to 1.25 times its value; six runs lower it to
                // 0.75 times.
                limit =
                    static_cast<std::uint64_t>(static_cast<double>(limit) * static_cast<double>(runs) / 8.0);
            }
            return limit;
        };
        // The factors 3 and 4 are the lengths of the two call lists, giving first guesses of 210
        // and 266 bytes a group.
        const std::uint64_t fast_limit = limit_for_8_runs(fast, 3 * 56 + 10 + 32);
        const std::uint64_t general_limit = limit_for_8_runs(general, 4 * 56 + 10 + 32);

        // The start value is far above any real time, so the first round replaces it.
        double fast_mem = 1e300, fast_spill = 1e300, general_mem = 1e300, general_spill = 1e300;
        std::size_t fast_runs = 0, general_runs = 0;
        for (auto _ : state) {
            for (int round = 0; round < 3; ++round) {
                // In-memory and spilled runs take turns within a round, so a slow phase of the
                // machine does not fall on one side alone.
                fast_mem = std::min(fast_mem, as_aggregate(input, fast, unlimited, place, groups).seconds);
                const AsRun f = as_aggregate(input, fast, fast_limit, place, groups);
                fast_spill = std::min(fast_spill, f.seconds);
                // The run count is that of the last round, while the time kept is the fastest of
                // all rounds.
                fast_runs = f.runs;
                general_mem =
                    std::min(general_mem, as_aggregate(input, general, unlimited, place, groups).seconds);
                const AsRun g = as_aggregate(input, general, general_limit, place, groups);
                general_spill = std::min(general_spill, g.seconds);
                general_runs = g.runs;
            }
        }
        fs::remove_all(root);
        state.counters["fast_in_memory_Mrows_per_s"] = static_cast<double>(rows) / fast_mem / 1e6;
        // Two fastest times are divided: 1.2 s spilled against 0.8 s in memory gives 1.5.
        state.counters["fast_8_runs_x_in_memory"] = fast_spill / fast_mem;
        state.counters["fast_runs"] = static_cast<double>(fast_runs);
        state.counters["general_in_memory_Mrows_per_s"] = static_cast<double>(rows) / general_mem / 1e6;
        state.counters["general_8_runs_x_in_memory"] = general_spill / general_mem;
        state.counters["general_runs"] = static_cast<double>(general_runs);
    });
}
// One iteration already holds three rounds of four aggregations, and the time the library prints
// covers them all, so the counters are the figures to read.
BENCHMARK(BM_AggregateSpill)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The sort operator on 10,000,000 INT64 rows (a random key and a payload column), against baselines
// measured in the same run:
// - "in_memory_x_std_sort": the whole input sorted in memory (one batch out) over std::sort of the bare keys;
// - "external_8_runs_x_in_memory": the same input under a memory limit that makes 8 sorted runs, written
//   to spill files and merged, over the in-memory sort.
// KORVEL_BENCH_SCALE (default 1) divides the row count for quick runs.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_timing.h"
#include "common/query_memory.h"
#include "operators_bench_util.h"
#include "sql/execution/operators/sort.h"
#include "storage/segment/context.h"
#include "types/record_batch.h"

namespace {

namespace fs = std::filesystem;
namespace ops = korvel::sql::execution::operators;
namespace seg = korvel::storage::segment;
using korvel::types::ColumnArray;
using korvel::types::ColumnDef;
using korvel::types::DataType;
using korvel::types::RecordBatch;
using korvel::types::Schema;

// Passed to key_payload_batches as the batch size. If batches are filled in order, 10,000,000 rows
// make 1221 of them, the last with 5,760 rows.
constexpr std::size_t kBatchRows = 8192;

// One static instance, so the input batches and the sort operator are built from the same schema
// and the returned reference stays valid.
const Schema& sort_schema() {
    static const Schema s{{ColumnDef{"k", DataType::Int64}, ColumnDef{"payload", DataType::Int64}}};
    return s;
}

std::vector<RecordBatch> sort_input(const std::vector<std::int64_t>& keys) {
    return korvel::bench::operator_bench::key_payload_batches(sort_schema(), keys, kBatchRows);
}

// Sums the column memory of the first `count` batches. A count past the end is clamped to the
// whole input, and a count of zero gives 0.
std::uint64_t input_bytes(const std::vector<RecordBatch>& batches, std::size_t count) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < count && i < batches.size(); ++i) {
        for (const ColumnArray& c : batches[i].columns()) n += c.memory_size();
    }
    return n;
}

double seconds_of(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Sort(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        const std::size_t rows = korvel::bench::operator_bench::scaled(10'000'000);
        // The fixed seed gives the same keys on each run, so results can be compared between
        // builds.
        std::mt19937_64 rng(11);
        std::vector<std::int64_t> keys(rows);
        for (std::int64_t& k : keys) k = static_cast<std::int64_t>(rng());
        const std::vector<RecordBatch> input = sort_input(keys);

        // The process id keeps the spill directories of benchmarks running at the same time apart.
        const fs::path root = fs::temp_directory_path() / ("korvel-bench-sort-" + std::to_string(::getpid()));
        seg::StorageContext::Parts parts = seg::StorageContext::standalone_parts();
        parts.settings = seg::StorageSettings::installed();
        parts.settings.limits.query_memory_limit_mb = 0;
        const seg::StorageContextPtr ctx = seg::StorageContext::create(std::move(parts));
        const korvel::storage::spill::SpillPlace place{ctx, root};
        // Eight runs: the limit is reached after an eighth of the batches (rounded up).
        const std::size_t per_run = (input.size() + 7) / 8;
        // With 1221 batches, per_run is (1221 + 7) / 8 = 153, which splits into seven runs of 153
        // and one of 150. Rounding down to 152 would leave 5 batches for a ninth run.
        const std::uint64_t eighth = input_bytes(input, per_run);

        // Each run_sort call overwrites this. The external sort comes last in a round, so the
        // counter reports its runs and not those of the in-memory sort.
        std::size_t runs = 0;
        auto run_sort = [&](std::uint64_t limit) {
            std::vector<RecordBatch> copy = input;  // not timed
            auto op = std::make_unique<ops::SortExec>(
                std::vector<korvel::sql::planner::SortKey>{
                    {korvel::sql::planner::PlanExpr::column(0), false}},
                sort_schema(), std::make_unique<korvel::bench::operator_bench::MemoryChild>(std::move(copy)),
                limit, 4096, place);
            std::size_t out = 0;
            // The clock covers pulling all output and destroying the operator, but not the input
            // copy or the construction. runs_written has to be read before the reset, which frees
            // the operator.
            const double s = seconds_of([&] {
                while (std::optional<RecordBatch> b = op->next_batch()) out += b->num_rows();
                runs = op->runs_written();
                op.reset();
            });
            if (out != rows) throw std::runtime_error("the sort lost rows");
            return s;
        };
        double best_std = 1e300, best_mem = 1e300, best_ext = 1e300;
        for (auto _ : state) {
            // The three contenders alternate within a round and each keeps its fastest time, so a
            // slow spell of the machine is less likely to distort one side of a ratio.
            for (int round = 0; round < 3; ++round) {
                // A fresh copy per round, made before the clock starts; sorting `keys` itself
                // would hand later rounds sorted input.
                std::vector<std::int64_t> bare = keys;
                best_std = std::min(best_std, seconds_of([&] { std::sort(bare.begin(), bare.end()); }));
                benchmark::DoNotOptimize(bare.data());
                best_mem = std::min(best_mem, run_sort(korvel::common::QueryMemoryPool::limit_for(0)));
                best_ext = std::min(best_ext, run_sort(eighth));
            }
        }
        fs::remove_all(root);
        state.counters["std_sort_Mrows_per_s"] = static_cast<double>(rows) / best_std / 1e6;
        // A ratio of times, so 2.0 means the operator took twice as long as std::sort.
        state.counters["in_memory_x_std_sort"] = best_mem / best_std;
        state.counters["external_8_runs_x_in_memory"] = best_ext / best_mem;
        state.counters["runs"] = static_cast<double>(runs);
    });
}
// One iteration is enough because the body already repeats its measurements in rounds.
BENCHMARK(BM_Sort)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

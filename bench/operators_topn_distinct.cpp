// The top-N and DISTINCT operators against the standard library doing the same work, in one run:
// - `TopNExec` of ORDER BY x LIMIT 100 over 10,000,000 random INT64 rows in batches of 8192 rows, against
//   `std::partial_sort` of a copy of the keys (copied before the clock starts); `accepted_per_row` is the
//   share of input rows that entered the heap, the only rows whose values the operator builds, and
//   `ratio_to_read` the operator's time over pulling the same batches and reading each key once;
// - `DistinctExec` of 10,000,000 INT64 rows holding 1,000,000 distinct values against a
//   `std::unordered_set<int64_t>` insert loop over the same values.
// The operators pull from an in-memory child that hands out batches prepared before the clock starts.
// Each benchmark reports `ratio`, the operator's time over the baseline's (fastest of alternating
// rounds), and `rows_per_s` of the operator on one thread.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <unordered_set>
#include <vector>

#include "common/query_memory.h"
#include "operators_bench_util.h"
#include "sql/execution/operators/distinct.h"
#include "sql/execution/operators/topn.h"
#include "sql/planner/plan.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace {

namespace operators = korvel::sql::execution::operators;
namespace types = korvel::types;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using namespace korvel::bench::operator_bench;

constexpr int kRounds = 3;

// x INT64 drawn from `range` values (all of the 64-bit range for 0), without NULLs.
std::vector<RecordBatch> random_int64_batches(std::uint64_t seed, std::uint64_t range) {
    std::mt19937_64 rng(seed);
    const types::Schema schema{{ColumnDef::make("x", DataType::Int64)}};
    return make_batches(schema, [&](std::size_t n, std::size_t) {
        types::Int64Array x;
        x.values.resize(n);
        x.nulls = types::Bitmap::new_cleared(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t v = rng();
            x.values[i] = static_cast<std::int64_t>(range == 0 ? v : v % range);
        }
        std::vector<ColumnArray> cols;
        cols.emplace_back(std::move(x));
        return cols;
    });
}

// Reads every value of its child's INT64 column and hands on nothing.
class KeySum final : public operators::Operator {
  public:
    explicit KeySum(std::unique_ptr<operators::Operator> child) : child_(std::move(child)) {}
    std::optional<RecordBatch> next_batch() override {
        std::int64_t sum = 0;
        while (std::optional<RecordBatch> b = child_->next_batch()) {
            for (std::int64_t v : b->columns()[0].as<types::Int64Array>().values) sum += v;
        }
        benchmark::DoNotOptimize(sum);
        return std::nullopt;
    }

  private:
    std::unique_ptr<operators::Operator> child_;
};

void topn_vs_partial_sort(benchmark::State& state) {
    static const std::vector<RecordBatch> batches = random_int64_batches(5, 0);
    constexpr std::size_t kKeep = 100;
    korvel::common::QueryMemoryPool pool(korvel::common::QueryMemoryPool::limit_for(0));
    const types::Schema schema = batches[0].schema();
    operators::TopNExec* last = nullptr;
    auto make = [&](std::unique_ptr<operators::Operator> child) -> std::unique_ptr<operators::Operator> {
        auto top = std::make_unique<operators::TopNExec>(
            std::vector<korvel::sql::planner::SortKey>{{korvel::sql::planner::PlanExpr::column(0), false}},
            schema, std::move(child), kKeep, korvel::common::QueryMemoryPool::limit_for(0), pool);
        last = top.get();
        return top;
    };
    std::vector<std::int64_t> keys, copy;
    for (const RecordBatch& batch : batches) {
        const auto& x = batch.columns()[0].as<types::Int64Array>().values;
        keys.insert(keys.end(), x.begin(), x.end());
    }
    auto partial_sort = [&] {
        std::partial_sort(copy.begin(), copy.begin() + kKeep, copy.end());
        benchmark::DoNotOptimize(copy.data());
        return kKeep;
    };
    run_against(state, batches, make, timed(partial_sort, [&] { copy = keys; }), kRounds);
    // The floor of any operator here: pulling the batches and reading every key once.
    double floor = 1e30;
    for (int r = 0; r < kRounds; ++r)
        drain(
            batches, [](auto child) { return std::make_unique<KeySum>(std::move(child)); }, floor);
    state.counters["ratio_to_read"] = static_cast<double>(kRows) / state.counters["rows_per_s"] / floor;
    // Rows that entered the heap are the only ones whose values were built.
    state.counters["accepted_per_row"] =
        static_cast<double>(last->rows_accepted()) / static_cast<double>(kRows);
}

void distinct_vs_unordered_set(benchmark::State& state) {
    static const std::vector<RecordBatch> batches = random_int64_batches(11, 1'000'000);
    korvel::common::QueryMemoryPool pool(korvel::common::QueryMemoryPool::limit_for(0));
    auto make = [&](std::unique_ptr<operators::Operator> child) -> std::unique_ptr<operators::Operator> {
        return std::make_unique<operators::DistinctExec>(std::move(child), pool);
    };
    auto inserts = [&] {
        std::unordered_set<std::int64_t> set;
        for (const RecordBatch& batch : batches) {
            for (std::int64_t v : batch.columns()[0].as<types::Int64Array>().values) set.insert(v);
        }
        return set.size();
    };
    run_against(state, batches, make, timed(inserts), kRounds);
}

BENCHMARK(topn_vs_partial_sort)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(distinct_vs_unordered_set)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

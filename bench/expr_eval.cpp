// The expression evaluator against hand-written loops over the same int64 arrays, in one run, over
// 10,000,000 rows in batches of 8192 held in memory:
// - sum(a * (1 - b) * (1 + c)) over the rows where d < 900: a, b, c DECIMAL(15,2), d INT64 (90% kept),
//   as the filter's mask and the projection's DECIMAL column, summed; against one loop that tests d and
//   adds the 128-bit product of the stored integers;
// - b <> 5 AND a < 100 over two INT64 columns, the filter's mask; against a loop writing the same mask.
// Each reports `ratio` (the evaluator's time over the loop's, fastest of alternating rounds) and `speed`
// (its inverse: the loop's time over the evaluator's). Freed memory stays with the allocator between
// batches, as it does in the server.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#include "bench_main.h"
#include "bench_timing.h"
#include "operators_bench_util.h"
#include "sql/execution/filter/evaluate_predicate.h"
#include "sql/execution/operators/project/evaluate_column.h"
#include "sql/planner/plan.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace {

namespace filter = korvel::sql::execution::filter;
namespace project = korvel::sql::execution::operators::project;
namespace types = korvel::types;
using korvel::sql::planner::PlanExpr;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;
using Op = korvel::sql::parser::BinaryOperator;
using namespace korvel::bench::operator_bench;

constexpr int kRounds = 3;

ColumnDef ee_decimal(const char* name, std::int32_t precision, std::int32_t scale) {
    ColumnDef d = ColumnDef::make(name, DataType::Decimal);
    d.precision = precision;
    d.scale = scale;
    return d;
}

// `n` values below `below`, none NULL, as a DECIMAL's stored integers or plain INT64s.
template <class Array>
Array ee_random(std::size_t n, std::mt19937_64& rng, std::uint64_t below) {
    Array a;
    a.values.resize(n);
    a.nulls = types::Bitmap::new_cleared(n);
    for (std::size_t i = 0; i < n; ++i) a.values[i] = static_cast<std::int64_t>(rng() % below);
    return a;
}

types::DecimalArray ee_decimals(std::size_t n, std::mt19937_64& rng, std::uint64_t below) {
    return ee_random<types::DecimalArray>(n, rng, below);
}

types::Int64Array ee_ints(std::size_t n, std::mt19937_64& rng, std::uint64_t below) {
    return ee_random<types::Int64Array>(n, rng, below);
}

// a up to 100,000.00, b up to 0.10, c up to 0.08, d in 0..999.
const std::vector<RecordBatch>& abcd_batches() {
    static const std::vector<RecordBatch> batches = [] {
        std::mt19937_64 rng(11);
        const types::Schema schema{{ee_decimal("a", 15, 2), ee_decimal("b", 15, 2), ee_decimal("c", 15, 2),
                                    ColumnDef::make("d", DataType::Int64)}};
        return make_batches(schema, [&](std::size_t n, std::size_t) {
            std::vector<ColumnArray> cols;
            cols.emplace_back(ee_decimals(n, rng, 10'000'001));
            cols.emplace_back(ee_decimals(n, rng, 11));
            cols.emplace_back(ee_decimals(n, rng, 9));
            cols.emplace_back(ee_ints(n, rng, 1000));
            return cols;
        });
    }();
    return batches;
}

PlanExpr ee_dec_literal(std::int64_t v) {
    return PlanExpr::literal(ScalarValue::int64(v));
}

void decimal_sum_filtered_vs_int64_loop(benchmark::State& state) {
    const std::vector<RecordBatch>& batches = abcd_batches();
    const PlanExpr predicate =
        PlanExpr::binary(PlanExpr::column(3), Op::Lt, PlanExpr::literal(ScalarValue::int64(900)));
    const PlanExpr value =
        PlanExpr::binary(PlanExpr::binary(PlanExpr::column(0), Op::Mul,
                                          PlanExpr::binary(ee_dec_literal(1), Op::Sub, PlanExpr::column(1))),
                         Op::Mul, PlanExpr::binary(ee_dec_literal(1), Op::Add, PlanExpr::column(2)));
    const ColumnDef out = ee_decimal("v", 18, 6);
    __int128 evaluated = 0;
    __int128 looped = 0;
    auto evaluator = [&] {
        __int128 sum = 0;
        for (const RecordBatch& batch : batches) {
            const std::vector<std::uint8_t> keep = filter::evaluate_predicate(predicate, batch, nullptr);
            const ColumnArray v = project::evaluate_column(value, out, batch, nullptr);
            const auto& d = v.as<types::DecimalArray>();
            // As the server's sum does: the NULL test only for a column that holds NULLs, the kept
            // rows' values added without a branch (`keep` is 0 or 1).
            if (d.nulls.any_set()) {
                for (std::size_t i = 0; i < keep.size(); ++i) {
                    if (keep[i] != 0 && !d.nulls.is_set(i)) sum += d.values[i];
                }
            } else {
                for (std::size_t i = 0; i < keep.size(); ++i) {
                    sum += d.values[i] & -static_cast<std::int64_t>(keep[i]);
                }
            }
        }
        evaluated = sum;
    };
    auto loop = [&] {
        __int128 sum = 0;
        for (const RecordBatch& batch : batches) {
            const std::int64_t* a = batch.columns()[0].as<types::DecimalArray>().values.data();
            const std::int64_t* b = batch.columns()[1].as<types::DecimalArray>().values.data();
            const std::int64_t* c = batch.columns()[2].as<types::DecimalArray>().values.data();
            const std::int64_t* d = batch.columns()[3].as<types::Int64Array>().values.data();
            for (std::size_t i = 0; i < batch.num_rows(); ++i) {
                if (d[i] < 900) sum += static_cast<__int128>(a[i] * (100 - b[i])) * (100 + c[i]);
            }
        }
        looped = sum;
    };
    double op = 0, base = 0;
    for (auto _ : state) std::tie(op, base) = korvel::bench::compare(kRounds, 1, evaluator, loop);
    if (evaluated != looped) state.SkipWithError("sums differ");
    state.counters["ratio"] = op / base;
    state.counters["speed"] = base / op;
    state.counters["rows_per_s"] = static_cast<double>(kRows) / (op / 1e9);
}

// a and b INT64 in 0..999.
const std::vector<RecordBatch>& ab_batches() {
    static const std::vector<RecordBatch> batches = [] {
        std::mt19937_64 rng(5);
        const types::Schema schema{
            {ColumnDef::make("a", DataType::Int64), ColumnDef::make("b", DataType::Int64)}};
        return make_batches(schema, [&](std::size_t n, std::size_t) {
            std::vector<ColumnArray> cols;
            cols.emplace_back(ee_ints(n, rng, 1000));
            cols.emplace_back(ee_ints(n, rng, 10));
            return cols;
        });
    }();
    return batches;
}

void conjunction_mask_vs_plain_loop(benchmark::State& state) {
    const std::vector<RecordBatch>& batches = ab_batches();
    const PlanExpr predicate = PlanExpr::binary(
        PlanExpr::binary(PlanExpr::column(1), Op::Neq, PlanExpr::literal(ScalarValue::int64(5))), Op::And,
        PlanExpr::binary(PlanExpr::column(0), Op::Lt, PlanExpr::literal(ScalarValue::int64(100))));
    std::size_t evaluated = 0;
    std::size_t looped = 0;
    auto evaluator = [&] {
        std::size_t kept = 0;
        for (const RecordBatch& batch : batches) {
            const std::vector<std::uint8_t> keep = filter::evaluate_predicate(predicate, batch, nullptr);
            for (std::uint8_t k : keep) kept += k;
        }
        evaluated = kept;
    };
    auto loop = [&] {
        std::size_t kept = 0;
        for (const RecordBatch& batch : batches) {
            const std::int64_t* a = batch.columns()[0].as<types::Int64Array>().values.data();
            const std::int64_t* b = batch.columns()[1].as<types::Int64Array>().values.data();
            std::vector<std::uint8_t> keep(batch.num_rows());
            for (std::size_t i = 0; i < keep.size(); ++i) keep[i] = (b[i] != 5) & (a[i] < 100);
            for (std::uint8_t k : keep) kept += k;
        }
        looped = kept;
    };
    double op = 0, base = 0;
    for (auto _ : state) std::tie(op, base) = korvel::bench::compare(kRounds, 1, evaluator, loop);
    if (evaluated != looped) state.SkipWithError("masks differ");
    state.counters["ratio"] = op / base;
    state.counters["speed"] = base / op;
    state.counters["rows_per_s"] = static_cast<double>(kRows) / (op / 1e9);
}

BENCHMARK(decimal_sum_filtered_vs_int64_loop)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(conjunction_mask_vs_plain_loop)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

KORVEL_BENCHMARK_MAIN_KEEPING_MEMORY()

// The filter and projection operators against hand-written loops over the same plain arrays, in one run:
// - `FilterExec` of a > 10 AND b < 5.0 (INT64 and FLOAT64, 10% NULLs each) over 10,000,000 rows in
//   batches of 8192 rows, against a loop that tests each row once and gathers both columns of the kept
//   rows;
// - `FilterExec` of x IN (100 INT64 literals) against a `std::unordered_set<int64_t>` probe loop that
//   gathers the kept rows;
// - a projection that passes its input on (SELECT a, b) against pulling the child alone;
// - the exact DECIMAL product price * qty in a projection against a plain loop of 128-bit products.
// The operators pull from an in-memory child that hands out batches prepared before the clock starts.
// Each benchmark reports `ratio`, the operator's time over the baseline's (fastest of alternating
// rounds), and `rows_per_s` of the operator on one thread.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <unordered_set>
#include <vector>

#include "operators_bench_util.h"
#include "sql/execution/operators/filter.h"
#include "sql/execution/operators/project.h"
#include "sql/planner/plan.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace {

namespace operators = korvel::sql::execution::operators;
namespace types = korvel::types;
using korvel::sql::planner::PlanExpr;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;
using Op = korvel::sql::parser::BinaryOperator;
using namespace korvel::bench::operator_bench;

// Each benchmark takes its batches from a function that builds them once, then gives run_against a
// maker of the operator tree and a baseline over the same batches. The baseline and the tree run
// in turn this many times, and the fastest time of each forms the ratio. Both must return the same
// number of rows or the benchmark ends in an error, so a predicate and its hand-written loop have
// to change together.
constexpr int kRounds = 3;

// A set bit means NULL. Row 70 is bit 6 of word 1. A row past the last word counts as not NULL, so
// a bitmap with fewer words than the rows need is still read within bounds.
bool null_at(const types::Bitmap& b, std::size_t i) {
    const auto& w = b.words();
    return (i >> 6) < w.size() && ((w[i >> 6] >> (i & 63)) & 1u) != 0;
}

// a INT64 in 0..19 and b FLOAT64 in [0, 10), each with 10% NULLs.
const std::vector<RecordBatch>& ab_batches() {
    // Built on the first call, before the timed loop, and kept until the process ends. Two
    // benchmarks share these batches, which stay intact because drain gives each tree its own
    // copy.
    static const std::vector<RecordBatch> batches = [] {
        // The fixed seed gives the same rows in every run. The lambda below captures the generator
        // by reference, so the sequence goes on from batch to batch instead of starting again.
        std::mt19937_64 rng(42);
        const types::Schema schema{
            {ColumnDef::make("a", DataType::Int64), ColumnDef::make("b", DataType::Float64)}};
        // The row count varies: 10,000,000 rows make 1220 batches of 8192 and a last one of 5760.
        return make_batches(schema, [&](std::size_t n, std::size_t) {
            types::Int64Array a;
            types::Float64Array b;
            a.values.resize(n);
            b.values.resize(n);
            a.nulls = types::Bitmap::new_cleared(n);
            b.nulls = types::Bitmap::new_cleared(n);
            for (std::size_t i = 0; i < n; ++i) {
                a.values[i] = static_cast<std::int64_t>(rng() % 20);
                b.values[i] = static_cast<double>(rng() % 1000) / 100.0;
                // Only the bit is set and the drawn value stays in its slot, so a reader that
                // skips the bitmap would take it for a real value.
                if (rng() % 10 == 0) a.nulls.set(i);
                if (rng() % 10 == 0) b.nulls.set(i);
            }
            std::vector<ColumnArray> cols;
            cols.emplace_back(std::move(a));
            cols.emplace_back(std::move(b));
            return cols;
        });
    }();
    return batches;
}

// The kept rows of both columns, gathered by hand.
std::size_t fused_filter(const std::vector<RecordBatch>& batches) {
    std::size_t kept = 0;
    for (const RecordBatch& batch : batches) {
        const auto& a = batch.columns()[0].as<types::Int64Array>();
        const auto& b = batch.columns()[1].as<types::Float64Array>();
        const std::size_t n = batch.num_rows();
        // Sized for the case where every row is kept; k never exceeds i, so the writes below stay
        // in range.
        std::vector<std::int64_t> out_a(n);
        std::vector<double> out_b(n);
        std::size_t k = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // A NULL on either side makes the AND false or NULL, and a filter drops both, so
            // testing the bitmaps first gives the SQL result. About 18% of the rows pass: 0.9 x
            // 0.9 not NULL, 9/20 with a > 10 and 1/2 with b < 5.0.
            const bool keep =
                !null_at(a.nulls, i) && !null_at(b.nulls, i) && a.values[i] > 10 && b.values[i] < 5.0;
            // Each row is written at k, but k moves on only for a kept row, which avoids a branch
            // on the data. With a = 15, 3, 12 and b = 1.0 throughout, 3 lands in slot 1 and 12
            // then overwrites it, leaving 15, 12.
            out_a[k] = a.values[i];
            out_b[k] = b.values[i];
            k += keep;
        }
        // Cuts off the unused tail, which may begin with a dropped row.
        out_a.resize(k);
        out_b.resize(k);
        benchmark::DoNotOptimize(out_a.data());
        benchmark::DoNotOptimize(out_b.data());
        kept += k;
    }
    return kept;
}

void filter_vs_fused_loop(benchmark::State& state) {
    const std::vector<RecordBatch>& batches = ab_batches();
    const types::Schema schema = batches[0].schema();
    // Columns are addressed by position, 0 for a and 1 for b, so the predicate depends on the
    // column order in ab_batches.
    const PlanExpr predicate = PlanExpr::binary(
        PlanExpr::binary(PlanExpr::column(0), Op::Gt, PlanExpr::literal(ScalarValue::int64(10))), Op::And,
        PlanExpr::binary(PlanExpr::column(1), Op::Lt, PlanExpr::literal(ScalarValue::float64(5.0))));
    // Called once per round with a new child, since a drained tree has no batches left to give.
    auto make = [&](std::unique_ptr<operators::Operator> child) -> std::unique_ptr<operators::Operator> {
        return std::make_unique<operators::FilterExec>(schema, predicate, std::move(child));
    };
    run_against(state, batches, make, timed([&] { return fused_filter(batches); }), kRounds);
}

// x INT64 in 0..999 with 10% NULLs.
const std::vector<RecordBatch>& x_batches() {
    static const std::vector<RecordBatch> batches = [] {
        std::mt19937_64 rng(7);
        const types::Schema schema{{ColumnDef::make("x", DataType::Int64)}};
        return make_batches(schema, [&](std::size_t n, std::size_t) {
            types::Int64Array x;
            x.values.resize(n);
            x.nulls = types::Bitmap::new_cleared(n);
            for (std::size_t i = 0; i < n; ++i) {
                // The range 0 to 999 decides how many rows the IN list matches.
                x.values[i] = static_cast<std::int64_t>(rng() % 1000);
                if (rng() % 10 == 0) x.nulls.set(i);
            }
            std::vector<ColumnArray> cols;
            cols.emplace_back(std::move(x));
            return cols;
        });
    }();
    return batches;
}

void in_list_vs_unordered_set(benchmark::State& state) {
    const std::vector<RecordBatch>& batches = x_batches();
    std::vector<ScalarValue> values;
    std::unordered_set<std::int64_t> set;
    // The literals 0, 7, ... 693 all lie within the range of x, so a tenth of the values match;
    // with 10% NULLs about 9% of the rows are kept.
    for (std::int64_t v = 0; v < 100; ++v) {
        values.push_back(ScalarValue::int64(v * 7));
        set.insert(v * 7);
    }
    const PlanExpr predicate =
        PlanExpr::In{korvel::sql::planner::box_expr(PlanExpr::column(0)), std::move(values), false};
    const types::Schema schema = batches[0].schema();
    auto make = [&](std::unique_ptr<operators::Operator> child) -> std::unique_ptr<operators::Operator> {
        return std::make_unique<operators::FilterExec>(schema, predicate, std::move(child));
    };
    auto probe = [&] {
        std::size_t kept = 0;
        for (const RecordBatch& batch : batches) {
            const auto& x = batch.columns()[0].as<types::Int64Array>();
            std::vector<std::int64_t> out(batch.num_rows());
            std::size_t k = 0;
            for (std::size_t i = 0; i < batch.num_rows(); ++i) {
                out[k] = x.values[i];
                // The NULL test comes first because the value under a NULL may be in the set: a
                // NULL row holding 14 would otherwise be counted. As in the filter loop, the write
                // above is undone by the next row unless k moves on.
                k += !null_at(x.nulls, i) && set.contains(x.values[i]);
            }
            out.resize(k);
            benchmark::DoNotOptimize(out.data());
            kept += k;
        }
        return kept;
    };
    run_against(state, batches, make, timed(probe), kRounds);
}

void pass_through_projection_vs_child(benchmark::State& state) {
    const std::vector<RecordBatch>& batches = ab_batches();
    const types::Schema schema = batches[0].schema();
    // Hands the child back unchanged, so the baseline is the cost of the bare pulls. It goes
    // through drain and not through timed, because drain copies the batches before it starts its
    // own clock.
    auto child_alone = [](std::unique_ptr<operators::Operator> child) { return child; };
    auto project = [&](std::unique_ptr<operators::Operator> child) -> std::unique_ptr<operators::Operator> {
        return std::make_unique<operators::ProjectExec>(
            std::vector<PlanExpr>{PlanExpr::column(0), PlanExpr::column(1)},
            std::vector<std::optional<std::string>>(2), schema, std::move(child));
    };
    // A pull costs far less than the other operations: more rounds, so that the fastest of each is found.
    run_against(
        state, batches, project, [&](double& best) { return drain(batches, child_alone, best); },
        5 * kRounds);
}

// price DECIMAL(10,2) and qty DECIMAL(10,0), without NULLs.
const std::vector<RecordBatch>& decimal_batches() {
    static const std::vector<RecordBatch> batches = [] {
        std::mt19937_64 rng(3);
        ColumnDef price = ColumnDef::make("price", DataType::Decimal);
        // Values are stored as integers without the decimal point: 123456 at scale 2 is 1234.56.
        price.scale = 2;
        price.precision = 10;
        ColumnDef qty = ColumnDef::make("qty", DataType::Decimal);
        qty.precision = 10;
        const types::Schema schema{{price, qty}};
        return make_batches(schema, [&](std::size_t n, std::size_t) {
            types::DecimalArray p;
            types::DecimalArray q;
            p.values.resize(n);
            q.values.resize(n);
            p.nulls = types::Bitmap::new_cleared(n);
            q.nulls = types::Bitmap::new_cleared(n);
            for (std::size_t i = 0; i < n; ++i) {
                // The largest product is 999,999 x 999 = 998,999,001, far inside 64 bits, so no
                // row of this data overflows.
                p.values[i] = static_cast<std::int64_t>(rng() % 1'000'000);
                q.values[i] = static_cast<std::int64_t>(rng() % 1000);
            }
            std::vector<ColumnArray> cols;
            cols.emplace_back(std::move(p));
            cols.emplace_back(std::move(q));
            return cols;
        });
    }();
    return batches;
}

void decimal_product_vs_int128_loop(benchmark::State& state) {
    const std::vector<RecordBatch>& batches = decimal_batches();
    const types::Schema schema = batches[0].schema();
    // The one output column has the empty optional in place of a name, and the list of names must
    // be as long as the list of expressions.
    auto project = [&](std::unique_ptr<operators::Operator> child) -> std::unique_ptr<operators::Operator> {
        return std::make_unique<operators::ProjectExec>(
            std::vector<PlanExpr>{PlanExpr::binary(PlanExpr::column(0), Op::Mul, PlanExpr::column(1))},
            std::vector<std::optional<std::string>>(1), schema, std::move(child));
    };
    auto loop = [&] {
        std::size_t rows = 0;
        for (const RecordBatch& batch : batches) {
            const auto& p = batch.columns()[0].as<types::DecimalArray>();
            const auto& q = batch.columns()[1].as<types::DecimalArray>();
            const std::size_t n = batch.num_rows();
            types::DecimalArray out;
            out.values.resize(n);
            out.nulls = types::Bitmap::new_cleared(n);
            for (std::size_t i = 0; i < n; ++i) {
                // One factor is widened before the multiplication; widening the result would come
                // too late, after a 64-bit overflow.
                const __int128 v = static_cast<__int128>(p.values[i]) * q.values[i];
                out.values[i] = static_cast<std::int64_t>(v);
                // Narrowing changes a product that does not fit in 64 bits, so the comparison
                // finds the overflow and the row becomes NULL. This data never triggers it, but
                // the loop pays for the test on each row.
                if (v != out.values[i] || null_at(p.nulls, i) || null_at(q.nulls, i)) out.nulls.set(i);
            }
            benchmark::DoNotOptimize(out.values.data());
            // A projection drops no rows, so this total has to equal the operator's row count.
            rows += n;
        }
        return rows;
    };
    run_against(state, batches, project, timed(loop), kRounds);
}

// One iteration is enough because run_against repeats the rounds itself. The time printed covers
// all rounds of both sides and the copying of batches, so the counters are the figures to read.
BENCHMARK(filter_vs_fused_loop)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(in_list_vs_unordered_set)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(pass_through_projection_vs_child)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(decimal_product_vs_int128_loop)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Stands outside the unnamed namespace because it defines main, which must be at global scope.
BENCHMARK_MAIN();

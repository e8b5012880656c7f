// The window operator on 10,000,000 INT64 rows against hand-written loops doing the same work, in one run
// (rounds alternate the two sides; the fastest of each gives the ratio):
// - "row_number": ROW_NUMBER() OVER (PARTITION BY g ORDER BY ts), 1,000 partitions, rows in random order,
//   over std::stable_sort of uint32 row positions by (g, ts) plus the loop writing each row's number at its
//   position; the input as one batch (`one_batch_x_stable_sort`) and as batches of 65,536 rows that the
//   operator joins first (`batches_x_stable_sort`).
// - "sum_rows_100": SUM(x) OVER (ORDER BY ts ROWS BETWEEN 100 PRECEDING AND CURRENT ROW) over a sliding-sum
//   loop on x in ts order: the input already in ts order, in 65,536-row batches (`sorted_x_loop`) and as one
//   batch (`sorted_one_batch_x_loop`), and in random ts order (`random_order_x_loop`), whose difference is
//   the sort's share.
// - "min_rows_100": MIN(x) over the same frame against the same loop (`min_x_loop`), and SUM under ROWS 10
//   and ROWS 1000 PRECEDING over the ROWS 100 case (`sum_rows_10_x_100`, `sum_rows_1000_x_100`): a sliding
//   frame should not cost more as it widens. All on the sorted input in 65,536-row batches.
// The operator pulls from a preloaded scan whose batches are copied before the clock starts; the clock
// covers its one `next_batch` call. Each result is checked against the loop's. Freed memory stays in the
// process (no mmap, no trim), so after the first round both sides write to pages already touched, as a
// server's allocator keeps them: on a virtual machine a first-touched page can cost more than the work
// (80 MB: about 240 ms against 4 ms warm), which would measure the hypervisor, not the operator.
// KORVEL_BENCH_SCALE (default 1) divides the row counts for quick runs.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <malloc.h>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_timing.h"
#include "common/query_memory.h"
#include "operators_bench_util.h"
#include "sql/execution/operators/scan.h"
#include "sql/execution/operators/window.h"
#include "sql/planner/plan.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace {

namespace ops = korvel::sql::execution::operators;
namespace planner = korvel::sql::planner;
namespace types = korvel::types;
using korvel::bench::operator_bench::scaled;
using planner::FrameBound;
using planner::PlanExpr;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using Queue = std::vector<ops::ScanExec::QueuedBatch>;

constexpr int kRounds = 3;
constexpr int kSortedRounds = 9;
constexpr std::size_t kScanBatchRows = 65'536;
constexpr std::size_t kOneBatch = 0;
constexpr std::uint64_t kNoLimit = ~0ull;
constexpr std::size_t kPartitions = 1'000;

double seconds_of(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// INT64 columns named `names` holding `columns`, without NULLs, cut into batches of `batch_rows` rows
// (`kOneBatch`: all in one) sharing one schema.
Queue int64_batches(const std::vector<std::string>& names, const std::vector<const std::vector<std::int64_t>*>& columns,
                    std::size_t batch_rows) {
    types::Schema columns_of;
    for (const std::string& n : names) columns_of.columns.push_back(ColumnDef::make(n, DataType::Int64));
    const auto schema = std::make_shared<const types::Schema>(std::move(columns_of));
    const std::size_t rows = columns.front()->size();
    const std::size_t step = batch_rows == kOneBatch ? std::max<std::size_t>(rows, 1) : batch_rows;
    Queue out;
    for (std::size_t at = 0; at < rows; at += step) {
        const std::size_t n = std::min(step, rows - at);
        std::vector<ColumnArray> cols;
        for (const std::vector<std::int64_t>* c : columns) {
            types::Int64Array a;
            a.values.assign(c->begin() + static_cast<std::ptrdiff_t>(at), c->begin() + static_cast<std::ptrdiff_t>(at + n));
            a.nulls = types::Bitmap::new_cleared(n);
            cols.emplace_back(std::move(a));
        }
        out.push_back(std::make_shared<RecordBatch>(RecordBatch::try_new(schema, std::move(cols))));
    }
    return out;
}

planner::WindowFuncPlan window_func(planner::WindowFuncKind kind, std::vector<PlanExpr> partition,
                                    std::vector<planner::SortKey> order, std::optional<planner::WindowFrame> frame) {
    planner::WindowFuncPlan f;
    f.kind = std::move(kind);
    f.partition_by = std::move(partition);
    f.order_by = std::move(order);
    f.frame = std::move(frame);
    f.output_name = std::string(1, 'w');
    return f;
}

// `func`(x) OVER (ORDER BY ts ROWS BETWEEN `preceding` PRECEDING AND CURRENT ROW), ts column 0, x column 1.
planner::WindowFuncPlan sliding(planner::AggFunc func, std::uint64_t preceding) {
    planner::WindowFuncKind::Aggregate agg;
    agg.func = func;
    agg.arg = planner::box_expr(PlanExpr::column(1));
    planner::WindowFrame frame;
    frame.frame_type = planner::FrameType::Rows;
    frame.start.kind = FrameBound::Preceding{preceding};
    frame.end.kind = FrameBound::CurrentRow{};
    return window_func({agg}, {}, {planner::SortKey{PlanExpr::column(0), false}}, frame);
}

// Runs the window over fresh copies of `input` (made before the clock starts), keeping the fastest time in
// `best`; the function's column of the one batch it returns.
std::vector<std::int64_t> run_window(const planner::WindowFuncPlan& func, const Queue& input, double& best) {
    Queue fresh;
    fresh.reserve(input.size());
    for (const auto& b : input) fresh.push_back(std::make_shared<RecordBatch>(*b));
    const types::Schema schema = input.front()->schema();
    korvel::common::QueryMemoryPool pool(kNoLimit);
    ops::WindowExec window({func}, schema, std::make_unique<ops::ScanExec>(ops::ScanExec::preloaded(std::move(fresh))),
                           kNoLimit, pool);
    std::optional<RecordBatch> out;
    best = std::min(best, seconds_of([&] { out = window.next_batch(); }));
    if (!out || window.next_batch()) throw std::runtime_error("the window did not return one batch");
    const types::Int64Array& col = out->columns().back().as<types::Int64Array>();
    if (col.nulls.any_set()) throw std::runtime_error("the window returned NULLs");
    return col.values;
}

// A baseline's result, timed whole; the fastest time kept in `best`.
std::vector<std::int64_t> run_baseline(const std::function<std::vector<std::int64_t>()>& f, double& best) {
    std::vector<std::int64_t> out;
    best = std::min(best, seconds_of([&] { out = f(); }));
    benchmark::DoNotOptimize(out.data());
    return out;
}

// The sum of the `width` + 1 values ending at each index.
std::vector<std::int64_t> sliding_sum(const std::vector<std::int64_t>& x, std::size_t width) {
    std::vector<std::int64_t> out(x.size());
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sum += x[i];
        if (i > width) sum -= x[i - width - 1];
        out[i] = sum;
    }
    return out;
}

std::vector<std::int64_t> sliding_min(const std::vector<std::int64_t>& x, std::size_t width) {
    std::vector<std::int64_t> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const std::size_t lo = i > width ? i - width : 0;
        out[i] = *std::min_element(x.begin() + static_cast<std::ptrdiff_t>(lo), x.begin() + static_cast<std::ptrdiff_t>(i + 1));
    }
    return out;
}

void expect_equal(const std::vector<std::int64_t>& got, const std::vector<std::int64_t>& want, const char* what) {
    if (got != want) throw std::runtime_error(std::string(what) + ": the window's result differs from the loop's");
}

// `n` rows in a random order: row i takes the values at index order[i].
std::vector<std::uint32_t> shuffled(std::size_t n, std::uint64_t seed) {
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    std::mt19937_64 rng(seed);
    std::shuffle(order.begin(), order.end(), rng);
    return order;
}

void row_number(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        const std::size_t rows = scaled(10'000'000);
        std::mt19937_64 rng(3);
        std::vector<std::int64_t> g(rows), ts(rows);
        for (std::size_t i = 0; i < rows; ++i) {
            g[i] = static_cast<std::int64_t>(rng() % kPartitions);
            ts[i] = static_cast<std::int64_t>(rng());
        }
        const Queue one = int64_batches({"g", "ts"}, {&g, &ts}, kOneBatch);
        const Queue many = int64_batches({"g", "ts"}, {&g, &ts}, kScanBatchRows);
        const planner::WindowFuncPlan func =
            window_func({planner::WindowFuncKind::RowNumber{}}, {PlanExpr::column(0)},
                        {planner::SortKey{PlanExpr::column(1), false}}, std::nullopt);

        auto stable_sort_numbers = [&] {
            const std::size_t n = g.size();
            std::vector<std::uint32_t> positions(n);
            std::iota(positions.begin(), positions.end(), std::uint32_t{0});
            const std::int64_t* gp = g.data();
            const std::int64_t* tp = ts.data();
            std::stable_sort(positions.begin(), positions.end(), [gp, tp](std::uint32_t a, std::uint32_t b) {
                return gp[a] != gp[b] ? gp[a] < gp[b] : tp[a] < tp[b];
            });
            std::vector<std::int64_t> out(n);
            std::int64_t number = 0;
            for (std::size_t i = 0; i < n; ++i) {
                number = i > 0 && gp[positions[i]] == gp[positions[i - 1]] ? number + 1 : 1;
                out[positions[i]] = number;
            }
            return out;
        };

        double base = 1e300, op_one = 1e300, op_many = 1e300;
        for (auto _ : state) {
            for (int r = 0; r < kRounds; ++r) {
                const std::vector<std::int64_t> want = run_baseline(stable_sort_numbers, base);
                expect_equal(run_window(func, one, op_one), want, "row_number, one batch");
                expect_equal(run_window(func, many, op_many), want, "row_number, batches");
            }
        }
        state.counters["one_batch_x_stable_sort"] = op_one / base;
        state.counters["batches_x_stable_sort"] = op_many / base;
    });
}

void sum_rows_100(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        const std::size_t rows = scaled(10'000'000);
        std::mt19937_64 rng(5);
        std::vector<std::int64_t> ts(rows), x(rows);
        for (std::size_t i = 0; i < rows; ++i) {
            ts[i] = static_cast<std::int64_t>(i);
            x[i] = static_cast<std::int64_t>(rng() % 2'000'001) - 1'000'000;
        }
        const std::vector<std::uint32_t> order = shuffled(rows, 7);
        std::vector<std::int64_t> rts(rows), rx(rows);
        for (std::size_t i = 0; i < rows; ++i) {
            rts[i] = ts[order[i]];
            rx[i] = x[order[i]];
        }
        const Queue sorted_many = int64_batches({"ts", "x"}, {&ts, &x}, kScanBatchRows);
        const Queue sorted_one = int64_batches({"ts", "x"}, {&ts, &x}, kOneBatch);
        const Queue random_many = int64_batches({"ts", "x"}, {&rts, &rx}, kScanBatchRows);
        const planner::WindowFuncPlan func = sliding(planner::AggFunc::Sum, 100);

        double base = 1e300, op_many = 1e300, op_one = 1e300, op_random = 1e300;
        for (auto _ : state) {
            // The sorted cases take tens of milliseconds, so they get more rounds against this machine's
            // noise; the random order, seconds, the usual few.
            for (int r = 0; r < kSortedRounds; ++r) {
                const std::vector<std::int64_t> want = run_baseline([&] { return sliding_sum(x, 100); }, base);
                expect_equal(run_window(func, sorted_many, op_many), want, "sum, sorted batches");
                expect_equal(run_window(func, sorted_one, op_one), want, "sum, sorted one batch");
                if (r >= kRounds) continue;
                const std::vector<std::int64_t> got = run_window(func, random_many, op_random);
                for (std::size_t i = 0; i < rows; ++i) {
                    if (got[i] != want[order[i]]) throw std::runtime_error("sum, random order: the results differ");
                }
            }
        }
        state.counters["sorted_x_loop"] = op_many / base;
        state.counters["sorted_one_batch_x_loop"] = op_one / base;
        state.counters["random_order_x_loop"] = op_random / base;
    });
}

void min_rows_100(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        const std::size_t rows = scaled(10'000'000);
        std::mt19937_64 rng(9);
        std::vector<std::int64_t> ts(rows), x(rows);
        for (std::size_t i = 0; i < rows; ++i) {
            ts[i] = static_cast<std::int64_t>(i);
            x[i] = static_cast<std::int64_t>(rng() % 2'000'001) - 1'000'000;
        }
        const Queue input = int64_batches({"ts", "x"}, {&ts, &x}, kScanBatchRows);
        const planner::WindowFuncPlan min = sliding(planner::AggFunc::Min, 100);
        const planner::WindowFuncPlan sum_10 = sliding(planner::AggFunc::Sum, 10);
        const planner::WindowFuncPlan sum_100 = sliding(planner::AggFunc::Sum, 100);
        const planner::WindowFuncPlan sum_1000 = sliding(planner::AggFunc::Sum, 1000);
        // Checked once, outside the rounds: the naive minimum costs the frame width per row.
        const std::vector<std::int64_t> want_min = sliding_min(x, 100);

        double base = 1e300, op_min = 1e300, op_10 = 1e300, op_100 = 1e300, op_1000 = 1e300;
        for (auto _ : state) {
            for (int r = 0; r < kSortedRounds; ++r) {
                run_baseline([&] { return sliding_sum(x, 100); }, base);
                expect_equal(run_window(min, input, op_min), want_min, "min");
                expect_equal(run_window(sum_10, input, op_10), sliding_sum(x, 10), "sum rows 10");
                expect_equal(run_window(sum_100, input, op_100), sliding_sum(x, 100), "sum rows 100");
                expect_equal(run_window(sum_1000, input, op_1000), sliding_sum(x, 1000), "sum rows 1000");
            }
        }
        state.counters["min_x_loop"] = op_min / base;
        state.counters["sum_rows_10_x_100"] = op_10 / op_100;
        state.counters["sum_rows_1000_x_100"] = op_1000 / op_100;
    });
}

BENCHMARK(row_number)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(sum_rows_100)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(min_rows_100)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, -1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

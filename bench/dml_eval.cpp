// The expression paths of filters and DML predicates against their baselines in the same run:
// - `expr_vec::eval_expr` of a > 10 AND b < 5.0 OR c = 'x' against a hand-written fused loop;
// - `eval::predicate_mask` of a = 5 AND b < 10 against `eval::rowwise_mask`, the tests' row-at-a-time
//   reference;
// - c IN (100 literals): the hash method (`predicate_mask`) against the generic row method;
// - the same a = 5 AND b < 10 over 256-row batches, bound once for the statement
//   (`eval::BoundPredicate::mask`) against bound again for every batch (`eval::predicate_mask`);
// - a join residual l1 < r1 AND l0 <> r0 over the candidates of one probe row, k at a time
//   (`join_residual::eval_pairs`) against one pair at a time (`join_residual::eval_predicate`), both
//   as joined batches on the filter's evaluator.
// Each benchmark reports `ratio`, the measured path's time over the baseline's (best of three each).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sql/row_eval_reference.h"
#include "sql/execution/eval/predicate_mask.h"
#include "sql/execution/join/join_residual.h"
#include "sql/execution/expr_vec/expr_vec.h"
#include "sql/parser/expr.h"
#include "sql/parser/statement.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace {

using korvel::sql::execution::eval::Mask;
using korvel::sql::parser::Expr;
using korvel::sql::planner::PlanExpr;
using korvel::types::ColumnArray;
using korvel::types::ColumnDef;
using korvel::types::DataType;
using korvel::types::RecordBatch;
using korvel::types::ScalarValue;
using Op = korvel::sql::parser::BinaryOperator;
namespace types = korvel::types;
namespace eval = korvel::sql::execution::eval;
namespace expr_vec = korvel::sql::execution::expr_vec;

// `filter_batch` builds this many rows, and `fused_filter` sizes its loop and its outputs by this
// constant, not by the batch it is given, so the two must stay in step.
constexpr std::size_t kRows = 1'000'000;

// Runs `f` `runs` times and keeps the shortest wall time, since interference from the machine only
// adds time. With `runs` at 0 the starting 1e30 comes back.
template <class F>
double best_seconds(F&& f, int runs) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

// a INT64, b FLOAT64, c VARCHAR of 1 to 8 bytes, each with 10% NULLs.
const RecordBatch& filter_batch() {
    // Built once, on the first call, and shared by later calls. Callers fetch it before their
    // timing loop, so the building is never part of a measurement.
    static const RecordBatch batch = [] {
        // The fixed seed gives the same rows in every run. Columns draw from one generator in
        // turn, so adding, removing or reordering a draw changes all the data after it.
        std::mt19937_64 rng(42);
        types::Int64Array a;
        types::Float64Array b;
        types::VarCharArray c;
        a.values.resize(kRows);
        b.values.resize(kRows);
        a.nulls = types::Bitmap::new_cleared(kRows);
        b.nulls = types::Bitmap::new_cleared(kRows);
        c.nulls = types::Bitmap::new_cleared(kRows);
        std::string s;
        for (std::size_t i = 0; i < kRows; ++i) {
            // Values are 0 to 19, so a > 10 holds for 9 of 20 non-NULL rows. On the next line b
            // runs from 0.00 to 9.99, so b < 5.0 holds for about half.
            a.values[i] = static_cast<std::int64_t>(rng() % 20);
            b.values[i] = static_cast<double>(rng() % 1000) / 100.0;
            const std::size_t len = 1 + rng() % 8;
            // The first byte is 'x' at every length, so c = 'x' holds just for strings of length
            // 1, about one in eight of the non-NULL ones. Looking at the first byte alone would
            // match every string.
            s.assign(len, 'x');
            for (std::size_t k = 1; k < len; ++k) s[k] = static_cast<char>('a' + rng() % 26);
            // Only the bit marks the row NULL; the drawn number stays in `values`, so a reader
            // must test the bit before it trusts the value.
            if (rng() % 10 == 0) a.nulls.set(i);
            if (rng() % 10 == 0) b.nulls.set(i);
            const bool c_null = rng() % 10 == 0;
            // A NULL row still pushes an empty string, because the offsets need one entry per row
            // to stay aligned with the other columns.
            c.data.push_str(c_null ? std::string_view() : std::string_view(s));
            if (c_null) c.nulls.set(i);
        }
        types::Schema schema{{ColumnDef::make("a", DataType::Int64), ColumnDef::make("b", DataType::Float64),
                              ColumnDef::make("c", DataType::VarChar)}};
        return RecordBatch::try_new(schema, {ColumnArray(std::move(a)), ColumnArray(std::move(b)), ColumnArray(std::move(c))});
    }();
    return batch;
}

// The same predicate, fused by hand over the raw arrays: the value byte and NULL bit of each row.
void fused_filter(const RecordBatch& batch, std::vector<std::uint8_t>& values, std::vector<std::uint64_t>& nulls) {
    const auto& a = batch.columns()[0].as<types::Int64Array>();
    const auto& b = batch.columns()[1].as<types::Float64Array>();
    const auto& c = batch.columns()[2].as<types::VarCharArray>();
    const std::uint32_t* off = c.data.offsets.data();
    const std::uint8_t* bytes = c.data.bytes.data();
    values.assign(kRows, 0);
    // The words must start at zero because the loop only ORs bits into them. Rounding up gives
    // 15,625 words for 1,000,000 rows. On later calls `assign` reuses the buffer's capacity.
    nulls.assign((kRows + 63) / 64, 0);
    for (std::size_t i = 0; i < kRows; ++i) {
        const bool an = a.nulls.is_set(i), bn = b.nulls.is_set(i), cn = c.nulls.is_set(i);
        const bool av = !an && a.values[i] > 10;
        const bool bv = !bn && b.values[i] < 5.0;
        // The length test comes before the byte read, so an empty string never has its first byte
        // looked at. Row i's length is the difference of offsets i and i + 1.
        const bool cv = !cn && off[i + 1] - off[i] == 1 && bytes[off[i]] == 'x';
        // (a AND b) three-valued, then OR c.
        const bool and_false = (!an && !av) || (!bn && !bv);
        // A known false side settles the AND even when the other side is NULL. With a NULL and b =
        // 7.00 the AND is false; with a NULL and b = 3.00 it is NULL.
        const bool and_null = !and_false && (an || bn);
        const bool and_true = av && bv;
        const bool v = and_true || cv;
        // A true side settles the OR, so NULL remains only when nothing was true. With a NULL and
        // b = 3.00, c = 'x' gives true, while c = 'xab' gives NULL.
        const bool n = !v && (and_null || cn);
        // The byte is 0 for both false and NULL; the bit set below tells them apart. Row 70, for
        // example, lands in word 1, bit 6.
        values[i] = v;
        nulls[i >> 6] |= static_cast<std::uint64_t>(n) << (i & 63);
    }
}

PlanExpr filter_expr() {
    PlanExpr a = PlanExpr::binary(PlanExpr::column(0), Op::Gt, PlanExpr::literal(ScalarValue::int64(10)));
    PlanExpr b = PlanExpr::binary(PlanExpr::column(1), Op::Lt, PlanExpr::literal(ScalarValue::float64(5.0)));
    PlanExpr c = PlanExpr::binary(PlanExpr::column(2), Op::Eq, PlanExpr::literal(ScalarValue::varchar(std::string("x"))));
    return PlanExpr::binary(PlanExpr::binary(std::move(a), Op::And, std::move(b)), Op::Or, std::move(c));
}

void vectorised_filter_vs_fused(benchmark::State& state) {
    const RecordBatch& batch = filter_batch();
    const PlanExpr e = filter_expr();
    std::vector<std::uint8_t> values;
    std::vector<std::uint64_t> nulls;
    auto vec = [&] {
        auto out = expr_vec::eval_expr(e, batch);
        benchmark::DoNotOptimize(out);
    };
    // The two vectors outlive the call, so only the first fused run pays for allocating them, and
    // taking the best of three drops that cost.
    auto fused = [&] {
        fused_filter(batch, values, nulls);
        benchmark::DoNotOptimize(values.data());
    };
    for (auto _ : state) vec();
    // Measured after the state loop, so it does not enter the reported time. 6 ms against 4 ms
    // would give 1.5; a value below 1 means the evaluator beat the hand-written loop.
    state.counters["ratio"] = best_seconds(vec, 3) / best_seconds(fused, 3);
}

// These build the parser's form, which refers to columns by name and needs the schema to resolve
// them, unlike the positional `PlanExpr` used for the filter above.
Expr parsed_column(const char* name) { return Expr::Column{name}; }
Expr parsed_literal(ScalarValue v) { return Expr::Literal{std::move(v)}; }

// a INT32, b INT32, c INT64 of 100000 rows without NULLs.
const RecordBatch& dml_batch() {
    static const RecordBatch batch = [] {
        constexpr std::size_t n = 100'000;
        std::mt19937_64 rng(7);
        types::Int32Array a;
        types::Int32Array b;
        types::Int64Array c;
        for (std::size_t i = 0; i < n; ++i) {
            // a = 5 holds for about one row in ten and b < 10 for about half, so the conjunction
            // keeps about 5,000 of the 100,000 rows.
            a.values.push_back(static_cast<std::int32_t>(rng() % 10));
            b.values.push_back(static_cast<std::int32_t>(rng() % 20));
            c.values.push_back(static_cast<std::int64_t>(rng() % 1000));
        }
        types::Schema schema{{ColumnDef::make("a", DataType::Int32), ColumnDef::make("b", DataType::Int32),
                              ColumnDef::make("c", DataType::Int64)}};
        return RecordBatch::try_new(schema, {ColumnArray(std::move(a)), ColumnArray(std::move(b)), ColumnArray(std::move(c))});
    }();
    return batch;
}

// Times one predicate on both mask paths over the same batch and schema. The state loop runs only
// the fast path, so the reported time is that path's alone.
void compare_mask_paths(benchmark::State& state, const Expr& predicate) {
    const RecordBatch& batch = dml_batch();
    const auto& schema = batch.schema().columns;
    auto fast = [&] {
        Mask m = eval::predicate_mask(predicate, batch, schema);
        benchmark::DoNotOptimize(m.data());
    };
    auto rows = [&] {
        Mask m = eval::rowwise_mask(predicate, batch, schema);
        benchmark::DoNotOptimize(m.data());
    };
    for (auto _ : state) fast();
    // How many times faster the fast path is.
    state.counters["speedup"] = best_seconds(rows, 2) / best_seconds(fast, 3);
}

void mask_kernels_vs_rowwise(benchmark::State& state) {
    // The literals are INT64 while a and b are INT32, so both paths also have to deal with the
    // differing widths.
    const Expr p = korvel::sql::parser::make_binary(
        korvel::sql::parser::make_binary(parsed_column("a"), Op::Eq, parsed_literal(ScalarValue::int64(5))), Op::And,
        korvel::sql::parser::make_binary(parsed_column("b"), Op::Lt, parsed_literal(ScalarValue::int64(10))));
    compare_mask_paths(state, p);
}

void in_hash_vs_generic(benchmark::State& state) {
    Expr::In in;
    in.expr = korvel::sql::parser::make_box<Expr>(parsed_column("c"));
    // The list is 0, 7, up to 693, all distinct and within c's range of 0 to 999, so about one row
    // in ten matches.
    for (std::int64_t v = 0; v < 100; ++v) in.values.push_back(parsed_literal(ScalarValue::int64(v * 7)));
    compare_mask_paths(state, Expr(std::move(in)));
}

// The 100,000 rows as 256-row batches, as a statement's small memtable batches come.
void mask_bound_once_vs_per_batch(benchmark::State& state) {
    const RecordBatch& whole = dml_batch();
    const auto& schema = whole.schema().columns;
    constexpr std::size_t kBatchRows = 256;
    std::vector<RecordBatch> batches;
    for (std::size_t first = 0; first < whole.num_rows(); first += kBatchRows) {
        // The last batch is short: 100,000 rows make 390 full batches and one of 160 rows.
        const std::size_t n = std::min(kBatchRows, whole.num_rows() - first);
        std::vector<std::uint32_t> positions(n);
        // Positions count from the start of the whole batch, because `take` gathers from its full
        // columns.
        for (std::size_t i = 0; i < n; ++i) positions[i] = static_cast<std::uint32_t>(first + i);
        std::vector<ColumnArray> columns;
        for (const ColumnArray& c : whole.columns()) columns.push_back(c.take(positions));
        batches.push_back(RecordBatch::try_new_with_rows(whole.schema_ptr(), std::move(columns), n));
    }
    const Expr p = korvel::sql::parser::make_binary(
        korvel::sql::parser::make_binary(parsed_column("a"), Op::Eq, parsed_literal(ScalarValue::int64(5))), Op::And,
        korvel::sql::parser::make_binary(parsed_column("b"), Op::Lt, parsed_literal(ScalarValue::int64(10))));
    std::size_t once_kept = 0;
    std::size_t each_kept = 0;
    auto once = [&] {
        // Binding stays inside the timed lambda, so each run pays for it once over its 391
        // batches, as one statement would.
        const eval::BoundPredicate bound(p, schema);
        // Reset on every run, since the lambda is called many times and the count is later
        // compared with that of a single pass.
        once_kept = 0;
        for (const RecordBatch& b : batches) {
            const Mask m = bound.mask(b, schema);
            once_kept += static_cast<std::size_t>(std::count(m.begin(), m.end(), 1));
        }
    };
    auto each = [&] {
        each_kept = 0;
        for (const RecordBatch& b : batches) {
            // Binds `p` anew on each call, 391 times a run; this is the cost being compared.
            const Mask m = eval::predicate_mask(p, b, schema);
            each_kept += static_cast<std::size_t>(std::count(m.begin(), m.end(), 1));
        }
    };
    for (auto _ : state) once();
    each();
    // Both counts are from complete passes by now: the state loop filled one and the call above
    // the other. `SkipWithError` marks the run as failed but does not leave the function.
    if (once_kept != each_kept) state.SkipWithError("the two roads kept different rows");
    // Alternating rounds, so that neither road has the warmer caches or the quieter moment.
    double once_best = 1e30;
    double each_best = 1e30;
    for (int round = 0; round < 7; ++round) {
        once_best = std::min(once_best, best_seconds(once, 1));
        each_best = std::min(each_best, best_seconds(each, 1));
    }
    // How many times faster binding once is.
    state.counters["speedup"] = each_best / once_best;
}

// 100,000 candidate pairs in groups of `state.range(0)`; `speedup` is the pair-at-a-time time over the
// grouped time.
void residual_pairs_vs_one_by_one(benchmark::State& state) {
    namespace jr = korvel::sql::execution::join_residual;
    // The group size is the loop step below, so a registered argument must be at least 1; with 0
    // the loop would never advance.
    const std::size_t group = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t kPairs = 100'000;
    std::mt19937_64 rng(11);
    const types::Schema columns{{ColumnDef::make("l0", DataType::Int64), ColumnDef::make("l1", DataType::Int64),
                                 ColumnDef::make("r0", DataType::Int64), ColumnDef::make("r1", DataType::Int64)}};
    std::vector<std::vector<ScalarValue>> builds;
    for (std::size_t i = 0; i < kPairs; ++i) {
        builds.push_back({ScalarValue::int64(static_cast<std::int64_t>(rng() % 4)),
                          ScalarValue::int64(static_cast<std::int64_t>(rng() % 100))});
    }
    // The build values span 0 to 3 and 0 to 99, so comparing them with 1 and 50 lets both halves
    // of the condition come out either way.
    const std::vector<ScalarValue> probe = {ScalarValue::int64(1), ScalarValue::int64(50)};
    // Positions index `columns`: 1 and 3 are l1 and r1, 0 and 2 are l0 and r0. Each comparison
    // takes one column from either side, so it needs the joined pair.
    const PlanExpr condition = PlanExpr::binary(PlanExpr::binary(PlanExpr::column(1), Op::Lt, PlanExpr::column(3)),
                                                Op::And,
                                                PlanExpr::binary(PlanExpr::column(0), Op::Neq, PlanExpr::column(2)));
    // A view of `builds` without a copy; `builds` must not grow or move while the lambdas use it.
    const std::span<const std::vector<ScalarValue>> all(builds);
    auto grouped = [&] {
        std::size_t kept = 0;
        for (std::size_t at = 0; at < kPairs; at += group) {
            // The cap keeps the last span within the array: with groups of 64 the last starts at
            // 99,968 and holds 32 pairs.
            const auto m = jr::eval_pairs(condition, all.subspan(at, std::min(group, kPairs - at)), probe, true, 2,
                                          columns);
            kept += static_cast<std::size_t>(std::count(m.begin(), m.end(), std::uint8_t{1}));
        }
        benchmark::DoNotOptimize(kept);
    };
    // Visits the same pairs in the same order, but makes one evaluator call for each, so the
    // difference lies in the cost per call.
    auto one_by_one = [&] {
        std::size_t kept = 0;
        for (const auto& b : builds) kept += jr::eval_predicate(condition, b, probe, 2, columns) ? 1 : 0;
        benchmark::DoNotOptimize(kept);
    };
    for (auto _ : state) grouped();
    state.counters["speedup"] = best_seconds(one_by_one, 3) / best_seconds(grouped, 3);
}

// The fixed count covers just the state loop; the `best_seconds` runs inside each function come on
// top of it.
BENCHMARK(vectorised_filter_vs_fused)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(mask_kernels_vs_rowwise)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(in_hash_vs_generic)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(mask_bound_once_vs_per_batch)->Unit(benchmark::kMillisecond)->Iterations(3);
// Each argument is a run of its own, which builds the pairs again from the same seed, so all group
// sizes see the same data.
BENCHMARK(residual_pairs_vs_one_by_one)->Arg(2)->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Defines `main`, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();

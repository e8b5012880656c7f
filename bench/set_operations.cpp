// The set-operation core (`combine_set_operands`) against the standard library doing the same work, in one
// run. The operands are prepared results of 1,000,000 rows each, (k INT64, s VARCHAR of 8 bytes) in
// batches of 8192 rows, the right one sharing half of the left one's rows; each timed run gets fresh
// copies made before its clock starts, so no table scan or copy is measured. Cases:
// - `union_vs_unordered_set`: UNION against a loop putting every row's key bytes
//   (`ColumnArray::append_key_bytes` of each column) into a `std::unordered_set<std::string>`;
// - `intersect_vs_unordered_set`, `except_vs_unordered_set`: against the right rows' key bytes put into one
//   such set, then the left rows' into a second, a left row kept when it is new there and found (INTERSECT)
//   or not found (EXCEPT) in the first.
// The operation also builds its output batch, which the loops do not. Counters: `ratio` (the operation's
// time over the loop's, fastest of alternating rounds; goal at most 2), `rows_per_s` of the operation,
// `peak_vs_input` (the highest live heap bytes above the start of one operation, its output included, over
// the accounted bytes of its input batches; goal at most 2) and the loop's `baseline_peak_vs_input`.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "sql/execution/services/query_result.h"
#include "sql/execution/query/select_exec/set_operations.h"
#include "sql/execution/scan/batch_helpers.h"
#include "sql/parser/parser.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace {

// Live heap bytes as the replaced operator new and delete below see them, and the highest count since the
// last reset. The benchmark runs on one thread, so plain counters do.
std::ptrdiff_t g_live = 0;
std::ptrdiff_t g_peak = 0;

// Out of line, so that the compiler does not pair the free with an inlined operator new.
[[gnu::noinline]] void release(void* p) noexcept {
    std::free(p);
}

namespace engine = korvel::sql::execution::engine;
namespace parser = korvel::sql::parser;
namespace select_exec = korvel::sql::execution::query::select_exec;
namespace types = korvel::types;
using engine::QueryResult;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kBatchRows = 8192;
constexpr int kRounds = 3;

// Rows k = first .. first + kRows - 1, each with an 8-byte text drawn from k.
QueryResult operand(std::int64_t first) {
    std::vector<ColumnDef> schema{ColumnDef::make("k", DataType::Int64),
                                  ColumnDef::make("s", DataType::VarChar)};
    std::vector<RecordBatch> batches;
    for (std::size_t at = 0; at < kRows; at += kBatchRows) {
        const std::size_t n = std::min(kBatchRows, kRows - at);
        types::Int64Array k;
        types::VarCharArray s;
        k.values.reserve(n);
        s.data.reserve(n, 8 * n);
        for (std::size_t i = 0; i < n; ++i) {
            const auto v = first + static_cast<std::int64_t>(at + i);
            k.values.push_back(v);
            s.data.push_str(fmt::format(
                "{:08x}", static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) * 2654435761u)));
        }
        k.nulls = types::Bitmap::new_cleared(n);
        s.nulls = types::Bitmap::new_cleared(n);
        std::vector<ColumnArray> columns;
        columns.emplace_back(std::move(k));
        columns.emplace_back(std::move(s));
        batches.push_back(RecordBatch::try_new(types::Schema{schema}, std::move(columns)));
    }
    return QueryResult::rows(std::move(schema), std::move(batches));
}

const QueryResult& left_operand() {
    static const QueryResult r = operand(0);
    return r;
}
const QueryResult& right_operand() {
    static const QueryResult r = operand(static_cast<std::int64_t>(kRows / 2));
    return r;
}

const std::vector<RecordBatch>& batches_of(const QueryResult& r) {
    return std::get<QueryResult::Rows>(r.value).batches;
}

std::uint64_t accounted(const QueryResult& r) {
    std::uint64_t total = 0;
    for (const RecordBatch& b : batches_of(r)) total += korvel::sql::execution::scan::batch_memory_size(b);
    return total;
}

std::size_t result_rows(const QueryResult& r) {
    std::size_t n = 0;
    for (const RecordBatch& b : batches_of(r)) n += b.num_rows();
    return n;
}

// Every row's key bytes, one std::string per row, handed to `f` in row-list order.
template <class F>
void for_each_key(const QueryResult& r, F&& f) {
    std::vector<std::uint8_t> key;
    for (const RecordBatch& b : batches_of(r)) {
        for (std::size_t i = 0; i < b.num_rows(); ++i) {
            key.clear();
            for (const ColumnArray& c : b.columns()) c.append_key_bytes(i, key);
            f(std::string(reinterpret_cast<const char*>(key.data()), key.size()));
        }
    }
}

std::size_t union_loop() {
    std::unordered_set<std::string> seen;
    std::vector<std::uint32_t> kept;
    std::uint32_t row = 0;
    const auto put = [&](std::string key) {
        if (seen.insert(std::move(key)).second) kept.push_back(row);
        ++row;
    };
    for_each_key(left_operand(), put);
    for_each_key(right_operand(), put);
    return kept.size();
}

std::size_t intersect_or_except_loop(bool intersect) {
    std::unordered_set<std::string> right;
    for_each_key(right_operand(), [&](std::string key) { right.insert(std::move(key)); });
    std::unordered_set<std::string> seen;
    std::vector<std::uint32_t> kept;
    std::uint32_t row = 0;
    for_each_key(left_operand(), [&](std::string key) {
        const bool found = right.contains(key);
        if (seen.insert(std::move(key)).second && found == intersect) kept.push_back(row);
        ++row;
    });
    return kept.size();
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The operation on fresh copies of the operands: its seconds, and its peak heap bytes above the copies.
std::pair<double, std::ptrdiff_t> run_operation(const parser::Statement::Union& u, std::uint64_t limit,
                                                std::size_t want) {
    QueryResult left = left_operand();
    QueryResult right = right_operand();
    const std::ptrdiff_t base = g_live;
    g_peak = base;
    const auto t0 = std::chrono::steady_clock::now();
    QueryResult out = select_exec::combine_set_operands(std::move(left), std::move(right), u, limit);
    const double s = seconds_since(t0);
    const std::ptrdiff_t peak = g_peak - base;
    if (result_rows(out) != want)
        throw std::runtime_error(fmt::format("{} rows, want {}", result_rows(out), want));
    return {s, peak};
}

std::pair<double, std::ptrdiff_t> run_loop(std::size_t (*loop)(bool), bool arg, std::size_t want) {
    const std::ptrdiff_t base = g_live;
    g_peak = base;
    const auto t0 = std::chrono::steady_clock::now();
    const std::size_t kept = loop(arg);
    const double s = seconds_since(t0);
    if (kept != want) throw std::runtime_error(fmt::format("loop kept {} rows, want {}", kept, want));
    return {s, g_peak - base};
}

void against_loop(benchmark::State& state, const char* sql, std::size_t (*loop)(bool), bool arg,
                  std::size_t want) {
    const parser::Statement statement = std::move(parser::parse_sql(sql).at(0));
    const auto& u = *statement.as_if<parser::Statement::Union>();
    const std::uint64_t input = accounted(left_operand()) + accounted(right_operand());
    double op_best = 1e30, loop_best = 1e30;
    std::ptrdiff_t op_peak = 0, loop_peak = 0;
    for (auto _ : state) {
        for (int r = 0; r < kRounds; ++r) {
            const auto [ls, lp] = run_loop(loop, arg, want);
            loop_best = std::min(loop_best, ls);
            loop_peak = std::max(loop_peak, lp);
            const auto [os, opk] = run_operation(u, input, want);
            op_best = std::min(op_best, os);
            op_peak = std::max(op_peak, opk);
        }
    }
    state.counters["ratio"] = op_best / loop_best;
    state.counters["op_ms"] = op_best * 1e3;
    state.counters["loop_ms"] = loop_best * 1e3;
    state.counters["rows_per_s"] = static_cast<double>(2 * kRows) / op_best;
    state.counters["peak_vs_input"] = static_cast<double>(op_peak) / static_cast<double>(input);
    state.counters["baseline_peak_vs_input"] = static_cast<double>(loop_peak) / static_cast<double>(input);
}

std::size_t union_loop_of(bool) {
    return union_loop();
}

void union_vs_unordered_set(benchmark::State& state) {
    against_loop(state, "SELECT 1 UNION SELECT 1", union_loop_of, false, kRows + kRows / 2);
}
void intersect_vs_unordered_set(benchmark::State& state) {
    against_loop(state, "SELECT 1 INTERSECT SELECT 1", intersect_or_except_loop, true, kRows / 2);
}
void except_vs_unordered_set(benchmark::State& state) {
    against_loop(state, "SELECT 1 EXCEPT SELECT 1", intersect_or_except_loop, false, kRows / 2);
}

BENCHMARK(union_vs_unordered_set)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(intersect_vs_unordered_set)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(except_vs_unordered_set)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

// The array and nothrow forms of the library call these.
void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    g_live += static_cast<std::ptrdiff_t>(::malloc_usable_size(p));
    g_peak = std::max(g_peak, g_live);
    return p;
}
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    g_live -= static_cast<std::ptrdiff_t>(::malloc_usable_size(p));
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

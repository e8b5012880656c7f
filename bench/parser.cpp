// The lexer and the parser over 16 MiB of SELECT statements (joins, CASE, IN lists, windows, strings),
// against a scan of the same text that counts tokens with one memchr per space, measured in the same run.
// Each benchmark reports its MB/s and `speed_vs_scan` (median scan time / median own time, so 0.25 means a
// quarter of the scan's speed). Only the call is timed; releasing its result is not. The allocator is told
// to keep freed memory, so that repeated runs measure the code rather than the kernel handing out fresh
// pages for 140 MB of tokens each time.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <malloc.h>

#include <benchmark/benchmark.h>

#include "sql/parser/lexer.h"
#include "sql/parser/parser.h"
#include "sql/parser/statement.h"

namespace {

using korvel::sql::parser::Statement;
using korvel::sql::parser::Token;
namespace lexer = korvel::sql::parser::lexer;

constexpr std::size_t kTextBytes = 16u << 20;

std::string pick(std::mt19937_64& rng, std::initializer_list<const char*> options) {
    return *(options.begin() + rng() % options.size());
}

// One statement from a handful of shapes, with names, numbers and strings varied.
std::string statement(std::mt19937_64& rng) {
    const std::string t = pick(rng, {"orders", "customers", "line_items", "events", "db1.metrics"});
    const std::string col = pick(rng, {"amount", "region", "created_at", "status", "user_id", "price"});
    const std::string n = std::to_string(rng() % 100000);
    switch (rng() % 5) {
        case 0:
            return "SELECT o.id, c.name, o." + col + " FROM " + t + " o JOIN customers c ON o.customer_id = c.id "
                   "LEFT JOIN regions r ON c.region_id = r.id WHERE o." + col + " > " + n +
                   " AND r.name <> 'north' ORDER BY o.id DESC LIMIT 100;\n";
        case 1:
            return "SELECT CASE WHEN " + col + " < " + n + " THEN 'low' WHEN " + col + " < " + n +
                   "0 THEN 'mid' ELSE 'high' END AS band, COUNT(*) AS n, SUM(price * 1.25) FROM " + t +
                   " GROUP BY band HAVING COUNT(*) > 10;\n";
        case 2:
            return "SELECT id, " + col + " FROM " + t + " WHERE status IN ('open', 'pending', 'held', 'late') AND "
                   "user_id IN (1, 2, 3, 5, 8, 13, 21, 34, " + n + ") AND note LIKE '%refund%' OR id BETWEEN 10 AND " +
                   n + ";\n";
        case 3:
            return "SELECT user_id, ROW_NUMBER() OVER (PARTITION BY user_id ORDER BY created_at DESC) AS rn, "
                   "LAG(" + col + ", 1, 0) OVER (ORDER BY created_at), SUM(amount) OVER (PARTITION BY region ORDER BY "
                   "created_at ROWS BETWEEN 3 PRECEDING AND CURRENT ROW) FROM " + t + " WHERE created_at >= '2024-01-0" +
                   std::to_string(1 + rng() % 9) + "';\n";
        default:
            return "SELECT a." + col + ", b.total FROM (SELECT " + col + ", SUM(amount) AS total FROM " + t +
                   " GROUP BY " + col + ") a, summary b WHERE a." + col + " = b.k AND CAST(b.total AS DECIMAL(18, 2)) > " +
                   n + ".5 UNION ALL SELECT 'all', 0 FROM dual;\n";
    }
}

const std::string& text() {
    static const std::string t = [] {
        std::mt19937_64 rng(7);
        std::string s;
        s.reserve(kTextBytes + 1024);
        while (s.size() < kTextBytes) s += statement(rng);
        return s;
    }();
    return t;
}

// The median time of `f`; `f` returns what it built, which is released outside the timing.
template <class F>
double median_ns(F&& f, int reps) {
    std::vector<double> times;
    for (int rep = 0; rep < reps; ++rep) {
        const auto start = std::chrono::steady_clock::now();
        auto result = f();
        const auto stop = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(result);
        times.push_back(std::chrono::duration<double, std::nano>(stop - start).count());
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

// The baseline: one memchr per space, a token counted for each.
std::size_t memchr_scan() {
    const std::string& s = text();
    const char* p = s.data();
    const char* end = p + s.size();
    std::size_t tokens = 0;
    while (const void* q = std::memchr(p, ' ', static_cast<std::size_t>(end - p))) {
        ++tokens;
        p = static_cast<const char*>(q) + 1;
    }
    return tokens;
}

std::vector<Token> run_tokenize() {
    return lexer::tokenize(text());
}

std::vector<Statement> run_parse() {
    return korvel::sql::parser::parse_sql(text());
}

void report(benchmark::State& state, double own_ns, double scan_ns) {
    const double mb = static_cast<double>(text().size()) / 1e6;
    state.counters["MB_per_s"] = mb / (own_ns * 1e-9);
    state.counters["scan_MB_per_s"] = mb / (scan_ns * 1e-9);
    state.counters["speed_vs_scan"] = scan_ns / own_ns;
    state.counters["token_bytes"] = sizeof(Token);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

template <auto Run>
void measured(benchmark::State& state) {
    Run();  // builds the text and warms the allocator
    for (auto _ : state) benchmark::DoNotOptimize(Run());
    const double scan = median_ns(memchr_scan, 9);
    report(state, median_ns(Run, 5), scan);
}

void BM_MemchrScan(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(memchr_scan());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void BM_Tokenize(benchmark::State& state) {
    measured<run_tokenize>(state);
}

void BM_ParseSql(benchmark::State& state) {
    measured<run_parse>(state);
}

BENCHMARK(BM_MemchrScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ParseSql)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    mallopt(M_MMAP_MAX, 0);  // large blocks from the heap, reused after release
    mallopt(M_TRIM_THRESHOLD, -1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

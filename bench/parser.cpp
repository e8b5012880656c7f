// The lexer and the parser against a scan of the same text that counts tokens with one memchr per space,
// measured in the same run: 16 MiB of SELECT statements (joins, CASE, IN lists, windows, strings); a 16 MiB mix
// of SELECT, INSERT of 100 rows, UPDATE, DELETE, DDL and SHOW; one INSERT of 10,000 rows. Each reports its MB/s
// and `speed_vs_scan` (median scan CPU time / median own CPU time, so 0.25 means a quarter of the scan's speed). Only
// the call is timed; releasing its result is not. The allocator is told to keep freed memory, so that repeated
// runs measure the code rather than the kernel handing out fresh pages. Last, the peak heap of parsing a
// 64 MiB INSERT, counted by a replaced operator new, as a multiple of its text.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <ctime>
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

// One VALUES row of five values: a number, a string, NULL, DEFAULT and a decimal.
void append_row(std::mt19937_64& rng, std::string& s) {
    const std::string n = std::to_string(rng() % 10000000);
    s += "(" + n + ", 'customer " + n + "', NULL, DEFAULT, " + std::to_string(rng() % 100000) + ".25)";
}

std::string insert_statement(std::mt19937_64& rng, std::size_t rows) {
    std::string s = "INSERT INTO db1.orders (id, name, note, created_at, amount) VALUES ";
    for (std::size_t i = 0; i < rows; ++i) {
        if (i) s += ", ";
        append_row(rng, s);
    }
    return s + ";\n";
}

// UPDATE and DELETE.
std::string change_statement(std::mt19937_64& rng) {
    const std::string n = std::to_string(rng() % 100000);
    if (rng() % 2) {
        return "UPDATE db1.orders AS o SET amount = amount * 1.1, status = 'late', o.note = NULL WHERE id = " + n +
               " AND created_at < '2024-06-01';\n";
    }
    return "DELETE FROM events WHERE user_id IN (" + n + ", 17, 99) OR created_at < '2023-01-01';\n";
}

// CREATE, ALTER, GRANT and SHOW.
std::string ddl_statement(std::mt19937_64& rng) {
    const std::string n = std::to_string(rng() % 100000);
    switch (rng() % 4) {
        case 0:
            return "CREATE TABLE IF NOT EXISTS db1.t" + n + " (id INT64 PRIMARY KEY, ts TIMESTAMP NOT NULL, region "
                   "VARCHAR(32), amount DECIMAL(18, 2) DEFAULT 0, UNIQUE KEY uk (region, ts)) PARTITION BY DAY(ts) "
                   "TTL ts 86400 DURABILITY = Relaxed COMPRESSION_LEVEL 3;\n";
        case 1:
            return "ALTER TABLE db1.t" + n + " ADD COLUMN c" + n + " INT32, DROP COLUMN d, RENAME COLUMN a TO b, "
                   "SET TTL ts 3600;\n";
        case 2: return "GRANT SELECT, INSERT, UPDATE ON db1.t" + n + " TO analyst;\n";
        default: return "SHOW COLUMNS FROM db1.t" + n + ";\n";
    }
}

// 40% SELECT, 40% INSERT of 100 rows, 10% UPDATE and DELETE, 10% DDL and SHOW, by bytes of text.
const std::string& mix_text() {
    static const std::string t = [] {
        std::mt19937_64 rng(11);
        std::string s;
        s.reserve(kTextBytes + (64u << 10));
        constexpr double kShare[4] = {0.4, 0.4, 0.1, 0.1};
        std::size_t bytes[4] = {};
        while (s.size() < kTextBytes) {
            // The kind furthest below its share goes next.
            int kind = 0;
            double worst = 1e300;
            for (int k = 0; k < 4; ++k) {
                const double ratio = static_cast<double>(bytes[k]) / kShare[k];
                if (ratio < worst) worst = ratio, kind = k;
            }
            const std::string part = kind == 0   ? statement(rng)
                                     : kind == 1 ? insert_statement(rng, 100)
                                     : kind == 2 ? change_statement(rng)
                                                 : ddl_statement(rng);
            bytes[kind] += part.size();
            s += part;
        }
        return s;
    }();
    return t;
}

const std::string& large_insert_text() {
    static const std::string t = [] {
        std::mt19937_64 rng(13);
        return insert_statement(rng, 10000);
    }();
    return t;
}

// This thread's CPU time: other work on a shared machine delays both sides of a ratio unevenly.
double thread_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The median CPU time of `f`; `f` returns what it built, which is released outside the timing.
template <class F>
double median_ns(F&& f, int reps) {
    std::vector<double> times;
    for (int rep = 0; rep < reps; ++rep) {
        const double start = thread_ns();
        auto result = f();
        const double stop = thread_ns();
        benchmark::DoNotOptimize(result);
        times.push_back(stop - start);
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

// The baseline: one memchr per space, a token counted for each.
std::size_t memchr_scan(const std::string& s) {
    const char* p = s.data();
    const char* end = p + s.size();
    std::size_t tokens = 0;
    while (const void* q = std::memchr(p, ' ', static_cast<std::size_t>(end - p))) {
        ++tokens;
        p = static_cast<const char*>(q) + 1;
    }
    return tokens;
}

void report(benchmark::State& state, const std::string& s, double own_ns, double scan_ns) {
    const double mb = static_cast<double>(s.size()) / 1e6;
    state.counters["MB_per_s"] = mb / (own_ns * 1e-9);
    state.counters["scan_MB_per_s"] = mb / (scan_ns * 1e-9);
    state.counters["speed_vs_scan"] = scan_ns / own_ns;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

// `Run` over the text `Text` against the scan of that text, both timed in this run.
template <const std::string& (*Text)(), auto Run>
void measured(benchmark::State& state, int reps) {
    const std::string& s = Text();
    const auto run = [&] { return Run(s); };
    run();  // warms the allocator
    for (auto _ : state) benchmark::DoNotOptimize(run());
    const double scan = median_ns([&] { return memchr_scan(s); }, 4 * reps + 1);
    report(state, s, median_ns(run, reps), scan);
}

std::vector<Token> run_tokenize(const std::string& s) {
    return lexer::tokenize(s);
}

std::vector<Statement> run_parse(const std::string& s) {
    return korvel::sql::parser::parse_sql(s);
}

void BM_MemchrScan(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(memchr_scan(text()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void BM_TokenizeSelects(benchmark::State& state) {
    measured<text, run_tokenize>(state, 5);
    state.counters["token_bytes"] = sizeof(Token);
}

void BM_ParseSelects(benchmark::State& state) {
    measured<text, run_parse>(state, 5);
}

void BM_ParseMix(benchmark::State& state) {
    measured<mix_text, run_parse>(state, 5);
}

void BM_ParseInsert10000Rows(benchmark::State& state) {
    measured<large_insert_text, run_parse>(state, 31);
}

BENCHMARK(BM_MemchrScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizeSelects)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ParseSelects)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ParseMix)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ParseInsert10000Rows)->Unit(benchmark::kMillisecond)->Iterations(10);

// Heap bytes in use, counted by the replaced operator new while `g_counting` is set, and their peak.
std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void note_alloc(void* p) {
    if (!p || !g_counting.load(std::memory_order_relaxed)) return;
    const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                     static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

// Peak heap of parsing one 64 MiB INSERT (tokens and tree, the text excluded), as a multiple of the text.
void BM_PeakMemoryInsert64MiB(benchmark::State& state) {
    std::mt19937_64 rng(17);
    std::string s = "INSERT INTO db1.orders (id, name, note, created_at, amount) VALUES ";
    s.reserve((64u << 20) + 1024);
    while (s.size() < (64u << 20)) {
        append_row(rng, s);
        s += ", ";
    }
    append_row(rng, s);
    for (auto _ : state) {
        g_live = 0;
        g_peak = 0;
        g_counting = true;
        auto parsed = korvel::sql::parser::parse_sql(s);
        g_counting = false;
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["text_MiB"] = static_cast<double>(s.size()) / (1u << 20);
    state.counters["peak_MiB"] = static_cast<double>(g_peak.load()) / (1u << 20);
    state.counters["peak_vs_text"] = static_cast<double>(g_peak.load()) / static_cast<double>(s.size());
}

BENCHMARK(BM_PeakMemoryInsert64MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Counting replacements of the global allocation functions: a freed block leaves the count only when it was
// counted, which holds while one parse runs at a time.
void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
void operator delete(void* p) noexcept {
    if (p && g_counting.load(std::memory_order_relaxed)) g_live -= static_cast<std::int64_t>(malloc_usable_size(p));
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

int main(int argc, char** argv) {
    mallopt(M_MMAP_MAX, 0);  // large blocks from the heap, reused after release
    mallopt(M_TRIM_THRESHOLD, -1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The heap a statement costs through parse, plan and optimize, against the size of its text measured in
// the same run. Counter per statement: `peak_vs_text`, the highest live heap bytes above the start over
// the text's bytes (goal: at most 30). The statements are the shapes that cost most per byte: a long
// select list of literals, a long IN list, many tiny statements, and a FROM list of many joins.

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "sql/optimizer/optimizer.h"
#include "sql/parser/parser.h"
#include "sql/parser/statement.h"
#include "sql/planner/select.h"

namespace {

// Live heap bytes as operator new and delete see them, and the highest count since the last reset.
std::atomic<std::ptrdiff_t> g_live{0};
std::atomic<std::ptrdiff_t> g_peak{0};

void* counted_alloc(std::size_t size) noexcept {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p) {
        const auto bytes = static_cast<std::ptrdiff_t>(::malloc_usable_size(p));
        const std::ptrdiff_t live = g_live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
        std::ptrdiff_t cur = g_peak.load(std::memory_order_relaxed);
        while (live > cur && !g_peak.compare_exchange_weak(cur, live, std::memory_order_relaxed)) {
        }
    }
    return p;
}

void counted_free(void* p) noexcept {
    if (!p) return;
    g_live.fetch_sub(static_cast<std::ptrdiff_t>(::malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

namespace parser = korvel::sql::parser;
namespace planner = korvel::sql::planner;
namespace optimizer = korvel::sql::optimizer;
namespace types = korvel::types;

const planner::TableSchemaMap& bench_tables() {
    static const planner::TableSchemaMap tables = [] {
        planner::TableSchemaMap m;
        for (const char* name : {"t", "u"}) {
            types::Schema& s = m[name];
            s.columns.push_back(types::ColumnDef::make("a", types::DataType::Int64));
            s.columns.push_back(types::ColumnDef::make("b", types::DataType::VarChar));
        }
        return m;
    }();
    return tables;
}

// Peak heap bytes above the start while `sql` is parsed and every statement planned and optimised in turn
// (the parsed list stays alive throughout, as a request holds it).
std::size_t statement_peak(const std::string& sql) {
    const planner::PlanContext ctx{&bench_tables()};
    const std::ptrdiff_t base = g_live.load();
    g_peak.store(base);
    {
        std::vector<parser::Statement> stmts = parser::parse_sql(sql);
        for (const parser::Statement& s : stmts) {
            planner::LogicalPlan plan = optimizer::optimize(planner::plan_select(s, ctx));
            benchmark::DoNotOptimize(plan);
        }
    }
    return static_cast<std::size_t>(g_peak.load() - base);
}

std::string repeated(std::string_view head, std::string_view item, std::string_view sep, std::size_t bytes,
                     std::string_view tail) {
    std::string sql(head);
    sql.reserve(bytes + tail.size() + item.size());
    sql += item;
    while (sql.size() < bytes) {
        sql += sep;
        sql += item;
    }
    sql += tail;
    return sql;
}

void report(benchmark::State& state, const std::string& sql) {
    std::size_t peak = 0;
    for (auto _ : state) peak = statement_peak(sql);
    state.counters["text_bytes"] = static_cast<double>(sql.size());
    state.counters["peak_bytes"] = static_cast<double>(peak);
    state.counters["peak_vs_text"] = static_cast<double>(peak) / static_cast<double>(sql.size());
}

constexpr std::size_t kMiB = 1 << 20;

void select_list_of_literals(benchmark::State& state) {
    report(state, repeated("SELECT ", "1", ",", kMiB, ""));
}

void in_list_of_literals(benchmark::State& state) {
    report(state, repeated("SELECT a FROM t WHERE a IN (", "1", ",", kMiB, ")"));
}

void many_tiny_statements(benchmark::State& state) {
    std::string sql;
    for (int i = 0; i < 600'000; ++i) sql += "SELECT -(2.0);";
    report(state, sql);
}

void many_joins(benchmark::State& state) {
    std::string sql = "SELECT 1 FROM t";
    for (int i = 0; i < state.range(0); ++i) sql += " JOIN u ON 1 = 1";
    report(state, sql);
}

}  // namespace

BENCHMARK(select_list_of_literals)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(in_list_of_literals)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(many_tiny_statements)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(many_joins)->Arg(100)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();

void* operator new(std::size_t size) {
    if (void* p = counted_alloc(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = counted_alloc(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

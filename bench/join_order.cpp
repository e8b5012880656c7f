// Join ordering of inner-join trees with table statistics, against 256 deep copies of the same input plan
// measured in the same run. Counter `time_vs_256_copies`: goal at most 1 for the 8-relation chain and star
// (exhaustive search), at most 0.2 for the 12-relation chain (greedy search).

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_timing.h"
#include "sql/execution/query/select_exec/exec_context.h"
#include "sql/optimizer/join_order.h"
#include "sql/planner/plan.h"

namespace {

namespace planner = korvel::sql::planner;
namespace optimizer = korvel::sql::optimizer;
namespace schema = korvel::storage::catalog::schema;
namespace types = korvel::types;
namespace select_exec = korvel::sql::execution::query::select_exec;
using planner::BinaryOperator;
using planner::JoinType;
using planner::LogicalPlan;
using planner::PlanExpr;

// Each benchmark builds a Case, which holds made-up table metadata and a left-deep tree of inner
// joins over it, and hands its builder to run. No rows exist: the optimizer sees only row counts
// and column statistics. run times reorder_joins on the plan against copying that plan kCopies
// times, so the yardstick grows with the size of the tree. Tables must be added before they are
// scanned, and the Case must outlive the context that points at its tables.
constexpr int kCopies = 256;

// A table of `cols` INT64 columns, the first the primary key, with current statistics.
void add_table(planner::TableMetaMap& tables, const std::string& name, const std::vector<std::string>& cols,
               std::int64_t rows) {
    schema::TableMeta t;
    t.name = name;
    t.row_count = rows;
    t.schema_version = 1;
    schema::TableStatisticsMeta st;
    st.row_count = rows;
    st.schema_version = 1;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        types::ColumnDef c = types::ColumnDef::make(cols[i], types::DataType::Int64);
        c.primary_key = i == 0;
        t.columns.push_back(c);
        schema::ColumnStatisticsMeta cs;
        // The key is distinct in each row; later columns get fewer distinct values the further
        // right they stand. With 200 rows the columns get 200, 66 and 33. The lower bound of 1
        // keeps a tiny table from claiming zero distinct values.
        cs.distinct_count = i == 0 ? rows : std::max<std::int64_t>(rows / (3 * static_cast<std::int64_t>(i)), 1);
        cs.min_value = types::ScalarValue::int64(0);
        cs.max_value = types::ScalarValue::int64(rows);
        st.columns[cols[i]] = cs;
    }
    t.statistics = std::move(st);
    tables[name] = std::move(t);
}

LogicalPlan scan_of(const planner::TableMetaMap& tables, const std::string& name) {
    planner::ScanPlan s;
    s.table_name = name;
    // Copies the columns from the metadata, so the table must already be in the map: at throws for
    // an unknown name.
    for (const auto& c : tables.at(name).columns) s.schema.columns.push_back(c);
    return s;
}

// Both arguments are positions in the joined row, where the left input's columns come first and
// the right input's follow.
PlanExpr col_eq(std::uint64_t a, std::uint64_t b) {
    return PlanExpr::binary(PlanExpr::column(a), BinaryOperator::Eq, PlanExpr::column(b));
}

struct Case {
    planner::TableMetaMap tables;
    LogicalPlan plan = planner::EmptyPlan{};
};

// t0 .. t{n-1} (id, fk, v); t_i.fk = t_{i+1}.id, sizes spread so the order matters.
Case chain(int n) {
    static const std::int64_t kRows[] = {50000, 200, 8000, 30, 120000, 900, 15, 40000, 700, 5000, 60, 250000};
    Case c;
    for (int i = 0; i < n; ++i) add_table(c.tables, "t" + std::to_string(i), {"id", "fk", "v"}, kRows[i % 12]);
    c.plan = scan_of(c.tables, "t0");
    for (int i = 1; i < n; ++i) {
        // Before join i the left side holds i tables of three columns, so the new table's id lands
        // at 3 * i and the previous table's fk at 3 * (i - 1) + 1. Join 1 compares columns 1 and
        // 3, join 2 columns 4 and 6.
        const std::uint64_t left_fk = 3 * static_cast<std::uint64_t>(i - 1) + 1;
        const std::uint64_t right_id = 3 * static_cast<std::uint64_t>(i);
        c.plan = planner::make_join(std::move(c.plan), scan_of(c.tables, "t" + std::to_string(i)), JoinType::Inner,
                                    col_eq(left_fk, right_id));
    }
    return c;
}

// A fact table f (id, k1..k7, amount) joined to seven dimensions d1..d7 (id, name) on f.k_i = d_i.id.
Case star() {
    Case c;
    std::vector<std::string> fact{"id"};
    for (int i = 1; i <= 7; ++i) fact.push_back("k" + std::to_string(i));
    fact.push_back("amount");
    add_table(c.tables, "f", fact, 1000000);
    c.plan = scan_of(c.tables, "f");
    // Width of the row joined so far, which is also where the next dimension's id will land. The
    // fact table has 9 columns, so d1.id is column 9, and d2.id is column 11 once d1 has added its
    // two.
    std::uint64_t width = fact.size();
    for (int i = 1; i <= 7; ++i) {
        const std::string d = "d" + std::to_string(i);
        // Dimension sizes grow with the cube of i: 10, 80, 270 and so on up to 3430 rows.
        add_table(c.tables, d, {"id", "name"}, 10 * i * i * i);
        c.plan = planner::make_join(std::move(c.plan), scan_of(c.tables, d), JoinType::Inner,
                                    col_eq(static_cast<std::uint64_t>(i), width));
        width += 2;
    }
    return c;
}

void run(benchmark::State& state, Case (*make)()) {
    const Case c = make();
    select_exec::ExecContext ctx;
    ctx.tables = &c.tables;
    auto reorder = [&] {
        auto out = optimizer::join_order::reorder_joins(c.plan, ctx);
        benchmark::DoNotOptimize(out);
    };
    auto copies = [&] {
        for (int r = 0; r < kCopies; ++r) {
            // Each copy is also destroyed inside the loop, so the yardstick includes freeing the
            // tree.
            LogicalPlan copy(c.plan);
            benchmark::DoNotOptimize(copy);
        }
    };
    std::pair<double, double> best{0, 0};
    for (auto _ : state) best = korvel::bench::compare(15, 4, reorder, copies);
    state.counters["reorder_us"] = best.first / 1e3;
    state.counters["time_vs_256_copies"] = best.first / best.second;
    // One more call outside the timing shows whether a plan came back at all: 0 means the timed
    // calls returned no new order.
    state.counters["reordered"] = optimizer::join_order::reorder_joins(c.plan, ctx).has_value() ? 1 : 0;
}

// run takes a plain function pointer, so the chain length is written into a lambda that captures
// nothing.
void chain_of_8_exhaustive(benchmark::State& s) { run(s, [] { return chain(8); }); }
void star_of_8_exhaustive(benchmark::State& s) { run(s, &star); }
void chain_of_12_greedy(benchmark::State& s) { run(s, [] { return chain(12); }); }

}  // namespace

BENCHMARK(chain_of_8_exhaustive)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(star_of_8_exhaustive)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(chain_of_12_greedy)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();

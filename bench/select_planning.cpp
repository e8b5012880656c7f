// Whole SELECT planning against a deep copy of the parsed statement, measured in the same run: a SELECT
// of 100 scalar calls and 50 column references over a 40-column table. `time_vs_statement_copy` is the
// planning time over the copy time (goal: at most 10). Unlike the select-list benchmark beside it, this
// runs `plan_select` itself: the FROM lookup and scan, the bindings, the projection and its names.

#include <algorithm>
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "sql/parser/parser.h"
#include "sql/parser/statement.h"
#include "sql/planner/select.h"

namespace {

using korvel::sql::parser::Statement;
namespace planner = korvel::sql::planner;
namespace types = korvel::types;

constexpr int kColumns = 40;
constexpr int kCalls = 100;
constexpr int kColumnRefs = 50;
constexpr int kRounds = 200;

template <class F>
double best_of_runs(F&& f, int reps = 7) {
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

std::string wide_statement_text() {
    static const char* const kShapes[] = {"upper(c{})", "abs(c{})",         "round(c{}, 2)", "concat(c{}, 'x')",
                                          "length(c{})", "coalesce(c{}, 0)", "lower(c{})",    "sqrt(c{})",
                                          "substr(c{}, 1, 2)", "year(c{})"};
    std::string sql = "SELECT ";
    for (int i = 0; i < kCalls; ++i) {
        std::string call = kShapes[i % 10];
        call.replace(call.find("{}"), 2, std::to_string(i % kColumns));
        sql += call + ", ";
    }
    for (int i = 0; i < kColumnRefs; ++i) {
        sql += "c" + std::to_string(i % kColumns);
        sql += i + 1 < kColumnRefs ? ", " : " FROM t";
    }
    return sql;
}

void plan_wide_select(benchmark::State& state) {
    const Statement stmt = std::move(korvel::sql::parser::parse_sql(wide_statement_text()).front());
    planner::TableSchemaMap tables;
    types::Schema& schema = tables["t"];
    for (int i = 0; i < kColumns; ++i) {
        schema.columns.push_back(types::ColumnDef::make(
            "c" + std::to_string(i), i % 4 == 3 ? types::DataType::VarChar : types::DataType::Int64));
    }
    const planner::PlanContext ctx{&tables};

    auto copy_statement = [&] {
        for (int r = 0; r < kRounds; ++r) {
            Statement copy(stmt);
            benchmark::DoNotOptimize(copy);
        }
    };
    auto plan_statement = [&] {
        for (int r = 0; r < kRounds; ++r) {
            planner::LogicalPlan plan = planner::plan_select(stmt, ctx);
            benchmark::DoNotOptimize(plan);
        }
    };

    double plan_seconds = 0;
    for (auto _ : state) plan_seconds = best_of_runs(plan_statement);
    const double copy_seconds = best_of_runs(copy_statement);
    state.counters["plan_us"] = plan_seconds / kRounds * 1e6;
    state.counters["time_vs_statement_copy"] = plan_seconds / copy_seconds;
}

}  // namespace

BENCHMARK(plan_wide_select)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();

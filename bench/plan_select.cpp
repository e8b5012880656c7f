// Planning of a wide select list against a deep copy of the parsed statement, measured in the same run: a
// SELECT of 100 scalar calls and 50 column references over a 40-column table. `time_vs_statement_copy` is
// the planning time over the copy time (goal: at most 10). What is planned is what SELECT planning does per
// select item: the expression against the FROM schema and bindings, and its default output name.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "sql/parser/parser.h"
#include "sql/parser/statement.h"
#include "sql/planner/expr.h"
#include "sql/planner/expr_info.h"

namespace {

using korvel::sql::parser::SelectItem;
using korvel::sql::parser::Statement;
namespace planner = korvel::sql::planner;
namespace types = korvel::types;

// Sizes of the statement: the calls and references together exceed the columns, so column numbers
// wrap modulo kColumns and the same columns recur in the list.
constexpr int kColumns = 40;
constexpr int kCalls = 100;
constexpr int kColumnRefs = 50;
// Passes inside one timed call; both sides use the same number, so it cancels in the ratio.
constexpr int kRounds = 200;

// Runs f reps times and keeps the least time in seconds, since interruptions can only lengthen a
// run. With reps at 0 the 1e30 start value comes back.
template <class F>
double best_seconds(F&& f, int reps = 7) {
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

// Ten shapes divide the 40 columns evenly, so a column always meets the same shape: call 43 is
// concat(c3, 'x') again, as call 3 was. The 100 calls thus hold 40 distinct texts.
std::string wide_select() {
    static const char* const kCallShapes[] = {"upper(c{})", "abs(c{})",        "round(c{}, 2)",  "concat(c{}, 'x')",
                                              "length(c{})", "coalesce(c{}, 0)", "lower(c{})",     "sqrt(c{})",
                                              "substr(c{}, 1, 2)", "year(c{})"};
    std::string sql = "SELECT ";
    for (int i = 0; i < kCalls; ++i) {
        std::string call = kCallShapes[i % 10];
        call.replace(call.find("{}"), 2, std::to_string(i % kColumns));
        // The trailing comma is valid only because column references follow; kColumnRefs must stay
        // above 0, which also supplies the FROM clause.
        sql += call + ", ";
    }
    for (int i = 0; i < kColumnRefs; ++i) {
        sql += "c" + std::to_string(i % kColumns);
        sql += i + 1 < kColumnRefs ? ", " : " FROM t";
    }
    return sql;
}

types::Schema wide_schema() {
    types::Schema s;
    for (int i = 0; i < kColumns; ++i) {
        // Types go by column number, not by the function applied: c3, c7 and so on are VARCHAR,
        // while upper(c0) gets an INT64. The calls are only planned here, never executed.
        s.columns.push_back(types::ColumnDef::make("c" + std::to_string(i),
                                                   i % 4 == 3 ? types::DataType::VarChar : types::DataType::Int64));
    }
    return s;
}

void plan_select_list(benchmark::State& state) {
    const Statement stmt = std::move(korvel::sql::parser::parse_sql(wide_select()).front());
    // A reference into stmt, which must outlive both lambdas; std::get throws if the text parsed
    // to another statement kind.
    const auto& select = std::get<Statement::Select>(stmt.node);
    const types::Schema schema = wide_schema();

    auto copy_statement = [&] {
        for (int r = 0; r < kRounds; ++r) {
            // The copy's destruction falls inside the clock, as does that of the plans and names
            // below.
            Statement copy(stmt);
            benchmark::DoNotOptimize(copy);
        }
    };
    auto plan_items = [&] {
        for (int r = 0; r < kRounds; ++r) {
            // Rebuilt every round, so the cost of setting up the bindings counts as planning.
            planner::FromBindings bindings;
            bindings.emplace("t", planner::ColumnRange{0, schema.columns.size()});
            std::vector<planner::PlanExpr> exprs;
            std::vector<std::string> names;
            exprs.reserve(select.select_list.size());
            names.reserve(select.select_list.size());
            for (const SelectItem& item : select.select_list) {
                const auto& e = std::get<SelectItem::ExprItem>(item.node);
                exprs.push_back(planner::plan_expr(e.expr, schema, bindings));
                names.push_back(planner::expr_display_name(e.expr));
            }
            benchmark::DoNotOptimize(exprs);
            benchmark::DoNotOptimize(names);
        }
    };

    double plan_seconds = 0;
    // Each iteration overwrites the figure, so the last one's best of 7 is reported.
    for (auto _ : state) plan_seconds = best_seconds(plan_items);
    const double copy_seconds = best_seconds(copy_statement);
    // Microseconds for one pass over the whole list: 0.02 s for 200 rounds gives 100.
    state.counters["plan_us"] = plan_seconds / kRounds * 1e6;
    state.counters["time_vs_statement_copy"] = plan_seconds / copy_seconds;
}

}  // namespace

// The time shown per iteration spans 7 x 200 plannings; the counters hold the per-list figures.
BENCHMARK(plan_select_list)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();

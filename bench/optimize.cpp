// The optimizer's pass loop over five typical plans, against one deep copy of the same input plan measured
// in the same run. Counters per plan: `passes` (goal: at most 3) and `time_vs_plan_copy`, the time of one
// `optimize` over the time of one copy of its input (goal: at most 40).

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "sql/optimizer/optimizer.h"
#include "sql/planner/plan.h"

namespace {

namespace planner = korvel::sql::planner;
namespace optimizer = korvel::sql::optimizer;
namespace types = korvel::types;
using planner::BinaryOperator;
using planner::JoinType;
using planner::LogicalPlan;
using planner::PlanExpr;
using planner::SortKey;

// Plans handled per timed sample. One plan alone may take too little time to measure well, so the
// total is divided by this count afterwards.
constexpr int kRounds = 400;

// Builds a scan whose columns all share one type. Expressions refer to these columns by their
// position in `cols`, not by name.
LogicalPlan table(std::string name, std::vector<std::string> cols, types::DataType type = types::DataType::Int64) {
    planner::ScanPlan s;
    s.table_name = std::move(name);
    for (auto& c : cols) s.schema.columns.push_back(types::ColumnDef::make(std::move(c), type));
    return s;
}

// The index counts columns of the row that the node's input produces, so the same number can mean
// different columns at different levels of a plan.
PlanExpr col(std::uint64_t i) { return PlanExpr::column(i); }
PlanExpr lit(std::int64_t v) { return PlanExpr::literal(types::ScalarValue::int64(v)); }
PlanExpr cmp(PlanExpr l, BinaryOperator op, PlanExpr r) { return PlanExpr::binary(std::move(l), op, std::move(r)); }
PlanExpr both(PlanExpr l, PlanExpr r) { return cmp(std::move(l), BinaryOperator::And, std::move(r)); }

LogicalPlan filter(PlanExpr p, LogicalPlan in) { return planner::FilterPlan{std::move(p), planner::box_plan(std::move(in))}; }
LogicalPlan project(std::vector<PlanExpr> e, LogicalPlan in) {
    // Sized before `e` is moved from in the return below. Each expression gets an empty alias.
    std::vector<std::optional<std::string>> aliases(e.size());
    return planner::ProjectPlan{std::move(e), std::move(aliases), planner::box_plan(std::move(in))};
}

// SELECT a, b FROM t WHERE a = 1 AND c > 2 ORDER BY b LIMIT 10
LogicalPlan filter_sort_limit() {
    auto f = filter(both(cmp(col(0), BinaryOperator::Eq, lit(1)), cmp(col(2), BinaryOperator::Gt, lit(2))),
                    table("t", {"a", "b", "c", "d"}));
    // The sort sits above the projection, so column 1 is the projection's second output, b. It has
    // the same index in the table only because a and b come first there.
    auto s = planner::SortPlan{{SortKey{col(1), false}}, planner::box_plan(project({col(0), col(1)}, std::move(f)))};
    return planner::LimitPlan{10, 0, planner::box_plan(std::move(s))};
}

// SELECT ... FROM t JOIN u ON t.a = u.k AND u.z > 1 JOIN v ON t.a = v.k WHERE t.a = 5 AND v.w < 3
LogicalPlan three_way_join() {
    // A join's row holds the left columns followed by the right ones: t has 0 to 2, u.k is 3 and
    // u.z is 4.
    auto tu = planner::make_join(table("t", {"a", "b", "c"}), table("u", {"k", "z"}), JoinType::Inner,
                                 both(cmp(col(0), BinaryOperator::Eq, col(3)), cmp(col(4), BinaryOperator::Gt, lit(1))));
    // v is appended to the five columns of the first join, so v.k is 5 and v.w is 6.
    auto tuv = planner::make_join(std::move(tu), table("v", {"k", "w"}), JoinType::Inner,
                                  cmp(col(0), BinaryOperator::Eq, col(5)));
    // The WHERE stays above both joins, although each conjunct reads one table only: column 0 is
    // t.a and column 6 is v.w.
    auto f = filter(both(cmp(col(0), BinaryOperator::Eq, lit(5)), cmp(col(6), BinaryOperator::Lt, lit(3))),
                    std::move(tuv));
    return project({col(1), col(4), col(6)}, std::move(f));
}

// SELECT ... FROM l LEFT JOIN r ON l.k = r.k ORDER BY l.ts DESC LIMIT 10 OFFSET 5
LogicalPlan topn_left_join() {
    // The left table fills columns 0 to 2, which makes r.k column 3. The type argument applies to
    // all three columns of l.
    auto j = planner::make_join(table("l", {"ts", "k", "x"}, types::DataType::Timestamp), table("r", {"k", "y"}),
                                JoinType::Left, cmp(col(1), BinaryOperator::Eq, col(3)));
    auto s = planner::SortPlan{{SortKey{col(0), true}}, planner::box_plan(std::move(j))};
    return planner::LimitPlan{10, 5, planner::box_plan(std::move(s))};
}

// SELECT g, sum(v) FROM t WHERE v > 0 GROUP BY g HAVING sum(v) > 100
LogicalPlan aggregate_having() {
    planner::AggregatePlan a;
    a.group_by.push_back(col(0));
    a.aggregates.push_back(planner::AggregateExpr{planner::AggFunc::Sum, planner::box_expr(col(1)), false});
    a.input = planner::box_plan(filter(cmp(col(1), BinaryOperator::Gt, lit(0)), table("t", {"g", "v", "w"})));
    // HAVING reads the aggregate's output, g then sum(v), so column 1 is the sum here, while in
    // the WHERE and in the aggregate's argument column 1 is v.
    a.having = cmp(col(1), BinaryOperator::Gt, lit(100));
    return project({col(0), col(1)}, std::move(a));
}

// SELECT c0 FROM t WHERE twelve conjuncts
LogicalPlan twelve_conjuncts() {
    std::vector<std::string> cols;
    for (int i = 0; i < 12; ++i) cols.push_back("c" + std::to_string(i));
    static const BinaryOperator kOps[] = {BinaryOperator::Eq, BinaryOperator::Gt, BinaryOperator::Lt,
                                          BinaryOperator::Neq};
    PlanExpr pred = cmp(col(0), BinaryOperator::Eq, lit(0));
    // Adds eleven conjuncts to the first one, nesting to the left. The operators cycle with i: c1
    // > 1, c2 < 2, c3 <> 3, c4 = 4 and so on.
    for (int i = 1; i < 12; ++i) pred = both(std::move(pred), cmp(col(i), kOps[i % 4], lit(i)));
    return project({col(0)}, filter(std::move(pred), table("t", std::move(cols))));
}

// Returns the fastest of `reps` timings of `f`. `setup` runs before each one, outside the clock.
template <class Setup, class F>
double best_seconds(Setup&& setup, F&& f, int reps = 7) {
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        setup();
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

void run(benchmark::State& state, LogicalPlan (*make)()) {
    const LogicalPlan input = make();
    std::vector<LogicalPlan> copies;
    // optimize_plans moves from the plans in `copies`, so they must be rebuilt before each
    // repetition. Doing this as the setup step keeps the copying out of the optimizer's time.
    auto fill = [&] {
        copies.clear();
        copies.reserve(kRounds);
        for (int r = 0; r < kRounds; ++r) copies.push_back(input);
    };
    // Each copy is destroyed within the loop, so the baseline includes releasing a plan as well as
    // building it, just as the optimizer's loop includes releasing its result.
    auto copy_plans = [&] {
        for (int r = 0; r < kRounds; ++r) {
            LogicalPlan copy(input);
            benchmark::DoNotOptimize(copy);
        }
    };
    auto optimize_plans = [&] {
        for (auto& p : copies) {
            LogicalPlan out = optimizer::optimize(std::move(p));
            benchmark::DoNotOptimize(out);
        }
    };
    double opt_seconds = 0;
    // Each iteration replaces the value, so the counters use the last one: the best of 7
    // repetitions of 400 plans.
    for (auto _ : state) opt_seconds = best_seconds(fill, optimize_plans);
    const double copy_seconds = best_seconds([] {}, copy_plans);
    // The pass count comes from a separate call outside the timed section. `input` is const and
    // stays intact.
    state.counters["passes"] = optimizer::optimize_counted(input).passes;
    // Seconds for 400 plans become microseconds for one: 0.02 s gives 0.02 / 400 * 1e6 = 50.
    state.counters["optimize_us"] = opt_seconds / kRounds * 1e6;
    // Both times cover 400 plans, so the count cancels out and the ratio holds for a single plan.
    state.counters["time_vs_plan_copy"] = opt_seconds / copy_seconds;
}

// These wrappers give each plan builder the one-argument signature that BENCHMARK registers, and
// their names label the results.
void filter_sort_limit_over_scan(benchmark::State& s) { run(s, &filter_sort_limit); }
void three_way_join_with_where_and_on(benchmark::State& s) { run(s, &three_way_join); }
void topn_over_left_join(benchmark::State& s) { run(s, &topn_left_join); }
void aggregate_with_having(benchmark::State& s) { run(s, &aggregate_having); }
void twelve_conjunct_filter(benchmark::State& s) { run(s, &twelve_conjuncts); }

}  // namespace

// The iteration count is fixed because each iteration already runs the optimizer 7 * 400 = 2800
// times.
BENCHMARK(filter_sort_limit_over_scan)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(three_way_join_with_where_and_on)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(topn_over_left_join)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(aggregate_with_having)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(twelve_conjunct_filter)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();

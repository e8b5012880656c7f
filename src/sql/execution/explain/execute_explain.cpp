/*
 * Answers EXPLAIN by taking a SELECT through the steps of its own execution: subqueries are
 * resolved or folded, tables bound, the plan built, optimised, decorrelated where needed, and its
 * joins reordered. The reordered plan is rendered into one report string, which is cut into result
 * rows at the end. With ANALYZE that same plan goes to the executor with a profile and a
 * scan-statistics collector attached, and both are read once the run has returned. The baseline
 * key comes from the plan as it stood before join reordering, so it does not follow the join order
 * picked for one run.
 */
#include "sql/execution/explain/execute_explain.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.h"
#include "base/saturating.h"
#include "sql/execution/explain/format.h"
#include "sql/execution/explain/plan_shape.h"
#include "sql/execution/explain/plan_tree.h"
#include "sql/execution/query/correlated/decorrelation_source.h"
#include "sql/execution/query/select_exec/exec_context.h"
#include "sql/execution/query/select_exec/materialized_route.h"
#include "sql/execution/query/select_exec/prepare.h"
#include "sql/execution/query/select_exec/select_exec.h"
#include "sql/execution/query/select_exec/subqueries.h"
#include "sql/execution/query/select_exec/engine_table_source.h"
#include "sql/execution/services/services.h"
#include "sql/optimizer/optimizer.h"
#include "sql/parser/contains_subquery.h"
#include "sql/parser/statement.h"
#include "sql/planner/select.h"

namespace korvel::sql::execution::explain {

using engine::QueryResult;
using parser::Statement;
using planner::LogicalPlan;
namespace select_exec = query::select_exec;

namespace {

using Clock = std::chrono::steady_clock;

// Both parts are joined as seconds before scaling: 1 s and 500000000 ns give 1500.0.
double ee_millis(const common::ProfileDuration& d) {
    return (static_cast<double>(d.seconds) + static_cast<double>(d.nanos) / 1e9) * 1000.0;
}

// A stored real byte figure as a count: nearest, halves away from zero; negative and NaN are 0.
std::uint64_t ee_bytes(double v) {
    // The comparison is negated on purpose: NaN compares false with 0.0 and so ends here too,
    // where a test for v <= 0.0 would let it through to the cast.
    if (!(v > 0.0)) return 0;
    const double r = std::round(v);
    // The constant is 2^64, the first double beyond the result's range. Casting it or anything
    // larger is undefined behaviour, so such figures, infinity included, stop at the maximum. The
    // maximum itself has no exact double and would round up to this same value.
    if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

// Actual over estimated: 50 rows against an estimate of 200 print 0.25x. An estimate of 0 cannot
// be divided by, so it prints inf when rows came and 1.00x when none did.
std::string ee_row_ratio(const common::OperatorProfileSnapshot& s) {
    if (s.estimated_rows == 0) return s.actual_rows > 0 ? "inf" : "1.00x";
    return fmt::format("{:.2f}x", static_cast<double>(s.actual_rows) / static_cast<double>(s.estimated_rows));
}

// Counts the rows a result still carries; a result that holds no row set counts 0. The caller adds
// the streamed count, so rows are found whichever way the run delivered them.
std::uint64_t ee_rows_returned(const QueryResult& result) {
    const auto* rows = std::get_if<QueryResult::Rows>(&result.value);
    if (rows == nullptr) return 0;
    std::uint64_t n = 0;
    for (const types::RecordBatch& b : rows->batches) n += b.num_rows();
    return n;
}

}  // namespace

// Without `analyze` the function leaves right after the tree is rendered, before anything is
// profiled or recorded. An exception from any step passes through, and since the baseline is
// recorded after the run has returned, a failed run never reaches it.
QueryResult execute_explain(engine::EngineServices& engine, std::string_view current_database,
                            const Statement& statement, bool analyze, std::uint64_t txn_id) {
    const auto* select = statement.as_if<Statement::Select>();
    if (select == nullptr) {
        throw DbError::sql(
            fmt::format("EXPLAIN currently supports SELECT only, got: Discriminant({})", statement.kind_index()));
    }

    // Resolution runs the derived tables, also for a plain EXPLAIN. It needs a FROM clause; without one
    // nothing can be correlated, and the subqueries fold to their values as the SELECT's own run folds them,
    // since the planner takes no unfolded subquery.
    std::optional<query::correlated::ResolvedQuery> resolved;
    // At most one of `resolved` and `folded` is set: the FROM clause decides which, and a
    // statement without subqueries leaves both empty.
    std::optional<Statement> folded;
    if (parser::contains_subquery(statement)) {
        if (select->from) {
            resolved = query::correlated::resolve_query(engine, current_database, statement, txn_id);
        } else {
            folded = select_exec::with_materialized_subqueries(engine, current_database, statement, txn_id);
        }
    }
    // Refers to whichever holder is set and copies nothing, so it is good only while that holder
    // keeps its statement.
    const Statement& working = resolved ? resolved->stmt : folded ? *folded : statement;
    // A lasting empty value, so that `derived` can be a reference in both cases.
    static const query::correlated::DerivedTables kNoDerivedTables;
    const query::correlated::DerivedTables& derived = resolved ? resolved->derived_tables : kNoDerivedTables;

    // Tables bound during resolution are shared, not bound again. Without a FROM clause the
    // bindings made below stay empty, and planning goes on with no schemas.
    std::shared_ptr<const select_exec::TableBindings> bindings = resolved ? resolved->bindings : nullptr;
    if (!bindings) {
        select_exec::TableBindings bound;
        const auto* working_select = working.as_if<Statement::Select>();
        if (working_select != nullptr && working_select->from) {
            bound = select_exec::bind_tables(engine, current_database, *working_select->from, derived);
        }
        bindings = std::make_shared<const select_exec::TableBindings>(std::move(bound));
    }
    // The local `bindings` holds its own share of the object, so `bound` stays valid after
    // `resolved` has been moved into the run's options.
    const select_exec::TableBindings& bound = *bindings;

    const planner::PlanContext plan_ctx{&bound.schemas};
    LogicalPlan plan = optimizer::optimize(planner::plan_select(working, plan_ctx));
    optimizer::decorrelate::CorrelatedInputs correlated_inputs;
    // The source reads the registry inside `resolved`, so this has to happen before that is moved
    // away. The inputs it yields belong to the rewritten plan and travel with it to the run.
    if (resolved && resolved->has_correlated) {
        const query::correlated::RegistryDecorrelationSource source(resolved->registry);
        optimizer::decorrelate::Decorrelated d = optimizer::decorrelate::decorrelate_plan(std::move(plan), &source);
        plan = std::move(d.plan);
        correlated_inputs = std::move(d.inputs);
    }

    // The index lists are checked against the bound tables' metadata before the tree is printed.
    // The shape leaves these lists out, so this step does not alter the fingerprint.
    plan = annotate_index_columns(std::move(plan), bound.tables);
    const std::string shape = plan_shape(plan);
    const std::string fingerprint = plan_fingerprint(shape);

    const select_exec::ExecContext ctx = select_exec::ExecContext::make(engine, bound.refs, bound.schemas, bound.tables);
    // A copy is reordered and then printed, so the tree shows the joins in the order handed to the
    // run.
    LogicalPlan reordered = select_exec::reorder_joins(LogicalPlan(plan), ctx);
    std::string report;
    render_plan_tree(reordered, 0, report, ctx);
    if (!analyze) return report_rows(report);

    // Held by shared pointer: the options take a second reference, and this one still reaches the
    // profile after they have been moved into the run.
    const auto profile = std::make_shared<common::QueryProfile>();
    select_exec::ScanStatsCollector scan_stats;
    // The clock starts here, so the time reported leaves out resolution with its derived tables,
    // binding, planning and the rendering of the tree.
    const Clock::time_point start = Clock::now();
    select_exec::SelectOptions options;
    options.scan_stats = &scan_stats;
    options.plan = LogicalPlan(reordered);
    options.txn_id = txn_id;
    options.profile = profile;
    // The plan passed above has already been through reorder_joins.
    options.joins_ordered = true;
    // Counted and let go as they come: a streamed statement holds no rows either.
    std::uint64_t rows_streamed = 0;
    // Each batch is taken by value and dies at the end of the call. The counter is captured by
    // reference and read only after the run has returned.
    options.on_batch = [&rows_streamed](types::RecordBatch batch) { rows_streamed += batch.num_rows(); };
    if (resolved) {
        // `resolved` stays engaged after the move but its contents are gone, so `derived` must not
        // be read from here on either.
        options.resolved = std::move(*resolved);
        options.correlated_inputs = std::move(correlated_inputs);
    }
    // The folded statement runs as it is, so the subqueries are not run a second time; `working` may
    // belong to the resolution just moved into `options`.
    const QueryResult result =
        select_exec::exec_select(engine, current_database, folded ? *folded : statement, std::move(options));
    const std::uint64_t rows_returned = rows_streamed + ee_rows_returned(result);
    // Read before any of the ANALYZE text is built, so the cost of the report is not part of the
    // sample.
    const common::ProfileDuration elapsed = common::ProfileDuration::from(Clock::now() - start);

    report += "\n=== ANALYZE ===\n";
    for (const auto& [table, stats] : scan_stats.tables()) report += scan::scan_stats::render(table, stats);
    // One snapshot feeds both the operator lines and the baseline sample, so the two agree.
    const std::vector<common::OperatorProfileSnapshot> snapshots = profile->snapshot_all();
    render_operator_metrics(snapshots, report);
    // The entry printed is the one that recording returns. The text stored with it is cut to 512
    // characters, but the fingerprint was hashed from the whole shape, so a difference beyond the
    // cut still enters the key.
    render_baseline(
        engine.baselines()->record(current_database, fingerprint, truncate_text(shape), summarize_run(elapsed, snapshots)),
        report);
    report += fmt::format("rows_returned    : {}\n", rows_returned);
    report += fmt::format("execution_time   : {:.3f} ms\n", ee_millis(elapsed));
    return report_rows(report);
}

common::performance_baseline::RunSummary summarize_run(common::ProfileDuration elapsed,
                                                       const std::vector<common::OperatorProfileSnapshot>& snapshots) {
    common::performance_baseline::RunSummary out;
    out.elapsed_ms = ee_millis(elapsed);
    // 1 stands for a perfect estimate and is also the answer for a run without operators.
    out.row_error = 1.0;
    for (const common::OperatorProfileSnapshot& s : snapshots) {
        out.peak_memory_bytes = std::max(out.peak_memory_bytes, s.peak_memory);
        // Sums stop at the 64-bit maximum instead of wrapping round to a small figure.
        out.spill_bytes = base::saturating_add(out.spill_bytes, s.spill_bytes);
        const std::uint64_t a = s.actual_rows;
        const std::uint64_t e = s.estimated_rows;
        double error = 1.0;
        // With a zero on one side a plain ratio would be infinite. Counting n + 1 keeps it finite
        // and growing with the miss: 0 estimated against 9 actual rows gives 10. The addition
        // saturates, so the largest count does not wrap to 0. Two zeros match none of the branches
        // and keep 1.0.
        if (e == 0 && a > 0) {
            error = static_cast<double>(base::saturating_add(a, 1));
        } else if (a == 0 && e > 0) {
            error = static_cast<double>(base::saturating_add(e, 1));
        } else if (a > 0) {
            // Both sides are above zero here, the first branch having taken an estimate of 0, so
            // neither division fails. Taking the larger ratio weighs over- and underestimates
            // alike: 25 actual rows against 100 estimated give max(0.25, 4) = 4.
            const double ad = static_cast<double>(a);
            const double ed = static_cast<double>(e);
            error = std::max(ad / ed, ed / ad);
        }
        out.row_error = std::max(out.row_error, error);
    }
    return out;
}

void render_operator_metrics(const std::vector<common::OperatorProfileSnapshot>& snapshots, std::string& report) {
    report += "\n=== OPERATOR METRICS ===\n";
    report += "elapsed_ms includes child calls; Scan also includes storage read time; peak_memory is an operator "
              "estimate\n";
    // Nesting shows through indentation alone, two spaces per depth, so the order of the snapshots
    // decides beneath which line an operator appears.
    for (const common::OperatorProfileSnapshot& s : snapshots) {
        std::string indent;
        for (std::uint64_t i = 0; i < s.depth; ++i) indent += "  ";
        report += fmt::format(
            "{}#{} {}: estimated_rows={}, actual_rows={}, row_ratio={}, batches={}, elapsed_ms={:.3f}, "
            "peak_memory={}, spill_files={}, spill_rows={}, spill_bytes={}\n",
            indent, s.id, s.name, s.estimated_rows, s.actual_rows, ee_row_ratio(s), s.batches, ee_millis(s.elapsed),
            format_bytes(s.peak_memory), s.spill_files, s.spill_rows, format_bytes(s.spill_bytes));
    }
}

void render_baseline(const common::performance_baseline::PerformanceBaselineEntry& e, std::string& report) {
    report += "\n=== PERFORMANCE BASELINE ===\n";
    report += fmt::format("fingerprint      : {}\n", e.fingerprint);
    report += fmt::format("environment      : {}\n", e.environment);
    report += fmt::format("version          : {}\n", e.version);
    report += fmt::format("samples          : {}\n", e.samples);
    report += fmt::format("status           : {}\n", e.status);
    report += fmt::format("elapsed          : {:.3f} ms baseline, {:.3f} ms current\n", e.baseline_elapsed_ms,
                          e.last_elapsed_ms);
    // The baseline's memory and spill figures are stored as real numbers and have to be rounded to
    // counts first; those of the last run are counts already.
    report += fmt::format("peak_memory      : {} baseline, {} current\n",
                          format_bytes(ee_bytes(e.baseline_peak_memory_bytes)), format_bytes(e.last_peak_memory_bytes));
    report += fmt::format("spill_bytes      : {} baseline, {} current\n", format_bytes(ee_bytes(e.baseline_spill_bytes)),
                          format_bytes(e.last_spill_bytes));
    report += fmt::format("row_error        : {:.2f}x baseline, {:.2f}x current\n", e.baseline_row_error,
                          e.last_row_error);
    // The one optional line of this section.
    if (!e.regression_reasons.empty()) {
        report += fmt::format("regressions      : {}\n", fmt::join(e.regression_reasons, ","));
    }
}

// Cuts at line feeds, and a final one opens no further row: "a\n" gives one row, "a\n\nb" gives
// three with an empty one in the middle. An empty report gives a single batch without rows.
QueryResult report_rows(std::string_view report) {
    std::vector<types::ColumnDef> columns{types::ColumnDef::make("plan", types::DataType::VarChar)};
    std::vector<types::ColumnArray> arrays = types::Schema::empty_arrays(columns);
    std::size_t begin = 0;
    while (begin < report.size()) {
        std::size_t end = report.find('\n', begin);
        const bool last = end == std::string_view::npos;
        if (last) end = report.size();
        std::string_view line = report.substr(begin, end - begin);
        // Only a "\r" in front of a line feed is dropped; one that ends an unterminated last line
        // stays in the text.
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        arrays[0].push_scalar(types::ScalarValue::varchar(std::string(line)));
        // For an unterminated last line `end` is the size, so `begin` passes it and the loop
        // stops.
        begin = end + 1;
    }
    std::vector<types::RecordBatch> batches;
    // The batch's schema copies `columns`, so it has to be built before that vector is moved into
    // the result.
    batches.push_back(types::RecordBatch::try_new(types::Schema{columns}, std::move(arrays)));
    return QueryResult::rows(std::move(columns), std::move(batches));
}

}  // namespace korvel::sql::execution::explain

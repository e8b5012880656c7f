/*
 * Turns one parsed SELECT into a QueryResult. exec_select splits on the FROM clause: without one,
 * each item becomes a value and the clauses decide between one row and none; with one,
 * run_select_pipeline resolves, binds, plans, optimises and decorrelates, in that order, since
 * each step reads what earlier ones produced. A transaction, derived tables or correlated
 * subqueries then hand the plan to run_materialized_route, and other plans become an operator tree
 * that is drained here. The drain functions own the tree they are given, and push_result_batch
 * keeps the running byte total that bounds a gathered result.
 */
#include "sql/execution/query/select_exec/select_exec.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/error.h"
#include "base/log.h"
#include "base/saturating.h"
#include "common/config/settings.h"
#include "common/query_cancel.h"
#include "common/query_memory.h"
#include "sql/execution/filter/evaluate_predicate.h"
#include "sql/execution/helpers/constant_expr.h"
#include "sql/execution/operators/project/evaluate_column.h"
#include "sql/execution/query/correlated/decorrelation_source.h"
#include "sql/execution/query/select_exec/build_operator.h"
#include "sql/execution/query/select_exec/exec_context.h"
#include "sql/execution/query/select_exec/materialized_route.h"
#include "sql/execution/query/select_exec/prepare.h"
#include "sql/execution/query/select_exec/subqueries.h"
#include "sql/execution/query/select_exec/engine_table_source.h"
#include "sql/execution/scan/batch_helpers.h"
#include "sql/execution/scan/executor.h"
#include "sql/execution/services/services.h"
#include "sql/optimizer/optimizer.h"
#include "sql/parser/statement.h"
#include "sql/planner/expr.h"
#include "sql/planner/expr_info.h"
#include "sql/planner/order_limit.h"
#include "sql/planner/output_column.h"
#include "sql/planner/select.h"

namespace korvel::sql::execution::query::select_exec {

using engine::QueryResult;
using parser::Statement;
using types::ColumnDef;
using types::RecordBatch;
using types::ScalarValue;

namespace {

namespace log = common::log;

// One row to evaluate a constant over: a batch without columns has none.
RecordBatch se_one_row() {
    types::Schema one_schema;
    one_schema.columns.push_back(ColumnDef::make("1", types::DataType::Int64));
    std::vector<types::ColumnArray> one = types::Schema::empty_arrays(one_schema.columns);
    one[0].push_scalar(ScalarValue::int64(1));
    return RecordBatch::try_new(std::move(one_schema), std::move(one));
}

// A condition of a SELECT without FROM: whether it holds (FALSE and NULL do not).
bool se_constant_condition_holds(const parser::Expr& condition) {
    // Planned against an empty schema and no bindings, as there is no table a column could come
    // from; the row of se_one_row only gives the mask its single entry.
    const planner::PlanExpr predicate = planner::plan_expr(condition, types::Schema{}, planner::FromBindings{});
    const RecordBatch row = se_one_row();
    const std::vector<std::uint8_t> mask = filter::evaluate_predicate(predicate, row, nullptr);
    return !mask.empty() && mask[0] != 0;
}

// Whether the planned item reads a DECIMAL whose scale the plan knows: a CAST to DECIMAL, or a value
// folded with a scale of its own.
bool se_reads_scaled_decimal(const planner::PlanExpr& e) {
    planner::check_walk_stack();
    if (const auto* l = e.as_if<planner::PlanExpr::Literal>()) {
        return l->decimal_scale.has_value() && l->value.data_type() == types::DataType::Decimal;
    }
    if (const auto* f = e.as_if<planner::PlanExpr::Function>(); f && common::ascii_iequals(f->name, "cast") &&
                                                               f->args.size() >= 2) {
        // The target type arrives as the data type of a literal second argument. A cast to another
        // type does not end the search: CAST(CAST(1.5 AS DECIMAL(10,2)) AS INT) fails this test at
        // the outer cast and passes it at the inner one, which any_child reaches.
        const auto* target = f->args[1].as_if<planner::PlanExpr::Literal>();
        if (target != nullptr && target->value.data_type() == types::DataType::Decimal) return true;
    }
    return e.any_child([](const planner::PlanExpr& c) { return se_reads_scaled_decimal(c); });
}

// An item over such a DECIMAL, computed as a projection computes it over one row and typed by its plan:
// the fold reads a DECIMAL as its stored integer, so CAST(1.50 AS DECIMAL(10,2)) + 1 would be 151. None
// for any other item, or one the planner refuses, which the fold answers as before.
std::optional<std::pair<ColumnDef, ScalarValue>> se_projected_decimal(const parser::Expr& item, const std::string& name) {
    try {
        const types::Schema none;
        const planner::PlanExpr planned = planner::plan_expr(item, none, planner::FromBindings{});
        if (!se_reads_scaled_decimal(planned)) return std::nullopt;
        // The column is derived before the evaluation, which takes it as the type to compute into,
        // and goes back with the value so that the caller stores both together.
        ColumnDef column = planner::output_column_def(planned, none, name);
        const types::ColumnArray values =
            operators::project::evaluate_column(planned, column, se_one_row(), nullptr);
        if (values.len() != 1) return std::nullopt;
        return std::pair{std::move(column), values.scalar(0)};
    } catch (const DbError&) {
        return std::nullopt;
    }
}

void se_log_batch(const RecordBatch& batch) {
    std::string columns;
    for (const ColumnDef& c : batch.schema().columns) {
        columns += fmt::format("{}({}, {})", columns.empty() ? "" : ", ", c.name,
                               types::data_type_variant_name(c.data_type));
    }
    log::debug(kTarget,
               fmt::format("query: got batch with {} rows, schema columns=[{}]", batch.num_rows(), columns));
}

QueryResult se_select_without_from(engine::EngineServices& engine, std::string_view current_database,
                                   const Statement& statement, std::uint64_t txn_id) {
    // The rewriting yields a copy, so the caller's statement stays as parsed. The dereference
    // below relies on exec_select having checked for a SELECT and on the rewriting keeping that
    // form.
    const Statement copy = with_materialized_subqueries(engine, current_database, statement, txn_id);
    const Statement::Select& select = *copy.as_if<Statement::Select>();

    std::vector<ColumnDef> columns;
    std::vector<ScalarValue> values;
    for (const parser::SelectItem& item : select.select_list) {
        if (std::holds_alternative<parser::SelectItem::Star>(item.node)) {
            columns.push_back(ColumnDef::make("1", types::DataType::Int64));
            values.push_back(ScalarValue::int64(1));
            continue;
        }
        const auto& e = std::get<parser::SelectItem::ExprItem>(item.node);
        helpers::scalar_utils::FoldedConstant v = helpers::scalar_utils::fold_constant_expr(e.expr);
        const std::string name = e.alias ? *e.alias : planner::expr_display_name(e.expr);
        // A fold that knows its scale is final. Without one the item is planned as well, in case a
        // DECIMAL inside it has to be read at its scale.
        if (!v.decimal_scale) {
            if (auto projected = se_projected_decimal(e.expr, name)) {
                columns.push_back(std::move(projected->first));
                values.push_back(std::move(projected->second));
                continue;
            }
        }
        ColumnDef column = ColumnDef::make(name, v.value.data_type());
        // A DECIMAL value is typed by its scale, as a planned expression's column would be.
        if (v.decimal_scale && column.data_type == types::DataType::Decimal) {
            column.scale = static_cast<std::int32_t>(*v.decimal_scale);
            column.precision = 18;
        }
        columns.push_back(std::move(column));
        values.push_back(std::move(v.value));
    }
    // WHERE and HAVING hold or not for the one row; LIMIT and OFFSET cut it.
    bool keep = true;
    // Each clause is looked at only while the row still stands, so after a false WHERE neither
    // HAVING nor LIMIT is evaluated and neither can raise an error. LIMIT 0 fails 0 > 0 and OFFSET
    // 1 fails 1 == 0: either removes the single row.
    if (select.where_clause) keep = se_constant_condition_holds(*select.where_clause);
    if (keep && select.having) keep = se_constant_condition_holds(*select.having);
    if (keep && select.limit) keep = planner::limit_literal(*select.limit) > 0;
    if (keep && select.offset) keep = planner::limit_literal(*select.offset) == 0;

    std::vector<types::ColumnArray> arrays = types::Schema::empty_arrays(columns);
    if (keep) {
        for (std::size_t i = 0; i < values.size(); ++i) arrays[i].push_scalar(values[i]);
    }
    // A batch goes out even when the row is cut, with zero rows, so the reader still gets the
    // column types. The schema takes a copy of the columns because the result takes the original
    // on the last line.
    std::vector<RecordBatch> batches;
    batches.push_back(RecordBatch::try_new(types::Schema{columns}, std::move(arrays)));
    return QueryResult::rows(std::move(columns), std::move(batches));
}

}  // namespace

// The pointer test comes first because both branches assume a SELECT. Without FROM only txn_id is
// read from the options: a plan, a profile or on_batch has no effect there, and the row comes back
// in the result.
QueryResult exec_select(engine::EngineServices& engine, std::string_view current_database,
                        const Statement& statement, SelectOptions options) {
    const auto* select = statement.as_if<Statement::Select>();
    if (select == nullptr) throw DbError::internal("exec_select called with non-SELECT");
    if (select->from) return run_select_pipeline(engine, current_database, statement, *select->from, std::move(options));
    return se_select_without_from(engine, current_database, statement, options.txn_id);
}

QueryResult run_select_pipeline(engine::EngineServices& engine, std::string_view current_database,
                                const Statement& statement, const parser::FromClause& from,
                                SelectOptions options) {
    // A given plan without a resolution runs over the statement as it is: nothing derived, nothing correlated.
    optimizer::decorrelate::CorrelatedInputs correlated_inputs;
    if (options.resolved && options.correlated_inputs) correlated_inputs = std::move(*options.correlated_inputs);
    std::optional<correlated::ResolvedQuery> resolved = std::move(options.resolved);
    // After this, resolved is set whenever no plan was given, which the planning branch relies on
    // when it reads has_correlated without a test.
    if (!resolved && !options.plan) {
        resolved = correlated::resolve_query(engine, current_database, statement, options.txn_id);
    }
    // working and derived refer into resolved, so resolved must not be reassigned from here on.
    // The static empty value gives derived something to refer to when nothing was resolved.
    const Statement& working = resolved ? resolved->stmt : statement;
    static const correlated::DerivedTables kNoDerivedTables;
    const correlated::DerivedTables& derived = resolved ? resolved->derived_tables : kNoDerivedTables;

    // Resolution bound the FROM clause of its statement, which the subquery rewriting leaves alone.
    std::shared_ptr<const TableBindings> bindings = resolved ? resolved->bindings : nullptr;
    // A resolution may come without bindings. Binding then uses the FROM clause of the working
    // statement, with the parameter as the fallback, since the derived tables belong to that
    // statement.
    if (!bindings) {
        const auto* working_select = working.as_if<Statement::Select>();
        const parser::FromClause& bound_from =
            working_select != nullptr && working_select->from ? *working_select->from : from;
        bindings = std::make_shared<const TableBindings>(bind_tables(engine, current_database, bound_from, derived));
    }
    const TableBindings& bound = *bindings;

    planner::LogicalPlan plan = planner::EmptyPlan{};
    if (options.plan) {
        plan = std::move(*options.plan);
    } else {
        const planner::PlanContext plan_ctx{&bound.schemas};
        plan = optimizer::optimize(planner::plan_select(working, plan_ctx));
        // Only a correlated subquery, which always registers its snapshot, can be rewritten.
        if (resolved->has_correlated) {
            const correlated::RegistryDecorrelationSource source(resolved->registry);
            optimizer::decorrelate::Decorrelated d = optimizer::decorrelate::decorrelate_plan(std::move(plan), &source);
            plan = std::move(d.plan);
            correlated_inputs = std::move(d.inputs);
        }
    }

    const bool has_correlated = resolved && resolved->has_correlated;
    if (options.txn_id != 0 || !derived.empty() || has_correlated) {
        // Leaves before reorder_joins, so the plan goes over with the join order it has here. The
        // registry is passed only when something is correlated.
        return run_materialized_route(engine, std::move(plan), bound, derived, std::move(correlated_inputs),
                                      has_correlated ? resolved->registry : nullptr, options);
    }

    ExecContext ctx = ExecContext::make(engine, bound.refs, bound.schemas, bound.tables);
    // The sink exists only when the caller wants statistics, so the test of ctx.scan_stats further
    // down also proves options.scan_stats non-null.
    if (options.scan_stats != nullptr) ctx.scan_stats = std::make_shared<scan::ScanStatsSink>();
    // Skipping this for a plan with ordered joins also skips the filter and sort rewrites, which
    // are part of the same call.
    if (!options.joins_ordered) plan = reorder_joins(std::move(plan), ctx);
    // The planned columns answer when no batch comes.
    std::vector<ColumnDef> planned = plan.output_schema().columns;
    // The plan is consumed here, which is why its output columns are read just before.
    operators::OperatorPtr root =
        build_operator(std::move(plan), ctx, std::nullopt, nullptr, nullptr, options.profile, 0);
    log::debug(kTarget, "query: physical pipeline built, starting next_batch loop");
    // Stays empty when on_batch takes the batches, so the logged count is then 0 and the result
    // gets the planned columns with no batch.
    DrainedRows rows;
    if (options.on_batch) {
        drain_pipeline_into(std::move(root), options.on_batch);
    } else {
        rows = drain_pipeline(std::move(root));
    }
    log::debug(kTarget, fmt::format("query: physical pipeline finished, {} batches", rows.batches.size()));
    // The decode threads of the scans may still add a last count, which the sink takes at any time.
    if (ctx.scan_stats) {
        // Reached only after a complete drain, so a query that fails adds nothing to the caller's
        // statistics here. Counts are merged table by table.
        for (const auto& [table, stats] : ctx.scan_stats->snapshot())
            scan::scan_stats::merge(scan::ScanStats::entry(options.scan_stats->tables(), table), stats);
    }
    if (rows.batches.empty()) rows.columns = std::move(planned);
    return QueryResult::rows(std::move(rows.columns), std::move(rows.batches));
}

void drain_pipeline_into(operators::OperatorPtr root, const std::function<void(RecordBatch)>& on_batch) {
    operators::OperatorPtr tree = std::move(root);
    if (!tree) throw InternalFault("a pipeline drained without an operator");
    for (;;) {
        common::query_cancel::check_current();
        std::optional<RecordBatch> batch = tree->next_batch();
        if (!batch) break;
        on_batch(std::move(*batch));
    }
    tree.reset();
}

DrainedRows drain_pipeline(operators::OperatorPtr root, DrainLog logging) {
    // Held here so that the tree goes before an error leaves this call, not at the caller's leisure.
    operators::OperatorPtr tree = std::move(root);
    if (!tree) throw InternalFault("a pipeline drained without an operator");
    // The limit is read once, before the first pull, and covers all batches together through
    // total.
    const std::uint64_t limit = result_memory_limit();
    DrainedRows out;
    bool first = true;
    std::uint64_t total = 0;
    for (;;) {
        common::query_cancel::check_current();
        std::optional<RecordBatch> batch = tree->next_batch();
        if (!batch) break;
        if (logging == DrainLog::EachBatch && log::enabled(log::Level::Debug, kTarget)) se_log_batch(*batch);
        if (first) {
            out.columns = batch->schema().columns;
            first = false;
        }
        push_result_batch(out.batches, total, std::move(*batch), limit);
    }
    tree.reset();
    return out;
}

// Tests first and changes afterwards. With total 60 and limit 100, a batch of 40 is taken and
// total becomes 100, while one of 50 throws and leaves total at 60. The saturating sum cannot wrap
// round to a small number that would pass.
void push_result_batch(std::vector<RecordBatch>& batches, std::uint64_t& total, RecordBatch batch,
                       std::uint64_t limit) {
    const std::uint64_t grown = base::saturating_add(total, scan::batch_memory_size(batch));
    if (grown > limit) {
        throw DbError::resource_limit(
            fmt::format("query result exceeded memory limit of {} MB; add filters or LIMIT", limit / 1048576));
    }
    total = grown;
    batches.push_back(std::move(batch));
}

std::uint64_t result_memory_limit() { return result_memory_limit(common::config::buffer_settings()); }

std::uint64_t result_memory_limit(const common::config::ExecutionLimits& limits) {
    // Halves before taking the minimum: 1024 MB of query memory gives 512 MB, a message size of 64
    // MB gives 32 MB, and 32 MB is the result. The last term caps the result where neither setting
    // does.
    const std::uint64_t memory = common::QueryMemoryPool::limit_for(limits.query_memory_limit_mb) / 2;
    return std::min({memory, limits.max_message_size / 2, std::uint64_t{2147483647}});
}

}  // namespace korvel::sql::execution::query::select_exec

#include "sql/execution/query/select_exec/materialized_route.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/error.h"
#include "base/log.h"
#include "base/saturating.h"
#include "common/query_cancel.h"
#include "common/query_profile.h"
#include "sql/execution/base/subquery_registry.h"
#include "sql/execution/query/select_exec/build_operator.h"
#include "sql/execution/query/select_exec/exec_context.h"
#include "sql/execution/query/select_exec/prepare.h"
#include "sql/execution/scan/batch_helpers.h"
#include "sql/execution/scan/scan_spec.h"
#include "sql/execution/services/services.h"
#include "sql/execution/sort/row_order.h"
#include "sql/execution/subquery_runtime/materialized.h"
#include "sql/optimizer/rule_util.h"

namespace korvel::sql::execution::query::select_exec {

using engine::QueryResult;
using planner::LogicalPlan;
using planner::PlanExpr;
using types::ColumnDef;
using types::RecordBatch;
using P = LogicalPlan;
using Clock = std::chrono::steady_clock;

namespace {

namespace log = common::log;

// What the route keeps of one materialised table besides its batches.
struct LoadedTable {
    // The scan request turned the whole pushed predicate into column conditions.
    bool filter_fully_pushed = false;
    // The table positions of the loaded batches' columns, in order; none for the whole table.
    std::optional<std::vector<std::uint64_t>> projection;
};

std::uint64_t mr_bytes(const std::vector<RecordBatch>& batches) {
    std::uint64_t bytes = 0;
    for (const RecordBatch& b : batches) bytes = base::saturating_add(bytes, scan::batch_memory_size(b));
    return bytes;
}

std::chrono::nanoseconds mr_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

// Whether a Filter on the plan's single-input spine is one the scan below it does not apply itself (a
// conjunct kept out of its pushed filter, a Filter not straight over the scan): rows cut to the query's
// LIMIT by the scan would then be cut before that Filter ran.
bool mr_unapplied_filter(const LogicalPlan& plan) {
    for (const LogicalPlan* node = &plan; node != nullptr;) {
        if (const auto* f = node->as_if<P::Filter>()) {
            const auto* s = f->input->as_if<P::Scan>();
            if (s == nullptr || !s->pushed_filter || !conjuncts_covered(f->predicate, *s->pushed_filter))
                return true;
        }
        const planner::Box<LogicalPlan>* in = optimizer::detail::unary_input(*node);
        node = in != nullptr ? in->get() : nullptr;
    }
    return false;
}

// What one materialised scan reads for every Scan of the table in the plan: their own conditions and
// columns when there is one, else the whole table, which the plan's Filters above each Scan then cut.
scan::ScanSpec mr_scan_spec(const LogicalPlan& plan, const std::string& name,
                            const std::vector<ColumnDef>& columns,
                            const storage::catalog::schema::TableMeta& meta) {
    if (scan::scan_spec::scans_of_table(plan, name) <= 1) {
        scan::ScanSpec spec = scan::ScanSpec::from_plan(plan, name, columns, meta);
        if (spec.limit && mr_unapplied_filter(plan)) spec.limit.reset();
        return spec;
    }
    planner::ScanPlan whole;
    whole.table_name = name;
    whole.schema = types::Schema{columns};
    return scan::ScanSpec::from_plan(LogicalPlan(std::move(whole)), name, columns, meta);
}

// The scan's own answer of a folded aggregate, which ends the query.
QueryResult mr_folded_answer(std::vector<RecordBatch> batches, const LogicalPlan& plan,
                             const QueryTableRef& ref, Clock::time_point start,
                             const std::shared_ptr<common::QueryProfile>& profile) {
    if (profile) {
        common::OperatorProfileHandle h =
            profile->register_operator(0, fmt::format("AggregateFold {}", ref.table), 1);
        h.record_elapsed(common::ProfileDuration::from(mr_since(start)));
        for (const RecordBatch& b : batches) h.record_batch(b.num_rows(), scan::batch_memory_size(b));
    }
    // The planned columns answer when no batch comes ("count(*)" for COUNT(*)).
    std::vector<ColumnDef> columns =
        batches.empty() ? plan.output_schema().columns : batches.front().schema().columns;
    return QueryResult::rows(std::move(columns), std::move(batches));
}

// Where the rows reach a root Sort in the order the scan hands them out, the sort keys as positions of the
// scanned table: through Filters, and Projects whose keys are plain input columns. None otherwise.
std::optional<std::vector<std::uint64_t>> mr_keys_on_scan(const planner::SortPlan& sort,
                                                          std::string_view table) {
    std::vector<std::uint64_t> keys;
    for (const planner::SortKey& k : sort.sort_keys) {
        const auto* c = k.expr.as_if<PlanExpr::Column>();
        if (k.desc || c == nullptr) return std::nullopt;
        keys.push_back(c->index);
    }
    for (const LogicalPlan* node = sort.input.get();;) {
        if (const auto* f = node->as_if<P::Filter>()) {
            node = f->input.get();
        } else if (const auto* p = node->as_if<P::Project>()) {
            for (std::uint64_t& k : keys) {
                const auto* c =
                    k < p->expressions.size() ? p->expressions[k].as_if<PlanExpr::Column>() : nullptr;
                if (c == nullptr) return std::nullopt;
                k = c->index;
            }
            node = p->input.get();
        } else if (const auto* s = node->as_if<P::Scan>()) {
            if (s->table_name != table) return std::nullopt;
            return keys;
        } else {
            return std::nullopt;
        }
    }
}

// True when the root Sort orders by the table's whole cluster key, ascending, and the one loaded batch is
// already in that order: the batch's key columns (found through the scan's projection) are checked in one
// pass with the sort operators' row comparison.
bool mr_sort_satisfied(const planner::SortPlan& sort, const MaterializedInputs& inputs,
                       const TableBindings& bound,
                       const std::unordered_map<std::string, LoadedTable>& loaded) {
    if (inputs.size() != 1 || inputs.begin()->second.size() != 1) return false;
    const std::string& name = inputs.begin()->first;
    const auto meta = bound.tables.find(name);
    const auto schema = bound.schemas.find(name);
    const auto table = loaded.find(name);
    if (meta == bound.tables.end() || schema == bound.schemas.end() || table == loaded.end()) return false;
    const std::vector<std::string>& cluster_key = meta->second.cluster_key;
    if (cluster_key.empty() || sort.sort_keys.size() != cluster_key.size()) return false;
    const std::optional<std::vector<std::uint64_t>> positions = mr_keys_on_scan(sort, name);
    if (!positions) return false;

    const RecordBatch& batch = *inputs.begin()->second.front();
    const std::vector<ColumnDef>& table_columns = schema->second.columns;
    const std::vector<ColumnDef>& batch_columns = batch.schema().columns;
    const std::optional<std::vector<std::uint64_t>>& projection = table->second.projection;
    std::vector<planner::SortKey> on_batch;
    for (std::size_t i = 0; i < cluster_key.size(); ++i) {
        const std::uint64_t p = (*positions)[i];
        if (p >= table_columns.size() || table_columns[p].name != cluster_key[i]) return false;
        std::uint64_t at = p;
        if (projection) {
            const auto it = std::find(projection->begin(), projection->end(), p);
            if (it == projection->end()) return false;
            at = static_cast<std::uint64_t>(it - projection->begin());
        }
        if (at >= batch_columns.size() || batch_columns[at].name != cluster_key[i]) return false;
        on_batch.push_back(planner::SortKey{PlanExpr::column(at), false});
    }
    const std::vector<sort::SortKeyColumn> columns = sort::evaluate_keys(on_batch, batch);
    for (std::size_t r = 1; r < batch.num_rows(); ++r) {
        if (sort::compare_rows(columns, r - 1, r, on_batch) > 0) return false;
    }
    return true;
}

// The plan without what the loaded inputs already did: the covered Filter of a single table, and the
// Sort at the root (under the select list) that its one batch satisfies.
LogicalPlan mr_simplify(LogicalPlan plan, const MaterializedInputs& inputs, const TableBindings& bound,
                        const std::unordered_map<std::string, LoadedTable>& loaded) {
    if (bound.refs.size() == 1) {
        const auto it = loaded.find(bound.refs.front().qualified_name);
        if (it != loaded.end() && it->second.filter_fully_pushed)
            plan = drop_filter_over_table(std::move(plan), it->first);
    }
    // The planner puts the select list's Project over the ORDER BY; a Project keeps the order of its rows.
    LogicalPlan* node = &plan;
    while (auto* project = node->as_if<P::Project>()) node = project->input.get();
    if (auto* sort = node->as_if<P::Sort>();
        sort != nullptr && mr_sort_satisfied(*sort, inputs, bound, loaded)) {
        LogicalPlan input = std::move(*sort->input);
        *node = std::move(input);
    }
    return plan;
}

}  // namespace

QueryResult run_materialized_route(engine::EngineServices& engine, LogicalPlan plan,
                                   const TableBindings& bound, const correlated::DerivedTables& derived,
                                   optimizer::decorrelate::CorrelatedInputs correlated_inputs,
                                   std::shared_ptr<subquery_runtime::SubqueryRegistry> registry,
                                   const SelectOptions& options) {
    const std::uint64_t limit = result_memory_limit();
    const scan::ScanStorage storage{engine.data_dir(), engine.segment_manager(), engine.memtables(),
                                    engine.hot_store()};
    MaterializedInputs inputs;
    InputLoadStats load_stats;
    std::unordered_map<std::string, LoadedTable> loaded;
    std::uint64_t total = 0;

    for (const QueryTableRef& ref : bound.refs) {
        const std::string& name = ref.qualified_name;
        // A table named twice (a self-join) is one input, read and counted once.
        if (ref.database == correlated::kDerivedDatabase || inputs.contains(name)) continue;
        const storage::catalog::schema::TableMeta& meta = bound.tables.at(name);
        const std::vector<ColumnDef>& columns = bound.schemas.at(name).columns;
        scan::ScanSpec spec = mr_scan_spec(plan, name, columns, meta);
        spec.table_name = ref.table;
        spec.txn_id = options.txn_id;
        spec.aggregate = scan::scan_spec::aggregate_shape(plan, name);
        const bool fold_requested = spec.aggregate.has_value();
        LoadedTable facts;
        facts.filter_fully_pushed = !spec.residual_filter && (!spec.equalities.empty() ||
                                                              !spec.ranges.empty() || !spec.in_lists.empty());
        facts.projection = spec.projection;
        scan::MaterializedScan request;
        request.spec = std::move(spec);
        request.table_meta = meta;
        request.schema = columns;
        request.storage = storage;
        request.database = ref.database;
        if (options.scan_stats != nullptr) request.scan_stats = &options.scan_stats->tables();

        const Clock::time_point start = Clock::now();
        common::query_cancel::check_current();
        std::vector<RecordBatch> batches = scan::scan_executor::materialize(request);
        const std::uint64_t bytes = mr_bytes(batches);
        load_stats[name] = InputLoadStat{bytes, mr_since(start)};
        const std::uint64_t grown = base::saturating_add(total, bytes);
        if (grown > limit) {
            throw DbError::resource_limit(fmt::format(
                "query input exceeded memory limit of {} MB while materializing table '{}'; add filters "
                "or LIMIT",
                limit / 1048576, ref.table));
        }
        total = grown;
        if (fold_requested && request.folded_aggregate) {
            return mr_folded_answer(std::move(batches), plan, ref, start, options.profile);
        }
        inputs.insert_or_assign(name, subquery_runtime::into_shared_batches(std::move(batches)));
        loaded.insert_or_assign(name, std::move(facts));
    }

    if (!options.profile) plan = mr_simplify(std::move(plan), inputs, bound, loaded);
    for (const auto& [name, table] : derived) inputs.insert_or_assign(name, table.batches);
    for (auto& [name, batches] : correlated_inputs) inputs.insert_or_assign(name, std::move(batches));

    // The planned columns answer when no batch comes, as on the streaming route.
    std::vector<ColumnDef> planned = plan.output_schema().columns;
    operators::OperatorPtr root;
    if (options.profile) {
        const ExecContext ctx = ExecContext::make(engine, bound.refs, bound.schemas, bound.tables)
                                    .with_subquery_state(std::move(registry));
        root = build_operator(std::move(plan), ctx, std::nullopt, &inputs, &load_stats, options.profile, 0);
    } else {
        root = subquery_runtime::execute_materialized(std::move(plan), inputs, std::move(registry),
                                                      engine.context());
    }
    log::debug(kTarget, "query: materialized pipeline built, starting next_batch loop");
    DrainedRows rows = drain_pipeline(std::move(root), DrainLog::EachBatch);
    log::debug(kTarget, fmt::format("query: finished next_batch loop, {} batches", rows.batches.size()));
    if (rows.batches.empty()) rows.columns = std::move(planned);
    return QueryResult::rows(std::move(rows.columns), std::move(rows.batches));
}

LogicalPlan drop_filter_over_table(LogicalPlan plan, std::string_view table) {
    const SpineInput input_of = [](LogicalPlan& node) -> planner::Box<LogicalPlan>* {
        return node.is<P::Aggregate>() ? nullptr : optimizer::detail::unary_input(node);
    };
    return drop_filters_over_scans(std::move(plan), input_of,
                                   [table](const planner::FilterPlan& f, const planner::ScanPlan& s) {
                                       return s.pushed_filter && common::ascii_iequals(s.table_name, table) &&
                                              conjuncts_covered(f.predicate, *s.pushed_filter);
                                   });
}

}  // namespace korvel::sql::execution::query::select_exec

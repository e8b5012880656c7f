/*
 * Turns a logical plan into a tree of operators, consuming the plan from the root down.
 * build_operator hands each node to bo_node, whose builders come back to build_operator for their
 * inputs through BoCall, so the context, loaded inputs and profile reach each level. On the way
 * down, Sort and TopN push orders and bounds towards the scan, while aggregates and DISTINCT
 * narrow what it reads. Two thread-local values carry what the call arguments do not: the leading
 * key of a top-N with its cut, and the row estimates of a join chain. Both rely on inputs being
 * built on the same thread, inside the parent's call.
 */
#include "sql/execution/query/select_exec/build_operator.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/saturating.h"
#include "base/scope_exit.h"
#include "common/query_profile.h"
#include "sql/execution/operator_parts/operator_parts.h"
#include "sql/execution/operators/filter.h"
#include "sql/execution/operators/folded_aggregate.h"
#include "sql/execution/operators/limit.h"
#include "sql/execution/operators/profile/profiled_operator.h"
#include "sql/execution/operators/project.h"
#include "sql/execution/operators/scan.h"
#include "sql/execution/query/select_exec/prepare.h"
#include "sql/execution/scan/scan_spec.h"
#include "sql/execution/scan/top_n_cut.h"
#include "sql/optimizer/cardinality.h"
#include "storage/spill/spill.h"

namespace korvel::sql::execution::query::select_exec {

using operators::OperatorPtr;
using planner::LogicalPlan;
using planner::PlanExpr;
using storage::catalog::schema::TableMeta;
namespace ops = operators;

namespace {

// Operators that reserve memory or spill draw on the query's storage context.
const storage::segment::StorageContextPtr& bo_storage(const ExecContext& ctx) {
    if (!ctx.storage_context) throw InternalFault("an operator tree built without a storage context");
    return ctx.storage_context;
}

// The arguments that stay the same through the recursion. It holds references and raw pointers
// only, so it must not outlive the build_operator call that made it.
struct BoCall {
    const ExecContext& ctx;
    const MaterializedInputs* materialized;
    const InputLoadStats* load_stats;
    const std::shared_ptr<common::QueryProfile>& profile;

    OperatorPtr build(LogicalPlan plan, std::optional<std::uint64_t> hint, std::uint64_t depth) const {
        return build_operator(std::move(plan), ctx, hint, materialized, load_stats, profile, depth);
    }
    // Drops the row hint, since a parent's limit says nothing about how many rows such an input
    // must deliver: ten rows above a Filter may take a thousand below it. Nodes that can pass a
    // hint on call build directly.
    OperatorPtr child(LogicalPlan plan, std::uint64_t depth) const { return build(std::move(plan), std::nullopt, depth + 1); }
    BuildInput input_builder(std::uint64_t depth) const {
        // The closure captures `this`, so a join maker has to use it before the enclosing build
        // returns and must not store it in an operator.
        return [this, depth](LogicalPlan plan) { return child(std::move(plan), depth); };
    }
};

// What a scan of the plan finds in the context; null where the context lacks it.
struct BoScanParts {
    const QueryTableRef* ref;
    const types::Schema* schema;
    const TableMeta* meta;

    // Lets a caller decline a scan with a missing part, where bo_scan_parts throws.
    bool complete() const { return ref != nullptr && schema != nullptr && meta != nullptr; }
};

BoScanParts bo_find_scan_parts(const planner::ScanPlan& scan, const ExecContext& ctx) {
    return {ctx.find_table_ref(scan.table_name), ctx.table_schema(scan.table_name), ctx.table_meta(scan.table_name)};
}

BoScanParts bo_scan_parts(const planner::ScanPlan& scan, const ExecContext& ctx) {
    const BoScanParts parts = bo_find_scan_parts(scan, ctx);
    if (parts.ref == nullptr) throw DbError::internal(fmt::format("missing table ref for '{}'", scan.table_name));
    if (parts.schema == nullptr) throw DbError::internal(fmt::format("missing schema for '{}'", scan.table_name));
    if (parts.meta == nullptr) throw DbError::internal(fmt::format("missing metadata for '{}'", scan.table_name));
    return parts;
}

// The scan request of the plan's scan, naming the table as the query's reference does.
scan::ScanSpec bo_scan_spec(planner::ScanPlan scan, const BoScanParts& parts) {
    // Copied first, because the same call below moves the scan away and still needs the name.
    const std::string name = scan.table_name;
    scan::ScanSpec spec = scan::ScanSpec::from_plan(LogicalPlan(std::move(scan)), name, parts.schema->columns, *parts.meta);
    spec.table_name = parts.ref->table;
    return spec;
}

// The leading key of a top-N whose input is this scan under filters and projects only, while that input is
// built: the scan it reaches first takes it.
struct BoTopNLead {
    std::string column;
    bool descending = false;
    std::uint64_t k = 0;
    std::shared_ptr<scan::TopNCut> cut;
};
// Set by the TopN case of bo_node just before it builds its input, and emptied by the scan. It is
// set again only when the scan took a cut, which is how the cut travels back up.
thread_local std::optional<BoTopNLead> t_bo_top_n_lead;

OperatorPtr bo_scan(planner::ScanPlan scan, const BoCall& call, std::optional<std::uint64_t> hint) {
    // Taken out whatever happens next, so no other scan can find it. On the paths that do not put
    // it back, the top-N simply runs without a cut.
    std::optional<BoTopNLead> lead = std::exchange(t_bo_top_n_lead, std::nullopt);
    // Loaded inputs replace the stored table, so neither the context's metadata nor the row hint
    // is used here.
    if (call.materialized != nullptr) return subquery_runtime::loaded_scan(scan, *call.materialized);
    const BoScanParts parts = bo_scan_parts(scan, call.ctx);
    scan::ScanSpec spec = bo_scan_spec(std::move(scan), parts);
    if (lead) {
        // Looked up by name, because the cut is made with the column's position in the table's
        // schema, which the position in the scan's output need not match.
        const std::optional<std::size_t> at = parts.schema->column_index(lead->column);
        if (at && scan::TopNCut::supports(parts.schema->columns[*at].data_type)) {
            lead->cut = std::make_shared<scan::TopNCut>(*at, lead->descending, lead->k);
            spec.top_n_cut = lead->cut;
            t_bo_top_n_lead = std::move(lead);  // for the top-N, which takes it back
        }
    }
    // The tighter bound wins: a limit of 50 with a hint of 30 gives 30, and a hint alone becomes
    // the limit.
    if (hint) spec.limit = spec.limit ? std::min(*spec.limit, *hint) : *hint;
    // Read now, as the spec is moved away in the next statement.
    const bool assumed_order = spec.assumed_order.has_value();
    ops::ScanExec exec = ops::ScanExec::create(std::move(spec), call.ctx.scan_storage(), parts.schema->columns,
                                               *parts.meta, parts.ref->database);
    if (assumed_order) {
        // The Sort the preparation removed, should the segments the scan pins not prove its order.
        exec = std::move(exec).with_order_fallback(
            [storage = bo_storage(call.ctx)](types::Schema schema, std::vector<planner::SortKey> keys, OperatorPtr rows) {
                // The lambda lives on inside the operator, after this call has returned, so it
                // holds its own copy of the storage pointer and takes everything else as
                // arguments.
                return make_sort(std::move(keys), std::move(schema), std::move(rows), storage);
            });
    }
    return std::make_unique<ops::ScanExec>(std::move(exec));
}

// The single-column DISTINCT read straight from the scan; none when a condition fails.
std::optional<LogicalPlan> bo_distinct_pushdown(const LogicalPlan& input, const ExecContext& ctx) {
    // Two shapes qualify: a scan that projects exactly one column, or a Project of one plain
    // column directly over a scan. In both, `p` ends up as the column's position in the table's
    // schema.
    const planner::ScanPlan* s = input.as_if<LogicalPlan::Scan>();
    std::uint64_t p = 0;
    const LogicalPlan::Project* project = nullptr;
    if (s != nullptr) {
        if (!s->projection || s->projection->size() != 1) return std::nullopt;
        p = (*s->projection)[0];
    } else if ((project = input.as_if<LogicalPlan::Project>()) != nullptr) {
        if (project->expressions.size() != 1 || project->aliases.size() != 1) return std::nullopt;
        const auto* c = project->expressions[0].as_if<PlanExpr::Column>();
        s = project->input->as_if<LogicalPlan::Scan>();
        if (c == nullptr || s == nullptr) return std::nullopt;
        // Plan positions above a scan index its whole schema, whatever it reads; a projection must read p.
        p = c->index;
        if (s->projection && std::find(s->projection->begin(), s->projection->end(), p) == s->projection->end()) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    // The distinct read covers the column's values in the whole table, so a scan that is already
    // filtered, bounded or ordered is left alone. With a limit of 2 over the values 1, 1, 2, the
    // right answer is 1 alone, while a distinct read would also find 2.
    if (s->pushed_filter || s->pushed_limit || !s->zone_map_filters.empty() || s->pushed_order ||
        s->partition_filter || s->time_range || !s->index_columns.empty() || !s->bloom_filter_columns.empty() ||
        !s->minmax_index_columns.empty() || !s->set_index_columns.empty()) {
        return std::nullopt;
    }
    const types::Schema* schema = ctx.table_schema(s->table_name);
    if (schema == nullptr || p >= schema->columns.size()) return std::nullopt;
    planner::ScanPlan copy = *s;
    // Only the column itself is still read. A Project above needs no change: if it names column 3
    // over a scan that read 1 and 3, it still names 3 once the scan reads 3 alone.
    copy.projection = std::vector<std::uint64_t>{p};
    copy.distinct_column = schema->columns[p].name;
    if (project == nullptr) return LogicalPlan(std::move(copy));
    return LogicalPlan(planner::ProjectPlan{project->expressions, project->aliases, planner::box_plan(LogicalPlan(std::move(copy)))});
}

OperatorPtr bo_aggregate(planner::AggregatePlan agg, const BoCall& call, std::uint64_t depth) {
    // Computed arguments: a projection below the aggregate computes them, so it reads plain columns.
    LogicalPlan input = std::move(*agg.input);
    {
        const types::Schema in = input.output_schema();
        std::vector<PlanExpr> exprs;
        std::vector<std::optional<std::string>> names;
        // The input's columns come first and keep their positions, so group keys and plain
        // arguments stay valid above the new projection. Computed arguments are appended after
        // them.
        for (std::size_t i = 0; i < in.columns.size(); ++i) {
            exprs.push_back(PlanExpr::column(i));
            names.emplace_back(in.columns[i].name);
        }
        bool moved = false;
        for (std::size_t i = 0; i < agg.aggregates.size(); ++i) {
            planner::AggregateExpr& a = agg.aggregates[i];
            // Plain columns, `*` and calls without an argument have nothing to compute and stay as
            // they are.
            if (!a.arg || a.arg->is<PlanExpr::Column>() || a.arg->is<PlanExpr::Wildcard>()) continue;
            // The position is fixed before the append. Over an input of three columns, a computed
            // argument of the second call becomes column 3, named __aggregate_expr_1.
            const std::uint64_t at = exprs.size();
            exprs.push_back(std::move(*a.arg));
            names.emplace_back(fmt::format("__aggregate_expr_{}", i));
            a.arg = planner::box_expr(PlanExpr::column(at));
            moved = true;
        }
        // Added only when an argument moved. The Project hides the scan from the pruning and the
        // folding below, both of which look for a scan near the top of the input.
        if (moved) input = planner::ProjectPlan{std::move(exprs), std::move(names), planner::box_plan(std::move(input))};
    }
    // Taken before the input is changed and moved away below; the hash aggregate receives it along
    // with its child.
    types::Schema input_schema = input.output_schema();

    // Scan column pruning: the scan reads only the columns the aggregate needs.
    const planner::ScanPlan* under = input.as_if<LogicalPlan::Scan>();
    const auto* filter = input.as_if<LogicalPlan::Filter>();
    if (filter != nullptr) under = filter->input->as_if<LogicalPlan::Scan>();
    if (under != nullptr) {
        // A Filter that stays over the scan reads its own columns from the scan's output.
        std::vector<std::uint64_t> positions =
            filter != nullptr ? scan::scan_spec::distinct_columns(filter->predicate) : std::vector<std::uint64_t>{};
        // Turns false when a group key is not a plain column. The columns it reads are not
        // gathered, so pruning could take away one that it needs.
        bool plain = true;
        for (const PlanExpr& g : agg.group_by) {
            const auto* c = g.as_if<PlanExpr::Column>();
            if (c == nullptr) {
                plain = false;
                break;
            }
            positions.push_back(c->index);
        }
        for (const planner::AggregateExpr& a : agg.aggregates) {
            if (!plain) break;
            // A call without an argument counts rows, like `*`: it reads no column, yet later calls may.
            if (!a.arg) continue;
            if (const auto* c = a.arg->as_if<PlanExpr::Column>()) {
                positions.push_back(c->index);
            } else if (!a.arg->is<PlanExpr::Wildcard>()) {
                plain = false;
            }
        }
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
        // Grouping by column 5 and summing column 2 under a filter on column 2 gathers 5, 2 and 2,
        // which becomes 2, 5. An empty list, as for a lone COUNT(*) without a filter, names
        // nothing to read, and a full list would save nothing, so both leave the scan alone.
        if (plain && !positions.empty() && positions.size() < under->schema.columns.size()) {
            input = push_scan_projection(std::move(input), positions);
        }
    }

    agg.input = planner::box_plan(std::move(input));
    // Folding reads the stored table, so it is out when inputs are already loaded. It gets the
    // aggregate by const reference, and when it declines, the ordinary path below still finds the
    // plan whole.
    if (call.materialized == nullptr) {
        if (auto folded = try_folded_aggregate(agg, call.ctx)) return std::move(*folded);
    }
    OperatorPtr child = call.child(std::move(*agg.input), depth);
    return make_hash_aggregate(std::move(agg.group_by), std::move(agg.aggregates), std::move(agg.having),
                               std::move(input_schema), std::move(child), bo_storage(call.ctx));
}

// The left inputs' row estimates of the chain of joins being built, by the address of the input (which
// stays where it is while the joins above it are built), so that each join does not estimate the whole
// chain below it again: a chain of n joins would cost n walks of up to n joins. The first join of a chain
// fills it, each join below takes its own entry, and the first one takes out what is left once the chain
// is built.
thread_local std::unordered_map<const LogicalPlan*, std::uint64_t> t_bo_spine_rows;

// Returns the estimate for the join's left input. In ((a JOIN b) JOIN c) JOIN d, the top join
// walks the chain once, keeps the figure for its own left input and stores the one for a JOIN b,
// which the middle join then picks up. The lowest join's left input is no join, so it is estimated
// on the spot.
std::uint64_t bo_left_rows(const planner::JoinPlan& join, const ExecContext& ctx,
                           std::vector<const LogicalPlan*>& filled) {
    const LogicalPlan* left = join.left.get();
    if (const auto it = t_bo_spine_rows.find(left); it != t_bo_spine_rows.end()) {
        const std::uint64_t rows = it->second;
        // An entry serves one join, so it goes as soon as it is read.
        t_bo_spine_rows.erase(it);
        return rows;
    }
    std::uint64_t rows = 0;
    optimizer::join_order::estimate_left_spine_rows(*left, ctx, [&](const LogicalPlan& node, std::uint64_t n) {
        if (&node == left) {
            rows = n;
        } else if (node.is<LogicalPlan::Join>()) {
            // Noted before it is stored, so the walking join's cleanup also covers an insertion
            // that throws.
            filled.push_back(&node);
            t_bo_spine_rows[&node] = n;
        }
    });
    return rows;
}

OperatorPtr bo_join(planner::JoinPlan join, const BoCall& call, std::uint64_t depth) {
    std::optional<bool> build_left;
    std::vector<const LogicalPlan*> filled;
    // Runs when the build throws, too. A leftover entry would be keyed by a freed address, which a
    // later plan on this thread could reuse and so pick up a wrong estimate.
    const ScopeExit forget([&] {
        for (const LogicalPlan* p : filled) t_bo_spine_rows.erase(p);
    });
    if (join.join_type == planner::JoinType::Inner) {
        // Both estimates have to be made before the join is moved into make_join. A tie counts for
        // the left side: 100 against 100 gives true, 101 against 100 gives false. Other join types
        // pass no preference.
        build_left = bo_left_rows(join, call.ctx, filled) <= optimizer::join_order::estimate_rows(*join.right, call.ctx);
    }
    return make_join(std::move(join), call.input_builder(depth), bo_storage(call.ctx), build_left);
}

// The leading key of a top-N over `input` when it is a plain column of a scan under filters and projects
// only, which drop rows or pick columns but never reorder rows, so a row past the cut stays out whatever
// they do.
std::optional<BoTopNLead> bo_top_n_lead(const LogicalPlan& input, const std::vector<planner::SortKey>& keys,
                                        std::uint64_t k) {
    if (keys.empty()) return std::nullopt;
    const auto* c = keys.front().expr.as_if<PlanExpr::Column>();
    if (c == nullptr) return std::nullopt;
    // Followed downwards as a position: a key on output 0 of a Project that lists columns 4 and 1
    // becomes position 4 below it.
    std::uint64_t at = c->index;
    const LogicalPlan* node = &input;
    for (;;) {
        if (const auto* f = node->as_if<LogicalPlan::Filter>()) {
            node = f->input.get();
        } else if (const auto* p = node->as_if<LogicalPlan::Project>()) {
            const auto* source = at < p->expressions.size() ? p->expressions[at].as_if<PlanExpr::Column>() : nullptr;
            // A computed output has no single source column whose values the scan could compare,
            // so there is no lead.
            if (source == nullptr) return std::nullopt;
            at = source->index;
            node = p->input.get();
        } else {
            break;
        }
    }
    if (node->as_if<LogicalPlan::Scan>() == nullptr) return std::nullopt;
    const types::Schema out = node->output_schema();
    if (at >= out.columns.size()) return std::nullopt;
    // The cut starts out null; bo_scan creates it if the column's type supports one.
    return BoTopNLead{out.columns[at].name, keys.front().desc, k, nullptr};
}

// The case numbers are the positions of the alternatives in LogicalPlan's variant, as they are in
// profile_name, so reordering or inserting an alternative means changing both switches. In the
// cases that need the input's schema, it is read before the input is moved into the child.
OperatorPtr bo_node(LogicalPlan plan, const BoCall& call, std::optional<std::uint64_t> hint, std::uint64_t depth) {
    const ExecContext& ctx = call.ctx;
    switch (plan.node.index()) {
        case 0: return bo_scan(std::move(*plan.as_if<LogicalPlan::Scan>()), call, hint);
        case 1: {
            auto& f = *plan.as_if<LogicalPlan::Filter>();
            types::Schema schema = f.input->output_schema();
            return std::make_unique<ops::FilterExec>(std::move(schema), std::move(f.predicate),
                                                     call.child(std::move(*f.input), depth), ctx.subquery_registry);
        }
        case 2: {
            auto& p = *plan.as_if<LogicalPlan::Project>();
            types::Schema schema = p.input->output_schema();
            // A Project gives one row for each row it reads, so the hint stays true below it and
            // is passed on.
            OperatorPtr child = call.build(std::move(*p.input), hint, depth + 1);
            return std::make_unique<ops::ProjectExec>(std::move(p.expressions), std::move(p.aliases), std::move(schema),
                                                      std::move(child), ctx.subquery_registry);
        }
        case 3: return bo_aggregate(std::move(*plan.as_if<LogicalPlan::Aggregate>()), call, depth);
        case 4: {
            auto& s = *plan.as_if<LogicalPlan::Sort>();
            types::Schema schema = s.input->output_schema();
            LogicalPlan input = std::move(*s.input);
            // Only a scan takes the order; every other node passes it on or keeps the plan as it is.
            input = push_sort_order(std::move(input), s.sort_keys);
            // Asked before the plan moves into the child, as the answer is read from the plan. The
            // narrowing itself has to wait until the child exists and come before make_sort takes
            // the keys, the schema and the child.
            const auto narrowed = narrowed_scan_columns(input);
            OperatorPtr child = call.child(std::move(input), depth);
            if (narrowed) narrow_sort_input(s.sort_keys, schema, *narrowed, child);
            // The sort is built even when a scan accepted the order, so a pushed order never has
            // to be relied on for the result here.
            return make_sort(std::move(s.sort_keys), std::move(schema), std::move(child), bo_storage(ctx));
        }
        case 5: {
            auto& l = *plan.as_if<LogicalPlan::Limit>();
            // The input must also deliver the rows that the offset skips: limit 10 with offset 5
            // asks for 15. The sum saturates, since a wrapped one would turn a huge limit into a
            // tiny bound and lose rows.
            OperatorPtr child = call.build(std::move(*l.input), base::saturating_add(l.limit, l.offset), depth + 1);
            return std::make_unique<ops::LimitExec>(std::move(child), l.limit, l.offset);
        }
        case 6: return bo_join(std::move(*plan.as_if<LogicalPlan::Join>()), call, depth);
        case 7: {
            return make_semi_join(std::move(*plan.as_if<LogicalPlan::SemiJoin>()), call.input_builder(depth),
                                  bo_storage(ctx));
        }
        case 8: {
            auto& t = *plan.as_if<LogicalPlan::TopN>();
            const std::uint64_t k = base::saturating_add(t.limit, t.offset);
            types::Schema schema = t.input->output_schema();
            LogicalPlan input = std::move(*t.input);
            input = push_top_n(std::move(input), t.sort_keys, k);
            const auto narrowed = narrowed_scan_columns(input);
            // Set after the pushes and right before the child is built, from the input as the scan
            // will see it.
            t_bo_top_n_lead = bo_top_n_lead(input, t.sort_keys, k);
            // Clears the lead if building the child throws; otherwise the next scan built on this
            // thread could take a key that belongs to another query.
            const ScopeExit forget([] { t_bo_top_n_lead.reset(); });
            OperatorPtr child = call.child(std::move(input), depth);
            std::shared_ptr<scan::TopNCut> cut;
            // Still set only if the scan made a cut. The scan and the top-N then share that one
            // object.
            if (t_bo_top_n_lead) cut = std::move(t_bo_top_n_lead->cut);
            t_bo_top_n_lead.reset();
            if (narrowed) narrow_sort_input(t.sort_keys, schema, *narrowed, child);
            return make_top_n(std::move(t.sort_keys), std::move(schema), std::move(child), t.limit, t.offset,
                              bo_storage(ctx), std::move(cut));
        }
        case 9: {
            auto& d = *plan.as_if<LogicalPlan::Distinct>();
            LogicalPlan input = std::move(*d.input);
            if (call.materialized == nullptr) {
                // The pushdown only reduces what the scan reads; the Distinct operator is built
                // above it either way.
                if (auto pushed = bo_distinct_pushdown(input, ctx)) input = std::move(*pushed);
            }
            return make_distinct(call.child(std::move(input), depth), bo_storage(ctx));
        }
        case 10: {
            auto& w = *plan.as_if<LogicalPlan::Window>();
            types::Schema schema = w.input->output_schema();
            OperatorPtr child = call.child(std::move(*w.input), depth);
            return make_window(std::move(w.funcs), std::move(schema), std::move(child), bo_storage(ctx));
        }
        default:
            return empty_scan();
    }
}

}  // namespace

// Has to be called while the plan is still whole, because a scan's name and a join's type are read
// from the node. The numbering is that of bo_node.
std::string profile_name(const LogicalPlan& plan) {
    switch (plan.node.index()) {
        case 0: return fmt::format("Scan {}", plan.as_if<LogicalPlan::Scan>()->table_name);
        case 1: return "Filter";
        case 2: return "Project";
        case 3: return "Aggregate";
        case 4: return "Sort";
        case 5: return "Limit";
        case 6: return fmt::format("Join {}", parser::variant_name(plan.as_if<LogicalPlan::Join>()->join_type));
        case 7: return plan.as_if<LogicalPlan::SemiJoin>()->is_anti ? "AntiJoin" : "SemiJoin";
        case 8: return "TopN";
        case 9: return "Distinct";
        case 10: return "Window";
        default: return "Empty";
    }
}

OperatorPtr build_operator(LogicalPlan plan, const ExecContext& ctx, std::optional<std::uint64_t> row_limit_hint,
                           const MaterializedInputs* materialized_inputs, const InputLoadStats* input_load_stats,
                           const std::shared_ptr<common::QueryProfile>& profile, std::uint64_t depth) {
    // The build recurses once per plan level, so the stack is checked on each entry.
    planner::check_walk_stack();
    std::optional<common::OperatorProfileHandle> handle;
    if (profile) {
        const std::uint64_t estimate = optimizer::join_order::estimate_rows(plan, ctx);
        // Registered before bo_node moves the plan away and before the inputs are built, so a
        // parent comes ahead of its inputs in the profile, each with its depth.
        handle = profile->register_operator(depth, profile_name(plan), estimate);
        const auto* scan = plan.as_if<LogicalPlan::Scan>();
        // A loaded table was read before this tree existed, so its loading time and size are
        // credited to the scan here; the operator's own run would not show them.
        if (scan != nullptr && input_load_stats != nullptr && !input_load_stats->empty()) {
            if (const auto it = input_load_stats->find(scan->table_name); it != input_load_stats->end()) {
                handle->record_elapsed(common::ProfileDuration::from(it->second.elapsed));
                handle->record_peak_memory(it->second.bytes);
            }
        }
    }
    const BoCall call{ctx, materialized_inputs, input_load_stats, profile};
    OperatorPtr op = bo_node(std::move(plan), call, row_limit_hint, depth);
    // Without a profile the operator is returned bare, and running it costs no wrapper.
    if (!handle) return op;
    return std::make_unique<ops::ProfiledOperator>(std::move(*handle), std::move(op));
}

OperatorPtr build_pipeline(LogicalPlan plan, const ExecContext& ctx) {
    // Joins are reordered once, over the whole plan, before any operator exists. The tree then
    // starts at depth 0 without a hint, loaded inputs or a profile.
    return build_operator(reorder_joins(std::move(plan), ctx), ctx, std::nullopt, nullptr, nullptr, nullptr, 0);
}

// ---- rewrites

namespace {

// Whether every key is one of the scan's columns: the only order a scan reads.
bool bo_scan_reads_order(const planner::ScanPlan& scan, const std::vector<planner::SortKey>& keys) {
    for (const planner::SortKey& key : keys) {
        const auto* c = key.expr.as_if<PlanExpr::Column>();
        if (c == nullptr || c->index >= scan.schema.columns.size()) return false;
    }
    return true;
}

// A Project's keys name its outputs: they pass below it only as the plain input columns those outputs are.
std::optional<std::vector<planner::SortKey>> bo_keys_below(const planner::ProjectPlan& project,
                                                           const std::vector<planner::SortKey>& keys) {
    // Over a Project that lists columns 3 and 1, a descending key on output 1 becomes a descending
    // key on column 1. A single key without a plain source column gives up the whole list, as the
    // remaining keys would describe a different order.
    std::vector<planner::SortKey> below;
    for (const planner::SortKey& key : keys) {
        const auto* c = key.expr.as_if<PlanExpr::Column>();
        if (c == nullptr || c->index >= project.expressions.size()) return std::nullopt;
        const auto* source = project.expressions[c->index].as_if<PlanExpr::Column>();
        if (source == nullptr) return std::nullopt;
        below.push_back(planner::SortKey{PlanExpr::column(source->index), key.desc});
    }
    return below;
}

}  // namespace

LogicalPlan push_sort_order(LogicalPlan plan, const std::vector<planner::SortKey>& keys) {
    planner::check_walk_stack();
    if (auto* s = plan.as_if<LogicalPlan::Scan>()) {
        // An order that is already there is kept, and keys the scan cannot read leave it
        // untouched. Neither case is an error, because the caller sorts anyway.
        if (!s->pushed_order && bo_scan_reads_order(*s, keys)) s->pushed_order = keys;
    } else if (auto* f = plan.as_if<LogicalPlan::Filter>()) {
        *f->input = push_sort_order(std::move(*f->input), keys);
    } else if (auto* p = plan.as_if<LogicalPlan::Project>()) {
        // When the keys cannot be translated, the input below stays as it was.
        if (auto below = bo_keys_below(*p, keys)) *p->input = push_sort_order(std::move(*p->input), *below);
    } else if (auto* l = plan.as_if<LogicalPlan::Limit>()) {
        *l->input = push_sort_order(std::move(*l->input), keys);
    }
    return plan;
}

// A scan that keeps a bound cuts its rows by the order it was given, so the bound goes down only with an
// order the scan reads exactly; a Limit hands on rows after its offset, so the scan keeps that many more.
LogicalPlan push_top_n(LogicalPlan plan, const std::vector<planner::SortKey>& keys, std::uint64_t k) {
    planner::check_walk_stack();
    // A Filter is not passed, unlike in push_sort_order: with a bound of 10, the scan could keep
    // ten rows that the filter then drops, while the eleventh would have passed.
    if (auto* s = plan.as_if<LogicalPlan::Scan>()) {
        if (!bo_scan_reads_order(*s, keys)) return plan;
        // Replaces an earlier order, which push_sort_order would keep, because the bound set
        // beside it cuts by exactly these keys.
        s->pushed_order = keys;
        // The smaller bound holds: an existing limit of 20 with a `k` of 15 gives 15.
        s->pushed_limit = s->pushed_limit ? std::min(*s->pushed_limit, k) : k;
    } else if (auto* p = plan.as_if<LogicalPlan::Project>()) {
        if (auto below = bo_keys_below(*p, keys)) *p->input = push_top_n(std::move(*p->input), *below, k);
    } else if (auto* l = plan.as_if<LogicalPlan::Limit>()) {
        *l->input = push_top_n(std::move(*l->input), keys, base::saturating_add(k, l->offset));
    }
    return plan;
}

// The positions must already include the columns of a Filter on the way, as they do in
// bo_aggregate, since that Filter reads from the narrowed scan. Nodes other than Filter and Scan
// end the descent.
LogicalPlan push_scan_projection(LogicalPlan plan, const std::vector<std::uint64_t>& positions) {
    if (auto* s = plan.as_if<LogicalPlan::Scan>()) {
        // A projection that is already set stays, even if it is wider than `positions`.
        if (!s->projection) s->projection = positions;
    } else if (auto* f = plan.as_if<LogicalPlan::Filter>()) {
        *f->input = push_scan_projection(std::move(*f->input), positions);
    }
    return plan;
}

// Declines with no value and leaves the plan unchanged, so the caller can go on to the hash
// aggregate. HAVING, computed group keys, DISTINCT calls and calls without an argument are all
// declined.
std::optional<OperatorPtr> try_folded_aggregate(const planner::AggregatePlan& aggregate, const ExecContext& ctx) {
    if (aggregate.having) return std::nullopt;
    for (const PlanExpr& g : aggregate.group_by) {
        if (!g.is<PlanExpr::Column>()) return std::nullopt;
    }
    for (const planner::AggregateExpr& a : aggregate.aggregates) {
        if (a.distinct || !a.arg || !(a.arg->is<PlanExpr::Column>() || a.arg->is<PlanExpr::Wildcard>())) {
            return std::nullopt;
        }
    }
    // The scan has to be the direct input. A Filter that stayed in between, or the projection
    // bo_aggregate adds for computed arguments, rules the folding out.
    const planner::ScanPlan* scan = aggregate.input->as_if<LogicalPlan::Scan>();
    if (scan == nullptr) return std::nullopt;
    const BoScanParts parts = bo_find_scan_parts(*scan, ctx);
    // A missing part is no error here: the ordinary path that follows meets the same gap and
    // throws with a message naming it.
    if (!parts.complete() || !ctx.storage_context) return std::nullopt;
    // The scan, keys and calls are read through the const plan and not moved out of it. The
    // input's schema is the one after pruning.
    return std::make_unique<ops::FoldedAggregateExec>(bo_scan_spec(*scan, parts), ctx.scan_storage(), *parts.meta,
                                                      parts.ref->database,
                                                      aggregate.group_by, aggregate.aggregates,
                                                      aggregate.input->output_schema(), storage::spill::SpillPlace{bo_storage(ctx)});
}

}  // namespace korvel::sql::execution::query::select_exec

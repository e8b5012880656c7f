/*
 * Walks a logical plan and tries to replace correlated subqueries in its Filters by joins. Each
 * Filter's input is rewritten first, then its conjuncts are taken one by one; a successful rewrite
 * wraps the plan built so far, and what is left over ends up in a Filter on top. The subquery side
 * is planned from its statement against snapshot schemas, optimised, and its scans renamed to
 * names of their own. The context carries the source down and gathers the snapshot batches under
 * those names, and decorrelate_plan hands them back together with the plan.
 */
#include "sql/optimizer/decorrelate/decorrelate.h"

#include <optional>
#include <variant>

#include <fmt/format.h>

#include "base/error.h"
#include "sql/optimizer/decorrelate/analysis.h"
#include "sql/optimizer/decorrelate/rewrites.h"
#include "sql/optimizer/optimizer.h"
#include "sql/optimizer/predicate_pushdown.h"
#include "sql/optimizer/rule_util.h"
#include "sql/parser/statement.h"
#include "sql/planner/select.h"

namespace korvel::sql::optimizer::decorrelate {

using planner::CorrelatedKind;
using planner::CorrelatedSubqueryPlan;
using planner::LogicalPlan;
using planner::PlanExpr;
using types::ColumnDef;
using P = LogicalPlan;

namespace {

// Matches a correlated subquery of whatever kind, but only as the conjunct itself, not deeper
// inside it.
const CorrelatedSubqueryPlan* dd_payload(const PlanExpr& e) {
    const auto* c = e.as_if<PlanExpr::CorrelatedSubquery>();
    return c != nullptr && c->subquery ? c->subquery.get() : nullptr;
}

bool dd_is_exists_or_in(const CorrelatedSubqueryPlan& s) {
    return !std::holds_alternative<CorrelatedKind::Scalar>(s.kind.value);
}

// NOT EXISTS as written stays a NOT over a plain EXISTS.
const CorrelatedKind::Exists* dd_exists_under_not(const PlanExpr& conjunct) {
    const auto* n = conjunct.as_if<PlanExpr::Not>();
    const CorrelatedSubqueryPlan* s = n != nullptr && n->expr ? dd_payload(*n->expr) : nullptr;
    return s != nullptr ? std::get_if<CorrelatedKind::Exists>(&s->kind.value) : nullptr;
}

// That EXISTS with its flag turned, so that it can become the anti join; none for anything else.
std::optional<PlanExpr> dd_turned_exists(const PlanExpr& conjunct) {
    const CorrelatedKind::Exists* exists = dd_exists_under_not(conjunct);
    if (exists == nullptr) return std::nullopt;
    // The payload is copied because the conjunct must survive unchanged in case the rewrite fails.
    // The NOT is dropped and the flag takes its place: NOT over a plain EXISTS becomes an EXISTS
    // with negated set.
    CorrelatedSubqueryPlan turned = *dd_payload(*conjunct.as_if<PlanExpr::Not>()->expr);
    turned.kind.value = CorrelatedKind::Exists{!exists->negated};
    return PlanExpr(PlanExpr::CorrelatedSubquery{planner::make_box<CorrelatedSubqueryPlan>(std::move(turned))});
}

bool dd_triggers(const PlanExpr& conjunct) {
    return dd_payload(conjunct) != nullptr || dd_exists_under_not(conjunct) != nullptr ||
           collect_scalar_subqueries(conjunct).size() == 1;
}

// Whether the rows reaching the Filter are still the FROM clause's, which the subquery's parameters number:
// a HAVING's Filter stands over the aggregate's output, where those positions mean other columns.
bool dd_over_from_columns(const LogicalPlan& plan) {
    // Follows single inputs downwards until a node settles the question; a Filter over a Sort over
    // a Scan gives true, one over an Aggregate false. A node with no input to follow counts as
    // false.
    for (const LogicalPlan* node = &plan;;) {
        if (node->is<P::Scan>() || node->is<P::Join>() || node->is<P::SemiJoin>()) return true;
        if (node->is<P::Project>() || node->is<P::Aggregate>() || node->is<P::Window>()) return false;
        const planner::Box<LogicalPlan>* in = optimizer::detail::unary_input(*node);
        if (in == nullptr || !*in) return false;
        node = in->get();
    }
}

void dd_visit_child(planner::Box<LogicalPlan>& child, DecorrelateContext& context) {
    if (child) *child = decorrelate_node(std::move(*child), context);
}

void dd_rename_child(planner::Box<LogicalPlan>& child, std::uint64_t id, DecorrelateContext& context) {
    if (child) *child = rename_correlated_scans(std::move(*child), id, context);
}

}  // namespace

// The id keeps snapshots of one table apart when several subqueries read it: id 3 and table t give
// __corr_3__t.
std::string correlated_table_name(std::uint64_t id, const std::string& table) {
    return fmt::format("__corr_{}__{}", id, table);
}

Decorrelated decorrelate_plan(LogicalPlan plan, const DecorrelationSource* source) {
    DecorrelateContext context{source, {}};
    LogicalPlan out = decorrelate_node(std::move(plan), context);
    // context.inputs may be moved out only after decorrelate_node has returned, since the walk is
    // what fills it.
    return Decorrelated{std::move(out), std::move(context.inputs)};
}

LogicalPlan decorrelate_node(LogicalPlan plan, DecorrelateContext& context) {
    planner::check_walk_stack();
    if (auto* f = plan.as_if<P::Filter>()) {
        // A Filter without an input is treated as standing over an Empty plan.
        LogicalPlan input = f->input ? std::move(*f->input) : LogicalPlan(planner::EmptyPlan{});
        return rewrite_correlated_filter(std::move(input), std::move(f->predicate), context);
    }
    plan.visit([&context](auto& n) {
        using N = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<N, P::Join> || std::is_same_v<N, P::SemiJoin>) {
            dd_visit_child(n.left, context);
            dd_visit_child(n.right, context);
        } else if constexpr (std::is_same_v<N, P::Project> || std::is_same_v<N, P::Aggregate> ||
                             std::is_same_v<N, P::Sort> || std::is_same_v<N, P::Limit> ||
                             std::is_same_v<N, P::TopN> || std::is_same_v<N, P::Distinct> ||
                             std::is_same_v<N, P::Window>) {
            dd_visit_child(n.input, context);
        } else {
            // A node type not named in this chain stops the build, so its inputs cannot be skipped
            // unnoticed.
            static_assert(std::is_same_v<N, P::Scan> || std::is_same_v<N, P::Empty> || std::is_same_v<N, P::Filter>,
                          "a new plan node: say here which inputs decorrelation visits");
        }
    });
    return plan;
}

LogicalPlan rewrite_correlated_filter(LogicalPlan input, PlanExpr predicate, DecorrelateContext& context) {
    LogicalPlan current = decorrelate_node(std::move(input), context);
    std::vector<PlanExpr> conjuncts = PlanExpr::split_conjuncts(predicate);
    bool candidate = false;
    for (const PlanExpr& c : conjuncts) candidate = candidate || dd_triggers(c);
    // With nothing to try, the predicate goes back as it was instead of being joined again from
    // its conjuncts.
    if (!candidate) return planner::FilterPlan{std::move(predicate), planner::box_plan(std::move(current))};

    // Below a Window or an Empty node the columns are unknown and nothing can be rewritten.
    std::optional<std::vector<ColumnDef>> columns;
    if (dd_over_from_columns(current)) columns = plan_columns(current);
    // Kept conjuncts are evaluated above every join added in this loop, even by later conjuncts,
    // so the rewrites must leave the existing columns at their positions.
    std::vector<PlanExpr> kept;
    for (PlanExpr& conjunct : conjuncts) {
        if (const CorrelatedSubqueryPlan* s = dd_payload(conjunct); s != nullptr && dd_is_exists_or_in(*s)) {
            // `columns` is not updated after this rewrite, so the joined plan has to output the
            // same columns as before. When the result is absent, `current` must still be intact,
            // as the loop goes on using it.
            if (auto joined = rewrite_exists_in(current, columns, conjunct, context)) {
                current = std::move(*joined);
            } else {
                kept.push_back(std::move(conjunct));
            }
            continue;
        }
        if (std::optional<PlanExpr> turned = dd_turned_exists(conjunct)) {
            if (auto joined = rewrite_exists_in(current, columns, *turned, context)) {
                current = std::move(*joined);
            } else {
                kept.push_back(std::move(conjunct));
            }
            continue;
        }
        const std::vector<const CorrelatedSubqueryPlan*> scalars = collect_scalar_subqueries(conjunct);
        if (scalars.size() == 1) {
            if (auto r = rewrite_scalar_aggregate(current, columns, conjunct, *scalars.front(), context)) {
                // The subquery's value now comes from the new plan, but the condition around it
                // still has to be checked, so the rewritten conjunct is kept. Later conjuncts need
                // the column list that belongs to this plan.
                current = std::move(r->plan);
                columns = std::move(r->columns);
                kept.push_back(std::move(r->conjunct));
                continue;
            }
        }
        kept.push_back(std::move(conjunct));
    }
    std::optional<PlanExpr> rest = optimizer::predicate_pushdown::conjoin(std::move(kept));
    // When every conjunct became a join nothing is left to test, and no Filter is added.
    if (!rest) return current;
    return planner::FilterPlan{std::move(*rest), planner::box_plan(std::move(current))};
}

LogicalPlan rename_correlated_scans(LogicalPlan plan, std::uint64_t id, DecorrelateContext& context) {
    planner::check_walk_stack();
    if (auto* scan = plan.as_if<P::Scan>()) {
        std::optional<DecorrelationSource::Batches> batches;
        // The snapshot is looked up under the original table name, so this has to happen before
        // the scan is renamed.
        if (context.source != nullptr) batches = context.source->snapshot_batches(id, scan->table_name);
        std::string name = correlated_table_name(id, scan->table_name);
        // Two scans of one table under the same id share a name, and the later entry replaces the
        // earlier. Without batches the scan is renamed all the same, but no input is recorded for
        // it.
        if (batches) context.inputs.insert_or_assign(name, std::move(*batches));
        scan->table_name = std::move(name);
        return plan;
    }
    plan.visit([id, &context](auto& n) {
        using N = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<N, P::Join> || std::is_same_v<N, P::SemiJoin>) {
            dd_rename_child(n.left, id, context);
            dd_rename_child(n.right, id, context);
        } else if constexpr (std::is_same_v<N, P::Scan> || std::is_same_v<N, P::Empty>) {
            // a Scan was renamed above; Empty reads nothing
        } else {
            // Other nodes are expected to have a single `input`; a new node type without one does
            // not compile here.
            dd_rename_child(n.input, id, context);
        }
    });
    return plan;
}

// ---- shared by the rewrites

std::optional<planner::TableSchemaMap> snapshot_schemas(const DecorrelateContext& context, std::uint64_t id) {
    // Without a source there are no schemas to plan a rewritten subquery against.
    if (context.source == nullptr) return std::nullopt;
    return context.source->snapshot_schemas(id);
}

// Renaming comes last because the statement is planned with the table names it was written with.
// Only planning is inside the try block, so an error thrown by optimize() reaches the caller.
std::optional<LogicalPlan> plan_rewritten_subquery(const parser::Statement& statement,
                                                   const planner::TableSchemaMap& schemas, std::uint64_t id,
                                                   DecorrelateContext& context) {
    std::optional<LogicalPlan> planned;
    try {
        planned.emplace(planner::plan_select(statement, planner::PlanContext{&schemas}));
    } catch (const common::DbError&) {
        // The per-row runtime plans the same statement and reports what is wrong with it.
        return std::nullopt;
    }
    LogicalPlan optimised = optimizer::optimize(std::move(*planned));
    return rename_correlated_scans(std::move(optimised), id, context);
}

// Finds an equal expression or appends a new one, so repeated expressions share a position: with
// [a, b], b gives 1, while c is appended and gives 2. Positions handed out earlier stay valid
// because the list only grows at its end.
std::size_t position_in_group(std::vector<parser::Expr>& list, const parser::Expr& e) {
    for (std::size_t g = 0; g < list.size(); ++g) {
        if (list[g] == e) return g;
    }
    list.push_back(e);
    return list.size() - 1;
}

}  // namespace korvel::sql::optimizer::decorrelate

/*
 * Copies an expression and rewrites the copy from the top down, mapping column positions by
 * definition and then by name, and replacing aggregate calls whose output the batch already holds.
 */
#include "sql/execution/filter/rebind_expr.h"

#include "base/ascii.h"
#include "sql/planner/aggregate_output.h"

namespace korvel::sql::execution::filter {

using planner::PlanExpr;

namespace {

std::uint64_t rb_position(std::uint64_t p, const types::Schema& bound, const types::RecordBatch& batch) {
    if (p >= bound.columns.size()) return p;
    const types::ColumnDef& d = bound.columns[p];
    const auto& defs = batch.schema().columns;
    // The position is tried before the name, so of two columns sharing a name each keeps its own.
    // Bound (a, b) against batch (b, a) moves position 0 to 1.
    if (p < defs.size() && defs[p] == d) return p;
    const std::optional<std::size_t> q = types::Schema::column_index(defs, d.name);
    return q ? *q : p;
}

void rb_into(PlanExpr& e, const types::Schema& bound, const types::RecordBatch& batch) {
    planner::check_walk_stack();
    if (auto* c = e.as_if<PlanExpr::Column>()) {
        c->index = rb_position(c->index, bound, batch);
        return;
    }
    if (auto* a = e.as_if<PlanExpr::Aggregate>()) {
        // The name must be taken before the children are rebound, because the argument's positions
        // still refer to the bound schema.
        const std::string name = planner::output_column(*a, bound).name;
        const auto& defs = batch.schema().columns;
        for (std::size_t k = 0; k < defs.size(); ++k) {
            if (common::ascii_iequals(defs[k].name, name)) {
                e = PlanExpr::column(k);
                return;
            }
        }
    }
    if (auto* s = e.as_if<PlanExpr::CorrelatedSubquery>(); s && s->subquery) {
        // Only the parameter positions move here; the left operand is reached as a child below.
        for (auto& [outer, position] : s->subquery->params) position = rb_position(position, bound, batch);
    }
    e.for_each_child([&](PlanExpr& child) { rb_into(child, bound, batch); });
}

}  // namespace

PlanExpr rebind_expr(const PlanExpr& e, const types::Schema& bound, const types::RecordBatch& batch) {
    PlanExpr out = e;
    rb_into(out, bound, batch);
    return out;
}

}  // namespace korvel::sql::execution::filter

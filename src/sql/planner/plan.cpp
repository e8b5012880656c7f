#include "sql/planner/plan.h"

#include "sql/parser/statement.h"

namespace korvel::sql::planner {

PlanExpr::PlanExpr(const PlanExpr& o) : node(o.node) {}
PlanExpr::PlanExpr(PlanExpr&& o) noexcept : node(std::move(o.node)) {}
PlanExpr& PlanExpr::operator=(const PlanExpr& o) {
    // Through a copy: `o` may be a child of this node.
    if (this != &o) {
        Node copy(o.node);
        node = std::move(copy);
    }
    return *this;
}
PlanExpr& PlanExpr::operator=(PlanExpr&& o) noexcept {
    if (this != &o) {
        Node taken(std::move(o.node));
        node = std::move(taken);
    }
    return *this;
}
PlanExpr::~PlanExpr() = default;

bool operator==(const PlanExpr& a, const PlanExpr& b) { return a.node == b.node; }

PlanExpr PlanExpr::column(std::uint64_t index) { return Column{index}; }
PlanExpr PlanExpr::literal(types::ScalarValue value) { return Literal{std::move(value)}; }
PlanExpr PlanExpr::binary(PlanExpr left, BinaryOperator op, PlanExpr right) {
    return BinaryOp{box_expr(std::move(left)), op, box_expr(std::move(right))};
}

CorrelatedSubqueryPlan::CorrelatedSubqueryPlan() = default;
CorrelatedSubqueryPlan::CorrelatedSubqueryPlan(const CorrelatedSubqueryPlan& o) = default;
CorrelatedSubqueryPlan::CorrelatedSubqueryPlan(CorrelatedSubqueryPlan&& o) noexcept = default;
CorrelatedSubqueryPlan& CorrelatedSubqueryPlan::operator=(const CorrelatedSubqueryPlan& o) = default;
CorrelatedSubqueryPlan& CorrelatedSubqueryPlan::operator=(CorrelatedSubqueryPlan&& o) noexcept = default;
CorrelatedSubqueryPlan::~CorrelatedSubqueryPlan() = default;

bool operator==(const CorrelatedSubqueryPlan& a, const CorrelatedSubqueryPlan& b) {
    return a.id == b.id && a.kind == b.kind && a.lhs == b.lhs && a.stmt == b.stmt && a.conjuncts == b.conjuncts &&
           a.params == b.params && a.result_type == b.result_type;
}

LogicalPlan::LogicalPlan(const LogicalPlan& o) : node(o.node) {}
LogicalPlan::LogicalPlan(LogicalPlan&& o) noexcept : node(std::move(o.node)) {}
LogicalPlan& LogicalPlan::operator=(const LogicalPlan& o) {
    if (this != &o) {
        Node copy(o.node);
        node = std::move(copy);
    }
    return *this;
}
LogicalPlan& LogicalPlan::operator=(LogicalPlan&& o) noexcept {
    if (this != &o) {
        Node taken(std::move(o.node));
        node = std::move(taken);
    }
    return *this;
}
LogicalPlan::~LogicalPlan() = default;

bool operator==(const LogicalPlan& a, const LogicalPlan& b) { return a.node == b.node; }

Box<LogicalPlan> box_plan(LogicalPlan plan) { return make_box<LogicalPlan>(std::move(plan)); }
Box<PlanExpr> box_expr(PlanExpr expr) { return make_box<PlanExpr>(std::move(expr)); }

PlanExpr true_literal() { return PlanExpr::literal(types::ScalarValue::boolean(true)); }

}  // namespace korvel::sql::planner

#include "sql/planner/plan.h"

#include <algorithm>

#include "base/error.h"
#include "sql/parser/parser.h"
#include "sql/parser/statement.h"

namespace korvel::sql::planner {

namespace {

// Where a thread's stack runs low, the rest of a tree is released in a loop rather than by recursion:
// each node gives its children up to these lists, and is released after them with none left.
struct Detached {
    std::vector<PlanExpr> exprs;
    std::vector<LogicalPlan> plans;

    void take(Box<PlanExpr>& b) {
        if (b) {
            exprs.push_back(std::move(*b));
            b.reset();
        }
    }
    void take(std::optional<PlanExpr>& e) {
        if (e) {
            exprs.push_back(std::move(*e));
            e.reset();
        }
    }
    void take(std::vector<PlanExpr>& v) {
        for (PlanExpr& e : v) exprs.push_back(std::move(e));
        v.clear();
    }
    void take(std::vector<SortKey>& keys) {
        for (SortKey& k : keys) exprs.push_back(std::move(k.expr));
        keys.clear();
    }
    void take(Box<LogicalPlan>& b) {
        if (b) {
            plans.push_back(std::move(*b));
            b.reset();
        }
    }
    // A condition or predicate held by value: what it holds goes, the node itself stays behind.
    void take_children(PlanExpr& e);
    void take_children(LogicalPlan& p);

    void release_all() {
        while (!exprs.empty() || !plans.empty()) {
            if (!exprs.empty()) {
                PlanExpr last = std::move(exprs.back());
                exprs.pop_back();
                take_children(last);
            } else {
                LogicalPlan last = std::move(plans.back());
                plans.pop_back();
                take_children(last);
            }
        }
    }
};

void Detached::take_children(PlanExpr& e) {
    using E = PlanExpr;
    // A child moved out leaves a node without children behind, released without recursion.
    e.for_each_child([this](PlanExpr& c) { exprs.push_back(std::move(c)); });
    if (auto* s = e.as_if<E::ScalarSubquery>()) {
        take(s->plan);
    } else if (auto* s = e.as_if<E::ExistsSubquery>()) {
        take(s->plan);
    } else if (auto* s = e.as_if<E::InSubquery>()) {
        take(s->subquery);
    }
}

void Detached::take_children(LogicalPlan& p) {
    using P = LogicalPlan;
    if (auto* s = p.as_if<P::Scan>()) {
        take(s->pushed_filter);
        if (s->pushed_order) take(*s->pushed_order);
    } else if (auto* f = p.as_if<P::Filter>()) {
        take_children(f->predicate);
        take(f->input);
    } else if (auto* pr = p.as_if<P::Project>()) {
        take(pr->expressions);
        take(pr->input);
    } else if (auto* a = p.as_if<P::Aggregate>()) {
        take(a->group_by);
        for (auto& agg : a->aggregates) take(agg.arg);
        take(a->input);
        take(a->having);
    } else if (auto* s = p.as_if<P::Sort>()) {
        take(s->sort_keys);
        take(s->input);
    } else if (auto* l = p.as_if<P::Limit>()) {
        take(l->input);
    } else if (auto* j = p.as_if<P::Join>()) {
        take(j->left);
        take(j->right);
        take_children(j->condition);
    } else if (auto* j = p.as_if<P::SemiJoin>()) {
        take(j->left);
        take(j->right);
        take_children(j->condition);
    } else if (auto* t = p.as_if<P::TopN>()) {
        take(t->sort_keys);
        take(t->input);
    } else if (auto* d = p.as_if<P::Distinct>()) {
        take(d->input);
    } else if (auto* w = p.as_if<P::Window>()) {
        for (auto& f : w->funcs) {
            take(f.partition_by);
            take(f.order_by);
        }
        take(w->input);
    }
}

// Apart from the destructors, so that their frames, which a deep tree repeats, stay small.
template <class Node>
[[gnu::noinline]] void release_in_a_loop(Node& n) {
    Detached rest;
    rest.take_children(n);
    rest.release_all();
}

}  // namespace

// A literal is its value and a DECIMAL value's scale.
static_assert(sizeof(PlanExpr) <= sizeof(types::ScalarValue) + 16, "a node is as small as a literal");
static_assert(sizeof(LogicalPlan) <= sizeof(JoinPlan) + 8, "a plan node is as small as a join");

// A copy recurses through the tree; on a thread whose stack runs low it fails like the parser would.
PlanExpr::PlanExpr(const PlanExpr& o) : node((check_walk_stack(), o.node)) {}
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
PlanExpr::~PlanExpr() {
    // The members release the children recursively, which costs little stack per level; only where this
    // thread's stack runs low does the rest of the tree go in a loop instead.
    if (node.index() <= 1 || !platform::stack_nearly_exhausted()) return;  // columns and literals are leaves
    release_in_a_loop(*this);
}

bool operator==(const PlanExpr& a, const PlanExpr& b) {
    check_walk_stack();
    return a.node == b.node;
}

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
           a.params == b.params && a.result_type == b.result_type && a.result_scale == b.result_scale;
}

SchemaSlice::SchemaSlice(types::Schema schema)
    : owner_(std::make_shared<const types::Schema>(std::move(schema))), columns_(owner_->columns) {}

SchemaSlice::SchemaSlice(std::shared_ptr<const types::Schema> owner, std::size_t begin, std::size_t end)
    : owner_(std::move(owner)) {
    if (!owner_ || begin > end || end > owner_->columns.size()) throw InternalFault("schema slice past its schema");
    columns_ = std::span<const types::ColumnDef>(owner_->columns).subspan(begin, end - begin);
}

SchemaSlice SchemaSlice::slice(std::size_t begin, std::size_t end) const {
    if (begin > end || end > columns_.size()) throw InternalFault("schema slice past its schema");
    SchemaSlice out;
    out.owner_ = owner_;
    out.columns_ = columns_.subspan(begin, end - begin);
    return out;
}

types::Schema SchemaSlice::to_schema() const {
    types::Schema out;
    out.columns.assign(columns_.begin(), columns_.end());
    return out;
}

bool operator==(const SchemaSlice& a, const SchemaSlice& b) {
    return std::equal(a.columns_.begin(), a.columns_.end(), b.columns_.begin(), b.columns_.end());
}

bool operator==(const SchemaSlice& a, const types::Schema& b) {
    return std::equal(a.columns_.begin(), a.columns_.end(), b.columns.begin(), b.columns.end());
}

LogicalPlan::LogicalPlan(const LogicalPlan& o) : node((check_walk_stack(), o.node)) {}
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
LogicalPlan::~LogicalPlan() {
    if (!platform::stack_nearly_exhausted()) return;  // see ~PlanExpr
    release_in_a_loop(*this);
}

bool operator==(const LogicalPlan& a, const LogicalPlan& b) {
    check_walk_stack();
    return a.node == b.node;
}

Box<LogicalPlan> box_plan(LogicalPlan plan) { return make_box<LogicalPlan>(std::move(plan)); }
Box<PlanExpr> box_expr(PlanExpr expr) { return make_box<PlanExpr>(std::move(expr)); }

std::optional<PlanExpr> conjoin_conjuncts(std::vector<PlanExpr> list) {
    if (list.empty()) return std::nullopt;
    if (list.size() <= parser::kMaxNesting) {
        PlanExpr acc = std::move(list.front());
        for (std::size_t i = 1; i < list.size(); ++i) acc = PlanExpr::binary(std::move(acc), BinaryOperator::And, std::move(list[i]));
        return acc;
    }
    // Neighbours pair up level by level: the leaves keep the list's order.
    while (list.size() > 1) {
        std::vector<PlanExpr> up;
        up.reserve(list.size() / 2 + 1);
        for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
            up.push_back(PlanExpr::binary(std::move(list[i]), BinaryOperator::And, std::move(list[i + 1])));
        }
        if (list.size() % 2 != 0) up.push_back(std::move(list.back()));
        list = std::move(up);
    }
    return std::move(list.front());
}

PlanExpr true_literal() { return PlanExpr::literal(types::ScalarValue::boolean(true)); }

}  // namespace korvel::sql::planner

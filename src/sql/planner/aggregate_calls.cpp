#include "sql/planner/aggregate_calls.h"

#include <optional>
#include <string_view>
#include <variant>

#include "sql/parser/token.h"
#include "sql/planner/expr.h"

namespace korvel::sql::planner {

using parser::Expr;

namespace {

// Walks one expression in collection order; with `out` absent it only answers whether a call exists.
class AggregateCallWalk {
public:
    explicit AggregateCallWalk(std::vector<CollectedAggregate>* out) : out_(out) {}

    // True once a call was met and the walk may stop (only when nothing is collected).
    bool walk(const Expr& e) {
        parser::check_copy_stack();
        return e.visit([this](const auto& n) { return visit(n); });
    }

private:
    bool opt(const parser::Box<Expr>& b) { return b && walk(*b); }
    bool list(const std::vector<Expr>& v) {
        for (const auto& x : v) {
            if (walk(x)) return true;
        }
        return false;
    }

    bool visit(const Expr::Function& n) {
        if (const auto kind = aggregate_kind(n.name)) {
            if (!out_) return true;
            CollectedAggregate c;
            c.func = *kind;
            c.distinct = n.distinct;
            if (!is_star_call_argument(n.args)) c.arg = parser::Box<Expr>(n.args.front());
            out_->push_back(std::move(c));
            return false;
        }
        return list(n.args);
    }
    bool visit(const Expr::BinaryOp& n) { return opt(n.left) || opt(n.right); }
    bool visit(const Expr::UnaryNot& n) { return opt(n.expr); }
    bool visit(const Expr::UnaryMinus& n) { return opt(n.expr); }
    bool visit(const Expr::IsNull& n) { return opt(n.expr); }
    bool visit(const Expr::IsNotNull& n) { return opt(n.expr); }
    bool visit(const Expr::In& n) { return opt(n.expr) || list(n.values); }
    bool visit(const Expr::Between& n) { return opt(n.expr) || opt(n.low) || opt(n.high); }
    bool visit(const Expr::Case& n) {
        if (opt(n.operand)) return true;
        for (const auto& [when, then] : n.when_clauses) {
            if (walk(when) || walk(then)) return true;
        }
        return opt(n.else_clause);
    }
    bool visit(const Expr::Like& n) { return opt(n.expr) || opt(n.pattern); }
    // The operand of EXISTS is a subquery, which aggregates on its own.
    bool visit(const Expr::Exists& n) { return opt(n.expr); }
    bool visit(const Expr::Subquery&) { return false; }
    bool visit(const Expr::Correlated&) { return false; }
    bool visit(const Expr::WindowFunction&) { return false; }
    bool visit(const Expr::Literal&) { return false; }
    bool visit(const Expr::Placeholder&) { return false; }
    bool visit(const Expr::Column&) { return false; }
    bool visit(const Expr::QualifiedColumn&) { return false; }

    std::vector<CollectedAggregate>* out_;
};

}  // namespace

bool is_star_call_argument(const std::vector<Expr>& args) {
    if (args.empty()) return true;
    if (args.size() != 1) return false;
    const auto* c = args.front().as_if<Expr::Column>();
    return c && c->name == "*";
}

void collect_aggregate_calls(const Expr& e, std::vector<CollectedAggregate>& out) {
    AggregateCallWalk(&out).walk(e);
}

bool has_aggregate_call(const Expr& e) { return AggregateCallWalk(nullptr).walk(e); }

}  // namespace korvel::sql::planner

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
        if (const auto* f = e.as_if<Expr::Function>()) {
            if (const auto kind = aggregate_kind(f->name)) {
                if (!out_) return true;
                CollectedAggregate c;
                c.func = *kind;
                c.distinct = f->distinct;
                if (!is_star_call_argument(f->args)) c.arg = parser::Box<Expr>(f->args.front());
                out_->push_back(std::move(c));
                return false;
            }
        }
        // A window call's arguments and a subquery aggregate on their own (EXISTS reaches only its
        // subquery).
        if (e.is<Expr::WindowFunction>() || e.is<Expr::Correlated>()) return false;
        return e.any_child([this](const Expr& c) { return walk(c); });
    }

private:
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

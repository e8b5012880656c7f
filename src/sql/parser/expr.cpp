/*
 * Holds the out-of-line part of expression nodes: copying, destroying, comparing and building
 * them. Copying and destroying both walk the tree recursively and watch the thread's stack, but
 * react differently when it runs low: a copy throws, while the destructor carries on in a loop.
 * For that loop the destructor moves its children into two work lists through detach_children, and
 * release_detached drains them. Comparison lets an IN whose subquery has run equal the same IN
 * written with literals.
 */
#include "sql/parser/expr.h"

#include "platform/stack.h"
#include "sql/parser/parser.h"
#include "sql/parser/statement.h"

namespace korvel::sql::parser {

// Rows, argument lists and IN lists store nodes by value, so each byte added here is paid once per
// element.
static_assert(sizeof(Expr) <= 128, "an expression node stays near the size of a literal");

// The switch has no default; a value outside the enumerators falls through to the empty name.
std::string_view variant_name(BinaryOperator op) {
    switch (op) {
        case BinaryOperator::Eq: return "Eq";
        case BinaryOperator::Neq: return "Neq";
        case BinaryOperator::Lt: return "Lt";
        case BinaryOperator::Gt: return "Gt";
        case BinaryOperator::Lte: return "Lte";
        case BinaryOperator::Gte: return "Gte";
        case BinaryOperator::And: return "And";
        case BinaryOperator::Or: return "Or";
        case BinaryOperator::Add: return "Add";
        case BinaryOperator::Sub: return "Sub";
        case BinaryOperator::Mul: return "Mul";
        case BinaryOperator::Div: return "Div";
        case BinaryOperator::Mod: return "Mod";
        case BinaryOperator::Like: return "Like";
        case BinaryOperator::NotLike: return "NotLike";
        case BinaryOperator::In: return "In";
        case BinaryOperator::NotIn: return "NotIn";
    }
    return "";
}

// Moves the expression and statement children of `e` into `out` and `stmts`, leaving `e` without any.
void detach_children(Expr& e, std::vector<Expr>& out, std::vector<Box<Statement>>& stmts) {
    auto box = [&](Box<Expr>& b) {
        if (b) {
            out.push_back(std::move(*b));
            b.reset();
        }
    };
    auto list = [&](std::vector<Expr>& v) {
        for (Expr& x : v) out.push_back(std::move(x));
        v.clear();
    };
    // The case numbers are positions in Expr::Node, so adding, removing or moving a kind there
    // means renumbering here: 4 is BinaryOp, 9 the boxed In, 17 the boxed WindowFunction.
    switch (e.node.index()) {
        case 4: {
            auto& n = *e.as_if<Expr::BinaryOp>();
            box(n.left);
            box(n.right);
            break;
        }
        case 5: box(e.as_if<Expr::UnaryNot>()->expr); break;
        case 6: box(e.as_if<Expr::UnaryMinus>()->expr); break;
        case 7: box(e.as_if<Expr::IsNull>()->expr); break;
        case 8: box(e.as_if<Expr::IsNotNull>()->expr); break;
        case 9: {
            auto& n = *e.as_if<Expr::In>();
            box(n.expr);
            list(n.values);
            break;
        }
        case 10: {
            auto& n = *e.as_if<Expr::Between>();
            box(n.expr);
            box(n.low);
            box(n.high);
            break;
        }
        case 11: {
            auto& n = *e.as_if<Expr::Case>();
            box(n.operand);
            for (auto& [when, then] : n.when_clauses) {
                out.push_back(std::move(when));
                out.push_back(std::move(then));
            }
            n.when_clauses.clear();
            box(n.else_clause);
            break;
        }
        case 12: {
            auto& n = *e.as_if<Expr::Like>();
            box(n.expr);
            box(n.pattern);
            break;
        }
        case 13: box(e.as_if<Expr::Exists>()->expr); break;
        // A query is a Statement, not an Expr, so it goes to the second list.
        case 14: {
            auto& q = e.as_if<Expr::Subquery>()->query;
            if (q) stmts.push_back(std::move(q));
            break;
        }
        case 16:
            if (auto* f = e.as_if<Expr::Function>()) list(f->args);  // none once moved from
            break;
        case 17: {
            auto* w = e.as_if<Expr::WindowFunction>();
            if (!w) break;
            auto& n = *w;
            // Only LEAD, LAG and aggregates hold argument expressions; the ranking functions add
            // nothing here.
            if (n.func) {
                if (auto* lead = std::get_if<WindowFunc::Lead>(&n.func->kind)) {
                    box(lead->arg);
                    box(lead->default_value);
                } else if (auto* lag = std::get_if<WindowFunc::Lag>(&n.func->kind)) {
                    box(lag->arg);
                    box(lag->default_value);
                } else if (auto* agg = std::get_if<WindowFunc::Aggregate>(&n.func->kind)) {
                    list(agg->args);
                }
            }
            list(n.partition_by);
            for (auto& item : n.order_by) out.push_back(std::move(item.expr));
            n.order_by.clear();
            break;
        }
        default: break;  // leaves and correlated subqueries
    }
}

// A kind added or removed before position 17 breaks one of these two checks. The destructor's leaf
// shortcut also relies on BinaryOp, at 4, being the first kind with children.
static_assert(std::is_same_v<std::variant_alternative_t<4, Expr::Node>, Expr::BinaryOp>);
static_assert(std::is_same_v<std::variant_alternative_t<17, Expr::Node>, Box<Expr::WindowFunction>>);
// A literal is its value and a DECIMAL value's scale.
static_assert(sizeof(Expr) <= sizeof(types::ScalarValue) + 16, "a node is as small as a literal");

namespace {

// `list` written as literals holds exactly `answer`, whose DECIMAL values carry `scale`.
bool in_same_values(const std::vector<types::ScalarValue>& answer, std::optional<std::uint32_t> scale,
                    const std::vector<Expr>& list) {
    // Equal lengths keep list[i] in range below. Order counts too: an answer of 1, 2 matches the
    // list (1, 2) but not (2, 1).
    if (answer.size() != list.size()) return false;
    for (std::size_t i = 0; i < answer.size(); ++i) {
        const auto* lit = list[i].as_if<Expr::Literal>();
        if (lit == nullptr || !(lit->value == answer[i]) || lit->decimal_scale != scale) return false;
    }
    return true;
}

}  // namespace

bool operator==(const Expr::In& a, const Expr::In& b) {
    if (a.negated != b.negated || a.expr != b.expr) return false;
    // Once both sides have an answer, `values` is ignored. Copies of one statement share the
    // answer, so the pointer test usually spares comparing a long list.
    if (a.answer && b.answer) {
        return a.answer_scale == b.answer_scale && (a.answer == b.answer || *a.answer == *b.answer);
    }
    if (a.answer) return in_same_values(*a.answer, a.answer_scale, b.values);
    if (b.answer) return in_same_values(*b.answer, b.answer_scale, a.values);
    return a.values == b.values;
}

// A copy recurses through the tree; on a thread whose stack runs low it fails like the parser would.
Expr::Expr(const Expr& o) : node((check_copy_stack(), o.node)) {}
// With noexcept moves a growing std::vector<Expr> moves its nodes; otherwise it would deep-copy
// every tree.
Expr::Expr(Expr&& o) noexcept = default;
Expr& Expr::operator=(const Expr& o) = default;
Expr& Expr::operator=(Expr&& o) noexcept = default;

Expr::~Expr() {
    // The members release the children recursively, which costs little stack per level; only where this
    // thread's stack runs low does the rest of the tree go in a loop instead.
    if (node.index() <= 3 || !platform::stack_nearly_exhausted()) return;  // leaves have no children
    std::vector<Expr> exprs;
    std::vector<Box<Statement>> stmts;
    detach_children(*this, exprs, stmts);
    release_detached(exprs, stmts);
}

// Each node is destroyed only after its children have moved to the lists, so depth costs list
// space, not stack. For a + b * c the list starts as a, b * c; popping the product leaves a, b, c,
// which then go from the back.
void release_detached(std::vector<Expr>& exprs, std::vector<Box<Statement>>& stmts) {
    while (!exprs.empty() || !stmts.empty()) {
        if (!exprs.empty()) {
            // Taken out before the call, because detach_children appends to this same vector and
            // may reallocate it.
            Expr last = std::move(exprs.back());
            exprs.pop_back();
            detach_children(last, exprs, stmts);
        } else {
            // The box is dereferenced unchecked, so empty boxes must not be put in `stmts`.
            Box<Statement> last = std::move(stmts.back());
            stmts.pop_back();
            detach_children(*last, exprs, stmts);
        }
    }
}

// Nodes of different kinds are unequal at once; the same kind uses its own comparison.
bool operator==(const Expr& a, const Expr& b) {
    return a.node == b.node;
}

// Operands are taken by value: pass them with std::move, or the whole subtree is copied, which can
// throw the nesting error.
Expr make_binary(Expr left, BinaryOperator op, Expr right) {
    return Expr::BinaryOp{Box<Expr>(std::move(left)), op, Box<Expr>(std::move(right))};
}

}  // namespace korvel::sql::parser

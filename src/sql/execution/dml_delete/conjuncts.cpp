/*
 * Walks a WHERE tree in place, splitting it at its ANDs or searching it for a column's literal.
 * Conjuncts come back as pointers and names as views into the caller's tree, which must outlive
 * them; a found literal is a copy.
 */
#include "sql/execution/dml_delete/conjuncts.h"

#include "base/ascii.h"

namespace korvel::sql::execution::dml_delete {

using parser::BinaryOperator;
using parser::Expr;

void split_conjuncts(const Expr& expr, std::vector<const Expr*>& out) {
    const Expr* node = &expr;
    // Right-leaning chains loop instead of recursing, so a long AND list costs no stack.
    for (;;) {
        const auto* b = node->as_if<Expr::BinaryOp>();
        // An AND missing a child is kept whole as a leaf, so no condition is dropped.
        if (b == nullptr || b->op != BinaryOperator::And || !b->left || !b->right) {
            out.push_back(node);
            return;
        }
        // Left before right keeps the written order: `(a AND b) AND c` recurses for a and b, then
        // loops to c.
        split_conjuncts(*b->left, out);
        node = b->right.get();
    }
}

std::optional<std::string_view> column_reference_name(const Expr& expr) {
    if (const auto* c = expr.as_if<Expr::Column>()) return std::string_view(c->name);
    if (const auto* q = expr.as_if<Expr::QualifiedColumn>()) return std::string_view(q->column);
    return std::nullopt;
}

bool is_column_named(const Expr& expr, std::string_view name) {
    const std::optional<std::string_view> n = column_reference_name(expr);
    return n && n->size() == name.size() && common::ascii_iequals(*n, name);
}

std::optional<Expr::Literal> equality_literal_for_column(const Expr& expr, std::string_view column) {
    const auto* b = expr.as_if<Expr::BinaryOp>();
    if (b == nullptr || !b->left || !b->right) return std::nullopt;
    if (b->op == BinaryOperator::And) {
        // For `id = 1 AND id = 2` this returns 1 and the right side is not searched.
        if (auto found = equality_literal_for_column(*b->left, column)) return found;
        return equality_literal_for_column(*b->right, column);
    }
    if (b->op != BinaryOperator::Eq) return std::nullopt;
    if (is_column_named(*b->left, column)) {
        if (const auto* lit = b->right->as_if<Expr::Literal>()) return *lit;
    }
    if (is_column_named(*b->right, column)) {
        if (const auto* lit = b->left->as_if<Expr::Literal>()) return *lit;
    }
    return std::nullopt;
}

}  // namespace korvel::sql::execution::dml_delete

/*
 * Searches a syntax tree recursively for a subquery and stops at the first one found. A SELECT is
 * searched clause by clause and a set operation through both sides and its trailing clauses, while
 * FROM clauses and expressions lead back into the same overloads. The walk keeps no state and
 * changes nothing in the tree.
 */
#include "sql/parser/contains_subquery.h"

#include <type_traits>
#include <variant>
#include <vector>

#include "sql/parser/expr.h"
#include "sql/parser/statement.h"

namespace korvel::sql::parser {

namespace {

// An empty box is an absent clause and holds no subquery.
bool cs_opt(const Box<Expr>& e) { return e && contains_subquery(*e); }

bool cs_order_by(const std::vector<OrderByItem>& items) {
    for (const OrderByItem& item : items) {
        if (contains_subquery(item.expr)) return true;
    }
    return false;
}

bool cs_select(const Statement::Select& s) {
    if (s.from && contains_subquery(*s.from)) return true;
    for (const SelectItem& item : s.select_list) {
        const auto* e = std::get_if<SelectItem::ExprItem>(&item.node);
        if (e != nullptr && contains_subquery(e->expr)) return true;
    }
    if (cs_opt(s.where_clause)) return true;
    for (const Expr& g : s.group_by) {
        if (contains_subquery(g)) return true;
    }
    return cs_opt(s.having) || cs_order_by(s.order_by) || cs_opt(s.limit) || cs_opt(s.offset);
}

bool cs_union(const Statement::Union& u) {
    return (u.left && contains_subquery(*u.left)) || (u.right && contains_subquery(*u.right)) ||
           cs_order_by(u.order_by) || cs_opt(u.limit) || cs_opt(u.offset);
}

}  // namespace

bool contains_subquery(const Statement& statement) {
    // Called before going deeper, here and for expressions, because the recursion is as deep as
    // the tree: chained unions add a call for each level.
    check_copy_stack();
    if (const auto* s = statement.as_if<Statement::Select>()) return cs_select(*s);
    if (const auto* u = statement.as_if<Statement::Union>()) return cs_union(*u);
    return false;
}

bool contains_subquery(const Expr& expr) {
    check_copy_stack();
    if (expr.is<Expr::Subquery>() || expr.is<Expr::Correlated>()) return true;
    // The answer must be returned here. Falling through to the general child walk could report a
    // subquery in the arguments, which the rewriting does not visit.
    if (const auto* w = expr.as_if<Expr::WindowFunction>()) {
        for (const Expr& p : w->partition_by) {
            if (contains_subquery(p)) return true;
        }
        return cs_order_by(w->order_by);
    }
    // EXISTS over a subquery is found at its child.
    return expr.any_child([](const Expr& c) { return contains_subquery(c); });
}

bool contains_subquery(const FromClause& from) {
    if (const auto* item = std::get_if<TableRef>(&from.node)) return contains_subquery(*item);
    const JoinExpr& join = std::get<JoinExpr>(from.node);
    if (contains_subquery(join.left)) return true;
    for (const JoinClause& j : join.joins) {
        if (contains_subquery(j.right) || cs_opt(j.condition)) return true;
    }
    return false;
}

// The derived table is itself the hit, so its inner query is not searched.
bool contains_subquery(const TableRef& item) { return std::holds_alternative<TableRef::Subquery>(item.node); }

}  // namespace korvel::sql::parser

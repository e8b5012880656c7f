#pragma once
// Whether a query, an expression or a FROM clause holds a subquery: a scalar subquery, EXISTS over one, an
// IN over one, a correlated subquery already planned, or a derived table. Statements other than SELECT
// and set operations hold none. What callers ask before they plan or cache a statement: one that holds a
// subquery must have it evaluated first, and a cached plan must keep its derived tables.
//
// Only the places the subquery rewriting visits are looked into: the arguments of a window function are
// not, so a subquery there is neither rewritten nor reported.

namespace korvel::sql::parser {

struct Expr;
struct FromClause;
struct Statement;
struct TableRef;

bool contains_subquery(const Statement& statement);
bool contains_subquery(const Expr& expr);
// A FROM clause: a derived table anywhere in it, or a subquery in a join's ON condition.
bool contains_subquery(const FromClause& from);
// One FROM item: true exactly for a derived table.
bool contains_subquery(const TableRef& item);

}  // namespace korvel::sql::parser

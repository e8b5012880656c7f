#pragma once
// The recursive-descent parsers over the token cursor. Each takes the cursor at the first token of its
// construct, leaves it on the first token after it, and throws an `Sql` DbError on the first fault.
// Queries travel as boxed statements so that the recursion keeps small frames.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/expr.h"
#include "sql/parser/parser.h"
#include "sql/parser/statement.h"
#include "types/data_type.h"

namespace korvel::sql::parser {

using StatementBox = Box<Statement>;

// ---- Statements ----

// One statement at the cursor, chosen by its first token.
Statement parse_statement(Parser& p);

// ---- Data types and column definitions ----

// The type of an upper-case type word, or "unknown data type: '{}'".
types::DataType parse_data_type(std::string_view word);
ColumnDefAst parse_column_def(Parser& p);

// ---- Queries ----

// SELECT .. HAVING into a `Select` statement.
StatementBox parse_select_core(Parser& p);
TableRef parse_table_ref(Parser& p);
// A SELECT or a parenthesised query with its set operations and trailing clauses.
StatementBox parse_query(Parser& p);
StatementBox parse_set_operations(Parser& p, StatementBox first);
StatementBox parse_set_operand(Parser& p);
StatementBox parse_parenthesized_query(Parser& p);
StatementBox parse_with(Parser& p);
std::vector<OrderByItem> parse_order_by_list(Parser& p);

namespace expr {

// One expression at the loosest level (OR).
Expr parse_expr(Parser& p);
// The same, as a heap node for a child field.
Box<Expr> parse_expr_boxed(Parser& p);
Expr parse_and(Parser& p);
// An additive expression with at most one comparison or predicate suffix.
Expr parse_comparison(Parser& p);
Expr parse_additive(Parser& p);
Expr parse_multiplicative(Parser& p);
Expr parse_unary(Parser& p);
Expr parse_primary(Parser& p);
Expr parse_case(Parser& p);
// The cursor stands on the "(" after CAST.
Expr parse_cast(Parser& p);
std::int64_t parse_cast_type_parameter(Parser& p);
// The cursor stands just after OVER; the call's parts move into the window node.
Expr parse_window_spec(Parser& p, std::string name, std::vector<Expr> args, bool distinct);
FrameBound parse_frame_bound(Parser& p);

}  // namespace expr

namespace cte {

// A definition of a WITH clause; exists only while the statement is parsed.
struct CommonTableExpression {
    std::string name;        // as written
    StatementBox query;
    std::uint64_t nodes = 0;   // records of the query once expanded
    std::uint32_t height = 0;  // nesting levels of the query once expanded
};

// Replaces every unqualified table reference named like a definition (the first match in written order,
// ASCII case ignored; a definition sees only those before it) by a derived table holding a copy of that
// definition's expanded query: first in each definition, then in `main`. Fails before copying anything
// when the copies would pass the text's expansion budget or a tree the nesting limit.
void expand_with(Parser& p, std::vector<CommonTableExpression>& ctes, Statement& main);

}  // namespace cte

}  // namespace korvel::sql::parser

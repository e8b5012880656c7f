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

// A long list read item by item holds up to twice its items once it has grown; the slack goes, for lists
// whose plan holds several copies of them while the tree stays alive (an IN list's values).
template <class T>
void trim_slack(std::vector<T>& list) {
    if (list.capacity() - list.size() > 64) list.shrink_to_fit();
}

// ---- Statements ----

// One statement at the cursor, chosen by its first token.
Statement parse_statement(Parser& p);

// CREATE TABLE, and the hand-over to CREATE INDEX, DATABASE, USER and ROLE.
Statement parse_create(Parser& p);
// The cursor on the word UNIQUE, TTL or the keyword HOT; ALTER TABLE reuses them.
UniqueKeyDef parse_unique_key_def(Parser& p);
TtlDef parse_ttl_clause(Parser& p);
HotDef parse_hot_clause(Parser& p);
// The cursor on the word INDEX; `unique` when CREATE UNIQUE was read.
Statement parse_create_index(Parser& p, bool unique);
// The cursor on the token after TYPE: the type in ASCII lower case.
std::string parse_index_type(Parser& p);

// ALTER TABLE and ALTER USER; the DROP forms; TRUNCATE.
Statement parse_alter(Parser& p);
Statement parse_drop(Parser& p);
Statement parse_truncate(Parser& p);

// GRANT and REVOKE with their privilege lists and objects.
Statement parse_grant(Parser& p);
Statement parse_revoke(Parser& p);
std::vector<PermissionType> parse_privileges(Parser& p);
GrantObject parse_grant_object(Parser& p);
std::string parse_grant_object_name(Parser& p);

// INSERT (`replace` off) and REPLACE (on), UPDATE and DELETE.
Statement parse_insert(Parser& p, bool replace);
Statement parse_update(Parser& p);
Statement parse_delete(Parser& p);

// Introspection, transaction control and maintenance.
Statement parse_show(Parser& p);
Statement parse_describe(Parser& p);
Statement parse_explain(Parser& p);
Statement parse_begin(Parser& p);
Statement parse_commit(Parser& p);
Statement parse_rollback(Parser& p);
Statement parse_flush(Parser& p);
Statement parse_optimize(Parser& p);
Statement parse_analyze(Parser& p);
Statement parse_rebuild(Parser& p);
Statement parse_reset(Parser& p);
Statement parse_kill(Parser& p);

// ---- Data types and column definitions ----

// The type of an upper-case type word, or "unknown data type: '{}'".
types::DataType parse_data_type(std::string_view word);
ColumnDefAst parse_column_def(Parser& p);

// ---- Queries ----

// SELECT .. HAVING into a `Select` statement.
StatementBox parse_select_core(Parser& p);
void parse_select_core_into(Parser& p, Statement::Select& s);
// A statement that starts with SELECT: a query whose first operand is a core.
Statement parse_select_statement(Parser& p);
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
// One expression appended to `out`, as an element of a list that "," or ")" continues.
void parse_expr_into(Parser& p, std::vector<Expr>& out);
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

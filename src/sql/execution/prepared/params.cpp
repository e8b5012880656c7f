/*
 * Gives the binding and placeholder entry points a fixed behaviour that does not depend on the
 * tree passed in. The four bind overloads throw `InternalFault` before touching the tree or the
 * values, while the `contains_placeholder` and `count_placeholders` overloads answer false and 0
 * without reading their argument. `PreparedStatements::prepare` takes its parameter count from the
 * `planner` function of the same name, not from these.
 */
#include "sql/execution/prepared/params.h"

#include "base/error.h"

namespace korvel::sql::execution::prepared {

// Placeholder bodies until the walks land.
void bind_statement_params(parser::Statement&, std::span<const types::ScalarValue>) {
    throw InternalFault("parameter binding is not built yet");
}
void bind_table_ref_params(parser::FromClause&, std::span<const types::ScalarValue>) {
    throw InternalFault("parameter binding is not built yet");
}
void bind_table_ref_params(parser::TableRef&, std::span<const types::ScalarValue>) {
    throw InternalFault("parameter binding is not built yet");
}
void bind_expr_params(parser::Expr&, std::span<const types::ScalarValue>) {
    throw InternalFault("parameter binding is not built yet");
}
bool contains_placeholder(const parser::Statement&) { return false; }
bool contains_placeholder(const parser::FromClause&) { return false; }
bool contains_placeholder(const parser::TableRef&) { return false; }
bool contains_placeholder(const parser::Expr&) { return false; }
std::uint64_t count_placeholders(const parser::Statement&) { return 0; }
std::uint64_t count_placeholders(const parser::FromClause&) { return 0; }
std::uint64_t count_placeholders(const parser::TableRef&) { return 0; }
std::uint64_t count_placeholders(const parser::Expr&) { return 0; }

}  // namespace korvel::sql::execution::prepared

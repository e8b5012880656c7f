#pragma once
// Small readers of a DML WHERE clause: its AND conjuncts, and the literal an equality compares a named
// column with. Column names compare ASCII case-insensitively; a table qualifier is not checked. Pure; any
// thread.

#include <optional>
#include <string_view>
#include <vector>

#include "sql/parser/expr.h"

namespace korvel::sql::execution::dml_delete {

// The leaves of a tree of ANDs, left to right, appended to `out`.
void split_conjuncts(const parser::Expr& expr, std::vector<const parser::Expr*>& out);

// The first `column = literal` or `literal = column` through ANDs (left side first); none for any other
// shape, OR, NOT, IN and a literal under unary minus included.
std::optional<parser::Expr::Literal> equality_literal_for_column(const parser::Expr& expr, std::string_view column);

// A plain or table-qualified column reference named `name`.
bool is_column_named(const parser::Expr& expr, std::string_view name);

// The name of a plain or qualified column reference; none for anything else.
std::optional<std::string_view> column_reference_name(const parser::Expr& expr);

}  // namespace korvel::sql::execution::dml_delete

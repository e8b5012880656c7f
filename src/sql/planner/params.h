#pragma once
// Parameter markers in a parsed statement: binding each marker to a literal copy of its value, and the two
// walks that test for and count markers. All three visit the same positions: the VALUES rows of INSERT and
// REPLACE, the query of INSERT ... SELECT and REPLACE ... SELECT, UPDATE's WHERE and SET, DELETE's WHERE,
// every expression of a SELECT and its FROM clause (derived tables and ON conditions), both operands of a
// set operation with its ORDER BY, LIMIT and OFFSET, and the statement EXPLAIN explains. Markers anywhere
// else, and inside a correlated subquery already planned, are neither counted nor bound.
//
// Values are bound into the tree as literals, never through SQL text: a value cannot change what the
// statement does.

#include <cstdint>
#include <optional>
#include <span>

#include "types/scalar_value.h"

namespace korvel::sql::parser {
struct Expr;
struct FromClause;
struct Statement;
struct TableRef;
}  // namespace korvel::sql::parser

namespace korvel::sql::planner {

// Marker i becomes a literal holding a copy of `values[i]`; `Sql` "parameter index {} out of bounds (only {}
// parameters provided)" at the first marker without a value (markers met before stay replaced). Values no
// marker uses are ignored.
void bind_statement_params(parser::Statement& statement, std::span<const types::ScalarValue> values);
void bind_table_ref_params(parser::FromClause& from, std::span<const types::ScalarValue> values);
void bind_table_ref_params(parser::TableRef& item, std::span<const types::ScalarValue> values);
void bind_expr_params(parser::Expr& expr, std::span<const types::ScalarValue> values);
// The same, but a marker without a value stays a marker (the correlated runtime binds its own parameters
// and leaves any other marker alone).
void bind_known_params(parser::Statement& statement, std::span<const types::ScalarValue> values);
void bind_known_params(parser::Expr& expr, std::span<const types::ScalarValue> values);
// The same, each DECIMAL value's literal keeping `decimal_scales[i]`, the scale of the column it came from
// (a DECIMAL value's stored integer means nothing without it).
void bind_known_params(parser::Statement& statement, std::span<const types::ScalarValue> values,
                       std::span<const std::optional<std::uint32_t>> decimal_scales);
void bind_known_params(parser::Expr& expr, std::span<const types::ScalarValue> values,
                       std::span<const std::optional<std::uint32_t>> decimal_scales);

bool contains_placeholder(const parser::Statement& statement);
bool contains_placeholder(const parser::FromClause& from);
bool contains_placeholder(const parser::TableRef& item);
bool contains_placeholder(const parser::Expr& expr);

// A marker used twice counts twice.
std::uint64_t count_placeholders(const parser::Statement& statement);
std::uint64_t count_placeholders(const parser::FromClause& from);
std::uint64_t count_placeholders(const parser::TableRef& item);
std::uint64_t count_placeholders(const parser::Expr& expr);

}  // namespace korvel::sql::planner

/*
 * Walks an expression and swaps each column reference that only the enclosing block can supply for
 * a numbered marker. Bare and qualified names take separate look-ups; an outer hit in either ends
 * in `push_param`, which advances the scope's counter and list together. Expressions resolved with
 * the same scope therefore share one numbering. A name that resolves nowhere throws, and markers
 * recorded before the throw stay in the scope.
 */
#include "sql/planner/correlated_names.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/error.h"
#include "sql/parser/token.h"

namespace korvel::sql::planner {

using parser::Expr;

namespace {

Expr cn_bare(Expr expr, const Expr::Column& column, CorrelationScope& scope) {
    // `*` has to leave before the look-ups, which would go on to fail for want of a column of that
    // name.
    if (column.name == "*") return expr;
    if (types::Schema::column_index(scope.local.schema.columns, column.name)) return expr;
    if (const auto outer = types::Schema::column_index(scope.outer.schema.columns, column.name)) {
        return push_param(scope, *outer);
    }
    throw DbError::sql(fmt::format("column '{}' not found", parser::message_excerpt(column.name)))
        .mark_unresolved_name();
}

[[noreturn]] void cn_not_in_table(const Expr::QualifiedColumn& q) {
    throw DbError::sql(fmt::format("column '{}' not found in table '{}'", parser::message_excerpt(q.column),
                                   parser::message_excerpt(q.table)))
        .mark_unresolved_name();
}

// The block that binds the qualifier owns the name, even when the other block has a table of that name
// holding the column.
Expr cn_qualified(Expr expr, const Expr::QualifiedColumn& q, CorrelationScope& scope) {
    // The bindings' keys are lower-cased and their look-up ignores ASCII case.
    const std::string_view qualifier = q.table;
    if (const auto it = scope.local.bindings.find(qualifier); it != scope.local.bindings.end()) {
        if (!find_column_in_range(scope.local.schema.columns, it->second.start, it->second.end, q.column)) {
            cn_not_in_table(q);
        }
        return expr;
    }
    if (const auto it = scope.outer.bindings.find(qualifier); it != scope.outer.bindings.end()) {
        // The position counts from the start of the outer block's whole schema, not of the table:
        // the second column of a table bound to [3, 5) is recorded as 4.
        const auto position = find_column_in_range(scope.outer.schema.columns, it->second.start, it->second.end, q.column);
        if (!position) cn_not_in_table(q);
        return push_param(scope, *position);
    }
    throw DbError::sql(fmt::format("unknown table or alias '{}' (correlated references must resolve to the "
                                   "immediately enclosing query block)",
                                   parser::message_excerpt(q.table)))
        .mark_unresolved_name();
}

void cn_resolve_in_place(Expr& e, CorrelationScope& scope) {
    parser::check_copy_stack();
    if (const auto* c = e.as_if<Expr::Column>()) {
        // Copied because `c` points into `e`, which the next line moves from while the look-up and
        // its error text still need the name.
        const Expr::Column column = *c;
        e = cn_bare(std::move(e), column, scope);
        return;
    }
    if (const auto* q = e.as_if<Expr::QualifiedColumn>()) {
        const Expr::QualifiedColumn qualified = *q;
        e = cn_qualified(std::move(e), qualified, scope);
        return;
    }
    // Nested subqueries were folded or refused before names are resolved, and a window call is evaluated
    // by its own rules: neither is entered.
    if (e.is<Expr::Exists>() || e.is<Expr::Subquery>() || e.is<Expr::Correlated>() ||
        e.is<Expr::WindowFunction>()) {
        return;
    }
    // Children are handed over by reference, so a marker replaces its column inside the parent
    // without the parent being rebuilt.
    e.for_each_child([&scope](Expr& child) { cn_resolve_in_place(child, scope); });
}

}  // namespace

Expr resolve_correlated_names(Expr expr, CorrelationScope& scope) {
    cn_resolve_in_place(expr, scope);
    return expr;
}

// A column met twice is not merged: `t1.a > 1 AND t1.a < 9` takes two numbers, both recorded with
// the same position.
Expr push_param(CorrelationScope& scope, std::uint64_t outer_position) {
    const std::uint64_t number = scope.next_param++;
    scope.params.emplace_back(number, outer_position);
    return Expr::Placeholder{number};
}

std::optional<std::size_t> find_column_in_range(std::span<const types::ColumnDef> columns, std::size_t start,
                                                std::size_t end, std::string_view name) {
    // With `start` at or past the end of the list the loop does not run and the result is none.
    const std::size_t stop = std::min(end, columns.size());
    for (std::size_t i = start; i < stop; ++i) {
        if (common::ascii_iequals(columns[i].name, name)) return i;
    }
    return std::nullopt;
}

}  // namespace korvel::sql::planner

#pragma once
// The names of a correlated subquery: each column reference resolves against the subquery's own FROM
// clause first, then against the block that directly encloses it. Local references stay; each outer one
// becomes a parameter marker of its own, numbered from 0, whose outer column position is recorded so that
// the runtime can bind the marker to the current outer row's value. Only one level of correlation: a name
// reaches the enclosing block and no further.
//
//   CorrelationScope scope{.local = local, .outer = outer};
//   Expr where = resolve_correlated_names(std::move(conjunct), scope);   // t1.a -> ?0, scope.params {(0, 2)}

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/parser/expr.h"
#include "sql/planner/from_planner.h"
#include "types/column_def.h"

namespace korvel::sql::planner {

// One correlated subquery's name scope; its parameters grow as its expressions are resolved.
struct CorrelationScope {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> params;  // (marker number, outer position)
    planner::FromColumns local;
    planner::FromColumns outer;
    std::uint64_t next_param = 0;
};

// Bare names match former column names too, qualified names current names only; a bare name that both
// blocks hold is local, and a bare name held by several tables of one block is the first in FROM order.
// Fails with `Sql` "column '{}' not found", "column '{}' not found in table '{}'" (the qualifier's own
// block lacks the column; the other block is not consulted) or "unknown table or alias '{}' (correlated
// references must resolve to the immediately enclosing query block)". `*`, literals, markers, subqueries
// and window calls are left as they are.
parser::Expr resolve_correlated_names(parser::Expr expr, CorrelationScope& scope);

// Records (next number, position) and returns the marker holding that number.
parser::Expr push_param(CorrelationScope& scope, std::uint64_t outer_position);

// The first position in [start, end) whose column's current name equals `name` ignoring ASCII case;
// positions past the list are skipped.
std::optional<std::size_t> find_column_in_range(std::span<const types::ColumnDef> columns, std::size_t start,
                                                std::size_t end, std::string_view name);

}  // namespace korvel::sql::planner

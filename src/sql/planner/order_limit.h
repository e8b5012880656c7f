#pragma once
// How GROUP BY, HAVING and ORDER BY refer back to the select list (by position or by alias), and the
// LIMIT / OFFSET counts. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/parser/expr.h"
#include "sql/planner/plan.h"

namespace korvel::types {
struct Schema;
}
namespace korvel::sql::parser {
struct SelectItem;
}

namespace korvel::sql::planner {

// (alias in lower case, the item's expression) for every aliased select item, in select-list order.
using AliasList = std::vector<std::pair<std::string, parser::Expr>>;

AliasList build_alias_list(const std::vector<parser::SelectItem>& select_list);

// A copy of `e` in which every bare name that is no column of `input` and equals an alias is replaced by
// that alias's expression; input columns win over aliases. Qualified names, subqueries and window calls
// are copied as they are.
parser::Expr substitute_select_aliases(const parser::Expr& e, const AliasList& aliases, const types::Schema& input);

// A GROUP BY or ORDER BY item: a non-NULL INT64 literal k within 1..n stands for select item k's
// expression (unless that item is `*`); then aliases are substituted.
parser::Expr resolve_select_reference(const parser::Expr& item, const std::vector<parser::SelectItem>& select_list,
                                      const AliasList& aliases, const types::Schema& input);

// The count of a LIMIT or OFFSET: a non-NULL, non-negative INT32 or INT64 literal, else "expected integer
// literal for LIMIT/OFFSET".
std::uint64_t limit_literal(const parser::Expr& e);

// The limit given to a Limit node for an OFFSET written without LIMIT: no bound.
inline constexpr std::uint64_t kNoLimit = UINT64_MAX;

// The output columns of the SELECT: their expressions and the names chosen for them, if any, side by
// side as the Project node holds them, so that no list of pairs is copied into it.
struct Projection {
    std::vector<PlanExpr> exprs;
    std::vector<std::optional<std::string>> names;

    void reserve(std::size_t n) {
        exprs.reserve(n);
        names.reserve(n);
    }
    void push(PlanExpr expr, std::optional<std::string> name) {
        exprs.push_back(std::move(expr));
        names.push_back(std::move(name));
    }
    std::size_t size() const { return exprs.size(); }
};

// Stacks Sort, Limit and the Project of `projection` over `input`. With DISTINCT, or a key that is not a
// plain column, the keys sort the projected rows instead: a key equal to a projected expression reads it,
// any other is appended as a hidden "__orderby_{}" column (refused under DISTINCT with "for SELECT
// DISTINCT, ORDER BY expressions must appear in the select list") that a last Project trims away.
// `limit` and `offset` are the statement's, either may be absent.
LogicalPlan place_order_and_limit(LogicalPlan input, Projection projection,
                                  std::vector<SortKey> keys, bool distinct, const parser::Expr* limit,
                                  const parser::Expr* offset);

}  // namespace korvel::sql::planner

#pragma once
// The aggregate calls written in a SELECT, found on the parsed tree before anything is planned.

#include <vector>

#include "sql/parser/ast_enums.h"
#include "sql/parser/expr.h"

namespace korvel::sql::planner {

// One aggregate call as written.
struct CollectedAggregate {
    parser::Box<parser::Expr> arg;  // empty for COUNT(*) and for a call without argument
    parser::AggFunc func = parser::AggFunc::Count;
    bool distinct = false;
};

// Appends the aggregate calls of `e` in walk order. The arguments of a call are not entered, nor are
// subqueries (they aggregate on their own) or window calls.
void collect_aggregate_calls(const parser::Expr& e, std::vector<CollectedAggregate>& out);

// Whether `e` holds an aggregate call outside subqueries and window calls: an aggregate's argument that
// does is a nested aggregate, which no pre-projection can compute.
bool has_aggregate_call(const parser::Expr& e);

// The argument of an aggregate call is `*`: none at all, or the one bare name "*".
bool is_star_call_argument(const std::vector<parser::Expr>& args);

}  // namespace korvel::sql::planner

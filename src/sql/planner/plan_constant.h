#pragma once
// A parsed expression that must be a constant (INSERT values, column defaults, UPDATE right-hand sides,
// a SELECT without FROM, decorrelated constants), bound without an input: literals, unary minus, the
// binary operators and calls only. Pure; any thread; the parsed tree is never changed.

#include <string_view>

#include "sql/parser/expr.h"
#include "sql/planner/plan.h"

namespace korvel::sql::planner {

// The call that stands for unary minus in a bound constant. The constant rules negate on their own terms
// (an INT32 stays INT32, text has its own message), so `-x` cannot become `0 - x` there; no parsed name
// can be this one.
inline constexpr std::string_view kConstantNegate = "-";

// Literals keep their DECIMAL scale; `-x` is a call of `kConstantNegate`; a call is kept by its written
// name, looked up only when it is evaluated, so an argument's error comes first. Any other shape is the
// `Sql` error "INSERT values must be constant expressions".
PlanExpr plan_constant(const parser::Expr& e);

}  // namespace korvel::sql::planner

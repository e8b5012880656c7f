#pragma once
// Two non-NULL values under one arithmetic operator, the one rule of the row-by-row evaluators and of
// constant folding, so that a folded literal is the value the statement would have computed. Never fails:
// what cannot be computed is a NULL. Pure; any thread.

#include "types/scalar_value.h"

namespace korvel::sql::execution::functions {

enum class ArithOp { Add, Sub, Mul, Div, Mod };

// - Integers (DECIMAL by its stored integer) exact into INT64 for all but `Div`: the INT64 NULL when the
//   result does not fit or the modulus is zero.
// - Two texts concatenate under `Add`; other operators on them give the BOOL NULL.
// - Otherwise both as FLOAT64 (division always): the FLOAT64 NULL for a zero divisor or modulus, the
//   INT64 NULL for a side that is no number.
types::ScalarValue arithmetic(const types::ScalarValue& left, ArithOp op, const types::ScalarValue& right);

}  // namespace korvel::sql::execution::functions

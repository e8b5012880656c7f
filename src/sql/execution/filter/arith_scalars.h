#pragma once
// One binary operator applied to two values, the row-by-row fallback of the filter and projection
// operators and of constant folding. Never fails: what cannot be computed is a NULL.

#include "sql/parser/expr.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::filter {

// - AND and OR: three-valued, a non-BOOL side counting as unknown (FALSE AND x is FALSE, TRUE OR x TRUE).
// - Otherwise a NULL side gives the INT64 NULL for the arithmetic, the BOOL NULL for the rest.
// - Comparisons: the order of `filter::comparison_order`; BOOL NULL when the two do not order (a NaN).
// - Integer arithmetic (DECIMAL by its stored integer) exact into INT64, NULL when it does not fit or on a
//   zero modulus; two texts concatenate under `Add`; other numbers as FLOAT64 (division always).
types::ScalarValue arith_scalars(const types::ScalarValue& left, parser::BinaryOperator op,
                                 const types::ScalarValue& right);

}  // namespace korvel::sql::execution::filter

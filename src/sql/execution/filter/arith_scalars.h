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

// The same kernel for a constant that a statement stores or returns, where a value the statement did not
// mean must fail instead of becoming NULL (each failure a `Sql` DbError):
// - a NULL side gives the INT64 NULL, whatever the operator;
// - integer `Add`, `Sub`, `Mul` and `Mod` beyond INT64 fail with "integer constant expression overflow"
//   (a zero modulus stays NULL);
// - anything else needs two numbers ("constant arithmetic requires numeric operands"), is one of the
//   arithmetic operators ("unsupported operator in constant expression") and divides by no zero
//   ("division by zero").
types::ScalarValue arith_constant(const types::ScalarValue& left, parser::BinaryOperator op,
                                  const types::ScalarValue& right);

// Unary minus of a constant: INT32, INT64 and the floats keep their type, the most negative integer
// fails as above and every other type with "cannot negate non-numeric constant {}"; NULL is the INT64 NULL.
types::ScalarValue negate_constant(const types::ScalarValue& v);

// Fails with "integer constant expression overflow".
[[noreturn]] void fail_overflow();

}  // namespace korvel::sql::execution::filter

#pragma once
// A selection mask narrowed by one comparison of a signed integer column with an integer constant: one
// typed loop per operator and column type, chosen once per batch, clearing the rows where the comparison
// is not TRUE (NULL rows included). Shapes it does not take are left to the general evaluator. Pure
// functions; any thread.

#include <cstdint>
#include <vector>

#include "sql/parser/expr.h"
#include "types/column_array.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::expr {

// Whether `narrow_by_comparison` takes this column and constant.
bool narrows(const types::ColumnArray& column, const types::ScalarValue& constant);

// mask[i] &= (column[i] op constant) for a shape `narrows` takes (`op` a comparison, the column on the
// left); the rows still set.
std::size_t narrow_by_comparison(std::vector<std::uint8_t>& mask, const types::ColumnArray& column,
                                 parser::BinaryOperator op, const types::ScalarValue& constant);

// mask[i] = (column[i] op constant), the mask sized to the column, for a shape `narrows` takes; the rows
// set.
std::size_t mask_by_comparison(std::vector<std::uint8_t>& mask, const types::ColumnArray& column,
                               parser::BinaryOperator op, const types::ScalarValue& constant);

}  // namespace korvel::sql::execution::expr

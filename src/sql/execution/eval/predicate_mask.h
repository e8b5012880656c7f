#pragma once
// Selection masks of UPDATE and DELETE: one byte per row of a candidate batch, 1 where the parsed WHERE
// clause is TRUE. The clause is bound against the table's columns and runs on the SELECT filter's
// evaluator, so both statements keep the rows a SELECT's WHERE keeps. Shapes whose errors or reading
// differ there (a column or text as the condition, NOT of a value, unary minus, IN over expressions,
// subqueries) keep the row evaluator. Pure functions; any thread. The storage layer
// receives `predicate_mask` as its `PredicateMask`.

#include <cstdint>
#include <span>
#include <vector>

#include "sql/parser/expr.h"
#include "types/column_def.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::eval {

using Mask = std::vector<std::uint8_t>;

// Errors of the evaluators, and conversion errors of a literal compared with a column or bounding its
// BETWEEN (also over a batch without rows), reach the caller.
Mask predicate_mask(const parser::Expr& predicate, const types::RecordBatch& batch,
                    std::span<const types::ColumnDef> schema);

// Row by row on the row evaluator, without the conversion checks: the reference of the bound road.
Mask rowwise_mask(const parser::Expr& predicate, const types::RecordBatch& batch,
                  std::span<const types::ColumnDef> schema);

}  // namespace korvel::sql::execution::eval

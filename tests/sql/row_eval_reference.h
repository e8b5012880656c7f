#pragma once
// A row-at-a-time evaluator of parsed WHERE clauses, kept beside the tests as the reference the bound
// road of UPDATE and DELETE is checked against: names are resolved against the table schema on every
// call, columns are read from the batch by position (a schema column beyond the batch reads as its NULL).
// Value and predicate position differ as SQL has them: AND and OR short-circuit only as predicates. No
// statement runs on it. Pure functions of their arguments; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sql/parser/expr.h"
#include "types/column_def.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::eval {

// TRUE, FALSE or NULL (none).
using Truth = std::optional<bool>;

// Every failure is a `Sql` DbError; errors of functions and of `filter::arith_scalars` pass through.
types::ScalarValue eval_value(const parser::Expr& e, const types::RecordBatch& batch, std::size_t row,
                              std::span<const types::ColumnDef> schema);
Truth eval_predicate(const parser::Expr& e, const types::RecordBatch& batch, std::size_t row,
                     std::span<const types::ColumnDef> schema);
// BOOL by its truth, other NULLs NULL, numbers TRUE when not zero (NaN TRUE), the rest an error.
Truth scalar_truth(const types::ScalarValue& v);
std::vector<types::ScalarValue> collect_args(std::span<const parser::Expr> args, const types::RecordBatch& batch,
                                             std::size_t row, std::span<const types::ColumnDef> schema);

// `=` and the ordering of the evaluator between two operands: a text met with a DATE or TIMESTAMP value is
// read as one, a number met with a DECIMAL column is put in the column's scale, a float meets an integer
// by number. `left_def`/`right_def`
// are the definitions of operands that are column references, null otherwise.
bool dml_equal(const types::ScalarValue& l, const types::ColumnDef* left_def, const types::ScalarValue& r,
               const types::ColumnDef* right_def);
std::optional<std::weak_ordering> dml_compare(const types::ScalarValue& l, const types::ColumnDef* left_def,
                                              const types::ScalarValue& r, const types::ColumnDef* right_def);

// The schema definition of a `Column` or `QualifiedColumn` operand; null for other expressions and
// unknown names.
const types::ColumnDef* column_def_of(const parser::Expr& e, std::span<const types::ColumnDef> schema);

// Row by row, without the conversion checks of the bound road: 1 where the clause is TRUE.
std::vector<std::uint8_t> rowwise_mask(const parser::Expr& predicate, const types::RecordBatch& batch,
                                       std::span<const types::ColumnDef> schema);

}  // namespace korvel::sql::execution::eval

#pragma once
// Selection masks of UPDATE and DELETE: one byte per row of a candidate batch, 1 where the parsed WHERE
// clause is TRUE. Column-against-constant shapes, ranges, IS NULL, IN lists and their AND/OR run column
// kernels over whole columns; every other shape falls back to the row evaluator. Pure functions; any
// thread. The storage layer receives `predicate_mask` as its `PredicateMask`.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sql/parser/expr.h"
#include "types/column_def.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::eval {

using Mask = std::vector<std::uint8_t>;

// The comparison kernels a fast path picks, reading with the column on the left.
enum class MaskKernel : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

// Errors of the row evaluator, and conversion errors of a literal in a comparison or BETWEEN fast path
// (also over a batch without rows), reach the caller.
Mask predicate_mask(const parser::Expr& predicate, const types::RecordBatch& batch,
                    std::span<const types::ColumnDef> schema);

// The kernel's mask of the named column against the literal converted to the column's type; none when the
// column is unknown or beyond the batch.
std::optional<Mask> column_literal_mask(std::string_view column, const types::ScalarValue& literal,
                                        const types::RecordBatch& batch, std::span<const types::ColumnDef> schema,
                                        MaskKernel kernel);

Mask rowwise_mask(const parser::Expr& predicate, const types::RecordBatch& batch,
                  std::span<const types::ColumnDef> schema);

// Byte-wise, as long as the shorter mask.
Mask and_masks(const Mask& a, const Mask& b);
Mask or_masks(const Mask& a, const Mask& b);

}  // namespace korvel::sql::execution::eval

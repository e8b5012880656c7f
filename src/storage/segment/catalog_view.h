#pragma once
// Reading a segment as the table's current catalog sees it: catalog columns are found in the segment by
// id (in files without ids by name, current or former), columns the segment lacks read as their
// defaults, and UPDATE and DELETE get the row masks of their WHERE clauses. The `SegmentReader` members of
// this view are declared in reader.h; this header holds the free parts. Pure functions of their arguments.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "types/column_array.h"
#include "types/column_def.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::storage::segment {

// A comparison of UPDATE and DELETE: `column` is a catalog index on the way in, a segment column
// position on the way out. Codes: 0 =, 1 <, 2 <=, 3 >, 4 >=. A NULL constant with code 0 means IS NOT
// NULL (from NOT (column IS NULL)), never "= NULL".
struct PredicateTerm {
    types::ScalarValue constant;
    std::uint64_t column = 0;
    std::uint8_t op = 0;
    friend bool operator==(const PredicateTerm&, const PredicateTerm&) = default;
};

// Evaluates a WHERE clause over a batch, resolving column references against `schema`: one byte per row,
// 1 where the predicate holds. Supplied by the expression layer.
using PredicateMask = std::function<std::vector<std::uint8_t>(const types::RecordBatch& batch,
                                                              std::span<const types::ColumnDef> schema)>;

namespace catalog_view {

// The segment position of a catalog column. A segment column that carries an id is the column of that id
// only, so a column dropped and added again under its name is never found in segments of the old one.
// Segment columns without an id (files written before ids) are found by name, then each former name in
// stored order, unless their type differs. A catalog column without an id goes by name alone.
std::optional<std::size_t> find_in_segment(const types::ColumnDef& catalog_column,
                                           std::span<const types::ColumnDef> segment_columns);
// Segment positions of catalog columns, in order; `Internal` "catalog column index {} out of range",
// `Storage` "column '{}' not found in segment schema".
std::vector<std::size_t> segment_column_positions(std::span<const std::uint64_t> indexes,
                                                  std::span<const types::ColumnDef> catalog,
                                                  std::span<const types::ColumnDef> segment_columns);

}  // namespace catalog_view

namespace reader {

// The value every row of an older segment has for a column it lacks: the literal default, the moment
// the column was added for a CURRENT_TIMESTAMP default, else NULL of the column's type.
types::ScalarValue missing_column_default(const types::ColumnDef& column);
// A plain column of n copies of `value`; a literal of another type than `type` fails as `push_scalar` does.
types::ColumnArray default_column(types::DataType type, const types::ScalarValue& value, std::uint64_t n);
types::ColumnArray fill_missing_column(const types::ColumnDef& column, std::uint64_t n);

}  // namespace reader
}  // namespace korvel::storage::segment

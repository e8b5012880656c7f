#pragma once
// Record batches (a schema and one column per schema entry, all of one length), their schemas and row
// selections. Batches pass from one owner to the next and are not synchronised; the views of
// `take_shared` and `select` share their row lists and sources, which are never changed.

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/column_array.h"
#include "types/column_def.h"

namespace korvel::types {

struct Schema {
    std::vector<ColumnDef> columns;

    // The one rule by which a name finds a column, everywhere: the first column whose current name equals
    // `name` ignoring ASCII case; only when none has it, the first whose former names hold it. So after a
    // rename of a to b and a new column a, `a` finds the new column. Non-ASCII letters match exactly. No
    // allocation.
    static std::optional<std::size_t> column_index(std::span<const ColumnDef> columns, std::string_view name);
    std::optional<std::size_t> column_index(std::string_view name) const { return column_index(columns, name); }

    // One `ColumnArray::with_capacity` (n rows) per column, of that column's type.
    static std::vector<ColumnArray> arrays_with_capacity(std::span<const ColumnDef> columns, std::size_t n);
    // One `ColumnArray::new_empty` per column.
    static std::vector<ColumnArray> empty_arrays(std::span<const ColumnDef> columns);

    // Schema { columns: [ColumnDef { ... }, ...] }
    std::string debug() const;
    friend bool operator==(const Schema&, const Schema&) = default;
};

// Row numbers applied to a batch, in any order, repeats allowed: result row k is source row rows[k].
struct Selection {
    std::vector<std::uint32_t> rows;
};

namespace selection {
// The ascending row numbers whose mask byte is non-zero.
std::vector<std::uint32_t> true_positions(std::span<const std::uint8_t> mask);
}  // namespace selection

// A schema shared with every batch derived from it, one column per schema entry and an explicit row
// count, so a batch of no columns (as COUNT(*) reads) keeps its rows, and deriving a batch copies no
// column definitions.
class RecordBatch {
  public:
    // Checks, in this order: as many columns as schema entries, each column of its entry's type, every
    // column of column 0's length (the message names `where`). Each failure is an `Internal` DbError; the
    // inputs are dropped with it. The row count is column 0's length, 0 without columns.
    static RecordBatch try_new(Schema schema, std::vector<ColumnArray> columns,
                               std::source_location where = std::source_location::current());
    static RecordBatch try_new(std::shared_ptr<const Schema> schema, std::vector<ColumnArray> columns,
                               std::source_location where = std::source_location::current());
    // The same checks, with the row count given: every column must have `rows` rows (the length message
    // names column 0 as holding `rows`). A batch without columns keeps `rows`.
    static RecordBatch try_new_with_rows(std::shared_ptr<const Schema> schema, std::vector<ColumnArray> columns,
                                         std::size_t rows,
                                         std::source_location where = std::source_location::current());

    // The first two of those checks against other definitions: a batch built for one schema that a
    // writer is about to store under `columns` (a table's) must have their count and types.
    void check_fits(std::span<const ColumnDef> columns) const;

    const Schema& schema() const { return *schema_; }
    const std::shared_ptr<const Schema>& schema_ptr() const { return schema_; }
    const std::vector<ColumnArray>& columns() const { return columns_; }
    std::size_t num_rows() const { return rows_; }
    // The bytes its columns hold (`ColumnArray::memory_size`), saturating: what memory budgets charge.
    std::uint64_t memory_size() const;
    // Gives the columns up, leaving the batch without columns; for an owner that grows them in place and
    // rebuilds the batch with `try_new_with_rows`.
    std::vector<ColumnArray> into_columns() && {
        rows_ = 0;
        return std::move(columns_);
    }

    // The rows at `rows` (non-decreasing), each column through gather_view and compact_view: views stand
    // for the surviving rows without copying them; plain columns are taken.
    RecordBatch take_shared(std::shared_ptr<const std::vector<std::uint32_t>> rows) const;

    // The selected rows; an identity selection copies the batch (views keep sharing their chunks).
    static RecordBatch select(const Selection& selection, const RecordBatch& batch);

    // The rows whose mask byte is non-zero (a mask of one byte per row), each column filtered.
    RecordBatch filter(std::span<const std::uint8_t> mask) const;

    // Rows [start, end) of every column under the same schema; a range beyond the rows is an internal
    // fault.
    RecordBatch slice(std::size_t start, std::size_t end) const;

  private:
    RecordBatch(std::shared_ptr<const Schema> schema, std::vector<ColumnArray> columns, std::size_t rows)
        : schema_(std::move(schema)), columns_(std::move(columns)), rows_(rows) {}

    std::shared_ptr<const Schema> schema_;
    std::vector<ColumnArray> columns_;
    std::size_t rows_ = 0;
};

}  // namespace korvel::types

/*
 * Builds record batches, each a shared schema with columns and a row count, and derives new ones
 * by range, row list or mask. The factories check column count, types and lengths before
 * constructing, while slice, filter and the identity case of select construct directly with a row
 * count they already know. take_shared goes through gather_view and compact_view; select and
 * filter leave the picking to the columns. Schema lookups by name ignore ASCII case.
 */
#include "types/record_batch.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/saturating.h"
#include "types/gathered_view.h"

namespace korvel::types {

std::vector<ColumnArray> Schema::arrays_with_capacity(std::span<const ColumnDef> columns, std::size_t n) {
    std::vector<ColumnArray> out;
    out.reserve(columns.size());
    for (const ColumnDef& c : columns) out.push_back(ColumnArray::with_capacity(c.data_type, n));
    return out;
}

std::vector<ColumnArray> Schema::empty_arrays(std::span<const ColumnDef> columns) {
    std::vector<ColumnArray> out;
    out.reserve(columns.size());
    for (const ColumnDef& c : columns) out.push_back(ColumnArray::new_empty(c.data_type));
    return out;
}

std::string Schema::debug() const {
    std::string out = "Schema { columns: [";
    for (std::size_t k = 0; k < columns.size(); ++k) {
        if (k != 0) out += ", ";
        out += columns[k].debug();
    }
    out += "] }";
    return out;
}

// Any non-zero byte selects its row, so the mask 0, 1, 0, 2 gives {1, 3}. The positions come out
// ascending and are held in 32 bits.
std::vector<std::uint32_t> selection::true_positions(std::span<const std::uint8_t> mask) {
    std::vector<std::uint32_t> out;
    for (std::size_t k = 0; k < mask.size(); ++k) {
        if (mask[k] != 0) out.push_back(static_cast<std::uint32_t>(k));
    }
    return out;
}

std::uint64_t RecordBatch::memory_size() const {
    std::uint64_t n = 0;
    // The sum sticks at the largest 64-bit value instead of wrapping round to a small one.
    for (const ColumnArray& c : columns_) n = base::saturating_add(n, c.memory_size());
    return n;
}

RecordBatch RecordBatch::slice(std::size_t start, std::size_t end) const {
    // The range is half-open: 2..5 gives three rows and 5..5 an empty batch. Rejecting start > end
    // also keeps end - start below from wrapping.
    if (start > end || end > rows_) {
        throw InternalFault(fmt::format("RecordBatch::slice: range {}..{} out of bounds for {} rows", start, end, rows_));
    }
    std::vector<ColumnArray> out;
    out.reserve(columns_.size());
    for (const ColumnArray& c : columns_) out.push_back(c.slice(start, end));
    return RecordBatch(schema_, std::move(out), end - start);
}

namespace {

// The count is compared first because the loop indexes the schema by column position. Column names
// and lengths play no part here.
void check_kinds(std::span<const ColumnDef> schema, const std::vector<ColumnArray>& columns) {
    if (columns.size() != schema.size()) {
        throw DbError::internal(fmt::format("column count mismatch: schema has {} columns but got {} arrays",
                                            schema.size(), columns.size()));
    }
    for (std::size_t k = 0; k < columns.size(); ++k) {
        const DataType expected = schema[k].data_type;
        const DataType actual = columns[k].data_type();
        if (expected != actual) {
            throw DbError::internal(fmt::format("type mismatch at column {}: schema says {} but array is {}",
                                                k, data_type_sql_name(expected), data_type_sql_name(actual)));
        }
    }
}

void check_columns(const Schema& schema, const std::vector<ColumnArray>& columns, std::size_t rows,
                   std::source_location where) {
    check_kinds(schema.columns, columns);
    for (std::size_t k = 0; k < columns.size(); ++k) {
        if (columns[k].len() != rows) {
            throw DbError::internal(
                fmt::format("column length mismatch at {}:{}: column 0 has {} rows but column {} has {} rows",
                            where.file_name(), where.line(), rows, k, columns[k].len()));
        }
    }
}

}  // namespace

// Tests the batch against another column list by count and type, in order; a mismatch throws.
void RecordBatch::check_fits(std::span<const ColumnDef> columns) const { check_kinds(columns, columns_); }

RecordBatch RecordBatch::try_new(Schema schema, std::vector<ColumnArray> columns, std::source_location where) {
    return try_new(std::make_shared<const Schema>(std::move(schema)), std::move(columns), where);
}

RecordBatch RecordBatch::try_new(std::shared_ptr<const Schema> schema, std::vector<ColumnArray> columns,
                                 std::source_location where) {
    if (!schema) throw InternalFault("RecordBatch: no schema");
    // The first column sets the row count that the others must match. Without columns the batch
    // has zero rows; try_new_with_rows can carry another count.
    const std::size_t rows = columns.empty() ? 0 : columns.front().len();
    // This must run before the return statement, which moves the schema and the columns away.
    check_columns(*schema, columns, rows, where);
    return RecordBatch(std::move(schema), std::move(columns), rows);
}

// The caller gives the row count, so a batch without columns can still have rows: with 7 rows and
// no columns the length check has nothing to reject.
RecordBatch RecordBatch::try_new_with_rows(std::shared_ptr<const Schema> schema, std::vector<ColumnArray> columns,
                                           std::size_t rows, std::source_location where) {
    if (!schema) throw InternalFault("RecordBatch: no schema");
    check_columns(*schema, columns, rows, where);
    return RecordBatch(std::move(schema), std::move(columns), rows);
}

RecordBatch RecordBatch::take_shared(std::shared_ptr<const std::vector<std::uint32_t>> rows) const {
    if (!rows) throw InternalFault("take_shared: no row list");
    std::vector<ColumnArray> out;
    out.reserve(columns_.size());
    for (const ColumnArray& c : columns_) {
        // All columns share one row list. A view keeps its sources alive, so picking 10 rows out
        // of 1000 would hold on to all of them; compact_view then swaps the view for a small copy.
        ColumnArray picked = gather_view(c, rows);
        // A plain column comes back as a fresh copy already; compacting it would only copy it again.
        out.push_back(picked.is<Gathered>() ? compact_view(picked) : std::move(picked));
    }
    return try_new_with_rows(schema_, std::move(out), rows->size());
}

RecordBatch RecordBatch::select(const Selection& selection, const RecordBatch& batch) {
    const auto& rows = selection.rows;
    // A selection is the identity when it has as many entries as the batch has rows and entry j is
    // j: {0, 1, 2} over three rows, but not {0, 2, 1}. The scan stops at the first difference, and
    // the columns are then cloned without any picking.
    bool identity = rows.size() == batch.num_rows();
    for (std::size_t j = 0; identity && j < rows.size(); ++j) identity = rows[j] == j;
    if (identity) return RecordBatch(batch.schema_, ColumnArray::clone_vec(batch.columns_), batch.rows_);
    // Every row is checked before take_all sees the list. Order and repeats are not tested, so {2,
    // 0, 0} passes for three rows.
    for (std::uint32_t r : rows) {
        if (r >= batch.rows_) throw InternalFault(fmt::format("select: row {} of a batch of {} rows", r, batch.rows_));
    }
    // The schema and columns come from an existing batch, so a DbError here counts as an internal
    // fault; its own message is dropped.
    try {
        return try_new_with_rows(batch.schema_, ColumnArray::take_all(batch.columns_, rows), rows.size());
    } catch (const DbError&) {
        throw InternalFault("selection preserves record-batch schema");
    }
}

RecordBatch RecordBatch::filter(std::span<const std::uint8_t> mask) const {
    std::size_t kept = 0;
    for (std::size_t k = 0; k < mask.size(); ++k) {
        // Zero bytes are skipped before the bounds test, so a mask may run past the batch as long
        // as the excess is zero. Over three rows, 1, 0, 1, 0 keeps two, while 1, 0, 1, 1 throws at
        // row 3.
        if (mask[k] == 0) continue;
        if (k >= rows_) throw InternalFault(fmt::format("filter: mask selects row {} of a batch of {} rows", k, rows_));
        ++kept;
    }
    std::vector<ColumnArray> out;
    out.reserve(columns_.size());
    // The count is made once and handed to each column; it also becomes the row count of the new
    // batch, even when there are no columns.
    for (const ColumnArray& c : columns_) out.push_back(c.filter(mask, kept));
    return RecordBatch(schema_, std::move(out), kept);
}

namespace {

// Only A to Z are folded; all other bytes, including those of non-ASCII letters, must match
// exactly.
bool equals_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<std::size_t> Schema::column_index(std::span<const ColumnDef> columns, std::string_view name) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (equals_ascii_ci(columns[i].name, name)) return i;
    }
    // Previous names are tried only after every current name has failed, so a column now called b
    // wins over an earlier one that used to be b. Within each pass the first match wins.
    for (std::size_t i = 0; i < columns.size(); ++i) {
        for (const std::string& prev : columns[i].previous_names) {
            if (equals_ascii_ci(prev, name)) return i;
        }
    }
    return std::nullopt;
}

}  // namespace korvel::types

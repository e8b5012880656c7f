#include "types/record_batch.h"

#include <fmt/format.h>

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

std::vector<std::uint32_t> selection::true_positions(std::span<const std::uint8_t> mask) {
    std::vector<std::uint32_t> out;
    for (std::size_t k = 0; k < mask.size(); ++k) {
        if (mask[k] != 0) out.push_back(static_cast<std::uint32_t>(k));
    }
    return out;
}

RecordBatch RecordBatch::try_new(Schema schema, std::vector<ColumnArray> columns,
                                 std::source_location where) {
    if (columns.size() != schema.columns.size()) {
        throw DbError::internal(fmt::format("column count mismatch: schema has {} columns but got {} arrays",
                                            schema.columns.size(), columns.size()));
    }
    for (std::size_t k = 0; k < columns.size(); ++k) {
        const DataType expected = schema.columns[k].data_type;
        const DataType actual = columns[k].data_type();
        if (expected != actual) {
            throw DbError::internal(fmt::format("type mismatch at column {}: schema says {} but array is {}",
                                                k, data_type_sql_name(expected), data_type_sql_name(actual)));
        }
    }
    for (std::size_t k = 1; k < columns.size(); ++k) {
        if (columns[k].len() != columns[0].len()) {
            throw DbError::internal(
                fmt::format("column length mismatch at {}:{}: column 0 has {} rows but column {} has {} rows",
                            where.file_name(), where.line(), columns[0].len(), k, columns[k].len()));
        }
    }
    return RecordBatch(std::move(schema), std::move(columns));
}

RecordBatch RecordBatch::take_shared(std::shared_ptr<const std::vector<std::uint32_t>> rows) const {
    std::vector<ColumnArray> out;
    out.reserve(columns_.size());
    for (const ColumnArray& c : columns_) {
        ColumnArray picked = c.gather_view(rows);
        // A plain column comes back as a fresh copy already; compacting it would only copy it again.
        out.push_back(picked.is<Gathered>() ? picked.compact_view() : std::move(picked));
    }
    return try_new(schema_, std::move(out));
}

RecordBatch RecordBatch::select(const Selection& selection, const RecordBatch& batch) {
    const auto& rows = selection.rows;
    bool identity = rows.size() == batch.num_rows();
    for (std::size_t j = 0; identity && j < rows.size(); ++j) identity = rows[j] == j;
    if (identity) return RecordBatch(batch.schema_, ColumnArray::clone_vec(batch.columns_));
    try {
        return try_new(batch.schema_, ColumnArray::take_all(batch.columns_, rows));
    } catch (const DbError&) {
        throw InternalFault("selection preserves record-batch schema");
    }
}

}  // namespace korvel::types

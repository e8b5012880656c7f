/*
 * Builds columns for tests from lists of optional values and reads them back as lists that
 * EXPECT_EQ can compare. The plain builders go through push_scalar, so values and null bits are
 * appended together as in ordinary use, while gathered assembles a view by hand from shared
 * columns and row indexes.
 */
#pragma once
// Small builders shared by the column tests.

#include <memory>
#include <optional>
#include <vector>

#include "types/column_array.h"

namespace korvel::types::fixtures {

inline ColumnArray int32_column(std::vector<std::optional<std::int32_t>> rows) {
    ColumnArray c = ColumnArray::new_empty(DataType::Int32);
    // An empty optional becomes a NULL of the column's own type, which push_scalar requires.
    for (auto r : rows) c.push_scalar(ScalarValue::int32(r));
    return c;
}

inline ColumnArray int64_column(std::vector<std::optional<std::int64_t>> rows) {
    ColumnArray c = ColumnArray::new_empty(DataType::Int64);
    for (auto r : rows) c.push_scalar(ScalarValue::int64(r));
    return c;
}

inline ColumnArray varchar_column(std::vector<std::optional<std::string>> rows) {
    ColumnArray c = ColumnArray::new_empty(DataType::VarChar);
    for (auto& r : rows) c.push_scalar(ScalarValue::varchar(r));
    return c;
}

// A `Gathered` view with one chunk per (column, rows) pair.
inline ColumnArray gathered(
    DataType t,
    std::vector<std::pair<std::shared_ptr<const ColumnArray>, std::vector<std::uint32_t>>> parts) {
    auto chunks = std::make_shared<std::vector<GatherChunk>>();
    std::uint64_t rows = 0;
    for (auto& [column, idx] : parts) {
        // Must come before the move below, which leaves idx without its rows.
        rows += idx.size();
        // The column pointer is copied, so several chunks can share one source; the index list is
        // moved into a shared list of its own.
        chunks->push_back({column, std::make_shared<const std::vector<std::uint32_t>>(std::move(idx))});
    }
    Gathered g;
    g.chunks = std::move(chunks);
    g.row_count = rows;
    g.data_type = t;
    return ColumnArray(std::move(g));
}

inline std::vector<ScalarValue> rows_of(const ColumnArray& c) {
    std::vector<ScalarValue> out;
    for (std::size_t i = 0; i < c.len(); ++i) out.push_back(c.scalar(i));
    return out;
}

inline std::vector<std::optional<std::int64_t>> ints_of(const ColumnArray& c) {
    std::vector<std::optional<std::int64_t>> out;
    // An empty entry means NULL or a type without an integer reading; rows_of keeps those apart.
    for (std::size_t i = 0; i < c.len(); ++i) out.push_back(c.int_at(i));
    return out;
}

}  // namespace korvel::types::fixtures

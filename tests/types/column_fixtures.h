/*
 * Builds columns from short row lists and reads them back as vectors that can be compared. Plain
 * columns come from pushing one scalar per row into an empty column, while the dictionary and
 * gathered builders fill the fields of a view and wrap it undecoded. Reading goes through the row
 * accessors, so a view and a plain column with the same rows give equal vectors.
 */
#pragma once
// Small column builders shared by the column tests.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "types/column_array.h"
#include "types/column_views.h"
#include "types/scalar_value.h"

namespace korvel::types::fixtures {

inline ColumnArray column_of(DataType t, const std::vector<ScalarValue>& rows) {
    ColumnArray c = ColumnArray::new_empty(t);
    for (const auto& r : rows) c.push_scalar(r);
    return c;
}

inline ColumnArray int32_column(const std::vector<std::optional<std::int32_t>>& rows) {
    ColumnArray c = ColumnArray::new_empty(DataType::Int32);
    for (auto r : rows) c.push_scalar(ScalarValue::int32(r));
    return c;
}

inline ColumnArray int64_column(const std::vector<std::optional<std::int64_t>>& rows) {
    ColumnArray c = ColumnArray::new_empty(DataType::Int64);
    for (auto r : rows) c.push_scalar(ScalarValue::int64(r));
    return c;
}

inline ColumnArray varchar_column(const std::vector<std::optional<std::string>>& rows) {
    ColumnArray c = ColumnArray::new_empty(DataType::VarChar);
    for (const auto& r : rows) c.push_scalar(ScalarValue::varchar(r));
    return c;
}

// The bitmap gets its full length first, so unlisted rows own a clear bit: n = 4 with rows {1}
// marks only row 1.
inline Bitmap nulls_at(std::size_t n, const std::vector<std::size_t>& rows) {
    Bitmap b = Bitmap::new_cleared(n);
    for (auto r : rows) b.set(r);
    return b;
}

// An empty `nulls` means no NULL rows.
inline ColumnArray dictionary_column(const std::vector<std::string>& dict, std::vector<std::uint32_t> codes,
                                     Bitmap nulls = Bitmap()) {
    DictionaryVarChar d;
    for (const auto& s : dict) d.dictionary.push_str(s);
    // Codes are not checked against the dictionary, which lets a test store code 4 beside a single
    // entry.
    d.codes = std::move(codes);
    d.nulls = std::move(nulls);
    return ColumnArray(std::move(d));
}

using Part = std::pair<std::shared_ptr<const ColumnArray>, std::vector<std::uint32_t>>;

// A `Gathered` view with one chunk per (column, rows) part.
inline ColumnArray gathered(DataType t, std::vector<Part> parts) {
    auto chunks = std::make_shared<std::vector<GatherChunk>>();
    std::uint64_t rows = 0;
    for (auto& [column, idx] : parts) {
        // The size has to be added before the next statement moves idx away.
        rows += idx.size();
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

// For integer-like columns of whatever width: values widen to 64 bits and a NULL row becomes
// nullopt.
inline std::vector<std::optional<std::int64_t>> ints_of(const ColumnArray& c) {
    std::vector<std::optional<std::int64_t>> out;
    for (std::size_t i = 0; i < c.len(); ++i) out.push_back(c.int_at(i));
    return out;
}

}  // namespace korvel::types::fixtures

/*
 * Turns short literal rows into test columns in plain, gathered, run-length and dictionary
 * layouts. The gathered and run-length builders read an existing column, while the plain and
 * dictionary builders take their values directly. A NULL row keeps a placeholder slot in plain and
 * dictionary columns but takes no place in a run, so the null bits decide what a row means.
 */
#pragma once
// Builders for the kernel tests: plain columns from optional values, and the three views over them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "types/column_array.h"
#include "types/column_views.h"
#include "types/scalar_value.h"

namespace korvel::types::analytics_fixtures {

using Mask = std::vector<std::uint8_t>;

template <DataType D>
ColumnArray plain(const std::vector<std::optional<element_t<D>>>& rows) {
    FixedArray<D> a;
    for (const auto& r : rows) {
        // A NULL row still stores a default value, so values and null bits stay equally long and
        // row i sits at index i in both.
        a.values.push_back(r.value_or(element_t<D>{}));
        a.nulls.push(!r.has_value());
    }
    return ColumnArray(std::move(a));
}

inline ColumnArray varchar(const std::vector<std::optional<std::string>>& rows) {
    VarCharArray a;
    for (const auto& r : rows) {
        a.data.push_str(r.value_or(""));
        a.nulls.push(!r.has_value());
    }
    return ColumnArray(std::move(a));
}

// A gathered view of `rows` of `source`, split into chunks of at most `chunk_rows` rows.
inline ColumnArray gathered(std::shared_ptr<const ColumnArray> source, const std::vector<std::uint32_t>& rows,
                            std::size_t chunk_rows = 3) {
    auto chunks = std::make_shared<std::vector<GatherChunk>>();
    // Seven rows with the default size give chunks of 3, 3 and 1. `chunk_rows` must be above zero,
    // or `i` would never advance.
    for (std::size_t i = 0; i < rows.size(); i += chunk_rows) {
        const std::size_t end = std::min(rows.size(), i + chunk_rows);
        chunks->push_back({source, std::make_shared<const std::vector<std::uint32_t>>(rows.begin() + i,
                                                                                      rows.begin() + end)});
    }
    Gathered g;
    g.chunks = std::move(chunks);
    g.row_count = rows.size();
    // Set from the source, so an empty row list, which yields no chunks, still has a type.
    g.data_type = source->data_type();
    return ColumnArray(std::move(g));
}

inline std::vector<std::uint32_t> all_rows(const ColumnArray& c) {
    std::vector<std::uint32_t> rows(c.len());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint32_t>(i);
    return rows;
}

// The run-length view of a plain integer-like column: its non-NULL values as runs and its bitmap.
inline ColumnArray run_length_of(const ColumnArray& column) {
    std::vector<RunEntry> runs;
    for (std::size_t i = 0; i < column.len(); ++i) {
        const ScalarValue v = column.scalar(i);
        // NULLs are skipped before runs are compared, so 5, NULL, 5 becomes the single run {5, 2}
        // and only the bitmap records that row 1 is NULL.
        if (v.is_null()) continue;
        const std::int64_t x = v.as_i64();
        if (!runs.empty() && runs.back().value == x) {
            ++runs.back().count;
        } else {
            runs.push_back({x, 1});
        }
    }
    return ColumnArray::new_run_length(std::move(runs), column.data_type(), column.null_bitmap(),
                                       column.len());
}

inline ColumnArray dictionary(const std::vector<std::string>& dict,
                              const std::vector<std::optional<std::uint32_t>>& codes) {
    DictionaryVarChar d;
    for (const auto& s : dict) d.dictionary.push_str(s);
    for (const auto& c : codes) {
        // A NULL row gets code 0, which can also be a real entry; the null bit tells the two
        // apart.
        d.codes.push_back(c.value_or(0));
        d.nulls.push(!c.has_value());
    }
    return ColumnArray(std::move(d));
}

}  // namespace korvel::types::analytics_fixtures

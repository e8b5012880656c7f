/*
 * Makes in-memory test columns in two ways. wide_batch computes each cell from its row number
 * alone, so equal arguments give equal batches, and it joins the arrays with the schema from
 * wide_columns. For abc_schema the caller supplies the values, and int64s and float64s wrap them
 * as columns.
 */
#pragma once
// The four-column rows the storage write benchmarks share (sorted INT64, TIMESTAMP, FLOAT64, VARCHAR of 50
// values), so their figures compare the same data.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "types/record_batch.h"

namespace korvel::bench_rows {

inline std::vector<types::ColumnDef> wide_columns() {
    using types::ColumnDef;
    using types::DataType;
    return {ColumnDef::make("id", DataType::Int64), ColumnDef::make("ts", DataType::Timestamp),
            ColumnDef::make("x", DataType::Float64), ColumnDef::make("s", DataType::VarChar)};
}

// Rows `from` .. `from + n - 1`.
inline types::RecordBatch wide_batch(std::size_t from, std::size_t n) {
    types::Int64Array id;
    types::TimestampArray ts;
    types::Float64Array x;
    types::VarCharArray s;
    for (std::size_t i = 0; i < n; ++i) {
        // Row 1003 gets id 1003, ts 1'700'000'001'003'000, x 1.5 (3 * 0.5) and s "value-3".
        const auto r = static_cast<std::int64_t>(from + i);
        id.values.push_back(r);
        ts.values.push_back(1'700'000'000'000'000 + r * 1000);
        x.values.push_back(static_cast<double>(r % 1000) * 0.5);
        s.data.push_str("value-" + std::to_string(r % 50));
    }
    // One cleared bit per row marks no NULLs, so each bitmap must have the same length as its
    // values.
    id.nulls = types::Bitmap::new_cleared(n);
    ts.nulls = types::Bitmap::new_cleared(n);
    x.nulls = types::Bitmap::new_cleared(n);
    s.nulls = types::Bitmap::new_cleared(n);
    std::vector<types::ColumnArray> cols;
    // The arrays carry no names, so this order must match wide_columns.
    cols.emplace_back(std::move(id));
    cols.emplace_back(std::move(ts));
    cols.emplace_back(std::move(x));
    cols.emplace_back(std::move(s));
    return types::RecordBatch::try_new(types::Schema{wide_columns()}, std::move(cols));
}

// The scan benchmarks' three columns: INT64 a, INT64 b, FLOAT64 c.
inline std::vector<types::ColumnDef> abc_schema() {
    using types::ColumnDef;
    using types::DataType;
    return {ColumnDef::make("a", DataType::Int64), ColumnDef::make("b", DataType::Int64),
            ColumnDef::make("c", DataType::Float64)};
}

// Columns without NULLs.
inline types::ColumnArray int64s(std::vector<std::int64_t> v) {
    types::Int64Array a;
    // The size is read before the move below, which would leave v without its values.
    a.nulls = types::Bitmap::new_cleared(v.size());
    a.values = std::move(v);
    return types::ColumnArray(std::move(a));
}
inline types::ColumnArray float64s(std::vector<double> v) {
    types::Float64Array a;
    // Sized before the move, as in int64s.
    a.nulls = types::Bitmap::new_cleared(v.size());
    a.values = std::move(v);
    return types::ColumnArray(std::move(a));
}

}  // namespace korvel::bench_rows

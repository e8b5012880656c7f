/*
 * Builds record batches with one fixed five-column schema for tests, and reads back parts of a
 * batch or of a store. Rows start as HsRow values; hs_batch turns them into one array per column,
 * and hs_rows generates numbered rows and hands them to hs_batch. hs_ints pulls one integer column
 * out of a batch, and hs_layout reduces a store snapshot to plain values that compare with ==. The
 * kHs positions, hs_schema and the order of the arrays in hs_batch describe the same columns, so
 * they must change together.
 */
#pragma once
// Batches of a small HOT table for the hot-store tests: k INT64 (the key), ts TIMESTAMP, v FLOAT64,
// s VARCHAR, p VARCHAR (a partition column for partitioned stores).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/hot_store/store.h"
#include "types/record_batch.h"

namespace korvel::storage::hot_store::testing {

using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;

inline constexpr std::size_t kHsKey = 0;
inline constexpr std::size_t kHsTs = 1;
inline constexpr std::size_t kHsV = 2;
inline constexpr std::size_t kHsS = 3;
inline constexpr std::size_t kHsP = 4;

inline std::vector<ColumnDef> hs_schema() {
    return {ColumnDef::make("k", DataType::Int64), ColumnDef::make("ts", DataType::Timestamp),
            ColumnDef::make("v", DataType::Float64), ColumnDef::make("s", DataType::VarChar),
            ColumnDef::make("p", DataType::VarChar)};
}

struct HsRow {
    // An empty optional becomes a NULL in the batch; only k and v can be NULL here.
    std::optional<std::int64_t> k;
    std::int64_t ts = 0;
    std::optional<double> v;
    std::string s;
    std::string p = "p0";
};

inline RecordBatch hs_batch(const std::vector<HsRow>& rows) {
    types::Int64Array k;
    types::TimestampArray ts;
    types::Float64Array v;
    types::VarCharArray s;
    types::VarCharArray p;
    // Both bitmaps start with no bit set and are sized to the row count, because the loop sets
    // bits by row index.
    k.nulls = types::Bitmap::new_cleared(rows.size());
    v.nulls = types::Bitmap::new_cleared(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // A NULL row still pushes a placeholder 0, so that values[i] and null bit i keep
        // describing the same row.
        k.values.push_back(rows[i].k.value_or(0));
        if (!rows[i].k) k.nulls.set(i);
        ts.values.push_back(rows[i].ts);
        v.values.push_back(rows[i].v.value_or(0));
        if (!rows[i].v) v.nulls.set(i);
        s.data.push_str(rows[i].s);
        p.data.push_str(rows[i].p);
    }
    std::vector<ColumnArray> cols;
    cols.emplace_back(std::move(k));
    cols.emplace_back(std::move(ts));
    cols.emplace_back(std::move(v));
    cols.emplace_back(std::move(s));
    cols.emplace_back(std::move(p));
    return RecordBatch::try_new(types::Schema{hs_schema()}, std::move(cols));
}

// `n` rows with ts = first_ts + i, v = i, s = "s<i % 7>", key `key_of(i)`.
inline RecordBatch hs_rows(std::size_t n, const std::function<std::int64_t(std::size_t)>& key_of,
                           std::int64_t first_ts = 0) {
    std::vector<HsRow> rows;
    rows.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The initializer stops at s, so each row keeps the default partition "p0".
        rows.push_back(HsRow{key_of(i), first_ts + static_cast<std::int64_t>(i), static_cast<double>(i),
                             "s" + std::to_string(i % 7)});
    }
    return hs_batch(rows);
}

inline std::vector<std::int64_t> hs_ints(const RecordBatch& b, std::size_t column) {
    std::vector<std::int64_t> out;
    // int_at is dereferenced unchecked, so the column must hold no NULL in any row.
    for (std::size_t r = 0; r < b.num_rows(); ++r) out.push_back(*b.columns()[column].int_at(r));
    return out;
}

// Rows held, sealed chunk bases and the open chunk's (base, rows).
struct HsLayout {
    std::vector<std::uint64_t> sealed_bases;
    std::uint64_t open_base = 0;
    std::uint64_t open_rows = 0;
    std::uint64_t first_row = 0;
    friend bool operator==(const HsLayout&, const HsLayout&) = default;
};

inline HsLayout hs_layout(const HotStore& store) {
    // All fields are read from this one snapshot, so they describe the same moment.
    auto s = store.snapshot();
    HsLayout out;
    for (const auto& c : s->sealed) out.sealed_bases.push_back(c->base_row);
    out.open_base = s->open->chunk.base_row;
    out.open_rows = s->open->chunk.rows;
    out.first_row = s->first_row;
    return out;
}

}  // namespace korvel::storage::hot_store::testing

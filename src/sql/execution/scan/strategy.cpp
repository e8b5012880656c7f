/*
 * Drops the expired rows of a batch. The TTL duration is turned into microseconds, `now` minus it
 * becomes one exclusive lower limit, a mask pass marks the rows above that limit, and the number
 * of marked rows decides whether the batch is emptied, compacted or left as it is. Timestamp
 * arrays take a fast pass over raw values and other column forms go value by value; both must mark
 * alike. A TTL column to be removed is cut out last, since its values decide the mask.
 */
#include "sql/execution/scan/strategy.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <vector>

#include "sql/execution/scan/batch_helpers.h"

namespace korvel::sql::execution::scan::strategy {

namespace {

using types::ColumnArray;
using types::DataType;
using types::RecordBatch;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The 128-bit argument lets a caller multiply first and clamp afterwards: 10^13 seconds are 10^19
// microseconds, above kMax (about 9.22 * 10^18), and come out as kMax.
std::int64_t st_saturate(__int128 v) {
    if (v > kMax) return kMax;
    if (v < kMin) return kMin;
    return static_cast<std::int64_t>(v);
}

// A TIMESTAMP v is visible while now < v + ttl, saturated: v > now - ttl exactly, for any now in [0, max).
struct Visibility {
    // Held in 128 bits because now - ttl can leave the int64 range: now 0 with ttl kMin gives
    // 2^63, one more than kMax.
    __int128 after;  // visible iff v > after
};

bool st_visible(std::int64_t v, const Visibility& vis) {
    return static_cast<__int128>(v) > vis.after;
}

// One pass over a plain TIMESTAMP column; NULL rows expire.
std::size_t st_plain_mask(const types::TimestampArray& a, const Visibility& vis,
                          std::vector<std::uint8_t>& keep) {
    const std::size_t n = keep.size();
    const std::int64_t* v = a.values.data();
    std::size_t kept = 0;
    // No int64 lies above kMax and none below kMin, so both ends are settled first; the cast in
    // the last branch then cannot change the limit.
    if (vis.after >= kMax) {
        std::fill(keep.begin(), keep.end(), 0);
        return 0;
    }
    if (vis.after < kMin) {
        std::fill(keep.begin(), keep.end(), 1);
        kept = n;
    } else {
        const auto after = static_cast<std::int64_t>(vis.after);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t k = v[i] > after;
            keep[i] = k;
            kept += k;
        }
    }
    // The passes above do not look at nulls and may have marked a NULL row by whatever its value
    // slot holds, so the null rows are cleared afterwards.
    return clear_null_rows(keep, a.nulls, kept);
}

// Any other form, value by value: NULL expires, a TIMESTAMP is tested, any other value stays.
std::size_t st_value_mask(const ColumnArray& column, const Visibility& vis, std::vector<std::uint8_t>& keep) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < keep.size(); ++i) {
        const types::ScalarValue v = column.scalar(i);
        std::uint8_t k = 0;
        if (!v.is_null()) k = v.data_type() != DataType::Timestamp || st_visible(v.as_i64(), vis);
        keep[i] = k;
        kept += k;
    }
    return kept;
}

RecordBatch st_without_column(RecordBatch batch, std::size_t p) {
    types::Schema schema = batch.schema();
    // Read before the batch is moved from, and passed on so the row count holds even when no
    // column remains.
    const std::size_t rows = batch.num_rows();
    std::vector<ColumnArray> columns = std::move(batch).into_columns();
    schema.columns.erase(schema.columns.begin() + static_cast<std::ptrdiff_t>(p));
    columns.erase(columns.begin() + static_cast<std::ptrdiff_t>(p));
    return RecordBatch::try_new_with_rows(std::make_shared<const types::Schema>(std::move(schema)),
                                          std::move(columns), rows);
}

}  // namespace

std::int64_t now_micros() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    return us < 0 ? 0 : us;
}

RecordBatch apply_ttl(RecordBatch batch, const storage::catalog::schema::TableMeta& meta,
                      std::span<const std::uint64_t> read_set, bool drop_ttl_column) {
    if (!meta.ttl || meta.ttl->column_idx < 0 || batch.num_rows() == 0) return batch;
    return apply_ttl_at(std::move(batch), meta, read_set, drop_ttl_column, now_micros());
}

RecordBatch apply_ttl_at(RecordBatch batch, const storage::catalog::schema::TableMeta& meta,
                         std::span<const std::uint64_t> read_set, bool drop_ttl_column, std::int64_t now) {
    if (!meta.ttl || meta.ttl->column_idx < 0 || read_set.empty() || batch.num_rows() == 0) return batch;
    const auto ttl_column = static_cast<std::uint64_t>(meta.ttl->column_idx);
    const auto at = std::find(read_set.begin(), read_set.end(), ttl_column);
    if (at == read_set.end()) return batch;
    // Batch column p is taken to be table column read_set[p], so the batch must be in read-set
    // order.
    const auto p = static_cast<std::size_t>(at - read_set.begin());
    if (p >= batch.columns().size()) return batch;

    const std::int64_t ttl = st_saturate(static_cast<__int128>(meta.ttl->duration_secs) * 1'000'000);
    // With a TTL of 60 seconds and now at 100'000'000, `after` is 40'000'000: a row stamped
    // 40'000'000 is dropped, one stamped 40'000'001 stays.
    const Visibility vis{static_cast<__int128>(now) - ttl};
    const std::size_t rows = batch.num_rows();
    std::vector<std::uint8_t> keep(rows);
    const ColumnArray& column = batch.columns()[p];
    const std::size_t kept = column.get_if<types::TimestampArray>() != nullptr
                                 ? st_plain_mask(column.as<types::TimestampArray>(), vis, keep)
                                 : st_value_mask(column, vis, keep);
    // `column` refers into the batch that is replaced here, so it must not be used from this point
    // on.
    if (kept == 0) {
        batch = empty_batch(batch.schema_ptr());
    } else if (kept != rows) {
        batch = keep_rows(batch, keep, kept);
    }
    if (drop_ttl_column && p < batch.columns().size()) return st_without_column(std::move(batch), p);
    return batch;
}

}  // namespace korvel::sql::execution::scan::strategy

/*
 * Appends already encoded bulk columns to a segment as one row group, after deriving each column's
 * metadata from its undecoded payload. The metadata is a set of distinct values, an integer sum
 * and min/max/NULL-count statistics, stored beside the encoded bytes in the column's
 * CompressedColumn. It can be prepared ahead of the append; otherwise append_encoded_row_group
 * prepares it before writing. The entries are then moved into chunks for write_group, and a failed
 * write hands the bytes back.
 */
#include "storage/segment_writer/bulk_segment.h"

#include <algorithm>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "common/exec_pool.h"
#include "storage/segment/stats.h"
#include "storage/segment_writer/active_segment_writer.h"
#include "storage/segment_writer/bulk_decode.h"
#include "storage/segment_writer/write_helpers.h"
#include "types/compare_scalars.h"

namespace korvel::storage::segment_manager {

using bulk_payload::BulkColumn;
using types::ScalarValue;

namespace helpers {

namespace {

// A column with exactly 1024 distinct values still gets a set; the 1025th drops it.
constexpr std::size_t kBulkValueSetLimit = 1024;

// The set also uses this order to spot duplicates: two values are the same when neither sorts
// before the other.
struct BulkSetOrder {
    bool operator()(const ScalarValue& a, const ScalarValue& b) const {
        return types::compare_scalars(a, b, types::nulls_last) < 0;
    }
};

}  // namespace

// One entry per column, sorted by BulkSetOrder. `nullopt` means too many distinct values, while an
// empty vector means there were no non-NULL rows.
std::vector<std::optional<std::vector<ScalarValue>>> bulk_value_sets(std::span<const BulkColumn> columns,
                                                                      std::uint64_t rows) {
    std::vector<std::optional<std::vector<ScalarValue>>> out;
    out.reserve(columns.size());
    for (const BulkColumn& c : columns) {
        const std::optional<VariableRanges> ranges = bulk_variable_ranges(c, rows);
        std::set<ScalarValue, BulkSetOrder> seen;
        bool overflow = false;
        for (std::uint64_t r = 0; r < rows; ++r) {
            ScalarValue v = bulk_column_value(c, r, ranges ? &*ranges : nullptr);
            if (v.is_null()) continue;
            seen.insert(std::move(v));
            // Checked after the insert, so repeats never count towards the limit, and stopping
            // here saves decoding the remaining rows.
            if (seen.size() > kBulkValueSetLimit) {
                overflow = true;
                break;
            }
        }
        if (overflow) {
            out.emplace_back(std::nullopt);
        } else {
            out.emplace_back(std::vector<ScalarValue>(seen.begin(), seen.end()));
        }
    }
    return out;
}

// No list at all selects every column, but an empty list selects none.
bool bulk_stats_wanted(const std::optional<std::vector<std::uint64_t>>& stats_columns, std::size_t column) {
    return !stats_columns || std::find(stats_columns->begin(), stats_columns->end(), column) != stats_columns->end();
}

void prepare_bulk_column_meta(const BulkColumn& column, std::uint64_t rows, bool full_metadata, bool with_stats,
                              active_writer::CompressedColumn& out) {
    const std::span<const BulkColumn> one(&column, 1);
    // Without full metadata the set is `nullopt`, the same as for a column with too many values.
    out.value_set = full_metadata ? std::move(bulk_value_sets(one, rows).front()) : std::nullopt;
    out.sum = bulk_column_integer_sum(rows, column);
    if (with_stats) {
        out.stats = std::move(bulk_column_stats(one, rows).front());
    } else {
        // Unknown bounds with the true NULL count, so NULL bounds never read as "all NULL".
        out.stats.min = ScalarValue::null(types::DataType::Int64);
        out.stats.max = out.stats.min;
        out.stats.null_count = bulk_null_count(column.null_bitmap, rows);
        out.stats.row_count = rows;
    }
    // Set last, so an entry whose decoding threw is not taken for a finished one.
    out.prepared = true;
}

}  // namespace helpers

namespace active_writer {

void ActiveSegmentWriter::append_encoded_row_group(std::span<const BulkColumn> columns,
                                                   std::span<CompressedColumn> compressed, std::uint64_t rows,
                                                   bool full_metadata,
                                                   const std::optional<std::vector<std::uint64_t>>& stats_columns) {
    const std::size_t n = schema_.size();
    // The loops below index both spans up to `n`, so the counts must match first.
    if (columns.size() != n || compressed.size() != n) {
        throw DbError::internal(fmt::format("bulk row group column count mismatch: {} and {} for {} columns",
                                            columns.size(), compressed.size(), n));
    }
    // Everything that can fail to decode runs before a byte is written, so a failed chunk leaves the file
    // and the counters as they were.
    if (!std::all_of(compressed.begin(), compressed.end(), [](const CompressedColumn& c) { return c.prepared; })) {
        common::exec_pool::for_each(n, [&](std::size_t c) {
            helpers::prepare_bulk_column_meta(columns[c], rows, full_metadata,
                                              helpers::bulk_stats_wanted(stats_columns, c), compressed[c]);
        });
    }
    std::vector<EncodedColumnChunk> chunks(n);
    for (std::size_t c = 0; c < n; ++c) {
        // Moved, not copied: after a successful append the caller's entries no longer hold their
        // bytes, statistics or value sets.
        chunks[c].stored = std::move(compressed[c].stored);
        chunks[c].plain_len = compressed[c].plain_len;
        chunks[c].crc = compressed[c].crc;
        chunks[c].stats = std::move(compressed[c].stats);
        chunks[c].value_set = std::move(compressed[c].value_set);
        chunks[c].sum = compressed[c].sum;
    }
    try {
        write_group(chunks, rows);
    } catch (...) {
        // The caller may retry the chunk: its bytes go back.
        for (std::size_t c = 0; c < n; ++c) {
            compressed[c].stored = std::move(chunks[c].stored);
            // Clearing the flag makes a retry rebuild the statistics and value set that were moved
            // out.
            compressed[c].prepared = false;  // its other parts went into the entry
        }
        throw;
    }
    // Reached only once write_group has returned normally.
    ctx_->files().crash_point("bulk_segment.after_row_group");
}

}  // namespace active_writer
}  // namespace korvel::storage::segment_manager

#include "storage/segment_writer/bulk_segment.h"

#include <set>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "common/exec_pool.h"
#include "storage/segment/stats.h"
#include "storage/segment_writer/active_segment_writer.h"
#include "storage/segment_writer/bulk_decode.h"
#include "storage/segment_writer/write_helpers.h"

namespace korvel::storage::segment_manager {

using bulk_payload::BulkColumn;
using types::ScalarValue;

namespace helpers {

namespace {

constexpr std::size_t kBulkValueSetLimit = 1024;

struct BulkSetOrder {
    bool operator()(const ScalarValue& a, const ScalarValue& b) const {
        return segment::segment_stats::compare_for_sort(a, b, true) < 0;
    }
};

}  // namespace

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

}  // namespace helpers

namespace active_writer {

void ActiveSegmentWriter::append_encoded_row_group(std::span<const BulkColumn> columns,
                                                   std::span<CompressedColumn> compressed, std::uint64_t rows,
                                                   bool full_metadata,
                                                   const std::optional<std::vector<std::uint64_t>>& stats_columns) {
    const std::size_t n = schema_.size();
    if (columns.size() != n || compressed.size() != n) {
        throw DbError::internal(fmt::format("bulk row group column count mismatch: {} and {} for {} columns",
                                            columns.size(), compressed.size(), n));
    }
    // Everything that can fail to decode runs before a byte is written, so a failed chunk leaves the file
    // and the counters as they were.
    std::vector<std::optional<std::vector<ScalarValue>>> value_sets =
        full_metadata ? helpers::bulk_value_sets(columns, rows)
                      : std::vector<std::optional<std::vector<ScalarValue>>>(n);
    std::vector<std::int64_t> sums = common::exec_pool::map(
        n, [&](std::size_t c) { return helpers::bulk_column_integer_sum(rows, columns[c]); });

    std::vector<segment::ColumnStats> stats;
    if (!stats_columns) {
        stats = helpers::bulk_column_stats(columns, rows);
    } else {
        // The columns left out keep unknown bounds; their NULL counts are still true, so a NULL bound with
        // fewer NULLs than rows never reads as "all NULL".
        stats.resize(n);
        for (std::size_t c = 0; c < n; ++c) {
            stats[c].min = ScalarValue::null(types::DataType::Int64);
            stats[c].max = stats[c].min;
            stats[c].null_count = helpers::bulk_null_count(columns[c].null_bitmap, rows);
            stats[c].row_count = rows;
        }
        for (std::uint64_t at : *stats_columns) {
            if (at >= n) continue;
            stats[at] = std::move(helpers::bulk_column_stats(columns.subspan(at, 1), rows).front());
        }
    }

    std::vector<EncodedColumnChunk> chunks(n);
    for (std::size_t c = 0; c < n; ++c) {
        chunks[c].stored = std::move(compressed[c].stored);
        chunks[c].plain_len = compressed[c].plain_len;
        chunks[c].crc = compressed[c].crc;
        chunks[c].stats = std::move(stats[c]);
        chunks[c].value_set = std::move(value_sets[c]);
        chunks[c].sum = sums[c];
    }
    try {
        write_group(chunks, rows);
    } catch (...) {
        // The caller may retry the chunk: its bytes go back.
        for (std::size_t c = 0; c < n; ++c) compressed[c].stored = std::move(chunks[c].stored);
        throw;
    }
    ctx_->files().crash_point("bulk_segment.after_row_group");
}

}  // namespace active_writer
}  // namespace korvel::storage::segment_manager

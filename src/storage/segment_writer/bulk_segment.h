#pragma once
// A bulk chunk written as one row group of an active segment without decoding its values: the columns
// were compressed before any lock was taken, and the footer entry's statistics, value sets and sums come
// straight from the bulk columns' bytes. `ActiveSegmentWriter::append_encoded_row_group` (declared with the
// writer) runs under the partition lock and the active-writer lock; the helpers here are pure.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "storage/bulk_payload/bulk_payload.h"
#include "storage/segment/footer.h"
#include "types/scalar_value.h"

namespace korvel::storage::segment_manager {

namespace active_writer {

// One column of a chunk as it is stored: one zstd frame of its plain block. The checksum, and when
// `prepared` also the footer entry's sum, statistics and value set, are taken with the compression, so
// the locked write only appends bytes.
struct CompressedColumn {
    std::vector<std::uint8_t> stored;
    std::uint64_t plain_len = 0;
    std::uint32_t crc = 0;  // CRC-32 of `stored`
    bool prepared = false;  // the three below were computed for the write's `full_metadata` and `stats_columns`
    std::int64_t sum = 0;
    segment::ColumnStats stats;
    std::optional<std::vector<types::ScalarValue>> value_set;
};

}  // namespace active_writer

namespace helpers {

// Per column the distinct non-NULL values of rows [0, rows) ascending in scalar order, absent once more
// than 1024 were seen (the rest is not read). A value that cannot be decoded is its `Protocol` error.
std::vector<std::optional<std::vector<types::ScalarValue>>> bulk_value_sets(
    std::span<const bulk_payload::BulkColumn> columns, std::uint64_t rows);

// Whether `column` gets real statistics: every column without a list, else the listed ones.
bool bulk_stats_wanted(const std::optional<std::vector<std::uint64_t>>& stats_columns, std::size_t column);
// The footer entry's parts of one column into `out`: its sum, statistics (unknown bounds with the true NULL
// count unless `with_stats`) and, with `full_metadata`, its value set; `out.prepared` is set. A value that
// cannot be decoded is its `Protocol` error.
void prepare_bulk_column_meta(const bulk_payload::BulkColumn& column, std::uint64_t rows, bool full_metadata,
                              bool with_stats, active_writer::CompressedColumn& out);

}  // namespace helpers
}  // namespace korvel::storage::segment_manager

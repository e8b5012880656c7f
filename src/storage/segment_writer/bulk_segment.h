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
#include "types/scalar_value.h"

namespace korvel::storage::segment_manager {

namespace active_writer {

// One column of a chunk as it is stored: one zstd frame of its plain block.
struct CompressedColumn {
    std::vector<std::uint8_t> stored;
    std::uint64_t plain_len = 0;
    std::uint32_t crc = 0;  // CRC-32 of `stored`, taken with the compression so no checksum runs under locks
};

}  // namespace active_writer

namespace helpers {

// Per column the distinct non-NULL values of rows [0, rows) ascending in scalar order, absent once more
// than 1024 were seen (the rest is not read). A value that cannot be decoded is its `Protocol` error.
std::vector<std::optional<std::vector<types::ScalarValue>>> bulk_value_sets(
    std::span<const bulk_payload::BulkColumn> columns, std::uint64_t rows);

}  // namespace helpers
}  // namespace korvel::storage::segment_manager

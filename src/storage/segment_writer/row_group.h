#pragma once
// Row groups of the active segment: each column of a group becomes one zstd frame of its plain block with
// the statistics, value set and sum the footer keeps. Encoding is pure and runs per column on the
// data-parallel pool; writing the chunks belongs to the writer that owns the file.

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <vector>

#include "storage/segment/footer.h"
#include "types/column_array.h"
#include "types/column_def.h"
#include "types/scalar_value.h"

namespace korvel::storage::segment_manager::active_writer {

// One column of one row group, ready to be written.
struct EncodedColumnChunk {
    std::vector<std::uint8_t> stored;                          // one zstd frame holding the plain block
    std::optional<std::vector<types::ScalarValue>> value_set;  // ascending; absent past 1024 values
    segment::ColumnStats stats;
    std::uint64_t plain_len = 0;
    std::int64_t sum = 0;  // wrapping; 0 for the types that keep no sum
    std::uint32_t crc = 0;  // CRC-32 of `stored`, taken on the encoding task
};

// Whether the footer keeps a sum for a column declared with `t`.
bool is_summed_type(types::DataType t);

// Min, max (NaN kept out unless every value is NaN), NULL count and row count of rows [first, first + count).
segment::ColumnStats compute_column_stats(const types::ColumnArray& column, std::uint64_t first,
                                          std::uint64_t count);

// Rows [first, first + count) of one column. `Storage` "zstd error: {}" when compression fails.
EncodedColumnChunk encode_column_chunk(const types::ColumnArray& column, std::uint64_t first, std::uint64_t count,
                                       std::uint32_t level, types::DataType declared);

// Every column of the group on the data-parallel pool, in column order; the first failure is thrown.
std::vector<EncodedColumnChunk> encode_row_group(std::span<const types::ColumnArray> columns,
                                                 const std::vector<types::ColumnDef>& schema, std::uint64_t first,
                                                 std::uint64_t count, std::uint32_t level);

// `groups` consecutive groups of `rows_per_group` rows from `first`, every column of every group one task on
// the data-parallel pool. Entry g holds group g's chunks, or the error its encoding raised.
struct EncodedRowGroup {
    std::vector<EncodedColumnChunk> chunks;
    std::exception_ptr error;
};
std::vector<EncodedRowGroup> encode_row_groups(std::span<const types::ColumnArray> columns,
                                               const std::vector<types::ColumnDef>& schema, std::uint64_t first,
                                               std::uint64_t rows_per_group, std::uint64_t groups,
                                               std::uint32_t level);

// Rows [first, first + rows) of `columns`, one group to encode.
struct GroupSource {
    std::span<const types::ColumnArray> columns;
    std::uint64_t first = 0;
    std::uint64_t rows = 0;
};
// `encode_row_groups` for groups of any sources, all in one pass over the pool.
std::vector<EncodedRowGroup> encode_group_list(std::span<const GroupSource> groups,
                                               const std::vector<types::ColumnDef>& schema, std::uint32_t level);

// The footer entry of a group whose chunks are stored back to back from `start_offset`, in column order.
segment::RowGroupMeta row_group_meta(std::vector<EncodedColumnChunk>& chunks, std::uint64_t start_offset,
                                     std::uint64_t rows);

}  // namespace korvel::storage::segment_manager::active_writer

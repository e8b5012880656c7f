#pragma once
// Small checks and names the segment writers share: a table's directory, the sequence number of any
// segment file name, the refusal to write into a table removed while the write waited, and the statistics
// of bulk columns read straight from their payload bytes. Pure; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "storage/bulk_payload/bulk_payload.h"
#include "storage/segment/footer.h"
#include "storage/segment_manager/table_state.h"

namespace korvel::storage::segment_manager {

// <data_dir>/<db>/<table>
std::filesystem::path join_table_dir(const std::filesystem::path& data_dir, std::string_view db,
                                     std::string_view table);

namespace helpers {
// `Storage` "table '{db}.{table}' was removed while a write was waiting" once the table state is removed.
void ensure_table_not_removed(const TableState& state, std::string_view db, std::string_view table);

// Per column: row_count `rows`, the NULLs among rows [0, rows) (rows past the bitmap are not NULL), and min
// and max of the non-NULL values (NULL scalars of the column type without one; NULL INT64 scalars for BLOB
// and VECTOR, whose null counts are still true). Slots or ranges that do not fit the value bytes are
// passed by. Never fails.
std::vector<segment::ColumnStats> bulk_column_stats(std::span<const bulk_payload::BulkColumn> columns,
                                                    std::uint64_t rows);
// The NULL rows among [0, rows) of one bitmap.
std::uint64_t bulk_null_count(std::span<const std::uint8_t> bitmap, std::uint64_t rows);
}  // namespace helpers

}  // namespace korvel::storage::segment_manager

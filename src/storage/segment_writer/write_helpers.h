#pragma once
// Small checks and names the segment writers share: a table's directory, the sequence number of any
// segment file name, and the refusal to write into a table removed while the write waited. Pure; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "storage/segment_manager/table_state.h"

namespace korvel::storage::segment_manager {

// <data_dir>/<db>/<table>
std::filesystem::path join_table_dir(const std::filesystem::path& data_dir, std::string_view db, std::string_view table);
// The number of "seg_<n>.dat", else of a partition name "p<key>_<n>.dat"; none for any other name.
std::optional<std::uint32_t> segment_seq_from_file_name(std::string_view name);

namespace helpers {
// `Storage` "table '{db}.{table}' was removed while a write was waiting" once the table state is removed.
void ensure_table_not_removed(const TableState& state, std::string_view db, std::string_view table);
}  // namespace helpers

}  // namespace korvel::storage::segment_manager

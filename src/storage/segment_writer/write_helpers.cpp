#include "storage/segment_writer/write_helpers.h"

#include <fmt/format.h>

#include "base/error.h"
#include "storage/segment_manager/seq.h"

namespace korvel::storage::segment_manager {

std::filesystem::path join_table_dir(const std::filesystem::path& data_dir, std::string_view db,
                                     std::string_view table) {
    return data_dir / std::filesystem::path(std::string(db)) / std::filesystem::path(std::string(table));
}

std::optional<std::uint32_t> segment_seq_from_file_name(std::string_view name) {
    if (auto seq = parse_segment_seq(name)) return seq;
    if (auto key = partition_key_from_file_name(name)) return parse_partition_segment_seq(name, *key);
    return std::nullopt;
}

namespace helpers {

void ensure_table_not_removed(const TableState& state, std::string_view db, std::string_view table) {
    if (state.removed()) {
        throw DbError::storage(fmt::format("table '{}.{}' was removed while a write was waiting", db, table));
    }
}

}  // namespace helpers
}  // namespace korvel::storage::segment_manager

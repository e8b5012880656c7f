/*
 * Forwards a name reservation to the manager's segment numbering, turning the optional owned key
 * into an optional view.
 */
#include "storage/segment_manager/reserve_path.h"

#include "storage/segment_manager/manager_core.h"

namespace korvel::storage::segment_manager {

std::filesystem::path reserve_segment_path(SegmentManager& manager, const std::filesystem::path& table_dir,
                                           const std::optional<std::string>& partition_key) {
    // The view borrows the caller's string, which outlives this call.
    return manager.segment_file_seq(table_dir, partition_key ? std::optional<std::string_view>(*partition_key)
                                                             : std::nullopt);
}

}  // namespace korvel::storage::segment_manager

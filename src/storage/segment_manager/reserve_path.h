#pragma once
// Reserving the name of a segment that a rewrite will publish later: the next number after the highest
// one the directory holds for that partition (names that pending journals list count too), with the
// table's counter raised to it so that flushes and seals pick later numbers. Any thread.

#include <filesystem>
#include <optional>
#include <string>

namespace korvel::storage::segment_manager {

class SegmentManager;

// "seg_{:05}.dat" without a key, "p{key}_{:04}.dat" with one; a failed directory scan is returned.
std::filesystem::path reserve_segment_path(SegmentManager& manager, const std::filesystem::path& table_dir,
                                           const std::optional<std::string>& partition_key);

}  // namespace korvel::storage::segment_manager

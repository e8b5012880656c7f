#pragma once
// Where a bulk append put a contiguous run of its payload's rows: the segment and its first row there.
// The key indexes take the new rows' keys from the payload through these instead of reading them back.

#include <cstdint>
#include <filesystem>

namespace korvel::storage::segment_manager {

struct PlacedRun {
    std::filesystem::path segment;
    std::uint64_t segment_row = 0;  // the segment's row of the run's first row
    std::uint64_t payload_row = 0;  // the payload's row of the run's first row
    std::uint64_t rows = 0;
};

}  // namespace korvel::storage::segment_manager

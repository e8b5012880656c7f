#pragma once
// The change an UPDATE makes to one sealed segment (the table writer's record) and the bitmaps it stages,
// by segment. Plain values owned by the statement; not synchronised.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <vector>

#include "storage/table_write/write_types.h"

namespace korvel::sql::execution::dml_update {

using storage::table_write::StagedSegmentDelete;

// A segment's path to its new bitmap: the rows set there are being rewritten, so their old versions are
// no longer the table's. The spans point into the staged records, which must outlive the map.
using StagedBitmaps = std::map<std::filesystem::path, std::span<const std::uint8_t>>;

StagedBitmaps staged_bitmaps(std::span<const StagedSegmentDelete> staged);

}  // namespace korvel::sql::execution::dml_update

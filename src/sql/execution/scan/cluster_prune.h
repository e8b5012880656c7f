#pragma once
// Narrowing an ordered segment list to the run of segments whose clustering-key ranges can hold rows
// within a scan's key bounds, from each segment's recorded minimum and maximum per key column (the
// segment manager caches them). A list that is not in key order, or a minimum or maximum that is not
// known, gives no answer and the caller reads every segment. Pure apart from the manager's caches; any
// thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "sql/execution/scan/read_plan.h"
#include "types/column_def.h"
#include "types/scalar_value.h"

namespace korvel::storage::segment_manager {
class SegmentManager;
}

namespace korvel::sql::execution::scan::cluster_prune {

enum class ZoneOrder : std::uint8_t { Less, Equal, Greater, Unknown };

// Positions `start` to `end` of the list, both inclusive; `start > end` leaves no segment.
struct SegmentRun {
    std::size_t start = 0;
    std::size_t end = 0;
    friend bool operator==(const SegmentRun&, const SegmentRun&) = default;
};

// The segment's maximum (`use_max`) or minimum key tuple over `key_columns` against `bound`, compared
// column by column over their common length, NULL after every value. Unknown when a needed minimum or
// maximum is not known.
ZoneOrder compare_segment_zone(storage::segment_manager::SegmentManager& manager,
                               const std::filesystem::path& segment, std::span<const types::ColumnDef> columns,
                               std::span<const std::uint64_t> key_columns,
                               std::span<const types::ScalarValue> bound, bool use_max);

// The run of `segments` that may hold rows within `bounds`. Inclusive and exclusive bounds are taken
// alike (the row filter is exact); none when no pruning is possible.
std::optional<SegmentRun> segment_may_match(std::span<const std::filesystem::path> segments,
                                            storage::segment_manager::SegmentManager& manager,
                                            std::span<const types::ColumnDef> columns,
                                            const ClusterKeyBounds& bounds);

}  // namespace korvel::sql::execution::scan::cluster_prune

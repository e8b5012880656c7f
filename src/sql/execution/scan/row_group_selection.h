#pragma once
// Row-group selection for a sealed segment, from its footer alone: which row groups can hold a row that
// passes the scan's pushed conditions (segment-wide statistics first, then each group's statistics, value
// sets and bloom filters), and how large a share of a group's rows is likely to pass. Only groups that
// cannot match are dropped; the rows of the kept groups are still filtered after decoding. Decodes
// nothing; reads only the immutable footer; any thread.
//
//   auto groups = scan_executor::select_row_groups(spec, *reader);   // none or empty: skip the segment

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sql/execution/scan/scan_spec.h"
#include "storage/segment/reader.h"

namespace korvel::sql::execution::scan {

namespace scan_executor {

// The ascending numbers of the row groups to read; none when the segment-wide statistics exclude the
// segment. A condition on a column the segment lacks (added later) selects every group: the rows are
// filtered after decoding, where the column reads as its default.
std::optional<std::vector<std::uint64_t>> select_row_groups(const ScanSpec& spec,
                                                            const storage::segment::SegmentReader& reader);

}  // namespace scan_executor

namespace strategy {

// The estimated share in [0, 1] of group `row_group`'s rows that pass the conditions, one factor per
// condition: an equality 1 / value-set size, else 1.0 when the bounds are the constant alone, else 0.1; an
// IN list of n values n / value-set size, else 0.1 n (both capped at 1); a range its share of [min, max]
// by number, else 0.33. A column the segment lacks counts as no evidence. The group must exist.
double row_group_selectivity(const ScanSpec& spec, const storage::segment::SegmentReader& reader,
                             std::size_t row_group);

}  // namespace strategy
}  // namespace korvel::sql::execution::scan

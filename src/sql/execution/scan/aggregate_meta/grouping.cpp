#include "sql/execution/scan/aggregate_meta/grouping.h"

namespace korvel::sql::execution::scan::aggregate_meta::grouping {

RangeMatch range_may_match(const ColumnComparison& comparison, const storage::segment::ColumnStats& stats) {
    return storage::segment::segment_stats::zone_match(stats, static_cast<std::uint8_t>(comparison.op),
                                                       comparison.value);
}

}  // namespace korvel::sql::execution::scan::aggregate_meta::grouping

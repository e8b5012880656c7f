#pragma once
// The zone-map test of a pushed comparison against a column's statistics over a row group or a segment.
// Row-group selection and meta-snapshot pruning drop what answers `NoMatch`; predicate evaluation drops a
// term that answers `AllMatch` for a row group, and the metadata aggregates answer from statistics only when
// every term does. All of them, UPDATE and DELETE too, must agree, so this is the one test
// (`segment_stats::zone_match` below it, which storage calls directly). Pure; any thread.

#include "sql/execution/scan/scan_spec.h"
#include "storage/segment/footer.h"
#include "storage/segment/stats.h"

namespace korvel::sql::execution::scan::aggregate_meta {

using RangeMatch = storage::segment::RangeMatch;

namespace grouping {

// `NoMatch` for a non-NULL constant exactly when `segment_stats::bounds_might_match` is false; a column that
// is NULL in every row matches nothing; NULL bounds say nothing. A NULL constant never answers `AllMatch`
// (`Lt` and `Gt` `NoMatch`, the others `MayMatch`); FLOAT32 and FLOAT64 columns never answer `AllMatch`.
RangeMatch range_may_match(const ColumnComparison& comparison, const storage::segment::ColumnStats& stats);

}  // namespace grouping
}  // namespace korvel::sql::execution::scan::aggregate_meta

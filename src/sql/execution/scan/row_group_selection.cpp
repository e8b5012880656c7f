/*
 * Decides from a segment's footer which row groups a scan has to read, and estimates how much of
 * one group passes the scan's conditions. Selection first places the conditions in the segment,
 * then holds the comparisons against the segment-wide statistics, and leaves the choice among
 * single groups to the bloom pruning. The estimate places each column on its own and multiplies
 * one factor per condition, as if the conditions were independent.
 */
#include "sql/execution/scan/row_group_selection.h"

#include <algorithm>
#include <numeric>

#include "sql/execution/scan/aggregate_meta/grouping.h"
#include "sql/execution/scan/row_filter.h"
#include "storage/segment/bloom_prune.h"
#include "storage/segment/catalog_view.h"

namespace korvel::sql::execution::scan {

namespace {

using storage::segment::SegmentReader;
using types::ScalarValue;

// The segment position of a catalog column; the index itself without a table schema.
std::optional<std::size_t> rgs_place(const ScanSpec& spec, const SegmentReader& reader, std::uint64_t column) {
    if (spec.schema.empty()) return static_cast<std::size_t>(column);
    // An index past the schema gives the same empty result as a column the segment lacks, so
    // callers handle both alike.
    if (column >= spec.schema.size()) return std::nullopt;
    return storage::segment::catalog_view::find_in_segment(spec.schema[column], reader.columns());
}

std::vector<std::uint64_t> rgs_all(const SegmentReader& reader) {
    std::vector<std::uint64_t> out(reader.row_group_count());
    std::iota(out.begin(), out.end(), std::uint64_t{0});
    return out;
}

}  // namespace

namespace scan_executor {

std::optional<std::vector<std::uint64_t>> select_row_groups(const ScanSpec& spec, const SegmentReader& reader) {
    const RowGroupConditions conditions = row_filter::row_group_conditions(spec);
    std::optional<ResolvedRowGroupFilter> placed;
    try {
        placed = row_filter::resolve_row_group_filter(spec.schema, reader.columns(), conditions);
    } catch (const DbError&) {
        // A column this segment does not hold cannot be judged from its footer.
        return rgs_all(reader);
    }
    const std::vector<storage::segment::ColumnStats>& whole = reader.segment_stats();
    if (!whole.empty()) {
        for (const ColumnComparison& c : placed->comparisons) {
            // A position without segment-wide statistics ends this check early. That costs reads
            // but no rows, since the pruning below still gets every condition.
            if (c.column >= whole.size()) break;
            // The conditions are joined by AND, so a single comparison that cannot match excludes
            // the whole segment.
            if (aggregate_meta::grouping::range_may_match(c, whole[c.column]) == aggregate_meta::RangeMatch::NoMatch)
                return std::nullopt;
        }
    }
    return storage::segment::bloom::prune_row_groups(reader, *placed);
}

}  // namespace scan_executor

namespace strategy {

// An equality on a value set of four and a range that keeps half of the bounds give 0.25 * 0.5 =
// 0.125. A result of 0 is still an estimate and does not prove that no row passes.
double row_group_selectivity(const ScanSpec& spec, const SegmentReader& reader, std::size_t row_group) {
    const storage::segment::RowGroupMeta& g = reader.row_group(row_group);
    const auto value_set = [&](std::size_t p) -> const std::vector<ScalarValue>* {
        return p < g.value_sets.size() && g.value_sets[p] ? &*g.value_sets[p] : nullptr;
    };
    double estimate = 1.0;
    for (const ColumnEquality& e : spec.equalities) {
        const std::optional<std::size_t> p = rgs_place(spec, reader, e.column);
        if (!p) {
            estimate *= 0.1;
        } else if (const auto* set = value_set(*p)) {
            // Four distinct values give 0.25; the lower bound of 1 keeps an empty set from
            // dividing by zero.
            estimate *= 1.0 / static_cast<double>(std::max<std::size_t>(set->size(), 1));
        } else if (*p >= g.stats.size()) {
            estimate *= 0.1;
        } else {
            const storage::segment::ColumnStats& s = g.stats[*p];
            // For c = 7, bounds of 7 and 7 give 1.0 and bounds of 1 and 9 give 0.1.
            estimate *= s.min.eq(e.value) && s.max.eq(e.value) ? 1.0 : 0.1;
        }
    }
    for (const ColumnInList& l : spec.in_lists) {
        const auto n = static_cast<double>(l.values.size());
        const std::optional<std::size_t> p = rgs_place(spec, reader, l.column);
        const auto* set = p ? value_set(*p) : nullptr;
        // Three listed values against a set of four give 0.75, and without a set 0.3. Twelve
        // values without a set would come to 1.2 and are capped at 1; an empty list gives 0.
        estimate *= set ? std::min(n / static_cast<double>(std::max<std::size_t>(set->size(), 1)), 1.0)
                        : std::min(0.1 * n, 1.0);
    }
    for (const ColumnComparison& r : spec.ranges) {
        const std::optional<std::size_t> p = rgs_place(spec, reader, r.column);
        if (!p || *p >= g.stats.size()) {
            estimate *= 0.33;
            continue;
        }
        const std::optional<double> lo = g.stats[*p].min.to_f64();
        const std::optional<double> hi = g.stats[*p].max.to_f64();
        const std::optional<double> k = r.value.to_f64();
        if (!lo || !hi || !k) {
            estimate *= 0.33;
            continue;
        }
        // A flat or unordered range says nothing about where the constant cuts it.
        const double f = !(*lo < *hi) ? 1.0 : std::clamp((*k - *lo) / (*hi - *lo), 0.0, 1.0);
        // With bounds 0 and 100 and the constant 25, f is 0.25: c < 25 counts as 0.25 of the rows
        // and c > 25 as 0.75. Strict and inclusive forms share a factor.
        switch (r.op) {
            case ComparisonOp::Lt:
            case ComparisonOp::Lte: estimate *= f; break;
            case ComparisonOp::Gt:
            case ComparisonOp::Gte: estimate *= 1.0 - f; break;
            case ComparisonOp::Eq: estimate *= 0.1; break;
        }
    }
    return std::clamp(estimate, 0.0, 1.0);
}

}  // namespace strategy
}  // namespace korvel::sql::execution::scan

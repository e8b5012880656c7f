/*
 * Tests single conditions against one row group's footer entry and answers true only when that
 * entry proves no row can match. The header's templates call these tests in a fixed order and stop
 * at the first rejection, after `ascending_zone_run` has narrowed the walk for the leading
 * comparison. Missing statistics, value sets or filters count as no proof, so they keep the group.
 * Nothing is shared between calls except `ended`, through which the zone step tells its caller to
 * skip the remaining comparisons.
 */
#include "storage/segment/bloom_prune.h"

#include <algorithm>

#include "storage/segment/bloom.h"

namespace korvel::storage::segment::bloom {

using types::ScalarValue;

namespace {

// A filter to probe for `constant`: present, and the constant of the column's own type.
const BloomFilter* bp_filter_for(const RowGroupMeta& g, std::span<const types::ColumnDef> columns, std::size_t column,
                                 const ScalarValue& constant) {
    // A null result means the filter has nothing to say, not that the value is absent. Otherwise
    // the pointer refers into `g` and must not outlive it.
    if (column >= g.blooms.size() || !g.blooms[column] || column >= columns.size()) return nullptr;
    if (constant.is_null() || constant.data_type() != columns[column].data_type) return nullptr;
    return &*g.blooms[column];
}

// Code 0 is equality, so `NoMatch` here means no row of the group can equal `v`.
bool bp_outside_bounds(const ColumnStats& s, const ScalarValue& v) {
    return segment_stats::zone_match(s, 0, v) == RangeMatch::NoMatch;
}

}  // namespace

bool zone_step_rejects(const RowGroupMeta& g, std::size_t column, std::uint8_t op, const ScalarValue& constant,
                       bool& ended) {
    // `ended` is only ever set, never cleared, so the caller passes it in as false.
    if (column >= g.stats.size()) {
        ended = true;
        return false;
    }
    return segment_stats::zone_match(g.stats[column], op, constant) == RangeMatch::NoMatch;
}

std::optional<std::pair<std::size_t, std::size_t>> ascending_zone_run(const SegmentReader& reader,
                                                                      std::size_t column, std::uint8_t op,
                                                                      const ScalarValue& constant) {
    // Unknown codes must leave here, since the switch below has no case for them and would keep
    // the full range. The type test also has to come before `as_i64`.
    if (op > 4 || column >= reader.columns().size() || constant.is_null() ||
        constant.data_type() != reader.columns()[column].data_type)
        return std::nullopt;
    const SegmentReader::AscendingZones* z = reader.ascending_zones(column);
    if (z == nullptr) return std::nullopt;
    const std::int64_t k = constant.as_i64();
    const auto& lo = z->mins;
    const auto& hi = z->maxes;
    // Maximums ascend, so the groups reaching up to k form a tail; minimums ascend, so those reaching down
    // to it form a head.
    std::size_t first = 0;
    std::size_t last = lo.size();
    // With minimums 0, 10, 20 and maximums 9, 19, 29, `= 12` gives first 1 and last 2, so only
    // group 1 is walked; `< 10` gives [0, 1).
    switch (op) {
        case 0:  // =
            first = static_cast<std::size_t>(std::lower_bound(hi.begin(), hi.end(), k) - hi.begin());
            last = static_cast<std::size_t>(std::upper_bound(lo.begin(), lo.end(), k) - lo.begin());
            break;
        case 1: last = static_cast<std::size_t>(std::lower_bound(lo.begin(), lo.end(), k) - lo.begin()); break;
        case 2: last = static_cast<std::size_t>(std::upper_bound(lo.begin(), lo.end(), k) - lo.begin()); break;
        case 3: first = static_cast<std::size_t>(std::upper_bound(hi.begin(), hi.end(), k) - hi.begin()); break;
        case 4: first = static_cast<std::size_t>(std::lower_bound(hi.begin(), hi.end(), k) - hi.begin()); break;
    }
    // A constant in a gap already gives an empty run: zones 0..9 and 20..29 with k = 15 yield [1,
    // 1). The clamp keeps the pair ordered if the two searches ever cross.
    if (first > last) first = last;
    return std::pair{first, last};
}

bool value_set_rejects(const RowGroupMeta& g, std::size_t column, std::span<const ScalarValue> values) {
    if (column >= g.value_sets.size() || !g.value_sets[column]) return false;
    for (const ScalarValue& v : values) {
        if (segment_stats::value_set_might_contain(*g.value_sets[column], v)) return false;
    }
    return true;
}

bool bloom_equality_rejects(const RowGroupMeta& g, std::span<const types::ColumnDef> columns, std::size_t column,
                            const ScalarValue& constant) {
    // `bp_filter_for` already refuses a NULL; this return also keeps it away from the bounds test.
    if (constant.is_null()) return false;
    if (const BloomFilter* f = bp_filter_for(g, columns, column, constant); f && !might_contain(*f, constant)) {
        return true;
    }
    return column < g.stats.size() && bp_outside_bounds(g.stats[column], constant);
}

bool bloom_in_list_rejects(const RowGroupMeta& g, std::span<const types::ColumnDef> columns, std::size_t column,
                           std::span<const ScalarValue> values) {
    if (column >= g.stats.size()) return false;
    const ColumnStats& s = g.stats[column];
    // Without the row count test, a group recording zero rows would pass as all NULL, because 0
    // equals 0.
    if (s.row_count != 0 && s.null_count == s.row_count) return true;
    // Comes before the empty list test, so a column without bounds keeps its group even for an
    // empty list.
    if (s.min.is_null() || s.max.is_null()) return false;
    if (values.empty()) return true;
    if (column < g.blooms.size() && g.blooms[column]) {
        bool maybe = false;
        for (const ScalarValue& v : values) {
            const BloomFilter* f = bp_filter_for(g, columns, column, v);
            // NULL, a constant of another type or one the filter may hold: the filter rules nothing out.
            if (v.is_null() || !f || might_contain(*f, v)) {
                maybe = true;
                break;
            }
        }
        if (!maybe) return true;
    }
    // The two tests are not mixed per value: if 5 is absent from the filter but within bounds, and
    // 500 is out of bounds but possibly in the filter, the group is kept.
    for (const ScalarValue& v : values) {
        if (v.is_null() || !bp_outside_bounds(s, v)) return false;
    }
    return true;
}

}  // namespace korvel::storage::segment::bloom

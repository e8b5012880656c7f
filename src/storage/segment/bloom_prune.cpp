#include "storage/segment/bloom_prune.h"

#include "storage/segment/bloom.h"

namespace korvel::storage::segment::bloom {

using types::ScalarValue;

namespace {

// A filter to probe for `constant`: present, and the constant of the column's own type.
const BloomFilter* bp_filter_for(const RowGroupMeta& g, std::span<const types::ColumnDef> columns, std::size_t column,
                                 const ScalarValue& constant) {
    if (column >= g.blooms.size() || !g.blooms[column] || column >= columns.size()) return nullptr;
    if (constant.is_null() || constant.data_type() != columns[column].data_type) return nullptr;
    return &*g.blooms[column];
}

bool bp_outside_bounds(const ColumnStats& s, const ScalarValue& v) {
    return segment_stats::zone_match(s, 0, v) == RangeMatch::NoMatch;
}

}  // namespace

bool zone_step_rejects(const RowGroupMeta& g, std::size_t column, std::uint8_t op, const ScalarValue& constant,
                       bool& ended) {
    if (column >= g.stats.size()) {
        ended = true;
        return false;
    }
    return segment_stats::zone_match(g.stats[column], op, constant) == RangeMatch::NoMatch;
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
    if (s.row_count != 0 && s.null_count == s.row_count) return true;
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
    for (const ScalarValue& v : values) {
        if (v.is_null() || !bp_outside_bounds(s, v)) return false;
    }
    return true;
}

}  // namespace korvel::storage::segment::bloom

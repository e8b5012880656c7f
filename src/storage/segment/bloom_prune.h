#pragma once
// The per-row-group test of row-group selection: from a row group's footer entry alone (statistics, value
// sets, bloom filters) whether it can hold a row that passes the pushed conditions. It only ever rejects
// groups that cannot match; the rows of the kept groups are still filtered after decoding. The conditions
// arrive already placed at segment column positions, in any record types with the fields of the scan's
// `ColumnComparison` (`column`, `op`, `value`), `ColumnEquality` (`column`, `value`) and `ColumnInList`
// (`column`, `values`); the filter holds the five lists `comparisons`, `bloom_equalities`,
// `bloom_in_lists`, `set_equalities` and `set_in_lists`. Reads only immutable footer data; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <span>
#include <vector>

#include "storage/segment/footer.h"
#include "storage/segment/reader.h"
#include "storage/segment/stats.h"
#include "types/column_def.h"
#include "types/scalar_value.h"

namespace korvel::storage::segment::bloom {

// Each step answers whether it rejects the group; a column the group keeps no entry for rejects nothing.
// `columns` (the segment's schema) tells the bloom steps the column's type: a constant of another type
// hashes differently from the stored values, so it is never ruled out by a filter.
// - Zone step: the first comparison whose column has no statistics ends it; `NoMatch` rejects.
// - Value set: no member may equal any of `values` (an empty list rejects).
// - Bloom equality: a non-NULL constant absent from the filter, or outside the group's bounds.
// - Bloom IN list: an all-NULL column; else a list whose every value is absent from the filter, or whose
//   every value lies outside the bounds. A NULL in the list keeps the group. NaN matches nothing.
bool zone_step_rejects(const RowGroupMeta& group, std::size_t column, std::uint8_t op,
                       const types::ScalarValue& constant, bool& ended);
bool value_set_rejects(const RowGroupMeta& group, std::size_t column, std::span<const types::ScalarValue> values);
bool bloom_equality_rejects(const RowGroupMeta& group, std::span<const types::ColumnDef> columns, std::size_t column,
                            const types::ScalarValue& constant);
bool bloom_in_list_rejects(const RowGroupMeta& group, std::span<const types::ColumnDef> columns, std::size_t column,
                           std::span<const types::ScalarValue> values);

// The groups [first, last) outside which the zone step of `column op constant` rejects every group, found
// by binary search when the column's zones ascend (`SegmentReader::ascending_zones`) and the constant is a
// non-NULL value of the column's type; none otherwise, and the groups are then walked one by one.
std::optional<std::pair<std::size_t, std::size_t>> ascending_zone_run(const SegmentReader& reader,
                                                                      std::size_t column, std::uint8_t op,
                                                                      const types::ScalarValue& constant);

template <class Filter>
bool row_group_may_match(const RowGroupMeta& group, std::span<const types::ColumnDef> columns, const Filter& f) {
    for (const auto& c : f.comparisons) {
        bool ended = false;
        if (zone_step_rejects(group, c.column, static_cast<std::uint8_t>(c.op), c.value, ended)) return false;
        if (ended) break;
    }
    for (const auto& e : f.set_equalities) {
        if (value_set_rejects(group, e.column, std::span<const types::ScalarValue>(&e.value, 1))) return false;
    }
    for (const auto& l : f.set_in_lists) {
        if (value_set_rejects(group, l.column, l.values)) return false;
    }
    for (const auto& e : f.bloom_equalities) {
        if (bloom_equality_rejects(group, columns, e.column, e.value)) return false;
    }
    for (const auto& l : f.bloom_in_lists) {
        if (bloom_in_list_rejects(group, columns, l.column, l.values)) return false;
    }
    return true;
}

// The numbers of the reader's row groups that survive, ascending. Parses footer entries; reads no chunk.
template <class Filter>
std::vector<std::uint64_t> prune_row_groups(const SegmentReader& reader, const Filter& f) {
    std::vector<std::uint64_t> out;
    const std::span<const types::ColumnDef> columns = reader.columns();
    std::size_t first = 0;
    std::size_t last = reader.row_group_count();
    // The first comparison always runs in the zone step, so the groups outside its run are rejected anyway.
    if (!f.comparisons.empty()) {
        const auto& c = f.comparisons.front();
        if (const auto run = ascending_zone_run(reader, c.column, static_cast<std::uint8_t>(c.op), c.value)) {
            std::tie(first, last) = *run;
        }
    }
    for (std::size_t g = first; g < last; ++g) {
        if (row_group_may_match(reader.row_group(g), columns, f)) out.push_back(g);
    }
    return out;
}

// The positions in `entries` (a cached footer's row groups) that survive, ascending.
template <class Filter>
std::vector<std::uint64_t> prune_row_group_entries(std::span<const RowGroupMeta> entries,
                                                   std::span<const types::ColumnDef> columns, const Filter& f) {
    std::vector<std::uint64_t> out;
    for (std::size_t g = 0; g < entries.size(); ++g) {
        if (row_group_may_match(entries[g], columns, f)) out.push_back(g);
    }
    return out;
}

}  // namespace korvel::storage::segment::bloom

/*
 * Turns a fully fixed primary key into row numbers per segment, and those row numbers into the row
 * groups worth reading. The key tuple is built from the scan's equalities, the index is asked for
 * it, and each location is matched to a pinned path. The resulting LocatedRows then feeds the
 * row-group walk one segment at a time. A null result says that the index cannot be used, while a
 * result without segments says that no segment row was located for the key.
 */
#include "sql/execution/scan/key_locations.h"

#include <algorithm>

#include "base/error.h"
#include "sql/execution/scan/scan_spec.h"
#include "storage/index/index_manager.h"
#include "storage/segment/reader.h"

namespace korvel::sql::execution::scan {

// Paths are compared as spelled, without normalizing, so pass the path as it stood in the pinned
// list. The pointer reaches into this object and lasts as long as `segments` is unchanged.
const std::vector<std::uint64_t>* LocatedRows::rows_of(const std::filesystem::path& segment) const {
    for (const auto& [path, rows] : segments) {
        if (path == segment) return &rows;
    }
    return nullptr;
}

namespace scan_executor {

std::shared_ptr<const LocatedRows> locate_primary_key_rows(storage::index::IndexManager& indexes,
                                                           std::string_view database, std::string_view table,
                                                           const ScanSpec& spec,
                                                           std::span<const std::filesystem::path> pinned) {
    // A transaction's own rows and the hot store's cut-off are not what the index describes.
    if (spec.txn_id != 0 || spec.hot_cutoff || spec.schema.empty() || spec.equalities.empty()) return nullptr;
    storage::index::KeyTuple key;
    for (std::size_t c = 0; c < spec.schema.size(); ++c) {
        const types::ColumnDef& def = spec.schema[c];
        if (!def.primary_key) continue;
        // The types must match exactly, as nothing is cast here: an Int32 constant against an
        // Int64 key column gives up on the index.
        const auto e = std::find_if(spec.equalities.begin(), spec.equalities.end(), [&](const ColumnEquality& q) {
            return q.column == c && !q.value.is_null() && q.value.data_type() == def.data_type;
        });
        if (e == spec.equalities.end()) return nullptr;
        key.push_back(e->value);
    }
    if (key.empty()) return nullptr;
    std::optional<std::vector<storage::index::RowLocation>> found;
    try {
        found = indexes.lookup_row_locations(database, table, storage::index::index_manager::kPrimaryLocationIndex,
                                             key);
    } catch (const DbError&) {
        return nullptr;
    }
    // No value means no answer from the index; an empty vector is an answer and goes on to give an
    // empty LocatedRows.
    if (!found) return nullptr;
    auto out = std::make_shared<LocatedRows>();
    for (const storage::index::RowLocation& l : *found) {
        if (l.segment_path.empty()) continue;
        // Both sides are normalized, so "t/./a" and "t/a" name the same segment.
        const std::filesystem::path at = std::filesystem::path(l.segment_path).lexically_normal();
        const auto p = std::find_if(pinned.begin(), pinned.end(),
                                    [&](const std::filesystem::path& s) { return s.lexically_normal() == at; });
        // One unmatched location discards the rows gathered so far, since a partial list would
        // make the scan miss rows.
        if (p == pinned.end()) return nullptr;
        auto entry = std::find_if(out->segments.begin(), out->segments.end(),
                                  [&](const auto& s) { return s.first == *p; });
        // The pinned spelling is stored, not the index's, which is what lets rows_of compare
        // exactly.
        if (entry == out->segments.end()) entry = out->segments.insert(out->segments.end(), {*p, {}});
        entry->second.push_back(l.row);
    }
    // The row-group walk moves forward through each list and would skip groups if rows were out of
    // order.
    for (auto& [path, rows] : out->segments) std::sort(rows.begin(), rows.end());
    return out;
}

// With groups of 100, 50 and 100 rows and located rows 20 and 160, the group ends are 100, 150 and
// 250: row 20 selects group 0, group 1 holds nothing, and row 160 selects group 2.
std::vector<std::uint64_t> located_row_groups(const LocatedRows& located, const std::filesystem::path& segment,
                                              std::size_t group_count,
                                              const std::function<std::uint64_t(std::size_t)>& group_rows) {
    std::vector<std::uint64_t> holding;
    const std::vector<std::uint64_t>* rows = located.rows_of(segment);
    if (rows == nullptr) return holding;
    // Rows ascend, so one walk over the groups up to the last located row finds every group holding one.
    std::uint64_t first = 0;
    std::size_t next = 0;
    for (std::size_t g = 0; g < group_count && next < rows->size(); ++g) {
        const std::uint64_t end = first + group_rows(g);
        if ((*rows)[next] < end) holding.push_back(g);
        while (next < rows->size() && (*rows)[next] < end) ++next;
        first = end;
    }
    return holding;
}

std::vector<std::uint64_t> located_row_groups(const LocatedRows& located, const std::filesystem::path& segment,
                                              const storage::segment::SegmentReader& reader) {
    return located_row_groups(located, segment, reader.row_group_count(),
                              [&](std::size_t g) { return reader.row_group(g).row_count; });
}

}  // namespace scan_executor
}  // namespace korvel::sql::execution::scan

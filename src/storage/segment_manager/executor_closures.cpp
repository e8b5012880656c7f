/*
 * Turns unique-index definitions into schema positions, tests segments against a set of path texts
 * and passes index entries on to a build.
 */
#include "storage/segment_manager/executor_closures.h"

#include <fmt/format.h>

#include "storage/segment/catalog_view.h"
#include "storage/segment/path_text.h"

namespace korvel::storage::segment_manager {

namespace dml_insert {

// The result runs parallel to `columns`, not to the schema: with schema (id, a, b), the columns
// {b, a} give {2, 1}.
std::vector<std::uint64_t> unique_index_column_positions(std::span<const std::string> columns,
                                                         std::span<const types::ColumnDef> schema) {
    std::vector<std::uint64_t> positions;
    positions.reserve(columns.size());
    for (const std::string& name : columns) {
        const std::optional<std::size_t> at = types::Schema::column_index(schema, name);
        if (!at) throw DbError::internal(fmt::format("unique index column '{}' is missing", name));
        positions.push_back(*at);
    }
    return positions;
}

std::vector<UniqueKeySpec> collect_primary_location_keys(const catalog::schema::TableMeta& meta,
                                                         std::span<const types::ColumnDef> schema) {
    std::vector<UniqueKeySpec> out;
    for (const catalog::schema::UniqueIndexMeta& u : meta.unique_indexes) {
        out.push_back(UniqueKeySpec{u.name, u.columns, unique_index_column_positions(u.columns, schema)});
    }
    // Key columns are gathered in schema order: primary-key columns at 0 and 2 give the positions
    // {0, 2}. A schema without any adds no entry, so the result may be empty.
    UniqueKeySpec primary{std::string(kPrimaryLocationIndex), {}, {}};
    for (std::size_t i = 0; i < schema.size(); ++i) {
        if (!schema[i].primary_key) continue;
        primary.columns.push_back(schema[i].name);
        primary.positions.push_back(i);
    }
    if (!primary.columns.empty()) out.push_back(std::move(primary));
    return out;
}

}  // namespace dml_insert

namespace optimize {

// Adds to `set` without clearing it, so several lists can be gathered by repeated calls.
void segment_path_set(std::span<const SegmentEntry> entries, PathTextSet& set) {
    for (const SegmentEntry& e : entries) set.insert(segment::path_text::of(e.path));
}

bool is_segment_outside_set(const PathTextSet& set, const SegmentEntry& entry) {
    // Must build its key with the same text function as `segment_path_set`, or listed segments
    // would count as outside.
    return !set.contains(segment::path_text::of(entry.path));
}

void push_index_entry_callback(IndexBuild& build, index::stream_build::KeyEntry entry) {
    build.push_entry(std::move(entry));
}

}  // namespace optimize

}  // namespace korvel::storage::segment_manager

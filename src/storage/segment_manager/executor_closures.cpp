#include "storage/segment_manager/executor_closures.h"

#include <fmt/format.h>

#include "storage/segment/catalog_view.h"
#include "storage/segment/path_text.h"

namespace korvel::storage::segment_manager {

namespace aggregate {
DbError sum_overflow_error() {
    return DbError::sql("SUM overflow");
}
}  // namespace aggregate

namespace dml_insert {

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

namespace aggregate_meta {

void add_cached_sum(SumAccumulator& acc, const CachedSum& sum) {
    if (acc.type == types::DataType::Float32 || acc.type == types::DataType::Float64) {
        if (sum.float_sum) acc.float_total = acc.float_total.value_or(0.0) + *sum.float_sum;
        return;
    }
    if (!sum.int_sum) return;
    std::int64_t total = 0;
    if (__builtin_add_overflow(acc.int_total.value_or(0), *sum.int_sum, &total)) {
        throw aggregate::sum_overflow_error();
    }
    acc.int_total = total;
}

std::unordered_map<std::uint64_t, std::uint64_t> segment_column_map(std::span<const std::uint64_t> requested,
                                                                    std::span<const types::ColumnDef> segment_columns,
                                                                    std::span<const types::ColumnDef> schema) {
    std::unordered_map<std::uint64_t, std::uint64_t> out;
    if (segment_columns.empty()) {
        for (std::uint64_t i : requested) out.emplace(i, i);
        return out;
    }
    const std::vector<std::size_t> positions =
        segment::catalog_view::segment_column_positions(requested, schema, segment_columns);
    for (std::size_t k = 0; k < requested.size(); ++k) out.insert_or_assign(requested[k], positions[k]);
    return out;
}

}  // namespace aggregate_meta

namespace optimize {

void segment_path_set(std::span<const SegmentEntry> entries, PathTextSet& set) {
    for (const SegmentEntry& e : entries) set.insert(segment::path_text::of(e.path));
}

bool is_segment_outside_set(const PathTextSet& set, const SegmentEntry& entry) {
    return !set.contains(segment::path_text::of(entry.path));
}

void push_index_entry_callback(IndexBuild& build, index::stream_build::KeyEntry entry) {
    build.push_entry(std::move(entry));
}

}  // namespace optimize

}  // namespace korvel::storage::segment_manager

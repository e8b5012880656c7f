#include "sql/execution/dml_update/key_checks.h"

#include <algorithm>
#include <memory>

#include "base/error.h"
#include "sql/execution/dml_delete/execute_delete.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::dml_update {

namespace fs = std::filesystem;

bool key_touches_columns(const KeyDescriptor& key, std::span<const types::ColumnDef> schema,
                         const std::set<std::uint64_t>& assigned) {
    return std::any_of(key.columns.begin(), key.columns.end(), [&](const std::string& column) {
        const std::optional<std::size_t> at = types::Schema::column_index(schema, column);
        return at && assigned.contains(*at);
    });
}

std::vector<KeyDescriptor> touched_keys(std::span<const storage::catalog::schema::UniqueIndexMeta> unique_keys,
                                        std::span<const types::ColumnDef> schema,
                                        const std::set<std::uint64_t>& assigned) {
    std::vector<KeyDescriptor> out;
    for (const storage::catalog::schema::UniqueIndexMeta& u : unique_keys) {
        KeyDescriptor key{u.name, u.columns};
        if (key_touches_columns(key, schema, assigned)) out.push_back(std::move(key));
    }
    if (schema.empty() || assigned.empty()) return out;
    for (std::uint64_t i = 0; i < schema.size(); ++i) {
        if (!schema[i].primary_key || !assigned.contains(i)) continue;
        std::vector<std::string> columns = storage::catalog::schema::primary_key_names({schema.begin(), schema.end()});
        if (!columns.empty()) out.push_back({std::string(kPrimaryKeyName), std::move(columns)});
        break;
    }
    return out;
}

std::optional<ResolvedKey> resolve_key_columns(std::span<const types::ColumnDef> schema, const KeyDescriptor& key) {
    ResolvedKey out{key.name, {}};
    out.positions.reserve(key.columns.size());
    for (const std::string& column : key.columns) {
        const std::optional<std::size_t> at = types::Schema::column_index(schema, column);
        if (!at) return std::nullopt;
        out.positions.push_back(*at);
    }
    return out;
}

void scan_keys_for_validation(storage::segment_manager::SegmentManager& segments, const fs::path& table_dir,
                              std::span<const types::ColumnDef> schema, std::span<const std::uint64_t> key_columns,
                              const StagedBitmaps& staged, const KeyBatchCheck& check) {
    // No key column, nothing to compare.
    if (key_columns.empty()) return;
    const storage::segment::StorageContext& ctx = *segments.context();
    if (!ctx.files().stat(table_dir)) return;

    auto projection = std::make_shared<types::Schema>();
    projection->columns.reserve(key_columns.size());
    for (const std::uint64_t p : key_columns) {
        if (p >= schema.size()) throw InternalFault("key column position beyond the table schema");
        projection->columns.push_back(schema[p]);
    }
    const std::shared_ptr<const types::Schema> shared = std::move(projection);

    for (const fs::path& path : storage::segment::snapshot::list_segments(ctx, table_dir)) {
        const std::shared_ptr<const storage::segment::SegmentReader> reader = segments.cached_segment_reader(path);
        const std::uint64_t rows = reader->total_rows();
        const auto found = staged.find(path);
        const std::span<const std::uint8_t> rewritten = found == staged.end() ? std::span<const std::uint8_t>{}
                                                                              : found->second;
        const std::vector<std::uint64_t>& starts = reader->row_group_starts();
        std::vector<std::uint32_t> live;
        for (std::size_t g = 0; g < reader->row_group_count(); ++g) {
            const std::uint64_t first = starts[g];
            const std::uint64_t count = std::min<std::uint64_t>(reader->row_group_rows(g), rows - std::min(rows, first));
            live.clear();
            for (std::uint64_t i = 0; i < count; ++i) {
                const std::uint64_t row = first + i;
                if (!reader->is_deleted(row) && !dml_delete::delete_bitmap::delete_bit(rewritten, row)) live.push_back(static_cast<std::uint32_t>(i));
            }
            if (live.empty()) continue;
            // Read column by column in the catalog's terms: a column the segment predates reads as its default.
            std::vector<types::ColumnArray> columns;
            columns.reserve(key_columns.size());
            for (const std::uint64_t p : key_columns) {
                types::ColumnArray column = reader->read_catalog_column(g, schema, p);
                columns.push_back(live.size() == column.len() ? std::move(column) : column.take(live));
            }
            check(types::RecordBatch::try_new(shared, std::move(columns)));
        }
    }
}

}  // namespace korvel::sql::execution::dml_update

#include "sql/execution/engine/bulk/bulk_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "base/error.h"
#include "sql/execution/dml_insert/constraints.h"
#include "sql/execution/engine/engine.h"
#include "storage/index/index_manager.h"
#include "storage/segment/context.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_writer/bulk_decode.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine::bulk {

namespace {

namespace constraints = dml_insert::constraints;
namespace seg_helpers = storage::segment_manager::helpers;
using storage::index::KeyTuple;

// The payload's columns decoded once each, as the key stage asks for them.
class DecodedKeyColumns {
  public:
    explicit DecodedKeyColumns(const storage::bulk_payload::BulkPayload& payload) : payload_(payload) {}

    std::vector<const types::ColumnArray*> of(const std::vector<std::size_t>& positions) {
        std::vector<const types::ColumnArray*> out;
        out.reserve(positions.size());
        for (const std::size_t p : positions) {
            auto it = decoded_.find(p);
            if (it == decoded_.end()) {
                it = decoded_.emplace(p, seg_helpers::decode_bulk_column(payload_.columns[p], payload_.rows)).first;
            }
            out.push_back(&it->second);
        }
        return out;
    }

  private:
    const storage::bulk_payload::BulkPayload& payload_;
    std::map<std::size_t, types::ColumnArray> decoded_;
};

KeyTuple bulk_key_at(const std::vector<const types::ColumnArray*>& columns, std::size_t row) {
    KeyTuple key;
    key.reserve(columns.size());
    for (const types::ColumnArray* c : columns) key.push_back(c->scalar(row));
    return key;
}

DbError duplicate_bulk_unique_key(std::string_view index, std::string_view table) {
    return DbError::sql(fmt::format("duplicate unique key '{}' for table '{}'", index, table));
}

}  // namespace

bool has_keys(const storage::catalog::schema::TableMeta& meta) {
    return !meta.unique_indexes.empty() ||
           std::any_of(meta.columns.begin(), meta.columns.end(),
                       [](const types::ColumnDef& c) { return c.primary_key; });
}

bool table_has_segments(const storage::segment::StorageContext& ctx, const std::filesystem::path& table_dir) {
    try {
        if (!ctx.files().exists(table_dir)) return false;
        return !storage::segment::snapshot::list_segments(ctx, table_dir).empty();
    } catch (const DbError&) {
        return true;
    }
}

BulkKeys validate_bulk_keys(Engine& engine, std::string_view database, std::string_view table,
                            const storage::bulk_payload::BulkPayload& payload,
                            const storage::catalog::schema::TableMeta& meta,
                            const std::vector<types::ColumnDef>& columns) {
    const std::vector<std::size_t> pk_positions = constraints::primary_key_positions(columns);
    const std::vector<constraints::ResolvedUniqueIndex> unique = constraints::resolve_unique_columns(meta, columns);
    const std::size_t rows = payload.rows;
    storage::index::IndexManager& indexes = *engine.index_manager();
    DecodedKeyColumns decoded(payload);
    BulkKeys out;

    if (!pk_positions.empty()) {
        const std::vector<const types::ColumnArray*> key_columns = decoded.of(pk_positions);
        const auto on_null = [&](std::size_t row) {
            for (std::size_t k = 0; k < key_columns.size(); ++k) {
                if (key_columns[k]->is_null(row)) {
                    throw DbError::sql(
                        fmt::format("primary key column '{}' cannot be NULL", columns[pk_positions[k]].name));
                }
            }
        };
        if (constraints::first_repeated_key(key_columns, rows, on_null)) {
            throw constraints::stored_primary_key_error(table);
        }
        out.primary_keys.reserve(rows);
        for (std::size_t r = 0; r < rows; ++r) out.primary_keys.push_back(bulk_key_at(key_columns, r));
        const std::optional<bool> stored = indexes.check_bulk_keys_current(
            database, table, storage::index::index_manager::kPrimaryLocationIndex, out.primary_keys);
        if (stored.value_or(false)) throw constraints::stored_primary_key_error(table);
        // An index that cannot tell would let a stored key through: ask the stored keys as INSERT does.
        if (!stored) {
            constraints::check_stored_primary_keys(engine, database, table, columns, pk_positions, out.primary_keys);
        }
    }

    std::optional<types::RecordBatch> whole;
    for (const constraints::ResolvedUniqueIndex& u : unique) {
        const std::vector<const types::ColumnArray*> key_columns = decoded.of(u.positions);
        if (constraints::first_repeated_key(key_columns, rows, [](std::size_t) {})) {
            throw duplicate_bulk_unique_key(u.name, table);
        }
        BulkKeySet set{u.name, u.positions, {}};
        std::vector<KeyTuple> keys;
        for (std::size_t r = 0; r < rows; ++r) {
            const bool complete =
                std::none_of(key_columns.begin(), key_columns.end(), [&](const auto* c) { return c->is_null(r); });
            if (!complete) continue;
            keys.push_back(bulk_key_at(key_columns, r));
            set.entries.push_back({keys.back(), {}, r});
        }
        const std::optional<bool> stored = indexes.check_bulk_keys(database, table, u.name, keys);
        if (stored.value_or(false)) throw duplicate_bulk_unique_key(u.name, table);
        if (!stored) {
            if (!whole) whole = seg_helpers::decode_bulk_payload(payload, columns);
            constraints::check_unique_key(engine, database, table, columns, u.positions, u.name, &*whole);
        }
        out.unique_sets.push_back(std::move(set));
    }
    return out;
}

}  // namespace korvel::sql::execution::engine::bulk

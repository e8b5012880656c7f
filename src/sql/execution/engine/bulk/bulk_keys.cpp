#include "sql/execution/engine/bulk/bulk_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "base/error.h"
#include "sql/execution/dml_insert/constraints.h"
#include "sql/execution/engine/engine.h"
#include "storage/index/codec.h"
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

// Whether two of the keys are equal, by one sort of the run. Keys of one length from 8 to 16 bytes, as fixed-width
// columns give, sort as two words: their first and their last eight bytes hold every byte.
bool has_repeat(const std::vector<storage::index::EncodedKey>& keys) {
    if (keys.size() < 2) return false;
    const std::size_t n = keys.front().size();
    const bool packed = n >= 8 && n <= 16 && std::all_of(keys.begin(), keys.end(), [n](const auto& k) { return k.size() == n; });
    if (packed) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> words(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            std::memcpy(&words[i].first, keys[i].data(), 8);
            std::memcpy(&words[i].second, keys[i].data() + n - 8, 8);
        }
        std::sort(words.begin(), words.end());
        return std::adjacent_find(words.begin(), words.end()) != words.end();
    }
    std::vector<std::string_view> sorted(keys.begin(), keys.end());
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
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

BulkKeys prepare_bulk_keys(std::string_view table, const storage::bulk_payload::BulkPayload& payload,
                           const std::vector<types::ColumnDef>& columns) {
    BulkKeys out;
    out.primary_positions = constraints::primary_key_positions(columns);
    const std::vector<std::size_t>& pk_positions = out.primary_positions;
    if (pk_positions.empty()) return out;
    const std::size_t rows = payload.rows;
    DecodedKeyColumns decoded(payload);
    const std::vector<const types::ColumnArray*> key_columns = decoded.of(pk_positions);
    for (const std::size_t p : pk_positions) out.primary_columns.push_back(columns[p].name);
    // Rows up to the first NULL key: a key repeated among them is the earlier fault.
    std::optional<std::size_t> null_column;
    out.primary_keys.reserve(rows);
    out.primary_encoded.reserve(rows);
    for (std::size_t r = 0; r < rows && !null_column; ++r) {
        for (std::size_t k = 0; k < key_columns.size(); ++k) {
            if (key_columns[k]->is_null(r)) {
                null_column = k;
                break;
            }
        }
        if (null_column) break;
        out.primary_keys.push_back(bulk_key_at(key_columns, r));
        out.primary_encoded.push_back(storage::index::index_codec::encode_key(out.primary_keys.back()));
    }
    if (has_repeat(out.primary_encoded)) throw constraints::stored_primary_key_error(table);
    if (null_column) {
        throw DbError::sql(
            fmt::format("primary key column '{}' cannot be NULL", columns[pk_positions[*null_column]].name));
    }
    return out;
}

void check_bulk_keys(Engine& engine, std::string_view database, std::string_view table,
                     const storage::bulk_payload::BulkPayload& payload,
                     const storage::catalog::schema::TableMeta& meta, const std::vector<types::ColumnDef>& columns,
                     BulkKeys& keys) {
    const std::vector<constraints::ResolvedUniqueIndex> unique = constraints::resolve_unique_columns(meta, columns);
    const std::size_t rows = payload.rows;
    storage::index::IndexManager& indexes = *engine.index_manager();

    if (!keys.primary_positions.empty()) {
        const std::optional<bool> stored = indexes.check_unique_bulk_keys_current(
            database, table, storage::index::index_manager::kPrimaryLocationIndex, keys.primary_encoded);
        if (stored.value_or(false)) throw constraints::stored_primary_key_error(table);
        // An index that cannot tell would let a stored key through: ask the stored keys as INSERT does.
        if (!stored) {
            constraints::check_stored_primary_keys(engine, database, table, columns, keys.primary_positions,
                                                   keys.primary_keys);
        }
    }

    DecodedKeyColumns decoded(payload);
    std::optional<types::RecordBatch> whole;
    for (const constraints::ResolvedUniqueIndex& u : unique) {
        const std::vector<const types::ColumnArray*> key_columns = decoded.of(u.positions);
        if (constraints::first_repeated_key(key_columns, rows, [](std::size_t) {})) {
            throw duplicate_bulk_unique_key(u.name, table);
        }
        BulkKeySet set{u.name, u.positions, {}};
        std::vector<KeyTuple> unique_keys;
        for (std::size_t r = 0; r < rows; ++r) {
            const bool complete =
                std::none_of(key_columns.begin(), key_columns.end(), [&](const auto* c) { return c->is_null(r); });
            if (!complete) continue;
            unique_keys.push_back(bulk_key_at(key_columns, r));
            set.entries.push_back({unique_keys.back(), {}, r});
        }
        const std::optional<bool> stored = indexes.check_bulk_keys(database, table, u.name, unique_keys);
        if (stored.value_or(false)) throw duplicate_bulk_unique_key(u.name, table);
        if (!stored) {
            if (!whole) whole = seg_helpers::decode_bulk_payload(payload, columns);
            constraints::check_unique_key(engine, database, table, columns, u.positions, u.name, &*whole);
        }
        keys.unique_sets.push_back(std::move(set));
    }
}

BulkKeys validate_bulk_keys(Engine& engine, std::string_view database, std::string_view table,
                            const storage::bulk_payload::BulkPayload& payload,
                            const storage::catalog::schema::TableMeta& meta,
                            const std::vector<types::ColumnDef>& columns) {
    BulkKeys keys = prepare_bulk_keys(table, payload, columns);
    check_bulk_keys(engine, database, table, payload, meta, columns, keys);
    return keys;
}

}  // namespace korvel::sql::execution::engine::bulk

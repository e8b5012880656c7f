/*
 * Checks the primary and unique keys of a columnar bulk payload and collects them in a `BulkKeys`.
 * `prepare_bulk_keys` works from the payload alone: it encodes the primary key and rejects NULLs
 * and repeats. `check_bulk_keys` then takes that result, asks the index manager about stored keys
 * and adds one key set per unique index. When an index gives no answer, both key kinds fall back
 * to the slower constraint checks of INSERT. A violation leaves as a thrown `DbError`, so a normal
 * return means the checks passed.
 */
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
#include "types/row_keys.h"

namespace korvel::sql::execution::engine::bulk {

namespace {

namespace constraints = dml_insert::constraints;
namespace seg_helpers = storage::segment_manager::helpers;
using storage::index::KeyTuple;

// The payload's columns decoded once each, as the key stage asks for them.
class DecodedKeyColumns {
  public:
    explicit DecodedKeyColumns(const storage::bulk_payload::BulkPayload& payload) : payload_(payload) {}

    // The returned pointers lead into `decoded_` and die with this object. Being a `std::map`, it
    // never moves its nodes, so pointers from an earlier call stay valid when a later one decodes
    // more columns.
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
    // Held by reference: the payload must outlive this object.
    const storage::bulk_payload::BulkPayload& payload_;
    std::map<std::size_t, types::ColumnArray> decoded_;
};

// Builds one row's key in the order of `columns`, which callers pass in key order. A NULL is not
// filtered here; callers skip or reject such rows first.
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
    // A single key of another length turns the packed form off, since the fixed eight-byte reads
    // below fit only a shared length.
    const bool packed = n >= 8 && n <= 16 && std::all_of(keys.begin(), keys.end(), [n](const auto& k) { return k.size() == n; });
    if (packed) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> words(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            std::memcpy(&words[i].first, keys[i].data(), 8);
            // For 12-byte keys the words cover bytes 0-7 and 4-11. The overlap is harmless: two
            // pairs are equal exactly when all 12 bytes are. At length 8 both words are the same.
            std::memcpy(&words[i].second, keys[i].data() + n - 8, 8);
        }
        // The words compare in the machine's byte order, not in key order. That is enough here, as
        // sorting only has to bring equal keys together.
        std::sort(words.begin(), words.end());
        return std::adjacent_find(words.begin(), words.end()) != words.end();
    }
    // The views borrow the bytes of `keys`, so the sort moves no key data and leaves the caller's
    // row order alone.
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
        // Yes is the cautious answer: `insert_bulk_batch` takes a no to mean the table was empty
        // before its write.
        return true;
    }
}

BulkKeys prepare_bulk_keys(std::string_view table, const storage::bulk_payload::BulkPayload& payload,
                           const std::vector<types::ColumnDef>& columns) {
    BulkKeys out;
    out.primary_positions = constraints::primary_key_positions(columns);
    const std::vector<std::size_t>& pk_positions = out.primary_positions;
    // Without a primary key the other fields stay empty, and `check_bulk_keys` skips its primary
    // part on the empty positions.
    if (pk_positions.empty()) return out;
    const std::size_t rows = payload.rows;
    DecodedKeyColumns decoded(payload);
    const std::vector<const types::ColumnArray*> key_columns = decoded.of(pk_positions);
    for (const std::size_t p : pk_positions) out.primary_columns.push_back(columns[p].name);
    types::RowKeys encoded;
    encoded.encode(key_columns, 0, rows, types::KeyFloats::Canonical);
    // Rows up to the first NULL key: a key repeated among them is the earlier fault.
    std::size_t complete = 0;
    while (complete < rows && !encoded.has_null(complete)) ++complete;
    // Set only if a NULL stopped the count above; it indexes `key_columns`, not the table's
    // columns. With several NULLs in that row, the first in key order is named.
    std::optional<std::size_t> null_column;
    for (std::size_t k = 0; complete < rows && k < key_columns.size() && !null_column; ++k) {
        if (key_columns[k]->is_null(complete)) null_column = k;
    }
    out.primary_encoded.reserve(complete);
    for (std::size_t r = 0; r < complete; ++r) out.primary_encoded.emplace_back(encoded.key(r));
    const bool floats = std::any_of(pk_positions.begin(), pk_positions.end(), [&](std::size_t p) {
        return types::is_float(columns[p].data_type) || columns[p].data_type == types::DataType::Vector;
    });
    // A NULL key ends in a throw below, so the second encoding would be wasted. It reuses
    // `encoded`, hence the canonical keys are copied out before it.
    if (floats && !null_column) {
        encoded.encode(key_columns, 0, complete, types::KeyFloats::Exact);
        out.primary_exact.reserve(complete);
        for (std::size_t r = 0; r < complete; ++r) out.primary_exact.emplace_back(encoded.key(r));
    }
    // Keys 7, 7, NULL give `complete` = 2 and the duplicate error; 7, NULL, 7 give `complete` = 1,
    // no repeat, and the NULL error.
    if (has_repeat(out.primary_encoded)) throw constraints::stored_primary_key_error(table);
    if (null_column) {
        throw DbError::sql(
            fmt::format("primary key column '{}' cannot be NULL", columns[pk_positions[*null_column]].name));
    }
    return out;
}

// `keys` must come from `prepare_bulk_keys` on the same payload and columns. Unique sets are
// appended, so a second call on the same object would add them twice.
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
        // Three outcomes: true is a stored duplicate, false clears the keys, and no value falls
        // through to the check below.
        if (stored.value_or(false)) throw constraints::stored_primary_key_error(table);
        // An index that cannot tell would let a stored key through: ask the stored keys as INSERT does.
        if (!stored) {
            DecodedKeyColumns decoded(payload);
            const std::vector<const types::ColumnArray*> key_columns = decoded.of(keys.primary_positions);
            std::vector<KeyTuple> tuples;
            tuples.reserve(keys.primary_encoded.size());
            for (std::size_t r = 0; r < keys.primary_encoded.size(); ++r) tuples.push_back(bulk_key_at(key_columns, r));
            constraints::check_stored_primary_keys(engine, database, table, columns, keys.primary_positions, tuples);
        }
    }

    // Shared by the whole loop, so a column used in two unique indexes is decoded once.
    DecodedKeyColumns decoded(payload);
    // The full payload is decoded at most once, and only if some index cannot answer.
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
            // A key with any NULL takes no part in the index lookup and gets no entry.
            if (!complete) continue;
            unique_keys.push_back(bulk_key_at(key_columns, r));
            // `r` is the payload's row number, not the entry's place: with a NULL in row 1 of
            // three, the entries carry rows 0 and 2.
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

/*
 * Tests the keys of a batch in two steps: first against each other, by encoding each row's key to
 * bytes and looking for a repeat, then against the table's existing keys, by a probe of the index
 * manager that falls back to a build when the probe cannot answer. Key positions index both the
 * table's column definitions and the batch's columns, so the two must have the same order. A NULL
 * in a key is an error for the primary key, while for a unique index it takes the row out of the
 * test. A last group of functions finds the largest explicit auto-increment value and reports it
 * to the table's counter.
 */
#include "sql/execution/dml_insert/constraints.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include "common/hash_seed.h"
#include "sql/execution/dml_insert/column_values.h"
#include "sql/execution/services/services.h"
#include "storage/catalog/auto_increment.h"
#include "common/flat_key_map.h"
#include "types/row_keys.h"

namespace korvel::sql::execution::dml_insert::constraints {

namespace {


// Keys are client data: the seeded hash keeps crafted keys from colliding.
using BatchKeyHash = common::SeededTextHash;
// Key bytes of one batch -> the first row holding them.
using BatchKeyMap = common::FlatKeyMap<std::string_view, std::uint32_t, BatchKeyHash>;

constexpr std::size_t kReusedScratchRows = 65536;

// Limits only the first reservation, not the size: 250000 rows reserve 100000 and the container
// grows from there.
std::size_t key_reserve(std::size_t rows) { return std::min(rows, kMaxReservedRows); }

// `seen` holds views of key bytes, which `keys` owns, so its entries are good only until the next
// `encode`.
struct BatchKeyScratch {
    types::RowKeys keys;
    BatchKeyMap seen{0, BatchKeyHash{}};
};

DbError primary_key_null_error(std::string_view column) {
    return DbError::sql(fmt::format("primary key column '{}' cannot be NULL", column));
}

// The key columns of the batch, or none when one lies beyond its columns.
std::optional<std::vector<const types::ColumnArray*>> batch_key_columns(const types::RecordBatch& batch,
                                                                        KeyPositions positions) {
    std::vector<const types::ColumnArray*> out;
    out.reserve(positions.size());
    for (const std::size_t p : positions) {
        if (p >= batch.columns().size()) return std::nullopt;
        out.push_back(&batch.columns()[p]);
    }
    return out;
}

// The batch's key columns walked by `first_repeated_key`; a key column beyond the batch is NULL in row 0.
template <class OnNull>
std::optional<std::size_t> first_repeated_row(const types::RecordBatch& batch, KeyPositions positions,
                                              OnNull&& on_null) {
    // An empty batch passes before its columns are looked at, so a missing key column is no error
    // without rows.
    if (batch.num_rows() == 0) return std::nullopt;
    const auto columns = batch_key_columns(batch, positions);
    if (!columns) {
        // One call stands for the whole batch, since the missing column is NULL in every row: the
        // primary-key callback throws here, the unique-index one returns and the batch passes
        // without keys.
        on_null(0);
        return std::nullopt;
    }
    return first_repeated_key(*columns, batch.num_rows(), on_null);
}

// The first NULL or missing primary-key column of the row, in key order.
[[noreturn]] void throw_primary_key_null(const types::RecordBatch& batch, std::size_t row, KeyPositions positions,
                                         ColumnDefs columns) {
    for (const std::size_t p : positions) {
        if (p >= batch.columns().size() || batch.columns()[p].is_null(row)) {
            throw primary_key_null_error(columns[p].name);
        }
    }
    // Reached only if the encoded key reported a NULL that the columns do not show. As an
    // `InternalFault` it also poisons the stripe when it leaves `with_constraint_insert_lock`.
    throw InternalFault("primary key of a NULL row has no NULL column");
}

// Does no bounds or NULL test: the callers pass a row that `first_repeated_row` returned, which
// means that its key columns exist and hold no NULL.
KeyTuple key_tuple_at(const types::RecordBatch& batch, std::size_t row, KeyPositions positions) {
    KeyTuple key;
    key.reserve(positions.size());
    for (const std::size_t p : positions) key.push_back(batch.columns()[p].scalar(row));
    return key;
}

}  // namespace

// ---- keys

std::optional<std::size_t> first_repeated_key(std::span<const types::ColumnArray* const> columns, std::size_t rows,
                                              const std::function<void(std::size_t)>& on_null) {
    if (rows == 0) return std::nullopt;
    // Batches of ordinary size reuse this thread's buffers: fresh ones cost more in page faults than the
    // test itself. Larger batches take their own, so no thread keeps a large batch's memory.
    thread_local BatchKeyScratch reused;
    std::optional<BatchKeyScratch> own;
    // 65536 rows still use the thread's buffers; 65537 rows build their own, freed on return.
    BatchKeyScratch& scratch = rows <= kReusedScratchRows ? reused : own.emplace();
    types::RowKeys& keys = scratch.keys;
    BatchKeyMap& seen = scratch.seen;
    keys.encode(columns, 0, rows, types::KeyFloats::Canonical);
    // The reused map still holds the previous batch's keys, which would count as repeats if they
    // stayed.
    seen.clear();
    seen.reserve(key_reserve(rows));
    for (std::size_t r = 0; r < rows; ++r) {
        // A row with a NULL never enters the map, so two rows with the key (1, NULL) do not repeat
        // each other.
        if (keys.has_null(r)) {
            on_null(r);
            continue;
        }
        const std::string_view key = keys.key(r);
        // The map grows only for a new key, so an unchanged size means a repeat. For keys a, b, a
        // the size goes 1, 2, 2 and row 2 is returned, the later of the equal rows.
        const std::size_t before = seen.size();
        seen.index_hashed(key, seen.hash_of(key));
        if (seen.size() == before) return r;
    }
    return std::nullopt;
}

std::vector<ResolvedUniqueIndex> resolve_unique_columns(const storage::catalog::schema::TableMeta& meta,
                                                        ColumnDefs columns) {
    std::vector<ResolvedUniqueIndex> out;
    out.reserve(meta.unique_indexes.size());
    for (const storage::catalog::schema::UniqueIndexMeta& u : meta.unique_indexes) {
        ResolvedUniqueIndex resolved{u.name, {}};
        for (const std::string& c : u.columns) {
            // The position is the column's place in `columns`; later functions use the same number
            // to index the batch.
            const std::optional<std::size_t> at = types::Schema::column_index(columns, c);
            if (!at) throw DbError::sql(fmt::format("unique index column '{}' not found", c));
            resolved.positions.push_back(*at);
        }
        out.push_back(std::move(resolved));
    }
    return out;
}

std::vector<std::size_t> primary_key_positions(ColumnDefs columns) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].primary_key) out.push_back(i);
    }
    return out;
}

// Having no key is a normal result here, for unique indexes; `primary_key_values` does the same
// walk but throws.
std::optional<KeyTuple> row_key_values(const types::RecordBatch& batch, std::size_t row, KeyPositions positions,
                                       ColumnDefs) {
    KeyTuple key;
    key.reserve(positions.size());
    for (const std::size_t p : positions) {
        if (p >= batch.columns().size() || batch.columns()[p].is_null(row)) return std::nullopt;
        key.push_back(batch.columns()[p].scalar(row));
    }
    return key;
}

KeyTuple primary_key_values(const types::RecordBatch& batch, std::size_t row, KeyPositions positions,
                            ColumnDefs columns) {
    KeyTuple key;
    key.reserve(positions.size());
    for (const std::size_t p : positions) {
        if (p >= batch.columns().size() || batch.columns()[p].is_null(row)) {
            // The name comes from the table's definitions because the batch may lack the column,
            // so each position must be valid in `columns`.
            throw primary_key_null_error(columns[p].name);
        }
        key.push_back(batch.columns()[p].scalar(row));
    }
    return key;
}

std::vector<KeyTuple> collect_key_values(const types::RecordBatch& batch, KeyPositions positions,
                                         ColumnDefs columns, std::size_t first, std::size_t end) {
    std::vector<KeyTuple> out;
    // Without the comparison an `end` below `first` would wrap to a huge unsigned count; 5 and 3
    // give an empty result instead.
    out.reserve(key_reserve(end > first ? end - first : 0));
    for (std::size_t r = first; r < end; ++r) out.push_back(primary_key_values(batch, r, positions, columns));
    return out;
}

std::vector<std::string> key_column_names(ColumnDefs columns, KeyPositions positions) {
    std::vector<std::string> out;
    out.reserve(positions.size());
    for (const std::size_t p : positions) out.push_back(columns[p].name);
    return out;
}

std::vector<KeyTuple> collect_batch_keys(const types::RecordBatch& batch, ColumnDefs columns,
                                         KeyPositions positions) {
    std::vector<KeyTuple> out;
    out.reserve(key_reserve(batch.num_rows()));
    for (std::size_t r = 0; r < batch.num_rows(); ++r) {
        if (auto key = row_key_values(batch, r, positions, columns)) out.push_back(std::move(*key));
    }
    return out;
}

// Compares no keys: equal keys each get an entry. Rows with keys 7, NULL, 7 give two entries, at
// positions 0 and 2, so a caller can trace each key to its row.
std::vector<BatchKeyEntry> batch_key_duplicates(ColumnDefs columns, const types::RecordBatch& batch,
                                                KeyPositions positions) {
    std::vector<BatchKeyEntry> out;
    out.reserve(key_reserve(batch.num_rows()));
    for (std::size_t r = 0; r < batch.num_rows(); ++r) {
        if (auto key = row_key_values(batch, r, positions, columns)) out.push_back({std::move(*key), r});
    }
    return out;
}

std::vector<IndexKeySet> collect_unique_keys(const storage::catalog::schema::TableMeta& meta, ColumnDefs columns,
                                             const types::RecordBatch& batch,
                                             std::span<const ResolvedUniqueIndex> indexes) {
    std::vector<IndexKeySet> out;
    out.reserve(indexes.size());
    for (const ResolvedUniqueIndex& u : indexes) {
        IndexKeySet set{u.name, {}, {}, {}};
        // The column names come from the table's definition, matched by exact index name; without
        // a match `columns` stays empty and the set is dropped below.
        for (const storage::catalog::schema::UniqueIndexMeta& def : meta.unique_indexes) {
            if (def.name == u.name) {
                set.columns = def.columns;
                break;
            }
        }
        for (std::size_t r = 0; r < batch.num_rows(); ++r) {
            if (std::optional<KeyTuple> key = row_key_values(batch, r, u.positions, columns)) {
                // `keys` and `rows` grow in step: rows with keys 7, NULL, 9 give two keys and the
                // row numbers 0 and 2.
                set.keys.push_back(std::move(*key));
                set.rows.push_back(r);
            }
        }
        if (!set.columns.empty() && !set.keys.empty()) out.push_back(std::move(set));
    }
    return out;
}

// ---- errors

DbError duplicate_primary_key_error(std::string_view table, std::span<const types::ScalarValue> key) {
    return DbError::sql(fmt::format("duplicate primary key for table '{}': ({})", table,
                                    storage::index::key_values_text(key)));
}

// The probe behind this error answers only yes or no, so there is no key to show.
DbError stored_primary_key_error(std::string_view table) {
    return DbError::sql(fmt::format("duplicate primary key for table '{}'", table));
}

// ---- checks

void validate_primary_key_values(const types::RecordBatch& batch, ColumnDefs columns, KeyPositions pk_positions) {
    // The built keys are thrown away; the call is made for the error it throws on a NULL.
    for (std::size_t r = 0; r < batch.num_rows(); ++r) primary_key_values(batch, r, pk_positions, columns);
}

void check_primary_key_in_batch(std::string_view table, const types::RecordBatch& batch, ColumnDefs columns,
                                KeyPositions pk_positions) {
    // Rows are walked in order, so the earliest problem wins: a repeat in row 3 is reported before
    // a NULL in row 5.
    const std::optional<std::size_t> repeated = first_repeated_row(
        batch, pk_positions, [&](std::size_t row) { throw_primary_key_null(batch, row, pk_positions, columns); });
    if (repeated) throw duplicate_primary_key_error(table, key_tuple_at(batch, *repeated, pk_positions));
}

void check_unique_keys_in_batch(std::string_view table, const types::RecordBatch& batch, ColumnDefs,
                                std::span<const ResolvedUniqueIndex> indexes) {
    for (const ResolvedUniqueIndex& u : indexes) {
        // The empty callback lets rows with a NULL pass. Indexes are tested one after another, so
        // the first index with a repeat is the one reported.
        const std::optional<std::size_t> repeated = first_repeated_row(batch, u.positions, [](std::size_t) {});
        if (repeated) {
            throw storage::index::duplicate_unique_key_error(table, u.name,
                                                             key_tuple_at(batch, *repeated, u.positions));
        }
    }
}

void check_primary_key(engine::EngineServices& engine, std::string_view database, std::string_view table,
                       const types::RecordBatch& batch, ColumnDefs columns, KeyPositions pk_positions) {
    // Has to come first: the stored-key test puts the tuples in a set when it falls back, where
    // two equal new keys would merge unnoticed. It also rejects NULLs before the keys are
    // collected.
    check_primary_key_in_batch(table, batch, columns, pk_positions);
    const std::vector<KeyTuple> tuples = collect_key_values(batch, pk_positions, columns, 0, batch.num_rows());
    check_stored_primary_keys(engine, database, table, columns, pk_positions, tuples);
}

void check_stored_primary_keys(engine::EngineServices& engine, std::string_view database,
                               std::string_view table, ColumnDefs columns, KeyPositions pk_positions,
                               std::span<const KeyTuple> tuples) {
    if (tuples.empty()) return;
    // Three outcomes: true is a duplicate, false ends the check, and no value means the probe
    // could not tell, so the build below decides.
    if (const std::optional<bool> taken =
            storage::table_write::primary_keys_taken(*engine.index_manager(), database, table, tuples)) {
        if (*taken) throw stored_primary_key_error(table);
        return;
    }
    const KeySet new_keys(tuples.begin(), tuples.end());
    build_unique_check(engine, database, table, columns, pk_positions, storage::table_write::kPrimaryLocationIndex,
                       new_keys);
}

void check_unique_key(engine::EngineServices& engine, std::string_view database, std::string_view table,
                      ColumnDefs columns, KeyPositions positions, std::string_view index,
                      const types::RecordBatch* batch) {
    // Stays empty without a batch; the probe then has no key to find, and its `answered` flag
    // alone decides whether a build is needed.
    KeySet new_keys;
    if (batch) {
        const std::vector<KeyTuple> keys = collect_batch_keys(*batch, columns, positions);
        new_keys.reserve(key_reserve(keys.size()));
        for (const KeyTuple& key : keys) {
            // A failed insert means an earlier row of the batch had the same key. Rows with a NULL
            // were already left out by `collect_batch_keys`.
            if (!new_keys.insert(key).second) throw storage::index::duplicate_unique_key_error(table, index, key);
        }
    }
    const std::vector<KeyTuple> keys(new_keys.begin(), new_keys.end());
    const storage::table_write::KeyProbe probe = storage::table_write::probe_unique_keys(
        *engine.index_manager(), database, table, index, key_column_names(columns, positions), keys);
    // Looked at before `answered`, so a key found taken ends the check without a build.
    if (probe.taken) throw storage::index::duplicate_unique_key_error(table, index, *probe.taken);
    if (!probe.answered) build_unique_check(engine, database, table, columns, positions, index, new_keys);
}

// Shared fallback of the primary-key and unique-key checks; with an empty `new_keys` no stored key
// can clash, and the call just builds the snapshot.
void build_unique_check(engine::EngineServices& engine, std::string_view database, std::string_view table,
                        ColumnDefs columns, KeyPositions positions, std::string_view index,
                        const KeySet& new_keys) {
    storage::table_write::check_keys_by_build(*engine.index_manager(), *engine.memtables(), database, table, index,
                                              columns, positions, key_column_names(columns, positions), new_keys);
}

// ---- auto-increment

std::optional<std::uint64_t> largest_explicit_value(const types::ColumnArray& column) {
    std::optional<std::uint64_t> largest;
    for (std::size_t r = 0; r < column.len(); ++r) {
        const std::optional<std::uint64_t> v = explicit_auto_increment_value(column.scalar(r));
        // Having no value differs from a largest value of 0: a column of -5 and NULL gives none,
        // one of -5, 0 and 12 gives 12.
        if (v && (!largest || *v > *largest)) largest = v;
    }
    return largest;
}

std::optional<std::uint64_t> explicit_auto_increment_value(const types::ScalarValue& v) {
    if (v.is_null()) return std::nullopt;
    switch (v.data_type()) {
        case types::DataType::Int8:
        case types::DataType::Int16:
        case types::DataType::Int32:
        case types::DataType::Int64:
        case types::DataType::Decimal:
            // Tested before the cast, which would turn -1 into 18446744073709551615 and win every
            // comparison. A DECIMAL counts by its scaled integer, so 12.50 at scale 2 is 1250.
            if (v.as_i64() < 0) return std::nullopt;
            return static_cast<std::uint64_t>(v.as_i64());
        case types::DataType::UInt8:
        case types::DataType::UInt16:
        case types::DataType::UInt32:
        case types::DataType::UInt64:
            return v.as_u64();
        default:
            return std::nullopt;
    }
}

void observe_explicit_auto_increment(engine::EngineServices& engine, std::string_view database,
                                     std::string_view table, const types::RecordBatch& batch,
                                     KeyPositions auto_positions, KeyPositions generated_positions) {
    for (const std::size_t p : auto_positions) {
        // Generated columns are skipped because the counter has already moved past the values it
        // handed out.
        if (std::find(generated_positions.begin(), generated_positions.end(), p) != generated_positions.end())
            continue;
        if (p >= batch.columns().size()) continue;
        // The counter is told once per column, with the largest value, not once per row; a column
        // without a usable value leaves it alone.
        if (const std::optional<std::uint64_t> largest = largest_explicit_value(batch.columns()[p])) {
            engine.auto_increment()->observe_value(database, table, *largest);
        }
    }
}

}  // namespace korvel::sql::execution::dml_insert::constraints

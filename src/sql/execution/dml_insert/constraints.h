#pragma once
// The key constraints of every write: NOT NULL of primary-key columns, duplicate primary keys and unique
// keys within a batch, then against the stored and pending keys through the index manager, with the
// full-table key scan as the last resort, and the auto-increment counter's catch-up after explicit values.
// The checks write nothing but the counter and, in the scan fallback, a fresh index snapshot. Any thread;
// the caller holds the table's constraint insert lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/table_write/row_appender.h"
#include "storage/table_write/write_types.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::dml_insert::constraints {

using storage::index::KeySet;
using storage::index::KeyTuple;
using KeyPositions = std::span<const std::size_t>;
using ColumnDefs = std::span<const types::ColumnDef>;

// One unique index of the table with the batch positions of its key columns.
struct ResolvedUniqueIndex {
    std::string name;
    std::vector<std::size_t> positions;
    friend bool operator==(const ResolvedUniqueIndex&, const ResolvedUniqueIndex&) = default;
};

// The keys a write publishes to one index.
using IndexKeySet = storage::table_write::AppendKeySet;

// ---- keys

// The first row whose key an earlier row had, walking the rows in order (equal key bytes are equal values
// of one type tag); a row whose key has a NULL goes to `on_null`, which throws or lets it pass keyless.
std::optional<std::size_t> first_repeated_key(std::span<const types::ColumnArray* const> columns, std::size_t rows,
                                              const std::function<void(std::size_t row)>& on_null);

// The table's unique indexes in its order; Sql "unique index column '{}' not found" for a column that no
// name or former name matches (ASCII case ignored).
std::vector<ResolvedUniqueIndex> resolve_unique_columns(const storage::catalog::schema::TableMeta& meta,
                                                        ColumnDefs columns);
// The columns flagged `primary_key`, in table order.
std::vector<std::size_t> primary_key_positions(ColumnDefs columns);
// The row's key values taken from the batch unchanged; none when one is NULL or its column lies beyond the
// batch's columns.
std::optional<KeyTuple> row_key_values(const types::RecordBatch& batch, std::size_t row, KeyPositions positions,
                                       ColumnDefs columns);
// The row's primary key; Sql "primary key column '{}' cannot be NULL" for its first NULL or missing column.
KeyTuple primary_key_values(const types::RecordBatch& batch, std::size_t row, KeyPositions positions,
                            ColumnDefs columns);
// The primary keys of rows [first, end) in row order; the first error ends it.
std::vector<KeyTuple> collect_key_values(const types::RecordBatch& batch, KeyPositions positions,
                                         ColumnDefs columns, std::size_t first, std::size_t end);
std::vector<std::string> key_column_names(ColumnDefs columns, KeyPositions positions);
// The keys of every row whose key has no NULL, in row order.
std::vector<KeyTuple> collect_batch_keys(const types::RecordBatch& batch, ColumnDefs columns,
                                         KeyPositions positions);
// One row's key and its row number in the batch.
struct BatchKeyEntry {
    KeyTuple key;
    std::uint64_t position = 0;
};
// The entries of every row whose key has no NULL, in row order.
std::vector<BatchKeyEntry> batch_key_duplicates(ColumnDefs columns, const types::RecordBatch& batch,
                                                KeyPositions positions);

// One set per resolved index that the table defines under that name and that has at least one key, in
// index order.
std::vector<IndexKeySet> collect_unique_keys(const storage::catalog::schema::TableMeta& meta, ColumnDefs columns,
                                             const types::RecordBatch& batch,
                                             std::span<const ResolvedUniqueIndex> indexes);

// ---- errors

// Sql "duplicate primary key for table '{}': ({})".
DbError duplicate_primary_key_error(std::string_view table, std::span<const types::ScalarValue> key);
// Sql "duplicate primary key for table '{}'": a key already stored, told without its values.
DbError stored_primary_key_error(std::string_view table);

// ---- checks

void validate_primary_key_values(const types::RecordBatch& batch, ColumnDefs columns, KeyPositions pk_positions);
void check_primary_key_in_batch(std::string_view table, const types::RecordBatch& batch, ColumnDefs columns,
                                KeyPositions pk_positions);
void check_unique_keys_in_batch(std::string_view table, const types::RecordBatch& batch, ColumnDefs columns,
                                std::span<const ResolvedUniqueIndex> indexes);
// NOT NULL and the in-batch test, then the primary-location snapshot, the pending primary keys and, when
// neither can tell, the validation scan (which leaves a fresh snapshot behind).
void check_primary_key(engine::EngineServices& engine, std::string_view database, std::string_view table,
                       const types::RecordBatch& batch, ColumnDefs columns, KeyPositions pk_positions);
// Against the stored keys only, for tuples already tested among themselves.
void check_stored_primary_keys(engine::EngineServices& engine, std::string_view database,
                               std::string_view table, ColumnDefs columns, KeyPositions pk_positions,
                               std::span<const KeyTuple> tuples);
// One unique index: the in-batch test when a batch is given, then the index, or the validation scan when
// the index cannot answer. Without a batch it only makes sure the index has a usable snapshot.
void check_unique_key(engine::EngineServices& engine, std::string_view database, std::string_view table,
                      ColumnDefs columns, KeyPositions positions, std::string_view index,
                      const types::RecordBatch* batch);
// The validation scan: a stored key in `new_keys` fails with the duplicate unique key error; the scanned
// keys become the index's new snapshot.
void build_unique_check(engine::EngineServices& engine, std::string_view database, std::string_view table,
                        ColumnDefs columns, KeyPositions positions, std::string_view index,
                        const KeySet& new_keys);

// ---- auto-increment

// The largest explicit value of the column that can raise a counter: non-negative signed integers and
// DECIMAL's scaled integer, any unsigned integer, compared as unsigned; none when no row gives one.
std::optional<std::uint64_t> largest_explicit_value(const types::ColumnArray& column);
// The value an explicit auto-increment value raises the counter past: see `largest_explicit_value`.
std::optional<std::uint64_t> explicit_auto_increment_value(const types::ScalarValue& value);
// Raises the table's counter past the explicit values of the batch's auto-increment columns that the
// statement did not generate. Internal "no auto_increment counter for table {}.{}" without a counter.
void observe_explicit_auto_increment(engine::EngineServices& engine, std::string_view database,
                                     std::string_view table, const types::RecordBatch& batch,
                                     KeyPositions auto_positions, KeyPositions generated_positions);

}  // namespace korvel::sql::execution::dml_insert::constraints

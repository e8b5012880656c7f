#pragma once
// What an UPDATE's key check needs besides the rewritten rows: which unique keys (and the primary key) the
// statement can change, where their columns are, and the key columns of every other live segment row.
// An UPDATE that assigns no key column checks nothing. Stateless; the scan runs under the table's
// mutation locks, so the segments it lists do not change under it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/execution/dml_update/staged_segment_delete.h"
#include "storage/catalog/schema/descriptors.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::segment_manager {
class SegmentManager;
}  // namespace korvel::storage::segment_manager

namespace korvel::sql::execution::dml_update {

// The name the primary key goes by among the unique keys.
inline constexpr std::string_view kPrimaryKeyName = "PRIMARY";

// A key by its column names, as the catalog holds them.
struct KeyDescriptor {
    std::string name;
    std::vector<std::string> columns;
    friend bool operator==(const KeyDescriptor&, const KeyDescriptor&) = default;
};

// A key by the schema positions of its columns, in the key's column order.
struct ResolvedKey {
    std::string name;
    std::vector<std::uint64_t> positions;
    friend bool operator==(const ResolvedKey&, const ResolvedKey&) = default;
};

// True when a column of `key` resolves (`Schema::column_index`: ASCII case ignored, former names too) to
// an assigned position; names that resolve to nothing are ignored.
bool key_touches_columns(const KeyDescriptor& key, std::span<const types::ColumnDef> schema,
                         const std::set<std::uint64_t>& assigned);

// The unique keys (table order) with an assigned column, then "PRIMARY" with every primary-key column in
// schema order when one of them is assigned. `assigned` holds the SET list's schema positions.
std::vector<KeyDescriptor> touched_keys(std::span<const storage::catalog::schema::UniqueIndexMeta> unique_keys,
                                        std::span<const types::ColumnDef> schema,
                                        const std::set<std::uint64_t>& assigned);

// The key's column positions; none when one of its columns no longer exists (the key is not checked).
std::optional<ResolvedKey> resolve_key_columns(std::span<const types::ColumnDef> schema, const KeyDescriptor& key);

// Gets one batch of the key columns of a row group's live rows, in the projection schema (the key
// columns' definitions, in `key_columns` order). Records what it finds in its own captures; it cannot
// stop the scan, but what it throws ends it.
using KeyBatchCheck = std::function<void(const types::RecordBatch& keys)>;

// Hands `check` the key columns of every live row of every segment `table_dir` lists, one row group at
// a time, leaving out the rows deleted already and the rows `staged` marks (the statement rewrites
// them). A segment written before an ADD COLUMN gives the new column's default. Memtable rows are not
// read. A missing directory (every row still in memtables) calls nothing; listing, open and read errors
// are thrown before anything was written.
void scan_keys_for_validation(storage::segment_manager::SegmentManager& segments,
                              const std::filesystem::path& table_dir, std::span<const types::ColumnDef> schema,
                              std::span<const std::uint64_t> key_columns, const StagedBitmaps& staged,
                              const KeyBatchCheck& check);

}  // namespace korvel::sql::execution::dml_update

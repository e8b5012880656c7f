#pragma once
// The key stage of the columnar bulk insert: primary-key and unique-key checks of the decoded payload before
// anything is written, and the key sets the insert publishes to the indexes after its write. Runs on the
// bulk request's thread while it holds the table's constraint insert lock; writes nothing but, when an
// index cannot answer, the snapshot its validation scan builds.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "storage/bulk_payload/bulk_payload.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/index/stream_build_entry.h"
#include "storage/index/types.h"
#include "storage/index/unique_key.h"
#include "types/column_def.h"

namespace korvel::storage::segment {
class StorageContext;
}  // namespace korvel::storage::segment

namespace korvel::sql::execution::engine {
class Engine;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::engine::bulk {

// One unique index's keys of the payload: the rows whose key has no NULL, in row order.
struct BulkKeySet {
    std::string index;
    std::vector<std::size_t> positions;
    std::vector<storage::index::stream_build::KeyEntry> entries;  // (key, empty location, row number)
};

struct BulkKeys {
    std::vector<std::size_t> primary_positions;  // the primary key's columns, none without one
    // One per payload row when the table has a primary key, in row order, encoded straight from the columns.
    std::vector<storage::index::EncodedKey> primary_encoded;
    // The same values with each float's own bits, as the index's delta records carry them; empty when the
    // key has no float, as those bytes are then the keys themselves.
    std::vector<storage::index::EncodedKey> primary_exact;
    std::vector<std::string> primary_columns;  // the primary key's column names, in key order
    std::vector<BulkKeySet> unique_sets;       // one per unique index, in the table's order
};

// The payload was checked against the table's schema, so every key position names a column of its type.
// Primary key first: NULL ("primary key column '{}' cannot be NULL"), repeated or stored ("duplicate primary
// key for table '{}'"), whichever row comes first; the keys are encoded once, sorted once for the repeats
// and checked against the index together. A primary-location index that cannot tell is answered by the
// stored keys' check of INSERT. Then each unique index ("duplicate unique key '{}' for table '{}'"), with the full unique-key
// check of INSERT over the decoded payload when its index cannot tell.
BulkKeys validate_bulk_keys(Engine& engine, std::string_view database, std::string_view table,
                            const storage::bulk_payload::BulkPayload& payload,
                            const storage::catalog::schema::TableMeta& meta,
                            const std::vector<types::ColumnDef>& columns);
// The same in two steps: what the payload alone settles (the primary key's NULLs and repeats, its keys
// encoded), which needs no lock; then, under the table's constraint insert lock, the stored keys and the
// unique indexes, in the order above.
BulkKeys prepare_bulk_keys(std::string_view table, const storage::bulk_payload::BulkPayload& payload,
                           const std::vector<types::ColumnDef>& columns);
void check_bulk_keys(Engine& engine, std::string_view database, std::string_view table,
                     const storage::bulk_payload::BulkPayload& payload,
                     const storage::catalog::schema::TableMeta& meta, const std::vector<types::ColumnDef>& columns,
                     BulkKeys& keys);

// Whether the table has a primary-key column or a unique index: the writes that need the checks above.
bool has_keys(const storage::catalog::schema::TableMeta& meta);

// Whether the table directory lists a segment; a listing that fails counts as yes.
bool table_has_segments(const storage::segment::StorageContext& ctx, const std::filesystem::path& table_dir);

}  // namespace korvel::sql::execution::engine::bulk

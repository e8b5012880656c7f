#pragma once
// Locating the rows a statement changes, before anything changes: the table's live memtables as a
// transaction sees them, the segments its directory lists and what their names and the indexes say of
// them, and per segment the row groups that may hold a row to match, read in the table's layout. The
// statement's predicate stays on its side: it gets the batches and hands back positions. Any thread; the
// caller holds the locks that keep the rows it locates in place.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/segment/catalog_view.h"
#include "storage/table_write/write_types.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::batch_writer {
class HeldTableLocks;
}  // namespace korvel::storage::batch_writer
namespace korvel::storage::index {
class IndexManager;
}  // namespace korvel::storage::index
namespace korvel::storage::segment {
class SegmentReader;
}  // namespace korvel::storage::segment

namespace korvel::storage::table_write {

// A range on one column (schema position), as the zone maps test it.
using RangeTerm = segment::PredicateTerm;

// ---- staging budget

// The bytes one statement (or open transaction) may stage in memory.
std::uint64_t mutation_budget_bytes();
// The memory a batch's columns take.
std::uint64_t batch_memory_bytes(const types::RecordBatch& batch);

// ---- the locks rows are located under

// Whether an open transaction has pinned the table, so that a statement outside it must wait.
bool table_pinned(const WriteStores& stores, std::string_view database, std::string_view table);
// Runs `body` under the mutation locks of `partitions`, or of the whole table without a list, with the
// proof of them; as `BatchWriter::with_table_locks` and `with_partition_locks` do.
void with_mutation_locks(const WriteStores& stores, std::string_view database, std::string_view table,
                         std::optional<std::vector<std::string>> partitions,
                         const std::function<void(const batch_writer::HeldTableLocks&)>& body);
// With every lock of the table already held by the caller (a DDL step): returns once no flush that
// claimed memtables before them is still landing, so the memtables and segments read next hold each row
// in exactly one place.
void wait_claimed_flushes_held(const WriteStores& stores, std::string_view database, std::string_view table);

// ---- new versions

// A new column of the column's type: each marked row (non-zero mark) takes `value`, each unmarked one is
// copied; a value of another type is thrown. The same splice the durable tail replays an update with.
types::ColumnArray splice_assigned_values(const types::ColumnArray& column, const types::ScalarValue& value,
                                          std::span<const std::uint8_t> marks, std::size_t row_count);

// ---- memtables

// One live memtable's rows as a statement sees them.
struct MemtableView {
    memtable::MemtablePtr memtable;
    // As the memtable holds it, read back from its tail when it was spilled.
    memtable::Memtable::BatchPtr batch;
    // The rows the transaction sees (not those it deferred for deletion), in the table's layout when a
    // schema was given.
    std::shared_ptr<const types::RecordBatch> visible;
    // Row i of `visible` is row positions[i] of `batch`; none when every row is visible.
    std::optional<std::vector<std::uint32_t>> positions;
};

// The live memtables of the table (committed, or pending for `txn`), in store order.
std::vector<memtable::MemtablePtr> live_memtables(const WriteStores& stores, std::string_view database,
                                                  std::string_view table, std::uint64_t txn);
// The memtable's rows, all of them, in the table's layout when a schema is given; null or empty when it
// holds none. A spilled memtable is read back from its tail; a failed reload is thrown.
std::shared_ptr<const types::RecordBatch> memtable_rows(const WriteStores& stores, memtable::Memtable& memtable,
                                                        std::span<const types::ColumnDef> schema);

// Calls `visit` with each live memtable of the table (committed, or pending for `txn`) that holds rows, in
// store order, restricted to `fixed_partition` when given. A memtable is read only when its turn comes; a
// failed reload is thrown, as is whatever `visit` throws.
void for_each_memtable_view(const WriteStores& stores, std::string_view database, std::string_view table,
                            std::uint64_t txn, std::span<const types::ColumnDef> schema,
                            const std::optional<std::string>& fixed_partition,
                            const std::function<void(MemtableView&)>& visit);

// ---- the table's segments

// The table's directory under the data directory.
std::filesystem::path table_directory(const WriteStores& stores, std::string_view database, std::string_view table);
// The segments the directory lists, in table order.
std::vector<std::filesystem::path> list_table_segments(const WriteStores& stores,
                                                       const std::filesystem::path& table_dir);
// The rows of the segment an open transaction deferred for deletion already, ascending.
std::vector<std::uint64_t> deferred_segment_rows(const WriteStores& stores, std::uint64_t txn,
                                                 const std::filesystem::path& segment);
// The segments a table directory lists; none when it is not there (every row still in memtables).
std::vector<std::filesystem::path> listed_segments_if_present(segment_manager::SegmentManager& segments,
                                                              const std::filesystem::path& table_dir);
// Segments written for the table from now on use `level` (none: the default).
void set_compression_level(const WriteStores& stores, std::string_view database, std::string_view table,
                           std::optional<std::uint32_t> level);

// ---- the table's indexes, as locating and the key checks ask them

// The name the primary-location index goes by.
std::string_view primary_location_index();
// A stored row an index entry names: its segment (empty for a row still in a memtable) and row number.
struct KeyLocation {
    std::string segment_path;
    std::uint64_t row = 0;
};
// The rows an index names for `key`, in the index's order; none when the index cannot answer.
std::optional<std::vector<KeyLocation>> index_key_locations(index::IndexManager& indexes, std::string_view database,
                                                            std::string_view table, std::string_view index,
                                                            const index::KeyTuple& key);
// A statement that could not maintain the table's indexes leaves them to be rebuilt: the primary location
// and the named unique indexes invalidated.
void invalidate_table_indexes(index::IndexManager& indexes, const std::string& database, const std::string& table,
                              const std::vector<std::string>& unique_indexes);
// The primary location alone invalidated.
void invalidate_primary_location(index::IndexManager& indexes, std::string_view database, std::string_view table);
// One index marked invalid, so that no lookup trusts it until rebuilt.
void mark_index_invalid(index::IndexManager& indexes, std::string_view database, std::string_view table,
                        std::string_view index);
// The new rows' primary keys added to the table's pending key set; false when none is kept for the table.
bool append_primary_keys(index::IndexManager& indexes, std::string_view database, std::string_view table,
                         std::span<const index::KeyTuple> keys);
// The indexes' loaded states of the table dropped, so the next lookup reads what the statement wrote.
void evict_index_states(index::IndexManager& indexes, std::string_view database, std::string_view table);

// ---- delete bitmaps: bit r mod 8 of byte r / 8 set for a deleted row r

namespace delete_bitmap {
// A row beyond the bitmap's end reads as not deleted.
bool delete_bit(std::span<const std::uint8_t> bitmap, std::uint64_t row);
void set_delete_bit(std::vector<std::uint8_t>& bitmap, std::uint64_t row);
// Whether rows [first, first + count) are all set: bit by bit to a byte boundary, then 64 at a time. A
// row beyond the bitmap's end is not set.
bool all_set(const std::vector<std::uint8_t>& bitmap, std::uint64_t first, std::uint64_t count);
}  // namespace delete_bitmap

// ---- one segment's rows

// Rows [first, first + count) of the segment, row group `group`.
struct GroupSpan {
    std::size_t group = 0;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

// False when a range of `resolved` (in the segment's own column positions) cannot hold in group `g` by its
// zone maps; a column without one there ends the test.
bool group_in_range(const segment::SegmentReader& reader, std::size_t g, std::span<const RangeTerm> resolved);
// Whether group `g` (rows [first, first + count) of the segment) may hold a row to match: not every row
// deleted in `bitmap` already, and no range of `resolved` ruled out by the group's zone maps.
bool group_may_match(const segment::SegmentReader& reader, const std::vector<std::uint8_t>& bitmap,
                     std::span<const RangeTerm> resolved, std::size_t g, std::uint64_t first, std::uint64_t count);
// Every column of `schema` for the group, in schema order; a column the segment was written without (an
// ADD COLUMN since) reads as its default, as the scans read it, and the batch then takes `catalog_schema`.
types::RecordBatch read_catalog_group(const segment::SegmentReader& reader, std::size_t g,
                                      std::span<const types::ColumnDef> schema,
                                      const std::shared_ptr<const types::Schema>& catalog_schema);

// A listed segment as a statement locates rows in it: the manager's shared reader, asked only what
// locating needs.
class SegmentRows {
  public:
    SegmentRows(std::shared_ptr<const segment::SegmentReader> reader, std::filesystem::path path);
    // The manager's shared reader of `path`.
    SegmentRows(const WriteStores& stores, std::filesystem::path path);
    SegmentRows(segment_manager::SegmentManager& segments, std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }
    const segment::SegmentReader& reader() const { return *reader_; }
    std::uint64_t total_rows() const;
    std::uint64_t deleted_count() const;
    // As stored, unresized: rows past its end are live.
    const std::vector<std::uint8_t>& delete_bitmap() const;
    bool is_deleted(std::uint64_t row) const;
    // ceil(rows / 8) bytes holding the stored bits.
    std::vector<std::uint8_t> sized_bitmap() const;
    // Whether the segment was written with every listed catalog column.
    bool holds_columns(std::span<const types::ColumnDef> schema, std::span<const std::uint64_t> columns) const;
    // The ranges in the segment's own column positions.
    std::vector<RangeTerm> resolve(std::span<const types::ColumnDef> schema, std::span<const RangeTerm> ranges) const;
    // False when no row can satisfy every range of `resolved` (in the segment's own column positions) by
    // the segment's statistics or, without those, by every row group's; a column without one ends the test.
    bool zones_may_match(std::span<const RangeTerm> resolved) const;
    // Every row group, in order, its rows clipped to the segment's.
    std::vector<GroupSpan> groups() const;
    // The groups that may hold a row to match (`group_may_match`), in order.
    std::vector<GroupSpan> open_groups(const std::vector<std::uint8_t>& bitmap,
                                       std::span<const RangeTerm> resolved) const;
    // The listed catalog columns of a group, in list order.
    types::RecordBatch read(std::size_t group, std::span<const types::ColumnDef> schema,
                            std::span<const std::uint64_t> columns) const;
    // `read_catalog_group` of a group.
    types::RecordBatch read_catalog(std::size_t group, std::span<const types::ColumnDef> schema,
                                    const std::shared_ptr<const types::Schema>& catalog_schema) const;
    // One catalog column of a group; a column the segment predates reads as its default.
    types::ColumnArray read_catalog_column(std::size_t group, std::span<const types::ColumnDef> schema,
                                           std::uint64_t column) const;
    // The row group size of segments the manager writes (at least 1).
    static std::uint64_t written_group_rows(const WriteStores& stores);

  private:
    std::shared_ptr<const segment::SegmentReader> reader_;
    std::filesystem::path path_;
};

}  // namespace korvel::storage::table_write

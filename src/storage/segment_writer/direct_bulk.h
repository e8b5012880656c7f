#pragma once
// Direct bulk append: one columnar bulk payload straight into its table's active segments, without
// memtables or the durable tail. Parsing, the schema check, partition routing, slicing and the per-column
// compression (on the data-parallel pool) all run before any lock; the chunks are then appended under the
// mutation locks of exactly the partitions they touch (ascending keys, never the table lock), and the
// segments that reached the size limit are sealed after those locks are released. Runs on the caller's
// thread; any thread.
//
//   std::uint64_t rows = direct_bulk::bulk_append(manager, "d", payload_bytes, catalog, true);

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/bulk_payload/bulk_payload.h"
#include "storage/catalog/schema/database_catalog.h"
#include "storage/segment_manager/table_state.h"
#include "storage/segment_writer/active_segment_writer.h"
#include "storage/segment_writer/bulk_segment.h"
#include "storage/segment_writer/placed_run.h"
#include "types/column_def.h"

namespace korvel::storage::segment_manager {
class SegmentManager;
}  // namespace korvel::storage::segment_manager

namespace korvel::storage::segment_manager::direct_bulk {

using active_writer::CompressedColumn;
using active_writer::DetachedSegment;

// A view of one bulk column over a row range; only its null bitmap (and its value ranges) are its own.
// Moving keeps `column.null_bitmap` pointing into `bitmap`; not copyable.
struct BulkSlice {
    bulk_payload::BulkColumn column;
    std::vector<std::uint8_t> bitmap;

    BulkSlice() = default;
    BulkSlice(BulkSlice&&) noexcept = default;
    BulkSlice& operator=(BulkSlice&&) noexcept = default;
    BulkSlice(const BulkSlice&) = delete;
    BulkSlice& operator=(const BulkSlice&) = delete;
};

// One contiguous row range of one partition, compressed and waiting for the locked append. The columns'
// null bitmaps point into `bitmaps`, which moves along with the chunk; not copyable.
struct BulkChunk {
    std::string partition_key;
    std::uint64_t first_row = 0;
    std::uint64_t rows = 0;
    std::vector<bulk_payload::BulkColumn> columns;
    std::vector<std::vector<std::uint8_t>> bitmaps;
    std::vector<CompressedColumn> compressed;

    BulkChunk() = default;
    BulkChunk(BulkChunk&&) noexcept = default;
    BulkChunk& operator=(BulkChunk&&) noexcept = default;
    BulkChunk(const BulkChunk&) = delete;
    BulkChunk& operator=(const BulkChunk&) = delete;
};

// Wall time of a whole call, of its slicing and compression, of its part under the partition locks, of the
// in-memory flush-epoch advance within that part, and of the epoch file's synced write after the locks.
struct BulkAppendTimings {
    std::chrono::nanoseconds total{0};
    std::chrono::nanoseconds prepare{0};
    std::chrono::nanoseconds locked{0};
    std::chrono::nanoseconds epoch{0};
    std::chrono::nanoseconds epoch_persist{0};
};

// Appends the rows of a payload its caller parsed (the bytes it views outlive the call); returns the rows
// appended (0 at once for an empty payload, its table not looked up). Errors: the schema check's `Protocol`
// errors, `Sql` "table '{}.{}' does not exist", `Io` for the table directory, `ResourceBusy` for a lock
// wait, `Storage` for a removed table or a zstd failure; nothing is written before the locks. A failure
// inside the locked append keeps the chunks appended before it and still seals the segments that filled
// up; a failed seal is returned although the rows were appended. `flush_meta_per_chunk` makes every chunk
// visible at once (false in bulk import mode). `placed`, when given, gets where each appended chunk went,
// in append order; a chunk whose segment did not grow by exactly its rows is left out.
std::uint64_t bulk_append(SegmentManager& manager, std::string_view database, const bulk_payload::BulkPayload& parsed,
                          const catalog::schema::DatabaseCatalog& catalog, bool flush_meta_per_chunk,
                          BulkAppendTimings* timings = nullptr, std::vector<PlacedRun>* placed = nullptr);

// `bulk_append` in two steps, so that a caller holding a lock of its own around the append can slice and
// compress before taking it. The prepared chunks view the payload's bytes, which outlive them; the
// prepared payload is used up by its append. The errors are those of `bulk_append`, the lookup's and the
// schema check's from the first step, which writes nothing but the table directory.
struct PreparedBulk {
    std::uint64_t rows = 0;
    bool flush_meta_per_chunk = true;
    std::shared_ptr<const catalog::schema::TableMeta> meta;
    std::string table;
    std::filesystem::path table_dir;
    std::uint32_t level = 0;
    std::vector<std::string> partition_keys;
    std::optional<std::vector<std::uint64_t>> key_columns;
    std::vector<BulkChunk> chunks;
    std::chrono::steady_clock::time_point entry;
    std::chrono::steady_clock::time_point total_start;
    std::chrono::nanoseconds prepare{0};
};
PreparedBulk prepare_bulk_append(SegmentManager& manager, std::string_view database,
                                 const bulk_payload::BulkPayload& parsed,
                                 const catalog::schema::DatabaseCatalog& catalog, bool flush_meta_per_chunk);
std::uint64_t append_prepared_bulk(SegmentManager& manager, std::string_view database, PreparedBulk& prepared,
                                   BulkAppendTimings* timings = nullptr, std::vector<PlacedRun>* placed = nullptr);

// "[insert-profile] stage=direct_bulk_{stage} rows={rows} elapsed_us={us}" on standard output when `on`,
// in one write: the one writer of the direct bulk paths' profile lines.
void print_stage_profile(bool on, std::string_view stage, std::uint64_t rows, std::chrono::nanoseconds elapsed);

// Column count, then per column type, DECIMAL scale, name (ASCII case folded) and NULLs where the schema
// forbids them; the first failure as its `Protocol` error.
void validate_bulk_schema(const bulk_payload::BulkPayload& payload, const std::vector<types::ColumnDef>& schema);

// The locked append's inputs; the caller holds the partition locks of every chunk's key.
struct AppendContext {
    std::vector<BulkChunk>& chunks;
    std::shared_ptr<TableState> state;
    std::string_view database;
    std::string_view table;
    SegmentManager& manager;
    std::filesystem::path table_dir;
    const std::vector<types::ColumnDef>& schema;
    bool flush_meta_per_chunk = true;
    std::optional<std::vector<std::uint64_t>> key_columns;
    std::vector<PlacedRun>* placed = nullptr;
};

// What the locked append did: the rows of the chunks written (also when a later chunk failed), the
// segments that filled up in the order they did, and the `DbError` that ended it, if any. Any other
// exception passes through once the epoch moved for the chunks written and the filled writers are back.
struct AppendOutcome {
    std::uint64_t rows = 0;
    bool any_written = false;  // a chunk reached a segment file, even if its meta flush failed
    std::vector<std::unique_ptr<DetachedSegment>> detached;
    std::optional<DbError> error;
};
AppendOutcome append_chunks(const AppendContext& context);

// Bits [start, start + count) as a bitmap from bit 0 in whole 8-byte words; none when no bit is set.
std::optional<std::vector<std::uint8_t>> slice_null_bitmap(std::span<const std::uint8_t> bitmap, std::uint64_t start,
                                                           std::uint64_t count);
// Rows [start, start + count) of a column, checked against its bytes; `Protocol` errors.
BulkSlice slice_bulk_column(const bulk_payload::BulkColumn& column, std::uint64_t start, std::uint64_t count);
// The plain block of a slice of `rows` rows as one zstd frame; where the slice's bytes are the block's body
// as they stand they are streamed in behind its head, without building the block. VARCHAR must be UTF-8 and
// VECTOR lengths a multiple of 4 (`Protocol`); `Storage` "zstd error: {}".
CompressedColumn compress_bulk_column(const bulk_payload::BulkColumn& column, std::uint64_t rows,
                                      std::uint32_t level);
// The plain block itself (what `compress_bulk_column` compresses).
std::vector<std::uint8_t> bulk_plain_block(const bulk_payload::BulkColumn& column, std::uint64_t rows);
// The WARN event of a seal that took 10 s or more; nothing for a faster one.
void warn_slow_seal(std::string_view database, std::string_view table, std::string_view partition,
                    std::uint64_t size_bytes, std::chrono::nanoseconds elapsed);

}  // namespace korvel::storage::segment_manager::direct_bulk

#pragma once
// `SegmentWriter` writes one segment file front to back: the header, row groups of column chunks as they
// are encoded, then the footer and the trailing footer offset. Used by compaction and by the spill files
// of operators. Owned by its caller and used by one thread at a time; the per-column jobs of a row group
// run on the data-parallel pool and only read the batch.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "platform/fs.h"
#include "storage/segment/bloom.h"
#include "storage/segment/context.h"
#include "storage/segment/footer.h"
#include "types/column_def.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::storage::segment {

// The read-only inputs shared by the column jobs of one row group.
struct ColumnChunkJob {
    const types::RecordBatch& batch;
    const std::vector<types::ColumnDef>& columns;
    const std::vector<bool>& bloom_flags;
    int level = 0;
    std::uint64_t start = 0;
    std::uint64_t row_count = 0;
};

// What one job gives the row-group writer for its column.
struct ColumnChunkRecord {
    std::vector<std::uint8_t> bytes;   // the stored chunk
    std::optional<BloomFilter> bloom;  // only with the flag set and at least one non-NULL value
    std::optional<std::vector<types::ScalarValue>> value_set;  // ascending; absent past 1024 values
    types::ScalarValue min;  // NULL of the declared type when the chunk has no non-NULL value
    types::ScalarValue max;
    std::uint64_t null_count = 0;
    std::uint64_t row_count = 0;
    std::uint64_t uncompressed_len = 0;
    std::int64_t sum = 0;
};

namespace writer {

// Statistics and stored bytes of column `position` for the job's rows.
ColumnChunkRecord encode_row_group_column(const ColumnChunkJob& job, std::uint64_t position);

}  // namespace writer

class SegmentWriter {
  public:
    // A DECIMAL column whose precision or scale the footer cannot hold (0 to 255) is refused before
    // anything is written.
    static SegmentWriter create(const StorageContext& ctx, const std::filesystem::path& path,
                                std::vector<types::ColumnDef> columns, std::uint64_t row_group_rows,
                                std::span<const std::uint64_t> bloom_positions, int level);
    // The same over a file already created empty and open for writing (a spill file, made and locked by
    // its owner); `path` only names it. No companion is looked for and none is removed.
    static SegmentWriter create_on(const StorageContext& ctx, platform::File file, const std::filesystem::path& path,
                                   std::vector<types::ColumnDef> columns, std::uint64_t row_group_rows,
                                   std::span<const std::uint64_t> bloom_positions, int level);
    // Every column gets a bloom filter.
    static SegmentWriter create_for_compaction(const StorageContext& ctx, const std::filesystem::path& path,
                                               std::vector<types::ColumnDef> columns,
                                               std::uint64_t row_group_rows, int level);

    SegmentWriter(SegmentWriter&&) noexcept = default;
    SegmentWriter& operator=(SegmentWriter&&) noexcept = default;
    SegmentWriter(const SegmentWriter&) = delete;
    SegmentWriter& operator=(const SegmentWriter&) = delete;

    // Column i of the batch is written as column i of the segment; a batch whose column count or column
    // types differ from the schema is refused with a `Storage` error before any byte is written. On failure
    // the row groups finished earlier stay, the failing group is not referenced, and the writer must not be
    // sealed.
    void append_batch(const types::RecordBatch& batch);
    // The batches in order, as that many `append_batch` calls would write them (each cut into its own row
    // groups), with the row groups of all of them encoded together so that small batches keep every core
    // busy. Every batch is checked before any byte is written.
    void append_batches(std::span<const types::RecordBatch> batches);
    // How many row groups one call encodes at once: callers holding back small batches gather this many.
    std::size_t encode_window() const;
    // Writes the footer and the footer offset and flushes; the file is closed in every outcome.
    void seal(std::span<const std::uint8_t> delete_bitmap, std::uint64_t deleted_count) &&;
    // `seal` handing the open file back instead of closing it, for an owner whose lock lives with it.
    platform::File seal_keeping_file(std::span<const std::uint8_t> delete_bitmap, std::uint64_t deleted_count) &&;
    // False leaves the sealed file unsynced: for scratch files that start-up removes anyway.
    void set_sync_on_seal(bool sync) { sync_on_seal_ = sync; }

    const std::filesystem::path& path() const { return path_; }
    const std::vector<types::ColumnDef>& columns() const { return columns_; }
    const std::vector<RowGroupMeta>& row_groups() const { return row_groups_; }
    const std::vector<bool>& bloom_flags() const { return bloom_flags_; }
    std::uint64_t row_group_rows() const { return row_group_rows_; }
    std::uint64_t total_rows() const { return total_rows_; }

  private:
    SegmentWriter() = default;
    // Writes the encoded records of one row group and records its metadata.
    void write_row_group(std::vector<ColumnChunkRecord>& records, std::uint64_t rows);

    StorageContextPtr ctx_;
    std::filesystem::path path_;
    std::vector<types::ColumnDef> columns_;
    std::vector<RowGroupMeta> row_groups_;
    std::vector<bool> bloom_flags_;
    platform::File file_;
    std::uint64_t row_group_rows_ = 1;
    std::uint64_t total_rows_ = 0;
    int level_ = 0;
    bool sync_on_seal_ = true;
    bool on_descriptor_ = false;  // made by `create_on`: the companion is not this writer's
};

}  // namespace korvel::storage::segment

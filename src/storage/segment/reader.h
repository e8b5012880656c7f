#pragma once
// `SegmentReader`, the read side of one segment file: opened once (header check, footer found, checked
// whole and indexed, the descriptor kept for positioned chunk reads), then immutable to its users, so any number of threads
// may share one reader. Open keeps only what chunk reads need; a row group's full footer entry (statistics,
// bloom filters, value sets, sums) is parsed on first use, from the footer bytes the reader holds or, for a
// mapped file, read again from the file and checked against the checksums taken at open. Row-group indexes
// and segment column positions are preconditions of the sequential reads (a wrong one is an internal fault).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "storage/segment/block_cache.h"
#include "storage/segment/catalog_view.h"
#include "storage/segment/context.h"
#include "storage/segment/footer.h"
#include "storage/segment/meta.h"
#include "types/column_array.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::segment {

struct ReaderOptions {
    // Test each chunk's CRC-32 on the parallel scan paths too (the sequential path always does).
    bool verify_chunk_crc = true;
    // Where decompressed chunks are kept and looked up; none reads and decodes every chunk afresh.
    std::shared_ptr<BlockCache> blocks;
};

class SegmentReader;

// The row groups of an open reader as a list; an element is the group's full footer entry, parsed on first
// use (`SegmentReader::row_group`). Valid while the reader lives.
class RowGroupList {
  public:
    explicit RowGroupList(const SegmentReader& reader) : reader_(&reader) {}
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    const RowGroupMeta& operator[](std::size_t g) const;

  private:
    const SegmentReader* reader_;
};

class SegmentReader {
  public:
    using Column = std::pair<std::size_t, types::ColumnArray>;

    // Chunks are read by position through the descriptor taken at open, never past the data end found
    // then: appends and the in-place footer rewrite that truncates the file to the data end leave those
    // bytes alone, and a file renamed over the name leaves the open one readable. `load_into_memory`, for
    // files that may still change (an active segment, one below the minimum seal size), keeps the footer
    // read at open rather than reading row-group entries from the file later.
    static SegmentReader open(const StorageContext& ctx, const std::filesystem::path& path, bool load_into_memory,
                              ReaderOptions options = {});
    // A file its owner holds open (a spill file): mapped through the descriptor, the footer taken from the
    // file's end and kept; the name is never opened again and `path` only names the file. No companion.
    static SegmentReader open_file(const StorageContext& ctx, const platform::File& file,
                                   const std::filesystem::path& path, ReaderOptions options = {});

    // ---- what the footer said
    const std::filesystem::path& path() const { return path_; }
    RowGroupList row_groups() const { return RowGroupList(*this); }
    std::size_t row_group_count() const { return groups_.size(); }
    // Cheap: kept from open.
    std::uint64_t row_group_rows(std::size_t g) const;
    // The group's whole footer entry, parsed once on first use from any thread. A mapped file's footer
    // region that no longer holds the bytes checked at open fails with a `Storage` error, a failed read of
    // it with the file layer's `Io` error (each after a few tries); the next call tries again.
    const RowGroupMeta& row_group(std::size_t g) const;
    // An integer column's bounds in every row group, when each group has both and neither the minimums nor
    // the maximums ever fall from one group to the next (a key loaded in order): a comparison's surviving
    // groups then lie in one run that a binary search finds. None for any other column. Built once, on first
    // ask, from any thread; it parses every group's entry, with `row_group`'s errors.
    struct AscendingZones {
        std::vector<std::int64_t> mins;
        std::vector<std::int64_t> maxes;
    };
    const AscendingZones* ascending_zones(std::size_t column) const;
    const std::vector<types::ColumnDef>& columns() const { return columns_; }
    const std::vector<ColumnStats>& segment_stats() const { return segment_stats_; }
    const std::vector<std::uint8_t>& delete_bitmap() const { return delete_bitmap_; }
    std::uint64_t total_rows() const { return total_rows_; }
    std::uint64_t deleted_count() const { return deleted_count_; }
    // One entry more than there are row groups: entry g is the segment-wide id of group g's first row.
    const std::vector<std::uint64_t>& row_group_starts() const { return row_group_starts_; }
    std::uint64_t data_end() const { return data_end_; }
    // The file's inode at open (0 when it could not be read): with the data end, tells a replaced file.
    std::uint64_t inode() const { return inode_; }
    // True when row `row` (segment-wide) is set in the delete bitmap.
    bool is_deleted(std::uint64_t row) const;
    // A transaction reads the segment with the rows it deleted and has not committed hidden as well: the
    // delete bitmap becomes the footer's with `txn_deletes` added, `deleted_count` its set bits. Only on a
    // reader of the transaction's own (a fresh open), which is never put into a cache.
    void override_deletes(std::span<const std::uint8_t> txn_deletes);
    bool has_delete_override() const { return delete_override_; }
    // Column chunks located for decoding or checksum tests since open, over every copy of this reader:
    // what a pruned row group must leave at zero.
    std::uint64_t chunks_read() const;
    // Of those, the chunks read from the file, and the zstd frames decompressed; the rest came from the
    // block cache.
    std::uint64_t chunks_fetched() const;
    std::uint64_t chunks_decoded() const;

    // ---- chunks by segment column position
    // The chunk's bytes, checksum-tested and decompressed, in a buffer of their own (the decoders below read
    // the chunk where it lies).
    std::vector<std::uint8_t> verify_column_checksum(std::size_t row_group, std::size_t column) const;
    types::ColumnArray decode_column(std::size_t row_group, std::size_t column, bool keep_dictionary,
                                     bool keep_runs) const;
    // The column decoded in plain form (`decode_column` keeping neither dictionary nor runs), shared with
    // the block cache: while it stays cached, a later call decodes nothing. Without a cache, decoded each
    // call. Errors as `decode_column`.
    std::shared_ptr<const types::ColumnArray> shared_column(std::size_t row_group, std::size_t column) const;
    types::RecordBatch read_row_group(std::size_t row_group, std::span<const std::size_t> positions,
                                      bool keep_dictionary, bool keep_runs) const;
    types::RecordBatch read_all_columns(std::size_t row_group) const;
    // One pool task per listed position, straight from the file bytes (checksums tested unless the reader
    // was opened without); positions beyond the schema are dropped. Results in list order.
    std::vector<Column> decode_columns_parallel(std::size_t row_group, std::span<const std::size_t> positions,
                                                bool keep_dictionary, bool keep_runs) const;
    types::RecordBatch read_columns_parallel(std::size_t row_group, std::span<const std::size_t> positions,
                                             bool keep_dictionary, bool keep_runs) const;
    // Only the rows `rows` (ascending, inside the group) of each listed column.
    std::vector<Column> decode_selected_rows_parallel(std::size_t row_group,
                                                      std::span<const std::size_t> positions,
                                                      std::span<const std::uint64_t> rows) const;

    // ---- the catalog view (catalog_view.cpp)
    std::vector<std::size_t> column_indexes(std::span<const types::ColumnDef> catalog,
                                            std::span<const std::uint64_t> indexes) const;
    static bool lacks_catalog_columns(std::span<const types::ColumnDef> catalog,
                                      std::span<const types::ColumnDef> segment_columns,
                                      std::span<const std::uint64_t> indexes);
    types::ColumnArray read_catalog_column(std::size_t row_group, std::span<const types::ColumnDef> catalog,
                                           std::uint64_t index) const;
    types::RecordBatch read_rows(std::size_t row_group, std::span<const types::ColumnDef> catalog,
                                 std::span<const std::uint64_t> indexes) const;
    std::vector<PredicateTerm> resolve_columns(std::span<const types::ColumnDef> catalog,
                                               std::span<const PredicateTerm> terms) const;
    // The rows of the group that match `predicate` (all rows when it is empty) and are not deleted.
    // `needed` lists the catalog indexes the predicate reads.
    std::vector<std::uint8_t> match_rows_for_dml(std::size_t row_group, const PredicateMask& predicate,
                                                 std::span<const std::uint64_t> needed,
                                                 std::span<const types::ColumnDef> catalog) const;

  private:
    struct FileBytes;
    struct LazyEntries;
    // A chunk as a decoder takes it: a block (decompressed already) or the stored bytes.
    struct Chunk {
        SharedBlock block;
        std::vector<std::uint8_t> stored;
        std::span<const std::uint8_t> bytes;
    };
    SegmentReader() = default;
    static SegmentReader open_from(const StorageContext& ctx, const platform::File& f, platform::File* keep,
                                   const std::filesystem::path& path, bool load_into_memory, bool on_descriptor,
                                   ReaderOptions options);
    const FooterIndex::Group& group(std::size_t g) const;
    std::span<const std::uint64_t> chunk_lens(std::size_t g) const;
    RowGroupMeta load_row_group(std::size_t g) const;
    // The chunk, checked against the data end before it is read and, when asked, against its CRC-32; with
    // a block cache, taken from it or decompressed and put there.
    Chunk chunk_at(std::size_t g, std::size_t c, std::uint64_t start, bool check_crc) const;
    // Column c's chunk of group g located from the group's offset, CRC-tested; both indexes are checked.
    Chunk checked_chunk(std::size_t g, std::size_t c) const;
    // Where that chunk starts in the file, with the same checks.
    std::uint64_t checked_chunk_start(std::size_t g, std::size_t c) const;
    types::ColumnArray decode(const Chunk& chunk, std::size_t g, std::size_t c, bool keep_dictionary,
                              bool keep_runs) const;
    // Every catalog column of a group, defaults filled, under the catalog's schema.
    types::RecordBatch read_catalog_batch(std::size_t row_group,
                                          std::span<const types::ColumnDef> catalog) const;

    std::shared_ptr<const FileBytes> file_;
    ExecPool pool_;
    ReaderOptions options_;
    std::filesystem::path path_;
    std::shared_ptr<LazyEntries> lazy_;
    std::vector<FooterIndex::Group> groups_;
    std::vector<std::uint64_t> chunk_lens_;  // columns_.size() per group
    std::vector<std::uint32_t> crcs_;        // likewise; meaningful where the group has checksums
    std::vector<types::ColumnDef> columns_;
    std::shared_ptr<const types::Schema> all_columns_;  // `columns_` as one schema shared by whole-row reads
    std::vector<ColumnStats> segment_stats_;
    std::vector<std::uint8_t> delete_bitmap_;
    std::uint64_t total_rows_ = 0;
    std::uint64_t deleted_count_ = 0;
    std::vector<std::uint64_t> row_group_starts_;
    std::uint64_t data_end_ = 0;
    std::uint64_t inode_ = 0;
    bool delete_override_ = false;
};

namespace reader {

// The footer of a segment and the end of its data: the sidecar's when it fits the file and parses, else
// the one at the end of the file.
FooterBytes load_footer_bytes(const StorageContext& ctx, const std::filesystem::path& path, std::uint64_t file_size);
// The block inside a stored chunk: none when the chunk is not a zstd frame (decode the input itself).
std::optional<std::vector<std::uint8_t>> decompress_chunk(std::span<const std::uint8_t> chunk);

}  // namespace reader
}  // namespace korvel::storage::segment

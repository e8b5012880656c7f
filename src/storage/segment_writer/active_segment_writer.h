#pragma once
// The open segment of one partition: rows are buffered until a row group is full, row groups go back to
// back after the header, and a meta flush writes a footer after the data plus a sidecar record so readers
// see every written group. Owned by the table state's active-writer map (or a `DetachedSegment` while it
// is sealed) and used by one thread at a time under that map's lock; not copyable or movable.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/buffered_writer.h"
#include "platform/fs.h"
#include "storage/segment/context.h"
#include "storage/segment/footer.h"
#include "storage/segment/stats.h"
#include "storage/segment_manager/active_writer.h"
#include "storage/segment_manager/table_state.h"
#include "storage/pubsub/change_sink.h"
#include "storage/segment_writer/row_group.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::bulk_payload {
struct BulkColumn;
}  // namespace korvel::storage::bulk_payload

namespace korvel::storage::segment_manager::active_writer {

namespace fs = std::filesystem;

struct CompressedColumn;

// The write buffer in front of the segment file.
inline constexpr std::size_t kWriteBufferBytes = 524288;

// The lossy name of the segment's parent (table) directory, empty without one: the footer's label.
std::string segment_table_label(const fs::path& segment);
// (database, table) from the segment's grandparent and parent directory names.
std::optional<std::pair<std::string, std::string>> segment_db_table(const fs::path& segment);

class ActiveSegmentWriter final : public segment_manager::ActiveSegmentWriter {
  public:
    // Creates the file exclusively (an existing file is the `Io` error EEXIST, so the caller takes the next
    // name), writes its header and syncs the directory. `row_group_rows` 0 counts as 1. Nothing is left
    // behind on failure.
    static std::unique_ptr<ActiveSegmentWriter> create(const segment::StorageContext& ctx, fs::path path,
                                                       std::vector<types::ColumnDef> schema,
                                                       std::uint64_t row_group_rows, std::uint32_t level,
                                                       pubsub::ChangeSinkPtr hub = nullptr,
                                                       std::string_view partition_key = {});

    // What a file left unsealed holds, from the footer a reader of it uses now.
    struct ResumedFile {
        std::vector<types::ColumnDef> schema;
        std::vector<segment::RowGroupMeta> row_groups;
        std::vector<std::uint8_t> delete_bitmap;
        std::uint64_t deleted_rows = 0;
        std::uint64_t rows = 0;
        std::uint64_t data_end = 0;
    };
    // Opens the existing file for appending and cuts everything behind `data_end` (an embedded footer, row
    // groups no meta described). The caller made sure a synced sidecar record describes `data_end` first,
    // so the cut never leaves the file without metadata. The first meta flush rewrites footer and sidecar.
    static std::unique_ptr<ActiveSegmentWriter> resume(const segment::StorageContext& ctx, fs::path path,
                                                       ResumedFile file, std::uint64_t row_group_rows,
                                                       std::uint32_t level, pubsub::ChangeSinkPtr hub = nullptr);

    ~ActiveSegmentWriter() override;

    // The caller guarantees the batch has the writer's columns in number, order and type.
    void append_batch(const types::RecordBatch& batch, bool publish_rows);
    // `append_batch` of the batches' rows one after another, without joining them into one batch first:
    // all rows or none are taken, as for one batch. Every batch has the writer's columns.
    void append_batches(std::span<const types::RecordBatch* const> batches, bool publish_rows);
    // `append_batches` in two steps, so that work of the caller's can run beside the copy and the encoding:
    // `prepare_batches` copies the rows and encodes their full groups without changing the writer, and
    // `take_prepared` takes them as `append_batches` would. Only while `can_prepare(rows)`: nothing held
    // or buffered and at least one full group.
    struct PreparedBatches {
        std::shared_ptr<const types::Schema> schema;
        std::vector<std::vector<types::ColumnArray>> groups;
        std::vector<EncodedRowGroup> encoded;
        std::vector<types::ColumnArray> rest;
        std::uint64_t rest_rows = 0;
    };
    bool can_prepare(std::uint64_t rows) const { return !has_buffer_ && held_.empty() && rows >= row_group_rows_; }
    PreparedBatches prepare_batches(std::span<const types::RecordBatch* const> batches) const;
    void take_prepared(PreparedBatches&& prepared);
    // Checks column count and types (`Internal`), then takes the batch over; consumed on every path.
    void append_checked(types::RecordBatch&& batch, bool publish_rows);

    // Writes every buffered row, in row groups: one at most after a whole append, more after a failed one.
    void flush_pending_rows();
    // One bulk chunk compressed before the locks, as one row group at `data_end`; buffered rows stay
    // buffered and follow it (bulk_segment.cpp). `compressed` is taken over.
    void append_encoded_row_group(std::span<const bulk_payload::BulkColumn> columns,
                                  std::span<CompressedColumn> compressed, std::uint64_t rows, bool full_metadata,
                                  const std::optional<std::vector<std::uint64_t>>& stats_columns);
    // Footer, trailing offset and sidecar record describing every written group and the delete bitmap;
    // nothing (and no call of `notify`) when already described.
    void flush_meta(segment::SegmentManagerHooks& notify) override;
    // The last row group and a final footer (also for a writer that never got a row), then the sidecar goes.
    void seal(segment::SegmentManagerHooks& notify);
    void publish_pending_batches();
    // A new delete state of the segment's rows, written by the next meta flush.
    void set_delete_bitmap(std::vector<std::uint8_t> bitmap, std::uint64_t deleted_rows);

    // segment_manager::ActiveSegmentWriter. What depends on the written groups sees the held groups as
    // written: they are written first.
    const fs::path& path() const override { return path_; }
    std::uint64_t bytes_written() const override { return settled().file_len_; }
    std::uint64_t rows_written() const override { return settled().rows_; }
    std::uint64_t rows_buffered() const override { return settled().pending_rows_; }
    std::span<const std::uint64_t> row_group_rows() const override { return settled().group_rows_; }
    std::size_t meta_row_groups() const override { return static_cast<std::size_t>(sidecar_row_groups_); }
    std::uint64_t deleted_count() const override { return deleted_rows_; }
    std::span<const std::uint8_t> delete_bitmap() const override { return delete_bitmap_; }
    bool meta_dirty() const override { return settled().meta_dirty_; }
    Clock::time_point last_flush() const override { return settled().last_write_; }
    void flush_pending_rows(segment::SegmentManagerHooks&) override { flush_pending_rows(); }
    void seal(SegmentManager&, segment::SegmentManagerHooks& notify) override { seal(notify); }

    const std::vector<segment::RowGroupMeta>& row_groups() const { return settled().row_groups_; }
    const std::vector<types::ColumnDef>& schema() const { return schema_; }
    std::uint64_t data_end() const { return settled().data_end_; }
    std::uint64_t buffer_offset() const { return settled().buffer_offset_; }
    bool has_buffer() const { return settled().has_buffer_; }
    std::uint64_t target_rows() const { return row_group_rows_; }

  private:
    ActiveSegmentWriter(const segment::StorageContext& ctx, fs::path path, std::vector<types::ColumnDef> schema,
                        std::uint64_t row_group_rows, std::uint32_t level, pubsub::ChangeSinkPtr hub,
                        platform::File file);
    void after_append(std::uint64_t old_pending, std::uint64_t old_offset, bool publish_rows);
    // Encodes and writes the held groups, all in one pass over the pool, in order. A failed group and every
    // later one go back to the front of the buffer, then the failure is thrown.
    void settle();
    // The rows of the batches (`n` in all) cut into full groups, each in columns of its own, and the short
    // rest, nothing encoded; the writer is not changed.
    PreparedBatches split_batches(std::span<const types::RecordBatch* const> batches, std::uint64_t n) const;
    // Holds the split's groups (with their encoding, if it brings one) and buffers its rest, as `hold_rest`.
    void hold_split(PreparedBatches&& split);
    // After full groups were held: the short rest of the append (none when `rest_rows` is 0) starts the
    // empty buffer, and a pass runs once enough groups are held.
    void hold_rest(std::shared_ptr<const types::Schema> schema, std::vector<types::ColumnArray> rest,
                   std::uint64_t rest_rows);
    // An empty buffer starts holding `rows` rows of `cols`, all of them pending.
    void start_buffer(std::shared_ptr<const types::Schema> schema, std::vector<types::ColumnArray> cols,
                      std::uint64_t rows);
    // `settle` for the accessors, which leave a failure to the write that retries the rows.
    const ActiveSegmentWriter& settled() const;
    // The footer of the described groups, head, entries and tail, through the write buffer.
    void write_footer();
    // Footer entries (and statistics) of the groups written since the last meta flush.
    void encode_new_entries();
    // The entries from byte `at` to the end, in one span.
    std::span<const std::uint8_t> entries_from(std::uint64_t at);
    // `footer_buf_` filled with the current footer.
    const std::vector<std::uint8_t>& whole_footer();
    // Cuts whatever follows the data (a footer, a torn write) so the next bytes land at `data_end_`.
    void cut_to_data_end();
    void cut_change_batch(std::uint64_t first, std::uint64_t count);
    // `groups` full groups of `cols` from row `first`; `keep_rest` gets the first row not written, also
    // when a group fails (the error is thrown after it). Returns the groups written.
    std::uint64_t write_full_groups(std::span<const types::ColumnArray> cols, std::uint64_t first,
                                    std::uint64_t groups, const std::function<void(std::uint64_t)>& keep_rest);
    // Writes one encoded group at `data_end_` and counts it.
    void write_group(std::vector<EncodedColumnChunk>& chunks, std::uint64_t rows);
    // The buffer rows [first, first + rows) are written: publication, ranges and the buffer follow.
    void consume_buffer_rows(std::uint64_t first, std::uint64_t rows);
    void drop_buffer();

    segment::StorageContextPtr ctx_;
    platform::File file_;
    platform::BufferedWriter out_;
    fs::path path_;
    std::vector<types::ColumnDef> schema_;
    std::vector<segment::RowGroupMeta> row_groups_;
    std::vector<std::uint64_t> group_rows_;
    std::vector<std::uint8_t> delete_bitmap_;
    std::vector<types::RecordBatch> pending_publish_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> publish_ranges_;
    bool has_buffer_ = false;
    std::shared_ptr<const types::Schema> buffer_schema_;
    std::vector<types::ColumnArray> buffer_;
    std::uint64_t buffer_rows_ = 0;
    Clock::time_point last_write_;
    std::uint64_t file_len_ = 0;
    std::uint64_t rows_ = 0;
    std::uint64_t deleted_rows_ = 0;
    std::uint64_t pending_rows_ = 0;
    std::uint64_t buffer_offset_ = 0;
    std::uint64_t data_end_ = 0;
    std::uint64_t sidecar_row_groups_ = 0;
    std::uint64_t row_group_rows_ = 1;
    pubsub::ChangeSinkPtr pubsub_hub_;
    std::uint32_t compression_level_ = 0;
    bool meta_dirty_ = false;
    // The delete state changed since the last sidecar record: a delta record would not carry it.
    bool delete_changed_ = false;
    // A failed write left an unknown tail after `data_end_`.
    bool torn_ = false;
    // Footer entries of `row_groups_[0, encoded_groups_)`, encoded once and kept in pieces of at least
    // `kEntryPiece` bytes: growing never copies what is there (fresh memory is dear), and the footer write
    // hands whole pieces to the file past the write buffer. Entry g starts at byte entry_starts_[g] of
    // their concatenation, `entries_len_` bytes long.
    static constexpr std::size_t kEntryPiece = 2 * kWriteBufferBytes;
    std::vector<std::vector<std::uint8_t>> entry_pieces_;
    std::uint64_t entries_len_ = 0;
    std::vector<std::uint64_t> entry_starts_;
    std::vector<std::uint8_t> entries_scratch_;  // entries that span pieces, made contiguous; reused
    std::size_t encoded_groups_ = 0;
    std::uint32_t entries_crc_ = 0;  // CRC-32 of the entries
    segment::segment_stats::RowGroupStatsMerger stats_merger_{0};  // of the same groups
    segment::meta::FooterParts footer_parts_;
    std::vector<std::uint8_t> footer_buf_;  // the whole footer when a record needs it; its memory is reused
    // Full groups of borrowed batches, held (copied) until enough of them encode together to keep the
    // pool busy, or until anything needs them written: one group encodes on at most 2 x columns cores.
    struct HeldGroups {
        std::shared_ptr<const types::Schema> schema;
        std::vector<types::ColumnArray> columns;
        std::uint64_t groups = 0;
    };
    std::vector<HeldGroups> held_;
    std::uint64_t held_groups_ = 0;
    // The encoded groups of `held_` when `take_prepared` brought them along, one per held group.
    std::vector<EncodedRowGroup> held_encoded_;
    // The sidecar's records and bytes as this writer wrote them, so the compaction test needs no read of
    // it; unknown for a sidecar an earlier run left.
    bool sidecar_counted_ = true;
    std::uint64_t sidecar_records_ = 0;
    std::uint64_t sidecar_bytes_ = 0;
    std::uint64_t sidecar_full_bytes_ = 0;  // of the newest full record
};

// A writer taken out of the active map to be sealed without the map's lock; dropping it ends the in-flight
// seal of its path. The caller registers the path with `TableState::begin_inflight_seal` first.
class DetachedSegment {
  public:
    DetachedSegment(std::shared_ptr<TableState> table_state, std::string partition_key,
                    std::unique_ptr<segment_manager::ActiveSegmentWriter> writer);
    DetachedSegment(const DetachedSegment&) = delete;
    DetachedSegment& operator=(const DetachedSegment&) = delete;
    ~DetachedSegment();

    segment_manager::ActiveSegmentWriter& writer() { return *writer_; }
    const std::shared_ptr<TableState>& table_state() const { return table_state_; }
    // The writer leaves the record (after a failed seal); the in-flight seal still ends with the record.
    std::unique_ptr<segment_manager::ActiveSegmentWriter> take_writer() { return std::move(writer_); }
    const std::string& partition_key() const { return partition_key_; }

  private:
    fs::path guard_path_;
    std::shared_ptr<TableState> table_state_;
    std::unique_ptr<segment_manager::ActiveSegmentWriter> writer_;
    std::string partition_key_;
};

}  // namespace korvel::storage::segment_manager::active_writer

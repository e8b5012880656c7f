#pragma once
// The files behind active segments: creating a partition's next segment file, finding and resuming a file a
// previous run left unsealed, appending a batch under the partition lock or a flush group under the table's
// content lock, and sealing a segment that reached the maximum size outside the active-writer lock. Free
// functions over the manager; any thread. Lock order: partition mutation lock or content write lock, then
// the active-writer lock; seals run after the latter is released.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/segment_manager/helpers.h"
#include "storage/segment_manager/table_state.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::segment {
class StorageContext;
}  // namespace korvel::storage::segment

namespace korvel::storage::segment_manager {

namespace fs = std::filesystem;

class SegmentManager;

namespace active_writer {
class ActiveSegmentWriter;
class DetachedSegment;
}  // namespace active_writer

// A file of the partition a previous run left unsealed: its footer's columns and row count.
struct UnsealedSegment {
    fs::path path;
    std::vector<types::ColumnDef> schema;
    std::uint64_t rows = 0;
};

namespace buffered_write {

// Rows may only go into a file whose columns agree with theirs in name, type, order and DECIMAL scale, and in
// column id where both carry one.
bool columns_match(const std::vector<types::ColumnDef>& file, const std::vector<types::ColumnDef>& rows);

// The partition's resumable file, highest sequence number first, from the directory's segment listing
// (so a retired file a pin keeps is never a candidate): skipped are files in `excluded`, under 32 bytes,
// without a readable header and footer (read by pread, never mapped), without rows or at `size_limit` or
// above. A listing failure is returned.
// `also_skip`, when given, passes by more files (the table's compaction inputs).
using SkipSegment = std::function<bool(const fs::path&)>;
std::optional<UnsealedSegment> find_unsealed_segment(const segment::StorageContext& ctx, const fs::path& table_dir,
                                                     std::string_view partition_key, std::uint64_t size_limit,
                                                     const PathSet& excluded, const SkipSegment& also_skip = {});
// The same for the unpartitioned files ("seg_<n>.dat").
std::optional<UnsealedSegment> find_unsealed_table_segment(const segment::StorageContext& ctx,
                                                           const fs::path& table_dir, std::uint64_t size_limit,
                                                           const PathSet& excluded, const SkipSegment& also_skip = {});
// The search as the append paths run it for `state`: seals in flight, writers kept after a failed seal and
// the segments a compaction is rewriting are passed by. The caller holds `writers`.
std::optional<UnsealedSegment> find_resumable(const segment::StorageContext& ctx, TableState& state,
                                              TableState::LockedWriters& writers, const fs::path& table_dir,
                                              std::string_view partition_key, std::uint64_t size_limit);

}  // namespace buffered_write

// The partition's next segment file (the key escaped in its name), created exclusively with its header.
// Nothing is left on disk on failure.
std::unique_ptr<active_writer::ActiveSegmentWriter> create_active_segment(SegmentManager& manager,
                                                                          const fs::path& table_dir,
                                                                          std::vector<types::ColumnDef> schema,
                                                                          std::string_view partition_key);

// Makes sure `writers` (locked by the caller, of `state`) holds a writer for the key: the one there, the
// resumed unsealed file of the partition when its columns match `schema`, else a new file.
void open_or_recover_active_segment(SegmentManager& manager, TableState& state, TableState::LockedWriters& writers,
                                    const fs::path& table_dir, const std::vector<types::ColumnDef>& schema,
                                    std::string_view partition_key);

// Appends under the partition's mutation lock; returns the batch's rows (0 at once for an empty batch, no
// lock taken). `publish_meta` makes the rows visible right away; `publish_rows` offers them to change
// subscribers once written. The table's flush epoch advances whenever rows reached the writer, also when a
// later flush or seal fails. `relayout`, when given, runs under that lock before the batch reaches a writer:
// a batch made before a column change of the table takes the table's current columns there.
using BatchRelayout = std::function<void(types::RecordBatch& batch)>;
std::uint64_t append_batch(SegmentManager& manager, std::string_view database, std::string_view table,
                           std::string_view partition_key, types::RecordBatch batch, bool publish_meta,
                           bool publish_rows, const BatchRelayout& relayout = {});

// Called once, before any row is added, with the segment's file name and its rows before the append.
using BeforeGroupAppend = std::function<void(const std::string& file_name, std::uint64_t rows_before)>;

// The group flush's append; the caller holds the table's content lock for writing. The meta is flushed
// after the append and a full segment sealed outside the active-writer lock. `rows_taken` is set once
// the writer holds the rows, also when a later flush or seal fails. The flush epoch is left alone.
void append_to_active_segment(SegmentManager& manager, const fs::path& table_dir,
                              const std::shared_ptr<TableState>& state, std::string_view partition_key,
                              const types::RecordBatch& batch, const BeforeGroupAppend& before_append,
                              bool* rows_taken = nullptr);
// The same for the rows of several batches of the same columns, one after another, never joined first.
void append_batches_to_active_segment(SegmentManager& manager, const fs::path& table_dir,
                                      const std::shared_ptr<TableState>& state, std::string_view partition_key,
                                      std::span<const types::RecordBatch* const> batches,
                                      const BeforeGroupAppend& before_append, bool* rows_taken = nullptr);

namespace active_writer {

// Seals a writer detached from the map and announces it. On failure the writer goes back into the map
// when its key is free, else onto the table's failed-seal list for `retry_failed_seals`, so neither its
// buffered rows nor its file are given up; the error is thrown again. The in-flight seal ends either way.
void seal_detached(SegmentManager& manager, DetachedSegment& detached);
// The handling of a seal that failed: as above, without sealing. Dropping `detached` afterwards ends the
// in-flight seal.
void keep_after_failed_seal(DetachedSegment& detached);
// Seals every writer on the table's failed-seal list (the flush thread's pass); writers that fail again go
// back as `seal_detached` says. Returns the writers sealed; the first error is thrown after all were tried.
std::size_t retry_failed_seals(SegmentManager& manager, const std::shared_ptr<TableState>& state);

}  // namespace active_writer
}  // namespace korvel::storage::segment_manager

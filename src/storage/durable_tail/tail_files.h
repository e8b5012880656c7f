#pragma once
// Writing and retiring the files of a `memtable_tail` directory. No file is moved onto an existing name or
// edited: a new tail or sidecar is written under a dot-temporary and renamed once complete and synced, a
// clear marker is created under its final name, and older files are retired only after the new one and its
// directory entry are durable. The one exception is the cut: a tail whose last frame was torn by a crash is
// truncated to its last complete frame before anything appends to it, so that an append never turns the
// torn bytes into a complete-length frame with a bad checksum.
//
// Stateless; any thread. Callers that may race with the commit thread drain it first.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "storage/durable_tail/names.h"
#include "types/record_batch.h"

namespace korvel::storage::durable_tail {

namespace format {
struct TailScan;
}  // namespace format

namespace api {

// Flushes a directory. Only EINVAL and EOPNOTSUPP mean the platform cannot (logged at DEBUG, success);
// every other failure is an `Io` error.
void sync_dir(const StorageContext& ctx, const fs::path& dir);
// Creates `dir` with its missing parents, each made durable by a sync of the directory above it.
void create_dir_durable(const StorageContext& ctx, const fs::path& dir);
// A table's `memtable_tail` directory, made durable when missing; the table's own directory must be there
// (`segment::store::require_table_directory`): tails are never written into a table directory made anew.
void create_tail_dir(const StorageContext& ctx, const fs::path& tail_dir);

// The memtable's whole durable content becomes one new tail holding exactly `batch`; every older file of
// the memtable goes. A failure before the rename leaves no temporary behind.
void write_tail_file(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id,
                     std::string_view partition_key, const types::RecordBatch& batch);
// As above with the unique number given (recovery numbers a consolidated tail above its memtable's files).
void write_tail_file_numbered(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id,
                              std::string_view partition_key, const types::RecordBatch& batch,
                              std::uint64_t unique);
// Records that the memtable durably holds no rows; nothing when the table has no `memtable_tail`.
void write_clear_marker(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id);
// Called once a rewrite or clear of a memtable's tail that no replication event carries is durable: the
// context's replication log, when one is attached, sends every standby to a snapshot of the primary, which
// holds the change. Without it a standby keeps the old tail and its sidecars. Never fails.
void announce_unshipped_rewrite(const StorageContext& ctx, const fs::path& table_dir, std::string_view what) noexcept;

// ---- the cut
// Truncates an intact tail to the end of its last complete frame and flushes it (fdatasync); true when
// bytes went. A tail with a corrupt frame or a torn header is left alone. `Io` when it cannot be read or cut.
bool cut_torn_tail(const StorageContext& ctx, const fs::path& path);
// The same with the file's `size` bytes already read and scanned.
bool cut_torn_tail(const StorageContext& ctx, const fs::path& path, const format::TailScan& scan, std::uint64_t size);
// An existing tail opened for appending, after its cut; `Storage` (`format::corrupt_tail`) for a tail that
// is not intact, which takes no frame.
platform::File open_tail_for_append(const StorageContext& ctx, const fs::path& path);
// Writes whole frames at the end of an append-mode tail; when the write fails the file is truncated back
// to where it ended, so no partial frame stays behind, and the write's error is thrown.
void append_frames(platform::File& tail, std::span<const std::uint8_t> frames);

}  // namespace api

namespace committer {

// A tail log just created: its header is written, it carries its temporary name until the commit thread
// renames it after the first sync. Move-only.
struct TailLogFile {
    fs::path temp_path;
    platform::File file;
    fs::path final_path;
};

// A new tail ".<id>.<unique>.tmp" with its header, opened for appending; at most three opens, the directory
// created after each failed one.
TailLogFile create_tail_log(const StorageContext& ctx, const fs::path& tail_dir, const MemtableId& id,
                            std::string_view partition_key);
// As above with the first unique number given; a later attempt takes the next number.
TailLogFile create_tail_log_numbered(const StorageContext& ctx, const fs::path& tail_dir, const MemtableId& id,
                                     std::string_view partition_key, std::uint64_t first_unique);

}  // namespace committer

namespace generations {

// Retires every file of the memtable but `keep`: tails archived or deleted, clear markers and flush intents
// deleted, sidecars deleted unless `keep_sidecars`. A file already gone counts as retired.
void retire_others(const StorageContext& ctx, const fs::path& tail_dir, const MemtableId& id, const fs::path& keep,
                   bool keep_sidecars);
// The same over entries already listed.
void retire_entries(const StorageContext& ctx, const fs::path& tail_dir, const std::vector<TailFileEntry>& entries,
                    const fs::path& keep, bool keep_sidecars);
// A consumed tail goes to `<data>/wal/<database>/<table>/memtable_tail` when the archive is on; anything
// else, or a tail whose move fails, is deleted.
void archive_or_delete(const StorageContext& ctx, const fs::path& tail_dir, const fs::path& file);
// Removes a directory without entries; every error is ignored.
void remove_dir_if_empty(const StorageContext& ctx, const fs::path& dir) noexcept;

}  // namespace generations
}  // namespace korvel::storage::durable_tail

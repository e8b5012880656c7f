/*
 * Creates, extends, replaces and retires the files that hold a memtable's rows on disk. A full
 * rewrite or a clear makes its new file durable, syncs the directory and only then passes the
 * older files to the generations functions, which archive or delete them. Row-by-row logging
 * instead starts with create_tail_log, or reopens a tail through open_tail_for_append, and adds
 * frames with append_frames. The functions keep no state here beyond the source of unique numbers
 * they draw on, so callers must keep two writers off the same tail.
 */
#include "storage/durable_tail/tail_files.h"

#include <cerrno>

#include "base/error.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "storage/durable_tail/format.h"
#include "storage/segment/path_text.h"
#include "storage/segment/store.h"

namespace korvel::storage::durable_tail {

namespace log = common::log;

namespace {

constexpr std::string_view kTailFilesTarget = "korvel::storage::durable_tail::api";
constexpr std::string_view kGenerationsTarget = "korvel::storage::durable_tail::generations";
constexpr std::uint8_t kClearMarker[] = {'L', 'I', 'A', 'T'};

// A bare relative name has an empty parent path, which cannot be opened for a sync; "." names the
// same directory.
fs::path parent_or_dot(const fs::path& p) {
    fs::path parent = p.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

void remove_file(const StorageContext& ctx, const fs::path& path) {
    ctx.files().unlink_if_exists(path);
}

}  // namespace

namespace api {

void sync_dir(const StorageContext& ctx, const fs::path& dir) {
    try {
        ctx.files().sync_directory(dir);
    } catch (const DbError& e) {
        if (e.os_code() != EINVAL && e.os_code() != EOPNOTSUPP) throw;
        log::debug(kTailFilesTarget, "directory fsync unsupported; rename durability relies on the filesystem journal",
                   {{"dir", segment::path_text::of(dir)}, {"error", e.display()}});
    }
}

void create_dir_durable(const StorageContext& ctx, const fs::path& dir) {
    if (auto st = ctx.files().stat(dir); st && st->is_directory) return;
    std::vector<fs::path> missing;
    // The missing levels are collected before creation, since afterwards none would look missing.
    // For a/b/c with only a present the list is a/b/c, a/b, and the loop below syncs a and then
    // a/b.
    for (fs::path p = dir; !p.empty() && !ctx.files().exists(p); p = p.parent_path()) {
        missing.push_back(p);
        // The parent of a root is the root itself, so without this the walk would not end.
        if (p == p.parent_path()) break;
    }
    ctx.files().create_directories(dir);
    // The new names are durable only once the directories holding them are synced, the outermost first.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) sync_dir(ctx, parent_or_dot(*it));
}

void create_tail_dir(const StorageContext& ctx, const fs::path& tail_dir) {
    if (auto st = ctx.files().stat(tail_dir); st && st->is_directory) return;
    // This must come first: create_dir_durable creates missing parents too and would bring back
    // the directory of a dropped table.
    segment::store::require_table_directory(ctx, parent_or_dot(tail_dir));
    create_dir_durable(ctx, tail_dir);
}

void write_tail_file_numbered(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id,
                              std::string_view partition_key, const types::RecordBatch& batch,
                              std::uint64_t unique) {
    const fs::path dir = tail_dir_of(table_dir);
    create_tail_dir(ctx, dir);
    raise_unique(unique);
    const std::string base = file_base(id, unique);
    // Encoded before any file is created, so an encoding error leaves nothing on disk.
    const Bytes image = format::encode_tail_file(partition_key, batch);
    const fs::path temp = dir / ("." + base + ".tmp");
    const fs::path final_path = dir / (base + ".tail");
    {
        // A failed write leaves the directory as it found it, whatever way it leaves.
        ScopeExit drop_temp([&] { ctx.files().try_unlink(temp); });
        format::write_new_file_synced(ctx, temp, image);
        ctx.files().crash_point("tail.rewrite.before_rename");
        ctx.files().rename(temp, final_path);
        drop_temp.dismiss();
    }
    // Until the new name is durable the older files are the only copy sure to survive a crash, so
    // they are retired after this sync. A failure from here on leaves the new tail in place beside
    // them.
    sync_dir(ctx, dir);
    ctx.files().crash_point("tail.rewrite.after_rename");
    // The sidecars go as well: their row positions refer to the older tail, and the new one
    // already holds exactly the batch.
    generations::retire_others(ctx, dir, id, final_path, false);
}

void write_tail_file(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id,
                     std::string_view partition_key, const types::RecordBatch& batch) {
    // Done before a number is drawn, so a missing table directory fails without using one up. The
    // second call inside finds the directory and returns at once.
    create_tail_dir(ctx, tail_dir_of(table_dir));
    write_tail_file_numbered(ctx, table_dir, id, partition_key, batch, next_unique());
}

void write_clear_marker(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id) {
    const fs::path dir = tail_dir_of(table_dir);
    if (!ctx.files().exists(dir)) return;
    const fs::path marker = dir / (file_base(id, next_unique()) + ".clear");
    format::write_new_file_synced(ctx, marker, kClearMarker);
    // The marker must outlast a crash before anything is removed; otherwise a tail could survive
    // whose delete sidecar is already gone, and deleted rows would return.
    sync_dir(ctx, dir);
    generations::retire_others(ctx, dir, id, marker, false);
}

void announce_unshipped_rewrite(const StorageContext& ctx, const fs::path& table_dir, std::string_view what) noexcept {
    // The local shared pointer keeps the log alive through the call even if it is detached
    // meanwhile.
    std::shared_ptr<segment::ReplicationLog> hook = ctx.replication().log();
    if (!hook) return;
    try {
        log::warn(kTailFilesTarget, "memtable tail changed in place; standbys are sent to a snapshot",
                  {{"change", what}, {"dir", segment::path_text::of(table_dir)}});
    } catch (...) {
        // Only the message is lost.
    }
    // Kept apart from the logging above so that a message that fails does not stop the standbys
    // from being sent to a snapshot.
    try {
        hook->require_snapshot(what);
    } catch (...) {
        // The log cut every session off before anything in it could fail.
    }
}

bool cut_torn_tail(const StorageContext& ctx, const fs::path& path, const format::TailScan& scan, std::uint64_t size) {
    // With 1000 bytes and the last complete frame ending at 940, the file is cut to 940; when that
    // frame ends at 1000 nothing is touched. A damaged tail is refused even if its complete part
    // is shorter, because cutting there could drop readable frames.
    if (!scan.intact || scan.complete_end >= size) return false;
    platform::File f = ctx.files().open(path, platform::OpenMode::WriteExisting);
    f.truncate(scan.complete_end);
    f.sync_data();
    return true;
}

bool cut_torn_tail(const StorageContext& ctx, const fs::path& path) {
    const Bytes bytes = ctx.files().read_file(path);
    return cut_torn_tail(ctx, path, format::scan_frames(bytes), bytes.size());
}

platform::File open_tail_for_append(const StorageContext& ctx, const fs::path& path) {
    // Reading, cutting and opening are separate steps. Nobody else may append in between, since a
    // cut to the length found here would drop the new frames.
    const Bytes bytes = ctx.files().read_file(path);
    // One scan: with every frame's row count checked against its payload it costs far more than the read.
    const format::TailScan scan = format::scan_frames(bytes);
    // Frames behind a damaged one would be acknowledged into a log that no longer reads.
    if (!scan.intact) throw format::corrupt_tail(path, scan);
    cut_torn_tail(ctx, path, scan, bytes.size());
    return ctx.files().open(path, platform::OpenMode::AppendExisting);
}

void append_frames(platform::File& tail, std::span<const std::uint8_t> frames) {
    // The end is taken before the write so a failure can go back to it: if 300 bytes are added at
    // 1000 and the write stops after 120, the file is cut from 1120 to 1000. The caller must be
    // the only writer and does its own sync.
    const std::uint64_t start = tail.size();
    try {
        // At the end whether or not the file was opened for appending, so a cut never leaves a hole.
        tail.pwrite_all(frames, start);
    } catch (const DbError&) {
        try {
            tail.truncate(start);
        } catch (const DbError&) {
            // The write's error is the one to report; the next opener cuts what is left.
        }
        throw;
    }
}

}  // namespace api

namespace committer {

TailLogFile create_tail_log_numbered(const StorageContext& ctx, const fs::path& tail_dir, const MemtableId& id,
                                     std::string_view partition_key, std::uint64_t first_unique) {
    std::optional<DbError> last;
    for (std::uint64_t attempt = 0; attempt < 3; ++attempt) {
        // Zero asks for a fresh number at each attempt, so it cannot serve as a given number.
        // Given 7, the attempts use 7, 8 and 9.
        const std::uint64_t unique = first_unique == 0 ? api::next_unique() : first_unique + attempt;
        const std::string base = file_base(id, unique);
        const fs::path temp = tail_dir / ("." + base + ".tmp");
        platform::File file;
        try {
            file = ctx.files().open(temp, platform::OpenMode::CreateNew);
        } catch (const DbError& e) {
            last = e;
            // The open is tried first because the directory usually exists. An error from creating
            // it, such as a missing table directory, leaves the loop at once.
            api::create_tail_dir(ctx, tail_dir);
            continue;
        }
        if (first_unique != 0) api::raise_unique(unique);
        file.write_all(format::encode_tail_header(partition_key));
        return TailLogFile{temp, std::move(file), tail_dir / (base + ".tail")};
    }
    // Reached only after three failed opens, so an error has been stored.
    throw *last;
}

TailLogFile create_tail_log(const StorageContext& ctx, const fs::path& tail_dir, const MemtableId& id,
                            std::string_view partition_key) {
    return create_tail_log_numbered(ctx, tail_dir, id, partition_key, 0);
}

}  // namespace committer

namespace generations {

// The file to keep must already be durable: removal stops at the first error or crash and may
// leave a tail without its sidecars, which is harmless only beside a newer file.
void retire_entries(const StorageContext& ctx, const fs::path& tail_dir, const std::vector<TailFileEntry>& entries,
                    const fs::path& keep, bool keep_sidecars) {
    for (const TailFileEntry& e : entries) {
        // Paths are compared as text, so the file to keep must be spelled as in the listing.
        if (e.path == keep) continue;
        switch (e.kind) {
            case TailFileKind::Tail: archive_or_delete(ctx, tail_dir, e.path); break;
            case TailFileKind::Del:
            case TailFileKind::Upd:
                if (keep_sidecars) continue;
                remove_file(ctx, e.path);
                break;
            case TailFileKind::Clear:
            case TailFileKind::Flush: remove_file(ctx, e.path); break;
        }
        ctx.files().crash_point("tail.retire.after_remove");
    }
}

void retire_others(const StorageContext& ctx, const fs::path& tail_dir, const MemtableId& id, const fs::path& keep,
                   bool keep_sidecars) {
    retire_entries(ctx, tail_dir, list_memtable_files(ctx, tail_dir, id), keep, keep_sidecars);
}

// The table and database names come from the path: /d/db/t/memtable_tail/x.tail moves to
// /d/wal/db/t/memtable_tail/x.tail. A relative path too short to name both is not archived, and
// the file is deleted.
void archive_or_delete(const StorageContext& ctx, const fs::path& tail_dir, const fs::path& file) {
    const fs::path table = tail_dir.parent_path();
    const fs::path database = table.parent_path();
    const fs::path data = database.parent_path();
    if (file.extension() == ".tail" && ctx.settings().tail_archive && !table.filename().empty() &&
        !database.filename().empty() && !data.empty()) {
        const fs::path archive = data / "wal" / database.filename() / table.filename() / kTailDirName;
        bool ready = true;
        try {
            api::create_dir_durable(ctx, archive);
        } catch (const DbError&) {
            // An archive that cannot be created does not hold up retirement; the tail is deleted
            // below instead.
            ready = false;
        }
        if (ready) {
            try {
                ctx.files().rename(file, archive / file.filename());
                return;
            } catch (const DbError& e) {
                if (!ctx.files().exists(file)) return;  // removed by another thread already
                log::warn(kGenerationsTarget, "tail archive move failed; deleting instead",
                          {{"file", segment::path_text::of(file)}, {"error", e.display()}});
            }
        }
    }
    remove_file(ctx, file);
}

void remove_dir_if_empty(const StorageContext& ctx, const fs::path& dir) noexcept {
    try {
        // A file that appears after the listing makes the removal fail, and the directory stays.
        if (ctx.files().list(dir).empty()) ctx.files().remove_directory(dir);
    } catch (...) {
        // A directory that is busy or gone stays as it is.
    }
}

}  // namespace generations
}  // namespace korvel::storage::durable_tail

/*
 * Deletes and renames files and directories with retries, and builds the two halves of a
 * crash-tolerant database drop on top of that. stage_database_drop renames the database directory
 * into a staging directory, where it no longer counts as live but can still be put back.
 * recover_database_drops later decides for each staged directory, by whether its catalog file
 * still exists, between deleting it and moving it back. The functions keep no state in memory:
 * what is on disk is the only record of how far a drop got.
 */
#include "sql/execution/ddl/drop_files.h"

#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"

namespace korvel::sql::execution::ddl {

namespace log = common::log;

namespace {

constexpr std::string_view kDropFilesTarget = "korvel::sql::execution::ddl::drop_files";
// Five attempts mean at most four sleeps: 10, 20, 40 and 80 ms, 150 ms in all.
constexpr int kDropFilesAttempts = 5;
constexpr std::chrono::milliseconds kDropFilesFirstDelay{10};

// Keeps the errno beside the text, since callers branch on os_code(), as stage_database_drop does
// for ENOENT.
DbError drop_files_io(int code, std::string text) {
    return DbError::io(common::SystemError{code, std::move(text)});
}

std::string drop_files_errno_text(int code) {
    return std::error_code(code, std::generic_category()).message();
}

// Runs `step` until it succeeds, a failure is not worth retrying, or the attempts run out.
template <class Step>
void drop_files_retry(std::string_view operation, std::string_view warning, const fs::path& path,
                      const RetrySleep& sleep, Step&& step) {
    std::chrono::milliseconds delay = kDropFilesFirstDelay;
    for (int attempt = 1;; ++attempt) {
        try {
            step();
            return;
        } catch (const DbError& e) {
            // Only I/O errors carry an errno worth judging; other kinds pass through unchanged.
            if (e.kind() != ErrorKind::Io) throw;
            // Attempts count from 1, so an error that is not retryable reports "after 1
            // attempt(s)" at once, without sleeping.
            if (attempt >= kDropFilesAttempts || !platform::is_retryable_errno(e.os_code())) {
                throw drop_files_io(e.os_code(), fmt::format("{} '{}' failed after {} attempt(s): {}", operation,
                                                             path.string(), attempt, e.message()));
            }
            const auto delay_ms = delay.count();
            log::warn(kDropFilesTarget, warning,
                      {{"path", path.string()}, {"attempt", attempt}, {"delay_ms", delay_ms}, {"error", e.message()}});
            if (sleep) {
                sleep(delay);
            } else {
                std::this_thread::sleep_for(delay);
            }
            delay *= 2;
        }
    }
}

}  // namespace

void remove_file_with_retry(const platform::FileLayer& files, const fs::path& path, const RetrySleep& sleep) {
    drop_files_retry("remove file", "file deletion failed; retrying", path, sleep,
                     [&] { files.unlink_if_exists(path); });
}

void remove_dir_with_retry(const platform::FileLayer& files, const fs::path& path, const RetrySleep& sleep) {
    drop_files_retry("remove dir", "directory removal failed; retrying", path, sleep, [&] { files.remove_all(path); });
}

void rename_dir_with_retry(const platform::FileLayer& files, const fs::path& from, const fs::path& to,
                           const RetrySleep& sleep) {
    // Messages and warnings name the source path only.
    drop_files_retry("rename dir", "directory rename failed; retrying", from, sleep,
                     [&] { files.rename(from, to); });
}

std::optional<fs::path> stage_database_drop(const platform::FileLayer& files, const fs::path& data_dir,
                                            std::string_view database, const RetrySleep& sleep) {
    // Checked before the name becomes part of a path, so a refused name never reaches the file
    // layer.
    if (!is_valid_identifier(IdentifierKind::Database, database)) throw drop_files_io(EINVAL, "invalid database name");
    const fs::path db_dir = data_dir / fs::path(std::string(database));
    // The link itself is examined, not its target, so a symbolic link fails the directory check
    // below instead of being moved.
    const platform::StatResult status = files.symlink_stat(db_dir);
    if (!status.stat && status.error == ENOENT) return std::nullopt;
    if (!status.stat) throw drop_files_io(status.error, drop_files_errno_text(status.error));
    if (status.stat->kind != platform::FileKind::Directory) {
        throw drop_files_io(EINVAL, fmt::format("database path '{}' is not a directory", db_dir.string()));
    }
    const fs::path staging = data_dir / kDropDatabaseStaging;
    const fs::path staged = staging / fs::path(std::string(database));
    // The name check keeps the target one level below the staging directory; say so rather than trust it.
    if (staged.parent_path() != staging || staged.filename() != db_dir.filename()) {
        throw drop_files_io(EINVAL, "invalid database name");
    }
    files.create_directories(staging);
    // A tree left by an earlier drop of the same name would make the rename fail, as a directory
    // cannot replace one that has content. Anything but a clear ENOENT leads to removal.
    if (files.symlink_stat(staged).error != ENOENT) remove_dir_with_retry(files, staged, sleep);
    try {
        rename_dir_with_retry(files, db_dir, staged, sleep);
    } catch (const DbError& e) {
        if (e.os_code() != ENOENT) throw;
        // The staging directory went away between its creation and the move (a concurrent cleanup).
        files.create_directories(staging);
        // Tried once more only. If the database directory itself is what vanished, this fails with
        // ENOENT again and the caller sees it.
        rename_dir_with_retry(files, db_dir, staged, sleep);
    }
    // Both names must last before the catalog file goes: a drop answered as done must not come back.
    files.sync_directory(data_dir);
    // The rename took an entry out of one directory and added it to another, so each needs its own
    // sync.
    files.sync_directory(staging);
    return staged;
}

void recover_database_drops(const platform::FileLayer& files, const fs::path& data_dir) {
    const fs::path staging = data_dir / kDropDatabaseStaging;
    const platform::StatResult status = files.symlink_stat(staging);
    if (!status.stat || status.stat->kind != platform::FileKind::Directory) return;
    const fs::path catalogs = data_dir / "meta" / "catalogs";
    for (const fs::path& entry : files.list(staging)) {
        const std::string database = entry.filename().string();
        // Foreign names are left alone, which also keeps the staging directory from being removed
        // at the end.
        if (!is_valid_identifier(IdentifierKind::Database, database)) continue;
        const fs::path database_dir = data_dir / entry.filename();
        const bool catalog_present = files.exists(catalogs / (database + ".json"));
        // A staged copy is wanted only if the catalog still names the database and nothing stands
        // at its old place. Otherwise the drop was committed or the directory exists again, and
        // moving the copy back would be wrong.
        if (!catalog_present || files.symlink_stat(database_dir).stat) {
            // A leftover tree only costs space, so failing to delete it does not stop the loop or
            // the start.
            try {
                remove_dir_with_retry(files, entry);
            } catch (const DbError& e) {
                log::warn(kDropFilesTarget, "failed to clean committed database drop tombstone",
                          {{"database", database}, {"path", entry.string()}, {"error", e.message()}});
            }
            continue;
        }
        // Here a failure must surface: the catalog would otherwise name a database whose data is
        // still in staging. The throw also ends the loop, leaving later entries for another run.
        try {
            files.rename(entry, database_dir);
            files.sync_directory(data_dir);
            files.sync_directory(staging);
        } catch (const DbError& e) {
            throw DbError::storage(fmt::format("failed to restore database '{}' from interrupted DROP at '{}': {}",
                                               database, entry.string(), e.message()));
        }
        log::info(kDropFilesTarget, "restored database directory from interrupted drop", {{"database", database}});
    }
    // Listed afresh, because skipped entries and failed deletions may remain.
    if (files.list(staging).empty()) {
        try {
            files.remove_directory(staging);
        } catch (const DbError&) {
            // Left for the next start.
        }
    }
}

}  // namespace korvel::sql::execution::ddl
